// The hub-query transport against the stand-in hub on loopback, on a
// running frame with the manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/res_query/res_query.h"
#include "engine/socket_proxy/socket_proxy.h"
#include "engine/tests/engine_fixture.h"
#include "engine/tests/res_query_hub.h"
#include "runtime/asyn_frame/asyn_frame.h"
#include "runtime/common/clock.h"
#include "runtime/common/mempool.h"
#include "runtime/common/settings.h"
#include "testing/support/runtime_fixture.h"
#include "testing/support/servers.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace {

using enginetest::on_frame;
using hubtest::Fields;

// The answer scripts spell these bytes as hex, and the CDN path test expects kGcid in upper case,
// so a change here has to be made in those strings too.
const uint8_t kCid[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
const uint8_t kGcid[20] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9,
                           0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0xFF};

// What the requesters heard, in order, as text lines.
class Heard {
 public:
  // The handlers are plain functions with nowhere to carry a log, so they find the running test's
  // one through this pointer. It is returned by reference so the fixture can set and clear it. The
  // handlers use it unchecked, so it must be set for as long as the engine can call back.
  static Heard*& current() {
    static Heard* h = nullptr;
    return h;
  }
  void add(const std::string& line) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      lines_.push_back(line);
    }
    // Notified after the lock is released, so a woken waiter need not block again on the mutex.
    changed_.notify_all();
  }
  // Returns a copy made under the lock, because a handler may append while the test is still
  // comparing.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> hold(lock_);
    return lines_;
  }
  // True once at least n lines are in, false when kBound runs out. More than n may have arrived,
  // so a test that needs an exact count compares the lines as well.
  bool wait_for(size_t n) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, kxtest::kBound, [&] { return lines_.size() >= n; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// Only the addresses of these matter: they are passed as the opaque requester and told apart by
// name_of, and their values are never read.
char g_requester_a, g_requester_b, g_requester_c;
std::string name_of(void* r) {
  return r == &g_requester_a ? "A" : r == &g_requester_b ? "B" : r == &g_requester_c ? "C" : "?";
}

// An error is logged with its number alone, as in "shub A error=1". The other arguments are
// written only on success, with a null cid or gcid as "no" and a null suffix as empty text.
int shub_cb(void* requester, int32_t error, uint8_t empty, uint64_t size, const uint8_t* cid, const uint8_t* gcid,
            uint32_t, const uint8_t*, uint32_t bcid_len, uint32_t block_size, uint8_t, const char* suffix,
            uint32_t) {
  std::string line = "shub " + name_of(requester) + " error=" + std::to_string(error);
  if (!error)
    line += " empty=" + std::to_string(empty) + " size=" + std::to_string(size) + " cid=" + (cid ? "yes" : "no") +
            " gcid=" + (gcid ? "yes" : "no") + " bcid=" + std::to_string(bcid_len) +
            " block=" + std::to_string(block_size) + " suffix=" + (suffix ? suffix : "");
  Heard::current()->add(line);
  return 0;
}
// Serves both phub and tracker queries. The value stays 0 in the phub answers tested here, while
// the tracker's scripted 4242 comes through in it.
int peer_cb(void* requester, int32_t error, uint8_t empty, uint32_t, uint32_t value) {
  Heard::current()->add("peer " + name_of(requester) + " error=" + std::to_string(error) +
                        " empty=" + std::to_string(empty) + " value=" + std::to_string(value));
  return 0;
}
// Called once for each node and once more at the end with no host, when the address is left out of
// the line. The uint8_t flags go through to_string and so print as numbers, for example
// failed=255.
int cdn_cb(int32_t code, void* requester, uint8_t failed, uint8_t end, const char* host, uint16_t port) {
  Heard::current()->add("cdn " + name_of(requester) + " code=" + std::to_string(code) +
                        " failed=" + std::to_string(failed) + " end=" + std::to_string(end) +
                        (host ? " " + std::string(host) + ":" + std::to_string(port) : ""));
  return 0;
}
// The URL is built from its pointer and length, so the handler does not depend on a terminating
// zero.
int add_server(void* requester, const char* url, uint32_t url_len, const char*, uint32_t, int32_t, uint8_t type) {
  Heard::current()->add("server " + name_of(requester) + " " + std::string(url, url_len) + " type=" +
                        std::to_string(type));
  return 0;
}
// Reads exactly 16 characters of the peer id, whatever follows them. A null gcid is logged as
// "no", which is how the tracker's peers appear.
int add_peer(void* requester, const char* peerid, const uint8_t* gcid, uint64_t, uint8_t, uint32_t, uint16_t tcp,
             uint16_t, uint8_t, uint8_t kind) {
  Heard::current()->add("addpeer " + name_of(requester) + " " + std::string(peerid, 16) + " tcp=" +
                        std::to_string(tcp) + " gcid=" + (gcid ? "yes" : "no") + " kind=" + std::to_string(kind));
  return 0;
}

// Each test scripts the hub, starts the engine, issues queries inside on_frame, and then waits on
// two records: what the requesters heard and what the hub logged. Device state is read on the
// frame too, since the frame changes it while the test thread runs.
class HubQuery : public kxtest::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    ASSERT_EQ(0, settings_initialize());
    // Time now moves only through advance(), so a 5 s retry or a 50 s hang costs no real waiting,
    // and a timer cannot fire before the test steps the clock.
    kx_clock_use_manual(1000000);
    set_critical_error(0);
    Heard::current() = &heard_;
    settings_set_str_item("system.peerid", "0123456789AB003V");
    settings_set_str_item("system.local_ip", "127.0.0.1");
  }
  void TearDown() override {
    // The engine stops first, because a handler that ran after current() is cleared would go
    // through a null pointer.
    stop_engine();
    hub_.stop();
    Heard::current() = nullptr;
    settings_uninitialize();
    set_critical_error(0);
    RuntimeTest::TearDown();
  }

  // The stand-in with a script; the engine's hub settings point at it.
  void start_hub(const std::string& script) {
    // A failed ASSERT in a helper like this one ends only the helper; the test body goes on with
    // its next line.
    ASSERT_TRUE(kxtest::write_file(dir_.file("script.json"), script));
    std::string error;
    ASSERT_TRUE(hub_.start("hub.py", {"--script", dir_.file("script.json"), "--log", dir_.file("log.txt"),
                                      "--time-limit", "120"},
                           &error))
        << error;
    const char* names[] = {"shub", "phub", "tracker", "cdn_manager"};
    for (int i = 0; i < 4; ++i) {
      settings_set_str_item((std::string("res_query_setting.") + names[i] + "_addr").c_str(), "127.0.0.1");
      settings_set_int_item((std::string("res_query_setting.") + names[i] + "_port").c_str(), hub_.port(size_t(i)));
    }
  }
  void start_engine() {
    // The query module sits on the socket proxy, so the proxy is started first and taken down
    // last.
    ASSERT_EQ(0, start_asyn_frame(
                     [](void*) {
                       int rc = init_socket_proxy_module();
                       if (rc == 0) rc = init_res_query_module();
                       res_query_register_add_resource_handler(add_server, add_peer);
                       return rc;
                     },
                     nullptr,
                     [](void*) {
                       uninit_res_query_module();
                       return uninit_socket_proxy_module();
                     },
                     nullptr));
    // Reached only when the frame has started, so after a failed start stop_engine has nothing to
    // stop.
    running_ = true;
  }
  void stop_engine() {
    // Makes a second call harmless: a test may stop the engine itself, and TearDown calls this
    // again.
    if (!running_) return;
    stop_asyn_frame();
    running_ = false;
  }

  // Reads and parses the whole log again on every call, so each result is a fresh snapshot with
  // one Fields per request in logged order.
  std::vector<Fields> requests() { return hubtest::log_blocks(kxtest::read_file(dir_.file("log.txt"))); }
  // A command is freed on the frame after its requester has heard.
  bool no_live_commands() {
    return kxtest::wait_until([&] {
      // Starts at 1 so that a step which never ran on the frame cannot pass for a count of zero.
      uint32_t n = 1;
      EXPECT_TRUE(on_frame([&] { n = res_query_live_cmd_count(); }));
      return n == 0;
    });
  }
  bool wait_requests(size_t n) {
    return kxtest::wait_until([&] { return requests().size() >= n; });
  }

  // Checks only that the query was accepted; its outcome comes later through shub_cb.
  void ask_shub(void* requester, const char* url = "http://origin.example/a.mp4") {
    ASSERT_TRUE(on_frame([&] { EXPECT_EQ(0, res_query_shub_by_url(requester, shub_cb, url, "", 1, 20, 20, 0)); }));
  }

  // The device's current command waits for answer bytes.
  bool receiving(int type) {
    // Tests wait for this before moving the clock. Were the clock stepped before the receive is
    // posted, the timeout would count from the later time and that step would not reach it.
    return kxtest::wait_until([&] {
      bool yes = false;
      EXPECT_TRUE(on_frame([&] {
        res_query_device* d = res_query_get_device(type);
        uint32_t pending = 0;
        if (d->_cur_cmd && d->_socket >= 0 && d->_recv_buffer &&
            socket_proxy_peek_op_count(d->_socket, KX_DEVICE_TCP, &pending) == 0)
          yes = pending == 1;
      }));
      return yes;
    });
  }
  // Moves the manual clock and lets the frame take the step in.
  void advance(uint64_t ms) {
    kx_clock_advance(ms);
    ASSERT_TRUE(on_frame([] {}));
  }
  // The bytes the current receive has gathered so far, read on the frame that updates them.
  uint32_t received(int type) {
    uint32_t n = 0;
    EXPECT_TRUE(on_frame([&] { n = res_query_get_device(type)->_recv_len; }));
    return n;
  }

  kxtest::TempDir dir_;
  kxtest::StandIn hub_;
  Heard heard_;
  bool running_ = false;
};

