#pragma once
// The scroll container's platform view and the wrapper calls that drive it.
// The view is its own scroll-view delegate: each call reaches the
// container's callback slot while the widget still lives. Registered for
// the keyboard, it scrolls the field being edited to its top, and back to
// the top when editing ended.
#include "platform/notification.h"
#include "platform/scroll_view.h"
#include "toolkit/graphic/geometry.h"
#include "toolkit/ios_interface/widget_common.h"

struct WIDGET;

class ContainerView : public plat::ScrollView, public plat::ScrollViewDelegate, public WidgetViewUninit {
 public:
  // initWithFrame:rect:visible:widget:attr:
  ContainerView(plat::View* parent, const KX_RECT* rect, int visible, WIDGET* widget, int attr);
  void uninit() override;

  WIDGET* getWidgetPointer() const { return iWidget_; }
  int getInternalId() const { return internal_id_; }
  int getAttr() const { return iAttr_; }
  void* widget_pointer() const override { return iWidget_; }
  int attr() const override { return iAttr_; }
  WIDGET* iWidget() const { return iWidget_; }
  void setIWidget(WIDGET* w) { iWidget_ = w; }
  int internal_id() const { return internal_id_; }
  void setInternal_id(int id) { internal_id_ = id; }
  int layered() const { return layered_; }
  void setLayered(int v) { layered_ = v; }
  int iAttr() const { return iAttr_; }
  void setIAttr(int v) { iAttr_ = v; }
  plat::Point firstTouch() const { return firstTouch_; }
  void setFirstTouch(plat::Point p) { firstTouch_ = p; }
  plat::Point lastTouch() const { return lastTouch_; }
  void setLastTouch(plat::Point p) { lastTouch_ = p; }

  // The container's own look (its texture) stays put while the content
  // scrolls: it is painted for the frame, not the scrolled bounds.
  void draw(plat::DrawContext& ctx, const plat::Rect& dirty) override;
  // The widget's mouse events first, then the scroll view's own handling.
  void touches_began(const plat::TouchSet& touches, const plat::TouchEvent& event) override;
  void touches_moved(const plat::TouchSet& touches, const plat::TouchEvent& event) override;
  void touches_ended(const plat::TouchSet& touches, const plat::TouchEvent& event) override;
  void touches_cancelled(const plat::TouchSet& touches, const plat::TouchEvent& event) override;

  void scrollViewDidScroll(plat::ScrollView* sender) override;
  void scrollViewWillBeginDecelerating(plat::ScrollView* sender) override;
  void scrollViewDidEndDecelerating(plat::ScrollView* sender) override;
  void scrollViewDidEndScrollingAnimation(plat::ScrollView* sender) override;
  void scrollViewWillBeginDragging(plat::ScrollView* sender) override;
  void scrollViewDidEndDragging(plat::ScrollView* sender, bool willDecelerate) override;
  void scrollViewDidScrollToTop(plat::ScrollView* sender) override;

  void registerKeyboardNotifications();
  void keyboardWasShown(const plat::Notification& n);
  void keyboardWasHidden(const plat::Notification& n);

 protected:
  ~ContainerView() override;  // dealloc

 private:
  void avoid_keyboard();

  WIDGET* iWidget_;
  int internal_id_;
  int layered_ = 0;
  int iAttr_;
  plat::Point firstTouch_;
  plat::Point lastTouch_;
};

int ios_container_register_keyboard_notify(void* view);
int set_container_view_size(void* view, const KX_SIZE* size);
int get_container_view_size(void* view, KX_SIZE* size);
int set_container_view_offset(void* view, const KX_POINT* point, int animated);
int get_container_view_offset(void* view, KX_POINT* point);
int set_container_view_bounces(void* view, int flag);
int set_container_view_always_bounce_vertical(void* view, int flag);
int set_container_view_scrollbar_enable(void* view, int flag);
