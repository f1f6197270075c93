#pragma once
// A short busy wait before a thread sleeps: a thread that just did work
// looks again for a little while, so that a reply its peer thread is about to
// give costs no sleep and wake-up. Only after work, so an idle thread never
// spins.
#include <chrono>

// How long a thread that just did work looks for more before it sleeps.
constexpr auto KX_SPIN_BEFORE_SLEEP = std::chrono::microseconds(50);

// True as soon as `ready()` holds; false once the spin time has passed.
template <class Ready>
bool spin_for(Ready ready) {
  const auto until = std::chrono::steady_clock::now() + KX_SPIN_BEFORE_SLEEP;
  for (unsigned i = 1;; ++i) {
    if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if ((i & 63) == 0 && std::chrono::steady_clock::now() >= until) return false;
  }
}
