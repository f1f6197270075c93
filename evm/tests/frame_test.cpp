// The manager thread: timers on the manual clock, cancels, ids, start and
// stop, and the post-and-wait bridge under several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "evm/em_asyn_frame/em_asyn_frame.h"
#include "runtime/common/clock.h"
#include "testing/support/runtime_fixture.h"

namespace {

struct Fire {
  uint32_t tag;
  int32_t code;
  uint64_t at;
};
std::vector<Fire> g_fires;  // manager thread only

// The tag given to em_start_timer comes back as _device_id, which tells the timers apart. The time
// is read from the manual clock, so it can be compared exactly.
int record(kx_msg_info* info, int32_t code, int32_t, uint32_t, uint32_t) {
  g_fires.push_back({info->_device_id, code, kx_clock_ms()});
  return 0;
}

// Runs the manager on a clock that moves only when a test moves it. Timers and g_fires are touched
// only through on_manager, so the test thread needs no lock.
class FrameTest : public kxtest::RuntimeTest {
 protected:
  void SetUp() override {
    kxtest::RuntimeTest::SetUp();
    kx_clock_use_manual(1'000'000);
    em_set_critical_error(0);
    ASSERT_EQ(0, em_start_asyn_frame(nullptr, nullptr, nullptr, nullptr));
    // Cleared on the manager thread, the only one that may touch g_fires.
    on_manager([] {
      g_fires.clear();
      return 0;
    });
  }
  void TearDown() override {
    em_stop_asyn_frame();
    kxtest::RuntimeTest::TearDown();
  }
  template <class F>
  int on_manager(F f) {
    return em_call(f);
  }
  uint32_t timer(int32_t repeat, uint32_t timeout, uint32_t tag) {
    uint32_t id = 0;
    // Armed before the call returns, so the clock the test moves next counts.
    EXPECT_EQ(0, on_manager([&] {
                int rc = em_start_timer(record, repeat, timeout, tag, nullptr, &id);
                return rc ? rc : em_run_expiry_pass();
              }));
    return id;
  }
  // Moves the clock by `ms` in steps of `step` with a pass after each.
  void advance(uint64_t ms, uint64_t step = 10) {
    // Goes in whole steps, so an ms that is no multiple of step is rounded up: 25 in steps of 10
    // moves the clock by 30.
    for (uint64_t done = 0; done < ms; done += step) {
      kx_clock_advance(step);
      ASSERT_EQ(0, on_manager([] { return em_run_expiry_pass(); }));
    }
  }
  std::vector<Fire> fires() {
    std::vector<Fire> copy;
    on_manager([&] {
      copy = g_fires;
      return 0;
    });
    return copy;
  }
};

// Within 3500 ms the timer fires at 1000, 2000 and 3000 with code -1. The cancel adds one last
// call with code -2, and the 2000 ms after it add nothing.
TEST_F(FrameTest, RepeatingTimerFiresEachSecondThenOnceCancelled) {
  uint64_t start = kx_clock_ms();
  uint32_t id = timer(-1, 1000, 7);
  advance(3500);
  ASSERT_EQ(0, on_manager([&] { return em_cancel_timer(id); }));
  advance(2000);
  auto f = fires();
  ASSERT_EQ(4u, f.size());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(-1, f[i].code);
    EXPECT_EQ(start + 1000u * (i + 1), f[i].at);
  }
  EXPECT_EQ(-2, f[3].code);
}

TEST_F(FrameTest, TimeoutZeroComesOnNextPassAndRepeatZeroNever) {
  timer(1, 0, 1);
  timer(0, 10, 2);
  timer(-5, 10, 3);
  advance(50);
  auto f = fires();
  ASSERT_EQ(1u, f.size());
  EXPECT_EQ(1u, f[0].tag);
  EXPECT_EQ(-1, f[0].code);
}

// All due times are multiples of the 10 ms step, so each has a pass exactly on it and the times
// can be compared for equality. The range reaches from a single step to 25 s.
TEST_F(FrameTest, TimersFireAtTheirTick) {
  uint64_t start = kx_clock_ms();
  const std::map<uint32_t, uint32_t> due = {{1, 10}, {2, 990}, {3, 1000}, {4, 1010}, {5, 25000}};
  for (auto [tag, ms] : due) timer(1, ms, tag);
  advance(25100);
  auto f = fires();
  ASSERT_EQ(due.size(), f.size());
  for (const Fire& x : f) EXPECT_EQ(start + due.at(x.tag), x.at) << "tag " << x.tag;
}

TEST_F(FrameTest, StallFiresEachDueTimerOnce) {
  timer(-1, 100, 1);
  timer(1, 300, 2);
  timer(1, 700, 3);
  timer(1, 1500, 4);
  // One jump of 1000 ms with a single pass after it. The 100 ms timer has missed ten periods but
  // fires once, and the 1500 ms one is not due yet.
  advance(1000, 1000);
  auto f = fires();
  std::map<uint32_t, int> count;
  for (const Fire& x : f) ++count[x.tag];
  EXPECT_EQ(1, count[1]);
  EXPECT_EQ(1, count[2]);
  EXPECT_EQ(1, count[3]);
  EXPECT_EQ(0, count[4]);
}

