#include <gtest/gtest.h>

#include "runtime/common/clock.h"
#include "runtime/common/speed_calculator.h"

namespace {

class SpeedTest : public ::testing::Test {
 protected:
  // Start just inside a tick, so that moving by whole ticks never lands on
  // a tick boundary.
  void SetUp() override { kx_clock_use_manual(1'000'000'100); }
  void TearDown() override { kx_clock_use_system(); }

  uint32_t speed(kx_speed_calculator* m) {
    uint32_t s = 0xDEADBEEF;
    EXPECT_EQ(0, calculate_speed(m, &s));
    return s;
  }
};

TEST_F(SpeedTest, ThreeSecondWindowInHalfSecondTicks) {
  kx_speed_calculator m;
  ASSERT_EQ(0, init_speed_calculator(&m, 6, 500));
  ASSERT_EQ(0, add_speed_record(&m, 1000));
  EXPECT_EQ(2000u, speed(&m));  // 1000 bytes in one 500 ms tick
  kx_clock_advance(500);
  EXPECT_EQ(1000u, speed(&m));
  kx_clock_advance(2500);  // three seconds after the record
  EXPECT_EQ(0u, speed(&m));
  EXPECT_EQ(0, uninit_speed_calculator(&m));
}

TEST_F(SpeedTest, OldTicksLeaveTheWindowAndSlotsAreReused) {
  kx_speed_calculator m;
  init_speed_calculator(&m);
  // 600 bytes in each of eight ticks: only the last six count.
  for (int t = 0; t < 8; ++t) {
    add_speed_record(&m, 600);
    if (t < 7) kx_clock_advance(500);
  }
  EXPECT_EQ(1200u, speed(&m));
  // Two quiet ticks: four of six slots still hold data.
  kx_clock_advance(1000);
  EXPECT_EQ(800u, speed(&m));
  // A long pause clears every slot, even those the pause skipped over.
  kx_clock_advance(60'000);
  add_speed_record(&m, 50);
  EXPECT_EQ(16u, speed(&m));
}

TEST_F(SpeedTest, IdleLongerThanHalfTheTickCycle) {
  kx_speed_calculator m;
  init_speed_calculator(&m);
  add_speed_record(&m, 5000);
  // About 25.5 days: the tick distance wraps past half the cycle.
  kx_clock_advance(uint64_t(KX_SPEED_TICK_WRAP / 2 + 1000) * KX_SPEED_TICK_MS);
  EXPECT_EQ(0u, speed(&m));
  add_speed_record(&m, 300);
  EXPECT_EQ(100u, speed(&m));
  kx_clock_advance(500);
  EXPECT_EQ(100u, speed(&m));  // 300 over the six ticks
}

}  // namespace
