// The player module's activations: the cellular warning, the wait for the
// previous core, the online start with its history read, leaving, and the
// playback events that depend on the module's state.
#include "app/tests/player_module_fixture.h"

namespace apptest {
namespace {

using Texts = std::vector<std::string>;

// A warning that could not be shown does not count as given: the first activation goes ahead
// without it, and the second one still shows it. Only a warning that was shown is remembered for
// the rest of the process.
TEST_F(PlayerTest, ARefusedCellularWarningStillPlaysAndTheWarningComesOncePerProcess) {
  outside().network = 2;
  outside().msg_result = -1;  // another message window is open
  ASSERT_EQ(0, activate(PLAYER_KIND_ONLINE, 77, 0));
  ASSERT_NE(nullptr, core()) << "the activation went on without the warning";
  ASSERT_EQ(1u, outside().requests.size());
  EXPECT_EQ(77u, outside().requests[0].movie);
  inactivate();
  close_core();

  // Shown now; the button runs the rest of the activation.
  outside().msg_result = 0;
  ASSERT_EQ(0, activate(PLAYER_KIND_ONLINE, 77, 0));
  ASSERT_EQ(1u, outside().msgs.size());
  EXPECT_EQ("您正在使用3G网络，播放或下载影片将耗费您的3G流量！", outside().msgs[0].text);
  EXPECT_EQ(nullptr, core());
  // The dialog's button is played by calling the stored callback with its own data. Until then the
  // activation is suspended and there is no core.
  outside().msgs[0].callback(0, outside().msgs[0].data);
  pump();
  EXPECT_NE(nullptr, core());
  inactivate();
  close_core();

  outside().msgs.clear();
  ASSERT_EQ(0, activate(PLAYER_KIND_ONLINE, 77, 0));
  EXPECT_TRUE(outside().msgs.empty()) << "warned once per process";
  EXPECT_NE(nullptr, core());
}

// Only one core can be open at a time. An activation that arrives during a close builds its
// screen, raises g_player_activate_flag and stops there; the closed notification then carries it
// on to the load.
TEST_F(PlayerTest, AnActivationWhileTheCoreClosesWaitsForItsClosedNotification) {
  ASSERT_EQ(0, activate(PLAYER_KIND_WIFI, 0, 0, "/media/a.mp4", "a"));
  EXPECT_EQ("load:/media/a.mp4", last_load());
  EXPECT_EQ(1u, g_player_flag_yvp_load_yet);
  yvptest::fake().close_result = 0;  // the close runs: the notification comes later
  inactivate();
  EXPECT_EQ(0u, g_player_flag_yvp_closed_finish);
  EXPECT_NE(std::string::npos, player_describe_in_flight().find("player core close")) << "counted until closed";

  ASSERT_EQ(0, activate(PLAYER_KIND_WIFI, 0, 0, "/media/b.mp4", "b"));
  EXPECT_EQ(nullptr, core()) << "waits for the previous core";
  EXPECT_EQ(1u, g_player_activate_flag);
  EXPECT_NE(nullptr, player_->headbar) << "the screen is built up to the wait";
  // Drops the calls recorded so far, so the load found below can only come from the resumed
  // activation.
  lib_calls();
  lib(3, 14);
  lib(14, 2);  // closed: event 3, then 1731 to the global window
  ASSERT_NE(nullptr, core());
  EXPECT_EQ("load:/media/b.mp4", last_load());
  EXPECT_EQ(0u, g_player_activate_flag);
  EXPECT_EQ("player open\n", player_describe_in_flight()) << "the close counted down; the new open counted";
}

TEST_F(PlayerTest, LeavingAfterTheLevelRefusalDoesNotBlockTheNextActivation) {
  outside().capability = 2;
  // The fixture has already initialised the player with capability 3, so it is initialised again
  // after the change.
  player_init(player_);
  ASSERT_EQ(0, activate(PLAYER_KIND_ONLINE, 5, 0));
  // The title offers only level 3, above the capability of 2, so there is nothing to play and the
  // refusal comes before any load.
  Title t(5, 1, 1, {3});
  answer(t, 0);
  ASSERT_EQ(1u, outside().msgs.size());
  EXPECT_EQ("本机不支持该片的清晰度，请观看其它影片，谢谢！", outside().msgs[0].text);
  EXPECT_EQ("", last_load()) << "nothing loaded";
  outside().msgs[0].callback(0, outside().msgs[0].data);
  EXPECT_EQ(1, outside().leaves);
  inactivate();
  // No core was loaded, so leaving must mark the close as finished at once. Otherwise the next
  // activation would wait for a notification that has no core to send it.
  EXPECT_EQ(1u, g_player_flag_yvp_closed_finish);
  ASSERT_EQ(0, activate(PLAYER_KIND_WIFI, 0, 0, "/media/c.mp4", "c"));
  EXPECT_NE(nullptr, core()) << "no wait";
  EXPECT_EQ("load:/media/c.mp4", last_load());
}

// Status 8 has a text of its own and status 6 shows another. Both leave only once the dialog's
// button is pressed.
TEST_F(PlayerTest, CatalogueFailuresLeaveThroughTheDialogWithTheirTexts) {
  const struct {
    int32_t status;
    const char* text;
  } cases[] = {{8, "由于该影片版权合约到期，暂不提供播放，您可继续观看其他影片。"}, {6, "无法读取影片,请重试，谢谢！"}};
  for (const auto& c : cases) {
    outside().msgs.clear();
    ASSERT_EQ(0, activate(PLAYER_KIND_ONLINE, 5, 0));
    Title t(5, 1, 1);
    answer(t, 0, c.status);
    ASSERT_EQ(1u, outside().msgs.size());
    EXPECT_EQ(c.text, outside().msgs[0].text);
    // The fixture's count of leaves runs on through the loop, so each case compares with the value
    // just before its own button.
    const int before = outside().leaves;
    outside().msgs[0].callback(0, outside().msgs[0].data);
    EXPECT_EQ(before + 1, outside().leaves);
    inactivate();
  }
  // A request refused at once goes the same way.
  outside().msgs.clear();
  // Here the request call itself returns 8, so the dialog must appear without an answer from the
  // catalogue.
  outside().request_result = 8;
  ASSERT_EQ(0, activate(PLAYER_KIND_ONLINE, 5, 0));
  ASSERT_EQ(1u, outside().msgs.size());
  EXPECT_EQ(cases[0].text, outside().msgs[0].text);
}

TEST_F(PlayerTest, AnOnlineTitleResumesAtItsHistoryPartAndPositionAndAFinishedOneStartsOver) {
  history_vod_record r{};
  r.movie_id = 9;
  r.episode_index = 1;
  r.part_index = 1;
  r.position = 40;
  r.state = 1;
  r.display_level = 1;
  ASSERT_EQ(0, history_update_vod_record(hist(), &r));
  ASSERT_EQ(0, activate(PLAYER_KIND_ONLINE, 9, 1));
  Title t(9, 2, 2);
  answer(t, 1);
  // Episode 1, part 1 and level 1 all come from the stored record; without it the load would not
  // start at part 1.
  EXPECT_EQ("load:" + Title::url_of(1, 1, 1), last_load());
  EXPECT_EQ(1u, player_->switch_wnd->current_part);
  prepare();
  EXPECT_EQ(Texts{"seek:40"}, lib_calls());
  EXPECT_EQ(1u, player_->buffer_bar->force_seek);
  inactivate();
  close_core();

  // Only the state changes: position 40 is still in the record, so playing without a seek shows
  // that state 2 overrides it.
  r.state = 2;
  ASSERT_EQ(0, history_update_vod_record(hist(), &r));
  ASSERT_EQ(0, activate(PLAYER_KIND_ONLINE, 9, 1));
  answer(t, 1);
  lib_calls();
  prepare();
  EXPECT_EQ(Texts{"play"}, lib_calls());
}

TEST_F(PlayerTest, TheHeadSkipAppliesOnlyOnPartZeroWithoutAStoredPosition) {
  history_vod_record r{};
  r.movie_id = 9;
  r.episode_index = 0;
  r.skip_opening = 1;
  r.state = 1;
  ASSERT_EQ(0, history_update_vod_record(hist(), &r));
  ASSERT_EQ(0, activate(PLAYER_KIND_ONLINE, 9, 0));
  // The 90 is the episode's trailertime. The record asks for the opening to be skipped and holds
  // position 0 on part 0, so the start goes to second 90 instead of 0.
  Title t(9, 1, 2, {2}, 90);
  answer(t, 0);
  lib_calls();
  prepare();
  EXPECT_EQ(Texts{"seek:90"}, lib_calls());
}

TEST_F(PlayerTest, PreparedWhileLockedStaysPausedAndPlaysOnUnlock) {
  ASSERT_EQ(0, activate(PLAYER_KIND_WIFI, 0, 0, "/media/a.mp4", "a"));
  system_event_new_arrival_lock_screen(hub());
  EXPECT_EQ(1u, player_->locked);
  lib_calls();
  prepare();
  EXPECT_EQ(Texts{}, lib_calls()) << "neither a seek nor play; the core holds a prepared media paused";
  EXPECT_EQ(1, yvptest::fake().still_shows.load()) << "showing its first picture";
  EXPECT_EQ(YVP_STATE_PREPARED, state());
  // The lock came before the media was ready, so the state kept for the unlock has to follow the
  // later change. It holds 3, the state prepare() ends in, and the unlock then plays.
  EXPECT_EQ(3u, player_->state_before_lock);
  system_event_new_arrival_unlock_screen(hub());
  EXPECT_EQ(Texts{"play"}, lib_calls());
  EXPECT_EQ(0u, player_->locked);
}

TEST_F(PlayerTest, TheFirstPlayingStateKeepsTheBufferBarAndBackdropAndTheSecondHidesThem) {
  ASSERT_EQ(0, activate(PLAYER_KIND_ONLINE, 9, 0));
  Title t(9, 1, 1);
  answer(t, 0);
  prepare();
  lib(3, 4);
  EXPECT_EQ(1, player_->playwnd->first_load);
  EXPECT_NE(nullptr, player_->fb_background);
  EXPECT_TRUE(is_widget_visible(&player_->buffer_bar->window->widget));
  // Playing is left for state 12 and entered again; this second arrival at 4 is what clears
  // first_load and hides the bar.
  lib(4, 12);
  lib(12, 4);
  EXPECT_EQ(0, player_->playwnd->first_load);
  EXPECT_EQ(nullptr, player_->fb_background);
  EXPECT_FALSE(is_widget_visible(&player_->buffer_bar->window->widget));
}

TEST_F(PlayerTest, LeavingWhileTheFirstPartOpensWritesNoHistoryAndPlayingWritesItWithItsTitle) {
  duration() = 0;
  ASSERT_EQ(0, activate(PLAYER_KIND_ONLINE, 9, 0));
  // The activation asks for episode 0 but the answer brings episode 1, so the history is looked up
  // under key {9, 1}, the episode that was answered.
  Title t(9, 2, 1);
  answer(t, 1);
  inactivate();
  history_vod_record out{};
  const history_record_key key{9, 1};
  // The lookup returns 0 even when there is no record, so the empty recent list below is what
  // confirms that nothing was written.
  ASSERT_EQ(0, history_get_vod_record(hist(), &key, &out));
  EXPECT_EQ(0u, out.position) << "duration 0: nothing written";
  history_vod_record recent[2]{};
  uint32_t count = 0;
  ASSERT_EQ(0, history_get_recent_vod_records(hist(), recent, 2, &count));
  EXPECT_EQ(0u, count);
  close_core();

  duration() = 95;
  ASSERT_EQ(0, activate(PLAYER_KIND_ONLINE, 9, 0));
  answer(t, 1);
  prepare();
  lib(3, 4);
  player_playwnd_update_video_info(player_);
  inactivate();
  ASSERT_EQ(0, history_get_vod_record(hist(), &key, &out));
  EXPECT_EQ(12u, out.position);
  EXPECT_EQ(1u, out.state);
  // With no earlier record to name a level, 2 is used out of the title's 1, 2 and 3.
  EXPECT_EQ(2u, out.display_level);
  ASSERT_EQ(0, history_get_recent_vod_records(hist(), recent, 2, &count));
  ASSERT_EQ(1u, count);
  EXPECT_STREQ("FixtureE2", recent[0].title) << "the head bar's title with the subtitle";
}

}  // namespace
}  // namespace apptest
