/*
 * Draws resizable backgrounds by copying the fixed parts of a picture one to one and stretching
 * the parts between them. A texture comes either from one image, whose marker lines are found once
 * at creation and kept as cuts, or from up to nine separate images added by index. The two entry
 * points that take a texture turn their target into bitmap pixels and go through render, which
 * picks the layout by kind and style; the layouts end in put for fixed parts and stretch for the
 * rest. Positions are 64-bit until a piece has been cut to the destination, so targets may lie
 * partly or wholly outside it. The stretch tables live in the source bitmap, so drawing can change
 * the image it reads.
 */
#include "toolkit/graphic/texture.h"

#include <cstring>
#include <vector>

#include "runtime/common/mempool.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/eui/eui.h"
#include "toolkit/graphic/area.h"
#include "toolkit/graphic/blend.h"
#include "toolkit/graphic/image_loader.h"
#include "toolkit/graphic/pen_brush.h"
#include "toolkit/graphic/zeroed.h"
#include "toolkit/widget/widget.h"

namespace {

using Area = KX_AREA;

// Targets wider or taller than this are stretched without the cached tables,
// which would cost memory in proportion to the whole target.
constexpr int64_t kTableLimit = 16384;

// A missing piece measures 0, which lets the layouts for separate pieces do their sums without
// testing for null; bounds below has no such test and needs a bitmap.
int64_t width_of(const KX_BITMAP* b) { return b ? b->width : 0; }
int64_t height_of(const KX_BITMAP* b) { return b ? b->height : 0; }
Area bounds(const KX_BITMAP* b) { return {0, 0, b->width, b->height}; }

// The source from (sx, sy) one to one into the target; the target is cut to
// the destination (and to the source), the source offset following the cut.
void put(KX_BITMAP* dst, const KX_BITMAP* src, const Area& target, int64_t sx, int64_t sy, int mode) {
  if (!src) return;
  // The visible target is moved into source coordinates and cut there again. With target.left -10
  // and sx 5 the shift is 15, so destination column 0 reads source column 15.
  const Area from = (target & bounds(dst)).shifted(sx - target.left, sy - target.top) & bounds(src);
  if (from.empty()) return;
  // Shifting back by the same amounts gives both rectangles the same size, so the blend does no
  // scaling.
  const KX_RECT dr = from.shifted(target.left - sx, target.top - sy).rect(), sr = from.rect();
  blend_bitmap(dst, src, &dr, &sr, 255, mode);
}

// Source position of target position i of n, from a source of `span`: the
// mapping of the bitmap stretch.
int64_t nearest(int64_t span, int64_t i, int64_t n) { return int64_t(uint64_t(span) * uint64_t(i) / uint64_t(n)); }

// The whole source stretched to the target's full size, of which only the
// part inside the destination is made and blended. Target rows that take the
// same source row are blended at once from one stretched row.
void stretch(KX_BITMAP* dst, KX_BITMAP* src, const Area& target, int mode) {
  if (!src || !src->buffer || target.empty()) return;
  const Area v = target & bounds(dst);
  if (v.empty()) return;
  // Scaling uses the full target size, not the visible part; otherwise a target half outside the
  // bitmap would show its picture squeezed.
  const int64_t fw = target.width(), fh = target.height();
  // When the tables are too large or cannot be prepared, each position is computed by nearest
  // instead, so a failure here costs time but not the drawing.
  const bool tables = fw <= kTableLimit && fh <= kTableLimit && prepare_stretch_tables(src, int(fw), int(fh)) == 0;
  auto source_row = [&](int64_t y) -> const uint8_t* {
    const int64_t j = y - target.top;
    // The row is returned as an address, so two target rows share a source row exactly when their
    // pointers are equal.
    return tables ? src->y_table[j] : src->buffer + nearest(src->height, j, fh) * src->pitch;
  };
  const int vw = int(v.width()), vh = int(v.height());
  // Pixels are written four bytes apart below, so the row is filled as 32-bit words although 24 is
  // asked for.
  KX_BITMAP* row = create_bitmap(vw, 1, 24);
  if (!row) return;
  // Every row of the run view is the one stretched row.
  KX_BITMAP* run = create_bitmap_bind(vw, vh, 0, row->buffer);
  if (!run) {
    destroy_bitmap(row);
    return;
  }
  // The stretched row holds raw copies of source pixels, so it must carry the source's alpha flag
  // and colour type for the blend to read them the same way.
  run->has_alpha = src->has_alpha;
  run->color_type = src->color_type;
  for (int64_t y = v.top; y < v.bottom;) {
    const uint8_t* from = source_row(y);
    // Source rows never go backwards as y grows, so equal ones are neighbours. A source 2 rows
    // high stretched to 6 gives target rows 0 to 2 and 3 to 5, hence two blends instead of six.
    int64_t end = y + 1;
    while (end < v.bottom && source_row(end) == from) ++end;
    uint8_t* to = row->buffer;
    for (int64_t i = v.left - target.left; i < v.right - target.left; ++i, to += 4) {
      // Both branches give a byte offset into the source row, not a pixel index; hence the factor
      // 4 in the second.
      const int64_t offset = tables ? src->x_table[i] : nearest(src->width, i, fw) * 4;
      std::memcpy(to, from + offset, 4);
    }
    const KX_RECT dr{int32_t(v.left), int32_t(y), int32_t(v.right), int32_t(end)}, sr{0, 0, vw, int32_t(end - y)};
    blend_bitmap(dst, run, &dr, &sr, 255, mode);
    y = end;
  }
  // The run view points into the row's buffer, so it goes before the row.
  destroy_bitmap(run);
  destroy_bitmap(row);
}

// A part of an image stretched: through a view that lives for this call.
void stretch_part(KX_BITMAP* dst, const KX_BITMAP* image, const Area& part, const Area& target, int mode) {
  if (part.empty() || target.empty() || (target & bounds(dst)).empty()) return;
  // A part reaching outside the image is refused rather than cut, because a smaller part stretched
  // to the same target would change the scale.
  if ((part & bounds(image)).width() != part.width() || (part & bounds(image)).height() != part.height()) return;
  const KX_RECT r = part.rect();
  KX_BITMAP* view = clip_bitmap(image, &r);
  if (!view) return;
  stretch(dst, view, target, mode);
  destroy_bitmap(view);
}

// Draws part p of the image across t, with c0 and c1 as marker columns in image coordinates, not
// relative to p. The markers themselves are left out: columns before c0 and after c1 are copied,
// those strictly between are stretched. An image 30 wide with cuts 10 and 20 on a target 100 wide
// gives 10 fixed columns left, 9 right, and columns 11 to 19 stretched over the 81 between. The
// height is that of p; t.bottom is not used.
void three_h_single(KX_BITMAP* dst, const KX_BITMAP* image, const Area& t, const Area& p, int64_t c0, int64_t c1,
                    int mode) {
  const int64_t left = c0 - p.left, right = p.right - c1 - 1, h = p.height();
  // Nothing is drawn unless the middle gets at least two pixels; in the example above the target
  // has to be 21 wide or more.
  if (t.width() <= left + right + 1) return;
  put(dst, image, {t.left, t.top, t.left + left, t.top + h}, p.left, p.top, mode);
  stretch_part(dst, image, {c0 + 1, p.top, c1, p.bottom}, {t.left + left, t.top, t.right - right, t.top + h}, mode);
  put(dst, image, {t.right - right, t.top, t.right, t.top + h}, c1 + 1, p.top, mode);
}

// The same as three_h_single turned by a quarter: c0 and c1 are marker rows, the width is that of
// p, and t.right is not used.
void three_v_single(KX_BITMAP* dst, const KX_BITMAP* image, const Area& t, const Area& p, int64_t c0, int64_t c1,
                    int mode) {
  const int64_t top = c0 - p.top, bottom = p.bottom - c1 - 1, w = p.width();
  if (t.height() <= top + bottom + 1) return;
  put(dst, image, {t.left, t.top, t.left + w, t.top + top}, p.left, p.top, mode);
  stretch_part(dst, image, {p.left, c0 + 1, p.right, c1}, {t.left, t.top + top, t.left + w, t.bottom - bottom}, mode);
  put(dst, image, {t.left, t.bottom - bottom, t.left + w, t.bottom}, p.left, c1 + 1, mode);
}

// Missing pieces count as size 0 and are not drawn.
void three_h_multiple(KX_BITMAP* dst, KX_BITMAP* s, KX_BITMAP* m, KX_BITMAP* e, const Area& t, int mode) {
  const int64_t sw = width_of(s), ew = width_of(e);
  // A target exactly as wide as the two ends passes; the middle is then empty and stretch returns
  // at once.
  if (t.width() < sw + ew) return;
  put(dst, s, {t.left, t.top, t.left + sw, t.top + height_of(s)}, 0, 0, mode);
  // Each piece keeps its own height, so pieces of unequal height line up at the top and t.bottom
  // has no effect.
  stretch(dst, m, {t.left + sw, t.top, t.right - ew, t.top + height_of(m)}, mode);
  put(dst, e, {t.right - ew, t.top, t.right, t.top + height_of(e)}, 0, 0, mode);
}

// Here the pieces keep their own widths and line up at the left; only the middle one changes its
// height.
void three_v_multiple(KX_BITMAP* dst, KX_BITMAP* s, KX_BITMAP* m, KX_BITMAP* e, const Area& t, int mode) {
  const int64_t sh = height_of(s), eh = height_of(e);
  if (t.height() < sh + eh) return;
  put(dst, s, {t.left, t.top, t.left + width_of(s), t.top + sh}, 0, 0, mode);
  stretch(dst, m, {t.left, t.top + sh, t.left + width_of(m), t.bottom - eh}, mode);
  put(dst, e, {t.left, t.bottom - eh, t.left + width_of(e), t.bottom}, 0, 0, mode);
}

// Where the two halves of a 5-grid meet: the room beyond the fixed parts is
// shared in proportion to the two stretched parts. With both of those empty
// (missing pieces) nothing is shared.
int64_t split(int64_t start, int64_t fixed_before, int64_t first, int64_t second, int64_t room) {
  if (first + second <= 0) return start + fixed_before;
  // With stretched parts of 10 and 30 and a room of 80, the first half gets 20 extra and the
  // remainder falls to the second. The division rounds down, and the second half takes up the
  // difference because it runs to the target's far edge.
  return start + fixed_before + first * room / (first + second);
}

void render_marked(KX_BITMAP* dst, const TEXTURE* tx, const Area& t, int mode) {
  KX_BITMAP* img = tx->pieces[0];
  if (!img) return;
  const Area i = bounds(img);
  const int32_t* cc = tx->column_cuts;
  const int32_t* rc = tx->row_cuts;
  switch (tx->style) {
    case TEXTURE_STYLE_3GRID_H: three_h_single(dst, img, t, i, cc[0], cc[1], mode); break;
    case TEXTURE_STYLE_3GRID_V: three_v_single(dst, img, t, i, rc[0], rc[1], mode); break;
    case TEXTURE_STYLE_5GRID_H: {
      const int64_t c0 = cc[0], c1 = cc[1], c2 = cc[2], c3 = cc[3];
      // The fixed width, with one marker column counted for each half. For a width of 100 and cuts
      // 20, 40, 60 and 80 it is 60, so a target 200 wide leaves a room of 140.
      const int64_t e = c0 + c2 + i.width() - c1 - c3;
      if (e >= t.width()) return;
      // In that example x is 20 + 20 + 20 * 140 / 40 = 110 from the left edge, and each stretched
      // part ends up 71 pixels wide.
      const int64_t x = split(t.left, (c0 - i.left) + (c2 - c1), c1 - c0, c3 - c2, t.width() - e);
      three_h_single(dst, img, {t.left, t.top, x, t.top + i.height()}, {i.left, i.top, c2, i.bottom}, c0, c1, mode);
      // The second half begins on marker c2 itself, so its left fixed part is 0 wide and the
      // stretched part starts at c2 + 1.
      three_h_single(dst, img, {x, t.top, t.right, t.top + i.height()}, {c2, i.top, i.right, i.bottom}, c2, c3, mode);
      break;
    }
    case TEXTURE_STYLE_5GRID_V: {
      const int64_t r0 = rc[0], r1 = rc[1], r2 = rc[2], r3 = rc[3];
      // The same sums as for the horizontal 5-grid, with rows for columns and the image width
      // kept.
      const int64_t e = r0 + r2 + i.height() - r1 - r3;
      if (e >= t.height()) return;
      const int64_t y = split(t.top, (r0 - i.top) + (r2 - r1), r1 - r0, r3 - r2, t.height() - e);
      three_v_single(dst, img, {t.left, t.top, t.left + i.width(), y}, {i.left, i.top, i.right, r2}, r0, r1, mode);
      three_v_single(dst, img, {t.left, y, t.left + i.width(), t.bottom}, {i.left, r2, i.right, i.bottom}, r2, r3, mode);
      break;
    }
    case TEXTURE_STYLE_9GRID: {
      const int64_t c0 = cc[0], c1 = cc[1], r0 = rc[0], r1 = rc[1];
      // These are the limits of the single 3-grids, tested for both directions up front, so a
      // target too small in one direction gets no cells at all instead of some of them.
      if (i.width() + c0 - c1 >= t.width() || i.height() + r0 - r1 >= t.height()) return;
      const int64_t top = r0 - i.top, bottom = i.bottom - r1 - 1, left = c0 - i.left, right = i.right - c1 - 1;
      three_h_single(dst, img, {t.left, t.top, t.right, t.top + top}, {i.left, i.top, i.right, r0}, c0, c1, mode);
      three_h_single(dst, img, {t.left, t.bottom - bottom, t.right, t.bottom}, {i.left, r1 + 1, i.right, i.bottom},
                     c0, c1, mode);
      // The side parts run from marker r0 through marker r1, which makes their fixed ends 0 high:
      // only the rows between the markers are drawn, stretched to the height left over.
      three_v_single(dst, img, {t.left, t.top + top, t.left + left, t.bottom - bottom}, {i.left, r0, c0, r1 + 1}, r0,
                     r1, mode);
      three_v_single(dst, img, {t.right - right, t.top + top, t.right, t.bottom - bottom},
                     {c1 + 1, r0, i.right, r1 + 1}, r0, r1, mode);
      stretch_part(dst, img, {c0 + 1, r0 + 1, c1, r1},
                   {t.left + left, t.top + top, t.right - right, t.bottom - bottom}, mode);
      break;
    }
    default: break;
  }
}

// Lays out separate images by index: 0 to 2 for a 3-grid, 0 to 4 for a 5-grid in order along the
// axis, and 0 to 8 row by row for the nine cells.
void render_pieces(KX_BITMAP* dst, const TEXTURE* tx, const Area& t, int mode) {
  KX_BITMAP* const* p = tx->pieces;
  switch (tx->style) {
    case TEXTURE_STYLE_3GRID_H: three_h_multiple(dst, p[0], p[1], p[2], t, mode); break;
    case TEXTURE_STYLE_3GRID_V: three_v_multiple(dst, p[0], p[1], p[2], t, mode); break;
    case TEXTURE_STYLE_5GRID_H: {
      const int64_t w0 = width_of(p[0]), w1 = width_of(p[1]), w2 = width_of(p[2]), w3 = width_of(p[3]),
                    w4 = width_of(p[4]);
      if (t.width() < w0 + w2 + w4) return;
      // Widths 10, 20, 30, 20 and 10 on a target 200 wide leave a room of 150, so x is 40 + 75 =
      // 115 and pieces 1 and 3 are each stretched to 75.
      const int64_t x = split(t.left, w0 + w2, w1, w3, t.width() - w0 - w2 - w4);
      three_h_multiple(dst, p[0], p[1], p[2], {t.left, t.top, x, t.bottom}, mode);
      // The middle fixed piece was drawn at the end of the first half, so this half has no start
      // piece.
      three_h_multiple(dst, nullptr, p[3], p[4], {x, t.top, t.right, t.bottom}, mode);
      break;
    }
    case TEXTURE_STYLE_5GRID_V: {
      const int64_t h0 = height_of(p[0]), h1 = height_of(p[1]), h2 = height_of(p[2]), h3 = height_of(p[3]),
                    h4 = height_of(p[4]);
      if (t.height() < h0 + h2 + h4) return;
      const int64_t y = split(t.top, h0 + h2, h1, h3, t.height() - h0 - h2 - h4);
      three_v_multiple(dst, p[0], p[1], p[2], {t.left, t.top, t.right, y}, mode);
      three_v_multiple(dst, nullptr, p[3], p[4], {t.left, y, t.right, t.bottom}, mode);
      break;
    }
    case TEXTURE_STYLE_9GRID: {
      // Each outer band is as thick as its largest piece. Smaller pieces keep their size, so the
      // centre cell never overlaps a larger neighbour.
      const int64_t top = std::max({height_of(p[0]), height_of(p[1]), height_of(p[2])});
      const int64_t bottom = std::max({height_of(p[6]), height_of(p[7]), height_of(p[8])});
      const int64_t left = std::max({width_of(p[0]), width_of(p[3]), width_of(p[6])});
      const int64_t right = std::max({width_of(p[2]), width_of(p[5]), width_of(p[8])});
      if (t.width() < left + right || t.height() < top + bottom) return;
      three_h_multiple(dst, p[0], p[1], p[2], {t.left, t.top, t.right, t.top + top}, mode);
      three_h_multiple(dst, p[6], p[7], p[8], {t.left, t.bottom - bottom, t.right, t.bottom}, mode);
      three_v_multiple(dst, nullptr, p[3], nullptr, {t.left, t.top + top, t.left + left, t.bottom - bottom}, mode);
      three_v_multiple(dst, nullptr, p[5], nullptr, {t.right - right, t.top + top, t.right, t.bottom - bottom}, mode);
      stretch(dst, p[4], {t.left + left, t.top + top, t.right - right, t.bottom - bottom}, mode);
      break;
    }
    default: break;
  }
}

// Styles outside the five known ones draw nothing, and neither does a destination without pixels.
void render(KX_BITMAP* dst, const TEXTURE* tx, const Area& t) {
  if (!dst->buffer || tx->style < TEXTURE_STYLE_3GRID_H || tx->style > TEXTURE_STYLE_9GRID) return;
  const int mode = tx->blend_mode;
  // Clearing comes before the layouts test their sizes and covers the whole visible target. Places
  // that no piece reaches therefore end as 0, and so does a target too small to be drawn.
  if (mode == BLEND_MODE_SRC_ALPHA_WITH_ALPHA) {
    const Area clear = t & bounds(dst);
    if (!clear.empty()) {
      const KX_RECT r = clear.rect();
      graphic_fill_bitmap(dst, 0, &r);
    }
  }
  if (tx->kind == TEXTURE_KIND_MARKED)
    render_marked(dst, tx, t, mode);
  else
    render_pieces(dst, tx, t, mode);
}

// Counts the bands along one axis, which is why the nine-cell style gives 3. One less is the
// number of marker lines to look for; 5 gives 4, the full length of the cut arrays.
int grid_count_of(int style) {
  switch (style) {
    case TEXTURE_STYLE_3GRID_H:
    case TEXTURE_STYLE_3GRID_V:
    case TEXTURE_STYLE_9GRID: return 3;
    case TEXTURE_STYLE_5GRID_H:
    case TEXTURE_STYLE_5GRID_V: return 5;
    default: return 0;
  }
}

// The first `wanted` marker lines across the image; false when fewer exist.
bool find_cuts(const KX_BITMAP* b, bool columns, int wanted, int32_t* cuts) {
  int found = 0;
  const int n = columns ? b->width : b->height;
  // The search stops at the last wanted line, so further marker lines are left in the picture as
  // ordinary pixels.
  for (int i = 0; i < n && found < wanted; ++i)
    if (columns ? is_split_pos(b, i, 0, 1) : is_split_pos(b, 0, i, 0)) cuts[found++] = i;
  return found == wanted;
}

TEXTURE* new_texture(int32_t kind, int style) {
  // Zeroed memory makes all nine pieces null and all cuts 0, which the drawing code reads as
  // missing pieces.
  TEXTURE* tx = graphic_alloc_zeroed<TEXTURE>();
  if (!tx) return nullptr;
  tx->kind = kind;
  tx->blend_mode = BLEND_MODE_SRC_ALPHA;
  tx->style = style;
  tx->grid_count = grid_count_of(style);
  return tx;
}

}  // namespace

