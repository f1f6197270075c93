/*
 * Implements the view calls that the portable core makes through void* handles, and the WidgetView
 * class behind most of them. create_widget_view builds a view, attaches it and may record it in a
 * list of top-level window views; destroy_widget_view undoes this in reverse. Activating a window
 * walks that list to restore the stacking order. The transition calls turn a number into a
 * LayerAnimation description and hand it to the platform layer, either for a target view or for
 * the view itself.
 */
#include "toolkit/ios_interface/widget_view.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "platform/device.h"
#include "platform/layer_animation.h"
#include "platform/view.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/eui/eui.h"
#include "toolkit/event/event.h"
#include "toolkit/event/os_event.h"
#include "toolkit/ios_interface/delegate_calls.h"
#include "toolkit/ios_interface/vellmar_delegate.h"
#include "toolkit/ios_interface/view_controller.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"
#include "toolkit/window/window_manager.h"

namespace {

// Handles come from create_widget_view as WidgetView pointers and are read back here as
// plat::View, so plat::View has to stay the first base of WidgetView.
plat::View* as_view(void* view) { return static_cast<plat::View*>(view); }

}  // namespace

int get_widget_view_size(void* view, KX_SIZE* size) {
  if (!view || !size) return 0;
  // Size comes from the bounds, while position and rectangle come from the frame.
  const plat::Rect b = as_view(view)->bounds();
  *size = {int32_t(b.width), int32_t(b.height)};
  return 0;
}

int set_widget_view_size(void* view, const KX_SIZE* size) {
  if (!view || !size) return 0;
  // This also sets the bounds origin to 0,0, dropping any offset it held.
  as_view(view)->set_bounds({0, 0, float(size->x), float(size->y)});
  return 0;
}

int get_widget_view_pos(void* view, KX_POINT* point) {
  if (!view || !point) return 0;
  const plat::Rect f = as_view(view)->frame();
  *point = {int32_t(f.x), int32_t(f.y)};
  return 0;
}

int set_widget_view_pos(void* view, const KX_POINT* point) {
  if (!view || !point) return 0;
  // The frame is read first so that the width and height survive the move.
  plat::Rect f = as_view(view)->frame();
  f.x = float(point->x);
  f.y = float(point->y);
  as_view(view)->set_frame(f);
  return 0;
}

int get_widget_view_rect(void* view, KX_RECT* rect) {
  if (!view || !rect) return 0;
  const plat::Rect f = as_view(view)->frame();
  const int32_t left = int32_t(f.x), top = int32_t(f.y);
  *rect = {left, top, int32_t(float(left) + f.width), int32_t(float(top) + f.height)};
  return 0;
}

int set_widget_view_rect(void* view, const KX_RECT* rect) {
  if (!view || !rect) return 0;
  // The subtraction is done in 64 bits, since right minus left can exceed 32 bits when left is
  // negative.
  as_view(view)->set_frame({float(rect->left), float(rect->top), float(int64_t(rect->right) - rect->left),
                            float(int64_t(rect->bottom) - rect->top)});
  return 0;
}

int set_widget_view_enable(void* view, int flag) {
  if (view) as_view(view)->set_user_interaction_enabled(flag != 0);
  return 0;
}

// A null view answers 0, the same as a disabled one.
int get_widget_view_enable(void* view) { return view && as_view(view)->user_interaction_enabled() ? 1 : 0; }

int set_widget_view_visible(void* view, int flag) {
  if (view) as_view(view)->set_hidden(flag == 0);
  return 0;
}

int get_widget_view_visible(void* view) { return view && !as_view(view)->hidden() ? 1 : 0; }

// The bits are accepted and ignored.
int set_widget_view_attribute(void*, int) { return 0; }

