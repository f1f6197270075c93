/*
 * Tests the event queue on its own, then the way from an operating system record to a widget's
 * handler. The first fixture pushes events straight into its own queue and pops them to see
 * merging, order and ownership. The second runs on the started toolkit with one window: the
 * process_os functions are called on this thread, and a recording handler adds what reaches it to
 * the list behind seen(), which the tests compare. Events that the toolkit posts wait in the
 * fixture's delegate queue until pump() runs, so a test interested in them has to pump before it
 * looks.
 */
#include <gtest/gtest.h>

#include <vector>

#include "toolkit/event/event_queue.h"
#include "toolkit/event/os_event.h"
#include "toolkit/tests/eui_fixture.h"

namespace {

// ---- the queue on its own ----

class Queue : public kxtest::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    eui_thread_init();
    q_ = create_event_queue();
    ASSERT_NE(nullptr, q_);
    ASSERT_EQ(0, init_event_queue(q_));
  }
  void TearDown() override {
    uninit_event_queue(q_);
    destroy_event_queue(q_);
    eui_thread_uninit();
    RuntimeTest::TearDown();
  }
  // Fake targets: the queue compares them and never reads them.
  WIDGET* w(int i) { return reinterpret_cast<WIDGET*>(&targets_[i]); }
  // The event is created without a target and given one afterwards, because creation copies the
  // internal id out of a real widget and these targets are only addresses. The rectangle r ends
  // with this call, so the tests rely on the event keeping its own copy.
  EVENT* paint(int i, KX_RECT r) {
    EVENT* e = create_paint_event(nullptr, &r);
    e->target = w(i);
    return e;
  }
  EVENT* tick(int i, int timer) {
    EVENT* e = create_event(nullptr, EVENT_TIMER, event_value(timer), nullptr);
    e->target = w(i);
    return e;
  }
  EVENT* ordinary(int id) { return create_event(nullptr, id, nullptr, nullptr); }
  // Must not be used once a quit event was pushed: quit is served at each pop, so the loop would
  // not end.
  std::vector<int> drain_ids() {
    std::vector<int> ids;
    EVENT* e = nullptr;
    while (try_pop_event(q_, &e)) {
      ids.push_back(get_event_id(e));
      destroy_event(e);
    }
    // Before the last pop, e still points to the event just destroyed. The queue has to set it to
    // null when it has nothing to give.
    EXPECT_EQ(nullptr, e);
    return ids;
  }

  EVENT_QUEUE* q_ = nullptr;
  long targets_[4] = {};
};

TEST_F(Queue, PaintsOfOneWidgetMergeIntoTheUnion) {
  EXPECT_EQ(0, push_event(q_, paint(0, {0, 0, 10, 10})));
  // The answer 1 means merged, not failed. {0,0,10,10} and {20,20,30,30} become {0,0,30,30}, which
  // also covers corners that neither paint asked for.
  EXPECT_EQ(1, push_event(q_, paint(0, {20, 20, 30, 30})));
  EXPECT_EQ(0, push_event(q_, paint(1, {5, 5, 6, 6})));  // another widget: its own event
  EVENT* e = nullptr;
  ASSERT_EQ(1, try_pop_event(q_, &e));
  const KX_RECT r = *static_cast<KX_RECT*>(get_event_param(e));
  EXPECT_EQ(e->target, w(0));
  EXPECT_EQ(0, r.left);
  EXPECT_EQ(0, r.top);
  EXPECT_EQ(30, r.right);
  EXPECT_EQ(30, r.bottom);
  destroy_event(e);
  ASSERT_EQ(1, try_pop_event(q_, &e));
  EXPECT_EQ(e->target, w(1));
  destroy_event(e);
  EXPECT_EQ(0, try_pop_event(q_, &e));
  EXPECT_EQ(0, get_queue_state(q_));
}

