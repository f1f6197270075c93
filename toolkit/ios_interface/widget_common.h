#pragma once
// The drawing, touch and swipe logic every widget view class shares (plain
// widget views, the scroll container's view, edit views, video and web
// views): each view passes itself, its widget and its touch points here.
#include "platform/view.h"
#include "toolkit/graphic/geometry.h"

struct WIDGET;

// What destroy_widget_view asks of every widget view: forget the widget and
// leave the superview, so a touch still in flight produces nothing.
class WidgetViewUninit {
 public:
  virtual void uninit() = 0;

 protected:
  ~WidgetViewUninit() = default;
};

class IOSWidgetCommon {
 public:
  // Hidden unless visible, multiple touch on, not opaque, added to the
  // parent view or else to the delegate's root view (none without one).
  static void init(plat::View* view, plat::View* parent, int visible);
  static void uninit(plat::View* view);

  // Paints the widget's canvas for the dirty rectangle (points of the view's
  // frame, not its scrolled bounds) and copies those pixels to the view's
  // store; a widget that painted into an extended canvas drops it after.
  static void drawInContext(plat::DrawContext& ctx, const plat::Rect& dirty, WIDGET* widget, int layered);

  // Touches become the widget's mouse events, processed at once: press on
  // began (not on a second tap), drag on moved, release or double tap on
  // ended, then the swipe test; a cancelled touch only resets lastTouch.
  static void touchesBegan(plat::View* view, const plat::TouchSet& touches, WIDGET* widget, plat::Point* first,
                           plat::Point* last);
  static void touchesMoved(plat::View* view, const plat::TouchSet& touches, WIDGET* widget, plat::Point* last);
  static void touchesEnded(plat::View* view, const plat::TouchSet& touches, WIDGET* widget, plat::Point* first,
                           plat::Point* last);
  static void touchesCancelled(plat::Point* first, plat::Point* last);

  // Swipes post their event (two-finger forms when two touches ended).
  static void processRightSwipe(const plat::TouchSet& touches, WIDGET* widget);
  static void processLeftSwipe(const plat::TouchSet& touches, WIDGET* widget);
  static void processUpSwipe(WIDGET* widget);
  static void processDownSwipe(WIDGET* widget);

  // The swipe of a touch from first to last: 0 none, 1 right, 2 left, 3 up
  // (toward larger y), 4 down.
  static int swipeOf(plat::Point first, plat::Point last);
};
