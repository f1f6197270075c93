#pragma once
// The engine's transports on a running frame with the manual clock: the
// socket proxy (and with it the speed limiter) started on the frame thread,
// a log of the proxy's callbacks, loopback peers driven from the test thread.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "engine/socket_proxy/socket_proxy.h"
#include "engine/socket_proxy/speed_limit.h"
#include "engine/task_manager/engine_state.h"
#include "runtime/asyn_frame/asyn_frame.h"
#include "runtime/asyn_frame/device.h"
#include "runtime/asyn_frame/dns_reactor.h"
#include "runtime/common/clock.h"
#include "runtime/common/mempool.h"
#include "runtime/common/settings.h"
#include "runtime/interface/network.h"
#include "testing/support/runtime_fixture.h"
#include "testing/support/wait.h"

namespace enginetest {

// Runs fn on the frame thread and waits (bounded) until it has returned.
inline ::testing::AssertionResult on_frame(std::function<void()> fn) {
  struct Job {
    std::function<void()> fn;
    std::promise<void> done;
  };
  auto* job = new Job{std::move(fn), {}};
  std::future<void> done = job->done.get_future();
  const int rc = post_message_from_other_thread(
      [](void* arg) {
        auto* j = static_cast<Job*>(arg);
        j->fn();
        uint32_t count = 0;
        peek_operation_count_by_device_id(0, KX_DEVICE_TCP, &count);  // takes in what fn posted
        j->done.set_value();
        delete j;
        return 0;
      },
      job);
  if (rc != 0) {
    delete job;
    return ::testing::AssertionFailure() << "post_message_from_other_thread: " << rc;
  }
  if (done.wait_for(kxtest::kBound) != std::future_status::ready) {
    return ::testing::AssertionFailure() << "the frame did not run it";
  }
  return ::testing::AssertionSuccess();
}

// One callback of the proxy as the owner saw it.
struct Event {
  std::string kind;  // "connect", "accept", "send", "recv", "recvfrom"
  int32_t result = 0;
  uint32_t pending = 0;
  uint32_t bytes = 0;
  int32_t accepted = -1;
  std::string data;  // the bytes received
  void* user_data = nullptr;
  bool has_sender = false;
};

class EventLog {
 public:
  static EventLog*& current() {
    static EventLog* log = nullptr;
    return log;
  }
  void add(Event e) {
    std::function<void(const Event&)> hook;
    {
      std::lock_guard<std::mutex> hold(lock_);
      events_.push_back(e);
      hook = hook_;
    }
    changed_.notify_all();
    if (hook) hook(e);
  }
  void clear() {
    std::lock_guard<std::mutex> hold(lock_);
    events_.clear();
  }
  std::vector<Event> events() {
    std::lock_guard<std::mutex> hold(lock_);
    return events_;
  }
  bool wait_for(size_t n) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, kxtest::kBound, [&] { return events_.size() >= n; });
  }
  // Runs on the frame thread inside each callback.
  void on_event(std::function<void(const Event&)> hook) {
    std::lock_guard<std::mutex> hold(lock_);
    hook_ = std::move(hook);
  }

  static int connect_cb(int32_t result, uint32_t pending, void* user_data) {
    current()->add(Event{"connect", result, pending, 0, -1, {}, user_data, false});
    return 0;
  }
  static int accept_cb(int32_t result, uint32_t pending, int32_t accepted, void* user_data) {
    current()->add(Event{"accept", result, pending, 0, accepted, {}, user_data, false});
    return 0;
  }
  static int send_cb(int32_t result, uint32_t pending, char*, uint32_t sent, void* user_data) {
    current()->add(Event{"send", result, pending, sent, -1, {}, user_data, false});
    return 0;
  }
  static int recv_cb(int32_t result, uint32_t pending, char* buffer, uint32_t received, void* user_data) {
    current()->add(Event{"recv", result, pending, received, -1, std::string(buffer, received), user_data, false});
    return 0;
  }
  static int recvfrom_cb(int32_t result, uint32_t pending, char* buffer, uint32_t received, const kx_sockaddr* sender,
                         void* user_data) {
    current()->add(
        Event{"recvfrom", result, pending, received, -1, std::string(buffer, received), user_data, sender != nullptr});
    return 0;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  std::function<void(const Event&)> hook_;
};

