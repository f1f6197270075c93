/*
 * Runs a window's life from creation through showing, activation and closing to destruction, and
 * moves keyboard focus among its widgets. make_window registers the window and its handlers, then
 * shows it; later showing and hiding go through show_window_ex, which settles activation and sends
 * EVENT_SHOW. Closing hides the window and undoes its tooltip or modal state, and destruction
 * closes first if that has not happened. Handlers run by events may destroy the window, so
 * validity is tested again after steps that send them. The video functions forward to the platform
 * view.
 */
#include "toolkit/window/window.h"

#include <algorithm>
#include <vector>

#include "runtime/common/mempool.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/eui/eui.h"
#include "toolkit/eui/eui_rect.h"
#include "toolkit/eui/eui_thread.h"
#include "toolkit/event/event.h"
#include "toolkit/graphic/zeroed.h"
#include "toolkit/ios_interface/video_view.h"
#include "toolkit/ios_interface/widget_view.h"
#include "toolkit/widget/menu.h"
#include "toolkit/window/window_manager.h"

namespace {

// An event that cannot be created is dropped silently; the caller gets no sign of it.
void send_value(WIDGET* target, int id, int value) {
  if (EVENT* e = create_event(target, id, event_value(value), nullptr)) smart_send_event(e);
}

// Copies the child pointers in list order, highest z-order first, so that callers can step both
// ways with plain iterators. Later changes to the list do not show in the copy.
std::vector<WIDGET*> children_of(WIDGET* w) {
  std::vector<WIDGET*> out;
  for (t_list_node* n = list_begin(&w->children); n != list_end(&w->children); n = n->_nxt_node)
    out.push_back(static_cast<WIDGET*>(n->_data));
  return out;
}

bool valid(WINDOW* w) { return w && is_widget_valid(&w->widget); }

}  // namespace

// The cast relies on the widget record standing at the start of WINDOW. A button has the same type
// value but no WINDOW around it, so casting by type would read past its record.
WINDOW* as_window(WIDGET* widget) {
  return widget && widget->real_window ? reinterpret_cast<WINDOW*>(widget) : nullptr;
}

namespace {

// Carries the video arguments into make_window. The rectangles are borrowed, and a null video_rect
// leaves the window's own copy zeroed.
struct VideoSpec {
  const KX_RECT* video_rect;
  const KX_RECT* video_src_rect;
  int own_buffer;
};

// A plain window, or with video a video window: its view is the video view,
// made here in place of the core's, and it can always be activated.
WINDOW* make_window(int id, const KX_RECT* rect, int visible, int flags, const VideoSpec* video) {
  if (!rect) return nullptr;
  WINDOW* w = graphic_alloc_zeroed<WINDOW>();
  if (!w) return nullptr;
  w->owner_thread = eui_get_thread_id();
  w->widget.real_window = 1;
  if (video) {
    w->own_buffer = video->own_buffer;
    flags |= WINDOW_FLAG_NO_VIEW;
  }
  construct_widget(&w->widget, id, nullptr, rect, visible, flags, WIDGET_TYPE_WINDOW);
  final_init_widget(&w->widget, nullptr, rect, visible, flags);
  if (video) {
    w->widget.view = create_video_widget_view(&w->widget, nullptr, rect, visible, flags);
    if (!w->widget.view) {
      w->closed = 1;
      destroy_widget(&w->widget);
      return nullptr;
    }
  }
  if (flags & WINDOW_FLAG_BOTTOM) w->widget.zorder = WINDOW_BOTTOM_ZORDER;
  // A plain window with WINDOW_FLAG_NO_ACTIVATE gets 0; the same flag on a video window still
  // gives 1.
  w->can_activate = (flags & WINDOW_FLAG_NO_ACTIVATE) && !video ? 0 : 1;
  // A nonzero result from post_event means the event was not taken, so it has to be freed here.
  if (EVENT* created = create_event(&w->widget, EVENT_CREATE, nullptr, nullptr); created && post_event(created) != 0)
    destroy_event(created);
  if (video) {
    if (video->video_rect) w->video_rect = *video->video_rect;
    set_video_rect(w->widget.view, video->video_rect, video->video_src_rect, w->own_buffer);
  }
  // window_on_paint fills the canvas without testing it, so a window lacking one is given up here,
  // before the manager learns of it.
  if (!w->widget.canvas) {
    w->closed = 1;  // never shown: nothing to hide
    destroy_widget(&w->widget);
    return nullptr;
  }
  insert_window(get_module_window_manager(), w);
  // Connected before show_window_ex below, so the first activation already finds its handler.
  connect_event(&w->widget, EVENT_PAINT, nullptr, window_on_paint, 1);
  connect_event(&w->widget, EVENT_ACTIVATE, nullptr, window_on_active, 1);
  connect_event(&w->widget, EVENT_TAB_NAVIGATE, nullptr, window_on_tabnavigate, 1);
  connect_event(&w->widget, EVENT_BACK_TAB_NAVIGATE, nullptr, window_on_stabnavigate, 1);
  // Both key events get the same five shortcuts, so a combination works whichever of the two it
  // arrives as. Function key values 2 and 1 both step backward.
  for (int key_event : {EVENT_KEY_DOWN, EVENT_KEY_OTHER}) {
    regist_shortcut(&w->widget, key_event, 8, 115, &w->widget, EVENT_CLOSE);
    regist_shortcut(&w->widget, key_event, 4, 115, &w->widget, EVENT_CLOSE);
    regist_shortcut(&w->widget, key_event, 0, 9, &w->widget, EVENT_TAB_NAVIGATE);
    regist_shortcut(&w->widget, key_event, 2, 9, &w->widget, EVENT_BACK_TAB_NAVIGATE);
    regist_shortcut(&w->widget, key_event, 1, 9, &w->widget, EVENT_BACK_TAB_NAVIGATE);
  }
  w->widget.render_handler = default_widget_render;
  // Called for visible 0 too: the window then takes the hiding path and gets EVENT_SHOW with 0,
  // while closed stays 0.
  show_window_ex(w, visible, 1);
  return w;
}

}  // namespace

