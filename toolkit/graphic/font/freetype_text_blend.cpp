// Glyph coverage and solid bands blended into 32-bit targets. Integer only;
// every shift by 8 divides by 256, which is what stored screens hold.
#include <algorithm>

#include "toolkit/eui/eui_rect.h"
#include "toolkit/graphic/bitmap/bitmap.h"
#include "toolkit/graphic/font/freetype_text.h"

namespace {

// The row offset is computed in 64 bits so that row times pitch cannot overflow an int on a large
// target. Rows are stepped by the byte pitch, not by width * 4, because a row may carry padding.
inline uint8_t* pixel_at(KX_BITMAP* target, int x, int y) {
  return get_bitmap_buffer(target) + static_cast<int64_t>(y) * get_bitmap_mem_pitch(target) + x * 4;
}

inline const uint8_t* glyph_row(const FT_Bitmap* glyph, int row) {
  return glyph->buffer + static_cast<int64_t>(row) * glyph->pitch;
}

inline uint8_t clamp255(uint32_t v) { return static_cast<uint8_t>(v > 255 ? 255 : v); }

// Full-weight blend of one channel (mono bits, LCD channels at 255).
inline uint8_t full_blend(uint32_t cc, uint32_t cd, uint32_t a) { return clamp255(((cc * a) >> 8) + ((cd * (255 - a)) >> 8)); }

}  // namespace

uint8_t DoAlphaBlendWidthAlpha(uint32_t destination, uint32_t source, uint32_t, uint32_t alpha, uint32_t coverage) {
  // The two weights add up to 255 while the shift divides by 256, so even an unchanged colour
  // drops slightly: 100 over 100 gives 25500 >> 8 = 99. Callers therefore skip zero coverage
  // instead of passing it here. With source 200, destination 100, alpha 255 and coverage 128, k is
  // 127 and the result is 38200 >> 8 = 149.
  const uint32_t k = (alpha * coverage) >> 8;
  return static_cast<uint8_t>((source * k + destination * (255 - k)) >> 8);
}

// A set bit blends at the colour's full alpha and a clear bit leaves the pixel untouched. The
// rectangle must already lie inside both the target and the glyph, as nothing is checked here.
void FreeTypeDrawMonoBitmap_Mask(KX_BITMAP* target, const FT_Bitmap* glyph, int src_x, int src_y,
                                 const KX_RECT* rect, uint32_t color, const GraphicHint*) {
  const uint32_t a = color >> 24;
  const uint32_t c[3] = {color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF};
  for (int y = rect->top; y < rect->bottom; ++y) {
    const uint8_t* row = glyph_row(glyph, y - rect->top + src_y);
    uint8_t* p = pixel_at(target, rect->left, y);
    for (int x = rect->left; x < rect->right; ++x, p += 4) {
      const int gx = x - rect->left + src_x;
      // Bits are stored with the leftmost pixel in the highest bit. Column 10 is byte 1 under mask
      // 0x80 >> 2 = 0x20.
      if (!(row[gx >> 3] & (0x80 >> (gx & 7)))) continue;
      for (int i = 0; i < 3; ++i) p[i] = full_blend(c[i], p[i], a);
      // The alpha channel is blended like a colour whose source value is the alpha itself, so
      // opaque ink over an empty pixel stores (255 * 255) >> 8 = 254.
      p[3] = full_blend(a, p[3], a);
    }
  }
}

void FreeTypeDrawGrayBitmap_Mask(KX_BITMAP* target, const FT_Bitmap* glyph, int src_x, int src_y,
                                 const KX_RECT* rect, uint32_t color, const GraphicHint*) {
  const uint32_t a = color >> 24;
  const uint32_t c[3] = {color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF};
  for (int y = rect->top; y < rect->bottom; ++y) {
    // The row pointer is shifted back by rect->left so that target column x can index it directly;
    // at x = rect->left it reads glyph column src_x.
    const uint8_t* row = glyph_row(glyph, y - rect->top + src_y) + src_x - rect->left;
    uint8_t* p = pixel_at(target, rect->left, y);
    for (int x = rect->left; x < rect->right; ++x, p += 4) {
      const uint32_t cov = row[x];
      // Skipping is more than a shortcut: blending with weight 0 would still multiply the pixel by
      // 255/256 and darken the background around the glyph.
      if (!cov) continue;
      const uint32_t s = (a * cov) >> 8;
      // Faint coverage can round down to no weight at all, for example alpha 255 with coverage 1
      // gives 255 >> 8 = 0, and needs the same skip.
      if (!s) continue;
      for (int i = 0; i < 3; ++i) p[i] = static_cast<uint8_t>((p[i] * (255 - s) + s * c[i]) >> 8);
      p[3] = static_cast<uint8_t>((p[3] * (255 - s) + s * a) >> 8);
    }
  }
}