// A fragment without the outer braces, so a test can append further members such as faults. The
// size of 300000 spans two blocks of 262144, hence 80 hex digits of bcid, which make 2 x 20 = 40
// bytes. The one server entry makes each good answer two heard lines: "server" first, then "shub".
const char* kShubAnswer =
    R"("shub":{"size":300000,"gcid":"a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2ff","cid":"0102030405060708090a0b0c0d0e0f1011121314",)"
    R"("block_size":262144,"bcid":")"
    "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
    R"(","suffix":"mp4","servers":[{"url":"http://mirror.example/a.mp4","type":2}]})";

// Both commands must share connection 1, carry consecutive sequence numbers and be answered in the
// order they were asked.
TEST_F(HubQuery, TwoCommandsGoInOrderOnOneConnection) {
  start_hub(std::string("{") + kShubAnswer + "}");
  start_engine();
  // Taken before the queries are made: the first command is expected to carry this number and the
  // second the one after it.
  const uint32_t seq = hub_cmd_next_seq(HUB_SHUB);
  // Both queries are made in one frame step, so the first cannot finish before the second is
  // queued and the list can be checked exactly.
  ASSERT_TRUE(on_frame([&] {
    EXPECT_EQ(0, res_query_shub_by_url(&g_requester_a, shub_cb, "http://origin.example/a.mp4", "http://ref/", 1, 20,
                                       20, 5));
    EXPECT_EQ(0, res_query_shub_by_url(&g_requester_b, shub_cb, "http://origin.example/b.mp4", "", 1, 20, 20, 6));
    // The second waits behind the first.
    EXPECT_EQ(1u, list_size(&res_query_get_device(HUB_SHUB)->_cmd_list));
  }));
  // Two answers of two lines each.
  ASSERT_TRUE(heard_.wait_for(4));
  const std::vector<std::string> want = {
      "server A http://mirror.example/a.mp4 type=2",
      "shub A error=0 empty=0 size=300000 cid=yes gcid=yes bcid=40 block=262144 suffix=mp4",
      "server B http://mirror.example/a.mp4 type=2",
      "shub B error=0 empty=0 size=300000 cid=yes gcid=yes bcid=40 block=262144 suffix=mp4",
  };
  EXPECT_EQ(want, heard_.lines());
  std::vector<Fields> log = requests();
  ASSERT_EQ(2u, log.size());
  EXPECT_EQ("1", log[0]["conn"]);
  EXPECT_EQ("1", log[1]["conn"]);
  EXPECT_EQ(std::to_string(seq), log[0]["seq"]);
  EXPECT_EQ(std::to_string(seq + 1), log[1]["seq"]);
  EXPECT_EQ("http://origin.example/a.mp4", log[0]["url_or_gcid"]);
  EXPECT_EQ("http://ref/", log[0]["refer_url"]);
  EXPECT_EQ("5", log[0]["query_seq"]);
  EXPECT_EQ("http://origin.example/b.mp4", log[1]["url_or_gcid"]);
  EXPECT_EQ("127.0.0.1:" + std::to_string(hub_.port(0)), log[0]["header.Host"]);
  // The FIFO ran empty: the connection is closed.
  ASSERT_TRUE(kxtest::wait_until([&] {
    // Zero counts as an open socket here, so only a negative value read from the device ends the
    // wait.
    int32_t sock = 0;
    EXPECT_TRUE(on_frame([&] { sock = res_query_get_device(HUB_SHUB)->_socket; }));
    return sock < 0;
  }));
}

