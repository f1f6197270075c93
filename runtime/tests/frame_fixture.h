#pragma once
// A running asynchronous frame on the manual clock, a recorder of message
// callbacks, and a way to run code on the frame thread.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

#include "runtime/asyn_frame/asyn_frame.h"
#include "runtime/common/clock.h"
#include "runtime/common/mempool.h"
#include "testing/support/runtime_fixture.h"
#include "testing/support/wait.h"

namespace kxtest {

struct Call {
  uint32_t id;
  int32_t code;
  int32_t remaining;
  uint32_t elapsed;
  kx_msg_info info;  // as the callback saw it; its parameter pointer is stale after
  std::array<unsigned char, 48> para{};  // a copy of the parameter record

  template <class Record>
  Record para_as() const {
    static_assert(sizeof(Record) <= sizeof(para));
    Record r;
    std::memcpy(&r, para.data(), sizeof r);
    return r;
  }
};

inline size_t para_size(uint16_t operation_type) {
  switch (op_kind(operation_type)) {
    case 1: return sizeof(kx_op_dns_para);
    case 2: return sizeof(kx_op_accept_para);
    case 3: case 4: return sizeof(kx_op_csrw_para);
    case 5: case 6: return sizeof(kx_op_ncsrw_para);
    case 7: return sizeof(kx_sockaddr);
    case 8: return sizeof(kx_op_fso_para);
    case 9: case 10: return sizeof(kx_op_fsrw_para);
    default: return 0;
  }
}

// Records every callback; an optional hook runs on the frame thread inside it.
class Recorder {
 public:
  static Recorder*& current() {
    static Recorder* r = nullptr;
    return r;
  }

  static int callback(kx_msg_info* info, int32_t code, int32_t remaining, uint32_t elapsed, uint32_t id) {
    Recorder* r = current();
    Call c{id, code, remaining, elapsed, *info};
    if (info->_para) std::memcpy(c.para.data(), info->_para, para_size(info->_operation_type));
    std::function<void(const Call&)> hook;
    {
      std::lock_guard<std::mutex> hold(r->lock_);
      r->calls_.push_back(c);
      hook = r->hook_;
    }
    r->changed_.notify_all();
    if (hook) hook(c);
    return 0;
  }

  void on_call(std::function<void(const Call&)> hook) {
    std::lock_guard<std::mutex> hold(lock_);
    hook_ = std::move(hook);
  }

  std::vector<Call> calls() {
    std::lock_guard<std::mutex> hold(lock_);
    return calls_;
  }

  // The calls for one message id, in order.
  std::vector<Call> calls_of(uint32_t id) {
    std::vector<Call> out;
    for (const Call& c : calls()) {
      if (c.id == id) out.push_back(c);
    }
    return out;
  }

  // Waits (bounded) until `done` holds for the calls so far.
  bool wait_until(const std::function<bool(const std::vector<Call>&)>& done) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, kBound, [&] { return done(calls_); });
  }
  bool wait_for(size_t n) {
    return wait_until([n](const std::vector<Call>& c) { return c.size() >= n; });
  }
  bool wait_for_id(uint32_t id, size_t n = 1) {
    return wait_until([&](const std::vector<Call>& calls) {
      size_t k = 0;
      for (const Call& c : calls) k += c.id == id;
      return k >= n;
    });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
  std::function<void(const Call&)> hook_;
};

// Runs fn on the frame thread and waits (bounded) until it has returned and
// the frame has taken in what it posted.
inline ::testing::AssertionResult run_on_frame(std::function<void()> fn) {
  struct Job {
    std::function<void()> fn;
    std::promise<void> done;
  };
  auto* job = new Job{std::move(fn), {}};
  std::future<void> done = job->done.get_future();
  int rc = post_message_from_other_thread(
      [](void* arg) {
        auto* j = static_cast<Job*>(arg);
        j->fn();
        uint32_t count = 0;
        peek_operation_count_by_device_id(0, KX_DEVICE_TCP, &count);  // takes in new messages
        j->done.set_value();
        delete j;
        return 0;
      },
      job);
  if (rc) {
    delete job;
    return ::testing::AssertionFailure() << "post_message_from_other_thread: " << rc;
  }
  if (done.wait_for(kBound) != std::future_status::ready) return ::testing::AssertionFailure() << "frame did not run it";
  return ::testing::AssertionSuccess();
}

class FrameTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    kx_clock_use_manual(1000000);
    set_critical_error(0);
    Recorder::current() = &recorder_;
    ASSERT_EQ(0, start_asyn_frame(nullptr, nullptr, nullptr, nullptr));
  }
  void TearDown() override {
    stop_asyn_frame();
    Recorder::current() = nullptr;
    set_critical_error(0);
    RuntimeTest::TearDown();
  }

  // Posts on the frame thread; the post's result, and the id in *id.
  int post(const kx_msg_info& info, int32_t repeat, uint32_t timeout_ms, uint32_t* id = nullptr) {
    int rc = -100;
    EXPECT_TRUE(run_on_frame([&] { rc = post_message(&info, Recorder::callback, repeat, timeout_ms, id); }));
    return rc;
  }
  uint32_t timer(int32_t repeat, uint32_t timeout_ms, uint32_t tag = 0) {
    uint32_t id = 0;
    EXPECT_TRUE(run_on_frame(
        [&] { EXPECT_EQ(0, start_timer(Recorder::callback, repeat, timeout_ms, tag, nullptr, &id)); }));
    return id;
  }
  void cancel(uint32_t id) {
    EXPECT_TRUE(run_on_frame([&] { EXPECT_EQ(0, cancel_message_by_msgid(id)); }));
  }

  Recorder recorder_;
};

}  // namespace kxtest
