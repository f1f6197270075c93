#include "toolkit/graphic/pen_brush.h"

#include <algorithm>
#include <cstring>

#include "runtime/common/mempool.h"
#include "toolkit/graphic/font/textenv.h"
#include "toolkit/graphic/zeroed.h"

namespace {

// Coordinates are widened to 64 bits so that x + width never wraps; every
// walk below is cut to the bitmap first, so huge coordinates cost nothing.
struct Plotter {
  KX_BITMAP* b;
  uint32_t word;
  void put(int64_t x, int64_t y) const {
    if (x >= 0 && y >= 0 && x < b->width && y < b->height) set_bitmap_pixel_color(b, int(x), int(y), word);
  }
  // Positions [from, to) of an axis of `size`, cut to [0, size).
  static void cut(int64_t& from, int64_t& to, int64_t size) {
    from = std::max<int64_t>(from, 0);
    to = std::min<int64_t>(to, size);
  }
};

// A run along one axis starting at `start`: offsets k in [0, length) with
// start + dir * k inside [0, size), as a range of k.
void run_in_bounds(int64_t start, int dir, int64_t length, int64_t size, int64_t& k0, int64_t& k1) {
  if (dir > 0) {
    k0 = std::max<int64_t>(0, -start);
    k1 = std::min<int64_t>(length, size - start);
  } else {
    k0 = std::max<int64_t>(0, start - size + 1);
    k1 = std::min<int64_t>(length, start + 1);
  }
}

// Bresenham, one pixel wide. The walk starts at the first step whose major
// coordinate lies inside the bitmap: before step i the minor axis has moved
// floor((2 * minor * i + major) / (2 * major)) times and the error term is
// 2 * minor * (i + 1) - major - 2 * major * moves.
void bresenham(const Plotter& p, int64_t x1, int64_t y1, int64_t x2, int64_t y2, bool dash) {
  const int64_t ax = x2 > x1 ? x2 - x1 : x1 - x2, ay = y2 > y1 ? y2 - y1 : y1 - y2;
  const int sx = x2 >= x1 ? 1 : -1, sy = y2 >= y1 ? 1 : -1;
  const bool x_major = ax > ay;
  const int64_t major = x_major ? ax : ay, minor = x_major ? ay : ax;
  int64_t i0, i1;
  if (x_major)
    run_in_bounds(x1, sx, major, p.b->width, i0, i1);
  else
    run_in_bounds(y1, sy, major, p.b->height, i0, i1);
  if (i0 >= i1) return;
  const __int128 moves = (__int128(2) * minor * i0 + major) / (__int128(2) * major);
  int64_t e = int64_t(__int128(2) * minor * (i0 + 1) - major - __int128(2) * major * moves);
  int64_t x = x1, y = y1;
  if (x_major) {
    x += sx * i0;
    y += sy * int64_t(moves);
  } else {
    y += sy * i0;
    x += sx * int64_t(moves);
  }
  for (int64_t i = i0; i < i1; ++i) {
    if (!dash || i % 2 == 0) p.put(x, y);
    if (e >= 0) {
      e -= 2 * major;
      if (x_major)
        y += sy;
      else
        x += sx;
    }
    e += 2 * minor;
    if (x_major)
      x += sx;
    else
      y += sy;
  }
}

int draw_line(KX_BITMAP* bitmap, const KX_PEN* pen, int64_t x1, int64_t y1, int64_t x2, int64_t y2) {
  if (!bitmap || !pen || !bitmap->buffer) return -1;
  const Plotter p{bitmap, convert_color_to_bitmap_color(bitmap, pen->color)};
  const bool dash = pen->style == KX_PEN_DASH;
  const int64_t thick = pen->width;
  if (x1 == x2 || y1 == y2) {
    const bool vertical = x1 == x2;
    // Along the line [a0, a1), across it [c0, c0 + thick).
    int64_t a0 = vertical ? y1 : x1, a1 = vertical ? y2 : x2;
    if (a1 <= a0 || thick < 1) return 0;
    const int64_t start = a0;
    int64_t c0 = vertical ? x1 : y1, c1 = c0 + thick;
    Plotter::cut(a0, a1, vertical ? bitmap->height : bitmap->width);
    Plotter::cut(c0, c1, vertical ? bitmap->width : bitmap->height);
    for (int64_t a = a0; a < a1; ++a) {
      if (dash && (a - start) % 2 != 0) continue;
      for (int64_t c = c0; c < c1; ++c) vertical ? p.put(c, a) : p.put(a, c);
    }
    return 0;
  }
  bresenham(p, x1, y1, x2, y2, dash);
  return 0;
}

// An edge of `length` pixels walked from (x, y) in direction (dx, dy); dash
// draws the even steps only.
void edge(const Plotter& p, int64_t x, int64_t y, int dx, int dy, int64_t length, bool dash) {
  if ((dx != 0 && (y < 0 || y >= p.b->height)) || (dy != 0 && (x < 0 || x >= p.b->width))) return;
  int64_t k0, k1;
  if (dx != 0)
    run_in_bounds(x, dx, length, p.b->width, k0, k1);
  else
    run_in_bounds(y, dy, length, p.b->height, k0, k1);
  for (int64_t k = k0; k < k1; ++k)
    if (!dash || k % 2 == 0) p.put(x + dx * k, y + dy * k);
}

}  // namespace