TEXTURE* create_texture(const char* path, int style) {
  KX_BITMAP* bitmap = create_bitmap_from_file(path);
  if (!bitmap) return nullptr;
  TEXTURE* tx = create_texture_from_bitmap(bitmap, style);
  // A failed creation leaves the bitmap with its caller, which is this function.
  if (!tx) destroy_bitmap(bitmap);
  return tx;
}

TEXTURE* create_texture_from_bitmap(KX_BITMAP* bitmap, int style) {
  if (!bitmap || !bitmap->buffer) return nullptr;
  TEXTURE* tx = new_texture(TEXTURE_KIND_MARKED, style);
  if (!tx) return nullptr;
  const int wanted = tx->grid_count - 1;
  // The nine-cell style needs both searches to succeed; an unknown style needs neither, so it
  // yields a texture that draws nothing.
  const bool by_columns = style == TEXTURE_STYLE_3GRID_H || style == TEXTURE_STYLE_5GRID_H || style == TEXTURE_STYLE_9GRID;
  const bool by_rows = style == TEXTURE_STYLE_3GRID_V || style == TEXTURE_STYLE_5GRID_V || style == TEXTURE_STYLE_9GRID;
  if ((by_columns && !find_cuts(bitmap, true, wanted, tx->column_cuts)) ||
      (by_rows && !find_cuts(bitmap, false, wanted, tx->row_cuts))) {
    // Only the record is freed: the bitmap is not attached until the cuts are found, and still
    // belongs to the caller.
    kx_free(tx);
    return nullptr;
  }
  tx->pieces[0] = bitmap;
  return tx;
}

