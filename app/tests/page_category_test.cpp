// The category page and its filter window against the fixture catalogue:
// the two requests and what nginx saw, replies for a page that is gone or
// for older choices, re-entry from the saved slot, the hint, the slide, and
// the filter window's choices and confirm.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "app/main_wnd/app_main_table.h"
#include "app/pages/page_category.h"
#include "app/tests/data_catalogue_test_fixture.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/widget/listviewex.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"
#include "toolkit/window/window_manager.h"
#include "toolkit/eui/eui.h"
#include "toolkit/screen/screen.h"
#include "platform/device.h"
#include "runtime/common/identity.h"
#include "toolkit/widget/button.h"

namespace {

using apptest::CatalogueLayerTest;

// Runs the category page against a catalogue server and checks both what the page shows and which
// requests it made. The fixture supplies a window and a body widget as the page's surroundings,
// and slot_ carries the parent, channel and saved state into activation. A test activates the
// page, pumps the loop until work and spinner are finished, then reads rows, filters and the
// request log. Reading the log also consumes it, so a call whose result is dropped marks a new
// starting point. The filter window's tests build on the same fixture and call the click handlers
// directly.
class PageCategory : public CatalogueLayerTest {
 protected:
  void SetUp() override {
    CatalogueLayerTest::SetUp();
    // A fatal failure in the base SetUp ends just that function, so it has to be asked for here
    // before going on.
    if (HasFatalFailure()) return;
    app_main_init_table(640, 960);
    main_ = create_window(0, app_main_get_table(0), 1, 0);
    ASSERT_NE(nullptr, main_);
    body_ = create_widget(0, &main_->widget, app_main_get_table(24), 1, 0, WIDGET_TYPE_PLAIN);
    ASSERT_NE(nullptr, body_);
    ASSERT_EQ(0, evm_settings_set_str_item("ui.version", "1.1.1.35"));  // no hint unless a case asks
    // The main frame document is loaded before any page opens, and the mark at the end keeps this
    // request out of what the tests see.
    ASSERT_EQ(0, movie_data_get_main_frame(&req_main_, on_document));
    ASSERT_TRUE(wait_for(1));
    // saved stays 0 after the reset, which makes the first activation a fresh visit instead of a
    // return.
    slot_ = page_category_saved_state{};
    slot_.parent = body_;
    slot_.channel_id = 1;
    slot_.view_mode = 1;
    mark();
  }
  void TearDown() override {
    if (page_) {
      // Inactivation comes before destruction, and a test may already have inactivated the page by
      // then.
      page_category_inactivate(page_, nullptr);
      page_category_destroy(page_);
    }
    if (main_) destroy_window(main_);
    // Work still in flight is drained while the loop and the server of the base fixture exist.
    pump([] { return app_work_outstanding() == 0; });
    CatalogueLayerTest::TearDown();
  }

