/*
 * Keeps messages armed with a timeout in a ring of slots and hands back those that fall due. A
 * refresh only counts the clock ticks gone by; a pop moves the cursor by that count and empties
 * what is due, so arming and the due-time query both allow for ticks still pending. Each armed
 * message also has a map entry leading to its bucket and node, which must change together with the
 * lists. A wheel has to be initialised first, and its bucket pool doubles as the sign that it is.
 */
#include "runtime/asyn_frame/timer.h"

#include <algorithm>
#include <new>
#include <unordered_map>

#include "runtime/common/clock.h"
#include "runtime/common/errcode.h"
#include "runtime/common/mempool.h"

namespace {

using timer_bucket = kx_timer_bucket;

// The frame's own wheel; the free functions below work on it.
kx_timer_wheel g_wheel;

// Reads the last node through the sentinel's back link; right after a push that is the node just
// appended.
t_list_node* tail_of(tagLIST* list) { return list->_list_nil._pre_node; }

// Has to run while the list still holds its nodes, since they supply the map keys.
void forget_all(kx_timer_wheel& w, tagLIST* list) {
  for (t_list_node* n = list_begin(list); n != list_end(list); n = n->_nxt_node) w.places.erase(n->_data);
}

int take_bucket(kx_timer_wheel& w, uint32_t revolutions, timer_bucket** bucket) {
  void* block = nullptr;
  if (int rc = mpool_get_slip(w.bucket_pool, &block)) return kx::pass_up(rc);
  auto* b = new (block) timer_bucket{revolutions, {}, nullptr};
  list_init(&b->messages);
  *bucket = b;
  return 0;
}

int release_bucket(kx_timer_wheel& w, timer_bucket* bucket) {
  // The list head lives inside the bucket, so it is cleared before the block goes back.
  list_clear(&bucket->messages);
  return kx::pass_up(mpool_free_slip(w.bucket_pool, bucket));
}

// Unlinks a bucket from its slot's chain, folding its revolutions into the
// next one so later timers keep their expiry.
int unlink_bucket(kx_timer_wheel& w, uint32_t slot, timer_bucket* bucket) {
  // Walking the links instead of the buckets lets one assignment remove the head or a later
  // bucket.
  for (timer_bucket** link = &w.slots[slot]; *link; link = &(*link)->next) {
    if (*link != bucket) continue;
    // Counts are relative: with 1 followed by 2, the second is due after 3 revolutions and must
    // hold 3 once the first is gone.
    if (bucket->next) bucket->next->revolutions += bucket->revolutions;
    *link = bucket->next;
    return release_bucket(w, bucket);
  }
  return 0;
}

// Expires one slot that the wheel crossed `passes` times. A bucket stays
// while its revolutions exceed the passes; one equal to them stays too on a
// crossed slot (it is due a whole revolution later), but not on the slot the
// wheel lands on, which is due now.
int expire_slot(kx_timer_wheel& w, uint32_t slot, uint32_t passes, bool landing, tagLIST* expired) {
  timer_bucket* b = w.slots[slot];
  int rc = 0;
  while (b) {
    // Only the first bucket kept needs reducing, as the later ones count from it. A chain of 1 and
    // 2 on a slot crossed 3 times expires the first, leaves 2 passes, and keeps the second with 0.
    if (b->revolutions > passes || (!landing && b->revolutions == passes)) {
      b->revolutions -= passes;
      break;
    }
    passes -= b->revolutions;
    forget_all(w, &b->messages);
    list_cat_and_clear(expired, &b->messages);
    timer_bucket* next = b->next;
    // A failed release does not stop the expiry; the first error is kept and returned at the end.
    if (int r = release_bucket(w, b); r && !rc) rc = r;
    b = next;
  }
  w.slots[slot] = b;
  return rc;
}

// Takes the first match out of a bucket chain, folding an emptied bucket's
// revolutions into the next one so later timers keep their expiry.
int erase_in_slot(kx_timer_wheel& w, uint32_t slot, void* message, kx_compare_fn comparator, void** found) {
  for (timer_bucket** link = &w.slots[slot]; *link; link = &(*link)->next) {
    timer_bucket* b = *link;
    for (t_list_node* n = list_begin(&b->messages); n != list_end(&b->messages); n = n->_nxt_node) {
      if (comparator(message, n->_data) != 0) continue;
      if (found) *found = n->_data;
      w.places.erase(n->_data);
      int rc = list_erase(&b->messages, n);
      // An emptied bucket may not stay, because kx_wheel_next_due takes any bucket it finds for an
      // armed message.
      if (list_size(&b->messages) == 0) {
        if (b->next) b->next->revolutions += b->revolutions;
        *link = b->next;
        if (int r = release_bucket(w, b); r && !rc) rc = r;
      }
      return rc;
    }
  }
  return 0;
}

int erase_in_no_timeout(kx_timer_wheel& w, void* message, kx_compare_fn comparator, void** found) {
  tagLIST* list = &w.no_timeout;
  for (t_list_node* n = list_begin(list); n != list_end(list); n = n->_nxt_node) {
    if (comparator(message, n->_data) != 0) continue;
    if (found) *found = n->_data;
    w.places.erase(n->_data);
    return list_erase(list, n);
  }
  return 0;
}

}  // namespace

