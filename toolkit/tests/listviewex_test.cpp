#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "toolkit/tests/scroll_fixture.h"
#include "toolkit/widget/listviewex.h"

namespace {

// Event 1056 as each cell widget heard it, by widget id.
std::map<int, std::vector<int>>& heard() {
  static std::map<int, std::vector<int>> m;
  return m;
}
int stops = 0;
int calcs = 0;

int on_screen(WIDGET* w, int, void* param, int*) {
  heard()[get_widget_id(w)].push_back(event_value_of(param));
  return 1;
}
int on_stop(WIDGET*, int, void*, int*) {
  ++stops;
  return 0;
}
// Keeps the widget's size; counts the calls.
int keep_size(WIDGET* w, KX_RECT* r, int) {
  ++calcs;
  get_widget_rect(w, r);
  return 0;
}

class ListView : public kxtest::ScrollTest {
 protected:
  void SetUp() override {
    ScrollTest::SetUp();
    heard().clear();
    stops = calcs = 0;
    win_ = reinterpret_cast<WIDGET*>(window());
  }
  WIDGET* list(KX_RECT r = {0, 0, 320, 400}) {
    WIDGET* lv = create_listviewex(7, win_, &r, 1, 0, 0, 1);
    connect_event(lv, EVENT_LISTVIEWEX_SCROLL_STOP, nullptr, on_stop, 0);
    return lv;
  }
  WIDGET* cell_widget(WIDGET* lv, int id, int w, int h) {
    const KX_RECT r{0, 0, w, h};
    WIDGET* c = create_widget(id, lv, &r, 1, 0, WIDGET_TYPE_PLAIN);
    connect_event(c, EVENT_LISTVIEWEX_CELL_SCREEN, nullptr, on_screen, 0);
    return c;
  }
  // n rows of one w x h widget each, added as a batch (ids from 100).
  void fill(WIDGET* lv, int n, int w, int h) {
    for (int i = 0; i < n; ++i)
      listviewex_add_row_cell_ex(lv, listviewex_add_row(lv, 3), cell_widget(lv, 100 + i, w, h), 0, keep_size);
    listviewex_add_cell_finish_func(lv);
  }
  KX_RECT rect(WIDGET* w) {
    KX_RECT r{};
    get_widget_rect(w, &r);
    return r;
  }
  int last(int id) { return heard()[id].empty() ? -1 : heard()[id].back(); }
  void scroll_to(WIDGET* lv, int y) {
    const KX_POINT p{0, y};
    listviewex_set_offset(lv, &p, 0);
  }
  // Runs the queued events (1057 among them).
  void deliver() { pump(); }
  WIDGET* win_ = nullptr;
};

TEST_F(ListView, RowsAndCountsAndTheBatchTellsEveryCellItsState) {
  WIDGET* lv = list();
  ASSERT_NE(nullptr, lv);
  EXPECT_EQ(WIDGET_TYPE_CONTAINER, get_widget_type(lv));
  EXPECT_EQ(0, listviewex_get_row_num(lv));
  EXPECT_EQ(1, listviewex_get_col_num(lv));
  // A 0-column list becomes one column; kind 5 adds at the bottom.
  const KX_RECT r{0, 0, 320, 400};
  WIDGET* bare = create_listviewex(8, win_, &r, 1, 0, 0, 0);
  kx_crosslink_cell* a = listviewex_add_row(bare, 3);
  kx_crosslink_cell* b = listviewex_add_row(bare, 5);
  EXPECT_EQ(1, listviewex_get_col_num(bare));
  EXPECT_EQ(2, listviewex_get_row_num(bare));
  EXPECT_EQ(a->_down, b);
  EXPECT_EQ(b, get_crosslink_cell(reinterpret_cast<LISTVIEWEX*>(bare)->grid, 1, 0));
  // A placed cell first hears it is off; the finishing pass tells each.
  fill(lv, 6, 320, 100);
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(2u, heard()[100 + i].size()) << i;
    EXPECT_EQ(0, heard()[100 + i][0]);
    EXPECT_EQ(i < 4 ? 1 : 0, heard()[100 + i][1]) << i;  // row 4 only touches the bottom edge
    EXPECT_EQ(i < 4 ? 1 : 0, listviewex_is_widget_on_screen(lv, listviewex_get_cell(lv, i, 0)));
  }
  EXPECT_EQ(nullptr, listviewex_get_cell(lv, 6, 0));
  EXPECT_EQ(nullptr, listviewex_get_cell(lv, 0, 1));
  EXPECT_EQ(nullptr, listviewex_add_row(nullptr, 3));
  EXPECT_EQ(-1, listviewex_add_row_cell_ex(lv, listviewex_add_row(lv, 3), nullptr, 0, nullptr));
  EXPECT_EQ(-1, listviewex_set_top_margin(nullptr, 1));
  EXPECT_EQ(0, listviewex_get_row_num(nullptr));
}

