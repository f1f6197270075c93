#pragma once
// The player library on the real task manager and engine: the manager runs on
// a temporary home with the engine's own table, nginx serves clips made by
// the ffmpeg tool on a free loopback port (Range), and the library is started
// with yvp_init. Every task-manager call the library makes reaches the real
// function; a spy in front of a few of them only keeps what they were given.
// The system clock runs; every wait is bounded.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/task_manager/task_manager.h"
#include "engine/reporter/reporter_file.h"
#include "evm/build_em/ev_task_manager.h"
#include "evm/em_asyn_frame/em_asyn_frame.h"
#include "evm/ev_interface/ev_interface.h"
#include "evm/scheduler/scheduler.h"
#include "player/tests/media_fixtures.h"
#include "player/ura/ura_io/evm_calls.h"
#include "player/ura/ura_player/ura_internal.h"
#include "player/ura/ura_player/ura_player.h"
#include "player/yvp/yvp_core.h"
#include "runtime/common/md5.h"
#include "runtime/common/settings.h"
#include "runtime/interface/network.h"
#include "testing/support/command.h"
#include "testing/support/servers.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"
#include "toolkit/ios_interface/paths.h"
#include "toolkit/tests/eui_fixture.h"

namespace realtest {

using namespace std::chrono_literals;

// What went to the task manager through the two spied calls, and their
// results.
struct Spy {
  std::mutex mu;
  std::vector<std::vector<uint8_t>> reports;  // each vod_play_report handed over
  std::vector<int32_t> report_results;
  std::vector<uint32_t> report_tasks;
  std::vector<std::pair<int32_t, int32_t>> actions;
  std::vector<int32_t> action_results;
  std::vector<uint32_t> created;                        // ids of VOD tasks made
  std::vector<int32_t> create_results;
  std::vector<std::pair<uint32_t, int32_t>> resumed;    // (id, result)
};
inline Spy& spy() {
  static Spy s;
  return s;
}
inline int32_t spy_vod_report(uint32_t task_id, vod_play_report* report) {
  std::vector<uint8_t> bytes(72);
  std::memcpy(bytes.data(), report, bytes.size());
  const int32_t rc = evm_vod_report(task_id, report);
  std::lock_guard<std::mutex> lock(spy().mu);
  spy().reports.push_back(bytes);
  spy().report_results.push_back(rc);
  spy().report_tasks.push_back(task_id);
  return rc;
}
inline int32_t spy_action(int32_t type, int32_t value, const void* data, uint32_t length) {
  const int32_t rc = evm_reporter_mobile_user_action_to_file(type, value, data, length);
  std::lock_guard<std::mutex> lock(spy().mu);
  spy().actions.emplace_back(type, value);
  spy().action_results.push_back(rc);
  return rc;
}

inline int spy_engine_action(int32_t category, int32_t type, const void* data, uint32_t length) {
  const int rc = reporter_mobile_user_action_to_file(category, type, data, length);
  std::lock_guard<std::mutex> lock(spy().mu);
  spy().actions.emplace_back(category, type);
  spy().action_results.push_back(rc);
  return rc;
}
// Reads of the stream: (offset, length, result).
struct Read {
  uint64_t offset, length;
  int32_t result;
};
inline std::vector<Read>& reads() {
  static std::vector<Read> r;
  return r;
}
inline int32_t spy_read(uint32_t task_id, uint64_t position, uint64_t length, void* buffer, uint32_t wait_ms) {
  const int32_t rc = evm_read_vod_file(task_id, position, length, buffer, wait_ms);
  std::lock_guard<std::mutex> lock(spy().mu);
  reads().push_back({position, length, rc});
  return rc;
}
inline int32_t spy_create(const evm_vod_task_param* param, uint32_t* task_id) {
  const int32_t rc = evm_create_vod_task(param, task_id);
  std::lock_guard<std::mutex> lock(spy().mu);
  spy().create_results.push_back(rc);
  if (rc == 0) spy().created.push_back(*task_id);
  return rc;
}
inline int32_t spy_resume(uint32_t task_id) {
  const int32_t rc = evm_vod_resume_task(task_id);
  std::lock_guard<std::mutex> lock(spy().mu);
  spy().resumed.emplace_back(task_id, rc);
  return rc;
}

inline std::string hex(const uint8_t* d, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[d[i] >> 4];
    out += digits[d[i] & 15];
  }
  return out;
}