int invalidate_widget_view(void* view, const KX_RECT* rect) {
  if (!view) return 0;
  // A null rectangle means the whole view.
  if (rect)
    as_view(view)->set_needs_display_in_rect({float(rect->left), float(rect->top),
                                              float(int64_t(rect->right) - rect->left),
                                              float(int64_t(rect->bottom) - rect->top)});
  else
    as_view(view)->set_needs_display();
  return 0;
}

namespace {
// Declared early because creating and destroying views use the list before its definition further
// down.
std::vector<plat::View*>& top_level_views();
}  // namespace

WidgetView::WidgetView(plat::Rect frame, WIDGET* widget, int attr) : plat::View(frame), iWidget(widget), iAttr(attr) {}

void WidgetView::uninit() {
  // Cleared before the view leaves its parent, so a draw that comes later finds no widget and
  // returns at once.
  iWidget = nullptr;
  if (superview()) remove_from_superview();
}

void WidgetView::setLayered(int alpha) {
  layered_ = 1;
  set_opaque(false);
  // Maps 0..255 to 0..1, so 128 gives about 0.5; the value is not clamped here.
  set_alpha(float(alpha) / 255.0f);
}

void WidgetView::draw(plat::DrawContext& ctx, const plat::Rect& r) {
  // Drawing uses the widget pointer as it is at this moment, so after uninit nothing is painted.
  IOSWidgetCommon::drawInContext(ctx, r, iWidget, layered_);
}

void* create_widget_view(WIDGET* widget, void* parent_view, const KX_RECT* rect, int visible, int attributes) {
  // Without a rectangle no view is made, and the caller gets null.
  if (!rect) return nullptr;
  auto* view = new WidgetView({float(rect->left), float(rect->top), float(int64_t(rect->right) - rect->left),
                               float(int64_t(rect->bottom) - rect->top)},
                              widget, attributes);
  view->set_needs_display();  // a new view draws on its first display
  IOSWidgetCommon::init(view, static_cast<plat::View*>(parent_view), visible);
  // Only parentless windows with the bottom flag are recorded. The list holds plain pointers
  // without a reference, so destroy_widget_view has to take the view out again.
  if (!parent_view && widget && widget->type == WIDGET_TYPE_WINDOW && (attributes & WINDOW_FLAG_BOTTOM))
    top_level_views().push_back(view);
  return view;
}

int destroy_widget_view(void* view) {
  if (!view) return 0;
  auto* v = static_cast<plat::View*>(view);
  auto& tops = top_level_views();
  // Removed first, so that no later window activation walks over a released view.
  if (auto it = std::find(tops.begin(), tops.end(), v); it != tops.end()) tops.erase(it);
  // The cast asks for the interface, not for WidgetView, so every view class that implements it
  // gets to forget its widget. Other views are just detached.
  if (auto* wv = dynamic_cast<WidgetViewUninit*>(v))
    wv->uninit();
  else if (v->superview())
    v->remove_from_superview();
  // Gives up the reference held since creation. The view may be freed here, so this must stay the
  // last use of it.
  v->release();
  return 0;
}

namespace {

std::vector<plat::View*>& top_level_views() {
  // Built on first use and shared by all windows in the process.
  static std::vector<plat::View*> views;
  return views;
}

plat::View* root_view(void* delegate) {
  return delegate ? static_cast<plat::View*>(eui_delegate_calls().root_view(delegate)) : nullptr;
}

}  // namespace

int init_top_level_win_queue() {
  // Only forgets the pointers; the views themselves are neither detached nor released.
  top_level_views().clear();
  return 0;
}

int uninit_top_level_win_queue() { return init_top_level_win_queue(); }

int bring_window_view_to_front(void* view, void* delegate) {
  plat::View* root = root_view(delegate);
  // Only direct children of the root view are raised; a view nested deeper is left where it is.
  if (view && root && static_cast<plat::View*>(view)->superview() == root)
    root->bring_subview_to_front(static_cast<plat::View*>(view));
  return 0;
}

