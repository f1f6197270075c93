// The history page on a real play history and task manager: the rows for
// the recent titles, their progress texts, a row switching to the player
// with what to play, and the clear button's confirmation emptying the list
// and the VOD cache.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/core/app_module.h"
#include "app/data/history.h"
#include "app/pages/page_history.h"
#include "app/tests/data_catalogue_test_fixture.h"
#include "toolkit/event/event.h"
#include "toolkit/widget/button.h"
#include "toolkit/widget/listviewex.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"
#include "toolkit/window/window_manager.h"

namespace {

using apptest::CatalogueLayerTest;

// Filled by the player_activate stub, which can't capture the fixture and so needs a global; SetUp
// empties it for each test. Its address also serves as the player's handle.
std::vector<player_activate_param> g_played;
// Only its address matters: it gives the stubbed settings slot a pointer that isn't null.
int g_setting_slot = 0;

class PageHistory : public CatalogueLayerTest {
 protected:
  bool offline() const override { return true; }

  void SetUp() override {
    CatalogueLayerTest::SetUp();
    // An ASSERT that fails in the base SetUp returns only from that function, so the failure has
    // to be looked for here before building on it.
    if (HasFatalFailure()) return;
    g_played.clear();
    // The player is replaced by stubs that record what they are asked to play. The handle isn't a
    // real player_module, which works because none of the stubs looks inside it.
    calls_.player_create = [](player_module** out) {
      *out = reinterpret_cast<player_module*>(&g_played);
      return 0;
    };
    calls_.player_init = [](player_module*) { return 0; };
    calls_.player_activate = [](player_module*, const player_activate_param* p) {
      g_played.push_back(*p);
      return 0;
    };
    calls_.player_inactivate = [](player_module*) { return 0; };
    calls_.player_uninit = [](player_module*) { return 0; };
    calls_.player_destroy = [](player_module*) { return 0; };
    app_module_scheduler_set_calls(&calls_);
    // The registry for its history and scheduler; the catalogue store and
    // the remote configuration are the fixture's business.
    data_ = app_module_get_data_calls();
    data_.app_setting_create = [](void** slot) {
      *slot = &g_setting_slot;
      return 0;
    };
    data_.app_setting_init = [](void*) { return 0; };
    data_.app_setting_destroy = [](void*) { return 0; };
    data_.movie_data_create = [] { return 0; };
    data_.movie_data_init = [] { return 0; };
    data_.movie_data_uninit = [] { return 0; };
    data_.movie_data_destroy = [] { return 0; };
    app_module_set_data_calls(&data_);
    ASSERT_EQ(0, app_module_create());
    ASSERT_EQ(0, app_module_init());
    void* h = nullptr;
    // The history belongs to the registry. The fixture only borrows it and never frees it.
    ASSERT_EQ(0, app_module_get_history(&h));
    history_ = static_cast<history*>(h);
    // The layout table has to be filled before row 0 can be fetched from it for the main window.
    page_history_init_table(640, 960);
    main_ = create_window(0, page_history_get_table(0), 1, 0);
    ASSERT_NE(nullptr, main_);
    state_.parent = &main_->widget;
  }
  // The page goes before the window its widgets sit in, and the modules go after both. The
  // substitute data calls stay installed until the modules are destroyed, so their uninit and
  // destroy still reach the stubs.
  void TearDown() override {
    if (page_) page_history_destroy(page_);
    if (main_) destroy_window(main_);
    settle();
    app_module_uninit();
    app_module_destroy();
    app_module_set_data_calls(nullptr);
    CatalogueLayerTest::TearDown();
  }