// Each colour channel is blended with the coverage of its own subpixel, so one pixel can change
// its blue strongly and its red not at all.
void FreeTypeDrawLCDBitmap_Mask(KX_BITMAP* target, const FT_Bitmap* glyph, int src_x, int src_y,
                                const KX_RECT* rect, uint32_t color, int swap, const GraphicHint*) {
  const uint32_t a = color >> 24;
  const uint32_t c[3] = {color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF};
  for (int y = rect->top; y < rect->bottom; ++y) {
    const uint8_t* row = glyph_row(glyph, y - rect->top + src_y);
    uint8_t* p = pixel_at(target, rect->left, y);
    for (int x = rect->left; x < rect->right; ++x, p += 4) {
      // src_x counts whole pixels, while the row holds three coverage bytes for each of them.
      const uint8_t* sub = row + (x - rect->left + src_x) * 3;
      // Coverage per target channel B, G, R.
      const uint32_t cov[3] = {swap ? sub[2] : sub[0], sub[1], swap ? sub[0] : sub[2]};
      for (int i = 0; i < 3; ++i) {
        // Full coverage has its own path because the partial formula would turn alpha 255 into k =
        // 254 and let a trace of the background through.
        if (cov[i] == 255)
          p[i] = full_blend(c[i], p[i], a);
        else if (cov[i])
          p[i] = DoAlphaBlendWidthAlpha(p[i], c[i], 255 - a, a, cov[i]);
      }
      // The target has one alpha value per pixel, so it takes the mean of the three subpixels:
      // 255, 255, 0 gives 170.
      const uint32_t m = (uint32_t(sub[0]) + sub[1] + sub[2]) / 3;
      if (m == 255)
        p[3] = full_blend(a, p[3], a);
      else if (m)
        p[3] = DoAlphaBlendWidthAlpha(p[3], a, 255 - a, a, m);
    }
  }
}

void FreeTypeDrawMonoBitmap(KX_BITMAP* target, const FT_Bitmap* glyph, int src_x, int src_y, const KX_RECT* rect,
                            uint32_t color, const GraphicHint* hint) {
  FreeTypeDrawMonoBitmap_Mask(target, glyph, src_x, src_y, rect, color, hint);
}

void FreeTypeDrawGrayBitmap(KX_BITMAP* target, const FT_Bitmap* glyph, int src_x, int src_y, const KX_RECT* rect,
                            uint32_t color, const GraphicHint* hint) {
  FreeTypeDrawGrayBitmap_Mask(target, glyph, src_x, src_y, rect, color, hint);
}

void FreeTypeDrawLCDBitmap(KX_BITMAP* target, const FT_Bitmap* glyph, int src_x, int src_y, const KX_RECT* rect,
                           uint32_t color, int swap, const GraphicHint* hint) {
  FreeTypeDrawLCDBitmap_Mask(target, glyph, src_x, src_y, rect, color, swap, hint);
}

// Returns 1 even when nothing is painted, so the result does not tell whether the glyph was
// visible.
int FreeTypeDrawBitmap(KX_BITMAP* target, const FT_Bitmap* glyph, int x, int y, const KX_RECT* clip,
                       uint32_t color, int subpixel_order, const GraphicHint* hint) {
  if (!target || !glyph || !glyph->buffer || !get_bitmap_buffer(target)) return 1;
  const bool lcd = glyph->pixel_mode == FT_PIXEL_MODE_LCD;
  const int width = lcd ? static_cast<int>(glyph->width) / 3 : static_cast<int>(glyph->width);
  // Only the visible part of the glyph goes to the loops, and the cut-off part becomes the source
  // offset. A glyph 10 wide at x = -3 yields columns 0 to 7 with src_x = 3.
  KX_RECT r{std::max(x, 0), std::max(y, 0), std::min(x + width, get_bitmap_width(target)),
            std::min(y + static_cast<int>(glyph->rows), get_bitmap_height(target))};
  if (clip && intersect_rect(&r, &r, clip) != 0) return 1;
  // This test is still needed without a clip, where a glyph wholly outside the target leaves an
  // inverted rectangle.
  if (r.right <= r.left || r.bottom <= r.top) return 1;
  const int src_x = r.left - x;
  const int src_y = r.top - y;
  if (glyph->pixel_mode == FT_PIXEL_MODE_MONO)
    FreeTypeDrawMonoBitmap(target, glyph, src_x, src_y, &r, color, hint);
  else if (lcd)
    FreeTypeDrawLCDBitmap(target, glyph, src_x, src_y, &r, color, subpixel_order == 0, hint);
  else
    FreeTypeDrawGrayBitmap(target, glyph, src_x, src_y, &r, color, hint);
  return 1;
}

void DrawHorizontalLine_Mask(KX_BITMAP* target, const KX_RECT* band, uint32_t color, const GraphicHint*) {
  for (int y = band->top; y < band->bottom; ++y) {
    uint8_t* p = pixel_at(target, band->left, y);
    for (int x = band->left; x < band->right; ++x, p += 4) FreeTypeBlendSolidPixel(p, color);
  }
}

void DrawHorizontalLine(KX_BITMAP* target, int left, int right, int top, int thickness, const KX_RECT* clip,
                        uint32_t color, const GraphicHint* hint) {
  if (!target || !get_bitmap_buffer(target)) return;
  const int height = get_bitmap_height(target);
  // A band that starts outside the target's rows paints nothing; past this test only its bottom
  // edge needs cutting.
  if (top < 0 || top >= height) return;
  if (thickness <= 0) thickness = 1;
  KX_RECT band{std::max(0, std::min(left, right)), top, std::min(right, get_bitmap_width(target)),
               std::min(top + thickness, height)};
  if (clip && intersect_rect(&band, &band, clip) != 0) return;
  if (band.right <= band.left || band.bottom <= band.top) return;
  DrawHorizontalLine_Mask(target, &band, color, hint);
}
