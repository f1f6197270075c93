// The local videos window: texts, the list with its empty notice, the Wi-Fi
// button, taps by status, delete mode and confirmation, the status refresh
// and watched marks.
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "app/core/app_module_scheduler.h"
#include "app/core/system_event.h"
#include "app/data/history.h"
#include "app/data/movie_data.h"
#include "app/local/local_wnd.h"
#include "app/tests/core_fixture.h"
#include "app/tests/local_fixture.h"
#include "app/user/user.h"
#include "platform/compositor.h"
#include "toolkit/widget/listviewex.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"

namespace apptest {
namespace {

// Checks the window's text helpers by themselves, then the window on a fake task engine with
// captured player and poster calls. A test seeds engine tasks and stored records, start_local()
// loads them, and activate() opens the window on the result; records seeded after start_local()
// would miss that load. Widgets are found by id path and items by their data, and the tests call
// the tap, confirm, refresh and scroll handlers directly. Effects are then read from the engine
// log, settings, history, stored records and disk.
TEST(LocalWndText, Quotients) {
  struct Case {
    uint64_t value, divisor;
    const char* unit;
    const char* want;
  };
  // Quotients are cut, not rounded, to two decimals, and closing zeros are dropped: 1044/1024 =
  // 1.0195 gives 1.01, 1023/1024 = 0.999 gives 0.99, and 1024/1024 gives 1 with no point. A null
  // unit adds nothing. The 3 << 40 case needs 64-bit arithmetic.
  const Case cases[] = {
      {1536, 1024, nullptr, "1.5"}, {1024, 1024, "MB", "1MB"},      {1044, 1024, nullptr, "1.01"},
      {1290, 1024, "G", "1.25G"},   {1023, 1024, nullptr, "0.99"},  {3ull << 40, 1ull << 30, "G", "3072G"},
      {10, 4, nullptr, "2.5"},      {11, 4, nullptr, "2.75"},
  };
  for (const Case& c : cases) {
    // Starts with other text, so a call that returned 0 without writing would be caught.
    char out[32] = "x";
    EXPECT_EQ(0, _get_div_float_result(out, sizeof out, c.value, c.divisor, c.unit));
    EXPECT_STREQ(c.want, out) << c.value << "/" << c.divisor;
  }
  char out[8] = "keep";
  EXPECT_EQ(0, _get_div_float_result(out, sizeof out, 5, 0, "MB"));
  EXPECT_STREQ("keep", out);  // a zero divisor writes nothing
}

TEST(LocalWndText, SizeTexts) {
  const uint64_t mib = 1 << 20;
  // Sizes are divided by 1 MiB and cut: 1536 KiB gives 1.5, and the few odd bytes in the cases
  // below disappear. A finished item shows its size alone; the other statuses here show
  // received/total. The unit stays MB for large files, so 5 GiB reads 5120MB, a value that also
  // does not fit in 32 bits before the division.
  EXPECT_EQ("1.5MB/10MB", local_wnd_size_text(LOCAL_DOWNLOADING, 1536 * 1024, 10 * mib));
  EXPECT_EQ("0MB/10MB", local_wnd_size_text(LOCAL_WAITING, 0, 10 * mib));
  EXPECT_EQ("10MB", local_wnd_size_text(LOCAL_FINISHED, 10 * mib, 10 * mib + 5));
  EXPECT_EQ("10MB/10MB", local_wnd_size_text(LOCAL_PAUSED, 10 * mib + 7, 10 * mib + 9));
  EXPECT_EQ("5120MB/5120MB", local_wnd_size_text(LOCAL_PAUSED, 5ull << 30, 5ull << 30));
}

// Holds copies of the strings, so they can be checked after the activation call has returned.
struct Activation {
  uint32_t kind;
  uint32_t id;
  std::string path, name;
};
// Shared by the tests in the process, which is why SetUp empties it.
std::vector<Activation>& activations() {
  static std::vector<Activation> a;
  return a;
}

// Owns the scheduler and the history that the window works with, and lends them to it for the
// length of one test.
class LocalWnd : public LocalTest {
 protected:
  void SetUp() override {
    LocalTest::SetUp();
    fakes() = Fakes{};
    activations().clear();
    calls_ = fake_calls();
    // The lambda captures nothing, so it reaches the test through activations(). Returning 0 lets
    // the scheduler take the player as activated.
    calls_.player_activate = [](player_module*, const player_activate_param* p) {
      activations().push_back({p->kind, p->id, p->path, p->name});
      return 0;
    };
    // Takes the address of calls_, so calls_ is a member that lives as long as the scheduler;
    // TearDown withdraws it after the scheduler is destroyed.
    app_module_scheduler_set_calls(&calls_);
    ASSERT_EQ(0, app_module_scheduler_create(&scheduler_));
    ASSERT_EQ(0, history_create(&history_));
    ASSERT_EQ(0, history_init(history_));
    local_wnd_set_app_objects(scheduler_, history_);
  }
  void TearDown() override {
    local_wnd_set_app_objects(nullptr, nullptr);
    local_wnd_set_poster_call(nullptr);
    // Closes a window the test left open while the scheduler and the history still exist; the base
    // fixture takes the local module down last.
    if (local_) local_inactivate(local_);
    app_module_scheduler_uninit(scheduler_);
    app_module_scheduler_destroy(scheduler_);
    app_module_scheduler_set_calls(nullptr);
    history_uninit(history_);
    history_destroy(history_);
    LocalTest::TearDown();
  }
  void activate() {
    // 1 enables the return button; the last test covers 0 and a null parameter.
    const uint32_t enabled = 1;
    ASSERT_EQ(0, local_activate(local_, &enabled));
    pump();
  }
  // Looks up each id inside the widget found before it. A missing step gives null instead of a
  // crash, and so does a closed window.
  WIDGET* widget(std::initializer_list<int> path) {
    WIDGET* w = local_->window ? &local_->window->widget : nullptr;
    for (int id : path) w = w ? get_sub_widget_by_id(w, id) : nullptr;
    return w;
  }
  // The list's item for a download record or a received file.
  WIDGET* item_of(uint32_t id, const std::string& file = "") {
    for (int i = 0; i < local_wnd_row_count(local_); ++i) {
      WIDGET* it = local_wnd_item_at(local_, i);
      auto* d = static_cast<local_wnd_item_data*>(get_widget_data(it));
      // A file name switches the search to received files and the id is then ignored; without one,
      // just download items match, by task id. Items with no data are passed over.
      if (d && ((d->kind == LOCAL_ITEM_DOWNLOAD && d->task_id == id && file.empty()) || (d->file_name == file && !file.empty())))
        return it;
    }
    return nullptr;
  }
  bool setting(uint32_t id) {
    char key[64];
    std::snprintf(key, sizeof key, "%u(task_is_paused_by_user)", id);
    // Starts at -1, so an item whose read leaves the value alone counts as not set.
    int32_t v = -1;
    evm_settings_get_bool_item(key, &v);
    return v == 1;
  }

