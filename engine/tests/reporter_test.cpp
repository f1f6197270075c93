// The reporter's devices, report timer and the user-action file, on a running
// frame with the manual clock, against the stand-in report endpoints.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/reporter/reporter.h"
#include "engine/reporter/reporter_file.h"
#include "engine/socket_proxy/socket_proxy.h"
#include "engine/tests/engine_fixture.h"
#include "engine/tests/res_query_hub.h"
#include "runtime/asyn_frame/asyn_frame.h"
#include "runtime/common/clock.h"
#include "runtime/common/settings.h"
#include "runtime/interface/network.h"
#include "testing/support/runtime_fixture.h"
#include "testing/support/servers.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace reporter_test {

using enginetest::on_frame;
using hubtest::Fields;

constexpr const char* kPeerId = "0123456789AB003V";

uint64_t file_size(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

uint64_t u64_at(const std::string& bytes, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | uint8_t(bytes[at + size_t(i)]);
  return v;
}

uint32_t u32_at(const std::string& bytes, size_t at) { return uint32_t(u64_at(bytes + std::string(4, '\0'), at)); }

class ActionFile : public kxtest::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    ASSERT_EQ(0, settings_initialize());
    ASSERT_EQ(0, reporter_init(dir_.path().c_str(), uint32_t(dir_.path().size())));
  }
  void TearDown() override {
    reporter_init("", 0);
    settings_uninitialize();
    RuntimeTest::TearDown();
  }
  std::string path() { return dir_.path() + "/uac"; }
  std::string bytes() { return kxtest::read_file(path()); }
  // The records as the stand-in's independent reader sees them.
  std::vector<std::string> python_records() {
    const std::string out = kxtest::run_command("/usr/bin/python3 " + kxtest::servers_dir() +
                                                "/report_server.py read-uac " + path());
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < out.size()) {
      size_t end = out.find('\n', at);
      if (end == std::string::npos) end = out.size();
      lines.push_back(out.substr(at, end - at));
      at = end + 1;
    }
    return lines;
  }
  kxtest::TempDir dir_;
};

TEST_F(ActionFile, FirstRecordMakesTheHeaderThenRecordsFollowBackToBack) {
  EXPECT_EQ(0u, file_size(path()));
  ASSERT_EQ(0, reporter_mobile_user_action_to_file(0, 2, nullptr, 0));
  std::string b = bytes();
  // Header {16, 0}, then u32 1, u32 0, L, 9101, "1.8.0.0", 16 zero id bytes,
  // time, type, category, empty data: 63 bytes with L = 51.
  ASSERT_EQ(16u + 63u, b.size());
  EXPECT_EQ(16u, u64_at(b, 0));
  EXPECT_EQ(0u, u64_at(b, 8));
  EXPECT_EQ(1u, u32_at(b, 16));
  EXPECT_EQ(0u, u32_at(b, 20));
  EXPECT_EQ(51u, u32_at(b, 24));
  EXPECT_EQ(9101u, u32_at(b, 28));
  EXPECT_EQ(7u, u32_at(b, 32));
  EXPECT_EQ("1.8.0.0", b.substr(36, 7));
  EXPECT_EQ(16u, u32_at(b, 43));
  EXPECT_EQ(std::string(16, '\0'), b.substr(47, 16));
  EXPECT_EQ(2u, u32_at(b, 67));  // type
  EXPECT_EQ(0u, u32_at(b, 71));  // category
  EXPECT_EQ(0u, u32_at(b, 75));  // no data
  ASSERT_EQ(0, reporter_mobile_user_action_to_file(201, 1, "0123456789abcdef", 16));
  const std::vector<std::string> seen = python_records();
  ASSERT_EQ(3u, seen.size());
  EXPECT_EQ(0u, seen[0].find("header offset=16 end=0 size=158"));
  EXPECT_EQ(0u, seen[1].find("record offset=16 type=2 category=0"));
  EXPECT_EQ(0u, seen[2].find("record offset=79 type=1 category=201"));
  EXPECT_NE(std::string::npos, seen[2].find("data=30313233343536373839616263646566"));
  char name[300];
  ASSERT_EQ(0, get_action_filename(name));
  EXPECT_EQ(path(), name);
  EXPECT_EQ(-1, get_action_filename(nullptr));
}

