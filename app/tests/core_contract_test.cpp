// What start-up and shut-down rely on in the layers below: the task
// manager's path checks and its answers when running twice or not at all,
// and a copy onto its own source.
#include <gtest/gtest.h>

#include <string>

#include "engine/task_manager/task_manager.h"
#include "evm/ev_interface/ev_interface.h"
#include "evm/build_em/ev_task_manager.h"
#include "evm/ev_interface/ev_interface.h"
#include "runtime/interface/file.h"
#include "testing/support/runtime_fixture.h"
#include "testing/support/temp_dir.h"

namespace {

class ContractTest : public kxtest::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    iev_register_table(iev_engine_table());
    tm_use_peer_ports(0, 0);  // no fixed peer ports in tests
  }
  void TearDown() override {
    evm_uninit();
    iev_register_table(nullptr);
    RuntimeTest::TearDown();
  }
  kxtest::TempDir dir_;
};

TEST_F(ContractTest, TaskManagerPathLengthsAndRunningTwice) {
  EXPECT_EQ(-1, evm_uninit()) << "not running";
  EXPECT_EQ(1624, evm_init("", 0));
  EXPECT_EQ(1624, evm_init(nullptr, 10));
  const std::string home = dir_.path() + "/";
  const std::string long_path(256, 'a');
  EXPECT_EQ(1624, evm_init(long_path.c_str(), 256));
  ASSERT_EQ(0, evm_init(home.c_str(), static_cast<uint32_t>(home.size())));
  EXPECT_EQ(3672, evm_init(home.c_str(), static_cast<uint32_t>(home.size())));
  EXPECT_EQ(0, evm_uninit());
  EXPECT_EQ(-1, evm_uninit());
}

TEST_F(ContractTest, CopyOntoItsOwnSourceIsRefusedAndKeepsTheFile) {
  const std::string f = dir_.file("main_frame.cxml");
  ASSERT_TRUE(kxtest::write_file(f, "<x/>"));
  EXPECT_EQ(-1, kx_copy_file(f.c_str(), f.c_str()));
  EXPECT_EQ("<x/>", kxtest::read_file(f));
  EXPECT_NE(0, kx_copy_file(dir_.file("missing").c_str(), dir_.file("out").c_str()));
  EXPECT_EQ(0, kx_copy_file(f.c_str(), dir_.file("copy").c_str()));
  EXPECT_EQ("<x/>", kxtest::read_file(dir_.file("copy")));
}

}  // namespace
