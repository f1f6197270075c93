// The control bar and the volume slider: the pause button by the core's
// state, hiding that ends the notices, the refresh, and the volume through
// the system bridge or from a system event.
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "app/core/system_call.h"
#include "app/tests/player_bars_fixture.h"
#include "platform/input.h"
#include "testing/support/command.h"
#include "testing/support/wait.h"
#include "toolkit/audio/audio_service.h"
#include "toolkit/audio/audio_service_impl.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"

namespace apptest {
namespace {

class PlayerControlbar : public PlayerBarsTest {
 protected:
  WIDGET* pause() { return fake_.controlbar->pause_btn; }
  WIDGET* volume() { return fake_.controlbar->volume_wnd; }
  void click(WIDGET* w) {
    send_event(create_mouse_event(w, EVENT_LCLICK, 0, 5, 5));
    settle();
  }
};

TEST_F(PlayerControlbar, PauseButtonFollowsTheCoreState) {
  create_bars();
  struct Case {
    int state, old_state;
    const char* command;
  };
  const Case cases[] = {
      {YVP_STATE_PLAYING, 0, "cmd 2 0"},
      {YVP_STATE_BUFFERING, YVP_STATE_PLAYING, "cmd 2 0"},  // buffering while playing
      {YVP_STATE_BUFFERING, YVP_STATE_PAUSED, "cmd 1 0"},
      {YVP_STATE_PAUSED, 0, "cmd 1 0"},
      {YVP_STATE_PREPARED, 0, "cmd 1 0"},
  };
  for (const Case& c : cases) {
    fake_.state = c.state;
    fake_.old_state = c.old_state;
    fake_.log.clear();
    click(pause());
    EXPECT_EQ((std::vector<std::string>{"autohide restart", c.command}), fake_.log) << c.state << " " << c.old_state;
  }
  EXPECT_EQ(0, player_controlbar_set_enable(module(), 0));
  EXPECT_EQ(0, is_widget_enable(pause()));
  EXPECT_EQ(0, player_controlbar_set_enable(module(), 1));
  EXPECT_EQ(1, is_widget_enable(pause()));
}

TEST_F(PlayerControlbar, ShownOnItsRowAndHiddenWithTheNotices) {
  create_bars();
  WIDGET* bar = &fake_.controlbar->window->widget;
  KX_RECT r{};
  get_widget_rect(bar, &r);
  EXPECT_EQ((KX_RECT{80, 229, 401, 315}.left), r.left);
  EXPECT_EQ(315, r.bottom);
  EXPECT_EQ(0, is_widget_visible(bar));
  // The volume row reaches below the bar: kept inside it, track in place.
  get_widget_rect(volume(), &r);
  EXPECT_LE(r.bottom, 86);
  EXPECT_EQ(247, fake_.controlbar->volume_slider->track_width);
  EXPECT_EQ(0, player_controlbar_set_visible(module(), 1));
  settle();
  EXPECT_EQ(1, is_widget_visible(bar));
  fake_.log.clear();
  EXPECT_EQ(0, player_controlbar_set_visible(module(), 0));
  settle();
  EXPECT_EQ(0, is_widget_visible(bar));
  EXPECT_EQ((std::vector<std::string>{"net slow 0", "high level destroy"}), fake_.log);
  // A tap on the bar refreshes and restarts the hide timer.
  player_controlbar_set_visible(module(), 1);
  settle();
  fake_.log.clear();
  const int reads = fake_.info_reads;
  click(bar);
  EXPECT_GT(fake_.info_reads, reads);
  EXPECT_TRUE(std::find(fake_.log.begin(), fake_.log.end(), "autohide restart") != fake_.log.end());
}

// Through the platform's touches: the shown bar is a layered window, and a
// finger on it must reach its widgets rather than the picture beneath.
TEST_F(PlayerControlbar, FingersOnTheShownBarReachItsWidgets) {
  create_bars();
  ASSERT_EQ(0, system_call_change_volume(0.5f));
  ASSERT_EQ(0, player_controlbar_set_visible(module(), 1));
  settle();
  fake_.log.clear();
  plat::InputHarness input;
  const plat::Point pause_centre{80 + 160, 229 + 28};  // bar origin + the pause row's centre
  input.tap(pause_centre);
  settle();
  EXPECT_TRUE(logged("cmd 2 0"));
  // The volume row starts at (100, 264); its track at x 19 of it, 247 long.
  const plat::Point path[] = {{100 + 19 + 100, 274}, {100 + 19 + 200, 274}, {100 + 19 + 247 + 30, 274}};
  input.drag(path);
  settle();
  EXPECT_DOUBLE_EQ(1.0, fake_.controlbar->volume);
  EXPECT_EQ(100, system_call_get_current_volume());
}

TEST_F(PlayerControlbar, VolumeFromTheTrackReachesTheSystem) {
  create_bars();
  ASSERT_EQ(0, system_call_change_volume(0.5f));
  // Left of the track: silent; right of it: full; in between by the track.
  gesture(volume(), {120, 3});
  EXPECT_DOUBLE_EQ(0.0, fake_.controlbar->volume);
  EXPECT_EQ(0, system_call_get_current_volume());
  EXPECT_EQ(0u, fake_.controlbar->volume_slider->dragging);
  gesture(volume(), {30, 500});
  EXPECT_DOUBLE_EQ(1.0, fake_.controlbar->volume);
  EXPECT_EQ(100, system_call_get_current_volume());
  fake_.log.clear();
  gesture(volume(), {19 + 247 / 4 + 1});
  EXPECT_NEAR(0.25, fake_.controlbar->volume, 0.01);
  EXPECT_EQ(25, system_call_get_current_volume());
  EXPECT_TRUE(logged("autohide restart"));
}

// OpenAL Soft's wave driver writes what it mixes to a file. Its settings are
// read once per process, at the first device opened, so this runs in a
// process of its own (started by TheVolumeIsHeardScaled).
TEST_F(PlayerControlbar, TheVolumeIsHeardScaledProcess) {
  if (!std::getenv("KX_APP_TEST_VOLUME")) GTEST_SKIP() << "helper of TheVolumeIsHeardScaled";
  unsetenv("ALSOFT_DRIVERS");  // the wave driver of the settings below, whatever an earlier test named
  const std::string wav = docs_.file("out.wav"), conf = docs_.file("alsoft.conf");
  std::ofstream(conf) << "[general]\ndrivers = wave\nchannels = stereo\nfrequency = 44100\nsample-type = int16\n"
                         "resampler = point\ndither = false\noutput-limiter = false\nstereo-mode = speakers\n"
                         "hrtf = false\n[wave]\nfile = "
                      << wav << "\n";
  setenv("ALSOFT_CONF", conf.c_str(), 1);
  ASSERT_EQ(0, init_audio_service());
  AUDIO_SERVICE* service = create_audio_service(44100, 2, 16);
  ASSERT_NE(nullptr, service);
  create_bars();
  gesture(volume(), {19 + 247 / 4});  // a quarter of the track
  EXPECT_NEAR(0.25, fake_.controlbar->volume, 0.005);
  std::vector<int16_t> tone(44100 / 5 * 2, 20000);
  ASSERT_EQ(0, play_audio_buffer(service, tone.data(), static_cast<int32_t>(tone.size() * sizeof(int16_t))));
  kxtest::wait_until([&] { return !service->player->is_playing(); }, kxtest::kBound, std::chrono::milliseconds(5));
  destroy_audio_service(service);
  uninit_audio_service();
  std::ifstream in(wav, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t data = bytes.find("data");
  ASSERT_NE(std::string::npos, data);
  size_t heard = 0;
  for (size_t at = data + 8; at + 2 <= bytes.size(); at += 2) {
    int16_t v = 0;
    std::memcpy(&v, bytes.data() + at, 2);
    if (v == 0) continue;
    ++heard;
    ASSERT_NEAR(20000 * fake_.controlbar->volume, v, 60) << "sample " << (at - data - 8) / 2;
  }
  EXPECT_GT(heard, tone.size() / 2);
}

TEST_F(PlayerControlbar, TheVolumeIsHeardScaled) {
  int status = -1;
  const std::string out =
      kxtest::run_command("KX_APP_TEST_VOLUME=1 /proc/" + std::to_string(getpid()) +
                              "/exe --gtest_filter=PlayerControlbar.TheVolumeIsHeardScaledProcess 2>&1",
                          &status);
  EXPECT_EQ(0, status) << out;
  EXPECT_NE(std::string::npos, out.find("[  PASSED  ] 1 test.")) << out;
}

TEST_F(PlayerControlbar, ASystemVolumeMovesTheSliderOnly) {
  create_bars();
  ASSERT_EQ(0, system_call_change_volume(0.5f));
  EXPECT_EQ(0, player_volume_set_by_system(module(), 0.3));
  settle();
  EXPECT_DOUBLE_EQ(0.3, fake_.controlbar->volume);
  EXPECT_EQ(50, system_call_get_current_volume());
  // Without a control bar nothing is stored.
  player_controlbar* cb = fake_.controlbar;
  fake_.controlbar = nullptr;
  EXPECT_NE(0, player_volume_set_by_system(module(), 0.9));
  fake_.controlbar = cb;
  EXPECT_DOUBLE_EQ(0.3, fake_.controlbar->volume);
}

TEST_F(PlayerControlbar, DestroyedWithItsWidgetsAndNotice) {
  create_bars();
  fake_.log.clear();
  player_controlbar* cb = fake_.controlbar;
  fake_.controlbar = nullptr;
  EXPECT_EQ(0, player_controlbar_destroy(cb));
  settle();
  EXPECT_EQ(std::vector<std::string>{"high level destroy"}, fake_.log);
}

}  // namespace
}  // namespace apptest