WINDOW* create_window(int id, const KX_RECT* rect, int visible, int flags) {
  return make_window(id, rect, visible, flags, nullptr);
}

WINDOW* create_video_window(int id, const KX_RECT* rect, const KX_RECT* video_rect, const KX_RECT* video_src_rect,
                            int visible, int flags, int own_buffer) {
  const VideoSpec video{video_rect, video_src_rect, own_buffer};
  return make_window(id, rect, visible, flags, &video);
}

// Closes a still open window without sending EVENT_CLOSE, then unlinks it, drops its menu and
// tooltip, and frees the widget tree last. remove_window has to follow the closing, because
// closing an owned window inserts it into the manager again.
int destroy_window(WINDOW* window) {
  if (!valid(window)) return 0;
  if (!window->closed) close_window_ex(window, 0);
  if (!valid(window)) return 0;
  remove_window(get_module_window_manager(), window);
  if (auto* menu = static_cast<MENU_TREE*>(window->menu)) {
    // Cleared first, so nothing reached from destroy_menu_tree can find the menu through the
    // window.
    window->menu = nullptr;
    destroy_menu_tree(menu);
  }
  // Closing clears window->tooltip, so only this local copy still leads to the tooltip. A handler
  // of its EVENT_CLOSE may already have destroyed it, hence the test before destroying.
  if (WINDOW* tip = window->tooltip) {
    close_window_ex(tip, 1);
    if (valid(tip)) destroy_window(tip);
  }
  if (valid(window)) destroy_widget(&window->widget);
  return 0;
}

int close_window_tooltip(WINDOW* window) {
  if (!valid(window) || !window->tooltip) return 0;
  return close_window_ex(window->tooltip, 1);
}

