/*
 * Drives a RunLoop through timers, queued notifications, a watched pipe and calls from other
 * threads, checking what a single pass does. The fixture switches the process clock to manual, so
 * most timer tests advance time themselves and then call run_once(0) to handle what is due. Tests
 * of a blocked loop use a second thread or go back to the system clock. Observers live in a shared
 * notification center, so each test has to take its own out again.
 */
#include "platform/run_loop.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include "platform/notification.h"
#include "runtime/common/clock.h"
#include "testing/support/wait.h"

namespace {

using plat::NotificationCenter;
using plat::PostingStyle;
using plat::RunLoop;

class RunLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { kx_clock_use_manual(1000); }
  void TearDown() override {
    // The observers refer to locals of the finished test, so they must leave the shared center
    // before anything posts again.
    for (auto t : tokens_) NotificationCenter::default_center().remove_observer(t);
    kx_clock_use_system();
  }
  // Advances the manual clock in steps, one pass after each.
  void step(RunLoop& loop, int total_ms, int step_ms) {
    // The clock moves in whole steps, so an uneven total overshoots: 25 in steps of 10 ends at 30.
    // A step of 0 would never end.
    for (int t = 0; t < total_ms; t += step_ms) {
      kx_clock_advance(step_ms);
      loop.run_once(0);
    }
  }
  void observe(const std::string& name, std::function<void(const plat::Notification&)> fn) {
    tokens_.push_back(NotificationCenter::default_center().add_observer(this, name, nullptr, std::move(fn)));
  }
  std::vector<NotificationCenter::Token> tokens_;
};

TEST_F(RunLoopTest, TimersFireAtTheirPeriodsOnTheManualClock) {
  RunLoop loop;
  int quarter = 0, tenth = 0;
  auto a = loop.add_timer(0.25, [&] { ++quarter; });
  loop.add_timer(0.1, [&] { ++tenth; });
  EXPECT_EQ(250u, loop.timer_period_ms(a));
  // At 240 ms the 100 ms timer has run at 100 and 200, while the other is first due at 250.
  step(loop, 240, 10);
  EXPECT_EQ(0, quarter);
  EXPECT_EQ(2, tenth);
  step(loop, 760, 10);  // t = 1000 ms
  EXPECT_EQ(4, quarter);
  EXPECT_EQ(10, tenth);
}

TEST_F(RunLoopTest, MissedPeriodsFireOnceThenKeepTheirPhase) {
  RunLoop loop;
  int fired = 0;
  loop.add_timer(0.25, [&] { ++fired; });
  kx_clock_advance(1000);  // four periods missed
  // The first pass makes one call for 250, 500, 750 and 1000 together; the second, at the same
  // time, finds nothing due.
  loop.run_once(0);
  loop.run_once(0);
  EXPECT_EQ(1, fired);
  kx_clock_advance(249);  // next due time is 1250 ms after the start
  loop.run_once(0);
  EXPECT_EQ(1, fired);
  kx_clock_advance(1);
  loop.run_once(0);
  EXPECT_EQ(2, fired);
}

TEST_F(RunLoopTest, PeriodsBelowOneMillisecondAreRaised) {
  RunLoop loop;
  // NaN compares false with everything, so a test such as s < 0.001 would not catch it. These
  // timers stay in the loop but do nothing, so fired counts only the one added below.
  for (double s : {0.0, -5.0, 0.0001, std::nan(""), -std::numeric_limits<double>::infinity()})
    EXPECT_EQ(1u, loop.timer_period_ms(loop.add_timer(s, [] {}))) << s;
  int fired = 0;
  loop.add_timer(0.0, [&] { ++fired; });
  loop.run_once(0);
  EXPECT_EQ(0, fired);  // never due at once: a zero period does not spin
  kx_clock_advance(1);
  loop.run_once(0);
  EXPECT_EQ(1, fired);
}

