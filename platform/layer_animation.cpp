/*
 * Keeps the animations started on each view, with a picture of the view as it looked beforehand,
 * and reports which transition to draw and how far along it is. add_layer_animation() takes the
 * picture, stamps the start time, files the entry and starts a timer that prunes finished entries.
 * active_layer_transition() reads the same table at the caller's time. Table and timer have no
 * lock, so these functions belong on the main loop's thread. Keys are bare view pointers, so a
 * view's entries must be dropped when it goes, or a new view at that address would inherit them.
 */
#include "platform/layer_animation.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

#include "platform/compositor.h"
#include "platform/run_loop.h"
#include "runtime/common/clock.h"

namespace plat {

namespace {

struct Entry {
  LayerAnimation animation;
  // Shared, so a transition handed out by active_layer_transition() keeps its pixels after the
  // entry is pruned.
  std::shared_ptr<const std::vector<uint8_t>> picture;
  int width = 0;
  int height = 0;
};

std::map<const View*, std::vector<Entry>>& table() {
  static std::map<const View*, std::vector<Entry>> t;
  return t;
}

// An id of 0 means no timer. The loop is kept beside it to notice when the main loop has changed.
struct Ticker {
  RunLoop* loop = nullptr;
  RunLoop::TimerId id = 0;
};

Ticker& ticker() {
  static Ticker t;
  return t;
}

// An animation that has not begun counts as running. One held on screen after its end does not, so
// it cannot keep the timer alive.
bool any_running(uint64_t now) {
  for (auto& [view, list] : table())
    for (auto& e : list)
      if (!e.animation.finished(now)) return true;
  return false;
}

// A frame-rate timer on the main loop while any animation runs; it drops the
// finished ones and stops itself after the last.
void start_ticker() {
  Ticker& t = ticker();
  RunLoop* main = RunLoop::main();
  // One timer serves all animations. If it sits on an earlier main loop, it is cancelled there and
  // added to the present one.
  if (!main || (t.id && t.loop == main)) return;
  if (t.id && t.loop) t.loop->cancel_timer(t.id);
  t.loop = main;
  t.id = main->add_timer(1.0 / 60, [] {
    prune_layer_animations();
    if (!any_running(kx_clock_ms())) {
      Ticker& tk = ticker();
      if (tk.loop) tk.loop->cancel_timer(tk.id);
      tk = {};
    }
  });
}

// Cubic Bezier timing with control points (x1, y1) and (x2, y2): y at x = t.
float bezier(float x1, float y1, float x2, float y2, float t) {
  // One coordinate of a curve from 0 to 1: the start point adds nothing and the end point adds s
  // cubed.
  auto at = [](float a, float b, float s) {
    const float u = 1 - s;
    return 3 * u * u * s * a + 3 * u * s * s * b + s * s * s;
  };
  // Bisects for the s whose x equals t, which works because x rises with s when x1 and x2 lie in
  // 0..1. For ease-in at t = 0.5, the first s of 0.5 gives x of about 0.66, too far, so hi drops
  // to 0.5.
  float lo = 0, hi = 1, s = t;
  for (int i = 0; i < 30; ++i) {
    s = (lo + hi) / 2;
    if (at(x1, x2, s) < t) lo = s;
    else hi = s;
  }
  return at(y1, y2, s);
}

}  // namespace

float timing_curve(Timing timing, float t) {
  // NaN is replaced first because clamp would let it through.
  t = std::clamp(std::isnan(t) ? 0.0f : t, 0.0f, 1.0f);
  switch (timing) {
    case Timing::Linear: return t;
    case Timing::EaseIn: return bezier(0.42f, 0, 1, 1, t);
    case Timing::EaseOut: return bezier(0, 0, 0.58f, 1, t);
    case Timing::EaseInEaseOut: return bezier(0.42f, 0, 0.58f, 1, t);
  }
  return t;
}

// Both directions of a flip or curl give the same effect, so whoever draws it must read the
// direction from transition.
TransitionType LayerAnimation::effect() const {
  if (!view_animation) return type;
  switch (transition) {
    case ViewTransition::FlipFromLeft:
    case ViewTransition::FlipFromRight: return TransitionType::Flip;
    case ViewTransition::CurlUp:
    case ViewTransition::CurlDown: return TransitionType::Curl;
    case ViewTransition::None: break;
  }
  return TransitionType::None;
}

bool LayerAnimation::finished(uint64_t now_ms) const {
  // The first test also keeps the unsigned subtraction from wrapping. Duration is in seconds: 0.25
  // begun at 1000 ms is finished from 1250 ms.
  return now_ms >= begin_ms && double(now_ms - begin_ms) >= duration * 1000.0;
}

// Returns -1 before the start and 2 after the end, as markers rather than positions. Between them
// the curve is mapped onto the animation's own range: from 0.2 to 0.8, linear and halfway, gives
// 0.5. A duration of zero or less counts as ended, which avoids the division.
float LayerAnimation::progress(uint64_t now_ms) const {
  if (now_ms < begin_ms) return -1;
  if (duration <= 0) return 2;
  const double t = double(now_ms - begin_ms) / (duration * 1000.0);
  if (t >= 1) return 2;
  const float curved = timing_curve(timing, float(t));
  return start_progress + (end_progress - start_progress) * curved;
}

void add_layer_animation(View* view, LayerAnimation animation, float scale) {
  if (!view) return;
  Entry e;
  // The picture of the view as it shows now, before the change the animation
  // is there to show.
  Framebuffer fb;
  // Rounded up so a partial pixel at the edge is kept: a width of 10.7 at scale 2 gives 22 pixels.
  fb.reset(int(std::ceil(view->frame().width * scale)), int(std::ceil(view->frame().height * scale)), 0);
  compose_tree(view, scale, fb);
  e.width = fb.width;
  e.height = fb.height;
  e.picture = std::make_shared<const std::vector<uint8_t>>(std::move(fb.pixels));
  // Stamped after the picture is composed, so that work does not use up the animation's time. A
  // begin_ms set by the caller is overwritten.
  animation.begin_ms = kx_clock_ms();
  e.animation = std::move(animation);
  auto& list = table()[view];
  // A named animation replaces the one with the same key on this view; unnamed ones pile up beside
  // each other.
  if (!e.animation.key.empty())
    list.erase(std::remove_if(list.begin(), list.end(), [&](const Entry& x) { return x.animation.key == e.animation.key; }),
               list.end());
  list.push_back(std::move(e));
  start_ticker();
}

void remove_layer_animation(View* view, const std::string& key) {
  auto it = table().find(view);
  if (it == table().end()) return;
  auto& list = it->second;
  list.erase(std::remove_if(list.begin(), list.end(), [&](const Entry& x) { return x.animation.key == key; }),
             list.end());
  // Views without entries leave the table, so its empty() tells at once that nothing is animating.
  if (list.empty()) table().erase(it);
}

void remove_all_layer_animations(View* view) { table().erase(view); }

void drop_layer_animations(const View* view) {
  if (!table().empty()) table().erase(view);
}

// Hands out copies, so the caller can add or remove animations while walking the result.
std::vector<LayerAnimation> layer_animations(const View* view) {
  std::vector<LayerAnimation> out;
  auto it = table().find(view);
  if (it != table().end())
    for (auto& e : it->second) out.push_back(e.animation);
  return out;
}

size_t prune_layer_animations() {
  const uint64_t now = kx_clock_ms();
  size_t left = 0;
  for (auto it = table().begin(); it != table().end();) {
    auto& list = it->second;
    // Entries not marked removed_on_completion stay after they finish, until they are removed by
    // key or with their view. They are part of the returned count.
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const Entry& e) { return e.animation.removed_on_completion && e.animation.finished(now); }),
               list.end());
    left += list.size();
    if (list.empty()) it = table().erase(it);
    else ++it;
  }
  return left;
}

