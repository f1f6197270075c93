// Streaming reads on a running engine with tasks that get no data from the
// network: the read results, the play window and emergency range, the
// index head growth with data handed in as the data manager would, and the
// stops that end a waiting read. The manual clock drives the 300 ms ticks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/build/ev_api.h"
#include "engine/connect_manager/connect_manager.h"
#include "engine/data_manager/data_buffer.h"
#include "engine/p2sp_download/p2sp_task.h"
#include "engine/task_manager/task_manager.h"
#include "engine/tests/on_engine.h"
#include "engine/vod_data_manager/vdm_buffer_pool.h"
#include "engine/vod_data_manager/vod_data_manager.h"
#include "runtime/asyn_frame/asyn_frame.h"
#include "runtime/common/clock.h"
#include "runtime/common/mempool.h"
#include "runtime/interface/network.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace {

using kxtest::wait_until;
constexpr uint64_t kUnit = 16384;

using enginetest::on_engine;

// Results of reads started on the engine thread, by call tag.
struct Completions {
  std::vector<std::pair<int, int32_t>> seen;  // (tag, result)
  static void done(void* call, int32_t result) {
    auto* c = static_cast<std::pair<Completions*, int>*>(call);
    c->first->seen.emplace_back(c->second, result);
  }
};

class VodStream : public ::testing::Test {
 protected:
  void SetUp() override {
    kx_init_network(0, nullptr);
    kx_check_net_connection_result();
  }
  void TearDown() override {
    if (ev_check_running()) {
      EXPECT_EQ(0, ev_uninit());
    }
    kx_uninit_network();
    kx_clock_use_system();
  }
  void start(bool manual_clock) {
    if (manual_clock) kx_clock_use_manual(1000000);
    tm_use_peer_ports(0, 0);  // no fixed port in tests
    ASSERT_EQ(0, ev_init(nullptr));
  }
  uint32_t vcid_task(uint64_t size, const std::string& name, uint8_t seed) {
    const uint8_t cid[20] = {seed, 0x5A, 0x11};
    uint32_t id = 0;
    const std::string d = dir_.path();
    EXPECT_EQ(0, ev_create_new_task_by_vcid(cid, size, name.data(), uint32_t(name.size()), d.data(),
                                            uint32_t(d.size()), &id));
    return id;
  }
  static p2sp_task* task(uint32_t id) {
    p2sp_task* t = nullptr;
    tm_get_task_by_id(id, &t);
    return t;
  }
  // Starts a read on the engine thread; its result lands in done_.
  int read(uint32_t id, uint64_t position, uint64_t length, int tag, int32_t block_time) {
    int rc = -99;
    calls_.emplace_back(new std::pair<Completions*, int>(&done_, tag));
    void* call = calls_.back().get();
    buffers_.emplace_back(length ? length : 1);
    uint8_t* buffer = buffers_.back().data();
    on_engine([&] { rc = vdm_vod_async_read_file(id, position, length, buffer, block_time, call, Completions::done); });
    return rc;
  }
  int read_again(uint32_t id, uint64_t position, uint64_t length, int32_t block_time) {
    int rc = -99;
    void* call = calls_.back().get();
    uint8_t* buffer = buffers_.back().data();
    on_engine([&] { rc = vdm_vod_async_read_file(id, position, length, buffer, block_time, call, Completions::done); });
    return rc;
  }
  std::vector<std::pair<int, int32_t>> seen() {
    std::vector<std::pair<int, int32_t>> out;
    on_engine([&] { out = done_.seen; });
    return out;
  }
  // Hands units [first, first + count) of `file` to the task's data manager,
  // as a pipe would.
  void put(uint32_t id, const std::string& file, uint32_t first, uint32_t count) {
    on_engine([&] {
      data_manager* dm = &task(id)->_data_manager;
      uint32_t capacity = count * uint32_t(kUnit);
      char* buffer = nullptr;
      ASSERT_EQ(0, dm_get_data_buffer(dm, &buffer, &capacity));
      std::memcpy(buffer, file.data() + first * kUnit, count * kUnit);
      const kx_range r{first, count};
      ASSERT_EQ(0, dm_put_data(dm, &r, &buffer, count * uint32_t(kUnit), capacity, nullptr));
    });
  }
  // One 300 ms step of the manual clock, taken in by the frame.
  void tick() {
    kx_clock_advance(VDM_DISPATCH_MS);
    on_engine([] {});
    on_engine([] {});
  }
  struct Window {
    kx_range window;
    kx_range emergency;
  };
  Window window(uint32_t id) {
    Window w{};
    on_engine([&] {
      vod_data_manager* v = vdm_get_vod_data_manager(task(id));
      ASSERT_NE(nullptr, v);
      w = Window{v->_buffering_window, v->_last_emergency_range};
    });
    return w;
  }

