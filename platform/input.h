#pragma once
// Touch input: the router binds each touch to the view it began on and hands
// the views their phases with tap counts; the harness scripts gestures for
// headless runs and tests. Touches inside a scroll view also drive its pan:
// once the pan takes a touch, the touched view gets it cancelled and hears
// no more of it.
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "platform/view.h"

namespace plat {

struct TouchPoint {
  int id = 0;
  Point location;  // main-screen points
};

class TouchRouter {
 public:
  // A touch that begins within this time and distance of where the previous
  // tap ended, on the same view, continues its tap count.
  static constexpr uint64_t kMultiTapMs = 350;
  static constexpr float kTapSlop = 20;

  // The router of the main screen.
  static TouchRouter& shared();

  // Each call is one phase change; touches of one call that land on one view
  // reach it together. Unknown or repeated ids are ignored.
  void begin(std::span<const TouchPoint> touches);
  void move(std::span<const TouchPoint> touches);
  void end(std::span<const TouchPoint> touches);
  void cancel_all();
  // Forgets the last tap, so the next touch starts a new tap count.
  void end_tap_sequence() { last_tap_ = {}; }
  size_t active() const { return touches_.size(); }

 private:
  struct LastTap {
    Ref<View> view;
    Point location;
    uint64_t ended_ms = 0;
    int count = 0;
  };
  struct Active {
    std::unique_ptr<Touch> touch;
    Point start;
    bool moved_far = false;
    Ref<View> scroller;    // the nearest scroll view at or above the touched view
    bool panning = false;  // the scroll view took the touch over
  };
  void deliver(std::vector<Touch*>& changed, TouchPhase phase);
  static View* scroller_of(View* v);
  static View* hit(Point screen_point);

  std::map<int, Active> touches_;
  LastTap last_tap_;
};

// Key records for the toolkit: a windowing backend hands each key going
// down (256) or up (257) with its Windows virtual key and function-key bits
// to the sink the toolkit registered; none registered, keys are dropped.
using KeyRecordSink = void (*)(int event_id, int virtual_key, int function_keys);
void set_key_record_sink(KeyRecordSink sink);
KeyRecordSink key_record_sink();

// Scripted gestures on the main screen, for headless runs. Each gesture ends
// its tap sequence, so two tap() calls are two single taps.
class InputHarness {
 public:
  explicit InputHarness(TouchRouter& router = TouchRouter::shared()) : router_(router) {}

  void tap(Point p);
  void double_tap(Point p);
  // Down at the first point, a move to each further point, up at the last.
  void drag(std::span<const Point> path);
  // Two fingers `spacing` points apart, moving by `delta` in `steps` moves
  // and lifted together.
  void two_finger_swipe(Point start, Point delta, int steps = 4, float spacing = 40);
  // Keys for the first-responder text control (nothing without one):
  // UTF-8 text, the backspace key, the return key.
  void type_text(std::string_view utf8);
  void backspace();
  void press_return();

 private:
  TouchRouter& router_;
  int next_id_ = 1;
};

}  // namespace plat