// Starts with no images; texture_add_grid_from_file fills them in, and pieces never added are
// skipped when drawing.
TEXTURE* create_texture_ex(int style) { return new_texture(TEXTURE_KIND_PIECES, style); }

int texture_add_grid_from_file(TEXTURE* texture, const char* path, int index) {
  if (!texture || index < 0 || index > 8) return 1;
  KX_BITMAP* bitmap = create_bitmap_from_file(path);
  if (!bitmap) return 1;
  // The old piece goes only after the new image has loaded, so a failed load leaves the texture as
  // it was.
  destroy_bitmap(texture->pieces[index]);
  texture->pieces[index] = bitmap;
  return 0;
}

void destroy_texture(TEXTURE* texture) {
  if (!texture) return;
  for (KX_BITMAP* piece : texture->pieces) destroy_bitmap(piece);
  kx_free(texture);
}

int64_t get_texture_size(const TEXTURE* texture) {
  if (!texture) return 0;
  int64_t bytes = 0;
  for (const KX_BITMAP* piece : texture->pieces) {
    if (!piece) continue;
    bytes += int64_t(piece->pitch) * piece->height;
    // A marked texture has its whole picture in piece 0, so the count ends there.
    if (texture->kind == TEXTURE_KIND_MARKED) break;
  }
  return bytes;
}

