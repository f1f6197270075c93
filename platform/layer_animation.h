#pragma once
// Animations attached to a view's layer, keyed by name: the block view
// transitions (flip, curl) and the transition objects (move in, push,
// reveal). Adding one takes a picture of the view as it looks now; the
// compositor blends that picture with the live view by the animation's
// progress on the runtime clock. A run-loop timer on the main loop drops
// the finished ones that are removed on completion.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/view.h"

namespace plat {

// Block view transitions (the platform's numbering).
enum class ViewTransition { None = 0, FlipFromLeft = 1, FlipFromRight = 2, CurlUp = 3, CurlDown = 4 };
enum class TransitionType { None, Flip, Curl, MoveIn, Push, Reveal };
enum class TransitionSubtype { None, FromLeft, FromRight, FromTop, FromBottom };
enum class Timing { Linear, EaseIn, EaseOut, EaseInEaseOut };
enum class FillMode { Removed, Forwards, Backwards, Both };

struct LayerAnimation {
  std::string key;             // the animation's name or key; empty for none
  bool view_animation = false; // a block view animation rather than a transition object
  ViewTransition transition = ViewTransition::None;  // view animations
  bool cache = false;
  bool autoreverses = false;
  TransitionType type = TransitionType::None;  // transition objects
  TransitionSubtype subtype = TransitionSubtype::None;
  double duration = 0;  // seconds
  Timing timing = Timing::Linear;
  FillMode fill = FillMode::Removed;
  bool removed_on_completion = true;
  float start_progress = 0;
  float end_progress = 1;
  uint64_t begin_ms = 0;  // runtime clock, set when added

  // The effect to draw: a view animation's transition mapped onto a type.
  TransitionType effect() const;
  // Timed, curved progress at `now_ms`, between start and end progress;
  // negative before the start, above 1 past the end (clamped for drawing).
  float progress(uint64_t now_ms) const;
  bool finished(uint64_t now_ms) const;
};

// Eased value of t in [0, 1] along the timing curve.
float timing_curve(Timing timing, float t);

// Adds the animation to the view's layer under its key (replacing one of the
// same non-empty key), starting now, with a picture of the view taken at
// `scale` (device pixels per point).
void add_layer_animation(View* view, LayerAnimation animation, float scale);
void remove_layer_animation(View* view, const std::string& key);
void remove_all_layer_animations(View* view);
// The animations of the view, oldest first (empty for none).
std::vector<LayerAnimation> layer_animations(const View* view);
// Drops finished animations that are removed on completion; returns how
// many are still attached anywhere.
size_t prune_layer_animations();

// For the compositor: the animation to draw for the view now (the newest
// one within its active time or held by its fill mode), with the picture
// taken when it was added. False when there is none.
struct ActiveTransition {
  LayerAnimation animation;
  float progress = 0;
  std::shared_ptr<const std::vector<uint8_t>> before;  // premultiplied BGRA
  int before_width = 0;
  int before_height = 0;
};
bool active_layer_transition(const View* view, uint64_t now_ms, ActiveTransition* out);

// Called from the view's destructor.
void drop_layer_animations(const View* view);

}  // namespace plat
