#pragma once
// The view wrapper calls: the only way the portable core measures, moves,
// shows, enables and repaints platform views. A null view makes every call
// do nothing and answer its "done" value. Geometry is in logical points,
// truncated toward zero.
#include "platform/view.h"
#include "toolkit/graphic/geometry.h"
#include "toolkit/ios_interface/widget_common.h"

struct WIDGET;

// The platform view that shows a widget: drawing asks the widget to paint
// its canvas and copies the dirty part to the view.
class WidgetView : public plat::View, public WidgetViewUninit {
 public:
  WidgetView(plat::Rect frame, WIDGET* widget, int attr);
  void uninit() override;
  void* widget_pointer() const override { return iWidget; }
  int attr() const override { return iAttr; }
  WIDGET* getWidgetPointer() const { return iWidget; }
  int getAttr() const { return iAttr; }
  void setLayered(int alpha);
  int layered() const { return layered_; }
  void draw(plat::DrawContext& ctx, const plat::Rect& dirty) override;
  void touches_began(const plat::TouchSet& touches, const plat::TouchEvent&) override {
    IOSWidgetCommon::touchesBegan(this, touches, iWidget, &firstTouch, &lastTouch);
  }
  void touches_moved(const plat::TouchSet& touches, const plat::TouchEvent&) override {
    IOSWidgetCommon::touchesMoved(this, touches, iWidget, &lastTouch);
  }
  void touches_ended(const plat::TouchSet& touches, const plat::TouchEvent&) override {
    IOSWidgetCommon::touchesEnded(this, touches, iWidget, &firstTouch, &lastTouch);
  }
  void touches_cancelled(const plat::TouchSet&, const plat::TouchEvent&) override {
    IOSWidgetCommon::touchesCancelled(&firstTouch, &lastTouch);
  }

  // Transitions (see the tables in widget_view.cpp): to another view (the
  // root view for null) and of this view itself.
  void animationToWidget(plat::View* target, int mode, float seconds);
  void animationViewToPostion(int kind, float seconds, int back);

  plat::Point getFirstTouch() const { return firstTouch; }
  plat::Point getLastTouch() const { return lastTouch; }

 private:
  WIDGET* iWidget;
  int layered_ = 0;
  int iAttr;
  plat::Point firstTouch;
  plat::Point lastTouch;
};

// A WidgetView under the parent view, or under the delegate's root view
// without one (none without a delegate).
void* create_widget_view(WIDGET* widget, void* parent_view, const KX_RECT* rect, int visible, int attributes);
int destroy_widget_view(void* view);

int get_widget_view_size(void* view, KX_SIZE* size);
int set_widget_view_size(void* view, const KX_SIZE* size);
int get_widget_view_pos(void* view, KX_POINT* point);
int set_widget_view_pos(void* view, const KX_POINT* point);
int get_widget_view_rect(void* view, KX_RECT* rect);
int set_widget_view_rect(void* view, const KX_RECT* rect);
int set_widget_view_enable(void* view, int flag);
int get_widget_view_enable(void* view);
int set_widget_view_visible(void* view, int flag);
int get_widget_view_visible(void* view);
int set_widget_view_attribute(void* view, int bits);
int invalidate_widget_view(void* view, const KX_RECT* rect);

// Views of top-level windows: windows created without a parent view and
// with creation flag 0x01000000, kept above the active window.
int init_top_level_win_queue();
int uninit_top_level_win_queue();
int bring_window_view_to_front(void* view, void* delegate);
void set_window_view_layered(void* view, int alpha);
// Raises the view, then the top-level window views, then the modal windows.
int set_window_view_active(void* view, void* delegate);

// View transitions: nothing without a view, for seconds <= 0 or for a view
// that is no WidgetView.
int animation_to_widget(void* view, void* target_view, int mode, float seconds);
void* animation_to_postion(void* view, int kind, float seconds, int back);
