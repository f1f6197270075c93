// Display levels and part switching on the player module: the URL choice
// under the machine's caps, the level file, the first decision, the level
// buttons, the switch buttons across parts and episodes, the end of a part,
// and the replay.
#include "app/tests/player_module_fixture.h"

namespace apptest {
namespace {

using Texts = std::vector<std::string>;

// Returns the data of the first child under the root of the tree at path. A tree that cannot be
// opened and a tree without children both give an empty vector, so a test comparing with eight
// bytes fails on either.
std::vector<uint8_t> level_file_bytes(PlayerTest* t, const std::string& path) {
  (void)t;
  std::vector<uint8_t> out;
  uint32_t tree = 0;
  if (evm_open_tree(path.c_str(), 1, &tree) != 0) return out;
  uint32_t count = 0;
  // The handle doubles as the root's node id. The call with a null buffer only fetches the count;
  // the vector is sized from it before the second call fills it, and the data below is read in the
  // same two steps.
  evm_get_node_children(tree, tree, nullptr, &count);
  if (count) {
    std::vector<uint32_t> ids(count);
    evm_get_node_children(tree, tree, ids.data(), &count);
    uint32_t size = 0;
    evm_get_node_data(tree, ids[0], nullptr, &size);
    out.resize(size);
    if (size) evm_get_node_data(tree, ids[0], out.data(), &size);
  }
  // The early return above happens before there is a handle, so this one close covers the paths
  // that opened the tree.
  evm_close_tree(tree);
  return out;
}

TEST_F(PlayerTest, TheUrlChoiceTakesCurrentThenTwoThreeOneUnderTheMachineCaps) {
  // With machine 4, current 2 and levels {1, 3}, 2 is not offered and 3 is tried next, so 3 wins.
  // With machine 2 and the same levels, 3 is over the cap and the choice falls to 1. With machine
  // 2 and only {3}, nothing is left and the part is refused.
  const struct {
    uint32_t machine;
    uint32_t current;
    std::vector<uint32_t> levels;
    uint32_t want;  // 0: refused
  } cases[] = {
      {4, 2, {1, 2, 3}, 2}, {4, 0, {3}, 3},       {4, 2, {1, 3}, 3},    {4, 3, {1, 2, 3}, 3}, {3, 1, {1, 2, 3}, 1},
      {3, 9, {1}, 1},       {2, 3, {1, 2, 3}, 2}, {2, 2, {3}, 0},       {2, 2, {1, 3}, 1},    {2, 0, {2, 3}, 2},
      {1, 2, {1, 2, 3}, 1}, {1, 3, {2, 3}, 0},    {1, 0, {1}, 1},       {3, 2, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("machine " + std::to_string(c.machine) + " current " + std::to_string(c.current) + " levels " +
                 std::to_string(c.levels.size()));
    // One episode with one part, so the address differs between rows only by level.
    Title t(1, 1, 1, c.levels);
    player_module p{};
    p.machine_level = c.machine;
    p.current_level = c.current;
    // Messages and the global flag outlive a row. Without clearing them, an earlier refusal would
    // spoil the message count and could pass for the flag this row has to raise.
    outside().msgs.clear();
    g_player_flag_yvp_closed_finish = 0;
    const char* url = player_get_url_by_display_level(&p, player_episode_part(t.episodes[0].get(), 0));
    if (c.want == 0) {
      EXPECT_EQ(nullptr, url);
      ASSERT_EQ(1u, outside().msgs.size());
      EXPECT_EQ("本机不支持该片的清晰度，请观看其它影片，谢谢！", outside().msgs[0].text);
      EXPECT_EQ(1u, g_player_flag_yvp_closed_finish) << "no core will close";
    } else {
      ASSERT_NE(nullptr, url);
      EXPECT_EQ(Title::url_of(0, 0, c.want), url);
      EXPECT_EQ(c.want, p.current_level);
      EXPECT_TRUE(outside().msgs.empty());
    }
  }
  // The rows zero this global, so it is set here explicitly and its final value does not depend on
  // which row ran last.
  g_player_flag_yvp_closed_finish = 1;
}

TEST_F(PlayerTest, AHistoryLevelAboveTheMachinesIsLoweredAndWrittenToTheLevelFile) {
  // The capability is set before player_init and the history record before activation, so both are
  // in place when the answer makes the player choose a URL. The record asks for 3, the machine
  // allows 2, and 2 must reach the module, the global, the URL and the file.
  outside().capability = 2;
  player_init(player_);
  history_vod_record r{};
  r.movie_id = 4;
  r.state = 1;
  r.display_level = 3;
  ASSERT_EQ(0, history_update_vod_record(hist(), &r));
  ASSERT_EQ(0, activate(PLAYER_KIND_ONLINE, 4, 0));
  Title t(4, 1, 1);
  answer(t, 0);
  EXPECT_EQ(2u, player_->current_level);
  EXPECT_EQ(2u, g_player_display_level_user_selected);
  EXPECT_EQ("load:" + Title::url_of(0, 0, 2), last_load());
  // The record is two little-endian 32-bit words: 1, then the level.
  EXPECT_EQ((std::vector<uint8_t>{1, 0, 0, 0, 2, 0, 0, 0}), level_file_bytes(this, player_config_path()));
}

TEST_F(PlayerTest, TheLevelFileDecidesOnceAndAnUnreadableOneCountsAsNoChoice) {
  // A child of another size: unreadable.
  add_node(player_config_path(), {1, 0, 0, 0, 1, 0, 0});
  uint32_t level = 2;
  player_level_record out{};
  // The read fails with -1 even though a fallback record is passed in.
  const player_level_record fallback{1, 0};
  EXPECT_EQ(-1, player_config_get_video_level(&fallback, &out));
  // The call still succeeds and leaves the caller's 2 alone. This does not use up the one
  // decision, because the readable file written next is still taken.
  ASSERT_EQ(0, player_get_display_level_2011_05_23(&level));
  EXPECT_EQ(2u, level);

  const player_level_record one{1, 1};
  ASSERT_EQ(0, player_config_set_video_level(&one));
  EXPECT_EQ((std::vector<uint8_t>{1, 0, 0, 0, 1, 0, 0, 0}), level_file_bytes(this, player_config_path()));
  ASSERT_EQ(0, player_get_display_level_2011_05_23(&level));
  EXPECT_EQ(1u, level);
  const player_level_record three{1, 3};
  ASSERT_EQ(0, player_config_set_video_level(&three));
  // The file now says 3 and the last decision was 1. Getting 2 back shows that the file is no
  // longer consulted and the caller's value stands.
  level = 2;
  ASSERT_EQ(0, player_get_display_level_2011_05_23(&level));
  EXPECT_EQ(2u, level) << "decided once per process";
}

TEST_F(PlayerTest, ALevelButtonReloadsThePartAtItsPositionAndTheCurrentOneOnlyRemembersIt) {
  ASSERT_EQ(0, activate(PLAYER_KIND_ONLINE, 4, 0));
  Title t(4, 1, 2);
  answer(t, 0);
  prepare();
  // lib(from, to) plays the core's report of a state change, here from prepared to playing. The
  // info update after it brings the position, 12, into the module.
  lib(3, 4);
  player_playwnd_update_video_info(player_);
  // Reading the log also empties it, so the checks below see only what the clicks cause.
  lib_calls();
  ASSERT_EQ(0, player_level_btn_click(player_, 2));
  EXPECT_EQ(12u, player_->start_position) << "the position is remembered";
  EXPECT_EQ(Texts{}, lib_calls());

  ASSERT_EQ(0, player_level_btn_click(player_, 3));
  EXPECT_EQ(3u, player_->current_level);
  // The reload will buffer because of the user's choice, so the skip flag keeps that buffering out
  // of the slow-network check.
  EXPECT_EQ(1u, player_->buffer_bar->level_change);
  EXPECT_EQ(1u, player_->background->skip_next_buffering);
  const Texts calls = lib_calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ("close", calls[0]) << "a loaded core closes before the new URL opens";
  // The core reports its close in two steps, to 14 and then to 2; the new URL is looked for after
  // the second.
  lib(4, 14);
  lib(14, 2);
  EXPECT_EQ("load:" + Title::url_of(0, 0, 3), last_load());
  EXPECT_EQ((std::vector<uint8_t>{1, 0, 0, 0, 3, 0, 0, 0}), level_file_bytes(this, player_config_path()));
  // Two clicks but one record, with level 3 at its end: choosing the level already playing logs
  // nothing.
  const auto s8 = stats(8);
  ASSERT_EQ(1u, s8.size());
  EXPECT_EQ((std::vector<uint32_t>{1, 4, 0, 3}), s8[0]);
  // The prepared state seeks back to where the part was.
  lib(11, 3);
  EXPECT_EQ(Texts{"seek:12"}, lib_calls());
}

TEST_F(PlayerTest, TheSwitchButtonsFollowPartsAndEpisodes) {
  // Left needs an earlier part or an earlier episode, right a later one of either. Part 0 of 3 in
  // the last of three episodes has both: an episode behind it and parts ahead. Part 2 of 3 there
  // has only left.
  const struct {
    uint32_t part, parts, episode, episodes;
    uint32_t left, right;
  } cases[] = {{0, 2, 0, 1, 0, 1}, {1, 2, 0, 1, 1, 0}, {0, 1, 0, 1, 0, 0}, {0, 1, 1, 3, 1, 1},
               {0, 3, 2, 3, 1, 1}, {2, 3, 2, 3, 1, 0}, {1, 2, 0, 2, 1, 1}};
  for (const auto& c : cases) {
    // The judgement reads its four inputs from the struct, so no activated player is needed.
    player_switch_wnd s{};
    s.current_part = c.part;
    s.part_count = c.parts;
    s.episode_index = c.episode;
    s.episode_count = c.episodes;
    player_switch_wnd_judge(&s);
    EXPECT_EQ(c.left, s.left_enabled) << c.part << "/" << c.parts << " " << c.episode << "/" << c.episodes;
    EXPECT_EQ(c.right, s.right_enabled) << c.part << "/" << c.parts << " " << c.episode << "/" << c.episodes;
  }
}

TEST_F(PlayerTest, PreviousOnPartZeroPlaysTheLastPartOfThePreviousEpisodeAndNextCrossesForward) {
  ASSERT_EQ(0, activate(PLAYER_KIND_ONLINE, 6, 1));
  // Movie 6 has three episodes of two parts at level 2, and playback starts in the middle episode
  // so that both directions can cross a boundary.
  Title t(6, 3, 2, {2});
  answer(t, 1);
  EXPECT_EQ("load:" + Title::url_of(1, 0, 2), last_load());
  ASSERT_EQ(1u, player_->switch_wnd->left_enabled);
  ASSERT_EQ(0, player_switch_btn_left_click(player_));
  // One request came from the activation. Part 0 has no part before it, so the click adds a second
  // request, for episode 0.
  ASSERT_EQ(2u, outside().requests.size());
  EXPECT_EQ(0, outside().requests.back().episode);
  answer(t, 0);
  // The part of episode 1 is still loaded, so its close is reported before the load is checked.
  // Going back lands on part index 1, the last of two, not on part 0.
  lib(11, 14);
  lib(14, 2);
  EXPECT_EQ("load:" + Title::url_of(0, 1, 2), last_load());
  EXPECT_EQ(1u, player_->switch_wnd->current_part);
  EXPECT_EQ(0u, player_->switch_wnd->episode_index);

  // Next after an episode's last part asks for the next episode.
  ASSERT_EQ(0, player_switch_btn_right_click(player_));
  EXPECT_EQ(1, outside().requests.back().episode);
  answer(t, 1);
  EXPECT_EQ(0u, player_->switch_wnd->current_part);
  EXPECT_EQ(1u, player_->switch_wnd->episode_index);
  // Sub-type 5: previous then next; the episode is the one asked at activation.
  EXPECT_EQ((std::vector<std::vector<uint32_t>>{{1, 6, 1, 0}, {1, 6, 1, 1}}), stats(5));
  const auto s3 = stats(3);
  // Three answered episodes give three records; the first is for episode 1 at level 2.
  ASSERT_EQ(3u, s3.size());
  EXPECT_EQ((std::vector<uint32_t>{1, 6, 1, 2, 0, 0}), s3[0]);
}

TEST_F(PlayerTest, TheEndOfTheLastPartShowsTheEndPageWhichLeavesAfterTenSeconds) {
  ASSERT_EQ(0, activate(PLAYER_KIND_ONLINE, 6, 0));
  Title t(6, 1, 2, {2});
  answer(t, 0);
  prepare();
  lib(3, 4);
  // The event is handed to the module directly. The first one moves from part 0 to part 1, and
  // only the second finds no part left.
  player_on_yvp_event_handle(YVP_EVENT_END_OF_MEDIA, core(), player_);
  EXPECT_EQ(nullptr, player_->endpage) << "a next part follows";
  EXPECT_EQ(1u, player_->switch_wnd->current_part);
  player_on_yvp_event_handle(YVP_EVENT_END_OF_MEDIA, core(), player_);
  ASSERT_NE(nullptr, player_->endpage);
  EXPECT_EQ(10, player_->endpage->countdown);
  EXPECT_EQ(0, player_controls_visible(player_));
  // Each call stands for one tick. Nine bring the countdown from 10 to 1 and nothing leaves yet;
  // the tenth does.
  for (int i = 0; i < 9; ++i) player_endpage_on_timer(player_);
  EXPECT_EQ(0, outside().leaves);
  player_endpage_on_timer(player_);
  EXPECT_EQ(1, outside().leaves);
  // The history says played to the end.
  history_vod_record out{};
  const history_record_key key{6, 0};
  ASSERT_EQ(0, history_get_vod_record(hist(), &key, &out));
  // State 2 replaces the 1 kept while a title is being watched, and the part index stays on the
  // last part.
  EXPECT_EQ(2u, out.state);
  EXPECT_EQ(1u, out.part_index);
}

TEST_F(PlayerTest, AWifiFileEndsOnTheEndPageAndReplaysItsPath) {
  // A Wi-Fi file has no movie id; its path identifies it both for loading and in the history. As a
  // single file it leaves both switch buttons off.
  ASSERT_EQ(0, activate(PLAYER_KIND_WIFI, 0, 0, "/media/w.mp4", "w"));
  EXPECT_EQ(0u, player_->switch_wnd->left_enabled);
  EXPECT_EQ(0u, player_->switch_wnd->right_enabled);
  EXPECT_STREQ("w", player_->headbar->title);
  prepare();
  lib(3, 4);
  player_on_yvp_event_handle(YVP_EVENT_END_OF_MEDIA, core(), player_);
  ASSERT_NE(nullptr, player_->endpage);
  lib_calls();
  ASSERT_EQ(0, player_endpage_replay_btn_click(player_));
  EXPECT_EQ(nullptr, player_->endpage);
  EXPECT_EQ(1, player_controls_visible(player_));
  // The replay goes through the same close and reload as a level change, with the path kept from
  // activation.
  lib(4, 14);
  lib(14, 2);
  EXPECT_EQ("load:/media/w.mp4", last_load());
  history_wifi_record w{};
  ASSERT_EQ(0, history_get_wifi_movie_record(hist(), "/media/w.mp4", &w));
  // Read after the replay has loaded, the record still carries the state written at the end of the
  // file.
  EXPECT_EQ(2u, w.state);
}

TEST_F(PlayerTest, ReplayingAnOnlineSeriesStartsAgainAtItsFirstEpisode) {
  ASSERT_EQ(0, activate(PLAYER_KIND_ONLINE, 6, 1));
  Title t(6, 2, 1, {2});
  answer(t, 1);
  // The end page is opened directly, without playing to the end. Playback is in episode 1, so a
  // request for episode 0 shows that replay restarts the series and not the current episode.
  ASSERT_EQ(0, player_endpage_wnd_show(player_, 1));
  ASSERT_EQ(0, player_endpage_replay_btn_click(player_));
  EXPECT_EQ(0, outside().requests.back().episode);
  answer(t, 0);
  EXPECT_EQ(0u, player_->switch_wnd->episode_index);
  EXPECT_EQ(0u, player_->switch_wnd->current_part);
}

}  // namespace
}  // namespace apptest