TEST_F(ActionFile, RefusalsLeaveTheFileAsItWas) {
  ASSERT_EQ(0, reporter_mobile_user_action_to_file(0, 2, nullptr, 0));
  const std::string before = bytes();
  // 56 + 7 + data: 437 bytes of data make 500, the most a batch can carry.
  std::string data(437, 'd');
  EXPECT_EQ(-1, reporter_mobile_user_action_to_file(1, 1, (data + "x").data(), uint32_t(data.size() + 1)));
  EXPECT_EQ(-1, reporter_mobile_user_action_to_file(1, 1, nullptr, 4));
  EXPECT_EQ(before, bytes());
  EXPECT_EQ(0, reporter_mobile_user_action_to_file(1, 1, data.data(), uint32_t(data.size())));
  EXPECT_EQ(before.size() + 500, bytes().size());
  // A full file takes nothing more.
  ASSERT_EQ(0, ::truncate(path().c_str(), 1024000));
  EXPECT_EQ(UAC_ERR_FULL, reporter_mobile_user_action_to_file(1, 1, nullptr, 0));
  EXPECT_EQ(1024000u, file_size(path()));
  ASSERT_EQ(0, ::truncate(path().c_str(), 1023999));
  EXPECT_EQ(0, reporter_mobile_user_action_to_file(1, 1, nullptr, 0));
  // Directories longer than 236 characters are refused.
  const std::string long_dir(237, 'a');
  EXPECT_EQ(-1, reporter_init(long_dir.c_str(), uint32_t(long_dir.size())));
}

TEST_F(ActionFile, InstallStartAndExitRecords) {
  struct Case {
    bool file_before;
    int32_t flag;
    std::vector<std::string> types;  // category 0 records written
  };
  const Case cases[] = {
      {false, 0, {"type=1", "type=2"}},
      {true, 0, {"type=2"}},
      {true, 1, {"type=1", "type=2"}},
  };
  for (const Case& c : cases) {
    ::unlink(path().c_str());
    if (c.file_before) {
      ASSERT_EQ(0, reporter_mobile_user_action_to_file(5, 5, nullptr, 0));
    }
    ASSERT_EQ(0, reporter_new_install(c.flag));
    std::vector<std::string> got;
    for (const std::string& line : python_records())
      if (line.find("category=0 ") != std::string::npos)
        got.push_back(line.substr(line.find("type="), 6));
    EXPECT_EQ(c.types, got) << "file before " << c.file_before << " flag " << c.flag;
  }
  ASSERT_EQ(0, reporter_uninit());
  EXPECT_NE(std::string::npos, python_records().back().find("type=3 category=0"));
}

