#pragma once
// A bounded ring of pointers for one producer and one consumer, without a
// lock: capacity + 1 slots, one of which always stays free.
#include <atomic>
#include <cstdint>

struct ura_queue {
  void** slots = nullptr;
  uint32_t capacity = 50;
  std::atomic<uint32_t> read_index{0};
  std::atomic<uint32_t> write_index{0};
};

ura_queue* ura_queue_create();                    // capacity 50
void ura_queue_set_max_size(ura_queue* q, uint32_t capacity);  // 0 means 50; before alloc
bool ura_queue_alloc(ura_queue* q);
// Drops the element silently when the ring is full.
void ura_queue_push(ura_queue* q, void* element);
void* ura_queue_pop(ura_queue* q);                // null when empty
void* ura_queue_pre_pop(ura_queue* q);            // the head, not removed
// The i-th element from the head (0 is the head), null past the end; for the
// consumer.
void* ura_queue_peek(ura_queue* q, uint32_t i);
bool ura_queue_is_full(const ura_queue* q);
uint32_t ura_queue_get_len(const ura_queue* q);
bool ura_queue_is_empty(const ura_queue* q);
void ura_queue_clean(ura_queue* q);               // pops everything, frees the slots
void ura_queue_destroy(ura_queue* q);
