#include "platform/scroll_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/input.h"
#include "platform/run_loop.h"
#include "runtime/common/clock.h"

namespace {

using plat::Point;
using plat::Rect;
using plat::Ref;
using plat::ScrollView;
using plat::TouchPoint;
using plat::View;
using plat::Window;

// Records the delegate calls; did-scroll runs are counted into one entry.
class Log : public plat::ScrollViewDelegate {
 public:
  std::vector<std::string> calls;
  int scrolls = 0;
  void scrollViewDidScroll(ScrollView*) override {
    ++scrolls;
    if (calls.empty() || calls.back() != "scroll") calls.push_back("scroll");
  }
  void scrollViewWillBeginDragging(ScrollView*) override { calls.push_back("will-drag"); }
  void scrollViewDidEndDragging(ScrollView*, bool d) override {
    calls.push_back(std::string("end-drag ") + (d ? "1" : "0"));
  }
  void scrollViewWillBeginDecelerating(ScrollView*) override { calls.push_back("will-decelerate"); }
  void scrollViewDidEndDecelerating(ScrollView*) override { calls.push_back("end-decelerate"); }
  void scrollViewDidEndScrollingAnimation(ScrollView*) override { calls.push_back("end-animation"); }
  void scrollViewDidScrollToTop(ScrollView*) override { calls.push_back("to-top"); }
};

// A view inside the content that notes its touch phases.
class Cell : public View {
 public:
  using View::View;
  std::vector<std::string> phases;
  void touches_began(const plat::TouchSet&, const plat::TouchEvent&) override { phases.push_back("began"); }
  void touches_moved(const plat::TouchSet&, const plat::TouchEvent&) override { phases.push_back("moved"); }
  void touches_ended(const plat::TouchSet&, const plat::TouchEvent&) override { phases.push_back("ended"); }
  void touches_cancelled(const plat::TouchSet&, const plat::TouchEvent&) override { phases.push_back("cancelled"); }
};

class ScrollViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kx_clock_use_manual(10000);
    window = Ref<Window>::adopt(new Window({0, 0, 320, 480}));
    window->make_key_and_visible();
    auto s = Ref<ScrollView>::adopt(new ScrollView({0, 40, 320, 400}));
    window->add_subview(s.get());
    scroll = s.get();
    scroll->set_content_size({320, 2000});
    scroll->set_delegate(&log);
    auto c = Ref<Cell>::adopt(new Cell({0, 0, 320, 2000}));
    scroll->add_subview(c.get());
    cell = c.get();
  }
  void TearDown() override {
    plat::TouchRouter::shared().cancel_all();
    window.reset();
    loop().run_once(0);
    kx_clock_use_system();
  }
  plat::RunLoop& loop() { return plat::RunLoop::current(); }
  // Advances the clock one frame at a time, running due timers, until the
  // scroll view rests; answers the frames taken.
  int settle(int limit = 2000) {
    int frames = 0;
    while ((scroll->decelerating() || scroll->animating()) && frames < limit) {
      kx_clock_advance(17);
      loop().run_once(0);
      ++frames;
    }
    return frames;
  }
  // A finger down at `from`, moving by `step` every `ms` milliseconds for
  // `moves` moves, resting `rest` ms, then lifted.
  void finger(Point from, Point step, int moves, uint64_t ms, uint64_t rest = 0) {
    auto& router = plat::TouchRouter::shared();
    TouchPoint t{++id, from};
    router.begin({&t, 1});
    for (int i = 0; i < moves; ++i) {
      kx_clock_advance(ms);
      t.location = {t.location.x + step.x, t.location.y + step.y};
      router.move({&t, 1});
    }
    kx_clock_advance(rest);
    router.end({&t, 1});
  }
  Ref<Window> window;
  ScrollView* scroll = nullptr;
  Cell* cell = nullptr;
  Log log;
  int id = 0;
};

TEST_F(ScrollViewTest, ASlowDragFollowsTheFingerPastTheSlopAndStopsWhereLetGo) {
  // 5 points per 50 ms upwards; the drag starts when the finger is 15 points
  // away, so the content moves by the distance after that point.
  finger({160, 300}, {0, -5}, 40, 50, 200);
  EXPECT_EQ((std::vector<std::string>{"will-drag", "scroll", "end-drag 0"}), log.calls);
  EXPECT_FLOAT_EQ(185, scroll->content_offset().y);
  EXPECT_FLOAT_EQ(0, scroll->content_offset().x);
  EXPECT_FALSE(scroll->dragging());
  EXPECT_FALSE(scroll->decelerating());
  // The cell saw the touch begin and move within the slop, then lost it.
  EXPECT_EQ((std::vector<std::string>{"began", "moved", "moved", "cancelled"}), cell->phases);
  // A tap is not a drag: the cell keeps it.
  cell->phases.clear();
  log.calls.clear();
  plat::InputHarness().tap({100, 100});
  EXPECT_EQ((std::vector<std::string>{"began", "ended"}), cell->phases);
  EXPECT_TRUE(log.calls.empty());
}

