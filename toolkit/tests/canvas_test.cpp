/*
 * Exercises the canvas calls on small in-memory bitmaps: creation, loading, clipping, stretching,
 * filling, line drawing, blending, tiling and masking. Tests number the pixels or set them to
 * known colours, call the toolkit and read words back to see which pixel landed where. A rectangle
 * passes from logical units to device pixels by the display scale, then to bitmap pixels by
 * subtracting the canvas origin. For copies and tiles, slow per-pixel references written in 64-bit
 * arithmetic state the rule, and random rounds compare the toolkit with them byte for byte.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "testing/support/runtime_fixture.h"
#include "testing/support/temp_dir.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/tests/bitmap_helpers.h"
#include "toolkit/tests/canvas_helpers.h"
#include "toolkit/tests/image_fixtures.h"

namespace {

using kxtest::Canvas;
using kxtest::DisplayScale;
using kxtest::make_canvas;
using kxtest::pixels;

class Canvases : public kxtest::RuntimeTest {};

// Pixels are read as whole four-byte words, at depth 24 as well, so the top byte can be checked
// too. Copying with memcpy avoids any assumption about the alignment of the pixel address.
uint32_t word_at(const KX_BITMAP* b, int x, int y) {
  uint32_t w;
  std::memcpy(&w, kxtest::px(b, x, y), 4);
  return w;
}

void set_word(KX_BITMAP* b, int x, int y, uint32_t w) { std::memcpy(kxtest::px(b, x, y), &w, 4); }

// Every pixel a different opaque colour, so that a moved pixel shows.
void number_pixels(KX_BITMAP* b, uint32_t seed) {
  // The word holds 0xFF, the seed, y and x, one byte each, as long as both coordinates stay below
  // 256. With seed 2 the pixel at (60, 100) is 0xFF02643C. Different seeds for source and target
  // show which of the two a pixel came from.
  for (int y = 0; y < b->height; ++y)
    for (int x = 0; x < b->width; ++x) set_word(b, x, y, 0xFF000000u | (seed << 16) | uint32_t(y << 8) | uint32_t(x));
}

bool rect_is(const KX_RECT& r, int l, int t, int rt, int b) {
  return r.left == l && r.top == t && r.right == rt && r.bottom == b;
}

TEST_F(Canvases, CreationAndGeometry) {
  // The last argument holds the access bits: 1 lets the canvas be read as a source, 2 lets it be
  // drawn on, and the helper's default of 3 gives both.
  Canvas c = make_canvas(4, 3, 32, 1);
  ASSERT_TRUE(c);
  EXPECT_EQ(CANVAS_KIND_CUSTOM, c->kind);
  EXPECT_EQ(1, c->access);
  EXPECT_EQ(32, get_canvas_depth(c.get()));
  // A new 32-bit canvas starts as opaque black, while a 24-bit one starts with all four bytes
  // zero. Later tests rely on both values to recognise pixels that were never drawn.
  EXPECT_EQ(0xFF000000u, word_at(c->bitmap, 3, 2));
  KX_RECT r{};
  get_canvas_rect(c.get(), &r);
  EXPECT_TRUE(rect_is(r, 0, 0, 4, 3));
  KX_SIZE s{};
  get_canvas_size(c.get(), &s);
  EXPECT_EQ(4, s.x);
  EXPECT_EQ(3, s.y);
  EXPECT_EQ(0, is_canvas_empty(c.get()));
  EXPECT_EQ(c->bitmap, get_canvas_bitmap(c.get()));

  Canvas c24 = make_canvas(2, 2, 24);
  EXPECT_EQ(24, get_canvas_depth(c24.get()));
  EXPECT_EQ(0u, word_at(c24->bitmap, 1, 1));

  // One zero dimension is enough for a refusal, and the caller gets null instead of an empty
  // canvas.
  const KX_SIZE bad{0, 3};
  EXPECT_EQ(nullptr, create_custom_canvas(&bad, 32, 3));
  EXPECT_EQ(nullptr, create_custom_canvas(nullptr, 32, 3));

  // Null canvases: nothing written; an empty canvas: the answers for "none".
  KX_RECT untouched{7, 7, 7, 7};
  get_canvas_rect(nullptr, &untouched);
  EXPECT_TRUE(rect_is(untouched, 7, 7, 7, 7));
  EXPECT_EQ(-1, get_canvas_depth(nullptr));
  EXPECT_EQ(1, is_canvas_empty(nullptr));
  EXPECT_EQ(0, destroy_canvas(nullptr));

  // Without a bitmap the width and height count as -1, so the rectangle comes out inverted: from
  // origin (5, 6), right is 5 - 1 = 4 and bottom is 6 - 1 = 5. Callers must ask is_canvas_empty
  // before using such a size.
  CANVAS empty{5, 6, nullptr, 0, 3};
  get_canvas_rect(&empty, &r);
  EXPECT_TRUE(rect_is(r, 5, 6, 4, 5));
  get_canvas_size(&empty, &s);
  EXPECT_EQ(-1, s.x);
  EXPECT_EQ(-1, get_canvas_depth(&empty));
  EXPECT_EQ(1, is_canvas_empty(&empty));
}

TEST_F(Canvases, FromImageFiles) {
  kxtest::TempDir dir;
  const std::string bmp = dir.file("a.bmp"), png = dir.file("a.png"), jpg = dir.file("a.jpg"), gif = dir.file("a.gif");
  // A 24-bit BMP row is padded to a multiple of four bytes, so one pixel takes three colour bytes
  // and a zero. The explicit length 4 keeps that zero, at which the string constructor would
  // otherwise stop.
  ASSERT_TRUE(kxtest::write_file(bmp, kxtest::make_bmp(1, 1, 24, std::string("\x01\x02\x03\x00", 4))));
  ASSERT_TRUE(kxtest::write_file(png, kxtest::make_png({2, 1, PNG_COLOR_TYPE_RGB, 8, {10, 20, 30, 40, 50, 60}})));
  ASSERT_TRUE(kxtest::write_file(jpg, kxtest::make_jpeg(8, 8, 3, std::vector<uint8_t>(8 * 8 * 3, 128))));
  // Only the GIF signature is real here, followed by eight zero bytes; the loader has to answer
  // with null.
  ASSERT_TRUE(kxtest::write_file(gif, std::string("GIF89a") + std::string(8, '\0')));
  for (const std::string& path : {bmp, png, jpg}) {
    Canvas c(create_canvas_from_file(path.c_str(), int(path.size()), 1));
    ASSERT_TRUE(c) << path;
    EXPECT_EQ(CANVAS_KIND_FILE, c->kind);
    EXPECT_EQ(1, c->access);
    EXPECT_EQ(0, c->origin_x);
  }
  // Here the path length is 0 and the terminated path is still opened. The first PNG pixel 10, 20,
  // 30 becomes 0x0A, 0x14, 0x1E under an opaque top byte.
  Canvas p(create_canvas_from_file(png.c_str(), 0, 3));
  EXPECT_EQ(0xFF0A141Eu, word_at(p->bitmap, 0, 0));
  EXPECT_EQ(nullptr, create_canvas_from_file(gif.c_str(), 0, 3));
  EXPECT_EQ(nullptr, create_canvas_from_file(dir.file("missing.png").c_str(), 0, 3));
}

TEST_F(Canvases, ClipKeepsOrDropsThePosition) {
  Canvas screen = make_canvas(320, 480);
  number_pixels(screen->bitmap, 1);
  // The request is 100 wide but starts 10 left of the screen, so 90 columns remain. With
  // keep_position 0 coordinates count from the request's own corner, which puts the first
  // remaining column at 0 - (-10) = 10, hence origin 10 and right edge 10 + 90 = 100.
  const KX_RECT q{-10, 0, 90, 50};
  // The clip shares the screen's pixel buffer, so the screen has to outlive it. Declaring the
  // screen first ensures this, since locals are destroyed in reverse order.
  Canvas widget(clip_canvas(screen.get(), &q, 0));
  ASSERT_TRUE(widget && widget->bitmap);
  EXPECT_EQ(90, widget->bitmap->width);
  EXPECT_EQ(50, widget->bitmap->height);
  EXPECT_EQ(10, widget->origin_x);
  EXPECT_EQ(0, widget->origin_y);
  KX_RECT r{};
  get_canvas_rect(widget.get(), &r);
  EXPECT_TRUE(rect_is(r, 10, 0, 100, 50));
  // A view: drawing at the widget's (10, 0) lands on the screen's (0, 0).
  EXPECT_EQ(0, widget->bitmap->owns_buffer);
  const KX_RECT dot{10, 0, 11, 1};
  EXPECT_EQ(0, fill_canvas(widget.get(), 0xFF123456u, &dot));
  EXPECT_EQ(0xFF123456u, word_at(screen->bitmap, 0, 0));

  // keep_position 1: the parent's coordinate space, origin at K's top-left.
  Canvas moved(clip_canvas(screen.get(), &q, 1));
  // The same cut in the parent's coordinates starts at screen column 0, so the origin is 0 and not
  // 10.
  EXPECT_EQ(0, moved->origin_x);
  const KX_RECT inner{30, 40, 60, 90};
  // This request lies wholly inside the screen, so nothing is cut off: keeping the position gives
  // its corner (30, 40) as origin, dropping it gives (0, 0). The setting changes the coordinates,
  // not the pixels that are viewed.
  Canvas kept(clip_canvas(screen.get(), &inner, 1)), own(clip_canvas(screen.get(), &inner, 0));
  EXPECT_EQ(30, kept->origin_x);
  EXPECT_EQ(40, kept->origin_y);
  EXPECT_EQ(0, own->origin_x);
  EXPECT_EQ(0, own->origin_y);
  EXPECT_EQ(word_at(screen->bitmap, 30, 40), word_at(kept->bitmap, 0, 0));

  // Kind and access are copied; a clip of a clip stays inside.
  Canvas readonly = make_canvas(10, 10, 32, 1);
  readonly->kind = CANVAS_KIND_FILE;
  // The dot starts at x 10, one past the last column of this 10-wide canvas, so the clip holds no
  // pixels and must carry kind and access all the same.
  Canvas sub(clip_canvas(readonly.get(), &dot, 1));
  EXPECT_EQ(CANVAS_KIND_FILE, sub->kind);
  EXPECT_EQ(1, sub->access);

  // Entirely outside: a canvas without bitmap, on which drawing is refused.
  const KX_RECT outside{400, 0, 500, 10};
  Canvas none(clip_canvas(screen.get(), &outside, 0));
  ASSERT_TRUE(none);
  EXPECT_EQ(1, is_canvas_empty(none.get()));
  // A missing bitmap is a refusal and returns 1. A blend whose areas merely fail to meet returns
  // 0, so the two cases can be told apart.
  EXPECT_EQ(1, fill_canvas(none.get(), 0, &dot));
  EXPECT_EQ(1, blend_canvas(none.get(), screen.get(), nullptr, nullptr, 255, 7));
}

TEST_F(Canvases, StretchAndResize) {
  Canvas c = make_canvas(4, 1, 32, 1);
  number_pixels(c->bitmap, 0);
  c->kind = CANVAS_KIND_FILE;
  Canvas s(stretch_canvas(c.get(), 8, 2));
  ASSERT_TRUE(s);
  EXPECT_EQ(CANVAS_KIND_FILE, s->kind);
  EXPECT_EQ(1, s->access);
  // Doubling both sides maps target (3, 1) back to source (3 * 4 / 8, 1 * 1 / 2) = (1, 0). The
  // word must match exactly, so the stretch picks a source pixel and does not mix neighbours.
  EXPECT_EQ(word_at(c->bitmap, 1, 0), word_at(s->bitmap, 3, 1));
  EXPECT_EQ(nullptr, stretch_canvas(nullptr, 8, 2));
  const KX_SIZE bigger{16, 16};
  // The resize succeeds although this canvas has access 1: the write bit guards drawing, not
  // replacing the size.
  EXPECT_EQ(0, resize_canvas(c.get(), &bigger));
  EXPECT_EQ(16, c->bitmap->width);
}

TEST_F(Canvases, FillScalesThenShiftsByTheOrigin) {
  DisplayScale scale(2);
  Canvas c = make_canvas(8, 8, 24);
  const KX_RECT r{1, 1, 3, 3};
  EXPECT_EQ(0, fill_canvas(c.get(), 0xFFFFFFFFu, &r));
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      // Right and bottom are exclusive: 1 to 3 at scale 2 is 2 to 6, which covers pixels 2 to 5.
      const bool in = x >= 2 && x <= 5 && y >= 2 && y <= 5;
      EXPECT_EQ(in ? 0xFFFFFFFFu : 0u, word_at(c->bitmap, x, y)) << x << "," << y;
    }
  // A canvas at origin (3, 1): the scaled rectangle less the origin.
  Canvas big = make_canvas(20, 20, 24);
  const KX_RECT part{3, 1, 20, 20};
  // clip_canvas takes device pixels. At scale 2 this part still begins at (3, 1) of the big
  // canvas, as the checks at x 3 and x 2 below confirm.
  Canvas at(clip_canvas(big.get(), &part, 1));
  const KX_RECT one{2, 1, 3, 2};  // device (4, 2) to (6, 4)
  EXPECT_EQ(0, fill_canvas(at.get(), 0xFF0000FFu, &one));
  // Device (4, 2) less the origin (3, 1) is bitmap pixel (1, 1). In the big canvas the fill ends
  // at (5, 3), so x 6 must stay zero.
  EXPECT_EQ(0xFF0000FFu, word_at(at->bitmap, 1, 1));
  EXPECT_EQ(0xFF0000FFu, word_at(big->bitmap, 5, 3));
  EXPECT_EQ(0u, word_at(big->bitmap, 6, 3));
  // A null rectangle is refused by a fill, whereas the blends take null to mean the whole canvas.
  EXPECT_EQ(1, fill_canvas(c.get(), 0, nullptr));
  // Doubling these corners leaves the int32 range. The fill must still cover the whole clip and
  // leave the column left of it alone, which a wrapped product would not do.
  const KX_RECT far{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX};
  EXPECT_EQ(0, fill_canvas(at.get(), 0x01010101u, &far));
  EXPECT_EQ(0x01010101u, word_at(big->bitmap, 3, 1));
  EXPECT_EQ(0u, word_at(big->bitmap, 2, 1));
}

TEST_F(Canvases, LinesAndRectanglesInDevicePixelsLessTheOrigin) {
  Canvas big = make_canvas(30, 30, 24);
  const KX_RECT part{10, 5, 30, 30};
  Canvas c(clip_canvas(big.get(), &part, 1));
  KX_PEN pen{0xFFFF0000u, KX_PEN_SOLID, 1};
  // The end point is not drawn: the line colours x 12 to 14 and leaves 15 untouched.
  EXPECT_EQ(0, draw_line(c.get(), &pen, 12, 6, 15, 6));
  EXPECT_EQ(0xFFFF0000u, word_at(big->bitmap, 12, 6));
  EXPECT_EQ(0xFFFF0000u, word_at(big->bitmap, 14, 6));
  EXPECT_EQ(0u, word_at(big->bitmap, 15, 6));
  KX_BRUSH brush{0xFF00FF00u, 0, nullptr};
  // The last two arguments are a width and a height. The pen takes the outline starting at (20,
  // 20) and the brush the inside from (21, 21).
  EXPECT_EQ(0, draw_rectangle(c.get(), &brush, &pen, 20, 20, 5, 4));
  EXPECT_EQ(0xFFFF0000u, word_at(big->bitmap, 20, 20));
  EXPECT_EQ(0xFF00FF00u, word_at(big->bitmap, 21, 21));
  // Coordinates whose shift leaves int32 are walked in 64 bits, not wrapped.
  EXPECT_EQ(0, draw_line(c.get(), &pen, INT32_MIN, 10, INT32_MAX, 10));
  EXPECT_EQ(0xFFFF0000u, word_at(big->bitmap, 29, 10));
  // Column 9 lies just left of the clip, which starts at 10. The pixel belongs to the same buffer,
  // so a line that was not cut at the clip would show here.
  EXPECT_EQ(0u, word_at(big->bitmap, 9, 10));
  EXPECT_EQ(0, draw_rectangle(c.get(), nullptr, &pen, INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX));
  Canvas readonly = make_canvas(4, 4, 24, 1);
  EXPECT_EQ(1, draw_line(readonly.get(), &pen, 0, 0, 3, 0));
  EXPECT_EQ(1, draw_rectangle(nullptr, nullptr, &pen, 0, 0, 3, 3));
}

// The blend as the rule states it, pixel by pixel: target point p inside the
// target request takes the source point at the same offset from the source
// request's top-left, when the source holds it.
std::vector<uint8_t> reference_copy(const CANVAS* dst, const KX_BITMAP* src, int64_t sox, int64_t soy,
                                    const KX_RECT* dr, const KX_RECT* sr, int64_t scale) {
  // Starting from the target's present pixels means that skipped points keep their value. For the
  // same reason the reference has to be computed before the real blend changes the target.
  std::vector<uint8_t> out = pixels(dst->bitmap);
  // A null request stands for the canvas's own area, which is already in device pixels and is not
  // scaled. The 64-bit scale makes the products 64-bit, so INT32_MIN * 2 does not overflow.
  const int64_t dl = dr ? dr->left * scale : dst->origin_x, dt = dr ? dr->top * scale : dst->origin_y;
  const int64_t drt = dr ? dr->right * scale : int64_t(dst->origin_x) + dst->bitmap->width;
  const int64_t db = dr ? dr->bottom * scale : int64_t(dst->origin_y) + dst->bitmap->height;
  const int64_t sl = sr ? sr->left * scale : sox, st = sr ? sr->top * scale : soy;
  const int64_t srt = sr ? sr->right * scale : sox + src->width, sb = sr ? sr->bottom * scale : soy + src->height;
  for (int y = 0; y < dst->bitmap->height; ++y) {
    for (int x = 0; x < dst->bitmap->width; ++x) {
      const int64_t px = x + int64_t(dst->origin_x), py = y + int64_t(dst->origin_y);
      if (px < dl || px >= drt || py < dt || py >= db) continue;
      // Both requests are aligned at their top-left corners, so a point keeps its offset. With a
      // target left of -10 and a source left of 0, target x 0 takes source x 0 + (0 - (-10)) = 10.
      const int64_t qx = sl + (px - dl), qy = st + (py - dt);
      if (qx < sl || qx >= srt || qy < st || qy >= sb) continue;
      const int64_t bx = qx - sox, by = qy - soy;
      // Where the source has no pixel the target is left as it was, not cleared.
      if (bx < 0 || by < 0 || bx >= src->width || by >= src->height) continue;
      // The word is copied unchanged, so this reference fits only blends called with 255 and 0,
      // which replace the target pixel outright.
      std::memcpy(&out[(size_t(y) * dst->bitmap->width + x) * 4], kxtest::px(src, int(bx), int(by)), 4);
    }
  }
  return out;
}

TEST_F(Canvases, BlendAlignsTheRequestsAtTheirTopLeft) {
  Canvas src = make_canvas(100, 100), dst = make_canvas(120, 120);
  number_pixels(src->bitmap, 1);
  number_pixels(dst->bitmap, 2);
  // A whole 100 x 100 source onto a 50 x 80 target: its top-left 50 x 80.
  const KX_RECT target{10, 20, 60, 100};
  std::vector<uint8_t> expected = reference_copy(dst.get(), src->bitmap, 0, 0, &target, nullptr, 1);
  EXPECT_EQ(0, blend_canvas_ex(dst.get(), src.get(), &target, nullptr, 255, 0, 1, nullptr));
  EXPECT_EQ(expected, pixels(dst->bitmap));
  EXPECT_EQ(word_at(src->bitmap, 0, 0), word_at(dst->bitmap, 10, 20));
  EXPECT_EQ(word_at(src->bitmap, 49, 79), word_at(dst->bitmap, 59, 99));
  EXPECT_EQ(0xFF020000u | (100 << 8) | 60, word_at(dst->bitmap, 60, 100));

  // A target partly left of the canvas: pixels falling outside are skipped,
  // the rest keep their alignment with the source request.
  number_pixels(dst->bitmap, 2);
  const KX_RECT left{-10, 0, 40, 20};
  EXPECT_EQ(0, blend_canvas_ex(dst.get(), src.get(), &left, nullptr, 255, 0, 1, nullptr));
  EXPECT_EQ(word_at(src->bitmap, 10, 0), word_at(dst->bitmap, 0, 0));
  EXPECT_EQ(word_at(src->bitmap, 49, 19), word_at(dst->bitmap, 39, 19));
  EXPECT_EQ(0xFF020000u | 40, word_at(dst->bitmap, 40, 0));

  // Nothing in common: 0 and nothing drawn.
  const KX_RECT away{500, 500, 600, 600};
  const std::vector<uint8_t> before = pixels(dst->bitmap);
  EXPECT_EQ(0, blend_canvas(dst.get(), src.get(), &away, nullptr, 255, 7));
  EXPECT_EQ(before, pixels(dst->bitmap));
}

TEST_F(Canvases, RefusalsDrawNothing) {
  Canvas src = make_canvas(8, 8), dst = make_canvas(8, 8);
  // One canvas lacks the read bit and the other the write bit, so each refusal below has a single
  // cause.
  Canvas no_read = make_canvas(8, 8, 32, 2), no_write = make_canvas(8, 8, 32, 1);
  number_pixels(src->bitmap, 1);
  number_pixels(no_read->bitmap, 3);
  CANVAS empty{0, 0, nullptr, 0, 3};
  const std::vector<uint8_t> before = pixels(dst->bitmap);
  const std::vector<uint8_t> before_ro = pixels(no_write->bitmap);
  struct Case {
    CANVAS* d;
    const CANVAS* s;
  } cases[] = {{dst.get(), no_read.get()}, {no_write.get(), src.get()}, {nullptr, src.get()},
               {dst.get(), nullptr},       {&empty, src.get()},          {dst.get(), &empty}};
  for (const Case& c : cases) {
    EXPECT_EQ(1, blend_canvas(c.d, c.s, nullptr, nullptr, 255, 7));
    EXPECT_EQ(1, blend_canvas_ex(c.d, c.s, nullptr, nullptr, 255, 7, 1, nullptr));
    EXPECT_EQ(1, blend_fill_canvas(c.d, c.s, nullptr, nullptr, 255, 7));
  }
  EXPECT_EQ(1, blend_bitmap_to_canvas(no_write.get(), src->bitmap, nullptr, nullptr, 255, 7));
  EXPECT_EQ(1, blend_bitmap_to_canvas(dst.get(), nullptr, nullptr, nullptr, 255, 7));
  EXPECT_EQ(1, blend_fill_bitmap_to_canvas(no_write.get(), src->bitmap, nullptr, nullptr, 255, 7));
  EXPECT_EQ(1, fill_canvas(no_write.get(), 0, nullptr));
  const KX_RECT all{0, 0, 8, 8};
  // The call before this one would fail for its null rectangle anyway. A valid rectangle shows
  // that the missing write bit alone is enough.
  EXPECT_EQ(1, fill_canvas(no_write.get(), 0, &all));
  EXPECT_EQ(before, pixels(dst->bitmap));
  EXPECT_EQ(before_ro, pixels(no_write->bitmap));
  // A bare bitmap needs no read bit: it has none to test.
  EXPECT_EQ(0, blend_bitmap_to_canvas(dst.get(), no_read->bitmap, nullptr, nullptr, 255, 0));
  EXPECT_EQ(pixels(no_read->bitmap), pixels(dst->bitmap));
}

TEST_F(Canvases, ScaleZeroTakesDevicePixels) {
  DisplayScale scale(2);
  Canvas src = make_canvas(8, 8), dst = make_canvas(16, 16);
  number_pixels(src->bitmap, 1);
  const KX_RECT r{2, 2, 4, 4};
  // The final 0 turns scaling off although the display scale is 2: the request covers pixels 2 and
  // 3, and (4, 4) stays black. The ordinary call below doubles it to 4 to 8, so the last pixel (7,
  // 7) takes source (3, 3).
  EXPECT_EQ(0, inner_blend_canvas_ex(dst.get(), src.get(), &r, nullptr, 255, 0, 1, nullptr, 0));
  EXPECT_EQ(word_at(src->bitmap, 0, 0), word_at(dst->bitmap, 2, 2));
  EXPECT_EQ(0xFF000000u, word_at(dst->bitmap, 4, 4));
  EXPECT_EQ(0, blend_canvas_ex(dst.get(), src.get(), &r, nullptr, 255, 0, 1, nullptr));
  EXPECT_EQ(word_at(src->bitmap, 0, 0), word_at(dst->bitmap, 4, 4));
  EXPECT_EQ(word_at(src->bitmap, 3, 3), word_at(dst->bitmap, 7, 7));
  EXPECT_EQ(0xFF000000u, word_at(dst->bitmap, 8, 8));
}

TEST_F(Canvases, RandomBlendsMatchTheRule) {
  // The seed is fixed, so a build repeats the same rounds and the round number printed on failure
  // leads back to the case.
  std::mt19937 rng(17);
  const int32_t coords[] = {INT32_MIN, INT32_MIN + 3, -1000, -7, -1, 0, 1, 3, 5, 9, 14, 1000, INT32_MAX - 4, INT32_MAX};
  // Two draws in three fall between -10 and 19, near the small canvases; the others come from the
  // list, whose extremes test the overflow handling.
  auto coord = [&] { return rng() % 3 ? int32_t(rng() % 30) - 10 : coords[rng() % std::size(coords)]; };
  // The result is null for a whole-canvas request or points at the caller's variable, which must
  // therefore live until the blend is done. Kind 1 may yield inverted rectangles, and the near
  // ones may have zero width or height.
  auto rect = [&](KX_RECT& r) -> const KX_RECT* {
    const uint32_t kind = rng() % 5;
    if (kind == 0) return nullptr;
    if (kind == 1) {
      r = {coord(), coord(), coord(), coord()};
    } else {
      r.left = int32_t(rng() % 20) - 8, r.top = int32_t(rng() % 20) - 8;
      r.right = r.left + int32_t(rng() % 14), r.bottom = r.top + int32_t(rng() % 14);
    }
    return &r;
  };
  for (int round = 0; round < 3000; ++round) {
    // The scale object lives for one round, so its module record is gone before the next round
    // creates another.
    DisplayScale scale(1 + int(rng() % 2));
    const int64_t s = get_display_x_scale();
    Canvas dst = make_canvas(1 + int(rng() % 12), 1 + int(rng() % 12));
    Canvas src = make_canvas(1 + int(rng() % 12), 1 + int(rng() % 12));
    auto origin = [&] { return rng() % 4 ? int32_t(rng() % 8) - 4 : coord(); };
    dst->origin_x = origin(), dst->origin_y = origin(), src->origin_x = origin(), src->origin_y = origin();
    number_pixels(dst->bitmap, 1);
    number_pixels(src->bitmap, 2);
    KX_RECT dr_, sr_;
    const KX_RECT *dr = rect(dr_), *sr = rect(sr_);
    const bool bitmap_source = rng() % 4 == 0;
    // A bare bitmap has no origin, so its reference uses (0, 0) even though the canvas around it
    // was given a random one.
    std::vector<uint8_t> expected = bitmap_source ? reference_copy(dst.get(), src->bitmap, 0, 0, dr, sr, s)
                                                  : reference_copy(dst.get(), src->bitmap, src->origin_x,
                                                                   src->origin_y, dr, sr, s);
    const int rc = bitmap_source ? blend_bitmap_to_canvas(dst.get(), src->bitmap, dr, sr, 255, 0)
                                 : blend_canvas_ex(dst.get(), src.get(), dr, sr, 255, 0, 1, nullptr);
    // Success is required for inverted, empty and far-off rectangles too: having nothing to draw
    // is not an error.
    ASSERT_EQ(0, rc) << round;
    ASSERT_EQ(expected, pixels(dst->bitmap)) << round;
  }
}

// Tiling as stated: target point p inside the target request takes the
// source request's point at p's offset modulo the tile size.
std::vector<uint8_t> reference_tiles(const CANVAS* dst, const KX_BITMAP* src, int64_t sox, int64_t soy,
                                     const KX_RECT& d, const KX_RECT& s) {
  std::vector<uint8_t> out = pixels(dst->bitmap);
  const int64_t tw = int64_t(s.right) - s.left, th = int64_t(s.bottom) - s.top;
  // An empty or inverted tile draws nothing; leaving here also keeps the modulo below from
  // dividing by zero.
  if (tw <= 0 || th <= 0) return out;
  for (int y = 0; y < dst->bitmap->height; ++y) {
    for (int x = 0; x < dst->bitmap->width; ++x) {
      const int64_t px = x + int64_t(dst->origin_x), py = y + int64_t(dst->origin_y);
      if (px < d.left || px >= d.right || py < d.top || py >= d.bottom) continue;
      // The check above ensures px >= d.left, so the remainder is never negative. For a 30-wide
      // tile from source x 5 and a target from 0, x 99 gives 5 + 99 % 30 = 14.
      const int64_t bx = s.left + (px - d.left) % tw - sox, by = s.top + (py - d.top) % th - soy;
      if (bx < 0 || by < 0 || bx >= src->width || by >= src->height) continue;
      std::memcpy(&out[(size_t(y) * dst->bitmap->width + x) * 4], kxtest::px(src, int(bx), int(by)), 4);
    }
  }
  return out;
}

TEST_F(Canvases, TilesFromTheTargetsTopLeft) {
  Canvas src = make_canvas(40, 40), dst = make_canvas(110, 60);
  number_pixels(src->bitmap, 1);
  number_pixels(dst->bitmap, 2);
  const KX_RECT d{0, 0, 100, 50}, s{5, 5, 35, 25};
  const std::vector<uint8_t> expected = reference_tiles(dst.get(), src->bitmap, 0, 0, d, s);
  EXPECT_EQ(0, blend_fill_canvas(dst.get(), src.get(), &d, &s, 255, 0));
  EXPECT_EQ(expected, pixels(dst->bitmap));
  // Tiles start at x 0, 30, 60, 90 and y 0, 20, 40; the last ones are cut.
  for (int x : {0, 30, 60, 90})
    for (int y : {0, 20, 40}) EXPECT_EQ(word_at(src->bitmap, 5, 5), word_at(dst->bitmap, x, y)) << x << "," << y;
  // The last target pixel falls in a cut tile: 99 % 30 = 9 and 49 % 20 = 9, each plus the source
  // corner 5, gives 14.
  EXPECT_EQ(word_at(src->bitmap, 14, 14), word_at(dst->bitmap, 99, 49));
  EXPECT_EQ(0xFF020000u | (49 << 8) | 100, word_at(dst->bitmap, 100, 49));
  EXPECT_EQ(0xFF020000u | (50 << 8) | 99, word_at(dst->bitmap, 99, 50));

  // A zero tile size draws nothing; a failing tile stops the fill with 1.
  const std::vector<uint8_t> before = pixels(dst->bitmap);
  const KX_RECT flat{5, 5, 5, 25};
  EXPECT_EQ(0, blend_fill_canvas(dst.get(), src.get(), &d, &flat, 255, 0));
  EXPECT_EQ(before, pixels(dst->bitmap));
  EXPECT_EQ(1, blend_fill_canvas(dst.get(), src.get(), &d, &s, 255, 9));
  EXPECT_EQ(1, blend_fill_bitmap_to_canvas(dst.get(), src->bitmap, &d, &s, 255, 9));
}

TEST_F(Canvases, CanvasTilesCarryTheAlphaChannelBitmapTilesDoNot) {
  // The targets are 24-bit, so their top bytes start at zero and any alpha written by a fill
  // becomes visible.
  Canvas src = make_canvas(4, 4), with = make_canvas(8, 8, 24), without = make_canvas(8, 8, 24);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) set_word(src->bitmap, x, y, 0xFFC8C8C8u);
  EXPECT_EQ(0, blend_fill_canvas(with.get(), src.get(), nullptr, nullptr, 255, 7));
  EXPECT_EQ(0, blend_fill_bitmap_to_canvas(without.get(), src->bitmap, nullptr, nullptr, 255, 7));
  // 200 at weight 254 over 0: (200 * 254 + 128) >> 8 = 198; alpha 254 or kept 0.
  EXPECT_EQ(0xFEC6C6C6u, word_at(with->bitmap, 7, 7));
  EXPECT_EQ(0x00C6C6C6u, word_at(without->bitmap, 7, 7));
}

TEST_F(Canvases, RandomTilingMatchesTheRule) {
  std::mt19937 rng(5);
  const int32_t coords[] = {INT32_MIN, -1000, -5, 0, 2, 7, 13, 1000, INT32_MAX};
  auto coord = [&] { return rng() % 3 ? int32_t(rng() % 24) - 6 : coords[rng() % std::size(coords)]; };
  for (int round = 0; round < 1500; ++round) {
    DisplayScale scale(1 + int(rng() % 2));
    const int64_t sc = get_display_x_scale();
    Canvas dst = make_canvas(1 + int(rng() % 16), 1 + int(rng() % 16));
    Canvas src = make_canvas(1 + int(rng() % 8), 1 + int(rng() % 8));
    auto origin = [&] { return rng() % 4 ? int32_t(rng() % 8) - 4 : coord(); };
    dst->origin_x = origin(), dst->origin_y = origin(), src->origin_x = origin(), src->origin_y = origin();
    number_pixels(dst->bitmap, 1);
    number_pixels(src->bitmap, 2);
    // Mostly proper rectangles near the canvases, sometimes anything.
    auto rect = [&](int span) {
      if (rng() % 5 == 0) return KX_RECT{coord(), coord(), coord(), coord()};
      const int32_t l = int32_t(rng() % 16) - 6, t = int32_t(rng() % 16) - 6;
      // Width and height run from 1 to span, so these rectangles are never empty; the arbitrary
      // ones above cover empty and inverted tiles.
      return KX_RECT{l, t, l + 1 + int32_t(rng() % uint32_t(span)), t + 1 + int32_t(rng() % uint32_t(span))};
    };
    const KX_RECT d = rect(20), s = rect(6);
    auto scaled = [&](const KX_RECT& r) {
      // The reference works on device pixels; skip products beyond int32.
      const int64_t v[] = {r.left * sc, r.top * sc, r.right * sc, r.bottom * sc};
      for (int64_t x : v)
        if (x < INT32_MIN || x > INT32_MAX) return std::optional<KX_RECT>();
      return std::optional<KX_RECT>(KX_RECT{int32_t(v[0]), int32_t(v[1]), int32_t(v[2]), int32_t(v[3])});
    };
    const auto dd = scaled(d), ss = scaled(s);
    const bool bitmap_source = rng() % 3 == 0;
    const int rc = bitmap_source ? blend_fill_bitmap_to_canvas(dst.get(), src->bitmap, &d, &s, 255, 0)
                                 : blend_fill_canvas(dst.get(), src.get(), &d, &s, 255, 0);
    ASSERT_EQ(0, rc);
    // The fill has already run and had to return 0 for these large products as well; only the
    // pixel comparison is left out.
    if (!dd || !ss) continue;
    const std::vector<uint8_t> expected =
        bitmap_source ? reference_tiles(dst.get(), src->bitmap, 0, 0, *dd, *ss)
                      : reference_tiles(dst.get(), src->bitmap, src->origin_x, src->origin_y, *dd, *ss);
    ASSERT_EQ(expected, pixels(dst->bitmap)) << round;
  }
}

TEST_F(Canvases, MaskedBlendCutsFiveBands) {
  Canvas src = make_canvas(8, 8), dst = make_canvas(8, 8, 24);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      set_word(src->bitmap, x, y, 0xFFC8C8C8u);
      set_word(dst->bitmap, x, y, 0x00646464u);
    }
  std::vector<uint8_t> zeros(16, 0);
  KX_MASK mask{4, 4, zeros.data(), 0, 16, 0};
  KX_POINT at{2, 3};
  // The mask's corner sits at (2, 3), so the part's columns 1 to 3 start at 2 + 1 = 3 and its rows
  // at 3 + 0 = 3. That area lies inside the 8 x 8 blend with unmasked pixels on all four sides.
  KX_RECT part{1, 0, 4, 2};  // mask columns 1-3, rows 0-1: source (3, 3) to (6, 5)
  BLEND_MASK info{&mask, &at, &part, 0};
  EXPECT_EQ(0, blend_canvas_ex(dst.get(), src.get(), nullptr, nullptr, 255, 7, 0, &info));
  // Through the mask (coverage 0) the target keeps 100; elsewhere 200 at weight 254 gives 199.
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      const bool masked = x >= 3 && x < 6 && y >= 3 && y < 5;
      // Outside the mask the source has 254 parts of 256 and the target's 100 the other 2, giving
      // 199 or 0xC7. The top byte stays zero because the argument before the mask is 0.
      EXPECT_EQ(masked ? 0x00646464u : 0x00C7C7C7u, word_at(dst->bitmap, x, y)) << x << "," << y;
    }
  // The blend must leave the caller's mask description as it was, both the pointer and the
  // rectangle behind it, so that it can be used again.
  EXPECT_EQ(&part, info.rect);
  EXPECT_TRUE(rect_is(part, 1, 0, 4, 2));
  // A mask that misses the blended area: the plain blend.
  KX_POINT away{100, 100};
  BLEND_MASK missing{&mask, &away, nullptr, 0};
  Canvas dst2 = make_canvas(8, 8, 24);
  EXPECT_EQ(0, blend_canvas_ex(dst2.get(), src.get(), nullptr, nullptr, 255, 7, 0, &missing));
  // This second target starts at zero instead of 100, so the unmasked result is 198 or 0xC6, not
  // 199.
  EXPECT_EQ(0x00C6C6C6u, word_at(dst2->bitmap, 4, 4));
}

}  // namespace
