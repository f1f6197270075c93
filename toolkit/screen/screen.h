#pragma once
// The screen: its logical size, the device orientation and the screen canvas
// from which widget canvases are cut.
#include <cstdint>

#include "toolkit/graphic/geometry.h"

struct CANVAS;
struct WINDOW_MANAGER;

using SCREEN_SIZE_CALLBACK = void (*)(const KX_SIZE* logical_size, int button_mode);

struct SCREEN {
  int32_t width;  // logical: pixels divided by the display scale
  int32_t height;
  int32_t button_mode;  // the device orientation
  CANVAS* canvas;       // 32-bit, the screen's full pixel size
  SCREEN_SIZE_CALLBACK size_changed;  // never set here
  WINDOW_MANAGER* window_manager;
  void* platform_window;  // only outside entity-window mode; not made on this platform
};

SCREEN* create_screen();
int init_screen(SCREEN* screen, int value, WINDOW_MANAGER* manager);
int uninit_screen(SCREEN* screen);
void destroy_screen(SCREEN* screen);
int init_screen_size_and_button_mode(SCREEN* screen);
int update_screen_size_and_button_mode(SCREEN* screen);
// Of the running toolkit's screen: 1 / null before start-up.
int get_screen_size(KX_SIZE* size);
CANVAS* get_screen_canvas();
int get_screen_size_by_screen(const SCREEN* screen, KX_SIZE* size);
CANVAS* get_screen_canvas_by_screen(const SCREEN* screen);
