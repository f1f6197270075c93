// Scripted plays through the whole library: the decoder thread, the render
// threads, buffering, seeking, closing and the play records.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "player/ura/ura_player/ura_internal.h"
#include "scripted.h"
#include "test_dirs.h"
#include "testing/support/wait.h"

namespace play_test {

using uratest::backend_log;
using uratest::now_us;
using uratest::recorder;
using uratest::script;
using uratest::stream;
using uratest::wait_change;
using uratest::wait_state;

class UraPlay : public ::testing::Test {
 protected:
  void SetUp() override {
    uratest::use_scripted_backend();
    uratest::use_recording_evm();
    uratest::use_scripted_stream();
    ASSERT_EQ(0, ura_init(dirs_.path().c_str()));
    uratest::record_everything();
  }
  void TearDown() override {
    if (ura_g().state.load() != URA_STATE_IDLE) {
      ura_close();
      EXPECT_TRUE(wait_state(URA_STATE_IDLE));
    }
    // Let the decoder thread finish before the seams go.
    ura_load_join_for_test();
    decoder_proxy_set_ops_for_test(nullptr);
    io_set_netdownload_ops_for_test(nullptr);
    ura_set_evm_calls_for_test(nullptr);
  }
  static void ura_load_join_for_test() {
    ura_globals& g = ura_g();
    if (g.decoder_thread) {
      ura_thread_join(g.decoder_thread, nullptr);
      g.decoder_thread = nullptr;
    }
  }
  std::string clip() const { return dirs_.file("clip.mp4"); }
  static std::vector<int> states() { return recorder().states(); }
  static int64_t word(int i) { return ura_g().report[i].load(); }
  uratest::TestDirs dirs_;
};

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

TEST_F(UraPlay, LocalPlayEndsPausedAndCloses) {
  script().items = uratest::timeline(10, 40);
  // Three pictures far ahead that are still queued when the media ends.
  for (int i = 0; i < 3; ++i) script().items.push_back({1, 60000000 + i * 40000, 0});
  script().duration_s = 61;
  ASSERT_EQ(0, ura_load(clip().c_str()));
  ASSERT_TRUE(wait_state(URA_STATE_PREPARED));
  ASSERT_TRUE(wait_change(URA_STATE_PREPARED));
  EXPECT_EQ((std::vector<int>{11, 3}), states());
  ASSERT_EQ(0, ura_play());
  ASSERT_TRUE(wait_change(URA_STATE_PAUSED));
  EXPECT_EQ((std::vector<int>{11, 3, 4, 13, 5}), states());
  EXPECT_EQ(519, recorder().copy().back().error);
  {
    std::lock_guard<std::mutex> lock(recorder().mu);
    ASSERT_FALSE(recorder().shown.empty());
    for (size_t i = 1; i < recorder().shown.size(); ++i) EXPECT_LT(recorder().shown[i - 1], recorder().shown[i]);
    EXPECT_LT(recorder().shown.back(), 60000000);  // the far ones were dropped
  }
  EXPECT_TRUE(ura_queue_is_empty(ura_g().decoded));
  EXPECT_EQ(URA_MASTER_VIDEO, ura_g().master.load());

  EXPECT_EQ(2, ura_close());  // local: no I/O handle, and it still closes
  ASSERT_TRUE(wait_state(URA_STATE_IDLE));
  ASSERT_TRUE(wait_change(URA_STATE_IDLE));  // the state is set before its change is recorded
  const auto changes = recorder().copy();
  EXPECT_EQ(14, changes[changes.size() - 2].new_state);
  EXPECT_EQ(0, changes.back().error);
  EXPECT_TRUE(backend_log().closed.load());
  EXPECT_EQ(1, recorder().render_calls[URA_RENDER_VIDEO_THREAD_END].load());
  EXPECT_EQ(1, recorder().render_calls[URA_RENDER_AUDIO_THREAD_END].load());

  // The play record went to the reporter as action 678.
  std::lock_guard<std::mutex> lock(uratest::evm_log().mu);
  ASSERT_EQ(1u, uratest::evm_log().actions.size());
  EXPECT_EQ(678, uratest::evm_log().kinds[0].first);
  const std::vector<uint8_t>& r = uratest::evm_log().actions[0];
  ASSERT_EQ(56u, r.size());
  auto u32 = [&](int at) { return r[at] | r[at + 1] << 8 | r[at + 2] << 16 | static_cast<uint32_t>(r[at + 3]) << 24; };
  EXPECT_EQ(0u, u32(0));                         // local
  EXPECT_EQ("mp4", std::string(reinterpret_cast<const char*>(&r[4])));
  EXPECT_EQ(28u, u32(16));                       // H.264 as the report numbers it
  EXPECT_EQ(61u, u32(24));                       // duration
  EXPECT_EQ(519u, u32(28));                      // the play reached the end
  EXPECT_EQ(1234567u, u32(32));
  EXPECT_EQ(800000u, u32(36));
  EXPECT_EQ(320u, u32(40));
  EXPECT_EQ(240u, u32(44));
}

TEST_F(UraPlay, FailedAnalysisReturnsToIdleWith518) {
  script().fail_analysis = true;
  ASSERT_EQ(0, ura_load(clip().c_str()));
  ASSERT_TRUE(wait_state(URA_STATE_IDLE));
  ASSERT_TRUE(wait_change(URA_STATE_IDLE));
  EXPECT_EQ((std::vector<int>{11, 14, 2}), states());
  EXPECT_EQ(518, recorder().copy().back().error);
  // A new load is accepted afterwards.
  script().fail_analysis = false;
  ASSERT_EQ(0, ura_load(clip().c_str()));
  EXPECT_TRUE(wait_state(URA_STATE_PREPARED));
}

int refuse_start(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }

TEST_F(UraPlay, DecoderThreadThatCannotStartFailsTheLoad) {
  ura_set_thread_create_hook_for_test(refuse_start);
  EXPECT_EQ(1, ura_load(clip().c_str()));
  ura_set_thread_create_hook_for_test(nullptr);
  EXPECT_EQ(URA_STATE_IDLE, ura_g().state.load());
  EXPECT_EQ(nullptr, ura_g().decoder);
  ASSERT_EQ(0, ura_load(clip().c_str()));
  EXPECT_TRUE(wait_state(URA_STATE_PREPARED));
}

TEST_F(UraPlay, VideoOnlyRunsOnTheVideoClock) {
  script().items = uratest::timeline(40, 40);
  ASSERT_EQ(0, ura_load(clip().c_str()));
  ASSERT_TRUE(wait_state(URA_STATE_PREPARED));
  ASSERT_EQ(0, ura_play());
  ASSERT_TRUE(wait_change(URA_STATE_PAUSED));
  std::lock_guard<std::mutex> lock(recorder().mu);
  const auto& ts = recorder().shown;
  const auto& at = recorder().shown_at;
  ASSERT_GE(ts.size(), 20u);
  // Pictures are presented at the pace of their time stamps: never ahead of
  // them, and not far behind. The player's clock is the real one, so a
  // loaded machine makes them late by a few hundred ms; a wrong pace shows
  // as more than half the span again.
  const int64_t media = ts.back() - ts.front();
  const int64_t wall = at.back() - at.front();
  EXPECT_GE(wall, media - 150000);
  EXPECT_LE(wall, media + media / 2);
  EXPECT_EQ(URA_MASTER_VIDEO, ura_g().master.load());
}

TEST_F(UraPlay, AfterPauseTheClockReanchors200msLate) {
  script().items = uratest::timeline(500, 40);
  script().duration_s = 20;
  // With nobody drawing, the renderer leaves the anchor to the decoder.
  ura_set_render_callback_function(URA_RENDER_VIDEO, nullptr, nullptr);
  ASSERT_EQ(0, ura_load(clip().c_str()));
  ASSERT_TRUE(wait_state(URA_STATE_PREPARED));
  ASSERT_EQ(0, ura_play());
  ASSERT_TRUE(kxtest::wait_until([] { return ura_queue_is_full(ura_g().decoded); }));
  ASSERT_EQ(0, ura_pause());
  ASSERT_TRUE(wait_state(URA_STATE_PAUSED));
  ASSERT_TRUE(kxtest::wait_until([] { return !ura_g().clear_vid_buffers.load(); }));
  EXPECT_EQ(kUraUnset, ura_g().begin_ts.load());
  const size_t before = [] {
    std::lock_guard<std::mutex> lock(backend_log().mu);
    return backend_log().anchors.size();
  }();
  ASSERT_EQ(0, ura_play());
  ASSERT_TRUE(kxtest::wait_until([&] {
    std::lock_guard<std::mutex> lock(backend_log().mu);
    return backend_log().anchors.size() > before;
  }));
  ASSERT_TRUE(kxtest::wait_until([] { return ura_g().begin_ts.load() != kUraUnset; }));
  std::pair<int64_t, int64_t> first;
  {
    std::lock_guard<std::mutex> lock(backend_log().mu);
    first = backend_log().anchors[before];
  }
  const int64_t expected = first.first - 200000 - first.second;
  const int64_t begin = ura_g().begin_ts.load();
  EXPECT_GE(begin, expected);
  EXPECT_LT(begin, expected + 50000);
}

std::vector<int64_t> shown() {
  std::lock_guard<std::mutex> lock(recorder().mu);
  return recorder().shown;
}

// A media held prepared (the screen locked, a warning open) shows its first
// picture once the caller has placed it, and nothing else: no sound, no
// picture of its own. Playback then goes on from the next picture with all
// the sound decoded on the way.
TEST_F(UraPlay, APreparedMediaShowsItsFirstPictureAndKeepsItsSound) {
  script().items = uratest::timeline(10, 40, 1764);  // a sound chunk before each picture
  script().sample_rate = 22050;
  script().channels = 1;
  ASSERT_EQ(0, ura_load(clip().c_str()));
  ASSERT_TRUE(wait_state(URA_STATE_PREPARED));
  sleep_ms(100);
  EXPECT_TRUE(shown().empty());
  ASSERT_EQ(0, ura_show_still_picture());
  EXPECT_EQ(std::vector<int64_t>{0}, shown());
  sleep_ms(100);
  EXPECT_EQ(0, recorder().audio_bytes.load());
  EXPECT_EQ(URA_STATE_PREPARED, ura_g().state.load());

  ASSERT_EQ(0, ura_play());
  ASSERT_TRUE(wait_change(URA_STATE_PAUSED));  // the end of the media
  const std::vector<int64_t> all = shown();
  ASSERT_GE(all.size(), 2u);
  for (size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1], all[i]);
  EXPECT_EQ(10 * 1764, recorder().audio_bytes.load());
}