int kx_wheel_init(kx_timer_wheel* wheel) {
  kx_timer_wheel& w = *wheel;
  // Initialising a wheel again first gives back its old nodes and buckets, forgetting whatever was
  // armed.
  if (w.bucket_pool) kx_wheel_uninit(wheel);
  kx_slab* pool = nullptr;
  if (int rc = mpool_create_slab(sizeof(timer_bucket), 256, 0, &pool)) return kx::pass_up(rc);
  w.bucket_pool = pool;
  w.cursor = 0;
  w.pending_ticks = 0;
  // Starting from the present keeps the first refresh from counting every tick since the clock's
  // zero.
  w.clock = kx_clock_ms();
  list_init(&w.no_timeout);
  for (auto& head : w.slots) head = nullptr;
  w.places.clear();
  return 0;
}

int kx_wheel_uninit(kx_timer_wheel* wheel) {
  kx_timer_wheel& w = *wheel;
  if (!w.bucket_pool) return 0;
  // The armed messages belong to the frame; only the wheel's own nodes and
  // buckets go back to their pools.
  for (auto& head : w.slots) {
    while (head) {
      timer_bucket* next = head->next;
      release_bucket(w, head);
      head = next;
    }
  }
  list_clear(&w.no_timeout);
  w.places.clear();
  int rc = mpool_destory_slab(w.bucket_pool);
  // Null marks the wheel as uninitialised, so a second uninit returns 0 without doing anything.
  w.bucket_pool = nullptr;
  return kx::pass_up(rc);
}

int kx_wheel_refresh(kx_timer_wheel* wheel) {
  kx_timer_wheel& w = *wheel;
  uint64_t old = w.clock;
  uint64_t now = kx_clock_ms();
  if (now < old) now = old;
  // Counts boundaries instead of elapsed time, so no remainder is lost between refreshes: from
  // 1007 to 1023 it is (1023 - 1000) / 10 = 2, for 1010 and 1020. The count adds up until the next
  // pop.
  w.pending_ticks += static_cast<uint32_t>((now - (old - old % KX_TIMER_TICK_MS)) / KX_TIMER_TICK_MS);
  w.clock = now;
  return 0;
}

uint64_t kx_wheel_now(const kx_timer_wheel* wheel) { return wheel->clock; }

