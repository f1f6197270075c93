/*
 * Keeps byte counts in a ring of six slots and turns them into bytes per second. Recording and
 * reading both slide the window to the current tick first, which zeroes the slots about to be
 * reused, and then touch the ring. The window runs from the start tick up to the exclusive end
 * tick, growing from one tick after init to six. There is no locking, so calls on one meter must
 * not overlap.
 */
#include "runtime/common/speed_calculator.h"

#include "runtime/common/clock.h"
#include "runtime/common/errcode.h"

namespace {

// Beyond this distance a tick counts as lying behind, not ahead.
constexpr uint32_t kHalfWrap = KX_SPEED_TICK_WRAP / 2;

// Adding the wrap first keeps the unsigned subtraction from going below zero: from 8589919 to 1 is
// 2 ticks.
uint32_t distance(uint32_t from, uint32_t to) { return (to + KX_SPEED_TICK_WRAP - from) % KX_SPEED_TICK_WRAP; }
uint32_t tick_add(uint32_t tick, uint32_t n) { return (tick + n) % KX_SPEED_TICK_WRAP; }
uint32_t tick_sub(uint32_t tick, uint32_t n) { return (tick + KX_SPEED_TICK_WRAP - n) % KX_SPEED_TICK_WRAP; }

uint32_t current_tick() { return static_cast<uint32_t>((kx_clock_ms() / KX_SPEED_TICK_MS) % KX_SPEED_TICK_WRAP); }

}  // namespace

int init_speed_calculator(kx_speed_calculator* meter, uint32_t, uint32_t) {
  if (!meter) return kx::INVALID_ARGUMENT;
  *meter = kx_speed_calculator{};
  meter->_start_tick = current_tick();
  meter->_end_tick = tick_add(meter->_start_tick, 1);
  return 0;
}

int uninit_speed_calculator(kx_speed_calculator*) { return 0; }

int clean_speed_data(kx_speed_calculator* meter, uint32_t from_tick, uint32_t to_tick) {
  if (!meter) return kx::INVALID_ARGUMENT;
  const uint32_t d = distance(from_tick, to_tick);
  if (d == 0 || d > kHalfWrap) return 0;
  // Six steps already touch the whole ring, so a longer gap needs no more.
  for (uint32_t k = 0; k < d && k < KX_SPEED_SLOTS; ++k) meter->_bytes[tick_add(from_tick, k) % KX_SPEED_SLOTS] = 0;
  return 0;
}

int update_speed_calculator(kx_speed_calculator* meter, uint32_t tick) {
  if (!meter) return kx::INVALID_ARGUMENT;
  const uint32_t end = tick_add(tick, 1);
  if (distance(meter->_end_tick, end) > kHalfWrap) {
    // The runtime clock never goes back, so an end "behind" the old one is a
    // tick count that wrapped while the meter sat idle: nothing is recent.
    *meter = kx_speed_calculator{};
    // The emptied window still spans six ticks, so the idle time counts in the next average.
    meter->_start_tick = tick_sub(end, KX_SPEED_SLOTS);
    meter->_end_tick = end;
    return 0;
  }
  clean_speed_data(meter, meter->_end_tick, end);
  meter->_end_tick = end;
  const uint32_t span = distance(meter->_start_tick, end);
  // With start 10 and tick 20 the end is 21 and the span 11, so start moves to 15.
  if (span > KX_SPEED_SLOTS && span <= kHalfWrap) meter->_start_tick = tick_sub(end, KX_SPEED_SLOTS);
  return 0;
}

int add_speed_record(kx_speed_calculator* meter, uint32_t bytes) {
  if (!meter) return kx::INVALID_ARGUMENT;
  const uint32_t now = current_tick();
  update_speed_calculator(meter, now);
  meter->_bytes[now % KX_SPEED_SLOTS] += bytes;
  return 0;
}

int calculate_speed(kx_speed_calculator* meter, uint32_t* speed) {
  if (!meter || !speed) return kx::INVALID_ARGUMENT;
  update_speed_calculator(meter, current_tick());
  const uint32_t n = distance(meter->_start_tick, meter->_end_tick);
  if (n == 0 || n > KX_SPEED_SLOTS) return 0;
  // 64 bits keep the product with 1000 from overflowing. 1000 bytes over two ticks give 1000 *
  // 1000 / (2 * 500) = 1000.
  uint64_t sum = 0;
  for (uint32_t k = 0; k < n; ++k) sum += meter->_bytes[tick_add(meter->_start_tick, k) % KX_SPEED_SLOTS];
  *speed = static_cast<uint32_t>(sum * 1000 / (uint64_t(n) * KX_SPEED_TICK_MS));
  return 0;
}