// The hub drops the connection after each answer, so the second command has to open its own. That
// must not be counted as a failed attempt.
TEST_F(HubQuery, ServerThatClosesAfterEachAnswerCostsNoRetry) {
  start_hub(std::string("{") + kShubAnswer + R"(,"connection":{"shub":"close"}})");
  start_engine();
  ASSERT_TRUE(on_frame([&] {
    res_query_shub_by_url(&g_requester_a, shub_cb, "http://origin.example/a.mp4", "", 1, 20, 20, 0);
    res_query_shub_by_url(&g_requester_b, shub_cb, "http://origin.example/b.mp4", "", 1, 20, 20, 0);
  }));
  // No clock step: a retry would wait 5 s.
  ASSERT_TRUE(heard_.wait_for(4));
  EXPECT_EQ("shub B error=0 empty=0 size=300000 cid=yes gcid=yes bcid=40 block=262144 suffix=mp4",
            heard_.lines().back());
  std::vector<Fields> log = requests();
  ASSERT_EQ(2u, log.size());
  // The hub numbers its connections, so 2 shows that the second request went out on a fresh one.
  EXPECT_EQ("2", log[1]["conn"]);
}

// Two hubs stay silent side by side. Each command gets four attempts with 5 s before each retry,
// and its requester hears one failure after the last.
TEST_F(HubQuery, SilentHubFailsTheRequesterAfterFourAttempts) {
  start_hub(R"({"faults":{"shub":["silent","silent","silent","silent"],
                          "cdn":["silent","silent","silent","silent"]}})");
  start_engine();
  ask_shub(&g_requester_a);
  ASSERT_TRUE(on_frame([] { EXPECT_EQ(0, res_query_cdn_manager(1, kGcid, 100, cdn_cb, &g_requester_b)); }));
  // The two devices are kept in step: each round adds one request per hub, so attempt 3 has begun
  // when the log holds 6.
  for (int attempt = 1; attempt <= 4; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(wait_requests(size_t(2 * attempt)));
    ASSERT_TRUE(receiving(HUB_SHUB));
    ASSERT_TRUE(receiving(HUB_CDN_MANAGER));
    // A requester is not told of single failed attempts.
    EXPECT_TRUE(heard_.lines().empty());
    advance(SP_PARTIAL_RECV_TIMEOUT_MS);  // the receive times out
    if (attempt < 4) {
      ASSERT_TRUE(kxtest::wait_until([&] {
        bool armed = false;
        // Both devices' retries, or the later one is timed from a later clock.
        EXPECT_TRUE(on_frame([&] {
          armed = res_query_get_device(HUB_SHUB)->_retry_timer_armed &&
                  res_query_get_device(HUB_CDN_MANAGER)->_retry_timer_armed;
        }));
        return armed;
      }));
      // The retry must not leave early: 4990 ms after the timers were armed the request count is
      // unchanged, and the next 10 ms complete the 5000.
      advance(4990);
      EXPECT_EQ(size_t(2 * attempt), requests().size());
      advance(10);
    }
  }
  ASSERT_TRUE(heard_.wait_for(2));
  std::vector<std::string> lines = heard_.lines();
  // The hubs finish independently of each other, so the two lines may come in either order and are
  // sorted before the comparison.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ((std::vector<std::string>{"cdn B code=8195 failed=255 end=1", "shub A error=1"}), lines);
  EXPECT_EQ(8u, requests().size());
  EXPECT_TRUE(no_live_commands());
}

