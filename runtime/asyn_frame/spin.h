#pragma once
// A brief look before a thread sleeps: a thread that just did work looks
// again a few times, so that a reply its peer thread is about to give costs
// no sleep and wake-up. Only after work, so an idle thread never spins. The
// look is bounded by a count of pauses (about a microsecond), not by the
// clock: a longer spin bought no fewer wake-ups on transfers whose
// operations mostly complete on the frame thread, and cost CPU time the
// other threads of a busy machine needed.
constexpr unsigned KX_SPIN_LOOKS = 64;

// True as soon as `ready()` holds; false after KX_SPIN_LOOKS looks.
template <class Ready>
bool spin_for(Ready ready) {
  for (unsigned i = 0; i < KX_SPIN_LOOKS; ++i) {
    if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  return false;
}
