#include "runtime/asyn_frame/timer.h"

#include <new>
#include <unordered_map>

#include "runtime/common/clock.h"
#include "runtime/common/errcode.h"
#include "runtime/common/mempool.h"

namespace {

struct timer_bucket {
  uint32_t revolutions;  // after the previous bucket of the slot
  tagLIST messages;
  timer_bucket* next;
};

struct timer_wheel {
  kx_slab* bucket_pool = nullptr;
  uint32_t cursor = 0;
  uint32_t pending_ticks = 0;
  uint64_t clock = 0;
  tagLIST no_timeout;
  timer_bucket* slots[KX_TIMER_SLOTS] = {};
};

timer_wheel g_timer;

// Where each armed message sits, so that it leaves the wheel without a
// search: its bucket (null in the no-timeout list) and its node.
struct Place {
  timer_bucket* bucket;
  t_list_node* node;
};
std::unordered_map<void*, Place> g_places;

t_list_node* tail_of(tagLIST* list) { return list->_list_nil._pre_node; }

void forget_all(tagLIST* list) {
  for (t_list_node* n = list_begin(list); n != list_end(list); n = n->_nxt_node) g_places.erase(n->_data);
}

int take_bucket(uint32_t revolutions, timer_bucket** bucket) {
  void* block = nullptr;
  if (int rc = mpool_get_slip(g_timer.bucket_pool, &block)) return kx::pass_up(rc);
  auto* b = new (block) timer_bucket{revolutions, {}, nullptr};
  list_init(&b->messages);
  *bucket = b;
  return 0;
}

int release_bucket(timer_bucket* bucket) {
  list_clear(&bucket->messages);
  return kx::pass_up(mpool_free_slip(g_timer.bucket_pool, bucket));
}

// Unlinks a bucket from its slot's chain, folding its revolutions into the
// next one so later timers keep their expiry.
int unlink_bucket(uint32_t slot, timer_bucket* bucket) {
  for (timer_bucket** link = &g_timer.slots[slot]; *link; link = &(*link)->next) {
    if (*link != bucket) continue;
    if (bucket->next) bucket->next->revolutions += bucket->revolutions;
    *link = bucket->next;
    return release_bucket(bucket);
  }
  return 0;
}

// Expires one slot that the wheel crossed `passes` times. A bucket stays
// while its revolutions exceed the passes; one equal to them stays too on a
// crossed slot (it is due a whole revolution later), but not on the slot the
// wheel lands on, which is due now.
int expire_slot(uint32_t slot, uint32_t passes, bool landing, tagLIST* expired) {
  timer_bucket* b = g_timer.slots[slot];
  int rc = 0;
  while (b) {
    if (b->revolutions > passes || (!landing && b->revolutions == passes)) {
      b->revolutions -= passes;
      break;
    }
    passes -= b->revolutions;
    forget_all(&b->messages);
    list_cat_and_clear(expired, &b->messages);
    timer_bucket* next = b->next;
    if (int r = release_bucket(b); r && !rc) rc = r;
    b = next;
  }
  g_timer.slots[slot] = b;
  return rc;
}

// Takes the first match out of a bucket chain, folding an emptied bucket's
// revolutions into the next one so later timers keep their expiry.
int erase_in_slot(uint32_t slot, void* message, kx_compare_fn comparator, void** found) {
  for (timer_bucket** link = &g_timer.slots[slot]; *link; link = &(*link)->next) {
    timer_bucket* b = *link;
    for (t_list_node* n = list_begin(&b->messages); n != list_end(&b->messages); n = n->_nxt_node) {
      if (comparator(message, n->_data) != 0) continue;
      if (found) *found = n->_data;
      g_places.erase(n->_data);
      int rc = list_erase(&b->messages, n);
      if (list_size(&b->messages) == 0) {
        if (b->next) b->next->revolutions += b->revolutions;
        *link = b->next;
        if (int r = release_bucket(b); r && !rc) rc = r;
      }
      return rc;
    }
  }
  return 0;
}

int erase_in_no_timeout(void* message, kx_compare_fn comparator, void** found) {
  tagLIST* list = &g_timer.no_timeout;
  for (t_list_node* n = list_begin(list); n != list_end(list); n = n->_nxt_node) {
    if (comparator(message, n->_data) != 0) continue;
    if (found) *found = n->_data;
    g_places.erase(n->_data);
    return list_erase(list, n);
  }
  return 0;
}

}  // namespace

int init_timer() {
  if (g_timer.bucket_pool) uninit_timer();
  kx_slab* pool = nullptr;
  if (int rc = mpool_create_slab(sizeof(timer_bucket), 256, 0, &pool)) return kx::pass_up(rc);
  g_timer.bucket_pool = pool;
  g_timer.cursor = 0;
  g_timer.pending_ticks = 0;
  g_timer.clock = kx_clock_ms();
  list_init(&g_timer.no_timeout);
  for (auto& head : g_timer.slots) head = nullptr;
  g_places.clear();
  return 0;
}

int uninit_timer() {
  if (!g_timer.bucket_pool) return 0;
  // The armed messages belong to the frame; only the wheel's own nodes and
  // buckets go back to their pools.
  for (auto& head : g_timer.slots) {
    while (head) {
      timer_bucket* next = head->next;
      release_bucket(head);
      head = next;
    }
  }
  list_clear(&g_timer.no_timeout);
  g_places.clear();
  int rc = mpool_destory_slab(g_timer.bucket_pool);
  g_timer.bucket_pool = nullptr;
  return kx::pass_up(rc);
}