// The stand-in endpoints and a frame running the socket proxy and the
// reporter, on the manual clock.
class ReporterDevices : public kxtest::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    ASSERT_EQ(0, settings_initialize());
    kx_clock_use_manual(1000000);
    set_critical_error(0);
    settings_set_str_item("system.peerid", kPeerId);
    settings_set_str_item("system.local_ip", "127.0.0.1");
    // Offline, the report timer sends nothing of its own; the tests of the
    // timer go online.
    ASSERT_EQ(0, reporter_init(dir_.path().c_str(), uint32_t(dir_.path().size())));
  }
  void TearDown() override {
    stop_engine();
    server_.stop();
    kx_uninit_network();
    reporter_init("", 0);
    settings_uninitialize();
    set_critical_error(0);
    RuntimeTest::TearDown();
  }
  void start_server(const std::string& script = "{}") {
    ASSERT_TRUE(kxtest::write_file(dir_.file("script.json"), script));
    std::string error;
    ASSERT_TRUE(server_.start("report_server.py",
                              {"--script", dir_.file("script.json"), "--log", dir_.file("log.txt"), "--time-limit",
                               "120"},
                              &error))
        << error;
    const char* hosts[] = {"reporter_setting.shub_addr", "reporter_setting.stat_hub_addr",
                           "reporter_setting.emb_hub_report_host"};
    const char* ports[] = {"reporter_setting.shub_port", "reporter_setting.stat_hub_port",
                           "reporter_setting.emb_hub_report_port"};
    for (int i = 0; i < 3; ++i) {
      settings_set_str_item(hosts[i], "127.0.0.1");
      settings_set_int_item(ports[i], server_.port(size_t(i)));
    }
  }
  void start_engine() {
    ASSERT_EQ(0, start_asyn_frame(
                     [](void*) {
                       int rc = init_socket_proxy_module();
                       if (rc == 0) rc = init_reporter_module();
                       return rc;
                     },
                     nullptr,
                     [](void*) {
                       uninit_reporter_module();
                       return uninit_socket_proxy_module();
                     },
                     nullptr));
    running_ = true;
  }
  void stop_engine() {
    if (!running_) return;
    stop_asyn_frame();
    running_ = false;
  }
  void advance(uint64_t ms) {
    kx_clock_advance(ms);
    ASSERT_TRUE(on_frame([] {}));
  }
  std::vector<Fields> reports(const std::string& endpoint = "") {
    std::vector<Fields> out;
    for (Fields& f : hubtest::log_blocks(kxtest::read_file(dir_.file("log.txt"))))
      if (endpoint.empty() || f["endpoint"] == endpoint) out.push_back(f);
    return out;
  }
  bool wait_reports(size_t n, const std::string& endpoint = "") {
    return kxtest::wait_until([&] { return reports(endpoint).size() >= n; });
  }
  // Every device idle: nothing current, queued or waiting for a retry.
  bool idle() {
    bool yes = false;
    EXPECT_TRUE(on_frame([&] {
      yes = reporter_live_cmd_count() == 0;
      for (int t : {REPORTER_SHUB, REPORTER_STAT_HUB, REPORTER_EMB_HUB}) {
        reporter_device* d = reporter_get_device(t);
        yes = yes && !d->_cur_cmd && list_size(&d->_cmd_list) == 0 && !d->_retry_timer_armed;
      }
    }));
    return yes;
  }
  bool wait_idle() {
    return kxtest::wait_until([&] { return idle(); });
  }
  bool retry_armed(int type) {
    bool armed = false;
    EXPECT_TRUE(on_frame([&] { armed = reporter_get_device(type)->_retry_timer_armed; }));
    return armed;
  }
  void send_mobile() {
    ASSERT_TRUE(on_frame([] { EXPECT_EQ(0, reporter_mobile_network()); }));
  }
  std::string uac() { return dir_.path() + "/uac"; }
  bool wait_ticks(uint32_t n) {
    return kxtest::wait_until([&] {
      uint32_t ticks = 0;
      EXPECT_TRUE(on_frame([&] { ticks = reporter_tick_count(); }));
      return ticks >= n;
    });
  }
  void go_online() {
    kx_init_network(0, nullptr);
    kx_check_net_connection_result();
  }

  kxtest::TempDir dir_;
  kxtest::StandIn server_;
  bool running_ = false;
};

TEST_F(ReporterDevices, AnswersDecideBetweenDoneRetryAndDrop) {
  struct Case {
    const char* fault;
    size_t attempts;  // requests the endpoint sees
  };
  // Two attempts at most, 5 s apart, for a failed exchange; an unknown id
  // ends the report at once; a longer answer uses the announced bytes.
  const Case cases[] = {
      {"none", 1}, {"longer", 1}, {"unknown_id", 1}, {"id:3010", 1},
      {"not200", 2}, {"oversize", 2}, {"close_early", 2},
  };
  // Each failing case fails both of its attempts.
  std::string faults;
  for (const Case& c : cases)
    for (size_t i = 0; i < c.attempts; ++i) faults += std::string(faults.empty() ? "" : ",") + "\"" + c.fault + "\"";
  start_server("{\"faults\":{\"emb\":[" + faults + "]}}");
  start_engine();
  size_t seen = 0;
  for (const Case& c : cases) {
    send_mobile();
    ASSERT_TRUE(wait_reports(seen + 1, "emb")) << c.fault;
    if (c.attempts == 2) {
      ASSERT_TRUE(kxtest::wait_until([&] { return retry_armed(REPORTER_EMB_HUB); })) << c.fault;
      advance(REPORTER_RETRY_MS - 1);
      EXPECT_EQ(seen + 1, reports("emb").size()) << c.fault;
      advance(1);
      ASSERT_TRUE(wait_reports(seen + 2, "emb")) << c.fault;
    }
    ASSERT_TRUE(wait_idle()) << c.fault;
    seen += c.attempts;
    EXPECT_EQ(seen, reports("emb").size()) << c.fault;
    EXPECT_EQ(c.fault, reports("emb").back()["fault"]);
  }
}

