#pragma once
// Small helpers shared by the raster tests.
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "toolkit/graphic/bitmap/bitmap.h"

namespace kxtest {

struct BitmapDeleter {
  void operator()(KX_BITMAP* b) const { destroy_bitmap(b); }
};
using Bitmap = std::unique_ptr<KX_BITMAP, BitmapDeleter>;

inline uint8_t* px(const KX_BITMAP* b, int x, int y) { return b->buffer + int64_t(y) * b->pitch + x * 4; }

inline std::array<uint8_t, 4> bytes_at(const KX_BITMAP* b, int x, int y) {
  std::array<uint8_t, 4> out;
  std::memcpy(out.data(), px(b, x, y), 4);
  return out;
}

inline void fill_random(KX_BITMAP* b, std::mt19937& rng) {
  for (int y = 0; y < b->height; ++y)
    for (int x = 0; x < b->width * 4; ++x) px(b, 0, y)[x] = uint8_t(rng());
}

// Every pixel of a bitmap, row by row, pitch left out.
inline std::vector<uint8_t> pixels(const KX_BITMAP* b) {
  std::vector<uint8_t> out;
  for (int y = 0; y < b->height; ++y) out.insert(out.end(), px(b, 0, y), px(b, 0, y) + b->width * 4);
  return out;
}

}  // namespace kxtest
