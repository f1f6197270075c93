// The network VOD reader over a scripted task manager that serves a byte
// array as a VOD task.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "evm/build_em/ev_task_manager.h"
#include "evm/scheduler/scheduler.h"
#include "evm/settings/em_settings.h"
#include "player/ura/ura_io/evm_calls.h"
#include "player/ura/ura_io/io_proxy.h"
#include "player/ura/ura_io/netdownload.h"
#include "player/ura/ura_player/ura_player.h"
#include "media_fixtures.h"
#include "scripted.h"
#include "test_dirs.h"
#include "player/ura/ura_decoder/decoder_proxy.h"
#include "player/ura/ura_decoder/flv_index.h"
#include "player/ura/ura_player/ura_internal.h"
#include "testing/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// What one creation call asked for. The text is copied out, so the records can be compared after
// the caller's parameter block is gone.
struct CreateCall {
  uint32_t type;
  std::string url;
  std::string cid;
  uint32_t check_data;
  uint64_t file_size;
  uint32_t no_disk;
  uint32_t user_data_length;
};

// The scripted task manager: answers pop from per-call queues (0 once empty).
struct FakeTm {
  // Guards the queues and the record vectors, which the stream's reading thread fills while a test
  // looks on. Values a test changes during a run are atomics; the plain ones are set while no
  // stream is open.
  std::mutex mu;
  std::vector<uint8_t> data;
  std::atomic<uint64_t> available{0};   // bytes the task has downloaded
  std::atomic<uint64_t> tail{0};        // and this many at the end
  // The number of f_info answers that still report size 0; bitrate_unknown_calls works the same
  // way for the bit rate.
  std::atomic<int> size_unknown_polls{0};
  std::atomic<uint32_t> bitrate{0};
  std::atomic<int> bitrate_unknown_calls{0};
  std::atomic<uint32_t> state{1};
  std::atomic<uint32_t> percent{0};
  std::atomic<bool> percent_follows_download{false};  // else `percent`
  // By default the lookup by URL fails, so an open goes on to create a task.
  int32_t lookup_rc = 102433;
  uint32_t lookup_id = 0;
  int32_t nodisk_setting = -1;  // -1: missing
  std::deque<int32_t> resume_codes, create_codes, read_codes;
  uint32_t next_id = 0xA0000001u;
  // Records.
  std::vector<std::string> calls;
  std::vector<CreateCall> creates;
  std::vector<std::pair<int, int>> actions;
  std::vector<uint32_t> resumed;
  std::vector<std::pair<uint64_t, uint64_t>> reads;  // granted (offset, length)
  std::vector<uint8_t> report;
  std::atomic<int> read_calls{0};

  // The caller must hold `mu`, as pop takes no lock itself. An empty queue means success, so a
  // test lists only the answers that matter to it.
  int32_t pop(std::deque<int32_t>& q) {
    if (q.empty()) return 0;
    int32_t rc = q.front();
    q.pop_front();
    return rc;
  }
  void log(const std::string& c) {
    // `mu` is not recursive, so log must not be called with the lock already held.
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(c);
  }
};

// The call table consists of plain function pointers without a context argument, so the fakes find
// their state here. It has to point to a live FakeTm as long as a stream is open.
FakeTm* g_tm = nullptr;

