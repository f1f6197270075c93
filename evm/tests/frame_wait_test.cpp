// The manager thread on the system clock: idle, it sleeps until its next
// timer is due instead of looking every tick, and a timer armed while it
// sleeps is not held up by the earlier wait.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>

#include "evm/em_asyn_frame/em_asyn_frame.h"
#include "runtime/common/clock.h"
#include "testing/support/runtime_fixture.h"
#include "testing/support/wait.h"

namespace {

std::atomic<int> g_fired[3];

int count_fire(kx_msg_info* info, int32_t, int32_t, uint32_t, uint32_t) {
  g_fired[info->_device_id].fetch_add(1);
  return 0;
}

// Times the thread went to sleep of its own accord (each blocking wait).
long sleeps_of(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  return -1;
}

class FrameWaitTest : public kxtest::RuntimeTest {
 protected:
  void SetUp() override {
    kxtest::RuntimeTest::SetUp();
    kx_clock_use_system();
    em_set_critical_error(0);
    for (auto& f : g_fired) f.store(0);
    ASSERT_EQ(0, em_start_asyn_frame(nullptr, nullptr, nullptr, nullptr));
    ASSERT_EQ(0, em_call([this] {
      manager_ = gettid();
      return 0;
    }));
  }
  void TearDown() override {
    em_stop_asyn_frame();
    kxtest::RuntimeTest::TearDown();
  }
  uint32_t arm(int32_t repeat, uint32_t timeout, uint32_t tag) {
    uint32_t id = 0;
    EXPECT_EQ(0, em_call([&] { return em_start_timer(count_fire, repeat, timeout, tag, nullptr, &id); }));
    return id;
  }
  pid_t manager_ = 0;
};

TEST_F(FrameWaitTest, AnIdleManagerSleepsUntilItsNextTimer) {
  // A timer far away: a manager that looked every 10 ms would wake about 40
  // times in the 400 ms below.
  arm(1, 60'000, 0);
  kx_sleep_real_ms(50);  // past the wake that armed it
  const long before = sleeps_of(manager_);
  ASSERT_GE(before, 0);
  kx_sleep_real_ms(400);
  EXPECT_LE(sleeps_of(manager_) - before, 2);
  EXPECT_EQ(0, g_fired[0].load());
}

TEST_F(FrameWaitTest, ATimerArmedDuringALongWaitFiresWithoutWaitingForIt) {
  arm(1, 60'000, 0);
  kx_sleep_real_ms(20);
  // Repeating every 30 ms: it fires again and again while the earlier,
  // longer wait would still be running.
  const uint32_t id = arm(-1, 30, 1);
  kxtest::wait_until([] { return g_fired[1].load() >= 5; });
  EXPECT_GE(g_fired[1].load(), 5);
  EXPECT_EQ(0, g_fired[0].load());
  ASSERT_EQ(0, em_call([&] { return em_cancel_timer(id); }));
}

}  // namespace