uint64_t kx_wheel_next_due(const kx_timer_wheel* wheel) {
  const kx_timer_wheel& w = *wheel;
  // A slot's first bucket is its earliest; it falls due `offset` ticks past
  // the cursor plus its revolutions, counted from the boundary the cursor
  // stands for (the last refresh less the ticks not yet popped).
  uint64_t first = KX_TIMER_NEVER;
  for (uint32_t s = 0; s < static_cast<uint32_t>(KX_TIMER_SLOTS); ++s) {
    const timer_bucket* b = w.slots[s];
    if (!b) continue;
    // The distance forward round the ring: with the cursor at 98, slot 3 is (3 + 100 - 98) % 100 =
    // 5 ticks away.
    const uint32_t offset = (s + KX_TIMER_SLOTS - w.cursor) % KX_TIMER_SLOTS;
    first = std::min(first, offset + uint64_t{b->revolutions} * KX_TIMER_SLOTS);
  }
  if (first == KX_TIMER_NEVER) return KX_TIMER_NEVER;
  // At clock 1023 with 2 ticks pending the cursor stands for 1000, so a bucket 3 ticks ahead is
  // due at (102 - 2 + 3) * 10 = 1030.
  return (w.clock / KX_TIMER_TICK_MS - w.pending_ticks + first) * KX_TIMER_TICK_MS;
}

int kx_wheel_put(kx_timer_wheel* wheel, uint32_t timeout_ms, void* message, int32_t* slot) {
  kx_timer_wheel& w = *wheel;
  if (!w.bucket_pool) return kx::NOT_INITIALISED;
  if (!slot) return kx::INVALID_ARGUMENT;
  if (timeout_ms == KX_TIMER_NO_TIMEOUT) {
    if (int rc = list_push(&w.no_timeout, message)) return rc;
    // The map is keyed by the pointer, so a message may be armed only once at a time.
    w.places[message] = kx_timer_place{nullptr, tail_of(&w.no_timeout)};
    *slot = KX_TIMER_SLOT_NO_TIMEOUT;
    return 0;
  }
  // Ticks count from the cursor, which still lags by the pending ones. At clock 1007 with none
  // pending, 2500 ms gives (2500 + 7) / 10 = 250 ticks: 50 slots past the cursor, with 2
  // revolutions to go.
  uint64_t ticks = w.pending_ticks + (uint64_t{timeout_ms} + w.clock % KX_TIMER_TICK_MS) / KX_TIMER_TICK_MS;
  auto s = static_cast<uint32_t>((w.cursor + ticks) % KX_TIMER_SLOTS);
  auto remaining = static_cast<uint32_t>(ticks / KX_TIMER_SLOTS);

  timer_bucket** link = &w.slots[s];
  // Each bucket passed takes off its share, leaving `remaining` relative to the last one passed,
  // which is the form a bucket stores.
  while (*link && remaining > (*link)->revolutions) {
    remaining -= (*link)->revolutions;
    link = &(*link)->next;
  }
  if (*link && remaining == (*link)->revolutions) {
    if (int rc = list_push(&(*link)->messages, message)) return rc;
    w.places[message] = kx_timer_place{*link, tail_of(&(*link)->messages)};
  } else {
    timer_bucket* b = nullptr;
    if (int rc = take_bucket(w, remaining, &b)) return rc;
    // The bucket joins the chain only after this push, so a failure leaves the wheel as it was.
    if (int rc = list_push(&b->messages, message)) {
      release_bucket(w, b);
      return rc;
    }
    b->next = *link;
    // The next bucket now counts from the new one: putting 1 in front of 3 leaves it 2.
    if (b->next) b->next->revolutions -= remaining;
    *link = b;
    w.places[message] = kx_timer_place{b, tail_of(&b->messages)};
  }
  *slot = static_cast<int32_t>(s);
  return 0;
}

int kx_wheel_pop_expired(kx_timer_wheel* wheel, tagLIST* expired) {
  kx_timer_wheel& w = *wheel;
  if (!w.bucket_pool) return kx::NOT_INITIALISED;
  const uint32_t n = w.pending_ticks;
  const uint32_t k = n % KX_TIMER_SLOTS;
  const uint32_t laps = n / KX_TIMER_SLOTS;
  const uint32_t cursor = w.cursor;
  int rc = 0;
  auto expire = [&](uint32_t slot, uint32_t passes, bool landing) {
    if (int r = expire_slot(w, slot % KX_TIMER_SLOTS, passes, landing, expired); r && !rc) rc = r;
  };
  // The first k slots are crossed once more than the rest: 250 ticks cross 50 slots 3 times and
  // the others twice.
  for (uint32_t i = 0; i < k; ++i) expire(cursor + i, laps + 1, false);
  // Within one lap the slots beyond the landing one were not reached and need no visit. With
  // nothing pending the cursor's own slot is still expired, which is how a timeout of 0 comes due
  // at once.
  if (n < static_cast<uint32_t>(KX_TIMER_SLOTS)) {
    expire(cursor + n, 0, true);
  } else {
    for (uint32_t j = 0; j < KX_TIMER_SLOTS - k; ++j) expire(cursor + k + j, laps, j == 0);
  }
  w.cursor = (cursor + k) % KX_TIMER_SLOTS;
  w.pending_ticks = 0;
  return rc;
}

