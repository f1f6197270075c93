#pragma once
// The image widget: one picture file, a still picture drawn unscaled at the
// top-left or an animated GIF that plays by itself on timer 100. The kind
// comes from the file's first two bytes, not its name.
#include <cstdint>

#include "toolkit/widget/widget.h"

struct GIF;
struct KX_BITMAP;

constexpr int IMAGE_GIF_TIMER_ID = 100;

struct IMAGE {
  WIDGET widget;
  char* path;  // owned copy of the last path loaded
  GIF* gif;    // owned
  KX_BITMAP* picture;
  int32_t owns_picture;
  int32_t draw_mode;
  int32_t blend_mode;
  int32_t picture_width;
  int32_t picture_height;
};

WIDGET* create_image(int id, WIDGET* parent, const KX_RECT* rect, int visible, int attributes);
// 0, or -1 on any failure; the old content is released before the file is tried.
int image_load_from_file(WIDGET* image, const char* path);
int image_set_gif_support_transparent(WIDGET* image, int flag);
int image_set_blend_mode(WIDGET* image, int mode);
int image_get_width(const WIDGET* image);
int image_get_height(const WIDGET* image);
