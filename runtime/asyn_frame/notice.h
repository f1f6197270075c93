#pragma once
// Wake-up primitives: notices (non-blocking pipes, one byte = one wake-up),
// waitable containers (selectors of notice read ends), simple events (at most
// one pending signal, never lost) and notice queues (a kx_queue whose pushes
// write its notice).
#include <cstdint>

#include "runtime/asyn_frame/selector.h"
#include "runtime/common/queue.h"

struct kx_notice {
  int _write_end;
  int _read_end;
};

// Notices. Neither end is ever descriptor 0, which selectors treat as free.
int create_notice_handle(int* write_end, int* read_end);
// Writes one wake-up byte; 0, or the system error (a full pipe included).
int notice_impl(int write_end);
// Consumes at most one wake-up; always 0.
int reset_notice(int read_end);
int destory_notice_handle(int write_end, int read_end);

// Waitable containers: selectors of 64 channels holding notice read ends.
constexpr int32_t KX_WAITABLE_CHANNELS = 64;
int create_waitable_container(kx_selector** container);
// 2349 when all 64 channels are taken.
int add_notice_handle(kx_selector* container, int read_end);
// Waits once (timeout in ms, -1 for none) and writes the read ends of up to
// `maximum` ready notices, in channel order; entries beyond those are left
// as they were. Always 0: a failed or timed-out wait writes nothing.
int wait_for_notice(kx_selector* container, int32_t maximum, int* values, int32_t timeout_ms);
int destory_waitable_container(kx_selector* container);

// Simple events. A wait takes the one pending signal or blocks until it
// comes; signals given while one is pending merge into it. Copies of an event
// share its state, like copies of a semaphore handle.
struct kx_sevent_state;
struct kx_simple_event {
  uint32_t _name_counter;
  kx_sevent_state* _handle;  // mutex, condition and the pending flag
};

// Start and stop of the module (the creation lock and name counter).
int init_event_module();
int uninit_event_module();

int init_simple_event(kx_simple_event* event);
int wait_sevent_handle(kx_simple_event* event);
int signal_sevent_handle(kx_simple_event* event);
int uninit_simple_event(kx_simple_event* event);
// The event's name, "kx_<process id in upper-case hex>_<counter>"; 1424 when
// it does not fit in `size` bytes.
int get_simple_event_name(const kx_simple_event* event, char* name, int size);

// Notice queues: one producer and one consumer, as their kx_queue.
struct kx_notice_queue {
  kx_queue _queue;
  kx_notice _notice;
};

int notice_queue_init(kx_notice_queue* queue, int32_t capacity);
int notice_queue_uninit(kx_notice_queue* queue);
int push_notice_node(kx_notice_queue* queue, void* element);
int pop_notice_node(kx_notice_queue* queue, void** element);
// 1124 when no reserved node is free.
int push_notice_node_without_alloc(kx_notice_queue* queue, void* element);
int pop_notice_node_without_dealloc(kx_notice_queue* queue, void** element);
