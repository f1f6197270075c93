/*
 * Checks bitmap creation, pixel access, views, copies, stretching and resizing by looking at the
 * bytes that end up in memory. Expected results are literal values, a copy made without overlap,
 * or a slow per-pixel mapping written out here. Bytes are mostly read straight from the buffer,
 * past the colour type, through the shared helpers. Bitmaps sit in owning pointers, while views
 * borrow another buffer and are declared after it, so they go first.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "testing/support/runtime_fixture.h"
#include "toolkit/graphic/bitmap/bitmap.h"
#include "toolkit/tests/bitmap_helpers.h"

namespace {

using kxtest::Bitmap;
using kxtest::bytes_at;
using kxtest::fill_random;
using kxtest::pixels;
using kxtest::px;

class Bitmaps : public kxtest::RuntimeTest {};

using Bytes = std::array<uint8_t, 4>;

TEST_F(Bitmaps, CreateByDepthAndRefuseEmptySizes) {
  Bitmap b32(create_bitmap(1, 1, 32)), b24(create_bitmap(1, 1, 24));
  ASSERT_TRUE(b32 && b24);
  // Both depths use four bytes a pixel; what differs is the starting alpha, 255 for 32 bits and 0
  // for 24.
  EXPECT_EQ((Bytes{0, 0, 0, 255}), bytes_at(b32.get(), 0, 0));
  EXPECT_EQ((Bytes{0, 0, 0, 0}), bytes_at(b24.get(), 0, 0));
  EXPECT_EQ(32, get_bitmap_depth(b32.get()));
  EXPECT_EQ(24, get_bitmap_depth(b24.get()));

  Bitmap b(create_bitmap(3, 2, 32));
  EXPECT_EQ(12, get_bitmap_mem_pitch(b.get()));
  EXPECT_EQ(KX_COLOR_TYPE_BGRA, get_bitmap_color_type(b.get()));
  KX_RECT r{};
  EXPECT_EQ(0, get_bitmap_rect(b.get(), &r));
  EXPECT_EQ(3, r.right);
  EXPECT_EQ(2, r.bottom);

  EXPECT_EQ(nullptr, create_bitmap(0, 5, 32));
  EXPECT_EQ(nullptr, create_bitmap(5, -1, 32));
  // The buffer size is a 32-bit field: 32768 x 32768 x 4 does not fit.
  EXPECT_EQ(nullptr, create_bitmap(32768, 32768, 32));

  EXPECT_EQ(-1, get_bitmap_width(nullptr));
  EXPECT_EQ(-1, get_bitmap_depth(nullptr));
  EXPECT_EQ(0xFFFFFFFFu, get_bitmap_pixel(nullptr, 0, 0));
  // A null bitmap is no failure here: the call returns 0 and puts -1 in the rectangle. A null
  // rectangle does fail.
  EXPECT_EQ(0, get_bitmap_rect(nullptr, &r));
  EXPECT_EQ(-1, r.right);
  EXPECT_EQ(-1, r.bottom);
  EXPECT_EQ(-1, get_bitmap_rect(b.get(), nullptr));
  EXPECT_EQ(-1, destroy_bitmap(nullptr));
}

TEST_F(Bitmaps, PixelsByColourType) {
  Bitmap b(create_bitmap(2, 2, 32));
  const uint8_t rgba[4] = {1, 2, 3, 4};
  std::memcpy(px(b.get(), 1, 1), rgba, 4);
  // The bytes 1, 2, 3, 4 lie in memory as B, G, R, A, which reads as 0x04030201. As RGBA the first
  // byte is red, so the same memory reads as 0x04010203.
  EXPECT_EQ(0x04030201u, get_bitmap_pixel(b.get(), 1, 1));
  b->color_type = KX_COLOR_TYPE_RGBA;
  EXPECT_EQ(0x04010203u, get_bitmap_pixel(b.get(), 1, 1));
  EXPECT_EQ(0x11443322u, convert_color_to_bitmap_color(b.get(), 0x11223344u));
  b->color_type = KX_COLOR_TYPE_BGRA;
  EXPECT_EQ(0x11223344u, convert_color_to_bitmap_color(b.get(), 0x11223344u));
  b->color_type = 7;
  EXPECT_EQ(0u, get_bitmap_pixel(b.get(), 1, 1));
  b->color_type = KX_COLOR_TYPE_BGRA;

  EXPECT_EQ(0, set_bitmap_pixel_color(b.get(), 0, 1, 0xAABBCCDDu));
  EXPECT_EQ((Bytes{0xDD, 0xCC, 0xBB, 0xAA}), bytes_at(b.get(), 0, 1));
  // With two columns the pitch is 8, so (2, 0) would land on (0, 1), inside the buffer and just
  // set to 0xAABBCCDD. Comparing the whole bitmap catches such a stray write, which the return
  // code alone would not.
  const auto before = pixels(b.get());
  for (auto [x, y] : {std::pair{2, 0}, {0, 2}, {-1, 0}, {0, -1}}) EXPECT_EQ(1, set_bitmap_pixel_color(b.get(), x, y, 0));
  EXPECT_EQ(before, pixels(b.get()));
  EXPECT_EQ(-1, set_bitmap_pixel_color(nullptr, 0, 0, 0));
}

TEST_F(Bitmaps, ViewsShareThePixelsAndStepByPitch) {
  Bitmap parent(create_bitmap(6, 4, 24));
  const KX_RECT r{1, 1, 4, 3};
  Bitmap view(clip_bitmap(parent.get(), &r));
  ASSERT_TRUE(view);
  EXPECT_EQ(3, view->width);
  EXPECT_EQ(2, view->height);
  EXPECT_EQ(parent->pitch, view->pitch);
  EXPECT_EQ(px(parent.get(), 1, 1), view->buffer);
  EXPECT_EQ(0, view->owns_buffer);
  EXPECT_EQ(32, get_bitmap_depth(view.get()));  // a view has alpha whatever its parent

  // set_bitmap_alpha on the view touches its pixels only.
  EXPECT_EQ(0, set_bitmap_alpha(view.get(), 7));
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) {
      const bool inside = x >= 1 && x < 4 && y >= 1 && y < 3;
      EXPECT_EQ(inside ? 7 : 0, bytes_at(parent.get(), x, y)[3]) << x << "," << y;
    }

  for (KX_RECT bad : {KX_RECT{0, 0, 7, 1}, KX_RECT{-1, 0, 2, 2}, KX_RECT{0, 0, 0, 2}, KX_RECT{2, 2, 1, 3}})
    EXPECT_EQ(nullptr, clip_bitmap(parent.get(), &bad));
  view.reset();  // destroying a view leaves the parent's buffer alone
  EXPECT_EQ(7, bytes_at(parent.get(), 1, 1)[3]);

  uint8_t memory[2 * 16] = {};
  Bitmap bound(create_bitmap_bind(3, 2, 16, memory));
  ASSERT_TRUE(bound);
  EXPECT_EQ(32, bound->buffer_size);
  EXPECT_EQ(0, bound->owns_buffer);
  EXPECT_EQ(nullptr, create_bitmap_bind(0, 2, 16, memory));
}

// Overlapping copies inside one bitmap must equal copies from an untouched
// duplicate, in every direction, and so must copies between two views of one
// buffer.
TEST_F(Bitmaps, OverlappingCopiesMatchCopiesFromADuplicate) {
  std::mt19937 rng(5);
  struct Shift {
    int dx, dy;
  };
  // Both signs of each axis matter: a plain forward copy reads pixels it has already overwritten
  // when the destination lies after the source in memory. The shifts keep the 10 x 5 rectangle
  // inside 20 x 12.
  for (Shift s : {Shift{1, 0}, Shift{-1, 0}, Shift{0, 1}, Shift{0, -1}, Shift{3, 2}, Shift{-2, -3}, Shift{0, 0}}) {
    Bitmap b(create_bitmap(20, 12, 32)), copy(create_bitmap(20, 12, 32));
    fill_random(b.get(), rng);
    std::memcpy(copy->buffer, b->buffer, size_t(b->buffer_size));
    const KX_RECT src{4, 4, 14, 9};
    const KX_RECT dst{4 + s.dx, 4 + s.dy, 14 + s.dx, 9 + s.dy};
    Bitmap expect(create_bitmap(20, 12, 32));
    std::memcpy(expect->buffer, b->buffer, size_t(b->buffer_size));
    // copy is a separate allocation, so this call has no overlap and gives the result the in-place
    // move must match.
    ASSERT_EQ(0, copy_bitmap(expect.get(), copy.get(), &dst, &src));
    ASSERT_EQ(0, copy_bitmap(b.get(), b.get(), &dst, &src));
    EXPECT_EQ(pixels(expect.get()), pixels(b.get())) << s.dx << "," << s.dy;

    // The same move between two views of b's buffer.
    std::memcpy(b->buffer, copy->buffer, size_t(b->buffer_size));
    // Two bitmap structures over one buffer: comparing the bitmap pointers would not reveal the
    // overlap, only the addresses do.
    Bitmap v1(create_bitmap_bind(20, 12, b->pitch, b->buffer)), v2(create_bitmap_bind(20, 12, b->pitch, b->buffer));
    ASSERT_EQ(0, copy_bitmap(v1.get(), v2.get(), &dst, &src));
    EXPECT_EQ(pixels(expect.get()), pixels(b.get())) << "views " << s.dx << "," << s.dy;
  }
}

TEST_F(Bitmaps, CopyRefusesSizeMismatchAndRectanglesOutside) {
  Bitmap a(create_bitmap(8, 8, 32)), b(create_bitmap(4, 4, 32));
  std::mt19937 rng(1);
  fill_random(a.get(), rng);
  const auto before = pixels(b.get());
  // past and neg are 4 x 4 like r4, so only their position can get them refused.
  const KX_RECT r3{0, 0, 3, 3}, r4{0, 0, 4, 4}, past{1, 1, 5, 5}, neg{-1, 0, 3, 4};
  EXPECT_EQ(-1, copy_bitmap(b.get(), a.get(), &r3, &r4));
  EXPECT_EQ(-1, copy_bitmap(b.get(), a.get(), &past, &r4));  // would write past b
  EXPECT_EQ(-1, copy_bitmap(b.get(), a.get(), &neg, &r4));
  EXPECT_EQ(-1, copy_bitmap(b.get(), a.get(), nullptr, nullptr));  // whole 4x4 against whole 8x8
  EXPECT_EQ(before, pixels(b.get()));
  EXPECT_EQ(0, copy_bitmap(b.get(), a.get(), nullptr, &r4));
  EXPECT_EQ(bytes_at(a.get(), 3, 3), bytes_at(b.get(), 3, 3));
  EXPECT_EQ(-1, copy_bitmap(nullptr, a.get(), nullptr, nullptr));
}

// The reference mapping: target column i takes source column
// floor(src_w * i / w).
std::vector<uint8_t> reference_stretch(const KX_BITMAP* src, int w, int h) {
  std::vector<uint8_t> out;
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) {
      // The product is taken in 64 bits before dividing. For 27 columns stretched to 5, target
      // column 3 takes 81 / 5 = 16; i stays below w, so the result stays below the source width.
      const int sx = int(int64_t(src->width) * i / w), sy = int(int64_t(src->height) * j / h);
      const auto p = bytes_at(src, sx, sy);
      out.insert(out.end(), p.begin(), p.end());
    }
  return out;
}

TEST_F(Bitmaps, StretchIsNearestNeighbour) {
  Bitmap row(create_bitmap(4, 1, 32));
  // Each pixel's colour is its column number, so an output pixel tells which column it came from.
  for (int x = 0; x < 4; ++x) set_bitmap_pixel_color(row.get(), x, 0, uint32_t(x));
  struct Case {
    int width;
    std::vector<uint32_t> columns;
  };
  for (const Case& c : {Case{2, {0, 2}}, Case{8, {0, 0, 1, 1, 2, 2, 3, 3}}, Case{4, {0, 1, 2, 3}}}) {
    Bitmap out(stretch_bitmap(row.get(), c.width, 1));
    ASSERT_TRUE(out);
    for (int i = 0; i < c.width; ++i) EXPECT_EQ(c.columns[size_t(i)], get_bitmap_pixel(out.get(), i, 0)) << c.width;
  }

  // Random sizes, from a view (pitch wider than its rows), both ways.
  std::mt19937 rng(9);
  Bitmap big(create_bitmap(40, 30, 24));
  fill_random(big.get(), rng);
  big->has_alpha = 0;
  // The view is 27 x 23 with a pitch of 160 bytes against 108 in a row, so stepping by width would
  // read the wrong pixels. The 27 x 23 target below is the unscaled case.
  const KX_RECT part{3, 2, 30, 25};
  Bitmap view(clip_bitmap(big.get(), &part));
  for (auto [w, h] : {std::pair{5, 7}, {27, 23}, {80, 3}, {1, 1}, {61, 47}}) {
    Bitmap out(stretch_bitmap(view.get(), w, h));
    ASSERT_TRUE(out);
    EXPECT_EQ(reference_stretch(view.get(), w, h), pixels(out.get())) << w << "x" << h;
    EXPECT_EQ(view->has_alpha, out->has_alpha);
    EXPECT_EQ(w * 4, out->pitch);
  }
  EXPECT_EQ(nullptr, stretch_bitmap(view.get(), 0, 4));
  EXPECT_EQ(nullptr, stretch_bitmap(nullptr, 4, 4));
}

// The tables are cached in the source; a resize must drop them, or a later
// stretch would read the old geometry (or the freed buffer).
TEST_F(Bitmaps, ResizeKeepsOrReplacesTheBufferAndDropsStretchTables) {
  Bitmap b(create_bitmap(8, 8, 32));
  std::mt19937 rng(3);
  fill_random(b.get(), rng);
  Bitmap first(stretch_bitmap(b.get(), 5, 5));
  // The cached table is marked with its target width. The later stretch asks for 5 again, so a
  // stale table would look valid: column 4 would map to 8 * 4 / 5 = 6, outside the new width of 4.
  EXPECT_EQ(5, b->x_table_target);

  const auto old = std::vector<uint8_t>(b->buffer, b->buffer + b->buffer_size);
  KX_SIZE smaller{4, 4};
  ASSERT_EQ(0, resize_bitmap(b.get(), &smaller));
  // 4 x 4 needs 64 bytes and fits in the existing 256, so only the geometry changes. The bytes
  // stay put, not the picture: (0, 1) is now byte 16, which was (4, 0) before.
  EXPECT_EQ(16, b->pitch);
  EXPECT_EQ(256, b->buffer_size);  // the larger figure stays
  EXPECT_EQ(old, std::vector<uint8_t>(b->buffer, b->buffer + 256));
  EXPECT_EQ(0, b->x_table_target);
  Bitmap again(stretch_bitmap(b.get(), 5, 5));
  EXPECT_EQ(reference_stretch(b.get(), 5, 5), pixels(again.get()));

  KX_SIZE larger{20, 10};
  ASSERT_EQ(0, resize_bitmap(b.get(), &larger));
  EXPECT_EQ(800, b->buffer_size);
  EXPECT_EQ(std::vector<uint8_t>(800, 0), std::vector<uint8_t>(b->buffer, b->buffer + 800));
  // The new buffer is all zero, and on zeros any mapping would pass the comparison below.
  fill_random(b.get(), rng);
  Bitmap third(stretch_bitmap(b.get(), 5, 5));
  EXPECT_EQ(reference_stretch(b.get(), 5, 5), pixels(third.get()));

  // view borrows b's buffer, so it is refused a resize even to a smaller size.
  Bitmap view(create_bitmap_bind(2, 2, 80, b->buffer));
  KX_SIZE s{1, 1}, zero{0, 3};
  EXPECT_EQ(1, resize_bitmap(view.get(), &s));
  EXPECT_EQ(1, resize_bitmap(b.get(), &zero));
  EXPECT_EQ(1, resize_bitmap(b.get(), nullptr));
  EXPECT_EQ(20, b->width);
}

}  // namespace
