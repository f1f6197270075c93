/*
 * Publishes a worker's finished state and lets its owner poll for it with a bounded wait.
 */
#include "runtime/common/thread_state.h"

#include "runtime/asyn_frame/notice.h"
#include "runtime/common/clock.h"

int finished_thread(kx_thread_state* state) {
  state->store(KX_THREAD_FINISHED, std::memory_order_release);
  return 0;
}

int wait_thread_polls(kx_thread_state* state, int notice, int polls, uint32_t interval_ms) {
  if (state->load(std::memory_order_acquire) == KX_THREAD_FINISHED) return 0;
  for (int i = 0; i < polls; ++i) {
    // Repeats on each poll until the worker leaves the stop-requested state.
    if (notice && state->load(std::memory_order_acquire) == KX_THREAD_STOP_REQUESTED) notice_impl(notice);
    kx_sleep_real_ms(interval_ms);
    // Tested after the sleep, so finishing during the last interval still counts.
    if (state->load(std::memory_order_acquire) == KX_THREAD_FINISHED) return 0;
  }
  return -1;
}

int wait_thread(kx_thread_state* state, int notice) { return wait_thread_polls(state, notice, 500, 20); }
