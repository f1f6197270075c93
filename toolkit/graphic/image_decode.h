#pragma once
// The decoders behind the image loaders, over any byte source: a runtime
// file for the loaders, memory for tests and fuzzing.
#include <cstddef>
#include <cstdint>

#include "toolkit/graphic/bitmap/bitmap.h"

struct image_source {
  void* ctx;
  // Up to n bytes; fewer only at the end of the data or on a failure.
  uint32_t (*read)(void* ctx, uint8_t* buffer, uint32_t n);
  // 0 when the next read starts at byte `pos`.
  int (*seek)(void* ctx, uint64_t pos);
  uint64_t size;  // bytes in all
};

// A source over memory that the caller keeps; `pos` is the next byte read.
struct image_memory {
  const uint8_t* data;
  size_t size;
  size_t pos;
};
image_source image_memory_source(image_memory* memory);

// `name` only goes into the BMP loader's console messages.
KX_BITMAP* decode_bmp(image_source* src, const char* name);
KX_BITMAP* decode_png(image_source* src);
KX_BITMAP* decode_jpeg(image_source* src);
