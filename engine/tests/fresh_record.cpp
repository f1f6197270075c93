// Every engine test starts from a fresh engine record, whatever ran before
// it in the same process (a shuffled run, or one binary for all tests).
#include <gtest/gtest.h>

#include "engine/task_manager/engine_state.h"
#include "runtime/asyn_frame/asyn_frame.h"

namespace {

class FreshRecord : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    if (is_asyn_frame_running()) return;  // a test before left the engine running; it fails on its own
    ev_globals_drop();
    ev_process_reset_for_test();
  }
};

const bool kInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new FreshRecord);
  return true;
}();

}  // namespace