TEST_F(ListView, ThePreloadWindowReachesTwoHeightsAroundTheVisibleArea) {
  WIDGET* lv = list();
  fill(lv, 30, 320, 100);
  heard().clear();
  scroll_to(lv, 0);  // the program's move runs the check: window 0 ... 1200
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(i < 4 ? -1 : (i <= 11 ? 1 : -1), last(100 + i)) << i;  // -1: nothing sent, no change
    EXPECT_EQ(i <= 11 ? 1 : 0, listviewex_is_widget_on_screen(lv, listviewex_get_cell(lv, i, 0))) << i;
  }
  for (int i = 4; i <= 11; ++i) EXPECT_EQ(1u, heard()[100 + i].size()) << i;
  EXPECT_EQ(0, listviewex_get_row_on_top_of_screen(lv));
  heard().clear();
  scroll_to(lv, 1000);  // window 200 ... 2200
  for (int i = 0; i < 30; ++i) {
    const int want = i <= 1 ? 0 : (i <= 11 ? -1 : (i <= 21 ? 1 : -1));  // -1: nothing sent
    EXPECT_EQ(want, last(100 + i)) << i;
  }
  EXPECT_EQ(10, listviewex_get_row_on_top_of_screen(lv));  // row 9 only touches the top
  EXPECT_EQ(1, listviewex_is_widget_on_screen(lv, listviewex_get_cell(lv, 21, 0)));
  EXPECT_EQ(0, listviewex_is_widget_on_screen(lv, listviewex_get_cell(lv, 22, 0)));
}

TEST_F(ListView, ScrollingStopsPost1057AfterEachKindOfStop) {
  WIDGET* lv = list();
  fill(lv, 30, 320, 100);
  deliver();
  stops = 0;
  // The program's move: checked, then posted.
  scroll_to(lv, 300);
  deliver();
  EXPECT_EQ(1, stops);
  // A slow drag ends without deceleration: one stop at its end.
  finger({160, 300}, {0, -5}, 20, 50, 200);
  deliver();
  EXPECT_EQ(2, stops);
  // A flick: none when the finger lifts, one when the deceleration ends.
  finger({160, 390}, {0, -20}, 10, 10);
  deliver();
  EXPECT_EQ(2, stops);
  frames(300);
  deliver();
  EXPECT_EQ(3, stops);
  // An animated move: one at its end.
  const KX_POINT p{0, 100};
  listviewex_set_offset(lv, &p, 1);
  frames(30);
  deliver();
  EXPECT_EQ(4, stops);
  // Cells followed the scroll: the window around 100 ... 500 is 0 ... 1300.
  EXPECT_EQ(1, listviewex_is_widget_on_screen(lv, listviewex_get_cell(lv, 12, 0)));
  EXPECT_EQ(0, listviewex_is_widget_on_screen(lv, listviewex_get_cell(lv, 13, 0)));
}

TEST_F(ListView, TheMainStyleFlowsTheMainColumnInLines) {
  WIDGET* lv = list({0, 0, 320, 400});
  listviewex_set_left_margin(lv, 8);
  listviewex_set_top_margin(lv, 4);
  listviewex_set_bottom_margin(lv, 6);
  listviewex_set_main_attr(lv, -1, 0);
  fill(lv, 7, 96, 120);
  calcs = 0;
  listviewex_set_show_style(lv, 1);
  EXPECT_EQ(7, calcs);  // each main cell's callback
  // 320 / (8 + 96 + 0) = 3 per line; cell 4 is line 1, position 1.
  const KX_RECT c4 = rect(listviewex_get_cell(lv, 4, 0));
  EXPECT_EQ(112, c4.left);
  EXPECT_EQ(208, c4.right);
  EXPECT_EQ(4 + 1 * (4 + 120 + 6), c4.top);
  KX_SIZE content{};
  get_container_size(lv, &content);
  EXPECT_EQ(4 + 2 * 130 + 120 + 6, content.y);  // the last line's bottom + bottom margin
  // Style 7 counts as 0: back to the table, one row per line again.
  calcs = 0;
  listviewex_set_show_style(lv, 7);
  EXPECT_EQ(7, calcs);
  const KX_RECT t4 = rect(listviewex_get_cell(lv, 4, 0));
  EXPECT_EQ(8, t4.left);
  EXPECT_EQ(4 + 4 * 130, t4.top);
  get_container_size(lv, &content);
  EXPECT_EQ(4 + 6 * 130 + 120, content.y);  // no bottom margin after the last slot
  // The same style again does nothing.
  calcs = 0;
  listviewex_set_show_style(lv, 0);
  EXPECT_EQ(0, calcs);
}

