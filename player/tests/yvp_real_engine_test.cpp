// The player core over the real library, task manager and engine, nginx on
// loopback: stalls on a slow server, download failures, the server's
// transcoding marker, the volume setting across runs, and loads that find an
// existing task. Frames and sound are taken by recording callbacks in place
// of the window's renderers; every other call is the real one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "player/tests/real_engine_fixture.h"

namespace yvp_real_engine_test {

using namespace realtest;

struct Seen {
  std::string what;  // "event" or "error"
  int code;
  int state;  // the core state then (-1 for event 3)
  int64_t ms;  // since the test began
};
const auto g_start = std::chrono::steady_clock::now();
int64_t since_start() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g_start).count();
}

class YvpRealEngine : public RealEngineTest {
 protected:
  void SetUp() override {
    RealEngineTest::SetUp();
    if (HasFatalFailure()) return;
    player_ = create();
    ASSERT_NE(nullptr, player_);
  }
  void TearDown() override {
    close_player();
    RealEngineTest::TearDown();
  }
  yvp_player* create() {
    const KX_RECT rect{0, 0, 320, 240};
    yvp_player* p = yvp_create_player(&rect);
    if (!p) return nullptr;
    yvp_set_event_notify_callback(
        p,
        [](int event, yvp_player* pl, void* user) {
          auto* self = static_cast<YvpRealEngine*>(user);
          self->seen_.push_back(
              {"event", event, event == YVP_EVENT_CLOSED ? -1 : yvp_get_state(pl), since_start()});
          if (event == YVP_EVENT_CLOSED) self->player_ = nullptr;
        },
        this);
    yvp_set_error_notify_callback(
        p,
        [](yvp_player* pl, int error, void* user) {
          static_cast<YvpRealEngine*>(user)->seen_.push_back({"error", error, yvp_get_state(pl), since_start()});
        },
        this);
    // Pictures and sound to the recorders, not to the GL window and OpenAL.
    ura_set_render_callback_function(URA_RENDER_VIDEO, take_video, nullptr);
    ura_set_render_callback_function(URA_RENDER_AUDIO, take_audio, nullptr);
    return p;
  }
  int load(const std::string& u, uint32_t task = 0) {
    yvp_load_record r{};
    std::snprintf(r.url, sizeof r.url, "%s", u.c_str());
    r.download_task_id = task;
    return yvp_send_cmd(player_, YVP_CMD_LOAD, reinterpret_cast<intptr_t>(&r));
  }
  // Runs the UI thread until the condition holds (bounded).
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds bound = 60s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
      pump();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
  }
  bool seen(const std::string& what, int code, int state = -2) const {
    for (const Seen& s : seen_)
      if (s.what == what && s.code == code && (state == -2 || s.state == state)) return true;
    return false;
  }
  std::string seen_text() const {
    std::string out;
    for (const Seen& s : seen_)
      out += s.what + " " + std::to_string(s.code) + " " + std::to_string(s.state) + " @" + std::to_string(s.ms) + ", ";
    return out;
  }
  uint32_t created_task() {
    std::lock_guard<std::mutex> lock(spy().mu);
    return spy().created.empty() ? 0 : spy().created.back();
  }
  // The stream's task as the task manager tells it, and the reads.
  std::string task_text() { return task_text(created_task()); }
  std::string task_text(uint32_t id) {
    size_t n = 0;
    {
      std::lock_guard<std::mutex> lock(spy().mu);
      n = reads().size();
    }
    evm_task_info i{};
    const int rc = evm_get_task_info(id, &i);
    return " task " + std::to_string(id) + " info " + std::to_string(rc) + " state " + std::to_string(i.state) +
           " failure " + std::to_string(i.failure_code) + " size " + std::to_string(i.file_size) + " reads " +
           std::to_string(n);
  }
  bool wait_state(int state, std::chrono::milliseconds bound = 60s) {
    return pump_until([&] { return seen("event", YVP_EVENT_STATE_CHANGED, state); }, bound);
  }
  // Closes the player and waits for its event 3.
  void close_player() {
    if (!player_) return;
    yvp_close_player(player_);
    EXPECT_TRUE(pump_until([&] { return player_ == nullptr; })) << seen_text();
  }

  // Eight seconds of a noisy picture at a steady bit rate.
  std::string steady_clip() {
    return uratest::make_media(
        www_, "clip.flv",
        std::string(uratest::kVideoSource) + " " + uratest::kAudioSource +
            " -t 8 -vf noise=alls=40:allf=t -c:v libx264 -preset ultrafast -b:v 500k -maxrate 500k -bufsize 250k "
            "-g 25 -pix_fmt yuv420p -c:a aac -b:a 64k -shortest -flvflags add_keyframe_index");
  }

  yvp_player* player_ = nullptr;
  std::vector<Seen> seen_;
};

