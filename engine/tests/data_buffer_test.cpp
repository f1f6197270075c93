/*
 * Exercises the path of received data through memory: pool buffers are taken in whole units,
 * handed to a receiver as range nodes, kept in index order, and moved to an output list when a
 * flush is due. The pool tests pin its size classes, its limit and its cache, which depend on the
 * total bytes held at that moment. The receiver tests follow two records that can differ, the node
 * list and the received ranges. The last test covers the map that remembers which resource
 * delivered which range.
 */
#include <cstdint>
#include <vector>

#include "engine/data_manager/data_buffer.h"
#include "engine/data_manager/range_manager.h"
#include "engine/data_pipe/resource.h"
#include "engine/tests/data_fixture.h"

namespace {

using enginetest::DataTest;
using enginetest::kUnit;
using enginetest::make_node;
using enginetest::node_ranges;
using enginetest::ranges_of;

using DataBufferPool = DataTest;

// Lengths round up to whole units: 20000 bytes become two units, 32768. Five units is the largest
// size granted here; six units and zero are refused.
TEST_F(DataBufferPool, RoundsUpToWholeUnitsWithinTheClasses) {
  struct Case {
    uint32_t asked;
    int rc;
    uint32_t given;
  } cases[] = {{20000, 0, 32768}, {1, 0, kUnit}, {5 * kUnit, 0, 5 * kUnit}, {6 * kUnit, DM_ERR_BUFFER_SIZE, 0},
               {0, DM_ERR_BUFFER_SIZE, 0}};
  for (const Case& c : cases) {
    // The length goes in as the wish and comes back as the size granted, which is also the size to
    // give when freeing.
    uint32_t length = c.asked;
    char* buffer = nullptr;
    EXPECT_EQ(c.rc, dm_get_buffer_from_data_buffer(&length, &buffer)) << c.asked;
    if (c.rc == 0) {
      EXPECT_EQ(c.given, length) << c.asked;
      ASSERT_NE(nullptr, buffer);
      buffer[length - 1] = 1;  // the whole length is usable
      EXPECT_EQ(0, dm_free_buffer_to_data_buffer(length, &buffer));
      EXPECT_EQ(nullptr, buffer);
    }
  }
  // Points at a local array, so the refusal has to come from the size alone, before the pointer is
  // treated as a pool buffer.
  char* foreign = reinterpret_cast<char*>(&cases);
  EXPECT_EQ(DM_ERR_BUFFER_SIZE, dm_free_buffer_to_data_buffer(6 * kUnit, &foreign));
}

// Every buffer back in the pool, cached or freed, is told to the release
// notice (waiting receivers ask again at once); none is told for a refusal.
TEST_F(DataBufferPool, EveryReturnedBufferIsToldToTheReleaseNotice) {
  // Static, so that the lambda can reach it without a capture; it is reset below because it keeps
  // its value if the test runs again in the same process.
  static int told = 0;
  told = 0;
  data_buffer_set_release_notice([] { ++told; });
  std::vector<char*> out;
  for (int i = 0; i < 100; ++i) {  // 1.56 MiB: past the cache, so some are freed
    uint32_t length = kUnit;
    char* buffer = nullptr;
    ASSERT_EQ(0, dm_get_buffer_from_data_buffer(&length, &buffer));
    out.push_back(buffer);
  }
  for (char*& b : out) EXPECT_EQ(0, dm_free_buffer_to_data_buffer(kUnit, &b));
  EXPECT_EQ(100, told);
  char* foreign = reinterpret_cast<char*>(&out);
  EXPECT_EQ(DM_ERR_BUFFER_SIZE, dm_free_buffer_to_data_buffer(6 * kUnit, &foreign));
  EXPECT_EQ(100, told);
  // Takes the notice out again, so that buffers returned after this test no longer count here.
  data_buffer_set_release_notice(nullptr);
}

TEST_F(DataBufferPool, StopsAtTwoMebibytesAndCachesOneMebibyte) {
  std::vector<char*> taken;
  for (;;) {
    uint32_t length = kUnit;
    char* buffer = nullptr;
    const int rc = dm_get_buffer_from_data_buffer(&length, &buffer);
    if (rc) {
      EXPECT_EQ(DM_ERR_BUFFER_LIMIT, rc);
      break;
    }
    taken.push_back(buffer);
    // Ends the loop if the limit never comes; 128 buffers are expected.
    ASSERT_LE(taken.size(), 200u);
  }
  EXPECT_EQ(2097152u / kUnit, taken.size());
  EXPECT_EQ(2097152u, data_buffer_pool_allocated_bytes());

  // Freed buffers go back to the system until less than 1 MiB is held, then
  // stay cached.
  for (char*& b : taken) EXPECT_EQ(0, dm_free_buffer_to_data_buffer(kUnit, &b));
  // All 128 units are held at first. The first 65 frees go to the system, which leaves 63 units,
  // just under 1 MiB; the other 63 buffers are then cached.
  EXPECT_EQ(1048576u - kUnit, data_buffer_pool_allocated_bytes());

  // The cached ones come back first, without new allocations.
  std::vector<char*> again;
  // 63 is exactly the number of cached buffers, so the allocated total must not move.
  for (int i = 0; i < 63; ++i) {
    uint32_t length = kUnit;
    char* buffer = nullptr;
    ASSERT_EQ(0, dm_get_buffer_from_data_buffer(&length, &buffer));
    again.push_back(buffer);
  }
  EXPECT_EQ(1048576u - kUnit, data_buffer_pool_allocated_bytes());
  // A buffer of another class is a new allocation.
  uint32_t length = 2 * kUnit;
  char* two = nullptr;
  ASSERT_EQ(0, dm_get_buffer_from_data_buffer(&length, &two));
  // The 63 units held plus the new two make 65, one unit over 1 MiB.
  EXPECT_EQ(1048576u + kUnit, data_buffer_pool_allocated_bytes());
  EXPECT_EQ(0, dm_free_buffer_to_data_buffer(length, &two));
  for (char*& b : again) EXPECT_EQ(0, dm_free_buffer_to_data_buffer(kUnit, &b));
}

using DataReceiver = DataTest;

// A receiver for a file of 100 MiB: blocks of 16 units.
class Receiver : public DataTest {
 protected:
  // 6400 units, far more than any test adds, so the file is not complete and does not flush for
  // that reason.
  static constexpr uint64_t kFileSize = 100ull << 20;
  static constexpr uint32_t kUnitsPerBlock = 16;

