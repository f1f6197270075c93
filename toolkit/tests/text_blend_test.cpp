/*
 * Draws tiny glyphs, lines and rectangles into small 32-bit bitmaps and compares the resulting
 * bytes with blends worked out by hand. Each test fills a target with known bytes, wraps a
 * coverage vector as a FreeType bitmap where a glyph is needed, draws, and reads pixels back.
 * Pixels lie in memory as blue, green, red, alpha, while colours are written 0xAARRGGBB. Divisions
 * are shifts by 8, so a full-strength blend ends at 254, not 255, and the expected values depend
 * on that rounding.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "testing/support/runtime_fixture.h"
#include "toolkit/graphic/font/freetype_text.h"
#include "toolkit/graphic/font/freetype_text_method.h"
#include "toolkit/graphic/font/text_painter.h"
#include "toolkit/tests/bitmap_helpers.h"

namespace {

using kxtest::Bitmap;
using kxtest::bytes_at;
using Bytes = std::array<uint8_t, 4>;

class TextBlend : public kxtest::RuntimeTest {
 protected:
  // A target of w x h with every pixel the bytes `fill`.
  static Bitmap target(int w, int h, Bytes fill) {
    // 32 bits per pixel, matching the four bytes copied into each one.
    Bitmap b(create_bitmap(w, h, 32));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) std::memcpy(kxtest::px(b.get(), x, y), fill.data(), 4);
    return b;
  }
  // A glyph bitmap over `data` (kept alive by the caller).
  static FT_Bitmap glyph(std::vector<uint8_t>& data, int width, int rows, int pitch, int mode) {
    // pitch is the bytes per row and is given apart from width, because nine mono columns take 2
    // bytes and an LCD width counts subpixels.
    FT_Bitmap g{};
    g.width = static_cast<unsigned>(width);
    g.rows = static_cast<unsigned>(rows);
    g.pitch = pitch;
    g.buffer = data.data();
    g.pixel_mode = static_cast<unsigned char>(mode);
    return g;
  }
};

constexpr Bytes kWhite{255, 255, 255, 255};

TEST_F(TextBlend, GreyCoverageFollowsTheDivideBy256Formula) {
  struct Case {
    uint8_t cov;
    uint32_t color;
    Bytes before, after;
  };
  // The weight s is (alpha * coverage) >> 8 and a channel becomes (colour * s + old * (255 - s))
  // >> 8. In the last row blue is (64 * 127 + 10 * 128) >> 8 = 36, and alpha is blended the same
  // way: (128 * 127 + 40 * 128) >> 8 = 83.
  const Case cases[] = {
      {255, 0xFF000000, kWhite, {0, 0, 0, 254}},          // opaque black at full coverage
      {1, 0xC8000000, kWhite, kWhite},                      // (200 * 1) >> 8 == 0: untouched
      {0, 0xFF000000, kWhite, kWhite},                      // no coverage
      {128, 0xFF0000FF, {0, 0, 0, 0}, {126, 0, 0, 126}},    // s = 127: 127 * 255 >> 8
      {255, 0x80FF8040, {10, 20, 30, 40}, {36, 73, 141, 83}},  // s = 127, each channel its own
  };
  for (const auto& c : cases) {
    auto t = target(1, 1, c.before);
    std::vector<uint8_t> data{c.cov};
    FT_Bitmap g = glyph(data, 1, 1, 1, FT_PIXEL_MODE_GRAY);
    EXPECT_EQ(FreeTypeDrawBitmap(t.get(), &g, 0, 0, nullptr, c.color, 1, nullptr), 1);
    EXPECT_EQ(bytes_at(t.get(), 0, 0), c.after) << int(c.cov) << " " << std::hex << c.color;
  }
}

TEST_F(TextBlend, MonoBitsBlendAtFullWeightEvenAtAlphaZero) {
  auto t = target(9, 1, kWhite);
  // The highest bit is the leftmost column, so 0x81 sets columns 0 and 7, and the ninth column
  // needs a second byte.
  std::vector<uint8_t> data{0x81, 0x80};  // columns 0, 7 and 8
  FT_Bitmap g = glyph(data, 9, 1, 2, FT_PIXEL_MODE_MONO);
  FreeTypeDrawBitmap(t.get(), &g, 0, 0, nullptr, 0x00000000, 1, nullptr);
  for (int x = 0; x < 9; ++x) {
    const bool set = x == 0 || x == 7 || x == 8;
    // A set bit is blended even at weight 0, and (255 * 255) >> 8 loses one to the shift. Grey
    // coverage of weight 0 leaves the pixel as it was.
    EXPECT_EQ(bytes_at(t.get(), x, 0), (set ? Bytes{254, 254, 254, 254} : kWhite)) << x;
  }
  auto black = target(1, 1, {0, 0, 0, 0});
  FreeTypeDrawBitmap(black.get(), &g, 0, 0, nullptr, 0x00000000, 1, nullptr);
  EXPECT_EQ(bytes_at(black.get(), 0, 0), (Bytes{0, 0, 0, 0}));
  // Opaque red: ((255 * 255) >> 8) = 254 for R and A, the rest 0.
  FreeTypeDrawBitmap(t.get(), &g, 0, 0, nullptr, 0xFFFF0000, 1, nullptr);
  EXPECT_EQ(bytes_at(t.get(), 0, 0), (Bytes{0, 0, 254, 254}));
}

TEST_F(TextBlend, LcdTakesAThirdOfTheWidthAndHonoursTheSwapFlag) {
  std::vector<uint8_t> data{255, 0, 128, 0, 0, 0};  // one pixel row of two LCD pixels
  // A width of 6 counts subpixels and makes two pixels; the third target pixel shows that drawing
  // stops there.
  FT_Bitmap g = glyph(data, 6, 1, 6, FT_PIXEL_MODE_LCD);
  auto t = target(3, 1, kWhite);
  // Subpixel flag 1: swap clear, c0 -> B at full weight, c2 -> R partial.
  FreeTypeDrawBitmap(t.get(), &g, 0, 0, nullptr, 0xFF000000, 1, nullptr);
  // B: clamp(0 + (255 * 0) >> 8) = 0; G untouched; R: k = 127, (255 * 128) >> 8 = 127;
  // mean 127: A = k 126 -> (255 * 126 + 255 * 129) >> 8 = 254.
  EXPECT_EQ(bytes_at(t.get(), 0, 0), (Bytes{0, 255, 127, 254}));
  EXPECT_EQ(bytes_at(t.get(), 1, 0), kWhite);  // all-zero pixel
  EXPECT_EQ(bytes_at(t.get(), 2, 0), kWhite);  // past width / 3
  auto s = target(1, 1, kWhite);
  FreeTypeDrawBitmap(s.get(), &g, 0, 0, nullptr, 0xFF000000, 0, nullptr);
  // Flag 0 exchanges the outer bytes: blue now takes the 128 and red the 255. Green and alpha stay
  // the same, since the middle byte and the mean, 383 / 3 = 127, do not change.
  EXPECT_EQ(bytes_at(s.get(), 0, 0), (Bytes{127, 255, 0, 254}));
}

TEST_F(TextBlend, PlacementIsClampedToTheTargetAndTheClip) {
  // A 5 x 2 grey glyph whose columns carry their own index as coverage * 50.
  std::vector<uint8_t> data{50, 100, 150, 200, 250, 50, 100, 150, 200, 250};
  FT_Bitmap g = glyph(data, 5, 2, 5, FT_PIXEL_MODE_GRAY);
  auto t = target(4, 4, {0, 0, 0, 0});
  // Starting at x = -3 skips three glyph columns, and at y = 3 the second glyph row falls below
  // the target.
  FreeTypeDrawBitmap(t.get(), &g, -3, 3, nullptr, 0xFFFFFFFF, 1, nullptr);
  // Column 0 reads glyph column 3 (200 -> s = 199), column 1 glyph column 4; row 3 only.
  EXPECT_EQ(bytes_at(t.get(), 0, 3)[0], (199 * 255) >> 8);
  EXPECT_EQ(bytes_at(t.get(), 1, 3)[0], (249 * 255) >> 8);
  // Would need glyph column 5, one past the last.
  EXPECT_EQ(bytes_at(t.get(), 2, 3)[0], 0);
  for (int x = 0; x < 4; ++x) EXPECT_EQ(bytes_at(t.get(), x, 2)[0], 0);
  auto c = target(4, 4, {0, 0, 0, 0});
  // Right is exclusive, so a single column is open. Clipping does not shift the glyph: x = 1 still
  // shows glyph column 1, where coverage 100 gives s = 99.
  const KX_RECT clip{1, 0, 2, 4};
  FreeTypeDrawBitmap(c.get(), &g, 0, 0, &clip, 0xFFFFFFFF, 1, nullptr);
  EXPECT_EQ(bytes_at(c.get(), 0, 0)[0], 0);
  EXPECT_EQ(bytes_at(c.get(), 1, 0)[0], (99 * 255) >> 8);
  EXPECT_EQ(bytes_at(c.get(), 1, 1)[0], (99 * 255) >> 8);
  EXPECT_EQ(bytes_at(c.get(), 2, 0)[0], 0);
  const KX_RECT outside{10, 10, 12, 12};
  auto before = kxtest::pixels(c.get());
  FreeTypeDrawBitmap(c.get(), &g, 0, 0, &outside, 0xFFFFFFFF, 1, nullptr);
  EXPECT_EQ(kxtest::pixels(c.get()), before);
}

TEST_F(TextBlend, HorizontalLineBands) {
  auto t = target(6, 4, kWhite);
  // The arguments run left, right, top, thickness; the right end of 10 is cut to the width of 6.
  DrawHorizontalLine(t.get(), 2, 10, 1, 0, nullptr, 0xFF000000, nullptr);  // thickness 0 -> one row
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x)
      EXPECT_EQ(bytes_at(t.get(), x, y), ((y == 1 && x >= 2) ? Bytes{0, 0, 0, 254} : kWhite)) << x << "," << y;
  auto before = kxtest::pixels(t.get());
  DrawHorizontalLine(t.get(), 0, 6, 4, 2, nullptr, 0xFF000000, nullptr);   // top = height
  // A negative top draws nothing at all, although three rows from -1 would reach rows 0 and 1.
  DrawHorizontalLine(t.get(), 0, 6, -1, 3, nullptr, 0xFF000000, nullptr);  // negative top
  const KX_RECT clip{0, 0, 6, 1};
  DrawHorizontalLine(t.get(), 0, 6, 2, 2, &clip, 0xFF000000, nullptr);  // clip misses
  EXPECT_EQ(kxtest::pixels(t.get()), before);
  DrawHorizontalLine(t.get(), 0, 3, 2, 9, nullptr, 0x80000000, nullptr);  // clamped to the height
  // A line's weight is the alpha itself, 128: 255 * 127 >> 8 = 126 for the colours and (128 * 128
  // + 255 * 127) >> 8 = 190 for alpha.
  EXPECT_EQ(bytes_at(t.get(), 0, 3), (Bytes{126, 126, 126, 190}));
  EXPECT_EQ(bytes_at(t.get(), 3, 3), kWhite);
}

TEST_F(TextBlend, SolidRectFillsStoresOrBlendsAndSkipsTheExcludedPart) {
  auto t = target(4, 3, kWhite);
  const KX_RECT all{-2, -2, 10, 10};
  // Alpha 0 is skipped whatever the colour, so white stays 255 and does not drop to 254 as under a
  // mono bit.
  FreeTypeFillSolidRect(t.get(), &all, nullptr, 0x00FFFFFF, nullptr);
  FreeTypeFillSolidRect(t.get(), &all, nullptr, 0x00000000, nullptr);
  EXPECT_EQ(bytes_at(t.get(), 0, 0), kWhite);
  const KX_RECT hole{1, 1, 3, 2};
  EXPECT_EQ(FreeTypeFillSolidRect(t.get(), &all, &hole, 0xFF0000FF, nullptr), 1);
  // Opaque colours are stored, not blended: alpha is 0xFF here, where the blend would give 254.
  EXPECT_EQ(bytes_at(t.get(), 0, 0), (Bytes{0xFF, 0x00, 0x00, 0xFF}));
  EXPECT_EQ(bytes_at(t.get(), 3, 2), (Bytes{0xFF, 0x00, 0x00, 0xFF}));
  // The hole spans x 1 and 2 on row 1 alone, so (3, 1) below is filled again.
  EXPECT_EQ(bytes_at(t.get(), 1, 1), kWhite);
  EXPECT_EQ(bytes_at(t.get(), 2, 1), kWhite);
  EXPECT_EQ(bytes_at(t.get(), 3, 1), (Bytes{0xFF, 0x00, 0x00, 0xFF}));
  const KX_RECT one{0, 0, 1, 1};
  FreeTypeFillSolidRect(t.get(), &one, nullptr, 0x80000000, nullptr);
  // Blended over the stored blue with weight 128: 255 * 127 >> 8 = 126.
  EXPECT_EQ(bytes_at(t.get(), 0, 0), (Bytes{126, 0, 0, 190}));

  KX_RECT r;
  EXPECT_EQ(IntersectBitmapRect(&r, t.get(), &all), 1);
  EXPECT_EQ(r.right, 4);
  const KX_RECT away{5, 5, 6, 6};
  // Rectangles that do not meet give 0, so r should be used only after a result of 1.
  EXPECT_EQ(IntersectBitmapRect(&r, t.get(), &away), 0);
}

TEST_F(TextBlend, BorderTakesTheNeighbourhoodMaximumOneAround) {
  // A single grey pixel of 200 at (2, 2) and one of 100 at (3, 2).
  std::vector<uint8_t> data{200, 100};
  FT_Bitmap g = glyph(data, 2, 1, 2, FT_PIXEL_MODE_GRAY);
  auto t = target(6, 5, {0, 0, 0, 0});
  DrawBorderBitmap(t.get(), &g, 2, 2, nullptr, 0xFFFFFFFF, nullptr);
  auto v = [&](int x, int y) { return bytes_at(t.get(), x, y)[0]; };
  // The maximum passes through two shifts: 200 gives s = 199 and then 198, 100 gives 99 and then
  // 98.
  auto grey = [](int b) { return uint8_t((((255 * b) >> 8) * 255) >> 8); };
  EXPECT_EQ(v(1, 1), grey(200));
  EXPECT_EQ(v(2, 2), grey(100));  // its own centre is not counted; the neighbour's 100 is
  EXPECT_EQ(v(3, 2), grey(200));
  // Touches only the 100 at (3, 2), diagonally; the 200 is two columns away.
  EXPECT_EQ(v(4, 3), grey(100));
  EXPECT_EQ(v(5, 2), 0);  // two away
  EXPECT_EQ(v(0, 0), 0);
}

TEST_F(TextBlend, GlowUsesTheSevenBySevenKernel) {
  std::vector<uint8_t> data{255};
  FT_Bitmap g = glyph(data, 1, 1, 1, FT_PIXEL_MODE_GRAY);
  auto t = target(9, 9, {0, 0, 0, 0});
  DrawLightBitmap(t.get(), &g, 4, 4, nullptr, 0xFFFFFFFF, nullptr);
  auto expect_at = [](int weight) {
    // Weights fall from 7 at the centre to 1 at the corners and add up to 175, the divisor. At the
    // centre b = 10, s = 9 and the byte is 8; a corner has b = 1 and rounds down to 0.
    const uint32_t b = std::min<uint32_t>(255, weight * 255 / 175);
    const uint32_t s = (255 * b) >> 8;
    return uint8_t((s * 255) >> 8);
  };
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 9; ++x) {
      const int d = std::abs(x - 4) + std::abs(y - 4);
      // The kernel reaches three pixels each way, so the 9 x 9 target keeps an outer ring that
      // must stay 0.
      const bool inside = std::abs(x - 4) <= 3 && std::abs(y - 4) <= 3;
      EXPECT_EQ(bytes_at(t.get(), x, y)[0], inside ? expect_at(7 - d) : 0) << x << "," << y;
    }
  // LCD divides the subpixel sum by 525: 3 x 255 under weight 7 gives 10.
  std::vector<uint8_t> lcd{255, 255, 255};
  FT_Bitmap l = glyph(lcd, 3, 1, 3, FT_PIXEL_MODE_LCD);
  auto u = target(7, 7, {0, 0, 0, 0});
  DrawLightBitmap(u.get(), &l, 3, 3, nullptr, 0xFFFFFFFF, nullptr);
  // 525 is 3 * 175, so three full subpixels give 10, the same as one full grey pixel.
  const uint32_t s = (255 * (7 * 765 / 525)) >> 8;
  EXPECT_EQ(bytes_at(u.get(), 3, 3)[0], (s * 255) >> 8);
}

}  // namespace