// The pictures handed to the video render callback, as MD5s of the type-3
// frames (framemd5's digests of yuv420p), and the PCM drained.
struct Frames {
  std::mutex mu;
  std::vector<std::string> md5s;
  std::atomic<int64_t> audio_bytes{0};
};
inline Frames& frames() {
  static Frames f;
  return f;
}
inline void take_video(void*) {
  uint8_t* data = nullptr;
  int size = 0;
  ura_get_video_data(&data, &size);
  if (!data || size <= 0) return;
  md5_ctx ctx;
  md5_initialize(&ctx);
  md5_update(&ctx, data, static_cast<uint32_t>(size));
  uint8_t digest[16];
  md5_finish(&ctx, digest);
  std::lock_guard<std::mutex> lock(frames().mu);
  frames().md5s.push_back(hex(digest, 16));
}
inline void take_audio(void*) {
  uint8_t buf[YVP_AUDIO_CHUNK];
  int n = 0;
  do {
    ura_get_audio_data(buf, sizeof buf, &n);
    frames().audio_bytes.fetch_add(n);
  } while (n == static_cast<int>(sizeof buf));
}

// ffmpeg's own decode of a file: the MD5 of each picture as yuv420p, in order.
inline std::vector<std::string> framemd5(const std::string& path) {
  const std::string out = kxtest::run_command("ffmpeg -nostdin -v error -i '" + path +
                                              "' -map 0:v -pix_fmt yuv420p -f framemd5 - 2>/dev/null");
  std::vector<std::string> md5s;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line[0] == '#') continue;
    const size_t comma = line.rfind(',');
    if (comma == std::string::npos) continue;
    size_t b = comma + 1;
    while (b < line.size() && line[b] == ' ') ++b;
    md5s.push_back(line.substr(b));
  }
  return md5s;
}

// Where each shown picture sits in the file's own order; -1 for a picture
// the file does not hold.
inline std::vector<int> positions(const std::vector<std::string>& shown, const std::vector<std::string>& file) {
  std::map<std::string, int> at;
  for (size_t i = 0; i < file.size(); ++i) at.emplace(file[i], static_cast<int>(i));
  std::vector<int> out;
  for (const std::string& m : shown) {
    auto it = at.find(m);
    out.push_back(it == at.end() ? -1 : it->second);
  }
  return out;
}

inline uint32_t u32_at(const std::vector<uint8_t>& b, size_t at) {
  return at + 4 <= b.size() ? uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
                                  uint32_t(b[at + 3]) << 24
                            : 0;
}

// One record of the engine's user-action file.
struct Action {
  uint32_t category = 0;
  uint32_t type = 0;
  std::vector<uint8_t> data;
};

// Reads "<dir>/uac": a 16-byte header, then records {u32 1, u32 0, u32 body
// length, u32 command, u32 n + version, u32 16 + 16 bytes, u32 time, u32 type,
// u32 category, u32 data length, data}.
inline std::vector<Action> read_actions(const std::string& path) {
  const std::string text = kxtest::read_file(path);
  const std::vector<uint8_t> b(text.begin(), text.end());
  std::vector<Action> out;
  size_t at = 16;
  while (at + 16 <= b.size()) {
    const size_t end = at + 12 + u32_at(b, at + 8);
    if (end > b.size()) break;
    size_t p = at + 16;
    p += 4 + u32_at(b, p);   // version
    p += 4 + u32_at(b, p);   // id field
    p += 4;                  // time
    Action a;
    a.type = u32_at(b, p);
    a.category = u32_at(b, p + 4);
    const uint32_t n = u32_at(b, p + 8);
    p += 12;
    if (p + n <= end) a.data.assign(b.begin() + long(p), b.begin() + long(p + n));
    out.push_back(a);
    at = end;
  }
  return out;
}

