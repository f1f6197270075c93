/*
 * Keeps the z-ordered window list, the stack of modal windows and the registry by which widgets
 * are judged valid, and hands activation from window to window. The manager must be created and
 * then initialised, because the list and registry calls turn back while the mutex is missing. A
 * window lives either in the ordinary list or on the modal stack, and modality moves it between
 * them. Activation runs in a circle with set_window_active, so the active window is recorded or
 * cleared here with care for order. Loops that call out to windows walk a copied list, since those
 * calls may change the real one.
 */
#include "toolkit/window/window_manager.h"

#include <algorithm>
#include <new>
#include <vector>

#include "runtime/common/clock.h"
#include "runtime/common/utility.h"
#include "toolkit/eui/eui_thread.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"

namespace {

// Holds the manager's mutex for a scope, so the early returns below release it too. The caller
// must have checked that the mutex exists.
class Locked {
 public:
  explicit Locked(WINDOW_MANAGER* m) : m_(m) { eui_thread_lock(m_->mutex); }
  ~Locked() { eui_thread_unlock(m_->mutex); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  WINDOW_MANAGER* m_;
};

}  // namespace

// The braces zero the fields, so the mutex stays null until init_window_manager runs, and other
// calls can tell that the manager is not ready. Returns null when memory runs out.
WINDOW_MANAGER* create_window_manager() { return new (std::nothrow) WINDOW_MANAGER{}; }

int init_window_manager(WINDOW_MANAGER* manager) {
  if (!manager) return 1;
  manager->mutex = eui_create_mutex_object();
  if (!manager->mutex) return 1;
  list_init(&manager->windows);
  list_init(&manager->modal_windows);
  manager->internal_id_counter = 0;
  return 0;
}

// Destroys the remaining windows, then empties the records and drops the mutex. A second call
// finds no mutex and returns at once.
int uninit_window_manager(WINDOW_MANAGER* manager) {
  if (!manager || !manager->mutex) return 0;
  for (tagLIST* list : {&manager->windows, &manager->modal_windows}) {
    std::vector<WINDOW*> all;
    for (t_list_node* n = list_begin(list); n != list_end(list); n = n->_nxt_node)
      all.push_back(static_cast<WINDOW*>(n->_data));
    // The copied pointers may outlive their windows, because destroying one can unregister
    // another. The registry is asked first, so a window already gone is not destroyed twice.
    for (WINDOW* w : all)
      if (test_widget_valid(manager, reinterpret_cast<WIDGET*>(w))) destroy_window(w);
  }
  {
    // The inner block releases the lock before the mutex itself is destroyed below.
    Locked g(manager);
    list_clear(&manager->windows);
    list_clear(&manager->modal_windows);
    manager->registered.clear();
    manager->registered_widgets.clear();
    manager->active_window = nullptr;
    manager->capture_widget = nullptr;
  }
  eui_destroy_mutex_object(manager->mutex);
  manager->mutex = nullptr;
  return 0;
}

// Frees the record only. Windows and mutex are dealt with by uninit_window_manager, which has to
// come first.
void destroy_window_manager(WINDOW_MANAGER* manager) { delete manager; }

// Counts up under the lock, so the first id after init is 1. Without a ready manager there is no
// guarded counter, and a random number seeded from the clock is returned instead.
int get_new_internal_id(WINDOW_MANAGER* manager) {
  if (!manager || !manager->mutex) {
    uint32_t now = 0;
    kx_time_ms(&now);
    kx_srand(now);
    return kx_rand();
  }
  Locked g(manager);
  return ++manager->internal_id_counter;
}

// Writes both maps under one lock, so that lookup by id and lookup by pointer agree.
int regist_new_widget(WINDOW_MANAGER* manager, WIDGET* widget) {
  if (!manager || !manager->mutex || !widget) return 1;
  Locked g(manager);
  manager->registered[widget->internal_id] = widget;
  manager->registered_widgets[widget] = widget->internal_id;
  return 0;
}

// Uses the id stored at registration and does not read the widget's record. An unknown widget
// counts as success, so a repeated call does no harm.
int unregist_old_widget(WINDOW_MANAGER* manager, WIDGET* widget) {
  if (!manager || !manager->mutex || !widget) return 1;
  Locked g(manager);
  auto it = manager->registered_widgets.find(widget);
  if (it == manager->registered_widgets.end()) return 0;
  manager->registered.erase(it->second);
  manager->registered_widgets.erase(it);
  return 0;
}

// The pointer serves only as a key and is never followed, which lets callers ask about a widget
// that may already be freed.
int test_widget_valid(WINDOW_MANAGER* manager, const WIDGET* widget) {
  if (!manager || !manager->mutex || !widget) return 0;
  Locked g(manager);
  return manager->registered_widgets.count(widget) ? 1 : 0;
}

int test_widget_valid_by_internal_id(WINDOW_MANAGER* manager, int internal_id) {
  return get_widget_by_internal_id(manager, internal_id) ? 1 : 0;
}

WIDGET* get_widget_by_internal_id(WINDOW_MANAGER* manager, int internal_id) {
  if (!manager || !manager->mutex) return nullptr;
  Locked g(manager);
  auto it = manager->registered.find(internal_id);
  return it == manager->registered.end() ? nullptr : it->second;
}

int set_capture_widget(WINDOW_MANAGER* manager, WIDGET* widget) {
  if (manager) manager->capture_widget = widget;
  return 0;
}

WIDGET* get_widget_captured(WINDOW_MANAGER* manager) { return manager ? manager->capture_widget : nullptr; }

// ---- the window list, activation and modality ----

#include <vector>

#include "toolkit/eui/eui.h"
#include "toolkit/eui/eui_rect.h"
#include "toolkit/event/event.h"
#include "toolkit/window/window.h"

namespace {

WINDOW* window_of(t_list_node* n) { return static_cast<WINDOW*>(n->_data); }

t_list_node* find_node(tagLIST* list, const WINDOW* w) {
  for (t_list_node* n = list_begin(list); n != list_end(list); n = n->_nxt_node)
    if (n->_data == w) return n;
  return nullptr;
}

// Copies the pointers so that a caller can loop while windows are inserted, moved or removed. The
// copy does not keep the windows alive.
std::vector<WINDOW*> snapshot(tagLIST* list) {
  std::vector<WINDOW*> out;
  for (t_list_node* n = list_begin(list); n != list_end(list); n = n->_nxt_node) out.push_back(window_of(n));
  return out;
}

// The validity test must stay ahead of the others, because they read the window's record.
bool can_take_over(WINDOW* w) {
  return w && is_widget_valid(&w->widget) && is_window_enable(w) && is_widget_visible(&w->widget) && w->can_activate;
}

// The nearest window below `at` (towards the front of the list), else above.
WINDOW* next_active(const std::vector<WINDOW*>& list, size_t at, const WINDOW* skip) {
  // With five windows and `at` 2, the order tried is 1, 0, 3, 4. When `at` is 0 this loop does not
  // run.
  for (size_t i = at; i-- > 0;)
    if (list[i] != skip && can_take_over(list[i])) return list[i];
  for (size_t i = at + 1; i < list.size(); ++i)
    if (list[i] != skip && can_take_over(list[i])) return list[i];
  return nullptr;
}

void send_value(WIDGET* target, int id, int value) {
  if (EVENT* e = create_event(target, id, event_value(value), nullptr)) smart_send_event(e);
}

class Hold {
 public:
  explicit Hold(WINDOW_MANAGER* m) : m_(m) { eui_thread_lock(m_->mutex); }
  ~Hold() { eui_thread_unlock(m_->mutex); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  WINDOW_MANAGER* m_;
};

}  // namespace

// Walks down from the top to the first window whose z-order is not higher and inserts just above
// it, so equals stack in order of arrival. With orders 0, 0, 5, a new 0 lands between the second 0
// and the 5.
int insert_window(WINDOW_MANAGER* manager, WINDOW* window) {
  if (!manager || !manager->mutex || !window) return 1;
  Hold g(manager);
  t_list_node* end = list_end(&manager->windows);
  for (t_list_node* n = end->_pre_node; n != end; n = n->_pre_node)
    if (window_of(n)->widget.zorder <= window->widget.zorder)
      return list_insert(&manager->windows, window, n->_nxt_node);
  // Reached when the list is empty or when every window in it has a higher z-order; the new one
  // becomes the bottom.
  return list_insert(&manager->windows, window, list_begin(&manager->windows));
}

// Events go out after the list lock is released: handlers take the
// dispatcher's lock, which a dispatch holds while it asks for validity here.
int remove_window(WINDOW_MANAGER* manager, WINDOW* window) {
  if (!manager || !manager->mutex || !window) return 0;
  std::vector<WINDOW*> list;
  {
    Hold g(manager);
    if (!find_node(&manager->windows, window)) return 0;
    list = snapshot(&manager->windows);
  }
  // The position comes from the copy, which still contains the window after the erase below, so
  // its neighbours can be searched from there.
  const size_t at = size_t(std::find(list.begin(), list.end(), window) - list.begin());
  const bool was_active = manager->active_window == window;
  if (was_active) {
    set_window_active(window, 0);
    // Cleared before a successor is activated, so that set_current_active_window has no old window
    // left to deactivate.
    manager->active_window = nullptr;
  }
  {
    Hold g(manager);
    // Looked up afresh, because the lock was free in between and the deactivation may have changed
    // the list.
    if (t_list_node* n = find_node(&manager->windows, window)) list_erase(&manager->windows, n);
  }
  if (was_active)
    if (WINDOW* next = next_active(list, at, window)) set_window_active(next, 1);
  return 0;
}

// Makes the window active in three steps: the old one is switched off and told, the window is
// moved up the list, and then it is told itself, after the lock is released.
int set_current_active_window(WINDOW_MANAGER* manager, WINDOW* window) {
  if (!manager || !manager->mutex || !window || manager->active_window == window) return 0;
  if (WINDOW* old = manager->active_window) {
    set_window_active(old, 0);
    if (is_widget_valid(&old->widget)) send_value(&old->widget, EVENT_ACTIVATE, 0);
  }
  {
    Hold g(manager);
    t_list_node* node = find_node(&manager->windows, window);
    // A modal window ends here, since make_window_modal took it out of this list.
    if (!node) return 0;
    // Read before the erase, which does away with the node.
    t_list_node* after = node->_nxt_node;
    list_erase(&manager->windows, node);
    t_list_node* before = list_end(&manager->windows);
    // Activation outranks z-order among windows that are not negative: with orders 0 and 5,
    // activating the first leaves 5, 0.
    if (window->widget.zorder >= 0) {
      // Just below the first bottom-pinned window that follows it.
      for (t_list_node* n = after; n != list_end(&manager->windows); n = n->_nxt_node)
        if (window_of(n)->widget.zorder < 0) {
          before = n;
          break;
        }
    }
    list_insert(&manager->windows, window, before);
    manager->active_window = window;
  }
  send_value(&window->widget, EVENT_ACTIVATE, 1);
  return 0;
}

// Passes activation on when the active window gives it up; for another window it does nothing. If
// no window can take over, none is active afterwards.
int set_current_active_not_window(WINDOW_MANAGER* manager, WINDOW* window) {
  if (!manager || !manager->mutex || !window || manager->active_window != window) return 0;
  // Cleared first, so that a nested call for the same window stops at the check above.
  manager->active_window = nullptr;
  const std::vector<WINDOW*> list = snapshot(&manager->windows);
  const auto it = std::find(list.begin(), list.end(), window);
  if (it == list.end()) return 0;
  if (WINDOW* next = next_active(list, size_t(it - list.begin()), window)) set_window_active(next, 1);
  return 0;
}

// Moves the window from the ordinary list to the end of the modal stack and leaves it as the
// enabled one. If C turns modal over A and B, both are disabled; if D follows, only C needs
// disabling.
int make_window_modal(WINDOW_MANAGER* manager, WINDOW* window) {
  if (!manager || !manager->mutex || !window) return 1;
  // Must come before the loop below, which would otherwise disable the new modal window along with
  // the rest.
  remove_window(manager, window);
  set_window_enable(window, 1);
  if (manager->modal_windows._list_size > 0) {
    set_window_enable(window_of(list_end(&manager->modal_windows)->_pre_node), 0);
  } else {
    for (WINDOW* w : snapshot(&manager->windows)) set_window_enable(w, 0);
  }
  list_push(&manager->modal_windows, window);
  return 0;
}

// Undoes make_window_modal, also for a window in the middle of the stack. With C and D stacked,
// releasing D puts it back in the list disabled and enables C; releasing C then enables the whole
// list, D included.
int make_window_unmodal(WINDOW_MANAGER* manager, WINDOW* window) {
  if (!manager || !manager->mutex || !window) return 1;
  t_list_node* node = find_node(&manager->modal_windows, window);
  if (!node) return 0;
  list_erase(&manager->modal_windows, node);
  insert_window(manager, window);
  if (manager->modal_windows._list_size > 0) {
    set_window_enable(window, 0);
    set_window_enable(window_of(list_end(&manager->modal_windows)->_pre_node), 1);
  } else {
    for (WINDOW* w : snapshot(&manager->windows)) set_window_enable(w, 1);
  }
  return 0;
}

int bring_modal_windows_to_front(WINDOW_MANAGER* manager) {
  if (!manager || !manager->mutex) return 0;
  // Goes from oldest to newest, so the newest modal window is raised last.
  for (WINDOW* w : snapshot(&manager->modal_windows)) bring_window_to_front(w);
  return 0;
}

// The newest modal window takes the keyboard whatever is active. Otherwise a tooltip shown by the
// active window comes before that window.
WINDOW* get_keyboard_input_window(WINDOW_MANAGER* manager) {
  if (!manager || !manager->mutex) return nullptr;
  if (manager->modal_windows._list_size > 0) return window_of(list_end(&manager->modal_windows)->_pre_node);
  WINDOW* active = manager->active_window;
  if (!active) return nullptr;
  return active->tooltip ? active->tooltip : active;
}

WIDGET* get_mouse_input_widget(WINDOW_MANAGER* manager, int, int) {
  if (!manager) return nullptr;
  WIDGET* held = manager->capture_widget;
  // A capture inside a disabled window, for instance one behind a modal window, is passed over but
  // not dropped, so it counts again once the window is enabled.
  if (held && is_widget_enable(held) && is_widget_enable(get_owner_window(held))) return held;
  // Otherwise only a hit test could choose, and the core never finds a hit:
  // touches arrive at their widget through its view.
  return nullptr;
}

// Repaints what lies beneath the window, owners first and then the list from the top down. `r` is
// the screen area still uncovered, and work stops once it is empty.
int update_under_window(WINDOW_MANAGER* manager, WINDOW* window) {
  if (!manager || !manager->mutex || !window) return 0;
  KX_RECT r{};
  get_widget_rect(&window->widget, &r);
  // Part of `target` under r repainted, and r less the target.
  auto repaint = [&](WINDOW* target) {
    KX_RECT tr{}, part{};
    get_widget_rect(&target->widget, &tr);
    if (intersect_rect(&part, &r, &tr) != 0 || is_rect_empty(&part)) return;
    // Invalidation takes widget coordinates, so the shared part is converted before it is clipped
    // to the client area.
    screen_rect_to_widget(&target->widget, &part);
    KX_RECT client{};
    get_widget_client_rect(&target->widget, &client);
    if (intersect_rect(&part, &part, &client) == 0) invalidate_widget(&target->widget, &part);
    subtract_rect(&r, &r, &tr);
  };
  if (is_rect_empty(&r)) return 0;
  WINDOW* top = window;
  for (WINDOW* o = window->owner; o && !is_rect_empty(&r); o = o->owner) {
    repaint(o);
    top = o;
  }
  if (is_rect_empty(&r)) return 0;
  // With an owner window at the end of the chain, the walk skips down to that owner, which is
  // already repainted, and starts with the next one below. Otherwise it starts at the top of the
  // list.
  bool passed = top->widget.type != WIDGET_TYPE_WINDOW || top == window;
  const std::vector<WINDOW*> list = snapshot(&manager->windows);
  for (size_t i = list.size(); i-- > 0 && !is_rect_empty(&r);) {
    if (!passed) {
      passed = list[i] == top;
      continue;
    }
    if (list[i] != window && is_widget_valid(&list[i]->widget)) repaint(list[i]);
  }
  return 0;
}

int forget_window(WINDOW_MANAGER* manager, WINDOW* window) {
  if (!manager || !manager->mutex || !window) return 0;
  remove_window(manager, window);
  {
    Hold g(manager);
    // Erased directly, because make_window_unmodal would put the dying window back into the
    // ordinary list.
    if (t_list_node* n = find_node(&manager->modal_windows, window)) list_erase(&manager->modal_windows, n);
    // Needed for a modal window: remove_window returns early when the window is not in the
    // ordinary list and leaves this pointer alone.
    if (manager->active_window == window) manager->active_window = nullptr;
  }
  // Both links are cut only if they still point back here, so an owner that has since taken
  // another tooltip keeps it.
  if (window->owner && window->owner->tooltip == window) window->owner->tooltip = nullptr;
  if (window->tooltip && window->tooltip->owner == window) window->tooltip->owner = nullptr;
  return 0;
}