// The download slower than the clip (the engine's limit, or nginx's
// per-request limit at a twelfth): the first reads at offset 0 are answered
// once the head and the file's index are in, the core is prepared long
// before the whole file has arrived, and buffering follows the play.
TEST_F(YvpRealEngine, ASlowServerBuffersThePlayAndTheCoreSeesBuffering) {
  const std::string clip = steady_clip();
  ASSERT_FALSE(clip.empty());
  const uint64_t size = kxtest::read_file(clip).size();
  // A third of the clip's rate: the first five seconds buffered, the rest
  // comes too slowly. nginx limits each request and the task runs several
  // at once, so the engine's own limit holds the total.
  const uint64_t rate = size / 8 / 3;
  ASSERT_EQ(0, evm_set_download_limit_speed(static_cast<int32_t>(rate / 1024)));
  start_nginx("location /slow/ { alias " + www_ + "; limit_rate " + std::to_string(rate) + "; }\n");
  ASSERT_EQ(0, load(url("/slow/clip.flv")));
  ASSERT_TRUE(wait_state(YVP_STATE_PREPARED)) << seen_text() << size << "\n" << nginx_.access_log();
  ASSERT_EQ(0, yvp_send_cmd(player_, YVP_CMD_PLAY, 0));
  ASSERT_TRUE(wait_state(YVP_STATE_PLAYING)) << seen_text();
  ASSERT_TRUE(pump_until([&] { return seen("event", YVP_EVENT_END_OF_MEDIA, YVP_STATE_PLAYING) ||
                                      seen("error", YVP_ERROR_DOWNLOAD); },
                         120s))
      << seen_text();
  EXPECT_FALSE(seen("error", YVP_ERROR_DOWNLOAD)) << seen_text();
  // Buffering reached the core after the play had started, and the play went
  // on from it.
  const auto playing = std::find_if(seen_.begin(), seen_.end(), [](const Seen& s) {
    return s.what == "event" && s.code == 0 && s.state == YVP_STATE_PLAYING;
  });
  const auto stalled = std::find_if(playing, seen_.end(), [](const Seen& s) {
    return s.what == "event" && s.code == 0 && s.state == YVP_STATE_BUFFERING;
  });
  ASSERT_NE(seen_.end(), stalled) << seen_text();
  EXPECT_NE(seen_.end(), std::find_if(stalled, seen_.end(), [](const Seen& s) {
              return s.what == "event" && s.code == 0 && s.state == YVP_STATE_PLAYING;
            }));
  // On a loaded machine the rest can arrive during the first buffering, so
  // the count may be 0; whatever it is, it reaches the task.
  const uint32_t stalls = ura_g().report[7].load();
  close_player();
  std::lock_guard<std::mutex> lock(spy().mu);
  ASSERT_EQ(1u, spy().reports.size());
  EXPECT_EQ(stalls, u32_at(spy().reports[0], 7 * 4)) << "the stall count went to the task";
}

