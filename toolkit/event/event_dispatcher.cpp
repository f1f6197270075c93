/*
 * Keeps the handlers connected to each widget and event id, and runs them when an event is
 * dispatched. Connections live in nested maps ending in a list, guarded by a recursive mutex that
 * stays held while handlers run, so a handler may connect, disconnect or dispatch again on the
 * same thread while other threads wait. Disconnecting only marks records; sweep erases them when
 * no dispatch is in progress. A dispatcher needs init before use, and uninit before it is
 * destroyed.
 */
#include <functional>
#include <list>
#include <map>
#include <new>

#include "toolkit/eui/eui.h"
#include "toolkit/eui/eui_thread.h"
#include "toolkit/event/event.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window_manager.h"

namespace {

struct HandlerRecord {
  WIDGET* owner;
  EVENT_HANDLER handler;
  int32_t is_default;
  bool removed;  // disconnected while a walk may still hold it
};

using HandlerList = std::list<HandlerRecord>;
using IdMap = std::map<int, HandlerList>;

}  // namespace

// Keys are compared as values, never by subtracting them.
struct EVENT_DISPATCHER {
  EUI_MUTEX* mutex = nullptr;
  std::map<WIDGET*, IdMap, std::less<>> widgets;
  int walks = 0;  // dispatches in progress on this (the owning) thread
};

