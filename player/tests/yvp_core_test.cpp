// The player core over a stand-in library: command gating, loads and
// reloads, the state mapping, the hand-off of notifications to the UI thread,
// closing, the error texts, volume, and the play window's render handlers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "player/tests/yvp_fake.h"
#include "player/ura/ura_player/ura_internal.h"
#include "player/yvp/yvp_core.h"
#include "player/yvp/yvp_playwnd.h"
#include "toolkit/ios_interface/es2_renderer.h"
#include "toolkit/ios_interface/paths.h"
#include "toolkit/ios_interface/video_view.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"
#include "toolkit/audio/audio_service_impl.h"
#include "toolkit/tests/eui_fixture.h"

namespace yvp_core_test {

using yvptest::fake;

struct Seen {
  std::string what;  // "event" or "error"
  int code;
  // Event 3 announces the end of the player, so its state is not queried there.
  int state;  // the core state at the time (-1 for event 3)
  pthread_t thread;
};

// Installed as the renderer's frame type query. The answer has to agree with the four bytes a
// pixel, red first and alpha last, that the video handler test puts into its frame.
int rgba_frames(int* type) {
  *type = 7;
  return 0;
}

// Runs a real core player against a fake library. Commands go in through yvp_send_cmd and are
// checked against the fake's list of calls; notifications are fired by the fake, often from
// another thread, and pump() then runs what they queued for the UI thread. The callbacks append to
// seen_, so a test can compare the exact order of events and errors.
class PlayerCore : public kxtest::EuiTest {
 protected:
  void SetUp() override {
    EuiTest::SetUp();
    // The fake, the settings and the frame type query must be in place before create(), since a
    // new player already reads its volume from the settings. TearDown removes them only after the
    // player is gone.
    yvptest::fake_ptr() = new yvptest::FakeUra;
    yvp_set_ura_calls_for_test(&yvptest::fake_calls());
    yvptest::settings().clear();
    yvp_set_settings_calls_for_test(&yvptest::fake_settings());
    eui_set_video_frame_type_query(rgba_frames);
    yvp_set_video_logo_function([](yvp_player* p) { logo_calls().push_back(p); });
    logo_calls().clear();
    player_ = create();
    ASSERT_NE(nullptr, player_);
  }
  void TearDown() override {
    // player_ is null when the test has closed its player, because event 3 clears it, so nothing
    // is closed twice. A close result of 1 says the library is idle; the player is then freed by
    // the pump alone, without an idle notification.
    if (player_) {
      fake().close_result = 1;
      yvp_close_player(player_);
      pump();
    }
    yvp_set_video_logo_function(nullptr);
    eui_set_video_frame_type_query(nullptr);
    yvp_set_settings_calls_for_test(nullptr);
    yvp_set_ura_calls_for_test(nullptr);
    delete yvptest::fake_ptr();
    yvptest::fake_ptr() = nullptr;
    EuiTest::TearDown();
  }
  // Static because the logo function receives only the player and has no user pointer leading back
  // to the fixture. It outlives each test, hence the clear() in SetUp.
  static std::vector<yvp_player*>& logo_calls() {
    static std::vector<yvp_player*> v;
    return v;
  }
  // Registers the fixture as the user pointer of both callbacks. Event 3 sets player_ to null,
  // which is how tests learn that the player was freed; a test may then call this again for a
  // second player.
  yvp_player* create() {
    const KX_RECT rect{0, 0, 64, 32};
    yvp_player* p = yvp_create_player(&rect);
    if (!p) return nullptr;
    yvp_set_event_notify_callback(
        p,
        [](int event, yvp_player* pl, void* user) {
          auto* self = static_cast<PlayerCore*>(user);
          self->seen_.push_back({"event", event, event == 3 ? -1 : yvp_get_state(pl), pthread_self()});
          if (event == 3) self->player_ = nullptr;
        },
        this);
    yvp_set_error_notify_callback(
        p,
        [](yvp_player* pl, int error, void* user) {
          static_cast<PlayerCore*>(user)->seen_.push_back({"error", error, yvp_get_state(pl), pthread_self()});
        },
        this);
    return p;
  }
  // The arguments choose the library call: a task id leads to the movie info load, cid set to 1 to
  // the content id load, and neither to a plain load. The record lives on this stack frame, so a
  // load postponed until after a close cannot rely on it.
  int load(const char* url, uint32_t task = 0, uint32_t cid = 0) {
    yvp_load_record r{};
    std::snprintf(r.url, sizeof r.url, "%s", url);
    r.download_task_id = task;
    r.cid_flag = cid;
    return yvp_send_cmd(player_, YVP_CMD_LOAD, reinterpret_cast<intptr_t>(&r));
  }
  // A notification from a library thread, then the UI thread's pump.
  void from_worker(int old_state, int new_state, int error) {
    // Joined before the pump, so the notification has been queued in full and the result does not
    // depend on thread timing.
    std::thread([=] { fake().notify(old_state, new_state, error); }).join();
    pump();
  }
  // Empties the list as it reads it, so each call covers only what happened since the last one.
  // Tests also call it bare to discard the events of their preparation.
  std::vector<std::string> seen_text() {
    std::vector<std::string> out;
    for (const Seen& s : seen_) out.push_back(s.what + " " + std::to_string(s.code) + " " + std::to_string(s.state));
    seen_.clear();
    return out;
  }