// nginx answers 404: the task fails once its only source is given up, before
// the file size is known, so the open fails (the core hears of a download
// failure only from prepared on): error 518, then a clean close.
TEST_F(YvpRealEngine, AMissingFileFailsTheOpenWith518AndACleanClose) {
  start_nginx();
  ASSERT_EQ(0, load(url("/missing.flv")));
  ASSERT_TRUE(pump_until([&] { return seen("error", YVP_ERROR_OPEN); })) << seen_text() << task_text();
  EXPECT_TRUE(seen("event", YVP_EVENT_STATE_CHANGED, YVP_STATE_ERROR)) << seen_text();
  EXPECT_FALSE(seen("event", YVP_EVENT_STATE_CHANGED, YVP_STATE_PREPARED)) << seen_text();
  EXPECT_EQ(0, player_->loaded);
  close_player();
  EXPECT_EQ("event", seen_.back().what);
  EXPECT_EQ(YVP_EVENT_CLOSED, seen_.back().code);
}

// nginx stops while the clip plays and most of it is still to come: the
// task fails once its only source is given up (it is not success, and the
// reads do not start it again), the core gets 260, then closes cleanly.
TEST_F(YvpRealEngine, AServerThatStopsMidPlayEndsIn260AndACleanClose) {
  const std::string clip = steady_clip();
  ASSERT_FALSE(clip.empty());
  const uint64_t size = kxtest::read_file(clip).size();
  // A third of the clip's rate in all; nginx's own limit on each request
  // keeps what it has sent (and what the sockets still hold once it is
  // gone) small.
  const uint64_t rate = size / 8 / 3;
  ASSERT_EQ(0, evm_set_download_limit_speed(static_cast<int32_t>(rate / 1024)));
  start_nginx("location /slow/ { alias " + www_ + "; limit_rate " + std::to_string(rate / 4) + "; }\n");
  ASSERT_EQ(0, load(url("/slow/clip.flv")));
  ASSERT_TRUE(wait_state(YVP_STATE_PREPARED)) << seen_text() << task_text();
  ASSERT_EQ(0, yvp_send_cmd(player_, YVP_CMD_PLAY, 0));
  nginx_.stop();
  ASSERT_TRUE(pump_until([&] { return seen("error", YVP_ERROR_DOWNLOAD); }, 120s)) << seen_text() << task_text();
  evm_task_info info{};
  ASSERT_EQ(0, evm_get_task_info(created_task(), &info));
  EXPECT_EQ(4u, info.state);
  EXPECT_LT(info.downloaded_size, size);
  EXPECT_EQ(0, player_->loaded);
  close_player();
  EXPECT_EQ(YVP_EVENT_CLOSED, seen_.back().code) << seen_text();
}

TEST_F(YvpRealEngine, TheServersTranscodingMarkerEndsTheLoadWith2561) {
  const std::string clip = uratest::make_mp4(www_, 2);
  ASSERT_FALSE(clip.empty());
  // A top-level free box of 256 bytes of 0x02 after the file's own boxes.
  std::string box("\x00\x00\x01\x08" "free", 8);
  box.append(256, '\x02');
  ASSERT_TRUE(kxtest::write_file(clip, kxtest::read_file(clip) + box));
  start_nginx();
  ASSERT_EQ(0, load(url("/clip.mp4")));
  ASSERT_TRUE(pump_until([&] { return seen("error", YVP_ERROR_TRANSCODE); })) << seen_text();
  EXPECT_EQ(0, player_->loaded);
  char text[15] = {};
  yvp_get_error_msg(YVP_ERROR_TRANSCODE, text);
  EXPECT_EQ(14u, std::strlen(text));
  close_player();
  EXPECT_EQ(YVP_EVENT_CLOSED, seen_.back().code) << seen_text();
}

