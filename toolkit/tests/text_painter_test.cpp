#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <array>
#include <algorithm>
#include <vector>

#include "runtime/common/mempool.h"
#include "toolkit/graphic/font/text_painter.h"
#include "toolkit/graphic/font/textenv.h"
#include "toolkit/graphic/font/zp_textenv.h"
#include "toolkit/tests/bitmap_helpers.h"
#include "toolkit/tests/font_fixture.h"

namespace {

class TextPainterTest : public kxtest::FontTest {
 protected:
  void SetUp() override {
    FontTest::SetUp();
    ASSERT_EQ(0, start());
    ft_ = font(u"Helvetica", 16);
    ASSERT_NE(nullptr, ft_);
    env_ = create_textenv(objects_.back(), 0xFF000000, 0, 0, 0);
    painter_ = FreeTypeTextPainter_New();
    ASSERT_TRUE(env_ && painter_);
    ASSERT_EQ(1, painter_->ops->set_text_env(painter_, env_));
  }
  void TearDown() override {
    ITextPainter_Delete(painter_);
    destroy_textenv(env_);
    FontTest::TearDown();
  }
  kxtest::Bitmap white(int w, int h) {
    kxtest::Bitmap b(create_bitmap(w, h, 32));
    for (int y = 0; y < h; ++y) std::memset(kxtest::px(b.get(), 0, y), 255, size_t(w) * 4);
    return b;
  }
  int line(KX_BITMAP* t, const std::u16string& s, KX_RECT r, int flags) {
    return painter_->ops->draw_singleline(painter_, t, s.data(), int(s.size()), &r, flags, nullptr);
  }
  KX_SIZE extent(const std::u16string& s) {
    KX_SIZE size{};
    painter_->ops->singleline_extent(painter_, s.data(), int(s.size()), &size);
    return size;
  }
  // Columns holding a pixel that is not white.
  static std::pair<int, int> ink_columns(const KX_BITMAP* b) {
    int lo = b->width, hi = -1;
    for (int y = 0; y < b->height; ++y)
      for (int x = 0; x < b->width; ++x)
        if (kxtest::bytes_at(b, x, y) != std::array<uint8_t, 4>{255, 255, 255, 255}) lo = std::min(lo, x), hi = std::max(hi, x);
    return {lo, hi};
  }

