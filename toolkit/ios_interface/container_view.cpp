/*
 * Connects a scroll view to the container widget it displays. Drawing and touches go to
 * IOSWidgetCommon together with the widget, and scroll events go to the callback slots of the
 * CONTAINER, found again from the sender at each event. The view can outlast its widget, so uninit
 * clears the pointer and an event is passed on only while the widget's id is still valid. The
 * functions at the end take an untyped view, do nothing if it is not a ContainerView, and return 0
 * either way.
 */
#include "toolkit/ios_interface/container_view.h"

#include "toolkit/eui/eui.h"
#include "toolkit/ios_interface/vellmar_delegate.h"
#include "toolkit/ios_interface/view_controller.h"
#include "toolkit/widget/container.h"
#include "toolkit/widget/widget.h"

namespace {

// The container behind a sender, while its widget lives.
CONTAINER* live_container(plat::ScrollView* sender) {
  auto* v = dynamic_cast<ContainerView*>(sender);
  // The id is tested without touching the widget's memory, which may already be gone; the pointer
  // test covers a view after uninit.
  if (!v || !is_widget_internal_id_valid(v->getInternalId()) || !v->getWidgetPointer()) return nullptr;
  // The widget pointer is taken as the address of the whole container, so the widget has to stay
  // the first member of CONTAINER.
  return reinterpret_cast<CONTAINER*>(v->getWidgetPointer());
}

// The slot is named by member pointer, so one function serves all events; a container that is gone
// or has not set the slot is passed over.
void call(CONTAINER* c, CONTAINER_PROC CONTAINER::*slot, int flag = 0) {
  if (c && c->*slot) (c->*slot)(&c->widget, flag);
}

// The untyped pointer must have been made from a plat::View pointer, since the static cast adjusts
// nothing. Null, or a view of another class, gives null.
ContainerView* as_container_view(void* view) {
  return dynamic_cast<ContainerView*>(static_cast<plat::View*>(view));
}

}  // namespace

// The rectangle must not be null. Width and height are subtracted in 64 bits, so far-apart int32
// edges cannot overflow. The id is read now, while the widget exists, and stays after the pointer
// is cleared.
ContainerView::ContainerView(plat::View* parent, const KX_RECT* rect, int visible, WIDGET* widget, int attr)
    : plat::ScrollView({float(rect->left), float(rect->top), float(int64_t(rect->right) - rect->left),
                        float(int64_t(rect->bottom) - rect->top)}),
      iWidget_(widget),
      internal_id_(get_widget_internal_id(widget)),
      iAttr_(attr) {
  IOSWidgetCommon::init(this, parent, visible);
  set_delegate(this);
}

ContainerView::~ContainerView() {
  // The observers capture this view by plain pointer, so they must not outlive it, even when
  // uninit was never called.
  plat::NotificationCenter::default_center().remove_observers(this);
  iWidget_ = nullptr;
}

// Cuts the ties to the widget: the pointer first, so that an event arriving during the rest finds
// no container, then the two sources of events, then the common part.
void ContainerView::uninit() {
  iWidget_ = nullptr;
  set_delegate(nullptr);
  plat::NotificationCenter::default_center().remove_observers(this);
  IOSWidgetCommon::uninit(this);
}

void ContainerView::draw(plat::DrawContext& ctx, const plat::Rect& dirty) {
  const plat::Point o = content_offset();
  // The dirty area comes in content coordinates; taking off the offset gives frame coordinates.
  // Scrolled down by 300, a dirty y of 320 becomes 20.
  IOSWidgetCommon::drawInContext(ctx, {dirty.x - o.x, dirty.y - o.y, dirty.width, dirty.height}, iWidget_,
                                 layered_);
}

void ContainerView::touches_began(const plat::TouchSet& touches, const plat::TouchEvent& event) {
  // Widget handlers run inside the next call and may drop the last reference to this view, which
  // the scroll view's own handling still needs afterwards.
  plat::Ref<ContainerView> keep(this);
  IOSWidgetCommon::touchesBegan(this, touches, iWidget_, &firstTouch_, &lastTouch_);
  plat::ScrollView::touches_began(touches, event);
}

void ContainerView::touches_moved(const plat::TouchSet& touches, const plat::TouchEvent& event) {
  plat::Ref<ContainerView> keep(this);
  IOSWidgetCommon::touchesMoved(this, touches, iWidget_, &lastTouch_);
  plat::ScrollView::touches_moved(touches, event);
}

void ContainerView::touches_ended(const plat::TouchSet& touches, const plat::TouchEvent& event) {
  plat::Ref<ContainerView> keep(this);
  IOSWidgetCommon::touchesEnded(this, touches, iWidget_, &firstTouch_, &lastTouch_);
  plat::ScrollView::touches_ended(touches, event);
}