int refresh_timer() {
  uint64_t old = g_timer.clock;
  uint64_t now = kx_clock_ms();
  if (now < old) now = old;
  g_timer.pending_ticks += static_cast<uint32_t>((now - (old - old % KX_TIMER_TICK_MS)) / KX_TIMER_TICK_MS);
  g_timer.clock = now;
  return 0;
}

uint32_t get_current_timestamp() { return static_cast<uint32_t>(g_timer.clock); }

int put_into_timer(uint32_t timeout_ms, void* message, int32_t* slot) {
  if (!g_timer.bucket_pool) return kx::NOT_INITIALISED;
  if (!slot) return kx::INVALID_ARGUMENT;
  if (timeout_ms == KX_TIMER_NO_TIMEOUT) {
    if (int rc = list_push(&g_timer.no_timeout, message)) return rc;
    g_places[message] = Place{nullptr, tail_of(&g_timer.no_timeout)};
    *slot = KX_TIMER_SLOT_NO_TIMEOUT;
    return 0;
  }
  uint64_t ticks = g_timer.pending_ticks + (uint64_t{timeout_ms} + g_timer.clock % KX_TIMER_TICK_MS) / KX_TIMER_TICK_MS;
  auto s = static_cast<uint32_t>((g_timer.cursor + ticks) % KX_TIMER_SLOTS);
  auto remaining = static_cast<uint32_t>(ticks / KX_TIMER_SLOTS);

  timer_bucket** link = &g_timer.slots[s];
  while (*link && remaining > (*link)->revolutions) {
    remaining -= (*link)->revolutions;
    link = &(*link)->next;
  }
  if (*link && remaining == (*link)->revolutions) {
    if (int rc = list_push(&(*link)->messages, message)) return rc;
    g_places[message] = Place{*link, tail_of(&(*link)->messages)};
  } else {
    timer_bucket* b = nullptr;
    if (int rc = take_bucket(remaining, &b)) return rc;
    if (int rc = list_push(&b->messages, message)) {
      release_bucket(b);
      return rc;
    }
    b->next = *link;
    if (b->next) b->next->revolutions -= remaining;
    *link = b;
    g_places[message] = Place{b, tail_of(&b->messages)};
  }
  *slot = static_cast<int32_t>(s);
  return 0;
}

int pop_all_expire_timer(tagLIST* expired) {
  if (!g_timer.bucket_pool) return kx::NOT_INITIALISED;
  const uint32_t n = g_timer.pending_ticks;
  const uint32_t k = n % KX_TIMER_SLOTS;
  const uint32_t laps = n / KX_TIMER_SLOTS;
  const uint32_t cursor = g_timer.cursor;
  int rc = 0;
  auto expire = [&](uint32_t slot, uint32_t passes, bool landing) {
    if (int r = expire_slot(slot % KX_TIMER_SLOTS, passes, landing, expired); r && !rc) rc = r;
  };
  for (uint32_t i = 0; i < k; ++i) expire(cursor + i, laps + 1, false);
  if (n < static_cast<uint32_t>(KX_TIMER_SLOTS)) {
    expire(cursor + n, 0, true);
  } else {
    for (uint32_t j = 0; j < KX_TIMER_SLOTS - k; ++j) expire(cursor + k + j, laps, j == 0);
  }
  g_timer.cursor = (cursor + k) % KX_TIMER_SLOTS;
  g_timer.pending_ticks = 0;
  return rc;
}

int erase_from_timer(void* message, kx_compare_fn comparator, int32_t slot, void** found) {
  if (found) *found = nullptr;
  if (slot < KX_TIMER_SLOT_ANY || slot >= KX_TIMER_SLOTS) return KX_TIMER_BAD_SLOT;
  if (!g_timer.bucket_pool) return kx::NOT_INITIALISED;
  if (slot >= 0) return erase_in_slot(static_cast<uint32_t>(slot), message, comparator, found);
  if (slot == KX_TIMER_SLOT_ANY) {
    for (uint32_t s = 0; s < static_cast<uint32_t>(KX_TIMER_SLOTS); ++s) {
      void* hit = nullptr;
      int rc = erase_in_slot(s, message, comparator, &hit);
      if (hit || rc) {
        if (found) *found = hit;
        return rc;
      }
    }
  }
  return erase_in_no_timeout(message, comparator, found);
}

int erase_message_from_timer(void* message, int32_t slot, bool* erased) {
  if (erased) *erased = false;
  if (slot < KX_TIMER_SLOT_NO_TIMEOUT || slot >= KX_TIMER_SLOTS) return KX_TIMER_BAD_SLOT;
  if (!g_timer.bucket_pool) return kx::NOT_INITIALISED;
  const auto it = g_places.find(message);
  if (it == g_places.end()) return 0;
  const Place place = it->second;
  g_places.erase(it);
  if (erased) *erased = true;
  if (!place.bucket) return list_erase(&g_timer.no_timeout, place.node);
  int rc = list_erase(&place.bucket->messages, place.node);
  if (list_size(&place.bucket->messages) == 0) {
    if (int r = unlink_bucket(uint32_t(slot), place.bucket); r && !rc) rc = r;
  }
  return rc;
}
