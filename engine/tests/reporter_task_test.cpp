// Reports of whole tasks: a real engine downloads from nginx (or fails to),
// and the stop sends its reports to the stand-in endpoints, which check
// every length field against their own reading of the fields.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/build/ev_api.h"
#include "engine/data_pipe/resource.h"
#include "engine/p2sp_download/p2sp_task.h"
#include "engine/reporter/reporter.h"
#include "engine/reporter/reporter_file.h"
#include "engine/task_manager/task_manager.h"
#include "engine/tests/on_engine.h"
#include "engine/tests/res_query_hub.h"
#include "runtime/asyn_frame/asyn_frame.h"
#include "runtime/common/identity.h"
#include "runtime/common/mempool.h"
#include "runtime/common/settings.h"
#include "runtime/interface/network.h"
#include "testing/support/command.h"
#include "testing/support/free_port.h"
#include "testing/support/servers.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace reporter_task_test {

using hubtest::Fields;
using kxtest::wait_until;

constexpr const char* kPeerId = "FEDCBA987654003V";

using enginetest::on_engine;

class TaskReports : public ::testing::Test {
 protected:
  void SetUp() override {
    // The runtime and its settings first, so the engine starts with them.
    ASSERT_EQ(0, ev_os_init(nullptr));
    ASSERT_EQ(0, settings_initialize());
    kx_init_network(0, nullptr);
    kx_check_net_connection_result();
    settings_set_str_item("system.peerid", kPeerId);
    settings_set_str_item("system.local_ip", "127.0.0.1");
    std::string error;
    ASSERT_TRUE(server_.start("report_server.py", {"--log", dir_.file("log.txt"), "--time-limit", "120"}, &error))
        << error;
    const char* hosts[] = {"reporter_setting.shub_addr", "reporter_setting.stat_hub_addr",
                           "reporter_setting.emb_hub_report_host"};
    const char* ports[] = {"reporter_setting.shub_port", "reporter_setting.stat_hub_port",
                           "reporter_setting.emb_hub_report_port"};
    for (int i = 0; i < 3; ++i) {
      settings_set_str_item(hosts[i], "127.0.0.1");
      settings_set_int_item(ports[i], server_.port(size_t(i)));
    }
    std::mt19937 gen(7);
    std::string big(300000, '\0');
    for (char& c : big) c = char(gen());
    ASSERT_TRUE(kxtest::write_file(web_.file("big.bin"), big));
  }
  void TearDown() override {
    if (ev_check_running()) {
      EXPECT_EQ(0, ev_uninit());
    }
    server_.stop();
    nginx_.stop();
    kx_uninit_network();
    settings_uninitialize();
    ev_os_uninit();
  }
  void start() {
    std::string error;
    ASSERT_TRUE(nginx_.start(kxtest::NginxOptions{web_.path(), "", "", 1000}, &error)) << error;
    tm_use_peer_ports(0, 0);  // no fixed port in tests
    ASSERT_EQ(0, ev_init(nullptr));
  }
  uint32_t create(const std::string& url, const std::string& name) {
    uint32_t id = 0;
    const std::string ref = "http://user:secret@referrer.example/page";
    EXPECT_EQ(0, ev_create_new_task_by_url(url.data(), uint32_t(url.size()), ref.data(), uint32_t(ref.size()),
                                           nullptr, 0, dir_.path().data(), uint32_t(dir_.path().size()),
                                           name.data(), uint32_t(name.size()), &id));
    return id;
  }
  std::string url(const std::string& f) { return "http://127.0.0.1:" + std::to_string(nginx_.port()) + "/" + f; }
  uint32_t wait_end(uint32_t id) {
    uint32_t state = 0;
    EXPECT_TRUE(wait_until(
        [&] {
          ev_task_info i{};
          if (ev_get_task_info(id, &i) == 0) state = i.state;
          return state == 3 || state == 4;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(20)));
    return state;
  }
  // The task ran for `seconds` by its own clock.
  void set_run_time(uint32_t id, uint32_t seconds) {
    on_engine([&] {
      p2sp_task* t = nullptr;
      ASSERT_EQ(0, tm_get_task_by_id(id, &t));
      t->_start_time = t->_last_update_time - seconds;
    });
  }
  std::vector<Fields> reports(const std::string& endpoint, const std::string& cmd) {
    std::vector<Fields> out;
    for (Fields& f : hubtest::log_blocks(kxtest::read_file(dir_.file("log.txt")))) {
      const std::string c = endpoint == "emb" ? f["item0.cmd"] : f["cmd"];
      if (f["endpoint"] == endpoint && c == cmd) out.push_back(f);
    }
    return out;
  }
  bool wait_report(const std::string& endpoint, const std::string& cmd, size_t n = 1) {
    return wait_until([&] { return reports(endpoint, cmd).size() >= n; });
  }
  bool devices_idle() {
    bool idle = false;
    on_engine([&] {
      idle = true;
      for (int t : {REPORTER_SHUB, REPORTER_STAT_HUB, REPORTER_EMB_HUB}) {
        reporter_device* d = reporter_get_device(t);
        idle = idle && !d->_cur_cmd && list_size(&d->_cmd_list) == 0;
      }
    });
    return idle;
  }

  kxtest::TempDir dir_;
  kxtest::TempDir web_;
  kxtest::Nginx nginx_;
  kxtest::StandIn server_;
};

TEST_F(TaskReports, FinishedTaskSendsStatisticsAndInsertReports) {
  start();
  const uint32_t id = create(url("big.bin"), "big.bin");
  ASSERT_EQ(0, ev_start_task(id));
  ASSERT_EQ(3u, wait_end(id));
  set_run_time(id, 3);
  ASSERT_EQ(0, ev_stop_task(id));
  ASSERT_TRUE(wait_report("stat", "3009"));
  ASSERT_TRUE(wait_report("shub", "2005"));
  ASSERT_TRUE(wait_report("emb", "2101"));
  ASSERT_TRUE(wait_report("emb", "5101"));
  Fields stat = reports("stat", "3009")[0];
  EXPECT_EQ("54", stat["hub_version"]);
  EXPECT_EQ("1", stat["parsed"]);
  EXPECT_EQ("278", stat["base"]);
  EXPECT_EQ(kPeerId, stat["peerid"]);
  EXPECT_EQ(url("big.bin"), stat["origin"]);
  // The referrer goes without its user name and password.
  EXPECT_EQ("http://referrer.example/page", stat["referrer"]);
  EXPECT_EQ("300000", stat["size"]);
  EXPECT_EQ("300000", stat["server_bytes"]);
  EXPECT_EQ("3", stat["time"]);
  EXPECT_EQ("11", stat["ended"]);
  EXPECT_EQ("big.bin", stat["name"]);
  EXPECT_EQ("1.8.0.0", stat["version"]);
  EXPECT_EQ("02839354", stat["partner"]);
  EXPECT_EQ("127.0.0.1", stat["ip"]);
  EXPECT_EQ("0x10000000", stat["product"]);
  EXPECT_EQ(40u, stat["cid"].size());
  EXPECT_EQ(40u, stat["gcid"].size());
  Fields insert = reports("shub", "2005")[0];
  EXPECT_EQ("1", insert["parsed"]);
  EXPECT_EQ("82", insert["base"]);
  EXPECT_EQ(stat["cid"], insert["cid"]);
  EXPECT_EQ(stat["gcid"], insert["gcid"]);
  EXPECT_EQ("90", insert["level"]);
  EXPECT_EQ("1", insert["insert"]);
  EXPECT_EQ("40", insert["bcid_bytes"]);  // two blocks of 256 KiB
  Fields common = reports("emb", "2101")[0];
  EXPECT_EQ("1", common["length_ok"]);
  EXPECT_EQ("1", common["item0.parsed"]);
  EXPECT_EQ("76", common["item0.base"]);
  EXPECT_EQ("0", common["item0.kind"]);
  EXPECT_EQ("3", common["item0.time"]);
  EXPECT_EQ("100000", common["item0.speed"]);
  EXPECT_EQ(stat["cid"], common["item0.cid"]);
  EXPECT_EQ("big.bin", common["item0.name"]);
  Fields stop = reports("emb", "5101")[0];
  EXPECT_EQ("1", stop["item0.parsed"]);
  EXPECT_EQ("468", stop["item0.base"]);
  EXPECT_EQ("1", stop["item0.state"]);
  EXPECT_EQ("3", stop["item0.time"]);

  ASSERT_TRUE(wait_until([&] { return devices_idle(); }));

  // A file of 10239 bytes is not inserted, one of 10240 is; a run of 2
  // seconds sends no stop statistics. Nothing queued shows on the device at
  // once, since an idle device sends a new report straight away.
  on_engine([&] {
    p2sp_task* t = nullptr;
    ASSERT_EQ(0, tm_get_task_by_id(id, &t));
    auto busy = [](int type) {
      reporter_device* d = reporter_get_device(type);
      return d->_cur_cmd != nullptr || list_size(&d->_cmd_list) != 0;
    };
    const uint64_t size = t->_data_manager._file._file_size;
    t->_data_manager._file._file_size = 10239;
    EXPECT_EQ(0, reporter_insertsres(t));
    EXPECT_FALSE(busy(REPORTER_SHUB));
    t->_data_manager._file._file_size = 10240;
    EXPECT_EQ(0, reporter_insertsres(t));
    EXPECT_TRUE(busy(REPORTER_SHUB));
    t->_data_manager._file._file_size = size;
    t->_start_time = t->_last_update_time - 2;
    EXPECT_EQ(0, emb_reporter_common_stop_task(t, nullptr));
    EXPECT_FALSE(busy(REPORTER_EMB_HUB));
    // Word 17 of the VOD statistics marks the kind.
    uint32_t words[REPORTER_STOP_TASK_WORDS] = {};
    words[0] = 7;
    words[17] = 1;
    t->_start_time = t->_last_update_time - 3;
    EXPECT_EQ(0, emb_reporter_common_stop_task(t, words));
    EXPECT_TRUE(busy(REPORTER_EMB_HUB));
  });
  ASSERT_TRUE(wait_report("shub", "2005", 2));
  ASSERT_TRUE(wait_report("emb", "5101", 2));
  EXPECT_EQ("10240", reports("shub", "2005")[1]["size"]);
  Fields vod = reports("emb", "5101")[1];
  EXPECT_EQ("8", vod["item0.kind"]);
  EXPECT_EQ("1", vod["item0.flags"]);
  EXPECT_EQ("7,0,0,0,0,0", vod["item0.words0_5"]);
  ASSERT_TRUE(wait_until([&] { return devices_idle(); }));
}

TEST_F(TaskReports, FailedTaskSendsFailureReports) {
  start();
  const int closed = kxtest::free_tcp_port();
  const uint32_t id = create("http://127.0.0.1:" + std::to_string(closed) + "/gone.bin", "gone.bin");
  ASSERT_EQ(0, ev_start_task(id));
  uint32_t origin_error = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        on_engine([&] {
          p2sp_task* t = nullptr;
          if (tm_get_task_by_id(id, &t) == 0 && t->_data_manager._origin_res)
            origin_error = t->_data_manager._origin_res->_error_code;
        });
        return origin_error != 0;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(50)));
  on_engine([&] {
    p2sp_task* t = nullptr;
    ASSERT_EQ(0, tm_get_task_by_id(id, &t));
    t->_connect_manager._idle = 1;
  });
  ASSERT_EQ(4u, wait_end(id));
  set_run_time(id, 3);
  uint32_t failure = 0;
  on_engine([&] {
    p2sp_task* t = nullptr;
    ASSERT_EQ(0, tm_get_task_by_id(id, &t));
    failure = t->_failure_code;
    // The cid of a failed download is not known: the report needs one.
    static const uint8_t kCid[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    dm_set_cid(&t->_data_manager, kCid);
  });
  ASSERT_EQ(0, ev_stop_task(id));
  ASSERT_TRUE(wait_report("stat", "3011"));
  ASSERT_TRUE(wait_report("emb", "2107"));
  Fields fail = reports("stat", "3011")[0];
  EXPECT_EQ("1", fail["parsed"]);
  EXPECT_EQ("93", fail["base"]);
  EXPECT_EQ(std::to_string(failure), fail["failure"]);
  EXPECT_EQ("0102030405060708090a0b0c0d0e0f1011121314", fail["cid"]);
  EXPECT_EQ("1", fail["ended"]);
  Fields common = reports("emb", "2107")[0];
  EXPECT_EQ("1", common["item0.parsed"]);
  EXPECT_EQ("88", common["item0.base"]);
  EXPECT_EQ("127.0.0.1", common["item0.ip"]);
  EXPECT_EQ(std::to_string(failure), common["item0.failure"]);
  EXPECT_EQ(kPeerId, common["item0.peerid"]);
  ASSERT_TRUE(wait_report("emb", "5101"));
  EXPECT_EQ("2", reports("emb", "5101")[0]["item0.state"]);
  ASSERT_TRUE(wait_until([&] { return devices_idle(); }));
  EXPECT_TRUE(reports("stat", "3009").empty());
  EXPECT_TRUE(reports("shub", "2005").empty());
}

}  // namespace

