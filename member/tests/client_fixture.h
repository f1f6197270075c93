/*
 * Runs the account client against scripted local servers and records what it asks for and reports.
 * SetUp launches the toolkit, resets the shared records and installs a table of replacement calls;
 * those log each transfer, then pass it to the loopback transport or refuse it, and answer
 * settings from a map. A test then starts a server with serve, aims the client at it with
 * point_all_at and calls init before logging in. Events arrive while pump_until turns the loop,
 * and the server's log file shows what was received.
 */
#pragma once
// The account client on a launched toolkit (the test's thread is the UI
// thread), its transfers made on loopback by the test transport, its settings
// from a table, and the account stand-in started per test from a script.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "member/src/member_interface.h"
#include "member/src/member_protocal_impl.h"
#include "member/tests/stand_in.h"
#include "testing/support/mini_transport.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"
#include "toolkit/tests/delegate_fixture.h"

namespace member_test {

constexpr const char* kPeerId = "AABBCCDDEEFF001V";
constexpr const char* kVersion = "1.1.1.35";

// Shared by the replacement calls and the tests; the helpers here take lock for each access.
struct Calls {
  std::mutex lock;
  std::map<std::string, std::string> settings;
  std::vector<std::string> posts;  // URLs in the order asked
  std::vector<uint32_t> timeouts;  // of each post, in seconds
  std::vector<std::string> gets;
  bool refuse = false;             // transfers do not start
};

// A static inside an inline function gives every source file that includes this header the same
// record.
inline Calls& calls() {
  static Calls c;
  return c;
}

inline int32_t post(evm_mini_http_param* p) {
  {
    // The lock is held only for the record and released before the transport is entered. A refused
    // transfer is still listed, so posts shows attempts, not successes.
    std::lock_guard<std::mutex> hold(calls().lock);
    calls().posts.emplace_back(p->url, p->url_length);
    calls().timeouts.push_back(p->timeout_s);
    if (calls().refuse) return -1;
  }
  return kxtest::mini_post(p);
}
inline int32_t get(evm_mini_http_param* p) {
  {
    std::lock_guard<std::mutex> hold(calls().lock);
    calls().gets.emplace_back(p->url, p->url_length);
    if (calls().refuse) return -1;
  }
  return kxtest::mini_get(p);
}
inline const char* peer_id() { return kPeerId; }
// A key that is not in the table leaves value as the caller set it and still returns 0, so a
// missing setting and an empty one behave differently. The buffer must hold 256 bytes.
inline int32_t get_str(const char* key, char* value) {
  std::lock_guard<std::mutex> hold(calls().lock);
  auto it = calls().settings.find(key);
  if (it != calls().settings.end()) std::snprintf(value, 256, "%s", it->second.c_str());
  return 0;
}
inline int32_t get_int(const char* key, int32_t* value) {
  std::lock_guard<std::mutex> hold(calls().lock);
  auto it = calls().settings.find(key);
  if (it != calls().settings.end()) *value = std::atoi(it->second.c_str());
  return 0;
}
inline const member_evm_calls kTestCalls = {post, get, peer_id, get_str, get_int};

inline std::vector<std::pair<int, int>>& events() {
  static std::vector<std::pair<int, int>> e;
  return e;
}
// Takes no lock, so callbacks must come on the thread that reads the list.
inline void on_event(int32_t event, int32_t code) { events().emplace_back(event, code); }

// One JSON field of a stand-in log line, as text (strings without quotes).
inline std::string json_field(const std::string& line, const std::string& key) {
  // The tag includes the space after the colon, so the log has to be written in that form: "seq":
  // 7 yields 7.
  const std::string tag = "\"" + key + "\": ";
  size_t at = line.find(tag);
  if (at == std::string::npos) return "<missing>";
  at += tag.size();
  // Quoted values run to the next quote and are expected to hold no escaped ones.
  if (line[at] == '"') {
    const size_t end = line.find('"', at + 1);
    return line.substr(at + 1, end - at - 1);
  }
  const size_t end = line.find_first_of(",}", at);
  return line.substr(at, end - at);
}

class ClientTest : public kxtest::DelegateTest {
 protected:
  void SetUp() override {
    DelegateTest::SetUp();
    launch();
    ASSERT_TRUE(launched_);
    settle();
    // Events and calls are statics that outlive a test, so each one starts by emptying them.
    events().clear();
    {
      std::lock_guard<std::mutex> hold(calls().lock);
      // Assigning the whole map also drops any setting made by the previous test; only the key
      // remains.
      calls().settings = {{"member.rsa_modulus", test_modulus()}};
      calls().posts.clear();
      calls().timeouts.clear();
      calls().gets.clear();
      calls().refuse = false;
    }
    member_set_evm_calls_for_test(&kTestCalls);
  }
  // The order matters: transfers are joined and the loop settled while the client and its servers
  // still exist, then the module is shut down, and only afterwards do the replacement calls and
  // the servers go.
  void TearDown() override {
    kxtest::mini_join();
    settle();
    uninit_member_modular();
    member_set_evm_calls_for_test(nullptr);
    servers_.clear();
    DelegateTest::TearDown();
  }

