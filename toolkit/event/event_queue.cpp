/*
 * Queues events for a consumer in three lists, ordinary, paint and timer, with a state word that
 * has one bit per list and one for quit. Pushing appends under the list's own mutex and then
 * raises its bit; popping checks the bits and takes from the first list that has something. The
 * ready object is signalled exactly while the state is not 0, so a consumer can sleep on it. Where
 * two locks are held, the list's mutex is taken before the state mutex, and new code must keep
 * that order.
 */
#include "toolkit/event/event_queue.h"

#include <initializer_list>

#include "runtime/common/mempool.h"
#include "toolkit/eui/eui_rect.h"
#include "toolkit/eui/eui_thread.h"
#include "toolkit/event/event.h"
#include "toolkit/graphic/zeroed.h"

namespace {

class Locked {
 public:
  explicit Locked(EUI_MUTEX* m) : m_(m) { eui_thread_lock(m_); }
  ~Locked() { eui_thread_unlock(m_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  EUI_MUTEX* m_;
};

// Copes with a half-built queue, which is how init_event_queue uses it on failure, and the nulls
// make a second call harmless.
void release_parts(EVENT_QUEUE* q) {
  for (EUI_MUTEX** m : {&q->ordinary_mutex, &q->timer_mutex, &q->paint_mutex, &q->state_mutex}) {
    if (*m) eui_destroy_mutex_object(*m);
    *m = nullptr;
  }
  if (q->ready) eui_destroy_sync_object(q->ready);
  q->ready = nullptr;
}

// Appends under the list's mutex and raises its bit.
void append(EVENT_QUEUE* q, tagLIST* list, EUI_MUTEX* m, EVENT* e, int bit) {
  {
    Locked g(m);
    list_push(list, e);
  }
  set_queue_state(q, bit);
}

}  // namespace

EVENT_QUEUE* create_event_queue() { return graphic_alloc_zeroed<EVENT_QUEUE>(); }

int init_event_queue(EVENT_QUEUE* q) {
  if (!q) return 1;
  list_init(&q->ordinary);
  list_init(&q->timer);
  list_init(&q->paint);
  q->state = 0;
  q->ordinary_mutex = eui_create_mutex_object();
  q->timer_mutex = eui_create_mutex_object();
  q->paint_mutex = eui_create_mutex_object();
  q->state_mutex = eui_create_mutex_object();
  // The 0 keeps the object signalled after a wake, until the state returns to 0.
  q->ready = eui_create_sync_object(0);
  if (!q->ordinary_mutex || !q->timer_mutex || !q->paint_mutex || !q->state_mutex || !q->ready) {
    release_parts(q);
    return 1;
  }
  return 0;
}

int uninit_event_queue(EVENT_QUEUE* q) {
  if (!q) return 1;
  // The mutexes go first and the lists are then emptied without locking, so no other thread may
  // still push or pop.
  release_parts(q);
  clean_event_list(&q->ordinary);
  clean_event_list(&q->timer);
  clean_event_list(&q->paint);
  q->state = 0;
  return 0;
}

void destroy_event_queue(EVENT_QUEUE* q) { kx_free(q); }

int clean_event_list(tagLIST* list) {
  if (!list) return 1;
  // Destroying an event frees the event and not its node, so the step to the next node stays
  // valid; the nodes go in list_clear.
  for (t_list_node* n = list_begin(list); n != list_end(list); n = n->_nxt_node) {
    auto* e = static_cast<EVENT*>(n->_data);
    if (!e) continue;
    if (get_event_manual_destroy(e))
      set_event_finish(e);  // its sender reads the result and destroys it
    else
      destroy_event(e);
  }
  list_clear(list);
  return 0;
}

int push_event(EVENT_QUEUE* q, EVENT* e) {
  if (!q || !e) return 1;
  switch (get_event_type(e)) {
    case EVENT_TYPE_QUIT:
      // Quit has no list. The bit alone records it, and try_pop_event makes a fresh event from it.
      set_queue_state(q, QUEUE_STATE_QUIT);
      destroy_event(e);
      return 0;
    case EVENT_TYPE_PAINT: {
      {
        Locked g(q->paint_mutex);
        for (t_list_node* n = list_begin(&q->paint); n != list_end(&q->paint); n = n->_nxt_node) {
          auto* queued = static_cast<EVENT*>(n->_data);
          // A target has its paint requests merged: the queued rectangle grows to take in the new
          // one, and the new event is destroyed.
          if (!queued || queued->target != e->target) continue;
          auto* into = static_cast<KX_RECT*>(queued->param);
          const auto* add = static_cast<const KX_RECT*>(e->param);
          if (into && add) {
            // Copied because the result is written over one of the inputs.
            const KX_RECT old = *into;
            union_rect(into, &old, add);
          }
          destroy_event(e);
          return 1;
        }
      }
      append(q, &q->paint, q->paint_mutex, e, QUEUE_STATE_PAINT);
      return 0;
    }
    case EVENT_TYPE_TIMER: {
      {
        Locked g(q->timer_mutex);
        for (t_list_node* n = list_begin(&q->timer); n != list_end(&q->timer); n = n->_nxt_node) {
          auto* queued = static_cast<EVENT*>(n->_data);
          // The parameter holds the timer id. If timer 3 fires twice before the consumer gets to
          // it, one event remains; timer 4 on the same target keeps its own.
          if (queued && queued->target == e->target && queued->param == e->param) {
            destroy_event(e);
            return 0;
          }
        }
      }
      append(q, &q->timer, q->timer_mutex, e, QUEUE_STATE_TIMER);
      return 0;
    }
    default:
      append(q, &q->ordinary, q->ordinary_mutex, e, QUEUE_STATE_ORDINARY);
      return 0;
  }
}

int try_pop_event(EVENT_QUEUE* q, EVENT** out) {
  if (out) *out = nullptr;
  if (!q || !out) return 0;
  // A snapshot: a bit raised after this is seen by the next pop.
  const int state = get_queue_state(q);
  if (state == 0) return 0;
  // Quit overtakes everything still queued.
  if (state & QUEUE_STATE_QUIT) {
    // The bit stays: every later pop answers quit too.
    *out = create_event(nullptr, EVENT_QUIT, nullptr, nullptr);
    return *out ? 1 : 0;
  }
  struct Class {
    int bit;
    tagLIST* list;
    EUI_MUTEX* mutex;
  };
  // The order is the priority: paint waits until no ordinary event is left, and timers come last.
  for (const Class& c : {Class{QUEUE_STATE_ORDINARY, &q->ordinary, q->ordinary_mutex},
                         Class{QUEUE_STATE_PAINT, &q->paint, q->paint_mutex},
                         Class{QUEUE_STATE_TIMER, &q->timer, q->timer_mutex}}) {
    if (!(state & c.bit)) continue;
    Locked g(c.mutex);
    void* e = nullptr;
    // The list can be empty although its bit is set, when an earlier pop took the event between
    // the push and the raising of the bit. The stale bit is then cleared below and the next class
    // is tried.
    if (list_size(c.list) > 0) list_pop(c.list, &e);
    // Cleared under the list's mutex, so a push racing with this pop either
    // lands before (and the list is not empty) or sets the bit after.
    if (list_size(c.list) == 0) unset_queue_state(q, c.bit);
    if (!e) continue;
    *out = static_cast<EVENT*>(e);
    return 1;
  }
  return 0;
}

int set_queue_state(EVENT_QUEUE* q, int bits) {
  if (!q) return 1;
  Locked g(q->state_mutex);
  const int before = q->state;
  q->state |= bits;
  // Only the step from 0 notifies. With the ordinary bit already set, adding the paint bit changes
  // nothing for the consumer, as the object is still signalled.
  if (before == 0 && q->state != 0 && q->ready) eui_notify_sync_object(q->ready);
  return 0;
}

int unset_queue_state(EVENT_QUEUE* q, int bits) {
  if (!q) return 1;
  Locked g(q->state_mutex);
  q->state &= ~bits;
  // Done under the state mutex, so a concurrent set_queue_state cannot have its notification wiped
  // out.
  if (q->state == 0 && q->ready) eui_unnotify_sync_object(q->ready);
  return 0;
}

int get_queue_state(EVENT_QUEUE* q) {
  if (!q) return 0;
  Locked g(q->state_mutex);
  return q->state;
}