// A receive that keeps getting bytes never times out by itself, so a separate limit on the whole
// command has to end it. The command is then retried like any other failed attempt.
TEST_F(HubQuery, HungCommandIsCancelledAfterFiftySecondsAndRetried) {
  start_hub(std::string("{") + kShubAnswer + R"(,"faults":{"shub":["drip","none"]}})");
  start_engine();
  ask_shub(&g_requester_a);
  ASSERT_TRUE(wait_requests(1));
  ASSERT_TRUE(receiving(HUB_SHUB));
  // The answer trickles in: each step waits for a byte, so the receive
  // itself never times out; only the watchdog ends it.
  bool hung = false;
  // One simulated second per turn. The flag must stay clear through second 50 and be set by second
  // 52, which leaves some room for where the command's start fell.
  for (int s = 1; s <= 52 && !hung; ++s) {
    // A new byte has to arrive before each clock step; otherwise the steps would add up to a
    // receive timeout and a different failure would be tested.
    const uint32_t before = received(HUB_SHUB);
    ASSERT_TRUE(kxtest::wait_until([&] { return received(HUB_SHUB) > before; }));
    advance(1000);
    ASSERT_TRUE(on_frame([&] {
      // The check is driven by hand here, once for every simulated second.
      res_query_update_hub();
      hung = res_query_get_device(HUB_SHUB)->_is_hung;
    }));
    if (s <= 50) {
      EXPECT_FALSE(hung) << s;
    }
  }
  ASSERT_TRUE(hung);
  // The cancelled receive becomes 8197: the command waits 5 s for its retry.
  ASSERT_TRUE(kxtest::wait_until([&] {
    bool waiting = false;
    EXPECT_TRUE(on_frame([&] {
      res_query_device* d = res_query_get_device(HUB_SHUB);
      // All four together mean that the cancel has completed: the command is off the wire, the
      // retry is timed, the flag is reset and the socket is closed.
      waiting = !d->_cur_cmd && d->_retry_timer_armed && !d->_is_hung && d->_socket < 0;
    }));
    return waiting;
  }));
  EXPECT_TRUE(heard_.lines().empty());
  advance(RES_QUERY_RETRY_MS);
  ASSERT_TRUE(heard_.wait_for(2));
  EXPECT_EQ("shub A error=0 empty=0 size=300000 cid=yes gcid=yes bcid=40 block=262144 suffix=mp4",
            heard_.lines().back());
  // The dripping attempt and its one retry.
  EXPECT_EQ(2u, requests().size());
}

