/*
 * Implements the base widget: creation and teardown, the widget tree, geometry, focus and capture,
 * painting and default mouse handling. A derived widget starts with a WIDGET in zeroed memory,
 * calls construct_widget, adds its own handlers and then calls final_init_widget, which creates
 * the native view. While a view exists it answers for position, rectangle and visibility; the
 * stored fields serve when it is gone. The mouse handlers share pressed_button, click_suppressed
 * and press_point, so press, drag and release decide together whether a click follows. State
 * changes invalidate the view, and render_widget fills the canvas.
 */
#include "toolkit/widget/widget.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "runtime/common/mempool.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/eui/eui.h"
#include "toolkit/graphic/font/textenv.h"
#include "toolkit/eui/eui_rect.h"
#include "toolkit/event/event.h"
#include "toolkit/graphic/font/logfont.h"
#include "toolkit/graphic/texture.h"
#include "toolkit/graphic/zeroed.h"
#include "toolkit/ios_interface/widget_view.h"
#include "toolkit/screen/screen.h"
#include "toolkit/shortcut/shortcut.h"
#include "toolkit/timer/timer.h"
#include "toolkit/widget/container.h"
#include "toolkit/widget/edit.h"
#include "toolkit/window/window.h"
#include "toolkit/window/window_manager.h"