TEST_F(RunLoopTest, TimerCancellingItselfOrALaterTimerInItsCallback) {
  RunLoop loop;
  struct Big {
    std::vector<int> data = std::vector<int>(64, 7);
  };
  int self_runs = 0, later_runs = 0, sum = 0;
  // Captured by reference, because the callback is built before add_timer has returned either id.
  RunLoop::TimerId self = 0, later = 0;
  auto big = std::make_shared<Big>();
  self = loop.add_timer(0.01, [&, big] {
    ++self_runs;
    loop.cancel_timer(self);   // destroys the stored callback's owner
    loop.cancel_timer(later);  // due in the same pass, must not run
    for (int v : big->data) sum += v;  // the captured state is still alive
  });
  later = loop.add_timer(0.01, [&] { ++later_runs; });
  // The callback's copy is now the only owner, so destroying the running callback on cancel would
  // free the data it is about to sum.
  big.reset();
  kx_clock_advance(50);
  loop.run_once(0);
  kx_clock_advance(50);
  loop.run_once(0);
  EXPECT_EQ(1, self_runs);
  EXPECT_EQ(0, later_runs);
  EXPECT_EQ(64 * 7, sum);
  EXPECT_EQ(0u, loop.timer_period_ms(self));
}

TEST_F(RunLoopTest, AsapNotificationRunsBeforeAnIdleOne) {
  RunLoop loop;
  std::vector<std::string> seen;
  observe("", [&](const plat::Notification& n) { seen.push_back(n.name); });
  // Queued first, so the order seen comes from the posting style and not from the queue.
  loop.enqueue_notification("idle", nullptr, PostingStyle::WhenIdle);
  loop.enqueue_notification("asap", nullptr, PostingStyle::Asap);
  loop.run_once(0);
  EXPECT_EQ(std::vector<std::string>{"asap"}, seen);  // a busy pass leaves idle work waiting
  loop.run_once(0);
  EXPECT_EQ((std::vector<std::string>{"asap", "idle"}), seen);
}

TEST_F(RunLoopTest, CoalescingKeepsOnePendingPerNameAndObject) {
  RunLoop loop;
  int a = 0, b = 0;
  int obj1 = 0, obj2 = 0;
  observe("tick", [&](const plat::Notification& n) { (n.object == &obj1 ? a : b)++; });
  for (int i = 0; i < 3; ++i) loop.enqueue_notification("tick", &obj1, PostingStyle::WhenIdle);
  // Had the entry stayed idle, the first pass, busy with obj2, would have left a at 0.
  loop.enqueue_notification("tick", &obj1, PostingStyle::Asap);  // promotes the pending one
  loop.enqueue_notification("tick", &obj2, PostingStyle::Asap);
  EXPECT_EQ(2u, loop.pending_notifications());
  loop.run_once(0);
  EXPECT_EQ(1, a);
  EXPECT_EQ(1, b);
  loop.run_once(0);
  EXPECT_EQ(1, a);
  EXPECT_EQ(0u, loop.pending_notifications());
}

TEST_F(RunLoopTest, SelfReenqueuingObserverRunsOncePerPass) {
  RunLoop loop;
  int runs = 0;
  // What is queued during delivery waits for the next pass; a pass that drained the queue until
  // empty would never end here.
  observe("pump", [&](const plat::Notification&) {
    ++runs;
    loop.enqueue_notification("pump", nullptr, PostingStyle::Asap);
  });
  loop.enqueue_notification("pump", nullptr, PostingStyle::Asap);
  for (int i = 0; i < 3; ++i) loop.run_once(0);
  EXPECT_EQ(3, runs);
  EXPECT_EQ(1u, loop.pending_notifications());
}

TEST_F(RunLoopTest, IdleLoopStaysBlockedUntilWoken) {
  std::promise<RunLoop*> made;
  std::atomic<bool> returned{false};
  std::atomic<int> ran{-1};
  std::thread t([&] {
    RunLoop& loop = RunLoop::current();
    loop.add_timer(0.001, [] {});  // a timer on the manual clock does not bound the wait
    made.set_value(&loop);
    ran = loop.run_once(-1);
    returned = true;
  });
  RunLoop* loop = made.get_future().get();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned.load());
  // The pass is counted as it begins, since it has not returned yet.
  EXPECT_EQ(1u, loop->passes());  // one pass, blocked: no spinning
  std::atomic<bool> posted_ran{false};
  loop->post([&] { posted_ran = true; });
  kxtest::wait_until([&] { return returned.load(); }, std::chrono::seconds(5), std::chrono::milliseconds(10));
  EXPECT_TRUE(returned.load());
  t.join();
  EXPECT_TRUE(posted_ran.load());
  EXPECT_EQ(1, ran.load());
}

