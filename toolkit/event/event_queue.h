#pragma once
// The application delegate's event queue: four classes kept apart (quit,
// ordinary, paint, timer), repeated paints and ticks merged, quit served
// first and ordinary events before paints and ticks.
#include <cstdint>

#include "runtime/common/list.h"

struct EVENT;
struct EUI_MUTEX;
struct SYNC_OBJECT;

enum : int32_t {
  QUEUE_STATE_QUIT = 1,
  QUEUE_STATE_PAINT = 2,
  QUEUE_STATE_TIMER = 4,
  QUEUE_STATE_ORDINARY = 8,
};

struct EVENT_QUEUE {
  tagLIST ordinary;
  tagLIST timer;
  tagLIST paint;
  int32_t state;
  EUI_MUTEX* ordinary_mutex;
  EUI_MUTEX* timer_mutex;
  EUI_MUTEX* paint_mutex;
  EUI_MUTEX* state_mutex;
  SYNC_OBJECT* ready;  // signalled while the state is non-zero
};

EVENT_QUEUE* create_event_queue();
// 1 on failure, with what it made released.
int init_event_queue(EVENT_QUEUE* queue);
// Every queued event is finished (waking its sender); manual-destroy ones
// stay with their senders, the others are destroyed.
int uninit_event_queue(EVENT_QUEUE* queue);
void destroy_event_queue(EVENT_QUEUE* queue);
// Takes the event: 0, or 1 when a paint was merged into a queued one.
int push_event(EVENT_QUEUE* queue, EVENT* event);
// 1 when it took an event (set), 0 when the queue is empty (null).
int try_pop_event(EVENT_QUEUE* queue, EVENT** event);
int set_queue_state(EVENT_QUEUE* queue, int bits);
int unset_queue_state(EVENT_QUEUE* queue, int bits);
int get_queue_state(EVENT_QUEUE* queue);
int clean_event_list(tagLIST* list);