  yvp_player* player_ = nullptr;
  std::vector<Seen> seen_;
};

using Texts = std::vector<std::string>;

TEST_F(PlayerCore, NotificationsFromLibraryThreadsReachTheCallbacksOnTheUiThreadInOrder) {
  ASSERT_EQ(0, load("/media/a.mp4"));
  EXPECT_EQ(Texts{"load:/media/a.mp4"}, fake().take_calls());
  // A burst from one worker thread, handled only when the UI thread pumps.
  std::thread worker([] {
    fake().notify(11, 3, 0);
    fake().notify(3, 4, 0);
    fake().notify(4, 12, 0);
    fake().notify(12, 4, 0);
    fake().transloading(2);
    fake().notify(4, 5, 519);
  });
  worker.join();
  EXPECT_EQ(Texts{"event 0 0"}, seen_text()) << "nothing runs before the pump";
  auto* view = dynamic_cast<VideoView*>(static_cast<plat::View*>(player_->video_window->widget.view));
  ASSERT_NE(nullptr, view);
  // Prepared, the media shows its first picture once the picture is placed.
  int placed_at_still = -1;
  // Looks at the view from inside the library call, since checking after the pump could not tell
  // whether the picture was placed before or after the first still was shown.
  fake().on_show_still = [&] { placed_at_still = view->has_video_rect(); };
  const pthread_t ui = pthread_self();
  std::vector<Seen> all;
  pump();
  // Copied before seen_text() empties the list, because the thread of each entry is checked
  // afterwards.
  all = seen_;
  // In order: 11>3 gives state 2, 3>4 gives 3, 4>12 gives 1 and 12>4 gives 3 again. The
  // transcoding marker 2 then reports error 2561 without changing the state. The end of media,
  // 519, raises event 2 while the state is still 3, and only then does it become 4.
  EXPECT_EQ((Texts{"event 0 2", "event 0 3", "event 0 1", "event 0 3", "error 2561 3", "event 2 3", "event 0 4"}),
            seen_text());
  for (const Seen& s : all) EXPECT_TRUE(pthread_equal(ui, s.thread));
  // Prepared: the source rectangle from the media, the logo drawn.
  EXPECT_EQ(1, player_->prepared_once);
  EXPECT_EQ(0, player_->loaded) << "the transcoding failure ends the load";
  EXPECT_EQ(std::vector<yvp_player*>{player_}, logo_calls());
  ASSERT_NE(nullptr, view->renderer());
  EXPECT_EQ(1, view->has_video_rect());
  EXPECT_EQ(1, placed_at_still);
  EXPECT_EQ(1, fake().still_shows.load());
}

// Forces each core state directly, then checks the result, the library call and the remembered
// state. A refused command returns -1 and never reaches the library, while the unhandled commands
// 3 and 99 return 0 without a call.
TEST_F(PlayerCore, CommandsAreGatedByTheCoreState) {
  struct Case {
    int state, command, want;
    const char* call;  // the library call made, "" none
    int old_state;     // expected afterwards, -1 unchanged
  };
  const Case cases[] = {
      {0, YVP_CMD_PLAY, -1, "", -1},       {1, YVP_CMD_PLAY, 0, "play", 3},    {2, YVP_CMD_PLAY, 0, "play", -1},
      {3, YVP_CMD_PLAY, -1, "", -1},       {4, YVP_CMD_PLAY, 0, "play", -1},   {5, YVP_CMD_PLAY, -1, "", -1},
      {6, YVP_CMD_PLAY, -1, "", -1},       {0, YVP_CMD_PAUSE, -1, "", -1},     {1, YVP_CMD_PAUSE, 0, "pause", 4},
      {2, YVP_CMD_PAUSE, -1, "", -1},      {3, YVP_CMD_PAUSE, 0, "pause", -1}, {4, YVP_CMD_PAUSE, -1, "", -1},
      {5, YVP_CMD_PAUSE, -1, "", -1},      {0, YVP_CMD_SEEK, -1, "", -1},      {1, YVP_CMD_SEEK, 0, "seek:30", -1},
      {2, YVP_CMD_SEEK, 0, "seek:30", -1}, {3, YVP_CMD_SEEK, 0, "seek:30", -1}, {4, YVP_CMD_SEEK, 0, "seek:30", -1},
      {5, YVP_CMD_SEEK, -1, "", -1},       {6, YVP_CMD_SEEK, -1, "", -1},      {3, 3, 0, "", -1},
      {3, 99, 0, "", -1},
  };
  for (const Case& c : cases) {
    player_->state = c.state;
    // 9 is none of the states used here, so any write to old_state is visible. Only play and pause
    // in state 1 change it, to 3 and 4.
    player_->old_state = 9;
    EXPECT_EQ(c.want, yvp_send_cmd(player_, c.command, 30)) << c.state << "/" << c.command;
    const Texts calls = fake().take_calls();
    EXPECT_EQ(*c.call ? Texts{c.call} : Texts{}, calls) << c.state << "/" << c.command;
    EXPECT_EQ(c.old_state < 0 ? 9 : c.old_state, player_->old_state) << c.state << "/" << c.command;
  }
  // A library refusal comes back unchanged.
  player_->state = 2;
  fake().play_result = 514;
  EXPECT_EQ(514, yvp_send_cmd(player_, YVP_CMD_PLAY, 0));
}

// The load becomes a close plus a remembered URL, and its return value is that of the close. Only
// the library's idle notification opens the new media, so the notifications must arrive in the
// order 14, then 2.
TEST_F(PlayerCore, LoadWhileLoadedClosesAndOpensTheNewUrlAfterTheIdleNotification) {
  ASSERT_EQ(0, load("/media/a.mp4"));
  from_worker(11, 3, 0);
  seen_text();
  fake().take_calls();
  fake().close_result = 2;
  EXPECT_EQ(2, load("/media/b.mp4"));
  EXPECT_EQ(Texts{"close"}, fake().take_calls());
  EXPECT_EQ(1, player_->closing);
  // The library switches to closing at once, on the calling thread.
  fake().notify(3, 14, 0);
  // A load while that close runs: 1, and the newest URL is the one opened.
  EXPECT_EQ(1, load("/media/c.mp4"));
  EXPECT_EQ(Texts{}, fake().take_calls());
  from_worker(14, 2, 0);
  EXPECT_EQ((Texts{"event 0 6", "event 4 6", "event 0 0"}), seen_text());
  EXPECT_EQ(Texts{"load:/media/c.mp4"}, fake().take_calls());
  EXPECT_EQ(0, player_->closing);
  EXPECT_EQ(1, player_->loaded);
}

TEST_F(PlayerCore, LoadsByTaskAndReloadsByContentId) {
  ASSERT_EQ(0, load("http://vod/x.flv", 77));
  EXPECT_EQ(Texts{"movie:http://vod/x.flv:77"}, fake().take_calls());
  const auto* bytes = reinterpret_cast<const uint8_t*>(&fake().last_info);
  uint32_t task = 0;
  // Checks the raw layout handed to the library: the URL starts at byte 4, after the head, and the
  // task id sits at byte 2308. The URL comparison covers 17 bytes, the 16 characters and the
  // terminator.
  std::memcpy(&task, bytes + 2308, 4);
  EXPECT_EQ(77u, task);
  EXPECT_EQ(0, std::memcmp(bytes + 4, "http://vod/x.flv", 17));
  EXPECT_EQ(0u, fake().last_info.head);

  // A reload after a close opens a content id as one.
  fake().close_result = 0;
  // Media is still loaded, so this 0 is the result of the close. The content id flag has to
  // survive until the idle notification, where it selects the call.
  EXPECT_EQ(0, load("abc123", 0, 1));
  fake().take_calls();
  from_worker(14, 2, 0);
  EXPECT_EQ(Texts{"cid:abc123"}, fake().take_calls());

  // A failed load leaves the player unloaded and returns the library's code.
  fake().close_result = 0;
  fake().load_result = 515;
  // Marked unloaded by hand so that the load goes straight to the library; otherwise it would
  // start with a close and return that result instead of 515.
  player_->loaded = 0;
  EXPECT_EQ(515, load("/media/d.mp4"));
  EXPECT_EQ(0, player_->loaded);
}

TEST_F(PlayerCore, ErrorsWhileSeekingAreIgnoredAndOthersEndInTheErrorState) {
  ASSERT_EQ(0, load("/media/a.mp4"));
  from_worker(11, 3, 0);
  from_worker(3, 4, 0);
  seen_text();
  // Going into the seek (4>15), an error changes nothing and raises no event. The same 514 on the
  // way out (15>4) puts the core in state 5, reports the error after that state event, and ends
  // the load.
  for (int error : {1, 514, 515}) from_worker(4, 15, error);
  EXPECT_EQ(Texts{}, seen_text());
  EXPECT_EQ(YVP_STATE_PLAYING, yvp_get_state(player_));
  from_worker(15, 4, 514);
  EXPECT_EQ((Texts{"event 0 5", "error 514 5"}), seen_text());
  EXPECT_EQ(0, player_->loaded);
  // Transcoding markers 0 and 1 mean nothing to the core.
  player_->loaded = 1;
  for (int marker : {0, 1}) std::thread([=] { fake().transloading(marker); }).join();
  pump();
  EXPECT_EQ(Texts{}, seen_text());
  EXPECT_EQ(1, player_->loaded);
}

TEST_F(PlayerCore, ClosingAfterAFailedOpenStillFreesThePlayerOnceAfterTheCallReturns) {
  ASSERT_EQ(0, load("/media/broken.mp4"));
  from_worker(11, 2, 518);
  EXPECT_EQ((Texts{"event 0 0", "event 0 5", "error 518 5"}), seen_text());
  EXPECT_EQ(0, player_->loaded);
  fake().take_calls();
  fake().close_result = 1;  // the library is idle: nothing to close
  // An idle library will send no further notification, so the core has to queue the end of the
  // player itself. Queueing it rather than freeing at once keeps the player valid until this call
  // has returned.
  EXPECT_EQ(1, yvp_close_player(player_));
  EXPECT_EQ(Texts{}, seen_text()) << "event 3 comes after the call returns";
  pump();
  EXPECT_EQ(Texts{"event 3 -1"}, seen_text());
  EXPECT_EQ(nullptr, player_);
  EXPECT_EQ((Texts{"close", "clear_render"}), fake().take_calls());
  // A second pump shows that event 3 was queued only once; another one would refer to a player
  // that is already freed.
  pump();
  EXPECT_EQ(Texts{}, seen_text());
}

// The library closes a failed open on its own (opening, closing, then idle
// with the open's error); a close or a load that comes meanwhile is refused as
// busy and must still end at that idle notification.
TEST_F(PlayerCore, ACloseOrLoadMeetingTheLibraryClosingAFailedOpenEndsAtItsIdleNotification) {
  ASSERT_EQ(0, load("/media/broken.mp4"));
  from_worker(11, 14, 0);
  seen_text();
  fake().take_calls();
  // The library is busy with its own close. The core passes the 514 back but still marks itself
  // closing and keeps the new URL, so the coming idle notification completes the load.
  fake().close_result = 514;
  EXPECT_EQ(514, load("/media/next.mp4"));
  EXPECT_EQ(Texts{"close"}, fake().take_calls());
  EXPECT_EQ(1, player_->closing);
  from_worker(14, 2, 518);
  EXPECT_EQ((Texts{"event 4 6", "event 0 0"}), seen_text()) << "the old media's failure is not reported";
  EXPECT_EQ(Texts{"load:/media/next.mp4"}, fake().take_calls());
  EXPECT_EQ(0, player_->closing);

  from_worker(11, 14, 0);
  seen_text();
  // The same meeting with a close instead of a load: the player has to stay alive past the 514, as
  // the notification that frees it is still to come.
  EXPECT_EQ(514, yvp_close_player(player_));
  EXPECT_NE(nullptr, player_);
  from_worker(14, 2, 518);
  EXPECT_EQ(Texts{"event 3 -1"}, seen_text());
  EXPECT_EQ(nullptr, player_);
}

TEST_F(PlayerCore, ACloseThatRunsFreesThePlayerAtTheIdleNotification) {
  ASSERT_EQ(0, load("/media/a.mp4"));
  from_worker(11, 3, 0);
  seen_text();
  // With 0 the close is under way, so the player is freed by the 14>2 notification and not by the
  // call. The earlier 3>14 is still delivered as state 6 before event 3.
  fake().close_result = 0;
  EXPECT_EQ(0, yvp_close_player(player_));
  fake().notify(3, 14, 0);
  from_worker(14, 2, 0);
  EXPECT_EQ((Texts{"event 0 6", "event 3 -1"}), seen_text());
  EXPECT_EQ(nullptr, player_);
}

TEST_F(PlayerCore, TheErrorTextsAreGbkAndFitFifteenBytes) {
  const struct {
    int code;
    const char* bytes;
  } cases[] = {
      {260, "\xCF\xC2\xD4\xD8\xCA\xA7\xB0\xDC"},
      {518, "\xB4\xF2\xBF\xAA\xCE\xC4\xBC\xFE\xCA\xA7\xB0\xDC"},
      {2050, "\xB4\xC5\xC5\xCC\xBF\xD5\xBC\xE4\xB2\xBB\xD7\xE3"},
      {2561, "\xB7\xFE\xCE\xF1\xC6\xF7\xD7\xAA\xC2\xEB\xCA\xA7\xB0\xDC"},
      {0, "\xCE\xB4\xD6\xAA\xB4\xED\xCE\xF3"},
      {519, "\xCE\xB4\xD6\xAA\xB4\xED\xCE\xF3"},
  };
  for (const auto& c : cases) {
    char out[15];
    // Filled with a nonzero byte so that a missing terminator fails the comparison. The longest
    // text, for 2561, is 14 bytes and takes all 15 with its terminator; codes without a text of
    // their own, such as 0 and 519, share one.
    std::memset(out, 0x7F, sizeof out);
    yvp_get_error_msg(c.code, out);
    EXPECT_STREQ(c.bytes, out) << c.code;
  }
}

TEST_F(PlayerCore, VideoInfoFillsFromTheLibraryAndKeepsTheDownloadedSecond) {
  ASSERT_EQ(0, load("/media/a.mp4"));
  yvp_video_info info;
  // The garbage shows which fields the call writes: the reserved bytes must come back as 0.
  // downloaded_seconds is set to 33 and must keep it, because only
  // yvp_get_downloaded_keytimes_by_sec fills that field.
  std::memset(&info, 0xAB, sizeof info);
  info.downloaded_seconds = 33;
  EXPECT_EQ(0, yvp_get_video_info(player_, &info));
  EXPECT_EQ(0, info.reserved1[0]);
  EXPECT_EQ(0, info.reserved2[23]);
  EXPECT_STREQ("/media/a.mp4", info.url);
  EXPECT_EQ(95u, info.duration);
  EXPECT_EQ(12u, info.position) << "the low 32 bits";
  EXPECT_EQ(300u, info.download_rate);
  EXPECT_EQ(42u, info.buffered_percent);
  EXPECT_EQ(uint64_t{5} << 32, info.file_size);
  EXPECT_EQ(33u, info.downloaded_seconds);
  EXPECT_EQ(32u, info.video_height);
  EXPECT_EQ(64u, info.video_width);
  EXPECT_EQ(0, yvp_get_downloaded_keytimes_by_sec(player_, &info));
  EXPECT_EQ(61u, info.downloaded_seconds);
}

// The volume is written to the settings by the command and read back when a player is created.
// Muting and unmuting in between must not disturb the stored 50.
TEST_F(PlayerCore, VolumeIsKeptInTheSettingAcrossPlayers) {
  EXPECT_EQ(100, player_->volume);
  EXPECT_EQ(0, yvp_send_cmd(player_, YVP_CMD_VOLUME, 50));
  EXPECT_EQ(0, yvp_send_cmd(player_, YVP_CMD_MUTE, 1));
  EXPECT_EQ(1, player_->mute);
  EXPECT_EQ(0, yvp_send_cmd(player_, YVP_CMD_MUTE, 0));
  EXPECT_EQ(0, player_->mute);
  fake().close_result = 1;
  yvp_close_player(player_);
  pump();
  ASSERT_EQ(nullptr, player_);
  EXPECT_EQ(50, yvptest::settings()["yvp.volume"]);
  player_ = create();
  ASSERT_NE(nullptr, player_);
  EXPECT_EQ(50, player_->volume);
}

TEST_F(PlayerCore, TheVideoHandlerRefreshesOnlyAfterAFirstFrame) {
  ASSERT_EQ(0, load("/media/a.mp4"));
  // Set before the prepared notification, which is when the source rectangle is taken from the
  // media. At 64 by 32 the picture matches the player's window, so the pixel checked below lies
  // inside it.
  fake().width = 64;
  fake().height = 32;
  from_worker(11, 3, 0);
  auto* view = dynamic_cast<VideoView*>(static_cast<plat::View*>(player_->video_window->widget.view));
  ASSERT_NE(nullptr, view);
  const uint64_t before = view->gl_layer()->presents();
  std::thread([] { fake().render(URA_RENDER_VIDEO); }).join();
  EXPECT_EQ(before, view->gl_layer()->presents()) << "no frame yet, nothing to show again";
  EXPECT_EQ(0, player_->rendered.load());
  fake().frame.assign(64 * 32 * 4, 0);
  // Each pixel becomes red 200, green and blue 0, alpha 255. Read back with alpha in the top byte
  // that is 0xFFC80000, as 200 is 0xC8.
  for (size_t i = 0; i < fake().frame.size(); i += 4) fake().frame[i] = 200, fake().frame[i + 3] = 255;
  fake().frame_ready = true;
  std::thread([] { fake().render(URA_RENDER_VIDEO); }).join();
  EXPECT_EQ(1, player_->rendered.load());
  EXPECT_EQ(before + 1, view->gl_layer()->presents());
  EXPECT_EQ(0xFFC80000u, view->gl_layer()->pixel(10, 10));
  std::thread([] { fake().render(URA_RENDER_VIDEO); }).join();
  EXPECT_EQ(before + 2, view->gl_layer()->presents()) << "the last picture shown again";
}

// One render call keeps reading while it gets full chunks: 50,000 bytes come as 22,100, 22,100 and
// 5,800, and the short one ends the pass. An empty ring costs a single read of 0.
TEST_F(PlayerCore, TheAudioHandlerDrainsTheRingInChunksUntilAShortOne) {
  fake().pcm.assign(50000, 1);
  std::thread([] { fake().render(URA_RENDER_AUDIO); }).join();
  EXPECT_EQ((std::vector<int>{22100, 22100, 5800}), fake().audio_reads);
  fake().audio_reads.clear();
  std::thread([] { fake().render(URA_RENDER_AUDIO); }).join();
  EXPECT_EQ(std::vector<int>{0}, fake().audio_reads);
}

TEST_F(PlayerCore, ATapRaisesEventOne) {
  EVENT* e = create_event(&player_->video_window->widget, EVENT_LCLICK, nullptr, nullptr);
  ASSERT_NE(nullptr, e);
  ASSERT_EQ(0, post_event(e));
  pump();
  EXPECT_EQ(Texts{"event 1 0"}, seen_text());
}

}  // namespace

