#pragma once
// Pens, brushes and the software primitives that draw with them straight
// into a bitmap. Coordinates are bitmap pixels; pixels outside are skipped.
#include <cstdint>

#include "toolkit/graphic/bitmap/bitmap.h"
#include "toolkit/graphic/geometry.h"

constexpr int32_t KX_PEN_SOLID = 257;
constexpr int32_t KX_PEN_DASH = 258;  // every other pixel; any other style draws solid

struct KX_PEN {
  uint32_t color;  // 0xAARRGGBB
  int32_t style;
  int32_t width;   // pixels
};

struct KX_BRUSH {
  uint32_t color;
  int32_t style;  // kept, not used by the primitives
  void* pattern;  // kept as given
};

KX_PEN* create_pen(uint32_t color, int width, int style);
void destroy_pen(KX_PEN* pen);
// Getters return 0xFFFFFFFF (-1) for a null pen or brush.
uint32_t get_pen_color(const KX_PEN* pen);
int get_pen_width(const KX_PEN* pen);
int get_pen_style(const KX_PEN* pen);
KX_PEN* set_pen_color(KX_PEN* pen, uint32_t color);

KX_BRUSH* create_brush(uint32_t color, int style, void* pattern);
void destroy_brush(KX_BRUSH* brush);
uint32_t get_brush_color(const KX_BRUSH* brush);
KX_BRUSH* set_brush_color(KX_BRUSH* brush, uint32_t color);

// The end point is never drawn. Vertical lines draw only downward and grow to
// the right with the pen width, horizontal ones only rightward and grow
// downward; any other line is one pixel wide (Bresenham).
int graphic_draw_line(KX_BITMAP* bitmap, const KX_PEN* pen, int x1, int y1, int x2, int y2);
// A one-pixel outline on the rectangle's border and, with a brush, its
// interior. When twice the pen width reaches the width or the height, the
// diagonal line from (x, y) to (x + width, y + height) is drawn instead.
int graphic_draw_rectangle(KX_BITMAP* bitmap, const KX_BRUSH* brush, const KX_PEN* pen, int x, int y, int width,
                           int height);
// The same two with 64-bit coordinates, for callers that shift int32
// coordinates by an origin (canvases).
int graphic_draw_line_wide(KX_BITMAP* bitmap, const KX_PEN* pen, int64_t x1, int64_t y1, int64_t x2, int64_t y2);
int graphic_draw_rectangle_wide(KX_BITMAP* bitmap, const KX_BRUSH* brush, const KX_PEN* pen, int64_t x, int64_t y,
                                int64_t width, int64_t height);
// Stores the colour word, unconverted, in every pixel of the rectangle cut to
// the bitmap; a null rectangle is the whole bitmap.
int graphic_fill_bitmap(KX_BITMAP* bitmap, uint32_t color, const KX_RECT* rect);

struct TEXTENV;
// UTF-8 text into a bitmap rectangle in pixels, through the text engine.
int graphic_draw_single_line_text(KX_BITMAP* bitmap, TEXTENV* env, const char* text, int length, const KX_RECT* rect);
int graphic_draw_multi_line_text(KX_BITMAP* bitmap, TEXTENV* env, const char* text, int length, const KX_RECT* rect);
