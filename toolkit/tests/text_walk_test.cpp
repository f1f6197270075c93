/*
 * Exercises the UTF-16 functions that measure, wrap and draw a run of text, calling them directly
 * on an environment. Expected values are worked out independently where possible: widths from
 * single characters, wraps from a greedy loop, and pixels from glyphs that FreeType renders and
 * the test blends itself. The fixture keeps the font next to the environment because the
 * expectations need its line height, ascent and render settings. Tests may change fields of env_,
 * since SetUp makes a new one for each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "toolkit/graphic/font/freetype_text_method.h"
#include "toolkit/graphic/font/textenv.h"
#include "toolkit/graphic/font/zp_textenv.h"
#include "toolkit/tests/bitmap_helpers.h"
#include "toolkit/tests/font_fixture.h"

namespace {

using Nodes = std::vector<std::pair<int, int>>;  // (start, length)

class TextWalkTest : public kxtest::FontTest {
 protected:
  void SetUp() override {
    FontTest::SetUp();
    ASSERT_EQ(0, start());
    ft_ = font(u"Helvetica", 16);
    ASSERT_NE(nullptr, ft_);
    // Uses the object at the back of objects_, so it must follow the font call.
    env_ = create_textenv(objects_.back(), 0xFF000000, 0, 0, 0);
    ASSERT_NE(nullptr, env_);
  }
  void TearDown() override {
    destroy_textenv(env_);
    FontTest::TearDown();
  }
  // A limit of -1 measures without wrapping, and without info no line records are made. The call's
  // own result is dropped; the size starts at -1, so an untouched one stands out.
  KX_SIZE measure(const std::u16string& s, int limit = -1, FreeTypeLineInfo* info = nullptr) {
    KX_SIZE size{-1, -1};
    FreeTypeGetTextExtentPoint(env_, s.data(), int(s.size()), limit, &size, info);
    return size;
  }
  int width(const std::u16string& s) { return measure(s).x; }
  // Wrapped measuring with line records.
  Nodes lines(const std::u16string& s, int limit, int* count = nullptr, KX_SIZE* size = nullptr) {
    FreeTypeLineInfo info;
    // EXPECT and not ASSERT, because gtest's fatal assertions work only in functions returning
    // void.
    EXPECT_EQ(1, InitFreeTypeLineInfo(&info, int(s.size()), 0, 1));
    KX_SIZE got = measure(s, limit, &info);
    if (size) *size = got;
    if (count) *count = info.line_count;
    Nodes out;
    // The records are copied out before info is uninitialised, so the returned list does not
    // depend on its nodes.
    for (auto* n = info.lines; n; n = n->next) out.emplace_back(n->start, n->length);
    UnInitFreeTypeLineInfo(&info);
    return out;
  }

  FreeTypeFont* ft_ = nullptr;
  TEXTENV* env_ = nullptr;
};

TEST_F(TextWalkTest, MeasuresOneLineWithSpacingAndControlsTakeNoRoom) {
  // Starts at 5 so that the zeros below must have been written by the call, which returns 0 for
  // empty text.
  KX_SIZE size{5, 5};
  EXPECT_EQ(0, FreeTypeGetTextExtentPoint(env_, u"", 0, -1, &size, nullptr));
  EXPECT_EQ(0, size.x);
  EXPECT_EQ(0, size.y);
  const int a = width(u"A"), b = width(u"B");
  ASSERT_GT(a, 0);
  // The width of a run is the plain sum of its advances, with no kerning for this pair. The greedy
  // reference further down relies on such sums.
  EXPECT_EQ(a + b, width(u"AB"));
  EXPECT_EQ(ft_->line_height, measure(u"AB").y);
  env_->char_spacing = 3;
  env_->line_gap = 7;  // not part of a single line's height
  // The spacing is added after each character, the last one included: 2 * 3 = 6.
  EXPECT_EQ(a + b + 6, width(u"AB"));
  EXPECT_EQ(ft_->line_height, measure(u"AB").y);
  env_->char_spacing = 0;
  for (const char16_t* s : {u"a\tb", u"a\rb", u"a\nb"}) EXPECT_EQ(width(u"ab"), width(s));
  // An unmapped unit and lone surrogate halves are dropped without advance.
  EXPECT_EQ(width(u"ab"), width(std::u16string(u"a") + char16_t(0xE000) + u"b"));
}

TEST_F(TextWalkTest, LineFeedsAndWrapsMakeLineRecords) {
  const int a = width(u"a");
  // Wrapped text counts the gap for each line, the last one too, so three lines are 3 * pitch
  // high. A single measured line leaves the gap out.
  const int pitch = ft_->line_height + env_->line_gap;
  int count = 0;
  KX_SIZE size;
  // The LF belongs to no record: a is at 0, the empty line starts at 2 with length 0, and b is at
  // 3.
  EXPECT_EQ((Nodes{{0, 1}, {2, 0}, {3, 1}}), lines(u"a\n\nb", 1000, &count, &size));
  EXPECT_EQ(3, count);
  EXPECT_EQ(3 * pitch, size.y);
  EXPECT_EQ(a, size.x);
  // The CR at 2 and the LF at 3 are both left out, so the second line starts at 4.
  EXPECT_EQ((Nodes{{0, 2}, {4, 2}}), lines(u"ab\r\ncd", 1000, &count));
  EXPECT_EQ(2, count);
  // A limit below the first advance: a line per character, none extra.
  lines(u"abc", 1, &count, &size);
  EXPECT_EQ(3, count);
  EXPECT_EQ(a, size.x);
  // The LF right after a wrap adds no empty line.
  Nodes n = lines(u"a\nb", 1, &count);
  EXPECT_EQ(2, count);
  // Guards the indexing below; the number of lines is checked through count.
  ASSERT_GE(n.size(), 2u);
  EXPECT_EQ(std::make_pair(0, 1), n[0]);
  EXPECT_EQ(std::make_pair(2, 1), n[1]);
}

TEST_F(TextWalkTest, WrapsWholeCharactersGreedilyByTheirAdvances) {
  const std::u16string text = u"The quick brown fox jumps over the lazy dog";
  const int limit = 70;
  // Greedy reference over each character's own advance.
  Nodes expect;
  int start = 0, w = 0;
  for (int i = 0; i < int(text.size()); ++i) {
    const int adv = width(text.substr(i, 1));
    // A character that fills the limit exactly still fits. One that does not fit opens the next
    // line, and its advance becomes that line's starting width; spaces get no special treatment.
    if (w + adv <= limit) {
      w += adv;
    } else {
      expect.emplace_back(start, i - start);
      start = i;
      w = adv;
    }
  }
  // The last line is closed here, as the loop records a line only when the next one begins.
  expect.emplace_back(start, int(text.size()) - start);
  int count = 0;
  EXPECT_EQ(expect, lines(text, limit, &count));
  EXPECT_EQ(int(expect.size()), count);
}

TEST_F(TextWalkTest, DrawnLineMatchesFreeTypesOwnBitmapsBlendedByHand) {
  const std::u16string text = u"Hi, Ag!";
  auto target = kxtest::Bitmap(create_bitmap(120, 30, 32));
  ASSERT_EQ(0, set_bitmap_alpha(target.get(), 255));
  for (int y = 0; y < 30; ++y) std::memset(kxtest::px(target.get(), 0, y), 255, 120 * 4);
  int pen = 0;
  ASSERT_EQ(1, FreeTypeDrawText(env_, target.get(), 3, 4, nullptr, text.data(), int(text.size()), nullptr, &pen,
                                nullptr));

  // The same glyphs from FreeType on the same file, size and load flags.
  std::vector<uint8_t> expect(120 * 30 * 4, 255);
  kxtest::RefFace ref(kxtest::kSans, 0, 16);
  int x = 3;
  // The drawing call takes the top of the line, 4, whereas FreeType places glyphs from the
  // baseline, one ascent lower.
  const int baseline = 4 + ft_->ascent;
  for (char16_t c : text) {
    // Called for each character before the load flags and render mode are read from the font, so
    // both are those in force for this character.
    GetCharRenderSetting(ft_, c, nullptr);
    ASSERT_EQ(0, FT_Load_Char(ref.face(), c, ft_->image_type.flags));
    ASSERT_EQ(0, FT_Render_Glyph(ref.face()->glyph, FT_Render_Mode(ft_->render_mode)));
    FT_GlyphSlot g = ref.face()->glyph;
    for (int r = 0; r < int(g->bitmap.rows); ++r)
      for (int col = 0; col < int(g->bitmap.width); ++col) {
        const int tx = x + g->bitmap_left + col, ty = baseline - g->bitmap_top + r;
        const uint32_t cov = g->bitmap.buffer[r * g->bitmap.pitch + col];
        // Full coverage gives (255 * 255) >> 8 = 254, not 255, and coverage 1 gives 0, which is
        // skipped below. The blend must truncate in this same way for the bytes to match.
        const uint32_t s = (255 * cov) >> 8;
        if (!s || tx < 0 || ty < 0 || tx >= 120 || ty >= 30) continue;
        uint8_t* p = &expect[(ty * 120 + tx) * 4];
        // Black text adds nothing to the colour bytes, so they only fade: at s = 254 a white byte
        // becomes (255 * 1) >> 8 = 0. Alpha does get a source part and ends at 254.
        for (int i = 0; i < 3; ++i) p[i] = uint8_t((p[i] * (255 - s)) >> 8);
        p[3] = uint8_t((p[3] * (255 - s) + s * 255) >> 8);
      }
    // The 26.6 advance is shifted to 16.16 and rounded to whole pixels: 9.5 pixels is 608, becomes
    // 622592, and rounds to 10.
    x += int(FT_RoundFix(FT_Pos(g->advance.x) << 10) >> 16);
  }
  EXPECT_EQ(expect, kxtest::pixels(target.get()));
  // Not an equality, because the pen may end beyond the advances when the last glyph's ink reaches
  // further.
  EXPECT_GE(pen, x);
}

TEST_F(TextWalkTest, ItalicLastGlyphLeavesThePenAfterItsInk) {
  FreeTypeFont* slanted = font(u"Helvetica", 32, 400, 1);
  ASSERT_NE(nullptr, slanted);
  // A separate environment, since env_ was made with the upright font.
  TEXTENV* env = create_textenv(objects_.back(), 0xFF000000, 0, 0, 0);
  ASSERT_NE(nullptr, env);
  for (const std::u16string text : {u"f", u"if", u"Tf"}) {
    KX_SIZE advances{};
    ASSERT_EQ(1, FreeTypeGetTextExtentPoint(env, text.data(), int(text.size()), -1, &advances, nullptr));
    auto target = kxtest::Bitmap(create_bitmap(120, 50, 32));
    for (int y = 0; y < 50; ++y) std::memset(kxtest::px(target.get(), 0, y), 255, 120 * 4);
    int pen = 0;
    ASSERT_EQ(1, FreeTypeDrawText(env, target.get(), 0, 0, nullptr, text.data(), int(text.size()), nullptr, &pen,
                                  nullptr));
    // The rightmost column with ink. Testing one colour byte is enough for black on white.
    int right = -1;
    for (int y = 0; y < 50; ++y)
      for (int x = 0; x < 120; ++x)
        if (kxtest::bytes_at(target.get(), x, y)[0] != 255) right = std::max(right, x);
    // The slanted top of the f reaches past its advance; the pen ends after it.
    EXPECT_GT(right + 1, advances.x) << std::string(text.begin(), text.end());
    // The pen must end past the last inked column, by one spare pixel at most.
    EXPECT_GE(pen, right + 1);
    EXPECT_LE(pen, right + 2);
  }
  // Destroyed here because TearDown only handles env_.
  destroy_textenv(env);
}

}  // namespace
