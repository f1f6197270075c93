/*
 * Routes touches to the views they began on, and scripts gestures and keys for headless runs. A
 * new touch is hit-tested once, then stays bound in touches_ to its view and nearest enabled
 * scroll view until it ends or is cancelled. Phases reach views through deliver(), which groups
 * touches by view. A scroll view hears of a begin or end after the touched view, but of a move
 * before it, because it may take the touch over. last_tap_ carries the tap count from one touch to
 * the next. The router has no lock, so its calls belong on one thread.
 */
#include "platform/input.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "platform/scroll_view.h"
#include "platform/text_input.h"
#include "runtime/common/clock.h"

namespace plat {

namespace {
// Atomic, so the sink can be registered on one thread and read on another without a lock.
std::atomic<KeyRecordSink> g_key_sink{nullptr};
}  // namespace

void set_key_record_sink(KeyRecordSink sink) { g_key_sink.store(sink); }
KeyRecordSink key_record_sink() { return g_key_sink.load(); }

TouchRouter& TouchRouter::shared() {
  static TouchRouter router;
  return router;
}

// Windows are asked from the end of the list backwards. One that reports no view at the point lets
// the touch fall through to the next.
View* TouchRouter::hit(Point p) {
  auto windows = Window::visible_windows(0);
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
    Window* w = *it;
    if (View* v = w->hit_test(w->from_screen(p))) return v;
  }
  return nullptr;
}

void TouchRouter::begin(std::span<const TouchPoint> points) {
  std::vector<Touch*> changed;
  for (const TouchPoint& tp : points) {
    if (touches_.count(tp.id)) continue;
    View* v = hit(tp.location);
    if (!v) continue;
    bool busy = false;
    // Touches accepted earlier in this same call count too. When two fingers land together on a
    // single-touch view, the second is dropped, and its later moves and end are ignored as an
    // unknown id.
    for (auto& [id, a] : touches_) busy |= a.touch->view.get() == v;
    if (busy && !v->multiple_touch_enabled()) continue;  // such a view follows one touch only
    auto t = std::make_unique<Touch>();
    t->id = tp.id;
    t->screen_location = tp.location;
    t->view = Ref<View>(v);
    uint64_t now = kx_clock_ms();
    // A lone touch near the last tap continues its count. If that tap ended at (100, 100) at 1000
    // ms, a touch at (110, 110) at 1300 ms is 300 ms and about 14 points away, so the count goes
    // up by one.
    if (points.size() == 1 && touches_.empty() && last_tap_.view.get() == v &&
        now - last_tap_.ended_ms <= kMultiTapMs &&
        std::hypot(tp.location.x - last_tap_.location.x, tp.location.y - last_tap_.location.y) <= kTapSlop) {
      t->tap_count = last_tap_.count + 1;
    }
    // The raw pointer survives the move into touches_ below, because moving a unique_ptr leaves
    // the Touch where it is.
    changed.push_back(t.get());
    touches_[tp.id] = Active{std::move(t), tp.location, false, Ref<View>(scroller_of(v)), false};
  }
  deliver(changed, TouchPhase::Began);
  for (Touch* t : changed) {
    auto it = touches_.find(t->id);
    if (it == touches_.end() || !it->second.scroller) continue;
    static_cast<ScrollView*>(it->second.scroller.get())->track_began(*t);
  }
}

// The search starts at v itself, so a scroll view can be its own scroller, and disabled ones are
// passed over in favour of an outer one. Callers cast the result to ScrollView without a check and
// rely on nothing else being returned.
View* TouchRouter::scroller_of(View* v) {
  for (; v; v = v->superview())
    if (auto* s = dynamic_cast<ScrollView*>(v); s && s->scroll_enabled()) return s;
  return nullptr;
}

void TouchRouter::move(std::span<const TouchPoint> points) {
  std::vector<Touch*> changed;
  for (const TouchPoint& tp : points) {
    auto it = touches_.find(tp.id);
    if (it == touches_.end()) continue;
    Active& a = it->second;
    a.touch->screen_location = tp.location;
    // Measured from the start point and kept once set: a finger that strays 25 points and comes
    // back is no longer a tap.
    if (std::hypot(tp.location.x - a.start.x, tp.location.y - a.start.y) > kTapSlop) a.moved_far = true;
    auto* scroller = static_cast<ScrollView*>(a.scroller.get());
    if (a.panning) {
      scroller->track_moved(*a.touch);
    } else if (scroller && scroller->track_moved(*a.touch)) {
      // The pan took the touch: the view it began on lets it go.
      a.panning = true;
      // Cancelled goes out at once, ahead of the Moved batch for the other touches. The touch
      // stays in touches_, so end() can still tell the scroll view that it lifted.
      std::vector<Touch*> gone{a.touch.get()};
      deliver(gone, TouchPhase::Cancelled);
    } else {
      changed.push_back(a.touch.get());
    }
  }
  deliver(changed, TouchPhase::Moved);
}

