/*
 * Turns the platform's typed records into events and runs each through targeting, translation and
 * dispatch on the calling thread. The typed entries fill a stack record and pass it, with its size
 * tag and kind, to one converter, which hands the event to the processing loop. There a mouse
 * event climbs from its target through the parents, and a handler can ask for a follow-up event,
 * which the loop handles next.
 */
#include "toolkit/event/os_event.h"

#include "toolkit/eui/eui.h"
#include "toolkit/event/event.h"
#include "toolkit/ios_interface/delegate_calls.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window_manager.h"

namespace {

bool is_mouse_kind(int kind) { return (kind >= EVENT_MOUSE_MOVE && kind <= EVENT_RBUTTON_DBLCLK) || kind == EVENT_DRAG; }

// Checks the id without reading through the pointer, since a handler may have destroyed the
// widget; this is why retarget keeps both fields in step.
bool target_valid(const EVENT* e) { return e->target && is_widget_internal_id_valid(e->target_internal_id); }

void retarget(EVENT* e, WIDGET* w) {
  e->target = w;
  e->target_internal_id = w ? w->internal_id : 0;
}

// Targets an event that came without one: keys to the keyboard input
// window, mouse events to the widget under the point.
void find_target(EVENT* e) {
  WINDOW_MANAGER* manager = get_module_window_manager();
  if (e->target || !manager) return;
  const int type = get_event_type(e);
  if (type == EVENT_TYPE_KEY) {
    retarget(e, reinterpret_cast<WIDGET*>(get_keyboard_input_window(manager)));
  } else if (type == EVENT_TYPE_MOUSE && e->id != EVENT_LCLICK && e->id != EVENT_RCLICK) {
    auto* p = static_cast<MOUSE_PARAM*>(e->param);
    if (!p) return;
    WIDGET* w = get_mouse_input_widget(manager, p->x, p->y);
    // With no widget under the point, or a disabled owner window, the target stays null; route
    // then dispatches nothing and just disposes of the event.
    if (!w || !is_widget_enable(get_owner_window(w))) return;
    screen_xy_to_widget(w, &p->x, &p->y);
    retarget(e, w);
  }
}

void move_up(EVENT* e, MOUSE_PARAM* p, WIDGET* to) {
  // Shifts the point from the target's coordinates to its parent's, so it must run before the
  // target changes: (3, 4) in a widget placed at (10, 20) becomes (13, 24).
  p->x += e->target->position.x;
  p->y += e->target->position.y;
  retarget(e, to);
}

// Steps 2 to 4 for one event; answers the follow-up clone, if one was made.
EVENT* route(EVENT* e, EVENT_DISPATCHER* dispatcher, EVENT_TRANSLATOR* translator) {
  find_target(e);
  EVENT* follow_up = nullptr;
  bool translate = true;
  for (;;) {
    if (translate) translate_event(translator, e);
    translate = false;
    if (!target_valid(e)) break;
    dispatch_event(dispatcher, e);
    if (!target_valid(e)) break;
    if (get_event_type(e) != EVENT_TYPE_MOUSE) break;
    auto* p = static_cast<MOUSE_PARAM*>(e->param);
    if (!p) break;
    if (p->follow_up) {
      if (follow_up) destroy_event(follow_up);
      // Cloned before the climb goes on, so it keeps the target and coordinates of the widget that
      // asked. A later request from an ancestor replaces this one, and clearing the field stops
      // the next level from cloning again.
      follow_up = clone_mouse_event(e);
      if (follow_up) follow_up->id = p->follow_up;
      p->follow_up = 0;
    }
    WIDGET* parent = get_parent_widget(e->target);
    // Non-zero means not taken: the parent gets the event whichever ids it asked for.
    if (e->result != 0) {
      if (!parent) break;
      move_up(e, p, parent);
      continue;
    }
    // Taken: only ancestors that asked for this id see it from now on.
    while (parent && !is_widget_need_event(parent, e->id)) {
      move_up(e, p, parent);
      parent = get_parent_widget(e->target);
    }
    if (!parent) break;
    move_up(e, p, parent);
  }
  if (get_event_manual_destroy(e))
    set_event_finish(e);  // the sender is waiting for it
  else
    destroy_event(e);
  return follow_up;
}

}  // namespace

