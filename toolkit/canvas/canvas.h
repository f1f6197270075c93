#pragma once
// A canvas is a bitmap placed at an origin in a coordinate space, with access
// rights. Rectangles given to the blend and fill calls are logical points,
// multiplied by the display scale; line and rectangle calls take device
// pixels. Coordinates may be any int32: everything is cut to the bitmaps.
#include <cstdint>

#include "toolkit/graphic/bitmap/bitmap.h"
#include "toolkit/graphic/blend.h"
#include "toolkit/graphic/geometry.h"
#include "toolkit/graphic/pen_brush.h"

constexpr int32_t CANVAS_KIND_CUSTOM = 0;
constexpr int32_t CANVAS_KIND_FILE = 3;

constexpr int32_t CANVAS_ACCESS_READ = 1;   // may be a blend source
constexpr int32_t CANVAS_ACCESS_WRITE = 2;  // may be drawn on

struct CANVAS {
  int32_t origin_x;  // device pixels
  int32_t origin_y;
  KX_BITMAP* bitmap;  // owned; a view of the parent's pixels for a clipped canvas; null when empty
  int32_t kind;
  int32_t access;
};

CANVAS* create_custom_canvas(const KX_SIZE* size, int depth, int access);
// BMP, PNG or JPEG; the second argument is not consulted.
CANVAS* create_canvas_from_file(const char* path, int reserved, int access);
// Draws refused since the last clear because a canvas holding a picture
// lacked the read (source) or write (target) permission the draw needs.
int32_t canvas_refused_draws();
void canvas_clear_refused_draws();
int destroy_canvas(CANVAS* canvas);
// The part of the canvas inside rect (device pixels, canvas coordinates), as
// a view of its pixels that must be destroyed before the canvas. With
// keep_position 0 the new canvas's (0, 0) is rect's top-left.
CANVAS* clip_canvas(const CANVAS* canvas, const KX_RECT* rect, int keep_position);
CANVAS* stretch_canvas(const CANVAS* canvas, int width, int height);
int resize_canvas(CANVAS* canvas, const KX_SIZE* size);

int get_canvas_rect(const CANVAS* canvas, KX_RECT* rect);
int get_canvas_size(const CANVAS* canvas, KX_SIZE* size);
KX_BITMAP* get_canvas_bitmap(const CANVAS* canvas);
int get_canvas_depth(const CANVAS* canvas);
int is_canvas_empty(const CANVAS* canvas);

// Drawing: 0 when done (also when nothing overlaps), 1 when refused (no
// canvas or bitmap, a source that may not be read, a target that may not be
// written). The two requests are aligned at their top-left corners and only
// their common part is drawn, never scaled. Null rectangles mean the whole
// canvas.
int blend_canvas(CANVAS* dst, const CANVAS* src, const KX_RECT* dst_rect, const KX_RECT* src_rect, int alpha,
                 int mode);
int blend_canvas_ex(CANVAS* dst, const CANVAS* src, const KX_RECT* dst_rect, const KX_RECT* src_rect, int alpha,
                    int mode, int with_alpha, const BLEND_MASK* mask_info);
// scale 0: the rectangles are device pixels.
int inner_blend_canvas_ex(CANVAS* dst, const CANVAS* src, const KX_RECT* dst_rect, const KX_RECT* src_rect,
                          int alpha, int mode, int with_alpha, const BLEND_MASK* mask_info, int scale);
int blend_bitmap_to_canvas(CANVAS* dst, const KX_BITMAP* bitmap, const KX_RECT* dst_rect, const KX_RECT* src_rect,
                           int alpha, int mode);
int inner_blend_bitmap_to_canvas(CANVAS* dst, const KX_BITMAP* bitmap, const KX_RECT* dst_rect,
                                 const KX_RECT* src_rect, int alpha, int mode, int scale);
// Tiles the source rectangle over the target rectangle from its top-left.
int blend_fill_canvas(CANVAS* dst, const CANVAS* src, const KX_RECT* dst_rect, const KX_RECT* src_rect, int alpha,
                      int mode);
int blend_fill_bitmap_to_canvas(CANVAS* dst, const KX_BITMAP* bitmap, const KX_RECT* dst_rect,
                                const KX_RECT* src_rect, int alpha, int mode);
int fill_canvas(CANVAS* canvas, uint32_t color, const KX_RECT* rect);
int draw_line(CANVAS* canvas, const KX_PEN* pen, int x1, int y1, int x2, int y2);
int draw_rectangle(CANVAS* canvas, const KX_BRUSH* brush, const KX_PEN* pen, int x, int y, int width, int height);

struct TEXTENV;
// UTF-8 text of `length` bytes (at least 1, else 1) in a logical rectangle;
// `reserved` is not consulted. The text engine's answer.
int draw_single_line_text(CANVAS* canvas, TEXTENV* env, const char* text, int length, const KX_RECT* rect,
                          int reserved = 0);
int draw_multi_line_text(CANVAS* canvas, TEXTENV* env, const char* text, int length, const KX_RECT* rect,
                         int reserved = 0);
