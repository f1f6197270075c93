/*
 * Tests the frame itself: starting and stopping it, timers, cancels, and calls handed over from
 * other threads. Timers are armed and cancelled on the frame thread through run_on_frame, and
 * their callbacks are collected by the recorder for the test thread to check. In callbacks, code
 * -1 stands for a time-out and -2 for a cancel. Most tests move a manual clock and then wait for
 * the recorded calls, since the callbacks run on another thread; the lifecycle tests start the
 * frame themselves and leave the clock alone. An empty run_on_frame serves as a round trip before
 * checking that nothing more has happened.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "runtime/asyn_frame/asyn_frame.h"
#include "runtime/common/errcode.h"
#include "runtime/tests/frame_fixture.h"
#include "testing/support/process.h"

namespace {

using kxtest::Call;
using kxtest::FrameTest;
using kxtest::run_on_frame;

// Counts are atomic because the callbacks may run on a different thread from the one that reads
// them. init_result is set before the start and decides whether it succeeds.
struct Lifecycle {
  std::atomic<int> init_calls{0};
  std::atomic<int> uninit_calls{0};
  std::atomic<bool> init_on_frame{false};
  int init_result = 0;
};

int init_cb(void* arg) {
  auto* l = static_cast<Lifecycle*>(arg);
  ++l->init_calls;
  // Despite the flag's name, what is stored is whether the frame still reports itself as not
  // running during init.
  l->init_on_frame = is_asyn_frame_running() == 0;  // the frame runs once init returns
  return l->init_result;
}

int uninit_cb(void* arg) {
  ++static_cast<Lifecycle*>(arg)->uninit_calls;
  return 0;
}

// Derived from RuntimeTest rather than FrameTest because these tests start the frame themselves,
// with their own callbacks.
class FrameLifecycle : public kxtest::RuntimeTest {
 protected:
  void TearDown() override {
    // Safe to call when the test has already stopped the frame, as that returns 0 and does
    // nothing. The critical error is cleared so that a failed start does not reach the next test.
    stop_asyn_frame();
    set_critical_error(0);
    RuntimeTest::TearDown();
  }
};

TEST_F(FrameLifecycle, StartsOnceStopsAndStartsAgain) {
  Lifecycle l;
  ASSERT_EQ(0, start_asyn_frame(init_cb, &l, uninit_cb, &l));
  EXPECT_EQ(1, is_asyn_frame_running());
  EXPECT_EQ(1, l.init_calls.load());
  EXPECT_TRUE(l.init_on_frame.load());
  // A second start is refused before init is called, so the count below stays at 1.
  EXPECT_EQ(kx::ALREADY_INITIALISED, start_asyn_frame(init_cb, &l, uninit_cb, &l));
  EXPECT_EQ(1, l.init_calls.load());

  EXPECT_EQ(0, stop_asyn_frame());
  EXPECT_EQ(0, is_asyn_frame_running());
  EXPECT_EQ(1, l.uninit_calls.load());
  EXPECT_EQ(0, stop_asyn_frame()) << "stopping a stopped frame does nothing";
  EXPECT_EQ(1, l.uninit_calls.load());

  ASSERT_EQ(0, start_asyn_frame(init_cb, &l, uninit_cb, &l));
  EXPECT_EQ(2, l.init_calls.load());
}

// The exit callback runs the frame until the work it started is done: here
// a timer it arms; a condition that never holds ends at the limit.
TEST_F(FrameLifecycle, TheExitCallbackCanRunTheFrameUntilItsWorkIsDone) {
  struct Exit {
    std::atomic<int> fired{0};
    // -9 marks a result that was never stored, as distinct from the 0 and -1 the calls return.
    int until = -9, limited = -9, outside = -9;
  } e;
  auto uninit = [](void* arg) {
    auto* x = static_cast<Exit*>(arg);
    uint32_t id = 0;
    start_timer([](kx_msg_info* info, int32_t, int32_t, uint32_t, uint32_t) {
      ++static_cast<Exit*>(info->_user_data)->fired;
      return 0;
    }, 1, 30, 0, x, &id);
    // The timer is armed for 30 ms and the limit is 5000, so the condition is met first and the
    // result is 0. The next call waits for something that never holds and returns -1 after its 20
    // ms.
    x->until = run_asyn_frame_until([](void* a) { return static_cast<Exit*>(a)->fired.load() == 1; }, x, 5000);
    x->limited = run_asyn_frame_until([](void*) { return false; }, nullptr, 20);
    return 0;
  };
  ASSERT_EQ(0, start_asyn_frame(nullptr, nullptr, uninit, &e));
  // Here the same function is called on the frame thread but not during the exit, and is refused
  // even though its condition holds.
  ASSERT_TRUE(run_on_frame([&] {
    e.outside = run_asyn_frame_until([](void*) { return true; }, nullptr, 10);
  }));
  EXPECT_EQ(kx::INVALID_ARGUMENT, e.outside) << "only inside the exit callback";
  EXPECT_EQ(0, stop_asyn_frame());
  EXPECT_EQ(0, e.until);
  EXPECT_EQ(1, e.fired.load());
  EXPECT_EQ(-1, e.limited);
}

// On the system clock an idle frame sleeps until its earliest timer: a near
// one fires in its time with a far one armed, and a stop or a post still
// wakes it.
TEST_F(FrameLifecycle, AnIdleFrameWakesForItsEarliestTimer) {
  ASSERT_EQ(0, start_asyn_frame(nullptr, nullptr, nullptr, nullptr));
  struct Fired {
    std::promise<std::chrono::steady_clock::time_point> at;
  } fired;
  // Taken before the timers are armed, so the measured time cannot come out shorter than the real
  // wait.
  const auto armed = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_on_frame([&] {
    uint32_t far = 0, near = 0;
    auto noop = [](kx_msg_info*, int32_t, int32_t, uint32_t, uint32_t) { return 0; };
    // Ten minutes, far beyond the bounded wait below. A frame that slept until this timer would
    // fail the test.
    ASSERT_EQ(0, start_timer(noop, 1, 600000, 0, nullptr, &far));
    ASSERT_EQ(0, start_timer([](kx_msg_info* info, int32_t, int32_t, uint32_t, uint32_t) {
      static_cast<Fired*>(info->_user_data)->at.set_value(std::chrono::steady_clock::now());
      return 0;
    }, 1, 60, 0, &fired, &near));
  }));
  auto when = fired.at.get_future();
  ASSERT_EQ(std::future_status::ready, when.wait_for(kxtest::kBound));
  EXPECT_GE(when.get() - armed, std::chrono::milliseconds(50)) << "due on the boundary at or before 60 ms";
  // The far timer is still armed, so the frame is asleep for a long time when this post and then
  // the stop have to wake it.
  EXPECT_TRUE(run_on_frame([] {}));
  EXPECT_EQ(0, stop_asyn_frame());
}

TEST_F(FrameLifecycle, FailedInitIsReportedAndAllowsARestart) {
  Lifecycle failing;
  failing.init_result = 4242;
  std::thread([] {}).join();  // threads a sanitizer starts with the first thread are there before counting
  // Descriptors and threads are counted before the start, to compare once it has failed.
  const size_t fds = kxtest::open_descriptors(), threads = kxtest::running_threads();
  EXPECT_EQ(4242, start_asyn_frame(init_cb, &failing, uninit_cb, &failing));
  EXPECT_EQ(0, is_asyn_frame_running());
  EXPECT_EQ(fds, kxtest::open_descriptors()) << "what the failed start built is torn down";
  EXPECT_EQ(threads, kxtest::running_threads());
  EXPECT_EQ(4242, get_critical_error());
  // Init never succeeded, so there is nothing for the exit callback to undo and it must not be
  // called.
  EXPECT_EQ(0, failing.uninit_calls.load());
  EXPECT_EQ(4242, post_message_from_other_thread([](void*) { return 0; }, nullptr))
      << "a post to a failed frame is refused with the failure, never left waiting";

  // The failure stays recorded as the critical error until it is cleared by hand.
  set_critical_error(0);
  Lifecycle ok;
  EXPECT_EQ(0, start_asyn_frame(init_cb, &ok, uninit_cb, &ok)) << "the restart reports only its own result";
  EXPECT_TRUE(run_on_frame([] {}));
}

TEST_F(FrameLifecycle, PostsFromOtherThreadsAreRefusedWhenNoFrameRuns) {
  EXPECT_EQ(kx::NOT_INITIALISED, post_message_from_other_thread([](void*) { return 0; }, nullptr));
  ASSERT_EQ(0, start_asyn_frame(nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(KX_FRAME_NO_CALLBACK, post_message_from_other_thread(nullptr, nullptr));
  int on_frame = -1;
  EXPECT_TRUE(run_on_frame([&] {
    // Posting from the frame thread itself is refused, since the frame cannot serve a call while
    // it is waiting in one.
    on_frame = post_message_from_other_thread([](void*) { return 0; }, nullptr);
  }));
  EXPECT_EQ(kx::INVALID_ARGUMENT, on_frame) << "the frame would wait for itself";
}

TEST_F(FrameTest, PostIsCheckedAtTheCall) {
  // One wrong thing per row, with the code the post must return for it; `expected` also decides
  // whether a record is passed.
  struct Case {
    uint16_t device, op;
    bool with_callback;
    int expected;
  };
  kx_op_csrw_para rw{};
  for (Case c : {Case{KX_DEVICE_TCP, KX_OP_RECV, false, KX_FRAME_NO_CALLBACK},
                 Case{KX_DEVICE_TCP, KX_OP_FS_READ, true, KX_FRAME_BAD_OPERATION},
                 Case{KX_DEVICE_UDP, 0x40C, true, KX_FRAME_BAD_OPERATION},
                 Case{KX_DEVICE_NONE, 0x0C, true, KX_FRAME_BAD_OPERATION},
                 Case{KX_DEVICE_TCP, KX_OP_RECV, true, kx::INVALID_ARGUMENT}}) {  // no record to copy
    SCOPED_TRACE(testing::Message() << std::hex << c.device << "/" << c.op);
    // The rows that test other errors get a valid record, so a missing one cannot be the reason
    // for their refusal.
    const kx_msg_info info{7, 2, c.device, c.op, 0, c.expected == kx::INVALID_ARGUMENT ? nullptr : &rw, nullptr};
    int rc = -100;
    EXPECT_TRUE(run_on_frame(
        [&] { rc = post_message(&info, c.with_callback ? kxtest::Recorder::callback : nullptr, 1, 1000, nullptr); }));
    EXPECT_EQ(c.expected, rc);
  }
  const kx_msg_info timer{1, 2, 0, 0, 0, nullptr, nullptr};
  // Called directly on the test thread, unlike the posts above.
  EXPECT_EQ(kx::INVALID_ARGUMENT, post_message(&timer, kxtest::Recorder::callback, 1, 10, nullptr))
      << "only the frame thread posts messages";
}

TEST_F(FrameTest, TimeoutZeroCallsBackOnceAtOnce) {
  // With a time-out of zero the repeat count is ignored: 5 and the endless -1 also give one
  // callback with nothing remaining.
  for (int32_t repeat : {1, 5, -1}) {
    const uint32_t id = timer(repeat, 0);
    ASSERT_TRUE(recorder_.wait_for_id(id));
    const std::vector<Call> calls = recorder_.calls_of(id);
    ASSERT_EQ(1u, calls.size()) << "repeat " << repeat;
    EXPECT_EQ(-1, calls[0].code);
    EXPECT_EQ(0, calls[0].remaining);
    EXPECT_EQ(0u, calls[0].elapsed);
  }
  kx_clock_advance(5000);
  EXPECT_TRUE(run_on_frame([] {}));
  // One call for each of the three timers, and none added by the 5000 ms that have passed.
  EXPECT_EQ(3u, recorder_.calls().size());
}

TEST_F(FrameTest, TimerFiresEachPeriodWithTagAndCount) {
  uint32_t id = 0;
  int tag_data = 0;
  ASSERT_TRUE(run_on_frame([&] { EXPECT_EQ(0, start_timer(kxtest::Recorder::callback, 3, 100, 77, &tag_data, &id)); }));
  // The clock moves four periods for a timer of three. Waiting after each of the first three keeps
  // the periods apart, and the fourth would expose an extra firing.
  for (int i = 1; i <= 4; ++i) {
    kx_clock_advance(100);
    if (i <= 3) {
      ASSERT_TRUE(recorder_.wait_for_id(id, i));
    }
  }
  EXPECT_TRUE(run_on_frame([] {}));
  const std::vector<Call> calls = recorder_.calls_of(id);
  ASSERT_EQ(3u, calls.size());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(-1, calls[i].code);
    // The remaining count runs 2, 1, 0, while the elapsed time is counted per period and stays at
    // 100.
    EXPECT_EQ(2 - i, calls[i].remaining);
    EXPECT_EQ(100u, calls[i].elapsed);
    EXPECT_EQ(77u, calls[i].info._device_id);
    EXPECT_EQ(&tag_data, calls[i].info._user_data);
  }
}

TEST_F(FrameTest, EndlessTimerEndsWithACancelledCallback) {
  const uint32_t id = timer(-1, 50);
  for (int i = 1; i <= 3; ++i) {
    kx_clock_advance(50);
    ASSERT_TRUE(recorder_.wait_for_id(id, i));
  }
  cancel(id);
  ASSERT_TRUE(recorder_.wait_for_id(id, 4));
  kx_clock_advance(500);
  EXPECT_TRUE(run_on_frame([] {}));
  // Three time-outs, then the cancel. An endless timer reports -1 remaining while it runs and 0 on
  // its last callback.
  const std::vector<Call> calls = recorder_.calls_of(id);
  ASSERT_EQ(4u, calls.size());
  for (int i = 0; i < 3; ++i) EXPECT_EQ((std::pair{-1, -1}), (std::pair{calls[i].code, calls[i].remaining}));
  EXPECT_EQ(-2, calls[3].code);
  EXPECT_EQ(0, calls[3].remaining);
}

TEST_F(FrameTest, CancelFromACallbackReachesATimerDueInTheSamePass) {
  uint32_t first = 0, second = 0;
  // Both timers are armed in one job while the clock stands still, so they fall due together.
  ASSERT_TRUE(run_on_frame([&] {
    start_timer(kxtest::Recorder::callback, 1, 100, 1, nullptr, &first);
    start_timer(kxtest::Recorder::callback, 1, 100, 2, nullptr, &second);
  }));
  // The hook runs on the frame thread inside the first timer's callback, when the second is due
  // but not yet called. The recorder has released its lock by then.
  recorder_.on_call([&](const Call& c) {
    if (c.id == first) cancel_timer(second);
  });
  kx_clock_advance(100);
  ASSERT_TRUE(recorder_.wait_for(2));
  // The second timer still gets its one callback, but with the cancel code instead of a time-out.
  const std::vector<Call> calls = recorder_.calls();
  EXPECT_EQ(first, calls[0].id);
  EXPECT_EQ(-1, calls[0].code);
  EXPECT_EQ(second, calls[1].id);
  EXPECT_EQ(-2, calls[1].code);
  EXPECT_EQ(0, calls[1].remaining);
}

// Cancels among many armed timers (found through the id index): each
// cancelled one is called back once with -2, the others fire in arm order.
TEST_F(FrameTest, ManyCancelsAmongManyArmedTimers) {
  constexpr int kTimers = 4000;
  std::vector<uint32_t> ids(kTimers);
  ASSERT_TRUE(run_on_frame([&] {
    for (int i = 0; i < kTimers; ++i) {
      // Odd indexes are due at 100 ms and even ones at 2000, so arm order and due order differ.
      ASSERT_EQ(0, start_timer(kxtest::Recorder::callback, 1, i % 2 ? 100 : 2000, 0, nullptr, &ids[i]));
    }
    // Every third timer is cancelled in the same job that armed them, before the clock can move.
    for (int i = 0; i < kTimers; i += 3) ASSERT_EQ(0, cancel_timer(ids[i]));
  }));
  std::vector<uint32_t> fired_want;
  size_t first_round = 0;
  // Builds the expected order: the odd survivors fire first, then the even ones, each group in arm
  // order. That is 1333 of each.
  for (int odd : {1, 0}) {
    for (int i = 0; i < kTimers; ++i) {
      if (i % 3 != 0 && i % 2 == odd) fired_want.push_back(ids[i]);
    }
    if (odd) first_round = fired_want.size();
  }
  // Indexes 0, 3, up to 3999 make 4002 / 3 = 1334 cancels; with the 2666 survivors that accounts
  // for all 4000 timers.
  const size_t cancels = (kTimers + 2) / 3;
  ASSERT_TRUE(recorder_.wait_for(cancels));
  kx_clock_advance(100);
  ASSERT_TRUE(recorder_.wait_for(cancels + first_round));
  // 100 + 1900 brings the clock to the 2000 ms at which the even timers are due.
  kx_clock_advance(1900);
  std::vector<uint32_t> cancelled, fired;
  ASSERT_TRUE(recorder_.wait_for(size_t(kTimers)));
  for (const Call& c : recorder_.calls()) {
    ASSERT_TRUE(c.code == -2 || c.code == -1) << c.code;
    (c.code == -2 ? cancelled : fired).push_back(c.id);
  }
  std::vector<uint32_t> cancelled_want;
  for (int i = 0; i < kTimers; i += 3) cancelled_want.push_back(ids[i]);
  EXPECT_EQ(cancelled_want, cancelled);
  EXPECT_EQ(fired_want, fired);
}

TEST_F(FrameTest, CancelledTimerBeforeItsTimeGivesMinusTwoOnce) {
  const uint32_t id = timer(1, 1000);
  kx_clock_advance(300);
  cancel(id);
  ASSERT_TRUE(recorder_.wait_for_id(id));
  // Cancelling an id that is finished or was never given out returns 0 and adds no callback.
  cancel(id);  // a second cancel finds nothing
  cancel(0xABCDEF);
  kx_clock_advance(2000);
  EXPECT_TRUE(run_on_frame([] {}));
  const std::vector<Call> calls = recorder_.calls_of(id);
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(-2, calls[0].code);
  // The time since arming, 300 ms, is reported and not the 1000 the timer was set to.
  EXPECT_EQ(300u, calls[0].elapsed);
}

TEST_F(FrameTest, CancellingAnUnknownIdLeavesTimersAlone) {
  const uint32_t id = timer(2, 100);
  cancel(id + 1000);
  kx_clock_advance(100);
  ASSERT_TRUE(recorder_.wait_for_id(id));
  kx_clock_advance(100);
  ASSERT_TRUE(recorder_.wait_for_id(id, 2));
  for (const Call& c : recorder_.calls_of(id)) EXPECT_EQ(-1, c.code);
}

TEST_F(FrameTest, RepeatCountZeroIsDroppedWithoutCallback) {
  timer(0, 10);
  timer(-5, 10);
  // The two timers before it are dropped, so there is nothing of theirs to wait for. This one
  // calls back at once and shows that the frame has got past them. The -5 shows that not every
  // negative count means endless.
  const uint32_t marker = timer(1, 0);
  ASSERT_TRUE(recorder_.wait_for_id(marker));
  kx_clock_advance(100);
  EXPECT_TRUE(run_on_frame([] {}));
  EXPECT_EQ(1u, recorder_.calls().size());
}

TEST_F(FrameTest, MessageIdAfterTheLastIsOne) {
  // The next id is 0xFFFFFFFF, and the one after wraps to 1: zero is skipped.
  kx_frame_set_last_msg_id(0xFFFFFFFEu);
  EXPECT_EQ(0xFFFFFFFFu, timer(1, 0));
  EXPECT_EQ(1u, timer(1, 0));
  EXPECT_EQ(2u, timer(1, 0));
}

TEST_F(FrameTest, CriticalErrorReplacesTimeouts) {
  // While a critical error is set, a timer that runs out reports that error instead of -1.
  set_critical_error(1025);
  const uint32_t id = timer(1, 10);
  kx_clock_advance(10);
  ASSERT_TRUE(recorder_.wait_for_id(id));
  EXPECT_EQ(1025, recorder_.calls_of(id)[0].code);
  const uint32_t cancelled = timer(1, 1000);
  cancel(cancelled);
  ASSERT_TRUE(recorder_.wait_for_id(cancelled));
  EXPECT_EQ(-2, recorder_.calls_of(cancelled)[0].code) << "only time-outs are replaced";
}

TEST_F(FrameTest, SocketCallsRefuseOtherDeviceTypes) {
  // Starts at 99 so that the check below shows the refused call setting it to zero.
  uint32_t count = 99;
  int cancel_rc = 0, peek_rc = 0;
  ASSERT_TRUE(run_on_frame([&] {
    cancel_rc = cancel_message_by_device_id(5, KX_DEVICE_FILE);
    peek_rc = peek_operation_count_by_device_id(5, KX_DEVICE_NONE, &count);
  }));
  EXPECT_EQ(KX_FRAME_NOT_SOCKET, cancel_rc);
  EXPECT_EQ(KX_FRAME_NOT_SOCKET, peek_rc);
  EXPECT_EQ(0u, count);
  EXPECT_EQ(1, is_asyn_frame_running()) << "a caller's mistake must not stop the frame";
  EXPECT_EQ(0, get_critical_error());
}

TEST_F(FrameTest, SeventeenthCrossThreadCallWaitsForAFreeSlot) {
  std::promise<void> release;
  // A shared future, because the blocker keeps its own copy and waits on it on the frame thread.
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> first_running;
  std::atomic<int> order{0};
  std::vector<int> ran(17, -1);

  struct Arg {
    int index;
    std::vector<int>* ran;
    std::atomic<int>* order;
  };
  // Filled completely before any address is taken, since a growing vector may move its elements.
  std::vector<Arg> args;
  for (int i = 0; i < 17; ++i) args.push_back({i, &ran, &order});
  auto record = [](void* p) {
    auto* a = static_cast<Arg*>(p);
    (*a->ran)[a->index] = a->order->fetch_add(1);
    return 0;
  };

  // The first call holds its slot until released.
  struct Blocker {
    std::promise<void>* running;
    std::shared_future<void> released;
  } blocker{&first_running, released};
  ASSERT_EQ(0, post_message_from_other_thread(
                   [](void* p) {
                     auto* b = static_cast<Blocker*>(p);
                     b->running->set_value();
                     b->released.wait();
                     return 0;
                   },
                   &blocker));
  // Once the blocker is running the frame thread is stuck in it, so the next 15 calls stay queued
  // and all 16 slots are taken.
  ASSERT_EQ(std::future_status::ready, first_running.get_future().wait_for(kxtest::kBound));
  for (int i = 0; i < 15; ++i) ASSERT_EQ(0, post_message_from_other_thread(record, &args[i]));

  std::atomic<bool> seventeenth_done{false};
  // The seventeenth call blocks its caller, so it is made on a thread of its own; the test thread
  // must stay free to release the blocker.
  std::thread poster([&] {
    EXPECT_EQ(0, post_message_from_other_thread(record, &args[15]));
    seventeenth_done = true;
  });
  // Gives the poster time to return too early. On a slow machine the check below could pass
  // without proving anything, but it cannot fail wrongly.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(seventeenth_done.load()) << "all 16 slots are in use";
  release.set_value();
  poster.join();
  // Queued behind all the recorded calls, so when it returns they have run and `ran` can be read.
  EXPECT_TRUE(run_on_frame([] {}));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(i, ran[i]) << "calls run once, in posting order";
}

TEST_F(FrameTest, CallsAcceptedBeforeAStopStillRun) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0};
  // Parks the frame thread until released, so the five calls that follow are accepted but cannot
  // run yet.
  ASSERT_EQ(0, post_message_from_other_thread(
                   [](void* p) {
                     static_cast<std::shared_future<void>*>(p)->wait();
                     return 0;
                   },
                   &released));
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(0, post_message_from_other_thread(
                     [](void* p) {
                       ++*static_cast<std::atomic<int>*>(p);
                       return 0;
                     },
                     &ran));
  }
  // The stop does not return while the first call is parked, so it gets its own thread and the
  // test thread can still release that call.
  std::thread stopper([] { stop_asyn_frame(); });
  // The stop is pending while the calls still wait behind the first.
  kxtest::wait_until([] { return !is_asyn_frame_running(); });
  EXPECT_EQ(0, ran.load());
  release.set_value();
  stopper.join();
  // The stop has returned, and all five calls ran before it did.
  EXPECT_EQ(5, ran.load());
  EXPECT_EQ(kx::NOT_INITIALISED, post_message_from_other_thread([](void*) { return 0; }, nullptr));
}

}  // namespace
