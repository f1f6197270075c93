/*
 * Exercises the data pipe record and the interface layer above it: the values a fresh pipe and
 * resource start with, how calls travel from a pipe through its function table to the data manager
 * hooks, and how ranges are converted on the way in and out. The hooks are replaced by lambdas
 * that record into one global, which the tests then read for call counts and the last data manager
 * seen. Hooks and the common function table outlive a single test, so the fixture installs the
 * hooks before setting up the pipe and clears both afterwards.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/connect_manager/engine_hooks.h"
#include "engine/data_pipe/data_pipe.h"
#include "engine/tests/fake_owner.h"
#include "runtime/common/range.h"
#include "runtime/common/settings.h"
#include "testing/support/runtime_fixture.h"

namespace {

using enginetest::FakeOwner;

// A stand-in for the tasks-and-data half, counting what reached it.
struct FakeDataManager {
  int pool_gets = 0;
  int pool_frees = 0;
  int dm_calls = 0;
  data_manager* last_dm = nullptr;
  uint64_t size = 0;
};
// The hook lambdas capture nothing, so this global is how they reach their state. It outlives each
// test, hence the reset in SetUp.
FakeDataManager g_dm;
// One block serves every pool get, so two buffers taken at the same time would share memory. Its
// size matches the length the get hook reports.
char g_pool_block[16384];

// Hooks not assigned here stay empty through the value initialisation of h.
engine_upcall_hooks fake_hooks() {
  engine_upcall_hooks h{};
  h.dm_get_buffer_from_data_buffer = [](uint32_t* length, char** buffer) {
    ++g_dm.pool_gets;
    *length = 16384;
    *buffer = g_pool_block;
    return 0;
  };
  h.dm_free_buffer_to_data_buffer = [](uint32_t, char** buffer) {
    ++g_dm.pool_frees;
    *buffer = nullptr;
    return 0;
  };
  h.dm_get_file_size = [](data_manager* dm) {
    g_dm.last_dm = dm;
    ++g_dm.dm_calls;
    return g_dm.size;
  };
  h.dm_set_file_size = [](data_manager* dm, uint64_t size) {
    g_dm.last_dm = dm;
    g_dm.size = size;
    return 0;
  };
  h.dm_put_data = [](data_manager* dm, const kx_range*, char** buffer, uint32_t, uint32_t, resource*) {
    g_dm.last_dm = dm;
    *buffer = nullptr;
    return 6150;  // passed through unchanged
  };
  // Returns the manager pointer itself, so a test can compare the task pointer with dm().
  h.dm_get_task_ptr = [](data_manager* dm) { return static_cast<void*>(dm); };
  return h;
}

class DataPipe : public kxtest::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    ASSERT_EQ(0, settings_initialize());
    ASSERT_EQ(0, init_range_module());
    g_dm = FakeDataManager{};
    const engine_upcall_hooks hooks = fake_hooks();
    set_engine_upcall_hooks(&hooks);
    init_resource_info(&res_, RESOURCE_TYPE_HTTP);
    init_pipe_info(&pipe_, PIPE_TYPE_HTTP, &res_, dm());
  }
  void TearDown() override {
    uninit_pipe_info(&pipe_);
    set_engine_upcall_hooks(nullptr);
    clear_globla_pipe_function_table();
    uninit_range_module();
    settings_uninitialize();
    RuntimeTest::TearDown();
  }
  // Only an identity: the fake hooks store, compare or return this pointer and never read it as a
  // data_manager.
  data_manager* dm() { return reinterpret_cast<data_manager*>(&g_dm); }

  resource res_{};
  data_pipe pipe_{};
};

TEST_F(DataPipe, NewRecordsStartAsSpecified) {
  resource r{};
  // Junk values set before the init show which fields it resets: the error count 5 goes back to 0,
  // the level 7 survives.
  r._level = 7;
  r._error_times = 5;
  init_resource_info(&r, RESOURCE_TYPE_PEER);
  EXPECT_EQ(RESOURCE_TYPE_PEER, get_resource_type(&r));
  EXPECT_EQ(3u, r._max_retry_times);
  EXPECT_EQ(RESOURCE_STATE_NEW, get_resource_state(&r));
  EXPECT_EQ(0u, r._error_times);
  EXPECT_EQ(7u, get_resource_level(&r)) << "the level is the kind's to set";
  EXPECT_EQ(1u, inc_resource_error_times(&r));
  EXPECT_EQ(2u, inc_resource_error_times(&r));

  EXPECT_EQ(PIPE_TYPE_HTTP, pipe_._type);
  EXPECT_EQ(1u, pipe_._range_capable);
  EXPECT_EQ(1u, pipe_._seekable);
  EXPECT_EQ(PIPE_STATE_IDLE, pipe_._state);
  EXPECT_EQ(PIPE_NO_ACTIVITY, pipe_._last_activity_time);
  EXPECT_EQ(&res_, pipe_._resource);
  EXPECT_EQ(nullptr, pipe_._interface);
  EXPECT_EQ(0u, dp_get_uncomplete_ranges_list_size(&pipe_));
}

TEST_F(DataPipe, APipeWithoutInterfaceAnswersZeroAndUsesThePool) {
  EXPECT_EQ(PIPE_INTERFACE_TYPE_NONE, pi_get_pipe_interface_type(&pipe_));
  EXPECT_EQ(-1, dp_get_pipe_file_index(&pipe_));
  EXPECT_EQ(0u, pi_get_file_size(&pipe_));
  EXPECT_EQ(0, g_dm.dm_calls) << "no interface: the data manager is not asked";
  EXPECT_EQ(0, pi_set_file_size(&pipe_, 5));
  EXPECT_EQ(0, pi_get_file_type(&pipe_));
  char* buffer = nullptr;
  // The 100 passed in is overwritten: the pool hook reports its block size, 16384, whatever was
  // asked for.
  uint32_t length = 100;
  EXPECT_EQ(0, pi_get_data_buffer(&pipe_, &buffer, &length));
  EXPECT_EQ(g_pool_block, buffer);
  EXPECT_EQ(16384u, length);
  EXPECT_EQ(0, pi_free_data_buffer(&pipe_, &buffer, length));
  EXPECT_EQ(nullptr, buffer);
  EXPECT_EQ(1, g_dm.pool_gets);
  EXPECT_EQ(1, g_dm.pool_frees);
  EXPECT_EQ(nullptr, dp_get_task_ptr(&pipe_));

  // Ranges go through the set slot: without one nothing is stored.
  const kx_range r{3, 2};
  dp_set_download_range(&pipe_, &r);
  // Seeded with non-zero values, so reading 0 afterwards proves the getter wrote to it.
  kx_range out{9, 9};
  dp_get_download_range(&pipe_, &out);
  EXPECT_EQ(0u, out._num);
  // The add returns 0 although the list stays empty, so a zero code alone does not mean the range
  // was stored.
  EXPECT_EQ(0, dp_add_uncomplete_ranges(&pipe_, &r));
  EXPECT_EQ(0u, dp_get_uncomplete_ranges_list_size(&pipe_));
}

TEST_F(DataPipe, TheCommonTableForwardsToThePipesDataManager) {
  ASSERT_EQ(0, build_globla_pipe_function_table());
  pipe_function_table* table = pft_get_common_pipe_function_table();
  pipe_interface pi{};
  pi_init_pipe_interface(&pi, PIPE_INTERFACE_TYPE_TASK, -1, 0, table);
  dp_set_pipe_interface(&pipe_, &pi);
  EXPECT_EQ(0u, pi_get_pipe_interface_type(&pipe_));
  EXPECT_EQ(-1, dp_get_pipe_file_index(&pipe_));

  EXPECT_EQ(0, pi_set_file_size(&pipe_, 20000));
  EXPECT_EQ(20000u, pi_get_file_size(&pipe_));
  EXPECT_EQ(dm(), g_dm.last_dm);
  char* buffer = g_pool_block;
  const kx_range r{0, 1};
  EXPECT_EQ(6150, pi_put_data(&pipe_, &r, &buffer, 10, 16384, &res_)) << "codes pass unchanged";
  EXPECT_EQ(dm(), dp_get_task_ptr(&pipe_));
  EXPECT_EQ(9219, pi_pipe_change_range(&pipe_, &r, 0)) << "the HTTP pipe's own call refuses a record that is not its own";

  // Unfilled hooks answer as if there were no task.
  set_engine_upcall_hooks(nullptr);
  uint32_t length = 16384;
  // Here the table's function still runs but finds no hook, which gives an out-of-memory code.
  // Further down the slot itself is empty, and the same call answers 0.
  EXPECT_EQ(ENGINE_HOOK_NO_MEMORY, pi_get_data_buffer(&pipe_, &buffer, &length));
  EXPECT_EQ(0u, pi_get_file_size(&pipe_));
  EXPECT_EQ(nullptr, dp_get_task_ptr(&pipe_));

  // The interface keeps pointing at this table while it is emptied, so the calls below go through
  // a valid table with empty slots.
  clear_globla_pipe_function_table();
  const pipe_function_table empty{};
  EXPECT_EQ(0, std::memcmp(&empty, table, sizeof empty)) << "every slot is empty again";
  EXPECT_EQ(0u, pi_get_file_size(&pipe_));
  EXPECT_EQ(0, pi_get_data_buffer(&pipe_, &buffer, &length)) << "an empty slot answers 0";
  // pi is local and dies before TearDown uninitialises the pipe, so it has to be detached here.
  dp_set_pipe_interface(&pipe_, nullptr);
}

TEST_F(DataPipe, RangesAreStoredAndReadThroughTheConversionSlots) {
  FakeOwner owner;
  // A table whose stored form is shifted by 100 units, to see both slots work.
  owner.table()->set_dispatcher_range = [](data_pipe*, const kx_range* given, kx_range* out) {
    *out = kx_range{given->_index + 100, given->_num};
    return 0;
  };
  owner.table()->get_dispatcher_range = [](data_pipe*, const kx_range* stored, kx_range* out) {
    *out = kx_range{stored->_index - 100, stored->_num};
    return 0;
  };
  dp_set_pipe_interface(&pipe_, owner.interface());
  const kx_range r{3, 4};
  dp_set_download_range(&pipe_, &r);
  EXPECT_EQ(103u, pipe_._download_range._index);
  kx_range out{};
  dp_get_download_range(&pipe_, &out);
  EXPECT_EQ(3u, out._index);
  EXPECT_EQ(4u, out._num);
  dp_clear_download_range(&pipe_);
  out = kx_range{9, 9};
  // After the clear, out must still be overwritten with zeros, but without a call into the table;
  // this replacement fails the test if it is reached.
  owner.table()->get_dispatcher_range = [](data_pipe*, const kx_range*, kx_range*) {
    ADD_FAILURE() << "no range: the table is not asked";
    return 0;
  };
  dp_get_download_range(&pipe_, &out);
  EXPECT_EQ(0u, out._index);
  EXPECT_EQ(0u, out._num);
  // Back to the common conversions, so the list checks below see the units unshifted.
  owner.table()->get_dispatcher_range = common_pipe_get_dispatcher_range;
  owner.table()->set_dispatcher_range = common_pipe_set_dispatcher_range;

  const kx_range all{0, 0xFFFFFFFF};
  ASSERT_EQ(0, dp_add_can_download_ranges(&pipe_, &all));
  ASSERT_EQ(0, dp_add_uncomplete_ranges(&pipe_, &r));
  // Taking unit 4 out of units 3 to 6 splits the run into {3, 1} and {5, 2}, hence two entries
  // with {3, 1} at the head.
  const kx_range middle{4, 1};
  ASSERT_EQ(0, dp_delete_uncomplete_ranges(&pipe_, &middle));
  EXPECT_EQ(2u, dp_get_uncomplete_ranges_list_size(&pipe_));
  dp_get_uncomplete_ranges_head_range(&pipe_, &out);
  EXPECT_EQ((std::pair<uint32_t, uint32_t>{3, 1}), (std::pair<uint32_t, uint32_t>{out._index, out._num}));

  dp_clear_can_download_ranges_list(&pipe_);
  // Units 5 to 14 can be downloaded, so the adjustment drops {3, 1} and keeps {5, 2}, which
  // becomes the head.
  const kx_range known{5, 10};
  dp_add_can_download_ranges(&pipe_, &known);
  ASSERT_EQ(0, dp_adjust_uncomplete_2_can_download_ranges(&pipe_));
  dp_get_uncomplete_ranges_head_range(&pipe_, &out);
  EXPECT_EQ((std::pair<uint32_t, uint32_t>{5, 2}), (std::pair<uint32_t, uint32_t>{out._index, out._num}));
  dp_clear_uncomplete_ranges_list(&pipe_);
  dp_get_uncomplete_ranges_head_range(&pipe_, &out);
  EXPECT_EQ(0u, out._num);
  dp_set_pipe_interface(&pipe_, nullptr);
}

TEST_F(DataPipe, TheFakeOwnerLendsUpToItsLimitAndLogsPuts) {
  FakeOwner owner;
  owner.buffer_limit = 2;
  owner.limit_code = enginetest::kOutOfMemory;
  dp_set_pipe_interface(&pipe_, owner.interface());
  char* a = nullptr;
  char* b = nullptr;
  char* c = nullptr;
  // Lengths come back rounded up to whole units of 16384: 1 becomes 16384 and 16385 becomes 32768.
  // The third request exceeds the limit of two buffers and gets limit_code.
  uint32_t la = 1, lb = 16385, lc = 1;
  EXPECT_EQ(0, pi_get_data_buffer(&pipe_, &a, &la));
  EXPECT_EQ(16384u, la);
  EXPECT_EQ(0, pi_get_data_buffer(&pipe_, &b, &lb));
  EXPECT_EQ(32768u, lb);
  EXPECT_EQ(enginetest::kOutOfMemory, pi_get_data_buffer(&pipe_, &c, &lc));
  std::memcpy(a, "abc", 3);
  const kx_range r{2, 1};
  // A put takes the buffer over and nulls the caller's pointer. Together with the free of b, that
  // brings the count of lent buffers back to 0.
  EXPECT_EQ(0, pi_put_data(&pipe_, &r, &a, 3, la, &res_));
  EXPECT_EQ(nullptr, a);
  ASSERT_EQ(1u, owner.puts.size());
  EXPECT_EQ("abc", owner.puts[0].data);
  EXPECT_EQ(&res_, owner.puts[0].source);
  EXPECT_EQ(0, pi_free_data_buffer(&pipe_, &b, lb));
  EXPECT_EQ(0u, owner.buffers_out());
  owner.size_busy = true;
  EXPECT_EQ(enginetest::kFileSizeBusy, pi_set_file_size(&pipe_, 8));
  dp_set_pipe_interface(&pipe_, nullptr);
}

}  // namespace
