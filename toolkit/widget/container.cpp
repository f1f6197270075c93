/*
 * Implements a scrolling container on top of a platform scroll view. The widget keeps the content
 * rectangle, some flags and the callback slots, while scroll offset, bouncing and the effective
 * content size live in the view and are passed through. Construction sets the content rectangle
 * before the view is made, because the view takes its first content size from it. Later,
 * insert_sub_widget_pro recomputes the rectangle from the children and sends the new size to the
 * view.
 */
#include "toolkit/widget/container.h"

#include "toolkit/eui/eui_rect.h"
#include "toolkit/graphic/zeroed.h"
#include "toolkit/ios_interface/container_view.h"
#include "toolkit/widget/widget.h"

namespace {

constexpr int32_t kScrollbarWidth = 8;
constexpr int32_t kTypeOutsideContent = 275;  // children of this type never size the content

CONTAINER* as_container(WIDGET* w) { return reinterpret_cast<CONTAINER*>(w); }

void content_size_from_rect(CONTAINER* c) {
  // Only the extent reaches the view, not the origin: {-10, 0, 320, 900} becomes 330 by 900.
  const KX_SIZE size{c->content_rect.right - c->content_rect.left, c->content_rect.bottom - c->content_rect.top};
  set_container_view_size(c->widget.view, &size);
}

}  // namespace

WIDGET* create_container(int id, WIDGET* parent, const KX_RECT* rect, int attributes, int visible) {
  if (!rect) return nullptr;
  CONTAINER* c = graphic_alloc_zeroed<CONTAINER>();
  if (!c) return nullptr;
  construct_container(c, id, parent, rect, attributes, visible);
  // A container inside a container grows it as any other child does.
  final_init_container(c, parent, rect, visible, attributes);
  return &c->widget;
}

// attributes comes before visible here and in create_container, but after it in
// final_init_container. Both are ints, so a swapped pair compiles without complaint.
int construct_container(CONTAINER* c, int id, WIDGET* parent, const KX_RECT* rect, int attributes, int visible) {
  if (!c || !rect) return 1;
  // The added attribute marks the widget as a container; create_button tests it on a parent before
  // calling insert_sub_widget_pro.
  construct_widget(&c->widget, id, parent, rect, visible, attributes | WIDGET_ATTR_CONTAINER, WIDGET_TYPE_CONTAINER);
  // Cleared after construct_widget, so that no handler set there remains.
  c->widget.render_handler = nullptr;
  // Takes the right and bottom edges, not width and height: {10, 20, 310, 420} gives a content of
  // 310 by 420, although the container itself is 300 by 400.
  c->content_rect = {0, 0, rect->right, rect->bottom};
  c->vertical_scrollbar_visible = c->horizon_scrollbar_visible = c->show_scrollbar_on_drag = 0;
  c->did_scroll = c->will_begin_decelerating = c->did_end_decelerating = nullptr;
  c->did_end_scrolling_animation = c->will_begin_draging = c->did_end_draging = c->offset_handler = nullptr;
  return 0;
}

int final_init_container(CONTAINER* c, WIDGET* parent, const KX_RECT* rect, int visible, int attributes) {
  // A view that already exists is kept, so calling this again only repeats final_init_widget.
  if (!c || !rect) return 1;
  // Like every widget, no view under a parent that has none (yet).
  if (!c->widget.view && (!parent || parent->view) && !(attributes & WIDGET_ATTR_NO_VIEW))
    c->widget.view = create_container_view(c, parent ? parent->view : nullptr, rect, visible, attributes);
  return final_init_widget(&c->widget, parent, rect, visible, attributes);
}

void* create_container_view(CONTAINER* c, void* parent_view, const KX_RECT* rect, int visible, int attributes) {
  if (!c || !rect) return nullptr;
  auto* v = new ContainerView(static_cast<plat::View*>(parent_view), rect, visible, &c->widget, attributes);
  v->set_shows_vertical_scroll_indicator(false);
  v->set_shows_horizontal_scroll_indicator(false);
  v->set_bounces_zoom(false);
  v->set_deceleration_rate(plat::ScrollView::kDecelerationRateNormal);
  // The creation rectangle's right and bottom at first; a view made again
  // for a living container gets the content it had.
  v->set_content_size({float(c->content_rect.right - c->content_rect.left),
                       float(c->content_rect.bottom - c->content_rect.top)});
  v->set_needs_display();
  return v;
}