// Hides the window, detaches it from its owner or from modal state, and only then sends
// EVENT_CLOSE if notify is set, so a handler that destroys the window finds it fully detached.
// Returns the result of sending, 1 when the event cannot be created, and 0 otherwise.
int close_window_ex(WINDOW* window, int notify) {
  if (!valid(window)) return 0;
  // Set before any event goes out: a handler that calls destroy_window then does not start a
  // second close.
  window->closed = 1;
  close_window_tooltip(window);
  show_window_ex(window, 0, 1);
  if (!valid(window)) return 0;
  if (WINDOW* owner = window->owner) {
    // The owner may point at a different tooltip by now; that link must survive.
    if (owner->tooltip == window) owner->tooltip = nullptr;
    // Restored only after the hiding above. While the type is still WIDGET_TYPE_TOOLTIP,
    // show_window_ex leaves activation alone; as a plain window it would call
    // set_current_active_not_window.
    window->widget.type = WIDGET_TYPE_WINDOW;
    window->owner = nullptr;
    insert_window(get_module_window_manager(), window);
  } else if (window->modal) {
    make_window_unmodal(get_module_window_manager(), window);
    window->modal = 0;
  }
  set_widget_view_visible(window->widget.view, 0);
  if (!notify) return 0;
  EVENT* close = create_event(&window->widget, EVENT_CLOSE, nullptr, nullptr);
  return close ? smart_send_event(close) : 1;
}

int close_window(WINDOW* window) { return close_window_ex(window, 1); }

int show_window(WINDOW* window, int show) {
  show_window_ex(window, show, 1);
  return 0;
}

// Showing takes one of three paths: a plain window goes through set_window_active, an owned or
// modal one is raised and marked active here, and a tooltip is only raised. The activate argument
// matters only on the second path.
int show_window_ex(WINDOW* window, int show, int activate) {
  if (!valid(window)) return 0;
  WIDGET* self = &window->widget;
  set_widget_visible(self, show);
  // Showing reopens a closed window, so a later destroy_window closes it again.
  if (show) window->closed = 0;
  WINDOW_MANAGER* manager = get_module_window_manager();
  if (!show && get_module_use_entity_window()) update_under_window(manager, window);
  bool skip_hiding_steps = false;
  if (self->type == WIDGET_TYPE_WINDOW) {
    if (show && (window->owner || window->modal)) {
      bring_window_to_front(window);
      if (activate) {
        window->active = 1;
        // The value 0 makes the owner's window_on_active hide its menu, close its tooltip and
        // release a capture held inside it.
        if (window->owner) send_value(&window->owner->widget, EVENT_ACTIVATE, 0);
      }
    } else if (show) {
      set_window_active(window, 1);
      skip_hiding_steps = true;
    } else {
      window->active = 0;
      set_current_active_not_window(manager, window);
    }
  } else if (self->type == WIDGET_TYPE_TOOLTIP && show) {
    bring_window_to_front(window);
  }
  if (!show && !skip_hiding_steps && valid(window) && window->tooltip) {
    release_widget_capture();
    close_window_tooltip(window);
  }
  if (!valid(window)) return 0;
  // Sent before the platform view changes. A handler may destroy the window, so self->view is read
  // only after another validity test.
  send_value(self, EVENT_SHOW, show ? 1 : 0);
  if (valid(window)) set_widget_view_visible(self->view, show);
  return 0;
}

// The second argument is ignored.
int show_modal_window(WINDOW* window, int) { return show_modal_window_ex(window); }

int show_modal_window_ex(WINDOW* window) {
  if (!valid(window)) return 0;
  make_window_modal(get_module_window_manager(), window);
  // Must be set before showing, since show_window_ex tests it to raise the window instead of
  // calling set_window_active. close_window_ex clears it.
  window->modal = 1;
  return show_window(window, 1);
}

// Attaches tooltip to owner and shows it; returns 1 if either is invalid or the owner is hidden.
// An owner has one tooltip at a time, so a different earlier one is closed with EVENT_CLOSE.
int show_tooltip_window(WINDOW* tooltip, WINDOW* owner) {
  if (!valid(tooltip) || !valid(owner)) return 1;
  if (!is_widget_visible(&owner->widget)) return 1;
  // Already attached: a repaint is enough, with no new show or events.
  if (owner->tooltip == tooltip) {
    update_widget(&tooltip->widget);
    return 0;
  }
  if (owner->tooltip) close_window_ex(owner->tooltip, 1);
  // Type and owner are set before showing so that show_window_ex only raises the tooltip and the
  // owner stays active. The tooltip also leaves the manager's windows until close_window_ex
  // inserts it again.
  tooltip->widget.type = WIDGET_TYPE_TOOLTIP;
  tooltip->owner = owner;
  owner->tooltip = tooltip;
  tooltip->closed = 0;
  remove_window(get_module_window_manager(), tooltip);
  show_window_ex(tooltip, 1, 1);
  return 0;
}

