/*
 * Builds, copies and frees events, and sorts their ids into classes. The typed creators put a
 * record on the heap and pair it with a destructor, so the event owns its parameter until
 * destroy_event or destroy_param_of_event releases it. An event without a destructor merely
 * carries a value or borrows a pointer. For a sender that waits, init_event_sync_object attaches a
 * sync object and set_event_finish signals it.
 */
#include "toolkit/event/event.h"

#include "runtime/common/mempool.h"
#include "toolkit/eui/eui_thread.h"
#include "toolkit/graphic/zeroed.h"
#include "toolkit/widget/widget.h"

namespace {

template <class T>
T* new_record(const T& value) {
  T* p = graphic_alloc_zeroed<T>();
  if (p) *p = value;
  return p;
}

// An event owning `param`, freed with `destructor`; the record is freed when
// the event cannot be made.
EVENT* event_owning(WIDGET* target, int id, void* param, EVENT_PARAM_DESTRUCTOR destructor) {
  // A null here means the record could not be allocated, so no event is made.
  if (!param) return nullptr;
  EVENT* e = create_event(target, id, param, destructor);
  if (!e) destructor(param);
  return e;
}

}  // namespace

EVENT* create_event(WIDGET* target, int id, void* param, EVENT_PARAM_DESTRUCTOR destructor) {
  EVENT* e = graphic_alloc_zeroed<EVENT>();
  if (!e) return nullptr;
  e->target = target;
  // Reads the target, which must be alive now. The id is captured so that dispatch can later tell
  // whether the pointer still means the same widget.
  e->target_internal_id = target ? target->internal_id : 0;
  e->id = id;
  e->param = param;
  e->destructor = destructor;
  // Starts as not handled; dispatch sets 0 once a handler returns 0.
  e->result = 1;
  return e;
}

void destroy_paint_param(void* param) { kx_free(param); }
void destroy_mouse_param(void* param) { kx_free(param); }
void destroy_keyboard_param(void* param) { kx_free(param); }
void destroy_size_param(void* param) { kx_free(param); }

EVENT* create_paint_event(WIDGET* target, const KX_RECT* rect) {
  return event_owning(target, EVENT_PAINT, new_record(rect ? *rect : KX_RECT{}), destroy_paint_param);
}

MOUSE_PARAM* create_mouse_event_param(int flags, int x, int y) { return new_record(MOUSE_PARAM{flags, x, y, 0, 0}); }

EVENT* create_mouse_event(WIDGET* target, int id, int flags, int x, int y) {
  return event_owning(target, id, create_mouse_event_param(flags, x, y), destroy_mouse_param);
}

EVENT* create_keyboard_event(WIDGET* target, int id, int virtual_key, int function_keys) {
  return event_owning(target, id, new_record(KEYBOARD_PARAM{virtual_key, function_keys}), destroy_keyboard_param);
}

EVENT* create_size_event(int id, WIDGET* target, const KX_SIZE* size) {
  return event_owning(target, id, new_record(size ? *size : KX_SIZE{}), destroy_size_param);
}

int get_event_type_of_id(int id) {
  // The range ends at 530, so EVENT_CAPTURE_LOST (533) falls into the other class and carries no
  // mouse record.
  if (id >= 512 && id <= 530) return EVENT_TYPE_MOUSE;
  // Includes 258, whose parameter is a value and not a KEYBOARD_PARAM, so check
  // event_has_key_record before casting.
  if (id >= 256 && id <= 266) return EVENT_TYPE_KEY;
  if (id == EVENT_TIMER) return EVENT_TYPE_TIMER;
  if (id == EVENT_PAINT) return EVENT_TYPE_PAINT;
  if (id == EVENT_QUIT) return EVENT_TYPE_QUIT;
  return EVENT_TYPE_OTHER;
}

int get_event_type(const EVENT* event) { return event ? get_event_type_of_id(event->id) : EVENT_TYPE_OTHER; }

EVENT* clone_mouse_event(const EVENT* event) {
  if (!event || get_event_type(event) != EVENT_TYPE_MOUSE) return nullptr;
  const auto* p = static_cast<const MOUSE_PARAM*>(event->param);
  // The clone gets a record of its own, with follow_up and handled back at 0.
  EVENT* e = create_mouse_event(event->target, event->id, p ? p->flags : 0, p ? p->x : 0, p ? p->y : 0);
  // create_event took the id the target has now; the source's id is put back so the clone passes
  // or fails the liveness test just as the source does.
  if (e) e->target_internal_id = event->target_internal_id;
  return e;
}

EVENT* clone_keyboard_event(const EVENT* event) {
  if (!event || !event_has_key_record(event->id)) return nullptr;
  const auto* p = static_cast<const KEYBOARD_PARAM*>(event->param);
  EVENT* e = create_keyboard_event(event->target, event->id, p ? p->virtual_key : 0, p ? p->function_keys : 0);
  if (e) e->target_internal_id = event->target_internal_id;
  return e;
}

EVENT* clone_event(const EVENT* event) {
  if (!event) return nullptr;
  switch (get_event_type(event)) {
    case EVENT_TYPE_MOUSE:
      return clone_mouse_event(event);
    case EVENT_TYPE_KEY:
      // A 258 event leaves the switch instead: its parameter is a number, and reading it as a
      // record would dereference that number.
      if (event_has_key_record(event->id)) return clone_keyboard_event(event);
      break;
    default:
      break;
  }
  // The parameter is shared, not owned, by the clone.
  EVENT* e = create_event(event->target, event->id, event->param, nullptr);
  if (e) e->target_internal_id = event->target_internal_id;
  return e;
}

int destroy_event(EVENT* event) {
  if (!event) return 0;
  // Values and borrowed pointers have no destructor and are left alone.
  if (event->param && event->destructor) event->destructor(event->param);
  // Destroying the sync object wakes a thread that waits on it alone, so the event must not be
  // needed by a sender any more.
  eui_destroy_sync_object(event->sync_object);
  kx_free(event);
  return 0;
}

void destroy_param_of_event(EVENT* event) {
  if (!event) return;
  if (event->param && event->destructor) event->destructor(event->param);
  // Both fields are cleared so that destroy_event does not free the parameter again and
  // set_event_param accepts a new one.
  event->param = nullptr;
  event->destructor = nullptr;
}

int set_event_param(EVENT* event, void* param, EVENT_PARAM_DESTRUCTOR destructor) {
  // Refuses to replace a parameter, which could leak the old one. On 1 the caller still owns
  // param.
  if (!event || event->param || event->destructor) return 1;
  event->param = param;
  event->destructor = destructor;
  return 0;
}

int get_event_id(const EVENT* event) { return event ? event->id : 0; }
void* get_event_param(const EVENT* event) { return event ? event->param : nullptr; }
int get_event_result(const EVENT* event) { return event ? event->result : 1; }
SYNC_OBJECT* get_event_sync_object(const EVENT* event) { return event ? event->sync_object : nullptr; }

int set_event_manual_destroy(EVENT* event) {
  if (event) event->manual_destroy = 1;
  return 0;
}

int get_event_manual_destroy(const EVENT* event) { return event ? event->manual_destroy : 0; }

int init_event_sync_object(EVENT* event) {
  // The 1 makes a notification reset itself when it wakes the sender. The function answers 0
  // either way; get_event_sync_object shows whether an object exists.
  if (event && !event->sync_object) event->sync_object = eui_create_sync_object(1);
  return 0;
}

int set_event_finish(EVENT* event) {
  // The woken sender may destroy the event at once, so the caller must not touch it after this.
  if (event && event->sync_object) eui_notify_sync_object(event->sync_object);
  return 0;
}