int insert_sub_widget_pro(WIDGET* parent, WIDGET* child) {
  // child serves only for this check. Its rectangle counts only if it is already in the parent's
  // list, so it has to be linked in before the call.
  if (!parent || !child || child->type == kTypeOutsideContent) return -1;
  CONTAINER* c = as_container(parent);
  KX_RECT u{};
  // Starting from the client area keeps the content from being smaller than the container. A
  // client area of {0, 0, 320, 400} with a child at {10, 380, 200, 600} gives {0, 0, 320, 600}.
  get_widget_client_rect(parent, &u);
  for (t_list_node* n = list_begin(&parent->children); n != list_end(&parent->children); n = n->_nxt_node) {
    const WIDGET* w = static_cast<const WIDGET*>(n->_data);
    if (w->type == kTypeOutsideContent) continue;
    KX_RECT r{};
    get_widget_rect(w, &r);
    union_rect(&u, &u, &r);
  }
  c->content_rect = u;
  content_size_from_rect(c);
  return 0;
}

int set_container_rect(WIDGET* w, const KX_RECT* rect) {
  if (!w || !rect) return 0;
  // Goes to the view alone. content_rect keeps its value, so the next insert_sub_widget_pro
  // replaces this size with the one measured from the children.
  const KX_SIZE size{rect->right - rect->left, rect->bottom - rect->top};
  return set_container_view_size(w->view, &size);
}

int get_container_size(WIDGET* w, KX_SIZE* size) {
  if (!w || !size) return 0;
  return get_container_view_size(w->view, size);
}

int get_container_visible_rect(WIDGET* w, KX_RECT* rect) {
  if (!w || !rect) return 0;
  // The result is in content coordinates: the scroll offset plus the widget's own size. An offset
  // of (0, 100) and a widget at {10, 20, 310, 420} give {0, 100, 300, 500}.
  KX_POINT o{0, 0};
  get_container_view_offset(w->view, &o);
  KX_RECT own{};
  get_widget_rect(w, &own);
  *rect = {o.x, o.y, o.x + (own.right - own.left), o.y + (own.bottom - own.top)};
  return 0;
}

int get_container_scrollbar_width(WIDGET* w) { return w ? kScrollbarWidth : 0; }

int get_container_content_offset(WIDGET* w, KX_POINT* offset) {
  if (!w) return 0;
  return get_container_view_offset(w->view, offset);
}

int set_container_content_offset(WIDGET* w, const KX_POINT* offset, int animated) {
  if (!w || !offset) return 0;
  set_container_view_offset(w->view, offset, animated);
  CONTAINER* c = as_container(w);
  // Reported here only for a jump without animation, and only after the view was given the new
  // offset.
  if (!animated && c->offset_handler) c->offset_handler(w, 0);
  return 0;
}

int set_container_bounces(WIDGET* w, int flag) { return w ? set_container_view_bounces(w->view, flag) : 0; }

int set_container_always_bounce_vertical(WIDGET* w, int flag) {
  return w ? set_container_view_always_bounce_vertical(w->view, flag) : 0;
}

int set_container_scrollbar_enable(WIDGET* w, int flag) {
  return w ? set_container_view_scrollbar_enable(w->view, flag) : 0;
}

// This platform has no scroll-bar widgets: only the flags change.
int set_container_vertical_scrollbar_visible(WIDGET* w, int visible) {
  if (w) as_container(w)->vertical_scrollbar_visible = visible;
  return 0;
}

int set_container_horizon_scrollbar_visible(WIDGET* w, int visible) {
  if (w) as_container(w)->horizon_scrollbar_visible = visible;
  return 0;
}

int set_container_show_scrollbar_on_drag(WIDGET* w, int flag) {
  if (!w) return -1;
  as_container(w)->show_scrollbar_on_drag = flag;
  return 0;
}

// The generated setters store fn as it comes, so null clears a slot.
#define CONTAINER_SLOT_SETTER(name, slot)         \
  int name(WIDGET* w, CONTAINER_PROC fn) {        \
    if (w) as_container(w)->slot = fn;            \
    return 0;                                     \
  }
CONTAINER_SLOT_SETTER(set_container_proc_did_scroll, did_scroll)
CONTAINER_SLOT_SETTER(set_container_proc_will_begin_decelerating, will_begin_decelerating)
CONTAINER_SLOT_SETTER(set_container_proc_did_end_decelerating, did_end_decelerating)
CONTAINER_SLOT_SETTER(set_container_proc_did_end_scrolling_animation, did_end_scrolling_animation)
CONTAINER_SLOT_SETTER(set_container_proc_will_begin_draging, will_begin_draging)
CONTAINER_SLOT_SETTER(set_container_proc_did_end_draging, did_end_draging)
#undef CONTAINER_SLOT_SETTER

int set_container_offset_handler(WIDGET* w, CONTAINER_PROC fn) {
  // Null is ignored here, unlike in the setters above: a handler can be replaced through this call
  // but not removed.
  if (w && fn) as_container(w)->offset_handler = fn;
  return 0;
}

int container_register_keyboard_notify(WIDGET* w) {
  // Without a view nothing is registered and the result is still 0, so call this once the view has
  // been made.
  if (w && w->view) ios_container_register_keyboard_notify(w->view);
  return 0;
}
