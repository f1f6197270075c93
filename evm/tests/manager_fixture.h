#pragma once
// The whole manager on a temp directory, the fake engine, the manual clock and
// plenty of free space; heartbeats are run by hand.
#include <gtest/gtest.h>

#include "evm/build_em/ev_task_manager.h"
#include "evm/em_asyn_frame/em_asyn_frame.h"
#include "evm/tests/fake_engine.h"
#include "runtime/common/clock.h"
#include "runtime/interface/file.h"
#include "runtime/interface/network.h"
#include "testing/support/runtime_fixture.h"
#include "testing/support/temp_dir.h"

namespace evmtest {

inline uint32_t g_free_kb = 1u << 30;
inline int free_disk(const char*, uint32_t* kb) {
  *kb = g_free_kb;
  return 0;
}

class ManagerTest : public kxtest::RuntimeTest {
 protected:
  void SetUp() override {
    kxtest::RuntimeTest::SetUp();
    kx_clock_use_manual(5'000'000);
    g_free_kb = 1u << 30;
    kx_set_free_disk_source(free_disk);
    kx_uninit_network();
    fake::install();
  }
  void TearDown() override {
    evm_uninit();
    fake::uninstall();
    kx_set_free_disk_source(nullptr);
    kx_uninit_network();
    kxtest::RuntimeTest::TearDown();
  }
  int init() { return evm_init(dir_.path().c_str(), static_cast<uint32_t>(dir_.path().size())); }
  // Runs what is due on the manager thread after moving the clock.
  void pass(uint64_t advance_ms = 0) {
    kx_clock_advance(advance_ms);
    ASSERT_EQ(0, em_call([] { return em_run_expiry_pass(); }));
  }
  void heartbeat() { pass(1000); }
  kxtest::TempDir dir_;
};

}  // namespace evmtest