int32_t f_buffer_size(uint32_t) { return 0; }
int32_t f_buffer_time(uint32_t s) {
  g_tm->log("buffer_time " + std::to_string(s));
  return 0;
}
int32_t f_clear() {
  g_tm->log("clear");
  return 0;
}
int f_action(int32_t kind, int32_t action, const void*, uint32_t) {
  std::lock_guard<std::mutex> lock(g_tm->mu);
  g_tm->actions.emplace_back(kind, action);
  return 0;
}
int32_t f_lookup(const uint8_t* key, uint32_t* id) {
  const auto* k = reinterpret_cast<const ura_evm_eigenvalue*>(key);
  g_tm->log("lookup " + std::string(k->url, k->url_length));
  if (g_tm->lookup_rc == 0) *id = g_tm->lookup_id;
  return g_tm->lookup_rc;
}
int32_t f_resume(uint32_t id) {
  std::lock_guard<std::mutex> lock(g_tm->mu);
  g_tm->resumed.push_back(id);
  return g_tm->pop(g_tm->resume_codes);
}
int32_t f_create(const evm_vod_task_param* p, uint32_t* id) {
  std::lock_guard<std::mutex> lock(g_tm->mu);
  g_tm->creates.push_back({p->type, p->url ? std::string(p->url, p->url_length) : "", p->cid ? p->cid : "",
                           p->check_data, p->file_size, p->no_disk, p->user_data_length});
  int32_t rc = g_tm->pop(g_tm->create_codes);
  // Ids are given to successful creations only: the first is 0xA0000001 whatever failed before it.
  if (rc == 0) *id = g_tm->next_id++;
  return rc;
}
int32_t f_stop(uint32_t id) {
  g_tm->log("stop " + std::to_string(id));
  return 0;
}
int32_t f_read(uint32_t, uint64_t offset, uint64_t length, void* buffer, uint32_t wait_ms) {
  ++g_tm->read_calls;
  int32_t rc;
  {
    // Locked only for the pop, so the waiting below does not hold up the test thread.
    std::lock_guard<std::mutex> lock(g_tm->mu);
    rc = g_tm->pop(g_tm->read_codes);
  }
  // A range is there when it ends within `available` or starts in the last `tail` bytes. With
  // 1,500,000 bytes, 750,000 available and a tail of 200,000, reads from 1,300,000 on succeed
  // while one at 800,000 answers 18536, no data yet.
  if (rc == 0 && offset + length > g_tm->available.load() && offset + g_tm->tail.load() < g_tm->data.size())
    rc = 18536;
  if (rc == 18536) {
    // A real wait, capped at 50 ms, so the reading thread does not spin and a test still ends
    // soon.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint32_t>(wait_ms, 50)));
    return rc;
  }
  if (rc != 0) return rc;
  std::memcpy(buffer, g_tm->data.data() + offset, length);
  std::lock_guard<std::mutex> lock(g_tm->mu);
  g_tm->reads.emplace_back(offset, length);
  return 0;
}
int32_t f_info(uint32_t id, evm_task_info* info) {
  *info = evm_task_info{};
  info->task_id = id;
  info->state = g_tm->state;
  // fetch_sub gives the value before the decrement: starting from 3, three calls see 3, 2 and 1
  // and leave the size 0, and the fourth sees 0 and reports it.
  if (g_tm->size_unknown_polls.fetch_sub(1) <= 0) info->file_size = g_tm->data.size();
  return 0;
}
int32_t f_running(uint32_t, evm_running_status* st) {
  *st = evm_running_status{};
  st->file_size = g_tm->data.size();
  st->downloaded_size = g_tm->available;
  st->download_speed = 128000;
  return 0;
}
int32_t f_percent(uint32_t, uint32_t* p) {
  *p = g_tm->percent;
  if (g_tm->percent_follows_download && !g_tm->data.empty())
    *p = static_cast<uint32_t>(std::min<uint64_t>(100, g_tm->available * 100 / g_tm->data.size()));
  return 0;
}
int32_t f_finished(uint32_t, uint32_t* f) {
  *f = g_tm->available.load() >= g_tm->data.size();
  return 0;
}
int32_t f_bitrate(uint32_t, uint32_t, uint32_t* b) {
  *b = g_tm->bitrate_unknown_calls.fetch_sub(1) > 0 ? 0 : g_tm->bitrate.load();
  return 0;
}
int32_t f_position(uint32_t, uint64_t* p) {
  *p = g_tm->available;
  return 0;
}
int32_t f_report(uint32_t, vod_play_report* r) {
  std::lock_guard<std::mutex> lock(g_tm->mu);
  const auto* b = reinterpret_cast<const uint8_t*>(r);
  g_tm->report.assign(b, b + 72);
  return 0;
}
int32_t f_find_int(const char* key, int32_t* value) {
  // Another key, or a negative nodisk_setting, is answered as missing, and `value` stays as it
  // was.
  if (std::strcmp(key, "ui.is_vod_nodisk") != 0 || g_tm->nodisk_setting < 0) return EM_SETTINGS_NOT_FOUND;
  *value = g_tm->nodisk_setting;
  return 0;
}

// Filled by position, so the entries must follow the member order of ura_evm_calls.
const ura_evm_calls kFake{nullptr,   f_action,   f_buffer_size, f_buffer_time, f_clear,   f_lookup,
                          f_resume,  f_create,   f_stop,        f_read,        f_info,    f_running,
                          f_percent, f_finished, f_bitrate,     f_position,    f_report,  f_find_int,
                          f_action};

// Polls every 2 ms and tests the condition before the deadline, so one that already holds passes
// even with no time left. A timeout is a false result for the caller to assert on.
template <typename F>
bool wait_for(F cond, int ms = 3000) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class NetDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the table is installed, as the fakes reach their state through it.
    g_tm = &tm;
    ura_set_evm_calls_for_test(&kFake);
    netdownload_init("/tmp");
    fill(1 << 20, 0x55);
  }
  void TearDown() override {
    // The stream goes first, while the fakes and g_tm are still in place: closing still calls the
    // task manager, at least to stop the task.
    if (stream) netdownload_close(stream);
    netdownload_set_transloading_callback(nullptr, nullptr);
    netdownload_set_download_interrupted_callback(nullptr, nullptr);
    ura_set_evm_calls_for_test(nullptr);
    g_tm = nullptr;
  }
  void fill(size_t n, uint8_t value) {
    // Every seventh byte depends on its position, which lets the comparisons notice data from a
    // wrong offset. The values run from 3 to 202 and never give 0x02, the byte of the marker runs.
    tm.data.assign(n, value);
    for (size_t i = 0; i < n; i += 7) tm.data[i] = static_cast<uint8_t>(3 + i % 200);
  }
  // Reads `n` bytes at the current position, waiting through -3 answers.
  std::vector<uint8_t> read_all(int n) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> buf(n);
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (static_cast<int>(out.size()) < n && Clock::now() < end) {
      // `len` goes in as the room wanted and comes back as the bytes delivered, so it is set anew
      // for each round.
      int len = n - static_cast<int>(out.size());
      int rc = netdownload_read(buf.data(), &len, stream);
      // Bytes are kept before the result is looked at, since a -3 can come with part of the
      // request.
      out.insert(out.end(), buf.begin(), buf.begin() + len);
      if (rc == 0 || rc == -1 || rc == -2) break;
      if (rc == -3) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return out;
  }
  FakeTm tm;
  ura_net_download* stream = nullptr;
};

