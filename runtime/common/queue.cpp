/*
 * Hands pointers from one producer to one consumer through a ring of nodes and fits the ring's
 * length to its use. Two nodes beyond the counted capacity stay in the ring: the consumer's _head
 * and the emptied node after it. Queued nodes follow up to _tail, then free ones lead back to
 * _head. A push fills the node after _tail; a pop moves _head on or cuts a node out, and the check
 * functions turn streaks of like readings into a new target. The node pool must exist before
 * queue_init and outlive the queues.
 */
#include "runtime/common/queue.h"

#include <algorithm>
#include <new>

#include "runtime/common/errcode.h"
#include "runtime/common/mempool.h"

// Ordering: each side stores its nodes' contents and links before it
// publishes its count with release, and loads the other side's count with
// acquire before it touches what that count covers. The side that releases
// nodes publishes the released count before the pop count, and the producer
// loads them in the opposite order, so a stale view can only under-count free
// nodes, never over-count them.

kx_slab* gp_queueslab = nullptr;

int queue_alloctor_init() {
  if (gp_queueslab) return 0;
  return kx::pass_up(mpool_create_slab(sizeof(kx_queue_node), 256, 0, &gp_queueslab));
}

int queue_alloctor_uninit() {
  int rc = gp_queueslab ? mpool_destory_slab(gp_queueslab) : 0;
  gp_queueslab = nullptr;
  return rc;
}

namespace {

// Resizing waits for 12 agreeing checks in a row, so a short burst does not change the ring.
constexpr uint16_t kStreakChecks = 12;

// The difference is taken in 16 bits and read as signed, so it survives a wrap: push 3 and pop
// 65534 give 5.
int32_t diff16(uint16_t a, uint16_t b) { return static_cast<int16_t>(static_cast<uint16_t>(a - b)); }

int take_node(kx_queue_node** node) {
  void* block = nullptr;
  if (int rc = mpool_get_slip(gp_queueslab, &block)) return kx::pass_up(rc);
  *node = new (block) kx_queue_node{};
  return 0;
}

int release_node(kx_queue_node* node) { return kx::pass_up(mpool_free_slip(gp_queueslab, node)); }

int32_t target(const kx_queue* q) { return diff16(q->_target_high, q->_target_low); }

// Element count and capacity as the producer sees them.
struct ProducerView {
  int32_t n;
  int32_t k;
};
ProducerView producer_view(const kx_queue* q) {
  uint16_t pop = q->_pop_count.load(std::memory_order_acquire);
  uint16_t released = q->_release_count.load(std::memory_order_acquire);
  uint16_t allocated = q->_alloc_count.load(std::memory_order_acquire);
  uint16_t push = q->_push_count.load(std::memory_order_relaxed);
  return {diff16(push, pop), diff16(allocated, released)};
}

int32_t own_capacity(const kx_queue* q) {
  return diff16(q->_alloc_count.load(std::memory_order_relaxed), q->_release_count.load(std::memory_order_relaxed));
}

// Each count has a single writer, so a plain load and store replace an atomic add.
void bump(std::atomic<uint16_t>& count) {
  count.store(static_cast<uint16_t>(count.load(std::memory_order_relaxed) + 1), std::memory_order_release);
}

// Needs a free node after _tail, which callers ensure by testing n < k or linking one in. Without
// it, that node would be the consumer's _head.
void append(kx_queue* q, void* element) {
  kx_queue_node* node = q->_tail->_next;
  node->_data.store(element, std::memory_order_relaxed);
  q->_tail = node;
  bump(q->_push_count);
}

// The popped node stays linked as the new emptied one, because it may still be the producer's
// _tail; the node released or passed over is the one emptied before it.
int pop_element(kx_queue* q, void** element, bool may_release) {
  *element = nullptr;
  int32_t n = queue_consumer_count(q);
  if (n <= 0) return 0;
  kx_queue_node* spent = q->_head->_next;
  kx_queue_node* oldest = spent->_next;
  *element = oldest->_data.load(std::memory_order_relaxed);
  int rc = 0;
  // may_release is tested first, so a consumer that leaves nodes to the producer does not read the
  // target fields the producer writes. With target 2 and capacity 4, the next two pops release a
  // node each, and later ones only move _head.
  if (may_release && (n > target(q) || own_capacity(q) > target(q))) {
    q->_head->_next = oldest;
    rc = release_node(spent);
    bump(q->_release_count);
  } else {
    q->_head = spent;
  }
  // The pop counts even if the release failed: the element has been handed out and rc only reports
  // the error.
  bump(q->_pop_count);
  return rc;
}

}  // namespace

int queue_init(kx_queue* queue, int32_t n) {
  if (!queue || n > KX_QUEUE_MAX_CAPACITY) return kx::INVALID_ARGUMENT;
  kx_queue_node* a = nullptr;
  kx_queue_node* b = nullptr;
  if (int rc = take_node(&a)) return rc;
  if (int rc = take_node(&b)) {
    release_node(a);
    return rc;
  }
  // These two nodes are not counted as capacity, so the first queue_push finds k = 0 and
  // allocates.
  a->_next = b;
  b->_next = a;
  queue->_head = a;
  queue->_tail = b;
  queue->_push_count.store(0);
  queue->_pop_count.store(0);
  queue->_alloc_count.store(0);
  queue->_release_count.store(0);
  queue->_target_high = static_cast<uint16_t>(std::max(n, 2));
  queue->_target_low = 0;
  queue->_low_use_streak = 0;
  queue->_full_streak = 0;
  return 0;
}

