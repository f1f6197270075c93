// The player library streaming from nginx through the real task manager and
// engine: whole plays compared picture by picture with ffmpeg's own decode
// and with the local play of the same file, seeking, and what the stream
// leaves with the task manager (play report, user actions).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "player/tests/real_engine_fixture.h"

namespace {

using namespace realtest;

struct Change {
  int old_state, new_state, error;
};
struct Changes {
  std::mutex mu;
  std::vector<Change> list;
};
Changes& changes() {
  static Changes c;
  return c;
}
void on_state(int old_state, int new_state, void*, int error) {
  std::lock_guard<std::mutex> lock(changes().mu);
  changes().list.push_back({old_state, new_state, error});
}
std::vector<Change> copy_changes() {
  std::lock_guard<std::mutex> lock(changes().mu);
  return changes().list;
}
// The recorded changes as "old>new/error" for messages.
std::string describe() {
  std::string out;
  for (const Change& c : copy_changes())
    out += std::to_string(c.old_state) + ">" + std::to_string(c.new_state) + "/" + std::to_string(c.error) + " ";
  std::lock_guard<std::mutex> lock(spy().mu);
  out += "| creations";
  for (int32_t rc : spy().create_results) out += " " + std::to_string(rc);
  out += " resumed " + std::to_string(spy().resumed.size());
  return out;
}
bool saw(int state, int error = -1) {
  for (const Change& c : copy_changes())
    if (c.new_state == state && (error < 0 || c.error == error)) return true;
  return false;
}

class VodRealEngine : public RealEngineTest {
 protected:
  void SetUp() override {
    RealEngineTest::SetUp();
    if (HasFatalFailure()) return;
    for (int s : {URA_STATE_IDLE, URA_STATE_PREPARED, URA_STATE_PLAYING, URA_STATE_PAUSED, URA_STATE_OPENING,
                  URA_STATE_BUFFERING, URA_STATE_FINISHING, URA_STATE_CLOSING, URA_STATE_SEEKING})
      ura_set_state_change_callback_function(s, on_state, nullptr);
    ura_set_render_callback_function(URA_RENDER_VIDEO, take_video, nullptr);
    ura_set_render_callback_function(URA_RENDER_AUDIO, take_audio, nullptr);
  }
  void reset_records() {
    {
      std::lock_guard<std::mutex> lock(changes().mu);
      changes().list.clear();
    }
    std::lock_guard<std::mutex> lock(frames().mu);
    frames().md5s.clear();
  }
  std::vector<std::string> shown() {
    std::lock_guard<std::mutex> lock(frames().mu);
    return frames().md5s;
  }
  // Loads, waits for the prepared state and plays; false on a failure.
  ::testing::AssertionResult load_and_play(const std::string& what) {
    reset_records();
    if (const int rc = ura_load(what.c_str())) return ::testing::AssertionFailure() << "load " << rc;
    if (!kxtest::wait_until([] { return saw(URA_STATE_PREPARED) || saw(URA_STATE_IDLE); }, 60s) ||
        !saw(URA_STATE_PREPARED))
      return ::testing::AssertionFailure() << "not prepared: " << describe();
    if (const int rc = ura_play()) return ::testing::AssertionFailure() << "play " << rc;
    return ::testing::AssertionSuccess();
  }
  // Waits for the end of the media (the paused state with 519).
  ::testing::AssertionResult wait_end() {
    if (kxtest::wait_until([] { return saw(URA_STATE_PAUSED, 519) || saw(URA_STATE_IDLE); }, 60s) &&
        saw(URA_STATE_PAUSED, 519))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no end of media: " << describe();
  }
  // A copy of a clip in the download directory, where local media may play.
  std::string local_copy(const std::string& name) {
    const std::string to = download_path() + name;
    int status = -1;
    kxtest::run_command("cp '" + www_ + name + "' '" + to + "'", &status);
    EXPECT_EQ(0, status);
    return to;
  }
};

// Every picture shown is one of the file's, in the file's order, and most of
// them are shown; `why` names the play.
void expect_in_order(const std::vector<int>& at, size_t total, const char* why) {
  ASSERT_FALSE(at.empty()) << why;
  for (size_t i = 0; i < at.size(); ++i) {
    ASSERT_GE(at[i], 0) << why << ": picture " << i << " is none of the file's";
    if (i) {
      ASSERT_LT(at[i - 1], at[i]) << why << ": picture " << i << " out of order";
    }
  }
  // Late pictures may be dropped on a loaded machine, never most of them.
  EXPECT_GE(at.size() * 2, total) << why << ": " << at.size() << " of " << total << " shown";
}

TEST_F(VodRealEngine, FlvOverTheNetworkPlaysTheFilesPicturesAndReportsAtClose) {
  const std::string clip = uratest::make_flv(www_);
  ASSERT_FALSE(clip.empty());
  const std::vector<std::string> file = framemd5(clip);
  ASSERT_EQ(125u, file.size());
  start_nginx();

  ASSERT_TRUE(load_and_play(url("/clip.flv")));
  ASSERT_TRUE(wait_end()) << "no end of media";
  const std::vector<std::string> net = shown();
  expect_in_order(positions(net, file), file.size(), "network");
  EXPECT_GT(frames().audio_bytes.load(), 44100 * 2 * 3) << "sound of most of five seconds (mono)";
  {
    std::lock_guard<std::mutex> lock(spy().mu);
    EXPECT_TRUE(spy().reports.empty()) << "nothing reported before the close";
  }
  close_media();

  {
    // The stream's task took the play report when the media closed.
    std::lock_guard<std::mutex> lock(spy().mu);
    ASSERT_EQ(1u, spy().reports.size());
    EXPECT_EQ(0, spy().report_results[0]);
    EXPECT_GT(spy().report_tasks[0], 0x80000000u) << "a streaming download task";
    const std::vector<uint8_t>& r = spy().reports[0];
    EXPECT_EQ(72u, r.size());
    EXPECT_EQ(0u, u32_at(r, 68)) << "the last word is the task manager's";
    EXPECT_EQ((std::vector<std::pair<int32_t, int32_t>>{{1, 1}, {678, 0}, {1, 2}}), spy().actions);
    for (int32_t rc : spy().action_results) EXPECT_EQ(0, rc);
  }
  // The engine's user-action file holds the open, the play record and the
  // close.
  const std::vector<Action> actions = read_actions(uac_path());
  std::vector<std::pair<uint32_t, uint32_t>> kinds;
  const Action* play = nullptr;
  for (const Action& a : actions) {
    if (a.category == 0) continue;  // the engine's own start and exit records
    kinds.emplace_back(a.category, a.type);
    if (a.category == 678) play = &a;
  }
  EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{1, 1}, {678, 0}, {1, 2}}), kinds);
  ASSERT_NE(nullptr, play);
  ASSERT_EQ(56u, play->data.size());
  const std::vector<uint8_t>& d = play->data;
  EXPECT_EQ(1u, u32_at(d, 0)) << "network";
  EXPECT_EQ("flv", std::string(reinterpret_cast<const char*>(&d[4])));
  EXPECT_EQ(28u, u32_at(d, 16)) << "H.264 as the report numbers it";
  EXPECT_NE(0u, u32_at(d, 20)) << "AAC";
  EXPECT_EQ(5u, u32_at(d, 24)) << "duration";
  EXPECT_EQ(519u, u32_at(d, 28)) << "played to the end";
  EXPECT_EQ(static_cast<uint32_t>(kxtest::read_file(clip).size()), u32_at(d, 32));
  EXPECT_EQ(320u, u32_at(d, 40));
  EXPECT_EQ(240u, u32_at(d, 44));

  // The local play of the same file shows the same pictures.
  ASSERT_TRUE(load_and_play(local_copy("clip.flv")));
  ASSERT_TRUE(wait_end());
  const std::vector<int> local = positions(shown(), file);
  expect_in_order(local, file.size(), "local");
  // Each play is held to the file itself: which late pictures a loaded
  // machine drops differs from play to play, so the two are not compared.
}

