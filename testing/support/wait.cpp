/*
 * Polls a condition against a steady-clock deadline, testing it before the clock so that even a
 * zero bound gets one try.
 */
#include "testing/support/wait.h"

#include <thread>

namespace kxtest {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound,
                std::chrono::milliseconds interval) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(interval);
  }
  return true;
}

}  // namespace kxtest