TEST_F(YvpRealEngine, TheVolumeSetInOneRunIsReadInTheNext) {
  EXPECT_EQ(100, player_->volume);
  ASSERT_EQ(0, yvp_send_cmd(player_, YVP_CMD_VOLUME, 37));
  close_player();
  ASSERT_EQ(0, evm_uninit());
  EXPECT_NE(std::string::npos, kxtest::read_file(home_ + "evm.cfg").find("yvp.volume=37")) << "saved in evm.cfg";

  kx_uninit_network();
  start_manager();
  player_ = create();
  ASSERT_NE(nullptr, player_);
  EXPECT_EQ(37, player_->volume);
}

TEST_F(YvpRealEngine, ASecondLoadOfTheUrlResumesItsTask) {
  const std::string clip = uratest::make_flv(www_);
  ASSERT_FALSE(clip.empty());
  start_nginx();
  ASSERT_EQ(0, load(url("/clip.flv")));
  ASSERT_TRUE(wait_state(YVP_STATE_PREPARED)) << seen_text();
  uint32_t task = 0;
  {
    std::lock_guard<std::mutex> lock(spy().mu);
    ASSERT_EQ(1u, spy().created.size());
    task = spy().created[0];
  }
  // Loading again while loaded: the media closes (event 4), then opens again.
  seen_.clear();
  EXPECT_NE(1, load(url("/clip.flv")));
  ASSERT_TRUE(wait_state(YVP_STATE_PREPARED)) << seen_text();
  EXPECT_TRUE(seen("event", YVP_EVENT_MEDIA_CLOSED));
  std::lock_guard<std::mutex> lock(spy().mu);
  EXPECT_EQ(1u, spy().created.size()) << "no second task";
  ASSERT_FALSE(spy().resumed.empty());
  EXPECT_EQ(task, spy().resumed.back().first);
  EXPECT_TRUE(spy().resumed.back().second == 0 || spy().resumed.back().second == 102436)
      << spy().resumed.back().second;
}

TEST_F(YvpRealEngine, AMovieInfoLoadStreamsAnExistingDownloadTask) {
  const std::string clip = uratest::make_flv(www_);
  ASSERT_FALSE(clip.empty());
  start_nginx();
  // A download task of the clip, as the local module makes it, paused.
  const std::string u = url("/clip.flv");
  const std::string dir = download_path();
  evm_create_task_param p{};
  p.type = 0;
  p.url = u.c_str();
  p.url_length = static_cast<uint32_t>(u.size());
  p.dir = dir.c_str();
  p.dir_length = static_cast<uint32_t>(dir.size());
  p.create_paused = 1;
  uint32_t task = 0;
  ASSERT_EQ(0, evm_create_task(&p, &task));

  ASSERT_EQ(0, load(u, task));
  ASSERT_TRUE(wait_state(YVP_STATE_PREPARED)) << seen_text() << task_text(task) << " resumed " << [] {
    std::lock_guard<std::mutex> lock(spy().mu);
    return spy().resumed.size();
  }();
  ASSERT_EQ(0, yvp_send_cmd(player_, YVP_CMD_PLAY, 0));
  ASSERT_TRUE(pump_until([&] { return seen("event", YVP_EVENT_END_OF_MEDIA); })) << seen_text();
  {
    std::lock_guard<std::mutex> lock(spy().mu);
    EXPECT_TRUE(spy().created.empty()) << "the download task streams; no VOD task";
    ASSERT_FALSE(spy().resumed.empty());
    EXPECT_EQ(task, spy().resumed[0].first);
    EXPECT_TRUE(spy().resumed[0].second == 0 || spy().resumed[0].second == 102436) << spy().resumed[0].second;
  }
  const std::vector<std::string> file = framemd5(clip);
  std::vector<std::string> shown;
  {
    std::lock_guard<std::mutex> lock(frames().mu);
    shown = frames().md5s;
  }
  const std::vector<int> at = positions(shown, file);
  ASSERT_FALSE(at.empty());
  EXPECT_EQ(at.end(), std::find(at.begin(), at.end(), -1)) << "only the file's pictures";
  EXPECT_GE(at.size() * 2, file.size());
}

}  // namespace