// One query per fault. Each must fail once without a word to the requester, wait out the retry
// time and then succeed.
TEST_F(HubQuery, BrokenAnswersAreRetriedFiveSecondsLater) {
  // 2 MiB announced (8196), a head beyond 8 KiB, fewer bytes than announced
  // and a connection closed half way: each attempt fails and is retried.
  const char* faults[] = {"announce_2mib", "big_header", "shorter", "close_early"};
  std::string list;
  // Every fault is followed by "none", since the script is used up one entry per request: the
  // first attempt meets the fault and its retry gets a clean answer.
  for (const char* f : faults) list += std::string(list.empty() ? "" : ",") + "\"" + f + "\",\"none\"";
  start_hub(std::string("{") + kShubAnswer + R"(,"faults":{"shub":[)" + list + "]}}");
  start_engine();
  for (size_t i = 0; i < std::size(faults); ++i) {
    SCOPED_TRACE(faults[i]);
    ask_shub(&g_requester_a);
    ASSERT_TRUE(kxtest::wait_until([&] {
      bool armed = false;
      EXPECT_TRUE(on_frame([&] {
        res_query_device* d = res_query_get_device(HUB_SHUB);
        // After the failure the command is back in the list and no longer current, waiting for the
        // timer.
        armed = d->_retry_timer_armed && !d->_cur_cmd && list_size(&d->_cmd_list) == 1;
        if (armed) {
          // Each round asks with a new command, so the count is 1 every time and does not add up
          // over the rounds.
          EXPECT_EQ(1u, static_cast<res_query_cmd*>(list_begin(&d->_cmd_list)->_data)->_retry_times);
        }
      }));
      return armed;
    }));
    // Only the lines of earlier rounds are there. For i = 2 that is 4 lines now, then 6 lines and
    // 6 requests after the retry.
    EXPECT_EQ(2 * i, heard_.lines().size());
    advance(RES_QUERY_RETRY_MS);
    ASSERT_TRUE(heard_.wait_for(2 * i + 2));
    // find() returning 0 means that the line starts with this text; the rest of it is not
    // compared.
    EXPECT_EQ(0u, heard_.lines().back().find("shub A error=0"));
    EXPECT_EQ(2 * i + 2, requests().size());
  }
}

