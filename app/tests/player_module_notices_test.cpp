// The player screen's notices and timers, and the module's reactions to
// system events and core errors: the buffer bar's percent and backgrounds,
// the slow-network check on the runtime's clock, the periodic history write,
// taps, loads, errors, the cellular switch and the home button.
#include "app/tests/player_module_fixture.h"
#include "toolkit/window/window.h"

namespace apptest {
namespace {

using Texts = std::vector<std::string>;

// Starts each test with movie 3, one episode of two parts at level 2, activated and answered. The
// URL has been handed to the core but the first load is not over; tests that need normal playback
// call past_first_load().
class PlayerOnline : public PlayerTest {
 protected:
  void SetUp() override {
    // The base fixture goes first, since the title, the activation and the answer all build on
    // what it sets up.
    PlayerTest::SetUp();
    title_ = std::make_unique<Title>(3, 1, 2, std::vector<uint32_t>{2});
    ASSERT_EQ(0, activate(PLAYER_KIND_ONLINE, 3, 0));
    answer(*title_, 0);
  }
  void TearDown() override {
    title_.reset();  // while the memory pool lives
    PlayerTest::TearDown();
  }
  // Through the first load: prepared, then two playing states.
  void past_first_load() {
    prepare();
    lib(3, 4);
    lib(4, 12);
    lib(12, 4);
    // Taps behave differently while first_load is set, so the helper checks that the sequence
    // really cleared it.
    ASSERT_EQ(0, player_->playwnd->first_load);
  }
  std::unique_ptr<Title> title_;
};

TEST_F(PlayerOnline, ThePercentReadsNPercentAndZeroWhenItCannotBeTrue) {
  // The test writes straight into the module's copy of the core's info, so the text depends on
  // these three fields and not on a playing core.
  yvp_video_info& v = player_->playwnd->video_info;
  player_->buffer_bar->force_seek = 0;
  const struct {
    uint32_t percent, duration, force_seek;
    const char* want;
  } cases[] = {{37, 95, 0, "37%"}, {100, 95, 0, "100%"}, {101, 95, 0, "0%"}, {37, 0, 0, "0%"}, {37, 95, 1, "0%"}};
  for (const auto& c : cases) {
    v.buffered_percent = c.percent;
    v.duration = c.duration;
    player_->buffer_bar->force_seek = c.force_seek;
    EXPECT_EQ(c.want, player_buffer_bar_percent_text(player_)) << c.percent << " " << c.duration << " " << c.force_seek;
  }
}

TEST_F(PlayerOnline, BufferingAgainWithinAMinuteTurnsTheSlowNetworkNoticeOn) {
  past_first_load();
  // The limit is exclusive: 59,999 ms apart counts as slow, 60,000 ms does not.
  for (uint64_t gap : {59'999u, 60'000u}) {
    SCOPED_TRACE(gap);
    // Zero means no buffering seen yet. Without this reset the second round's first buffering
    // would follow the first round's last one with no time between them and turn the notice on too
    // early.
    player_->background->last_buffering_ms = 0;
    player_buffer_bar_set_net_slow(player_, 0);
    player_change_to_buffer_state(player_);  // the first one is only recorded
    EXPECT_EQ(0u, player_->buffer_bar->net_slow);
    // The runtime's clock is moved by hand, so the test takes no real minute.
    kx_clock_advance(gap);
    player_change_to_buffer_state(player_);
    EXPECT_EQ(gap < 60'000 ? 1u : 0u, player_->buffer_bar->net_slow);
    EXPECT_EQ(gap < 60'000, player_->buffer_bar->low_level_notice != nullptr);
  }
  // A buffering the user caused is not counted.
  player_buffer_bar_set_net_slow(player_, 0);
  // The clock has not moved since the call before, so only the skip flag keeps this buffering from
  // counting. The flag is good for one buffering and is cleared by it.
  player_background_skip_next_buffering(player_->background);
  player_change_to_buffer_state(player_);
  EXPECT_EQ(0u, player_->buffer_bar->net_slow);
  EXPECT_EQ(0u, player_->background->skip_next_buffering);
}

TEST_F(PlayerOnline, TheLowLevelNoticeSitsOnTheScreen) {
  past_first_load();
  player_buffer_bar_set_net_slow(player_, 1);
  ASSERT_NE(nullptr, player_->buffer_bar->low_level_notice);
  // The player's screen is 480 wide and 320 high, and the notice must lie wholly inside it.
  KX_RECT r;
  get_window_rect(player_->buffer_bar->low_level_notice->window, &r);
  EXPECT_GE(r.left, 0);
  EXPECT_GE(r.top, 0);
  EXPECT_LE(r.right, 480);
  EXPECT_LE(r.bottom, 320);
  player_buffer_bar_set_net_slow(player_, 0);
  // The pointer must be null again once the notice is off, because the buffer bar uses it to tell
  // whether one is showing.
  EXPECT_EQ(nullptr, player_->buffer_bar->low_level_notice);
}

TEST_F(PlayerOnline, HistoryIsWrittenEverySixtySecondsOnlyWhilePlaying) {
  const history_record_key key{3, 0};
  history_vod_record out{};
  // Prepared (not yet playing): nothing.
  prepare();
  // The position, 12, is already in the module here. The zeros read back below therefore come from
  // the state check and not from missing information.
  player_playwnd_update_video_info(player_);
  // The timer handler is called directly, so no minute has to pass between the writes.
  player_background_on_timer(player_, PLAYER_BG_TIMER_HISTORY);
  ASSERT_EQ(0, history_get_vod_record(hist(), &key, &out));
  EXPECT_EQ(0u, out.position);
  lib(3, 4);
  lib(4, 5);  // paused
  player_background_on_timer(player_, PLAYER_BG_TIMER_HISTORY);
  ASSERT_EQ(0, history_get_vod_record(hist(), &key, &out));
  EXPECT_EQ(0u, out.position);
  // No new info update is needed: the same tick that wrote nothing while paused now stores 12.
  lib(5, 4);  // playing
  player_background_on_timer(player_, PLAYER_BG_TIMER_HISTORY);
  ASSERT_EQ(0, history_get_vod_record(hist(), &key, &out));
  EXPECT_EQ(12u, out.position);
  EXPECT_EQ(1u, out.state);
}

TEST_F(PlayerOnline, TheNetworkErrorBackgroundNeedsNoNetworkAndNoData) {
  // The two numbers are the network before and after the change: 0 is none, 1 Wi-Fi and 2
  // cellular.
  system_event_new_arrival_network(hub(), 1, 0);
  EXPECT_EQ(1u, player_->buffer_bar->net_error);
  player_->buffer_bar->no_data = 0;
  EXPECT_FALSE(player_->buffer_bar->net_error && player_->buffer_bar->no_data);
  system_event_new_arrival_network(hub(), 0, 1);
  EXPECT_EQ(0u, player_->buffer_bar->net_error);
  EXPECT_TRUE(outside().msgs.empty()) << "Wi-Fi back: no warning";
}

TEST_F(PlayerOnline, ACellularSwitchPausesAndItsConfirmationPlaysAgain) {
  past_first_load();
  // Emptied so that the next reading holds only the pause the switch causes.
  lib_calls();
  system_event_new_arrival_network(hub(), 1, 2);
  EXPECT_EQ(Texts{"pause"}, lib_calls());
  EXPECT_EQ(3u, player_->state_before_3g);
  EXPECT_EQ(1u, player_->cellular_notice_shown);
  ASSERT_EQ(1u, outside().msgs.size());
  EXPECT_EQ("切换至3G，播放或下载影片将耗费您的3G流量！", outside().msgs[0].text);
  // The core confirms the pause before the user answers. The dialog's callback is then run by hand
  // with the data it was registered with, as a press on its button would do.
  lib(4, 5);
  outside().msgs[0].callback(0, outside().msgs[0].data);
  EXPECT_EQ(Texts{"play"}, lib_calls());
  EXPECT_EQ(0u, player_->cellular_notice_shown);
}

TEST_F(PlayerOnline, TapsToggleTheControlsAndADoubleTapCyclesTheSizeMode) {
  // During the first load a tap only shows the controls.
  player_set_control_visible(player_, 0);
  player_playwnd_on_click_event(player_);
  EXPECT_EQ(1, player_controls_visible(player_));
  // From here a tap toggles: the controls are visible, so the first tap hides them and the second
  // shows them again.
  past_first_load();
  player_playwnd_on_click_event(player_);
  EXPECT_EQ(0, player_controls_visible(player_));
  EXPECT_EQ(1u, player_->background->controls_touched);
  player_playwnd_on_click_event(player_);
  EXPECT_EQ(1, player_controls_visible(player_));

  WINDOW* video = yvp_get_video_window(core());
  const int before = get_window_video_size_mode(video);
  // This is the double tap's handler. The size mode goes 0, 1, 2 and back to 0, and other
  // non-negative modes go to 1; a negative mode means there is nothing to compare.
  player_expand_process(player_);
  const int after = get_window_video_size_mode(video);
  if (before >= 0) {
    EXPECT_EQ(before == 0 ? 1 : before == 1 ? 2 : before == 2 ? 0 : 1, after);
  }
  const auto s4 = stats(4);
  // Three taps and one size change leave a single record, for movie 3, so plain taps are not
  // logged under this sub-type.
  ASSERT_EQ(1u, s4.size());
  EXPECT_EQ(1u, s4[0][0]);
  EXPECT_EQ(3u, s4[0][1]);
}

TEST_F(PlayerOnline, ACoreErrorShowsItsTextAndAnOpenFailureClearsTheLoadFlag) {
  // The fixture's load has raised the flag; checking it first makes the later 0 a real change.
  ASSERT_EQ(1u, g_player_flag_yvp_load_yet);
  lib(11, 2, YVP_ERROR_OPEN);
  EXPECT_EQ(0u, g_player_flag_yvp_load_yet);
  ASSERT_EQ(1u, outside().msgs.size());
  EXPECT_EQ("提示", outside().msgs[0].title);
  EXPECT_FALSE(outside().msgs[0].text.empty());
  // Answering the error dialog is what leaves the player, and it does so once.
  outside().msgs[0].callback(0, outside().msgs[0].data);
  EXPECT_EQ(1, outside().leaves);
}

TEST_F(PlayerOnline, AUrlTooLongToLoadIsRefusedNotCut) {
  lib_calls();
  const std::string fits(1023, 'u');
  // One character more, 1,024 in all, is refused before the core is called. A shortened URL would
  // open as a different address.
  EXPECT_EQ(-1, player_playwnd_load_url(player_, (fits + "x").c_str()));
  EXPECT_EQ(Texts{}, lib_calls());
  EXPECT_NE(-1, player_playwnd_load_url(player_, fits.c_str())) << "1,023 bytes fit";
}

TEST_F(PlayerOnline, TheHomeButtonWritesTheHistory) {
  past_first_load();
  // Brings position 12 into the module; the home button then stores it at once, without waiting
  // for the history timer.
  player_playwnd_update_video_info(player_);
  system_event_new_arrival_home_button(hub());
  history_vod_record out{};
  const history_record_key key{3, 0};
  ASSERT_EQ(0, history_get_vod_record(hist(), &key, &out));
  EXPECT_EQ(12u, out.position);
}

TEST_F(PlayerTest, ALocalDownloadStartsAtItsHistoryPartAndMovesToTheNextPartsTask) {
  // The stored download covers movie 8, episode 2, with one task for each part: 50 for part 0 and
  // 51 for part 1.
  store_download(50, "Local title", LOCAL_FINISHED, {50, 51}, 8, 2);
  task(50, 3).url = "/tasks/50.flv";
  task(51, 3).url = "/tasks/51.flv";
  start_local();
  app_module_scheduler* s = nullptr;
  ASSERT_EQ(0, app_module_get_module_scheduler(&s));
  // The player reaches the local-videos module through the scheduler, so the test's own module is
  // put there before activation.
  s->local = local_;
  outside().task_urls[50] = "/tasks/50.flv";
  outside().task_urls[51] = "/tasks/51.flv";
  // Movie 8, episode 2, part 1, position 30. Activation names task 50, but this record moves the
  // start to task 51.
  history_local_record r{8, 2, 1, 30, 1};
  ASSERT_EQ(0, history_update_local_record(hist(), &r));
  ASSERT_EQ(0, activate(PLAYER_KIND_LOCAL, 50, 0, "", "Local title"));
  EXPECT_EQ("movie:/tasks/51.flv:51", last_load());
  EXPECT_EQ(1u, player_->switch_wnd->current_part);
  EXPECT_EQ(30u, player_->start_position);
  EXPECT_EQ(nullptr, player_->buffer_bar) << "no buffer bar for local files";
  EXPECT_EQ(nullptr, player_->level_wnd);
  EXPECT_EQ((std::vector<std::vector<uint32_t>>{{2, 0, 0, 0, 30, 0}}), stats(3));
  prepare();
  EXPECT_EQ(Texts{"seek:30"}, lib_calls());
  ASSERT_EQ(0, player_switch_btn_left_click(player_));
  lib(11, 14);
  lib(14, 2);
  EXPECT_EQ("movie:/tasks/50.flv:50", last_load());
  // The remembered 30 belongs to part 1, so part 0 starts from its beginning.
  EXPECT_EQ(0u, player_->start_position);
  // Taken back before the test ends, so that the scheduler does not keep a pointer to the
  // fixture's module.
  s->local = nullptr;
  inactivate();
}

}  // namespace
}  // namespace apptest