  void SetUp() override {
    DataTest::SetUp();
    data_receiver_init(&r_);
    list_init(&out_);
  }
  void TearDown() override {
    // A flush moves nodes out of the receiver into this list, so the fixture has to release them
    // itself.
    drop_buffer_list(&out_);
    data_receiver_unit(&r_);
    DataTest::TearDown();
  }

  // Hands the data buffer over to the receiver. Only the node around it is released afterwards,
  // which is why the free is told false.
  void add(uint32_t index, uint32_t count = 1) {
    range_data_buffer* node = make_node(index, count);
    ASSERT_EQ(0, data_receiver_add_buffer(&r_, &node->_range, node->_data_buffer, node->_data_length,
                                          node->_buffer_length));
    free_range_data_buffer(node, false);
  }
  uint32_t buffered() { return range_list_get_total_num(&r_._buffer_range_list); }
  // Runs an unforced flush and returns the number of units it gave out, not of nodes. The list is
  // emptied first, so earlier flushes do not count; 0 means the data is still waiting.
  uint32_t flushed() {
    drop_buffer_list(&out_);
    EXPECT_EQ(0, data_receiver_get_flush_data(&r_, false, kFileSize, kUnitsPerBlock, &out_));
    uint32_t units = 0;
    for (const kx_range& r : node_ranges(&out_)) units += r._num;
    return units;
  }

