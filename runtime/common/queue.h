#pragma once
// kx_queue: a ring of linked nodes carrying element pointers from one producer
// thread to one consumer thread without a lock. The ring grows and shrinks
// with use; nodes come from the process-wide queue-node pool.
//
// Nodes are taken and released by one side only, chosen by the way of use:
// - producer allocates: queue_push + queue_check_empty on the producer,
//   queue_pop_without_dealloc on the consumer;
// - consumer allocates: queue_push_without_alloc on the producer,
//   queue_pop + queue_check_full on the consumer (queue_reserved before use
//   or on the consumer);
// - one thread on both sides: queue_push and queue_pop.
#include <atomic>
#include <cstdint>

struct kx_slab;

struct kx_queue_node {
  // Atomic so that the producer may overwrite a queued element with a marker
  // (queue_get_tail_ptr) while the consumer may be reading it.
  std::atomic<void*> _data;
  kx_queue_node* _next;
};

// Counts wrap modulo 65536; the element count N = push - pop, the capacity
// K = allocated - released and the target T = high - low are signed 16-bit
// differences, so a queue holds at most 32767 elements.
struct kx_queue {
  // Each side's words sit a cache line apart from the other side's, so the
  // two threads do not pull one line back and forth on every element. Padding
  // rather than alignas: owners embed queues in pool blocks of 16-byte
  // alignment.
  kx_queue_node* _head;  // consumer's; the oldest element is two nodes on
  std::atomic<uint16_t> _pop_count;
  char _consumer_pad[64];
  kx_queue_node* _tail;  // producer's; the node of the newest element
  std::atomic<uint16_t> _push_count;
  char _producer_pad[64];
  // Written by the side that takes and releases nodes.
  std::atomic<uint16_t> _alloc_count;
  std::atomic<uint16_t> _release_count;
  uint16_t _target_high;
  uint16_t _target_low;
  uint16_t _low_use_streak;
  uint16_t _full_streak;
};

constexpr int KX_QUEUE_MAX_CAPACITY = 32767;

extern kx_slab* gp_queueslab;

int queue_alloctor_init();
int queue_alloctor_uninit();

// Target capacity max(n, 2), no capacity yet. 1624 for n above 32767.
int queue_init(kx_queue* queue, int32_t n);
int queue_uninit(kx_queue* queue);

// Producer. queue_push allocates a node when every node is in use (1124 once
// the ring is at 32767); queue_push_without_alloc gives 1124 instead.
int queue_push(kx_queue* queue, void* element);
int queue_push_without_alloc(kx_queue* queue, void* element);
// Consumer. Writes null and returns 0 when the queue is empty.
int queue_pop(kx_queue* queue, void** element);
int queue_pop_without_dealloc(kx_queue* queue, void** element);

// Consumer: the number of elements it can pop now.
inline int32_t queue_consumer_count(const kx_queue* queue) {
  return static_cast<int16_t>(static_cast<uint16_t>(queue->_push_count.load(std::memory_order_acquire) -
                                                    queue->_pop_count.load(std::memory_order_relaxed)));
}

// Producer: the node of the element just pushed.
int queue_get_tail_ptr(kx_queue* queue, kx_queue_node** node);
// Consumer or before use: capacity at least max(n, 2), which becomes the
// target. 1624 for n above 32767.
int queue_reserved(kx_queue* queue, int32_t n);
// Consumer of a queue pushed without allocation, after each successful pop.
int queue_check_full(kx_queue* queue);
// Producer of a queue popped without release, after each push.
int queue_check_empty(kx_queue* queue);
// Producer: releases spare nodes down to max(target, element count).
int queue_recycle(kx_queue* queue);