TEST_F(FrameTest, ClockPastThirtyTwoBitsKeepsTiming) {
  em_stop_asyn_frame();
  // Starts 500 ms below the 32-bit limit, so the clock crosses it between the first fire at 300 ms
  // and the second at 600. Fires at 900 and 1200 make four.
  kx_clock_use_manual(0xFFFFFFFFull - 500);
  ASSERT_EQ(0, em_start_asyn_frame(nullptr, nullptr, nullptr, nullptr));
  on_manager([] {
    g_fires.clear();
    return 0;
  });
  timer(-1, 300, 1);
  advance(1200);
  EXPECT_EQ(4u, fires().size());
}

TEST_F(FrameTest, CancelOfUnknownIdChangesNothing) {
  timer(1, 100, 1);
  ASSERT_EQ(0, on_manager([] { return em_cancel_timer(123456); }));
  advance(200);
  auto f = fires();
  ASSERT_EQ(1u, f.size());
  EXPECT_EQ(-1, f[0].code);
}

TEST_F(FrameTest, IdsSkipZeroAndIdsInUse) {
  // The next id is 0xFFFFFFFF; the one after wraps past 0 to 1. Setting the last id back to 0
  // makes 1 the next candidate, but that timer is still armed, so 2 is given. EM_NO_TIMEOUT keeps
  // the timers from expiring and freeing their ids.
  em_set_last_msg_id(0xFFFFFFFEu);
  EXPECT_EQ(0xFFFFFFFFu, timer(1, EM_NO_TIMEOUT, 1));
  EXPECT_EQ(1u, timer(1, EM_NO_TIMEOUT, 2));
  em_set_last_msg_id(0);
  EXPECT_EQ(2u, timer(1, EM_NO_TIMEOUT, 3));
}

TEST_F(FrameTest, CallOnManagerThreadIsRefused) {
  int inner = 0;
  ASSERT_EQ(0, on_manager([&] {
              // Waiting here would block the very thread that has to run the inner function, so
              // the call must return at once with EM_BUSY.
              inner = em_call([] { return 0; });
              return 0;
            }));
  EXPECT_EQ(EM_BUSY, inner);
}

TEST_F(FrameTest, EightThreadsCallInTurn) {
  std::atomic<int> busy{0};
  std::atomic<int> failures{0};
  int counter = 0;  // manager thread only
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        int rc = em_call([&] {
          // A nonzero old value means two calls overlapped. The plain counter reaches 8000, 8
          // threads times 1000 calls, only if none did.
          if (busy.fetch_add(1) != 0) failures.fetch_add(1);
          ++counter;
          busy.fetch_sub(1);
          return 5;
        });
        if (rc != 5) failures.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(8000, counter);
}

TEST_F(FrameTest, NoWaitPostRunsItsOwnCopy) {
  struct Copy {
    int value;
  };
  std::atomic<int> sum{0};
  // The posted function is a plain function pointer and cannot capture, so it reaches sum through
  // this static.
  static std::atomic<int>* s_sum;
  s_sum = &sum;
  for (int i = 1; i <= 100; ++i) {
    ASSERT_EQ(0, em_post_function_unlock(
                     [](void* b) {
                       auto* c = static_cast<Copy*>(b);
                       s_sum->fetch_add(c->value);
                       // The posted function owns its copy and frees it, as nobody waits for the
                       // post to finish.
                       delete c;
                     },
                     new Copy{i}));
  }
  // Waits for a call queued after the posts, so all 100 have run before sum is read: 100 * 101 / 2
  // = 5050.
  on_manager([] { return 0; });
  EXPECT_EQ(5050, sum.load());
}

int failing_init(void*) { return 4321; }
int ok_init(void*) { return 0; }

// An init that fails passes its code out as the start's result and as the critical error, and
// calls are refused afterwards. After the error is cleared a new start works, and a start on a
// running frame is answered with EM_FRAME_STARTED.
TEST_F(FrameTest, FailedInitLeavesFinishedAndRestarts) {
  em_stop_asyn_frame();
  EXPECT_EQ(4321, em_start_asyn_frame(failing_init, nullptr, nullptr, nullptr));
  EXPECT_EQ(4, em_frame_state());
  EXPECT_EQ(4321, em_get_critical_error());
  EXPECT_NE(0, em_call([] { return 0; }));
  em_set_critical_error(0);
  EXPECT_EQ(0, em_start_asyn_frame(ok_init, nullptr, nullptr, nullptr));
  EXPECT_EQ(EM_FRAME_STARTED, em_start_asyn_frame(ok_init, nullptr, nullptr, nullptr));
  EXPECT_EQ(9, em_call([] { return 9; }));
}

}  // namespace
