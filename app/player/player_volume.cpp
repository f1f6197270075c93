/*
 * Draws the volume slider in the control bar and turns presses and drags on it into volume
 * changes. A pointer position is clamped to the track, converted to a fraction from 0 to 1 and
 * given to player_volume_set, which stores it in the control bar, passes it to the system and
 * repaints. Painting reads that stored volume, except during a drag, when it follows the pointer.
 * The slider record belongs to its widget and is freed when the widget is destroyed.
 */
#include "app/player/player_volume.h"

#include <algorithm>
#include <new>

#include "app/core/system_call.h"
#include "app/player/player_bars_util.h"
#include "app/player/player_controlbar.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/event/event.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"

namespace u = player_bars_util;

namespace {

constexpr int kVolumeId = 555;

player_controlbar* controlbar_of(player_module* player) {
  const auto& c = player_bars();
  return player && c.controlbar ? c.controlbar(player) : nullptr;
}

KX_RECT track_of(const WIDGET* w) { return u::row_in("volume_track", w); }

// On a track from 20 to 220, x 70 gives 50 / 200 = 0.25. A track without width gives 0 and avoids
// the division.
double volume_at(int32_t x, const KX_RECT& track) {
  const int32_t width = track.right - track.left;
  return width > 0 ? static_cast<double>(u::clamp(x, track) - track.left) / width : 0.0;
}

int paint_volume(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  auto* slider = static_cast<player_slider_data*>(get_widget_data(w));
  const KX_RECT r{0, 0, w->width, w->height};
  fill_canvas(canvas, 0, &r);
  player_controlbar* cb = slider ? controlbar_of(slider->player) : nullptr;
  if (!cb) return 0;
  const KX_RECT track = track_of(w);
  // The setters store the volume as given, so it is limited here to keep the knob on the track. On
  // a track from 20 to 220, 0.25 puts it at 20 + 50 = 70.
  const double v = std::clamp(cb->volume, 0.0, 1.0);
  const int32_t x = slider->dragging ? slider->drag_x : track.left + static_cast<int32_t>((track.right - track.left) * v);
  u::draw_track(canvas, track, -1, x, slider->dragging != 0);
  return 0;
}

void move_to(WIDGET* w, player_slider_data* slider, int32_t x) {
  slider->drag_x = u::clamp(x, track_of(w));
  player_volume_set(slider->player, volume_at(slider->drag_x, track_of(w)));
}

// Serves both press and drag; just the press sets dragging. The auto-hide is restarted so that the
// controls stay up while the slider is in use.
int on_press_or_drag(WIDGET* w, int id, void* param, int*) {
  auto* slider = static_cast<player_slider_data*>(get_widget_data(w));
  auto* m = static_cast<MOUSE_PARAM*>(param);
  if (!slider || !m || !slider->player) return 1;
  u::autohide_restart(slider->player);
  if (id == EVENT_LBUTTON_DOWN) slider->dragging = 1;
  move_to(w, slider, m->x);
  u::autohide_restart(slider->player);
  return 0;
}

int on_release(WIDGET* w, int, void* param, int*) {
  auto* slider = static_cast<player_slider_data*>(get_widget_data(w));
  auto* m = static_cast<MOUSE_PARAM*>(param);
  if (!slider || !m || !slider->player) return 1;
  u::autohide_restart(slider->player);
  // Cleared before move_to, so the repaint it asks for shows the stored volume again.
  slider->dragging = 0;
  move_to(w, slider, m->x);
  return 0;
}

int on_destroy(WIDGET* w, int, void*, int*) {
  auto* slider = static_cast<player_slider_data*>(get_widget_data(w));
  set_widget_data(w, nullptr);
  if (slider && slider->player) {
    u::autohide_restart(slider->player);
    u::refresh_controls(slider->player);
  }
  // The pointer is cleared only if it still names this slider, so one created since is left alone.
  // This has to come before the delete.
  if (player_controlbar* cb = slider ? controlbar_of(slider->player) : nullptr; cb && cb->volume_slider == slider)
    cb->volume_slider = nullptr;
  delete slider;
  return 1;
}

}  // namespace

int player_volume_wnd_create(player_module* player, player_controlbar* controlbar) {
  if (!player || !controlbar || !controlbar->window) return -1;
  WIDGET* bar = &controlbar->window->widget;
  const KX_RECT r = u::row_in("volume", bar);
  auto* slider = new (std::nothrow) player_slider_data{};
  // Until the widget exists the slider belongs to this function, which frees it on failure;
  // afterwards on_destroy does.
  WIDGET* w = slider ? create_widget(kVolumeId, bar, &r, 1, 0, WIDGET_TYPE_PLAIN) : nullptr;
  if (!w) {
    delete slider;
    return -1;
  }
  const KX_RECT track = track_of(w);
  slider->track_width = track.right - track.left;
  slider->drag_x = track.left;
  slider->player = player;
  controlbar->volume_wnd = w;
  controlbar->volume_slider = slider;
  set_widget_data(w, slider);
  set_widget_can_drag(w, 1);
  set_widget_render_handler(w, paint_volume);
  connect_event(w, EVENT_LBUTTON_DOWN, nullptr, on_press_or_drag, 0);
  connect_event(w, EVENT_DRAG, nullptr, on_press_or_drag, 0);
  connect_event(w, EVENT_LBUTTON_UP, nullptr, on_release, 0);
  connect_event(w, EVENT_DESTROY, nullptr, on_destroy, 0);
  return 0;
}

int player_volume_set(player_module* player, double volume) {
  player_controlbar* cb = controlbar_of(player);
  if (!cb) return -1;
  cb->volume = volume;
  system_call_change_volume(static_cast<float>(volume));
  u::repaint(cb->volume_wnd);
  return 0;
}

// Unlike player_volume_set, this does not call system_call_change_volume, so a change that came
// from the system is not sent back to it.
int player_volume_set_by_system(player_module* player, double volume) {
  player_controlbar* cb = controlbar_of(player);
  if (!cb) return -1;
  cb->volume = volume;
  u::repaint(cb->volume_wnd);
  return 0;
}