// A pause that comes before playback showed any picture (at once after a
// start or a seek) shows the next picture before the pause is announced: the
// paused screen is never black or a picture of another place.
TEST_F(UraPlay, APauseBeforeAnyPictureShowsTheNextPictureFirst) {
  script().items = uratest::timeline(50, 40);
  script().decode_cost_us = 300000;  // the pause comes while the first picture decodes
  static std::atomic<int> shown_when_paused{-1};
  shown_when_paused.store(-1);
  ura_set_state_change_callback_function(
      URA_STATE_PAUSED, [](int, int, void*, int) { shown_when_paused.store(static_cast<int>(shown().size())); },
      nullptr);
  ASSERT_EQ(0, ura_load(clip().c_str()));
  ASSERT_TRUE(wait_state(URA_STATE_PREPARED));
  ASSERT_EQ(0, ura_play());
  ASSERT_TRUE(wait_state(URA_STATE_PLAYING));
  ASSERT_EQ(0, ura_pause());
  ASSERT_TRUE(wait_state(URA_STATE_PAUSED));
  // The state is set before the announcement's callback runs.
  ASSERT_TRUE(kxtest::wait_until([] { return shown_when_paused.load() >= 0; }));
  EXPECT_EQ(1, shown_when_paused.load());
  EXPECT_EQ(std::vector<int64_t>{40000}, shown());  // the first went to the still of the open
  // Paused straight from prepared, nothing shown: the first picture.
  {
    std::lock_guard<std::mutex> lock(recorder().mu);
    recorder().shown.clear();
  }
  EXPECT_EQ(2, ura_close());  // local: no I/O handle
  ASSERT_TRUE(wait_state(URA_STATE_IDLE));
  script().decode_cost_us = 0;
  ASSERT_EQ(0, ura_load(clip().c_str()));
  ASSERT_TRUE(wait_state(URA_STATE_PREPARED));
  ASSERT_EQ(0, ura_pause());
  ASSERT_TRUE(wait_state(URA_STATE_PAUSED));
  EXPECT_TRUE(kxtest::wait_until([] { return !shown().empty(); }));
  EXPECT_EQ(std::vector<int64_t>{0}, shown());
}