  // Starts a stand-in with the script; its index.
  int serve(const std::string& script_json) {
    // The index restarts when a test clears servers_, but started_ keeps counting, so a later
    // server never reuses an earlier script or log file. servers_ and logs_ must be cleared
    // together to keep their indexes matched.
    const int n = int(servers_.size());
    const std::string tag = std::to_string(started_++);
    const std::string script = dir_.file("script" + tag + ".json");
    logs_.push_back(dir_.file("log" + tag + ".jsonl"));
    EXPECT_TRUE(kxtest::write_file(script, script_json));
    servers_.push_back(std::make_unique<StandIn>(script, logs_.back()));
    EXPECT_GT(servers_.back()->port(), 0);
    return n;
  }
  int port(int server = 0) const { return servers_[size_t(server)]->port(); }
  // Every service of the client on one stand-in unless set otherwise.
  void point_all_at(int server) {
    const std::string p = std::to_string(port(server));
    std::lock_guard<std::mutex> hold(calls().lock);
    for (const char* service : {"main", "portal", "vip_main", "vip_portal"}) {
      calls().settings[std::string("member.") + service + "_server_host"] = "127.0.0.1";
      calls().settings[std::string("member.") + service + "_server_port"] = p;
    }
  }
  void set(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> hold(calls().lock);
    calls().settings[key] = value;
  }
  // The default login type 9 sends no pings; ping tests pass 0.
  void init(uint32_t login_type = 9) {
    init_member_modular(on_event, home().c_str(), uint32_t(home().size()), login_type, kVersion);
    ASSERT_NE(member_get_wnd(), nullptr);
  }
  std::string home() const { return dir_.file("tmp"); }

  // Runs the UI thread until the condition holds (bounded in real time).
  bool pump_until(const std::function<bool()>& done) {
    // The condition is tested before the deadline, so one that already holds succeeds without
    // running the loop.
    const auto end = std::chrono::steady_clock::now() + kxtest::kBound;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      loop().run_once(5);
    }
    return true;
  }
  // Counts all events since the last clear, so a test clears the list before it waits for a second
  // outcome.
  bool wait_event(size_t count) {
    return pump_until([&] { return events().size() >= count; });
  }
  // Log lines of a stand-in, and those of one command.
  std::vector<std::string> logged(int server = 0, int command = 0) const {
    std::vector<std::string> out;
    const std::string text = kxtest::read_file(logs_[size_t(server)]);
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(at, end - at);
      if (command == 0 || json_field(line, "command") == std::to_string(command)) out.push_back(line);
      at = end + 1;
    }
    return out;
  }
  std::vector<std::string> posts() const {
    std::lock_guard<std::mutex> hold(calls().lock);
    return calls().posts;
  }
  // Logs in as alice and waits for the outcome.
  void login_and_wait(const char* user = "alice", const char* password = "secret") {
    ASSERT_EQ(member_login_by_utf8(user, uint32_t(std::strlen(user)), password, 0), 0);
    ASSERT_TRUE(wait_event(1));
  }

  // Declared first and so destroyed last, after the servers whose files lie in it.
  kxtest::TempDir dir_;
  std::vector<std::string> logs_;
  std::vector<std::unique_ptr<StandIn>> servers_;
  int started_ = 0;
};

}  // namespace member_test
