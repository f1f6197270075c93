// The save flow against the real local-videos module (its task calls
// scripted), with the catalogue fetch, the device level, the disk and the
// file sizes answered by the test: every branch ends with one callback.
#include <string>
#include <vector>

#include "app/data/movie_data.h"
#include "app/data/movie_data_movie_info.h"
#include "app/main_wnd/app_common_msg_dialog.h"
#include "app/main_wnd/app_main_table.h"
#include "app/save/save.h"
#include "app/tests/local_fixture.h"
#include "toolkit/event/event.h"
#include "toolkit/window/window.h"

namespace apptest {
namespace {

// Holds both what the scripted calls answer and what the flow did with them. The defaults describe
// a save that goes through; a test changes only the field whose branch it wants.
struct Script {
  std::vector<std::string> log;  // "fetch M E"
  movie_data_request request{};
  // The callback of the pending fetch, or null when none is pending. The test decides when, and
  // whether, to answer it.
  int (*deliver)(movie_data_callback_param*) = nullptr;
  int fetch_rc = 0;
  int level = 3;
  // 8 GiB free, ample for the default parts.
  int64_t disk = int64_t{1} << 33;
  // 1,310,720 / 1,048,576 = 1.25, which the window shows as 1.25MB.
  uint64_t part_size = 1310720;
  uint32_t module = 1;
  local_module* local = nullptr;
  std::vector<std::pair<int, int>> results;  // (result, mode)
};
// The scripted calls are plain function pointers and cannot carry a fixture, so they find the
// current script here. It is set only between SetUp and TearDown.
Script* g = nullptr;

// The entries are matched to save_calls by position, so their order has to follow that struct's
// fields.
const save_calls kScripted = {
    [](const movie_data_request* r, int (*cb)(movie_data_callback_param*)) {
      g->log.push_back("fetch " + std::to_string(r->movie_id) + " " + std::to_string(r->episode_index));
      g->request = *r;
      g->deliver = g->fetch_rc == 0 ? cb : nullptr;  // a refused request never answers
      return g->fetch_rc;
    },
    [] { return g->level; },
    [] { return g->disk; },
    [](const char* url) { return std::string(url).empty() ? uint64_t{0} : g->part_size; },
    [] { return g->local; },
    [] { return g->module; },
};

// Keeps each callback in order. Tests compare the whole list, so a missing callback and a second
// one both fail. The mode is the flag given to start(), or 2 when the user chose to see the tasks;
// a cancelled save reports -3.
int on_result(WIDGET*, int result, int mode) {
  g->results.push_back({result, mode});
  return 0;
}

// Parts by their download addresses per level (1-4; "" none).
using Part = std::vector<std::pair<uint32_t, std::string>>;

class SaveFlow : public LocalTest {
 protected:
  void SetUp() override {
    LocalTest::SetUp();
    g = &script_;
    app_main_init_table(320, 480);
    save_init_table(320, 480);
    // The cellular warning is remembered for the whole process, so it is reset here to keep tests
    // independent of their order.
    save_reset_3g_msgbox();
    save_set_calls(&kScripted);
    script_.local = start_local();
    // 1 is Wi-Fi, which lets a save start without the cellular warning.
    local_->network_state = 1;
  }
  void TearDown() override {
    // A window a test left open is destroyed and its events are run while the script is still in
    // place. Only then are the real calls restored and g cleared.
    if (WINDOW* w = save_get_window()) destroy_window(w);
    pump();
    save_set_calls(nullptr);
    g = nullptr;
    LocalTest::TearDown();
  }
  void start(int flag = 0, uint32_t movie = 1001, int episode = 2) {
    // The call returns 0 even when the flow ends straight away, for example on a refused fetch;
    // the outcome is reported through on_result alone.
    ASSERT_EQ(0, save_add_download_task("剧集一", nullptr, movie, episode, nullptr, nullptr, flag, on_result));
    pump();
  }
  // The catalogue answers with an episode of these parts.
  void deliver(const std::vector<Part>& parts, int status = 0, uint32_t episode_index = 2) {
    // Fails when no fetch is pending, so a test cannot answer a request the flow never made.
    ASSERT_NE(nullptr, script_.deliver);
    movie_data_movie_episode_info ep{};
    ep.movie_id = script_.request.movie_id;
    ep.episode_index = episode_index;
    for (const Part& p : parts) {
      auto* part = movie_data_entry_new<movie_data_movie_part_info>();
      ASSERT_NE(nullptr, part);
      // Each part has room for MOVIE_PART_LEVELS addresses; entries beyond that are dropped.
      for (size_t i = 0; i < p.size() && i < MOVIE_PART_LEVELS; ++i) {
        part->levels[i].display_level = p[i].first;
        vstring_construct_from_cstr(&part->levels[i].download_url, p[i].second.c_str(),
                                    static_cast<uint32_t>(p[i].second.size()));
      }
      movie_data_list_push(&ep.parts, part);
    }
    movie_data_callback_param param{};
    param.status = status;
    param.page = script_.request.page;
    param.episode = status == 0 ? &ep : nullptr;
    auto cb = script_.deliver;
    // Cleared before the call, so that a fetch made from inside the callback can store its own and
    // no answer is given twice.
    script_.deliver = nullptr;
    cb(&param);
    // The episode is released as soon as the callback returns. The flow must therefore have copied
    // the addresses it uses when the user confirms later.
    movie_data_movie_episode_info_clean(&ep);
    pump();
  }
  void one_part(const std::string& url = "http://a/3.flv") { deliver({{{3, url}}}); }
  void press(int index) {
    // The button is looked up at each press, because one press may replace the window and the next
    // button belongs to the new one.
    WIDGET* b = save_get_button(index);
    ASSERT_NE(nullptr, b);
    send_event(create_event(b, EVENT_LCLICK, nullptr, nullptr));
    pump();
  }
  std::vector<std::string> created() {
    std::vector<std::string> out;
    for (const auto& l : tasks().log)
      if (l.rfind("create ", 0) == 0) out.push_back(l.substr(7));
    return out;
  }
  Script script_;
};

using Results = std::vector<std::pair<int, int>>;

TEST(SaveSizes, TwoTruncatedDecimals) {
  const struct {
    // Decimals are cut, not rounded: 1,048,575 is just under 1 MB and shows 0.99MB. Trailing zeros
    // go, so 1.50 reads 1.5MB. The last row, 5 << 32, does not fit in 32 bits and must still give
    // 20480MB.
    uint64_t value;
    const char* shown;
  } cases[] = {{1310720, "1.25MB"}, {1048576, "1MB"}, {1572864, "1.5MB"}, {0, "0MB"},
               {5 * 1048576ull + 10486, "5.01MB"}, {1048575, "0.99MB"}, {5ull << 32, "20480MB"}};
  for (const auto& c : cases) {
    char out[32] = "unchanged";
    _save_get_div_float_result(out, sizeof out, c.value, 1048576, "MB");
    EXPECT_STREQ(c.shown, out) << c.value;
  }
  char out[8] = "keep";
  // A divisor of 0 leaves the buffer as it was.
  _save_get_div_float_result(out, sizeof out, 5, 0, "MB");
  EXPECT_STREQ("keep", out);
  _save_get_div_float_result(nullptr, 8, 5, 1, "MB");  // nothing to write into
}

TEST_F(SaveFlow, WifiSaveCreatesTheTasksAndReportsSuccess) {
  // The flag changes the wording of the last window and comes back as the mode; the tasks are
  // created the same way.
  for (int flag : {0, 1}) {
    tasks().log.clear();
    script_.results.clear();
    // Each round uses its own movie id and address. Repeating either would run into the task the
    // first round created.
    start(flag, 1001 + static_cast<uint32_t>(flag));
    one_part("http://a/" + std::to_string(flag) + ".flv");
    ASSERT_NE(nullptr, save_get_window());
    EXPECT_STREQ("剧集一", save_get_window_title());
    EXPECT_STREQ("下载该片需1.25MB空间", save_get_window_text());
    press(1);  // 确定
    EXPECT_EQ(std::vector<std::string>{"http://a/" + std::to_string(flag) + ".flv"}, created());
    EXPECT_STREQ("添加影片 \"剧集一\" 成功", save_get_window_title());
    EXPECT_STREQ(flag ? "您可以继续观看或查看下载的影片" : "您可以继续浏览或查看下载的影片", save_get_window_text());
    EXPECT_STREQ(flag ? "继续观看" : "确定", save_get_button_face(0));
    EXPECT_STREQ("查看任务", save_get_button_face(1));
    // The tasks exist by now, but the result is held back until the user closes the success
    // window.
    EXPECT_TRUE(script_.results.empty());
    press(0);
    EXPECT_EQ(nullptr, save_get_window());
    EXPECT_EQ((Results{{0, flag}}), script_.results);
  }
  uint32_t id = 0;
  EXPECT_EQ(1, local_is_download_task_exist_ex(local_, 1001, 2, &id));
}

// An episode whose two parts share one address: the space counts the file
// once and the title is added with one task.
TEST_F(SaveFlow, PartsSharingAnAddressAreOneFile) {
  start();
  deliver({{{3, "http://a/same.mp4"}}, {{3, "http://a/same.mp4"}}});
  ASSERT_NE(nullptr, save_get_window());
  EXPECT_STREQ("下载该片需1.25MB空间", save_get_window_text());
  press(1);
  EXPECT_EQ(std::vector<std::string>{"http://a/same.mp4"}, created());
  EXPECT_STREQ("添加影片 \"剧集一\" 成功", save_get_window_title());
  press(0);
  EXPECT_EQ((Results{{0, 0}}), script_.results);
  uint32_t id = 0;
  ASSERT_EQ(1, local_is_download_task_exist_ex(local_, 1001, 2, &id));
  // The local module also records one part, not two that point at the same task.
  EXPECT_EQ(1, local_get_download_task_part_count(local_, id));
}

// The newest modal window: the shared message dialog's warning.
WINDOW* top_modal() {
  tagLIST* l = &get_module_window_manager()->modal_windows;
  // An empty list has no last node to read. Otherwise the newest window sits just before the
  // list's end marker.
  if (l->_list_size == 0) return nullptr;
  return static_cast<WINDOW*>(list_end(l)->_pre_node->_data);
}

TEST_F(SaveFlow, CellularWarningOncePerProcess) {
  // 2 is cellular.
  local_->network_state = 2;
  start();
  EXPECT_TRUE(script_.log.empty());  // waits for the warning
  WINDOW* warning = top_modal();
  ASSERT_NE(nullptr, warning);
  // Widget id 0 is the button that accepts the warning; the fetch goes out only after it is
  // pressed.
  WIDGET* ok = get_sub_widget_by_id(&warning->widget, 0);
  ASSERT_NE(nullptr, ok);
  send_event(create_event(ok, EVENT_LCLICK, nullptr, nullptr));
  pump();
  EXPECT_EQ(std::vector<std::string>{"fetch 1001 2"}, script_.log);
  one_part();
  // Cancels at the space question, which gives the first -3. Accepting the warning is remembered
  // although the save itself was dropped.
  press(0);
  // The second save goes straight on.
  start();
  EXPECT_EQ(2u, script_.log.size());
  one_part();
  press(0);
  EXPECT_EQ((Results{{-3, 0}, {-3, 0}}), script_.results);
}

TEST_F(SaveFlow, CellularWarningThatCannotShowEndsTheFlowAndCounts) {
  local_->network_state = 2;
  const char* faces[] = {"x"};
  ASSERT_EQ(0, app_common_show_msg_wnd("t", "m", 1, nullptr, faces, nullptr, 0));  // another dialog is open
  start(1);
  // Only one such dialog can be open, so the warning is refused and the flow ends with -1 before
  // any fetch. It still counts as given, and the next save fetches at once.
  EXPECT_EQ((Results{{-1, 1}}), script_.results);
  EXPECT_TRUE(script_.log.empty());
  destroy_window(top_modal());
  pump();
  start(1);
  EXPECT_EQ(1u, script_.log.size());  // no second warning
  // Status 8 is a failed fetch, which adds the second -1 to the list.
  deliver({}, 8);
  EXPECT_EQ((Results{{-1, 1}, {-1, 1}}), script_.results);
}

TEST_F(SaveFlow, ExistingTaskIsRefusedBeforeAnyRequest) {
  task(100, 1, 1000, 10);
  store_download(100, "剧集一", 0, {100}, 1001, 2);
  // The module reads the stored download when it starts, so it is restarted. That makes a new
  // module: the script's pointer and the network state have to be set again.
  restart_local();
  script_.local = local_;
  local_->network_state = 1;
  for (int button : {0, 1}) {
    script_.results.clear();
    start(1);
    EXPECT_TRUE(script_.log.empty());
    EXPECT_STREQ("添加影片\"剧集一\"失败", save_get_window_title());
    EXPECT_STREQ("任务已存在", save_get_window_text());
    EXPECT_STREQ("取消", save_get_button_face(0));
    EXPECT_STREQ("查看任务", save_get_button_face(1));
    press(button);
    // Although the window says the save failed, the result is 0, since the title is already among
    // the tasks. Only the mode tells the two buttons apart.
    EXPECT_EQ((Results{{0, button == 0 ? 1 : 2}}), script_.results);
  }
}

TEST_F(SaveFlow, LevelWalksDownAndStaysDown) {
  start();
  // Level 3 device: part 1 only at 2, so parts 2 and 3 take their level-2
  // addresses even where a level-3 one exists.
  deliver({{{2, "http://a/p1_2"}},
           {{3, "http://a/p2_3"}, {2, "http://a/p2_2"}},
           {{3, "http://a/p3_3"}, {2, "http://a/p3_2"}, {1, "http://a/p3_1"}}});
  // Three different addresses of 1,310,720 bytes make 3,932,160, which is 3.75 times 1,048,576.
  EXPECT_STREQ("下载该片需3.75MB空间", save_get_window_text());
  press(1);
  EXPECT_EQ((std::vector<std::string>{"http://a/p1_2", "http://a/p2_2", "http://a/p3_2"}), created());
}

TEST_F(SaveFlow, PartsPastTheLastLevelCopyTheLastAddress) {
  start();
  // Part 1 settles at level 2, and the search for part 2 goes down from there. Its only address is
  // at level 4, so it is never reached and the last one found is used again.
  deliver({{{2, "http://a/p1_2"}}, {{4, "http://a/p2_4"}}});
  // The second part is a copy of the first's address: one file, counted
  // and added once.
  EXPECT_STREQ("下载该片需1.25MB空间", save_get_window_text());
  press(1);
  EXPECT_EQ((std::vector<std::string>{"http://a/p1_2"}), created());
  EXPECT_STREQ("添加影片 \"剧集一\" 成功", save_get_window_title());
}

TEST_F(SaveFlow, NoAddressAtAnyLevelGivesEmptyCopies) {
  start();
  // With exactly 1 MB for each file, an address counted by mistake would show as a whole number
  // instead of 0.
  script_.part_size = 1048576;
  // Both addresses are above the device's level 3. The first part has no earlier address to copy,
  // so it stays empty and the second copies that.
  deliver({{{4, "http://a/only4"}}, {{4, "http://a/only4b"}}});
  EXPECT_STREQ("下载该片需0MB空间", save_get_window_text());  // empty addresses count nothing
  press(0);
  EXPECT_EQ((Results{{-3, 0}}), script_.results);  // 取消
  EXPECT_TRUE(created().empty());
}

TEST_F(SaveFlow, TooLittleSpaceOffersTheTasks) {
  // Free space below what the existing tasks still need reads as 0.
  task(7, 1, 10ull << 30, 0);
  store_download(7, "旧", 1, {7}, 5, 0);
  restart_local();
  script_.local = local_;
  local_->network_state = 1;
  script_.disk = 1 << 20;
  start();
  one_part();
  // The question is shown even without room; the space is checked when the user confirms.
  press(1);
  EXPECT_TRUE(created().empty());
  EXPECT_STREQ("添加影片 \"剧集一\" 失败", save_get_window_title());
  EXPECT_STREQ("磁盘空间不足，请释放多余的文件，重新下载", save_get_window_text());
  press(1);  // 查看任务
  EXPECT_EQ((Results{{-1, 2}}), script_.results);
}

TEST_F(SaveFlow, NoNetworkThenRetrySucceeds) {
  start();
  one_part();
  // The network goes away while the question is open, so the check that catches it has to run at
  // the press and not when the save starts.
  local_->network_state = 0;
  press(1);
  EXPECT_STREQ("网络无链接，请检查网络并重试", save_get_window_text());
  EXPECT_STREQ("再试一次", save_get_button_face(1));
  local_->network_state = 1;
  press(1);  // 再试一次
  EXPECT_STREQ("添加影片 \"剧集一\" 成功", save_get_window_title());
  // The attempt without a network made no create call, so the retry's is the only one.
  EXPECT_EQ(1u, created().size());
  press(1);
  EXPECT_EQ((Results{{0, 2}}), script_.results);
}

TEST_F(SaveFlow, CreationFailuresAndRetryCreatesOnce) {
  start();
  one_part();
  // Only the first create call is given this error; the retry finds no scripted result left and
  // succeeds.
  tasks().create_results = {3173};
  press(1);
  EXPECT_STREQ("添加影片失败", save_get_window_title());
  EXPECT_STREQ("添加影片 \"剧集一\" 失败", save_get_window_text());
  press(1);  // 再试一次
  EXPECT_EQ(2u, created().size());  // the failed try and the one that worked
  EXPECT_EQ(1u, tasks().tasks.size());
  press(0);
  EXPECT_EQ((Results{{0, 0}}), script_.results);

  // The same address already a task of the task manager: -2.
  script_.results.clear();
  // Another movie and episode, so the check for an existing title passes. The clash appears only
  // when the task manager is asked to create a task for the same address.
  start(0, 2002, 1);
  one_part();
  press(1);
  EXPECT_STREQ("任务已存在", save_get_window_text());
  press(0);
  EXPECT_EQ((Results{{-2, 0}}), script_.results);
}

TEST_F(SaveFlow, EveryDeadEndCallsBackOnce) {
  const struct {
    const char* name;
    int fetch_rc;
    int status;
    int level;
  } cases[] = {{"fetch refused", 1, 0, 3}, {"fetch failed", 0, 8, 3}, {"level 0", 0, 0, 0}, {"level 5", 0, 0, 5}};
  for (const auto& c : cases) {
    script_.results.clear();
    script_.fetch_rc = c.fetch_rc;
    script_.level = c.level;
    start(1);
    // A refused fetch leaves no callback to answer, and the flow must already have ended by
    // itself.
    if (script_.deliver) {
      // A failed answer carries no episode, only the status and the page of the request.
      movie_data_callback_param param{};
      if (c.status == 0) {
        deliver({{{3, "http://a/3"}}});
      } else {
        param.status = c.status;
        param.page = script_.request.page;
        auto cb = script_.deliver;
        script_.deliver = nullptr;
        cb(&param);
      }
    }
    EXPECT_EQ((Results{{-1, 1}}), script_.results) << c.name;
    EXPECT_EQ(nullptr, save_get_window()) << c.name;
  }
}

TEST_F(SaveFlow, WindowsSitInThePlayersRectangleWhenItIsCurrent) {
  for (uint32_t module : {1u, 3u}) {
    script_.module = module;
    start();
    one_part();
    WINDOW* w = save_get_window();
    ASSERT_NE(nullptr, w);
    KX_RECT r{};
    get_widget_rect(&w->widget, &r);
    // Both rectangles are 284 by 147. On the player's 480 by 320 screen the window is centred:
    // (480 - 284) / 2 = 98 and (320 - 147) / 2 = 86, rounded down. On the upright 320 by 480
    // screen the left edge is 18, and the top, 156, is ten above the centre's 166.
    const KX_RECT want = module == 3 ? KX_RECT{98, 86, 382, 233} : KX_RECT{18, 156, 302, 303};
    EXPECT_EQ(want.left, r.left);
    EXPECT_EQ(want.top, r.top);
    EXPECT_EQ(want.right, r.right);
    EXPECT_EQ(want.bottom, r.bottom);
    // Cancelling closes the window, so the next round's window is placed afresh for its module.
    press(0);
  }
  EXPECT_EQ((Results{{-3, 0}, {-3, 0}}), script_.results);
}

// The dialog module's window goes with the toolkit that held it: the next
// toolkit gives out the same internal ids again.
class MessageWindow : public LocalTest {
 protected:
  void SetUp() override {
    LocalTest::SetUp();
    app_main_init_table(320, 480);
  }
};

TEST_F(MessageWindow, OneOpenWhenTheToolkitStopsIsForgotten) {
  const char* faces[] = {"x"};
  ASSERT_EQ(0, app_common_show_msg_wnd("t", "m", 1, nullptr, faces, nullptr, 0));
  // The toolkit stops with the dialog still open, so the dialog is never closed through its own
  // module.
  uninit_eui(instance_);
  drain();
  instance_ = init_eui(root_, 1);
  ASSERT_NE(nullptr, instance_);
  const KX_RECT r{0, 0, 10, 10};
  // Eight windows are enough for the old dialog's ids to be in use again. A module that still
  // remembered them would take one of these windows for its dialog.
  for (int i = 0; i < 8; ++i) ASSERT_NE(nullptr, create_window(0, &r, 1, 0));  // the old dialog's ids among them
  // -1 means no dialog is open. The show after it must succeed, which it could not do if the old
  // dialog still counted as open.
  EXPECT_EQ(-1, app_common_close_msg_wnd(nullptr));
  EXPECT_EQ(0, app_common_show_msg_wnd("t", "m", 1, nullptr, faces, nullptr, 0));
}

}  // namespace
}  // namespace apptest
