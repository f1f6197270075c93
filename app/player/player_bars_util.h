#pragma once
// What the head bar, control bar and volume slider share: layout rows, the
// core's state, repaints and the slider track drawing.
#include <cstdint>

#include "toolkit/graphic/geometry.h"

struct player_module;
struct WIDGET;
struct CANVAS;
struct RESOURCE;

namespace player_bars_util {

// The layout row by name, or false without one.
bool row(const char* name, KX_RECT* out);
// The row moved inside parent (a control that would stick out of its window
// is kept within it).
KX_RECT row_in(const char* name, const WIDGET* parent);
void repaint(WIDGET* widget);
// The core's state, its state before buffering while it buffers; -1 without
// a core.
int core_state(player_module* player);
int send(player_module* player, int command, intptr_t argument);
// Size of an image resource in points (0, 0 without one).
KX_SIZE image_size(RESOURCE* image);
// Clamps x to [left, right] of the track.
int32_t clamp(int32_t x, const KX_RECT& track);
// The slider look shared by the progress and volume widgets: the track, the
// "load" pieces to load_x (none when below 0), the "play" pieces to play_x
// and the slider image centred on play_x.
void draw_track(CANVAS* canvas, const KX_RECT& track, int32_t load_x, int32_t play_x, bool dragging);
void refresh_controls(player_module* player);
void autohide_restart(player_module* player);
void autohide_stop(player_module* player);

}  // namespace player_bars_util
