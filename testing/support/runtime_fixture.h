#pragma once
// Starts the runtime for a test and stops it after; restores the system clock.
#include <gtest/gtest.h>

#include "runtime/common/clock.h"
#include "runtime/common/mempool.h"

namespace kxtest {

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, ev_os_init("log.conf")); }
  void TearDown() override {
    ev_os_uninit();
    kx_clock_use_system();
  }
};

}  // namespace kxtest