KX_PEN* create_pen(uint32_t color, int width, int style) {
  KX_PEN* pen = graphic_alloc_zeroed<KX_PEN>();
  if (pen) *pen = KX_PEN{color, style, width};
  return pen;
}

void destroy_pen(KX_PEN* pen) { kx_free(pen); }
uint32_t get_pen_color(const KX_PEN* pen) { return pen ? pen->color : 0xFFFFFFFFu; }
int get_pen_width(const KX_PEN* pen) { return pen ? pen->width : -1; }
int get_pen_style(const KX_PEN* pen) { return pen ? pen->style : -1; }

KX_PEN* set_pen_color(KX_PEN* pen, uint32_t color) {
  if (pen) pen->color = color;
  return pen;
}

KX_BRUSH* create_brush(uint32_t color, int style, void* pattern) {
  KX_BRUSH* brush = graphic_alloc_zeroed<KX_BRUSH>();
  if (brush) *brush = KX_BRUSH{color, style, pattern};
  return brush;
}

void destroy_brush(KX_BRUSH* brush) { kx_free(brush); }
uint32_t get_brush_color(const KX_BRUSH* brush) { return brush ? brush->color : 0xFFFFFFFFu; }

KX_BRUSH* set_brush_color(KX_BRUSH* brush, uint32_t color) {
  if (brush) brush->color = color;
  return brush;
}

int graphic_draw_line(KX_BITMAP* bitmap, const KX_PEN* pen, int x1, int y1, int x2, int y2) {
  return draw_line(bitmap, pen, x1, y1, x2, y2);
}

int graphic_draw_line_wide(KX_BITMAP* bitmap, const KX_PEN* pen, int64_t x1, int64_t y1, int64_t x2, int64_t y2) {
  return draw_line(bitmap, pen, x1, y1, x2, y2);
}

int graphic_draw_rectangle(KX_BITMAP* bitmap, const KX_BRUSH* brush, const KX_PEN* pen, int x, int y, int width,
                           int height) {
  return graphic_draw_rectangle_wide(bitmap, brush, pen, x, y, width, height);
}

int graphic_draw_rectangle_wide(KX_BITMAP* bitmap, const KX_BRUSH* brush, const KX_PEN* pen, int64_t X, int64_t Y,
                                int64_t w, int64_t h) {
  if (!bitmap || !pen || !bitmap->buffer || w < 0 || h < 0) return -1;
  if (2 * int64_t(pen->width) >= w || 2 * int64_t(pen->width) >= h) {
    draw_line(bitmap, pen, X, Y, X + w, Y + h);
    return 0;
  }
  const Plotter p{bitmap, convert_color_to_bitmap_color(bitmap, pen->color)};
  const bool dash = pen->style == KX_PEN_DASH;
  edge(p, X, Y, 1, 0, w, dash);                  // top, from its left end
  edge(p, X + w - 1, Y, 0, 1, h, dash);          // right, from its top end
  edge(p, X + w - 1, Y + h - 1, -1, 0, w, dash);  // bottom, from its right end
  edge(p, X, Y + h - 1, 0, -1, h, dash);          // left, from its bottom end
  if (brush && w > 2 && h > 2) {
    int64_t c0 = X + 1, c1 = X + w - 1, r0 = Y + 1, r1 = Y + h - 1;
    Plotter::cut(c0, c1, bitmap->width);
    Plotter::cut(r0, r1, bitmap->height);
    if (c0 < c1 && r0 < r1) {
      const KX_RECT inside{int32_t(c0), int32_t(r0), int32_t(c1), int32_t(r1)};
      graphic_fill_bitmap(bitmap, convert_color_to_bitmap_color(bitmap, brush->color), &inside);
    }
  }
  return 0;
}

int graphic_fill_bitmap(KX_BITMAP* bitmap, uint32_t color, const KX_RECT* rect) {
  if (!bitmap || !bitmap->buffer) return 0;
  KX_RECT r = rect ? *rect : KX_RECT{0, 0, bitmap->width, bitmap->height};
  r.left = std::max(r.left, 0);
  r.top = std::max(r.top, 0);
  r.right = std::min(r.right, bitmap->width);
  r.bottom = std::min(r.bottom, bitmap->height);
  if (r.right < r.left || r.bottom < r.top) return -1;
  const uint8_t b0 = uint8_t(color);
  const bool same_bytes = color == b0 * 0x01010101u;
  const size_t count = size_t(r.right - r.left);
  for (int y = r.top; y < r.bottom; ++y) {
    uint8_t* row = bitmap->buffer + int64_t(y) * bitmap->pitch + int64_t(r.left) * 4;
    if (same_bytes) {
      std::memset(row, b0, count * 4);
    } else {
      for (size_t i = 0; i < count; ++i) std::memcpy(row + i * 4, &color, 4);
    }
  }
  return 0;
}

int graphic_draw_single_line_text(KX_BITMAP* bitmap, TEXTENV* env, const char* text, int length, const KX_RECT* rect) {
  return draw_text_single_line(bitmap, env, text, length, rect);
}

int graphic_draw_multi_line_text(KX_BITMAP* bitmap, TEXTENV* env, const char* text, int length, const KX_RECT* rect) {
  return draw_text_multi_line(bitmap, env, text, length, rect);
}