TEST_F(Queue, TicksAreKeptOncePerWidgetAndTimer) {
  EXPECT_EQ(0, push_event(q_, tick(0, 7)));
  // A repeated tick is dropped, but unlike a merged paint it still answers 0, so the caller cannot
  // tell.
  EXPECT_EQ(0, push_event(q_, tick(0, 7)));
  EXPECT_EQ(0, push_event(q_, tick(0, 8)));
  EXPECT_EQ(0, push_event(q_, tick(1, 7)));
  std::vector<int> timers;
  EVENT* e = nullptr;
  while (try_pop_event(q_, &e)) {
    timers.push_back(event_value_of(get_event_param(e)));
    destroy_event(e);
  }
  // Four pushes leave three ticks: timers 7 and 8 of widget 0, then timer 7 of widget 1, which is
  // a different key although the number is the same.
  EXPECT_EQ((std::vector<int>{7, 8, 7}), timers);
}

TEST_F(Queue, OrdinaryFirstThenPaintThenTicksEachInOrder) {
  // Posted in an order that mixes the classes.
  push_event(q_, tick(0, 1));
  push_event(q_, paint(0, {0, 0, 1, 1}));
  push_event(q_, ordinary(2000));
  push_event(q_, tick(1, 1));
  push_event(q_, ordinary(2001));
  // The class decides first and the time of posting second: 2000 was pushed after a tick and a
  // paint and still comes out ahead of both.
  EXPECT_EQ((std::vector<int>{2000, 2001, EVENT_PAINT, EVENT_TIMER, EVENT_TIMER}), drain_ids());
}

TEST_F(Queue, QuitIsServedForeverOnceRequested) {
  push_event(q_, ordinary(2000));
  push_event(q_, ordinary(EVENT_QUIT));
  // Quit overtakes the 2000 pushed before it. Each round destroys the event it got, so the queue
  // has to hand out a separate one every time.
  for (int i = 0; i < 3; ++i) {
    EVENT* e = nullptr;
    ASSERT_EQ(1, try_pop_event(q_, &e));
    EXPECT_EQ(EVENT_QUIT, get_event_id(e));
    destroy_event(e);
  }
  // Event 2000 was never served, so its bit is still set beside the quit bit.
  EXPECT_EQ(QUEUE_STATE_QUIT | QUEUE_STATE_ORDINARY, get_queue_state(q_));
}

TEST_F(Queue, EmptyingFinishesWaitedEventsAndDestroysTheRest) {
  EVENT* waited = ordinary(2000);
  // These two calls make the event one that a sender waits for: the sync object is what gets
  // signalled, and the manual destroy mark leaves the freeing to the sender.
  init_event_sync_object(waited);
  set_event_manual_destroy(waited);
  push_event(q_, waited);
  push_event(q_, ordinary(2001));  // destroyed by the queue (ASan would see a leak)
  push_event(q_, paint(0, {0, 0, 1, 1}));
  uninit_event_queue(q_);
  // Reading the event after the queue was emptied works only because the queue signalled it
  // instead of freeing it.
  EXPECT_EQ(1, get_event_sync_object(waited)->signalled);
  destroy_event(waited);  // still the sender's
  // TearDown uninitialises the queue again, so it has to be initialised once more here.
  ASSERT_EQ(0, init_event_queue(q_));
}

// ---- processing ----