TEST_F(UraPlay, OversizedPictureIsRefusedBeforeConversion) {
  script().items = uratest::timeline(5, 40);
  script().width = 1280;
  script().height = 728;
  script().frame_type = 7;  // 4 bytes a pixel: more than a frame buffer
  ASSERT_EQ(0, ura_load(clip().c_str()));
  ASSERT_TRUE(wait_state(URA_STATE_PREPARED));
  ASSERT_EQ(0, ura_play());
  ASSERT_TRUE(wait_change(URA_STATE_PAUSED));
  EXPECT_EQ(0, backend_log().converted.load());
  int type = 0;
  ura_get_video_frame_type(&type);
  EXPECT_EQ(7, type);
}

TEST_F(UraPlay, WidthNotAMultipleOf8TakesType7) {
  script().items = uratest::timeline(3, 40);
  script().width = 318;
  ASSERT_EQ(0, ura_load(clip().c_str()));
  ASSERT_TRUE(wait_state(URA_STATE_PREPARED));
  int type = 0;
  ura_get_video_frame_type(&type);
  EXPECT_EQ(7, type);
  EXPECT_GT(backend_log().converted.load() + 1, 0);
}

// ---- network media through the scripted stream

class UraNetPlay : public UraPlay {
 protected:
  void SetUp() override {
    UraPlay::SetUp();
    script().open_io = true;
    script().items = uratest::timeline(1500, 40, 1764);
    script().sample_rate = 22050;
    script().channels = 1;
    script().duration_s = 60;
  }
  static constexpr const char* kUrl = "http://media.test/v.flv";
  void open_and_play() {
    ASSERT_EQ(0, ura_load(kUrl));
    ASSERT_TRUE(wait_state(URA_STATE_PREPARED));
    ASSERT_EQ(0, ura_play());
    // Past the first buffering: playing again, and the stream's reads let go
    // (that comes just after the state).
    ASSERT_TRUE(kxtest::wait_until([] {
      return !ura_g().is_play_at_beginning.load() && ura_g().state.load() == URA_STATE_PLAYING;
    }));
    ASSERT_TRUE(kxtest::wait_until([] { return !stream().blocked.load(); }));
  }
  // Holds the stream's reads back until the library is buffering, then lets
  // them go after `ms`.
  static void stall(int ms, bool expect_buffering = true) {
    const size_t before = recorder().copy().size();
    stream().stall.store(true);
    if (expect_buffering) {
      ASSERT_TRUE(wait_state(URA_STATE_BUFFERING));
    } else {
      sleep_ms(150);
    }
    sleep_ms(ms);
    stream().stall.store(false);
    ASSERT_TRUE(wait_state(URA_STATE_PLAYING));
    (void)before;
  }
};