TEST_F(ScrollViewTest, AFlickDeceleratesAtTheNormalRateAndEnds) {
  // 20 points every 10 ms: 2 points per millisecond when let go.
  finger({160, 400}, {0, -20}, 10, 10);
  const float released = scroll->content_offset().y;
  EXPECT_FLOAT_EQ(180, released);
  EXPECT_EQ((std::vector<std::string>{"will-drag", "scroll", "end-drag 1", "will-decelerate"}), log.calls);
  EXPECT_TRUE(scroll->decelerating());
  const int scrolls_before = log.scrolls;
  const int frames = settle();
  EXPECT_EQ((std::vector<std::string>{"will-drag", "scroll", "end-drag 1", "will-decelerate", "scroll",
                                      "end-decelerate"}),
            log.calls);
  // Speed keeps 0.998 per ms until it falls below 0.02 points/ms: about
  // 2.3 s, one did-scroll per 60 Hz frame, and 2 / 0.002 * 0.99 points.
  const double ms = std::log(0.02 / 2) / std::log(0.998);
  EXPECT_NEAR(ms / 17, frames, 2);
  EXPECT_NEAR(frames, log.scrolls - scrolls_before, 1);
  EXPECT_NEAR(released + 990, scroll->content_offset().y, 2);
  // A flick is stopped by the far edge when it cannot bounce.
  log.calls.clear();
  scroll->set_bounces(false);
  finger({160, 400}, {0, -40}, 10, 10);
  settle();
  EXPECT_FLOAT_EQ(1600, scroll->content_offset().y);
  EXPECT_EQ("end-decelerate", log.calls.back());
}

TEST_F(ScrollViewTest, DraggingPastTheTopRubberBandsAndBouncesBack) {
  finger({160, 100}, {0, 10}, 10, 20, 300);  // 100 points down, then a rest
  // 80 points past the slop give (1 - 1 / (80 * 0.55 / 400 + 1)) * 400.
  const float pulled = scroll->content_offset().y;
  EXPECT_NEAR(-(1 - 1 / (80 * 0.55 / 400 + 1)) * 400, pulled, 0.01);
  EXPECT_EQ((std::vector<std::string>{"will-drag", "scroll", "end-drag 1", "will-decelerate"}), log.calls);
  const int frames = settle();
  EXPECT_FLOAT_EQ(0, scroll->content_offset().y);
  EXPECT_EQ("end-decelerate", log.calls.back());
  EXPECT_LT(frames, 60);  // back within a second
  // Without bouncing the content stops at the edge.
  log.calls.clear();
  scroll->set_bounces(false);
  finger({160, 100}, {0, 10}, 10, 20, 300);
  EXPECT_FLOAT_EQ(0, scroll->content_offset().y);
  EXPECT_EQ((std::vector<std::string>{"will-drag", "end-drag 0"}), log.calls);
}

TEST_F(ScrollViewTest, ShortContentDragsOnlyWhenItAlwaysBouncesVertically) {
  scroll->set_content_size({320, 300});
  finger({160, 100}, {0, 10}, 5, 20, 300);
  EXPECT_TRUE(log.calls.empty());
  EXPECT_EQ("ended", cell->phases.back());
  scroll->set_always_bounce_vertical(true);
  finger({160, 100}, {0, -10}, 5, 20, 300);
  EXPECT_LT(0, scroll->content_offset().y);  // pulled up past the bottom edge (0)
  settle();
  EXPECT_FLOAT_EQ(0, scroll->content_offset().y);
  EXPECT_EQ("end-decelerate", log.calls.back());
}

TEST_F(ScrollViewTest, AnimatedMovesStepAt60HzAndReportTheirEnd) {
  scroll->set_content_offset({0, 500}, true);
  EXPECT_FLOAT_EQ(0, scroll->content_offset().y);  // nothing before the first frame
  EXPECT_EQ(1, ScrollView::moving_count());
  const int frames = settle();
  EXPECT_EQ(18, frames);  // 300 ms in 17 ms frames
  EXPECT_EQ(0, ScrollView::moving_count());
  EXPECT_FLOAT_EQ(500, scroll->content_offset().y);
  EXPECT_EQ((std::vector<std::string>{"scroll", "end-animation"}), log.calls);
  EXPECT_EQ(18, log.scrolls);
  // Without animation: one did-scroll at once; the same offset again: none.
  log.calls.clear();
  log.scrolls = 0;
  scroll->set_content_offset({0, 700}, false);
  scroll->set_content_offset({0, 700}, false);
  scroll->set_content_offset({0, 700}, true);
  EXPECT_EQ(1, log.scrolls);
  EXPECT_FALSE(scroll->animating());
  // Scroll to top reports itself, not an animation end.
  log.calls.clear();
  scroll->scroll_to_top();
  settle();
  EXPECT_FLOAT_EQ(0, scroll->content_offset().y);
  EXPECT_EQ((std::vector<std::string>{"scroll", "to-top"}), log.calls);
  // A view gone mid-animation leaves no timer behind.
  scroll->set_content_offset({0, 300}, true);
  scroll->remove_from_superview();
  scroll = nullptr;
  EXPECT_EQ(0, ScrollView::moving_count());
  kx_clock_advance(50);
  EXPECT_EQ(0, loop().run_once(0));
}

TEST_F(ScrollViewTest, AFingerCatchesADecelerationAndATapLetsItRest) {
  finger({160, 400}, {0, -20}, 10, 10);
  for (int i = 0; i < 10; ++i) {
    kx_clock_advance(17);
    loop().run_once(0);
  }
  const float caught = scroll->content_offset().y;
  log.calls.clear();
  EXPECT_EQ(1, ScrollView::moving_count());
  plat::InputHarness().tap({160, 200});
  EXPECT_FALSE(scroll->decelerating());
  EXPECT_EQ(0, ScrollView::moving_count());
  kx_clock_advance(100);
  loop().run_once(0);
  EXPECT_FLOAT_EQ(caught, scroll->content_offset().y);
  EXPECT_TRUE(log.calls.empty());
}

}  // namespace