  // The position is in seconds. State 1 is a title stopped part way, state 2 one played to its
  // end.
  void record(uint32_t movie, int32_t episode, uint32_t part, uint32_t position, uint32_t state, const char* title) {
    history_vod_record r{};
    r.movie_id = movie;
    r.episode_index = episode;
    r.part_index = part;
    r.position = position;
    r.state = state;
    std::snprintf(r.title, sizeof r.title, "%s", title);
    ASSERT_EQ(0, history_update_vod_record(history_, &r));
  }
  void open() {
    ASSERT_EQ(0, page_history_create(&page_));
    ASSERT_EQ(0, page_history_activate(page_, &state_));
    ASSERT_NE(nullptr, page_->page_widget);
    settle();
  }
  // -1 means there is no list widget at all, which differs from a list with no rows. The clear
  // button leads to the first, an empty history to the second.
  int rows() { return page_->record_list ? listviewex_get_row_num(page_->record_list) : -1; }
  WIDGET* row_widget(int i) { return listviewex_get_cell(page_->record_list, i, 0); }
  void click(WIDGET* w) {
    ASSERT_NE(nullptr, w);
    send_event(create_event(w, EVENT_LCLICK, nullptr, nullptr));
    settle();
  }
  int modal_count() { return static_cast<int>(get_module_window_manager()->modal_windows._list_size); }
  WINDOW* modal() {
    WINDOW_MANAGER* m = get_module_window_manager();
    if (m->modal_windows._list_size == 0) return nullptr;
    // The node before the end marker is the last in the list, so this is the window opened latest.
    // The size check above is needed because an empty list has no such node.
    return static_cast<WINDOW*>(list_end(&m->modal_windows)->_pre_node->_data);
  }
  std::string face(WIDGET* b) {
    char text[64] = {};
    button_get_face(b, text, sizeof text);
    return text;
  }

