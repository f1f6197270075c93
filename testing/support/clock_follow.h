#pragma once
// How far a scripted run moves the manual clock on one pass of its loop: the
// real time since the last pass, at most a cap (a pass slowed by a loaded
// machine does not jump timers ahead). What is left of a millisecond is
// carried to the next pass: passes shorter than a millisecond still add up,
// so timers on the manual clock keep firing on a fast machine.
#include <chrono>
#include <cstdint>

namespace kxtest {

class ClockFollower {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ClockFollower(uint64_t cap_ms = 20) : cap_ms_(cap_ms) {}

  void start(Clock::time_point now) { last_ = now; }

  // Milliseconds to advance for a pass that ends at `now`.
  uint64_t pass(Clock::time_point now) {
    if (now <= last_) return 0;
    const auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_);
    const auto ms = static_cast<uint64_t>(whole.count());
    if (ms >= cap_ms_) {
      last_ = now;  // the excess of a slow pass is dropped
      return cap_ms_;
    }
    last_ += whole;
    return ms;
  }

 private:
  uint64_t cap_ms_;
  Clock::time_point last_{};
};

}  // namespace kxtest
