/*
 * Moves a view's bounds origin in answer to drags, flicks and animated scroll requests, and
 * reports to the delegate. A touch passes through track_began(), track_moved() and then
 * track_ended() or track_cancelled(), and letting go may start a deceleration. That and animations
 * share one run-loop timer, whose tick() looks at motion_ to tell which is running. Delegate calls
 * can drop the view or start something new, so methods that go on after one hold a reference and
 * look at their state again.
 */
#include "platform/scroll_view.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "runtime/common/clock.h"

namespace plat {

namespace {

// Counts the views that hold a motion timer; each change is paired with timer_ being set or given
// up, so restarting a running motion does not count twice.
std::atomic<int> g_moving{0};

// How far the content goes for a finger `x` points past the edge of a view
// `d` points long: less and less, never beyond d.
float rubber(float x, float d) {
  if (d <= 0) return 0;
  // When x * kRubberBand equals d the content goes d / 2 past the edge; at three times d it goes
  // 0.75 * d.
  return (1.0f - 1.0f / (x * ScrollView::kRubberBand / d + 1.0f)) * d;
}

// Two cubic halves that meet at 0.5 and mirror each other: 0.25 gives 0.0625 and 0.75 gives
// 0.9375.
float ease_in_out(float t) {
  if (t < 0.5f) return 4 * t * t * t;
  const float u = -2 * t + 2;
  return 1 - u * u * u / 2;
}

}  // namespace

ScrollView::ScrollView(Rect frame) : View(frame) { set_clips_to_bounds(true); }

ScrollView::~ScrollView() {
  // The timer's callback holds a bare pointer to this view, so it must not outlive it.
  if (loop_ && timer_) loop_->cancel_timer(timer_);
  if (timer_) g_moving.fetch_sub(1);
}

int ScrollView::moving_count() { return g_moving.load(); }

void ScrollView::set_deceleration_rate(float rate) {
  // A factor of 1 or more would never let the speed decay to a stop, so a value outside the open
  // range is ignored.
  if (std::isfinite(rate) && rate > 0 && rate < 1) rate_ = rate;
}

Point ScrollView::max_offset() const {
  const Rect b = bounds();
  return {std::max(0.0f, content_size_.width - b.width), std::max(0.0f, content_size_.height - b.height)};
}

bool ScrollView::scrolls_x() const {
  return content_size_.width > bounds().width || (bounces_ && always_horizontal_);
}

bool ScrollView::scrolls_y() const {
  return content_size_.height > bounds().height || (bounces_ && always_vertical_);
}

bool ScrollView::out_of_bounds() const {
  const Point o = content_offset(), m = max_offset();
  return o.x < 0 || o.y < 0 || o.x > m.x || o.y > m.y;
}

void ScrollView::move_to(Point p) {
  const Point o = content_offset();
  if (o.x == p.x && o.y == p.y) return;
  set_bounds_origin(p);
  if (delegate_) delegate_->scrollViewDidScroll(this);
}

void ScrollView::start_motion(Motion m) {
  motion_ = m;
  // Resetting the time makes the first tick cover only what passed since this start, also when a
  // running timer is reused.
  last_ms_ = kx_clock_ms();
  if (!timer_) {
    loop_ = &RunLoop::current();
    timer_ = loop_->add_timer(kFrameSeconds, [this] { tick(); });
    g_moving.fetch_add(1);
  }
}

// Clears the velocity too, so a new speed has to be set after this call, not before it.
void ScrollView::stop_motion() {
  motion_ = Motion::None;
  velocity_ = {};
  if (loop_ && timer_) loop_->cancel_timer(timer_);
  if (timer_) g_moving.fetch_sub(1);
  timer_ = 0;
  loop_ = nullptr;
}

void ScrollView::set_content_offset(Point offset, bool animated) {
  Ref<ScrollView> keep(this);
  const Point o = content_offset();
  // Comes before the comparison, so that asking for the current offset still halts a running
  // motion.
  stop_motion();
  if (o.x == offset.x && o.y == offset.y) return;
  if (!animated) {
    move_to(offset);
    return;
  }
  anim_from_ = o;
  anim_to_ = offset;
  anim_start_ = kx_clock_ms();
  anim_to_top_ = false;
  start_motion(Motion::Animate);
}

void ScrollView::scroll_to_top() {
  if (!scrolls_to_top_) return;
  const Point o = content_offset();
  if (o.y == 0) return;
  stop_motion();
  anim_from_ = o;
  anim_to_ = {o.x, 0};
  anim_start_ = kx_clock_ms();
  anim_to_top_ = true;
  start_motion(Motion::Animate);
}

// Advances one axis by 1 ms, with v in points per millisecond, and returns whether it is still
// moving.
bool ScrollView::step_axis(float& p, float& v, float lo, float hi, bool axis_on) {
  if (!axis_on) {
    v = 0;
    return false;
  }
  const float edge = p < lo ? lo : (p > hi ? hi : p);
  if (p == edge) {  // inside: friction
    p += v;
    v *= rate_;
    // From p = 99 and v = 2 with hi = 100, p becomes 101: with bounces the spring takes over in
    // the next step, without them p is set to 100 and the speed to 0.
    if (p < lo || p > hi) {
      if (!bounces_) {
        p = std::clamp(p, lo, hi);
        v = 0;
      }
      return true;
    }
    if (std::fabs(v) < kStopSpeed) {
      v = 0;
      return false;
    }
    return true;
  }
  // Outside: a critically damped spring pulls the content back to the edge.
  const float x = p - edge;
  // For stiffness k the pull is k * k * x and the damping 2 * k * v, the critical amount for that
  // pull. The new speed is used at once for the position.
  v += -kBounceStiffness * kBounceStiffness * x - 2 * kBounceStiffness * v;
  p += v;
  if (std::fabs(p - edge) < 0.5f && std::fabs(v) < kStopSpeed) {
    p = edge;
    v = 0;
    return false;
  }
  return true;
}

void ScrollView::tick() {
  Ref<ScrollView> keep(this);
  const uint64_t now = kx_clock_ms();
  if (motion_ == Motion::Animate) {
    const uint64_t done = now - anim_start_;
    const float t = done >= kAnimationMs ? 1.0f : float(done) / float(kAnimationMs);
    const float e = ease_in_out(t);
    const Point p{anim_from_.x + (anim_to_.x - anim_from_.x) * e, anim_from_.y + (anim_to_.y - anim_from_.y) * e};
    // Copied, and the motion stopped, before the delegate is called: scrollViewDidScroll may start
    // another animation, which must neither change this one's final report nor be cancelled here.
    const bool to_top = anim_to_top_;
    if (t >= 1) stop_motion();
    move_to(t >= 1 ? anim_to_ : p);
    if (t >= 1 && delegate_) {
      if (to_top)
        delegate_->scrollViewDidScrollToTop(this);
      else
        delegate_->scrollViewDidEndScrollingAnimation(this);
    }
    return;
  }
  if (motion_ != Motion::Decelerate) return;
  // A late timer catches up in 1 ms steps; a clock jump beyond a second
  // settles at once.
  uint64_t steps = now - last_ms_;
  last_ms_ = now;
  const Point m = max_offset();
  const bool ax = scrolls_x(), ay = scrolls_y();
  bool moving = true;
  for (uint64_t i = 0; i < steps && moving; ++i) {
    if (i >= 1000) {
      pos_ = {std::clamp(pos_.x, 0.0f, m.x), std::clamp(pos_.y, 0.0f, m.y)};
      velocity_ = {};
      moving = false;
      break;
    }
    const bool mx = step_axis(pos_.x, velocity_.x, 0, m.x, ax);
    const bool my = step_axis(pos_.y, velocity_.y, 0, m.y, ay);
    moving = mx || my;
  }
  if (!moving) stop_motion();
  move_to(pos_);
  if (!moving && delegate_) delegate_->scrollViewDidEndDecelerating(this);
}

Point ScrollView::drag_position(Point finger) const {
  const Rect b = bounds();
  const Point m = max_offset();
  // The offset runs against the finger: anchored at 200, a finger going from 300 to 280 gives 220.
  // Working from the anchors rather than the last position keeps the rubber band from being
  // applied to its own result.
  Point raw{offset_anchor_.x - (finger.x - drag_anchor_.x), offset_anchor_.y - (finger.y - drag_anchor_.y)};
  auto axis = [this](float r, float hi, float d) {
    if (r < 0) return bounces_ ? -rubber(-r, d) : 0.0f;
    if (r > hi) return bounces_ ? hi + rubber(r - hi, d) : hi;
    return r;
  };
  const Point o = content_offset();
  return {scrolls_x() ? axis(raw.x, m.x, b.width) : o.x, scrolls_y() ? axis(raw.y, m.y, b.height) : o.y};
}

void ScrollView::track_began(const Touch& touch) {
  if (tracked_ || !scroll_enabled_) return;
  tracked_ = touch.id;
  dragging_ = false;
  touch_start_ = touch.screen_location;
  samples_.assign(1, Sample{kx_clock_ms(), touch.screen_location});
  if (motion_ == Motion::Decelerate) {  // a finger catches the moving content
    pos_ = content_offset();
    stop_motion();
  }
}

bool ScrollView::track_moved(const Touch& touch) {
  if (touch.id != tracked_) return false;
  Ref<ScrollView> keep(this);
  const Point at = touch.screen_location;
  const uint64_t now = kx_clock_ms();
  samples_.push_back({now, at});
  while (samples_.size() > 2 && now - samples_.front().ms > kVelocityWindowMs) samples_.erase(samples_.begin());
  bool began = false;
  if (!dragging_) {
    const float dx = at.x - touch_start_.x, dy = at.y - touch_start_.y;
    const bool past = (scrolls_x() && std::fabs(dx) > kDragSlop) || (scrolls_y() && std::fabs(dy) > kDragSlop);
    if (!past) return false;
    // An animation keeps running under a resting finger and ends only here, once the finger has
    // passed the slop.
    if (motion_ != Motion::None) stop_motion();
    dragging_ = true;
    began = true;
    // Anchoring where the slop was passed, not where the finger landed, keeps the slop distance
    // out of the scroll.
    drag_anchor_ = at;
    offset_anchor_ = content_offset();
    if (delegate_) delegate_->scrollViewWillBeginDragging(this);
    if (touch.id != tracked_) return began;  // the delegate ended it
  }
  move_to(drag_position(at));
  return began;
}

void ScrollView::track_ended(const Touch& touch) {
  if (touch.id != tracked_) return;
  Ref<ScrollView> keep(this);
  tracked_ = 0;
  const uint64_t now = kx_clock_ms();
  const Point at = touch.screen_location;
  if (!dragging_) {
    if (out_of_bounds() && bounces_) {  // caught in a bounce, let go without a drag
      pos_ = content_offset();
      velocity_ = {};
      start_motion(Motion::Decelerate);
    }
    return;
  }
  // A finger lifted at a new place counts as one last move, so the offset and the speed include
  // it.
  if (at.x != samples_.back().at.x || at.y != samples_.back().at.y) {
    samples_.push_back({now, at});
    move_to(drag_position(at));
  }
  dragging_ = false;
  // Finger speed over the last window; a finger that rested has none.
  Point v{};
  for (const Sample& s : samples_) {
    // Takes the oldest sample within the window; one from this very millisecond would divide by
    // zero. Going from y = 300 to 260 in 20 ms gives 2 points per millisecond.
    if (now - s.ms > kVelocityWindowMs || s.ms == now) continue;
    const float dt = float(now - s.ms);
    v = {-(at.x - s.at.x) / dt, -(at.y - s.at.y) / dt};
    break;
  }
  samples_.clear();
  if (!scrolls_x()) v.x = 0;
  if (!scrolls_y()) v.y = 0;
  const bool fast = std::hypot(v.x, v.y) >= kMinFlickSpeed;
  const bool decelerate = fast || (bounces_ && out_of_bounds());
  if (delegate_) delegate_->scrollViewDidEndDragging(this, decelerate);
  if (!decelerate || dragging_ || tracked_) return;  // the delegate started something new
  pos_ = content_offset();
  // A slow release past the edge starts from rest and leaves the way back to the spring.
  velocity_ = fast ? v : Point{};
  if (delegate_) delegate_->scrollViewWillBeginDecelerating(this);
  // The delegate may have begun an animation in the call above, which then keeps the timer.
  if (motion_ == Motion::None) start_motion(Motion::Decelerate);
}

void ScrollView::track_cancelled(const Touch& touch) {
  if (touch.id != tracked_) return;
  Ref<ScrollView> keep(this);
  tracked_ = 0;
  const bool was_dragging = dragging_;
  dragging_ = false;
  samples_.clear();
  if (was_dragging && delegate_) delegate_->scrollViewDidEndDragging(this, bounces_ && out_of_bounds());
  // A cancelled touch never flicks: its speed is ignored, and content moves on only to spring back
  // from past an edge.
  if (bounces_ && out_of_bounds() && motion_ == Motion::None) {
    pos_ = content_offset();
    velocity_ = {};
    if (was_dragging && delegate_) delegate_->scrollViewWillBeginDecelerating(this);
    if (motion_ == Motion::None) start_motion(Motion::Decelerate);
  }
}

}  // namespace plat
