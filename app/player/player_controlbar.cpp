/*
 * Builds the control bar window with its pause button and keeps the call table through which the
 * bars reach the player module. player_bars_set_calls replaces that table as a whole, and it has
 * to supply the layout rows before a bar can be created. The window and the pause button share one
 * heap block whose first word is the player, and their handlers find the player there. A click
 * ends in player_controlbar_update_force, which refreshes the video information and repaints both
 * bars, so the picture follows the new state.
 */
#include "app/player/player_controlbar.h"

#include <new>

#include "app/main_wnd/app_main_draw.h"
#include "app/player/player_bars_util.h"
#include "app/player/player_volume.h"
#include "player/yvp/yvp_core.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/event/event.h"
#include "toolkit/resource/resource.h"
#include "toolkit/widget/button.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"

namespace u = player_bars_util;

namespace {

constexpr int kControlbarId = 111;
constexpr int kPauseId = 90;

// Just these four entries have a fallback. The others stay null through value initialisation, so
// callers must test them before use.
player_bars_calls defaults() {
  player_bars_calls c{};
  c.get_state = yvp_get_state;
  c.get_old_state = yvp_get_old_state;
  c.send_cmd = yvp_send_cmd;
  c.save_add_download_task = save_add_download_task;
  return c;
}
player_bars_calls g_calls = defaults();

// The module record from the 12-byte block the window and the pause button
// carry.
player_module* player_of(WIDGET* w) {
  auto* block = static_cast<player_module**>(get_widget_data(w));
  return block ? block[0] : nullptr;
}

player_controlbar* controlbar_of(player_module* player) {
  return player && g_calls.controlbar ? g_calls.controlbar(player) : nullptr;
}

int paint_controlbar(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  player_module* player = player_of(w);
  // Painting also refreshes the stored video information. Without a play window there is none, and
  // the background is left undrawn.
  if (!player || !g_calls.update_video_info || !g_calls.update_video_info(player)) return 0;
  const KX_RECT r{0, 0, w->width, w->height};
  return app_draw_resource(canvas, get_resource3("player_wnd", "control", "bg"), &r, 8);
}

// A click on the bar itself changes nothing in playback; it refreshes the bars and restarts the
// hide timer.
int on_controlbar_click(WIDGET* w, int, void*, int*) {
  if (player_module* player = player_of(w)) {
    u::refresh_controls(player);
    u::autohide_restart(player);
  }
  return 0;
}

int paint_pause(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  player_module* player = player_of(w);
  const KX_RECT r = u::row_in("pause_image", w);
  // The face shows what a click would do, so a playing video gets "pause". core_state looks
  // through buffering, which keeps the face from flipping while the core refills.
  const char* face = player && u::core_state(player) == YVP_STATE_PLAYING ? "pause" : "play";
  const char* look = test_widget_attribute(w, WIDGET_ATTR_PRESSED) ? "hover" : "normal";
  return app_draw_resource(canvas, get_resource4("player_wnd", "control", face, look), &r, 8);
}

int on_pause_click(WIDGET* w, int, void*, int*) {
  player_module* player = player_of(w);
  if (!player) return 0;
  u::autohide_restart(player);
  // The command is chosen by the same test that paint_pause uses, so the action matches the face
  // on the button. The refresh comes after it.
  u::send(player, u::core_state(player) == YVP_STATE_PLAYING ? YVP_CMD_PAUSE : YVP_CMD_PLAY, 0);
  u::refresh_controls(player);
  return 0;
}

}  // namespace

void player_bars_set_calls(const player_bars_calls* calls) {
  const player_bars_calls base = defaults();
  g_calls = calls ? *calls : base;
  // A partly filled table is completed here, which lets callers use these entries without a null
  // test. A null argument puts all the defaults back.
  if (!g_calls.get_state) g_calls.get_state = base.get_state;
  if (!g_calls.get_old_state) g_calls.get_old_state = base.get_old_state;
  if (!g_calls.send_cmd) g_calls.send_cmd = base.send_cmd;
  if (!g_calls.save_add_download_task) g_calls.save_add_download_task = base.save_add_download_task;
}
const player_bars_calls& player_bars() { return g_calls; }

