#include "toolkit/ios_interface/widget_view.h"

#include "platform/view.h"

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
