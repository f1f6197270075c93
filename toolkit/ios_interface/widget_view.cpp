#include "toolkit/ios_interface/widget_view.h"

#include <algorithm>
#include <vector>

#include "platform/view.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/eui/eui.h"
#include "toolkit/ios_interface/delegate_calls.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"
#include "toolkit/window/window_manager.h"

namespace {

plat::View* as_view(void* view) { return static_cast<plat::View*>(view); }

}  // namespace

int get_widget_view_size(void* view, KX_SIZE* size) {
  if (!view || !size) return 0;
  const plat::Rect b = as_view(view)->bounds();
  *size = {int32_t(b.width), int32_t(b.height)};
  return 0;
}

int set_widget_view_size(void* view, const KX_SIZE* size) {
  if (!view || !size) return 0;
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
  as_view(view)->set_frame({float(rect->left), float(rect->top), float(int64_t(rect->right) - rect->left),
                            float(int64_t(rect->bottom) - rect->top)});
  return 0;
}

int set_widget_view_enable(void* view, int flag) {
  if (view) as_view(view)->set_user_interaction_enabled(flag != 0);
  return 0;
}

int get_widget_view_enable(void* view) { return view && as_view(view)->user_interaction_enabled() ? 1 : 0; }

int set_widget_view_visible(void* view, int flag) {
  if (view) as_view(view)->set_hidden(flag == 0);
  return 0;
}

int get_widget_view_visible(void* view) { return view && !as_view(view)->hidden() ? 1 : 0; }

int set_widget_view_attribute(void*, int) { return 0; }

int invalidate_widget_view(void* view, const KX_RECT* rect) {
  if (!view) return 0;
  if (rect)
    as_view(view)->set_needs_display_in_rect({float(rect->left), float(rect->top),
                                              float(int64_t(rect->right) - rect->left),
                                              float(int64_t(rect->bottom) - rect->top)});
  else
    as_view(view)->set_needs_display();
  return 0;
}

namespace {
std::vector<plat::View*>& top_level_views();
}  // namespace

WidgetView::WidgetView(plat::Rect frame, WIDGET* widget, int attr) : plat::View(frame), iWidget(widget), iAttr(attr) {}

void WidgetView::uninit() {
  iWidget = nullptr;
  if (superview()) remove_from_superview();
}

void WidgetView::setLayered(int alpha) {
  layered_ = 1;
  set_opaque(false);
  set_alpha(float(alpha) / 255.0f);
}

void WidgetView::draw(plat::DrawContext& ctx, const plat::Rect& r) {
  IOSWidgetCommon::drawInContext(ctx, r, iWidget, layered_);
}

void* create_widget_view(WIDGET* widget, void* parent_view, const KX_RECT* rect, int visible, int attributes) {
  if (!rect) return nullptr;
  auto* view = new WidgetView({float(rect->left), float(rect->top), float(int64_t(rect->right) - rect->left),
                               float(int64_t(rect->bottom) - rect->top)},
                              widget, attributes);
  view->set_needs_display();  // a new view draws on its first display
  IOSWidgetCommon::init(view, static_cast<plat::View*>(parent_view), visible);
  if (!parent_view && widget && widget->type == WIDGET_TYPE_WINDOW && (attributes & WINDOW_FLAG_BOTTOM))
    top_level_views().push_back(view);
  return view;
}

int destroy_widget_view(void* view) {
  if (!view) return 0;
  auto* v = static_cast<plat::View*>(view);
  auto& tops = top_level_views();
  if (auto it = std::find(tops.begin(), tops.end(), v); it != tops.end()) tops.erase(it);
  if (auto* wv = dynamic_cast<WidgetViewUninit*>(v))
    wv->uninit();
  else if (v->superview())
    v->remove_from_superview();
  v->release();
  return 0;
}

namespace {

std::vector<plat::View*>& top_level_views() {
  static std::vector<plat::View*> views;
  return views;
}

plat::View* root_view(void* delegate) {
  return delegate ? static_cast<plat::View*>(eui_delegate_calls().root_view(delegate)) : nullptr;
}

}  // namespace

int init_top_level_win_queue() {
  top_level_views().clear();
  return 0;
}

int uninit_top_level_win_queue() { return init_top_level_win_queue(); }

int bring_window_view_to_front(void* view, void* delegate) {
  plat::View* root = root_view(delegate);
  if (view && root && static_cast<plat::View*>(view)->superview() == root)
    root->bring_subview_to_front(static_cast<plat::View*>(view));
  return 0;
}

void set_window_view_layered(void* view, int alpha) {
  auto* wv = dynamic_cast<WidgetView*>(static_cast<plat::View*>(view));
  if (wv && wv->getWidgetPointer() && wv->getWidgetPointer()->type == WIDGET_TYPE_WINDOW) wv->setLayered(alpha);
}

int set_window_view_active(void* view, void* delegate) {
  if (view && delegate) bring_window_view_to_front(view, delegate);
  for (plat::View* v : top_level_views()) bring_window_view_to_front(v, delegate);
  bring_modal_windows_to_front(get_module_window_manager());
  return 0;
}

// The transitions are not built yet: no animation runs.
int animation_to_widget(void*, void*, int, float) { return 0; }
void* animation_to_postion(void*, int, float, int) { return nullptr; }