TEST_F(ListView, TheDefaultStyleCentresWidgetsInTheirSlots) {
  const KX_RECT r{0, 0, 320, 400};
  WIDGET* lv = create_listviewex(9, win_, &r, 1, 0, 0, 2);
  listviewex_set_left_margin(lv, 2);
  listviewex_set_right_margin(lv, 3);
  listviewex_set_top_margin(lv, 1);
  listviewex_set_bottom_margin(lv, 5);
  kx_crosslink_cell* row0 = listviewex_add_row(lv, 3);
  kx_crosslink_cell* row1 = listviewex_add_row(lv, 3);
  WIDGET* a = cell_widget(lv, 1, 100, 50);
  WIDGET* b = cell_widget(lv, 2, 60, 49);  // one point short: takes the slot's height
  WIDGET* c = cell_widget(lv, 3, 80, 20);
  listviewex_add_row_cell_ex(lv, row0, a, 0, nullptr);
  listviewex_add_row_cell_ex(lv, row0, b, 1, nullptr);
  listviewex_add_row_cell(lv, row1, c, 1, nullptr);
  // Column widths 100 and 80, row heights 50 and 20.
  const KX_RECT rb = rect(b), rc = rect(c);
  EXPECT_EQ(2 + 100 + 3 + 2 + 10, rb.left);  // slot 107..187, centred: (80 - 60) / 2
  EXPECT_EQ(1, rb.top);
  EXPECT_EQ(51, rb.bottom);
  EXPECT_EQ(107, rc.left);
  EXPECT_EQ(1 + (1 + 50 + 5), rc.top);
  // The single add told its cell at once.
  EXPECT_EQ((std::vector<int>{1}), heard()[3]);
}

TEST_F(ListView, RowOnTopSurvivesAStyleChangeAndShortContentNeverScrolls) {
  WIDGET* lv = list();
  listviewex_set_main_attr(lv, -1, 0);
  fill(lv, 30, 320, 100);
  scroll_to(lv, 1000);
  EXPECT_EQ(10, listviewex_get_row_on_top_of_screen(lv));
  listviewex_set_show_style(lv, 1);
  KX_POINT o{};
  listviewex_get_offset(lv, &o);
  EXPECT_EQ(1000, o.y);
  EXPECT_EQ(10, listviewex_get_row_on_top_of_screen(lv));
  // Limited to the last full screen when the main column is valid.
  listviewex_set_row_on_top_of_screen(lv, 29);
  listviewex_get_offset(lv, &o);
  EXPECT_EQ(3000 - 400, o.y);
  WIDGET* small = list();
  fill(small, 3, 320, 100);
  deliver();
  stops = 0;
  listviewex_set_row_on_top_of_screen(small, 2);
  listviewex_get_offset(small, &o);
  EXPECT_EQ(0, o.y);
  deliver();
  EXPECT_EQ(0, stops);
}

TEST_F(ListView, DeletingRowsDestroysTheirWidgetsAndTheLastEmptiesTheGrid) {
  WIDGET* lv = list();
  fill(lv, 3, 320, 100);
  WIDGET* first = listviewex_get_cell(lv, 0, 0);
  EXPECT_EQ(-1, listviewex_delele_row(lv, 3));
  EXPECT_EQ(0, listviewex_delele_row(lv, 0));
  EXPECT_FALSE(is_widget_valid(first));
  EXPECT_EQ(0, rect(listviewex_get_cell(lv, 0, 0)).top);  // the next row moved up
  EXPECT_EQ(0, listviewex_delele_row(lv, 1));
  EXPECT_EQ(0, listviewex_delele_row(lv, 0));
  EXPECT_EQ(0, listviewex_get_row_num(lv));
  EXPECT_EQ(0, listviewex_get_col_num(lv));
  EXPECT_EQ(nullptr, listviewex_get_cell(lv, 0, 0));
  // The list goes with its window; its grid goes with it.
  destroy_widget(win_);
}

}  // namespace