TEST_F(ReporterDevices, SilentEndpointCountsAsAFailedAttempt) {
  start_server(R"({"faults":{"emb":["silent"]}})");
  start_engine();
  send_mobile();
  ASSERT_TRUE(wait_reports(1, "emb"));
  // Given up within 50 s, then tried once more 5 s later.
  advance(50000);
  ASSERT_TRUE(on_frame([] {}));
  advance(1000);
  ASSERT_TRUE(kxtest::wait_until([&] { return retry_armed(REPORTER_EMB_HUB); }));
  advance(REPORTER_RETRY_MS);
  ASSERT_TRUE(wait_reports(2, "emb"));
  EXPECT_TRUE(wait_idle());
}

TEST_F(ReporterDevices, QueueBehindASilentEndpointDropsItsOldestAndStopFreesAll) {
  start_server(R"({"faults":{"emb":["silent"]}})");
  start_engine();
  send_mobile();
  ASSERT_TRUE(wait_reports(1, "emb"));
  ASSERT_TRUE(on_frame([] {
    for (int i = 0; i < 70; ++i) EXPECT_EQ(0, reporter_mobile_network());
    EXPECT_EQ(REPORTER_MAX_QUEUED, list_size(&reporter_get_device(REPORTER_EMB_HUB)->_cmd_list));
    EXPECT_EQ(REPORTER_MAX_QUEUED + 1, reporter_live_cmd_count());
  }));
  stop_engine();
  EXPECT_EQ(0u, reporter_live_cmd_count());
}

TEST_F(ReporterDevices, CommonBatchIsGzippedOnlyWhenThatIsShorter) {
  start_server();
  start_engine();
  send_mobile();
  ASSERT_TRUE(wait_reports(1, "emb"));
  Fields mobile = reports("emb")[0];
  EXPECT_EQ("0", mobile["compressed"]);  // a short item grows under gzip
  EXPECT_EQ("1", mobile["length_ok"]);
  EXPECT_EQ("9103", mobile["item0.cmd"]);
  EXPECT_EQ(kPeerId, mobile["item0.peerid"]);
  EXPECT_EQ("1", mobile["content_length_ok"]);
  EXPECT_EQ("POST http://127.0.0.1:" + std::to_string(server_.port(2)) + "/ HTTP/1.1", mobile["request_line"]);
  // Eight alike records (as many as 512 bytes hold) shrink: one compressed
  // item holds them all.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(0, reporter_mobile_user_action_to_file(1, 1, nullptr, 0));
  ASSERT_TRUE(on_frame([] { EXPECT_EQ(0, reporter_from_file()); }));
  ASSERT_TRUE(wait_reports(2, "emb"));
  Fields batch = reports("emb")[1];
  EXPECT_EQ("1", batch["compressed"]);
  EXPECT_EQ("1", batch["count"]);
  EXPECT_EQ("1", batch["length_ok"]);
  EXPECT_EQ("8", batch["items"]);
  EXPECT_EQ(kPeerId, batch["item7.peerid"]);
}

