/*
 * Places bitmaps in a device-pixel coordinate space and draws pictures, fills, lines and text on
 * them. A blend checks permissions, describes the target and the source as a Side each, lines the
 * two requests up at their top-left corners, cuts them to what both bitmaps hold and hands
 * bitmap-relative rectangles to blend_bitmap_ex. Tiled fills run that same path once per tile.
 * Blend arithmetic stays in 64-bit Area values until the cut has brought it back into int32 range.
 * The display scale is read from the toolkit module at each call.
 */
#include "toolkit/canvas/canvas.h"

#include <algorithm>
#include <atomic>

#include "runtime/common/mempool.h"
#include "toolkit/eui/eui.h"
#include "toolkit/graphic/area.h"
#include "toolkit/graphic/image_loader.h"
#include "toolkit/graphic/zeroed.h"

namespace {

using Area = KX_AREA;

// One counter for the whole process. Relaxed order is enough because no other data is published
// through it.
std::atomic<int32_t> g_refused{0};

// A canvas that holds a picture but lacks the permission asked for is a
// caller's mistake that would otherwise leave the screen silently blank:
// such refusals are counted for tests and journeys to find.
bool permitted(const CANVAS* c, int32_t need) {
  // A null or empty canvas is refused without being counted; only a canvas with a picture reaches
  // the counter.
  if (!c || !c->bitmap) return false;
  if (c->access & need) return true;
  g_refused.fetch_add(1, std::memory_order_relaxed);
  return false;
}

bool can_read(const CANVAS* c) { return permitted(c, CANVAS_ACCESS_READ); }
bool can_write(const CANVAS* c) { return permitted(c, CANVAS_ACCESS_WRITE); }

// The origin is widened before the addition: origin 2147483000 plus width 1000 gives 2147484000,
// which int32 cannot hold. The bitmap is dereferenced, so callers must have ruled out an empty
// canvas first.
Area canvas_area(const CANVAS* c) {
  return {c->origin_x, c->origin_y, int64_t(c->origin_x) + c->bitmap->width, int64_t(c->origin_y) + c->bitmap->height};
}

// A requested rectangle: given ones are scaled when asked, a missing one is
// the whole of `whole`.
Area request(const KX_RECT* rect, const Area& whole, bool scale) {
  // The whole is already in device pixels, so it is returned unscaled even when scaling is asked
  // for.
  if (!rect) return whole;
  const Area a = Area::of(*rect);
  return scale ? a.scaled(get_display_x_scale(), get_display_y_scale()) : a;
}

// One side of a blend: the bitmap, where its (0, 0) lies, and the request.
struct Side {
  const KX_BITMAP* bitmap;
  int64_t origin_x, origin_y;
  Area whole;    // what the side covers in its coordinate space
  Area request;  // what the caller asked for
};

// The part of both requests that both sides hold, in request coordinates
// (each request's top-left at (0, 0)).
Area common_part(const Side& d, const Side& s) {
  // With a 100x100 target at (0, 0), a target request {90, 0, 190, 100} and a whole 50x50 source,
  // the source holds {0, 0, 50, 50}, the target {0, 0, 10, 100}, and the common part is {0, 0, 10,
  // 50}.
  const Area sd = (s.whole & s.request).shifted(-s.request.left, -s.request.top);
  const Area dd = (d.whole & d.request).shifted(-d.request.left, -d.request.top);
  return sd & dd;
}

int blend_part(KX_BITMAP* dst, const Side& d, const Side& s, const Area& o, int alpha, int mode, int with_alpha,
               const BLEND_MASK* mask) {
  // Adding the request's corner and taking off the origin turns request coordinates into bitmap
  // pixels. The part must be non-empty and lie inside common_part's result; then both rectangles
  // fall inside their bitmaps and narrow to int32 without loss.
  const KX_RECT dr = o.shifted(d.request.left - d.origin_x, d.request.top - d.origin_y).rect();
  const KX_RECT sr = o.shifted(s.request.left - s.origin_x, s.request.top - s.origin_y).rect();
  return blend_bitmap_ex(dst, s.bitmap, &dr, &sr, alpha, mode, with_alpha, mask);
}

// Mode 7 through a mask: the mask's area is blended through it, the four
// bands around it without.
int blend_masked(KX_BITMAP* dst, const Side& d, const Side& s, const Area& o, int alpha, int with_alpha,
                 const BLEND_MASK& info) {
  const KX_MASK* mask = info.mask;
  // The mask's top-left is given in the source's coordinate space, the same one as the source
  // request; without a position it is (0, 0).
  const int64_t px = info.position ? info.position->x : 0, py = info.position ? info.position->y : 0;
  Area m{px, py, px + mask->width, py + mask->height};
  // The optional rectangle counts in mask pixels, so it moves by the mask's position before it
  // narrows the area.
  if (info.rect) m = m & Area::of(*info.rect).shifted(px, py);
  m = m.shifted(-s.request.left, -s.request.top) & o;
  // Where the mask misses the drawn part, everything is blended as if no mask had been given.
  if (m.empty()) return blend_part(dst, d, s, o, alpha, BLEND_MODE_SRC_ALPHA, with_alpha, nullptr);

  // For o = {0, 0, 100, 100} and m = {20, 30, 60, 70} the bands are {0, 0, 100, 30}, {0, 30, 20,
  // 70}, {60, 30, 100, 70} and {0, 70, 100, 100}. They share no pixel with each other or with m;
  // an overlap would blend translucent pixels twice.
  const Area bands[] = {
      {o.left, o.top, o.right, m.top},
      {o.left, m.top, m.left, m.bottom},
      {m.right, m.top, o.right, m.bottom},
      {o.left, m.bottom, o.right, o.bottom},
  };
  // Results are OR-ed, so a failing band does not stop the rest, yet the call still returns
  // non-zero.
  int result = 0;
  for (const Area& band : bands)
    if (!band.empty()) result |= blend_part(dst, d, s, band, alpha, BLEND_MODE_SRC_ALPHA, with_alpha, nullptr);
  // The caller's record stays as it was: a copy carries M in mask pixels.
  KX_RECT in_mask = m.shifted(s.request.left - px, s.request.top - py).rect();
  BLEND_MASK part = info;
  // Points at a local, so the copied record must not outlive this call.
  part.rect = &in_mask;
  result |= blend_part(dst, d, s, m, alpha, BLEND_MODE_SRC_ALPHA, with_alpha, &part);
  return result;
}

int blend_sides(CANVAS* dst, const Side& s, const Area& dst_request, int alpha, int mode, int with_alpha,
                const BLEND_MASK* mask) {
  const Side d{dst->bitmap, dst->origin_x, dst->origin_y, canvas_area(dst), dst_request};
  const Area o = common_part(d, s);
  // Nothing in common counts as success, not as a refusal.
  if (o.empty()) return 0;
  // A mask is used only in this mode and only when it has pixels; otherwise the blend below runs
  // without it.
  if (mode == BLEND_MODE_SRC_ALPHA && mask && mask->mask && mask->mask->buffer)
    return blend_masked(dst->bitmap, d, s, o, alpha, with_alpha, *mask);
  return blend_part(dst->bitmap, d, s, o, alpha, mode, with_alpha, nullptr);
}

Side canvas_side(const CANVAS* src, const KX_RECT* src_rect, bool scale) {
  const Area whole = canvas_area(src);
  return {src->bitmap, src->origin_x, src->origin_y, whole, request(src_rect, whole, scale)};
}

// A bare bitmap has no origin, so its coordinate space starts at its own top-left pixel.
Side bitmap_side(const KX_BITMAP* src, const KX_RECT* src_rect, bool scale) {
  const Area whole{0, 0, src->width, src->height};
  return {src, 0, 0, whole, request(src_rect, whole, scale)};
}

// Tiles of the source request's size from the target request's top-left, cut
// at its right and bottom edges. Tiles that miss the canvas draw nothing, so
// only those that meet it are walked.
template <class BlendTile>
int tile(CANVAS* dst, const Area& d, const Area& s, BlendTile blend_tile) {
  const int64_t tw = s.width(), th = s.height();
  // Guards the divisions below against a zero tile size.
  if (tw <= 0 || th <= 0) return 0;
  const Area reach = d & canvas_area(dst);
  if (reach.empty()) return 0;
  // First tile rounds down, end rounds up. For a target request from 0 to 250, tiles 100 wide and
  // a canvas starting at 120, i0 is 1 and i1 is (250 + 99) / 100 = 3, so tiles 1 and 2 are walked.
  // The reach lies inside d, so no dividend is negative and the division truly rounds down.
  const int64_t i0 = (reach.left - d.left) / tw, i1 = (reach.right - d.left + tw - 1) / tw;
  const int64_t j0 = (reach.top - d.top) / th, j1 = (reach.bottom - d.top + th - 1) / th;
  for (int64_t j = j0; j < j1; ++j) {
    for (int64_t i = i0; i < i1; ++i) {
      const Area t{d.left + i * tw, d.top + j * th, std::min(d.left + (i + 1) * tw, d.right),
                   std::min(d.top + (j + 1) * th, d.bottom)};
      // The source piece shrinks with a cut edge tile: tile 2 above spans 200 to 250 and takes the
      // left 50 columns.
      const Area from{s.left, s.top, s.left + t.width(), s.top + t.height()};
      // The first failing tile ends the walk; tiles already drawn stay drawn.
      if (blend_tile(t, from) != 0) return 1;
    }
  }
  return 0;
}

// Takes over the bitmap only on success; on null the caller still owns it and must free it. The
// zeroed record puts the origin at (0, 0).
CANVAS* new_canvas(KX_BITMAP* bitmap, int32_t kind, int32_t access) {
  CANVAS* c = graphic_alloc_zeroed<CANVAS>();
  if (!c) return nullptr;
  c->bitmap = bitmap;
  c->kind = kind;
  c->access = access;
  return c;
}

}  // namespace