  kxtest::TempDir dir_;
  Completions done_;
  std::vector<std::unique_ptr<std::pair<Completions*, int>>> calls_;
  std::vector<std::vector<uint8_t>> buffers_;
};

TEST_F(VodStream, ReadResultsAndTheBlockTime) {
  start(true);
  const uint32_t id = vcid_task(300000000, "movie.bin", 1);
  EXPECT_EQ(0, read(id, 0, 131072, 1, 5000));
  EXPECT_EQ(VDM_ERR_SAME_CALL, read_again(id, 0, 131072, 5000));
  EXPECT_TRUE(seen().empty());
  // A newer read supersedes the waiting one.
  EXPECT_EQ(0, read(id, 1000000, 131072, 2, 5000));
  EXPECT_EQ((std::vector<std::pair<int, int32_t>>{{1, VDM_ERR_SUPERSEDED}}), seen());
  // The block time runs out at the first tick after 5 s (ticks every 300 ms
  // from the first read; the newer read was made at that same time).
  for (int i = 0; i < 16; ++i) tick();
  EXPECT_EQ(1u, seen().size());
  tick();
  EXPECT_EQ((std::vector<std::pair<int, int32_t>>{{1, VDM_ERR_SUPERSEDED}, {2, VDM_ERR_BLOCK_TIME}}), seen());
  // Zero bytes, and reads at or across the file end, fail at once.
  EXPECT_EQ(VDM_ERR_ZERO_LENGTH, read(id, 5, 0, 3, 0));
  EXPECT_EQ(VDM_ERR_BAD_RANGE, read(id, 300000000, 10, 4, 0));
  EXPECT_EQ(VDM_ERR_BAD_RANGE, read(id, 299999990, 11, 5, 0));
  EXPECT_EQ(2u, seen().size());
  EXPECT_EQ(EV_INVALID_ARGUMENT, ev_vod_read_file(id, 0, 0, buffers_[0].data(), 0));
}

TEST_F(VodStream, WindowAndEmergencySizesOfAnUnknownBitrate) {
  start(true);
  const uint32_t big = vcid_task(300000000, "big.bin", 1);
  const uint32_t small = vcid_task(100000000, "small.bin", 2);
  ASSERT_EQ(0, read(big, 0, 131072, 1, 0));
  // Over 200 MiB the rate is 262144 B/s: 60 s of it is more than the arena.
  Window w = window(big);
  EXPECT_EQ(0u, w.window._index);
  EXPECT_EQ((10485760 - kUnit + kUnit - 1) / kUnit, w.window._num);
  EXPECT_EQ(35 * 65536 / kUnit, w.emergency._num);
  // Streaming another task ends the first one's, and its waiting read.
  ASSERT_EQ(0, read(small, 0, 131072, 2, 0));
  EXPECT_EQ((std::vector<std::pair<int, int32_t>>{{1, VDM_ERR_SUPERSEDED}}), seen());
  on_engine([&] { EXPECT_EQ(nullptr, vdm_get_vod_data_manager(task(big))); });
  w = window(small);
  EXPECT_EQ((60 * 65536 - kUnit + kUnit - 1) / kUnit, w.window._num);
  EXPECT_EQ(35 * 65536 / kUnit, w.emergency._num);
  // A read past the emergency range moves it there at once; the window
  // starts there from the next dispatch.
  ASSERT_EQ(0, read(small, 50000000, 131072, 3, 0));
  w = window(small);
  EXPECT_EQ(50000000 / kUnit, w.emergency._index);
  tick();
  w = window(small);
  EXPECT_EQ(50000000 / kUnit, w.window._index);
  EXPECT_EQ(50000000 / kUnit, w.emergency._index);
}