void set_window_view_layered(void* view, int alpha) {
  // The cast yields null for a null handle or another view class, and then nothing changes. A view
  // whose widget was already cleared is skipped too.
  auto* wv = dynamic_cast<WidgetView*>(static_cast<plat::View*>(view));
  if (wv && wv->getWidgetPointer() && wv->getWidgetPointer()->type == WIDGET_TYPE_WINDOW) wv->setLayered(alpha);
}

int set_window_view_active(void* view, void* delegate) {
  if (view && delegate) bring_window_view_to_front(view, delegate);
  // Each raise puts a view above the earlier ones, so the last window created ends highest in this
  // group. Modal windows follow and so end above them all. Without a delegate the raises do
  // nothing, but the modal step still runs.
  for (plat::View* v : top_level_views()) bring_window_view_to_front(v, delegate);
  bring_modal_windows_to_front(get_module_window_manager());
  return 0;
}

// ---- Transitions

namespace {

using plat::FillMode;
using plat::LayerAnimation;
using plat::Timing;
using plat::TransitionSubtype;
using plat::TransitionType;
using plat::ViewTransition;

// Transitions use the scale of screen 0, whichever view they run on.
float screen_scale() { return plat::Device::shared().screen(0).scale; }

// A block view animation: ease in and out, the transition applied with
// caching on.
LayerAnimation view_animation(const char* name, ViewTransition t, double seconds) {
  LayerAnimation a;
  a.key = name;
  a.view_animation = true;
  a.transition = t;
  a.cache = true;
  a.autoreverses = false;
  a.duration = seconds;
  a.timing = Timing::EaseInEaseOut;
  a.fill = FillMode::Removed;
  a.removed_on_completion = true;
  return a;
}

// Describes a layer transition over its full progress, 0 to 1. Unlike view_animation it leaves the
// view_animation flag unset and lets the caller choose timing and fill.
LayerAnimation transition_object(const char* key, TransitionType type, TransitionSubtype from, double seconds,
                                 Timing timing, FillMode fill) {
  LayerAnimation a;
  a.key = key;
  a.type = type;
  a.subtype = from;
  a.duration = seconds;
  a.timing = timing;
  a.fill = fill;
  a.removed_on_completion = true;
  a.start_progress = 0;
  a.end_progress = 1;
  return a;
}

int interface_orientation() {
  VellmarDelegate* d = VellmarDelegate::shared();
  // Falls back to 1, the value a new ViewController starts with, when there is no delegate or
  // controller.
  return d && d->controller() ? d->controller()->interfaceOrientation() : 1;
}

}  // namespace

// The animation is added to the target, not to this view. Modes 1 to 4 are flips and curls, modes
// 5 to 8 are layer transitions, and any other mode adds nothing. The direction is set by the
// subtype, not by the key.
void WidgetView::animationToWidget(plat::View* target, int mode, float seconds) {
  if (!target) target = static_cast<plat::View*>(eui_delegate_calls().root_view(get_module_custom_data()));
  if (!target) return;
  LayerAnimation a;
  switch (mode) {
    case 1: {
      // Only this mode depends on the interface orientation: 1 and 2 flip from the left, the
      // others from the right.
      const int o = interface_orientation();
      a = view_animation("exchangeright", o == 1 || o == 2 ? ViewTransition::FlipFromLeft : ViewTransition::FlipFromRight,
                         seconds);
      break;
    }
    case 2: a = view_animation("exchangeleft", ViewTransition::FlipFromRight, seconds); break;
    case 3: a = view_animation("culdown", ViewTransition::CurlUp, seconds); break;
    case 4: a = view_animation("culup", ViewTransition::CurlDown, seconds); break;
    case 5:
      a = transition_object("down", TransitionType::MoveIn, TransitionSubtype::FromLeft, seconds, Timing::EaseOut,
                            FillMode::Forwards);
      break;
    case 6:
      a = transition_object("up", TransitionType::Push, TransitionSubtype::FromRight, seconds, Timing::EaseOut,
                            FillMode::Forwards);
      break;
    case 7:
      a = transition_object("push_from_right", TransitionType::MoveIn, TransitionSubtype::FromBottom, seconds,
                            Timing::EaseOut, FillMode::Forwards);
      break;
    case 8:
      a = transition_object("push_from_left", TransitionType::MoveIn, TransitionSubtype::FromTop, seconds,
                            Timing::EaseOut, FillMode::Forwards);
      break;
    default: return;
  }
  plat::add_layer_animation(target, std::move(a), screen_scale());
}