TEST_F(ReporterDevices, TimerTicksEveryTwoSecondsOfflineAndAnIntervalAnswerPacesIt) {
  start_server(R"({"faults":{"emb":["interval:50"]}})");
  start_engine();
  advance(REPORTER_FIRST_TICK_MS);
  for (int i = 0; i < 3; ++i) advance(REPORTER_OFFLINE_TICK_MS);
  uint32_t ticks = 99;
  ASSERT_TRUE(on_frame([&] { ticks = reporter_tick_count(); }));
  EXPECT_EQ(0u, ticks);
  EXPECT_TRUE(reports().empty());
  // Online: the next 2-second tick sends the mobile report.
  go_online();
  advance(REPORTER_OFFLINE_TICK_MS);
  ASSERT_TRUE(wait_reports(1, "emb"));
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(50u, reporter_get_interval());
  // The answer 4102 restarted the timer at 50 x 100 ms.
  advance(4999);
  ASSERT_TRUE(on_frame([&] { ticks = reporter_tick_count(); }));
  EXPECT_EQ(1u, ticks);
  advance(1);
  ASSERT_TRUE(wait_ticks(2));
  // Ticks 2 to 10 send no mobile report; tick 11 does. Each tick re-arms
  // the timer from its own run, so the clock moves on once it has run.
  for (uint32_t n = 3; n <= 11; ++n) {
    EXPECT_EQ(1u, reports("emb").size());
    advance(5000);
    ASSERT_TRUE(wait_ticks(n));
  }
  ASSERT_TRUE(wait_reports(2, "emb"));
  EXPECT_TRUE(wait_idle());
  EXPECT_EQ(2u, reports("emb").size());
}

TEST_F(ReporterDevices, UnsetEndpointSendsNothingAndKeepsTheActions) {
  start_engine();  // no endpoint settings
  ASSERT_EQ(0, reporter_mobile_user_action_to_file(0, 2, nullptr, 0));
  const std::string before = kxtest::read_file(uac());
  advance(REPORTER_FIRST_TICK_MS);
  ASSERT_TRUE(on_frame([] {
    EXPECT_EQ(0, reporter_from_file());
    reporter_device* d = reporter_get_device(REPORTER_EMB_HUB);
    EXPECT_EQ(nullptr, d->_cur_cmd);
    EXPECT_EQ(-1, d->_socket);
  }));
  EXPECT_EQ(0u, reporter_live_cmd_count());
  EXPECT_EQ(before, kxtest::read_file(uac()));
}

// A batch ends at 10 records or 512 bytes; records of 55 bytes or more (the
// least a record of "1.8.0.0" takes as an item) fill 512 bytes at eight.
TEST_F(ReporterDevices, TwentyFiveRecordsGoInBatchesUntilTheFileIsReset) {
  start_server();
  start_engine();
  for (int i = 0; i < 25; ++i) {
    const std::string data = "r" + std::to_string(i);
    ASSERT_EQ(0, reporter_mobile_user_action_to_file(7, i, data.data(), uint32_t(data.size())));
  }
  ASSERT_TRUE(on_frame([] { EXPECT_EQ(0, reporter_from_file()); }));
  ASSERT_TRUE(wait_reports(4, "emb"));
  ASSERT_TRUE(wait_idle());
  std::vector<Fields> got = reports("emb");
  ASSERT_EQ(4u, got.size());
  const char* counts[] = {"8", "8", "8", "1"};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(counts[i], got[i]["items"]) << i;
  EXPECT_EQ("0", got[0]["item0.type"]);
  EXPECT_EQ("r0", hubtest::from_hex(got[0]["item0.data"]));
  EXPECT_EQ("24", got[3]["item0.type"]);
  EXPECT_EQ(kPeerId, got[3]["item0.peerid"]);
  const std::string b = kxtest::read_file(uac());
  ASSERT_EQ(16u, b.size());
  EXPECT_EQ(16u, u64_at(b, 0));
  EXPECT_EQ(0u, u64_at(b, 8));
}

