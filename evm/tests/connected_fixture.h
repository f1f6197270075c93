#pragma once
// The manager started on the fake engine with a network that can be brought
// up and taken down by hand.
#include "evm/scheduler/scheduler.h"
#include "evm/tests/manager_fixture.h"
#include "runtime/common/settings.h"

namespace evmtest {

class ConnectedTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    settings_initialize();
    ASSERT_EQ(0, init());
  }
  void TearDown() override {
    evm_uninit();
    settings_uninitialize();
    ManagerTest::TearDown();
  }
  void connect() {
    ASSERT_EQ(0, evm_init_network(7));
    pass(1000);   // the connection step
    heartbeat();  // its result
    ASSERT_EQ(2, em_call([] { return em_network_state(); }));
  }
  // The engine reports a failed network: the manager takes it down.
  void network_down() {
    ASSERT_EQ(0, em_call([] { return em_start_ev(); }));
    fake::engine().critical = EV_NETWORK_FAILED;
    heartbeat();
    ASSERT_EQ(0, em_call([] { return em_network_state(); }));
  }
};

}  // namespace evmtest