// Surplus bytes do not spoil the answer, but they would be read as the start of the next one, so
// the connection cannot be used again.
TEST_F(HubQuery, LongerAnswerIsUsedAndItsConnectionClosed) {
  start_hub(std::string("{") + kShubAnswer + R"(,"faults":{"shub":["longer","none"]}})");
  start_engine();
  ask_shub(&g_requester_a);
  ask_shub(&g_requester_b);
  ASSERT_TRUE(heard_.wait_for(4));  // no clock step: nothing waited for the watchdog
  EXPECT_EQ(0u, heard_.lines()[1].find("shub A error=0"));
  EXPECT_EQ(0u, heard_.lines()[3].find("shub B error=0"));
  std::vector<Fields> log = requests();
  ASSERT_EQ(2u, log.size());
  EXPECT_EQ("2", log[1]["conn"]);
}

// These answers arrive whole but with wrong content. Unlike a broken transfer, that ends the query
// on its first attempt.
TEST_F(HubQuery, FaultyAnswersFailTheQueryAtOnce) {
  // Each fault ends its own query with an error, without a retry.
  const char* faults[] = {"wrong_seq", "bad_padding", "altered", "id_1006"};
  std::string list;
  for (const char* f : faults) list += std::string(list.empty() ? "" : ",") + "\"" + f + "\"";
  start_hub(std::string("{") + kShubAnswer + R"(,"phub":{"gcid":"a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2ff"},)" +
            R"("faults":{"shub":[)" + list + R"(],"phub":["gcid_len_0"]}})");
  start_engine();
  // The queries share one device and go out one after another, so each takes the next fault in the
  // list.
  for (size_t i = 0; i < std::size(faults); ++i) ask_shub(&g_requester_a);
  ASSERT_TRUE(on_frame([] { EXPECT_EQ(0, res_query_phub(&g_requester_b, peer_cb, kCid, kGcid, 9, 20, 4)); }));
  // A failed query makes one line, as no server is reported for it: four for the shub faults and
  // one for the phub.
  ASSERT_TRUE(heard_.wait_for(std::size(faults) + 1));
  std::vector<std::string> lines = heard_.lines();
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  // The lines are counted and not compared in order, because the shub and phub devices answer
  // independently.
  EXPECT_EQ(std::size(faults), size_t(std::count(lines.begin(), lines.end(), "shub A error=1"))) << all;
  EXPECT_EQ(1, std::count(lines.begin(), lines.end(), "peer B error=1 empty=0 value=0"));
  // Five requests for five queries, so nothing was sent a second time.
  EXPECT_EQ(std::size(faults) + 1, requests().size());
  EXPECT_TRUE(no_live_commands());
}