// A window with can_activate 0 ignores deactivation as well as activation. An owned window gets
// the flag and the event but does not become the manager's current active window.
int set_window_active(WINDOW* window, int active) {
  if (!_module || !valid(window) || !window->can_activate) return 0;
  window->active = active;
  if (active && !window->owner) set_current_active_window(get_module_window_manager(), window);
  if (!valid(window)) return 0;
  send_value(&window->widget, EVENT_ACTIVATE, active);
  if (active && valid(window)) set_window_view_active(window->widget.view, get_module_custom_data());
  return 0;
}

// The old widget loses focus before the new one gains it, and focus_widget already names the new
// one when that happens. A null widget just clears the focus; passing the current one takes focus
// away and gives it back.
int set_window_focus_widget(WINDOW* window, WIDGET* widget) {
  if (!valid(window)) return 0;
  WIDGET* old = window->focus_widget;
  if (old && is_widget_valid(old)) widget_set_focus(old, 0);
  window->focus_widget = widget;
  if (widget) widget_set_focus(widget, 1);
  return 0;
}

int set_window_enable(WINDOW* window, int enable) {
  return window ? set_widget_view_enable(window->widget.view, enable) : 0;
}

int is_window_enable(WINDOW* window) { return window ? is_widget_enable(&window->widget) : 0; }

int hide_window_menu(WINDOW* window) {
  // Nothing on this system stores a menu, but a caller may.
  if (!valid(window) || !window->menu) return 0;
  menu_hide_body(static_cast<MENU_TREE*>(window->menu));
  // Cleared before the event, so handlers of EVENT_MENU_HIDDEN see a window without a menu.
  window->menu = nullptr;
  if (EVENT* e = create_event(&window->widget, EVENT_MENU_HIDDEN, nullptr, nullptr)) send_event(e);
  return 0;
}

int bring_window_to_front(WINDOW* window) {
  if (!window) return 0;
  return bring_window_view_to_front(window->widget.view, get_module_custom_data());
}

int set_window_layered(WINDOW* window, int, int layered) {
  if (!valid(window)) return 0;
  set_window_view_layered(window->widget.view, layered);
  window->layered = layered;
  return 0;
}

int invalidate_window(WINDOW* window, const KX_RECT* rect) {
  if (!valid(window)) return 0;
  KX_RECT client{};
  get_widget_client_rect(&window->widget, &client);
  // A nonzero result means rect lies outside the client area, so nothing needs repainting. A null
  // rect invalidates the whole client area.
  if (rect && intersect_rect(&client, &client, rect) != 0) return 0;
  return invalidate_widget_view(window->widget.view, &client);
}

WIDGET* get_window_focus_widget(const WINDOW* w) { return w ? w->focus_widget : nullptr; }
WINDOW* get_window_tooltip(const WINDOW* w) { return w ? w->tooltip : nullptr; }
WINDOW* get_window_owner(const WINDOW* w) { return w ? w->owner : nullptr; }
pthread_t get_window_thread_id(const WINDOW* w) { return w ? w->owner_thread : pthread_t{}; }
int can_window_active(const WINDOW* w) { return w ? w->can_activate : 0; }

// Moves focus one step through the widget tree. Take a window with children A and B, where A holds
// A1 and A2. Forward with descend set, A leads to A1, A1 to A2, A2 climbs to A and on to B, and B
// wraps to A. Backward, A1 has no earlier sibling, so the walk climbs to A and wraps to B. Without
// a starting widget it begins at the first child, or the last when backward.
int tab_navigate_window(WINDOW* window, WIDGET* from, int backward, int descend) {
  if (!valid(window)) return 0;
  WIDGET* self = &window->widget;
  const std::vector<WIDGET*> top = children_of(self);
  if (top.empty()) return 0;
  if (!from) return set_widget_focus(backward ? top.back() : top.front());
  for (;;) {
    if (descend && from->children._list_size > 0) {
      const std::vector<WIDGET*> kids = children_of(from);
      return set_widget_focus(kids.front());
    }
    WIDGET* p = from->parent;
    if (!p) return 0;
    // An only child of an ordinary widget has no sibling to move to, so the search is skipped and
    // the walk climbs. Directly under the window it still runs, for the wrap-around.
    if (p->children._list_size > 1 || p->real_window) {
      const std::vector<WIDGET*> siblings = children_of(p);
      auto it = std::find(siblings.begin(), siblings.end(), from);
      if (it == siblings.end()) return set_widget_focus(backward ? top.back() : top.front());
      if (!backward && it + 1 != siblings.end()) return set_widget_focus(*(it + 1));
      if (backward && it != siblings.begin()) return set_widget_focus(*(it - 1));
      if (p->real_window) return set_widget_focus(backward ? siblings.back() : siblings.front());
    }
    from = p;
    // Without this, climbing from A2 to A would enter A again and return to A1 instead of reaching
    // B.
    descend = 0;
  }
}

