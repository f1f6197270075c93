/*
 * Maps key combinations to events for widgets. A manager owns a list of shortcuts, each with a key
 * event, function keys, a virtual key, and the owner and event id to deliver. A key press is
 * compared with the list, and the first match rewrites the caller's event in place. Owner widgets
 * are only referred to and are not freed here.
 */
#include "toolkit/shortcut/shortcut.h"

#include "runtime/common/mempool.h"
#include "toolkit/event/event.h"
#include "toolkit/graphic/zeroed.h"
#include "toolkit/widget/widget.h"

SHORTCUT* create_shortcut(int key_event_id, int function_keys, int virtual_key, WIDGET* owner, int event_id) {
  SHORTCUT* s = graphic_alloc_zeroed<SHORTCUT>();
  if (s) *s = {key_event_id, function_keys, virtual_key, owner, event_id};
  return s;
}

void destroy_shortcut(SHORTCUT* shortcut) { kx_free(shortcut); }
int get_shortcut_key_event_id(const SHORTCUT* s) { return s ? s->key_event_id : 0; }
int get_shortcut_function_key(const SHORTCUT* s) { return s ? s->function_keys : 0; }
int get_shortcut_virtual_key(const SHORTCUT* s) { return s ? s->virtual_key : 0; }

// All three values must be equal; extra function keys held down prevent a match.
int test_shortcut(const SHORTCUT* s, int key_event_id, int function_keys, int virtual_key) {
  return s && s->key_event_id == key_event_id && s->function_keys == function_keys && s->virtual_key == virtual_key
             ? 1
             : 0;
}

SHORTCUT_MANAGER* create_shortcut_manager() {
  SHORTCUT_MANAGER* m = graphic_alloc_zeroed<SHORTCUT_MANAGER>();
  if (m) list_init(&m->shortcuts);
  return m;
}

void destroy_shortcut_manager(SHORTCUT_MANAGER* manager) {
  if (!manager) return;
  // Frees the shortcuts while the nodes still lead to them; the nodes go afterwards.
  for (t_list_node* n = list_begin(&manager->shortcuts); n != list_end(&manager->shortcuts); n = n->_nxt_node)
    destroy_shortcut(static_cast<SHORTCUT*>(n->_data));
  list_clear(&manager->shortcuts);
  kx_free(manager);
}

// Keeps one shortcut per combination by destroying an equal one first. On success the manager owns
// the new one.
int add_shortcut_to_manager(SHORTCUT_MANAGER* manager, SHORTCUT* shortcut) {
  if (!manager || !shortcut) return 1;
  for (t_list_node* n = list_begin(&manager->shortcuts); n != list_end(&manager->shortcuts); n = n->_nxt_node) {
    auto* old = static_cast<SHORTCUT*>(n->_data);
    if (test_shortcut(old, shortcut->key_event_id, shortcut->function_keys, shortcut->virtual_key)) {
      list_erase(&manager->shortcuts, n);
      destroy_shortcut(old);
      // The erased node must not be used to step on, and there is at most one equal entry.
      break;
    }
  }
  return list_push(&manager->shortcuts, shortcut) == 0 ? 0 : 1;
}

int shortcut_event(const SHORTCUT* shortcut, EVENT* event) {
  if (!shortcut || !event) return 1;
  event->id = shortcut->event_id;
  event->target = shortcut->owner;
  event->target_internal_id = get_widget_internal_id(shortcut->owner);
  if (get_event_type_of_id(shortcut->event_id) == EVENT_TYPE_MOUSE) {
    // A mouse event needs mouse parameters, so the key event's own are released and replaced,
    // together with the matching destructor.
    destroy_param_of_event(event);
    event->param = create_mouse_event_param(0, 0, 0);
    event->destructor = event->param ? destroy_mouse_param : nullptr;
  }
  return 0;
}

int process_shortcut(SHORTCUT_MANAGER* manager, int key_event_id, int function_keys, int virtual_key, EVENT* event) {
  if (!manager) return 1;
  for (t_list_node* n = list_begin(&manager->shortcuts); n != list_end(&manager->shortcuts); n = n->_nxt_node) {
    auto* s = static_cast<SHORTCUT*>(n->_data);
    if (test_shortcut(s, key_event_id, function_keys, virtual_key)) {
      shortcut_event(s, event);
      return 0;
    }
  }
  return 1;
}

int process_widget_shortcut(WIDGET* widget, int key_event_id, int function_keys, int virtual_key, EVENT* event) {
  // Tries the widget before its parents, so the nearest match wins.
  for (WIDGET* w = widget; w && w->shortcuts; w = w->parent)
    if (process_shortcut(w->shortcuts, key_event_id, function_keys, virtual_key, event) == 0) break;
  return 1;
}
