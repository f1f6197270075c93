/*
 * Checks the toolkit's base layer: rectangle arithmetic, 16-bit strings, the global module record,
 * and the thread objects. The first two groups are plain calls with expected results, while the
 * module test installs its own record and relies on destroying it to clear the global pointer. The
 * remaining tests run with the thread layer started around each of them; where a thread must
 * already be blocked, they poll an object's waiter count before signalling or destroying it, so
 * the result does not depend on scheduling.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>

#include "testing/support/runtime_fixture.h"
#include "testing/support/wait.h"
#include "toolkit/eui/eui.h"
#include "toolkit/eui/eui_rect.h"
#include "toolkit/eui/eui_thread.h"
#include "toolkit/eui/eui_wstring.h"

namespace {

bool same(const KX_RECT& r, int l, int t, int rt, int b) {
  return r.left == l && r.top == t && r.right == rt && r.bottom == b;
}

TEST(Rectangles, TableOfOperations) {
  KX_RECT out{};
  const KX_RECT a{0, 0, 10, 10}, touching{10, 0, 20, 10}, apart{11, 0, 20, 10};
  // Rectangles that share only an edge count as meeting: the result is 0 although the shared part,
  // x from 10 to 10, has no width. A return of 0 thus does not promise a rectangle with any area.
  EXPECT_EQ(0, intersect_rect(&out, &a, &touching));
  EXPECT_TRUE(same(out, 10, 0, 10, 10));
  EXPECT_EQ(1, is_rect_empty(&out));
  // With no common edge the result is 1 and the output is zeroed, not left at its earlier value.
  EXPECT_EQ(1, intersect_rect(&out, &a, &apart));
  EXPECT_TRUE(same(out, 0, 0, 0, 0));
  KX_RECT into_a = a;
  const KX_RECT inner{2, 3, 20, 5};
  EXPECT_EQ(0, intersect_rect(&into_a, &into_a, &inner));  // out may be an input
  EXPECT_TRUE(same(into_a, 2, 3, 10, 5));

  const KX_POINT corner{10, 10}, beyond{11, 10};
  // The right and bottom edges belong to the rectangle, so (10, 10) is inside and (11, 10) is not.
  EXPECT_EQ(1, point_in_rect(&a, &corner));
  EXPECT_EQ(0, point_in_rect(&a, &beyond));
  EXPECT_EQ(1, is_rect_interset(&a, &touching));
  EXPECT_EQ(0, is_rect_interset(&a, &apart));

  // The result has to be a single rectangle. A full-width or full-height band is cut off, as when
  // 0 to 4 is taken from the top and leaves 4 to 10; a hole or a rectangle that does not overlap
  // leaves the first operand whole.
  struct Sub {
    KX_RECT b;
    KX_RECT want;
  } subs[] = {
      {{0, 0, 10, 4}, {0, 4, 10, 10}},   // top band
      {{-5, 6, 15, 12}, {0, 0, 10, 6}},  // bottom band
      {{0, 0, 3, 10}, {3, 0, 10, 10}},   // left band
      {{7, -1, 11, 11}, {0, 0, 7, 10}},  // right band
      {{2, 2, 4, 4}, {0, 0, 10, 10}},    // a hole: not one rectangle
      {{20, 20, 30, 30}, {0, 0, 10, 10}},
  };
  for (const Sub& s : subs) {
    subtract_rect(&out, &a, &s.b);
    EXPECT_TRUE(same(out, s.want.left, s.want.top, s.want.right, s.want.bottom)) << s.b.left << "," << s.b.top;
  }
  const KX_RECT cover{-1, -1, 11, 11};
  subtract_rect(&out, &a, &cover);
  EXPECT_EQ(1, is_rect_empty(&out));

  set_rect(&out, 1, 2, 3, 4);
  EXPECT_TRUE(same(out, 1, 2, 3, 4));
  set_rect(&out, 5, 2, 3, 4);
  // set_rect turns a left of 5 beyond a right of 3 into all zeros, whereas eui_set_rect_value
  // stores the numbers as given and returns its first argument.
  EXPECT_TRUE(same(out, 0, 0, 0, 0));
  EXPECT_EQ(&out, eui_set_rect_value(&out, 5, 2, 3, 4));
  EXPECT_TRUE(same(out, 5, 2, 3, 4));
  union_rect(&out, &a, &apart);
  // The union is the bounding box, so the gap between x = 10 and x = 11 is covered too.
  EXPECT_TRUE(same(out, 0, 0, 20, 10));
  offset_rect(&out, 3, -1);
  EXPECT_TRUE(same(out, 3, -1, 23, 9));
  scale_rect(&out, 2, 3);
  // Horizontal edges are multiplied by 2 and vertical ones by 3: left 3 becomes 6, top -1 becomes
  // -3, right 23 becomes 46 and bottom 9 becomes 27.
  EXPECT_TRUE(same(out, 6, -3, 46, 27));
  EXPECT_EQ(0, scale_rect(nullptr, 2, 2));
}

TEST(WideStrings, CompareCopyFindAndNumbers) {
  EXPECT_EQ(0, kx_wcscmp(u"abc", u"abc"));
  EXPECT_EQ(-1, kx_wcscmp(u"abc", u"abd"));
  EXPECT_EQ(1, kx_wcscmp(u"abd", u"ab"));
  EXPECT_EQ(1, kx_wcscmp(nullptr, u"a"));
  // A count of 0 gives equality even with a null string.
  EXPECT_EQ(0, kx_wcsncmp(nullptr, u"a", 0));
  // Unlike kx_wcscmp, which gives -1, 0 or 1 above, this returns the difference of the first
  // unlike characters, here 99 - 120 = -21.
  EXPECT_EQ(int(u'c') - int(u'x'), kx_wcsncmp(u"abc", u"abx", 3));
  EXPECT_EQ(0, kx_wcsncmp(u"abc", u"abx", 2));
  char16_t buf[5] = {u'x', u'x', u'x', u'x', u'x'};
  kx_wcsncpy(buf, u"hi", 5);
  EXPECT_EQ(u'h', buf[0]);
  // When the source is shorter than the count, the rest of the buffer is filled with zeros; the
  // next case shows that a longer source is cut with no terminator.
  for (int i = 2; i < 5; ++i) EXPECT_EQ(0, buf[i]);
  char16_t two[3] = {u'x', u'x', u'x'};
  kx_wcsncpy(two, u"hello", 2);
  EXPECT_EQ(u'x', two[2]);  // no terminator added
  char16_t copy[8];
  kx_wcscpy(copy, u"text");
  EXPECT_EQ(4u, kx_wcslen(copy));
  EXPECT_EQ(0u, kx_wcslen(nullptr));
  const char16_t* hay = u"find the needle";
  EXPECT_EQ(hay + 9, kx_wcsstr(hay, u"needle"));
  EXPECT_EQ(hay, kx_wcsstr(hay, u""));
  EXPECT_EQ(nullptr, kx_wcsstr(hay, u"pin"));
  EXPECT_EQ(-12, kx_wtoi(u"-12"));
  EXPECT_EQ(12, kx_wtoi(u"12a"));
  EXPECT_EQ(0, kx_wtoi(nullptr));
  // Numbers beyond the range of int stop at its limits instead of wrapping round.
  EXPECT_EQ(INT_MAX, kx_wtoi(u"99999999999999999999"));
  EXPECT_EQ(INT_MIN, kx_wtoi(u"-2147483648"));
  EXPECT_EQ(INT_MIN, kx_wtoi(u"-99999999999999"));
}

TEST(ModuleRecord, AnswersBeforeStartAndScales) {
  // The getters must answer with no record installed: scales of 1, and 0 or null for the others. A
  // record left behind by another test would spoil that, hence the hard stop.
  ASSERT_EQ(nullptr, _module);
  EXPECT_EQ(1, get_display_x_scale());
  EXPECT_EQ(1, get_display_y_scale());
  EXPECT_EQ(nullptr, get_module_window_manager());
  EXPECT_EQ(0, get_module_drag_min_distance());
  EUI_MODULE* m = create_eui_module();
  ASSERT_EQ(0, init_eui_module(m, nullptr, nullptr, nullptr, nullptr));
  // Initialising a record does not install it here; the setters and getters take no record, so the
  // test assigns the global itself.
  _module = m;
  set_module_display_scale(2, 3);
  EXPECT_EQ(2, get_display_x_scale());
  EXPECT_EQ(3, get_display_y_scale());
  set_module_drag_min_distance(30);
  EXPECT_EQ(30, get_module_drag_min_distance());
  int delegate = 0;
  set_module_custom_data(&delegate);
  EXPECT_EQ(&delegate, get_module_custom_data(nullptr));
  // Also clears the global pointer, after which the getters fall back to their defaults: the scale
  // is 1 again, not 2.
  destroy_eui_module(m);
  EXPECT_EQ(nullptr, _module);
  EXPECT_EQ(1, get_display_x_scale());
}

// The thread layer is started after the base runtime and stopped before it.
class SyncObjects : public kxtest::RuntimeTest {
 protected:
  void SetUp() override {
    kxtest::RuntimeTest::SetUp();
    eui_thread_init();
  }
  void TearDown() override {
    eui_thread_uninit();
    kxtest::RuntimeTest::TearDown();
  }
};

TEST_F(SyncObjects, SignalledBeforeWaitingReturnsAtOnce) {
  SYNC_OBJECT* a = eui_create_sync_object(0);
  SYNC_OBJECT* b = eui_create_sync_object(0);
  eui_notify_sync_object(a);
  SYNC_OBJECT* both[] = {a, b};
  // The third argument chooses between any (0) and all (1); the fourth is a limit in milliseconds,
  // with 0 meaning none. Neither thread nor notifier runs beside this call, so it would hang if an
  // earlier signal were lost.
  EXPECT_EQ(0, eui_wait_sync_objects(both, 2, 0, 0));
  eui_notify_sync_object(b);
  EXPECT_EQ(0, eui_wait_sync_objects(both, 2, 1, 0));
  eui_unnotify_sync_object(b);
  // Object a is still signalled, as these objects keep their signal, so clearing b alone is what
  // makes the wait for all run out.
  EXPECT_EQ(ETIMEDOUT, eui_wait_sync_objects(both, 2, 1, 20));
  EXPECT_EQ(0, eui_wait_sync_objects(nullptr, 2, 1, 0));
  eui_destroy_sync_object(a);
  eui_destroy_sync_object(b);
}

TEST_F(SyncObjects, WaitAnyWaitAllAcrossThreads) {
  SYNC_OBJECT* objs[3] = {eui_create_sync_object(0), eui_create_sync_object(0), eui_create_sync_object(0)};
  std::atomic<int> any_result{-1}, all_result{-1};
  std::thread any([&] { any_result = eui_wait_sync_objects(objs, 3, 0, 0); });
  std::thread all([&] { all_result = eui_wait_sync_objects(objs, 3, 1, 0); });
  // Both threads must be waiting on the middle object before it is signalled; it then releases the
  // first thread, while the second still lacks objects 0 and 2.
  ASSERT_TRUE(kxtest::wait_until([&] { return eui_sync_object_waiters(objs[1]) == 2; }));
  eui_notify_sync_object(objs[1]);
  any.join();
  EXPECT_EQ(0, any_result.load());
  EXPECT_EQ(-1, all_result.load());
  eui_notify_sync_object(objs[0]);
  eui_notify_sync_object(objs[2]);
  all.join();
  EXPECT_EQ(0, all_result.load());
  for (SYNC_OBJECT* o : objs) eui_destroy_sync_object(o);
}

TEST_F(SyncObjects, ResetAfterWakeConsumesTheSignal) {
  SYNC_OBJECT* o = eui_create_sync_object(1);
  std::thread waiter([&] { EXPECT_EQ(0, eui_wait_sync_objects(&o, 1, 0, 0)); });
  ASSERT_TRUE(kxtest::wait_until([&] { return eui_sync_object_waiters(o) == 1; }));
  eui_notify_sync_object(o);
  waiter.join();
  // Read after the join, when the waiter has finished. An object created with 1 loses its signal
  // to the thread it wakes, but with nobody waiting the signal is kept for the next wait.
  EXPECT_EQ(0, o->signalled);  // it woke a waiter: consumed
  EXPECT_EQ(0, eui_sync_object_waiters(o));
  eui_notify_sync_object(o);
  EXPECT_EQ(1, o->signalled);  // nobody waiting: it stays
  EXPECT_EQ(0, eui_wait_sync_objects(&o, 1, 0, 0));
  eui_destroy_sync_object(o);

  // Without reset the signal outlives the wake.
  SYNC_OBJECT* keep = eui_create_sync_object(0);
  std::thread w2([&] { EXPECT_EQ(0, eui_wait_sync_objects(&keep, 1, 0, 0)); });
  ASSERT_TRUE(kxtest::wait_until([&] { return eui_sync_object_waiters(keep) == 1; }));
  eui_notify_sync_object(keep);
  w2.join();
  EXPECT_EQ(1, keep->signalled);
  eui_destroy_sync_object(keep);
}

TEST_F(SyncObjects, TimeOutAndDestroyWakesAStrandedWaiter) {
  SYNC_OBJECT* o = eui_create_sync_object(0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ETIMEDOUT, eui_wait_sync_objects(&o, 1, 0, 30));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));

  // A wait-all waiter without limit whose last pending object is destroyed.
  SYNC_OBJECT* done = eui_create_sync_object(0);
  eui_notify_sync_object(done);
  // The first object is already signalled, so the waiter is held up by the second alone.
  SYNC_OBJECT* pair[] = {done, o};
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = eui_wait_sync_objects(pair, 2, 1, 0); });
  ASSERT_TRUE(kxtest::wait_until([&] { return eui_sync_object_waiters(o) == 1; }));
  // Destroying the object counts as satisfying the wait: the thread returns 0 rather than blocking
  // for ever.
  eui_destroy_sync_object(o);
  waiter.join();
  EXPECT_EQ(0, result.load());
  eui_destroy_sync_object(done);
}

TEST_F(SyncObjects, RecursiveMutexAndThreadIds) {
  EUI_MUTEX* m = eui_create_mutex_object();
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(0, eui_thread_lock(m));
  // The same thread may lock again without blocking, but each lock needs its own unlock: after two
  // locks and one unlock the mutex is still held.
  EXPECT_EQ(0, eui_thread_lock(m));
  EXPECT_EQ(0, eui_thread_unlock(m));
  std::atomic<bool> got{false};
  std::thread other([&] {
    eui_thread_lock(m);
    got = true;
    eui_thread_unlock(m);
  });
  // Gives the other thread time to reach the lock. If it starts late the check still passes, so a
  // slow machine cannot cause a false failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(got.load());  // still held once
  EXPECT_EQ(0, eui_thread_unlock(m));
  other.join();
  EXPECT_TRUE(got.load());
  eui_destroy_mutex_object(m);

  pthread_t mine = eui_get_thread_id(), theirs{};
  std::thread([&] { theirs = eui_get_thread_id(); }).join();
  EXPECT_TRUE(pthread_equal(mine, eui_get_thread_id()));
  // The calling thread is alive throughout, so its id cannot have been reused for the short-lived
  // one.
  EXPECT_FALSE(pthread_equal(mine, theirs));
}

TEST_F(SyncObjects, TimerPool) {
  // No timer is started in between; just the two return codes are checked.
  EXPECT_EQ(0, eui_init_timer());
  EXPECT_EQ(0, eui_uninit_timer());
}

}  // namespace
