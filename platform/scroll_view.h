#pragma once
// The scroll view: a view whose bounds origin is the content offset. The
// touch router hands it the touches that begin on it or on a view inside it;
// once a finger moves past the start slop the view drags its content, and
// the touched view gets its touches cancelled. Released with speed, the
// content decelerates (rate per millisecond); past an edge it bounces back.
// Every motion steps on a 60 Hz run-loop timer of the thread that started
// it, on the runtime clock, so a manual clock drives it step by step.
//
// Constants of the model: start slop 10 points; rubber band past an edge
// (1 - 1 / (x * 0.55 / d + 1)) * d for an overshoot x in a view d points
// long; release velocity over the last 100 ms of the touch; no deceleration
// below 0.05 points/ms; deceleration ends below 0.02 points/ms; bounce back
// as a critically damped spring (0.012 per ms); animated offsets take 300 ms,
// eased in and out. Motion is integrated in 1 ms steps, so the path does
// not depend on when the timer fires.
#include <cstdint>
#include <vector>

#include "platform/run_loop.h"
#include "platform/view.h"

namespace plat {

class ScrollView;

// What a scroll view tells its delegate, in this order for a drag:
// will-begin-dragging, did-scroll at each change, did-end-dragging (will
// decelerate), then, when it decelerates, will-begin-decelerating, did-scroll
// at each step and did-end-decelerating. Calls run synchronously on the UI
// thread; a delegate may destroy the scroll view's owner inside them.
class ScrollViewDelegate {
 public:
  virtual ~ScrollViewDelegate() = default;
  virtual void scrollViewDidScroll(ScrollView*) {}
  virtual void scrollViewWillBeginDragging(ScrollView*) {}
  virtual void scrollViewDidEndDragging(ScrollView*, bool /*willDecelerate*/) {}
  virtual void scrollViewWillBeginDecelerating(ScrollView*) {}
  virtual void scrollViewDidEndDecelerating(ScrollView*) {}
  virtual void scrollViewDidEndScrollingAnimation(ScrollView*) {}
  virtual void scrollViewDidScrollToTop(ScrollView*) {}
};

class ScrollView : public View {
 public:
  static constexpr float kDecelerationRateNormal = 0.998f;  // speed kept per millisecond
  static constexpr float kDecelerationRateFast = 0.99f;
  static constexpr float kDragSlop = 10;
  static constexpr double kFrameSeconds = 1.0 / 60.0;
  static constexpr uint64_t kAnimationMs = 300;
  static constexpr uint64_t kVelocityWindowMs = 100;
  static constexpr float kMinFlickSpeed = 0.05f;  // points per millisecond
  static constexpr float kStopSpeed = 0.02f;
  static constexpr float kRubberBand = 0.55f;
  static constexpr float kBounceStiffness = 0.012f;  // per millisecond

  explicit ScrollView(Rect frame = {});

  ScrollViewDelegate* delegate() const { return delegate_; }
  void set_delegate(ScrollViewDelegate* d) { delegate_ = d; }  // not retained

  Size content_size() const { return content_size_; }
  void set_content_size(Size size) { content_size_ = size; }
  Point content_offset() const { return {bounds().x, bounds().y}; }
  // Unclamped, as the program asks. Without animation the offset changes at
  // once (did-scroll when it moved); animated, it moves over kAnimationMs and
  // ends with did-end-scrolling-animation. A move to where the content is
  // does nothing. Either stops a deceleration or an earlier animation
  // without their end calls.
  void set_content_offset(Point offset, bool animated);
  // Animated to the top; ends with did-scroll-to-top. Nothing when
  // scrolls-to-top is off or the content is at the top.
  void scroll_to_top();

