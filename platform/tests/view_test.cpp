/*
 * Checks the view tree and the touch routing built on it: hit testing, coordinate conversion,
 * ownership of subviews, and which view receives each phase of a touch. Recorder views write every
 * touch callback as a line of text into one shared log, so a test compares the whole sequence
 * across views. Touches enter either through InputHarness or directly through the shared
 * TouchRouter when a test needs control of ids and timing. The clock is manual, so tap timing
 * depends only on what a test advances.
 */
#include "platform/view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/input.h"
#include "runtime/common/clock.h"

namespace view_test {

using plat::Point;
using plat::Rect;
using plat::Ref;
using plat::View;
using plat::Window;

// Records the touch phases it receives.
class Recorder : public View {
 public:
  // The log is borrowed and must outlive the view; several recorders may share it.
  Recorder(Rect frame, std::vector<std::string>* log, std::string name)
      : View(frame), log_(log), name_(std::move(name)) {}
  void touches_began(const plat::TouchSet& t, const plat::TouchEvent& e) override { note("began", t, e); }
  void touches_moved(const plat::TouchSet& t, const plat::TouchEvent& e) override { note("moved", t, e); }
  void touches_ended(const plat::TouchSet& t, const plat::TouchEvent& e) override { note("ended", t, e); }
  void touches_cancelled(const plat::TouchSet& t, const plat::TouchEvent& e) override { note("cancelled", t, e); }
  Point last;

 private:
  void note(const char* phase, const plat::TouchSet& t, const plat::TouchEvent& e) {
    // Converted to this view's own coordinates, so it may lie outside the bounds once the finger
    // has left the view.
    last = t[0]->location_in(this);
    // n is the number of touches passed to this call, all the number in the whole event. The tap
    // count is the first touch's alone. A line reads "v began n=1 all=1 tap=1".
    log_->push_back(name_ + " " + phase + " n=" + std::to_string(t.size()) + " all=" +
                    std::to_string(e.all_touches.size()) + " tap=" + std::to_string(t[0]->tap_count));
  }
  std::vector<std::string>* log_;
  std::string name_;
};

class ViewTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kx_clock_use_manual(10000);
    window = Ref<Window>::adopt(new Window({0, 0, 320, 480}));
    window->make_key_and_visible();
  }
  void TearDown() override {
    // The router is shared between tests. Cancelling may still call touches_cancelled on a
    // recorder, so it comes while the window and the log exist.
    plat::TouchRouter::shared().cancel_all();
    window.reset();
    kx_clock_use_system();
  }
  Recorder* add(View* parent, Rect frame, const std::string& name) {
    // The local reference is dropped on return, so the raw pointer is good only while the view
    // stays in the tree or something else holds it.
    auto v = Ref<Recorder>::adopt(new Recorder(frame, &log, name));
    parent->add_subview(v.get());
    return v.get();  // the parent holds it
  }
  Ref<Window> window;
  std::vector<std::string> log;
};

TEST_F(ViewTreeTest, HitTestPicksTheFrontMostInteractiveView) {
  View* back = add(window.get(), {0, 0, 200, 200}, "back");
  View* middle = add(window.get(), {50, 50, 100, 100}, "middle");
  View* front = add(window.get(), {50, 50, 100, 100}, "front");
  // In window coordinates it spans 150 to 250 while back ends at 200, so 50 points stick out on
  // the right and at the bottom.
  View* child = add(back, {150, 150, 100, 100}, "child");  // pokes out of back's bounds
  struct Case {
    const char* what;
    std::function<void()> change;
    Point at;
    View* expected;
  };
  // The rows run in order and their changes add up: front stays hidden from the second row on, and
  // middle stays nearly transparent from the fourth. Moving or removing a row changes what the
  // later ones expect.
  Case cases[] = {
      {"front on top", [] {}, {60, 60}, front},
      {"hidden is skipped", [&] { front->set_hidden(true); }, {60, 60}, middle},
      {"no interaction is skipped", [&] { middle->set_user_interaction_enabled(false); }, {60, 60}, back},
      {"alpha below 0.01 is skipped", [&] { middle->set_user_interaction_enabled(true); middle->set_alpha(0.005f); },
       {60, 60}, back},
      {"brought to front", [&] { window->bring_subview_to_front(back); }, {60, 60}, back},
      {"child inside its parent", [] {}, {160, 160}, child},
      {"child outside its parent's bounds", [] {}, {210, 210}, window.get()},
      {"right edge is outside", [] {}, {200, 10}, window.get()},
  };
  // At x = 200 the hit falls through to the window, since back covers x from 0 up to but not
  // including 200.
  for (auto& c : cases) {
    c.change();
    Point p = window->from_screen(c.at);
    EXPECT_EQ(c.expected, window->hit_test(p)) << c.what;
  }
}