CANVAS* create_custom_canvas(const KX_SIZE* size, int depth, int access) {
  if (!size) return nullptr;
  KX_BITMAP* bitmap = create_bitmap(size->x, size->y, depth);
  if (!bitmap) return nullptr;
  CANVAS* c = new_canvas(bitmap, CANVAS_KIND_CUSTOM, access);
  // No canvas took the bitmap over, so it would leak here.
  if (!c) destroy_bitmap(bitmap);
  return c;
}

int32_t canvas_refused_draws() { return g_refused.load(std::memory_order_relaxed); }
void canvas_clear_refused_draws() { g_refused.store(0, std::memory_order_relaxed); }

CANVAS* create_canvas_from_file(const char* path, int, int access) {
  KX_BITMAP* bitmap = create_bitmap_from_file(path);
  if (!bitmap) return nullptr;
  CANVAS* c = new_canvas(bitmap, CANVAS_KIND_FILE, access);
  if (!c) destroy_bitmap(bitmap);
  return c;
}

// Frees the bitmap along with the record, so pointers from get_canvas_bitmap die with the canvas.
int destroy_canvas(CANVAS* canvas) {
  if (!canvas) return 0;
  if (canvas->bitmap) destroy_bitmap(canvas->bitmap);
  kx_free(canvas);
  return 0;
}