TEST_F(ReporterDevices, MalformedRecordResetsTheFileButTheRecordsBeforeItGo) {
  start_server();
  start_engine();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(0, reporter_mobile_user_action_to_file(7, i, nullptr, 0));
  // A fourth record whose length runs past the end of the file.
  std::string b = kxtest::read_file(uac());
  std::string bad(16, '\0');
  bad[0] = 1;
  bad[8] = char(0xF0);
  ASSERT_TRUE(kxtest::write_file(uac(), b + bad));
  ASSERT_TRUE(on_frame([] { EXPECT_EQ(0, reporter_from_file()); }));
  ASSERT_TRUE(wait_reports(1, "emb"));
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ("3", reports("emb")[0]["items"]);
  EXPECT_EQ(1u, reports("emb").size());
  b = kxtest::read_file(uac());
  ASSERT_EQ(16u, b.size());
  EXPECT_EQ(16u, u64_at(b, 0));
}

TEST_F(ReporterDevices, BatchThatFailsIsSentAgainLater) {
  start_server(R"({"faults":{"emb":["not200","not200"]}})");
  start_engine();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(0, reporter_mobile_user_action_to_file(7, i, nullptr, 0));
  ASSERT_TRUE(on_frame([] { EXPECT_EQ(0, reporter_from_file()); }));
  ASSERT_TRUE(wait_reports(1, "emb"));
  // While the batch is on its way (waiting for its retry) a tick sends no
  // second copy of it.
  ASSERT_TRUE(kxtest::wait_until([&] { return retry_armed(REPORTER_EMB_HUB); }));
  ASSERT_TRUE(on_frame([] { EXPECT_EQ(0, reporter_from_file()); }));
  advance(REPORTER_RETRY_MS);
  ASSERT_TRUE(wait_reports(2, "emb"));
  ASSERT_TRUE(wait_idle());
  // Given up: the records are still in the file and go at the next upload.
  EXPECT_EQ(16u + 3 * 63u, file_size(uac()));
  ASSERT_TRUE(on_frame([] { EXPECT_EQ(0, reporter_from_file()); }));
  ASSERT_TRUE(wait_reports(3, "emb"));
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ("3", reports("emb")[2]["items"]);
  EXPECT_EQ(16u, file_size(uac()));
}

TEST_F(ReporterDevices, FourThreadsAppendWhileTheEngineUploads) {
  // The clock stands still (no time-out can make a batch go twice); the
  // uploads are started on the frame thread while the threads append, and
  // each acknowledgement starts the next batch.
  start_server();
  start_engine();
  constexpr int kThreads = 4;
  constexpr int kEach = 1000;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kEach; ++i) {
        const std::string data = std::to_string(t) + ":" + std::to_string(i);
        if (reporter_mobile_user_action_to_file(9, t, data.data(), uint32_t(data.size())) != 0) ++failures;
      }
    });
  }
  std::atomic<bool> appending{true};
  std::thread uploader([&] {
    while (appending.load()) {
      EXPECT_TRUE(on_frame([] { reporter_from_file(); }));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (std::thread& th : threads) th.join();
  appending = false;
  uploader.join();
  EXPECT_EQ(0, failures.load());
  ASSERT_TRUE(kxtest::wait_until(
      [&] {
        EXPECT_TRUE(on_frame([] { reporter_from_file(); }));
        return file_size(uac()) == 16 && idle();
      },
      std::chrono::seconds(60), std::chrono::milliseconds(5)));
  std::map<std::string, int> seen;
  for (Fields& f : reports("emb")) {
    const int items = f.count("items") ? std::stoi(f["items"]) : 0;
    for (int i = 0; i < items; ++i) {
      const std::string p = "item" + std::to_string(i) + ".";
      if (f[p + "cmd"] != "9101") continue;
      EXPECT_EQ("1", f[p + "parsed"]);
      EXPECT_EQ(kPeerId, f[p + "peerid"]);
      ++seen[f[p + "type"] + "/" + hubtest::from_hex(f[p + "data"])];
    }
  }
  ASSERT_EQ(size_t(kThreads * kEach), seen.size());
  for (const auto& [key, count] : seen) EXPECT_EQ(1, count) << key;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(1, seen[std::to_string(t) + "/" + std::to_string(t) + ":0"]);
    EXPECT_EQ(1, seen[std::to_string(t) + "/" + std::to_string(t) + ":" + std::to_string(kEach - 1)]);
  }
}

}  // namespace
