#pragma once
// 8-bit coverage rasters for masked blending: one byte per pixel.
#include <cstdint>

#include "toolkit/graphic/geometry.h"

struct KX_MASK {
  int32_t width;
  int32_t height;
  uint8_t* buffer;
  int32_t owns_buffer;
  int32_t size;  // width x height
  // Bytes from one row to the next; 0 means width. A view made by clip_mask
  // keeps its parent's, since its rows are not its own width apart.
  int32_t pitch;
};

KX_MASK* create_mask();
void destroy_mask(KX_MASK* mask);
int get_mask_width(const KX_MASK* mask);
int get_mask_height(const KX_MASK* mask);
uint8_t* get_mask_buffer(const KX_MASK* mask);
// Bytes between rows, for every reader of a mask.
int get_mask_pitch(const KX_MASK* mask);
// A view of a rectangle that lies wholly inside the mask, or null.
KX_MASK* clip_mask(const KX_MASK* mask, const KX_RECT* rect);