// Null means bad arguments or a failed step. A parent without a picture, or a rectangle that
// misses it, gives an empty canvas instead, which the caller must still destroy.
CANVAS* clip_canvas(const CANVAS* canvas, const KX_RECT* rect, int keep_position) {
  if (!canvas || !rect) return nullptr;
  CANVAS* c = new_canvas(nullptr, canvas->kind, canvas->access);
  if (!c || !canvas->bitmap) return c;
  const Area r = canvas_area(canvas), q = Area::of(*rect);
  const Area k = r & q;
  if (k.empty()) return c;
  // clip_bitmap counts from the bitmap's first pixel, so the parent's origin is taken off.
  const KX_RECT in_parent = k.shifted(-canvas->origin_x, -canvas->origin_y).rect();
  c->bitmap = clip_bitmap(canvas->bitmap, &in_parent);
  if (!c->bitmap) {
    kx_free(c);
    return nullptr;
  }
  // K's top-left lies inside Q, so it is an int32; the distance from Q's
  // top-left to the parent's may not be, and such a canvas is not made.
  const int64_t ox = keep_position ? k.left : std::max<int64_t>(r.left - q.left, 0);
  // For a parent covering {0, 0, 100, 100} and rect {-20, 10, 50, 60}, the kept part is {0, 10,
  // 50, 60}. With keep_position its origin is (0, 10); without it the origin is (20, 0), since the
  // picture starts 20 pixels right of the rectangle's corner.
  const int64_t oy = keep_position ? k.top : std::max<int64_t>(r.top - q.top, 0);
  if (ox > INT32_MAX || oy > INT32_MAX) {
    // The view exists by now, so the full destroy is needed here, not just kx_free.
    destroy_canvas(c);
    return nullptr;
  }
  c->origin_x = int32_t(ox);
  c->origin_y = int32_t(oy);
  return c;
}

// Kind and access carry over, but the origin does not: the stretched copy starts at (0, 0).
CANVAS* stretch_canvas(const CANVAS* canvas, int width, int height) {
  if (!canvas || !canvas->bitmap) return nullptr;
  KX_BITMAP* bitmap = stretch_bitmap(canvas->bitmap, width, height);
  if (!bitmap) return nullptr;
  CANVAS* c = new_canvas(bitmap, canvas->kind, canvas->access);
  if (!c) destroy_bitmap(bitmap);
  return c;
}

