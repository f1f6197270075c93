#include <gtest/gtest.h>

#include <vector>

#include "toolkit/event/os_event.h"
#include "toolkit/tests/scroll_fixture.h"
#include "toolkit/widget/tabpage.h"

namespace {

class TabPage : public kxtest::ScrollTest {
 protected:
  void SetUp() override {
    ScrollTest::SetUp();
    win_ = reinterpret_cast<WIDGET*>(window());
  }
  // A tab page 320 x 400 whose title bar (of the given width) is a child of
  // the window above it.
  WIDGET* make(int bar_width = 320) {
    const KX_RECT br{0, 0, bar_width, 20};
    bar_ = create_widget(0, win_, &br, 1, 0, WIDGET_TYPE_PLAIN);
    const KX_RECT r{0, 20, 320, 420};
    return create_tabpage_with_titles(5, win_, &r, 1, 0, bar_);
  }
  std::vector<TABPAGE_PAGE*> pages(WIDGET* tp) {
    std::vector<TABPAGE_PAGE*> out;
    tagLIST* l = &reinterpret_cast<TABPAGE*>(tp)->pages;
    for (t_list_node* n = list_begin(l); n != list_end(l); n = n->_nxt_node)
      out.push_back(static_cast<TABPAGE_PAGE*>(n->_data));
    return out;
  }
  KX_RECT rect(WIDGET* w) {
    KX_RECT r{};
    get_widget_rect(w, &r);
    return r;
  }
  std::vector<int> bodies(WIDGET* tp) {
    std::vector<int> v;
    for (TABPAGE_PAGE* p : pages(tp)) v.push_back(is_widget_visible(p->body));
    return v;
  }
  WIDGET* win_ = nullptr;
  WIDGET* bar_ = nullptr;
};

TEST_F(TabPage, PagesTitlesAndTheCurrentOne) {
  WIDGET* tp = make();
  ASSERT_NE(nullptr, tp);
  EXPECT_EQ(WIDGET_TYPE_TABPAGE, get_widget_type(tp));
  EXPECT_NE(0, get_widget_attribute(tp) & 0x20);
  EXPECT_EQ(-1, tabpage_get_visible_body_index(tp));
  const KX_SIZE big{60, 30};
  WIDGET* b0 = tabpage_create_new_page(tp, "abc", nullptr);
  tabpage_create_new_page(tp, nullptr, nullptr);
  tabpage_create_new_page(tp, "sized", &big);
  ASSERT_NE(nullptr, b0);
  EXPECT_EQ(TABPAGE_BODY_ID, get_widget_id(b0));
  const auto p = pages(tp);
  ASSERT_EQ(3u, p.size());
  struct Case {
    int left, right, bottom;
  } want[] = {{0, 21, 20}, {21, 41, 20}, {41, 101, 30}};  // 7 points a byte by 20; 20 x 20; as given
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(want[i].left, rect(p[i]->title).left) << i;
    EXPECT_EQ(want[i].right, rect(p[i]->title).right) << i;
    EXPECT_EQ(want[i].bottom, rect(p[i]->title).bottom) << i;
  }
  EXPECT_EQ(30, rect(bar_).bottom);  // the bar grew to the tallest title
  EXPECT_EQ(2, tabpage_get_visible_body_index(tp));
  EXPECT_EQ((std::vector<int>{0, 0, 1}), bodies(tp));
  EXPECT_EQ(400, rect(b0).bottom - rect(b0).top);  // as large as the tab page
  // An index outside the pages hides every body and keeps the current one.
  tabpage_set_item_visible(tp, 5);
  EXPECT_EQ((std::vector<int>{0, 0, 0}), bodies(tp));
  EXPECT_EQ(2, tabpage_get_visible_body_index(tp));
  tabpage_set_item_visible(tp, 1);
  EXPECT_EQ((std::vector<int>{0, 1, 0}), bodies(tp));
  EXPECT_EQ(1, tabpage_get_visible_body_index(tp));
  EXPECT_EQ(1, is_widget_select(p[1]->title));
  EXPECT_EQ(0, is_widget_select(p[2]->title));
  EXPECT_EQ(1, tabpage_set_item_visible(nullptr, 0));
  EXPECT_EQ(-1, tabpage_get_visible_body_index(nullptr));
}

TEST_F(TabPage, PressingATitleShowsItsPageAndPostsTheEvent) {
  WIDGET* tp = make();
  for (const char* t : {"one", "two", "six"}) tabpage_create_new_page(tp, t, nullptr);
  drain();
  const auto p = pages(tp);
  EXPECT_EQ(0, process_os_mouse(p[0]->title, EVENT_LBUTTON_DOWN, 0, 5, 5));
  EXPECT_EQ((std::vector<int>{1, 0, 0}), bodies(tp));
  EXPECT_EQ(0, tabpage_get_visible_body_index(tp));
  EXPECT_EQ((std::vector<int>{EVENT_TABPAGE_TITLE_PRESSED}), queued());
}

TEST_F(TabPage, NavigationStopsAtBothEnds) {
  WIDGET* tp = make();
  for (const char* t : {"one", "two", "six"}) tabpage_create_new_page(tp, t, nullptr);
  struct Case {
    int from, key, to;
  } cases[] = {{0, 0x25, 0}, {0, 0x27, 1}, {2, 0x27, 2}, {2, 0x25, 1}, {1, 0x25, 0}};
  for (const Case& k : cases) {
    tabpage_set_item_visible(tp, k.from);
    EXPECT_EQ(0, process_os_key(tp, EVENT_KEY_DOWN, k.key, 0));
    EXPECT_EQ(k.to, tabpage_get_visible_body_index(tp)) << k.from << " key " << k.key;
    std::vector<int> want(3, 0);
    want[size_t(k.to)] = 1;
    EXPECT_EQ(want, bodies(tp)) << k.from << " key " << k.key;
  }
}

TEST_F(TabPage, ATitleLineThatCannotFitEndsAfterEveryStartWasTried) {
  WIDGET* tp = make(30);  // two 21-point titles never fit side by side
  for (const char* t : {"one", "two", "six", "ten"}) tabpage_create_new_page(tp, t, nullptr);
  const auto p = pages(tp);
  // The current (last) title is shown alone at the start of the line.
  EXPECT_EQ(1, is_widget_visible(p[3]->title));
  EXPECT_EQ(0, rect(p[3]->title).left);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(0, is_widget_visible(p[size_t(i)]->title)) << i;
  // Backwards from there, pressing the first title.
  tabpage_set_item_visible(tp, 1);
  EXPECT_EQ(0, process_os_mouse(p[0]->title, EVENT_LBUTTON_DOWN, 0, 1, 1));
  EXPECT_EQ(0, tabpage_get_visible_body_index(tp));
  // A bar narrower than any title: nothing can show, and the layout ends.
  WIDGET* tiny = make(5);
  for (const char* t : {"one", "two", "six"}) tabpage_create_new_page(tiny, t, nullptr);
  tabpage_set_item_visible(tiny, 0);
  for (TABPAGE_PAGE* q : pages(tiny)) EXPECT_EQ(0, is_widget_visible(q->title));
  EXPECT_EQ(0, _tabpage_adjust_title_line(tiny, 0));
}

}  // namespace