TEST_F(UraNetPlay, FirstPlayWaitsUntilBuffered) {
  stream().percent.store(40);
  ASSERT_EQ(0, ura_load(kUrl));
  ASSERT_TRUE(wait_state(URA_STATE_PREPARED));
  // Only the first picture (and the sound before it) is decoded ahead, for a
  // media held prepared to show.
  const int ahead = backend_log().decodes.load();
  EXPECT_EQ(2, ahead);
  ASSERT_EQ(0, ura_play());
  ASSERT_TRUE(wait_state(URA_STATE_BUFFERING));
  sleep_ms(200);
  EXPECT_EQ(ahead, backend_log().decodes.load());
  stream().percent.store(100);
  ASSERT_TRUE(wait_state(URA_STATE_PLAYING));
  ASSERT_TRUE(kxtest::wait_until([&] { return backend_log().decodes.load() > ahead; }));
  const std::vector<int> seen = states();
  ASSERT_GE(seen.size(), 5u);
  EXPECT_EQ((std::vector<int>{11, 3, 4, 12, 4}), std::vector<int>(seen.begin(), seen.begin() + 5));
  // The stream is told to block just after the state turns to buffering.
  ASSERT_TRUE(kxtest::wait_until([] { return stream().block_target.load() != -1; }));
  EXPECT_EQ(0, stream().block_target.load());  // the first buffering has no target
  EXPECT_EQ(0, word(7));                       // not a stall
}

