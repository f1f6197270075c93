/*
 * Runs the UTF-8 text calls and the UTF-16 ZP_ calls on the same texts and compares the sizes and
 * pixels they give. The two families report differently: the UTF-8 calls return 0 on success and 1
 * on failure, while the ZP_ measuring calls return 1 on success and 0 on failure. The tests share
 * the fixture's environment env_, a Helvetica font of height 16 with text colour 0xFF000000.
 * Drawing goes onto bitmaps filled with 255, so ink shows up as a changed byte. Sizes are in
 * pixels at scale 1 and are converted once the display scale is raised.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "toolkit/graphic/font/textenv.h"
#include "toolkit/graphic/pen_brush.h"
#include "toolkit/tests/canvas_helpers.h"
#include "toolkit/widget/widget.h"
#include "toolkit/graphic/font/zp_textenv.h"
#include "toolkit/tests/bitmap_helpers.h"
#include "toolkit/tests/font_fixture.h"

namespace {

class TextCallsTest : public kxtest::FontTest {
 protected:
  void SetUp() override {
    FontTest::SetUp();
    ASSERT_EQ(0, start());
    ASSERT_NE(nullptr, font(u"Helvetica", 16));
    // The environment is made from objects_.back(), so the font call has to come first.
    env_ = create_textenv(objects_.back(), 0xFF000000, 0, 0, 0x05);
    ASSERT_NE(nullptr, env_);
  }
  void TearDown() override {
    // Destroyed before the base fixture tears down, the reverse of the order in SetUp.
    destroy_textenv(env_);
    FontTest::TearDown();
  }
  // A negative length stands for the whole string, while 0 is passed on as 0 so that empty input
  // can be tested. The size comes back even when the call failed, so a caller that cares must look
  // at r.
  KX_SIZE one_line(const std::string& s, int length = -1, int* r = nullptr) {
    KX_SIZE size{-1, -1};
    const int got = get_single_line_text_extent(env_, s.data(), length < 0 ? int(s.size()) : length, &size);
    if (r) *r = got;
    return size;
  }
  kxtest::Bitmap white(int w, int h) {
    kxtest::Bitmap b(create_bitmap(w, h, 32));
    // Filled row by row through px, so the rows need not be adjacent in memory. The alpha byte
    // becomes 255 as well.
    for (int y = 0; y < h; ++y) std::memset(kxtest::px(b.get(), 0, y), 255, size_t(w) * 4);
    return b;
  }
  // Stays null if SetUp stops at a failed assertion; gtest then skips the test body but still runs
  // TearDown.
  TEXTENV* env_ = nullptr;
};

TEST_F(TextCallsTest, Utf8MeasuringReadsExactlyLengthBytes) {
  int r = -1;
  const KX_SIZE hi = one_line("Hi", -1, &r);
  EXPECT_EQ(0, r);
  KX_SIZE px{};
  ASSERT_EQ(1, ZP_GetSinglelineTextExtent(env_, u"Hi", 2, &px));
  EXPECT_EQ(px.x, hi.x);  // scale 1 while the toolkit is not running
  EXPECT_EQ(px.y, hi.y);
  EXPECT_EQ(hi.x, one_line("Hi there", 2).x);  // a prefix length, no NUL needed
  // A 4-byte sequence does not end the text.
  const KX_SIZE emoji = one_line("a\xF0\x9F\x98\x80" "b", -1, &r);
  EXPECT_EQ(0, r);
  // Only a lower bound: the emoji itself may add no width, but the b after it must still be
  // counted.
  EXPECT_GE(emoji.x, one_line("ab").x);
  // Inputs that must be refused: no bytes at all, a zero length despite text, a three-byte
  // sequence cut short by the string, the same cut short by the length, a byte that cannot start a
  // sequence, and an overlong form of NUL.
  struct {
    std::string text;
    int length;
  } bad[] = {{"", 0}, {"abc", 0}, {"\xE4\xB8", 2}, {"\xE4\xB8\xAD", 2}, {"\xFF", 1}, {"\xC0\x80", 2}};
  for (const auto& b : bad) {
    one_line(b.text, b.length, &r);
    EXPECT_EQ(1, r) << b.length;
  }
  EXPECT_EQ(1, get_single_line_text_extent(env_, nullptr, 3, nullptr));
}

TEST_F(TextCallsTest, MultiLineWidthZeroWrapsAt300Pixels) {
  std::string text;
  for (int i = 0; i < 12; ++i) text += "wrapping text ";
  // The size is both input and output: x carries the wrap width in and the measured width out.
  // Here 0 selects the default width.
  KX_SIZE size{0, 0};
  ASSERT_EQ(0, get_multi_line_text_extent(env_, text.data(), int(text.size()), &size));
  // Widening byte by byte gives correct UTF-16 only because the text is plain ASCII.
  std::u16string units(text.begin(), text.end());
  KX_SIZE px{};
  ASSERT_EQ(1, ZP_GetMultilineTextExtent(env_, units.data(), int(units.size()), 300, &px));
  EXPECT_EQ(px.x, size.x);
  EXPECT_EQ(px.y, size.y);
  EXPECT_LE(size.x, 300);
  // Taller than a single line, which proves that the 168 characters really wrapped.
  EXPECT_GT(size.y, one_line("w").y);
}

TEST_F(TextCallsTest, DrawingCallsAndTheHintClip) {
  auto t = white(100, 40);
  const KX_RECT r{0, 0, 100, 40};
  // A zero length and a null target are both refused with 1.
  EXPECT_EQ(1, draw_text_single_line(t.get(), env_, "Hi", 0, &r));
  EXPECT_EQ(1, draw_text_single_line(nullptr, env_, "Hi", 2, &r));
  // Taken after the two refused calls. The later comparison with u, which is white too, therefore
  // also shows that those calls drew nothing.
  const auto blank = kxtest::pixels(t.get());
  EXPECT_EQ(0, draw_text_single_line(t.get(), env_, "Hi", 2, &r));
  EXPECT_NE(blank, kxtest::pixels(t.get()));

  auto u = white(100, 40);
  // Lies wholly outside the 100 by 40 bitmap, so the clip leaves nothing to draw although the text
  // rectangle r covers the bitmap.
  const KX_RECT outside{200, 200, 300, 300};
  GraphicHint hint{&outside, nullptr, nullptr, 1};
  EXPECT_EQ(0, ZP_DrawSinglelineText(env_, u.get(), u"Hi", 2, &r, 0x05, &hint));
  EXPECT_EQ(0, ZP_DrawMultilineText(env_, u.get(), u"Hi", 2, &r, 0x05, &hint));
  EXPECT_EQ(blank, kxtest::pixels(u.get()));
  // A clip of the left half through a view: the same pixels there, none beyond.
  const KX_RECT left{0, 0, 50, 40};
  GraphicHint half{&left, nullptr, nullptr, 1};
  auto v = white(100, 40);
  ZP_DrawSinglelineText(env_, v.get(), u"Hi Hi Hi Hi", 11, &r, 0x05, &half);
  auto w = white(100, 40);
  ZP_DrawSinglelineText(env_, w.get(), u"Hi Hi Hi Hi", 11, &r, 0x05, nullptr);
  // Columns 0 to 49 must equal the unclipped drawing in w, and columns 50 to 99 must equal u,
  // which is still white. Column 50 is already outside, as the right edge of a rectangle is
  // exclusive.
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 100; ++x)
      ASSERT_EQ(x < 50 ? kxtest::bytes_at(w.get(), x, y) : kxtest::bytes_at(u.get(), x, y),
                kxtest::bytes_at(v.get(), x, y))
          << x << "," << y;
}

TEST_F(TextCallsTest, FirstLineBreakGivesNextAndKind) {
  const std::string cjk = "\xE4\xB8\xAD\xE6\x96\x87";  // two ideographs, three bytes each
  // The width of one ideograph, used below as the available width so that the second one has to go
  // to the next line.
  const int one = one_line(cjk, 3).x;
  ASSERT_GT(one, 0);
  struct {
    std::string text;
    int width;
    int next;  // offset, -1 for null
    // 1 for a break at LF, 2 for CR LF, 0 when no line feed ended the line. For "ab\r\ncd" next is
    // 2 + 2 = 4; the ideographs break by width after 3 bytes with kind 0.
    int kind;
  } cases[] = {
      {"\r\nabc", 200, 2, 2}, {"\nabc", 200, 1, 1}, {"Hi", 200, -1, 0}, {"ab\r\ncd", 200, 4, 2},
      {"ab\ncd", 200, 3, 1},   {cjk, one, 3, 0},
  };
  for (const auto& c : cases) {
    KX_SIZE size{c.width, 20}, extent{0, 0};
    // Starts as a pointer that is neither null nor inside the text, so the null expected for "Hi"
    // must have been written by the call.
    const char* next = reinterpret_cast<const char*>(1);
    int kind = -1;
    ASSERT_EQ(0, get_single_line_text_extent_ex(env_, c.text.data(), int(c.text.size()), &size, &next, &extent,
                                                &kind))
        << c.text;
    // The result points into the caller's own buffer, so it is compared by address and not by
    // content.
    EXPECT_EQ(c.next < 0 ? nullptr : c.text.data() + c.next, next) << c.text;
    EXPECT_EQ(c.kind, kind) << c.text;
  }
  KX_SIZE size{100, 20}, extent{};
  const char* next = nullptr;
  // A zero length is refused, and so is a null place for the next pointer.
  EXPECT_EQ(1, get_single_line_text_extent_ex(env_, "abc", 0, &size, &next, &extent, nullptr));
  EXPECT_EQ(1, get_single_line_text_extent_ex(env_, "abc", 3, &size, nullptr, &extent, nullptr));
}

TEST_F(TextCallsTest, CanvasTextRectangleIsShiftedByMinusTheOrigin) {
  auto canvas = kxtest::make_canvas(100, 40);
  canvas->origin_x = 10;
  canvas->origin_y = 5;
  for (int y = 0; y < 40; ++y) std::memset(kxtest::px(canvas->bitmap, 0, y), 255, 400);
  // Minus the origin (10, 5) this becomes {0, 0, 100, 40}, the rectangle used for the direct
  // drawing below.
  const KX_RECT logical{10, 5, 110, 45};
  EXPECT_EQ(1, draw_single_line_text(canvas.get(), env_, "Hi", 0, &logical));
  EXPECT_EQ(0, draw_single_line_text(canvas.get(), env_, "Hi", 2, &logical));
  auto direct = white(100, 40);
  const KX_RECT pixels{0, 0, 100, 40};
  EXPECT_EQ(0, graphic_draw_single_line_text(direct.get(), env_, "Hi", 2, &pixels));
  EXPECT_EQ(kxtest::pixels(direct.get()), kxtest::pixels(canvas->bitmap));
  // Comes after the pixel comparison because it draws on the same canvas; only its result is
  // checked.
  EXPECT_EQ(0, draw_multi_line_text(canvas.get(), env_, "Hi", 2, &logical));
}

TEST_F(TextCallsTest, WidgetContentDrawsOneLineInItsFont) {
  // Zero-filled first, so the face name copied in below without a terminator is still followed by
  // zeros. Height and face match the font behind env_, which makes the pixel comparison at the end
  // meaningful.
  KX_LOGFONT lf{};
  lf.height = 16;
  lf.weight = 400;
  lf.use_glyph_cache = 1;
  std::u16string face = u"Helvetica";
  std::copy(face.begin(), face.end(), lf.face_name);
  auto canvas = kxtest::make_canvas(100, 40);
  for (int y = 0; y < 40; ++y) std::memset(kxtest::px(canvas->bitmap, 0, y), 255, 400);
  const KX_RECT r{0, 0, 100, 40};
  // Null text is refused with 1; the drawing that follows starts from a canvas that must still be
  // white.
  EXPECT_EQ(1, widget_draw_content(&lf, canvas.get(), &r, nullptr, 0xFF000000, 0x05));
  EXPECT_EQ(0, widget_draw_content(&lf, canvas.get(), &r, "Hi", 0xFF000000, 0x05));
  auto direct = white(100, 40);
  EXPECT_EQ(0, draw_text_single_line(direct.get(), env_, "Hi", 2, &r));
  EXPECT_EQ(kxtest::pixels(direct.get()), kxtest::pixels(canvas->bitmap));
}

TEST_F(TextCallsTest, LogicalUnitsAtDisplayScaleTwo) {
  set_module_display_scale(2, 2);
  bool odd = false;
  const std::pair<std::string, std::u16string> texts[] = {
      {"Hi", u"Hi"}, {"Wide text", u"Wide text"}, {"i", u"i"}, {"il", u"il"}, {"Wil", u"Wil"}, {"x", u"x"}, {"\xE4\xB8\xAD\xE6\x96\x87 mixed", u"\u4E2D\u6587 mixed"}};
  for (const auto& [text, units] : texts) {
    const KX_SIZE logical = one_line(text);
    KX_SIZE px{};
    ASSERT_EQ(1, ZP_GetSinglelineTextExtent(env_, units.data(), int(units.size()), &px));
    // Only an odd width tells rounding up from rounding down: 15 pixels must give 8 units, where
    // plain halving gives 7. For 16 both give 8.
    odd = odd || (px.x % 2) != 0;
    EXPECT_EQ((px.x + 1) / 2, logical.x) << text;
    EXPECT_EQ((px.y + 1) / 2, logical.y) << text;
  }
  EXPECT_TRUE(odd) << "no text with an odd pixel width: the rounding is not exercised";

  // Width 0 wraps at 300 pixels, reported as at most 150 units.
  std::string text;
  for (int i = 0; i < 12; ++i) text += "wrapping text ";
  std::u16string units(text.begin(), text.end());
  KX_SIZE px{};
  ASSERT_EQ(1, ZP_GetMultilineTextExtent(env_, units.data(), int(units.size()), 300, &px));
  KX_SIZE size{0, 0};
  ASSERT_EQ(0, get_multi_line_text_extent(env_, text.data(), int(text.size()), &size));
  EXPECT_EQ((px.x + 1) / 2, size.x);
  EXPECT_EQ((px.y + 1) / 2, size.y);
  EXPECT_LE(size.x, 150);
  // A width of 60 units wraps at 120 pixels.
  ASSERT_EQ(1, ZP_GetMultilineTextExtent(env_, units.data(), int(units.size()), 120, &px));
  // Set again because the previous call left its measured size here, and x is read as the wrap
  // width.
  size = {60, 0};
  ASSERT_EQ(0, get_multi_line_text_extent(env_, text.data(), int(text.size()), &size));
  EXPECT_EQ((px.y + 1) / 2, size.y);

  // The first line's break: the available width is scaled to pixels.
  const std::string cjk = "\xE4\xB8\xAD\xE6\x96\x87";
  // Measured in units and rounded up, so twice this value holds the first ideograph with at most
  // one pixel to spare, too little for the second.
  const int one = one_line(cjk, 3).x;
  KX_SIZE avail{one, 10}, extent{0, 0};
  const char* next = nullptr;
  int kind = -1;
  ASSERT_EQ(0, get_single_line_text_extent_ex(env_, cjk.data(), 6, &avail, &next, &extent, &kind));
  EXPECT_EQ(cjk.data() + 3, next);
  EXPECT_EQ(0, kind);
  EXPECT_EQ(one, extent.x);
}

TEST_F(TextCallsTest, FontThatCannotBePreparedMeasuresAndDrawsNothing) {
  auto t = white(100, 40);
  const auto blank = kxtest::pixels(t.get());
  const KX_RECT r{0, 0, 100, 40};
  ASSERT_EQ(1, ZP_SetFreeTypeEnabled(0));
  KX_SIZE size{7, 7};
  int r1 = -1;
  size = one_line("Hi", -1, &r1);
  EXPECT_EQ(1, r1);
  // Reset before each call because the size also carries the available width in.
  size = {50, 0};
  EXPECT_EQ(1, get_multi_line_text_extent(env_, "Hi", 2, &size));
  KX_SIZE ext{};
  const char* next = nullptr;
  size = {50, 20};
  EXPECT_EQ(1, get_single_line_text_extent_ex(env_, "Hi", 2, &size, &next, &ext, nullptr));
  EXPECT_EQ(1, draw_text_single_line(t.get(), env_, "Hi", 2, &r));
  EXPECT_EQ(1, draw_text_multi_line(t.get(), env_, "Hi", 2, &r));
  EXPECT_EQ(0, ZP_DrawSinglelineText(env_, t.get(), u"Hi", 2, &r, 0x05, nullptr));
  EXPECT_EQ(0, ZP_DrawMultilineText(env_, t.get(), u"Hi", 2, &r, 0x05, nullptr));
  // Starts at 5 so that the zeros checked below must come from the failing call.
  KX_SIZE px{5, 5};
  EXPECT_EQ(0, ZP_GetSinglelineTextExtent(env_, u"Hi", 2, &px));
  EXPECT_EQ(0, px.x);
  EXPECT_EQ(0, px.y);
  EXPECT_EQ(blank, kxtest::pixels(t.get()));
  // The checks above are EXPECTs, so a failing one still reaches this line and the engine is
  // switched on again. The same env_ must then draw, which shows that the earlier failure was not
  // remembered.
  EXPECT_EQ(0, ZP_SetFreeTypeEnabled(1));
  EXPECT_EQ(0, draw_text_single_line(t.get(), env_, "Hi", 2, &r));
  EXPECT_NE(blank, kxtest::pixels(t.get()));
}

}  // namespace
