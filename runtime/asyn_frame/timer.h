#pragma once
// The timer list: a timing wheel of 100 slots of 10 ms (one revolution is a
// second) holding the frame's armed messages. A slot keeps the messages due
// in later revolutions as a chain of buckets, each with its revolution count
// relative to the previous bucket. A wheel is an object used by one thread:
// the frame thread's wheel is reached through the free functions, and other
// threads with a loop of their own (the task manager's) keep their own. Its
// clock is the runtime clock, so a wall clock set back or forward moves no
// timer.
#include <cstdint>
#include <unordered_map>

#include "runtime/common/list.h"
#include "runtime/common/set.h"

constexpr int32_t KX_TIMER_SLOTS = 100;
constexpr uint32_t KX_TIMER_TICK_MS = 10;
constexpr uint32_t KX_TIMER_NO_TIMEOUT = 0xFFFFFFFFu;
// Slot arguments of erase_from_timer besides 0..99.
constexpr int32_t KX_TIMER_SLOT_NO_TIMEOUT = -1;
constexpr int32_t KX_TIMER_SLOT_ANY = -2;
constexpr int KX_TIMER_BAD_SLOT = 2548;

struct kx_timer_bucket {
  uint32_t revolutions;  // after the previous bucket of the slot
  tagLIST messages;
  kx_timer_bucket* next;
};

// Where an armed message sits, so that it leaves the wheel without a search:
// its bucket (null in the no-timeout list) and its node.
struct kx_timer_place {
  kx_timer_bucket* bucket;
  t_list_node* node;
};

struct kx_slab;
struct kx_timer_wheel {
  kx_slab* bucket_pool = nullptr;
  uint32_t cursor = 0;
  uint32_t pending_ticks = 0;
  uint64_t clock = 0;  // runtime clock at the last refresh
  tagLIST no_timeout{};
  kx_timer_bucket* slots[KX_TIMER_SLOTS] = {};
  std::unordered_map<void*, kx_timer_place> places;
};

// The same operations on a wheel of the caller's (see the free functions).
int kx_wheel_init(kx_timer_wheel* wheel);
int kx_wheel_uninit(kx_timer_wheel* wheel);
int kx_wheel_refresh(kx_timer_wheel* wheel);
uint64_t kx_wheel_now(const kx_timer_wheel* wheel);
uint64_t kx_wheel_next_due(const kx_timer_wheel* wheel);
int kx_wheel_put(kx_timer_wheel* wheel, uint32_t timeout_ms, void* message, int32_t* slot);
int kx_wheel_pop_expired(kx_timer_wheel* wheel, tagLIST* expired);
int kx_wheel_erase(kx_timer_wheel* wheel, void* message, kx_compare_fn comparator, int32_t slot, void** found);
int kx_wheel_erase_message(kx_timer_wheel* wheel, void* message, int32_t slot, bool* erased);

int init_timer();
int uninit_timer();
// Reads the clock (never backwards) and counts the 10 ms boundaries crossed.
int refresh_timer();
// The clock as last refreshed, in milliseconds.
uint32_t get_current_timestamp();
// The runtime-clock time at which the earliest armed message falls due (the
// 10 ms boundary its slot stands for), or KX_TIMER_NEVER with none armed;
// earlier than the last refresh when one is due already.
constexpr uint64_t KX_TIMER_NEVER = ~uint64_t{0};
uint64_t next_timer_due();

// Arms a message: due on the 10 ms boundary at or before `timeout_ms` from
// now, or never with KX_TIMER_NO_TIMEOUT. `slot` receives 0..99, or -1.
int put_into_timer(uint32_t timeout_ms, void* message, int32_t* slot);
// Advances the wheel by the counted boundaries and appends every expired
// message to `expired`, in slot order.
int pop_all_expire_timer(tagLIST* expired);
// Removes the first message that `comparator(message, armed)` matches (0),
// looking in one slot, in the no-timeout list (-1) or everywhere (-2); 2548
// for any other slot. `found` (may be null) receives it or null.
int erase_from_timer(void* message, kx_compare_fn comparator, int32_t slot, void** found);
// Takes an armed message out of the wheel without a search; `slot` is the
// one put_into_timer gave. *erased (may be null) tells whether it was armed:
// a message the wheel has already expired is not.
int erase_message_from_timer(void* message, int32_t slot, bool* erased);