int window_on_paint(WIDGET* w, int, void* param, int*) {
  if (!is_widget_visible(w) || !param) return 0;
  KX_RECT client{};
  get_widget_client_rect(w, &client);
  // The fill covers the whole client area and must precede render_widget, or it would paint over
  // the widgets. The dirty rectangle only limits what is passed on to rendering.
  fill_canvas(w->canvas, 0xFFFFFFFFu, &client);
  render_widget(w, static_cast<KX_RECT*>(param));
  return 0;
}

int window_on_active(WIDGET* w, int, void* param, int*) {
  WINDOW* window = as_window(w);
  // Only deactivation, value 0, has work to do here.
  if (!window || event_value_of(param) != 0) return 0;
  hide_window_menu(window);
  close_window_tooltip(window);
  // A capture held by a widget of another window is left in place.
  if (WIDGET* held = get_capture_widget(); held && get_owner_window(held) == w) release_widget_capture();
  return 0;
}

int window_on_tabnavigate(WIDGET* w, int, void*, int*) {
  WINDOW* window = as_window(w);
  if (window) tab_navigate_window(window, window->focus_widget, 0, 1);
  return 0;
}

int window_on_stabnavigate(WIDGET* w, int, void*, int*) {
  WINDOW* window = as_window(w);
  if (window) tab_navigate_window(window, window->focus_widget, 1, 1);
  return 0;
}

int set_window_visible(WINDOW* window, int flag) { return window ? set_widget_visible(&window->widget, flag) : 0; }
int get_window_rect(const WINDOW* window, KX_RECT* rect) { return window ? get_widget_rect(&window->widget, rect) : 0; }

int set_window_zorder(WINDOW* window, int zorder) {
  if (!window || window->widget.zorder == zorder) return 0;
  return set_widget_zorder(&window->widget, zorder);
}

int get_window_zorder(const WINDOW* window) { return window ? window->widget.zorder : 0; }

int set_window_render_handler(WINDOW* window, RENDER_HANDLER handler) {
  return window ? set_widget_render_handler(&window->widget, handler) : 0;
}

void* get_window_menu(const WINDOW* window) { return window ? window->menu : nullptr; }

// Reuses the stored own_buffer, so callers change only the rectangles.
int set_window_video_rect(WINDOW* window, const KX_RECT* video_rect, const KX_RECT* video_src_rect) {
  return window ? set_video_rect(window->widget.view, video_rect, video_src_rect, window->own_buffer) : 0;
}

int set_window_video_logo(WINDOW* window, const KX_RECT* logo_rect, const uint8_t* logo_buffer,
                          const KX_SIZE* logo_size) {
  return window ? set_video_logo(window->widget.view, logo_rect, logo_buffer, logo_size) : 0;
}

int window_video_render(WINDOW* window, const uint8_t* buffer, size_t length) {
  return window ? render_video(window->widget.view, buffer, length) : 0;
}

int set_window_video_size_mode(WINDOW* window, int mode) {
  return window ? set_video_size_mode(window->widget.view, mode) : 0;
}

// A null window also gives 0, so that value alone does not prove a mode was read.
int get_window_video_size_mode(WINDOW* window) { return window ? get_video_size_mode(window->widget.view) : 0; }

int refresh_window_video(WINDOW* window) { return window ? refresh_video(window->widget.view) : 0; }