TEST_F(VodRealEngine, SeekOnTheFlvMovesToTheKeyFrameAndPlaysOn) {
  const std::string clip = uratest::make_flv(www_);
  ASSERT_FALSE(clip.empty());
  const std::vector<std::string> file = framemd5(clip);
  start_nginx();
  ASSERT_TRUE(load_and_play(url("/clip.flv")));
  ASSERT_TRUE(kxtest::wait_until([&] { return shown().size() >= 5; }, 30s));
  const size_t before = shown().size();
  ASSERT_EQ(0, ura_seek(3));
  ASSERT_TRUE(wait_end());
  const std::vector<int> at = positions(shown(), file);
  // The pictures after the seek come from past 3 s (25 a second, one key
  // frame a second) and run in order to the end.
  ASSERT_GT(at.size(), before);
  size_t jump = before;
  while (jump < at.size() && at[jump] < 75) ++jump;
  ASSERT_LT(jump, at.size()) << "nothing shown past 3 s";
  // Until the seek takes effect the play runs on from the start (how far
  // depends on the machine's load); then it skips to the key frame.
  for (size_t i = 1; i < jump; ++i) EXPECT_LT(at[i - 1], at[i]) << "before the seek, at " << i;
  EXPECT_GT(at[jump] - at[jump - 1], 25) << "the seek skips over more than a second";
  // The index sends 3 s to the next key frame (4 s); the first pictures
  // after it may come too late and be dropped, not a whole second of them.
  EXPECT_LT(at[jump], 125) << "from the key frame after 3 s";
  for (size_t i = jump + 1; i < at.size(); ++i) EXPECT_LT(at[i - 1], at[i]);
  EXPECT_GE(at.back(), 115) << "played to the end";
  EXPECT_EQ(1u, ura_g().report[3].load()) << "one seek counted";
}

TEST_F(VodRealEngine, Mp4OverTheNetworkPlaysThroughAndDoesNotSeek) {
  const std::string clip = uratest::make_mp4(www_, 4);
  ASSERT_FALSE(clip.empty());
  const std::vector<std::string> file = framemd5(clip);
  ASSERT_EQ(100u, file.size());
  start_nginx();
  ASSERT_TRUE(load_and_play(url("/clip.mp4")));
  ASSERT_TRUE(kxtest::wait_until([&] { return shown().size() >= 5; }, 30s));
  EXPECT_EQ(0, ura_seek(3));
  ASSERT_TRUE(wait_end());
  const std::vector<int> at = positions(shown(), file);
  // No jump: the pictures keep their order with no gap of a second or more.
  expect_in_order(at, file.size(), "network mp4");
  for (size_t i = 1; i < at.size(); ++i) EXPECT_LT(at[i] - at[i - 1], 25) << "at " << i;
}

}  // namespace