  data_receiver r_;
  tagLIST out_;
};

TEST_F(Receiver, NodesStayInRangeOrderAndDeleteDropsOverlaps) {
  add(5);
  add(1, 2);
  add(9);
  add(1);  // a duplicate goes after the node of the same index
  EXPECT_EQ((std::vector<kx_range>{{1, 2}, {1, 1}, {5, 1}, {9, 1}}), node_ranges(&r_._buffer_list));
  EXPECT_EQ((std::vector<kx_range>{{1, 2}, {5, 1}, {9, 1}}), ranges_of(&r_._total_receive_range));

  // Covers units 2 to 5, so it hits {1, 2} and {5, 1} but not the duplicate {1, 1}. Nodes are
  // dropped whole, even when only part of them overlaps.
  const kx_range middle{2, 4};
  data_receiver_del_buffer(&r_, &middle);
  EXPECT_EQ((std::vector<kx_range>{{1, 1}, {9, 1}}), node_ranges(&r_._buffer_list));
  EXPECT_EQ((std::vector<kx_range>{{9, 1}}), ranges_of(&r_._total_receive_range))
      << "the ranges of every dropped node leave the received ranges";

  // A node no longer inside the received ranges is dropped by the sync.
  add(3);
  const kx_range three{3, 1};
  // Changes only the received ranges; the node for unit 3 stays in the list until the sync.
  data_receiver_erase_range(&r_, &three);
  EXPECT_EQ(0, data_receiver_range_is_recv(&r_, &three));
  data_receiver_syn_data_buffer(&r_);
  EXPECT_EQ((std::vector<kx_range>{{9, 1}}), node_ranges(&r_._buffer_list))
      << "unit 1 left the received ranges with the node {1, 2}";

  tagLIST related;
  list_init(&related);
  const kx_range wide{0, 10};
  EXPECT_EQ(0, data_receiver_get_releate_data_buffer(&r_, &wide, &related));
  EXPECT_EQ(1u, list_size(&related));
  EXPECT_EQ(1u, list_size(&r_._buffer_list)) << "related nodes are not taken away";
  // The nodes still belong to the receiver, so only the list is cleared and the buffers are not
  // dropped.
  list_clear(&related);
}

TEST_F(Receiver, SixtyThreeUnitsWaitAndTheSixtyFourthWritesWholeBlocks) {
  for (uint32_t u = 0; u < 48; ++u) add(u);                // blocks 0 to 2, whole
  for (uint32_t u = 0; u < 15; ++u) add(1000 + 2 * u);     // scattered, no block whole
  EXPECT_EQ(63u, buffered());
  EXPECT_EQ(0u, flushed());
  // The 64th unit. It has no neighbour either, so it triggers the flush without completing a
  // block, and the 16 scattered units stay behind.
  add(1030);
  EXPECT_EQ(48u, flushed()) << "only the whole blocks";
  EXPECT_EQ(16u, buffered());
  EXPECT_EQ((kx_range{0, 1}), node_ranges(&out_).front());
}

TEST_F(Receiver, WithoutAWholeBlockEverythingIsWritten) {
  // Units 0, 2, up to 126: each block touched has 8 of its 16 units, so none is whole.
  for (uint32_t u = 0; u < 64; ++u) add(2 * u);
  EXPECT_EQ(64u, flushed());
  EXPECT_EQ(0u, buffered());
  EXPECT_EQ(0u, list_size(&r_._buffer_list));
}

TEST_F(Receiver, ForcedUnknownSizeOrCompleteFileTakesEverything) {
  add(7);
  EXPECT_EQ(0u, flushed());
  EXPECT_EQ(0, data_receiver_get_flush_data(&r_, true, kFileSize, kUnitsPerBlock, &out_));
  EXPECT_EQ(1u, list_size(&out_));
  add(8);
  // A file size of 0 stands for unknown, and a single unit is then given out without waiting for
  // 64.
  EXPECT_EQ(0, data_receiver_get_flush_data(&r_, false, 0, kUnitsPerBlock, &out_));
  EXPECT_EQ(2u, list_size(&out_));
  // A file of three units, all received.
  data_receiver tiny;
  data_receiver_init(&tiny);
  for (uint32_t u = 0; u < 3; ++u) {
    range_data_buffer* node = make_node(u, 1);
    ASSERT_EQ(0, data_receiver_add_buffer(&tiny, &node->_range, node->_data_buffer, kUnit, kUnit));
    free_range_data_buffer(node, false);
  }
  // 100 bytes short of three units still needs three, so the file is complete. Its nodes join the
  // two already in the output list, ahead of them by index.
  EXPECT_EQ(0, data_receiver_get_flush_data(&tiny, false, 3 * kUnit - 100, kUnitsPerBlock, &out_));
  EXPECT_EQ(5u, list_size(&out_));
  EXPECT_EQ((std::vector<kx_range>{{0, 1}, {1, 1}, {2, 1}, {7, 1}, {8, 1}}), node_ranges(&out_));
  data_receiver_unit(&tiny);
}

TEST_F(DataReceiver, SpliceKeepsOrderAndPutsEqualIndexesFirst) {
  tagLIST a, b;
  list_init(&a);
  list_init(&b);
  buffer_list_add(&a, make_node(2, 1));
  buffer_list_add(&a, make_node(6, 1));
  range_data_buffer* equal = make_node(6, 2);
  buffer_list_add(&b, make_node(1, 1));
  buffer_list_add(&b, equal);
  buffer_list_add(&b, make_node(9, 1));
  // Moves the nodes and leaves b empty, so dropping a releases all of them. The incoming {6, 2}
  // lands before {6, 1}, whereas a duplicate added to a receiver goes after.
  ASSERT_EQ(0, buffer_list_splice(&a, &b));
  EXPECT_EQ(0u, list_size(&b));
  EXPECT_EQ((std::vector<kx_range>{{1, 1}, {2, 1}, {6, 2}, {6, 1}, {9, 1}}), node_ranges(&a));

  kx_range_list ranges;
  range_list_init(&ranges);
  get_range_list_from_buffer_list(&a, &ranges);
  // Neighbours {1, 1} and {2, 1} join, and {6, 1} disappears inside {6, 2}.
  EXPECT_EQ((std::vector<kx_range>{{1, 2}, {6, 2}, {9, 1}}), ranges_of(&ranges));
  range_list_erase_buffer_range_list(&ranges, &a);
  EXPECT_EQ(0u, range_list_size(&ranges));
  range_list_clear(&ranges);
  drop_buffer_list(&a);
  EXPECT_EQ(0u, list_size(&a));
}

using RangeManager = DataTest;

TEST_F(RangeManager, BlamesByAddressAndSparesTheKeptResource) {
  // Two resources whose addresses differ only above 32 bits would collide
  // if keys were cut to 32 bits.
  // The map never reads through its keys.
  auto* a = reinterpret_cast<resource*>(uintptr_t{0x100000040});
  auto* b = reinterpret_cast<resource*>(uintptr_t{0x200000040});
  range_manager m;
  init_range_manager(&m);
  // a delivered [0, 8) and b delivered [4, 12), so units 4 to 7 came from both.
  const kx_range ra{0, 8}, rb{4, 8};
  ASSERT_EQ(0, put_range_record(&m, a, &ra));
  ASSERT_EQ(0, put_range_record(&m, b, &rb));

  tagLIST who;
  list_init(&who);
  const kx_range first{0, 2}, overlap{6, 1}, none{40, 4};
  get_res_from_range(&m, &first, &who);
  EXPECT_EQ(1u, list_size(&who));
  EXPECT_EQ(a, list_begin(&who)->_data);
  list_clear(&who);
  get_res_from_range(&m, &overlap, &who);
  EXPECT_EQ(2u, list_size(&who));
  list_clear(&who);
  get_res_from_range(&m, &none, &who);
  EXPECT_EQ(0u, list_size(&who));

  EXPECT_EQ(1, range_is_all_from_res(&m, a, &first));
  EXPECT_EQ(0, range_is_all_from_res(&m, b, &first));
  // An empty range counts as delivered by nobody, and so does any range asked for with a null
  // resource.
  const kx_range empty{3, 0};
  EXPECT_EQ(0, range_is_all_from_res(&m, a, &empty));
  EXPECT_EQ(0, range_is_all_from_res(&m, nullptr, &first));

  // Erasing [4, 8) keeps a's list whole; b keeps [8, 12).
  const kx_range erase{4, 4};
  // The last argument names the resource to spare; null further down spares none.
  range_manager_erase_range(&m, &erase, a);
  kx_range_list got;
  range_list_init(&got);
  get_range_from_res(&m, a, &got);
  EXPECT_EQ((std::vector<kx_range>{{0, 8}}), ranges_of(&got));
  range_list_clear(&got);
  get_range_from_res(&m, b, &got);
  EXPECT_EQ((std::vector<kx_range>{{8, 4}}), ranges_of(&got));
  range_list_clear(&got);

  // A list left empty drops its entry.
  const kx_range all{0, 100};
  range_manager_erase_range(&m, &all, nullptr);
  EXPECT_EQ(0u, map_size(&m._res_map));
  // Recorded anew, because the erase above left the map empty and removal by resource needs an
  // entry to remove.
  put_range_record(&m, a, &ra);
  range_manager_erase_resource(&m, a);
  EXPECT_EQ(0u, map_size(&m._res_map));
  unit_range_manager(&m);
}

}  // namespace