namespace {

// Event ids in the needed-event set ride in the element word.
int event_id_comparator(const void* a, const void* b) {
  const intptr_t x = reinterpret_cast<intptr_t>(a), y = reinterpret_cast<intptr_t>(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

WIDGET* child_of(t_list_node* n) { return static_cast<WIDGET*>(n->_data); }

// Returns a snapshot, so a caller can go on walking while handlers or recursion change the child
// list. The recursive callers check is_widget_valid on entry, which covers a child that was
// destroyed in the meantime.
std::vector<WIDGET*> children_of(WIDGET* w) {
  std::vector<WIDGET*> out;
  for (t_list_node* n = list_begin(&w->children); n != list_end(&w->children); n = n->_nxt_node)
    out.push_back(child_of(n));
  return out;
}

// When the event cannot be created it is dropped silently. Handlers may destroy the target, so
// callers that go on using it have to check it again.
void send(WIDGET* target, int id, void* param = nullptr, EVENT_PARAM_DESTRUCTOR destructor = nullptr) {
  if (EVENT* e = create_event(target, id, param, destructor)) send_event(e);
}

// The canvas a widget of this size gets from the screen canvas: its own
// coordinate space, (0, 0) at the widget's top-left.
CANVAS* cut_canvas(const WIDGET* w, int width, int height) {
  CANVAS* screen = get_screen_canvas();
  if (!screen) return nullptr;
  // Points become pixels in 64 bits and are capped at INT32_MAX: a 100 by 50 widget at scale 2
  // asks for 200 by 100, and a huge content height cannot wrap to a negative one.
  const int64_t sx = get_display_x_scale(), sy = get_display_y_scale();
  const int64_t r = width * sx, b = height * sy;
  const KX_RECT rect{0, 0, int32_t(std::min<int64_t>(r, INT32_MAX)), int32_t(std::min<int64_t>(b, INT32_MAX))};
  (void)w;
  return clip_canvas(screen, &rect, 0);
}

// Counts w itself when it is a real window; get_owner_window starts from the parent to leave w
// out.
WIDGET* nearest_window(WIDGET* w) {
  for (WIDGET* p = w; p; p = p->parent)
    if (p->real_window) return p;
  return nullptr;
}

void connect_defaults(WIDGET* w) {
  const struct {
    int id;
    EVENT_HANDLER handler;
  } defaults[] = {
      {EVENT_LBUTTON_DOWN, default_widget_lbutton_down},
      {EVENT_LBUTTON_UP, default_widget_lbutton_up},
      {EVENT_RBUTTON_DOWN, default_widget_rbutton_down},
      {EVENT_RBUTTON_UP, default_widget_rbutton_up},
      {EVENT_LBUTTON_DBLCLK, default_widget_lbutton_dblclk},
      {EVENT_RBUTTON_DBLCLK, default_widget_rbutton_dblclk},
      {EVENT_DRAG, default_widget_drag},
      {EVENT_LONG_TOUCH, default_widget_longtouch},
      {EVENT_LCLICK, default_widget_click},
      {EVENT_KILL_FOCUS, default_widget_killfocus},
      {EVENT_SET_FOCUS, default_widget_setfocus},
      {EVENT_VISIBLE_AREA, default_widget_visible_area_change},
  };
  for (const auto& d : defaults) connect_event(w, d.id, nullptr, d.handler, 1);
}

// Tears down a subtree, children before their parent. Only the top call unlinks its widget from
// the parent, because a child's parent is being destroyed too and clears its whole list below.
void destroy_widget_tree(WIDGET* widget, int top) {
  if (!is_widget_valid(widget)) return;
  for (WIDGET* child : children_of(widget)) destroy_widget_tree(child, 0);
  if (WIDGET* parent = widget->parent) {
    // Focus is offered to the parent, so when a focused child goes with its tree it climbs level
    // by level towards the surviving parent.
    if (widget->focused) set_widget_focus(parent);
    if (top) remove_sub_widget(parent, widget);
  } else if (widget->focused) {
    set_window_focus_widget(as_window(widget), nullptr);
  }
  if (get_capture_widget() == widget) release_widget_capture();
  // Sent while the handlers are still connected and the struct is whole, because derived widgets
  // free their own members on this event. Disconnecting first would leak them.
  send(widget, EVENT_DESTROY);
  disconnect_widget(widget);
  remove_widget_timer(widget);
  destroy_widget_view(widget->view);
  widget->view = nullptr;
  set_clear(&widget->needed_events);
  list_clear(&widget->children);
  destroy_canvas(widget->canvas);
  widget->canvas = nullptr;
  destroy_logfont(widget->font);
  widget->font = nullptr;
  destroy_shortcut_manager(widget->shortcuts);
  widget->shortcuts = nullptr;
  if (WINDOW* window = as_window(widget)) forget_window(get_module_window_manager(), window);
  unregist_old_widget(get_module_window_manager(), widget);
  // Frees the derived struct as well, which works only because WIDGET is its first member and the
  // block came from the kx allocator.
  kx_free(widget);
}

// Handles a button press. An open menu or tooltip is closed first, and that press is used up:
// click_suppressed keeps the matching release from turning into a click, and stop is set.
void press(WIDGET* w, MOUSE_PARAM* p, int button, int* stop) {
  WIDGET* owner = w->parent ? get_owner_window(w) : w;
  WINDOW* window = as_window(owner);
  if (p && p->handled == 0 && window) {
    if (owner->type == WIDGET_TYPE_WINDOW) set_window_active(window, 1);
    if (window->menu) {
      if (!widget_is_window(w)) release_widget_capture();
      hide_window_menu(window);
      w->click_suppressed = 1;
      *stop = 1;
    }
    if (window->tooltip) {
      release_widget_capture();
      close_window_tooltip(window);
      w->click_suppressed = 1;
      *stop = 1;
    }
  }
  // Marking the parameter as handled keeps another widget that receives the same press from taking
  // the capture away. pressed_button remembers which button release must match.
  if (get_capture_widget() != w && p && p->handled == 0) {
    set_widget_capture(w);
    w->pressed_button = button;
    p->handled = 1;
  }
  // A press that was stopped, here or by an earlier handler, does not give the widget its pressed
  // look.
  if (*stop == 0) {
    w->attributes |= WIDGET_ATTR_PRESSED;
    update_widget(w);
  }
  if (p) w->press_point = {p->x, p->y};
}

// Ends the drag state for either button, but goes further only for the button recorded by press. A
// widget that never took the press has 0 there and yields no click.
void release(WIDGET* w, MOUSE_PARAM* p, int button) {
  w->drag_tracking = 0;
  w->dragging = 0;
  w->press_point = {0, 0};
  if (w->pressed_button != button) return;
  KX_RECT client{};
  get_widget_client_rect(w, &client);
  const KX_POINT at{p ? p->x : 0, p ? p->y : 0};
  if (p && point_in_rect(&client, &at)) {
    // The click is not sent from here; its event id is left in the parameter. Releasing outside
    // the client area leaves no click and does not move the focus.
    if (!w->click_suppressed) p->follow_up = button == 1 ? EVENT_LCLICK : EVENT_RCLICK;
    if (can_widget_get_focus(w) && !w->focused) set_widget_focus(w);
  }
  // Taking the focus runs handlers, which may have destroyed the widget.
  if (!is_widget_valid(w)) return;
  w->click_suppressed = 0;
  release_widget_capture();
  w->attributes &= ~WIDGET_ATTR_PRESSED;
  update_widget(w);
}

// The release that follows a double click must not count as one more click, so it is suppressed in
// advance; release clears the flag again.
void double_tap(WIDGET* w, int button) {
  w->drag_tracking = 0;
  w->dragging = 0;
  w->press_point = {0, 0};
  if (w->pressed_button == button) w->click_suppressed = 1;
}

}  // namespace

// ---- creation and destruction ----

WIDGET* create_widget(int id, WIDGET* parent, const KX_RECT* rect, int visible, int attributes, int type) {
  if (!rect) return nullptr;
  WIDGET* w = graphic_alloc_zeroed<WIDGET>();
  if (!w) return nullptr;
  construct_widget(w, id, parent, rect, visible, attributes, type);
  final_init_widget(w, parent, rect, visible, attributes);
  return w;
}

// Expects zeroed memory: zorder, view, texture and the click callback are not set here, and
// insert_sub_widget already reads zorder. A null widget or rectangle returns 1 with nothing
// touched.
int construct_widget(WIDGET* w, int id, WIDGET* parent, const KX_RECT* rect, int visible, int attributes, int type) {
  if (!w || !rect) return 1;
  list_init(&w->children);
  set_init(&w->needed_events, event_id_comparator);
  w->id = id;
  w->internal_id = _module ? get_new_internal_id(get_module_window_manager()) : 0;
  w->position = {rect->left, rect->top};
  w->width = rect->right - rect->left;
  w->height = rect->bottom - rect->top;
  w->visible = visible;
  w->focused = 0;
  w->can_focus = 1;
  w->type = type;
  w->parent = parent;
  w->color = 0xFF000000u;
  w->background_color = 0xFFFFFFFFu;
  w->attributes = attributes;
  w->canvas = cut_canvas(w, w->width, w->height);
  if (parent) insert_sub_widget(parent, w);
  w->render_handler = default_widget_render;
  connect_defaults(w);
  w->shortcuts = create_shortcut_manager();
  // Posted instead of sent, because a derived widget has not connected its own handlers at this
  // point.
  if (EVENT* created = create_event(w, EVENT_CREATE, nullptr, nullptr); created && post_event(created) != 0)
    destroy_event(created);  // no queue: the event stays with us
  regist_new_widget(get_module_window_manager(), w);
  return 0;
}

// Second half of the construction, called once the derived part is ready. A child of a parent
// without a view gets none either; recovery_widget_view can build it later. An existing view is
// kept.
int final_init_widget(WIDGET* w, WIDGET* parent, const KX_RECT* rect, int visible, int attributes) {
  if (!w || !rect) return 1;
  if (!w->view && (!parent || parent->view) && !(attributes & WIDGET_ATTR_NO_VIEW))
    w->view = create_widget_view(w, parent ? parent->view : nullptr, rect, visible, attributes);
  if (parent && (parent->attributes & WIDGET_ATTR_CONTAINER)) insert_sub_widget_pro(parent, w);
  return 0;
}

int destroy_widget(WIDGET* widget) {
  if (!widget || !is_widget_valid(widget)) return 1;
  destroy_widget_tree(widget, 1);
  return 0;
}

// ---- tree ----

int insert_sub_widget(WIDGET* parent, WIDGET* child) {
  if (!parent || !child) return 1;
  t_list_node* end = list_end(&parent->children);
  for (t_list_node* n = end->_pre_node; n != end; n = n->_pre_node)
    if (child_of(n)->zorder >= child->zorder) return list_insert(&parent->children, child, n->_nxt_node);
  return list_insert(&parent->children, child, list_begin(&parent->children));
}

int remove_sub_widget(WIDGET* parent, WIDGET* child) {
  if (!parent) return 1;
  for (t_list_node* n = list_begin(&parent->children); n != list_end(&parent->children); n = n->_nxt_node)
    if (child_of(n) == child) return list_erase(&parent->children, n);
  return 1;
}

WIDGET* get_parent_widget(const WIDGET* w) { return w ? w->parent : nullptr; }
t_list_node* get_first_sub_widget(WIDGET* w) { return w ? list_begin(&w->children) : nullptr; }
// In an empty list this is the end node, not null, and so is the first one. Compare with
// get_end_sub_widget before reading the node's data.
t_list_node* get_last_sub_widget(WIDGET* w) { return w ? list_end(&w->children)->_pre_node : nullptr; }
t_list_node* get_end_sub_widget(WIDGET* w) { return w ? list_end(&w->children) : nullptr; }
int get_sub_widget_count(const WIDGET* w) { return w ? int(w->children._list_size) : 0; }

// Looks at direct children only; with duplicate ids the one earliest in z-order wins.
WIDGET* get_sub_widget_by_id(WIDGET* parent, int id) {
  if (!parent) return nullptr;
  for (WIDGET* c : children_of(parent))
    if (c->id == id) return c;
  return nullptr;
}

int set_widget_zorder(WIDGET* w, int zorder) {
  if (!is_widget_valid(w)) return 0;
  w->zorder = zorder;
  // The list is sorted only on insertion, so the widget is taken out and put back, behind siblings
  // of equal z-order.
  if (w->parent && remove_sub_widget(w->parent, w) == 0) insert_sub_widget(w->parent, w);
  update_widget(w);
  return 0;
}

int get_widget_zorder(const WIDGET* w) { return w ? w->zorder : 0; }

// A widget without a parent is its own owner. A window that has a parent gets the window around
// it, not itself.
WIDGET* get_owner_window(WIDGET* w) {
  if (!w) return nullptr;
  if (!w->parent) return w;
  return nearest_window(w->parent);
}

int widget_is_window(const WIDGET* w) {
  return w && (w->type == WIDGET_TYPE_WINDOW || w->type == 267 || w->type == WIDGET_TYPE_TOOLTIP) ? 1 : 0;
}

pthread_t get_widget_thread_id(WIDGET* w) {
  WINDOW* window = as_window(get_owner_window(w));
  return window ? window->owner_thread : pthread_t{};
}

// ---- geometry ----

int get_widget_rect(const WIDGET* w, KX_RECT* rect) {
  if (!w || !rect) return 0;
  if (w->view) return get_widget_view_rect(w->view, rect);
  *rect = {w->position.x, w->position.y, w->position.x + w->width, w->position.y + w->height};
  return 0;
}

int get_widget_pos(const WIDGET* w, KX_POINT* point) {
  if (!w || !point) return 0;
  if (w->view) return get_widget_view_pos(w->view, point);
  *point = w->position;
  return 0;
}

int set_widget_pos(WIDGET* w, const KX_POINT* point) {
  if (!is_widget_valid(w) || !point) return 0;
  w->position = *point;
  return set_widget_view_pos(w->view, point);
}

int get_widget_size(const WIDGET* w, KX_SIZE* size) {
  if (!w) return 0;
  return get_widget_view_size(w->view, size);
}

// Returns 1 only when the size changed; an equal size sends no event and keeps the canvas.
int set_widget_size(WIDGET* w, const KX_SIZE* size) {
  if (!is_widget_valid(w) || !size) return 0;
  KX_SIZE now{0, 0};
  get_widget_view_size(w->view, &now);
  if (now.x == size->x && now.y == size->y) return 0;
  set_widget_view_size(w->view, size);
  init_widget_canvas(w);
  // The event gets a heap copy and frees it through destroy_size_param. If no event could be made,
  // the copy is still ours to free.
  KX_SIZE* copy = graphic_alloc_zeroed<KX_SIZE>();
  if (copy) {
    *copy = *size;
    if (EVENT* e = create_event(w, EVENT_SIZE, copy, destroy_size_param))
      send_event(e);
    else
      kx_free(copy);
  }
  return 1;
}

// Does nothing for a child whose layout bits leave its place to the parent. Unlike set_widget_size
// it sends no EVENT_SIZE.
int set_widget_rect(WIDGET* w, const KX_RECT* rect) {
  if (!is_widget_valid(w) || !rect) return 0;
  if (w->parent && (w->attributes & WIDGET_LAYOUT_MASK) == WIDGET_LAYOUT_BY_PARENT) return 0;
  w->position = {rect->left, rect->top};
  w->width = rect->right - rect->left;
  w->height = rect->bottom - rect->top;
  set_widget_view_rect(w->view, rect);
  init_widget_canvas(w);
  return 0;
}

// Subtracts positions up to, but not including, the real window. For a widget at (10, 20) in a
// panel at (5, 5), the window point (40, 60) becomes (25, 35).
void window_xy_to_widget(const WIDGET* w, int* x, int* y) {
  if (!x || !y) return;
  for (const WIDGET* p = w; p && !p->real_window; p = p->parent) {
    KX_POINT pos{};
    get_widget_pos(p, &pos);
    *x -= pos.x;
    *y -= pos.y;
  }
}

// Goes on through the window to the root. With that same panel in a window at (100, 50), the
// screen point (140, 110) also becomes (25, 35).
void screen_xy_to_widget(const WIDGET* w, int* x, int* y) {
  if (!x || !y) return;
  for (const WIDGET* p = w; p; p = p->parent) {
    KX_POINT pos{};
    get_widget_pos(p, &pos);
    *x -= pos.x;
    *y -= pos.y;
  }
}

void screen_rect_to_widget(const WIDGET* w, KX_RECT* rect) {
  if (!rect) return;
  // Converting the origin yields the shift itself, for example (-115, -75), which moves the
  // rectangle and keeps its size.
  int dx = 0, dy = 0;
  screen_xy_to_widget(w, &dx, &dy);
  offset_rect(rect, dx, dy);
}

// ---- state ----

int set_widget_visible(WIDGET* w, int flag) {
  if (!is_widget_valid(w)) return 0;
  w->visible = flag;
  return set_widget_view_visible(w->view, flag);
}

int is_widget_visible(const WIDGET* w) {
  if (!w) return 0;
  return w->view ? get_widget_view_visible(w->view) : w->visible;
}

int set_widget_attribute(WIDGET* w, int bits) {
  if (!is_widget_valid(w)) return 0;
  // Only adds bits; none can be cleared here. The layout bits are masked out, so the layout mode
  // stays as it was constructed.
  w->attributes |= bits & ~WIDGET_LAYOUT_MASK;
  return set_widget_view_attribute(w->view, w->attributes);
}

int get_widget_attribute(const WIDGET* w) { return w ? w->attributes : 0; }
int test_widget_attribute(const WIDGET* w, int mask) { return w ? w->attributes & mask : 0; }

int set_widget_color(WIDGET* w, uint32_t color) {
  if (!w) return 1;
  w->color = color;
  return 0;
}

uint32_t get_widget_color(const WIDGET* w) { return w ? w->color : 0; }
int get_widget_type(const WIDGET* w) { return w ? w->type : 0; }

int set_widget_data(WIDGET* w, void* data) {
  if (w) w->user_data = data;
  return 0;
}

void* get_widget_data(const WIDGET* w) { return w ? w->user_data : nullptr; }

int set_widget_render_handler(WIDGET* w, RENDER_HANDLER handler) {
  if (w) w->render_handler = handler;
  return 0;
}

CANVAS* get_widget_canvas(const WIDGET* w) { return w ? w->canvas : nullptr; }

int set_widget_can_drag(WIDGET* w, int flag) {
  if (w) w->can_drag = flag;
  return 0;
}

int is_widget_focus(const WIDGET* w) { return w ? w->focused : 0; }
int is_widget_select(const WIDGET* w) { return w ? w->selected : 0; }

int set_widget_need_event(WIDGET* w, int id) {
  if (!w) return 1;
  void* key = reinterpret_cast<void*>(static_cast<intptr_t>(id));
  void* found = nullptr;
  // An id already in the set counts as success and is not inserted twice.
  if (set_find_node(&w->needed_events, key, &found) == 0 && found == key) return 0;
  return set_insert_node(&w->needed_events, key);
}

int is_widget_need_event(WIDGET* w, int id) {
  if (!w) return 0;
  void* key = reinterpret_cast<void*>(static_cast<intptr_t>(id));
  void* found = nullptr;
  return set_find_node(&w->needed_events, key, &found) == 0 && found == key ? 1 : 0;
}

// The data is copied into the widget, so the caller's struct need not outlive the call.
int set_widget_click_stat(WIDGET* w, CLICK_STAT_CALLBACK callback, const _CLICK_STAT_DATA* data) {
  if (!w || !callback || !data) return 0;
  w->click_callback = callback;
  w->click_data = *data;
  return 0;
}

int set_widget_animation_value(WIDGET* w, uint32_t value) {
  if (!w) return 1;
  w->animation_value = value;
  return 0;
}

int set_widget_animation_to_view(WIDGET* w, WIDGET* target, int mode, float seconds) {
  if (!is_widget_valid(w) || !w->view || seconds <= 0) return 0;
  return animation_to_widget(w->view, target ? target->view : nullptr, mode, seconds);
}

int set_widget_animation(WIDGET* w, int position, float seconds, int back) {
  if (!is_widget_valid(w) || !w->view || seconds <= 0) return 0;
  animation_to_postion(w->view, position, seconds, back);
  return 0;
}

int widget_draw_content(const KX_LOGFONT* font, CANVAS* canvas, const KX_RECT* rect, const char* text, uint32_t color,
                        int alignment) {
  if (!text) return 1;
  // A widget without a font gets a temporary 12-pixel one. Only that one is destroyed below; a
  // font passed in stays the caller's.
  KX_LOGFONT* temporary = font ? nullptr : create_logfont(12, 0, "song");
  const KX_LOGFONT* used = font ? font : temporary;
  TEXTENV* env = used ? create_textenv_ex(used, color, 0xFFFFFFFF, 0, alignment) : nullptr;
  if (env) {
    draw_single_line_text(canvas, env, text, static_cast<int>(std::strlen(text)), rect);
    destroy_textenv(env);
  }
  destroy_logfont(temporary);
  return env ? 0 : 1;
}

int regist_shortcut(WIDGET* w, int key_event_id, int function_keys, int virtual_key, WIDGET* owner, int event_id) {
  if (!w || !w->shortcuts) return 1;
  SHORTCUT* s = create_shortcut(key_event_id, function_keys, virtual_key, owner, event_id);
  if (!s) return 1;
  // Until the manager accepts the shortcut it belongs to this function, which frees it on failure.
  if (add_shortcut_to_manager(w->shortcuts, s) != 0) {
    destroy_shortcut(s);
    return 1;
  }
  return 0;
}

int set_widget_processores(WIDGET*, void*) { return 0; }
int set_widget_fake_focus(WIDGET*, int) { return 0; }
// Touches reach their widget through its view: the core never hit-tests.
int hit_test_widget(WIDGET*, int, int) { return 0; }
WIDGET* get_hit_test_sub_widget(WIDGET*, int, int) { return nullptr; }

// ---- focus, capture, selection ----

int can_widget_get_focus(const WIDGET* w) {
  return w && w->can_focus && is_widget_visible(w) && is_widget_enable(w) ? 1 : 0;
}

// Only asks the window to move the focus; the focused flag and the focus events are set and sent
// in widget_set_focus. A widget that is hidden, disabled or not focusable is ignored, still with
// 0.
int set_widget_focus(WIDGET* w) {
  if (!is_widget_valid(w) || !can_widget_get_focus(w)) return 0;
  WINDOW* window = as_window(w->parent ? nearest_window(w->parent) : w);
  if (window) set_window_focus_widget(window, w);
  return 0;
}

int widget_set_focus(WIDGET* w, int flag) {
  if (!is_widget_valid(w)) return 0;
  w->focused = flag ? 1 : 0;
  send(w, flag ? EVENT_SET_FOCUS : EVENT_KILL_FOCUS);
  return 0;
}

int set_widget_capture(WIDGET* w) {
  // The previous holder is told that it lost the capture before the new one is recorded.
  release_widget_capture();
  return set_capture_widget(get_module_window_manager(), w);
}

int release_widget_capture() {
  WINDOW_MANAGER* m = get_module_window_manager();
  WIDGET* held = get_widget_captured(m);
  if (!held) return 0;
  if (is_widget_valid(held)) {
    send(held, EVENT_CAPTURE_LOST);
    // The handler of the lost event may destroy the holder, so it is checked again before the
    // write.
    if (is_widget_valid(held)) held->pressed_button = 0;
  }
  set_capture_widget(m, nullptr);
  return 0;
}

WIDGET* get_capture_widget() { return get_widget_captured(get_module_window_manager()); }

int select_widget(WIDGET* w, int flag) {
  if (!is_widget_valid(w)) return 0;
  w->selected = flag;
  send(w, EVENT_SELECT, event_value(flag));
  update_widget(w);
  // The flag is passed down the whole subtree, the parent being notified before its children.
  for (WIDGET* c : children_of(w)) select_widget(c, flag);
  return 0;
}

// ---- painting ----

int render_widget(WIDGET* w, KX_RECT* dirty) {
  if (!is_widget_valid(w)) return 1;
  if (w->view) {
    KX_SIZE view{0, 0}, canvas{0, 0};
    get_widget_view_size(w->view, &view);
    get_canvas_size(w->canvas, &canvas);
    const int64_t vw = int64_t(view.x) * get_display_x_scale(), vh = int64_t(view.y) * get_display_y_scale();
    // The shared screen canvas cannot hold this view, so the widget gets its own. A view of 400 by
    // 300 at scale 2 needs 800 by 600, which a canvas 640 wide lacks. If that allocation fails,
    // the old canvas is kept and drawn on.
    if (vw > canvas.x || vh > canvas.y) {
      const KX_SIZE pixels{int32_t(vw), int32_t(vh)};
      if (CANVAS* own = create_custom_canvas(&pixels, 32, CANVAS_ACCESS_READ | CANVAS_ACCESS_WRITE)) {
        destroy_canvas(w->canvas);
        w->canvas = own;
        w->extended_canvas = 1;
      }
    }
  }
  if (!w->canvas || !w->canvas->bitmap) return 1;
  KX_RECT client{};
  get_widget_client_rect(w, &client);
  // The canvas is reused between paints, so the last picture is cleared first. The texture comes
  // next and the handler draws over it.
  fill_canvas(w->canvas, 0, &client);
  bool drew = false;
  if (w->texture) {
    rend_texture_to_canvas(w, w->canvas, w->texture);
    drew = true;
  }
  if (w->render_handler) {
    w->render_handler(w, w->canvas, dirty);
    drew = true;
  }
  return drew ? 0 : 1;
}

int default_widget_render(WIDGET* w, CANVAS* canvas, KX_RECT* dirty) {
  KX_RECT client{};
  if (!dirty) get_widget_client_rect(w, &client);
  return fill_canvas(canvas, 0xFFE7E7E7u, dirty ? dirty : &client);
}

// Goes back to a canvas cut from the screen canvas and drops an extended one. The size is read
// from the client rectangle, so callers change the view's size first.
int init_widget_canvas(WIDGET* w) {
  if (!w) return 1;
  destroy_canvas(w->canvas);
  KX_RECT client{};
  get_widget_client_rect(w, &client);
  w->canvas = cut_canvas(w, client.right, client.bottom);
  w->extended_canvas = 0;
  return 0;
}

int update_widget(WIDGET* w) {
  if (!is_widget_valid(w) || is_canvas_empty(w->canvas)) return 0;
  KX_RECT client{};
  get_widget_client_rect(w, &client);
  return invalidate_widget_view(w->view, &client);
}

// A null rectangle means the whole widget, while an empty one means nothing. Unlike update_widget
// this skips hidden widgets.
int invalidate_widget(WIDGET* w, const KX_RECT* rect) {
  if (!is_widget_valid(w) || !is_widget_visible(w) || is_canvas_empty(w->canvas)) return 0;
  if (!rect) return update_widget(w);
  if (is_rect_empty(rect)) return 0;
  return invalidate_widget_view(w->view, rect);
}

int is_widget_use_extend_canvas(const WIDGET* w) { return w ? w->extended_canvas : 0; }

int widget_unuse_extend_canvas(WIDGET* w) {
  if (!w || !w->extended_canvas) return 0;
  return init_widget_canvas(w);
}

// Drops the native views of a subtree, children first, while the widgets and their canvases stay.
// recovery_widget_view builds the views again.
int free_widget_view(WIDGET* w) {
  if (!is_widget_valid(w)) return 0;
  for (WIDGET* c : children_of(w)) free_widget_view(c);
  // Must come before the view is destroyed, as the content is taken over for edit_rebuild_view.
  if (w->type == WIDGET_TYPE_EDIT) edit_keep_content(w);
  destroy_widget_view(w->view);
  w->view = nullptr;
  return 0;
}

// Works from the parent down, the reverse of free_widget_view, because a child's view is created
// inside its parent's. Views that still exist are left alone, so a repeated call adds only those
// that are gone.
int recovery_widget_view(WIDGET* w, WIDGET* parent) {
  if (!is_widget_valid(w)) return 0;
  if (!w->view && !(w->attributes & WIDGET_ATTR_NO_VIEW)) {
    // There is no view to ask, so the rectangle comes from the stored position and size.
    const KX_RECT rect{w->position.x, w->position.y, w->position.x + w->width, w->position.y + w->height};
    void* parent_view = parent ? parent->view : nullptr;
    if (w->type == WIDGET_TYPE_CONTAINER && (w->attributes & WIDGET_ATTR_CONTAINER))
      w->view = create_container_view(reinterpret_cast<CONTAINER*>(w), parent_view, &rect, w->visible, w->attributes);
    else if (w->type == WIDGET_TYPE_EDIT)
      w->view = edit_rebuild_view(w, parent_view, &rect);
    else
      w->view = create_widget_view(w, parent_view, &rect, w->visible, w->attributes);
  }
  for (WIDGET* c : children_of(w)) recovery_widget_view(c, w);
  return 0;
}

// ---- default handlers ----

int default_widget_lbutton_down(WIDGET* w, int, void* param, int* stop) {
  press(w, static_cast<MOUSE_PARAM*>(param), 1, stop);
  return 1;
}
int default_widget_lbutton_up(WIDGET* w, int, void* param, int*) {
  release(w, static_cast<MOUSE_PARAM*>(param), 1);
  return 1;
}
int default_widget_rbutton_down(WIDGET* w, int, void* param, int* stop) {
  press(w, static_cast<MOUSE_PARAM*>(param), 2, stop);
  return 1;
}
int default_widget_rbutton_up(WIDGET* w, int, void* param, int*) {
  release(w, static_cast<MOUSE_PARAM*>(param), 2);
  return 1;
}
int default_widget_lbutton_dblclk(WIDGET* w, int, void*, int*) {
  double_tap(w, 1);
  return 1;
}
int default_widget_rbutton_dblclk(WIDGET* w, int, void*, int*) {
  double_tap(w, 2);
  return 1;
}

// Turns a press into a drag once the pointer has moved far enough from press_point. A widget that
// cannot be dragged stops the event.
int default_widget_drag(WIDGET* w, int, void* param, int* stop) {
  if (!w->can_drag) {
    *stop = 1;
    return 1;
  }
  w->drag_tracking = 1;
  const auto* p = static_cast<const MOUSE_PARAM*>(param);
  if (!w->dragging && p) {
    const int64_t d = get_module_drag_min_distance();
    const int64_t dx = int64_t(w->press_point.x) - p->x, dy = int64_t(w->press_point.y) - p->y;
    // Squares are compared in 64 bits, which avoids a root and an int overflow. With a minimum of
    // 10, a move of (6, 8) gives 100 and is not yet a drag; (7, 8) gives 113 and is.
    if (dx * dx + dy * dy > d * d) {
      w->dragging = 1;
      // The release that ends the drag must not also click.
      w->click_suppressed = 1;
    }
  }
  return 1;
}

// The release after a long touch yields no click either.
int default_widget_longtouch(WIDGET* w, int, void*, int*) {
  w->click_suppressed = 1;
  return 1;
}

int default_widget_click(WIDGET* w, int, void*, int*) {
  if (w->click_callback) w->click_callback(w, &w->click_data);
  return 1;
}

int default_widget_killfocus(WIDGET* w, int, void*, int*) {
  update_widget(w);
  return 0;
}
int default_widget_setfocus(WIDGET* w, int, void*, int*) {
  update_widget(w);
  return 0;
}

// A nonzero value means the widget came into the visible area and its views are rebuilt; zero
// frees the views of the whole subtree.
int default_widget_visible_area_change(WIDGET* w, int, void* param, int*) {
  if (event_value_of(param))
    recovery_widget_view(w, w->parent);
  else
    free_widget_view(w);
  return 0;
}