namespace reporter_task_test {

TEST_F(TaskReports, ReporterCallsOfTheEngineApi) {
  const std::string dir = dir_.path();
  EXPECT_EQ(-1, ev_reporter_new_install(0));  // before the engine runs
  ASSERT_EQ(0, reporter_init(dir.c_str(), uint32_t(dir.size())));
  tm_use_peer_ports(0, 0);  // no fixed port in tests
  ASSERT_EQ(0, ev_init(nullptr));
  EXPECT_EQ(EV_INVALID_ARGUMENT, ev_reporter_set_version(nullptr, 1));
  // The version is process-wide: the tests after this one see the engine's own.
  struct Restore {
    ~Restore() { reset_ev_version_for_test(); }
  } restore;
  ASSERT_EQ(0, ev_reporter_set_version("5.2", 7));
  const std::string version = ev_get_version();
  EXPECT_EQ(0u, version.find("1.8.0.0_7_5.2@")) << version;
  EXPECT_LE(version.size(), 63u);
  ASSERT_EQ(0, ev_reporter_new_install(0));
  ASSERT_EQ(0, ev_reporter_mobile_user_action_to_file(201, 1, "abcd", 4));
  ASSERT_EQ(0, reporter_uninit());
  const std::string out = kxtest::run_command("/usr/bin/python3 " + kxtest::servers_dir() +
                                              "/report_server.py read-uac " + dir + "/uac");
  // New install, start, the action and the exit, each in its own record; the
  // records carry the new engine version.
  size_t records = 0;
  for (size_t at = out.find("record "); at != std::string::npos; at = out.find("record ", at + 1)) ++records;
  EXPECT_EQ(4u, records) << out;
  EXPECT_NE(std::string::npos, out.find("type=1 category=0"));
  EXPECT_NE(std::string::npos, out.find("type=2 category=0"));
  EXPECT_NE(std::string::npos, out.find("type=1 category=201 time="));
  EXPECT_NE(std::string::npos, out.find("data=61626364"));
  EXPECT_NE(std::string::npos, out.find("type=3 category=0"));
  EXPECT_EQ(std::string::npos, out.find("bad"));
  const std::string bytes = kxtest::read_file(dir + "/uac");
  EXPECT_NE(std::string::npos, bytes.find("1.8.0.0_7_5.2@"));
  reporter_init("", 0);
}

}  // namespace
