/*
 * Checks the blend functions against formulas written out one pixel at a time. Small cases with
 * bytes worked by hand come first, then random pixels, alpha pairs and masks, where reference()
 * computes the expected pixel and a table says which formula a mode and its flags must lead to.
 * Blending overwrites the destination, so the random tests save its bytes beforehand and feed
 * those to reference().
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "testing/support/runtime_fixture.h"
#include "toolkit/graphic/blend.h"
#include "toolkit/tests/bitmap_helpers.h"

namespace {

using kxtest::Bitmap;
using kxtest::bytes_at;
using kxtest::fill_random;
using kxtest::pixels;
using kxtest::px;
using Bytes = std::array<uint8_t, 4>;

class Blend : public kxtest::RuntimeTest {};

// ---- the formulas, written out plainly ----

uint32_t R(uint32_t x) { return std::min<uint32_t>((x + 128) >> 8, 255); }

// Formulas rather than modes, since one mode can lead to several. Src weighs by source alpha times
// constant alpha, Instead puts the mask in place of the source alpha, and Atten multiplies all
// three.
enum class K { Copy, And, Erase, Invert, Paint, Const, Src, Instead, Atten };

// Returns the pixel expected from destination d, source s, constant alpha a and mask m. Without
// with_alpha the fourth byte stays d's; Copy leaves it alone either way.
Bytes reference(K k, Bytes d, Bytes s, uint32_t a, uint32_t m, bool with_alpha) {
  Bytes out = d;
  const int channels = with_alpha ? 4 : 3;
  switch (k) {
    case K::Copy: for (int c = 0; c < 3; ++c) out[c] = s[c]; return out;
    case K::And: for (int c = 0; c < channels; ++c) out[c] = d[c] & s[c]; return out;
    case K::Erase: for (int c = 0; c < channels; ++c) out[c] = d[c] & ~s[c]; return out;
    case K::Invert: for (int c = 0; c < channels; ++c) out[c] = d[c] ^ s[c]; return out;
    case K::Paint: for (int c = 0; c < channels; ++c) out[c] = d[c] | s[c]; return out;
    default: break;
  }
  // The alpha byte has its own first term because w already contains the source alpha in Src and
  // Atten, or the mask in Instead; using s[3] * w would count the source alpha twice in Src.
  uint32_t w = 0, first = 0;  // weight, and the alpha byte's first term
  if (k == K::Const) w = a, first = s[3] * a;
  if (k == K::Src) w = R(s[3] * a), first = s[3] * a;
  if (k == K::Instead) w = R(m * a), first = m * a;
  if (k == K::Atten) {
    // The product of three bytes is at most 16,581,375, so it fits in 32 bits, and it is scaled
    // down twice. With all three at 255, t is 64771 and w is 253.
    const uint32_t t = std::min<uint32_t>((m * a * s[3] + 128) >> 8, 65535);
    w = R(t), first = t;
  }
  // R divides by 256, not 255, so full weight does not reproduce the source exactly. Both weights
  // add up to 255, which keeps the sum within 65,025.
  for (int c = 0; c < 3; ++c) out[c] = uint8_t(R(s[c] * w + d[c] * (255 - w)));
  if (with_alpha) out[3] = uint8_t(R(first + d[3] * (255 - w)));
  return out;
}

// has_alpha only sets the flag. The fourth byte of v is stored regardless, so a source can carry
// an alpha byte that its flag says to ignore.
Bitmap solid(int w, int h, Bytes v, int has_alpha = 1) {
  Bitmap b(create_bitmap(w, h, 32));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) std::memcpy(px(b.get(), x, y), v.data(), 4);
  b->has_alpha = has_alpha;
  return b;
}

// ---- worked examples ----

TEST_F(Blend, OpaqueWhiteOverBlackGives253) {
  Bitmap src = solid(1, 1, {255, 255, 255, 255}), dst = solid(1, 1, {0, 0, 0, 255});
  const KX_RECT r{0, 0, 1, 1};
  // The weight is R(255 * 255) = 254, so colour becomes R(255 * 254) = 253. Alpha is R(255 * 255 +
  // 255 * 1) = 255.
  ASSERT_EQ(0, _blend_bitmap(dst.get(), src.get(), &r, &r, 255, BLEND_MODE_SRC_ALPHA, 1));
  EXPECT_EQ((Bytes{253, 253, 253, 255}), bytes_at(dst.get(), 0, 0));

  Bitmap src2 = solid(1, 1, {255, 255, 255, 255}), dst2 = solid(1, 1, {0, 0, 0, 77});
  ASSERT_EQ(0, blend_bitmap(dst2.get(), src2.get(), &r, &r, 255, BLEND_MODE_SRC_ALPHA));
  EXPECT_EQ((Bytes{253, 253, 253, 77}), bytes_at(dst2.get(), 0, 0));  // alpha kept without the flag

  Bitmap black = solid(1, 1, {0, 0, 0, 255}), white = solid(1, 1, {255, 255, 255, 255});
  // The destination keeps a weight of 255 - 254 = 1, and R(255 * 1) = 1: white does not vanish
  // completely.
  ASSERT_EQ(0, _blend_bitmap(white.get(), black.get(), &r, &r, 255, BLEND_MODE_SRC_ALPHA_WITH_ALPHA, 0));
  EXPECT_EQ((Bytes{1, 1, 1, 255}), bytes_at(white.get(), 0, 0));
}

TEST_F(Blend, SourceWithoutAlphaActsAsConstantAlpha) {
  const KX_RECT r{0, 0, 1, 1};
  Bitmap src = solid(1, 1, {200, 200, 200, 9}, 0), dst = solid(1, 1, {100, 100, 100, 40});
  // R(38300) is 150. Had the source's alpha byte 9 been used, the weight would be R(9 * 128) = 5
  // and the colour 102.
  ASSERT_EQ(0, blend_bitmap(dst.get(), src.get(), &r, &r, 128, BLEND_MODE_SRC_ALPHA));
  EXPECT_EQ((Bytes{150, 150, 150, 40}), bytes_at(dst.get(), 0, 0));  // R(200*128 + 100*127)

  // At 255 an exact copy (of the colour bytes: the destination has alpha).
  ASSERT_EQ(0, blend_bitmap(dst.get(), src.get(), &r, &r, 255, BLEND_MODE_SRC_ALPHA));
  // The weighted formula would give R(200 * 255) = 199, so 200 shows that the bytes were copied.
  EXPECT_EQ((Bytes{200, 200, 200, 40}), bytes_at(dst.get(), 0, 0));

  // With the alpha channel the source's alpha bytes count as they are.
  Bitmap dst2 = solid(1, 1, {100, 100, 100, 40});
  ASSERT_EQ(0, _blend_bitmap(dst2.get(), src.get(), &r, &r, 255, BLEND_MODE_SRC_ALPHA, 1));
  // The weight is now R(9 * 255) = 9, which gives colour R(200 * 9 + 100 * 246) = 103 and alpha
  // R(2295 + 40 * 246) = 47.
  EXPECT_EQ(reference(K::Src, {100, 100, 100, 40}, {200, 200, 200, 9}, 255, 0, true), bytes_at(dst2.get(), 0, 0));
}

TEST_F(Blend, ModeZeroCopiesAlphaOnlyWhenAsked) {
  const KX_RECT r{0, 0, 2, 1};
  Bitmap src = solid(2, 1, {1, 2, 3, 4}, 0), dst = solid(2, 1, {9, 9, 9, 9}, 0);
  // The constant alpha of 0 has no effect on a copy, whereas modes 6 and 7 draw nothing at 0.
  ASSERT_EQ(0, blend_bitmap(dst.get(), src.get(), &r, &r, 0, BLEND_MODE_COPY));
  EXPECT_EQ((Bytes{1, 2, 3, 4}), bytes_at(dst.get(), 1, 0));  // neither has alpha: all four bytes

  Bitmap src2 = solid(2, 1, {1, 2, 3, 4}, 1), dst2 = solid(2, 1, {9, 9, 9, 9}, 0);
  ASSERT_EQ(0, blend_bitmap(dst2.get(), src2.get(), &r, &r, 0, BLEND_MODE_COPY));
  EXPECT_EQ((Bytes{1, 2, 3, 9}), bytes_at(dst2.get(), 1, 0));
  ASSERT_EQ(0, _blend_bitmap(dst2.get(), src2.get(), &r, &r, 0, BLEND_MODE_COPY, 1));
  EXPECT_EQ((Bytes{1, 2, 3, 4}), bytes_at(dst2.get(), 1, 0));

  // Mode 6 at 255 is mode 0.
  Bitmap dst3 = solid(2, 1, {9, 9, 9, 9}, 1);
  ASSERT_EQ(0, blend_bitmap(dst3.get(), src2.get(), &r, &r, 255, BLEND_MODE_CONST_ALPHA));
  EXPECT_EQ((Bytes{1, 2, 3, 9}), bytes_at(dst3.get(), 0, 0));
}

TEST_F(Blend, RefusalsAndThingsThatDrawNothing) {
  Bitmap src = solid(4, 4, {50, 60, 70, 200}), dst = solid(4, 4, {1, 2, 3, 4});
  const auto before = pixels(dst.get());
  const KX_RECT all{0, 0, 4, 4}, past{1, 0, 5, 4}, empty{2, 2, 2, 4}, small{0, 0, 3, 4};
  struct Case {
    const KX_RECT* d;
    const KX_RECT* s;
    int alpha, mode, result;
  };
  // An unknown mode or a source rectangle that is too small is an error, -1. An empty, null or
  // out-of-bounds rectangle, or an alpha of 0, is a successful call that draws nothing.
  const Case cases[] = {
      {&all, &all, 255, 9, -1},
      {&all, &all, 255, -1, -1},
      {&past, &all, 255, 7, 0},    // one pixel past the right edge
      {&all, &past, 255, 7, 0},
      {&empty, &all, 255, 7, 0},
      {nullptr, &all, 255, 7, 0},
      {&all, &all, 0, 6, 0},       // constant alpha 0
      {&all, &all, 0, 7, 0},
      {&all, &all, 255, 5, 0},     // mode 5 draws nothing
      {&all, &small, 255, 7, -1},  // a smaller source would be read past its end
      {&all, &small, 255, 0, -1},
      {&all, &small, 255, 5, 0},   // nothing to draw, nothing read
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, blend_bitmap(dst.get(), src.get(), c.d, c.s, c.alpha, c.mode)) << c.mode;
    EXPECT_EQ(before, pixels(dst.get())) << c.mode;
  }
  EXPECT_EQ(-1, blend_bitmap(nullptr, src.get(), &all, &all, 255, 7));
  EXPECT_EQ(-1, blend_bitmap(dst.get(), nullptr, &all, &all, 255, 7));
  // A larger source supplies its top-left part.
  Bitmap big = solid(8, 8, {10, 20, 30, 255});
  const KX_RECT big_all{0, 0, 8, 8};
  // This call does draw, so it has to come after the comparisons with before.
  EXPECT_EQ(0, _blend_bitmap(dst.get(), big.get(), &all, &big_all, 255, 7, 1));
  EXPECT_EQ(reference(K::Src, {1, 2, 3, 4}, {10, 20, 30, 255}, 255, 0, true), bytes_at(dst.get(), 3, 3));
}

// Weight 0 still rewrites: d becomes R(255 d).
TEST_F(Blend, WeightZeroRoundsBytesAbove128Down) {
  const KX_RECT r{0, 0, 4, 1};
  Bitmap src(create_bitmap(4, 1, 32)), dst(create_bitmap(4, 1, 32));
  const uint8_t d[4] = {0, 128, 200, 255};
  for (int x = 0; x < 4; ++x) {
    std::memset(px(dst.get(), x, 0), d[x], 4);
    std::memcpy(px(src.get(), x, 0), "\x11\x22\x33\x00", 4);  // source alpha 0
  }
  ASSERT_EQ(0, _blend_bitmap(dst.get(), src.get(), &r, &r, 255, BLEND_MODE_SRC_ALPHA, 1));
  // R(255 * 128) = R(32640) = 128 still rounds back to itself, but R(255 * 200) = R(51000) = 199
  // and R(255 * 255) = 254.
  const uint8_t want[4] = {0, 128, 199, 254};
  for (int x = 0; x < 4; ++x) EXPECT_EQ((Bytes{want[x], want[x], want[x], want[x]}), bytes_at(dst.get(), x, 0));

  // Mask 0 likewise; mask 255 at alpha 255 weighs 254.
  KX_MASK mask{2, 1, nullptr, 0, 2, 0};
  uint8_t mbytes[2] = {0, 255};
  mask.buffer = mbytes;
  KX_RECT mr{0, 0, 2, 1};
  BLEND_MASK info{&mask, nullptr, &mr, 0};
  Bitmap s2 = solid(2, 1, {255, 255, 255, 255}), d2 = solid(2, 1, {200, 200, 200, 200});
  const KX_RECT r2{0, 0, 2, 1};
  ASSERT_EQ(0, blend_bitmap_ex(d2.get(), s2.get(), &r2, &r2, 255, 7, 0, &info));
  EXPECT_EQ((Bytes{199, 199, 199, 200}), bytes_at(d2.get(), 0, 0));
  EXPECT_EQ((Bytes{254, 254, 254, 200}), bytes_at(d2.get(), 1, 0));  // R(255 * 254 + 200 * 1)
}

// ---- every kernel against the formulas ----

struct Route {
  int mode;
  int with_alpha;
  int src_has_alpha;
  K kernel;
  // Separate from with_alpha because mode 8 computes the alpha byte even when the flag is 0.
  bool kernel_with_alpha;
};

// Mode 7 depends on both flags: a source without alpha leads to Const, unless with_alpha is set,
// which brings back Src. Mode 5 is absent because it draws nothing.
const Route kRoutes[] = {
    {1, 0, 1, K::And, false},     {1, 1, 1, K::And, true},       {2, 0, 1, K::Erase, false},
    {2, 1, 1, K::Erase, true},    {3, 0, 1, K::Invert, false},   {3, 1, 1, K::Invert, true},
    {4, 0, 1, K::Paint, false},   {4, 1, 1, K::Paint, true},     {6, 0, 1, K::Const, false},
    {6, 1, 1, K::Const, true},    {7, 0, 1, K::Src, false},      {7, 1, 1, K::Src, true},
    {7, 1, 0, K::Src, true},      {7, 0, 0, K::Const, false},    {8, 0, 1, K::Src, true},
    {0, 0, 1, K::Copy, false},
};

// Random pixels, widths around the 4-, 8- and 16-pixel groups, unaligned
// starts, and bitmaps whose rectangle ends at the very end of an exactly
// sized allocation, so a read or write past a row is caught.
TEST_F(Blend, EveryModeMatchesTheFormulasOverRandomPixels) {
  std::mt19937 rng(2024);
  for (const Route& route : kRoutes) {
    for (int w : {1, 3, 7, 8, 13, 16, 21, 37}) {
      // Source and destination get independent offsets of 0 to 2 pixels, so their alignment can
      // differ within one call.
      const int h = 3, sx = int(rng() % 3), dx = int(rng() % 3);
      std::vector<uint8_t> smem(size_t(h) * (w + sx) * 4), dmem(size_t(h) * (w + dx) * 4);
      for (auto& v : smem) v = uint8_t(rng());
      for (auto& v : dmem) v = uint8_t(rng());
      // The bitmaps only borrow the vectors, which are declared first and so outlive them.
      Bitmap src(create_bitmap_bind(w + sx, h, (w + sx) * 4, smem.data()));
      Bitmap dst(create_bitmap_bind(w + dx, h, (w + dx) * 4, dmem.data()));
      src->has_alpha = route.src_has_alpha;
      const KX_RECT sr{sx, 0, sx + w, h}, dr{dx, 0, dx + w, h};
      // At 255 constant alpha turns into a copy, checked on its own above.
      const int alpha = route.kernel == K::Const ? 1 + int(rng() % 254) : int(rng() % 256);
      const auto before = dmem;
      ASSERT_EQ(0, _blend_bitmap(dst.get(), src.get(), &dr, &sr, alpha, route.mode, route.with_alpha));
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w + dx; ++x) {
          Bytes d0;
          std::memcpy(d0.data(), &before[size_t(y * (w + dx) + x) * 4], 4);
          // Pixels left of the rectangle must be untouched. Inside it the source column is shifted
          // by both offsets: with dx 2 and sx 1, destination column 5 comes from source column 4.
          Bytes want = x < dx ? d0
                              : reference(route.kernel, d0, bytes_at(src.get(), x - dx + sx, y), uint32_t(alpha), 0,
                                          route.kernel_with_alpha);
          // Alpha 0 skips the drawing altogether, unlike a weight of 0, which would turn 200 into
          // 199. The bitwise modes take no notice of alpha and still draw.
          if (alpha == 0 && (route.kernel == K::Src || route.kernel == K::Const)) want = d0;
          ASSERT_EQ(want, bytes_at(dst.get(), x, y))
              << "mode " << route.mode << " with_alpha " << route.with_alpha << " w " << w << " x " << x;
        }
    }
  }
}

// Every (source alpha, constant alpha) pair, and every (mask, alpha) pair
// for the mask kernels, with random colours.
TEST_F(Blend, WeightsForEveryAlphaPair) {
  std::mt19937 rng(77);
  // Mask byte x holds x, so one row of 256 pixels covers every mask value. For Src the same is
  // done with the source's alpha bytes. Constant alpha starts at 1 because 0 draws nothing.
  std::vector<uint8_t> mask_bytes(256);
  for (int i = 0; i < 256; ++i) mask_bytes[size_t(i)] = uint8_t(i);
  for (K k : {K::Src, K::Instead, K::Atten})
    for (int with_alpha = 0; with_alpha < 2; ++with_alpha)
      for (int a = 1; a < 256; ++a) {
        Bitmap src(create_bitmap(256, 1, 32)), dst(create_bitmap(256, 1, 32));
        fill_random(src.get(), rng);
        fill_random(dst.get(), rng);
        if (k == K::Src)
          for (int x = 0; x < 256; ++x) px(src.get(), x, 0)[3] = uint8_t(x);
        const auto before = pixels(dst.get());
        const KX_RECT r{0, 0, 256, 1};
        KX_MASK mask{256, 1, mask_bytes.data(), 0, 256, 0};
        BLEND_MASK info{&mask, nullptr, const_cast<KX_RECT*>(&r), k == K::Atten ? BLEND_MASK_ATTENUATE : 0};
        ASSERT_EQ(0, blend_bitmap_ex(dst.get(), src.get(), &r, &r, a, 7, with_alpha, k == K::Src ? nullptr : &info));
        for (int x = 0; x < 256; ++x) {
          Bytes d0;
          std::memcpy(d0.data(), &before[size_t(x) * 4], 4);
          ASSERT_EQ(reference(k, d0, bytes_at(src.get(), x, 0), uint32_t(a), uint32_t(x), with_alpha),
                    bytes_at(dst.get(), x, 0))
              << int(k) << " a " << a << " x " << x;
        }
      }
}

TEST_F(Blend, MaskedBlendReadsAMaskViewByItsPitchAndNeverPastIt) {
  std::mt19937 rng(31);
  // A 30 x 6 mask; the 13 x 4 view starting at (5, 1) steps by 30 bytes.
  std::vector<uint8_t> mask_bytes(30 * 6);
  for (auto& v : mask_bytes) v = uint8_t(rng());
  KX_MASK parent{30, 6, mask_bytes.data(), 0, 180, 0};
  const KX_RECT part{5, 1, 18, 5};
  KX_MASK* view = clip_mask(&parent, &part);
  ASSERT_NE(nullptr, view);
  // The mask rectangle is relative to the view, so it starts at (0, 0), not at (5, 1).
  const KX_RECT whole_view{0, 0, 13, 4};

  for (int kind : {0, BLEND_MASK_ATTENUATE})
    for (int with_alpha : {0, 1}) {
      Bitmap src(create_bitmap(13, 4, 32)), dst(create_bitmap(13, 4, 32));
      fill_random(src.get(), rng);
      fill_random(dst.get(), rng);
      const auto before = pixels(dst.get());
      BLEND_MASK info{view, nullptr, const_cast<KX_RECT*>(&whole_view), kind};
      ASSERT_EQ(0, blend_bitmap_ex(dst.get(), src.get(), &whole_view, &whole_view, 180, 7, with_alpha, &info));
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 13; ++x) {
          Bytes d0;
          std::memcpy(d0.data(), &before[size_t(y * 13 + x) * 4], 4);
          // Finds the same byte through the parent. The view's first row starts at byte 35 and its
          // second at 65; stepping by the view's width of 13 would read from 48 instead.
          const uint32_t m = mask_bytes[size_t((1 + y) * 30 + 5 + x)];
          EXPECT_EQ(reference(kind ? K::Atten : K::Instead, d0, bytes_at(src.get(), x, y), 180, m, with_alpha),
                    bytes_at(dst.get(), x, y));
        }
    }

  // A mask rectangle ending at the last byte of an exactly sized mask.
  std::vector<uint8_t> tight(21 * 2, 255);
  KX_MASK tmask{21, 2, tight.data(), 0, 42, 0};
  const KX_RECT r21{0, 0, 21, 2};
  BLEND_MASK tinfo{&tmask, nullptr, const_cast<KX_RECT*>(&r21), 0};
  Bitmap s21 = solid(21, 2, {255, 255, 255, 255}), d21 = solid(21, 2, {0, 0, 0, 0});
  ASSERT_EQ(0, blend_bitmap_ex(d21.get(), s21.get(), &r21, &r21, 255, 7, 1, &tinfo));
  EXPECT_EQ((Bytes{253, 253, 253, 254}), bytes_at(d21.get(), 20, 1));  // alpha R(255 * 255)

  // A mask rectangle smaller than the area is refused.
  const KX_RECT small{0, 0, 10, 2};
  BLEND_MASK sinfo{&tmask, nullptr, const_cast<KX_RECT*>(&small), 0};
  // The mask itself covers the area, but the rectangle chosen in it is only 10 of the 21 columns
  // wide.
  EXPECT_EQ(-1, blend_bitmap_ex(d21.get(), s21.get(), &r21, &r21, 255, 7, 1, &sinfo));
  destroy_mask(view);
}

TEST_F(Blend, MaskedDispatchFallsBackToThePlainBlend) {
  std::vector<uint8_t> mask_bytes(4, 0);
  KX_MASK mask{2, 2, mask_bytes.data(), 0, 4, 0};
  // outside has the right size, 2 x 2, but runs past the edge of the mask.
  const KX_RECT r{0, 0, 2, 2}, outside{1, 1, 3, 3};
  const Bytes s{10, 20, 30, 255}, d{200, 200, 200, 200};
  // The two results are far apart: the plain blend gives 11, 21, 31, while a mask of 0 leaves the
  // destination's 200 as 199.
  auto plain7 = reference(K::Src, d, s, 255, 0, false);
  auto masked = reference(K::Instead, d, s, 255, 0, false);  // mask 0
  struct Case {
    BLEND_MASK info;
    int mode;
    Bytes want;
  };
  KX_MASK no_buffer{2, 2, nullptr, 0, 4, 0};
  // Only the first case uses the mask. Mode 6 ignores it and, at alpha 255, copies; a missing
  // rectangle, one outside the mask or a mask without a buffer gives the plain blend, not an
  // error.
  const Case cases[] = {
      {{&mask, nullptr, const_cast<KX_RECT*>(&r), 0}, 7, masked},
      {{&mask, nullptr, const_cast<KX_RECT*>(&r), 0}, 6, reference(K::Copy, d, s, 255, 0, false)},
      {{&mask, nullptr, nullptr, 0}, 7, plain7},
      {{&mask, nullptr, const_cast<KX_RECT*>(&outside), 0}, 7, plain7},
      {{&no_buffer, nullptr, const_cast<KX_RECT*>(&r), 0}, 7, plain7},
  };
  for (const Case& c : cases) {
    // Fresh bitmaps for each case, since the previous blend changed the destination.
    Bitmap src = solid(2, 2, s), dst = solid(2, 2, d);
    ASSERT_EQ(0, blend_bitmap_ex(dst.get(), src.get(), &r, &r, 255, c.mode, 0, &c.info));
    EXPECT_EQ(c.want, bytes_at(dst.get(), 1, 1));
  }

  // Attenuate with a source without alpha and without the flag is instead.
  std::vector<uint8_t> half(4, 128);
  KX_MASK hmask{2, 2, half.data(), 0, 4, 0};
  BLEND_MASK att{&hmask, nullptr, const_cast<KX_RECT*>(&r), BLEND_MASK_ATTENUATE};
  Bitmap src = solid(2, 2, {10, 20, 30, 0}, 0), dst = solid(2, 2, d);
  ASSERT_EQ(0, blend_bitmap_ex(dst.get(), src.get(), &r, &r, 255, 7, 0, &att));
  // The mask alone gives a weight of R(128 * 255) = 128 and the colours 104, 109, 114. Multiplying
  // in the source's alpha byte of 0 would give weight 0 and 199 throughout.
  EXPECT_EQ(reference(K::Instead, d, {10, 20, 30, 0}, 255, 128, false), bytes_at(dst.get(), 0, 0));
}

}  // namespace