struct LadderCase {
  const char* name;
  const char* url;
  uint32_t record_task;     // movie-info task id, 0 none
  std::vector<int32_t> resume, create;
  int32_t nodisk_setting;
  // Expected.
  bool opens;
  std::vector<uint32_t> resumed;
  // Type 0 goes with a URL and type 2 with a content id; the user data length 2324 appears where a
  // record was passed.
  std::vector<CreateCall> creates;  // url, cid, type, no_disk compared
  int clears;
};

TEST_F(NetDownload, CreationLadder) {
  // A record's task is resumed first; 0 and 102436 both count as running, and another failure such
  // as 5 falls through to a creation. The first 3173 clears the cache and the same step is tried
  // again. When a creation meets 3173 a second time it is repeated without disk, and a third 3173
  // gives up.
  const std::vector<LadderCase> cases = {
      {"record task resumed", "http://a/x.flv", 7, {0}, {}, -1, true, {7}, {}, 0},
      {"record task already running", "http://a/x.flv", 7, {102436}, {}, -1, true, {7}, {}, 0},
      {"resume fails, created from the url", "http://a/x.flv", 7, {5}, {}, -1, true, {7},
       {{0, "http://a/x.flv", "", 1, 0, 0, 2324}}, 0},
      {"resume short of disk, cleared, resumed", "http://a/x.flv", 7, {3173, 0}, {}, -1, true, {7, 7}, {}, 1},
      {"three 3173 give a no-disk task", "ftp://a/x.mp4", 0, {}, {3173, 3173, 0}, -1, true, {},
       {{0, "ftp://a/x.mp4", "", 1, 0, 0, 0}, {0, "ftp://a/x.mp4", "", 1, 0, 0, 0},
        {0, "ftp://a/x.mp4", "", 1, 0, 1, 0}}, 1},
      {"3173 for the no-disk task too fails", "http://a/x.flv", 0, {}, {3173, 3173, 3173}, -1, false, {},
       {{0, "http://a/x.flv", "", 1, 0, 0, 0}, {0, "http://a/x.flv", "", 1, 0, 0, 0},
        {0, "http://a/x.flv", "", 1, 0, 1, 0}}, 1},
      {"content id url", "http://cid=ABCDEF", 0, {}, {}, -1, true, {}, {{2, "", "ABCDEF", 1, 0, 0, 0}}, 0},
      {"plain text is a content id", "0123456789", 0, {}, {}, -1, true, {}, {{2, "", "0123456789", 1, 0, 0, 0}},
       0},
      {"no-disk setting", "http://a/x.flv", 0, {}, {}, 1, true, {}, {{0, "http://a/x.flv", "", 1, 0, 1, 0}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own state, so queued answers and records do not carry over. g_tm goes
    // back to the fixture's before this one dies.
    FakeTm fresh;
    fresh.data = tm.data;
    fresh.available = fresh.data.size();
    g_tm = &fresh;
    fresh.resume_codes.assign(c.resume.begin(), c.resume.end());
    fresh.create_codes.assign(c.create.begin(), c.create.end());
    fresh.nodisk_setting = c.nodisk_setting;
    ura_movie_info info{};
    // Not the URL being opened, so the expected creations show that the task is made from the URL
    // argument and not from the record.
    std::strcpy(info.url, "http://a/record.flv");
    info.task_id = c.record_task;
    ura_net_download* s =
        c.record_task ? netdownload_open_with_user_data(c.url, &info) : netdownload_open(c.url);
    EXPECT_EQ(c.opens, s != nullptr);
    // Closed before the records are compared, because the comparisons take no lock.
    if (s) netdownload_close(s);
    EXPECT_EQ(c.resumed, fresh.resumed);
    ASSERT_EQ(c.creates.size(), fresh.creates.size());
    for (size_t i = 0; i < c.creates.size(); ++i) {
      EXPECT_EQ(c.creates[i].type, fresh.creates[i].type);
      EXPECT_EQ(c.creates[i].url, fresh.creates[i].url);
      EXPECT_EQ(c.creates[i].cid, fresh.creates[i].cid);
      EXPECT_EQ(1u, fresh.creates[i].check_data);
      EXPECT_EQ(0u, fresh.creates[i].file_size);
      EXPECT_EQ(c.creates[i].no_disk, fresh.creates[i].no_disk);
      EXPECT_EQ(c.creates[i].user_data_length, fresh.creates[i].user_data_length);
    }
    int clears = 0, times = 0;
    for (const auto& call : fresh.calls) {
      clears += call == "clear";
      times += call == "buffer_time 5";
    }
    EXPECT_EQ(c.clears, clears);
    EXPECT_EQ(c.opens && !c.creates.empty() ? 1 : 0, times);  // only after a creation
    g_tm = &tm;
  }
}

TEST_F(NetDownload, AnOpenThatCannotStartItsReaderFailsAndStopsItsTask) {
  for (int stage : {1, 2}) {
    SCOPED_TRACE(stage == 1 ? "read buffer" : "reading thread");
    FakeTm fresh;
    g_tm = &fresh;
    // Stage 1 fails the read buffer, stage 2 the thread. By then the task exists, so the failed
    // open must stop it, or it would go on with no owner.
    netdownload_set_open_failure_for_test(stage);
    EXPECT_EQ(nullptr, netdownload_open("http://a/x.flv"));
    netdownload_set_open_failure_for_test(0);
    ASSERT_EQ(1u, fresh.creates.size());
    EXPECT_NE(fresh.calls.end(),
              std::find(fresh.calls.begin(), fresh.calls.end(), "stop " + std::to_string(0xA0000001u)));
    // A resumed task is stopped as well.
    fresh.lookup_rc = 0;
    fresh.lookup_id = 42;
    netdownload_set_open_failure_for_test(stage);
    EXPECT_EQ(nullptr, netdownload_open("http://a/x.flv"));
    netdownload_set_open_failure_for_test(0);
    EXPECT_EQ("stop 42", fresh.calls.back());
    g_tm = &tm;
  }
}

// The no-disk item is read from the real settings store, which a plain read
// would add it to.
int32_t store_find_int(const char* key, int32_t* value) { return em_settings_find_int_item(key, value); }

TEST_F(NetDownload, ReadingTheNoDiskSettingAddsNothingToTheSettings) {
  kxtest::TempDir dir;
  em_set_system_path(dir.path().c_str());
  ASSERT_EQ(0, em_settings_initialize());
  // A copy of the fake table with one entry going to the real store; the task calls stay scripted.
  ura_evm_calls calls = kFake;
  calls.settings_find_int_item = store_find_int;
  ura_set_evm_calls_for_test(&calls);
  ura_net_download* s = netdownload_open("http://a/x.flv");
  ASSERT_NE(nullptr, s);
  netdownload_close(s);
  int32_t v = 7;
  EXPECT_EQ(EM_SETTINGS_NOT_FOUND, em_settings_find_int_item("ui.is_vod_nodisk", &v));
  EXPECT_EQ(7, v);
  EXPECT_EQ(0, em_settings_set_int_item("ui.is_vod_nodisk", 1));
  s = netdownload_open("http://b/y.flv");
  ASSERT_NE(nullptr, s);
  netdownload_close(s);
  ASSERT_EQ(2u, tm.creates.size());
  EXPECT_EQ(0u, tm.creates[0].no_disk);
  EXPECT_EQ(1u, tm.creates[1].no_disk);
  em_settings_uninitialize();
  EXPECT_EQ(std::string::npos, kxtest::read_file(dir.file("evm.cfg")).find("ui.is_vod_nodisk=0"));
  em_set_system_path("");
}

TEST_F(NetDownload, LooksTheTaskUpByUrlFirst) {
  tm.lookup_rc = 0;
  tm.lookup_id = 42;
  tm.available = tm.data.size();
  stream = netdownload_open("http://a/x.flv");
  ASSERT_NE(nullptr, stream);
  // Resumed with the id the lookup gave; with that the ladder ends before any creation.
  EXPECT_EQ(std::vector<uint32_t>{42}, tm.resumed);
  EXPECT_TRUE(tm.creates.empty());
  EXPECT_EQ("lookup http://a/x.flv", tm.calls.front());
}

TEST_F(NetDownload, ReadsTheFileInOrderAndSeeks) {
  tm.size_unknown_polls = 3;
  // The size has to be asked for again until it is known, here on the fourth answer.
  tm.bitrate_unknown_calls = 5;
  tm.bitrate = 800000;
  tm.available = 300000;
  stream = netdownload_open("http://a/x.flv");
  ASSERT_NE(nullptr, stream);
  // Only part of the request is there: -3 with what came, no more.
  std::vector<uint8_t> buf(400000);
  // The read position is where the reading thread has got to, not how much the caller took: it
  // reaches two chunks here before the first netdownload_read.
  ASSERT_TRUE(wait_for([&] { return netdownload_get_file_read_pos(stream) >= 262144; }));
  int len = static_cast<int>(buf.size());
  EXPECT_EQ(-3, netdownload_read(buf.data(), &len, stream));
  // Of the 300,000 bytes, two chunks (262,144) are complete. The third would end at 393,216 and is
  // asked for as a whole, so the other 37,856 bytes are not delivered yet.
  EXPECT_EQ(262144, len);  // the third 128 KiB chunk is beyond what arrived
  EXPECT_EQ(0, std::memcmp(buf.data(), tm.data.data(), len));
  tm.available = tm.data.size();
  std::vector<uint8_t> rest = read_all((1 << 20) - len);
  ASSERT_EQ(static_cast<size_t>((1 << 20) - len), rest.size());
  EXPECT_EQ(0, std::memcmp(rest.data(), tm.data.data() + len, rest.size()));
  len = 10;
  EXPECT_EQ(0, netdownload_read(buf.data(), &len, stream));  // end of file
  EXPECT_EQ(0, len);
  EXPECT_EQ(800000u, netdownload_get_movie_bitrate(stream));
  EXPECT_EQ(1 << 20, netdownload_get_file_size(stream));
  EXPECT_EQ(1000, netdownload_get_rate(stream));  // 128000 B/s >> 7

  // A target past the end is cut to the size, 1 << 20, and the return value is the position
  // reached.
  EXPECT_EQ(1 << 20, netdownload_seek(5 << 20, stream));  // beyond the end: the size
  EXPECT_EQ(500000, netdownload_seek(500000, stream));
  std::vector<uint8_t> at = read_all(1000);
  ASSERT_EQ(1000u, at.size());
  EXPECT_EQ(0, std::memcmp(at.data(), tm.data.data() + 500000, 1000));
}

TEST_F(NetDownload, NoDataYetGivesNothingAndTheThreadAsksAgain) {
  tm.available = 0;
  stream = netdownload_open("http://a/x.flv");
  ASSERT_NE(nullptr, stream);
  std::vector<uint8_t> buf(1000);
  int len = 1000;
  EXPECT_EQ(-3, netdownload_read(buf.data(), &len, stream));
  EXPECT_EQ(0, len);
  const int before = tm.read_calls;
  // Two more task reads without any call from the test show that the thread retries on its own
  // after 18536.
  ASSERT_TRUE(wait_for([&] { return tm.read_calls > before + 1; }));
  tm.available = tm.data.size();
  EXPECT_EQ(1000u, read_all(1000).size());
}

TEST_F(NetDownload, BufferedPercentWhileBlocked) {
  // 625,000 bytes of a 1,000,000 bit/s media are five seconds: 100.
  tm.bitrate = 1000000;
  tm.data.resize(625000);
  tm.available = 625000;
  stream = netdownload_open("http://a/x.flv");
  ASSERT_NE(nullptr, stream);
  netdownload_do_block(stream, 0);
  // A block holds back the caller only; the thread goes on filling the buffer, which is what the
  // percentage measures.
  ASSERT_TRUE(wait_for([&] { return netdownload_get_file_read_pos(stream) == 625000; }));
  EXPECT_EQ(100, netdownload_get_buffered_percents(stream));
}

TEST_F(NetDownload, BufferedPercentWithoutBitrateIsUncappedInside) {
  // 500,000 bytes, bit rate unknown, blocked for 10 s: 500000 * 800 /
  // 2621440 = 152 inside, 152 * 5 / 10 = 76 outside (not 100 * 5 / 10).
  tm.data.resize(500000);
  tm.available = 500000;
  stream = netdownload_open("http://a/x.flv");
  ASSERT_NE(nullptr, stream);
  netdownload_do_block(stream, 10);
  ASSERT_TRUE(wait_for([&] { return netdownload_get_file_read_pos(stream) == 500000; }));
  EXPECT_EQ(76, netdownload_get_buffered_percents(stream));
  std::vector<uint8_t> buf(10);
  int len = 10;
  EXPECT_EQ(-3, netdownload_read(buf.data(), &len, stream));  // held back while blocked
  netdownload_io_resume_read(stream);
  EXPECT_EQ(10u, read_all(10).size());
}

struct MarkerCase {
  const char* name;
  size_t run_start;
  size_t run_length;
  bool seek_between;
  std::vector<int> markers;
};

std::vector<int> g_markers;
void on_marker(ura_net_download*, int marker, void*) { g_markers.push_back(marker); }

TEST_F(NetDownload, TranscodingMarker) {
  // The marker is a run of 256 bytes of 0x02 and is reported as 2; 255 are not enough. 131072 -
  // 128 puts half of the run at the end of the first chunk, so the count has to carry over to the
  // next chunk, but must start anew when a seek comes between.
  const std::vector<MarkerCase> cases = {
      {"256 inside a chunk", 1000, 256, false, {2}},
      {"255 inside a chunk", 1000, 255, false, {}},
      {"split over contiguous chunks", 131072 - 128, 256, false, {2}},
      {"split over chunks around a seek", 131072 - 128, 256, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_markers.clear();
    tm.data.assign(1 << 20, 0x55);
    std::memset(tm.data.data() + c.run_start, 0x02, c.run_length);
    netdownload_set_transloading_callback(on_marker, nullptr);
    if (c.seek_between) {
      // The second half sits where the seek lands, after the first chunk.
      std::memset(tm.data.data() + 131072, 0x55, 128);
      std::memset(tm.data.data() + 524288, 0x02, 128);
      // Stops the thread after the first chunk, so the seek is made with 128 marker bytes counted
      // and before the second half is read.
      tm.available = 131072;
    } else {
      tm.available = tm.data.size();
    }
    stream = netdownload_open("http://a/x.flv");
    ASSERT_NE(nullptr, stream);
    if (c.seek_between) {
      ASSERT_TRUE(wait_for([&] { return netdownload_get_file_read_pos(stream) == 131072; }));
      tm.available = tm.data.size();
      netdownload_seek(524288, stream);
    }
    // The thread reads on to the end without a consumer, so once this holds the data from its last
    // start position on has been scanned.
    ASSERT_TRUE(wait_for([&] { return netdownload_get_file_read_pos(stream) == (1 << 20); }));
    // Closed before the list is compared, since g_markers has no lock.
    netdownload_close(stream);
    stream = nullptr;
    EXPECT_EQ(c.markers, g_markers);
  }
}

std::atomic<ura_net_download*> g_interrupted{nullptr};
std::atomic<int> g_interrupted_calls{0};
// The count goes up before the stream is published: the tests wait for the
// stream and then read the count.
void on_interrupted(ura_net_download* s, void*) {
  ++g_interrupted_calls;
  g_interrupted = s;
}

// A read failing on a failed task tells the player, once; the bytes read
// before it come out, then the reads end (-1) instead of answering "more is
// coming" for good.
TEST_F(NetDownload, AFailedTaskIsReportedOnceAndEndsTheReads) {
  // Globals keep their values between tests, so both are reset before the callback is set.
  g_interrupted = nullptr;
  g_interrupted_calls = 0;
  netdownload_set_download_interrupted_callback(on_interrupted, nullptr);
  tm.available = tm.data.size();
  // The first read succeeds and the second fails with 7; together with state 4 that makes the
  // failure final.
  tm.read_codes = {0, 7};
  tm.state = 4;
  stream = netdownload_open("http://a/x.flv");
  ASSERT_NE(nullptr, stream);
  ASSERT_TRUE(wait_for([&] { return g_interrupted.load() == stream; }));
  const std::vector<uint8_t> got = read_all(1 << 20);
  ASSERT_FALSE(got.empty());
  EXPECT_LT(got.size(), tm.data.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), tm.data.begin()));
  uint8_t buf[16];
  int len = sizeof buf;
  EXPECT_EQ(-1, netdownload_read(buf, &len, stream));
  EXPECT_EQ(0, len);
  // Time for a second report to arrive, if the thread made one.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(1, g_interrupted_calls.load());
}

// A task that fails before it knows the file size (a 404) is not waited for.
TEST_F(NetDownload, ATaskFailingBeforeItsSizeIsKnownIsReported) {
  g_interrupted = nullptr;
  g_interrupted_calls = 0;
  netdownload_set_download_interrupted_callback(on_interrupted, nullptr);
  // So many unknown answers that the size does not arrive within the test; state 4 alone must end
  // the wait.
  tm.size_unknown_polls = 1 << 30;
  tm.state = 4;
  stream = netdownload_open("http://a/x.flv");
  ASSERT_NE(nullptr, stream);
  ASSERT_TRUE(wait_for([&] { return g_interrupted.load() == stream; }));
  uint8_t buf[16];
  int len = sizeof buf;
  // Here the answer is 0, not the -1 of a stream that failed after its size was known.
  EXPECT_EQ(0, netdownload_read(buf, &len, stream));
  EXPECT_EQ(0, len);
  EXPECT_EQ(1, g_interrupted_calls.load());
  EXPECT_EQ(0, tm.read_calls.load());
}

// The cache is cleared and the creation ladder runs again: it resumes the
// stream's task first.
TEST_F(NetDownload, ShortOfDiskAtReadTimeRecreatesTheTask) {
  tm.available = tm.data.size();
  tm.read_codes = {3173};
  stream = netdownload_open("http://a/x.flv");
  ASSERT_NE(nullptr, stream);
  std::vector<uint8_t> got = read_all(1 << 20);
  ASSERT_EQ(static_cast<size_t>(1 << 20), got.size());
  EXPECT_EQ(tm.data, got);
  // The stream is still open, so its thread may be adding records.
  std::lock_guard<std::mutex> lock(tm.mu);
  // The one creation is that of the open. The second ladder run starts from the stream's own task
  // and resumes it, so no new id appears. Each run reports the {1, 1} action.
  EXPECT_EQ(1u, tm.creates.size());
  EXPECT_EQ(std::vector<uint32_t>{0xA0000001u}, tm.resumed);
  const std::vector<std::pair<int, int>> opened{{1, 1}, {1, 1}};
  EXPECT_EQ(opened, tm.actions);
  int clears = 0;
  for (const auto& call : tm.calls) clears += call == "clear";
  EXPECT_EQ(1, clears);
}

TEST_F(NetDownload, CloseDuringABlockedReadIsPrompt) {
  tm.available = 0;
  stream = netdownload_open("http://a/x.flv");
  ASSERT_NE(nullptr, stream);
  netdownload_do_block(stream, 0);
  std::atomic<int> last{0};
  // A blocked stream answers -3 for as long as the block lasts, so this loop ends only through the
  // interrupt.
  std::thread reader([&] {
    std::vector<uint8_t> buf(100);
    for (;;) {
      int len = 100;
      int rc = netdownload_read(buf.data(), &len, stream);
      if (rc != -3) {
        last = rc;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto t0 = Clock::now();
  netdownload_io_interrupt_all(stream);
  // The reader still uses the stream, so it has to be gone before the close.
  reader.join();
  netdownload_close(stream);
  stream = nullptr;
  EXPECT_EQ(-1, last.load());
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(0, netdownload_seek(10, nullptr));
}

TEST_F(NetDownload, UserActionsAndPlayReport) {
  tm.available = tm.data.size();
  stream = netdownload_open("http://a/x.flv");
  ASSERT_NE(nullptr, stream);
  uint32_t words[18];
  for (uint32_t i = 0; i < 18; ++i) words[i] = i * 3 + 1;
  // The report is 18 words of 4 bytes, 72 in all, and one byte less is refused.
  EXPECT_FALSE(netdownload_report_user_data(stream, words, 71));
  EXPECT_TRUE(netdownload_report_user_data(stream, words, 72));
  ASSERT_EQ(72u, tm.report.size());
  EXPECT_EQ(0, std::memcmp(words, tm.report.data(), 72));
  EXPECT_TRUE(netdownload_is_download_finished(stream));
  netdownload_close(stream);
  stream = nullptr;
  // {1, 1} comes from the open and {1, 2} from the close. The 2684354561 below is 0xA0000001, the
  // first created id.
  const std::vector<std::pair<int, int>> want{{1, 1}, {1, 2}};
  EXPECT_EQ(want, tm.actions);
  EXPECT_EQ("stop 2684354561", tm.calls.back());
}

// 18536 from the task gives the proxy no bytes; it waits 100 ms and asks
// again, inside one stall, until the whole request came.
TEST_F(NetDownload, NoDataYetThroughTheProxyRetriesAfter100ms) {
  // Without test operations the proxy uses the real reader, which in turn meets the scripted task
  // manager.
  io_set_netdownload_ops_for_test(nullptr);
  io_init("/tmp");
  tm.available = 0;
  ura_io_handle* h = io_open("http://a/x.flv");
  ASSERT_NE(nullptr, h);
  std::atomic<int> starts{0}, ends{0};
  set_io_blocked_start_func(h, [](ura_io_handle*, void* u) { ++*static_cast<std::atomic<int>*>(u); }, &starts);
  set_io_blocked_end_func(h, [](ura_io_handle*, void* u) { ++*static_cast<std::atomic<int>*>(u); }, &ends);
  // io_read holds this thread until the request is full, so the data has to be released from
  // another.
  std::thread feeder([&] {
    wait_for([&] { return tm.read_calls > 3; });
    tm.available = tm.data.size();
  });
  std::vector<uint8_t> buf(4000);
  const auto t0 = Clock::now();
  const int n = io_read(buf.data(), 4000, h);
  const auto waited = Clock::now() - t0;
  feeder.join();
  ASSERT_EQ(4000, n);
  EXPECT_EQ(0, std::memcmp(buf.data(), tm.data.data(), 4000));
  EXPECT_EQ(1, starts.load());
  EXPECT_EQ(1, ends.load());
  EXPECT_GE(waited, std::chrono::milliseconds(100));  // at least one retry pause
  io_close(h);
}

// Whole plays through ura_load over the reader and the real FFmpeg back end.
class NetDownloadPlay : public ::testing::Test {
 protected:
  void SetUp() override {
    g_tm = &tm;
    // With the test operations removed, decoder and network reader are the real ones; only the
    // task manager stays scripted.
    decoder_proxy_set_ops_for_test(nullptr);
    io_set_netdownload_ops_for_test(nullptr);
    ura_set_evm_calls_for_test(&kFake);
    ASSERT_EQ(0, ura_init(dirs.path().c_str()));
    tm.percent_follows_download = true;
  }
  void TearDown() override {
    // The decoder thread can still call into the fakes, so it is joined before the table and g_tm
    // go away.
    if (ura_g().decoder_thread) {
      ura_thread_join(ura_g().decoder_thread, nullptr);
      ura_g().decoder_thread = nullptr;
    }
    ura_set_evm_calls_for_test(nullptr);
    g_tm = nullptr;
  }
  void serve(const std::string& clip) {
    ASSERT_FALSE(clip.empty());
    const std::string bytes = kxtest::read_file(clip);
    ASSERT_FALSE(bytes.empty());
    tm.data.assign(bytes.begin(), bytes.end());
    // Nothing is downloaded yet: each test sets `available` itself before loading.
    tm.available = 0;
  }
  void load_and_play(const std::string& clip) {
    uratest::record_everything();
    // The clip's own file name ends the URL, so the extension .flv or .mp4 is kept.
    ASSERT_EQ(0, ura_load(("http://media.test/" + clip.substr(clip.rfind('/') + 1)).c_str()));
    ASSERT_TRUE(uratest::wait_state(URA_STATE_PREPARED));
    ASSERT_EQ(0, ura_play());
  }
  static int64_t position() {
    int64_t s = -1;
    ura_get_play_pos_by_second(&s);
    return s;
  }
  // Waits for the end of play (519), closes, and gives the 72-byte report.
  std::vector<uint32_t> play_to_end_and_close() {
    EXPECT_TRUE(uratest::wait_change(URA_STATE_PAUSED));
    const auto changes = uratest::recorder().copy();
    EXPECT_FALSE(changes.empty());
    if (!changes.empty()) {
      EXPECT_EQ(519, changes.back().error);
    }
    ura_close();
    // The report is handed over during the close, so it is read once the player is idle.
    EXPECT_TRUE(uratest::wait_state(URA_STATE_IDLE));
    std::lock_guard<std::mutex> lock(tm.mu);
    // Stays all zero if no report of 72 bytes came.
    std::vector<uint32_t> words(18);
    if (tm.report.size() == 72) std::memcpy(words.data(), tm.report.data(), 72);
    return words;
  }
  // Looks for a read starting exactly at `offset`; one that merely covers it does not count.
  bool granted_read_at(uint64_t offset) {
    std::lock_guard<std::mutex> lock(tm.mu);
    for (const auto& r : tm.reads)
      if (r.first == offset) return true;
    return false;
  }
  uratest::TestDirs dirs;
  FakeTm tm;
};

// The task falls behind the play: the play stalls once the data runs out,
// goes on when the rest arrives, ends at 519, and the stall reaches the
// statistics handed to the task at close.
TEST_F(NetDownloadPlay, StallsOfASlowTaskReachTheStatistics) {
  // About 1.5 MB: several of the reader's chunks.
  const std::string av = std::string(uratest::kVideoSource) + " " + uratest::kAudioSource +
                         " -t 6 -vf noise=alls=40:allf=t -c:v libx264 -preset ultrafast -b:v 2M -maxrate 2M -bufsize 1M -g 25 "
                         "-pix_fmt yuv420p -c:a aac -shortest ";
  const std::string flv = uratest::make_media(dirs.path(), "six.flv", av + "-flvflags add_keyframe_index");
  // The MP4 has its index first, as streamed MP4s do.
  const std::string mp4 = uratest::make_media(dirs.path(), "six.mp4", av + "-movflags +faststart");
  for (const std::string& clip : {flv, mp4}) {
    SCOPED_TRACE(clip);
    {
      std::lock_guard<std::mutex> lock(tm.mu);
      // Otherwise the second clip could pass on the report of the first.
      tm.report.clear();
    }
    serve(clip);
    // The first half, and the end where the demuxers look for the length.
    tm.available = tm.data.size() / 2;
    tm.tail = 200000;
    // An eighth of the real rate: the first buffering wants little.
    tm.bitrate = static_cast<uint32_t>(tm.data.size() * 8 / 6 / 8);
    load_and_play(clip);
    // The second buffering is a stall; then the rest of the file comes.
    EXPECT_TRUE(wait_for([] {
      int buffering = 0;
      for (int st : uratest::recorder().states()) buffering += st == URA_STATE_BUFFERING;
      return buffering >= 2;
    }, 30000));
    // Raised only after the second buffering, or the play could reach the end without a stall.
    tm.available = tm.data.size();
    const std::vector<uint32_t> words = play_to_end_and_close();
    EXPECT_GE(words[7], 1u);        // stalls after the start of play
    EXPECT_GE(words[8], words[9]);  // their total is at least the longest
    uint32_t by_gap = 0;
    for (int i = 11; i <= 16; ++i) by_gap += words[i];
    EXPECT_LE(by_gap, words[7]);
    EXPECT_EQ(0u, words[17]);
  }
}

// An FLV moves by its key-frame index: the reader is asked for the indexed
// position of the target, and the play goes on from there.
TEST_F(NetDownloadPlay, FlvSeeksByItsKeyFrameIndex) {
  const std::string clip = uratest::make_flv(dirs.path());
  serve(clip);
  tm.available = tm.data.size();
  load_and_play(clip);
  ASSERT_TRUE(wait_for([] { return position() >= 1; }, 20000));
  uint32_t indexed = 0;
  // The index is asked in milliseconds and the seek below in seconds, so both mean the same
  // target.
  ASSERT_TRUE(flv_index_seek_position(3000, &indexed));
  ASSERT_GT(indexed, 0u);
  ASSERT_EQ(0, ura_seek(3));
  // A granted read at exactly this offset shows that the reader was moved there and did not just
  // read on.
  EXPECT_TRUE(wait_for([&] { return granted_read_at(indexed); }, 20000));
  EXPECT_TRUE(wait_for([] { return position() >= 3; }, 20000));
  const std::vector<uint32_t> words = play_to_end_and_close();
  EXPECT_EQ(1u, words[3]);  // one seek
}

// The play window asks for the downloaded key time on a timer, so the
// question also comes while the decoder thread reads the stream's index.
TEST_F(NetDownloadPlay, KeyTimesAskedWhileTheIndexIsRead) {
  const std::string clip = uratest::make_flv(dirs.path());
  serve(clip);
  tm.available = tm.data.size();
  // load_and_play would wait for the prepared state; here the load stands alone, so that the
  // questions below fall into that time.
  uratest::record_everything();
  ASSERT_EQ(0, ura_load(("http://media.test/" + clip.substr(clip.rfind('/') + 1)).c_str()));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ura_g().state.load() != URA_STATE_PREPARED && std::chrono::steady_clock::now() < until) {
    int64_t seconds = -1;
    ura_get_downloaded_keytimes_by_sec(&seconds);
    EXPECT_GE(seconds, 0);
  }
  // No ASSERT before the close: the fixture joins the decoder thread.
  EXPECT_TRUE(uratest::wait_state(URA_STATE_PREPARED));
  uint32_t indexed = 0;
  // Asked before the close, which empties the index again.
  EXPECT_TRUE(flv_index_seek_position(3000, &indexed));
  ura_close();
  EXPECT_TRUE(uratest::wait_state(URA_STATE_IDLE));
  EXPECT_EQ(0u, flv_index_count());  // cleared with its media
}

// A network MP4 has no key-frame index: the seek is taken but decoding goes
// on where it was, so the play position falls back below the target.
TEST_F(NetDownloadPlay, NetworkMp4CannotSeek) {
  // Six seconds, so that the target 5 lies inside the clip and the missing jump is not due to its
  // length.
  const std::string clip = uratest::make_mp4(dirs.path(), 6);
  serve(clip);
  tm.available = tm.data.size();
  load_and_play(clip);
  ASSERT_TRUE(wait_for([] { return position() >= 1; }, 20000));
  ASSERT_EQ(0, ura_seek(5));
  // At least 1 leaves out an unanswered position, and below 4 cannot be met by a play that jumped
  // to 5.
  EXPECT_TRUE(wait_for([] { return position() >= 1 && position() < 4; }, 20000));
  play_to_end_and_close();
}

}  // namespace
