/*
 * Tests the application delegate from launch to teardown: its hooks, the event queue it serves on
 * the loop, timers, volume, network status, text editing and rotation. Events are posted or sent
 * from the test or from other threads and reach the handlers only when a pass of the loop takes
 * them from the queue, so the tests run passes by hand and look at the results in between.
 * Handlers are plain functions and leave their traces in process-wide lists and counters, which
 * each test resets before it counts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/application.h"
#include "platform/device.h"
#include "platform/input.h"
#include "platform/notification.h"
#include "toolkit/ios_interface/os_interface.h"
#include "toolkit/tests/delegate_fixture.h"
#include "toolkit/timer/timer.h"

namespace {

using kxtest::RecordingDelegate;
using Strings = std::vector<std::string>;

struct Hit {
  WIDGET* widget;
  int id;
  int value;
  // Lets whole vectors of hits be compared in one expectation.
  bool operator==(const Hit&) const = default;
};

std::vector<Hit>& hits() {
  static std::vector<Hit> v;
  return v;
}

int record(WIDGET* w, int id, void* param, int*) {
  // The parameter is decoded for timer events only, where it carries the timer's id; every other
  // event is noted with 0.
  hits().push_back({w, id, id == EVENT_TIMER ? event_value_of(param) : 0});
  return 1;
}

class Delegate : public kxtest::DelegateTest {
 protected:
  void SetUp() override {
    DelegateTest::SetUp();
    hits().clear();
  }
  WIDGET* child(WINDOW* win, KX_RECT r = {0, 0, 50, 50}) {
    return create_widget(0, &win->widget, &r, 1, 0, WIDGET_TYPE_PLAIN);
  }
  size_t timer_count() { return list_size(d_->timerQueue()); }
  // Walks i nodes from the front without checking for the end, so i must be below timer_count().
  VellmarTimer* timer_at(size_t i) {
    t_list_node* n = list_begin(d_->timerQueue());
    while (i--) n = n->_nxt_node;
    return static_cast<VellmarTimer*>(n->_data);
  }
};

TEST_F(Delegate, LaunchBuildsEverythingAndTheLifeCycleCallsItsHooks) {
  RecordingDelegate& d = launch();
  ASSERT_TRUE(launched_);
  // The network entry comes last and goes from 0 to 1: the fake flags make the internet address
  // reachable from the start.
  EXPECT_EQ((Strings{"preparationInit", "initApplication", "network 1 0"}), d.log);
  ASSERT_NE(nullptr, d.window());
  EXPECT_TRUE(d.window()->is_key());
  ASSERT_NE(nullptr, d.context());
  EXPECT_EQ(d.window(), d.context()->superview());
  EXPECT_EQ(d.context(), d.controller()->view());
  EXPECT_EQ(d.context(), os_get_root_view(&d));
  EXPECT_NE(nullptr, d.eventQueue());
  EXPECT_EQ(1, d.getCurNetStatus());
  EXPECT_EQ(0, d.getNotifyTransportMode());
  EXPECT_EQ(&d, get_module_custom_data());

  d.log.clear();
  d.applicationDidBecomeActive();  // the first: neither volume nor resume
  EXPECT_TRUE(d.log.empty());
  d.applicationWillResignActive();
  EXPECT_FALSE(plat::AudioSession::shared().active());
  d.applicationDidBecomeActive();
  EXPECT_TRUE(plat::AudioSession::shared().active());
  d.applicationDidEnterBackground();
  d.applicationWillEnterForeground();
  d.applicationWillTerminate();
  // Leaving the active state gives the pause; the second activation gives the volume and then the
  // resume. The first activation added nothing, as checked above.
  EXPECT_EQ((Strings{"pausedApplication", "volumeHasChanged", "resumeApplication", "backgroudApplication",
                     "foregroudApplication", "exitApplication"}),
            d.log);
  // The level that the fixture's SetUp gave to the audio source.
  EXPECT_EQ(0.5f, d.volumes.back());
  EXPECT_EQ(0, d.getCurNetStatus());

  d.log.clear();
  // The flag belongs to the class and not to the object, so the teardown has to reset it;
  // otherwise the next delegate's first activation would be taken for a later one.
  EXPECT_TRUE(VellmarDelegate::ignoreFirstLaunchFlag());
  destroy();
  EXPECT_FALSE(VellmarDelegate::ignoreFirstLaunchFlag());
  EXPECT_EQ(nullptr, _module);  // the application stopped the toolkit in its hook
  unitSystemVolume();
}

// The two failures differ. A non-zero preparationInit still reports a successful launch but builds
// no window or queue, while a non-zero initApplication makes the launch itself report failure.
TEST_F(Delegate, LaunchFailures) {
  RecordingDelegate& stopped = launch(1);
  EXPECT_TRUE(launched_);  // YES, with nothing built
  EXPECT_EQ((Strings{"preparationInit"}), stopped.log);
  EXPECT_EQ(nullptr, stopped.window());
  EXPECT_EQ(nullptr, stopped.eventQueue());
  destroy();

  RecordingDelegate& failed = launch(0, 1);
  EXPECT_FALSE(launched_);
  EXPECT_EQ((Strings{"preparationInit", "initApplication"}), failed.log);
  EXPECT_EQ(nullptr, failed.eventQueue());
  EXPECT_EQ(0u, list_size(failed.timerQueue()));
  // Posts now find no queue: the event goes, a waiting sender is woken.
  EVENT* waited = create_event(nullptr, 2000, nullptr, nullptr);
  init_event_sync_object(waited);
  // Keeps the event alive after pushEvent has dropped it, so that its sync object can still be
  // read; the test then destroys it itself.
  set_event_manual_destroy(waited);
  failed.pushEvent(waited);
  EXPECT_EQ(1, get_event_sync_object(waited)->signalled);
  destroy_event(waited);
}

TEST_F(Delegate, OldSystemsKeepTheScreenFromDimming) {
  // The device's configuration is shared by the whole process, so it is saved here and put back
  // after the loop.
  const plat::Config saved = plat::Device::shared().config();
  for (const char* version : {"3.1.3", "4.0"}) {
    plat::Config c = saved;
    c.os_version = version;
    plat::Device::shared().configure(c);
    // Starts from false, so a true afterwards can only come from the launch.
    plat::Device::shared().set_idle_timer_disabled(false);
    launch();
    // The expected value is worked out from the first digit: true for "3.1.3", false for "4.0".
    EXPECT_EQ(version[0] == '3', plat::Device::shared().idle_timer_disabled()) << version;
    destroy();
  }
  plat::Device::shared().configure(saved);
  plat::Device::shared().set_idle_timer_disabled(false);
}

TEST_F(Delegate, OneQueuedEventPerPassOrdinaryFirst) {
  launch();
  WINDOW* win = window();
  WIDGET* w = child(win);
  for (int id : {2000, 2001, int(EVENT_PAINT)}) connect_event(w, id, nullptr, record, 0);
  // The window and the child may have queued paint events of their own; these are served and
  // forgotten before counting starts.
  settle();
  hits().clear();
  KX_RECT dirty{0, 0, 5, 5};
  ASSERT_EQ(0, post_event(create_event(w, 2000, nullptr, nullptr)));
  // Posted second but served third: the paint event waits until both ordinary events are done.
  ASSERT_EQ(0, post_event(create_paint_event(w, &dirty)));
  ASSERT_EQ(0, post_event(create_event(w, 2001, nullptr, nullptr)));
  std::vector<size_t> after_pass;
  for (int i = 0; i < 3; ++i) {
    loop().run_once(0);
    after_pass.push_back(hits().size());
  }
  // The count grows by exactly one in each pass, even with three events waiting from the start.
  EXPECT_EQ((std::vector<size_t>{1, 2, 3}), after_pass);
  EXPECT_EQ((std::vector<Hit>{{w, 2000, 0}, {w, 2001, 0}, {w, EVENT_PAINT, 0}}), hits());
  // Nothing queued: nothing re-armed, and a bounded pass runs nothing.
  EXPECT_EQ(0u, loop().pending_notifications());
  EXPECT_EQ(0, loop().run_once(20));
  d_->processEvent();  // an empty queue does nothing
  EXPECT_EQ(3u, hits().size());
}

TEST_F(Delegate, TransportModeChoosesThePostingStyle) {
  RecordingDelegate& d = launch();
  WINDOW* win = window();
  WIDGET* w = child(win);
  connect_event(w, 2000, nullptr, record, 0);
  settle();
  EXPECT_EQ(0, d.setNotifyTransportMode(1));
  // "As soon as possible" runs even in a pass that had other work; "when
  // idle" waits for a pass that did nothing else.
  loop().post([] {});
  // The empty task posted just before gives the pass other work. In mode 1 the event is still
  // served in that same pass.
  post_event(create_event(w, 2000, nullptr, nullptr));
  loop().run_once(0);
  EXPECT_EQ(1u, hits().size());
  d.setNotifyTransportMode(0);
  loop().post([] {});
  post_event(create_event(w, 2000, nullptr, nullptr));
  loop().run_once(0);
  // Still 1, since the empty task used up this pass; the next one has nothing else to do and
  // serves the event, which makes 2.
  EXPECT_EQ(1u, hits().size());
  loop().run_once(0);
  EXPECT_EQ(2u, hits().size());
}

TEST_F(Delegate, NullPostsDoNothing) {
  RecordingDelegate& d = launch();
  settle();
  // A null event counts as success and leaves nothing pending, whereas the timer calls below
  // answer 1 for a wrong delegate or a null widget.
  EXPECT_EQ(0, os_post_event(&d, nullptr, 32));
  EXPECT_EQ(0, os_post_event(nullptr, nullptr, 32));
  EXPECT_EQ(0u, loop().pending_notifications());
  int not_a_delegate = 0;
  EXPECT_EQ(1, os_add_timer(&not_a_delegate, reinterpret_cast<WIDGET*>(&not_a_delegate), 1, 1));
  EXPECT_EQ(1, os_add_timer(&d, nullptr, 1, 1));
  EXPECT_EQ(nullptr, os_get_root_view(nullptr));
}

TEST_F(Delegate, AFirstPostFromAWorkerIsServed) {
  launch();
  WINDOW* win = window();
  WIDGET* w = child(win);
  connect_event(w, 2000, nullptr, record, 0);
  settle();
  std::thread worker([w] { post_event(create_event(w, 2000, nullptr, nullptr)); });
  // The worker has finished before the loop runs again, so the event must wait in the queue and
  // the post must wake the loop by itself.
  worker.join();
  for (int i = 0; i < 100 && hits().empty(); ++i) loop().run_once(100);
  EXPECT_EQ(1u, hits().size());
  EXPECT_TRUE(VellmarDelegate::eventFlag());
}

// The counters are atomic because the threads and the loop may touch them at the same time.
std::atomic<int> g_destroyed{0};
void count_destroy(void*) { g_destroyed.fetch_add(1); }
std::atomic<int> g_handled{0};
int take(WIDGET*, int, void*, int*) {
  g_handled.fetch_add(1);
  // Returns 0, which send_event hands back to the waiting sender; that is how a test tells a
  // handled event from a dropped one.
  return 0;
}

TEST_F(Delegate, ThreadsSendingAndPostingEachEventDestroyedOnce) {
  launch();
  WINDOW* win = window();
  WIDGET* w = child(win);
  connect_event(w, 2000, nullptr, take, 0);
  connect_event(w, 2001, nullptr, take, 0);
  settle();
  g_destroyed = 0;
  g_handled = 0;
  constexpr int kThreads = 8, kEach = 50;
  std::atomic<int> done{0}, taken{0};
  // Static, so its address stays valid for every event and the thread's lambda can use it without
  // a capture.
  static int token;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Even threads send and wait for the answer, odd threads post and go on. With 8 threads of
        // 50 events, 4 x 50 = 200 are sent, and all 400 must be handled and destroyed once.
        if (t % 2 == 0) {
          if (send_event(create_event(w, 2000, &token, count_destroy)) == 0) taken.fetch_add(1);
        } else {
          post_event(create_event(w, 2001, &token, count_destroy));
        }
      }
      done.fetch_add(1);
    });
  // The loop has to run before the threads are joined: a sender waits until its event is served
  // here, so joining first would block both sides for good.
  for (int i = 0; i < 100000 && (done.load() < kThreads || get_queue_state(d_->eventQueue()) != 0); ++i)
    loop().run_once(10);
  for (auto& t : threads) t.join();
  settle();
  EXPECT_EQ(kThreads / 2 * kEach, taken.load());  // every send saw the handler's 0
  EXPECT_EQ(kThreads * kEach, g_handled.load());
  EXPECT_EQ(kThreads * kEach, g_destroyed.load());
}

TEST_F(Delegate, TeardownWakesASenderWhoseEventWasNeverServed) {
  launch();
  WINDOW* win = window();
  WIDGET* w = child(win);
  connect_event(w, 2000, nullptr, take, 0);
  settle();
  g_destroyed = 0;
  g_handled = 0;
  static int token;
  std::atomic<int> result{-1};
  std::thread sender([&] { result = send_event(create_event(w, 2000, &token, count_destroy)); });
  // Waits until the sender's event is in the queue, for up to about five seconds, without running
  // the loop, so that nothing can serve it.
  for (int i = 0; i < 5000 && get_queue_state(d_->eventQueue()) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_NE(0, get_queue_state(d_->eventQueue()));
  d_->unInitEventQueue();  // as the teardown does, before anything ran it
  sender.join();
  // The sender returns with 1 although no handler ran, and the event's destroy callback still runs
  // exactly once.
  EXPECT_EQ(1, result.load());  // not handled
  EXPECT_EQ(0, g_handled.load());
  EXPECT_EQ(1, g_destroyed.load());
}

TEST_F(Delegate, TimersOnePerWidgetAndId) {
  launch();
  WINDOW* win = window();
  WIDGET* a = child(win);
  WIDGET* b = child(win);
  // The steps build on each other. Adding id 7 again replaces its period, whether longer (250 to
  // 500) or shorter (500 to 200), and never makes a second timer. Removing the unknown id 9
  // changes nothing and still returns 0. The id 7 of b is separate, so removing a's leaves b's in
  // place.
  struct Step {
    int op;  // 0 add, 1 remove, 2 remove the widget's
    WIDGET* w;
    int id, ms;
    std::vector<std::pair<int, uint64_t>> after;  // (id, period ms) of a's timers
  } steps[] = {
      {0, a, 7, 250, {{7, 250}}},
      {0, a, 7, 500, {{7, 500}}},
      {0, a, 7, 200, {{7, 200}}},
      {0, a, 8, 500, {{7, 200}, {8, 500}}},
      {1, a, 9, 0, {{7, 200}, {8, 500}}},
      {0, b, 7, 100, {{7, 200}, {8, 500}}},
      {1, a, 7, 0, {{8, 500}}},
      {2, a, 0, 0, {}},
  };
  for (const Step& s : steps) {
    const int r = s.op == 0 ? add_timer(s.w, s.id, s.ms) : s.op == 1 ? remove_timer(s.w, s.id) : remove_widget_timer(s.w);
    EXPECT_EQ(0, r);
    std::vector<std::pair<int, uint64_t>> now;
    for (size_t i = 0; i < timer_count(); ++i) {
      VellmarTimer* t = timer_at(i);
      // Only a's timers are collected, in list order, so b's never shows up in the comparison.
      if (t->mWidget() == a) now.emplace_back(t->mTimerId(), t->loop()->timer_period_ms(t->mTimer()));
    }
    EXPECT_EQ(s.after, now) << s.op << " " << s.id << " " << s.ms;
  }
  // b's timer still runs; a gets nothing.
  connect_event(a, EVENT_TIMER, nullptr, record, 0);
  connect_event(b, EVENT_TIMER, nullptr, record, 0);
  hits().clear();
  // Exactly b's period of 100 ms. All of a's timers were removed by the last step, so a's
  // connected handler stays silent.
  kx_clock_advance(100);
  loop().run_once(0);
  EXPECT_EQ((std::vector<Hit>{{b, EVENT_TIMER, 7}}), hits());
  destroy_widget(b);
  // No explicit removal comes before this: destroying the widget takes its timers along.
  EXPECT_EQ(0u, timer_count());
}

// A handler receives just its own widget, so the pair and the tick count are kept where
// remove_other can reach them.
WIDGET* g_a = nullptr;
WIDGET* g_b = nullptr;
int g_ticks = 0;
int remove_own(WIDGET* w, int, void* param, int*) {
  ++g_ticks;
  // Cancels the very timer that is ticking, whose id comes with the event.
  remove_timer(w, event_value_of(param));
  return 1;
}
int remove_other(WIDGET* w, int, void*, int*) {
  ++g_ticks;
  remove_widget_timer(w == g_a ? g_b : g_a);
  return 1;
}
int destroy_self(WIDGET* w, int, void*, int*) {
  ++g_ticks;
  destroy_widget(w);
  return 1;
}

TEST_F(Delegate, ATickMayRemoveItsTimerOrAnotherOrKillItsWidget) {
  launch();
  WINDOW* win = window();
  struct Case {
    EVENT_HANDLER handler;
    int first_pass, second_pass;  // ticks seen after each period
  } cases[] = {{remove_own, 1, 1}, {destroy_self, 1, 1}, {remove_other, 1, 2}};
  for (const Case& c : cases) {
    g_a = child(win);
    g_b = child(win);
    settle();
    g_ticks = 0;
    // Both due in the same pass: in the third case whichever ticks first
    // cancels the other, which then does not fire.
    for (WIDGET* w : {g_a, g_b}) {
      connect_event(w, EVENT_TIMER, nullptr, c.handler, 0);
      add_timer(w, 1, 50);
    }
    // The first two handlers affect only their own widget, so the second timer is taken away to
    // leave one to count.
    if (c.handler != remove_other) remove_widget_timer(g_b);
    kx_clock_advance(50);
    loop().run_once(0);
    EXPECT_EQ(c.first_pass, g_ticks);
    kx_clock_advance(50);
    loop().run_once(0);
    EXPECT_EQ(c.second_pass, g_ticks);
    for (WIDGET* w : {g_a, g_b})
      if (is_widget_valid(w)) destroy_widget(w);
    EXPECT_EQ(0u, timer_count());
  }
}

TEST_F(Delegate, VolumeListenerTakesFourByteValuesOfItsProperties) {
  RecordingDelegate& d = launch();
  const float v = 0.25f;
  const double wide = 0.75;
  // Refused for its size of 8 bytes, although the property is the right one; the next call has the
  // right size but an unknown property.
  myAudioSessionPropertyListener(nullptr, plat::kCurrentHardwareOutputVolume, 8, &wide);
  myAudioSessionPropertyListener(nullptr, plat::fourcc("xxxx"), 4, &v);
  EXPECT_TRUE(d.volumes.empty());
  myAudioSessionPropertyListener(nullptr, plat::kAudioRouteChange, 4, &v);
  EXPECT_EQ((std::vector<float>{0.25f}), d.volumes);
  // A watched change of the output volume reaches the hook.
  initSystemVolume();
  plat::AudioSession::shared().builtin_source().set_volume(0.125f);
  EXPECT_EQ(0.125f, d.volumes.back());
  unitSystemVolume();
  const size_t n = d.volumes.size();
  // With the watch ended, a change of the source no longer reaches the hook, so the number of
  // recorded volumes stays the same.
  plat::AudioSession::shared().builtin_source().set_volume(0.9f);
  EXPECT_EQ(n, d.volumes.size());
}

TEST_F(Delegate, NetworkStatusChangesOnlyOnANewStatus) {
  RecordingDelegate& d = launch();
  settle();
  // Drops the launch entries, including the change from 0 to 1.
  d.log.clear();
  kxtest::fake_flags()[kInternet] = plat::kReachable | plat::kIsWWAN;
  plat::Reachability::recheck_all();
  settle();
  // The flags change but the status worked out from them is still 2, so nothing is reported. Three
  // rechecks therefore give two entries, 1 to 2 and 2 to 0.
  kxtest::fake_flags()[kInternet] = plat::kReachable | plat::kIsWWAN | plat::kConnectionOnDemand;  // still 2
  plat::Reachability::recheck_all();
  settle();
  kxtest::fake_flags()[kInternet] = 0;
  plat::Reachability::recheck_all();
  settle();
  EXPECT_EQ((Strings{"network 2 1", "network 0 2"}), d.log);
  EXPECT_EQ(2, d.getPrevNetStatus());
  // A foreign object is reported and ignored.
  int foreign = 0;
  plat::NotificationCenter::default_center().post(kNetworkReachabilityChangedNotification, &foreign);
  plat::NotificationCenter::default_center().post(kNetworkReachabilityChangedNotification, nullptr);
  EXPECT_EQ(2u, d.log.size());
}

// The rectangle is filled in when editing begins. When it ends only left and top return to 0,
// while right and bottom keep the last field's values; code that reads it later must not take it
// for an empty rectangle.
TEST_F(Delegate, EditRectKeepsRightAndBottomAfterEditing) {
  RecordingDelegate& d = launch();
  WINDOW* win = window();
  WIDGET* edit = child(win, {10, 30, 100, 40});
  ViewController* c = d.controller();
  // Only their addresses are used, as the identity of the field and of the text view.
  int field = 0, view = 0;
  c->textFieldDidBeginEditing(&field, edit);
  EXPECT_EQ(&field, c->activeField());
  KX_RECT expected{};
  get_widget_rect(edit, &expected);
  EXPECT_EQ(expected.left, c->editRect().left);
  EXPECT_EQ(expected.bottom, c->editRect().bottom);
  c->textFieldDidEndEditing(&field);
  EXPECT_EQ(nullptr, c->activeField());
  EXPECT_EQ(0, c->editRect().left);
  EXPECT_EQ(0, c->editRect().top);
  EXPECT_EQ(expected.right, c->editRect().right);
  EXPECT_EQ(expected.bottom, c->editRect().bottom);
  c->textViewDidBeginEditing(&view, edit);
  EXPECT_EQ(&view, c->activeTextView());
  EXPECT_EQ(expected.top, c->editRect().top);
  c->textViewDidEndEditing(&view);
  EXPECT_EQ(nullptr, c->activeTextView());
  EXPECT_EQ(0, c->editRect().top);
}

// A turn to landscape lays the root view over the turned screen from its
// origin: widget points and screen points agree, so the far right of the
// wide screen is reachable and drawn.
TEST_F(Delegate, ALandscapeTurnFillsTheTurnedScreenFromItsOrigin) {
  RecordingDelegate& d = launch();
  plat::Device::shared().set_orientation(plat::kOrientationPortrait);
  KX_RECT r{0, 0, 480, 320};
  WINDOW* win = create_window(1, &r, 1, 0);
  // Lies from 400 to 480 across, beyond the 320 of the portrait screen, so a tap can reach it only
  // after the turn.
  WIDGET* corner = child(win, {400, 0, 480, 40});
  for (int id : {int(EVENT_LBUTTON_DOWN), int(EVENT_LBUTTON_UP)}) connect_event(corner, id, nullptr, record, 0);
  settle();
  plat::Device::shared().set_orientation(plat::kOrientationLandscapeLeft);
  settle();
  const plat::Rect f = d.controller()->view()->frame();
  EXPECT_EQ((std::vector<float>{0, 0, 480, 320}), (std::vector<float>{f.x, f.y, f.width, f.height}));
  const plat::Rect w = d.controller()->view()->window()->frame();
  EXPECT_EQ((std::vector<float>{480, 320}), (std::vector<float>{w.width, w.height}));
  // A screen point inside the corner widget. It hits only if the root view starts at the turned
  // screen's origin and is the full 480 wide.
  plat::InputHarness().tap({470, 10});
  settle();
  EXPECT_EQ((std::vector<Hit>{{corner, EVENT_LBUTTON_DOWN, 0}, {corner, EVENT_LBUTTON_UP, 0}}), hits());
  // Back to portrait: the portrait screen again, from its origin.
  plat::Device::shared().set_orientation(plat::kOrientationPortrait);
  const plat::Rect p = d.controller()->view()->frame();
  EXPECT_EQ((std::vector<float>{0, 0, 320, 480}), (std::vector<float>{p.x, p.y, p.width, p.height}));
}

// ---- the driver ----

class QuittingDelegate : public RecordingDelegate {
 public:
  // Points to a list owned by the test, because run() destroys the delegate before the test can
  // look at it.
  std::vector<std::string>* out = nullptr;
  int initApplication() override {
    RecordingDelegate::initApplication();
    // Queued while the launch is still going on, so the run ends by itself as soon as the loop
    // serves it.
    post_event(create_event(nullptr, EVENT_QUIT, nullptr, nullptr));
    return 0;
  }
  int exitApplication() override {
    out->push_back("exitApplication");
    return 0;
  }
  int unInitApplication() override {
    out->push_back("unInitApplication");
    // The base version still has to run, since it stops the toolkit; the test checks for that
    // through the null _module.
    return RecordingDelegate::unInitApplication();
  }
};

TEST_F(Delegate, AQuitEndsTheRunAndTheDelegateIsTornDown) {
  Strings out;
  // Takes back the main loop that the fixture's SetUp had set, before run() starts an application
  // of its own.
  plat::RunLoop::set_main(nullptr);
  EXPECT_EQ(0, plat::Application::run([&out] {
    auto d = std::make_unique<QuittingDelegate>();
    d->out = &out;
    return d;
  }));
  EXPECT_EQ((Strings{"exitApplication", "unInitApplication"}), out);
  EXPECT_EQ(nullptr, _module);
}

// ---- rotation ----

class RecordingController : public ViewController {
 public:
  std::vector<std::string> steps;
  void willRotateToInterfaceOrientation(int o, double duration) override {
    // The base class goes first, so each step records the status bar as the controller left it.
    ViewController::willRotateToInterfaceOrientation(o, duration);
    steps.push_back(std::string("will ") + (plat::Device::shared().status_bar_hidden() ? "hidden" : "shown"));
  }
  void didRotateFromInterfaceOrientation(int previous) override {
    ViewController::didRotateFromInterfaceOrientation(previous);
    steps.push_back(std::string("did ") + (plat::Device::shared().status_bar_hidden() ? "hidden" : "shown"));
  }
};

class NoLandscapeRight : public RecordingDelegate {
 public:
  bool shouldOrientation(int o) override { return o != plat::kOrientationLandscapeRight; }
};

TEST(Rotation, AsksTheDelegateSwapsTheBoundsAndMindsTheStatusBar) {
  // The status bar is process-wide: the tests after this one find it as it was.
  struct Restore {
    bool hidden = plat::Device::shared().status_bar_hidden();
    // Runs on every way out, including the early return of a failed ASSERT.
    ~Restore() { plat::Device::shared().set_status_bar_hidden(hidden); }
  } restore;
  plat::Device::shared().set_status_bar_hidden(false);
  auto* c = new RecordingController();
  const plat::Rect frame = c->view()->bounds();
  const float w = frame.width, h = frame.height;
  ASSERT_LT(w, h);
  EXPECT_TRUE(c->shouldAutorotateToInterfaceOrientation(3));  // no delegate: the base answer
  plat::Device::shared().set_orientation(plat::kOrientationPortrait);
  plat::Device::shared().set_orientation(plat::kOrientationLandscapeLeft);  // the device turns
  // The bar is hidden while the view turns and shown again afterwards.
  EXPECT_EQ((Strings{"will hidden", "did shown"}), c->steps);
  EXPECT_EQ(4, c->interfaceOrientation());
  // The sides have changed places, compared with the portrait size read at the start.
  EXPECT_EQ(h, c->view()->bounds().width);
  EXPECT_EQ(w, c->view()->bounds().height);

  c->deviceOrientationDidChange(plat::kOrientationPortrait);
  c->steps.clear();
  c->deviceOrientationDidChange(plat::kOrientationPortraitUpsideDown);
  EXPECT_EQ((Strings{"will shown", "did shown"}), c->steps);  // not hidden on the way to upside down
  // Upside down is still upright in shape, so width and height keep their portrait values.
  EXPECT_EQ(w, c->view()->bounds().width);

  c->steps.clear();
  {
    // Constructing it is enough to make it the delegate the controller asks; no launch is needed.
    // The inner block ends its life before the controller is released.
    NoLandscapeRight d;  // answers the controller's question
    EXPECT_FALSE(c->shouldAutorotateToInterfaceOrientation(3));
    plat::Device::shared().set_orientation(plat::kOrientationLandscapeRight);
    EXPECT_TRUE(c->steps.empty());
    // The refused turn leaves the orientation at 2, the value from the upside-down step before.
    EXPECT_EQ(2, c->interfaceOrientation());
  }
  c->release();
  plat::Device::shared().set_orientation(plat::kOrientationPortrait);  // no controller left to turn
}

}  // namespace