  bool bounces() const { return bounces_; }
  void set_bounces(bool on) { bounces_ = on; }
  bool bounces_zoom() const { return bounces_zoom_; }
  void set_bounces_zoom(bool on) { bounces_zoom_ = on; }
  bool always_bounce_vertical() const { return always_vertical_; }
  void set_always_bounce_vertical(bool on) { always_vertical_ = on; }
  bool always_bounce_horizontal() const { return always_horizontal_; }
  void set_always_bounce_horizontal(bool on) { always_horizontal_ = on; }
  bool shows_vertical_scroll_indicator() const { return v_indicator_; }
  void set_shows_vertical_scroll_indicator(bool on) { v_indicator_ = on; }
  bool shows_horizontal_scroll_indicator() const { return h_indicator_; }
  void set_shows_horizontal_scroll_indicator(bool on) { h_indicator_ = on; }
  bool scrolls_to_top() const { return scrolls_to_top_; }
  void set_scrolls_to_top(bool on) { scrolls_to_top_ = on; }
  bool scroll_enabled() const { return scroll_enabled_; }
  void set_scroll_enabled(bool on) { scroll_enabled_ = on; }
  float deceleration_rate() const { return rate_; }
  void set_deceleration_rate(float rate);

  bool tracking() const { return tracked_ != 0; }
  bool dragging() const { return dragging_; }
  bool decelerating() const { return motion_ == Motion::Decelerate; }
  bool animating() const { return motion_ == Motion::Animate; }
  // Scroll views of the process whose content is still moving (a
  // deceleration, a bounce or an animated offset): a scripted run waits for
  // them before it taps where the content will be.
  static int moving_count();

  // The pan that the touch router drives: the first touch that begins on
  // this view or inside it is tracked. track_moved answers true when the
  // drag began with this move (the router then cancels the touched view's
  // touches and sends the rest of this touch here only).
  void track_began(const Touch& touch);
  bool track_moved(const Touch& touch);
  void track_ended(const Touch& touch);
  void track_cancelled(const Touch& touch);

  // The platform scroll view keeps its own touch methods quiet: the pan above
  // is what scrolls, and touches do not climb past a scroll view.
  void touches_began(const TouchSet&, const TouchEvent&) override {}
  void touches_moved(const TouchSet&, const TouchEvent&) override {}
  void touches_ended(const TouchSet&, const TouchEvent&) override {}
  void touches_cancelled(const TouchSet&, const TouchEvent&) override {}

 protected:
  ~ScrollView() override;

 private:
  enum class Motion { None, Decelerate, Animate };
  struct Sample {
    uint64_t ms;
    Point at;
  };

  Point max_offset() const;
  bool scrolls_x() const;
  bool scrolls_y() const;
  bool out_of_bounds() const;
  // Moves the bounds origin; did-scroll when it changed.
  void move_to(Point p);
  void start_motion(Motion m);
  void stop_motion();
  void tick();
  // One millisecond of deceleration or bounce on one axis; false once at rest.
  bool step_axis(float& p, float& v, float lo, float hi, bool axis_on);
  Point drag_position(Point finger) const;

  ScrollViewDelegate* delegate_ = nullptr;
  Size content_size_;
  bool bounces_ = true;
  bool bounces_zoom_ = true;
  bool always_vertical_ = false;
  bool always_horizontal_ = false;
  bool v_indicator_ = true;
  bool h_indicator_ = true;
  bool scrolls_to_top_ = true;
  bool scroll_enabled_ = true;
  float rate_ = kDecelerationRateNormal;

  int tracked_ = 0;  // touch id, 0 when none
  bool dragging_ = false;
  Point touch_start_;
  Point drag_anchor_;    // the finger where the drag began
  Point offset_anchor_;  // the offset there
  std::vector<Sample> samples_;

  Motion motion_ = Motion::None;
  RunLoop* loop_ = nullptr;
  RunLoop::TimerId timer_ = 0;
  uint64_t last_ms_ = 0;
  Point pos_;       // precise position while decelerating
  Point velocity_;  // points per millisecond
  Point anim_from_;
  Point anim_to_;
  uint64_t anim_start_ = 0;
  bool anim_to_top_ = false;
};

}  // namespace plat
