#pragma once
// A small mutex for the memory pool's hot path: one atomic exchange when
// uncontended, a futex wait when not. It never fails, so the pool has no lock
// failure code to pass up.
#include <atomic>
#include <cstdint>

namespace kx {

class FutexLock {
 public:
  FutexLock() = default;
  FutexLock(const FutexLock&) = delete;
  FutexLock& operator=(const FutexLock&) = delete;

  void lock() {
    int expected = 0;
    if (state_.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return;
    lock_slow();
  }
  void unlock() {
    if (state_.exchange(0, std::memory_order_release) == 2) wake_one();
  }

 private:
  void lock_slow();
  void wake_one();
  // 0 free, 1 held, 2 held with waiters.
  std::atomic<int> state_{0};
};

}  // namespace kx