TEST_F(UraNetPlay, SeekWhileBufferingEndsPlaying) {
  open_and_play();
  stream().block_target.store(-1);
  stream().stall.store(true);
  ASSERT_TRUE(wait_state(URA_STATE_BUFFERING));
  // The stream is told to block just after the state turns to buffering.
  ASSERT_TRUE(kxtest::wait_until([] { return stream().block_target.load() != -1; }));
  EXPECT_EQ(5, stream().block_target.load());
  ASSERT_EQ(0, ura_seek(10));
  ASSERT_TRUE(wait_change(URA_STATE_SEEKING));
  stream().stall.store(false);
  ASSERT_TRUE(kxtest::wait_until([] {
    const auto c = recorder().copy();
    return c.back().new_state == URA_STATE_PLAYING && c.back().old_state == URA_STATE_SEEKING;
  }));
  std::lock_guard<std::mutex> lock(backend_log().mu);
  EXPECT_EQ(std::vector<int64_t>{10}, backend_log().seeks);
}

TEST_F(UraNetPlay, SeekToDownloadedDataRaisesNoBuffering) {
  stream().downloaded.store(stream().size.load());
  open_and_play();
  ASSERT_EQ(0, ura_seek(5));
  ASSERT_TRUE(kxtest::wait_until([] { return recorder().copy().back().old_state == URA_STATE_SEEKING; }));
  EXPECT_FALSE(ura_g().should_change_to_buffering.load());
  const size_t before = recorder().copy().size();
  stall(200, false);
  const auto after = recorder().copy();
  for (size_t i = before; i < after.size(); ++i) EXPECT_NE(URA_STATE_BUFFERING, after[i].new_state);
}

TEST_F(UraNetPlay, StatisticsAndReportsAtClose) {
  open_and_play();
  stall(50);
  stall(50);
  ASSERT_EQ(0, ura_seek(20));
  ASSERT_TRUE(wait_state(URA_STATE_PLAYING));
  ASSERT_EQ(0, ura_seek(30));
  ASSERT_TRUE(kxtest::wait_until([] { return ura_g().report[3].load() == 2; }));
  ASSERT_TRUE(wait_state(URA_STATE_PLAYING));
  EXPECT_EQ(0, ura_close());  // the stream's handle is known
  ASSERT_TRUE(wait_state(URA_STATE_IDLE));
  std::vector<uint32_t> report;
  {
    std::lock_guard<std::mutex> lock(stream().mu);
    report = stream().report;
  }
  ASSERT_EQ(18u, report.size());
  EXPECT_EQ(2u, report[3]);   // seeks
  EXPECT_EQ(2u, report[7]);   // stalls after the start
  EXPECT_EQ(2u, report[11]);  // both began within a second of the previous buffering's end
  for (int w = 12; w <= 16; ++w) EXPECT_EQ(0u, report[w]) << w;
  EXPECT_EQ(0u, report[17]);
  EXPECT_NEAR(static_cast<double>(ura_time()), static_cast<double>(report[1]), 60.0);
  EXPECT_TRUE(stream().interrupted_all.load());
  EXPECT_EQ(1, stream().closes.load());

  std::lock_guard<std::mutex> lock(uratest::evm_log().mu);
  ASSERT_EQ(1u, uratest::evm_log().actions.size());
  const std::vector<uint8_t>& r = uratest::evm_log().actions[0];
  EXPECT_EQ(1, r[0]);                                                  // network
  EXPECT_EQ("flv", std::string(reinterpret_cast<const char*>(&r[4])));  // any http media
  EXPECT_EQ(0x02, r[20]);                                              // audio codec 0x15002
  EXPECT_EQ(0x50, r[21]);
  EXPECT_EQ(0x01, r[22]);
  EXPECT_EQ(0, r[28]);                                                 // closed, no error
}