// An FLV head whose first tag is onMetaData with the rates, padded to
// `body_size` bytes, then `tail` bytes.
std::string flv_file(uint32_t body_size, size_t tail) {
  auto be = [](std::string* s, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) s->push_back(char((v >> (8 * i)) & 0xFF));
  };
  auto num = [&](std::string* s, const std::string& name, double d) {
    be(s, name.size(), 2);
    *s += name;
    s->push_back(0);
    uint64_t bits = 0;
    std::memcpy(&bits, &d, 8);
    be(s, bits, 8);
  };
  std::string body;
  body.push_back(2);
  be(&body, 10, 2);
  body += "onMetaData";
  body.push_back(8);
  be(&body, 3, 4);
  num(&body, "audiodatarate", 128);
  num(&body, "videodatarate", 512);
  be(&body, 3, 2);
  body += "pad";
  body.push_back(12);
  const size_t pad = body_size - body.size() - 4 - 3;
  be(&body, pad, 4);
  body.append(pad, 'x');
  body += std::string("\0\0\x09", 3);
  std::string file = "FLV\x01\x05";
  be(&file, 9, 4);
  be(&file, 0, 4);
  file.push_back(18);
  be(&file, body.size(), 3);
  be(&file, 0, 7);
  file += body;
  for (size_t i = 0; i < tail; ++i) file.push_back(char(i * 7));
  return file;
}

// Hands units of `file` to the task's streaming buffers, as the data
// manager does with received data.
void feed(uint32_t id, const std::string& file, uint32_t first, uint32_t count) {
  on_engine([&] {
    p2sp_task* t = nullptr;
    ASSERT_EQ(0, tm_get_task_by_id(id, &t));
    const uint64_t start = first * kUnit;
    const uint64_t end = std::min<uint64_t>((uint64_t(first) + count) * kUnit, file.size());
    std::string copy = file.substr(start, end - start);
    range_data_buffer node{kx_range{first, count}, uint32_t(copy.size()), uint32_t(copy.size()), copy.data()};
    ASSERT_EQ(0, vdm_dm_notify_buffer_recved(t, &node));
  });
}

TEST_F(VodStream, HeadGrowsUntilALargeScriptTagFitsAndStartUpWaitsForTheIndex) {
  start(true);
  const std::string file = flv_file(400000, 3000000);
  const uint32_t id = vcid_task(file.size(), "clip.flv", 3);
  ASSERT_EQ(0, read(id, 0, 131072, 1, 0));
  std::vector<uint32_t> heads;
  uint32_t fed = 0;
  for (int i = 0; i < 12; ++i) {
    uint32_t n = 0;
    on_engine([&] { n = vdm_get_index_head_units(); });
    heads.push_back(n);
    if (n == 1 && fed > 1) break;
    feed(id, file, fed, n - fed);
    fed = n;
    tick();
  }
  EXPECT_EQ((std::vector<uint32_t>{1, 4, 7, 10, 13, 16, 19, 22, 25, 1}), heads);
  uint32_t bitrate = 0;
  on_engine([&] { EXPECT_EQ(0, vdm_vod_get_bitrate(task(id), &bitrate)); });
  EXPECT_EQ(655360u, bitrate);
  // The index is all held: the start-up read at 0 is answered.
  ASSERT_EQ(1u, seen().size());
  EXPECT_EQ(0, seen()[0].second);
  EXPECT_EQ(0, std::memcmp(buffers_[0].data(), file.data(), 131072));
  // Reads inside the held units come back at once; a read past them waits.
  EXPECT_EQ(0, read(id, 131072, 131072, 2, 0));
  EXPECT_EQ(2u, seen().size());
  EXPECT_EQ(0, std::memcmp(buffers_[1].data(), file.data() + 131072, 131072));
  EXPECT_EQ(0, read(id, 25 * kUnit, 1000, 3, 0));
  EXPECT_EQ(2u, seen().size());
  feed(id, file, 25, 1);
  tick();
  ASSERT_EQ(3u, seen().size());
  EXPECT_EQ(0, std::memcmp(buffers_[2].data(), file.data() + 25 * kUnit, 1000));
  int32_t percent = 0;
  int32_t finished = 1;
  on_engine([&] {
    EXPECT_EQ(0, vdm_vod_get_buffer_percent(task(id), &percent));
    EXPECT_EQ(0, vdm_vod_is_download_finished(task(id), &finished));
  });
  // 26 units held, play position in unit 25: 1 unit of 10 s at 80 KiB/s.
  EXPECT_EQ(int32_t((26 * kUnit - 25 * kUnit) * 100 / (81920 * 10)), percent);
  EXPECT_EQ(0, finished);
}