TEST_F(ViewTreeTest, BoundsOriginShiftsSubviewsAndResizingKeepsTheCentre) {
  View* scroller = add(window.get(), {10, 20, 100, 100}, "scroller");
  View* item = add(scroller, {0, 150, 50, 50}, "item");
  // The item now shows at y = 20 + 150 - 120 = 50 and x = 10. The screen point (15, 60) is
  // therefore (5, 10) inside it, and converting back must give (15, 60) again.
  scroller->set_bounds({0, 120, 100, 100});  // scrolled down by 120
  Point in_item = item->from_screen({15, 60});
  EXPECT_FLOAT_EQ(5, in_item.x);
  EXPECT_FLOAT_EQ(10, in_item.y);
  EXPECT_EQ(item, window->hit_test({15, 60}));
  Point back = item->convert_point({5, 10}, window.get());
  EXPECT_FLOAT_EQ(15, back.x);
  EXPECT_FLOAT_EQ(60, back.y);
  // The centre stays at (60, 70), so the new frame starts at x = 60 - 100 = -40 and y = 70 - 25 =
  // 45.
  scroller->set_bounds({0, 0, 200, 50});
  EXPECT_FLOAT_EQ(-40, scroller->frame().x);
  EXPECT_FLOAT_EQ(45, scroller->frame().y);
}

TEST_F(ViewTreeTest, SubviewsAreRetainedAndReparented) {
  auto a = Ref<View>::adopt(new View());
  auto b = Ref<View>::adopt(new View());
  auto c = Ref<View>::adopt(new View());
  a->add_subview(c.get());
  // One reference is the test's own, the other the parent's.
  EXPECT_EQ(2, c->ref_count());
  b->add_subview(c.get());  // moves: a no longer holds it
  EXPECT_TRUE(a->subviews().empty());
  EXPECT_EQ(b.get(), c->superview());
  EXPECT_EQ(2, c->ref_count());
  // b already holds c, so accepting this would make a cycle of references that never gets freed.
  c->add_subview(b.get());  // an ancestor cannot become a child
  EXPECT_TRUE(c->subviews().empty());
  // This is b's last reference because the call above was refused. As b goes it must clear c's
  // superview pointer, which would otherwise dangle.
  b.reset();  // the tree goes; c survives with its own reference
  EXPECT_EQ(nullptr, c->superview());
  EXPECT_EQ(1, c->ref_count());
}

TEST_F(ViewTreeTest, TouchStaysBoundToTheViewWhereItBegan) {
  Recorder* left = add(window.get(), {0, 0, 100, 100}, "left");
  add(window.get(), {100, 0, 100, 100}, "right");
  // Only the first point lies in left; the other two are over right, which must log nothing.
  Point path[] = {{10, 10}, {150, 10}, {160, 20}};
  plat::InputHarness().drag(path);
  EXPECT_EQ((std::vector<std::string>{"left began n=1 all=1 tap=1", "left moved n=1 all=1 tap=1",
                                      "left moved n=1 all=1 tap=1", "left ended n=1 all=1 tap=1"}),
            log);
  EXPECT_FLOAT_EQ(160, left->last.x);  // locations keep following the finger
}