TEST_F(RunLoopTest, FdWatchRunsWhenReadableAndStopsWhenUnwatched) {
  RunLoop loop;
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  int calls = 0;
  // Reading the byte empties the pipe, so only the later write of y makes it readable again, and
  // calls staying at 1 is then due to the unwatch.
  auto w = loop.watch_fd(fds[0], EPOLLIN, [&](uint32_t ev) {
    ++calls;
    EXPECT_TRUE(ev & EPOLLIN);
    char c;
    ASSERT_EQ(1, read(fds[0], &c, 1));
  });
  ASSERT_NE(0u, w);
  EXPECT_EQ(0, loop.run_once(0));
  ASSERT_EQ(1, write(fds[1], "x", 1));
  EXPECT_EQ(1, loop.run_once(1000));
  EXPECT_TRUE(loop.unwatch_fd(w));
  ASSERT_EQ(1, write(fds[1], "y", 1));
  loop.run_once(0);
  EXPECT_EQ(1, calls);
  close(fds[0]);
  close(fds[1]);
}

TEST_F(RunLoopTest, SystemClockTimerBoundsTheWait) {
  // Must come before add_timer, so that the due time is taken from a clock that moves by itself.
  kx_clock_use_system();
  RunLoop loop;
  int fired = 0;
  loop.add_timer(0.005, [&] { ++fired; });
  for (int i = 0; i < 100 && !fired; ++i) loop.run_once(-1);  // each wait ends at the due time
  EXPECT_EQ(1, fired);
}

TEST_F(RunLoopTest, StopFromAnotherThreadEndsRun) {
  RunLoop* loop = nullptr;
  std::promise<void> ready;
  // The promise orders the write of loop before the main thread's read of it.
  std::thread t([&] {
    loop = &RunLoop::current();
    ready.set_value();
    loop->run();
  });
  ready.get_future().wait();
  std::promise<void> done;
  // Once this has run, the loop is known to be inside run(), so stop() cannot arrive before run()
  // has started.
  loop->post([&] { done.set_value(); });
  EXPECT_EQ(std::future_status::ready, done.get_future().wait_for(std::chrono::seconds(5)));
  loop->stop();
  t.join();
}

TEST(NotificationCenter, MatchesNameAndSenderAndSurvivesRemovalDuringAPost) {
  auto& center = NotificationCenter::default_center();
  int owner = 0, sender = 0, other = 0;
  std::vector<std::string> log;
  NotificationCenter::Token second = 0;
  center.add_observer(&owner, "n", nullptr, [&](const plat::Notification&) {
    log.push_back("any");
    center.remove_observer(second);  // removed before its turn: not called
  });
  second = center.add_observer(&owner, "n", nullptr, [&](const plat::Notification&) { log.push_back("second"); });
  center.add_observer(&owner, "n", &sender, [&](const plat::Notification&) { log.push_back("from sender"); });
  center.add_observer(&owner, "m", nullptr, [&](const plat::Notification&) { log.push_back("m"); });
  center.post("n", &other);
  EXPECT_EQ(std::vector<std::string>{"any"}, log);
  log.clear();
  // The first observer removes second again here, so removing a token already gone must do no
  // harm.
  center.post("n", &sender);
  EXPECT_EQ((std::vector<std::string>{"any", "from sender"}), log);
  // This test has no fixture to clean up, and the callbacks refer to its locals, so all four
  // registrations are dropped by their owner.
  center.remove_observers(&owner);
  log.clear();
  center.post("n", &sender);
  center.post("m", nullptr);
  EXPECT_TRUE(log.empty());
}

}  // namespace