  void activate() {
    ASSERT_EQ(0, page_category_create(&page_));
    ASSERT_EQ(0, page_category_activate(page_, &slot_));
  }
  // The fixture's pump with more loop passes per clock step: a turning
  // spinner's timer is due at every step and would come first each time.
  bool pump(const std::function<bool()>& done) {
    return apptest::clock_passes_until(done, [this] {
      // The first pass may wait, the other nineteen are given 0 and just take what is ready, so
      // one clock step gets through many events.
      for (int i = 0; i < 20; ++i) loop().run_once(i == 0 ? 5 : 0);
    });
  }
  // Until nothing is in flight and no spinner turns (posters included).
  bool idle() {
    // Both conditions count: no work outstanding and no spinner. A null page_ is never idle, so
    // activate() has to come first.
    const bool ok = pump([this] { return app_work_outstanding() == 0 && page_ && !page_->spinner; });
    if (!ok)
      ADD_FAILURE() << "outstanding " << app_work_outstanding() << " spinner " << (page_ && page_->spinner)
                    << " list " << (page_ && page_->list_view) << " seen " << ::testing::PrintToString(requests());
    return ok;
  }
  // -1 means that there is no list widget, which the tests tell apart from a list with 0 rows.
  int rows() { return page_->list_view ? listviewex_get_row_num(page_->list_view) : -1; }
  // Keeps the status and path of frame and list requests and drops the rest, such as posters. The
  // text is cut at "?", so "200 /list/a.cxml?x=1" becomes "200 /list/a.cxml"; without a "?" it
  // stays whole.
  std::vector<std::string> lists(const std::vector<std::string>& reqs) {
    std::vector<std::string> out;
    for (const auto& r : reqs)
      if (r.find("/list/") != std::string::npos || r.find("query_result_page_frame") != std::string::npos)
        out.push_back(r.substr(0, r.find('?')));
    return out;
  }
  // The hint is recognised by its paint function among the manager's windows. Null means none is
  // open.
  static WINDOW* find_hint() {
    WINDOW_MANAGER* m = get_module_window_manager();
    if (!m) return nullptr;
    for (t_list_node* n = list_begin(&m->windows); n != list_end(&m->windows); n = n->_nxt_node) {
      auto* w = static_cast<WINDOW*>(n->_data);
      if (w && w->widget.render_handler == page_category_first_load_window_paint) return w;
    }
    return nullptr;
  }
  // -1 for a missing window manager keeps that case from passing as "no hint".
  static int hints() {
    int count = 0;
    WINDOW_MANAGER* m = get_module_window_manager();
    if (!m) return -1;
    for (t_list_node* n = list_begin(&m->windows); n != list_end(&m->windows); n = n->_nxt_node) {
      auto* w = static_cast<WINDOW*>(n->_data);
      count += w && w->widget.render_handler == page_category_first_load_window_paint;
    }
    return count;
  }
  bool no_result_shown() { return page_->no_result_text && is_widget_visible(page_->no_result_text); }
  // Leaves exactly one item selected if pick is below count, and none otherwise. The tests use it
  // on copies of the filters, which reach the page through a list change.
  static void choose(category_filter_item* items, uint32_t count, uint32_t pick) {
    for (uint32_t i = 0; i < count; ++i) items[i].selected = i == pick;
  }