  FreeTypeFont* ft_ = nullptr;
  TEXTENV* env_ = nullptr;
  ITextPainter* painter_ = nullptr;
};

TEST_F(TextPainterTest, OneLineAlignmentReturnsTheTextBoxBottom) {
  const int h = extent(u"Hi").y;
  ASSERT_EQ(ft_->line_height, h);
  const KX_RECT box{10, 10, 110, 60};
  struct {
    int flags, bottom;
  } cases[] = {{0x00, 10 + (50 - h) / 2 + h}, {0x04, 10 + h}, {0x08, 60}, {0x0C, 60}, {0x01, 10 + (50 - h) / 2 + h}};
  for (auto c : cases) {
    auto t = white(120, 70);
    EXPECT_EQ(c.bottom, line(t.get(), u"Hi", box, c.flags)) << c.flags;
  }
  auto t = white(120, 70);
  line(t.get(), u"Hi", box, 0x03);  // right wins over centre
  const int w = extent(u"Hi").x;
  auto [lo, hi] = ink_columns(t.get());
  EXPECT_GE(lo, 110 - w);
  EXPECT_LT(hi, 110);
  EXPECT_EQ(0, line(t.get(), u"", box, 0));
  EXPECT_EQ(1, line(t.get(), u"Hi", KX_RECT{200, 200, 300, 300}, 0));  // misses the bitmap
}

TEST_F(TextPainterTest, TooWideLinesEndInDotsOrAreClippedAtTheBox) {
  // EllipsisLine on its own: one character keeps itself and gains three dots.
  const int32_t one[] = {20};
  int n = 0;
  char16_t* s = EllipsisLine(env_, u"W", 1, 5, one, &n);
  ASSERT_EQ(4, n);
  EXPECT_EQ(u"W...", std::u16string(s, 4));
  kx_free(s);
  // A line that fits is returned as it is.
  const int32_t adv[] = {5, 5, 5};
  const char16_t* abc = u"abc";
  EXPECT_EQ(abc, EllipsisLine(env_, abc, 3, 100, adv, &n));
  EXPECT_EQ(3, n);

  const std::u16string text = u"A rather long line of text";
  const KX_RECT box{0, 0, 60, 30};
  auto clipped = white(100, 30);
  line(clipped.get(), text, box, 0x04);
  EXPECT_LT(ink_columns(clipped.get()).second, 60);
  auto dotted = white(100, 30);
  line(dotted.get(), text, box, 0x84);
  EXPECT_LT(ink_columns(dotted.get()).second, 60);
  EXPECT_NE(kxtest::pixels(clipped.get()), kxtest::pixels(dotted.get()));
}

TEST_F(TextPainterTest, ShadowAlphaIsScaledAndOpaqueModeFillsOnlyTheTextBox) {
  env_->shadow_on = 1;
  env_->shadow_x = 2;
  env_->shadow_y = 1;
  env_->shadow_color = 0xC0FF0000;
  auto t = white(80, 30);
  const std::u16string s = u"Ab";
  KX_RECT box{0, 0, 80, 30};
  ASSERT_EQ(1, FreeTypeTextOut(env_, t.get(), 5, 5, &box, s.data(), 2, 2, nullptr));
  // The same by hand: the shadow run at alpha 192, then the text.
  env_->shadow_on = 0;
  auto expect = white(80, 30);
  env_->text_color = 0xC0FF0000;
  FreeTypeDrawText(env_, expect.get(), 7, 6, &box, s.data(), 2, nullptr, nullptr, nullptr);
  env_->text_color = 0xFF000000;
  FreeTypeDrawText(env_, expect.get(), 5, 5, &box, s.data(), 2, nullptr, nullptr, nullptr);
  EXPECT_EQ(kxtest::pixels(expect.get()), kxtest::pixels(t.get()));

  env_->bkn_mode = 1;
  env_->bkn_color = 0xFF00FF00;
  auto o = white(120, 40);
  const int bottom = line(o.get(), u"Hi", KX_RECT{0, 0, 120, 40}, 0x05);
  const int w = extent(u"Hi").x;
  EXPECT_EQ((std::array<uint8_t, 4>{0, 255, 0, 255}), kxtest::bytes_at(o.get(), (120 - w) / 2, 0));
  EXPECT_EQ((std::array<uint8_t, 4>{255, 255, 255, 255}), kxtest::bytes_at(o.get(), 0, 0));
  EXPECT_EQ((std::array<uint8_t, 4>{255, 255, 255, 255}), kxtest::bytes_at(o.get(), 60, bottom));
}

TEST_F(TextPainterTest, WrappedTextSkipsLinesAboveTheBoxAndDotsTheLastVisibleLine) {
  const int p = ft_->line_height + env_->line_gap;
  const KX_RECT box{0, 10, 100, 10 + 3 * p};
  auto draw = [&](const std::u16string& s, int flags) {
    auto t = white(100, 10 + 4 * p);
    EXPECT_EQ(0, painter_->ops->draw_multiline(painter_, t.get(), s.data(), int(s.size()), &box, flags, nullptr));
    return kxtest::pixels(t.get());
  };
  const std::u16string five = u"a\nb\nc\nd\ne";
  // Five lines in three with 0x80: a, b, then "c..." even though c fits.
  EXPECT_EQ(draw(u"a\nb\nc...", 0x04), draw(five, 0x84));
  // Centred, the block starts a line above the box: that line is skipped.
  EXPECT_EQ(draw(u"b\nc\nd", 0x04), draw(five, 0x00));
  // 0x0C: wrapped text goes to the top.
  EXPECT_EQ(draw(u"a", 0x04), draw(u"a", 0x0C));

  int n = 0, w = 0;
  const int32_t adv[] = {8, 8};
  char16_t* s = ForceDoEllipsis(env_, u"ab", 2, 100, adv, &n, &w);
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(u"ab...", std::u16string(s, size_t(n)));
  kx_free(s);
  s = ForceDoEllipsis(env_, u"ab", 2, 16, adv, &n, &w);  // no room: b gives way, never a
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(u"a...", std::u16string(s, size_t(n)));
  kx_free(s);
}

TEST_F(TextPainterTest, TabStopsMoveThePenToTheNextStop) {
  FreeTypeTextMetric m{};
  ASSERT_EQ(1, FreeTypeGetTextMetric(ft_, &m));
  const int def = 8 * m.ave_char_width;
  ASSERT_GT(def, 0);
  const int a = extent(u"a").x, b = extent(u"b").x, c = extent(u"c").x;
  ASSERT_LT(a, 30);
  struct {
    std::u16string text;
    std::vector<int> stops;
    int width;
  } cases[] = {
      {u"a\tb", {}, def + b},                       // default interval
      {u"a\tb", {40}, 40 + b},                      // one value: an interval
      {u"a\t\tb", {40}, 80 + b},                    // two tabs, two stops
      {u"a\tb", {0}, a + 1 + b},                    // an interval below 1 counts as 1; a TAB always moves
      {u"a\tb\tc", {30, 70}, 70 + c},               // positions from the origin
      {u"a\tb\tc\td", {30, 70}, -1},              // then the default interval: worked out below
      {u"a\tb", {-5, 30}, 30 + b},                  // a negative position is the origin: behind the pen
      {u"a\t", {40}, 40},                           // a TAB at the end moves the pen
      {u"ab", {40}, a + b},                          // no TAB: one segment
  };
  for (auto& t : cases) {
    if (t.width < 0) t.width = ((70 + c) / def + 1) * def + extent(u"d").x;
    KX_SIZE size{-1, -1};
    ASSERT_EQ(1, painter_->ops->tabbed_extent(painter_, t.text.data(), int(t.text.size()), int(t.stops.size()),
                                              t.stops.empty() ? nullptr : t.stops.data(), &size));
    EXPECT_EQ(t.width, size.x) << std::string(t.text.begin(), t.text.end()) << " " << t.stops.size();
    EXPECT_EQ(ft_->line_height, size.y);
  }

  // Drawn from x = 10 with the origin at 0: b lands on the stop at 40, as if
  // drawn alone there, and the opaque background fills the gap before it.
  env_->bkn_mode = 1;
  env_->bkn_color = 0xFF00FF00;
  auto t = white(100, 30);
  const int stops[] = {40};
  KX_SIZE size{};
  ASSERT_EQ(1, painter_->ops->tabbed_text_out(painter_, t.get(), u"a\tb", 3, 10, 2, 1, stops, 0, &size));
  EXPECT_EQ(40 + b - 10, size.x);
  // By hand: each segment's box filled from the previous end, then its run.
  env_->bkn_mode = 0;
  auto expect = white(100, 30);
  const KX_RECT first{10, 2, 10 + a, 2 + m.height}, second{10 + a, 2, 40 + b, 2 + m.height};
  FreeTypeFillSolidRect(expect.get(), &first, nullptr, 0xFF00FF00, nullptr);
  FreeTypeFillSolidRect(expect.get(), &second, nullptr, 0xFF00FF00, nullptr);
  FreeTypeDrawText(env_, expect.get(), 10, 2, &first, u"a", 1, nullptr, nullptr, nullptr);
  FreeTypeDrawText(env_, expect.get(), 40, 2, &second, u"b", 1, nullptr, nullptr, nullptr);
  EXPECT_EQ(kxtest::pixels(expect.get()), kxtest::pixels(t.get()));
  // An unusable environment: nothing measured.
  ITextPainter* bare = FreeTypeTextPainter_New();
  EXPECT_EQ(0, bare->ops->tabbed_extent(bare, u"a\tb", 3, 0, nullptr, &size));
  EXPECT_EQ(0, size.x);
  ITextPainter_Delete(bare);
}

}  // namespace
