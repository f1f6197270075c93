/*
 * Carries an event to the thread that owns its target's window, either waiting for the handler's
 * result or just queueing it, and rewrites input events right before dispatch. A sender on the
 * owner thread translates and dispatches directly; one on another thread posts the event and
 * blocks on its sync object until processing is finished. Both sending calls take over the event
 * they are given, so the caller must not touch it afterwards.
 */
#include <pthread.h>

#include "runtime/common/mempool.h"
#include "toolkit/eui/eui.h"
#include "toolkit/eui/eui_thread.h"
#include "toolkit/event/event.h"
#include "toolkit/graphic/zeroed.h"
#include "toolkit/ios_interface/delegate_calls.h"
#include "toolkit/shortcut/shortcut.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"
#include "toolkit/window/window_manager.h"

namespace {

// The owner window's record, or null when the target is under none.
WINDOW* owner_window_of(WIDGET* target) { return as_window(get_owner_window(target)); }

}  // namespace

int post_event(EVENT* event) {
  // Any non-zero answer leaves the event with the caller, which is why the callers below destroy
  // it after a failed post.
  if (!event || !_module || !get_module_custom_data()) return 1;
  return eui_delegate_calls().post_event(get_module_custom_data(), event, 32);
}

int send_event(EVENT* event) {
  if (!event) return 1;
  EVENT_DISPATCHER* dispatcher = get_module_event_dispatcher();
  EVENT_TRANSLATOR* translator = get_module_event_translator();
  WINDOW* owner = event->target ? owner_window_of(event->target) : nullptr;
  if (!_module || !dispatcher || !translator || !owner) {
    destroy_event(event);
    return 1;
  }
  // Dispatching in place is required here: an owner thread that posted and waited would block the
  // very thread that has to process the event.
  if (pthread_equal(owner->owner_thread, eui_get_thread_id())) {
    translate_event(translator, event);
    dispatch_event(dispatcher, event);
    const int result = get_event_result(event);
    destroy_event(event);
    return result;
  }
  init_event_sync_object(event);
  SYNC_OBJECT* done = get_event_sync_object(event);
  if (!done) {
    destroy_event(event);
    return 1;
  }
  // Has to be set before the post, as the owner thread may process the event at once; the flag
  // makes it signal completion instead of destroying an event whose result is still read here.
  set_event_manual_destroy(event);
  // A refused post never reaches the UI thread: nobody would wake us.
  if (post_event(event) != 0) {
    destroy_event(event);
    return 1;
  }
  eui_wait_sync_objects(&done, 1, 0, 0);
  const int result = get_event_result(event);
  destroy_event(event);
  return result;
}

int smart_send_event(EVENT* event) {
  if (!event) return 1;
  WINDOW* owner = event->target ? owner_window_of(event->target) : nullptr;
  if (owner && pthread_equal(owner->owner_thread, eui_get_thread_id())) return send_event(event);
  // After a post, 0 only says that the event was queued; it is not the handler's result.
  if (post_event(event) != 0) {
    destroy_event(event);
    return 1;
  }
  return 0;
}

EVENT_TRANSLATOR* create_event_translator() { return graphic_alloc_zeroed<EVENT_TRANSLATOR>(); }

int init_event_translator(EVENT_TRANSLATOR* translator, WINDOW_MANAGER* manager) {
  if (!translator) return 1;
  translator->window_manager = manager;
  return 0;
}

int uninit_event_translagor(EVENT_TRANSLATOR*) { return 0; }
void destroy_event_translator(EVENT_TRANSLATOR* translator) { kx_free(translator); }

int translate_event(EVENT_TRANSLATOR* translator, EVENT* event) {
  if (!translator || !event || !event->target) return 0;
  const int type = get_event_type(event);
  if (type == EVENT_TYPE_KEY) {
    if (WINDOW* window = as_window(event->target)) {
      WIDGET* focus = window->focus_widget ? window->focus_widget : event->target;
      event->target = focus;
      // The internal id must follow the target, or later validity checks would test the widget the
      // key was first aimed at.
      event->target_internal_id = focus->internal_id;
    }
    const auto* key = event_has_key_record(event->id) ? static_cast<const KEYBOARD_PARAM*>(event->param) : nullptr;
    const int vk = key ? key->virtual_key : event_value_of(event->param), fk = key ? key->function_keys : 0;
    process_widget_shortcut(event->target, event->id, fk, vk, event);
    if (event->id == EVENT_KEY_DOWN && !(fk & KEY_FUNCTION_NO_CHAR) && event->target &&
        (event->target->attributes & WIDGET_ATTR_WANTS_CHAR)) {
      // The character is a separate event with its own life: posted rather than dispatched here,
      // and destroyed when the post is refused.
      if (EVENT* ch = create_event(event->target, EVENT_CHAR, event_value(vk), nullptr); ch && post_event(ch) != 0)
        destroy_event(ch);
    }
    return 0;
  }
  if (type == EVENT_TYPE_MOUSE && event->id != EVENT_LCLICK && event->id != EVENT_RCLICK) {
    if (get_widget_captured(translator->window_manager) == event->target) {
      if (event->id == EVENT_MOUSE_MOVE) event->id = EVENT_DRAG;
    }
    // Otherwise the target would be asked for a hit child, which the core
    // never finds: the target stays.
  }
  return 0;
}