void ContainerView::touches_cancelled(const plat::TouchSet& touches, const plat::TouchEvent& event) {
  // Only the two stored touch points are handed over, not the widget, so no reference has to be
  // held here.
  IOSWidgetCommon::touchesCancelled(&firstTouch_, &lastTouch_);
  plat::ScrollView::touches_cancelled(touches, event);
}

void ContainerView::scrollViewDidScroll(plat::ScrollView* sender) {
  if (sender == this) call(live_container(sender), &CONTAINER::did_scroll);
}
void ContainerView::scrollViewWillBeginDecelerating(plat::ScrollView* sender) {
  call(live_container(sender), &CONTAINER::will_begin_decelerating);
}
void ContainerView::scrollViewDidEndDecelerating(plat::ScrollView* sender) {
  call(live_container(sender), &CONTAINER::did_end_decelerating);
}
void ContainerView::scrollViewDidEndScrollingAnimation(plat::ScrollView* sender) {
  call(live_container(sender), &CONTAINER::did_end_scrolling_animation);
}
void ContainerView::scrollViewWillBeginDragging(plat::ScrollView* sender) {
  call(live_container(sender), &CONTAINER::will_begin_draging);
}
void ContainerView::scrollViewDidEndDragging(plat::ScrollView* sender, bool willDecelerate) {
  // The only event whose flag carries something: 1 when the content will go on moving after the
  // finger lifts.
  call(live_container(sender), &CONTAINER::did_end_draging, willDecelerate ? 1 : 0);
}
void ContainerView::scrollViewDidScrollToTop(plat::ScrollView* sender) {
  call(live_container(sender), &CONTAINER::did_end_draging, 0);
}

void ContainerView::registerKeyboardNotifications() {
  auto& centre = plat::NotificationCenter::default_center();
  centre.add_observer(this, plat::kKeyboardDidShowNotification, nullptr,
                      [this](const plat::Notification& n) { keyboardWasShown(n); });
  centre.add_observer(this, plat::kKeyboardDidHideNotification, nullptr,
                      [this](const plat::Notification& n) { keyboardWasHidden(n); });
}

void ContainerView::keyboardWasShown(const plat::Notification&) { avoid_keyboard(); }
void ContainerView::keyboardWasHidden(const plat::Notification&) { avoid_keyboard(); }

// Serves both keyboard events. With the frame 400 high and the offset 0, an edit from 500 to 540
// is out of view and the content scrolls to 500, while one from 100 to 140 leaves it alone. The
// horizontal offset goes back to 0 whenever it scrolls.
void ContainerView::avoid_keyboard() {
  // Without a delegate or controller the rectangle stays all 0, which sends scrolled content back
  // to the top.
  KX_RECT edit{};
  VellmarDelegate* d = VellmarDelegate::from(get_module_custom_data());
  if (ViewController* c = d ? d->controller() : nullptr) edit = c->editRect();
  // An edit already in view stays where the user tapped it: moving the
  // content would move the next field from under the finger.
  const float offset = content_offset().y;
  if (edit.top >= offset && edit.bottom <= offset + frame().height) return;
  set_content_offset({0, float(edit.top)}, true);
}

int ios_container_register_keyboard_notify(void* view) {
  if (ContainerView* v = as_container_view(view)) v->registerKeyboardNotifications();
  return 0;
}

int set_container_view_size(void* view, const KX_SIZE* size) {
  ContainerView* v = as_container_view(view);
  if (v && size) v->set_content_size({float(size->x), float(size->y)});
  return 0;
}

int get_container_view_size(void* view, KX_SIZE* size) {
  ContainerView* v = as_container_view(view);
  // Fractions are dropped, so a content height of 99.5 reads as 99. For any other view the
  // caller's size is left unwritten.
  if (v && size) *size = {int32_t(v->content_size().width), int32_t(v->content_size().height)};
  return 0;
}

int set_container_view_offset(void* view, const KX_POINT* point, int animated) {
  ContainerView* v = as_container_view(view);
  if (v && point) v->set_content_offset({float(point->x), float(point->y)}, animated != 0);
  return 0;
}

int get_container_view_offset(void* view, KX_POINT* point) {
  ContainerView* v = as_container_view(view);
  // The conversion cuts toward zero, also for negative offsets: -12.7 reads as -12.
  if (v && point) *point = {int32_t(v->content_offset().x), int32_t(v->content_offset().y)};
  return 0;
}

int set_container_view_bounces(void* view, int flag) {
  if (ContainerView* v = as_container_view(view)) v->set_bounces(flag != 0);
  return 0;
}

int set_container_view_always_bounce_vertical(void* view, int flag) {
  if (ContainerView* v = as_container_view(view)) v->set_always_bounce_vertical(flag != 0);
  return 0;
}

int set_container_view_scrollbar_enable(void* view, int flag) {
  // One flag drives both indicators; they cannot be set apart through this call.
  if (ContainerView* v = as_container_view(view)) {
    v->set_shows_vertical_scroll_indicator(flag != 0);
    v->set_shows_horizontal_scroll_indicator(flag != 0);
  }
  return 0;
}