int process_standard_event(EVENT* e) {
  if (!e) return 1;
  EVENT_DISPATCHER* dispatcher = get_module_event_dispatcher();
  EVENT_TRANSLATOR* translator = get_module_event_translator();
  if (!_module || !dispatcher || !translator) return 1;
  while (e) {
    if (get_event_type(e) == EVENT_TYPE_QUIT) {
      if (get_event_manual_destroy(e))
        set_event_finish(e);
      else
        destroy_event(e);
      const auto exit = eui_delegate_calls().exit;
      return exit ? exit(get_module_custom_data()) : 0;
    }
    // A follow-up that still has its target skips the search but is translated anew; the loop ends
    // once a pass yields none.
    e = route(e, dispatcher, translator);
  }
  return 0;
}

int process_os_event(void* data, int size, int kind) {
  if (!data || size < 1) return 1;
  EVENT* e = nullptr;
  // Tested before the kinds, because a queued paint arrives with its own id as the kind and would
  // otherwise fail the record size check below.
  if (size == OS_RECORD_EVENT) {
    e = static_cast<EVENT*>(data);
  } else if (kind == EVENT_PAINT) {
    if (size != OS_RECORD_PAINT) return 1;
    auto* r = static_cast<OS_PAINT_RECORD*>(data);
    e = create_paint_event(r->widget, &r->dirty);
  } else if (kind == EVENT_QUIT) {
    e = create_event(nullptr, EVENT_QUIT, nullptr, nullptr);
  } else if (event_has_key_record(kind)) {
    if (size != OS_RECORD_KEY) return 1;
    auto* r = static_cast<OS_KEY_RECORD*>(data);
    e = create_keyboard_event(r->widget, r->event_id, r->virtual_key, r->function_keys);
  } else if (kind == EVENT_TIMER) {
    if (size != OS_RECORD_TIMER) return 1;
    auto* r = static_cast<OS_TIMER_RECORD*>(data);
    e = create_event(r->widget, EVENT_TIMER, event_value(r->timer_id), nullptr);
  } else if (is_mouse_kind(kind)) {
    if (size != OS_RECORD_MOUSE) return 1;
    auto* r = static_cast<OS_MOUSE_RECORD*>(data);
    e = create_mouse_event(r->widget, r->event_id, r->flags, r->x, r->y);
  } else {
    e = static_cast<EVENT*>(data);
  }
  if (!e) return 1;
  return process_standard_event(e);
}

int process_os_timer(WIDGET* widget, int timer_id) {
  OS_TIMER_RECORD r{widget, timer_id};
  return process_os_event(&r, OS_RECORD_TIMER, EVENT_TIMER);
}

int process_os_key(WIDGET* widget, int event_id, int virtual_key, int function_keys) {
  OS_KEY_RECORD r{widget, event_id, virtual_key, function_keys};
  return process_os_event(&r, OS_RECORD_KEY, event_id);
}

int process_os_paint(WIDGET* widget, const KX_RECT& dirty) {
  OS_PAINT_RECORD r{widget, dirty};
  return process_os_event(&r, OS_RECORD_PAINT, EVENT_PAINT);
}

int process_os_mouse(WIDGET* widget, int event_id, int flags, int x, int y) {
  OS_MOUSE_RECORD r{widget, event_id, flags, x, y};
  // The id doubles as the kind, and since paint and mouse records share a size tag, the kind alone
  // tells them apart.
  return process_os_event(&r, OS_RECORD_MOUSE, event_id);
}