TEST_F(ViewTreeTest, TapCountsAndTwoFingerGestures) {
  add(window.get(), {0, 0, 200, 200}, "v");
  plat::InputHarness h;
  h.tap({50, 50});
  h.tap({50, 50});
  // The separate taps above each start again at tap=1, though the clock has not moved. Only
  // double_tap links its two taps, so its second one reports tap=2.
  h.double_tap({50, 50});
  EXPECT_EQ((std::vector<std::string>{"v began n=1 all=1 tap=1", "v ended n=1 all=1 tap=1",
                                      "v began n=1 all=1 tap=1", "v ended n=1 all=1 tap=1",
                                      "v began n=1 all=1 tap=1", "v ended n=1 all=1 tap=1",
                                      "v began n=1 all=1 tap=2", "v ended n=1 all=1 tap=2"}),
            log);
  log.clear();
  // Real taps: the second counts only when it comes soon enough.
  auto& router = plat::TouchRouter::shared();
  plat::TouchPoint t{100, {60, 60}};
  router.begin({&t, 1});
  router.end({&t, 1});
  // One millisecond past the limit. log[2] is the second "began", after the first tap's began and
  // ended.
  kx_clock_advance(plat::TouchRouter::kMultiTapMs + 1);
  router.begin({&t, 1});
  router.end({&t, 1});
  EXPECT_EQ("v began n=1 all=1 tap=1", log[2]);
  // Closes the count here, so the swipe below starts at tap=1.
  router.end_tap_sequence();
  log.clear();
  // A view takes one finger by default, and the second would be ignored.
  window->subviews()[0]->set_multiple_touch_enabled(true);
  h.two_finger_swipe({20, 20}, {100, 0}, 2);
  EXPECT_EQ((std::vector<std::string>{"v began n=2 all=2 tap=1", "v moved n=2 all=2 tap=1",
                                      "v moved n=2 all=2 tap=1", "v ended n=2 all=2 tap=1"}),
            log);
}

TEST_F(ViewTreeTest, SingleTouchViewIgnoresASecondFinger) {
  add(window.get(), {0, 0, 200, 200}, "v");
  auto& router = plat::TouchRouter::shared();
  plat::TouchPoint a{1, {10, 10}}, b{2, {50, 50}};
  // Finger 2 begins and ends while finger 1 is down. Neither its begin nor its end may reach the
  // view, nor count in all.
  router.begin({&a, 1});
  router.begin({&b, 1});
  router.end({&b, 1});
  router.end({&a, 1});
  EXPECT_EQ((std::vector<std::string>{"v began n=1 all=1 tap=1", "v ended n=1 all=1 tap=1"}), log);
}

TEST_F(ViewTreeTest, ViewRemovedDuringATouchStillGetsItsEndSafely) {
  Recorder* v = add(window.get(), {0, 0, 100, 100}, "v");
  auto& router = plat::TouchRouter::shared();
  plat::TouchPoint t{7, {10, 10}};
  router.begin({&t, 1});
  v->remove_from_superview();  // the window's reference is gone; the touch keeps one
  t.location = {20, 20};
  router.move({&t, 1});
  router.end({&t, 1});
  // Began, moved and ended. v is not used from here on, since the touch's reference may have been
  // the last one.
  EXPECT_EQ(3u, log.size());
  EXPECT_EQ(0u, router.active());
}

TEST_F(ViewTreeTest, UnhandledTouchesGoUpTheTree) {
  Recorder* parent = add(window.get(), {0, 0, 100, 100}, "parent");
  // A plain View does not override the touch methods, so the tap that hits it at (15, 15) must
  // reach the parent.
  auto plain = Ref<View>::adopt(new View({10, 10, 20, 20}));
  parent->add_subview(plain.get());
  plat::InputHarness().tap({15, 15});
  EXPECT_EQ((std::vector<std::string>{"parent began n=1 all=1 tap=1", "parent ended n=1 all=1 tap=1"}), log);
}

}  // namespace
