#pragma once
// Clocks of the runtime.
//
// kx_time and kx_time_ms read the wall clock. Every timer, time-out, speed
// meter and cache age runs on the runtime clock instead: monotonic
// milliseconds that tests can replace with a manual clock they move by hand.
#include <cstdint>

// Seconds since 1970; 0, or the OS error number.
int kx_time(uint32_t* seconds);
// Wall-clock milliseconds truncated to 32 bits (wraps about every 49.7 days;
// compare differences only). Always 0.
int kx_time_ms(uint32_t* ms);

// The runtime clock: milliseconds since an arbitrary start, never backwards.
uint64_t kx_clock_ms();
// Low 32 bits of kx_clock_ms, for code that keeps u32 times and compares
// differences.
inline uint32_t kx_clock_ms32() { return static_cast<uint32_t>(kx_clock_ms()); }

// Test control: switch to a manual clock that reads `start_ms` and moves only
// by kx_clock_advance; kx_clock_use_system switches back.
void kx_clock_use_manual(uint64_t start_ms);
void kx_clock_advance(uint64_t delta_ms);
void kx_clock_use_system();
bool kx_clock_is_manual();

// Sleeps the calling thread for real milliseconds (not the runtime clock).
void kx_sleep_real_ms(uint32_t ms);
