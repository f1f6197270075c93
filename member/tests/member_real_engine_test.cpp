// The account client on the real task manager and engine: its small
// transfers go through the engine's HTTP client to the account stand-in and
// to nginx (the avatar) on loopback. The system clock runs; every wait is
// bounded.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/task_manager/task_manager.h"
#include "evm/build_em/ev_task_manager.h"
#include "evm/em_asyn_frame/em_asyn_frame.h"
#include "evm/ev_interface/ev_interface.h"
#include "evm/scheduler/scheduler.h"
#include "member/src/member_impl.h"
#include "member/src/member_interface.h"
#include "member/src/member_protocal_impl.h"
#include "member/tests/client_fixture.h"
#include "member/tests/stand_in.h"
#include "runtime/common/clock.h"
#include "runtime/common/settings.h"
#include "runtime/interface/network.h"
#include "testing/support/command.h"
#include "testing/support/free_port.h"
#include "testing/support/servers.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"
#include "toolkit/event/event.h"
#include "toolkit/tests/delegate_fixture.h"
#include "toolkit/window/window.h"

namespace member_real_engine_test {

using namespace std::chrono_literals;
using member_test::json_field;
using Events = std::vector<std::pair<int, int>>;

// One list for the whole process, since on_event is a plain function with no test object to write
// to. Each entry is (event, code). The entries outlast a test, so SetUp clears them, and a test
// that waits for a second round of events must clear them itself.
Events& events() {
  static Events e;
  return e;
}
void on_event(int32_t event, int32_t code) { events().emplace_back(event, code); }

// Joins the client, the engine and the servers in one process. A test writes its script and calls
// serve, points the services at the port with set_service, calls init, and then drives everything
// through pump_until. The settings come before init in all the tests.
class MemberRealEngine : public kxtest::DelegateTest {
 protected:
  void SetUp() override {
    DelegateTest::SetUp();
    // The engine's timers and time-outs run on the system clock here.
    kx_clock_use_system();
    // A failed ASSERT here makes gtest skip the test body, but TearDown still runs.
    launch();
    ASSERT_TRUE(launched_);
    settle();
    // Cleared after settle, so that an event still queued from an earlier test is delivered first
    // and then dropped.
    events().clear();
    // Both paths keep their trailing slash because the tests append bare file names, as in home_ +
    // "42.jpg".
    home_ = dir_.path() + "/home/";
    www_ = dir_.path() + "/www/";
    for (const std::string& d : {home_, www_}) ::mkdir(d.c_str(), 0755);
    kx_uninit_network();
    settings_initialize();
    // Registered before evm_init brings the engine up. TearDown takes it away again after
    // evm_uninit.
    iev_register_table(iev_engine_table());
    tm_use_peer_ports(0, 0);  // no fixed peer ports in tests
    ASSERT_EQ(0, evm_init(home_.c_str(), static_cast<uint32_t>(home_.size())));
    ASSERT_EQ(0, evm_init_network(7));
    // evm_init_network returning 0 is not enough to go on: the network state has to reach 2 before
    // a test sends anything.
    ASSERT_TRUE(kxtest::wait_until([] { return em_call([] { return em_network_state(); }) == 2; }));
    ASSERT_EQ(0, evm_settings_set_str_item("member.rsa_modulus", member_test::test_modulus().c_str()));
  }
  // Takes things down from the user inwards: the client, then what it left queued, then the
  // engine, its table, the settings and the network. The servers stop last, so the engine does not
  // lose its peers while it shuts down.
  void TearDown() override {
    uninit_member_modular();
    settle();
    evm_uninit();
    iev_register_table(nullptr);
    settings_uninitialize();
    kx_uninit_network();
    server_.reset();
    nginx_.stop();
    DelegateTest::TearDown();
  }
  // The account stand-in with the script; its port.
  int serve(const std::string& script_json) {
    const std::string script = dir_.file("script.json");
    EXPECT_TRUE(kxtest::write_file(script, script_json));
    server_ = std::make_unique<member_test::StandIn>(script, log_path());
    return server_->port();
  }
  std::string log_path() const { return dir_.file("log.jsonl"); }
  // The stand-in's log lines of one command.
  std::vector<std::string> logged(int command) const {
    // Reads the whole log again on each call, so it can serve as a condition in pump_until. A last
    // line without a newline counts up to the end of the text; at then becomes size + 1, which
    // ends the loop.
    std::vector<std::string> out;
    const std::string text = kxtest::read_file(log_path());
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(at, end - at);
      if (json_field(line, "command") == std::to_string(command)) out.push_back(line);
      at = end + 1;
    }
    return out;
  }
  void set_service(const char* service, int port) {
    // For "vip_main" the keys are member.vip_main_server_host and member.vip_main_server_port. The
    // port is stored as text.
    const std::string key = std::string("member.") + service + "_server_";
    ASSERT_EQ(0, evm_settings_set_str_item((key + "host").c_str(), "127.0.0.1"));
    ASSERT_EQ(0, evm_settings_set_str_item((key + "port").c_str(), std::to_string(port).c_str()));
  }
  void init(uint32_t login_type) {
    init_member_modular(on_event, home_.c_str(), static_cast<uint32_t>(home_.size()), login_type, "1.1.1.35");
    // tick posts to this window, so init has to come before it.
    ASSERT_NE(nullptr, member_get_wnd());
  }
  // Runs the UI thread until the condition holds (bounded).
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds bound = kxtest::kBound) {
    // The steady clock keeps the bound right when the system clock is set during a run.
    const auto end = std::chrono::steady_clock::now() + bound;
    // The condition is tested before the deadline, so one that holds already returns without
    // running the loop, and one met by the last pass still counts.
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      loop().run_once(5);
    }
    return true;
  }
  // A timer event on the hidden window, as the ping timer delivers it.
  void tick() {
    // The event goes through the queue like a real one, and settle delivers it before tick
    // returns. A test can thus send a ping without waiting for the timer's period.
    EVENT* e = create_event(&member_get_wnd()->widget, EVENT_TIMER, event_value(1), nullptr);
    ASSERT_EQ(0, post_event(e));
    settle();
  }

  // Declared first and so destroyed last, after the servers that work with files inside it.
  kxtest::TempDir dir_;
  kxtest::Nginx nginx_;
  std::unique_ptr<member_test::StandIn> server_;
  std::string home_, www_;
};