// A listening TCP socket on 127.0.0.1 driven with blocking calls from the test.
class Listener {
 public:
  explicit Listener(int backlog = 16) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, backlog);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { close(fd_); }
  int port() const { return port_; }
  int fd() const { return fd_; }
  // Accepts one connection (blocking; the peer has connected already).
  int accept_one() { return ::accept(fd_, nullptr, nullptr); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

inline kx_sockaddr loopback(int port) { return kx_sockaddr{2, htons(uint16_t(port)), htonl(INADDR_LOOPBACK)}; }

// Settings stored before the proxy starts go here.
using Configure = std::function<void()>;

class ProxyTest : public kxtest::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    ASSERT_EQ(0, settings_initialize());
    kx_clock_use_manual(1000000);
    set_critical_error(0);
    EventLog::current() = &log_;
    // A connected Wi-Fi network, as the engine runs on.
    kx_init_network(0, nullptr);
    kx_check_net_connection_result();
    // A fresh engine record; configure() fills its test seams before the
    // modules start, as a test of the whole engine does before ev_init.
    ev_globals_drop();
    ev_globals_make();
    configure();
    ASSERT_EQ(0, start_asyn_frame([](void*) { return init_socket_proxy_module(); }, nullptr,
                                  [](void*) { return uninit_socket_proxy_module(); }, nullptr));
  }
  void TearDown() override {
    stop_asyn_frame();
    ev_globals_drop();
    kx_uninit_network();
    kx_set_dns_resolver(nullptr);
    EventLog::current() = nullptr;
    settings_uninitialize();
    set_critical_error(0);
    RuntimeTest::TearDown();
  }
  virtual void configure() {}

  // Moves the clock by one limiter tick and waits until the tick has run.
  void tick(int n = 1) {
    for (int i = 0; i < n; ++i) {
      uint32_t before = 0;
      ASSERT_TRUE(on_frame([&] { before = sl_get_state().ticks; }));
      kx_clock_advance(SL_TICK_MS);
      uint32_t now = before;
      ASSERT_TRUE(kxtest::wait_until([&] {
        EXPECT_TRUE(on_frame([&] { now = sl_get_state().ticks; }));
        return now != before;
      }));
    }
  }
  sl_state_view limiter() {
    sl_state_view v{};
    EXPECT_TRUE(on_frame([&] { v = sl_get_state(); }));
    return v;
  }
  uint32_t pending(int32_t sock, uint16_t type = KX_DEVICE_TCP) {
    uint32_t n = 99;
    EXPECT_TRUE(on_frame([&] { EXPECT_EQ(0, socket_proxy_peek_op_count(sock, type, &n)); }));
    return n;
  }
  // A proxy socket connected to the listener, and the listener's end.
  std::pair<int32_t, int> connected(Listener& l) {
    int32_t sock = -1;
    const kx_sockaddr addr = loopback(l.port());
    const size_t before = log_.events().size();
    EXPECT_TRUE(on_frame([&] {
      EXPECT_EQ(0, socket_proxy_create(&sock, 1));
      EXPECT_EQ(0, socket_proxy_connect(sock, &addr, EventLog::connect_cb, nullptr));
    }));
    EXPECT_TRUE(log_.wait_for(before + 1));
    EXPECT_EQ(0, log_.events().back().result);
    return {sock, l.accept_one()};
  }
  void close_proxy_socket(int32_t sock) {
    EXPECT_TRUE(on_frame([&] { socket_proxy_close(sock); }));
  }

  EventLog log_;
};

}  // namespace enginetest
