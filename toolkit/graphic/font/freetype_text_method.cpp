#include "toolkit/graphic/font/freetype_text_method.h"

#include <algorithm>
#include <cstdlib>

#include "runtime/common/mempool.h"
#include "toolkit/eui/eui_rect.h"
#include "toolkit/graphic/bitmap/bitmap.h"
#include "toolkit/graphic/zeroed.h"

namespace {

int glyph_columns(const FT_Bitmap* glyph) {
  return glyph->pixel_mode == FT_PIXEL_MODE_LCD ? static_cast<int>(glyph->width) / 3 : static_cast<int>(glyph->width);
}

// Coverage of glyph pixel (gx, gy); `mono_value` is what a set bit counts,
// and LCD pixels answer the sum of their subpixels divided by `lcd_div`.
uint32_t coverage_at(const FT_Bitmap* glyph, int gx, int gy, uint32_t mono_value, uint32_t lcd_div) {
  const uint8_t* row = glyph->buffer + static_cast<int64_t>(gy) * glyph->pitch;
  if (glyph->pixel_mode == FT_PIXEL_MODE_MONO) return (row[gx >> 3] & (0x80 >> (gx & 7))) ? mono_value : 0;
  if (glyph->pixel_mode == FT_PIXEL_MODE_LCD) {
    const uint8_t* s = row + gx * 3;
    return (uint32_t(s[0]) + s[1] + s[2]) / lcd_div;
  }
  return row[gx];
}

KX_RECT clamp_to(const KX_RECT& r, int width, int height) {
  return {std::max(r.left, 0), std::max(r.top, 0), std::min(r.right, width), std::min(r.bottom, height)};
}

bool empty(const KX_RECT& r) { return r.right <= r.left || r.bottom <= r.top; }

// The glyph rectangle cut by the clip; false when the clip leaves nothing.
bool glyph_rect(const FT_Bitmap* glyph, int x, int y, const KX_RECT* clip, KX_RECT* out) {
  *out = {x, y, x + glyph_columns(glyph), y + static_cast<int>(glyph->rows)};
  if (clip && intersect_rect(out, out, clip) != 0) return false;
  return !empty(*out);
}

// Blends a coverage buffer laid over `area` in the effect colour.
void blend_coverage(KX_BITMAP* target, const uint8_t* buffer, const KX_RECT& area, uint32_t color) {
  const uint32_t a = color >> 24;
  const uint32_t c[3] = {color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF};
  const int w = area.right - area.left;
  for (int y = area.top; y < area.bottom; ++y) {
    uint8_t* p = get_bitmap_buffer(target) + static_cast<int64_t>(y) * get_bitmap_mem_pitch(target) + area.left * 4;
    const uint8_t* b = buffer + static_cast<int64_t>(y - area.top) * w;
    for (int x = 0; x < w; ++x, p += 4) {
      if (!b[x]) continue;
      const uint32_t s = (a * b[x]) >> 8;
      if (!s) continue;
      for (int i = 0; i < 3; ++i) p[i] = static_cast<uint8_t>((p[i] * (255 - s) + s * c[i]) >> 8);
      p[3] = static_cast<uint8_t>((p[3] * (255 - s) + s * a) >> 8);
    }
  }
}

}  // namespace

void DrawBorderBitmap(KX_BITMAP* target, const FT_Bitmap* glyph, int x, int y, const KX_RECT* clip, uint32_t color,
                      const GraphicHint*) {
  if (!target || !glyph || !glyph->buffer || !get_bitmap_buffer(target)) return;
  KX_RECT g;
  if (!glyph_rect(glyph, x, y, clip, &g)) return;
  const int tw = get_bitmap_width(target), th = get_bitmap_height(target);
  g = clamp_to(g, tw, th);
  const KX_RECT area = clamp_to({g.left - 1, g.top - 1, g.right + 1, g.bottom + 1}, tw, th);
  if (empty(area)) return;
  const int w = area.right - area.left, h = area.bottom - area.top;
  auto* buffer = graphic_alloc_zeroed<uint8_t>(static_cast<uint64_t>(w) * h);
  if (!buffer) return;
  for (int ty = g.top; ty < g.bottom; ++ty) {
    for (int tx = g.left; tx < g.right; ++tx) {
      const uint32_t cov = coverage_at(glyph, tx - x, ty - y, 255, 3);
      if (!cov) continue;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          if (!dx && !dy) continue;
          const int nx = tx + dx, ny = ty + dy;
          if (nx < area.left || nx >= area.right || ny < area.top || ny >= area.bottom) continue;
          uint8_t& b = buffer[(ny - area.top) * w + (nx - area.left)];
          b = static_cast<uint8_t>(std::max<uint32_t>(b, cov));
        }
      }
    }
  }
  blend_coverage(target, buffer, area, color);
  kx_free(buffer);
}

void DrawLightBitmap(KX_BITMAP* target, const FT_Bitmap* glyph, int x, int y, const KX_RECT* clip, uint32_t color,
                     const GraphicHint*) {
  if (!target || !glyph || !glyph->buffer || !get_bitmap_buffer(target)) return;
  KX_RECT g;
  if (!glyph_rect(glyph, x, y, clip, &g)) return;
  const int tw = get_bitmap_width(target), th = get_bitmap_height(target);
  const KX_RECT area = clamp_to({g.left - 3, g.top - 3, g.right + 3, g.bottom + 3}, tw, th);
  g = clamp_to(g, tw, th);
  if (empty(area)) return;
  const bool lcd = glyph->pixel_mode == FT_PIXEL_MODE_LCD;
  const uint32_t divisor = lcd ? 525 : 175;
  const uint32_t mono_value = color >> 24;
  const int w = area.right - area.left, h = area.bottom - area.top;
  auto* buffer = graphic_alloc_zeroed<uint8_t>(static_cast<uint64_t>(w) * h);
  if (!buffer) return;
  for (int ty = area.top; ty < area.bottom; ++ty) {
    for (int tx = area.left; tx < area.right; ++tx) {
      uint32_t sum = 0;
      for (int dy = -3; dy <= 3; ++dy) {
        const int gy = ty + dy;
        if (gy < g.top || gy >= g.bottom) continue;
        for (int dx = -3; dx <= 3; ++dx) {
          const int gx = tx + dx;
          if (gx < g.left || gx >= g.right) continue;
          const uint32_t weight = 7 - std::abs(dx) - std::abs(dy);
          sum += weight * coverage_at(glyph, gx - x, gy - y, mono_value, 1);
        }
      }
      buffer[(ty - area.top) * w + (tx - area.left)] = static_cast<uint8_t>(std::min<uint32_t>(255, sum / divisor));
    }
  }
  blend_coverage(target, buffer, area, color);
  kx_free(buffer);
}