  movie_data_request req_main_ = req();
  WINDOW* main_ = nullptr;
  WIDGET* body_ = nullptr;
  page_category* page_ = nullptr;
  page_category_saved_state slot_{};
};

TEST_F(PageCategory, FreshVisitAsksFrameThenFirstListPageAndBuildsRows) {
  activate();
  EXPECT_NE(nullptr, page_->spinner);
  ASSERT_TRUE(idle());
  // The order matters, as the list request follows the frame. The list name is made of area, type,
  // time, "movie", order and page number; a fresh visit has "all" three times, order h and page 1.
  EXPECT_EQ((std::vector<std::string>{"200 /xml_mobile/query_result_page_frame_movie.cxml",
                                      "200 /list/movie_list_all_all_all_movie_h_1.cxml"}),
            lists(requests()));
  EXPECT_EQ(5, rows());  // the five titles of the film channel
  EXPECT_FALSE(no_result_shown());
  EXPECT_EQ(1u, page_->filters_valid);
  char labels[64];
  // The label reads type, time, area, which is not the order used in the list name.
  page_category_chosen_labels(&page_->current_filters, labels, sizeof labels);
  EXPECT_STREQ("全部/全部/全部", labels);
  // Rows carry their texts; the first one's poster arrived and fits the row.
  auto* item = static_cast<page_category_movie_item*>(get_widget_data(listviewex_get_cell(page_->list_view, 0, 0)));
  ASSERT_NE(nullptr, item);
  EXPECT_STREQ("测试影片一", item->title);
  EXPECT_STREQ("8.5", item->score);
  EXPECT_NE(nullptr, vstring_cstr(&item->poster_path));
  // Stretched to the poster size at the display scale (2 here) on arrival.
  ASSERT_NE(nullptr, item->poster);
  KX_SIZE size{};
  get_canvas_size(item->poster, &size);
  // 61 by 84 at scale 2 gives a canvas of 122 by 168.
  EXPECT_EQ(61 * 2, size.x);
  EXPECT_EQ(84 * 2, size.y);
  // A row leaving the visible window lets its canvas go and keeps the path.
  page_category_movie_item_visible_area_change(listviewex_get_cell(page_->list_view, 0, 0), EVENT_VISIBLE_AREA,
                                               event_value(0), nullptr);
  EXPECT_EQ(nullptr, item->poster);
  EXPECT_NE(nullptr, vstring_cstr(&item->poster_path));
  // Scrolling stopped: rows around the top get their canvases back.
  _page_category_movie_list_stop_scroll(page_->list_view, EVENT_LISTVIEWEX_SCROLL_STOP, nullptr, nullptr);
  // No loop pass runs in between, so the canvas is back when the handler returns, and the path
  // kept above is enough for it.
  EXPECT_NE(nullptr, item->poster);
}

TEST_F(PageCategory, ReentryFromSavedSlotSkipsFrameAndKeepsChoicesAndOffset) {
  activate();
  ASSERT_TRUE(idle());
  // Newest first (five titles, taller than the list), scrolled one row, left.
  category_filters f = page_->current_filters;
  choose(f.order, f.order_count, 1);
  ASSERT_EQ(0, page_category_change_movie_list(page_, &f, 1));
  ASSERT_TRUE(idle());
  ASSERT_EQ(5, rows());
  const KX_POINT scrolled{0, 85};
  listviewex_set_offset(page_->list_view, &scrolled, 0);
  // Empties the log, so the check after re-entry sees later requests only.
  requests();
  page_category_saved_state left{};
  ASSERT_EQ(0, page_category_inactivate(page_, &left));
  EXPECT_EQ(1u, left.saved);
  EXPECT_EQ(1u, left.filters_valid);
  EXPECT_EQ(85, left.list_offset[1]);
  // Compared byte by byte, so counts, codes and unselected items must survive along with the
  // choice.
  EXPECT_EQ(0, std::memcmp(&f, &left.filters, sizeof f));
  // Activation takes its parent from the slot, so the caller fills it in before handing the slot
  // back.
  left.parent = body_;
  slot_ = left;
  // The same page record is activated again without a new create.
  ASSERT_EQ(0, page_category_activate(page_, &slot_));
  ASSERT_TRUE(idle());
  for (const auto& r : requests()) EXPECT_EQ(std::string::npos, r.find("query_result_page_frame")) << r;
  EXPECT_EQ(5, rows());
  EXPECT_EQ(0, std::memcmp(&f, &page_->current_filters, sizeof f));
  KX_POINT at{};
  listviewex_get_offset(page_->list_view, &at);
  EXPECT_EQ(85, at.y);
  // An offset of 85 puts row 1 on top, so the position is restored in the list itself and not just
  // in the stored number.
  EXPECT_EQ(1, listviewex_get_row_on_top_of_screen(page_->list_view));
  EXPECT_EQ(0u, page_->saved_copy.saved);  // the reply cleared the restore flag
}

TEST_F(PageCategory, TwoQuickChangesKeepOnlyTheSecondReply) {
  activate();
  ASSERT_TRUE(idle());
  category_filters a = page_->current_filters, b = page_->current_filters;
  choose(a.type, a.type_count, 1);  // action: 3 titles
  choose(b.type, b.type_count, 2);  // comedy: 2 titles
  ASSERT_EQ(0, page_category_change_movie_list(page_, &a, 1));
  // No loop pass runs between the two changes, so the first reply is still to come when the second
  // is asked for. The row count tells which one was used: 3 for action, 2 for comedy.
  ASSERT_EQ(0, page_category_change_movie_list(page_, &b, 1));
  ASSERT_TRUE(pump([] { return app_work_outstanding() == 0; }));
  ASSERT_TRUE(idle());
  EXPECT_EQ(2, rows());
  EXPECT_EQ(0, std::memcmp(&b, &page_->current_filters, sizeof b));
}

TEST_F(PageCategory, RepliesForALeftPageAreDropped) {
  activate();
  // Called straight after activation, before the loop has run. The page record stays alive, so the
  // late reply has a valid record but must not build a window or a list in it.
  ASSERT_EQ(0, page_category_inactivate(page_, nullptr));  // frame request in flight
  ASSERT_TRUE(pump([] { return app_work_outstanding() == 0; }));
  EXPECT_EQ(nullptr, page_->page_window);
  EXPECT_EQ(nullptr, page_->list_view);
}

// A list that exists but is empty gives a list widget with 0 rows and no text. A list that cannot
// be fetched gives the text and no widget.
TEST_F(PageCategory, ZeroTitlesAndMissingListsEndDifferently) {
  activate();
  ASSERT_TRUE(idle());
  // Comedy from 2010 made in the mainland: no film of the channel.
  category_filters none = page_->current_filters;
  choose(none.type, none.type_count, 2);
  choose(none.time, none.time_count, 1);
  choose(none.area, none.area_count, 1);
  ASSERT_EQ(0, page_category_change_movie_list(page_, &none, 1));
  ASSERT_TRUE(idle());
  EXPECT_EQ(0, rows());
  EXPECT_FALSE(no_result_shown());
  // A code the catalogue has no list for: 404, the text and no list.
  category_filters missing = page_->current_filters;
  // Area 1 is still the selected one from the change above, so its new code goes into the request:
  // zz for the area, com for comedy, 2010 for the time.
  std::strcpy(missing.area[1].code, "zz");
  ASSERT_EQ(0, page_category_change_movie_list(page_, &missing, 1));
  ASSERT_TRUE(idle());
  EXPECT_EQ(nullptr, page_->list_view);
  EXPECT_TRUE(no_result_shown());
  bool saw_404 = false;
  // rfind with position 0 tests for a prefix, so whatever follows the path in the log line does
  // not matter.
  for (const auto& r : requests()) saw_404 |= r.rfind("404 /list/movie_list_zz_com_2010_movie_h_1.cxml", 0) == 0;
  EXPECT_TRUE(saw_404);
}

TEST_F(PageCategory, HintOnceAfterTheVersionChanged) {
  ASSERT_EQ(0, evm_settings_set_str_item("ui.version", "1.0"));
  activate();
  ASSERT_TRUE(idle());
  char version[256] = {};
  evm_settings_get_str_item("ui.version", version);
  EXPECT_STREQ("1.1.1.35", version);
  EXPECT_EQ(1, hints());
  // A tap closes it; the next visit shows none.
  WINDOW* hint = find_hint();
  ASSERT_NE(nullptr, hint);
  page_category_first_load_btn_click(&hint->widget, EVENT_LCLICK, nullptr, nullptr);
  EXPECT_EQ(0, hints());
  page_category_inactivate(page_, nullptr);
  // The stored version matches now, so this visit opens no hint.
  ASSERT_EQ(0, page_category_activate(page_, &slot_));
  ASSERT_TRUE(idle());
  EXPECT_EQ(0, hints());
}

TEST_F(PageCategory, HeaderSlideTwiceReturnsThePage) {
  activate();
  ASSERT_TRUE(idle());
  KX_RECT start{}, moved{}, back{}, list{};
  get_widget_rect(page_->page_window, &start);
  EXPECT_EQ(44, start.top);
  page_category_show_nav_btn_pane_click(page_->header, EVENT_LCLICK, nullptr, nullptr);
  get_widget_rect(page_->page_window, &moved);
  // The top moves down by 58, from 44 to 102, while the bottom stays, so the page gets shorter by
  // the height of the navigation buttons.
  EXPECT_EQ(102, moved.top);
  EXPECT_EQ(start.bottom, moved.bottom);
  get_widget_rect(page_->list_view, &list);
  // The list's rectangle is relative to the page window: it begins 37 below the window's top and
  // ends at its bottom, so it has to shrink with the slide.
  EXPECT_EQ(37, list.top);
  EXPECT_EQ(moved.bottom - moved.top, list.bottom);
  page_category_show_nav_btn_pane_click(page_->header, EVENT_LCLICK, nullptr, nullptr);
  get_widget_rect(page_->page_window, &back);
  EXPECT_EQ(0, std::memcmp(&start, &back, sizeof start));
}

// The row index is added to a base, and each type step adds 0x10000. Type 2 with index 7 gives
// 0x02010400 + 0x20000 + 7 = 0x02030407. Types 4 and 9 have no code and give 0.
TEST(PageCategoryStat, RowCodesPerMovieType) {
  struct {
    uint32_t type, index, code;
  } cases[] = {{0, 0, 0x02010400u}, {1, 3, 0x02020403u}, {2, 7, 0x02030407u}, {3, 1, 0x02040401u},
               {4, 5, 0u},          {9, 2, 0u}};
  for (const auto& c : cases) EXPECT_EQ(c.code, page_category_row_stat_code(c.type, c.index)) << c.type;
}

// ---- the filter window ----

class PageCategoryFilter : public PageCategory {
 protected:
  // Needs an active page that has finished loading. The button is found by its caption and its
  // handler is called directly, so filter_window must be set as soon as the handler returns.
  void open() {
    requests();  // what came before the window
    WIDGET* btn = nullptr;
    for (t_list_node* n = get_first_sub_widget(page_->page_window); n != get_end_sub_widget(page_->page_window);
         n = n->_nxt_node) {
      auto* w = static_cast<WIDGET*>(n->_data);
      char face[32] = {};
      if (get_widget_type(w) == WIDGET_TYPE_WINDOW && button_get_face(w, face, sizeof face) == 0 &&
          std::string(face) == "筛选")
        btn = w;
    }
    ASSERT_NE(nullptr, btn);
    ASSERT_EQ(0, page_category_popup_philters_wnd_click(btn, EVENT_LCLICK, nullptr, nullptr));
    ASSERT_NE(nullptr, page_->filter_window);
  }
  // The index-th button of a container (0 type, 1 order, 2 time, 3 area).
  WIDGET* button(int container, int index) {
    WIDGET* c = get_sub_widget_by_id(&page_->filter_window->widget, container);
    if (!c) return nullptr;
    std::vector<WIDGET*> all;
    for (t_list_node* n = get_first_sub_widget(c); n != get_end_sub_widget(c); n = n->_nxt_node)
      all.push_back(static_cast<WIDGET*>(n->_data));
    // Sorted by x so that an index means the place from the left, whatever order the container
    // keeps its children in.
    std::sort(all.begin(), all.end(), [](WIDGET* a, WIDGET* b) { return a->position.x < b->position.x; });
    // Null past the last button, which lets a test check how many there are.
    return index < static_cast<int>(all.size()) ? all[index] : nullptr;
  }
  // The handler is named by the caller, so this does not test which handler the widget is bound
  // to.
  int tap(WIDGET* w, EVENT_HANDLER h) { return h(w, EVENT_LCLICK, nullptr, nullptr); }
  int confirm() {
    for (t_list_node* n = get_first_sub_widget(&page_->filter_window->widget);
         n != get_end_sub_widget(&page_->filter_window->widget); n = n->_nxt_node) {
      auto* w = static_cast<WIDGET*>(n->_data);
      // Id 0 is also what button() uses for the type container, so the widget type is needed to
      // pick out the confirm button.
      if (get_widget_type(w) == WIDGET_TYPE_WINDOW && get_widget_id(w) == 0)
        return page_category_time_area_wnd_ok_btn_click(w, EVENT_LCLICK, nullptr, nullptr);
    }
    ADD_FAILURE() << "no confirm button";
    return -1;
  }
  // A fixed number of passes without waiting: enough for the work posted on closing, with no wait
  // for the server.
  void settle_window() {
    for (int i = 0; i < 20; ++i) loop().run_once(0);
  }
};

TEST_F(PageCategoryFilter, OneChoicePerListAndLabelsFollow) {
  activate();
  ASSERT_TRUE(idle());
  open();
  ASSERT_NE(nullptr, button(0, 2));
  EXPECT_EQ(0, tap(button(0, 1), page_category_type_btns_click));   // action
  EXPECT_EQ(0, tap(button(2, 1), page_category_time_btns_click));   // 2010
  EXPECT_EQ(0, tap(button(3, 2), page_category_area_btns_click));   // US
  EXPECT_EQ(0, tap(button(1, 1), page_category_order_btns_click));  // newest
  // A reference to the page's live filters, so the checks after the taps and after the confirm see
  // the current state.
  const category_filters& f = page_->current_filters;
  auto selected = [](const category_filter_item* items, uint32_t n) {
    int count = 0;
    for (uint32_t i = 0; i < n; ++i) count += items[i].selected != 0;
    return count;
  };
  EXPECT_EQ(1, selected(f.type, f.type_count));
  EXPECT_EQ(1, selected(f.order, f.order_count));
  EXPECT_TRUE(f.type[1].selected && f.time[1].selected && f.area[2].selected && f.order[1].selected);
  char labels[64];
  page_category_chosen_labels(&f, labels, sizeof labels);
  EXPECT_STREQ("动作/2010/美国", labels);
  EXPECT_TRUE(lists(requests()).empty());  // nothing asked before confirm
  confirm();
  settle_window();
  EXPECT_EQ(nullptr, page_->filter_window);
  ASSERT_TRUE(idle());
  // The choices appear in the name as codes: us, act and 2010, with n for newest in place of h.
  EXPECT_EQ((std::vector<std::string>{"200 /list/movie_list_us_act_2010_movie_n_1.cxml"}), lists(requests()));
  EXPECT_EQ(1, rows());  // the one US action film of 2010
}

TEST_F(PageCategoryFilter, ChangeAndBackConfirmsWithoutRequest) {
  activate();
  ASSERT_TRUE(idle());
  open();
  EXPECT_EQ(0, tap(button(0, 1), page_category_type_btns_click));
  EXPECT_EQ(0, tap(button(0, 0), page_category_type_btns_click));
  // A second tap on the chosen button must not clear it, since a list always keeps one choice.
  EXPECT_EQ(0, tap(button(0, 0), page_category_type_btns_click));  // already chosen: nothing
  EXPECT_EQ(0, confirm());
  settle_window();
  // Waits for work in flight, so a request made by the confirm would be in the log before it is
  // read.
  ASSERT_TRUE(pump([] { return app_work_outstanding() == 0; }));
  EXPECT_TRUE(lists(requests()).empty());
  EXPECT_EQ(5, rows());
}

// The counts are set above the array sizes of 4, 20, 16 and 8, and opening the window brings them
// down before buttons are made from them.
TEST_F(PageCategoryFilter, CountsAreCutToTheArraysWhenTheWindowOpens) {
  activate();
  ASSERT_TRUE(idle());
  category_filters f = page_->current_filters;
  f.order_count = 9;
  f.type_count = 25;
  f.time_count = 17;
  f.area_count = 30;
  page_category_set_filters(page_, f);
  open();
  EXPECT_EQ(4u, page_->current_filters.order_count);
  EXPECT_EQ(20u, page_->current_filters.type_count);
  EXPECT_EQ(16u, page_->current_filters.time_count);
  EXPECT_EQ(8u, page_->current_filters.area_count);
  // Twenty types give indexes 0 to 19, so index 20 has no button.
  EXPECT_NE(nullptr, button(0, 19));
  EXPECT_EQ(nullptr, button(0, 20));
  // The snapshot has to be taken after the counts are cut, or the two would differ here.
  EXPECT_EQ(0, std::memcmp(&page_->current_filters, &page_->filter_snapshot, sizeof f));
}

TEST_F(PageCategoryFilter, ClosedByATapOutsideKeepsChoicesWithoutRequest) {
  activate();
  ASSERT_TRUE(idle());
  open();
  EXPECT_EQ(0, tap(button(0, 1), page_category_type_btns_click));
  close_window(page_->filter_window);  // what the toolkit does for a tap outside a tooltip
  settle_window();
  EXPECT_EQ(nullptr, page_->filter_window);
  // The taps write straight into the page's filters, so closing without a confirm does not undo
  // them.
  EXPECT_TRUE(page_->current_filters.type[1].selected);
  ASSERT_TRUE(pump([] { return app_work_outstanding() == 0; }));
  EXPECT_TRUE(lists(requests()).empty());
  // The next opening takes them as its snapshot.
  open();
  // The snapshot comes from the current filters, not from the choices the shown list was loaded
  // with.
  EXPECT_TRUE(page_->filter_snapshot.type[1].selected);
}

}  // namespace