// The index is one unit, the units held run well past it but hold less than
// ten seconds of the clip: the start-up read at 0 is answered once its own
// units are held (the index being held is what ends start-up buffering).
TEST_F(VodStream, StartUpEndsOnceASmallIndexIsHeldWithLessThanTenSecondsAhead) {
  start(true);
  const std::string file = flv_file(2000, 2000000);
  const uint32_t id = vcid_task(file.size(), "clip.flv", 6);
  ASSERT_EQ(0, read(id, 0, 131072, 1, 0));
  feed(id, file, 0, 9);
  tick();
  on_engine([&] {
    vod_data_manager* v = vdm_get_vod_data_manager(task(id));
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(1u, range_list_get_total_num(&v->_index_ranges));
    EXPECT_EQ(0u, v->_start_up_buffering);
  });
  ASSERT_EQ(1u, seen().size());
  EXPECT_EQ(0, seen()[0].second);
  EXPECT_EQ(0, std::memcmp(buffers_[0].data(), file.data(), 131072));
}

TEST_F(VodStream, StopsEndAWaitingReadWithoutBlockTime) {
  start(false);
  const uint32_t a = vcid_task(50000000, "a.bin", 4);
  const uint32_t b = vcid_task(50000000, "b.bin", 5);
  std::vector<uint8_t> buffer(65536);
  std::atomic<int> result{-99};
  auto wait_pending = [&](uint32_t id) {
    return wait_until([&] {
      bool pending = false;
      on_engine([&] {
        vod_data_manager* v = vdm_get_vod_data_manager(task(id));
        pending = v && v->_read._pending;
      });
      return pending;
    });
  };
  std::thread reader([&] { result = ev_vod_read_file(a, 0, buffer.size(), buffer.data(), 0); });
  ASSERT_TRUE(wait_pending(a));
  EXPECT_EQ(0, ev_stop_vod(a, 0));
  reader.join();
  EXPECT_EQ(VDM_ERR_SUPERSEDED, result.load());

  // The second download-position entry's task is stopped all the same.
  uint64_t position = 0;
  int32_t percent = 0;
  EXPECT_EQ(VDM_ERR_NO_VDM, ev_vod_get_buffer_percent(a, &percent));
  ASSERT_EQ(0, read(a, 0, 65536, 1, 0));
  on_engine([&] {
    EXPECT_EQ(0, vdm_vod_get_download_position(task(a), &position));
    EXPECT_EQ(0, vdm_vod_get_download_position(task(b), &position));
    EXPECT_EQ(2u, vdm_get_vod_task_num());
  });
  ASSERT_EQ(0, read(b, 0, 65536, 2, 0));  // ends a's streaming
  EXPECT_EQ((std::vector<std::pair<int, int32_t>>{{1, VDM_ERR_SUPERSEDED}}), seen());
  on_engine([&] { EXPECT_EQ(1u, vdm_get_vod_task_num()); });
  EXPECT_EQ(TM_TASK_NOT_STARTED, ev_stop_task(b));
  EXPECT_EQ((std::vector<std::pair<int, int32_t>>{{1, VDM_ERR_SUPERSEDED}, {2, VDM_ERR_SUPERSEDED}}), seen());
  on_engine([&] {
    EXPECT_EQ(nullptr, vdm_get_vod_data_manager(task(b)));
    EXPECT_EQ(0u, vdm_get_vod_task_num());
  });
  std::vector<uint8_t> other(65536);
  // The engine stops while a read waits.
  std::thread last([&] { result = ev_vod_read_file(b, 0, other.size(), other.data(), 0); });
  ASSERT_TRUE(wait_pending(b));
  EXPECT_EQ(0, ev_uninit());
  last.join();
  EXPECT_EQ(VDM_ERR_SUPERSEDED, result.load());
}

TEST_F(VodStream, ArenaSizeIsIgnoredWhileStreaming) {
  start(true);
  const uint32_t id = vcid_task(50000000, "a.bin", 6);
  EXPECT_EQ(0, ev_vod_set_vod_buffer_size(4 << 20));
  EXPECT_EQ(0, ev_vod_set_buffer_time(5));  // below 10: kept at 10
  on_engine([] {
    EXPECT_EQ(uint64_t(4 << 20), vdm_get_vod_buffer_size());
    EXPECT_EQ(10, vdm_get_vod_buffer_time());
  });
  ASSERT_EQ(0, read(id, 0, 1000, 1, 0));
  EXPECT_EQ(0, ev_vod_set_vod_buffer_size(8 << 20));
  EXPECT_EQ(0, ev_vod_set_buffer_time(60));
  on_engine([] {
    EXPECT_EQ(uint64_t(4 << 20), vdm_get_vod_buffer_size());
    EXPECT_EQ(60, vdm_get_vod_buffer_time());
  });
  // The arena stays until the engine stops.
  on_engine([&] { vdm_vod_stop_task(task(id)); });
  EXPECT_EQ(0, ev_vod_set_vod_buffer_size(8 << 20));
  on_engine([] { EXPECT_EQ(uint64_t(4 << 20), vdm_get_vod_buffer_size()); });
  EXPECT_EQ(0, ev_uninit());
  EXPECT_EQ(0, vdm_set_vod_buffer_size(10 << 20));
}

}  // namespace

