/*
 * Checks how a text widget lays out its text: every line but the last goes into one item, the last
 * line gets its own, and a text of one line stays a single item. The tests set content on the
 * widget built in SetUp, then read back the item list, the container size or the painted screen.
 * Expected sizes come from measuring the same strings with the same text environment, so no font
 * metrics are written down here. One test swaps the board's allocator to make chosen allocations
 * fail, and TearDown puts it back before the widgets go.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/compositor.h"
#include "runtime/common/mempool.h"
#include "toolkit/graphic/font/logfont.h"
#include "toolkit/graphic/font/textenv.h"
#include "toolkit/tests/scroll_fixture.h"
#include "toolkit/widget/textboard.h"

namespace {

// Fails the n-th allocation from now on (1 = the next), passing the others
// to the pool.
int fail_at = 0;
void* failing_alloc(uint32_t bytes) {
  // The countdown runs only while it is positive. With fail_at = 3 the calls leave 2, 1 and 0, and
  // the third returns null; from then on all requests reach the pool until a test sets it again.
  if (fail_at > 0 && --fail_at == 0) return nullptr;
  void* p = nullptr;
  return kx_malloc(bytes, &p) == 0 ? p : nullptr;
}

struct Item {
  std::string text;
  KX_RECT rect;
};

class TextBoard : public kxtest::ScrollTest {
 protected:
  void SetUp() override {
    ScrollTest::SetUp();
    KX_LOGFONT* lf = create_logfont(20, 0, "Helvetica");
    ASSERT_NE(nullptr, lf);
    env_ = create_textenv_ex(lf, 0xFF000000, 0, 0, 0);
    destroy_logfont(lf);
    ASSERT_NE(nullptr, env_);
    win_ = reinterpret_cast<WIDGET*>(window());
    // The width of 320 gives the numbers used in the tests: text starts at 8, may be 304 wide and
    // so ends at 312 at the latest.
    const KX_RECT r{0, 0, 320, 400};
    tb_ = create_textboard(3, win_, &r, 0, 1);
    ASSERT_NE(nullptr, tb_);
  }
  void TearDown() override {
    set_board_allocator_for_test(nullptr);
    // Null when a test has already destroyed the window. The textboard was created under win_, so
    // it is not destroyed separately.
    if (win_) destroy_widget(win_);
    destroy_textenv(env_);
    ScrollTest::TearDown();
  }
  BOARD* board() { return reinterpret_cast<BOARD*>(get_first_sub_widget(tb_)->_data); }
  std::vector<Item> items() {
    // Copies text and rectangles, so the result stays usable after the next set_textboard_content
    // replaces the items.
    std::vector<Item> out;
    tagLIST* l = board()->items;
    for (t_list_node* n = list_begin(l); n != list_end(l); n = n->_nxt_node) {
      auto* i = static_cast<BOARD_ITEM*>(n->_data);
      out.push_back({i->text, i->rect});
    }
    return out;
  }
  KX_SIZE content() {
    KX_SIZE s{};
    get_container_size(tb_, &s);
    return s;
  }
  KX_SIZE extent(const std::string& s) {
    KX_SIZE size{};
    get_single_line_text_extent(env_, s.data(), int(s.size()), &size);
    return size;
  }
  // Where the engine breaks the text at `width`: the byte offsets of the
  // line starts, and each line's width (the whole width for a wrapped line,
  // its own for the last) and height.
  void lines_at(const std::string& s, int width, std::vector<size_t>* starts, std::vector<KX_SIZE>* sizes) {
    size_t pos = 0;
    while (pos < s.size()) {
      KX_SIZE avail{width, 0}, ext{0, 0};
      const char* next = nullptr;
      int kind = 0;
      // A failed ASSERT_EQ leaves only this helper and requires it to return void, which is why
      // the results go out through pointers. The caller checks the number of lines itself.
      ASSERT_EQ(0, get_single_line_text_extent_ex(env_, s.data() + pos, int(s.size() - pos), &avail, &next, &ext,
                                                  &kind));
      starts->push_back(pos);
      if (!next) ext.x = extent(s.substr(pos)).x;
      sizes->push_back(ext);
      if (!next) break;
      // next points into s, so the difference is an offset from the start of the whole text, not
      // from pos.
      pos = size_t(next - s.data());
    }
  }
  TEXTENV* env_ = nullptr;
  WIDGET* win_ = nullptr;
  WIDGET* tb_ = nullptr;
};

TEST_F(TextBoard, OneLineStaysOneItemOfExactlyItsExtent) {
  ASSERT_EQ(0, set_textboard_content(tb_, "Hello", env_));
  const KX_SIZE e = extent("Hello");
  const auto got = items();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ("Hello", got[0].text);
  EXPECT_EQ(8, got[0].rect.left);
  EXPECT_EQ(0, got[0].rect.top);
  EXPECT_EQ(8 + e.x, got[0].rect.right);
  EXPECT_EQ(e.y, got[0].rect.bottom);
  // The container reaches to the right edge of the text area, 8 + 304, however short the text is.
  EXPECT_EQ(312, content().x);
  EXPECT_EQ(e.y, content().y);
  KX_RECT b{};
  get_widget_rect(&board()->widget, &b);
  EXPECT_EQ(0, b.left);
  EXPECT_EQ(312, b.right);
  EXPECT_EQ(e.y, b.bottom);
}

TEST_F(TextBoard, ThreeWrappedLinesBecomeABlockAndTheLastLineAt304) {
  const std::string text =
      "The quick brown fox jumps over the lazy dog and keeps on running through the long grass of the "
      "meadow until the evening comes and the farmer calls";
  std::vector<size_t> starts;
  std::vector<KX_SIZE> sizes;
  lines_at(text, 304, &starts, &sizes);
  ASSERT_EQ(3u, starts.size()) << "the sample must wrap into three lines at 304";
  for (const KX_SIZE& s : sizes) EXPECT_LE(s.x, 304);
  EXPECT_EQ(304, sizes[0].x);  // a wrapped line spans the text area
  ASSERT_EQ(0, set_textboard_content(tb_, text.c_str(), env_));
  const auto got = items();
  ASSERT_EQ(2u, got.size());
  // The two items split the text exactly at the third line's first byte, so no character is lost
  // at a wrap.
  EXPECT_EQ(text.substr(0, starts[2]), got[0].text);
  EXPECT_EQ(text.substr(starts[2]), got[1].text);
  const int h01 = sizes[0].y + sizes[1].y;
  EXPECT_EQ(8, got[0].rect.left);
  // The block is as wide as the wider of its two lines, while the last line keeps its own width.
  EXPECT_EQ(8 + std::max(sizes[0].x, sizes[1].x), got[0].rect.right);
  EXPECT_EQ(0, got[0].rect.top);
  EXPECT_EQ(h01, got[0].rect.bottom);
  EXPECT_EQ(h01, got[1].rect.top);
  EXPECT_EQ(8 + sizes[2].x, got[1].rect.right);
  EXPECT_EQ(h01 + sizes[2].y, content().y);
  EXPECT_EQ(312, content().x);
}

TEST_F(TextBoard, ALineFeedEndsTheBlockAndIsDropped) {
  // Only the break between block and last line goes, with a carriage return before it if there is
  // one. A line feed inside the block stays: "a\nb\nc" gives "a\nb" and "c".
  struct Case {
    const char* text;
    const char* block;
    const char* last;
  } cases[] = {{"word\nword", "word", "word"}, {"one\r\ntwo", "one", "two"}, {"a\nb\nc", "a\nb", "c"}};
  for (const Case& k : cases) {
    ASSERT_EQ(0, set_textboard_content(tb_, k.text, env_)) << k.text;
    const auto got = items();
    ASSERT_EQ(2u, got.size()) << k.text;
    EXPECT_EQ(k.block, got[0].text);
    EXPECT_EQ(k.last, got[1].text);
    EXPECT_EQ(got[0].rect.bottom, got[1].rect.top);
  }
}

TEST_F(TextBoard, NewContentReleasesTheOldAndTheCallersEnvironmentLives) {
  KX_LOGFONT* lf = create_logfont(16, 0, "Helvetica");
  TEXTENV* mine = create_textenv_ex(lf, 0xFF000000, 0, 0, 0);
  destroy_logfont(lf);
  ASSERT_EQ(0, set_textboard_content(tb_, "first\nsecond", mine));
  ASSERT_EQ(0, set_textboard_content(tb_, "third", mine));
  ASSERT_EQ(0, set_textboard_content(tb_, "fourth\nfifth", env_));
  destroy_widget(win_);
  // Keeps TearDown from destroying the window a second time.
  win_ = nullptr;
  KX_SIZE size{};
  EXPECT_EQ(0, get_single_line_text_extent(mine, "still here", 10, &size));  // no use after free
  EXPECT_GT(size.x, 0);
  destroy_textenv(mine);
}

TEST_F(TextBoard, FailuresAreReportedAndMemoryShortInTheLayoutIs1025) {
  EXPECT_EQ(-1, set_textboard_content(nullptr, "x", env_));
  EXPECT_EQ(-1, set_textboard_content(tb_, nullptr, env_));
  EXPECT_EQ(-1, set_textboard_content(tb_, "x", nullptr));
  const KX_RECT r{0, 0, 320, 100};
  WIDGET* plain = create_container(4, win_, &r, 0, 1);
  // A container whose child is a plain widget holds no board, and must be refused like a null
  // argument.
  create_widget(0, plain, &r, 1, 0, WIDGET_TYPE_PLAIN);
  EXPECT_EQ(-1, set_textboard_content(plain, "x", env_));
  ASSERT_EQ(0, set_textboard_content(tb_, "old", env_));
  const KX_SIZE before = content();
  set_board_allocator_for_test(failing_alloc);
  // Allocations: the item, its text, then the layout's block and its text,
  // the last line and its text.
  struct Case {
    // Allocation to fail, with 0 for none. Failing 1 or 2 leaves no item; from 3 on the first item
    // is already listed and stays, so one remains. The last case shows that the board still works
    // after six failures.
    int fail;
    int result;
    size_t items;
  } cases[] = {{1, 1025, 0}, {2, 1025, 0}, {3, 1025, 1}, {4, 1025, 1}, {5, 1025, 1}, {6, 1025, 1}, {0, 0, 2}};
  for (const Case& k : cases) {
    fail_at = k.fail;
    EXPECT_EQ(k.result, set_textboard_content(tb_, "word\nword", env_)) << k.fail;
    EXPECT_EQ(k.items, items().size()) << k.fail;
    if (k.result != 0) {
      EXPECT_EQ(before.y, content().y) << k.fail;  // not updated
    }
  }
}

TEST_F(TextBoard, TheTextIsPaintedInsideTheMargins) {
  const plat::Framebuffer before = plat::compose_screen(0);
  ASSERT_EQ(0, set_textboard_content(tb_, "Hello board\nsecond line", env_));
  const auto got = items();
  ASSERT_EQ(2u, got.size());
  const plat::Framebuffer after = plat::compose_screen(0);
  // Framebuffer pixels per layout unit; ink takes its rectangle in layout units and counts the
  // pixels that differ between the two frames.
  const int s = after.width / 320;
  auto ink = [&](int l, int t, int r, int b) {
    int n = 0;
    for (int y = t * s; y < b * s; ++y)
      for (int x = l * s; x < r * s; ++x) n += before.pixel(x, y) != after.pixel(x, y);
    return n;
  };
  for (const Item& i : got) EXPECT_GT(ink(i.rect.left, i.rect.top, i.rect.right, i.rect.bottom), 50) << i.text;
  const int bottom = got.back().rect.bottom;
  EXPECT_EQ(0, ink(0, 0, 8, bottom));      // left margin
  EXPECT_EQ(0, ink(312, 0, 320, bottom));  // right margin
  EXPECT_EQ(0, ink(0, bottom, 320, 400));  // below the text
}

}  // namespace
