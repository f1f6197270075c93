// The account client on the task manager's own calls (settings, peer id and
// small transfers), the manager running on the scripted engine whose HTTP
// requests are made for real on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "evm/build_em/ev_task_manager.h"
#include "evm/em_asyn_frame/em_asyn_frame.h"
#include "evm/scheduler/scheduler.h"
#include "evm/tests/fake_engine.h"
#include "member/src/member_interface.h"
#include "member/src/member_protocal_impl.h"
#include "member/tests/stand_in.h"
#include "runtime/common/settings.h"
#include "runtime/interface/file.h"
#include "runtime/interface/network.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"
#include "toolkit/tests/delegate_fixture.h"

namespace task_manager_test {

// Global because the client takes a plain function pointer, which cannot carry the fixture; SetUp
// empties it for each test.
std::vector<std::pair<int, int>> g_events;
void on_event(int32_t event, int32_t code) { g_events.emplace_back(event, code); }

// Reports 2^30 KB, which is 1 TiB, so the real disk's free space cannot affect a test.
int plenty_of_space(const char*, uint32_t* kb) {
  *kb = 1u << 30;
  return 0;
}

class TaskManagerTest : public kxtest::DelegateTest {
 protected:
  // The order matters: the scripted engine and the settings must be in place before evm_init, and
  // the network is brought up after that. The ASSERT at the end stops a test whose network never
  // reached state 2.
  void SetUp() override {
    DelegateTest::SetUp();
    launch();
    ASSERT_TRUE(launched_);
    settle();
    g_events.clear();
    kx_set_free_disk_source(plenty_of_space);
    kx_uninit_network();
    fake::install();
    fake::engine().live_http = true;
    settings_initialize();
    ASSERT_EQ(evm_init(dir_.path().c_str(), uint32_t(dir_.path().size())), 0);
    ASSERT_EQ(evm_init_network(7), 0);
    // Coming up takes due work on the manager's clock, which moves only when told to; these two
    // passes of a second each carry it to the state checked next.
    pass(1000);
    pass(1000);
    ASSERT_EQ(em_call([] { return em_network_state(); }), 2);
  }
  void TearDown() override {
    // The client goes first because it runs on the task manager. The engine's HTTP requests are
    // then joined before the engine is removed, so none is left using it.
    uninit_member_modular();
    evm_uninit();
    fake::http_join();
    fake::uninstall();
    settings_uninitialize();
    kx_set_free_disk_source(nullptr);
    kx_uninit_network();
    DelegateTest::TearDown();
  }
  // The manager's due work after moving the clock.
  void pass(uint64_t ms) {
    // The clock moves first, so that work falling due within this step is run by this very pass.
    kx_clock_advance(ms);
    em_call([] { return em_run_expiry_pass(); });
  }
  // Two clocks are in play: the limit is real time, while each turn moves the manager's clock 100
  // ms and then lets the loop deliver. The condition is tested first, so one that already holds
  // returns true without moving anything.
  bool pump_until(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + kxtest::kBound;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      pass(100);
      loop().run_once(5);
    }
    return true;
  }
  // Holds the manager's data, the server's script and log, and the client's home. As a fixture
  // member it outlives the StandIn made inside a test.
  kxtest::TempDir dir_;
};

// Runs the whole path: login, user info, avatar download and logout, checked from both the
// client's side and the server's log.
TEST_F(TaskManagerTest, LogsInThroughTheTaskManagersTransfers) {
  const std::string script = dir_.file("script.json");
  ASSERT_TRUE(kxtest::write_file(script, R"({"users": {"alice": "secret"}, "replies": {
      "1": [{"user_id": 42, "avatar_url": "http://127.0.0.1:{port}/42.jpg"}],
      "3": [{"nickname": "Nick", "points": 1234, "level": 7}]}})"));
  member_test::StandIn server(script, dir_.file("log.jsonl"));
  ASSERT_GT(server.port(), 0);
  const std::string port = std::to_string(server.port());
  for (const char* service : {"main", "portal", "vip_main", "vip_portal"}) {
    ASSERT_EQ(evm_settings_set_str_item((std::string("member.") + service + "_server_host").c_str(), "127.0.0.1"), 0);
    ASSERT_EQ(evm_settings_set_str_item((std::string("member.") + service + "_server_port").c_str(), port.c_str()), 0);
  }
  ASSERT_EQ(evm_settings_set_str_item("member.rsa_modulus", member_test::test_modulus().c_str()), 0);

  const std::string home = dir_.file("tmp");
  // Called after the settings are written, because it fills in missing ones with defaults, as the
  // next test shows.
  init_member_modular(on_event, home.c_str(), uint32_t(home.size()), 9, "1.1.1.35");
  ASSERT_EQ(member_login_by_utf8("alice", 5, "secret", 0), 0);
  ASSERT_TRUE(pump_until([] { return g_events.size() >= 2; }));
  // The login's event comes first, then event 2. By that time the picture is on disk, since the
  // checks below read it with no further wait.
  EXPECT_EQ(g_events, (std::vector<std::pair<int, int>>{{0, 0}, {2, 0}}));

  member_info info{};
  ASSERT_EQ(get_member_info(&info), 0);
  EXPECT_STREQ(info.nickname, "Nick");
  EXPECT_EQ(info.points, 1234u);
  // The file name is the last part of the avatar URL, placed directly in the client's home
  // directory.
  EXPECT_EQ(std::string(info.avatar_path), home + "/42.jpg");
  const std::string picture = kxtest::read_file(home + "/42.jpg");
  ASSERT_GT(picture.size(), 2u);
  // A JPEG begins with the byte FF. The cast is needed because plain char may be signed, which
  // would turn it into -1.
  EXPECT_EQ(uint8_t(picture[0]), 0xFF);

  // The peer id the task manager gave is the one the server saw.
  const std::string log = kxtest::read_file(dir_.file("log.jsonl"));
  EXPECT_NE(log.find(std::string("\"peer_id\": \"") + evm_get_peerid() + "\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"digest_ok\": 1"), std::string::npos);

  ASSERT_EQ(member_logout(), 0);
  // The logout event is already there when member_logout returns, with no pumping in between. The
  // request to the server is still to come, so the next step waits for command 9 in the log.
  EXPECT_EQ(g_events.back(), std::make_pair(5, 0));
  ASSERT_TRUE(pump_until([&] { return kxtest::read_file(dir_.file("log.jsonl")).find("\"command\": 9") !=
                                      std::string::npos; }));
}

// Nothing is set beforehand and no server runs. The values read back through the settings calls
// show that init stores its defaults there, and the login is then refused with 1624.
TEST_F(TaskManagerTest, MissingSettingsTakeTheReservedNames) {
  const std::string home = dir_.file("tmp");
  init_member_modular(on_event, home.c_str(), uint32_t(home.size()), 9, "1.1.1.35");
  char value[256] = "";
  ASSERT_EQ(evm_settings_get_str_item("member.main_server_host", value), 0);
  EXPECT_STREQ(value, MEMBER_DEFAULT_MAIN_HOST);
  ASSERT_EQ(evm_settings_get_str_item("member.vip_portal_server_host", value), 0);
  EXPECT_STREQ(value, MEMBER_DEFAULT_PORTAL_HOST);
  int32_t port = 0;
  ASSERT_EQ(evm_settings_get_int_item("member.vip_main_server_port", &port), 0);
  EXPECT_EQ(port, 8001);
  // Without a key no login leaves the process.
  EXPECT_EQ(member_login_by_utf8("alice", 5, "secret", 0), 1624);
}

}  // namespace
