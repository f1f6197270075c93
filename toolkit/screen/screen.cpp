/*
 * Keeps the logical screen size, the button mode and the full-size canvas in step with the device.
 * A screen is created zeroed, given its window manager, then measured; later updates measure again
 * and tell the callback. The functions without a screen argument use the module's screen.
 */
#include "toolkit/screen/screen.h"

#include "runtime/common/identity.h"
#include "runtime/common/mempool.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/eui/eui.h"
#include "toolkit/graphic/zeroed.h"
#include "toolkit/ios_interface/delegate_calls.h"

SCREEN* create_screen() { return graphic_alloc_zeroed<SCREEN>(); }

int init_screen(SCREEN* screen, int, WINDOW_MANAGER* manager) {
  if (!screen) return 1;
  screen->window_manager = manager;
  return 0;
}

int uninit_screen(SCREEN* screen) {
  if (!screen) return 0;
  destroy_canvas(screen->canvas);
  screen->canvas = nullptr;
  screen->platform_window = nullptr;
  return 0;
}

// Frees only the struct; uninit_screen must run first to release the canvas.
void destroy_screen(SCREEN* screen) { kx_free(screen); }

int init_screen_size_and_button_mode(SCREEN* screen) {
  if (!screen || !_module || !get_module_custom_data()) return 0;
  int pw = 0, ph = 0;
  kx_get_screen_size(&pw, &ph);
  screen->button_mode = eui_delegate_calls().button_mode(get_module_custom_data());
  // A scale that is not positive counts as 1, which avoids dividing by zero. 1170 pixels at scale
  // 3 give a logical width of 390.
  const int sx = get_display_x_scale() > 0 ? get_display_x_scale() : 1;
  const int sy = get_display_y_scale() > 0 ? get_display_y_scale() : 1;
  screen->width = pw / sx;
  screen->height = ph / sy;
  const KX_SIZE pixels{pw, ph};
  if (!screen->canvas)
    screen->canvas = create_custom_canvas(&pixels, 32, CANVAS_ACCESS_READ | CANVAS_ACCESS_WRITE);
  else
    resize_canvas(screen->canvas, &pixels);
  return 0;
}

int update_screen_size_and_button_mode(SCREEN* screen) {
  init_screen_size_and_button_mode(screen);
  // Called after each update, even if the size is unchanged.
  if (screen && screen->size_changed) {
    const KX_SIZE size{screen->width, screen->height};
    screen->size_changed(&size, screen->button_mode);
  }
  return 0;
}

int get_screen_size_by_screen(const SCREEN* screen, KX_SIZE* size) {
  if (!screen || !size) return 1;
  *size = {screen->width, screen->height};
  return 0;
}

CANVAS* get_screen_canvas_by_screen(const SCREEN* screen) { return screen ? screen->canvas : nullptr; }

int get_screen_size(KX_SIZE* size) { return get_screen_size_by_screen(get_module_screen(), size); }
CANVAS* get_screen_canvas() { return get_screen_canvas_by_screen(get_module_screen()); }