// Runs three hubs at once and checks that resources are handed over before the closing callback,
// each to the requester that asked.
TEST_F(HubQuery, PeersTrackerAndCdnNodesReachTheirRequesters) {
  start_hub(R"({"phub":{"gcid":"a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2ff","size":9,
                        "peers":[{"peerid":"PEER0000000A003V","tcp":1080},{"peerid":"PEER0000000B003V","tcp":1081,"short":true}]},
                "tracker":{"value":4242,"peers":[{"peerid":"PEER0000000C003V","tcp":2000}]},
                "cdn":{"nodes":[["10.0.0.1",80],["10.0.0.2",8080]]}})");
  start_engine();
  ASSERT_TRUE(on_frame([] {
    EXPECT_EQ(0, res_query_phub(&g_requester_a, peer_cb, kCid, kGcid, 9, 20, 4));
    EXPECT_EQ(0, res_query_tracker(&g_requester_b, peer_cb, 77, kGcid, 9, 20, 20, 0, 0));
    EXPECT_EQ(0, res_query_cdn_manager(1, kGcid, 9, cdn_cb, &g_requester_c));
    // A null callback is refused by the return value alone; this call adds nothing to the lines
    // awaited below.
    EXPECT_EQ(RES_QUERY_ERR_CDN_ARGUMENT, res_query_cdn_manager(1, kGcid, 9, nullptr, &g_requester_c));
  }));
  // Three lines for A, two for B and three for C.
  ASSERT_TRUE(heard_.wait_for(8));
  std::vector<std::string> lines = heard_.lines();
  // Lines of different hubs can interleave, but each requester's own order is fixed, so they are
  // split by name and then compared in order.
  std::vector<std::string> a, b, c;
  for (const std::string& l : lines) {
    (l.find(" A ") != std::string::npos ? a : l.find(" B ") != std::string::npos ? b : c).push_back(l);
  }
  EXPECT_EQ((std::vector<std::string>{"addpeer A PEER0000000A003V tcp=1080 gcid=yes kind=1",
                                      "addpeer A PEER0000000B003V tcp=1081 gcid=yes kind=1",
                                      "peer A error=0 empty=0 value=0"}),
            a);
  EXPECT_EQ((std::vector<std::string>{"addpeer B PEER0000000C003V tcp=2000 gcid=no kind=0",
                                      "peer B error=0 empty=0 value=4242"}),
            b);
  EXPECT_EQ((std::vector<std::string>{"cdn C code=0 failed=0 end=0 10.0.0.1:80",
                                      "cdn C code=0 failed=0 end=0 10.0.0.2:8080", "cdn C code=0 failed=0 end=1"}),
            c);
  // Only one request goes to each of these hubs, so the log can be searched by hub name without
  // regard to arrival order.
  Fields tracker;
  Fields cdn;
  for (Fields& f : requests()) {
    if (f["hub"] == "tracker") tracker = f;
    if (f["hub"] == "cdn") cdn = f;
  }
  // The 77 passed to res_query_tracker above.
  EXPECT_EQ("77", tracker["last_value"]);
  EXPECT_EQ("/getCdnresource_common?ver=2000&gcid=A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2FF", cdn["path"]);
}