// Returns null without a player, a "controlbar" layout row, memory or a window. A returned bar is
// released with player_controlbar_destroy.
player_controlbar* player_controlbar_create(player_module* player) {
  KX_RECT r{};
  if (!player || !u::row("controlbar", &r)) return nullptr;
  auto* cb = new (std::nothrow) player_controlbar{};
  auto* block = new (std::nothrow) player_module* [3] { player, nullptr, nullptr };
  // The window is attempted only when both allocations succeeded, so the failure path has just
  // heap memory to give back, and deleting a null pointer does nothing.
  WINDOW* window = cb && block ? create_window(kControlbarId, &r, 0, 0) : nullptr;
  if (!window) {
    delete cb;
    delete[] block;
    return nullptr;
  }
  cb->window = window;
  cb->data_block = block;
  WIDGET* bar = &window->widget;
  set_window_layered(window, 0, 255);
  set_widget_data(bar, block);
  set_widget_render_handler(bar, paint_controlbar);
  connect_event(bar, EVENT_LCLICK, nullptr, on_controlbar_click, 0);
  set_widget_animation(bar, 6, 1.0f, 0);

  const KX_RECT pr = u::row_in("pause_btn", bar);
  cb->pause_btn = create_button(kPauseId, bar, &pr, 1, 0, "");
  // A missing button does not fail the creation; code that uses pause_btn later has to allow for
  // null.
  if (cb->pause_btn) {
    set_widget_data(cb->pause_btn, block);
    set_widget_render_handler(cb->pause_btn, paint_pause);
    connect_event(cb->pause_btn, EVENT_LCLICK, nullptr, on_pause_click, 0);
  }
  player_volume_wnd_create(player, cb);
  return cb;
}

int player_controlbar_set_visible(player_module* player, int visible) {
  player_controlbar* cb = controlbar_of(player);
  if (!cb || !cb->window) return -1;
  // Only the exact value 1 shows the bar; other non-zero values hide it like 0.
  if (visible == 1) return show_window(cb->window, 1);
  if (g_calls.buffer_bar_set_net_slow) g_calls.buffer_bar_set_net_slow(player, 0);
  show_window(cb->window, 0);
  if (g_calls.high_level_wnd_destroy) g_calls.high_level_wnd_destroy(player);
  return 0;
}

int player_controlbar_set_enable(player_module* player, int enable) {
  player_controlbar* cb = controlbar_of(player);
  if (!cb || !cb->pause_btn) return -1;
  set_widget_enable(cb->pause_btn, enable ? 1 : 0);
  u::repaint(cb->pause_btn);
  return 0;
}

int player_controlbar_set_force_seek(player_controlbar* controlbar, int flag) {
  if (!controlbar) return -1;
  // While this holds 1, player_controlbar_progressbar_cal_pos keeps the slider at the last dragged
  // place instead of the playback position.
  controlbar->force_seek = static_cast<uint32_t>(flag);
  return 0;
}

int player_controlbar_update_force(player_module* player) {
  if (!player) return -1;
  if (g_calls.update_video_info) g_calls.update_video_info(player);
  // Either bar may be absent, as during creation or teardown, so each is looked up and tested on
  // its own.
  if (player_headbar* h = g_calls.headbar ? g_calls.headbar(player) : nullptr) {
    u::repaint(h->window ? &h->window->widget : nullptr);
    u::repaint(h->progress);
  }
  if (player_controlbar* cb = controlbar_of(player)) {
    u::repaint(cb->window ? &cb->window->widget : nullptr);
    u::repaint(cb->pause_btn);
  }
  if (g_calls.level_wnd_repaint) g_calls.level_wnd_repaint(player);
  return 0;
}

int player_controlbar_destroy(player_controlbar* controlbar) {
  if (!controlbar) return -1;
  // The player is read out first because it is still needed after the window is gone. The block
  // itself is deleted only after destroy_window, since the window and the pause button carry it as
  // their data.
  auto* block = static_cast<player_module**>(controlbar->data_block);
  player_module* player = block ? block[0] : nullptr;
  // The volume widget's destroy handler must not reach a player that is
  // taking its windows down.
  if (controlbar->volume_slider) controlbar->volume_slider->player = nullptr;
  if (controlbar->window) destroy_window(controlbar->window);
  controlbar->window = nullptr;
  if (player && g_calls.high_level_wnd_destroy) g_calls.high_level_wnd_destroy(player);
  delete[] block;
  delete controlbar;
  return 0;
}