int rend_texture_to_canvas(const WIDGET* widget, CANVAS* canvas, const TEXTURE* texture) {
  if (!widget || !canvas || !canvas->bitmap || !texture) return 0;
  KX_RECT client{};
  get_widget_client_rect(widget, &client);
  // The client rectangle is scaled to pixels first and then moved by the canvas origin: left 10 at
  // scale 2 with origin 5 lands on bitmap column 15. The origin is widened before the minus sign,
  // as negating the smallest int32 would overflow.
  const Area t = Area::of(client)
                     .scaled(get_display_x_scale(), get_display_y_scale())
                     .shifted(-int64_t(canvas->origin_x), -int64_t(canvas->origin_y));
  render(canvas->bitmap, texture, t);
  return 1;
}

int rend_texture_to_bitmap(KX_BITMAP* bitmap, const TEXTURE* texture, const KX_RECT* rect) {
  if (!bitmap || !texture) return 0;
  // A null rectangle draws nothing here; it does not stand for the whole bitmap as in
  // graphic_fill_bitmap.
  if (rect) render(bitmap, texture, Area::of(*rect));
  return 1;
}

int rend_three_grid_horizontal_single(KX_BITMAP* bitmap, KX_BITMAP* image, const KX_RECT* target,
                                      const KX_RECT* source, const int32_t* cuts, int mode) {
  // These four wrappers return 1 for a missing argument and 0 otherwise, the reverse of the
  // rend_texture functions; 0 does not tell whether the target was large enough to draw.
  if (!bitmap || !bitmap->buffer || !image || !image->buffer || !target || !source || !cuts) return 1;
  three_h_single(bitmap, image, Area::of(*target), Area::of(*source), cuts[0], cuts[1], mode);
  return 0;
}

