#include "toolkit/animation/animation.h"

#include "toolkit/eui/eui.h"

UI_ANIMATION* add_ui_animation(WIDGET*, int, const int32_t*) {
  // The module never has an animation list to append to.
  return nullptr;
}

void set_animation_start(UI_ANIMATION* animation) {
  if (animation) animation->state = 257;
}
