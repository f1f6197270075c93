// BMP files: 16 (5-6-5), 24 and 32 bits per pixel, rows bottom-up unless the
// height is negative. Only the signature, the pixel offset, the size and the
// bit count are read; compression, palette and colour masks are not.
#include <climits>
#include <cstdio>

#include "runtime/common/log.h"
#include "toolkit/graphic/image_decode.h"
#include "toolkit/graphic/image_loader.h"

namespace {

uint32_t u16_at(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t u32_at(const uint8_t* p) { return u16_at(p) | u16_at(p + 2) << 16; }

// Stored rows are narrower than bitmap rows; walking from the right end never
// overwrites a stored byte that is still to be read.
void widen_row(uint8_t* row, int width, int bits) {
  for (int x = width - 1; x >= 0; --x) {
    uint8_t* to = row + x * 4;
    if (bits == 24) {
      const uint8_t* from = row + x * 3;
      const uint8_t b = from[0], g = from[1], r = from[2];
      to[0] = b, to[1] = g, to[2] = r, to[3] = 255;
    } else {
      const uint32_t v = u16_at(row + x * 2);
      to[0] = uint8_t((v & 0x1F) << 3);
      to[1] = uint8_t(((v >> 5) & 0x3F) << 2);
      to[2] = uint8_t((v >> 11) << 3);
      to[3] = 255;
    }
  }
}

}  // namespace

KX_BITMAP* decode_bmp(image_source* src, const char* name) {
  uint8_t header[54];
  if (src->read(src->ctx, header, sizeof header) != sizeof header) return nullptr;
  if (u16_at(header) != 0x4D42) {
    kx_log_debug("Error : %s not BMP file\n", name ? name : "");
    return nullptr;
  }
  const int bits = int(u16_at(header + 28));
  if (bits != 16 && bits != 24 && bits != 32) {
    kx_log_debug("%d\nError : file format not supported ..\n", bits);
    return nullptr;
  }
  const uint32_t offset = u32_at(header + 10);
  const int32_t width = int32_t(u32_at(header + 18));
  int32_t height = int32_t(u32_at(header + 22));
  // INT_MIN has no absolute value; a width below 1 or a height of 0 has no pixels.
  if (width < 1 || height == 0 || height == INT_MIN) return nullptr;
  const bool top_down = height < 0;
  if (top_down) height = -height;
  if (width > KX_IMAGE_MAX_SIDE || height > KX_IMAGE_MAX_SIDE || int64_t(width) * height > KX_IMAGE_MAX_PIXELS)
    return nullptr;
  const uint64_t stride = (uint64_t(width) * bits + 31) / 32 * 4;
  // A file too short for its rows fails at the first short read anyway;
  // refusing it here spares the allocation.
  if (src->size < offset + stride * uint64_t(height)) return nullptr;

  KX_BITMAP* bmp = create_bitmap(width, height, 24);
  if (!bmp) {
    kx_log_warn("Error: not enough memory\n");
    return nullptr;
  }
  bmp->has_alpha = bits == 32 ? 1 : 0;
  bool ok = src->seek(src->ctx, offset) == 0;
  if (ok && top_down && bits == 32) {
    // Stored rows are exactly the bitmap's rows.
    const uint32_t all = uint32_t(stride * uint64_t(height));
    ok = src->read(src->ctx, bmp->buffer, all) == all;
  } else {
    for (int i = 0; ok && i < height; ++i) {
      uint8_t* row = bmp->buffer + int64_t(top_down ? i : height - 1 - i) * bmp->pitch;
      ok = src->read(src->ctx, row, uint32_t(stride)) == stride;
    }
  }
  if (!ok) {
    destroy_bitmap(bmp);
    return nullptr;
  }
  if (bits != 32)
    for (int y = 0; y < height; ++y) widen_row(bmp->buffer + int64_t(y) * bmp->pitch, width, bits);
  return bmp;
}