int resize_canvas(CANVAS* canvas, const KX_SIZE* size) {
  if (!canvas) return 1;
  return resize_bitmap(canvas->bitmap, size);
}

// Returns 0 in every case. An empty canvas reports right and bottom one less than its origin,
// which matches the size of -1 by -1 from get_canvas_size.
int get_canvas_rect(const CANVAS* canvas, KX_RECT* rect) {
  if (!canvas || !rect) return 0;
  if (!canvas->bitmap) {
    *rect = {canvas->origin_x, canvas->origin_y, canvas->origin_x - 1, canvas->origin_y - 1};
    return 0;
  }
  // The right and bottom edges are int32 fields: an area past INT32_MAX
  // reports its edge there.
  const Area a = canvas_area(canvas);
  *rect = {canvas->origin_x, canvas->origin_y, int32_t(std::min<int64_t>(a.right, INT32_MAX)),
           int32_t(std::min<int64_t>(a.bottom, INT32_MAX))};
  return 0;
}

int get_canvas_size(const CANVAS* canvas, KX_SIZE* size) {
  if (!canvas || !size) return 0;
  *size = canvas->bitmap ? KX_SIZE{canvas->bitmap->width, canvas->bitmap->height} : KX_SIZE{-1, -1};
  return 0;
}

KX_BITMAP* get_canvas_bitmap(const CANVAS* canvas) { return canvas ? canvas->bitmap : nullptr; }

int get_canvas_depth(const CANVAS* canvas) {
  if (!canvas || !canvas->bitmap) return -1;
  return get_bitmap_depth(canvas->bitmap);
}

int is_canvas_empty(const CANVAS* canvas) { return canvas && canvas->bitmap ? 0 : 1; }

int blend_canvas(CANVAS* dst, const CANVAS* src, const KX_RECT* dst_rect, const KX_RECT* src_rect, int alpha,
                 int mode) {
  // The target is checked first and the test stops there, so one call adds at most one refusal to
  // the count.
  if (!can_write(dst) || !can_read(src)) return 1;
  return blend_sides(dst, canvas_side(src, src_rect, true), request(dst_rect, canvas_area(dst), true), alpha, mode, 0,
                     nullptr);
}

int blend_canvas_ex(CANVAS* dst, const CANVAS* src, const KX_RECT* dst_rect, const KX_RECT* src_rect, int alpha,
                    int mode, int with_alpha, const BLEND_MASK* mask_info) {
  return inner_blend_canvas_ex(dst, src, dst_rect, src_rect, alpha, mode, with_alpha, mask_info, 1);
}

int inner_blend_canvas_ex(CANVAS* dst, const CANVAS* src, const KX_RECT* dst_rect, const KX_RECT* src_rect,
                          int alpha, int mode, int with_alpha, const BLEND_MASK* mask_info, int scale) {
  if (!can_write(dst) || !can_read(src)) return 1;
  return blend_sides(dst, canvas_side(src, src_rect, scale != 0), request(dst_rect, canvas_area(dst), scale != 0),
                     alpha, mode, with_alpha, mask_info);
}

int blend_bitmap_to_canvas(CANVAS* dst, const KX_BITMAP* bitmap, const KX_RECT* dst_rect, const KX_RECT* src_rect,
                           int alpha, int mode) {
  return inner_blend_bitmap_to_canvas(dst, bitmap, dst_rect, src_rect, alpha, mode, 1);
}

int inner_blend_bitmap_to_canvas(CANVAS* dst, const KX_BITMAP* bitmap, const KX_RECT* dst_rect,
                                 const KX_RECT* src_rect, int alpha, int mode, int scale) {
  // A bare bitmap has no access rights, so only its presence and its buffer are checked.
  if (!can_write(dst) || !bitmap || !bitmap->buffer) return 1;
  return blend_sides(dst, bitmap_side(bitmap, src_rect, scale != 0), request(dst_rect, canvas_area(dst), scale != 0),
                     alpha, mode, 0, nullptr);
}