namespace {

TEST_F(VodStream, StreamingPausesTheOtherDownloadsUntilItsStop) {
  start(false);
  const uint32_t other = vcid_task(50000000, "other.bin", 7);
  const uint32_t played = vcid_task(50000000, "played.bin", 8);
  ASSERT_EQ(0, ev_start_task(other));
  auto paused = [&] {
    uint32_t p = 9;
    on_engine([&] { p = cm_is_pause_pipes(&task(other)->_connect_manager); });
    return p;
  };
  EXPECT_EQ(0u, paused());
  // Nothing comes from anywhere: the CDN speed is not below the whole speed.
  ASSERT_EQ(0, read(played, 0, 1000, 1, 0));
  EXPECT_EQ(1u, paused());
  EXPECT_EQ(0, ev_stop_vod(played, 0));
  EXPECT_EQ(0u, paused());
}

TEST_F(VodStream, StopReportWordsFromThePlayersRecord) {
  start(true);
  const uint32_t id = vcid_task(50000000, "a.bin", 9);
  ASSERT_EQ(0, read(id, 0, 1000, 1, 0));
  vod_play_report report{};
  for (uint32_t i = 0; i < 18; ++i) report._words[i] = 10 * i;
  report._words[1] = 0;  // the start time: the report's first word is counted from it
  EXPECT_EQ(0, ev_vod_report(id, &report));
  uint32_t words[18] = {};
  on_engine([&] { EXPECT_EQ(0, vdm_build_stop_report(task(id), words)); });
  uint32_t now = 0;
  kx_time(&now);
  EXPECT_NEAR(double(now), double(words[0]), 5);
  // Start-up time, w7, w10, w9, w8 / w7, bitrate (unknown), w8, w4, w3,
  // w11..w16, CDN switches, w17.
  const uint32_t expected[17] = {20, 70, 100, 90, 1, 0, 80, 40, 30, 110, 120, 130, 140, 150, 160, 0, 170};
  EXPECT_EQ(0, std::memcmp(expected, words + 1, sizeof expected));
}

}  // namespace