TEST_F(MemberRealEngine, LogsInPingsAndLogsOutWithTheAvatarFromNginx) {
  // A small JPEG made by ffmpeg, served by nginx.
  int status = -1;
  // status starts at -1, so a run that sets no exit code fails the check below.
  kxtest::run_command("ffmpeg -nostdin -v error -f lavfi -i color=c=red:s=16x16 -frames:v 1 -y '" + www_ +
                          "42.jpg' 2>&1",
                      &status);
  ASSERT_EQ(0, status);
  std::string error;
  ASSERT_TRUE(nginx_.start(kxtest::NginxOptions{www_, "", "", 1000}, &error)) << error;
  // nginx is started first because its port becomes part of the avatar address in this script. One
  // reply is listed for command 17, yet the test expects both of its pings to be answered.
  const int port = serve(R"({"users": {"alice": "secret"}, "replies": {
      "1": [{"user_id": 42, "avatar_url": "http://127.0.0.1:)" + std::to_string(nginx_.port()) + R"(/42.jpg"}],
      "3": [{"nickname": "Nick", "points": 1234, "level": 7}],
      "17": [{"status": 0}]}})");
  ASSERT_GT(port, 0);
  for (const char* service : {"main", "portal", "vip_main", "vip_portal"}) set_service(service, port);
  init(0);

  // A return of 0 means that the login was started. Its outcome arrives later as an event, and the
  // 5 is the length of "alice".
  ASSERT_EQ(0, member_login_by_utf8("alice", 5, "secret", 0));
  ASSERT_TRUE(pump_until([] { return events().size() >= 2; }));
  EXPECT_EQ((Events{{0, 0}, {2, 0}}), events()) << "logged in, then the avatar";
  member_info info{};
  ASSERT_EQ(0, get_member_info(&info));
  EXPECT_STREQ("Nick", info.nickname);
  EXPECT_EQ(1234u, info.points);
  EXPECT_EQ(home_ + "42.jpg", std::string(info.avatar_path));
  EXPECT_EQ(kxtest::read_file(www_ + "42.jpg"), kxtest::read_file(home_ + "42.jpg"));
  struct stat st{};
  EXPECT_NE(0, ::stat((home_ + "42.jpg.tmp").c_str(), &st)) << "the temporary name is gone";
  const std::vector<std::string> login = logged(1);
  // Exactly one line: the login was not sent a second time.
  ASSERT_EQ(1u, login.size());
  EXPECT_EQ("1", json_field(login[0], "digest_ok"));
  EXPECT_EQ(evm_get_peerid(), json_field(login[0], "peer_id"));

  // The first ping follows the login; the answer clears the count; a tick of
  // the timer sends the next one.
  ASSERT_TRUE(pump_until([&] { return logged(17).size() == 1 && member_detail::unanswered_pings() == 0; }));
  EXPECT_EQ("42", json_field(logged(17)[0], "user_id"));
  tick();
  ASSERT_TRUE(pump_until([&] { return logged(17).size() == 2 && member_detail::unanswered_pings() == 0; }));
  EXPECT_EQ(2u, member_detail::state());

  ASSERT_EQ(0, member_logout());
  // Checked without running the loop, so event 5 must have arrived by the time member_logout
  // returns. The logout command itself travels later, hence the wait below.
  EXPECT_EQ(std::make_pair(5, 0), events().back());
  ASSERT_TRUE(pump_until([&] { return logged(9).size() == 1; }));
}

