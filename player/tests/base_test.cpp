/*
 * Checks the small helpers under the player: version comparison, threads, the microsecond clock,
 * and the device facts from which a playback capability is derived. The thread and device tests
 * change process-wide state, a creation hook and the shared device, and put it back at their end
 * so that later tests do not see it. The device test configures the device first and resets the
 * derived facts after it, for each case.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/device.h"
#include "player/ura/ura_base/ura_base.h"
#include "player/ura/ura_player/ura_player.h"

namespace base_test {

// Parts compare as numbers, so 4.10 is above 4.9. Missing or empty parts count as 0, which makes
// "4..1" equal to "4.0.1", and null sorts below "1".
TEST(UraBase, VersionCompare) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"4.0.1", "4.1", -1}, {"4.1", "4.1", 0},  {"4.1", "4.1.0", 0}, {"6", "4.1", 1},
      {"4.10", "4.9", 1},   {"5.0", "4.1", 1},  {"4..1", "4.0.1", 0}, {"", "0", 0},
      {nullptr, "1", -1},   {"1", nullptr, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, ura_version_cmp(c.a, c.b)) << (c.a ? c.a : "null") << " vs " << (c.b ? c.b : "null");
  }
  const char* same = "9.9";
  EXPECT_EQ(0, ura_version_cmp(same, same));
}

// Fails the way pthread_create does: the error is the return value, and no thread is started.
int refuse_start(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }

// Returning the argument lets one comparison check both the way into the thread and the way out
// through join.
void* give_back(void* arg) { return arg; }

TEST(UraBase, ThreadStartsJoinsAndFailsWithoutRecord) {
  int value = 7;
  ura_thread* t = ura_thread_create(give_back, &value);
  ASSERT_NE(nullptr, t);
  void* result = nullptr;
  EXPECT_EQ(0, ura_thread_join(t, &result));
  EXPECT_EQ(&value, result);

  ura_set_thread_create_hook_for_test(refuse_start);
  EXPECT_EQ(nullptr, ura_thread_create(give_back, &value));
  ura_set_thread_create_hook_for_test(nullptr);
}

TEST(UraBase, ClockIsMonotonicMicroseconds) {
  const uint64_t a = ura_get_time_in_microsecond();
  ura_sleep(20000);
  const uint64_t b = ura_get_time_in_microsecond();
  // The two bounds also pin the unit: for 20 ms a millisecond clock would give about 20, and a
  // nanosecond clock about 20,000,000. The upper one leaves room for a busy machine.
  EXPECT_GE(b - a, 20000u);
  EXPECT_LT(b - a, 5000000u);
}

TEST(UraBase, DeviceFactsAndCapability) {
  struct Case {
    const char* screen;
    const char* os;
    int quality;
    int want;
  } cases[] = {
      {"640x960@2", "4.0", 240, 2},  // below 4.1
      {"640x960@2", "4.1", 240, 3},
      {"320x480@1", "5.0", 240, 2},  // small screen
      {"640x960@2", "4.1", 360, 0x40000009},
  };
  for (const Case& c : cases) {
    plat::Config cfg = plat::Config::defaults();
    ASSERT_TRUE(cfg.set("KX_SCREEN", c.screen));
    ASSERT_TRUE(cfg.set("KX_OS_VERSION", c.os));
    plat::Device::shared().configure(cfg);
    ura_reset_device_facts_for_test();
    EXPECT_STREQ(c.os, ura_get_os_version());
    // Starting at -1, an output that is never written fails the checks below.
    int cap = -1, flag = -1;
    EXPECT_EQ(0, ura_get_cur_os_player_capability(c.quality, 0, 0, &cap, &flag));
    EXPECT_EQ(c.want, cap) << c.screen << " " << c.os;
    EXPECT_EQ(1, flag);
  }
  // The last case is still configured here, so its 640x960 is what must come back.
  EXPECT_EQ(640, ura_get_screen_width());
  EXPECT_EQ(960, ura_get_screen_height());
  plat::Device::shared().configure(plat::Config::defaults());
  ura_reset_device_facts_for_test();
}

}  // namespace