// Cancelling covers both of A's commands, the current one and the queued one, and leaves B's in
// its place.
TEST_F(HubQuery, CancelledRequesterHearsNothingAndTheNextCommandGoes) {
  start_hub(std::string("{") + kShubAnswer + "}");
  start_engine();
  ASSERT_TRUE(on_frame([] {
    res_query_shub_by_url(&g_requester_a, shub_cb, "http://origin.example/a.mp4", "", 1, 20, 20, 0);
    res_query_shub_by_url(&g_requester_b, shub_cb, "http://origin.example/b.mp4", "", 1, 20, 20, 0);
    res_query_shub_by_url(&g_requester_a, shub_cb, "http://origin.example/c.mp4", "", 1, 20, 20, 0);
    // A's first command is on the wire, its second one queued.
    EXPECT_EQ(0, res_query_cancel(&g_requester_a, HUB_SHUB));
    // Nothing of A's is left to cancel, so the same call now returns -1, as does a hub type that
    // does not exist.
    EXPECT_EQ(-1, res_query_cancel(&g_requester_a, HUB_SHUB));
    EXPECT_EQ(-1, res_query_cancel(&g_requester_a, 7));
    // Only B's command still waits; A's third query is gone from the list.
    EXPECT_EQ(1u, list_size(&res_query_get_device(HUB_SHUB)->_cmd_list));
  }));
  ASSERT_TRUE(heard_.wait_for(2));
  ASSERT_TRUE(wait_requests(2));
  EXPECT_EQ((std::vector<std::string>{
                "server B http://mirror.example/a.mp4 type=2",
                "shub B error=0 empty=0 size=300000 cid=yes gcid=yes bcid=40 block=262144 suffix=mp4"}),
            heard_.lines());
  std::vector<Fields> log = requests();
  ASSERT_EQ(2u, log.size());
  // A's first command still reaches the hub although its requester no longer hears of it. The
  // queued c.mp4 never goes out.
  EXPECT_EQ("http://origin.example/a.mp4", log[0]["url_or_gcid"]);
  EXPECT_EQ("http://origin.example/b.mp4", log[1]["url_or_gcid"]);
}

// Stopping with commands both on the wire and queued must free them all without calling any
// requester.
TEST_F(HubQuery, StopFreesEveryQueuedCommand) {
  start_hub(R"({"faults":{"shub":["silent"],"phub":["silent"],"cdn":["silent"]}})");
  start_engine();
  for (void* r : {&g_requester_a, &g_requester_b, &g_requester_c}) ask_shub(r);
  ASSERT_TRUE(on_frame([] {
    res_query_phub(&g_requester_a, peer_cb, kCid, kGcid, 9, 20, 4);
    res_query_cdn_manager(1, kGcid, 9, cdn_cb, &g_requester_a);
  }));
  // One request per hub: two of the three shub commands are still queued behind the first.
  ASSERT_TRUE(wait_requests(3));
  // Three shub commands, one phub and one cdn.
  EXPECT_EQ(5u, res_query_live_cmd_count());
  stop_engine();
  EXPECT_EQ(0u, res_query_live_cmd_count());
  EXPECT_TRUE(heard_.lines().empty());
}

// With no host there is nothing to connect to, so the query fails without a socket or a retry. The
// failure still comes through the callback and not from inside the query call.
TEST_F(HubQuery, UnsetHostFailsOnTheNextPassWithoutASocket) {
  // No stand-in: every host is empty (the default).
  start_engine();
  ASSERT_TRUE(on_frame([] {
    res_query_shub_by_url(&g_requester_a, shub_cb, "http://origin.example/a.mp4", "", 1, 20, 20, 0);
    res_query_tracker(&g_requester_b, peer_cb, 0, kGcid, 9, 20, 20, 0, 0);
    res_query_cdn_manager(1, kGcid, 9, cdn_cb, &g_requester_c);
    // Nothing is called back from inside the query call.
    EXPECT_TRUE(Heard::current()->lines().empty());
    EXPECT_LT(res_query_get_device(HUB_SHUB)->_socket, 0);
  }));
  ASSERT_TRUE(heard_.wait_for(3));
  std::vector<std::string> lines = heard_.lines();
  std::sort(lines.begin(), lines.end());
  // The same lines as a silent hub gives after four attempts, so a requester cannot tell the two
  // cases apart.
  EXPECT_EQ((std::vector<std::string>{"cdn C code=8195 failed=255 end=1", "peer B error=1 empty=0 value=0",
                                      "shub A error=1"}),
            lines);
  ASSERT_TRUE(on_frame([] {
    for (int type : {HUB_SHUB, HUB_TRACKER, HUB_CDN_MANAGER}) {
      EXPECT_LT(res_query_get_device(type)->_socket, 0);
      // An armed timer would mean that the failure had been treated as one to retry.
      EXPECT_FALSE(res_query_get_device(type)->_retry_timer_armed);
    }
  }));
  EXPECT_TRUE(no_live_commands());
}

}  // namespace