// Animates this view itself. Kinds 1 to 4 are flips and curls, 5 to 8 slides and 9 a reveal; back
// matters only for the slides.
void WidgetView::animationViewToPostion(int kind, float seconds, int back) {
  LayerAnimation a;
  switch (kind) {
    case 1: a = view_animation("exchange", ViewTransition::FlipFromRight, seconds); break;
    case 2: a = view_animation("exchange", ViewTransition::FlipFromLeft, seconds); break;
    case 3: a = view_animation("unCurl", ViewTransition::CurlUp, seconds); break;
    case 4: a = view_animation("Curl", ViewTransition::CurlDown, seconds); break;
    case 5:
    case 6:
    case 7:
    case 8: {
      static const struct {
        const char* key;
        Timing timing;
        TransitionSubtype from;
      } kSlides[] = {
          {"push_from_top_to_bottom", Timing::EaseIn, TransitionSubtype::FromBottom},
          {"pop_from_bottom_to_top", Timing::EaseOut, TransitionSubtype::FromTop},
          {"push_from_left_to_right", Timing::EaseOut, TransitionSubtype::FromLeft},
          {"push_from_right_to_left", Timing::EaseOut, TransitionSubtype::FromRight},
      };
      // Kinds 5 to 8 map to rows 0 to 3, so kind 7 takes row 2, push_from_left_to_right. The rows
      // must stay in the order of the kinds.
      const auto& s = kSlides[kind - 5];
      // An earlier slide with the same key is dropped first, so a repeated call starts afresh.
      plat::remove_layer_animation(this, s.key);
      // Going back uses the same row, and so the same direction and timing, but reveals instead of
      // moving in and fills backwards.
      a = transition_object(s.key, back ? TransitionType::Reveal : TransitionType::MoveIn, s.from, seconds, s.timing,
                            back ? FillMode::Backwards : FillMode::Forwards);
      plat::add_layer_animation(this, std::move(a), screen_scale());
      // The view disappears once the reveal has run.
      if (back) set_alpha(0);
      // The slides have added their animation already; leaving the switch would add one again
      // below.
      return;
    }
    case 9:
      a = transition_object("", TransitionType::Reveal, TransitionSubtype::FromLeft, seconds, Timing::EaseInEaseOut,
                            FillMode::Removed);
      // Overrides the true that transition_object sets.
      a.removed_on_completion = false;
      break;
    default: return;
  }
  plat::add_layer_animation(this, std::move(a), screen_scale());
}

int animation_to_widget(void* view, void* target_view, int mode, float seconds) {
  // Written as a negated comparison so that NaN is turned away along with zero and negative
  // durations.
  if (!view || !(seconds > 0)) return 0;
  if (auto* wv = dynamic_cast<WidgetView*>(static_cast<plat::View*>(view)))
    wv->animationToWidget(static_cast<plat::View*>(target_view), mode, seconds);
  return 0;
}

void* animation_to_postion(void* view, int kind, float seconds, int back) {
  if (!view || !(seconds > 0)) return nullptr;
  if (auto* wv = dynamic_cast<WidgetView*>(static_cast<plat::View*>(view)))
    wv->animationViewToPostion(kind, seconds, back);
  // The result is null on every path, so callers learn nothing from it.
  return nullptr;
}
