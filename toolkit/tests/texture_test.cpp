/*
 * Checks that textures cut into grids draw their fixed parts one to one and stretch the parts
 * between. A texture comes either from one image with marker lines or from separate pieces, is
 * drawn into a bitmap of known colours, and the result is compared pixel by pixel. Small cases
 * carry their expected numbers; the random test compares with Reference, which computes the same
 * drawing in a slow and plain way. Tests that need exact pixels set the blend mode to
 * BLEND_MODE_COPY before drawing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <random>
#include <vector>

#include "testing/support/runtime_fixture.h"
#include "testing/support/temp_dir.h"
#include "toolkit/graphic/blend.h"
#include "toolkit/graphic/texture.h"
#include "toolkit/tests/bitmap_helpers.h"
#include "toolkit/tests/canvas_helpers.h"
#include "toolkit/tests/image_fixtures.h"
#include "toolkit/widget/widget.h"

namespace {

using kxtest::Bitmap;
using kxtest::Canvas;
using kxtest::DisplayScale;
using kxtest::make_canvas;

constexpr uint32_t kMagenta = TEXTURE_MARKER_COLOR;

class Textures : public kxtest::RuntimeTest {};

// A texture takes over the bitmaps put into it, so the tests destroy by hand only the images that
// create_texture_from_bitmap refused.
struct TextureDeleter {
  void operator()(TEXTURE* t) const { destroy_texture(t); }
};
using Texture = std::unique_ptr<TEXTURE, TextureDeleter>;

// memcpy reads the four bytes as one word without breaking alignment or aliasing rules.
uint32_t word_at(const KX_BITMAP* b, int x, int y) {
  uint32_t w;
  std::memcpy(&w, kxtest::px(b, x, y), 4);
  return w;
}
void set_word(KX_BITMAP* b, int x, int y, uint32_t w) { std::memcpy(kxtest::px(b, x, y), &w, 4); }

// An opaque colour that names its pixel and is never the marker colour.
uint32_t colour_of(int x, int y, uint32_t tag = 0) {
  // x is in the low byte, y in the next and the tag from bit 20 up, so colour_of(3, 2, 7) is
  // 0xFF700203. A wrong pixel thus tells which source and position it came from. Coordinates
  // repeat after 256.
  return 0xFF000000u | (tag << 20) | (uint32_t(y & 0xFF) << 8) | uint32_t(x & 0xFF);
}

// An image with marker columns and rows at the given places.
KX_BITMAP* marked_image(int w, int h, const std::vector<int>& cols, const std::vector<int>& rows) {
  KX_BITMAP* b = create_bitmap(w, h, 32);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // A pixel is a marker if its column or its row is listed, so marker lines run across the
      // whole image and cross each other.
      const bool marker = std::count(cols.begin(), cols.end(), x) || std::count(rows.begin(), rows.end(), y);
      set_word(b, x, y, marker ? kMagenta : colour_of(x, y, 1));
    }
  return b;
}

// The tag tells the pieces of one texture apart.
KX_BITMAP* piece(int w, int h, uint32_t tag) {
  KX_BITMAP* b = create_bitmap(w, h, 32);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) set_word(b, x, y, colour_of(x, y, tag));
  return b;
}

// ---- the drawing rules restated pixel by pixel ----

struct Box {
  // Half open, and 64 bits wide: a rectangle from INT32_MIN to INT32_MAX is 4294967295 wide, which
  // 32 bits signed cannot hold.
  int64_t l, t, r, b;
  int64_t w() const { return r - l; }
  int64_t h() const { return b - t; }
};

// Draws straight into out, which it does not own. The helpers take parts of an image and parts of
// the target, and texture() combines them by kind and style.
struct Reference {
  KX_BITMAP* out;

  void set(int64_t x, int64_t y, uint32_t w) const {
    // Clipping happens here for each pixel, so the callers may pass positions outside the bitmap.
    if (x >= 0 && y >= 0 && x < out->width && y < out->height) set_word(out, int(x), int(y), w);
  }
  // Part p of src one to one with its top-left at (x, y).
  void put(const KX_BITMAP* src, Box p, int64_t x, int64_t y) const {
    // A missing piece draws nothing.
    if (!src) return;
    for (int64_t sy = std::max<int64_t>(p.t, 0); sy < std::min<int64_t>(p.b, src->height); ++sy)
      for (int64_t sx = std::max<int64_t>(p.l, 0); sx < std::min<int64_t>(p.r, src->width); ++sx)
        set(x + sx - p.l, y + sy - p.t, word_at(src, int(sx), int(sy)));
  }
  // Part p of src stretched nearest-neighbour to the whole of t.
  void stretch(const KX_BITMAP* src, Box p, Box t) const {
    // Besides skipping empty and inverted boxes, this keeps the divisions below from dividing by
    // zero.
    if (!src || p.w() <= 0 || p.h() <= 0 || t.w() <= 0 || t.h() <= 0) return;
    // Only the visible part is walked, so a huge target costs no more than the bitmap, but the
    // source position still counts from t's own corner. With columns 10 to 19 stretched over 9 to
    // 91, x = 50 reads 10 + 10 * 41 / 82 = 15.
    for (int64_t y = std::max<int64_t>(t.t, 0); y < std::min<int64_t>(t.b, out->height); ++y)
      for (int64_t x = std::max<int64_t>(t.l, 0); x < std::min<int64_t>(t.r, out->width); ++x)
        set(x, y, word_at(src, int(p.l + p.w() * (x - t.l) / t.w()), int(p.t + p.h() * (y - t.t) / t.h())));
  }

  void h_single(const KX_BITMAP* img, Box t, Box p, int64_t c0, int64_t c1) const {
    // Widths of the fixed ends without the marker columns. An image 30 wide with markers at 9 and
    // 20 gives 9 and 9, so a target of 19 draws nothing and one of 20 gets a middle of 2.
    const int64_t L = c0 - p.l, R = p.r - c1 - 1;
    if (t.w() <= L + R + 1) return;
    put(img, {p.l, p.t, p.l + L, p.b}, t.l, t.t);
    // The source runs from behind the first marker up to the second. If the markers are neighbours
    // it is empty, and this stretch of the target keeps its old pixels. The height is never
    // stretched.
    stretch(img, {c0 + 1, p.t, c1, p.b}, {t.l + L, t.t, t.r - R, t.t + p.h()});
    put(img, {c1 + 1, p.t, p.r, p.b}, t.r - R, t.t);
  }
  void v_single(const KX_BITMAP* img, Box t, Box p, int64_t c0, int64_t c1) const {
    // The cuts are positions in the whole image, so the part's own top or bottom has to be taken
    // off.
    const int64_t T = c0 - p.t, B = p.b - c1 - 1;
    if (t.h() <= T + B + 1) return;
    put(img, {p.l, p.t, p.r, p.t + T}, t.l, t.t);
    stretch(img, {p.l, c0 + 1, p.r, c1}, {t.l, t.t + T, t.l + p.w(), t.b - B});
    put(img, {p.l, c1 + 1, p.r, p.b}, t.l, t.b - B);
  }
  // A missing piece has size 0 and so takes up no room in the sums below.
  static int64_t W(const KX_BITMAP* b) { return b ? b->width : 0; }
  static int64_t H(const KX_BITMAP* b) { return b ? b->height : 0; }
  static Box all(const KX_BITMAP* b) { return {0, 0, W(b), H(b)}; }
  void h_multi(const KX_BITMAP* s, const KX_BITMAP* m, const KX_BITMAP* e, Box t) const {
    // A target exactly as wide as both ends is still drawn, with an empty middle. This differs
    // from h_single, which needs at least two pixels between the ends.
    if (t.w() < W(s) + W(e)) return;
    put(s, all(s), t.l, t.t);
    put(e, all(e), t.r - W(e), t.t);
    stretch(m, all(m), {t.l + W(s), t.t, t.r - W(e), t.t + H(m)});
  }
  void v_multi(const KX_BITMAP* s, const KX_BITMAP* m, const KX_BITMAP* e, Box t) const {
    if (t.h() < H(s) + H(e)) return;
    put(s, all(s), t.l, t.t);
    put(e, all(e), t.l, t.b - H(e));
    stretch(m, all(m), {t.l, t.t + H(s), t.l + W(m), t.b - H(e)});
  }

  void texture(const TEXTURE* tx, Box t) const {
    KX_BITMAP* const* p = tx->pieces;
    const int32_t* c = tx->column_cuts;
    const int32_t* r = tx->row_cuts;
    if (tx->kind == TEXTURE_KIND_MARKED) {
      const KX_BITMAP* img = p[0];
      const Box i = all(img);
      switch (tx->style) {
        case 1: h_single(img, t, i, c[0], c[1]); break;
        case 2: v_single(img, t, i, r[0], r[1]); break;
        case 3: {
          // The three fixed spans plus 2. Markers at 2, 5, 8 and 11 in an image 14 wide leave
          // fixed spans of 2, 2 and 2, and e is 8.
          const int64_t e = c[0] + c[2] + i.w() - c[1] - c[3];
          if (e >= t.w()) break;
          // Splits the target behind the middle fixed span and shares the spare room by the marker
          // distances. With those markers and a target from 0 to 20, x is 5 + 3 * 12 / 6 = 11, and
          // both middles come out 7 wide. The marker positions rise strictly, so the divisor is
          // not zero.
          const int64_t x = t.l + c[0] + (c[2] - c[1]) + (c[1] - c[0]) * (t.w() - e) / ((c[1] - c[0]) + (c[3] - c[2]));
          h_single(img, {t.l, t.t, x, t.t + i.h()}, {0, 0, c[2], i.b}, c[0], c[1]);
          // This part begins at the third marker itself, so its left end is empty and the
          // stretched columns follow at once.
          h_single(img, {x, t.t, t.r, t.t + i.h()}, {c[2], 0, i.r, i.b}, c[2], c[3]);
          break;
        }
        case 4: {
          const int64_t e = r[0] + r[2] + i.h() - r[1] - r[3];
          if (e >= t.h()) break;
          // The same sharing as in style 3, along the rows.
          const int64_t y = t.t + r[0] + (r[2] - r[1]) + (r[1] - r[0]) * (t.h() - e) / ((r[1] - r[0]) + (r[3] - r[2]));
          v_single(img, {t.l, t.t, t.l + i.w(), y}, {0, 0, i.r, r[2]}, r[0], r[1]);
          v_single(img, {t.l, y, t.l + i.w(), t.b}, {0, r[2], i.r, i.b}, r[2], r[3]);
          break;
        }
        case 5: {
          // Each sum is the two fixed ends plus 1, the same limit as in h_single and v_single.
          // Testing both directions first means that a target too small in one of them gets
          // nothing at all, not just some edges.
          if (i.w() + c[0] - c[1] >= t.w() || i.h() + r[0] - r[1] >= t.h()) break;
          const int64_t bot = i.b - r[1] - 1, right = i.r - c[1] - 1;
          h_single(img, {t.l, t.t, t.r, t.t + r[0]}, {0, 0, i.r, r[0]}, c[0], c[1]);
          h_single(img, {t.l, t.b - bot, t.r, t.b}, {0, r[1] + 1, i.r, i.b}, c[0], c[1]);
          // The part runs from one marker row to the other inclusive, so both ends are empty and
          // only the rows between the markers are stretched.
          v_single(img, {t.l, t.t + r[0], t.l + c[0], t.b - bot}, {0, r[0], c[0], r[1] + 1}, r[0], r[1]);
          v_single(img, {t.r - right, t.t + r[0], t.r, t.b - bot}, {c[1] + 1, r[0], i.r, r[1] + 1}, r[0], r[1]);
          stretch(img, {c[0] + 1, r[0] + 1, c[1], r[1]}, {t.l + c[0], t.t + r[0], t.r - right, t.b - bot});
          break;
        }
      }
      return;
    }
    switch (tx->style) {
      case 1: h_multi(p[0], p[1], p[2], t); break;
      case 2: v_multi(p[0], p[1], p[2], t); break;
      case 3: {
        const int64_t w0 = W(p[0]), w1 = W(p[1]), w2 = W(p[2]), w3 = W(p[3]), w4 = W(p[4]);
        if (t.w() < w0 + w2 + w4) break;
        // The spare width is shared in the ratio of the two stretched pieces. If both are missing,
        // the split falls right behind the middle piece and nothing is divided by zero.
        const int64_t x = t.l + w0 + w2 + (w1 + w3 ? w1 * (t.w() - w0 - w2 - w4) / (w1 + w3) : 0);
        h_multi(p[0], p[1], p[2], {t.l, t.t, x, t.b});
        // The middle piece was already drawn as the end of the first half, so this half starts
        // with none.
        h_multi(nullptr, p[3], p[4], {x, t.t, t.r, t.b});
        break;
      }
      case 4: {
        const int64_t h0 = H(p[0]), h1 = H(p[1]), h2 = H(p[2]), h3 = H(p[3]), h4 = H(p[4]);
        if (t.h() < h0 + h2 + h4) break;
        const int64_t y = t.t + h0 + h2 + (h1 + h3 ? h1 * (t.h() - h0 - h2 - h4) / (h1 + h3) : 0);
        v_multi(p[0], p[1], p[2], {t.l, t.t, t.r, y});
        v_multi(nullptr, p[3], p[4], {t.l, y, t.r, t.b});
        break;
      }
      case 5: {
        // Each border band is as thick as its largest piece. A smaller piece keeps its own size
        // and leaves the rest of the band untouched.
        const int64_t top = std::max({H(p[0]), H(p[1]), H(p[2])}), bot = std::max({H(p[6]), H(p[7]), H(p[8])});
        const int64_t left = std::max({W(p[0]), W(p[3]), W(p[6])}), right = std::max({W(p[2]), W(p[5]), W(p[8])});
        if (t.w() < left + right || t.h() < top + bot) break;
        h_multi(p[0], p[1], p[2], {t.l, t.t, t.r, t.t + top});
        h_multi(p[6], p[7], p[8], {t.l, t.b - bot, t.r, t.b});
        // With no end pieces, the side piece is stretched over the whole height between the bands.
        v_multi(nullptr, p[3], nullptr, {t.l, t.t + top, t.l + left, t.b - bot});
        v_multi(nullptr, p[5], nullptr, {t.r - right, t.t + top, t.r, t.b - bot});
        stretch(p[4], all(p[4]), {t.l + left, t.t + top, t.r - right, t.b - bot});
        break;
      }
    }
  }
};

// Tag 7 marks the background, so a pixel that no drawing touched can be recognised by its
// position.
Bitmap target_of(int w, int h) {
  Bitmap b(create_bitmap(w, h, 32));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) set_word(b.get(), x, y, colour_of(x, y, 7));
  return b;
}

Bitmap copy_of(const KX_BITMAP* b) {
  Bitmap c(create_bitmap(b->width, b->height, 32));
  copy_bitmap(c.get(), b, nullptr, nullptr);
  return c;
}

TEST_F(Textures, ThreeGridOfAMarkedImage) {
  Texture tx(create_texture_from_bitmap(marked_image(30, 10, {9, 20}, {}), TEXTURE_STYLE_3GRID_H));
  ASSERT_TRUE(tx);
  EXPECT_EQ(9, tx->column_cuts[0]);
  EXPECT_EQ(20, tx->column_cuts[1]);
  EXPECT_EQ(3, tx->grid_count);
  EXPECT_EQ(BLEND_MODE_SRC_ALPHA, tx->blend_mode);
  tx->blend_mode = BLEND_MODE_COPY;  // exact pixels
  Bitmap t = target_of(100, 40);
  const KX_RECT r{0, 0, 100, 40};
  EXPECT_EQ(1, rend_texture_to_bitmap(t.get(), tx.get(), &r));
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 100; ++x) {
      uint32_t want = colour_of(x, y, 7);
      if (y < 10) {
        // Columns 0 to 8 are the left end, and 91 to 99 take source columns 21 to 29, skipping the
        // marker at 20. Rows from 10 down keep the background, because this style does not stretch
        // the height.
        if (x <= 8) want = colour_of(x, y, 1);
        else if (x >= 91) want = colour_of(x - 91 + 21, y, 1);
        else want = colour_of(10 + 10 * (x - 9) / 82, y, 1);  // columns 10-19 over 82
      }
      ASSERT_EQ(want, word_at(t.get(), x, y)) << x << "," << y;
    }
  }
  // Too narrow for a middle of two pixels: nothing; 20 wide: a 2-pixel middle.
  Bitmap narrow = target_of(40, 10), before = copy_of(narrow.get());
  const KX_RECT w19{0, 0, 19, 10}, w20{0, 0, 20, 10};
  EXPECT_EQ(1, rend_texture_to_bitmap(narrow.get(), tx.get(), &w19));
  EXPECT_EQ(kxtest::pixels(before.get()), kxtest::pixels(narrow.get()));
  EXPECT_EQ(1, rend_texture_to_bitmap(narrow.get(), tx.get(), &w20));
  // The middle of 2 pixels reads 10 + 10 * 0 / 2 = 10 and 10 + 10 * 1 / 2 = 15; the right end
  // follows at once with source column 21.
  EXPECT_EQ(colour_of(10, 0, 1), word_at(narrow.get(), 9, 0));
  EXPECT_EQ(colour_of(15, 0, 1), word_at(narrow.get(), 10, 0));
  EXPECT_EQ(colour_of(21, 0, 1), word_at(narrow.get(), 11, 0));
  EXPECT_EQ(colour_of(20, 0, 7), word_at(narrow.get(), 20, 0));
}

TEST_F(Textures, DefaultModeNeverDrawsMarkersAndLeavesOtherRows) {
  Texture tx(create_texture_from_bitmap(marked_image(30, 10, {9, 20}, {}), TEXTURE_STYLE_3GRID_H));
  Bitmap t = target_of(100, 40), before = copy_of(t.get());
  const KX_RECT r{0, 0, 100, 40};
  rend_texture_to_bitmap(t.get(), tx.get(), &r);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 100; ++x) {
      const uint32_t w = word_at(t.get(), x, y);
      // Compares without the top byte, since blending may leave any alpha there.
      ASSERT_NE(w & 0xFFFFFF, kMagenta & 0xFFFFFF);
      if (y >= 10) ASSERT_EQ(word_at(before.get(), x, y), w);
      else ASSERT_NE(word_at(before.get(), x, y), w);
    }
}

TEST_F(Textures, MarkerLinesMustBeWhole) {
  EXPECT_EQ(nullptr, create_texture_from_bitmap(nullptr, 1));
  KX_BITMAP* one = marked_image(30, 10, {9}, {});
  EXPECT_EQ(nullptr, create_texture_from_bitmap(one, TEXTURE_STYLE_3GRID_H));
  EXPECT_EQ(1, is_split_pos(one, 9, 0, 1));  // still the caller's, alive
  KX_BITMAP* spoiled = marked_image(30, 10, {9, 20}, {});
  // One pixel that is not exactly the marker colour is enough to spoil the column.
  set_word(spoiled, 20, 7, 0xFEFF00FFu);
  EXPECT_EQ(0, is_split_pos(spoiled, 20, 0, 1));
  EXPECT_EQ(1, is_split_pos(spoiled, 20, 8, 1));  // below the odd pixel
  EXPECT_EQ(nullptr, create_texture_from_bitmap(spoiled, TEXTURE_STYLE_3GRID_H));
  // Rows, the far edge, and arguments out of range.
  KX_BITMAP* rows = marked_image(6, 8, {}, {2, 5});
  // The last argument chooses the line: 1 scans down a column, 0 along a row, and anything else is
  // refused. The scan starts at the given pixel, so at the far edge (x = 6 or y = 8 here) no pixel
  // is left to speak against it and the answer is 1.
  EXPECT_EQ(1, is_split_pos(rows, 0, 2, 0));
  EXPECT_EQ(0, is_split_pos(rows, 0, 3, 0));
  EXPECT_EQ(1, is_split_pos(rows, 6, 3, 0));
  EXPECT_EQ(1, is_split_pos(rows, 0, 8, 1));
  EXPECT_EQ(0, is_split_pos(rows, 0, 2, 2));
  EXPECT_EQ(0, is_split_pos(rows, -1, 2, 0));
  EXPECT_EQ(0, is_split_pos(nullptr, 0, 0, 0));
  Texture v(create_texture_from_bitmap(rows, TEXTURE_STYLE_3GRID_V));
  ASSERT_TRUE(v);
  EXPECT_EQ(2, v->row_cuts[0]);
  EXPECT_EQ(5, v->row_cuts[1]);
  // The size counts the whole image with its marker rows: 6 pixels of 4 bytes in 8 rows.
  EXPECT_EQ(int64_t(6 * 4 * 8), get_texture_size(v.get()));
  destroy_bitmap(one);
  destroy_bitmap(spoiled);
}

TEST_F(Textures, ModeEightClearsTheTargetFirst) {
  Texture tx(create_texture_from_bitmap(marked_image(30, 10, {9, 20}, {}), TEXTURE_STYLE_3GRID_H));
  // The image is 10 high and the rectangle 20, so rows 15 to 24 lie under no piece and show the
  // clearing. Right and bottom are exclusive, which leaves column 55 as it was.
  tx->blend_mode = BLEND_MODE_SRC_ALPHA_WITH_ALPHA;
  Bitmap t = target_of(60, 30);
  const KX_RECT r{5, 5, 55, 25};
  EXPECT_EQ(1, rend_texture_to_bitmap(t.get(), tx.get(), &r));
  EXPECT_EQ(0u, word_at(t.get(), 30, 20));           // inside, under no piece
  EXPECT_NE(0u, word_at(t.get(), 30, 10));           // under a piece
  EXPECT_EQ(colour_of(4, 4, 7), word_at(t.get(), 4, 4));  // outside
  EXPECT_EQ(colour_of(55, 20, 7), word_at(t.get(), 55, 20));
}

TEST_F(Textures, OtherStylesAndMissingInput) {
  Texture none(create_texture_ex(0));
  Bitmap t = target_of(8, 8), before = copy_of(t.get());
  const KX_RECT r{0, 0, 8, 8};
  // A texture without a grid draws nothing but still counts as a success; 0 is returned only for a
  // missing bitmap or texture.
  EXPECT_EQ(1, rend_texture_to_bitmap(t.get(), none.get(), &r));
  EXPECT_EQ(kxtest::pixels(before.get()), kxtest::pixels(t.get()));
  EXPECT_EQ(0, none->grid_count);
  EXPECT_EQ(0, rend_texture_to_bitmap(nullptr, none.get(), &r));
  EXPECT_EQ(0, rend_texture_to_bitmap(t.get(), nullptr, &r));
  EXPECT_EQ(0, get_texture_size(nullptr));
  destroy_texture(nullptr);

  kxtest::TempDir dir;
  const std::string png = dir.file("p.png");
  ASSERT_TRUE(kxtest::write_file(png, kxtest::make_png({2, 3, PNG_COLOR_TYPE_RGB, 8, std::vector<uint8_t>(18, 9)})));
  Texture pieces(create_texture_ex(TEXTURE_STYLE_5GRID_H));
  EXPECT_EQ(TEXTURE_KIND_PIECES, pieces->kind);
  EXPECT_EQ(5, pieces->grid_count);
  // Adding a piece reports the other way round from drawing: 0 is success and 1 is failure, here
  // for an index out of range or a null texture.
  EXPECT_EQ(1, texture_add_grid_from_file(pieces.get(), png.c_str(), 9));
  EXPECT_EQ(1, texture_add_grid_from_file(pieces.get(), png.c_str(), -1));
  EXPECT_EQ(1, texture_add_grid_from_file(nullptr, png.c_str(), 0));
  EXPECT_EQ(0, texture_add_grid_from_file(pieces.get(), png.c_str(), 0));
  KX_BITMAP* first = pieces->pieces[0];
  EXPECT_EQ(1, texture_add_grid_from_file(pieces.get(), dir.file("none.png").c_str(), 0));
  // A file that cannot be loaded leaves the piece already in the slot in place.
  EXPECT_EQ(first, pieces->pieces[0]);
  EXPECT_EQ(0, texture_add_grid_from_file(pieces.get(), png.c_str(), 4));
  EXPECT_EQ(int64_t(2 * 2 * 4 * 3), get_texture_size(pieces.get()));

  // Both stretched pieces of a 5-grid missing: nothing shared, no division.
  pieces->blend_mode = BLEND_MODE_COPY;
  // Only the pieces 0 and 4 are there, each 2 wide and 3 high: they cover columns 0, 1, 18 and 19,
  // and the columns between keep the background.
  Bitmap wide = target_of(20, 5);
  const KX_RECT all{0, 0, 20, 5};
  EXPECT_EQ(1, rend_texture_to_bitmap(wide.get(), pieces.get(), &all));
  EXPECT_EQ(0xFF090909u, word_at(wide.get(), 0, 0));
  EXPECT_EQ(0xFF090909u, word_at(wide.get(), 19, 2));
  EXPECT_EQ(colour_of(10, 0, 7), word_at(wide.get(), 10, 0));

  EXPECT_EQ(nullptr, create_texture(dir.file("none.png").c_str(), 1));
  const std::string marked = dir.file("m.png");
  std::vector<uint8_t> rgb;
  for (int x = 0; x < 5; ++x) {
    const bool cut = x == 1 || x == 3;
    rgb.insert(rgb.end(), {uint8_t(cut ? 255 : 1), uint8_t(cut ? 0 : 2), uint8_t(cut ? 255 : 3)});
  }
  ASSERT_TRUE(kxtest::write_file(marked, kxtest::make_png({5, 1, PNG_COLOR_TYPE_RGB, 8, rgb})));
  Texture from_file(create_texture(marked.c_str(), TEXTURE_STYLE_3GRID_H));
  ASSERT_TRUE(from_file);
  EXPECT_EQ(1, from_file->column_cuts[0]);
  EXPECT_EQ(3, from_file->column_cuts[1]);
  EXPECT_EQ(nullptr, create_texture(marked.c_str(), TEXTURE_STYLE_9GRID));  // no marker rows
}

TEST_F(Textures, CanvasGetsTheClientRectangleTimesTheScale) {
  DisplayScale scale(2);
  Texture tx(create_texture_ex(TEXTURE_STYLE_9GRID));
  // Pieces of a single pixel make the whole drawn area one colour, so only its edges are being
  // tested.
  for (int i = 0; i < 9; ++i) tx->pieces[i] = piece(1, 1, 3);
  tx->blend_mode = BLEND_MODE_COPY;
  WIDGET widget{};
  widget.width = 100;
  widget.height = 40;
  Canvas screen = make_canvas(300, 200);
  const KX_RECT part{10, 20, 300, 200};
  Canvas c(clip_canvas(screen.get(), &part, 1));
  EXPECT_EQ(1, rend_texture_to_canvas(&widget, c.get(), tx.get()));
  // (0, 0, 200, 80) less the origin (10, 20): bitmap (-10, -20) to (190, 60).
  EXPECT_EQ(colour_of(0, 0, 3), word_at(c->bitmap, 0, 0));
  // The last pixel inside; the next column and the next row must still be black.
  EXPECT_EQ(colour_of(0, 0, 3), word_at(c->bitmap, 189, 59));
  EXPECT_EQ(0xFF000000u, word_at(c->bitmap, 190, 59));
  EXPECT_EQ(0xFF000000u, word_at(c->bitmap, 189, 60));
  EXPECT_EQ(0, rend_texture_to_canvas(nullptr, c.get(), tx.get()));
  EXPECT_EQ(0, rend_texture_to_canvas(&widget, nullptr, tx.get()));
  EXPECT_EQ(0, rend_texture_to_canvas(&widget, c.get(), nullptr));
  CANVAS empty{0, 0, nullptr, 0, 3};
  EXPECT_EQ(0, rend_texture_to_canvas(&widget, &empty, tx.get()));
}

TEST_F(Textures, PiecesKeepTheirStretchTables) {
  Texture tx(create_texture_ex(TEXTURE_STYLE_9GRID));
  for (int i = 0; i < 9; ++i) tx->pieces[i] = piece(3, 3, uint32_t(i));
  Bitmap t = target_of(64, 48);
  const KX_RECT r{0, 0, 64, 48};
  rend_texture_to_bitmap(t.get(), tx.get(), &r);
  const int32_t* table = tx->pieces[4]->x_table;
  ASSERT_NE(nullptr, table);
  // The middle gets what the borders leave: 64 - 3 - 3 = 58 across and 48 - 3 - 3 = 42 down.
  EXPECT_EQ(58, tx->pieces[4]->x_table_target);
  EXPECT_EQ(42, tx->pieces[4]->y_table_target);
  rend_texture_to_bitmap(t.get(), tx.get(), &r);
  // A second drawing at the same size must reuse the table, not build a new one.
  EXPECT_EQ(table, tx->pieces[4]->x_table);
}

// Random textures of both kinds and every style into random, also negative
// and huge, rectangles: the result is the rule's, pixel by pixel.
TEST_F(Textures, RandomTexturesMatchTheRule) {
  // The fixed seed repeats the same sequence, so the round number in a failure message leads back
  // to its case.
  std::mt19937 rng(99);
  const int32_t far[] = {INT32_MIN, INT32_MIN / 2, -100000, 100000, INT32_MAX / 2, INT32_MAX};
  // About one coordinate in six is far out, to exercise widths beyond 32 bits; with a span of 24
  // the others run from -10 to 33.
  auto coord = [&](int span) { return rng() % 6 ? int32_t(rng() % uint32_t(span + 20)) - 10 : far[rng() % 6]; };
  // A line of `cuts` markers between segments of 0 to 3 pixels, at least one
  // pixel not a marker.
  auto axis = [&](int cuts, std::vector<int>& at) {
    int pos = 0;
    for (int i = 0; i <= cuts; ++i) {
      pos += int(rng() % 4);
      // Stepping past each marker keeps the positions strictly rising, even when the segment
      // between two of them is empty.
      if (i < cuts) at.push_back(pos++);
    }
    // pos equals cuts only if all segments were empty and the line consists of markers alone.
    if (pos == cuts) ++pos;
    return pos;
  };
  int drawn[2][6] = {};
  for (int round = 0; round < 1500; ++round) {
    const int style = 1 + int(rng() % 5);
    Texture tx;
    if (rng() % 2) {
      // Styles 1 and 5 need two marker columns and style 3 needs four; the rows follow the same
      // pattern for 2, 5 and 4. A direction without markers gets a plain size from 1 to 5.
      const int cols = style == 1 || style == 5 ? 2 : style == 3 ? 4 : 0;
      const int rows = style == 2 || style == 5 ? 2 : style == 4 ? 4 : 0;
      std::vector<int> cx, ry;
      const int w = cols ? axis(cols, cx) : 1 + int(rng() % 5);
      const int h = rows ? axis(rows, ry) : 1 + int(rng() % 5);
      KX_BITMAP* img = marked_image(w, h, cx, ry);
      tx.reset(create_texture_from_bitmap(img, style));
      ASSERT_TRUE(tx) << round;
    } else {
      tx.reset(create_texture_ex(style));
      // Each slot stays empty about one time in five, so missing pieces are covered too. All nine
      // are offered whatever the style, and a style ignores those it does not use.
      for (int i = 0; i < 9; ++i)
        if (rng() % 5) tx->pieces[i] = piece(1 + int(rng() % 5), 1 + int(rng() % 5), uint32_t(i));
    }
    tx->blend_mode = BLEND_MODE_COPY;
    Bitmap t = target_of(24, 20), expected = copy_of(t.get());
    KX_RECT r{coord(24), coord(20), coord(24), coord(20)};
    if (rng() % 5) {  // mostly a proper rectangle near the bitmap
      // Left runs from -6 to 9 and top from -6 to 7, so these rectangles often cross the edges of
      // the 24 by 20 bitmap.
      r.left = int32_t(rng() % 16) - 6, r.top = int32_t(rng() % 14) - 6;
      r.right = r.left + 1 + int32_t(rng() % 34), r.bottom = r.top + 1 + int32_t(rng() % 30);
    }
    ASSERT_EQ(1, rend_texture_to_bitmap(t.get(), tx.get(), &r));
    // Draws into a copy of the same background, so pixels that must stay untouched are compared as
    // well.
    Reference{expected.get()}.texture(tx.get(), {r.left, r.top, r.right, r.bottom});
    ASSERT_EQ(kxtest::pixels(expected.get()), kxtest::pixels(t.get()))
        << "round " << round << " style " << style << " kind " << tx->kind << " rect " << r.left << "," << r.top
        << "," << r.right << "," << r.bottom;
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 24; ++x) ASSERT_NE(kMagenta, word_at(t.get(), x, y));
    // Counts a round only if some pixel changed. With 1500 rounds over two kinds and five styles
    // each pair gets about 150, so the check below shows that matches did not come merely from
    // drawing nothing.
    drawn[tx->kind][style] += kxtest::pixels(t.get()) != kxtest::pixels(target_of(24, 20).get());
  }
  // Every style of both kinds drew something in a fair share of the rounds.
  for (int kind = 0; kind < 2; ++kind)
    for (int style = 1; style <= 5; ++style) EXPECT_GT(drawn[kind][style], 50) << kind << " " << style;
}

}  // namespace
