/*
 * Exercises wake-up tools that build on each other: descriptor pairs on which one byte is one
 * wake-up, containers that sleep on up to 64 read ends, and simple events that hold one pending
 * signal. A notice queue ties an element queue to such a pair, so its tests compare the elements
 * popped with the bytes left in the pipe. The last test runs the full path between two threads:
 * push, byte, container wait, pop, then a signal back that there is room.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/asyn_frame/notice.h"
#include "runtime/common/clock.h"
#include "runtime/common/errcode.h"
#include "testing/support/runtime_fixture.h"

namespace notice_test {

using kxtest::RuntimeTest;

void* word(intptr_t v) { return reinterpret_cast<void*>(v); }
intptr_t value(const void* p) { return reinterpret_cast<intptr_t>(p); }

// Counts the unread bytes without taking them. If the ioctl fails, n stays -1 and matches no
// expected count.
int pending_bytes(int read_end) {
  int n = -1;
  ioctl(read_end, FIONREAD, &n);
  return n;
}

// Owns one descriptor pair for a scope. A copy would end the same pair twice, so the container
// test builds its 65 pairs in place with the vector's size constructor.
struct Notice {
  Notice() { EXPECT_EQ(0, create_notice_handle(&w, &r)); }
  ~Notice() { destory_notice_handle(w, r); }
  int w = -1, r = -1;
};

TEST(Notice, OneByteIsOneWakeUp) {
  int w = 0;
  EXPECT_EQ(kx::INVALID_ARGUMENT, create_notice_handle(&w, nullptr));
  Notice n;
  ASSERT_GT(n.r, 0);
  ASSERT_GT(n.w, 0);
  EXPECT_EQ(0, reset_notice(n.r)) << "an empty notice is fine";
  EXPECT_EQ(0, notice_impl(n.w));
  EXPECT_EQ(0, notice_impl(n.w));
  // Two notices leave two bytes and one reset takes back one of them, so wake-ups are counted, not
  // merged.
  EXPECT_EQ(2, pending_bytes(n.r));
  EXPECT_EQ(0, reset_notice(n.r));
  EXPECT_EQ(1, pending_bytes(n.r));
  EXPECT_EQ(EBADF, notice_impl(-1));
}

TEST(Notice, NeverHandsOutDescriptorZero) {
  // Selectors treat descriptor 0 as a free channel, so a notice there would
  // never wake anyone. Run where stdin is closed, in a child process.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // POSIX hands out the lowest free number, so with 0 closed the next descriptor opened in this
    // child would be 0.
    close(0);
    int w = -1, r = -1;
    int rc = create_notice_handle(&w, &r);
    bool ok = rc == 0 && w > 0 && r > 0 && notice_impl(w) == 0 && pending_bytes(r) == 1;
    // _exit skips the exit handlers and stdio buffers inherited from the parent. The exit code is
    // all the parent learns.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(WaitableContainer, HoldsSixtyFourNoticesAndReportsReadyOnesInOrder) {
  kx_selector* c = nullptr;
  ASSERT_EQ(0, create_waitable_container(&c));
  std::vector<Notice> notices(65);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(0, add_notice_handle(c, notices[i].r)) << i;
  EXPECT_EQ(KX_SELECTOR_FULL, add_notice_handle(c, notices[64].r));

  int values[4] = {-7, -7, -7, -7};
  uint64_t before = kx_clock_ms();
  EXPECT_EQ(0, wait_for_notice(c, 4, values, 10));
  EXPECT_GE(kx_clock_ms() - before, 9u) << "the wait lasts its time-out";
  EXPECT_EQ(-7, values[0]) << "a timed-out wait writes nothing";

  // 40 is signalled before 3, yet 3 is reported first, so the order is not that of the signals.
  ASSERT_EQ(0, notice_impl(notices[40].w));
  ASSERT_EQ(0, notice_impl(notices[3].w));
  EXPECT_EQ(0, wait_for_notice(c, 4, values, -1));
  EXPECT_EQ(notices[3].r, values[0]);
  EXPECT_EQ(notices[40].r, values[1]);
  EXPECT_EQ(-7, values[2]);

  // Neither byte has been read, so both notices are still ready and even a 0 ms wait finds them.
  // The maximum of 1 cuts the answer to the first.
  values[0] = values[1] = -7;
  EXPECT_EQ(0, wait_for_notice(c, 1, values, 0));
  EXPECT_EQ(notices[3].r, values[0]);
  EXPECT_EQ(-7, values[1]) << "no more than the maximum";
  EXPECT_EQ(0, destory_waitable_container(c));
}

// Simple events.

TEST_F(RuntimeTest, SimpleEventNamesCountUpWithTheProcessId) {
  kx_simple_event a, b;
  ASSERT_EQ(0, init_simple_event(&a));
  ASSERT_EQ(0, init_simple_event(&b));
  char na[32], nb[32];
  ASSERT_EQ(0, get_simple_event_name(&a, na, sizeof na));
  ASSERT_EQ(0, get_simple_event_name(&b, nb, sizeof nb));
  char pid[16];
  // The process id is written in upper-case hex, while the counter after it is decimal.
  snprintf(pid, sizeof pid, "kx_%X_", unsigned(getpid()));
  EXPECT_EQ(std::string(pid) + std::to_string(a._name_counter), na);
  EXPECT_EQ(std::string(pid) + std::to_string(a._name_counter + 1), nb);
  // The shortest possible name has 6 characters: kx_, one hex digit, an underscore and one decimal
  // digit. With its terminator it can never fit in 6 bytes.
  char tiny[6];
  EXPECT_EQ(kx::BUFFER_TOO_SMALL, get_simple_event_name(&a, tiny, sizeof tiny));
  uninit_simple_event(&a);
  uninit_simple_event(&b);
}

TEST_F(RuntimeTest, SimpleEventKeepsOnePendingSignalAndLosesNone) {
  kx_simple_event ev;
  ASSERT_EQ(0, init_simple_event(&ev));
  ASSERT_EQ(0, signal_sevent_handle(&ev));
  ASSERT_EQ(0, signal_sevent_handle(&ev));
  ASSERT_EQ(0, wait_sevent_handle(&ev)) << "a signal given before the wait is kept";

  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    wait_sevent_handle(&ev);
    woke = true;
  });
  // Gives the waiter time to pass the wait wrongly if the second signal had been counted as well.
  kx_sleep_real_ms(100);
  EXPECT_FALSE(woke.load()) << "two signals make one wake-up, not two";
  // A copy shares the event, as a copy of a semaphore handle would.
  kx_simple_event copy = ev;
  ASSERT_EQ(0, signal_sevent_handle(&copy));
  waiter.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(0, uninit_simple_event(&ev));
  EXPECT_EQ(kx::INVALID_ARGUMENT, wait_sevent_handle(&ev));
}

TEST_F(RuntimeTest, SimpleEventsPingPongWithoutLostWakeUps) {
  kx_simple_event ping, pong;
  ASSERT_EQ(0, init_simple_event(&ping));
  ASSERT_EQ(0, init_simple_event(&pong));
  constexpr int kRounds = 20000;
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) {
      wait_sevent_handle(&ping);
      signal_sevent_handle(&pong);
    }
  });
  // Each side signals only after the other has answered, so at most one signal is pending per
  // event. A single lost one would leave both threads waiting for good.
  for (int i = 0; i < kRounds; ++i) {
    signal_sevent_handle(&ping);
    wait_sevent_handle(&pong);
  }
  other.join();
  uninit_simple_event(&ping);
  uninit_simple_event(&pong);
}

// Notice queues.

class NoticeQueue : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    ASSERT_EQ(0, notice_queue_init(&nq, 16));
  }
  // The queue goes before the runtime it was set up on, the reverse of SetUp.
  void TearDown() override {
    EXPECT_EQ(0, notice_queue_uninit(&nq));
    RuntimeTest::TearDown();
  }
  kx_notice_queue nq;
};

TEST_F(NoticeQueue, EachPushWritesAndEachPopTakesOneByte) {
  EXPECT_EQ(kx::QUEUE_FULL, push_notice_node_without_alloc(&nq, word(9))) << "nothing reserved";
  EXPECT_EQ(0, pending_bytes(nq._notice._read_end)) << "a refused push wakes no one";
  for (intptr_t i = 1; i <= 3; ++i) ASSERT_EQ(0, push_notice_node(&nq, word(i)));
  EXPECT_EQ(3, pending_bytes(nq._notice._read_end));
  void* e = nullptr;
  ASSERT_EQ(0, pop_notice_node(&nq, &e));
  EXPECT_EQ(1, value(e));
  EXPECT_EQ(2, pending_bytes(nq._notice._read_end));
  ASSERT_EQ(0, push_notice_node(&nq, nullptr));
  // The queue now holds 2, 3 and the null element, so the third pop from here yields the null. A
  // null result alone does not tell it from an empty queue; the byte count does.
  ASSERT_EQ(0, pop_notice_node_without_dealloc(&nq, &e));
  ASSERT_EQ(0, pop_notice_node_without_dealloc(&nq, &e));
  ASSERT_EQ(0, pop_notice_node(&nq, &e));
  EXPECT_EQ(nullptr, e) << "a queued null element";
  EXPECT_EQ(0, pending_bytes(nq._notice._read_end)) << "it took its byte too";
  // A byte written by hand with no element behind it: the pop finds nothing queued and must leave
  // that byte alone.
  ASSERT_EQ(0, notice_impl(nq._notice._write_end));
  ASSERT_EQ(0, pop_notice_node(&nq, &e));
  EXPECT_EQ(1, pending_bytes(nq._notice._read_end)) << "an empty pop takes no byte";
}

TEST_F(NoticeQueue, AFullPipeDoesNotFailAPushThatQueued) {
  // F_SETPIPE_SZ returns the size really set. With 4096 bytes and no reader, at least 904 of the
  // 5000 pushes below find the pipe full.
  ASSERT_EQ(4096, fcntl(nq._notice._write_end, F_SETPIPE_SZ, 4096));
  constexpr intptr_t kMany = 5000;  // more wake-ups than the pipe holds
  for (intptr_t i = 1; i <= kMany; ++i) ASSERT_EQ(0, push_notice_node(&nq, word(i))) << i;
  // The elements outnumber the bytes, so a pop has to succeed without a byte to take.
  for (intptr_t i = 1; i <= kMany; ++i) {
    void* e = nullptr;
    ASSERT_EQ(0, pop_notice_node(&nq, &e));
    ASSERT_EQ(i, value(e));
  }
}

TEST_F(NoticeQueue, CompletionQueueBetweenThreadsLikeAReactor) {
  // Reactor side pushes without allocation and waits for room on a simple
  // event; the frame side sleeps in a waitable container, drains, adapts the
  // reserve and signals after every pop.
  ASSERT_EQ(0, queue_reserved(&nq._queue, 16));
  kx_simple_event room;
  ASSERT_EQ(0, init_simple_event(&room));
  kx_selector* c = nullptr;
  ASSERT_EQ(0, create_waitable_container(&c));
  ASSERT_EQ(0, add_notice_handle(c, nq._notice._read_end));
  constexpr intptr_t kCount = 50000;
  std::atomic<bool> finished{false};
  std::thread reactor([&] {
    // A failed ASSERT returns from the lambda early. The destructor sets the flag on that path
    // too, so the drain loop below can end.
    struct Done {
      std::atomic<bool>& flag;
      ~Done() { flag = true; }
    } done{finished};
    for (intptr_t i = 1; i <= kCount; ++i) {
      int rc;
      while ((rc = push_notice_node_without_alloc(&nq, word(i))) == kx::QUEUE_FULL) wait_sevent_handle(&room);
      ASSERT_EQ(0, rc);
    }
  });
  intptr_t expect = 1;
  int idle_waits = 0;
  while (expect <= kCount && idle_waits < 100) {
    int ready = -1;
    wait_for_notice(c, 1, &ready, 100);
    // Counts time-outs in a row and starts again at 0 on a ready notice. 100 waits of 100 ms give
    // up after about 10 seconds of silence.
    idle_waits = ready == nq._notice._read_end ? 0 : idle_waits + 1;
    // Values start at 1, so a null here can only mean an empty queue.
    for (void* e = nullptr; pop_notice_node(&nq, &e) == 0 && e;) {
      ASSERT_EQ(expect++, value(e));
      // Adapts the reserve before the signal, so a woken reactor already finds any added room.
      queue_check_full(&nq._queue);
      signal_sevent_handle(&room);
    }
  }
  EXPECT_EQ(kCount + 1, expect) << "a wake-up was lost";
  // Let a stranded reactor finish so the test ends either way.
  while (expect <= kCount && !finished) {
    void* e = nullptr;
    pop_notice_node(&nq, &e);
    if (e) ++expect;
    signal_sevent_handle(&room);
  }
  reactor.join();
  destory_waitable_container(c);
  uninit_simple_event(&room);
}

}  // namespace