// Both sides must be done with the queue. Elements still queued are dropped, not freed; a second
// call finds _head null and returns 0.
int queue_uninit(kx_queue* queue) {
  if (!queue || !queue->_head) return 0;
  int first = 0;
  kx_queue_node* head = queue->_head;
  for (kx_queue_node* node = head->_next; node != head;) {
    kx_queue_node* next = node->_next;
    if (int rc = release_node(node); rc && !first) first = rc;
    node = next;
  }
  if (int rc = release_node(head); rc && !first) first = rc;
  queue->_head = nullptr;
  queue->_tail = nullptr;
  return first;
}

int queue_push(kx_queue* queue, void* element) {
  ProducerView v = producer_view(queue);
  if (v.n >= v.k) {
    if (v.k >= KX_QUEUE_MAX_CAPACITY) return kx::QUEUE_FULL;
    kx_queue_node* node = nullptr;
    if (int rc = take_node(&node)) return rc;
    node->_next = queue->_tail->_next;
    queue->_tail->_next = node;
    bump(queue->_alloc_count);
  }
  append(queue, element);
  return 0;
}

int queue_push_without_alloc(kx_queue* queue, void* element) {
  ProducerView v = producer_view(queue);
  if (v.n >= v.k) return kx::QUEUE_FULL;
  append(queue, element);
  return 0;
}

int queue_pop(kx_queue* queue, void** element) { return pop_element(queue, element, true); }

int queue_pop_without_dealloc(kx_queue* queue, void** element) { return pop_element(queue, element, false); }

int queue_get_tail_ptr(kx_queue* queue, kx_queue_node** node) {
  *node = queue->_tail;
  return 0;
}

int queue_reserved(kx_queue* queue, int32_t n) {
  if (n > KX_QUEUE_MAX_CAPACITY) return kx::INVALID_ARGUMENT;
  int32_t m = std::max(n, 2);
  while (own_capacity(queue) < m) {
    kx_queue_node* node = nullptr;
    if (int rc = take_node(&node)) return rc;
    // The new node becomes _head and the old _head becomes the last free node, so _tail->_next,
    // which the producer may be reading, is not touched.
    node->_next = queue->_head->_next;
    queue->_head->_next = node;
    queue->_head = node;
    bump(queue->_alloc_count);
  }
  queue->_target_high = static_cast<uint16_t>(queue->_target_low + m);
  return 0;
}

int queue_check_full(kx_queue* queue) {
  int32_t k = own_capacity(queue);
  int32_t n = queue_consumer_count(queue);
  // This runs after a pop, so n = k - 1 means the ring was full just before it.
  if (k != 0 && n < k - 1) {
    queue->_full_streak = 0;
    if (2 * n >= k) {
      queue->_low_use_streak = 0;
    } else if (++queue->_low_use_streak == kStreakChecks) {
      // Only the target drops here; later queue_pop calls release the nodes one at a time. With k
      // = 20, twelve checks with n below 10 give a target of 10.
      queue->_target_low = static_cast<uint16_t>(queue->_target_high - std::max(k / 2, 2));
      queue->_low_use_streak = 0;
    }
    return 0;
  }
  queue->_low_use_streak = 0;
  if (++queue->_full_streak < kStreakChecks) return 0;
  queue->_full_streak = 0;
  // Grows by half, as 16-bit arithmetic gives it, and by at least one node.
  int32_t half_more = static_cast<uint16_t>(k * 3) / 2;
  // 40 nodes grow to 60 and 1 node to 2; at 32767 the result equals k and nothing is added.
  int32_t grown = std::min(std::max(half_more, k + 1), KX_QUEUE_MAX_CAPACITY);
  return grown > k ? queue_reserved(queue, grown) : 0;
}

int queue_check_empty(kx_queue* queue) {
  ProducerView v = producer_view(queue);
  if (2 * v.n >= v.k) {
    queue->_low_use_streak = 0;
    return 0;
  }
  if (++queue->_low_use_streak < kStreakChecks) return 0;
  queue->_low_use_streak = 0;
  // The spare nodes lie on the producer's side of the ring, so unlike queue_check_full this can
  // free them at once.
  queue->_target_high = static_cast<uint16_t>(queue->_target_low + std::max(v.k / 2, 2));
  return queue_recycle(queue);
}

int queue_recycle(kx_queue* queue) {
  ProducerView v = producer_view(queue);
  int32_t keep = std::max(target(queue), v.n);
  int first = 0;
  // Pops made meanwhile only add free nodes, so the loop stays between _tail and _head. A node
  // whose release fails is still unlinked and counted.
  for (int32_t i = 0; i < v.k - keep; ++i) {
    kx_queue_node* node = queue->_tail->_next;
    queue->_tail->_next = node->_next;
    if (int rc = release_node(node); rc && !first) first = rc;
    bump(queue->_release_count);
  }
  return first;
}