void TouchRouter::end(std::span<const TouchPoint> points) {
  std::vector<Touch*> changed, ended;
  for (const TouchPoint& tp : points) {
    auto it = touches_.find(tp.id);
    if (it == touches_.end()) continue;
    it->second.touch->screen_location = tp.location;
    ended.push_back(it->second.touch.get());
    // The view of a panning touch has already heard Cancelled, so it gets no Ended.
    if (!it->second.panning) changed.push_back(it->second.touch.get());
  }
  deliver(changed, TouchPhase::Ended);
  for (Touch* t : ended) {
    auto it = touches_.find(t->id);
    if (it->second.scroller) static_cast<ScrollView*>(it->second.scroller.get())->track_ended(*t);
  }
  for (Touch* t : ended) {
    auto it = touches_.find(t->id);
    // Only a lone touch that stayed near its start and did not pan is remembered as a tap. Two
    // fingers lifted together, or one lifted while another stays down, clear the record.
    if (ended.size() == 1 && touches_.size() == 1 && !it->second.moved_far && !it->second.panning)
      last_tap_ = {t->view, t->screen_location, kx_clock_ms(), t->tap_count};
    else
      last_tap_ = {};
    // This destroys the Touch that t points to, so it comes after delivery, scroll tracking and
    // the tap record.
    touches_.erase(it);
  }
}

void TouchRouter::cancel_all() {
  std::vector<Touch*> changed;
  // Panning touches are left out because their views were cancelled when the pan took over; their
  // scroll views are told below.
  for (auto& [id, a] : touches_)
    if (!a.panning) changed.push_back(a.touch.get());
  deliver(changed, TouchPhase::Cancelled);
  for (auto& [id, a] : touches_)
    if (a.scroller) static_cast<ScrollView*>(a.scroller.get())->track_cancelled(*a.touch);
  touches_.clear();
  last_tap_ = {};
}

void TouchRouter::deliver(std::vector<Touch*>& changed, TouchPhase phase) {
  if (changed.empty()) return;
  TouchEvent event;
  // The event lists every touch still held, changed or not. Ending touches are included, since
  // end() erases them after delivery.
  for (auto& [id, a] : touches_) event.all_touches.push_back(a.touch.get());
  for (Touch* t : changed) t->phase = phase;
  // Group by view, keeping the order in which the views were first touched.
  std::vector<std::pair<Ref<View>, TouchSet>> groups;
  for (Touch* t : changed) {
    auto g = std::find_if(groups.begin(), groups.end(), [t](auto& e) { return e.first.get() == t->view.get(); });
    // The group's Ref keeps its view alive while the handlers run.
    if (g == groups.end()) groups.emplace_back(t->view, TouchSet{t});
    else g->second.push_back(t);
  }
  for (auto& [view, set] : groups) {
    switch (phase) {
      case TouchPhase::Began: view->touches_began(set, event); break;
      case TouchPhase::Moved: view->touches_moved(set, event); break;
      case TouchPhase::Ended: view->touches_ended(set, event); break;
      case TouchPhase::Cancelled: view->touches_cancelled(set, event); break;
      case TouchPhase::Stationary: break;
    }
  }
}

void InputHarness::tap(Point p) {
  TouchPoint t{next_id_++, p};
  router_.end_tap_sequence();
  router_.begin({&t, 1});
  router_.end({&t, 1});
  router_.end_tap_sequence();
}

// The tap sequence is not cleared between the two touches, so the second continues the first one's
// count as long as it begins within kMultiTapMs.
void InputHarness::double_tap(Point p) {
  router_.end_tap_sequence();
  for (int i = 0; i < 2; ++i) {
    TouchPoint t{next_id_++, p};
    router_.begin({&t, 1});
    router_.end({&t, 1});
  }
  router_.end_tap_sequence();
}

// A path of one point makes no moves and so acts as a tap.
void InputHarness::drag(std::span<const Point> path) {
  if (path.empty()) return;
  router_.end_tap_sequence();
  TouchPoint t{next_id_++, path.front()};
  router_.begin({&t, 1});
  for (size_t i = 1; i < path.size(); ++i) {
    t.location = path[i];
    router_.move({&t, 1});
  }
  router_.end({&t, 1});
  router_.end_tap_sequence();
}

void InputHarness::two_finger_swipe(Point start, Point delta, int steps, float spacing) {
  router_.end_tap_sequence();
  // At least one step, which also keeps the division below from dividing by zero.
  steps = std::max(steps, 1);
  TouchPoint t[2] = {{next_id_++, start}, {next_id_++, {start.x, start.y + spacing}}};
  router_.begin(t);
  for (int i = 1; i <= steps; ++i) {
    float f = static_cast<float>(i) / static_cast<float>(steps);
    // Worked out from the start rather than added up, so rounding does not build up. A delta of
    // 100 in 4 steps gives offsets 25, 50, 75 and 100.
    t[0].location = {start.x + delta.x * f, start.y + delta.y * f};
    t[1].location = {start.x + delta.x * f, start.y + spacing + delta.y * f};
    router_.move(t);
  }
  router_.end(t);
  router_.end_tap_sequence();
}

// Text and keys bypass the router and go straight to the focused control.
void InputHarness::type_text(std::string_view utf8) {
  if (TextInput* t = TextInput::first_responder()) t->insert_text(utf8);
}

void InputHarness::backspace() {
  if (TextInput* t = TextInput::first_responder()) t->delete_backward();
}

void InputHarness::press_return() {
  if (TextInput* t = TextInput::first_responder()) t->insert_return();
}

}  // namespace plat
