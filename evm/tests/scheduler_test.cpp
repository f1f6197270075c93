// Start-up (free space, module order), the network state machine and the
// engine's supervision on the fake engine and the manual clock.
#include "evm/scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "evm/settings/em_settings.h"
#include "evm/tests/manager_fixture.h"
#include "testing/support/wait.h"
#include "runtime/common/settings.h"

namespace {

using evmtest::ManagerTest;

// The module functions are plain pointers without a context argument, so they share this trace:
// "+2" is a start, "!2" a refused start, "-2" a stop.
std::vector<std::string> g_order;
int g_fail_at = -1;  // module index whose start fails

// Each index gives a function of its own, which lets a bare pointer in the table tell which module
// was called.
template <int I>
int mod_init() {
  if (I == g_fail_at) {
    g_order.push_back("!" + std::to_string(I));
    // The index is part of the code, so a test can see that init() hands back the failing module's
    // own result: module 2 gives 9002.
    return 9000 + I;
  }
  g_order.push_back("+" + std::to_string(I));
  return 0;
}
template <int I>
int mod_uninit() {
  g_order.push_back("-" + std::to_string(I));
  return 0;
}
const em_module_entry kRecorded[6] = {{mod_init<0>, mod_uninit<0>}, {mod_init<1>, mod_uninit<1>},
                                      {mod_init<2>, mod_uninit<2>}, {mod_init<3>, mod_uninit<3>},
                                      {mod_init<4>, mod_uninit<4>}, {mod_init<5>, mod_uninit<5>}};

class StartupTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    g_order.clear();
    g_fail_at = -1;
    em_set_modules_for_test(kRecorded);
  }
  void TearDown() override {
    // Tests may end with modules still started, so the recorded table is taken away only after the
    // base teardown has run.
    ManagerTest::TearDown();
    em_set_modules_for_test(nullptr);
  }
  std::string order() {
    std::string text;
    for (const auto& s : g_order) text += s + " ";
    return text;
  }
};

TEST_F(StartupTest, ModulesStartInOrderAndStopInReverse) {
  ASSERT_EQ(0, init());
  ASSERT_EQ(0, evm_uninit());
  EXPECT_EQ("+0 +1 +2 +3 +4 +5 -5 -4 -3 -2 -1 -0 ", order());
}

TEST_F(StartupTest, FailedModuleStopsThoseStarted) {
  g_fail_at = 2;
  EXPECT_EQ(9002, init());
  // Module 2 gets no stop call because its start failed; only 1 and 0 are undone, in reverse.
  EXPECT_EQ("+0 +1 !2 -1 -0 ", order());
  // Nothing half-started is left behind: a second start succeeds.
  g_order.clear();
  g_fail_at = -1;
  EXPECT_EQ(0, init());
}

// The last module is the exception to the rollback: its 9005 is not returned, modules 0 to 4 get
// no stop call, and the manager still takes calls.
TEST_F(StartupTest, CloudClientFailureKeepsTheRest) {
  g_fail_at = 5;
  ASSERT_EQ(0, init());
  EXPECT_EQ("+0 +1 +2 +3 +4 !5 ", order());
  EXPECT_EQ(0, evm_set_max_tasks(2));
}

TEST_F(ManagerTest, FreeSpaceGuard) {
  const std::string reserve = dir_.file("evm_empty_disk_file.dat");
  evmtest::g_free_kb = 1024;
  EXPECT_EQ(28, init());
  // Free space stays at 1024, so it is the reserve file that turns the refusal into a start.
  ASSERT_TRUE(kxtest::write_file(reserve, std::string(4096, '\0')));
  EXPECT_EQ(0, init());
  // The start deleted it; the loader may make a new 1 MiB one afterwards.
  EXPECT_TRUE(kxtest::wait_until([&] {
    // The old 4096-byte file meets neither condition. Polling bridges the moments when a new file
    // exists but has not yet reached 1048576 bytes.
    return !kx_file_exist(reserve.c_str()) || kxtest::read_file(reserve).size() == 1048576;
  }));
  ASSERT_EQ(0, evm_uninit());
  evmtest::g_free_kb = 1025;
  EXPECT_EQ(0, init());
}

TEST_F(ManagerTest, FailedStartLeavesNoThreadAndRestarts) {
  evmtest::g_free_kb = 10;
  EXPECT_EQ(28, init());
  EXPECT_EQ(4, em_frame_state());
  // After a failed start a call has to come back with -1 instead of waiting for a thread that is
  // not there.
  EXPECT_EQ(-1, evm_set_max_tasks(3));
  evmtest::g_free_kb = 1u << 30;
  EXPECT_EQ(0, init());
  EXPECT_EQ(0, evm_set_max_tasks(3));
}

