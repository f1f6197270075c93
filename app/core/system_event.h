#pragma once
// The system-event hub: five platform events (home button, network, lock,
// unlock, volume) fanned out to the listeners registered for them.
#include <cstdint>

#include "runtime/common/list.h"

struct system_event_param {
  uint32_t reserved;  // always 0
  void* data;         // what the listener gave at registration
  uint32_t first;     // network: previous status
  float volume;       // volume: 0 to 1
  uint32_t second;    // network: current status
};

using system_event_callback = int (*)(system_event_param* param);

enum system_event_kind { SYSTEM_EVENT_HOME_BUTTON, SYSTEM_EVENT_NETWORK, SYSTEM_EVENT_LOCK_SCREEN,
                         SYSTEM_EVENT_UNLOCK_SCREEN, SYSTEM_EVENT_VOLUME, SYSTEM_EVENT_KINDS };

struct system_event {
  uint32_t initialized;
  tagLIST lists[SYSTEM_EVENT_KINDS];
  uint32_t walking;  // depth of event walks in progress
  uint32_t dirty;    // registrations were dropped during a walk
};

int system_event_create(system_event** out);
int system_event_destroy(system_event* hub);
int system_event_init(system_event* hub);
int system_event_uninit(system_event* hub);

int system_event_register_home_button(system_event* hub, system_event_callback cb, void* data);
int system_event_register_network(system_event* hub, system_event_callback cb, void* data);
int system_event_register_lock_screen(system_event* hub, system_event_callback cb, void* data);
int system_event_register_unlock_screen(system_event* hub, system_event_callback cb, void* data);
int system_event_register_volume(system_event* hub, system_event_callback cb, void* data);

int system_event_unregister_home_button(system_event* hub, system_event_callback cb);
int system_event_unregister_network(system_event* hub, system_event_callback cb);
int system_event_unregister_lock_screen(system_event* hub, system_event_callback cb);
int system_event_unregister_unlock_screen(system_event* hub, system_event_callback cb);
int system_event_unregister_volume(system_event* hub, system_event_callback cb);

int system_event_new_arrival_home_button(system_event* hub);
int system_event_new_arrival_network(system_event* hub, uint32_t previous, uint32_t current);
int system_event_new_arrival_lock_screen(system_event* hub);
int system_event_new_arrival_unlock_screen(system_event* hub);
int system_event_new_arrival_volume(system_event* hub, float volume);