namespace {

TEST_F(VodStream, CheckDataModeServesOnlyVerifiedUnits) {
  start(true);
  std::string file(2000000, '\0');
  for (size_t i = 0; i < file.size(); ++i) file[i] = char(i * 13 + i / 7);
  const uint32_t id = vcid_task(file.size(), "checked.bin", 10);
  ASSERT_EQ(0, ev_vod_set_task_check_data(id));
  ASSERT_EQ(0, read(id, 6 * kUnit + 10, 1000, 1, 1000));
  feed(id, file, 6, 1);
  for (int i = 0; i < 4; ++i) tick();
  // Held but not verified: the block time runs out.
  EXPECT_EQ((std::vector<std::pair<int, int32_t>>{{1, VDM_ERR_BLOCK_TIME}}), seen());
  on_engine([&] {
    const kx_range unit{6, 1};
    range_list_add_range(&task(id)->_data_manager._file._done_check_range_list, &unit, nullptr, nullptr);
  });
  ASSERT_EQ(0, read(id, 6 * kUnit + 10, 1000, 2, 1000));
  ASSERT_EQ(2u, seen().size());
  EXPECT_EQ(0, seen()[1].second);
  EXPECT_EQ(0, std::memcmp(buffers_[1].data(), file.data() + 6 * kUnit + 10, 1000));
}

// A no-disk read waits for its units; the put that completes them answers it
// at once, with no dispatch tick in between.
TEST_F(VodStream, NoDiskReadIsAnsweredAsItsLastUnitArrives) {
  start(true);
  std::string file(3000000, '\0');
  for (size_t i = 0; i < file.size(); ++i) file[i] = char(i * 31 + i / 5);
  const uint32_t id = vcid_task(file.size(), "live.bin", 11);
  ASSERT_EQ(0, ev_set_task_no_disk(id));
  ASSERT_EQ(0, ev_start_task(id));
  ASSERT_EQ(0, read(id, 20 * kUnit + 100, 40000, 1, 0));  // units 20 to 22
  auto put = [&](uint32_t first, uint32_t count) { VodStream::put(id, file, first, count); };
  put(20, 2);
  EXPECT_TRUE(seen().empty());
  put(22, 1);
  ASSERT_EQ((std::vector<std::pair<int, int32_t>>{{1, 0}}), seen());
  EXPECT_EQ(0, std::memcmp(buffers_[0].data(), file.data() + 20 * kUnit + 100, 40000));
}

// A no-disk start-up read at 0 of a file of unknown bitrate: start-up
// buffering ends once ten seconds of 65536 B/s (40 units) are held ahead of
// it, at the put that completes them, not at the next tick.
TEST_F(VodStream, NoDiskStartUpEndsAsTenSecondsArrive) {
  start(true);
  std::string file(3000000, '\0');
  for (size_t i = 0; i < file.size(); ++i) file[i] = char(i * 7 + i / 3);
  const uint32_t id = vcid_task(file.size(), "start.bin", 13);
  ASSERT_EQ(0, ev_set_task_no_disk(id));
  ASSERT_EQ(0, ev_start_task(id));
  ASSERT_EQ(0, read(id, 0, 40000, 1, 0));
  auto put = [&](uint32_t unit) { VodStream::put(id, file, unit, 1); };
  for (uint32_t u = 0; u < 39; ++u) put(u);
  EXPECT_TRUE(seen().empty());
  on_engine([&] { EXPECT_EQ(1u, vdm_get_vod_data_manager(task(id))->_start_up_buffering); });
  put(39);
  ASSERT_EQ((std::vector<std::pair<int, int32_t>>{{1, 0}}), seen());
  EXPECT_EQ(0, std::memcmp(buffers_[0].data(), file.data(), 40000));
  on_engine([&] { EXPECT_EQ(0u, vdm_get_vod_data_manager(task(id))->_start_up_buffering); });
}

// The player reads on through data held past the play window (read ahead and
// copied in before a dispatch dropped it), far past the last emergency range.
// The window then starts at the read, not at that range: a window left behind
// the read would drop the held units the read waits for, and it would wait
// for a later tick that fetches them again.
TEST_F(VodStream, NoDiskReadFarPastTheLastEmergencyRangeKeepsWhatItWaitsFor) {
  start(true);
  const uint32_t units = 506;  // the window of a 100 MB file is 239 units
  std::string file(units * kUnit, '\0');
  for (size_t i = 0; i < file.size(); ++i) file[i] = char(i * 13 + i / 7);
  const uint32_t id = vcid_task(100000000, "far.bin", 12);
  ASSERT_EQ(0, ev_set_task_no_disk(id));
  ASSERT_EQ(0, ev_start_task(id));
  auto put = [&](uint32_t first, uint32_t count) { VodStream::put(id, file, first, count); };
  ASSERT_EQ(0, read(id, 1 * kUnit, 4 * kUnit, 0, 0));  // emergency range from unit 1
  EXPECT_EQ(1u, window(id).emergency._index);
  for (uint32_t u = 1; u < 502; u += 5) put(u, std::min(5u, 502 - u));
  on_engine([&] { dm_flush_data_to_vod_cache(&task(id)->_data_manager); });
  for (uint32_t u = 5; u < 501; u += 4) ASSERT_EQ(0, read(id, u * kUnit, 4 * kUnit, int(u), 0));
  EXPECT_EQ(1u, window(id).emergency._index);
  ASSERT_EQ(125u, seen().size());
  // Unit 501 is held, 502 to 504 are not.
  ASSERT_EQ(0, read(id, 501 * kUnit, 4 * kUnit, 501, 0));
  EXPECT_EQ(501u, window(id).window._index);
  EXPECT_EQ(502u, window(id).emergency._index);
  put(502, 3);
  ASSERT_EQ(126u, seen().size());
  EXPECT_EQ((std::pair<int, int32_t>{501, 0}), seen().back());
  EXPECT_EQ(0, std::memcmp(buffers_.back().data(), file.data() + 501 * kUnit, 4 * kUnit));
}

}  // namespace
