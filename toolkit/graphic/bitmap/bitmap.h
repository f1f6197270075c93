#pragma once
// 32-bit rasters in memory. A pixel of colour type 5 is the bytes B, G, R, A,
// so a little-endian read of it is the colour word 0xAARRGGBB.
#include <cstdint>

#include "toolkit/graphic/geometry.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "pixels are read as little-endian words");

constexpr int32_t KX_COLOR_TYPE_BGRA = 5;
constexpr int32_t KX_COLOR_TYPE_RGBA = 2;

struct KX_BITMAP {
  int32_t width;
  int32_t height;
  int32_t x_table_target;  // width the column table was built for, 0 = none
  int32_t y_table_target;  // height the row table was built for, 0 = none
  int32_t pitch;           // bytes from one row to the next
  int32_t color_type;
  int32_t has_alpha;
  int32_t owns_buffer;
  int32_t buffer_size;
  uint8_t* buffer;         // row 0, rows run top to bottom
  int32_t* x_table;        // per target column: byte offset of its source pixel
  uint8_t** y_table;       // per target row: its source row
};

// Owned bitmap, buffer zeroed; depth 32 also sets every alpha byte to 255.
// Null for a size below 1 x 1, a buffer beyond 2 GiB, or memory short.
KX_BITMAP* create_bitmap(int width, int height, int depth);
int set_bitmap_alpha(KX_BITMAP* bitmap, uint8_t alpha);
// A view of memory that outlives it: owns nothing, colour type 5, has alpha 1.
KX_BITMAP* create_bitmap_bind(int width, int height, int pitch, uint8_t* buffer);
int resize_bitmap(KX_BITMAP* bitmap, const KX_SIZE* size);
int destroy_bitmap(KX_BITMAP* bitmap);

int get_bitmap_width(const KX_BITMAP* bitmap);
int get_bitmap_height(const KX_BITMAP* bitmap);
int get_bitmap_rect(const KX_BITMAP* bitmap, KX_RECT* rect);
int get_bitmap_depth(const KX_BITMAP* bitmap);
int get_bitmap_color_type(const KX_BITMAP* bitmap);
int get_bitmap_mem_pitch(const KX_BITMAP* bitmap);
uint8_t* get_bitmap_buffer(const KX_BITMAP* bitmap);

// The colour 0xAARRGGBB at (x, y), which must lie inside the bitmap;
// 0xFFFFFFFF for a null bitmap.
uint32_t get_bitmap_pixel(const KX_BITMAP* bitmap, int x, int y);
uint32_t convert_color_to_bitmap_color(const KX_BITMAP* bitmap, uint32_t color);
// 0; 1 outside the bitmap; -1 for a null bitmap or one without buffer.
int set_bitmap_pixel_color(KX_BITMAP* bitmap, int x, int y, uint32_t word);

// A view of a rectangle that lies wholly inside the bitmap, or null.
KX_BITMAP* clip_bitmap(const KX_BITMAP* bitmap, const KX_RECT* rect);
// Copies all four bytes of each pixel; a null rectangle is the whole bitmap.
// Overlapping areas (one bitmap, or views of one buffer) copy as if from an
// untouched copy. -1 when the sizes differ or a rectangle leaves its bitmap.
int copy_bitmap(KX_BITMAP* dst, const KX_BITMAP* src, const KX_RECT* dst_rect, const KX_RECT* src_rect);
// Nearest-neighbour scaling of the whole source into a new owned bitmap. The
// column and row tables stay cached in the source for the next stretch.
KX_BITMAP* stretch_bitmap(KX_BITMAP* src, int width, int height);
// Builds (or keeps) the source's cached column and row tables for a stretch
// to width x height, for callers that stretch part by part: 0 when they are
// in place, 1 when they cannot be made.
int prepare_stretch_tables(KX_BITMAP* src, int width, int height);