namespace {

class Locked {
 public:
  explicit Locked(EVENT_DISPATCHER* d) : d_(d) { eui_thread_lock(d_->mutex); }
  ~Locked() { eui_thread_unlock(d_->mutex); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  EVENT_DISPATCHER* d_;
};

// Records, lists and entries emptied by disconnections go once no walk can
// be standing on them.
void sweep(EVENT_DISPATCHER* d) {
  // With a dispatch nested inside a handler, walks goes 1, 2, 1, 0, and only the outermost one
  // gets past this test. Erasing earlier would pull the list from under an outer loop.
  if (d->walks > 0) return;
  for (auto w = d->widgets.begin(); w != d->widgets.end();) {
    for (auto i = w->second.begin(); i != w->second.end();) {
      i->second.remove_if([](const HandlerRecord& r) { return r.removed; });
      i = i->second.empty() ? w->second.erase(i) : std::next(i);
    }
    w = w->second.empty() ? d->widgets.erase(w) : std::next(w);
  }
}

bool ready(const EVENT_DISPATCHER* d) { return d && d->mutex; }

// The target still is the widget the event was made for.
bool target_alive(const EVENT* e) {
  // Looks the widget up by the captured id and compares pointers, without reading through
  // e->target, which may already be freed. A different widget at the same address does not match
  // unless it is the one registered under that id.
  return e->target && get_widget_by_internal_id(get_module_window_manager(), e->target_internal_id) == e->target;
}

}  // namespace

EVENT_DISPATCHER* create_event_dispatcher() { return new (std::nothrow) EVENT_DISPATCHER; }

int init_event_dispatcher(EVENT_DISPATCHER* dispatcher) {
  if (!dispatcher) return 1;
  dispatcher->mutex = eui_create_mutex_object();
  return dispatcher->mutex ? 0 : 1;
}

int uninit_event_dispatcher(EVENT_DISPATCHER* dispatcher) {
  if (!ready(dispatcher)) return 0;
  {
    // The inner block releases the lock before the mutex is destroyed. The maps are cleared
    // outright, without regard to walks, so this must not be called from a handler.
    Locked g(dispatcher);
    dispatcher->widgets.clear();
  }
  eui_destroy_mutex_object(dispatcher->mutex);
  // A null mutex makes ready() false, so later connects answer 1 and dispatches do nothing.
  dispatcher->mutex = nullptr;
  return 0;
}

void destroy_event_dispatcher(EVENT_DISPATCHER* dispatcher) { delete dispatcher; }

int dispatcher_connect_event(EVENT_DISPATCHER* dispatcher, WIDGET* widget, int id, WIDGET* owner, EVENT_HANDLER handler,
                             int is_default) {
  if (!ready(dispatcher) || !handler) return 1;
  Locked g(dispatcher);
  try {
    // Handlers run in the order they were connected, and connecting the same one twice runs it
    // twice. If memory runs out here, an empty list may remain; dispatch ignores it and the next
    // sweep removes it.
    dispatcher->widgets[widget][id].push_back({owner, handler, is_default, false});
  } catch (const std::bad_alloc&) {
    return 1;
  }
  return 0;
}

int dispatcher_disconnect_event(EVENT_DISPATCHER* dispatcher, WIDGET* widget, int id, WIDGET* owner) {
  if (!ready(dispatcher)) return 1;
  Locked g(dispatcher);
  auto w = dispatcher->widgets.find(widget);
  if (w == dispatcher->widgets.end()) return 0;
  auto i = w->second.find(id);
  if (i == w->second.end()) return 0;
  // Default handlers survive this call even when the owner matches; only
  // dispatcher_disconnect_widget removes them.
  for (HandlerRecord& r : i->second)
    if (r.owner == owner && r.is_default == 0) r.removed = true;
  sweep(dispatcher);
  return 0;
}

int dispatcher_disconnect_widget(EVENT_DISPATCHER* dispatcher, WIDGET* widget) {
  if (!ready(dispatcher)) return 1;
  Locked g(dispatcher);
  auto w = dispatcher->widgets.find(widget);
  if (w == dispatcher->widgets.end()) return 0;
  for (auto& [id, list] : w->second)
    for (HandlerRecord& r : list) r.removed = true;
  sweep(dispatcher);
  return 0;
}

int connect_event(WIDGET* widget, int id, WIDGET* owner, EVENT_HANDLER handler, int is_default) {
  return dispatcher_connect_event(get_module_event_dispatcher(), widget, id, owner, handler, is_default);
}

int disconnect_event(WIDGET* widget, int id, WIDGET* owner) {
  return dispatcher_disconnect_event(get_module_event_dispatcher(), widget, id, owner);
}

int disconnect_widget(WIDGET* widget) { return dispatcher_disconnect_widget(get_module_event_dispatcher(), widget); }

int dispatch_event(EVENT_DISPATCHER* dispatcher, EVENT* event) {
  // The liveness test comes first because is_widget_enable below is given the target. The return
  // value is 0 in every case; the outcome is in event->result.
  if (!ready(dispatcher) || !event || !target_alive(event)) return 0;
  const int type = get_event_type(event);
  if ((type == EVENT_TYPE_MOUSE || type == EVENT_TYPE_KEY) && !is_widget_enable(event->target)) return 0;
  Locked g(dispatcher);
  auto w = dispatcher->widgets.find(event->target);
  if (w == dispatcher->widgets.end()) return 0;
  auto i = w->second.find(event->id);
  if (i == w->second.end() || i->second.empty()) return 0;
  HandlerList& list = i->second;
  ++dispatcher->walks;
  int stop = 0;
  // New records appended during the walk keep the iterators valid; removed
  // ones stay in the list, marked, until the walk is over.
  for (auto it = list.begin(); it != list.end() && stop == 0; ++it) {
    // A handler disconnected by an earlier one in this same walk is skipped here, while one newly
    // connected to this id is still reached.
    if (it->removed || !it->handler) continue;
    WIDGET* to = it->owner ? it->owner : event->target;
    // The owner may have been destroyed while its connection remained, so it is checked before
    // each call. One handler returning 0 settles the result, but only stop ends the walk.
    if (is_widget_valid(to) && it->handler(to, event->id, event->param, &stop) == 0) event->result = 0;
    // A handler may have destroyed the target; the remaining handlers must not be given it.
    if (!target_alive(event)) break;
  }
  --dispatcher->walks;
  sweep(dispatcher);
  return 0;
}