struct Seen {
  WIDGET* widget;
  // For mouse events x and y are the coordinates. For timer and character events x is the value
  // carried in the parameter and y stays -1; other events leave both at -1.
  int id, x, y;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen>& seen() {
  static std::vector<Seen> v;
  return v;
}

// 1 leaves the event untaken, so a press goes on to the parent; 0 takes it. The variable outlives
// a test, so SetUp puts it back to 1.
int take_result = 1;  // what the recording handler answers

int record(WIDGET* w, int id, void* param, int*) {
  int x = -1, y = -1;
  if (get_event_type_of_id(id) == EVENT_TYPE_MOUSE && param) {
    x = static_cast<MOUSE_PARAM*>(param)->x;
    y = static_cast<MOUSE_PARAM*>(param)->y;
  } else if (id == EVENT_TIMER || id == EVENT_CHAR) {
    x = event_value_of(param);
  }
  seen().push_back({w, id, x, y});
  return take_result;
}

class Processing : public kxtest::EuiTest {
 protected:
  void SetUp() override {
    EuiTest::SetUp();
    seen().clear();
    take_result = 1;
    KX_RECT r{0, 0, 320, 480};
    win_ = create_window(1, &r, 1, 0);
    ASSERT_NE(nullptr, win_);
    // Works off what creating the window posted, so that a test which counts the delegate's queue
    // starts from an empty one.
    pump();
    seen().clear();
  }
  WIDGET* child(WIDGET* parent, KX_RECT r) { return create_widget(0, parent, &r, 1, 0, WIDGET_TYPE_PLAIN); }
  WINDOW* win_ = nullptr;
};

TEST_F(Processing, RecordsNeedTheirSizeTags) {
  WIDGET* w = child(&win_->widget, {0, 0, 50, 50});
  connect_event(w, EVENT_TIMER, nullptr, record, 0);
  connect_event(w, EVENT_LBUTTON_DOWN, nullptr, record, 0);
  OS_MOUSE_RECORD m{w, EVENT_LBUTTON_DOWN, 0, 1, 1};
  // Each refused call answers 1 and reaches no handler: a mouse record tagged 16, a timer record
  // tagged 20 or 0, and a null record under the tag that fits a timer.
  EXPECT_EQ(1, process_os_event(&m, 16, EVENT_LBUTTON_DOWN));
  OS_TIMER_RECORD t{w, 9};
  EXPECT_EQ(1, process_os_event(&t, 20, EVENT_TIMER));
  EXPECT_EQ(1, process_os_event(nullptr, 8, EVENT_TIMER));
  EXPECT_EQ(1, process_os_event(&t, 0, EVENT_TIMER));
  EXPECT_TRUE(seen().empty());

  EXPECT_EQ(0, process_os_event(&t, 8, EVENT_TIMER));
  ASSERT_EQ(1u, seen().size());
  EXPECT_EQ((Seen{w, EVENT_TIMER, 9, -1}), seen()[0]);

  // A ready-made event with size 4, whatever its kind.
  seen().clear();
  // Neither event is destroyed here, since processing takes over a ready-made event.
  for (EVENT* e : {create_event(w, EVENT_TIMER, event_value(3), nullptr), create_mouse_event(w, 513, 0, 4, 5)})
    EXPECT_EQ(0, process_os_event(e, OS_RECORD_EVENT, get_event_id(e)));
  ASSERT_EQ(2u, seen().size());
  EXPECT_EQ(3, seen()[0].x);
  EXPECT_EQ((Seen{w, 513, 4, 5}), seen()[1]);
}

TEST_F(Processing, UntakenPressesBubbleWithConvertedCoordinates) {
  WIDGET* mid = child(&win_->widget, {10, 20, 200, 200});
  WIDGET* leaf = child(mid, {5, 7, 50, 50});
  for (WIDGET* w : {&win_->widget, mid, leaf}) connect_event(w, EVENT_LBUTTON_DOWN, nullptr, record, 0);
  EXPECT_EQ(0, process_os_mouse(leaf, EVENT_LBUTTON_DOWN, 0, 1, 2));
  // Each step up adds the child's origin within its parent: (1,2) in leaf plus (5,7) is (6,9) in
  // mid, and plus (10,20) is (16,29) in the window.
  EXPECT_EQ((std::vector<Seen>{{leaf, 513, 1, 2}, {mid, 513, 6, 9}, {&win_->widget, 513, 16, 29}}), seen());
}

TEST_F(Processing, TakenPressesReachOnlyAncestorsThatNeedThem) {
  WIDGET* top = child(&win_->widget, {1, 1, 300, 300});
  WIDGET* mid = child(top, {10, 20, 200, 200});
  WIDGET* leaf = child(mid, {5, 7, 50, 50});
  for (WIDGET* w : {top, mid, leaf}) connect_event(w, EVENT_LBUTTON_DOWN, nullptr, record, 0);
  // Without this mark the taken press would end at leaf. The widget mid has a handler but no mark,
  // so it is passed over.
  set_widget_need_event(top, EVENT_LBUTTON_DOWN);
  take_result = 0;
  process_os_mouse(leaf, EVENT_LBUTTON_DOWN, 0, 1, 2);
  // The coordinates are still converted through the skipped mid: 1 + 5 + 10 = 16 and 2 + 7 + 20 =
  // 29.
  EXPECT_EQ((std::vector<Seen>{{leaf, 513, 1, 2}, {top, 513, 16, 29}}), seen());
}

TEST_F(Processing, AReleaseInsideIsFollowedByAClick) {
  WIDGET* w = child(&win_->widget, {0, 0, 50, 50});
  for (int id : {513, 514, 527}) connect_event(w, id, nullptr, record, 0);
  process_os_mouse(w, 513, 0, 10, 10);
  process_os_mouse(w, 514, 0, 10, 10);
  std::vector<int> ids;
  for (const Seen& s : seen())
    if (s.widget == w) ids.push_back(s.id);
  EXPECT_EQ((std::vector<int>{513, 514, 527}), ids);
  seen().clear();
  process_os_mouse(w, 513, 0, 10, 10);
  // The release is still sent to w, but (90,90) lies outside its 50 x 50 area.
  process_os_mouse(w, 514, 0, 90, 90);  // outside: no click
  for (const Seen& s : seen()) EXPECT_NE(527, s.id);
}

TEST_F(Processing, UntargetedMouseGoesToTheMouseInputWidget) {
  WIDGET* w = child(&win_->widget, {100, 100, 50, 50});
  connect_event(w, 513, nullptr, record, 0);
  // With no target given, the capture decides who gets the press. The widget sits at (100,100), so
  // the screen point (110,120) arrives as (10,20).
  set_widget_capture(w);
  process_os_mouse(nullptr, 513, 0, 110, 120);  // screen coordinates
  ASSERT_FALSE(seen().empty());
  EXPECT_EQ((Seen{w, 513, 10, 20}), seen()[0]);
}

TEST_F(Processing, KeyDownMakesACharacterOnlyWithoutFunctionKeys) {
  struct Case {
    int attributes, function_keys;
    bool char_expected;
  } cases[] = {{WIDGET_ATTR_WANTS_CHAR, 0, true}, {WIDGET_ATTR_WANTS_CHAR, 8, false}, {0, 0, false}};
  for (const Case& c : cases) {
    KX_RECT r{0, 0, 50, 50};
    WIDGET* w = create_widget(0, &win_->widget, &r, 1, c.attributes, WIDGET_TYPE_PLAIN);
    // Only the character event is connected, so the key press itself leaves no record and the
    // count below is of characters alone.
    connect_event(w, EVENT_CHAR, nullptr, record, 0);
    seen().clear();
    EXPECT_EQ(0, process_os_key(w, EVENT_KEY_DOWN, 65, c.function_keys));
    // The queue is worked off before looking, so an empty list also proves that no character was
    // left waiting.
    pump();
    if (c.char_expected) {
      ASSERT_EQ(1u, seen().size());
      EXPECT_EQ((Seen{w, EVENT_CHAR, 65, -1}), seen()[0]);
    } else {
      EXPECT_TRUE(seen().empty()) << c.attributes << " " << c.function_keys;
    }
    destroy_widget(w);
  }
}

TEST_F(Processing, EventsOfADestroyedTargetAreDropped) {
  WIDGET* w = child(&win_->widget, {0, 0, 50, 50});
  connect_event(w, EVENT_TIMER, nullptr, record, 0);
  // Made while the widget still lives, because creation reads the internal id from it.
  EVENT* e = create_event(w, EVENT_TIMER, event_value(1), nullptr);
  destroy_widget(w);
  EXPECT_EQ(0, process_os_event(e, OS_RECORD_EVENT, EVENT_TIMER));  // freed, not dispatched
  EXPECT_TRUE(seen().empty());
}

TEST_F(Processing, SmartSendWithoutTargetPosts) {
  EXPECT_EQ(0, smart_send_event(create_event(nullptr, 2000, nullptr, nullptr)));
  // The lock is held to the end of the body. TearDown comes after that and takes the same lock in
  // drain(), which also frees the event left in the queue.
  std::lock_guard<std::mutex> g(delegate_.lock);
  ASSERT_EQ(1u, delegate_.queue.size());
  EXPECT_EQ(2000, get_event_id(delegate_.queue.front()));
}

}  // namespace