bool active_layer_transition(const View* view, uint64_t now_ms, ActiveTransition* out) {
  if (table().empty()) return false;
  auto it = table().find(view);
  if (it == table().end()) return false;
  // The newest entry is tried first. One that has no effect, has not begun, or is over and not
  // held gives way to an older one. If none is left, out is not written.
  for (auto e = it->second.rbegin(); e != it->second.rend(); ++e) {
    const LayerAnimation& a = e->animation;
    if (a.effect() == TransitionType::None) continue;
    float p = a.progress(now_ms);
    // 1.5 lies between ordinary progress, up to 1, and the marker 2 for a finished animation.
    // Finished entries can turn up here because the timer may not have pruned them yet.
    if (p > 1.5f) {
      // Past its end: gone once removed, else held by a forward fill.
      if (a.removed_on_completion || (a.fill != FillMode::Forwards && a.fill != FillMode::Both)) continue;
      // A held animation rests at its own end, such as 0.8, which need not be 1.
      p = a.end_progress;
    } else if (p < 0) {
      continue;
    }
    out->animation = a;
    out->progress = std::clamp(p, 0.0f, 1.0f);
    out->before = e->picture;
    out->before_width = e->width;
    out->before_height = e->height;
    return true;
  }
  return false;
}

}  // namespace plat