  app_module_calls calls_{};
  app_module_scheduler* scheduler_ = nullptr;
  history* history_ = nullptr;
};

TEST_F(LocalWnd, EmptyListShowsTheNoticeUntilAnItemArrives) {
  start_local();
  activate();
  EXPECT_EQ(1, is_widget_visible(widget({LOCAL_WND_EMPTY})));
  EXPECT_EQ(0, is_widget_visible(widget({LOCAL_WND_BODY})));
  EXPECT_EQ(0, is_widget_enable(widget({LOCAL_WND_HEAD, LOCAL_WND_EDIT})));
  std::ofstream(wifi_dir() + "a.mp4") << "x";
  ASSERT_EQ(0, local_add_wifi_task(local_, "a.mp4", 1, 0));
  // Adding to the module also adds the row to the open window, with no new activation.
  EXPECT_EQ(1, local_wnd_row_count(local_));
  EXPECT_EQ(0, is_widget_visible(widget({LOCAL_WND_EMPTY})));
  EXPECT_EQ(1, is_widget_visible(widget({LOCAL_WND_BODY})));
  EXPECT_EQ(1, is_widget_enable(widget({LOCAL_WND_HEAD, LOCAL_WND_EDIT})));
  // Listed once, however often it is added to the window.
  EXPECT_EQ(0, local_WND_add_wifi_task(local_, "a.mp4", 1, 0));
  EXPECT_EQ(1, local_wnd_row_count(local_));
}

// Opening the window lets the account state's listeners react to the state
// restored at start.
TEST_F(LocalWnd, OpeningRunsTheAccountsAutomaticLogin) {
  user_state* user = nullptr;
  ASSERT_EQ(0, user_create(&user));
  // Static, so that the captureless lambda can count in it; the reset makes a repeated run start
  // from zero.
  static int heard;
  heard = 0;
  user_register_status_change_callback_func(user, [](user_state*, void*) { return ++heard, 0; }, nullptr);
  local_wnd_set_app_objects(scheduler_, history_, user);
  start_local();
  activate();
  EXPECT_EQ(1, heard);
  // The window is closed and the objects are set again without the account before it is destroyed,
  // so no open window is left using it.
  local_inactivate(local_);
  local_wnd_set_app_objects(scheduler_, history_);
  user_destroy(user);
}

TEST_F(LocalWnd, WifiButtonFollowsTheNetwork) {
  start_local();
  // Set before the window opens, because the button takes its first state from it.
  local_->network_state = 0;
  activate();
  WIDGET* wifi = widget({LOCAL_WND_TAIL, LOCAL_WND_WIFI});
  ASSERT_NE(nullptr, wifi);
  EXPECT_EQ(0, is_widget_enable(wifi));
  // The handler finds the local module through the event's parameter; the state that comes with
  // it, 1 or 0, switches the button and is kept for local_get_network_state().
  system_event_param p{0, local_, 0, 0, 1};
  local_on_network(&p);
  EXPECT_EQ(1, is_widget_enable(wifi));
  EXPECT_EQ(1u, local_get_network_state(local_));
  p.second = 0;
  local_on_network(&p);
  EXPECT_EQ(0, is_widget_enable(wifi));
}

TEST_F(LocalWnd, TapsActByStatus) {
  // A download needs both an engine task and a stored record. The statuses are 1 running, 2
  // paused, 3 finished and 4 failed; the received file below makes the fifth row.
  task(1, 1);
  task(2, 2);
  task(3, 3);
  task(4, 4);
  store_download(1, "run", 1, {1});
  store_download(2, "paused", 2, {2});
  store_download(3, "done", 3, {3}, 50, 1);
  store_download(4, "failed", 4, {4});
  std::ofstream(wifi_dir() + "w.mp4") << "x";
  store_wifi("w.mp4", 1);
  start_local();
  activate();
  ASSERT_EQ(5, local_wnd_row_count(local_));

  // A tap on a running item pauses it and also stores that the user did so; the resuming tap
  // clears that mark again.
  ASSERT_EQ(0, local_wnd_item_tap(item_of(1)));
  EXPECT_EQ(2, local_get_download_task_status(local_, 1));
  EXPECT_TRUE(setting(1));
  ASSERT_EQ(0, local_wnd_item_tap(item_of(1)));  // now paused: resumed
  EXPECT_EQ(1, local_get_download_task_status(local_, 1));
  EXPECT_FALSE(setting(1));
  // A failed item is resumed like a paused one, as the engine's log shows.
  ASSERT_EQ(0, local_wnd_item_tap(item_of(4)));
  EXPECT_TRUE(logged("resume 4"));
  EXPECT_FALSE(setting(4));

  // A finished item goes to the player by task id, as kind 2; a received file has no task, so it
  // goes by path, as kind 3.
  ASSERT_EQ(0, local_wnd_item_tap(item_of(3)));
  ASSERT_EQ(1u, activations().size());
  EXPECT_EQ(2u, activations()[0].kind);
  EXPECT_EQ(3u, activations()[0].id);
  EXPECT_EQ("done", activations()[0].name);
  EXPECT_EQ(APP_MODULE_PLAYER, scheduler_->current);
  // Records the local module as the place to return to from the player.
  EXPECT_EQ(static_cast<uint32_t>(APP_MODULE_LOCAL), scheduler_->player_return);

  ASSERT_EQ(0, local_wnd_item_tap(item_of(0, "w.mp4")));
  ASSERT_EQ(2u, activations().size());
  EXPECT_EQ(3u, activations()[1].kind);
  EXPECT_EQ(wifi_dir() + "w.mp4", activations()[1].path);
  EXPECT_EQ("w.mp4", activations()[1].name);
}

TEST_F(LocalWnd, DeletingTheLastItemsLeavesDeleteModeAndCleansUp) {
  task(5, 2);
  store_download(5, "ep", 2, {5}, 900, 3);
  std::ofstream(wifi_dir() + "w.mp4") << "x";
  store_wifi("w.mp4", 1);
  start_local();
  // The player's records: the download's under its movie and episode.
  history_local_record mine{900, 3, 0, 120, 1};
  ASSERT_EQ(0, history_update_local_record(history_, &mine));
  history_local_record other{5, 0, 0, 30, 1};  // the record id, episode 0: not this one's
  ASSERT_EQ(0, history_update_local_record(history_, &other));
  history_wifi_record wifi{};
  std::snprintf(wifi.path, sizeof wifi.path, "%s", (wifi_dir() + "w.mp4").c_str());
  wifi.position = 10;
  ASSERT_EQ(0, history_update_wifi_movie_record(history_, &wifi));
  ASSERT_EQ(0, evm_settings_set_bool_item("5(task_is_paused_by_user)", 1));
  ASSERT_EQ(0, mkdir((tmp() + "5").c_str(), 0700));
  std::ofstream(tmp() + "5/piece") << "x";
  activate();

  // Delete mode shows the first button and keeps the confirming one hidden; the test calls the
  // confirm handler without that first step.
  _local_wnd_show_task_del_button(local_, 1);
  WIDGET* item = item_of(5);
  ASSERT_NE(nullptr, item);
  EXPECT_EQ(1, is_widget_visible(get_sub_widget_by_id(item, LOCAL_ITEM_DELETE_BUTTON)));
  EXPECT_EQ(0, is_widget_visible(get_sub_widget_by_id(item, LOCAL_ITEM_CONFIRM_BUTTON)));
  EXPECT_EQ(0, local_wnd_item_confirm(item));
  history_record_key key{900, 3};
  history_local_record out{};
  // Reading a removed record still returns 0, so the position tells the difference: 120 was stored
  // and 0 comes back.
  ASSERT_EQ(0, history_get_local_record(history_, &key, &out));
  EXPECT_EQ(0u, out.position);
  history_record_key by_id{5, 0};
  ASSERT_EQ(0, history_get_local_record(history_, &by_id, &out));
  EXPECT_EQ(30u, out.position);
  // Filled beforehand: a missing item leaves the buffer as it was.
  char value[256] = "absent";
  evm_settings_get_str_item("5(task_is_paused_by_user)", value);
  EXPECT_STREQ("absent", value);  // the item went with its record
  struct stat st {};
  EXPECT_NE(0, lstat((tmp() + "5").c_str(), &st));
  EXPECT_TRUE(logged("destroy 5 1"));
  EXPECT_EQ(1, local_wnd_row_count(local_));
  // One item is left, so delete mode goes on; it ends below when the list becomes empty.
  EXPECT_EQ(1u, local_->delete_mode);

  ASSERT_EQ(0, local_wnd_item_confirm(item_of(0, "w.mp4")));
  EXPECT_NE(0, lstat((wifi_dir() + "w.mp4").c_str(), &st));
  history_wifi_record wout{};
  ASSERT_EQ(0, history_get_wifi_movie_record(history_, (wifi_dir() + "w.mp4").c_str(), &wout));
  EXPECT_EQ(0u, wout.position);
  EXPECT_EQ(0, local_wnd_row_count(local_));
  EXPECT_EQ(0u, local_->delete_mode);
  EXPECT_EQ(1, is_widget_visible(widget({LOCAL_WND_EMPTY})));
  EXPECT_EQ(0, is_widget_visible(widget({LOCAL_WND_BODY})));
  EXPECT_EQ(0, is_widget_enable(widget({LOCAL_WND_HEAD, LOCAL_WND_EDIT})));
  EXPECT_TRUE(stored().empty());
}

TEST_F(LocalWnd, FinishedItemIsNoticedOnceAndWatchedMarksLoad) {
  task(1, 1, 100, 50);
  store_download(1, "a", 1, {1}, 700, 2);
  start_local();
  history_local_record seen{700, 2, 0, 60, 1};
  ASSERT_EQ(0, history_update_local_record(history_, &seen));
  activate();
  // The pointer is kept across the refreshes, so this test relies on them updating the item in
  // place.
  auto* d = static_cast<local_wnd_item_data*>(get_widget_data(item_of(1)));
  ASSERT_NE(nullptr, d);
  ASSERT_EQ(0, local_wnd_refresh_status(local_));
  EXPECT_EQ(0u, d->finished_noticed);
  // Changes the engine's task behind the window's back; the window learns of it at the next
  // refresh.
  tasks().tasks[1].state = 3;
  ASSERT_EQ(0, local_wnd_refresh_status(local_));
  EXPECT_EQ(1u, d->finished_noticed);
  // The activation asked for the marks when scrolling stopped.
  EXPECT_EQ(2u, d->watched);
}

// The poster requests the window makes, answered by the test.
struct PosterAsk {
  // A copy, since the pointer passed in need not stay valid after the call.
  movie_data_request request;
  int (*callback)(movie_data_callback_param*);
};
std::vector<PosterAsk>& poster_asks() {
  static std::vector<PosterAsk> a;
  return a;
}
// Records the request and returns at once; the test answers later through the saved callback, as a
// slow loader would.
int ask_poster(const movie_data_request* r, int (*cb)(movie_data_callback_param*)) {
  poster_asks().push_back({*r, cb});
  return 0;
}

TEST_F(LocalWnd, PostersAreAskedForTheRowsAroundTheTopOneAndShown) {
  for (uint32_t i = 0; i < 50; ++i) {
    task(i + 1, 2);
    store_download(i + 1, "ep" + std::to_string(i), 2, {i + 1}, 1000 + i, 0);
  }
  start_local();
  poster_asks().clear();
  // Set before the window opens, because opening already asks for the first posters.
  local_wnd_set_poster_call(ask_poster);
  activate();
  ASSERT_EQ(50, local_wnd_row_count(local_));
  // The movie of each row, as listed.
  std::vector<uint32_t> movie_of_row;
  // Reads the order from the window itself, so the checks do not depend on how the list sorts its
  // rows. Each download has its own movie, 1000 to 1049, so a movie id identifies a row.
  for (int row = 0; row < 50; ++row) {
    auto* d = static_cast<local_wnd_item_data*>(get_widget_data(local_wnd_item_at(local_, row)));
    ASSERT_NE(nullptr, d);
    movie_of_row.push_back(local_func_find_download_task(local_, d->task_id)->movie_id);
  }
  const auto asked = [] {
    std::set<uint32_t> out;
    for (const PosterAsk& a : poster_asks()) out.insert(a.request.movie_id);
    return out;
  };
  const auto rows = [&](int first, int last) {
    std::set<uint32_t> out;
    for (int r = first; r <= last; ++r) out.insert(movie_of_row[r]);
    return out;
  };
  // At the top: rows 0 to 25.
  EXPECT_EQ(rows(0, 25), asked());
  // Row 30 on top: rows 15 to 49 (there are no more); rows 0 to 14 are not asked.
  poster_asks().clear();
  ASSERT_EQ(0, listviewex_set_row_on_top_of_screen(local_->list_view, 30));
  ASSERT_EQ(30, listviewex_get_row_on_top_of_screen(local_->list_view));
  ASSERT_EQ(0, _local_wnd_listviewex_on_stop_scroll(local_));
  // Fifteen rows above the top one are included, 30 - 15 = 15. The first check reached 25 rows
  // below the top; here 30 + 25 = 55 is past the end, so 49 is the last.
  EXPECT_EQ(rows(15, 49), asked());
  // A copy, because ask_of_row() returns pointers into it, and a further request could move the
  // elements of the original.
  const std::vector<PosterAsk> asks = poster_asks();
  const auto ask_of_row = [&](int row) -> const PosterAsk* {
    for (const PosterAsk& a : asks)
      if (a.request.movie_id == movie_of_row[row]) return &a;
    return nullptr;
  };

  // Row 20's poster arrives: its item shows it; the others still have none.
  plat::Framebuffer image;
  image.reset(12, 17, 0xFF2F8DBAu);
  const std::string png = tmp() + "poster.png";
  ASSERT_TRUE(plat::write_png(image, png));
  const PosterAsk* a = ask_of_row(20);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(MOVIE_DATA_POSTER_TITLE, a->request.kind);
  movie_data_poster_result result{};
  result.movie_id = movie_of_row[20];
  result.episode_index = -1;
  ASSERT_EQ(0, vstring_construct_from_cstr(&result.path, png.c_str(), static_cast<uint32_t>(png.size())));
  // The answer carries the request's own iid and page back, which ties it to what the window
  // asked.
  movie_data_callback_param p{MOVIE_DATA_STATUS_OK, a->request.iid, a->request.page, &result, nullptr, nullptr};
  // 0 means the answer was taken; the refused ones below return 1.
  EXPECT_EQ(0, a->callback(&p));
  for (int row = 0; row < 50; ++row) {
    auto* d = static_cast<local_wnd_item_data*>(get_widget_data(local_wnd_item_at(local_, row)));
    EXPECT_EQ(row == 20, d->poster != nullptr) << "row " << row;
  }
  // A second answer for it, or one after the window has gone, is not taken.
  EXPECT_EQ(1, a->callback(&p));
  const PosterAsk* b = ask_of_row(21);
  ASSERT_NE(nullptr, b);
  movie_data_callback_param late{MOVIE_DATA_STATUS_OK, b->request.iid, b->request.page, &result, nullptr, nullptr};
  ASSERT_EQ(0, local_inactivate(local_));
  EXPECT_EQ(1, b->callback(&late));
  // The test owns the path string and frees it after the last callback that points to it.
  vstring_destruct(&result.path);
}

TEST_F(LocalWnd, ReturnButtonFollowsTheActivation) {
  start_local();
  const uint32_t disabled = 0;
  ASSERT_EQ(0, local_activate(local_, &disabled));
  EXPECT_EQ(0, is_widget_enable(widget({LOCAL_WND_HEAD, LOCAL_WND_RETURN})));
  ASSERT_EQ(0, local_inactivate(local_));
  // Closing drops the window, so the next activation builds a new one and widget() looks the
  // button up afresh.
  EXPECT_EQ(nullptr, local_->window);
  // With no parameter the return button is enabled.
  ASSERT_EQ(0, local_activate(local_, nullptr));
  EXPECT_EQ(1, is_widget_enable(widget({LOCAL_WND_HEAD, LOCAL_WND_RETURN})));
}

}  // namespace
}  // namespace apptest