int blend_fill_canvas(CANVAS* dst, const CANVAS* src, const KX_RECT* dst_rect, const KX_RECT* src_rect, int alpha,
                      int mode) {
  if (!can_write(dst) || !can_read(src)) return 1;
  const Area d = request(dst_rect, canvas_area(dst), true);
  // The tile step is the requested size, not the part the source can fill: a 100-wide request on a
  // 60-wide source leaves 40 columns of each full tile untouched.
  const Area s = request(src_rect, canvas_area(src), true);
  const Area whole = canvas_area(src);
  return tile(dst, d, s, [&](const Area& t, const Area& from) {
    const Side side{src->bitmap, src->origin_x, src->origin_y, whole, from};
    // Canvas tiles pass with_alpha 1, while the bitmap version below passes 0. Each tile is cut to
    // the target and the source again inside blend_sides.
    return blend_sides(dst, side, t, alpha, mode, 1, nullptr);
  });
}

int blend_fill_bitmap_to_canvas(CANVAS* dst, const KX_BITMAP* bitmap, const KX_RECT* dst_rect,
                                const KX_RECT* src_rect, int alpha, int mode) {
  if (!can_write(dst) || !bitmap || !bitmap->buffer) return 1;
  const Area d = request(dst_rect, canvas_area(dst), true);
  const Area s = request(src_rect, Area{0, 0, bitmap->width, bitmap->height}, true);
  const Area whole{0, 0, bitmap->width, bitmap->height};
  return tile(dst, d, s, [&](const Area& t, const Area& from) {
    const Side side{bitmap, 0, 0, whole, from};
    return blend_sides(dst, side, t, alpha, mode, 0, nullptr);
  });
}

// Unlike the blends, a null rectangle is refused here. With scale 2 and origin (5, 0), {10, 10,
// 20, 20} becomes {20, 20, 40, 40} and then {15, 20, 35, 40} in bitmap pixels, before the cut to
// the bitmap.
int fill_canvas(CANVAS* canvas, uint32_t color, const KX_RECT* rect) {
  if (!can_write(canvas) || !rect) return 1;
  const Area a = Area::of(*rect)
                     .scaled(get_display_x_scale(), get_display_y_scale())
                     .shifted(-int64_t(canvas->origin_x), -int64_t(canvas->origin_y)) &
                 Area{0, 0, canvas->bitmap->width, canvas->bitmap->height};
  if (a.empty()) return 0;
  const KX_RECT r = a.rect();
  graphic_fill_bitmap(canvas->bitmap, color, &r);
  return 0;
}

int draw_line(CANVAS* canvas, const KX_PEN* pen, int x1, int y1, int x2, int y2) {
  if (!can_write(canvas)) return 1;
  // Held as int64 so that taking the origin off any int32 coordinate cannot overflow.
  const int64_t ox = canvas->origin_x, oy = canvas->origin_y;
  return graphic_draw_line_wide(canvas->bitmap, pen, x1 - ox, y1 - oy, x2 - ox, y2 - oy);
}

int draw_rectangle(CANVAS* canvas, const KX_BRUSH* brush, const KX_PEN* pen, int x, int y, int width, int height) {
  if (!can_write(canvas)) return 1;
  return graphic_draw_rectangle_wide(canvas->bitmap, brush, pen, x - int64_t(canvas->origin_x),
                                     y - int64_t(canvas->origin_y), width, height);
}

namespace {

// Scaled first, then shifted by minus the origin, as fill_canvas does.
bool text_rect(const CANVAS* canvas, const KX_RECT* rect, KX_RECT* out) {
  // Carries the write check for both text calls, and leaves the output unset when it returns
  // false. The rectangle is not cut to the bitmap, as fill_canvas would do.
  if (!can_write(canvas) || !rect) return false;
  *out = Area::of(*rect)
             .scaled(get_display_x_scale(), get_display_y_scale())
             .shifted(-int64_t(canvas->origin_x), -int64_t(canvas->origin_y))
             .rect();
  return true;
}

}  // namespace

int draw_single_line_text(CANVAS* canvas, TEXTENV* env, const char* text, int length, const KX_RECT* rect, int) {
  KX_RECT r;
  // Text and length are tested first, so a call without text never counts as a refused draw.
  if (!text || length < 1 || !text_rect(canvas, rect, &r)) return 1;
  return graphic_draw_single_line_text(canvas->bitmap, env, text, length, &r);
}

int draw_multi_line_text(CANVAS* canvas, TEXTENV* env, const char* text, int length, const KX_RECT* rect, int) {
  KX_RECT r;
  if (!text || length < 1 || !text_rect(canvas, rect, &r)) return 1;
  return graphic_draw_multi_line_text(canvas->bitmap, env, text, length, &r);
}
