/*
 * Tests the switchable clock, the wall-clock readers and the waiting side of the worker thread
 * states. The manual clock is shared state, so a test that selects it has to restore the system
 * clock.
 */
#include <gtest/gtest.h>

#include <sys/time.h>
#include <unistd.h>

#include <thread>

#include "runtime/common/clock.h"
#include "runtime/common/thread_state.h"

namespace {

TEST(Clock, ManualClockMovesOnlyByHand) {
  kx_clock_use_manual(1000);
  EXPECT_TRUE(kx_clock_is_manual());
  EXPECT_EQ(1000u, kx_clock_ms());
  kx_sleep_real_ms(5);
  EXPECT_EQ(1000u, kx_clock_ms());
  kx_clock_advance(120000);
  EXPECT_EQ(121000u, kx_clock_ms());
  // Starts at 0xFFFFFFFA; ten more is 0x100000004, whose low 32 bits are 4.
  kx_clock_use_manual(0xFFFFFFFFull - 5);
  kx_clock_advance(10);
  EXPECT_EQ(4u, kx_clock_ms32()) << "u32 readers see the wrap; differences still work";
  kx_clock_use_system();
  EXPECT_FALSE(kx_clock_is_manual());
  uint64_t a = kx_clock_ms();
  kx_sleep_real_ms(20);
  uint64_t b = kx_clock_ms();
  // One millisecond of slack allows for both readings being rounded to whole milliseconds.
  EXPECT_GE(b - a, 19u);
}

TEST(Clock, WallClockReaders) {
  uint32_t s = 0, ms = 0;
  EXPECT_EQ(0, kx_time(&s));
  EXPECT_EQ(0, kx_time_ms(&ms));
  timeval tv;
  // Read after the two calls under test, because the unsigned differences below would become huge
  // if the order were reversed.
  gettimeofday(&tv, nullptr);
  EXPECT_LE(uint32_t(tv.tv_sec) - s, 1u);
  uint32_t now_ms = uint32_t(uint64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000);
  EXPECT_LT(now_ms - ms, 1000u);
}

TEST(ThreadState, WaitReturnsWhenTheWorkerFinishes) {
  kx_thread_state done{KX_THREAD_FINISHED};
  EXPECT_EQ(0, wait_thread(&done, 0)) << "already finished: at once";

  // A worker blocked on its notice pipe wakes on the poke and finishes.
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  kx_thread_state state{KX_THREAD_RUNNING};
  std::thread worker([&] {
    char byte;
    ASSERT_EQ(1, read(fds[0], &byte, 1));
    state.store(KX_THREAD_STOPPING);
    finished_thread(&state);
  });
  state.store(KX_THREAD_STOP_REQUESTED);
  // The worker blocks in read until wait_thread writes a byte to this end of the pipe.
  EXPECT_EQ(0, wait_thread(&state, fds[1]));
  worker.join();
  close(fds[0]);
  close(fds[1]);
}

TEST(ThreadState, WaitGivesUpAndSaysSo) {
  kx_thread_state stuck{KX_THREAD_RUNNING};
  // No worker exists to change the state, so the wait can only give up.
  EXPECT_EQ(-1, wait_thread_polls(&stuck, 0, 3, 1));
}

}  // namespace
