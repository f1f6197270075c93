/*
 * Checks lines, rectangles and fills pixel by pixel, then pens, brushes, masks and logical fonts.
 * Drawing tests start from a zeroed bitmap and collect the changed pixels as a set of points,
 * which is compared with a hand-written set, with a plain Bresenham walk or with the same drawing
 * on a larger bitmap. The remaining tests look at the records themselves: default values, null
 * arguments, and who owns which buffer.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <utility>

#include "runtime/common/mempool.h"
#include "testing/support/runtime_fixture.h"
#include "toolkit/graphic/font/logfont.h"
#include "toolkit/graphic/mask.h"
#include "toolkit/graphic/pen_brush.h"
#include "toolkit/tests/bitmap_helpers.h"

namespace {

using kxtest::Bitmap;
using kxtest::bytes_at;
using kxtest::px;
using Points = std::set<std::pair<int, int>>;

class Primitives : public kxtest::RuntimeTest {};

// Any colour other than 0 would do for finding pixels, since drawn takes 0 as untouched; differing
// bytes also expose a swapped channel.
constexpr uint32_t kInk = 0xFF112233u;

// The pixels a drawing changed on a zeroed bitmap.
Points drawn(const KX_BITMAP* b, int dx = 0, int dy = 0, int w = -1, int h = -1) {
  // A negative width means the whole bitmap. With dx and dy a window of a larger bitmap is read,
  // and its points are reported relative to the window's corner.
  Points out;
  if (w < 0) w = b->width, h = b->height;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (get_bitmap_pixel(b, x + dx, y + dy) != 0) out.insert({x, y});
  return out;
}

Points range(int x0, int x1, int y0, int y1) {  // inclusive
  Points out;
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) out.insert({x, y});
  return out;
}

Points line_on(int w, int h, int width, int style, int x1, int y1, int x2, int y2) {
  Bitmap b(create_bitmap(w, h, 24));
  KX_PEN* pen = create_pen(kInk, width, style);
  EXPECT_EQ(0, graphic_draw_line(b.get(), pen, x1, y1, x2, y2));
  destroy_pen(pen);
  return drawn(b.get());
}

TEST_F(Primitives, LineCases) {
  struct Case {
    int width, style, x1, y1, x2, y2;
    Points want;
  };
  // The slanted line from (0, 0) to (1, 10) takes ten steps. Its error starts at 2 - 10 = -8 and
  // grows by 2 a step, reaching 0 at the fifth pixel, so x moves on after y = 4 and the rest, y =
  // 5 to 9, lies at x = 1.
  Points diagonal = range(0, 0, 0, 4);
  for (auto p : range(1, 1, 5, 9)) diagonal.insert(p);
  const Case cases[] = {
      {3, KX_PEN_SOLID, 5, 10, 5, 13, range(5, 7, 10, 12)},  // grows to the right
      {3, KX_PEN_SOLID, 5, 13, 5, 10, {}},                   // upward: nothing
      {1, KX_PEN_SOLID, 4, 4, 4, 4, {}},
      {2, KX_PEN_SOLID, 1, 2, 4, 2, range(1, 3, 2, 3)},      // grows downward, end excluded
      {1, KX_PEN_DASH, 0, 0, 6, 0, {{0, 0}, {2, 0}, {4, 0}}},
      {1, KX_PEN_DASH, 3, 1, 3, 6, {{3, 1}, {3, 3}, {3, 5}}},
      {1, 999, 0, 0, 3, 0, range(0, 2, 0, 0)},               // unknown style draws solid
      {0, KX_PEN_SOLID, 0, 0, 3, 0, {}},
      {5, KX_PEN_SOLID, 0, 0, 1, 10, diagonal},              // one pixel wide whatever the pen
      {1, KX_PEN_SOLID, 3, 3, 0, 0, {{3, 3}, {2, 2}, {1, 1}}},
      {1, KX_PEN_DASH, 0, 0, 5, 5, {{0, 0}, {2, 2}, {4, 4}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.want, line_on(20, 20, c.width, c.style, c.x1, c.y1, c.x2, c.y2))
        << c.x1 << "," << c.y1 << " -> " << c.x2 << "," << c.y2;

  Bitmap b(create_bitmap(2, 2, 24));
  KX_PEN* pen = create_pen(kInk, 1, KX_PEN_SOLID);
  EXPECT_EQ(-1, graphic_draw_line(nullptr, pen, 0, 0, 1, 1));
  EXPECT_EQ(-1, graphic_draw_line(b.get(), nullptr, 0, 0, 1, 1));
  destroy_pen(pen);
}

// Bresenham exactly as written, walking every step, pixels outside skipped.
Points literal_bresenham(int w, int h, bool dash, int x1, int y1, int x2, int y2) {
  Points out;
  auto put = [&](int x, int y) {
    if (x >= 0 && y >= 0 && x < w && y < h) out.insert({x, y});
  };
  const int ax = std::abs(x2 - x1), ay = std::abs(y2 - y1), sx = x2 >= x1 ? 1 : -1, sy = y2 >= y1 ? 1 : -1;
  int x = x1, y = y1;
  // Equal distances go to the second branch, where y is the leading axis. Both loops run once per
  // step along the leading axis, so the end point is left out.
  if (ax > ay) {
    int e = 2 * ay - ax;
    for (int i = 0; i < ax; ++i) {
      // The dash counts steps from the line's true start, not from the first visible pixel; a cut
      // line must keep that parity.
      if (!dash || i % 2 == 0) put(x, y);
      if (e >= 0) e -= 2 * ax, y += sy;
      e += 2 * ay, x += sx;
    }
  } else {
    int e = 2 * ax - ay;
    for (int i = 0; i < ay; ++i) {
      if (!dash || i % 2 == 0) put(x, y);
      if (e >= 0) e -= 2 * ay, x += sx;
      e += 2 * ax, y += sy;
    }
  }
  return out;
}

// Lines and rectangles are cut to the bitmap before they are walked; the cut
// must not move a pixel. Each drawing on a small bitmap must equal the same
// drawing shifted into a bitmap large enough to hold it whole.
TEST_F(Primitives, CuttingToTheBitmapMovesNoPixel) {
  std::mt19937 rng(12);
  // Values run from -20 to 39, so lines start and end on all sides of the 12 x 9 bitmap as well as
  // inside it.
  auto coord = [&] { return int(rng() % 60) - 20; };
  for (int n = 0; n < 600; ++n) {
    const int x1 = coord(), y1 = coord(), x2 = coord(), y2 = coord();
    const int width = 1 + int(rng() % 3), style = rng() % 2 ? KX_PEN_DASH : KX_PEN_SOLID;
    KX_PEN* pen = create_pen(kInk, width, style);
    KX_BRUSH* brush = rng() % 2 ? create_brush(0xFF445566u, 0, nullptr) : nullptr;
    // Shifted by 40, coordinates lie between 20 and 79. A rectangle adds at most 24 and the pen at
    // most 3, so everything fits into 130 without being cut.
    Bitmap small(create_bitmap(12, 9, 24)), big(create_bitmap(130, 130, 24));
    const bool rect = n % 2 == 1;
    if (rect) {
      const int w = int(rng() % 25), h = int(rng() % 25);
      ASSERT_EQ(0, graphic_draw_rectangle(small.get(), brush, pen, x1, y1, w, h));
      ASSERT_EQ(0, graphic_draw_rectangle(big.get(), brush, pen, x1 + 40, y1 + 40, w, h));
    } else {
      ASSERT_EQ(0, graphic_draw_line(small.get(), pen, x1, y1, x2, y2));
      ASSERT_EQ(0, graphic_draw_line(big.get(), pen, x1 + 40, y1 + 40, x2 + 40, y2 + 40));
      // Slanted lines alone are compared with the plain walk, since it knows no pen width and
      // straight lines honour theirs.
      if (x1 != x2 && y1 != y2) {
        EXPECT_EQ(literal_bresenham(12, 9, style == KX_PEN_DASH, x1, y1, x2, y2), drawn(small.get()));
      }
    }
    EXPECT_EQ(drawn(big.get(), 40, 40, 12, 9), drawn(small.get())) << (rect ? "rect " : "line ") << x1 << "," << y1;
    destroy_pen(pen);
    destroy_brush(brush);
  }
}

// Coordinates far outside the bitmap cost no more than the bitmap's width.
TEST_F(Primitives, HugeCoordinatesAreCutNotWalked) {
  Bitmap b(create_bitmap(20, 15, 24));
  KX_PEN* pen = create_pen(kInk, 1, KX_PEN_SOLID);
  // From x = -2e9 to 2e9, y rises by 14: at x = 0 it has risen floor(7.5).
  ASSERT_EQ(0, graphic_draw_line(b.get(), pen, -2000000000, 0, 2000000000, 14));
  // The line has covered half its length at x = 0 and so risen by 7. Across 20 columns the rise is
  // far below one pixel, which leaves a single row.
  EXPECT_EQ(range(0, 19, 7, 7), drawn(b.get()));
  Bitmap c(create_bitmap(20, 15, 24));
  ASSERT_EQ(0, graphic_draw_line(c.get(), pen, 3, -2000000000, 3, 2000000000));
  EXPECT_EQ(range(3, 3, 0, 14), drawn(c.get()));
  // Drawing with colour 0 erases: column 3 was inked just above, so an empty result proves that
  // the wide line really wrote its pixels.
  set_pen_color(pen, 0);
  pen->width = 2000000000;
  ASSERT_EQ(0, graphic_draw_line(c.get(), pen, 3, 0, 3, 15));  // a huge width too
  EXPECT_EQ(Points{}, drawn(c.get()));
  Bitmap d(create_bitmap(20, 15, 24));
  set_pen_color(pen, kInk);
  pen->width = 1;
  ASSERT_EQ(0, graphic_draw_rectangle(d.get(), nullptr, pen, -5, -5, 2000000000, 2000000000));
  EXPECT_EQ(Points{}, drawn(d.get()));  // its border lies outside
  destroy_pen(pen);
}

TEST_F(Primitives, RectangleCases) {
  KX_PEN* pen = create_pen(kInk, 1, KX_PEN_SOLID);
  KX_BRUSH* brush = create_brush(0xFF0000FFu, 0, nullptr);

  Bitmap b(create_bitmap(10, 10, 24));
  ASSERT_EQ(0, graphic_draw_rectangle(b.get(), brush, pen, 1, 2, 5, 4));
  // Position and size give inclusive edges: x from 1 to 1 + 5 - 1 = 5, y from 2 to 2 + 4 - 1 = 5.
  // The brush then fills just the inside, 2 to 4 by 3 to 4.
  Points outline = range(1, 5, 2, 2);
  for (auto p : range(1, 5, 5, 5)) outline.insert(p);
  for (auto p : range(1, 1, 2, 5)) outline.insert(p);
  for (auto p : range(5, 5, 2, 5)) outline.insert(p);
  Points all = outline;
  for (auto p : range(2, 4, 3, 4)) all.insert(p);
  EXPECT_EQ(all, drawn(b.get()));
  for (auto [x, y] : range(2, 4, 3, 4)) EXPECT_EQ(0xFF0000FFu, get_bitmap_pixel(b.get(), x, y));
  for (auto [x, y] : outline) EXPECT_EQ(kInk, get_bitmap_pixel(b.get(), x, y));

  // Twice the pen width reaches the width: the diagonal to (2, 10) instead.
  Bitmap c(create_bitmap(10, 12, 24));
  // Width 2 is not more than twice the pen width of 1, so there is no room for an inside and the
  // brush stays unused.
  ASSERT_EQ(0, graphic_draw_rectangle(c.get(), brush, pen, 0, 0, 2, 10));
  EXPECT_EQ(literal_bresenham(10, 12, false, 0, 0, 2, 10), drawn(c.get()));

  // Dashed: each edge from its own end, even steps only.
  Bitmap d(create_bitmap(10, 10, 24));
  pen->style = KX_PEN_DASH;
  ASSERT_EQ(0, graphic_draw_rectangle(d.get(), nullptr, pen, 0, 0, 5, 4));
  // Going round clockwise with each end left out, the top gives x = 0 and 2, the right side y = 0
  // and 2, the bottom x = 4 and 2, the left side y = 3 and 1.
  EXPECT_EQ((Points{{0, 0}, {2, 0}, {4, 0}, {4, 2}, {4, 3}, {2, 3}, {0, 3}, {0, 1}}), drawn(d.get()));

  EXPECT_EQ(-1, graphic_draw_rectangle(d.get(), brush, pen, 0, 0, -1, 4));
  EXPECT_EQ(-1, graphic_draw_rectangle(d.get(), brush, nullptr, 0, 0, 5, 4));
  EXPECT_EQ(-1, graphic_draw_rectangle(nullptr, brush, pen, 0, 0, 5, 4));
  destroy_pen(pen);
  destroy_brush(brush);
}

TEST_F(Primitives, FillCutsToTheBitmapAndStoresTheWordAsItIs) {
  Bitmap b(create_bitmap(6, 6, 32));
  const KX_RECT r{-5, -5, 3, 3};
  ASSERT_EQ(0, graphic_fill_bitmap(b.get(), 0x80112233u, &r));
  // The rectangle is cut to 0 to 2 in both directions. The other pixels show that a new 32-bit
  // bitmap starts as opaque black, not as zeros.
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 6; ++x)
      EXPECT_EQ(x < 3 && y < 3 ? 0x80112233u : 0xFF000000u, get_bitmap_pixel(b.get(), x, y)) << x << "," << y;

  ASSERT_EQ(0, graphic_fill_bitmap(b.get(), 0, nullptr));
  // 6 x 6 pixels of 4 bytes make 144.
  EXPECT_EQ(std::vector<uint8_t>(144, 0), kxtest::pixels(b.get()));

  b->color_type = KX_COLOR_TYPE_RGBA;  // no conversion for fills
  ASSERT_EQ(0, graphic_fill_bitmap(b.get(), 0x01020304u, nullptr));
  // The word goes to memory low byte first, whatever the colour type says.
  EXPECT_EQ((std::array<uint8_t, 4>{4, 3, 2, 1}), bytes_at(b.get(), 5, 5));

  const KX_RECT right_of{7, 0, 9, 2}, flat{2, 2, 2, 4};
  // A rectangle wholly outside is an error, but an empty one inside the bitmap and a null bitmap
  // both return 0.
  EXPECT_EQ(-1, graphic_fill_bitmap(b.get(), 0, &right_of));
  EXPECT_EQ(0, graphic_fill_bitmap(b.get(), 0, &flat));
  EXPECT_EQ(0, graphic_fill_bitmap(nullptr, 0, nullptr));
}

TEST_F(Primitives, PensAndBrushes) {
  KX_PEN* pen = create_pen(0x11223344u, 3, KX_PEN_DASH);
  ASSERT_NE(nullptr, pen);
  EXPECT_EQ(0x11223344u, get_pen_color(pen));
  EXPECT_EQ(3, get_pen_width(pen));
  EXPECT_EQ(KX_PEN_DASH, get_pen_style(pen));
  EXPECT_EQ(pen, set_pen_color(pen, 0xFF00FF00u));
  EXPECT_EQ(0xFF00FF00u, get_pen_color(pen));

  // Pen colours are converted for a colour-type-2 bitmap.
  Bitmap b(create_bitmap(4, 1, 24));
  b->color_type = KX_COLOR_TYPE_RGBA;
  set_pen_color(pen, 0xFF0000FFu);
  pen->style = KX_PEN_SOLID;
  pen->width = 1;
  graphic_draw_line(b.get(), pen, 0, 0, 1, 0);
  // Unconverted, the word 0xFF0000FF would be stored as 255, 0, 0, 255. The conversion swaps the
  // first and third bytes, which a fill does not do.
  EXPECT_EQ((std::array<uint8_t, 4>{0, 0, 255, 255}), bytes_at(b.get(), 0, 0));
  destroy_pen(pen);

  int pattern = 0;
  KX_BRUSH* brush = create_brush(0xFFABCDEFu, 257, &pattern);
  EXPECT_EQ(0xFFABCDEFu, get_brush_color(brush));
  EXPECT_EQ(&pattern, brush->pattern);
  EXPECT_EQ(brush, set_brush_color(brush, 1));
  EXPECT_EQ(1u, get_brush_color(brush));
  destroy_brush(brush);

  // The answer for null is also the value of opaque white, so a caller cannot tell the two apart
  // by colour.
  EXPECT_EQ(0xFFFFFFFFu, get_pen_color(nullptr));
  EXPECT_EQ(-1, get_pen_width(nullptr));
  EXPECT_EQ(-1, get_pen_style(nullptr));
  EXPECT_EQ(0xFFFFFFFFu, get_brush_color(nullptr));
  EXPECT_EQ(nullptr, set_pen_color(nullptr, 1));
  destroy_pen(nullptr);
  destroy_brush(nullptr);
}

TEST_F(Primitives, MaskViewsKeepTheirParentsPitch) {
  KX_MASK* mask = create_mask();
  ASSERT_NE(nullptr, mask);
  EXPECT_EQ(0, mask->width);
  EXPECT_EQ(nullptr, get_mask_buffer(mask));
  // The buffer comes from kx_malloc because owns_buffer, set below, makes destroy_mask free it.
  ASSERT_EQ(0, kx_malloc(100, &mask->buffer));
  // Each byte holds its own offset, so a value read through a view tells where in the parent it
  // lies.
  for (int i = 0; i < 100; ++i) mask->buffer[i] = uint8_t(i);
  mask->width = mask->height = 10;
  mask->size = 100;
  mask->owns_buffer = 1;

  const KX_RECT r{2, 3, 6, 5};
  KX_MASK* view = clip_mask(mask, &r);
  ASSERT_NE(nullptr, view);
  EXPECT_EQ(4, get_mask_width(view));
  EXPECT_EQ(2, get_mask_height(view));
  // The size counts the view's own 4 x 2 pixels, although its rows lie 10 bytes apart in memory;
  // walking it as one block of 8 would read the wrong bytes.
  EXPECT_EQ(8, view->size);
  EXPECT_EQ(0, view->owns_buffer);
  // Row 3 times pitch 10 plus column 2.
  EXPECT_EQ(mask->buffer + 32, get_mask_buffer(view));
  EXPECT_EQ(10, get_mask_pitch(view));

  // A view of the view: its rows are still the parent's rows.
  const KX_RECT inner{1, 1, 3, 2};
  KX_MASK* view2 = clip_mask(view, &inner);
  ASSERT_NE(nullptr, view2);
  // 32 for the outer view, plus one row of 10, plus one column. With the outer view's width of 4
  // as pitch it would be 37.
  EXPECT_EQ(43, get_mask_buffer(view2)[0]);
  EXPECT_EQ(44, get_mask_buffer(view2)[1]);

  // One column too wide, a negative left edge, and no width at all: each is refused instead of
  // being cut to fit.
  for (KX_RECT bad : {KX_RECT{0, 0, 11, 1}, KX_RECT{-1, 0, 2, 2}, KX_RECT{3, 3, 3, 5}})
    EXPECT_EQ(nullptr, clip_mask(mask, &bad));
  EXPECT_EQ(nullptr, clip_mask(nullptr, &r));
  EXPECT_EQ(-1, get_mask_width(nullptr));
  // Views borrow the mask's buffer and do not free it, so they go first and the owner last.
  destroy_mask(view2);
  destroy_mask(view);
  destroy_mask(mask);  // frees its own buffer
  destroy_mask(nullptr);
}

}  // namespace

namespace {

class LogFonts : public kxtest::RuntimeTest {};

TEST_F(LogFonts, CreateConvertsTheGbkFaceName) {
  KX_LOGFONT* plain = create_logfont(12, 0, "");
  ASSERT_NE(nullptr, plain);
  EXPECT_EQ(12, plain->height);
  EXPECT_EQ(KX_FONT_WEIGHT_NORMAL, plain->weight);
  EXPECT_EQ(u'\0', plain->face_name[0]);
  EXPECT_EQ('\0', plain->face_name_gbk[0]);
  EXPECT_EQ(1, plain->use_glyph_cache);
  EXPECT_EQ(1, plain->subpixel_order);
  EXPECT_EQ(0, plain->width + plain->italic + plain->char_set + plain->reserved1 + plain->reserved2);
  // The width field is 0 here, and the reported width is the height.
  EXPECT_EQ(12, get_logfont_width(plain));

  // "宋体" in GBK.
  KX_LOGFONT* song = create_logfont(16, 1, "\xCB\xCE\xCC\xE5");
  ASSERT_NE(nullptr, song);
  EXPECT_EQ(KX_FONT_WEIGHT_BOLD, song->weight);
  // Two GBK bytes become one UTF-16 unit, so four bytes give two characters, while the original
  // bytes are kept beside them.
  EXPECT_EQ(std::u16string(u"\u5B8B\u4F53"), std::u16string(song->face_name));
  EXPECT_EQ(std::string("\xCB\xCE\xCC\xE5"), std::string(song->face_name_gbk));

  KX_LOGFONT* copy = clone_logfont(song);
  ASSERT_NE(nullptr, copy);
  EXPECT_EQ(0, std::memcmp(copy, song, sizeof(KX_LOGFONT)));
  EXPECT_EQ(16, get_logfont_width(copy));

  // 32 bytes fill both name fields without terminator; 33 are refused, and
  // so is a name that is not GBK.
  const std::string name32(32, 'a');
  KX_LOGFONT* full = create_logfont(10, 0, name32.c_str());
  ASSERT_NE(nullptr, full);
  // Without a terminator the fields cannot be read as strings, so one element and a fixed 32 bytes
  // are compared instead.
  EXPECT_EQ(u'a', full->face_name[31]);
  EXPECT_EQ(0, std::memcmp(full->face_name_gbk, name32.data(), 32));
  EXPECT_EQ(0, full->use_glyph_cache - 1);  // the field after the names is intact
  EXPECT_EQ(nullptr, create_logfont(10, 0, std::string(33, 'a').c_str()));
  // 0x81 opens a two-byte character, but 0x20 is too low to be its second byte.
  EXPECT_EQ(nullptr, create_logfont(10, 0, "\x81\x20"));

  EXPECT_EQ(nullptr, clone_logfont(nullptr));
  EXPECT_EQ(-1, get_logfont_width(nullptr));
  // The clone is a record of its own and is destroyed separately from its source.
  for (KX_LOGFONT* lf : {plain, song, copy, full}) destroy_logfont(lf);
  destroy_logfont(nullptr);
}

}  // namespace
