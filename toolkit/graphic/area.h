#pragma once
// Rectangles in 64 bits for the drawing code: an int32 rectangle multiplied
// by the display scale or shifted by an int32 origin never wraps.
#include <algorithm>
#include <cstdint>

#include "toolkit/graphic/geometry.h"

struct KX_AREA {
  int64_t left, top, right, bottom;

  static KX_AREA of(const KX_RECT& r) { return {r.left, r.top, r.right, r.bottom}; }
  int64_t width() const { return right - left; }
  int64_t height() const { return bottom - top; }
  bool empty() const { return right <= left || bottom <= top; }
  KX_AREA operator&(const KX_AREA& o) const {
    return {std::max(left, o.left), std::max(top, o.top), std::min(right, o.right), std::min(bottom, o.bottom)};
  }
  KX_AREA shifted(int64_t dx, int64_t dy) const { return {left + dx, top + dy, right + dx, bottom + dy}; }
  KX_AREA scaled(int64_t sx, int64_t sy) const { return {left * sx, top * sy, right * sx, bottom * sy}; }
  // Only for an area known to lie inside a bitmap.
  KX_RECT rect() const { return {int32_t(left), int32_t(top), int32_t(right), int32_t(bottom)}; }
};