std::vector<std::array<int32_t, 3>> g_net_calls;
void net_callback(int32_t ap, int32_t status, uint32_t type) {
  // The type is cast because an unsigned value inside the braces would be a narrowing conversion,
  // which does not compile.
  g_net_calls.push_back({ap, status, static_cast<int32_t>(type)});
}

class EngineTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    // The engine's own settings store, which the real engine opens.
    settings_initialize();
    // The list is global and outlives a test, so it is emptied before the callback is registered
    // again.
    g_net_calls.clear();
    ASSERT_EQ(0, init());
    ASSERT_EQ(0, evm_set_network_cnt_notify_callback(net_callback));
  }
  void TearDown() override {
    // Teardown mirrors SetUp: the manager stops first, while the engine's settings store is still
    // open, and the base comes last.
    evm_uninit();
    settings_uninitialize();
    ManagerTest::TearDown();
  }
  // Connects the network and starts the engine.
  void start_engine() {
    ASSERT_EQ(0, evm_init_network(7));
    pass(1000);   // the connection step
    heartbeat();  // the result
    // State 2 is the connected one. A failed ASSERT only leaves this helper, not the calling test,
    // so later checks there may fail as a consequence.
    ASSERT_EQ(2, em_call([] { return em_network_state(); }));
    ASSERT_EQ(0, em_call([] { return em_start_ev(); }));
    ASSERT_EQ(1, em_call([] { return em_is_ev_running(); }));
  }
};

TEST_F(EngineTest, NetworkComesUpOnceAndCallsBack) {
  ASSERT_EQ(0, evm_init_network(7));
  // A repeat while the connection is still under way is accepted, but must not lead to a second
  // callback; the extra heartbeat below would show one.
  ASSERT_EQ(0, evm_init_network(7));
  pass(1000);
  heartbeat();
  heartbeat();
  ASSERT_EQ(1u, g_net_calls.size());
  EXPECT_EQ(7, g_net_calls[0][0]);
  EXPECT_EQ(0, g_net_calls[0][1]);
  EXPECT_NE(0, g_net_calls[0][2]);
  // Once connected, the same request is refused with -1.
  EXPECT_EQ(-1, evm_init_network(7));
  int32_t iap = 0;
  ASSERT_EQ(0, evm_settings_get_int_item("system.iap_id", &iap));
  EXPECT_EQ(7, iap);
}

TEST_F(EngineTest, FailedConnectionReportsMinusOne) {
  // Set before the request so that this connection attempt picks it up. The callback gets a plain
  // -1, not the 1727.
  kx_set_next_connection_result(1727);
  ASSERT_EQ(0, evm_init_network(3));
  pass(1000);
  heartbeat();
  ASSERT_EQ(1u, g_net_calls.size());
  EXPECT_EQ(-1, g_net_calls[0][1]);
  EXPECT_EQ(3, em_call([] { return em_network_state(); }));
}

TEST_F(EngineTest, StartPushesTheConfiguration) {
  // The engine is not running yet, so the 4 has to be kept and handed over at the start.
  ASSERT_EQ(0, evm_set_max_tasks(4));
  start_engine();
  EXPECT_EQ(1, fake::count("init"));
  EXPECT_EQ(4, fake::last_value("set_max_tasks"));
  EXPECT_EQ(50, fake::last_value("set_max_task_connection"));
  EXPECT_EQ(-1, fake::last_value("set_limit_speed"));
  EXPECT_EQ(2, fake::last_value("set_seed_switch_type"));
  EXPECT_EQ(0, fake::count("vod_set_vod_buffer_size"));
  std::string cfg = kxtest::read_file(dir_.file("evm.cfg"));
  // Each text ends in its newline so that a longer number cannot match: "=4\n" is not found in
  // "=40\n".
  for (const char* line :
       {"system.encoding_mode=2\n", "system.max_running_tasks=4\n", "system.max_task_connection=50\n",
        "system.download_piece_size=0\n", "system.enable_cdn_mode=1\n", "system.disable_cdn_speed=20\n",
        "system.enable_cdn_speed=10\n"}) {
    EXPECT_NE(std::string::npos, cfg.find(line)) << line;
  }
  char value[256] = "";
  // This reads the engine's own store, not evm.cfg: the start has to copy the value across.
  ASSERT_EQ(0, settings_get_str_item("system.enable_cdn_speed", value));
  EXPECT_STREQ("10", value);
}

