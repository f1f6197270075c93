/*
 * Reads the wall clock, and keeps a runtime clock that is either the system's monotonic clock or a
 * counter moved by hand, chosen on each read by one atomic flag.
 */
#include "runtime/common/clock.h"

#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <cerrno>

namespace {
std::atomic<bool> g_manual{false};
std::atomic<uint64_t> g_manual_ms{0};

uint64_t monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}
}  // namespace

int kx_time(uint32_t* seconds) {
  time_t now = time(nullptr);
  if (now == time_t(-1)) return errno;
  if (seconds) *seconds = static_cast<uint32_t>(now);
  return 0;
}

int kx_time_ms(uint32_t* ms) {
  timeval tv;
  gettimeofday(&tv, nullptr);
  if (ms) *ms = static_cast<uint32_t>(uint64_t(tv.tv_sec) * 1000 + uint64_t(tv.tv_usec) / 1000);
  return 0;
}

uint64_t kx_clock_ms() {
  if (g_manual.load(std::memory_order_acquire)) return g_manual_ms.load(std::memory_order_acquire);
  return monotonic_ms();
}

void kx_clock_use_manual(uint64_t start_ms) {
  // The start value goes in before the flag, so a thread that sees the flag set cannot read a
  // count from before the switch.
  g_manual_ms.store(start_ms, std::memory_order_release);
  g_manual.store(true, std::memory_order_release);
}

void kx_clock_advance(uint64_t delta_ms) { g_manual_ms.fetch_add(delta_ms, std::memory_order_acq_rel); }

void kx_clock_use_system() { g_manual.store(false, std::memory_order_release); }

bool kx_clock_is_manual() { return g_manual.load(std::memory_order_acquire); }

void kx_sleep_real_ms(uint32_t ms) {
  timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000L};
  // nanosleep puts the unslept time back into ts, so a signal neither cuts nor restarts the sleep.
  while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
  }
}