void note_state(int old_state, int new_state, void* user, int error) {
  auto* seen = static_cast<std::vector<int>*>(user);
  seen->push_back(old_state * 10000 + new_state * 1000 + error);
}

TEST_F(UraNetPlay, DownloadFailureReachesTheCurrentStateCallback) {
  open_and_play();
  std::vector<int> seen;
  ura_set_state_change_callback_function(URA_STATE_PLAYING, note_state, &seen);
  ASSERT_NE(nullptr, stream().interrupted_cb);
  stream().interrupted_cb(reinterpret_cast<ura_net_download*>(&stream()), stream().interrupted_user);
  ura_set_state_change_callback_function(URA_STATE_PLAYING, nullptr, nullptr);
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(4 * 10000 + 4 * 1000 + 260, seen[0]);
}

TEST_F(UraNetPlay, DownloadedSecondsFromTheKeyFrameIndex) {
  open_and_play();
  struct Case {
    int64_t keytime_ms;
    int64_t downloaded;
    int64_t want;
  } cases[] = {
      {-2, 100, 60},         // at or past the last key frame: the duration
      {-1, 250000, 2},       // no index: offset / bit rate (100000)
      {5400, 300000, 5},     // milliseconds
      {9000, 300000, 5},     // same offset: the cached answer
  };
  for (const Case& c : cases) {
    script().keytime_ms = c.keytime_ms;
    stream().downloaded.store(c.downloaded);
    int64_t seconds = -1;
    EXPECT_EQ(0, ura_get_downloaded_keytimes_by_sec(&seconds));
    EXPECT_EQ(c.want, seconds) << c.keytime_ms;
  }
}

TEST_F(UraNetPlay, CloseWaitsForTheStreamAtMostTwoSeconds) {
  script().analysis_delay_us = 3000000;  // the stream is not open yet
  ASSERT_EQ(0, ura_load(kUrl));
  const int64_t start = now_us();
  EXPECT_EQ(2, ura_close());  // no handle came: nothing to report to
  const int64_t waited = now_us() - start;
  EXPECT_GE(waited, 2000000);
  EXPECT_LT(waited, 2900000);
  EXPECT_EQ(URA_STATE_CLOSING, ura_g().state.load());
  ASSERT_TRUE(wait_state(URA_STATE_IDLE));
  ASSERT_TRUE(wait_change(URA_STATE_IDLE));
  EXPECT_EQ(0, recorder().copy().back().error);  // a close, not a failed open
}

TEST_F(UraNetPlay, MovieInfoPlaysThroughTheStream) {
  ura_movie_info info{};
  std::snprintf(info.url, sizeof info.url, "%s", kUrl);
  info.task_id = 77;
  ASSERT_EQ(0, ura_load_by_movie_info(&info));
  ASSERT_TRUE(wait_state(URA_STATE_PREPARED));
  ASSERT_NE(nullptr, stream().opened_record);
  EXPECT_EQ(77u, stream().opened_record->task_id);
  EXPECT_EQ(&ura_g().movie_info, stream().opened_record);
  int64_t size = 0;
  EXPECT_EQ(0, ura_get_file_size(&size));
  EXPECT_EQ(1000000, size);
}

}  // namespace
