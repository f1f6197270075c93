// The journeys' settle moves the manual clock with real time; these cases pin
// how one loop pass turns into an advance.
#include <gtest/gtest.h>

#include "testing/support/clock_follow.h"

namespace {

using kxtest::ClockFollower;
using us = std::chrono::microseconds;

uint64_t run_passes(ClockFollower& f, ClockFollower::Clock::time_point* t, us each, int passes) {
  uint64_t total = 0;
  for (int i = 0; i < passes; ++i) {
    *t += each;
    total += f.pass(*t);
  }
  return total;
}

// Passes shorter than a millisecond (a fast, idle machine) must still move
// the clock: the fetches' 100 ms sweeps run on it.
TEST(JourneyClock, ShortPassesAddUpToRealTime) {
  ClockFollower f;
  ClockFollower::Clock::time_point t{};
  f.start(t);
  EXPECT_EQ(run_passes(f, &t, us(600), 1000), 600u);
  EXPECT_EQ(run_passes(f, &t, us(1900), 100), 190u);
}

TEST(JourneyClock, ASlowPassMovesAtMostTheCapAndDropsTheRest) {
  ClockFollower f(20);
  ClockFollower::Clock::time_point t{};
  f.start(t);
  EXPECT_EQ(run_passes(f, &t, us(250000), 1), 20u);
  EXPECT_EQ(run_passes(f, &t, us(5000), 2), 10u);
  EXPECT_EQ(f.pass(t), 0u);
}

}  // namespace