namespace yvp_core_test {

// OpenAL Soft reads its configuration once per process: every test of the
// process writes what it mixes, unchanged, to one wave file.
struct WaveOutput {
  // Declared before wav, whose initialiser takes its path from this directory; members are
  // initialised in the order they are declared.
  kxtest::TempDir dir;
  std::string wav = dir.file("out.wav");
  WaveOutput() {
    const std::string conf = dir.file("alsoft.conf");
    kxtest::write_file(conf,
                       "[general]\ndrivers = wave\nchannels = stereo\nfrequency = 44100\nsample-type = int16\n"
                       "resampler = point\ndither = false\noutput-limiter = false\nstereo-mode = speakers\n"
                       "hrtf = false\n[wave]\nfile = " + wav + "\n");
    // Has to happen before OpenAL is first used, so the audio tests call wave_output() ahead of
    // init_audio_service().
    setenv("ALSOFT_CONF", conf.c_str(), 1);
  }
};
WaveOutput& wave_output() {
  static WaveOutput output;
  return output;
}

// The samples of the wave file's data chunk.
std::vector<int16_t> written_samples() {
  const std::string bytes = kxtest::read_file(wave_output().wav);
  // Starts behind the 12-byte RIFF header and walks the chunks, each with a 4-byte name and a
  // 4-byte size before its contents.
  for (size_t at = 12; at + 8 <= bytes.size();) {
    uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (bytes.compare(at, 4, "data") == 0) {
      // The stated size is cut to the bytes really present, so the copy below cannot read past the
      // end of the file.
      std::vector<int16_t> all(std::min<size_t>(size, bytes.size() - at - 8) / 2);
      std::memcpy(all.data(), bytes.data() + at + 8, all.size() * 2);
      return all;
    }
    at += 8 + size;
  }
  return {};
}

// A chunk of 16-bit stereo square wave of the given height.
std::vector<uint8_t> square_chunk(int16_t height) {
  std::vector<int16_t> s(YVP_AUDIO_CHUNK / 2);
  // i / 2 is the frame number, so left and right get the same value: 50 frames up, then 50 down.
  for (size_t i = 0; i < s.size(); ++i) s[i] = (i / 2) % 100 < 50 ? height : static_cast<int16_t>(-height);
  std::vector<uint8_t> out(YVP_AUDIO_CHUNK);
  std::memcpy(out.data(), s.data(), out.size());
  return out;
}

TEST_F(PlayerCore, VolumeScalesWhatIsHeardAndMuteSilencesIt) {
  wave_output();
  ASSERT_EQ(0, init_audio_service());
  // A player made while the device is open, given its format when prepared.
  fake().close_result = 1;
  yvp_close_player(player_);
  pump();
  ASSERT_EQ(nullptr, player_);
  player_ = create();
  ASSERT_NE(nullptr, player_);
  ASSERT_EQ(0, load("/media/a.mp4"));
  from_worker(11, 3, 0);
  ASSERT_NE(nullptr, player_->audio_service->player);
  EXPECT_EQ(44100, player_->audio_service->sample_rate);
  EXPECT_EQ(2, player_->audio_service->channels);
  const auto play_chunk = [this] {
    const std::vector<uint8_t> chunk = square_chunk(8000);
    fake().pcm.insert(fake().pcm.end(), chunk.begin(), chunk.end());
    std::thread([] { fake().render(URA_RENDER_AUDIO); }).join();
    // Waits until the chunk has been played out, so a later mute cannot affect the sound of the
    // chunk before it.
    EXPECT_TRUE(kxtest::wait_until([&] { return !player_->audio_service->player->is_playing(); }, kxtest::kBound,
                                   std::chrono::milliseconds(5)));
  };
  EXPECT_EQ(0, yvp_send_cmd(player_, YVP_CMD_VOLUME, 50));
  play_chunk();
  EXPECT_EQ(0, yvp_send_cmd(player_, YVP_CMD_MUTE, 1));
  play_chunk();
  fake().close_result = 1;
  yvp_close_player(player_);
  pump();
  uninit_audio_service();
  const std::vector<int16_t> got = written_samples();
  int peak = 0;
  size_t sounding = 0;
  for (int16_t v : got) {
    peak = std::max(peak, std::abs(int(v)));
    sounding += std::abs(int(v)) > 100;
  }
  // The wave is 8000 high, and half of that is 4000; the margin of 2 leaves room for rounding.
  EXPECT_NEAR(4000, peak, 2) << "volume 50 halves the samples";
  // Only the first chunk is heard: 11,050 samples.
  EXPECT_GT(sounding, 11050u * 9 / 10);
  EXPECT_LT(sounding, 11050u * 11 / 10) << "the muted chunk is silent";
}

TEST_F(PlayerCore, AChunkTheAudioServiceRefusesIsOfferedFirstOnTheNextPass) {
  // Chunks that each last over a second, so nothing finishes playing while
  // the test runs.
  wave_output();
  ASSERT_EQ(0, init_audio_service());
  destroy_audio_service(player_->audio_service);
  // At 8000 Hz, mono and 16 bits a second takes 16,000 bytes, so a chunk of 22,100 lasts about 1.4
  // seconds. The player's own service is destroyed first because this one takes its place.
  player_->audio_service = create_audio_service(8000, 1, 16);
  ASSERT_NE(nullptr, player_->audio_service);
  ASSERT_NE(nullptr, player_->audio_service->player);
  // Sixty chunks are more than the 41 that the passes read, so a pass ends because the queue is
  // full and never because of a short read.
  fake().pcm.assign(size_t{YVP_AUDIO_CHUNK} * 60, 3);
  const auto pass = [] {
    fake().audio_reads.clear();
    std::thread([] { fake().render(URA_RENDER_AUDIO); }).join();
    return fake().audio_reads.size();
  };
  EXPECT_EQ(21u, pass()) << "twenty queued, the next refused";
  EXPECT_EQ(YVP_AUDIO_CHUNK, player_->audio_pending);
  EXPECT_EQ(0u, pass()) << "the kept chunk comes first and is refused again";
  // Empties only the service's queue; the chunk held by the player stays and takes the first free
  // place. Nineteen new ones follow, and the twentieth read is refused and kept in turn.
  ASSERT_EQ(0, empty_audio_buffer(player_->audio_service));
  EXPECT_EQ(20u, pass()) << "the kept chunk and nineteen new ones fill the queue";
  // A flush drops what was kept: it is sound from before a seek.
  std::thread([] { fake().render(URA_RENDER_AUDIO_FLUSH); }).join();
  EXPECT_EQ(0, player_->audio_pending);
  fake().close_result = 1;
  yvp_close_player(player_);
  pump();
  EXPECT_EQ(nullptr, player_);
  uninit_audio_service();
}

}  // namespace

namespace yvp_core_test {

TEST_F(PlayerCore, InitStartsTheLibraryAndAnswersTheRenderersFrameTypeQuery) {
  // Removes the fixture's own query, so the answer further down can come only from the one
  // yvp_init installs.
  eui_set_video_frame_type_query(nullptr);
  EXPECT_EQ(0, yvp_init());
  const char* tmp = get_temporary_path();
  EXPECT_EQ(Texts{std::string("init:") + (tmp ? tmp : "")}, fake().take_calls());
  // The renderer now asks the library for the layout of its frames.
  const int before = ura_g().frame_type.load();
  ura_g().frame_type.store(3);
  EXPECT_EQ(3, eui_get_video_frame_type());
  ura_g().frame_type.store(before);
}

}  // namespace
