#pragma once
// Rectangles, points and sizes of the toolkit. The records and the one test
// every raster shares live here; the rectangle operations belong with the
// toolkit instance.
#include <cstdint>

// right and bottom lie one past the last column and row.
struct KX_RECT {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
};

struct KX_POINT {
  int32_t x;
  int32_t y;
};

// x is the width, y the height.
struct KX_SIZE {
  int32_t x;
  int32_t y;
};

// True when r holds at least one pixel and lies wholly inside (0, 0, width,
// height): the test a raster makes before it reads or writes a rectangle.
inline bool rect_fits_in(const KX_RECT& r, int32_t width, int32_t height) {
  return r.left < r.right && r.top < r.bottom && r.left >= 0 && r.top >= 0 && r.right <= width && r.bottom <= height;
}