TEST_F(EngineTest, StartWaitsForTheNetwork) {
  // The start returns 0 although the engine is not up yet; it stays pending, and the test never
  // calls evm_init_network itself.
  ASSERT_EQ(0, em_call([] { return em_start_ev(); }));
  EXPECT_EQ(0, fake::count("init"));
  heartbeat();  // the connection result arrives: the pending start runs
  EXPECT_EQ(1, fake::count("init"));
  EXPECT_EQ(1, em_call([] { return em_is_ev_running(); }));
}

TEST_F(EngineTest, NetworkFaultReconnectsAndRestarts) {
  start_engine();
  // start_engine() already caused one callback; clearing it makes the count below stand for the
  // reconnection alone.
  g_net_calls.clear();
  fake::engine().critical = 1726;
  heartbeat();  // down and connecting again
  EXPECT_EQ(1, fake::count("uninit"));
  EXPECT_EQ(1, em_call([] { return em_network_state(); }));
  heartbeat();  // connected: engine started again, callback with 0
  EXPECT_EQ(2, fake::count("init"));
  EXPECT_EQ(1, em_call([] { return em_is_ev_running(); }));
  ASSERT_EQ(1u, g_net_calls.size());
  EXPECT_EQ(0, g_net_calls[0][1]);
}

TEST_F(EngineTest, FailedNetworkStopsTheEngine) {
  start_engine();
  // Unlike 1726, this code leads to no reconnection: the engine is stopped and the network state
  // falls to 0 instead of 1.
  fake::engine().critical = 1727;
  heartbeat();
  EXPECT_EQ(1, fake::count("uninit"));
  EXPECT_EQ(0, em_call([] { return em_is_ev_running(); }));
  EXPECT_EQ(0, em_call([] { return em_network_state(); }));
}

TEST_F(EngineTest, TwoFaultsInOneSecondRestartOnce) {
  start_engine();
  fake::engine().critical = 4444;
  heartbeat();  // restart
  EXPECT_EQ(2, fake::count("init"));
  // The engine dies again at once: a restart within the second is refused.
  fake::engine().running_override = 0;
  // The call itself still succeeds while the engine reports that it is not running; only the init
  // count shows that no restart took place.
  EXPECT_EQ(0, evm_set_max_tasks(2));
  EXPECT_EQ(2, fake::count("init"));
  fake::engine().running_override = -1;
  // A second later the heartbeat's fault handling restarts again.
  ASSERT_EQ(0, em_call([] { return em_start_ev(); }));
  fake::engine().critical = 4444;
  heartbeat();
  // The count was 2 before the override was lifted; em_start_ev and the heartbeat's fault handling
  // together add two more.
  EXPECT_EQ(4, fake::count("init"));
}

TEST_F(EngineTest, ResetFaultReconnectsWithTheStoredAccessPoint) {
  start_engine();
  fake::engine().critical = 1728;
  fake::engine().running_override = 0;
  // The restart is called directly, without a heartbeat. It returns 0 with the network back in
  // state 1, and the engine's second init comes with the next heartbeat.
  ASSERT_EQ(0, em_call([] { return em_restart_ev(); }));
  fake::engine().running_override = -1;
  EXPECT_EQ(1, em_call([] { return em_network_state(); }));
  heartbeat();
  EXPECT_EQ(2, fake::count("init"));
}

TEST_F(EngineTest, UiVersionMarksNewInstallAndReachesTheEngine) {
  start_engine();
  ASSERT_EQ(0, evm_set_ui_version("2.5.1", 7));
  EXPECT_EQ(1, em_call([] { return em_is_new_install(); }));
  char value[256] = "";
  ASSERT_EQ(0, settings_get_str_item("system.ui_version", value));
  EXPECT_STREQ("2.5.1", value);
  int product = 0;
  ASSERT_EQ(0, settings_get_int_item("system.ui_product", &product));
  EXPECT_EQ(7, product);
  // The fake records the product number for this call, not the version text.
  EXPECT_EQ(7, fake::last_value("reporter_set_version"));
  EXPECT_EQ(1, fake::last_value("reporter_new_install"));
}

TEST_F(EngineTest, UserActionNeedsTheEngine) {
  EXPECT_EQ(-1, evm_reporter_mobile_user_action_to_file(1, 2, "x", 1));
  start_engine();
  EXPECT_EQ(0, evm_reporter_mobile_user_action_to_file(1, 2, "x", 1));
  // The recorded value is the second argument, 2.
  EXPECT_EQ(2, fake::last_value("reporter_mobile_user_action_to_file"));
}

}  // namespace
