/*
 * Gives the player's bars a common way to reach the layout, the core and the drawing of a slider
 * track. Requests to the player module go through the call table returned by player_bars(), and a
 * null entry there becomes a neutral answer: false, -1 or no action. Layout rows are looked up by
 * name and fitted to a widget by row_in, while draw_track relies on image_size to place the slider
 * image.
 */
#include "app/player/player_bars_util.h"

#include <algorithm>

#include "app/main_wnd/app_main_draw.h"
#include "app/player/player_controlbar.h"
#include "app/player/player_headbar.h"
#include "player/yvp/yvp_core.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/eui/eui.h"
#include "toolkit/graphic/bitmap/bitmap.h"
#include "toolkit/resource/resource.h"
#include "toolkit/widget/widget.h"

namespace player_bars_util {

bool row(const char* name, KX_RECT* out) {
  const auto& c = player_bars();
  const KX_RECT* r = c.table_row ? c.table_row(name) : nullptr;
  if (!r) return false;
  *out = *r;
  return true;
}

// Without a row the result is an empty rectangle; without a parent the row comes back as the
// layout gives it.
KX_RECT row_in(const char* name, const WIDGET* parent) {
  KX_RECT r{0, 0, 0, 0};
  if (!row(name, &r) || !parent) return r;
  const int32_t w = parent->width, h = parent->height;
  if (r.right > w) {
    // The shift is at most r.left, so a row that starts at 0 or more never moves past the left
    // edge; what still sticks out is cut. With w = 100 and a row from 30 to 140, d is min(40, 30)
    // = 30 and the result runs from 0 to 100.
    const int32_t d = std::min(r.right - w, r.left);
    r.left -= d;
    r.right = std::min(r.right - d, w);
  }
  if (r.bottom > h) {
    // Controls keep their top (the track's place inside them); what sticks
    // out below the window is cut.
    r.bottom = std::max(r.top, h);
  }
  return r;
}

void repaint(WIDGET* widget) {
  if (widget && is_widget_valid(widget)) update_widget(widget);
}

int core_state(player_module* player) {
  const auto& c = player_bars();
  yvp_player* core = c.core ? c.core(player) : nullptr;
  if (!core) return -1;
  // get_state, get_old_state and send_cmd need no null test, because player_bars_set_calls fills
  // them with the real core calls when they are left out.
  const int s = c.get_state(core);
  return s == YVP_STATE_BUFFERING ? c.get_old_state(core) : s;
}

int send(player_module* player, int command, intptr_t argument) {
  const auto& c = player_bars();
  yvp_player* core = c.core ? c.core(player) : nullptr;
  return core ? c.send_cmd(core, command, argument) : -1;
}

KX_SIZE image_size(RESOURCE* image) {
  int type = 0;
  void* object = get_resouece_data(image, &type);
  KX_BITMAP* b = nullptr;
  if (type == RESOURCE_TYPE_BITMAP) b = static_cast<KX_BITMAP*>(object);
  if (type == RESOURCE_TYPE_CANVAS && object) b = get_canvas_bitmap(static_cast<CANVAS*>(object));
  if (!b) return {0, 0};
  // Bitmaps are measured in pixels, so 60 pixels at scale 2 make 30 points. The lower bound of 1
  // keeps a scale of 0 from dividing by zero.
  const int sx = std::max(1, get_display_x_scale()), sy = std::max(1, get_display_y_scale());
  return {b->width / sx, b->height / sy};
}

// std::clamp requires its lower bound not to exceed the upper one; an inverted track therefore
// collapses to its left edge.
int32_t clamp(int32_t x, const KX_RECT& track) { return std::clamp(x, track.left, std::max(track.left, track.right)); }

void draw_track(CANVAS* canvas, const KX_RECT& track, int32_t load_x, int32_t play_x, bool dragging) {
  auto piece = [](const char* look, const char* end) { return get_resource5("player_wnd", "control", "progress", look, end); };
  auto bar = [&](const char* look, int32_t right) {
    const KX_RECT r{track.left, track.top, right, track.bottom};
    player_blend_fill_horizontal_canvas(canvas, &r, piece(look, "left"), piece(look, "middle"), piece(look, "right"), 7);
  };
  // The order matters: each bar starts at the same left edge, so "play" must be drawn over "load",
  // and the slider image over both.
  bar("normal", track.right);
  if (load_x >= 0) bar("load", load_x);
  bar("play", play_x);
  RESOURCE* slider = get_resource5("player_wnd", "control", "progress", "slider", dragging ? "hover" : "normal");
  const KX_SIZE s = image_size(slider);
  const int32_t left = std::max(0, play_x - s.x / 2);
  const KX_RECT r{left, track.top - 13, left + s.x, track.top - 13 + s.y};
  app_draw_resource(canvas, slider, &r, 7);
}

void refresh_controls(player_module* player) { player_controlbar_update_force(player); }

void autohide_restart(player_module* player) {
  const auto& c = player_bars();
  if (c.autohide_restart) c.autohide_restart(player);
}

void autohide_stop(player_module* player) {
  const auto& c = player_bars();
  if (c.autohide_stop) c.autohide_stop(player);
}

}  // namespace player_bars_util
