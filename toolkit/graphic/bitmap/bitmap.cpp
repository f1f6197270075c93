/*
 * Keeps four-byte-per-pixel images in memory and moves pixels between them. A bitmap either owns
 * its buffer or views memory held elsewhere, and owns_buffer decides whether it may be resized and
 * whether destroying it frees the pixels. Addresses are worked out from the row pitch, so a view
 * into a larger image works like a whole bitmap. Stretching caches two lookup tables in the
 * source, valid only while its size and buffer stay the same, so resizing discards them.
 */
#include "toolkit/graphic/bitmap/bitmap.h"

#include <cassert>
#include <cstring>
#include <limits>

#include "runtime/common/mempool.h"
#include "toolkit/graphic/zeroed.h"

namespace {

// Sizes end up in the int32_t field buffer_size, so no buffer may exceed what that type holds.
constexpr uint64_t kMaxBufferBytes = std::numeric_limits<int32_t>::max();

void drop_tables(KX_BITMAP* b) {
  kx_free(b->x_table);
  kx_free(b->y_table);
  b->x_table = nullptr;
  b->y_table = nullptr;
  b->x_table_target = 0;
  b->y_table_target = 0;
}

uint8_t* pixel_at(const KX_BITMAP* b, int x, int y) {
  return b->buffer + int64_t(y) * b->pitch + int64_t(x) * 4;
}

// Copying bytes puts no demand on alignment, which a caller's buffer in create_bitmap_bind need
// not have.
uint32_t load_word(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

void store_word(uint8_t* p, uint32_t w) { std::memcpy(p, &w, 4); }

// Alpha and green stay put while the other two bytes change places: 0xFF112233 becomes 0xFF332211.
// Applied twice it gives the input back, so it serves both directions.
uint32_t swap_red_blue(uint32_t c) {
  return (c & 0xFF00FF00u) | ((c & 0xFFu) << 16) | ((c >> 16) & 0xFFu);
}

bool rect_inside(const KX_RECT& r, const KX_BITMAP* b) {
  return r.left >= 0 && r.top >= 0 && r.right <= b->width && r.bottom <= b->height &&
         r.left <= r.right && r.top <= r.bottom;
}

// Source column (or row) that target position i of n takes, from a source of
// `span`; 64-bit so that large targets cannot wrap.
int32_t nearest(int32_t span, int32_t i, int32_t n) {
  // Division rounds down, so for i below n the result stays below span. With span 5 and n 3,
  // positions 0, 1, 2 take 0, 1, 3.
  return static_cast<int32_t>(uint64_t(uint32_t(span)) * uint32_t(i) / uint32_t(n));
}

bool build_x_table(KX_BITMAP* src, int32_t w) {
  if (src->x_table && src->x_table_target == w) return true;
  kx_free(src->x_table);
  src->x_table_target = 0;
  src->x_table = graphic_alloc_zeroed<int32_t>(uint64_t(w) * sizeof(int32_t));
  if (!src->x_table) return false;
  for (int32_t i = 0; i < w; ++i) src->x_table[i] = nearest(src->width, i, w) * 4;
  // Set last, so a failed allocation leaves target 0 and a null table, and the next call tries
  // again.
  src->x_table_target = w;
  return true;
}

// Entries are absolute addresses in the source buffer, unlike the column offsets, so replacing the
// buffer invalidates them even at the same height.
bool build_y_table(KX_BITMAP* src, int32_t h) {
  if (src->y_table && src->y_table_target == h) return true;
  kx_free(src->y_table);
  src->y_table_target = 0;
  src->y_table = graphic_alloc_zeroed<uint8_t*>(uint64_t(h) * sizeof(uint8_t*));
  if (!src->y_table) return false;
  for (int32_t j = 0; j < h; ++j) src->y_table[j] = pixel_at(src, 0, nearest(src->height, j, h));
  src->y_table_target = h;
  return true;
}

}  // namespace

KX_BITMAP* create_bitmap(int width, int height, int depth) {
  if (width < 1 || height < 1) return nullptr;
  const uint64_t pitch = uint64_t(width) * 4;
  // Even two sides of 2^31 - 1 give a product just under 2^64, so it cannot wrap before the limit
  // check. 23170 x 23170 needs 2147395600 bytes and passes; 23171 x 23171 does not.
  const uint64_t bytes = pitch * uint64_t(height);
  if (bytes > kMaxBufferBytes) return nullptr;
  KX_BITMAP* b = graphic_alloc_zeroed<KX_BITMAP>();
  if (!b) return nullptr;
  b->buffer = graphic_alloc_zeroed<uint8_t>(bytes);
  if (!b->buffer) {
    kx_free(b);
    return nullptr;
  }
  b->width = width;
  b->height = height;
  b->pitch = static_cast<int32_t>(pitch);
  b->color_type = KX_COLOR_TYPE_BGRA;
  b->owns_buffer = 1;
  b->buffer_size = static_cast<int32_t>(bytes);
  if (depth == 32) set_bitmap_alpha(b, 255);
  return b;
}

int set_bitmap_alpha(KX_BITMAP* bitmap, uint8_t alpha) {
  if (!bitmap || !bitmap->buffer) return -1;
  for (int y = 0; y < bitmap->height; ++y) {
    uint8_t* p = pixel_at(bitmap, 0, y) + 3;
    for (int x = 0; x < bitmap->width; ++x, p += 4) *p = alpha;
  }
  bitmap->has_alpha = 1;
  return 0;
}

KX_BITMAP* create_bitmap_bind(int width, int height, int pitch, uint8_t* buffer) {
  if (width < 1 || height < 1) return nullptr;
  const int64_t bytes = int64_t(height) * pitch;
  if (bytes < 0 || uint64_t(bytes) > kMaxBufferBytes) return nullptr;
  // owns_buffer stays 0 from the zeroed allocation, so destroy_bitmap leaves the pixels alone and
  // resize_bitmap refuses the view.
  KX_BITMAP* b = graphic_alloc_zeroed<KX_BITMAP>();
  if (!b) return nullptr;
  b->width = width;
  b->height = height;
  b->pitch = pitch;
  b->color_type = KX_COLOR_TYPE_BGRA;
  b->has_alpha = 1;
  b->buffer_size = static_cast<int32_t>(bytes);
  b->buffer = buffer;
  return b;
}

// Changes the geometry without scaling pixels: a reused buffer keeps its old bytes, now read with
// the new pitch, and a new one starts zeroed. On any refusal or failed allocation it returns 1 and
// leaves the bitmap unchanged.
int resize_bitmap(KX_BITMAP* bitmap, const KX_SIZE* size) {
  if (!bitmap || !size || !bitmap->owns_buffer) return 1;
  // A size below 1 x 1 would leave a bitmap that no other call accepts.
  if (size->x < 1 || size->y < 1) return 1;
  const uint64_t pitch = uint64_t(size->x) * 4;
  const uint64_t bytes = pitch * uint64_t(size->y);
  if (bytes > kMaxBufferBytes) return 1;
  // buffer_size is capacity, not current need: shrinking 100 x 100 to 50 x 50 keeps all 40000
  // bytes, so growing back allocates nothing. Views made by clip_bitmap must not be used once a
  // larger size has replaced the buffer.
  if (bytes > uint64_t(bitmap->buffer_size)) {
    auto* fresh = graphic_alloc_zeroed<uint8_t>(bytes);
    if (!fresh) return 1;
    kx_free(bitmap->buffer);
    bitmap->buffer = fresh;
    bitmap->buffer_size = static_cast<int32_t>(bytes);
  }
  bitmap->width = size->x;
  bitmap->height = size->y;
  bitmap->pitch = static_cast<int32_t>(pitch);
  // The tables describe the old geometry and may point into the old buffer.
  drop_tables(bitmap);
  return 0;
}

int destroy_bitmap(KX_BITMAP* bitmap) {
  if (!bitmap) return -1;
  if (bitmap->owns_buffer) kx_free(bitmap->buffer);
  drop_tables(bitmap);
  kx_free(bitmap);
  return 0;
}

int get_bitmap_width(const KX_BITMAP* bitmap) { return bitmap ? bitmap->width : -1; }
int get_bitmap_height(const KX_BITMAP* bitmap) { return bitmap ? bitmap->height : -1; }

int get_bitmap_rect(const KX_BITMAP* bitmap, KX_RECT* rect) {
  if (!rect) return -1;
  *rect = bitmap ? KX_RECT{0, 0, bitmap->width, bitmap->height} : KX_RECT{0, 0, -1, -1};
  return 0;
}

int get_bitmap_depth(const KX_BITMAP* bitmap) {
  if (!bitmap) return -1;
  return bitmap->has_alpha ? 32 : 24;
}

int get_bitmap_color_type(const KX_BITMAP* bitmap) { return bitmap ? bitmap->color_type : -1; }
int get_bitmap_mem_pitch(const KX_BITMAP* bitmap) { return bitmap ? bitmap->pitch : -1; }
uint8_t* get_bitmap_buffer(const KX_BITMAP* bitmap) { return bitmap ? bitmap->buffer : nullptr; }

uint32_t get_bitmap_pixel(const KX_BITMAP* bitmap, int x, int y) {
  if (!bitmap) return 0xFFFFFFFFu;
  assert(bitmap->buffer && x >= 0 && y >= 0 && x < bitmap->width && y < bitmap->height);
  const uint32_t w = load_word(pixel_at(bitmap, x, y));
  if (bitmap->color_type == KX_COLOR_TYPE_BGRA) return w;
  // Bytes R, G, B, A load as 0xAABBGGRR, so red and blue trade places to give 0xAARRGGBB.
  if (bitmap->color_type == KX_COLOR_TYPE_RGBA) return swap_red_blue(w);
  return 0;
}

uint32_t convert_color_to_bitmap_color(const KX_BITMAP* bitmap, uint32_t color) {
  if (bitmap && bitmap->color_type == KX_COLOR_TYPE_RGBA) return swap_red_blue(color);
  return color;
}

// Stores the word as given; pass the colour through convert_color_to_bitmap_color first if
// get_bitmap_pixel is to return it.
int set_bitmap_pixel_color(KX_BITMAP* bitmap, int x, int y, uint32_t word) {
  if (!bitmap || !bitmap->buffer) return -1;
  if (x < 0 || y < 0 || x >= bitmap->width || y >= bitmap->height) return 1;
  store_word(pixel_at(bitmap, x, y), word);
  return 0;
}

KX_BITMAP* clip_bitmap(const KX_BITMAP* bitmap, const KX_RECT* rect) {
  if (!bitmap || !bitmap->buffer || !rect) return nullptr;
  if (!rect_fits_in(*rect, bitmap->width, bitmap->height)) return nullptr;
  // Keeping the parent's pitch makes each step down land on the parent's next row. An empty
  // rectangle gives null, since a side below 1 is refused.
  return create_bitmap_bind(rect->right - rect->left, rect->bottom - rect->top, bitmap->pitch,
                            pixel_at(bitmap, rect->left, rect->top));
}

int copy_bitmap(KX_BITMAP* dst, const KX_BITMAP* src, const KX_RECT* dst_rect, const KX_RECT* src_rect) {
  if (!dst || !src || !dst->buffer || !src->buffer) return -1;
  const KX_RECT d = dst_rect ? *dst_rect : KX_RECT{0, 0, dst->width, dst->height};
  const KX_RECT s = src_rect ? *src_rect : KX_RECT{0, 0, src->width, src->height};
  // 64-bit differences cannot overflow, even for extreme coordinates that only the bounds check
  // below rejects.
  const int64_t w = int64_t(d.right) - d.left;
  const int64_t h = int64_t(d.bottom) - d.top;
  if (w != int64_t(s.right) - s.left || h != int64_t(s.bottom) - s.top) return -1;
  if (!rect_inside(d, dst) || !rect_inside(s, src)) return -1;
  if (w == 0 || h == 0) return 0;
  uint8_t* to = pixel_at(dst, d.left, d.top);
  const uint8_t* from = pixel_at(src, s.left, s.top);
  if (to == from && dst->pitch == src->pitch) return 0;
  const size_t row = size_t(w) * 4;
  // Decided by address so that two views of one buffer are safe too: when the
  // target starts later, go bottom to top.
  if (reinterpret_cast<uintptr_t>(to) > reinterpret_cast<uintptr_t>(from)) {
    for (int64_t y = h - 1; y >= 0; --y) std::memmove(to + y * dst->pitch, from + y * src->pitch, row);
  } else {
    // memmove handles overlap within a row, the row order handles it between rows. Moving rows 0-2
    // to 1-3 from the top would overwrite row 1 before it was read.
    for (int64_t y = 0; y < h; ++y) std::memmove(to + y * dst->pitch, from + y * src->pitch, row);
  }
  return 0;
}

KX_BITMAP* stretch_bitmap(KX_BITMAP* src, int width, int height) {
  if (!src || !src->buffer || width < 1 || height < 1) return nullptr;
  // Depth 24 skips the alpha fill, which would be wasted because the loop overwrites all four
  // bytes of each pixel.
  KX_BITMAP* out = create_bitmap(width, height, 24);
  if (!out) return nullptr;
  out->has_alpha = src->has_alpha;
  out->color_type = src->color_type;
  // Building stores the tables in src, which is why it is not const; if either fails, the slower
  // branch gives the same pixels.
  const bool tables = build_x_table(src, width) && build_y_table(src, height);
  for (int j = 0; j < height; ++j) {
    uint8_t* to = pixel_at(out, 0, j);
    if (tables) {
      const uint8_t* row = src->y_table[j];
      for (int i = 0; i < width; ++i, to += 4) std::memcpy(to, row + src->x_table[i], 4);
    } else {
      // Memory short for a table: the same mapping, one pixel at a time.
      const uint8_t* row = pixel_at(src, 0, nearest(src->height, j, height));
      for (int i = 0; i < width; ++i, to += 4) std::memcpy(to, row + nearest(src->width, i, width) * 4, 4);
    }
  }
  return out;
}

int prepare_stretch_tables(KX_BITMAP* src, int width, int height) {
  if (!src || !src->buffer || width < 1 || height < 1) return 1;
  return build_x_table(src, width) && build_y_table(src, height) ? 0 : 1;
}
