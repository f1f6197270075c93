/*
 * Keeps one list of registered callbacks per event kind inside a hub and calls them in turn when
 * that kind is raised. The public functions are thin wrappers that pass a fixed kind to add,
 * remove or raise. A hub must be created and then initialised before it takes registrations; until
 * then, and again after uninit, those calls return -1. A callback may unregister listeners: the
 * walk counter and the dirty flag put off the freeing until the outermost walk ends.
 */
#include "app/core/system_event.h"

#include <new>

namespace {

struct registration {
  system_event_callback callback;  // null once unregistered during a walk
  void* data;
};

bool ready(const system_event* hub) { return hub && hub->initialized; }

// A repeated callback is not looked for, so registering it twice makes it run twice per event. The
// hub owns the registration once the push succeeds; after a failed push it is freed here and the
// list's code is returned.
int add(system_event* hub, int kind, system_event_callback cb, void* data) {
  if (!ready(hub) || !cb) return -1;
  auto* r = new (std::nothrow) registration{cb, data};
  if (!r) return 1025;
  if (int rc = list_push(&hub->lists[kind], r)) {
    delete r;
    return rc;
  }
  return 0;
}

// Must run only with no walk in progress. The next node is read before the erase, because the
// current one may be gone afterwards.
void sweep(tagLIST* list) {
  for (t_list_node* n = list_begin(list); n != list_end(list);) {
    t_list_node* next = n->_nxt_node;
    auto* r = static_cast<registration*>(n->_data);
    if (!r->callback) {
      list_erase(list, n);
      delete r;
    }
    n = next;
  }
}

// Matches on the callback alone, not on its data, so one call drops every registration of that
// callback for this kind. Finding none still gives 0.
int remove(system_event* hub, int kind, system_event_callback cb) {
  if (!ready(hub) || !cb) return -1;
  tagLIST* list = &hub->lists[kind];
  for (t_list_node* n = list_begin(list); n != list_end(list);) {
    t_list_node* next = n->_nxt_node;
    auto* r = static_cast<registration*>(n->_data);
    if (r->callback == cb) {
      if (hub->walking) {
        // A walk may hold this node as its next one: drop it afterwards.
        r->callback = nullptr;
        hub->dirty = 1;
      } else {
        list_erase(list, n);
        delete r;
      }
    }
    n = next;
  }
  return 0;
}

int raise(system_event* hub, int kind, uint32_t first, float volume, uint32_t second) {
  if (!ready(hub)) return -1;
  tagLIST* list = &hub->lists[kind];
  // A depth, not a flag: a callback that raises another event takes it from 1 to 2 and back to 1,
  // and only the outer walk's return to 0 may free registrations.
  ++hub->walking;
  for (t_list_node* n = list_begin(list); n != list_end(list);) {
    t_list_node* next = n->_nxt_node;
    auto* r = static_cast<registration*>(n->_data);
    // Null here means unregistered while a walk was in progress, so the listener is no longer
    // called.
    if (r->callback) {
      // Built anew for each listener, so a change one makes to it does not reach the next.
      system_event_param p{0, r->data, first, volume, second};
      r->callback(&p);
    }
    n = next;
  }
  if (--hub->walking == 0 && hub->dirty && hub->initialized) {
    hub->dirty = 0;
    // The dirty flag does not say which kind lost a registration, so every list is swept.
    for (tagLIST& l : hub->lists) sweep(&l);
  }
  return 0;
}

}  // namespace

int system_event_create(system_event** out) {
  if (!out) return -1;
  auto* hub = new (std::nothrow) system_event{};
  if (!hub) return 1025;
  *out = hub;
  return 0;
}

int system_event_destroy(system_event* hub) {
  if (!hub) return -1;
  if (hub->initialized) system_event_uninit(hub);
  delete hub;
  return 0;
}

int system_event_init(system_event* hub) {
  if (!hub || hub->initialized) return -1;
  for (tagLIST& l : hub->lists) list_init(&l);
  hub->initialized = 1;
  return 0;
}

int system_event_uninit(system_event* hub) {
  if (!ready(hub)) return -1;
  hub->initialized = 0;
  for (tagLIST& l : hub->lists) {
    while (list_size(&l) > 0) {
      // Popping hands back the registration, which the hub owns and frees here.
      void* p = nullptr;
      list_pop(&l, &p);
      delete static_cast<registration*>(p);
    }
  }
  return 0;
}

int system_event_register_home_button(system_event* h, system_event_callback cb, void* d) {
  return add(h, SYSTEM_EVENT_HOME_BUTTON, cb, d);
}
int system_event_register_network(system_event* h, system_event_callback cb, void* d) {
  return add(h, SYSTEM_EVENT_NETWORK, cb, d);
}
int system_event_register_lock_screen(system_event* h, system_event_callback cb, void* d) {
  return add(h, SYSTEM_EVENT_LOCK_SCREEN, cb, d);
}
int system_event_register_unlock_screen(system_event* h, system_event_callback cb, void* d) {
  return add(h, SYSTEM_EVENT_UNLOCK_SCREEN, cb, d);
}
int system_event_register_volume(system_event* h, system_event_callback cb, void* d) {
  return add(h, SYSTEM_EVENT_VOLUME, cb, d);
}

int system_event_unregister_home_button(system_event* h, system_event_callback cb) {
  return remove(h, SYSTEM_EVENT_HOME_BUTTON, cb);
}
int system_event_unregister_network(system_event* h, system_event_callback cb) {
  return remove(h, SYSTEM_EVENT_NETWORK, cb);
}
int system_event_unregister_lock_screen(system_event* h, system_event_callback cb) {
  return remove(h, SYSTEM_EVENT_LOCK_SCREEN, cb);
}
int system_event_unregister_unlock_screen(system_event* h, system_event_callback cb) {
  return remove(h, SYSTEM_EVENT_UNLOCK_SCREEN, cb);
}
int system_event_unregister_volume(system_event* h, system_event_callback cb) {
  return remove(h, SYSTEM_EVENT_VOLUME, cb);
}

int system_event_new_arrival_home_button(system_event* h) { return raise(h, SYSTEM_EVENT_HOME_BUTTON, 0, 0, 0); }
int system_event_new_arrival_network(system_event* h, uint32_t previous, uint32_t current) {
  return raise(h, SYSTEM_EVENT_NETWORK, previous, 0, current);
}
int system_event_new_arrival_lock_screen(system_event* h) { return raise(h, SYSTEM_EVENT_LOCK_SCREEN, 0, 0, 0); }
int system_event_new_arrival_unlock_screen(system_event* h) { return raise(h, SYSTEM_EVENT_UNLOCK_SCREEN, 0, 0, 0); }
int system_event_new_arrival_volume(system_event* h, float volume) {
  return raise(h, SYSTEM_EVENT_VOLUME, 0, volume, 0);
}
