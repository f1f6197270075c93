/*
 * Lets the player's bars run without a real player by handing them a table of calls answered from
 * a plain record. Bars receive a module pointer that is really a FakePlayer; calls that carry a
 * module cast it back, while those that carry only a core or ids go through the global
 * fake_player(). Commands and notices are written to one ordered log of strings that tests
 * compare. The test class launches the toolkit, installs the table and loads resources before a
 * test creates the bars, and takes them down while the table still works.
 */
#pragma once
// The player's bars on a launched toolkit (display scale 2, manual clock)
// over a fake player module: its record, play window, core and timers are
// the fixture's, reached through the bars' table of calls.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "app/player/player_controlbar.h"
#include "app/player/player_headbar.h"
#include "app/player/player_volume.h"
#include "player/yvp/yvp_core.h"
#include "platform/device.h"
#include "runtime/common/clock.h"
#include "testing/support/temp_dir.h"
#include "toolkit/ios_interface/paths.h"
#include "toolkit/event/event.h"
#include "toolkit/resource/resource.h"
#include "toolkit/tests/delegate_fixture.h"

namespace apptest {

// The play screen's layout rows (480x320 landscape points).
inline const std::map<std::string, KX_RECT>& player_rows() {
  // Each rectangle is left, top, right, bottom, and inner rows are relative to their parent. The
  // volume row at (20, 35) in a control bar at (80, 229) starts at (100, 264) on screen, and its
  // track from 19 to 266 is 247 wide.
  static const std::map<std::string, KX_RECT> rows = {
      {"headbar", {0, 20, 480, 63}},     {"headbar_return", {0, 6, 57, 34}}, {"save_btn", {435, 5, 480, 36}},
      {"save_image", {0, 0, 40, 32}},    {"volume", {20, 35, 305, 94}},      {"volume_track", {19, 25, 266, 32}},
      {"controlbar", {80, 229, 401, 315}}, {"time_elapsed", {72, 12, 185, 32}}, {"time_total", {270, 12, 425, 32}},
      {"pause_btn", {135, 0, 185, 57}},  {"pause_image", {0, 0, 50, 57}},    {"progress", {115, 0, 390, 59}},
      {"progress_track", {19, 18, 251, 25}},
  };
  return rows;
}

// What the fake module holds and what it was asked to do.
struct FakePlayer {
  uint32_t kind = 1;
  yvp_video_info info{};
  bool has_play_window = true;
  int state = YVP_STATE_PLAYING;
  int old_state = YVP_STATE_PLAYING;
  player_headbar* headbar = nullptr;
  player_controlbar* controlbar = nullptr;
  uint32_t state_before_save = 0;
  uint32_t save_in_progress = 0;
  int has_movie = 1;
  uint32_t movie_id = 42;
  uint32_t episode_index = 3;
  int task_exists = 0;
  uint32_t task_status = 0;
  int info_reads = 0;
  // Tests compare these lines exactly, so the wording and spacing written by the calls below are
  // part of what they rely on.
  std::vector<std::string> log;  // commands and module calls, in order
  std::string save_title;
  WIDGET* save_notify = nullptr;
  int save_flag = -1;
};

// Returns a reference so that SetUp and TearDown can assign the pointer. Being inline, the
// function shares one static among all sources that include the header.
inline FakePlayer*& fake_player() {
  static FakePlayer* p = nullptr;
  return p;
}
// Undoes the cast made by PlayerBarsTest::module(). The pointer is valid only as a FakePlayer, so
// nothing may read it as a player_module.
inline FakePlayer* fp(player_module* m) { return reinterpret_cast<FakePlayer*>(m); }
// A non-null handle with nothing behind it: the address of a single char. The state and command
// calls ignore it, and it must never be dereferenced.
inline yvp_player* fake_core() {
  static char c;
  return reinterpret_cast<yvp_player*>(&c);
}

// The lambdas must stay free of captures to fit function pointers, so save_starts is tested while
// the table is built and not inside a call.
inline player_bars_calls fake_bar_calls(bool save_starts = true) {
  player_bars_calls c{};
  c.table_row = [](const char* name) -> const KX_RECT* {
    auto it = player_rows().find(name);
    // An unknown name gives null. A found row points into the static map, so it remains valid
    // after the call.
    return it == player_rows().end() ? nullptr : &it->second;
  };
  c.kind = [](player_module* m) { return fp(m)->kind; };
  c.headbar = [](player_module* m) { return fp(m)->headbar; };
  c.controlbar = [](player_module* m) { return fp(m)->controlbar; };
  c.update_video_info = [](player_module* m) -> const yvp_video_info* {
    // Counted even when null is returned, so tests can detect a refresh without a play window.
    ++fp(m)->info_reads;
    return fp(m)->has_play_window ? &fp(m)->info : nullptr;
  };
  c.core = [](player_module* m) { return fp(m)->has_play_window ? fake_core() : nullptr; };
  c.get_state = [](const yvp_player*) { return fake_player()->state; };
  c.get_old_state = [](const yvp_player*) { return fake_player()->old_state; };
  c.send_cmd = [](yvp_player*, int command, intptr_t argument) {
    fake_player()->log.push_back("cmd " + std::to_string(command) + " " + std::to_string(argument));
    return 0;
  };
  c.call_to_leave_final = [](player_module* m) { fp(m)->log.push_back("leave"); };
  c.autohide_stop = [](player_module* m) { fp(m)->log.push_back("autohide stop"); };
  c.autohide_restart = [](player_module* m) { fp(m)->log.push_back("autohide restart"); };
  c.background_skip_next_buffering = [](player_module* m) { fp(m)->log.push_back("skip buffering"); };
  c.buffer_bar_set_force_seek = [](player_module* m, int f) { fp(m)->log.push_back("buffer force " + std::to_string(f)); };
  c.buffer_bar_set_no_data = [](player_module* m, int f) { fp(m)->log.push_back("buffer no data " + std::to_string(f)); };
  c.buffer_bar_set_net_slow = [](player_module* m, int f) { fp(m)->log.push_back("net slow " + std::to_string(f)); };
  c.high_level_wnd_destroy = [](player_module* m) { fp(m)->log.push_back("high level destroy"); };
  c.report_drag_seek = [](player_module* m, uint32_t s) { fp(m)->log.push_back("stat 6 " + std::to_string(s)); };
  c.has_movie = [](player_module* m) { return fp(m)->has_movie; };
  c.movie_id = [](player_module* m) { return fp(m)->movie_id; };
  c.episode_index = [](player_module* m) { return fp(m)->episode_index; };
  // Hands out the address of the field, as the next call does, so the bars write straight into the
  // record and a test can read the result there.
  c.state_before_save = [](player_module* m) { return &fp(m)->state_before_save; };
  c.save_in_progress = [](player_module* m) { return &fp(m)->save_in_progress; };
  c.local_task_state = [](uint32_t movie, uint32_t episode, uint32_t* status, uint32_t* percent) {
    FakePlayer* p = fake_player();
    // Reports a task only for the record's own movie and episode, 42 and 3 by default, and only if
    // task_exists is set. Otherwise status and percent are left unwritten.
    if (movie != p->movie_id || episode != p->episode_index || !p->task_exists) return 0;
    *status = p->task_status;
    *percent = 50;
    return 1;
  };
  c.scheduler_switch = [](uint32_t to, uint32_t from) {
    fake_player()->log.push_back("switch " + std::to_string(to) + " from " + std::to_string(from));
    return 0;
  };
  c.save_add_download_task = [](const char* title, WIDGET*, uint32_t movie, int episode, void*, WIDGET* notify,
                                int flag, save_callback) {
    FakePlayer* p = fake_player();
    p->log.push_back("save " + std::to_string(movie) + " " + std::to_string(episode));
    p->save_title = title;
    p->save_notify = notify;
    p->save_flag = flag;
    return 0;
  };
  // Replaces the entry set just above. The refusing version logs and returns -1 but leaves
  // save_title, save_notify and save_flag as they were.
  if (!save_starts)
    c.save_add_download_task = [](const char*, WIDGET*, uint32_t, int, void*, WIDGET*, int, save_callback) {
      fake_player()->log.push_back("save refused");
      return -1;
    };
  return c;
}

class PlayerBarsTest : public kxtest::DelegateTest {
 protected:
  void SetUp() override {
    DelegateTest::SetUp();
    // The device is shared by the whole process, so its configuration is kept here and put back at
    // the end of TearDown.
    saved_ = plat::Device::shared().config();
    plat::Config c = saved_;
    ASSERT_TRUE(c.set("KX_SCREEN", "640x960@2"));
    ASSERT_TRUE(c.set("KX_BUNDLE_DIR", KX_APP_BUNDLE_DIR));
    ASSERT_TRUE(c.set("KX_DOCUMENTS_DIR", docs_.path()));
    plat::Device::shared().configure(c);
    ASSERT_EQ(0, init_resource_path());
    launch();
    // The record and the table are both set before any bar exists, since creating one already
    // looks up its rows.
    fake_player() = &fake_;
    calls_ = fake_bar_calls();
    player_bars_set_calls(&calls_);
    ASSERT_NE(nullptr, d_->instance);
    ASSERT_EQ(0, resourcemanager_init(1 << 20));
    ASSERT_EQ(0, load_resource_from_xmlfile(KX_APP_BUNDLE_DIR "/Resource/640/player_wnd_res.xml"));
    // Probes one known entry, so missing resources fail here and not later inside a bar.
    ASSERT_NE(nullptr, get_resource5("player_wnd", "control", "progress", "slider", "normal"));
    fake_.info.duration = 1000;
    fake_.info.position = 250;
    fake_.info.file_size = 1 << 20;
  }
  // Bars go first because destroying them still uses the table; the control bar, for one, reports
  // "high level destroy". A test that destroys a bar itself must null the pointer, or it would be
  // destroyed twice.
  void TearDown() override {
    if (fake_.headbar) player_headbar_destroy(fake_.headbar);
    if (fake_.controlbar) player_controlbar_destroy(fake_.controlbar);
    fake_.headbar = nullptr;
    fake_.controlbar = nullptr;
    settle();
    player_bars_set_calls(nullptr);
    fake_player() = nullptr;
    resourcemanager_uninit();
    DelegateTest::TearDown();
    uninit_resource_path();
    plat::Device::shared().configure(saved_);
  }
  player_module* module() { return reinterpret_cast<player_module*>(&fake_); }
  void create_bars() {
    fake_.headbar = player_headbar_create(module());
    ASSERT_NE(nullptr, fake_.headbar);
    fake_.controlbar = player_controlbar_create(module());
    ASSERT_NE(nullptr, fake_.controlbar);
    settle();
  }
  // A finger on the widget at x (its own points): down, moves, up.
  static void mouse(WIDGET* w, int id, int x) { send_event(create_mouse_event(w, id, 0, x, 10)); }
  // Needs at least one position, as the first is read unchecked. {120, 3} presses at 120, drags to
  // 3 and releases at 3; a single value presses and releases in place. Events settle once, after
  // the release.
  void gesture(WIDGET* w, std::initializer_list<int> xs) {
    auto it = xs.begin();
    mouse(w, EVENT_LBUTTON_DOWN, *it);
    int last = *it;
    for (++it; it != xs.end(); ++it) {
      mouse(w, EVENT_DRAG, *it);
      last = *it;
    }
    mouse(w, EVENT_LBUTTON_UP, last);
    settle();
  }
  void advance(uint64_t ms) {
    // Moves in steps of 100 ms and settles after each, so work that falls due midway is handled
    // before time goes on. Other amounts round up: 250 advances 300.
    for (uint64_t t = 0; t < ms; t += 100) {
      kx_clock_advance(100);
      settle();
    }
  }
  // Looks for a whole line anywhere in the log. Tests that care about order or extra entries
  // compare the log itself.
  bool logged(const std::string& line) const {
    for (const auto& l : fake_.log)
      if (l == line) return true;
    return false;
  }

  FakePlayer fake_;
  player_bars_calls calls_{};
  plat::Config saved_;
  kxtest::TempDir docs_;
};

}  // namespace apptest