  app_module_data_calls data_{};
  history* history_ = nullptr;
  WINDOW* main_ = nullptr;
  page_history* page_ = nullptr;
  page_history_saved_state state_{};
};

// Below 60 seconds the text is fixed, below 3600 it gives minutes, and from there hours and
// minutes with the seconds dropped: 3725 = 3600 + 2 * 60 + 5 reads as 1 hour 2 minutes. State 2
// ignores the position.
TEST(PageHistoryText, ProgressForms) {
  const struct {
    uint32_t state, position;
    const char* text;
  } cases[] = {
      {1, 0, "观看少于1分钟"},       {1, 59, "观看少于1分钟"},     {1, 60, "观看至1分"},
      {1, 3599, "观看至59分"},        {1, 3600, "观看至1小时0分"},  {1, 3725, "观看至1小时2分"},
      {2, 3725, "已播完"},            {2, 0, "已播完"},
  };
  for (const auto& c : cases) {
    char out[64];
    page_history_progress_text(c.state, c.position, out, sizeof out);
    EXPECT_STREQ(c.text, out) << c.state << " " << c.position;
  }
}

TEST(PageHistoryText, TableOnlyForTheTwoScreens) {
  // The table is shared by the whole process. A size it doesn't know is passed over quietly, both
  // here before the real size and at the end after it.
  page_history_init_table(0, 0);
  page_history_init_table(640, 960);
  const KX_RECT* r = page_history_get_table(7);
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(80, r->top);
  EXPECT_EQ(411, r->bottom);
  EXPECT_EQ(nullptr, page_history_get_table(17));
  page_history_init_table(800, 600);  // another screen leaves the rows as they were
  EXPECT_EQ(80, page_history_get_table(7)->top);
}

TEST_F(PageHistory, ArgumentsAndAnEmptyHistory) {
  EXPECT_EQ(1624, page_history_create(nullptr));
  ASSERT_EQ(0, page_history_create(&page_));
  // A zeroed state has no parent widget, and activation refuses it just as it refuses a null state
  // or a null page.
  page_history_saved_state none{};
  EXPECT_EQ(1624, page_history_activate(page_, nullptr));
  EXPECT_EQ(1624, page_history_activate(page_, &none));
  EXPECT_EQ(1624, page_history_activate(nullptr, &state_));
  page_history_destroy(page_);
  // Keeps TearDown from destroying the page a second time if open() fails before it makes a new
  // one.
  page_ = nullptr;

  open();
  EXPECT_EQ(0, rows());
  WIDGET* clear = get_sub_widget_by_id(page_->page_widget, 1);
  click(clear);
  EXPECT_EQ(0, modal_count()) << "nothing to clear: no confirmation";
}

TEST_F(PageHistory, RowsNewestFirstAndEachPlaysWhatItShould) {
  record(11, 0, 2, 125, 1, "Eleven");
  record(12, 4, 3, 3725, 2, "Twelve");  // played to the end
  record(13, 1, 0, 30, 1, "Thirteen");
  open();
  ASSERT_EQ(3, rows());
  std::vector<uint32_t> ids;
  // Each row carries its history record as widget data. Eleven was recorded first and therefore
  // ends up in the last row.
  for (int i = 0; i < 3; ++i) {
    auto* r = static_cast<const history_vod_record*>(get_widget_data(row_widget(i)));
    ASSERT_NE(nullptr, r);
    ids.push_back(r->movie_id);
  }
  EXPECT_EQ((std::vector<uint32_t>{13, 12, 11}), ids);

  // Eleven stopped in episode 0, part 2, and resumes there. Twelve was finished in episode 4, so
  // it goes on with episode 5, part 0. The order of the two clicks fixes the indexes into g_played
  // below.
  click(row_widget(2));  // where it stopped
  click(row_widget(1));  // finished: the next episode from its start
  ASSERT_EQ(2u, g_played.size());
  EXPECT_EQ(1u, g_played[0].kind);
  EXPECT_EQ(11u, g_played[0].id);
  EXPECT_EQ(0, g_played[0].episode);
  EXPECT_EQ(2, g_played[0].part);
  EXPECT_EQ(1u, g_played[1].kind);
  EXPECT_EQ(12u, g_played[1].id);
  EXPECT_EQ(5, g_played[1].episode);
  EXPECT_EQ(0, g_played[1].part);
  app_module_scheduler* s = nullptr;
  ASSERT_EQ(0, app_module_get_module_scheduler(&s));
  EXPECT_EQ(2u, s->player_from);
  EXPECT_EQ(2u, s->player_return);
}

TEST_F(PageHistory, CancelKeepsEverythingConfirmClearsListAndVodCache) {
  record(21, 0, 0, 600, 1, "TwentyOne");
  record(22, 0, 0, 60, 1, "TwentyTwo");
  // A stopped streaming task: what the VOD cache holds.
  const std::string cache = get_home_path() + std::string("vod_cache");
  ::mkdir(cache.c_str(), 0755);
  ASSERT_EQ(0, evm_set_vod_cache_path(cache.c_str(), static_cast<uint32_t>(cache.size())));
  const std::string url = "http://example.com/history.mp4";
  evm_vod_task_param v{};
  v.url = url.c_str();
  v.url_length = static_cast<uint32_t>(url.size());
  uint32_t task = 0;
  ASSERT_EQ(0, evm_create_vod_task(&v, &task));
  // The task is stopped as soon as it is made, as only its entry matters. The query after it
  // proves the entry exists, so its disappearance later can be put down to the clearing.
  ASSERT_EQ(0, evm_stop_vod_task(task));
  evm_task_info info{};
  ASSERT_EQ(0, evm_get_task_info(task, &info));

  open();
  ASSERT_EQ(2, rows());
  WIDGET* clear = get_sub_widget_by_id(page_->page_widget, 1);
  click(clear);
  ASSERT_EQ(1, modal_count());
  WINDOW* w = modal();
  EXPECT_EQ("确定", face(get_sub_widget_by_id(&w->widget, 1)));
  EXPECT_EQ("取消", face(get_sub_widget_by_id(&w->widget, 2)));
  click(get_sub_widget_by_id(&w->widget, 2));
  EXPECT_EQ(0, modal_count());
  EXPECT_EQ(2, rows());
  // Cancelling must leave the cache alone as well as the rows, so the task can still be queried.
  EXPECT_EQ(0, evm_get_task_info(task, &info));

  click(clear);
  ASSERT_EQ(1, modal_count());
  // The window is looked up again, because the pointer in w belongs to the dialog that cancelling
  // closed.
  click(get_sub_widget_by_id(&modal()->widget, 1));
  EXPECT_EQ(0, modal_count());
  // Confirming removes the list widget itself instead of leaving it with no rows, so rows() would
  // give -1 at this point.
  EXPECT_EQ(nullptr, page_->record_list);
  EXPECT_EQ(nullptr, get_sub_widget_by_id(page_->page_widget, 3));
  history_vod_record left[HISTORY_RECENT_MAX];
  // Starts at a value that can't be right, so the 0 below must have been written by the call.
  uint32_t count = 99;
  ASSERT_EQ(0, history_get_recent_vod_records(history_, left, HISTORY_RECENT_MAX, &count));
  EXPECT_EQ(0u, count);
  EXPECT_EQ(102434, evm_get_task_info(task, &info)) << "the VOD cache is cleared";

  // Back on the page later: an empty list.
  page_history_deactivate(page_);
  // The same page is activated again without a new create, and it builds its list anew: 0 rows
  // now, not -1.
  ASSERT_EQ(0, page_history_activate(page_, &state_));
  EXPECT_EQ(0, rows());
}

}  // namespace
