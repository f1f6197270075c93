/*
 * Checks how widget views turn touches into toolkit events, how windows stack as platform views,
 * and which layer animations the transition calls leave behind. Fingers feeds touches straight
 * into a view; record, connected by the fixture for the ids under test, appends what arrives to
 * one shared list that the tests compare as a whole. That list outlives a test, so SetUp clears
 * it, and some tests clear it again between phases. Swipes come through the queue, so a test must
 * pump before it expects one. The animation tests read the pending animations back from the
 * platform layer, and the last test composes real frames under a manual clock.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/compositor.h"
#include "platform/layer_animation.h"
#include "runtime/common/clock.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/tests/eui_fixture.h"

namespace widget_view_test {

// One delivered event. The defaulted equality lets a test compare whole vectors, so a missing,
// extra or reordered event fails it just as a wrong coordinate does.
struct Seen {
  int id;
  int x;
  int y;
  bool operator==(const Seen&) const = default;
};

// Static because record gets no test object to write to. Whatever one test leaves here is visible
// to the next until SetUp clears it.
std::vector<Seen>& seen() {
  static std::vector<Seen> v;
  return v;
}

int record(WIDGET*, int id, void* param, int*) {
  // The parameter is read as mouse data only when it is present and the id lies in the mouse
  // range. The swipe ids lie outside it and are recorded as 0, 0, so the cast below is harmless
  // for them: m is never followed.
  const bool mouse = id >= EVENT_MOUSE_MOVE && id <= EVENT_DRAG && param;
  auto* m = static_cast<MOUSE_PARAM*>(param);
  seen().push_back({id, mouse ? m->x : 0, mouse ? m->y : 0});
  return 0;
}

// Touches handed straight to a view, as the router would hand them.
class Fingers {
 public:
  // Touch ids count from 1 and the fingers stand 40 points apart vertically: two fingers started
  // at (60, 50) touch the view at (60, 50) and (60, 90). Positions are stored in screen
  // coordinates, hence the conversion. The tap count is given to all of them.
  Fingers(plat::View* view, int count, plat::Point start, int taps = 1) : view_(view) {
    for (int i = 0; i < count; ++i) {
      auto t = std::make_unique<plat::Touch>();
      t->id = i + 1;
      t->tap_count = taps;
      t->view = plat::Ref<plat::View>(view);
      t->screen_location = view->to_screen({start.x, start.y + 40.0f * i});
      touches_.push_back(std::move(t));
    }
  }
  void began() { view_->touches_began(set(), event()); }
  // Shifts all fingers by the same amount from where they are now, so repeated calls add up.
  void moved(float dx, float dy) {
    for (auto& t : touches_) t->screen_location = {t->screen_location.x + dx, t->screen_location.y + dy};
    view_->touches_moved(set(), event());
  }
  void ended() { view_->touches_ended(set(), event()); }
  void cancelled() { view_->touches_cancelled(set(), event()); }

 private:
  // The set holds plain pointers into touches_, so it must not be used after this Fingers object
  // is gone.
  plat::TouchSet set() const {
    plat::TouchSet s;
    for (auto& t : touches_) s.push_back(t.get());
    return s;
  }
  plat::TouchEvent event() const { return {set()}; }
  plat::View* view_;
  std::vector<std::unique_ptr<plat::Touch>> touches_;
};

class WidgetViews : public kxtest::EuiTest {
 protected:
  void SetUp() override {
    EuiTest::SetUp();
    seen().clear();
    // The window covers the 320 x 480 screen. The widget spans 200 x 200 points with its corner at
    // (20, 40), which gives the touches room to move without leaving it.
    KX_RECT r{0, 0, 320, 480};
    window_ = create_window(1, &r, 1, 0);
    KX_RECT c{20, 40, 220, 240};
    widget_ = create_widget(7, &window_->widget, &c, 1, 0, WIDGET_TYPE_PLAIN);
    widget_->can_drag = 1;  // drags reach the handlers
    // As the tests below use them, 513 is the press, 529 the drag, 514 the release and 515 the
    // double tap; 1480 to 1485 are the swipes. An id missing from this list would never reach
    // seen(), and a test expecting silence would pass for the wrong reason.
    for (int id : {513, 514, 515, 529, 1480, 1481, 1482, 1483, 1484, 1485})
      connect_event(widget_, id, nullptr, record, 0);
  }
  void TearDown() override {
    if (window_) destroy_window(window_);
    EuiTest::TearDown();
  }
  WidgetView* view() { return static_cast<WidgetView*>(widget_->view); }
  std::vector<int> ids() {
    std::vector<int> out;
    for (auto& s : seen()) out.push_back(s.id);
    return out;
  }

  WINDOW* window_ = nullptr;
  WIDGET* widget_ = nullptr;
};

// The rows pin the limits of a swipe. A movement of 20 on one axis is enough, 19.5 is not. A
// movement long on both axes, 25 by 30, gives none, yet exactly 20 by 20 still counts as the
// horizontal 1480. Two fingers turn the right swipe 1480 into 1485 and the left swipe 1481 into
// 1484.
TEST_F(WidgetViews, SwipesAfterTheRelease) {
  struct Case {
    float dx, dy;
    int fingers;
    int swipe;  // 0: none
  } cases[] = {
      {25, 10, 1, 1480}, {25, 10, 2, 1485}, {25, 30, 1, 0},     {19, 25, 1, 1482}, {0, -25, 1, 1483},
      {-25, 0, 1, 1481}, {-25, 3, 2, 1484}, {10, 10, 1, 0},     {20, 20, 1, 1480}, {-19.5f, -19.5f, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.dx) + "," + std::to_string(c.dy) + " fingers " + std::to_string(c.fingers));
    seen().clear();
    // Two-finger rows expect the same single press, drag and release as one finger; only the swipe
    // id tells them apart.
    Fingers f(view(), c.fingers, {60, 50});
    f.began();
    f.moved(c.dx, c.dy);
    f.ended();
    // The release is processed at once, the swipe only once the queue runs.
    EXPECT_EQ((std::vector<int>{513, 529, 514}), ids());
    pump();
    std::vector<int> want{513, 529, 514};
    if (c.swipe) want.push_back(c.swipe);
    EXPECT_EQ(want, ids());
  }
}

// The press at (10.9, 20.7) must arrive as (10, 20). After the move the finger is at (-0.6, -0.7),
// where truncation gives (0, 0) but rounding down would give (-1, -1).
TEST_F(WidgetViews, CoordinatesTruncateTowardZero) {
  Fingers f(view(), 1, {10.9f, 20.7f});
  f.began();
  f.moved(-11.5f, -21.4f);  // to (-0.6, -0.7)
  f.ended();
  EXPECT_EQ((std::vector<Seen>{{513, 10, 20}, {529, 0, 0}, {514, 0, 0}}), seen());
}

TEST_F(WidgetViews, ASecondTapSendsNoPressAndADoubleTapForTheRelease) {
  Fingers first(view(), 1, {30, 30});
  first.began();
  first.ended();
  seen().clear();
  // Any nonzero value will do: the test needs to see the second tap's touch reset it to 0.
  widget_->animation_value = 9;
  // A tap count of 2 marks this as the second tap. Its beginning records nothing, and its end
  // gives 515 in place of 514.
  Fingers f(view(), 1, {30, 30}, 2);
  f.began();
  EXPECT_EQ(0u, widget_->animation_value);
  EXPECT_TRUE(seen().empty());
  f.ended();
  pump();
  EXPECT_EQ((std::vector<Seen>{{515, 30, 30}}), seen());
}

// After the cancel the last touch equals the first, although the finger had moved by 40, and no
// release is recorded. The press and drag already delivered stay in the list.
TEST_F(WidgetViews, ACancelledTouchForgetsWhereItWent) {
  Fingers f(view(), 1, {30, 30});
  f.began();
  f.moved(40, 0);
  f.cancelled();
  EXPECT_EQ(view()->getFirstTouch().x, view()->getLastTouch().x);
  EXPECT_EQ(view()->getFirstTouch().y, view()->getLastTouch().y);
  EXPECT_EQ((std::vector<int>{513, 529}), ids());
}

TEST_F(WidgetViews, ATouchOutlivingItsWidgetProducesNothing) {
  // The extra reference keeps the view alive once its widget is destroyed, so that the later
  // touches and the final check have a view to act on.
  plat::Ref<plat::View> held(view());
  Fingers f(view(), 1, {30, 30});
  f.began();
  destroy_widget(widget_);
  widget_ = nullptr;
  // Drops the press recorded before the destruction, so what remains could only come from the
  // orphaned view.
  seen().clear();
  f.moved(30, 0);
  f.ended();
  pump();
  EXPECT_TRUE(seen().empty());
  EXPECT_EQ(nullptr, static_cast<WidgetView*>(held.get())->getWidgetPointer());
}

TEST_F(WidgetViews, AWidgetDestroyedByItsReleaseHandlerGetsNoSwipe) {
  // Static so that the handler below can use it without a capture.
  static WIDGET* victim;
  victim = widget_;
  connect_event(widget_, 514, nullptr, [](WIDGET* w, int, void*, int*) {
    if (w == victim) destroy_widget(w);
    return 0;
  }, 0);
  plat::Ref<plat::View> held(view());
  Fingers f(view(), 1, {30, 30});
  f.began();
  // 40 points to the right would be a swipe 1480 if the widget survived its release, so its
  // absence from the list means something.
  f.moved(40, 0);
  f.ended();
  pump();
  EXPECT_EQ((std::vector<int>{513, 529, 514}), ids());
  widget_ = nullptr;
}

TEST_F(WidgetViews, TopLevelWindowsStayAboveTheActiveOneAndModalsAboveThem) {
  KX_RECT r{0, 0, 320, 480};
  WINDOW* top = create_window(2, &r, 1, WINDOW_FLAG_BOTTOM);
  WINDOW* other = create_window(3, &r, 1, 0);
  // The last subview is the one drawn in front.
  auto front = [&] { return delegate_.root->subviews().back(); };
  // Each activation would bring its window to the front, were it not for the flagged one, which
  // must keep the last place through all three.
  for (WINDOW* w : {window_, other, window_}) {
    set_window_active(w, 1);
    EXPECT_EQ(top->widget.view, front());
  }
  WINDOW* modal = create_window(4, &r, 0, 0);
  show_modal_window(modal, 0);
  // Activating a plain window while the modal one is open must not lift it over the modal one.
  set_window_active(other, 1);
  EXPECT_EQ(modal->widget.view, front());
  close_window(modal);
  destroy_window(modal);
  // A layered window shows at its alpha over 255; only windows are layered.
  set_window_layered(other, 0, 128);
  EXPECT_FLOAT_EQ(128 / 255.0f, static_cast<plat::View*>(other->widget.view)->alpha());
  // This passes the view of a plain widget, not of a window, so the call must leave it unlayered.
  set_window_view_layered(view(), 10);
  EXPECT_EQ(0, view()->layered());
  destroy_window(other);
  destroy_window(top);
}

using plat::FillMode;
using plat::Timing;
using plat::TransitionSubtype;
using plat::TransitionType;
using plat::ViewTransition;

// Modes 1 to 4 are recorded as view animations and described by their transition, modes 5 to 8 by
// a type and a subtype. Go by those fields and not by the keys: mode 5 has the key "down" but
// moves in from the left.
TEST_F(WidgetViews, TransitionsToAnotherViewByMode) {
  struct Row {
    int mode;
    const char* key;
    bool view_animation;
    ViewTransition transition;
    TransitionType type;
    TransitionSubtype from;
  } rows[] = {
      {1, "exchangeright", true, ViewTransition::FlipFromLeft, TransitionType::None, TransitionSubtype::None},
      {2, "exchangeleft", true, ViewTransition::FlipFromRight, TransitionType::None, TransitionSubtype::None},
      {3, "culdown", true, ViewTransition::CurlUp, TransitionType::None, TransitionSubtype::None},
      {4, "culup", true, ViewTransition::CurlDown, TransitionType::None, TransitionSubtype::None},
      {5, "down", false, ViewTransition::None, TransitionType::MoveIn, TransitionSubtype::FromLeft},
      {6, "up", false, ViewTransition::None, TransitionType::Push, TransitionSubtype::FromRight},
      {7, "push_from_right", false, ViewTransition::None, TransitionType::MoveIn, TransitionSubtype::FromBottom},
      {8, "push_from_left", false, ViewTransition::None, TransitionType::MoveIn, TransitionSubtype::FromTop},
  };
  auto* target = static_cast<plat::View*>(window_->widget.view);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.mode);
    // Without this the previous row's animation, stored under another key, would still be there
    // and the count of one would fail.
    plat::remove_all_layer_animations(target);
    EXPECT_EQ(0, animation_to_widget(view(), target, r.mode, 0.25f));
    auto list = plat::layer_animations(target);
    ASSERT_EQ(1u, list.size());
    const plat::LayerAnimation& a = list[0];
    EXPECT_EQ(r.key, a.key);
    EXPECT_EQ(r.view_animation, a.view_animation);
    EXPECT_DOUBLE_EQ(0.25, a.duration);
    EXPECT_TRUE(a.removed_on_completion);
    if (a.view_animation) {
      EXPECT_EQ(r.transition, a.transition);
      EXPECT_TRUE(a.cache);
      EXPECT_FALSE(a.autoreverses);
      EXPECT_EQ(Timing::EaseInEaseOut, a.timing);
    } else {
      EXPECT_EQ(r.type, a.type);
      EXPECT_EQ(r.from, a.subtype);
      EXPECT_EQ(Timing::EaseOut, a.timing);
      EXPECT_EQ(FillMode::Forwards, a.fill);
      EXPECT_EQ(0.0f, a.start_progress);
      EXPECT_EQ(1.0f, a.end_progress);
    }
  }
  plat::remove_all_layer_animations(target);
  // A null target means the root view.
  animation_to_widget(view(), nullptr, 3, 1);
  EXPECT_EQ(1u, plat::layer_animations(delegate_.root).size());
  plat::remove_all_layer_animations(delegate_.root);
  // Nothing for no time, an unknown mode, or a view that shows no widget.
  plat::Ref<plat::View> plain = plat::Ref<plat::View>::adopt(new plat::View({0, 0, 10, 10}));
  animation_to_widget(view(), target, 2, 0);
  animation_to_widget(view(), target, 2, -1);
  animation_to_widget(view(), target, 9, 1);
  animation_to_widget(plain.get(), target, 2, 1);
  animation_to_widget(nullptr, target, 2, 1);
  EXPECT_TRUE(plat::layer_animations(target).empty());
}

TEST_F(WidgetViews, TransitionsOfTheViewItselfByKind) {
  struct Row {
    int kind;
    // When nonzero, the call leaves the view's alpha at 0, so nothing of it remains once the
    // reveal has run. Rows 7 and 8 set it.
    int back;
    const char* key;
    ViewTransition transition;
    TransitionType type;
    TransitionSubtype from;
    Timing timing;
    FillMode fill;
    bool removed;
  } rows[] = {
      {1, 0, "exchange", ViewTransition::FlipFromRight, TransitionType::None, TransitionSubtype::None,
       Timing::EaseInEaseOut, FillMode::Removed, true},
      {2, 0, "exchange", ViewTransition::FlipFromLeft, TransitionType::None, TransitionSubtype::None,
       Timing::EaseInEaseOut, FillMode::Removed, true},
      {3, 0, "unCurl", ViewTransition::CurlUp, TransitionType::None, TransitionSubtype::None, Timing::EaseInEaseOut,
       FillMode::Removed, true},
      {4, 0, "Curl", ViewTransition::CurlDown, TransitionType::None, TransitionSubtype::None, Timing::EaseInEaseOut,
       FillMode::Removed, true},
      {5, 0, "push_from_top_to_bottom", ViewTransition::None, TransitionType::MoveIn, TransitionSubtype::FromBottom,
       Timing::EaseIn, FillMode::Forwards, true},
      {6, 0, "pop_from_bottom_to_top", ViewTransition::None, TransitionType::MoveIn, TransitionSubtype::FromTop,
       Timing::EaseOut, FillMode::Forwards, true},
      {7, 1, "push_from_left_to_right", ViewTransition::None, TransitionType::Reveal, TransitionSubtype::FromLeft,
       Timing::EaseOut, FillMode::Backwards, true},
      {8, 1, "push_from_right_to_left", ViewTransition::None, TransitionType::Reveal, TransitionSubtype::FromRight,
       Timing::EaseOut, FillMode::Backwards, true},
      {9, 0, "", ViewTransition::None, TransitionType::Reveal, TransitionSubtype::FromLeft, Timing::EaseInEaseOut,
       FillMode::Removed, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.kind);
    plat::remove_all_layer_animations(view());
    // The rows with back set leave the alpha at 0; resetting it keeps the alpha check below
    // independent of the row before.
    view()->set_alpha(1);
    EXPECT_EQ(nullptr, animation_to_postion(view(), r.kind, 0.5f, r.back));
    auto list = plat::layer_animations(view());
    ASSERT_EQ(1u, list.size());
    const plat::LayerAnimation& a = list[0];
    EXPECT_EQ(r.key, a.key);
    EXPECT_EQ(r.transition, a.transition);
    EXPECT_EQ(r.type, a.type);
    EXPECT_EQ(r.from, a.subtype);
    EXPECT_EQ(r.timing, a.timing);
    EXPECT_EQ(r.fill, a.fill);
    EXPECT_EQ(r.removed, a.removed_on_completion);
    EXPECT_DOUBLE_EQ(0.5, a.duration);
    EXPECT_EQ(r.back ? 0.0f : 1.0f, view()->alpha());
  }
  // A slide replaces the one under its key.
  plat::remove_all_layer_animations(view());
  animation_to_postion(view(), 5, 0.5f, 0);
  animation_to_postion(view(), 5, 0.7f, 0);
  ASSERT_EQ(1u, plat::layer_animations(view()).size());
  // The expected value must be the float 0.7f. Widened to double it differs from 0.7 by far more
  // than this comparison tolerates, whereas the 0.5 and 0.25 used above are exact in both types.
  EXPECT_DOUBLE_EQ(0.7f, plat::layer_animations(view())[0].duration);
  plat::remove_all_layer_animations(view());
  // Kinds 0 and 10 lie just outside the table's 1 to 9, and the third call has a valid kind but no
  // duration. None may add an animation.
  animation_to_postion(view(), 0, 1, 0);
  animation_to_postion(view(), 10, 1, 0);
  animation_to_postion(view(), 5, 0, 0);
  EXPECT_TRUE(plat::layer_animations(view()).empty());
  // Through the widget calls.
  set_widget_animation(widget_, 3, 0.5f, 0);
  EXPECT_EQ(1u, plat::layer_animations(view()).size());
}

// A widget that fills its client area with one colour.
int paint_solid(WIDGET* w, CANVAS* canvas, KX_RECT* dirty) {
  // The colour travels inside the user_data pointer itself; nothing is allocated and the pointer
  // is never followed.
  fill_canvas(canvas, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(w->user_data)), dirty);
  return 0;
}

TEST_F(WidgetViews, ABackSlideShowsTheOldPictureThenNothing) {
  // Set before the animation starts, so that its progress depends on the advances below and not on
  // how fast the test runs.
  kx_clock_use_manual(1000);
  widget_->user_data = reinterpret_cast<void*>(uintptr_t{0xFF00FF00});
  set_widget_render_handler(widget_, paint_solid);
  invalidate_widget(widget_, nullptr);
  plat::Framebuffer fb;
  // At scale 2 the 320 x 480 points fill 640 x 960 pixels, and the widget covers x 40 to 440 and y
  // 80 to 480. All sampled pixels except (600, 900) lie inside it.
  fb.reset(640, 960, 0xFF000000);
  plat::compose_tree(delegate_.root, 2, fb);
  ASSERT_EQ(0xFF00FF00u, fb.pixel(100, 100));
  const uint32_t window_colour = fb.pixel(600, 900);  // outside the widget
  // If both colours were equal, the checks below could not tell the old picture from the window
  // behind it.
  ASSERT_NE(0xFF00FF00u, window_colour);
  animation_to_postion(view(), 8, 1.0f, 1);  // reveal toward the left, then gone
  kx_clock_advance(500);
  fb.reset(640, 960, 0xFF000000);
  plat::compose_tree(delegate_.root, 2, fb);
  // Part of the old picture has slid off to the left of the widget's area.
  EXPECT_EQ(0xFF00FF00u, fb.pixel(60, 100));
  EXPECT_EQ(window_colour, fb.pixel(420, 100));
  // 1100 in all, past the end of the one-second slide. The alpha of 0 now lets the window show
  // where the old picture still was at 500.
  kx_clock_advance(600);
  fb.reset(640, 960, 0xFF000000);
  plat::compose_tree(delegate_.root, 2, fb);
  EXPECT_EQ(window_colour, fb.pixel(60, 100));
  EXPECT_EQ(0u, plat::prune_layer_animations());
}

}  // namespace
