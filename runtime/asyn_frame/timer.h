#pragma once
// The timer list: a timing wheel of 100 slots of 10 ms (one revolution is a
// second) holding the frame's armed messages. A slot keeps the messages due
// in later revolutions as a chain of buckets, each with its revolution count
// relative to the previous bucket. One wheel per process, used by the frame
// thread alone. Its clock is the runtime clock, so a wall clock set back or
// forward moves no timer.
#include <cstdint>

#include "runtime/common/list.h"
#include "runtime/common/set.h"

constexpr int32_t KX_TIMER_SLOTS = 100;
constexpr uint32_t KX_TIMER_TICK_MS = 10;
constexpr uint32_t KX_TIMER_NO_TIMEOUT = 0xFFFFFFFFu;
// Slot arguments of erase_from_timer besides 0..99.
constexpr int32_t KX_TIMER_SLOT_NO_TIMEOUT = -1;
constexpr int32_t KX_TIMER_SLOT_ANY = -2;
constexpr int KX_TIMER_BAD_SLOT = 2548;

int init_timer();
int uninit_timer();
// Reads the clock (never backwards) and counts the 10 ms boundaries crossed.
int refresh_timer();
// The clock as last refreshed, in milliseconds.
uint32_t get_current_timestamp();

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