int kx_wheel_erase(kx_timer_wheel* wheel, void* message, kx_compare_fn comparator, int32_t slot, void** found) {
  kx_timer_wheel& w = *wheel;
  if (found) *found = nullptr;
  if (slot < KX_TIMER_SLOT_ANY || slot >= KX_TIMER_SLOTS) return KX_TIMER_BAD_SLOT;
  if (!w.bucket_pool) return kx::NOT_INITIALISED;
  if (slot >= 0) return erase_in_slot(w, static_cast<uint32_t>(slot), message, comparator, found);
  // Slots are tried by index, not by due time, so the match found need not be the earliest;
  // without one, the no-timeout list is searched last.
  if (slot == KX_TIMER_SLOT_ANY) {
    for (uint32_t s = 0; s < static_cast<uint32_t>(KX_TIMER_SLOTS); ++s) {
      void* hit = nullptr;
      int rc = erase_in_slot(w, s, message, comparator, &hit);
      if (hit || rc) {
        if (found) *found = hit;
        return rc;
      }
    }
  }
  return erase_in_no_timeout(w, message, comparator, found);
}

// The map gives the bucket and node directly. `slot` serves only to unlink a bucket that this
// empties, so it must be the one the put returned.
int kx_wheel_erase_message(kx_timer_wheel* wheel, void* message, int32_t slot, bool* erased) {
  kx_timer_wheel& w = *wheel;
  if (erased) *erased = false;
  if (slot < KX_TIMER_SLOT_NO_TIMEOUT || slot >= KX_TIMER_SLOTS) return KX_TIMER_BAD_SLOT;
  if (!w.bucket_pool) return kx::NOT_INITIALISED;
  const auto it = w.places.find(message);
  if (it == w.places.end()) return 0;
  // Copied, because erasing the entry invalidates the iterator.
  const kx_timer_place place = it->second;
  w.places.erase(it);
  if (erased) *erased = true;
  if (!place.bucket) return list_erase(&w.no_timeout, place.node);
  int rc = list_erase(&place.bucket->messages, place.node);
  if (list_size(&place.bucket->messages) == 0) {
    if (int r = unlink_bucket(w, uint32_t(slot), place.bucket); r && !rc) rc = r;
  }
  return rc;
}

int init_timer() { return kx_wheel_init(&g_wheel); }
int uninit_timer() { return kx_wheel_uninit(&g_wheel); }
int refresh_timer() { return kx_wheel_refresh(&g_wheel); }
// Cut to 32 bits, so the value wraps after about 49.7 days; compare such timestamps by difference.
uint32_t get_current_timestamp() { return static_cast<uint32_t>(g_wheel.clock); }
uint64_t next_timer_due() { return kx_wheel_next_due(&g_wheel); }
int put_into_timer(uint32_t timeout_ms, void* message, int32_t* slot) {
  return kx_wheel_put(&g_wheel, timeout_ms, message, slot);
}
int pop_all_expire_timer(tagLIST* expired) { return kx_wheel_pop_expired(&g_wheel, expired); }
int erase_from_timer(void* message, kx_compare_fn comparator, int32_t slot, void** found) {
  return kx_wheel_erase(&g_wheel, message, comparator, slot, found);
}
int erase_message_from_timer(void* message, int32_t slot, bool* erased) {
  return kx_wheel_erase_message(&g_wheel, message, slot, erased);
}
