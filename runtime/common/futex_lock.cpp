/*
 * Handles the contended case of the lock: a short spin first, then sleep in the kernel until an
 * unlock wakes the thread.
 */
#include "runtime/common/futex_lock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kx {

namespace {
long futex(std::atomic<int>* addr, int op, int val) {
  return syscall(SYS_futex, reinterpret_cast<int*>(addr), op, val, nullptr, nullptr, 0);
}
}  // namespace

void FutexLock::lock_slow() {
  // Spin briefly: pool sections are a few dozen instructions long.
  for (int i = 0; i < 64; ++i) {
    int expected = 0;
    if (state_.load(std::memory_order_relaxed) == 0 &&
        state_.compare_exchange_weak(expected, 1, std::memory_order_acquire))
      return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  // Taking the lock as 2 may cost a needless wake, but other sleepers are not forgotten. The wait
  // returns at once if the state is no longer 2.
  while (state_.exchange(2, std::memory_order_acquire) != 0)
    futex(&state_, FUTEX_WAIT_PRIVATE, 2);
}

void FutexLock::wake_one() { futex(&state_, FUTEX_WAKE_PRIVATE, 1); }

}  // namespace kx
