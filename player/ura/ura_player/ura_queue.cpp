/*
 * Passes pointers from one thread to another through a ring whose read index is moved by pop and
 * whose write index by push. Create, set the size, then alloc; until then pushes are dropped and
 * pops give null. The queue does not own its elements.
 */
#include "player/ura/ura_player/ura_queue.h"

#include <new>

ura_queue* ura_queue_create() { return new (std::nothrow) ura_queue{}; }

void ura_queue_set_max_size(ura_queue* q, uint32_t capacity) {
  if (q && !q->slots) q->capacity = capacity ? capacity : 50;
}

bool ura_queue_alloc(ura_queue* q) {
  if (!q) return false;
  if (q->slots) return true;
  q->slots = new (std::nothrow) void*[q->capacity + 1]();
  q->read_index.store(0);
  q->write_index.store(0);
  return q->slots != nullptr;
}

uint32_t ura_queue_get_len(const ura_queue* q) {
  if (!q || !q->slots) return 0;
  const uint32_t n = q->capacity + 1;
  const uint32_t w = q->write_index.load(std::memory_order_acquire);
  const uint32_t r = q->read_index.load(std::memory_order_acquire);
  // Adding n before subtracting handles a wrapped write index: with capacity 3, w = 1 and r = 3
  // give (1 + 4 - 3) % 4 = 2.
  return (w + n - r) % n;
}

bool ura_queue_is_full(const ura_queue* q) { return q && q->slots && ura_queue_get_len(q) >= q->capacity; }
bool ura_queue_is_empty(const ura_queue* q) { return ura_queue_get_len(q) == 0; }

void ura_queue_push(ura_queue* q, void* element) {
  if (!q || !q->slots) return;
  const uint32_t n = q->capacity + 1;
  const uint32_t w = q->write_index.load(std::memory_order_relaxed);
  const uint32_t next = (w + 1) % n;
  if (next == q->read_index.load(std::memory_order_acquire)) return;
  q->slots[w] = element;
  // The release store comes after the slot is written, so a consumer that sees the new index also
  // sees the element.
  q->write_index.store(next, std::memory_order_release);
}

void* ura_queue_pop(ura_queue* q) {
  if (!q || !q->slots) return nullptr;
  const uint32_t r = q->read_index.load(std::memory_order_relaxed);
  if (r == q->write_index.load(std::memory_order_acquire)) return nullptr;
  void* e = q->slots[r];
  q->read_index.store((r + 1) % (q->capacity + 1), std::memory_order_release);
  return e;
}

void* ura_queue_pre_pop(ura_queue* q) { return ura_queue_peek(q, 0); }

void* ura_queue_peek(ura_queue* q, uint32_t i) {
  if (!q || !q->slots || i >= ura_queue_get_len(q)) return nullptr;
  const uint32_t r = q->read_index.load(std::memory_order_relaxed);
  return q->slots[(r + i) % (q->capacity + 1)];
}

// Resets both indexes and frees the slots, so neither side may be using the queue.
void ura_queue_clean(ura_queue* q) {
  if (!q) return;
  while (!ura_queue_is_empty(q)) ura_queue_pop(q);
  delete[] q->slots;
  q->slots = nullptr;
  q->read_index.store(0);
  q->write_index.store(0);
}

void ura_queue_destroy(ura_queue* q) {
  if (!q) return;
  ura_queue_clean(q);
  delete q;
}