int rend_three_grid_vertical_single(KX_BITMAP* bitmap, KX_BITMAP* image, const KX_RECT* target,
                                    const KX_RECT* source, const int32_t* cuts, int mode) {
  if (!bitmap || !bitmap->buffer || !image || !image->buffer || !target || !source || !cuts) return 1;
  three_v_single(bitmap, image, Area::of(*target), Area::of(*source), cuts[0], cuts[1], mode);
  return 0;
}

int rend_three_grid_horizontal_multiple(KX_BITMAP* bitmap, KX_BITMAP* const* pieces, const KX_RECT* target,
                                        int mode) {
  // The array itself must be there with three entries, though the entries may be null.
  if (!bitmap || !bitmap->buffer || !pieces || !target) return 1;
  three_h_multiple(bitmap, pieces[0], pieces[1], pieces[2], Area::of(*target), mode);
  return 0;
}

int rend_three_grid_vertical_multiple(KX_BITMAP* bitmap, KX_BITMAP* const* pieces, const KX_RECT* target, int mode) {
  if (!bitmap || !bitmap->buffer || !pieces || !target) return 1;
  three_v_multiple(bitmap, pieces[0], pieces[1], pieces[2], Area::of(*target), mode);
  return 0;
}

int is_split_pos(const KX_BITMAP* bitmap, int x, int y, int vertical) {
  if (!bitmap || !bitmap->buffer || (vertical != 0 && vertical != 1) || x < 0 || y < 0) return 0;
  // Negative starts were refused above, while one past the right or bottom edge leaves no pixel to
  // disagree and counts as a marker.
  if (x >= bitmap->width || y >= bitmap->height) return 1;
  // The comparison takes in the alpha byte, so magenta that is not fully opaque breaks the line.
  if (vertical) {
    for (int j = y; j < bitmap->height; ++j)
      if (get_bitmap_pixel(bitmap, x, j) != TEXTURE_MARKER_COLOR) return 0;
  } else {
    for (int i = x; i < bitmap->width; ++i)
      if (get_bitmap_pixel(bitmap, i, y) != TEXTURE_MARKER_COLOR) return 0;
  }
  return 1;
}
