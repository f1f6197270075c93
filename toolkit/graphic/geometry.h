#pragma once
// Rectangles, points and sizes of the toolkit. Only the records live here; the
// rectangle operations belong with the toolkit instance.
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