TEST_F(MemberRealEngine, AClosedMainPortFallsBackToThePortalsList) {
  const int port = serve(R"({"users": {"alice": "secret"}, "replies": {
      "1": [{"user_id": 42}], "23": [{"servers": [["127.0.0.1", "{port}"]]}]}})");
  ASSERT_GT(port, 0);
  for (const char* service : {"portal", "vip_main", "vip_portal"}) set_service(service, port);
  // A refused connection leaves no line in the log, so the one login counted at the end is the
  // retry.
  set_service("main", kxtest::free_tcp_port());  // nothing listens there
  init(9);

  ASSERT_EQ(0, member_login_by_utf8("alice", 5, "secret", 0));
  // The longer bound covers three steps in a row: the failed main host, the question to the portal
  // and the second login.
  ASSERT_TRUE(pump_until([] { return !events().empty(); }, 60s));
  EXPECT_EQ((Events{{0, 0}}), events());
  EXPECT_EQ(2u, member_detail::state());
  const std::vector<std::string> portal = logged(23);
  ASSERT_EQ(1u, portal.size());
  // Service 3 is the account portal, not the VIP one, which is 4.
  EXPECT_EQ("3", json_field(portal[0], "service"));
  EXPECT_EQ(1u, logged(1).size()) << "the login reached the server the portal named";
}

TEST_F(MemberRealEngine, AReplyLargerThanItsBufferEndsTheLoginAndTheNextLoginWorks) {
  // 40,000 bytes, as a captive portal's page would be: more than a reply
  // buffer holds, from the account service and from its portal.
  const int port = serve(R"({"users": {"alice": "secret"}, "replies": {
      "1": [{"pad_to": 40000}, {"user_id": 42}], "23": [{"pad_to": 40000}]}})");
  ASSERT_GT(port, 0);
  for (const char* service : {"main", "portal", "vip_main", "vip_portal"}) set_service(service, port);
  init(9);

  // The script holds two replies for command 1: this login gets the oversized one and the login
  // after it gets user 42.
  ASSERT_EQ(0, member_login_by_utf8("alice", 5, "secret", 0));
  // Within the account requests' time-out of 30 s.
  ASSERT_TRUE(pump_until([] { return !events().empty(); }, 30s)) << "no login event";
  EXPECT_EQ((Events{{1, MEMBER_NO_SERVER}}), events());
  EXPECT_EQ(4u, member_detail::state());
  EXPECT_EQ(1u, logged(23).size()) << "the portal was asked after the main host";

  // Without this the wait below would end at once on the event of the first login.
  events().clear();
  // Starts from state 4 with no new init: a failed login must leave the client ready for another.
  ASSERT_EQ(0, member_login_by_utf8("alice", 5, "secret", 0));
  ASSERT_TRUE(pump_until([] { return !events().empty(); }, 30s));
  EXPECT_EQ((Events{{0, 0}}), events());
  EXPECT_EQ(2u, member_detail::state());
}

}  // namespace
