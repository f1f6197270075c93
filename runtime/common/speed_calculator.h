#pragma once
// Transfer speed over a sliding window of the last three seconds, in ticks of
// 500 ms on the runtime clock (kx_clock_ms). Ticks count modulo 8,589,920;
// the counter of tick t is slot t % 6.
#include <cstdint>

constexpr uint32_t KX_SPEED_TICK_MS = 500;
constexpr uint32_t KX_SPEED_TICK_WRAP = 8589920;
constexpr uint32_t KX_SPEED_SLOTS = 6;

struct kx_speed_calculator {
  uint32_t _start_tick;
  uint32_t _end_tick;  // exclusive
  uint32_t _bytes[KX_SPEED_SLOTS];
};

// The slot count and slot length that some callers pass are fixed here:
// six slots of 500 ms.
int init_speed_calculator(kx_speed_calculator* meter, uint32_t slot_count = 0, uint32_t slot_ms = 0);
int uninit_speed_calculator(kx_speed_calculator* meter);
int add_speed_record(kx_speed_calculator* meter, uint32_t bytes);
// Bytes per second over the window; nothing is written when it is empty.
int calculate_speed(kx_speed_calculator* meter, uint32_t* speed);
// Moves the window to end with `tick`.
int update_speed_calculator(kx_speed_calculator* meter, uint32_t tick);
// Clears the counters of the ticks from `from_tick` up to `to_tick` - 1.
int clean_speed_data(kx_speed_calculator* meter, uint32_t from_tick, uint32_t to_tick);