class RealEngineTest : public kxtest::EuiTest {
 protected:
  void SetUp() override {
    docs_ = dir_.path() + "/docs";
    home_ = dir_.path() + "/home/";
    www_ = dir_.path() + "/www/";
    for (const std::string& d : {docs_, home_, www_}) ::mkdir(d.c_str(), 0755);
    // The toolkit's temporary path lies in this test's own directory.
    ::setenv("KX_DOCUMENTS_DIR", docs_.c_str(), 1);
    kxtest::EuiTest::SetUp();
    ASSERT_EQ(0, init_resource_path());
    kx_uninit_network();
    settings_initialize();
    iev_register_table(iev_engine_table());
    tm_use_peer_ports(0, 0);  // no fixed peer ports in tests
    start_manager();
    ASSERT_TRUE(kxtest::wait_until([] { return em_call([] { return em_network_state(); }) == 2; }));
    {
      Spy& s = spy();
      std::lock_guard<std::mutex> lock(s.mu);
      s.reports.clear();
      s.report_results.clear();
      s.report_tasks.clear();
      s.actions.clear();
      s.action_results.clear();
      s.created.clear();
      s.create_results.clear();
      s.resumed.clear();
      reads().clear();
    }
    {
      std::lock_guard<std::mutex> lock(frames().mu);
      frames().md5s.clear();
      frames().audio_bytes = 0;
    }
    ura_evm_calls calls{};
    calls.vod_report = spy_vod_report;
    calls.reporter_mobile_user_action_to_file = spy_action;
    calls.engine_reporter_mobile_user_action_to_file = spy_engine_action;
    calls.create_vod_task = spy_create;
    calls.vod_resume_task = spy_resume;
    calls.read_vod_file = spy_read;
    ura_set_evm_calls_for_test(&calls);
    ASSERT_EQ(0, yvp_init());
    ASSERT_EQ(URA_STATE_IDLE, ura_g().state.load());
  }
  void TearDown() override {
    close_media();
    ura_clear_all_render_callback_function();
    ura_set_evm_calls_for_test(nullptr);
    evm_uninit();
    iev_register_table(nullptr);
    settings_uninitialize();
    kx_uninit_network();
    nginx_.stop();
    uninit_resource_path();
    kxtest::EuiTest::TearDown();
  }
  // As the application starts it: the store in the home, downloads and the
  // VOD cache in its download directory.
  void start_manager() {
    ASSERT_EQ(0, evm_init(home_.c_str(), static_cast<uint32_t>(home_.size())));
    const std::string download = home_ + "VDDownload/";
    ::mkdir(download.c_str(), 0755);
    ASSERT_EQ(0, evm_set_download_path(download.c_str(), static_cast<uint32_t>(download.size())));
    ASSERT_EQ(0, evm_set_vod_cache_path(download.c_str(), static_cast<uint32_t>(download.size())));
    ASSERT_EQ(0, evm_set_vod_cache_size(1048576));
    ASSERT_EQ(0, evm_init_network(7));
  }
  // Closes whatever media is open and lets the decoder thread end.
  void close_media() {
    ura_globals& g = ura_g();
    const int s = g.state.load();
    if (s != URA_STATE_IDLE && s != URA_STATE_UNINITIALISED) {
      ura_close();
      EXPECT_TRUE(kxtest::wait_until([&] { return g.state.load() == URA_STATE_IDLE; }, 30s));
    }
    if (g.decoder_thread) {
      ura_thread_join(g.decoder_thread, nullptr);
      g.decoder_thread = nullptr;
    }
  }
  // nginx on the document root; `locations` are extra location blocks.
  void start_nginx(const std::string& locations = "") {
    kxtest::NginxOptions o;
    o.root = www_;
    o.locations = locations;
    std::string error;
    ASSERT_TRUE(nginx_.start(o, &error)) << error;
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(nginx_.port()) + path;
  }
  // The task manager's download directory (where local media may be played).
  static std::string download_path() {
    const char* p = evm_get_download_path();
    return p ? p : "";
  }
  std::string uac_path() const { return home_ + "uac"; }

  kxtest::TempDir dir_;
  kxtest::Nginx nginx_;
  std::string docs_, home_, www_;
};

}  // namespace realtest
