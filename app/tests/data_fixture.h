#pragma once
// The task manager running on a temporary home, as the application runs it:
// the platform's documents directory points into the test's own directory
// and the toolkit's paths are made from it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "evm/build_em/ev_task_manager.h"
#include "evm/em_asyn_frame/em_asyn_frame.h"
#include "evm/scheduler/scheduler.h"
#include "evm/tests/fake_engine.h"
#include "runtime/common/clock.h"
#include "runtime/interface/file.h"
#include "runtime/interface/network.h"
#include "platform/device.h"
#include "runtime/common/settings.h"
#include "testing/support/runtime_fixture.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"
#include "toolkit/ios_interface/paths.h"

namespace apptest {

// Clock passes until done() holds, bounded in real time: each moves the
// manual clock by step_ms, runs what is then due on the task manager's
// thread, and then `between` (the test's own side: its UI loop, a refresh).
inline bool clock_passes_until(const std::function<bool()>& done, const std::function<void()>& between,
                               uint64_t step_ms = 100) {
  const auto end = std::chrono::steady_clock::now() + kxtest::kBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    kx_clock_advance(step_ms);
    em_call([] { return em_run_expiry_pass(); });
    if (between) between();
  }
  return true;
}

inline int plenty_of_space(const char*, uint32_t* kb) {
  *kb = 1u << 30;
  return 0;
}

class DataStoreTest : public kxtest::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    saved_ = plat::Device::shared().config();
    plat::Config c = saved_;
    // A helper process started by a test works on that test's directory.
    const char* shared = std::getenv("KX_APP_TEST_DOCS");
    ASSERT_TRUE(c.set("KX_DOCUMENTS_DIR", shared ? shared : docs_.path()));
    plat::Device::shared().configure(c);
    ASSERT_EQ(0, init_resource_path());
    settings_initialize();
    kx_clock_use_manual(5'000'000);
    kx_set_free_disk_source(plenty_of_space);
    kx_uninit_network();
    fake::install();
    start();
  }
  void TearDown() override {
    stop();
    fake::http_join();
    fake::uninstall();
    kx_set_free_disk_source(nullptr);
    kx_uninit_network();
    settings_uninitialize();
    uninit_resource_path();
    plat::Device::shared().configure(saved_);
    RuntimeTest::TearDown();
  }
  void start() {
    const std::string h = home();
    ASSERT_EQ(0, evm_init(h.c_str(), static_cast<uint32_t>(h.size())));
  }
  void stop() { evm_uninit(); }
  // The restart of a process: trees are written out and read back.
  void restart() {
    stop();
    start();
  }
  // The node data of the root's children.
  std::vector<std::vector<uint8_t>> nodes(const std::string& path) {
    std::vector<std::vector<uint8_t>> out;
    uint32_t tree = 0;
    EXPECT_EQ(0, evm_open_tree(path.c_str(), 1, &tree));
    uint32_t count = 0;
    evm_get_node_children(tree, tree, nullptr, &count);
    std::vector<uint32_t> ids(count);
    if (count) evm_get_node_children(tree, tree, ids.data(), &count);
    for (uint32_t id : ids) {
      uint32_t size = 0;
      evm_get_node_data(tree, id, nullptr, &size);
      std::vector<uint8_t> data(size);
      evm_get_node_data(tree, id, data.data(), &size);
      out.push_back(data);
    }
    evm_close_tree(tree);
    return out;
  }
  void add_node(const std::string& path, const std::vector<uint8_t>& data) {
    uint32_t tree = 0, node = 0;
    ASSERT_EQ(0, evm_open_tree(path.c_str(), 1, &tree));
    ASSERT_EQ(0, evm_create_node(tree, tree, nullptr, 0, data.data(), uint32_t(data.size()), &node));
    evm_close_tree(tree);
  }
  // Brings the task manager's network up (its transfers need it).
  void connect() {
    ASSERT_EQ(0, evm_init_network(7));
    pass(1000);
    pass(1000);
    ASSERT_EQ(2, em_call([] { return em_network_state(); }));
  }
  // Runs what is due on the manager thread after moving the clock.
  void pass(uint64_t ms) {
    kx_clock_advance(ms);
    em_call([] { return em_run_expiry_pass(); });
  }
  std::string home() const { return get_home_path(); }
  std::string tmp() const { return get_temporary_path(); }

  kxtest::TempDir docs_;
  plat::Config saved_;
};

}  // namespace apptest
