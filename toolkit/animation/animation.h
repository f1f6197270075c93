#pragma once
// Animation records: the entry through which widgets ask for page-change
// animations. No animation list exists, so no record is ever made.
#include <cstdint>

struct WIDGET;

struct UI_ANIMATION {
  WIDGET* target;
  int32_t duration_ms;  // at least 100
  int32_t state;        // 258 made, 257 started
  int32_t preset[3];    // 255, 2, 17
  int32_t values[10];
};

UI_ANIMATION* add_ui_animation(WIDGET* widget, int duration_ms, const int32_t values[10]);
void set_animation_start(UI_ANIMATION* animation);
