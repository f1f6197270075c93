/*
 * Connects a platform view to its widget in both directions: widget pixels go out to the view, and
 * touches come in as mouse events. Drawing renders the widget into its canvas and copies the dirty
 * part, converted from points to pixels. A touch runs through began, moved and ended, sharing the
 * first and last points that the calling view stores. The end of a touch compares those two points
 * and may post a swipe event after the mouse event. The class itself holds no state.
 */
#include "toolkit/ios_interface/widget_common.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "toolkit/canvas/canvas.h"
#include "toolkit/eui/eui.h"
#include "toolkit/event/event.h"
#include "toolkit/event/os_event.h"
#include "toolkit/ios_interface/delegate_calls.h"
#include "toolkit/widget/widget.h"

namespace {

// Measured in the view's coordinates and inclusive: a move of exactly 20 counts.
constexpr float kSwipeDistance = 20;

// Only the front touch gives the position; an empty set gives a default point.
plat::Point where(plat::View* view, const plat::TouchSet& touches) {
  return touches.empty() ? plat::Point{} : touches.front()->location_in(view);
}

int tap_count(const plat::TouchSet& touches) { return touches.empty() ? 1 : touches.front()->tap_count; }

void post_plain(WIDGET* widget, int id) {
  EVENT* e = create_event(widget, id, nullptr, nullptr);
  // A nonzero result means the event was not taken, so it is destroyed here; after a zero it must
  // not be touched.
  if (e && post_event(e) != 0) destroy_event(e);
}

}  // namespace

void IOSWidgetCommon::init(plat::View* view, plat::View* parent, int visible) {
  if (!visible) view->set_hidden(true);
  view->set_multiple_touch_enabled(true);
  view->set_opaque(false);
  // If the delegate has no root view either, the view stays without a parent.
  if (!parent) parent = static_cast<plat::View*>(eui_delegate_calls().root_view(get_module_custom_data()));
  if (parent) parent->add_subview(view);
}

void IOSWidgetCommon::uninit(plat::View* view) {
  if (view->superview()) view->remove_from_superview();
}

void IOSWidgetCommon::drawInContext(plat::DrawContext& ctx, const plat::Rect& r, WIDGET* widget, int) {
  if (!widget) return;
  KX_RECT dirty{int32_t(r.x), int32_t(r.y), int32_t(r.x + r.width), int32_t(r.y + r.height)};
  // Nothing is copied when rendering reports failure.
  if (render_widget(widget, &dirty) != 0) return;
  const KX_BITMAP* b = get_canvas_bitmap(widget->canvas);
  if (b && b->buffer) {
    const int64_t s = get_display_x_scale();
    // Points become canvas pixels and are clamped to the bitmap. At scale 2, points 10 to 30
    // become pixels 20 to 60, or 20 to 50 on a bitmap 50 pixels wide. The 64-bit products cannot
    // overflow before the clamp.
    const int64_t l = std::max<int64_t>(dirty.left * s, 0), t = std::max<int64_t>(dirty.top * s, 0);
    const int64_t rt = std::min<int64_t>(dirty.right * s, b->width), bt = std::min<int64_t>(dirty.bottom * s, b->height);
    // A dirty area wholly outside the bitmap leaves an empty range, which must not reach the copy.
    if (rt > l && bt > t) {
      // The canvas bytes go to the view as they are, taken as premultiplied
      // B, G, R, A, and its rows top to bottom.
      const uint8_t* from = b->buffer + t * b->pitch + l * 4;
      ctx.copy_pixels(int(l), int(t), from, int(rt - l), int(bt - t), b->pitch);
    }
  }
  if (is_widget_use_extend_canvas(widget)) widget_unuse_extend_canvas(widget);
}

void IOSWidgetCommon::touchesBegan(plat::View* view, const plat::TouchSet& touches, WIDGET* widget,
                                   plat::Point* first, plat::Point* last) {
  set_widget_animation_value(widget, 0);
  // The second tap sends no press and leaves the stored points alone; touchesEnded reports it as a
  // double click instead of a release.
  if (tap_count(touches) == 2 || !widget) return;
  const plat::Point p = where(view, touches);
  *first = *last = p;
  process_os_mouse(widget, EVENT_LBUTTON_DOWN, 0, int(p.x), int(p.y));
}

void IOSWidgetCommon::touchesMoved(plat::View* view, const plat::TouchSet& touches, WIDGET* widget,
                                   plat::Point* last) {
  if (!widget) return;
  const plat::Point p = where(view, touches);
  *last = p;
  process_os_mouse(widget, EVENT_DRAG, 0, int(p.x), int(p.y));
}

void IOSWidgetCommon::touchesEnded(plat::View* view, const plat::TouchSet& touches, WIDGET* widget,
                                   plat::Point* first, plat::Point* last) {
  if (!widget) return;
  const plat::Point p = where(view, touches);
  *last = p;
  process_os_mouse(widget, tap_count(touches) == 2 ? EVENT_LBUTTON_DBLCLK : EVENT_LBUTTON_UP, 0, int(p.x),
                   int(p.y));
  // The mouse event is processed at once and its handler may destroy the widget, so validity is
  // checked before the stored points are read or a swipe is posted.
  if (!is_widget_valid(widget)) return;
  switch (swipeOf(*first, *last)) {
    case 1: processRightSwipe(touches, widget); break;
    case 2: processLeftSwipe(touches, widget); break;
    case 3: processUpSwipe(widget); break;
    case 4: processDownSwipe(widget); break;
    default: break;
  }
}

// From (0,0), a move to (30,10) gives 1 and a move to (5,30) gives 3. A move to (25,40) gives 0:
// the vertical test is reached only when the horizontal distance is under 20.
int IOSWidgetCommon::swipeOf(plat::Point first, plat::Point last) {
  if (std::fabs(last.x - first.x) >= kSwipeDistance) {
    // Horizontal when h / v >= 1, compared without dividing: v = 0 counts.
    const int64_t h = std::llabs(int64_t(last.x) - int64_t(first.x));
    const int64_t v = std::llabs(int64_t(last.y) - int64_t(first.y));
    if (h < v) return 0;
    return first.x < last.x ? 1 : 2;
  }
  if (std::fabs(last.y - first.y) >= kSwipeDistance) return first.y < last.y ? 3 : 4;
  return 0;
}

// With both points equal, swipeOf finds no distance and gives 0.
void IOSWidgetCommon::touchesCancelled(plat::Point* first, plat::Point* last) { *last = *first; }

void IOSWidgetCommon::processRightSwipe(const plat::TouchSet& touches, WIDGET* widget) {
  // The count is of the touches in this ended set; any number other than two posts the plain form.
  post_plain(widget, touches.size() == 2 ? EVENT_SWIPE_RIGHT_TWO : EVENT_SWIPE_RIGHT);
}
void IOSWidgetCommon::processLeftSwipe(const plat::TouchSet& touches, WIDGET* widget) {
  post_plain(widget, touches.size() == 2 ? EVENT_SWIPE_LEFT_TWO : EVENT_SWIPE_LEFT);
}
void IOSWidgetCommon::processUpSwipe(WIDGET* widget) { post_plain(widget, EVENT_SWIPE_UP); }
void IOSWidgetCommon::processDownSwipe(WIDGET* widget) { post_plain(widget, EVENT_SWIPE_DOWN); }
