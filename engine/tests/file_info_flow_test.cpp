/*
 * Takes one file_info through its life: units are put in, written to disk, hashed block by block,
 * judged against given ids or accepted without them, and at the end the temporary file is closed
 * and renamed. Work on the shared object is passed to the engine's frame with run_on_frame, while
 * its answers arrive later through callbacks that fill a Verdicts, which the test thread polls
 * with wait_until. The tests differ mainly in the order of puts and flushes, which decides whether
 * a block is hashed from memory, on its way to the file, or by reading it back.
 */
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "engine/data_manager/file_info.h"
#include "engine/tests/data_fixture.h"
#include "runtime/common/clock.h"
#include "runtime/common/sha1.h"
#include "runtime/tests/frame_fixture.h"
#include "testing/support/command.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace file_info_flow_test {

using enginetest::kUnit;
using enginetest::pattern;
using enginetest::ranges_of;
using kxtest::run_on_frame;

constexpr uint32_t kBlock = 262144;
constexpr uint64_t kSize = 7ull * kBlock - 1000;  // seven blocks of 16 units, the last short
// Rounded up: 1834008 bytes make 112 units of 16384, the last holding 15384 bytes.
constexpr uint32_t kUnits = uint32_t((kSize + kUnit - 1) / kUnit);

// Filled by the callbacks and read by the test thread, so the list needs the lock and the two
// results are atomic. -100 means nothing has been reported yet; the waits look for any other
// value.
struct Verdicts {
  std::mutex lock;
  std::vector<std::pair<kx_range, int>> checked;
  std::atomic<int> result{-100};
  std::atomic<int> closed{-100};
};

class FileInfoFlow : public kxtest::FrameTest {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    enginetest::start_data_modules();
    callbacks_._block_checked = [](file_info*, void* user, const kx_range* units, int32_t passed) {
      auto* v = static_cast<Verdicts*>(user);
      std::lock_guard<std::mutex> hold(v->lock);
      v->checked.emplace_back(*units, passed);
    };
    callbacks_._file_result = [](file_info*, void* user, int32_t result) {
      static_cast<Verdicts*>(user)->result = result;
    };
    callbacks_._file_close = [](file_info*, void* user, int32_t result) {
      static_cast<Verdicts*>(user)->closed = result;
    };
    callbacks_._user_data = &verdicts_;
    // Each test starts from this state: a named temporary file of known size and no block ids.
    // Tests that want ids add them before putting data.
    ASSERT_TRUE(run_on_frame([&] {
      init_file_info(&fi_);
      file_info_register_callbacks(&fi_, &callbacks_);
      file_info_set_user_name(&fi_, "", dir_.path().c_str());
      file_info_set_final_file_name(&fi_, "seven.bin.vd");
      file_info_set_vd_flag(&fi_, 1);
      ASSERT_EQ(0, file_info_set_filesize(&fi_, kSize));
    }));
  }
  // The order matters: the close has to report back before the object is torn down, and both steps
  // need the frame still running, so it stops only afterwards, followed by the data modules.
  void TearDown() override {
    close();
    EXPECT_TRUE(run_on_frame([&] { unit_file_info(&fi_); }));
    stop_asyn_frame();
    enginetest::stop_data_modules();
    FrameTest::TearDown();
  }

  // Closing is asynchronous, so this waits for the _file_close callback. The flag lets a test
  // close early to look at the finished file; the call from TearDown then does nothing.
  void close() {
    if (closed_) return;
    closed_ = true;
    EXPECT_TRUE(run_on_frame([&] { file_info_close_tmp_file(&fi_); }));
    EXPECT_TRUE(kxtest::wait_until([&] { return verdicts_.closed.load() != -100; }));
  }

  // Hands the units [from, to) over one at a time, as pipes do.
  void put(uint32_t from, uint32_t to) {
    ASSERT_TRUE(run_on_frame([&] {
      for (uint32_t u = from; u < to; ++u) {
        // A full unit except at the end of the file: unit 111 starts at 1818624, which leaves
        // 15384 bytes.
        const uint32_t length = uint32_t(std::min<uint64_t>(kUnit, kSize - uint64_t(u) * kUnit));
        range_data_buffer* node = enginetest::make_node(u, 1, length);
        ASSERT_EQ(0, file_info_put_safe_data(&fi_, &node->_range, node->_data_buffer, length, node->_buffer_length));
        // The flag is false for nodes whose buffer was handed over; the no-disk test passes true
        // for the nodes it kept itself.
        free_range_data_buffer(node, false);
      }
    }));
  }

  // SHA-1 over the pattern bytes of one block, the value a correct hub id must have. The end is
  // cut at kSize, so block 6 covers 261144 bytes instead of 262144.
  static void block_digest(uint32_t block, uint8_t out[CID_SIZE]) {
    const uint64_t start = uint64_t(block) * kBlock;
    const uint64_t end = std::min<uint64_t>(start + kBlock, kSize);
    std::string bytes;
    for (uint64_t p = start; p < end; ++p) bytes += pattern(p);
    sha1_ctx ctx;
    sha1_initialize(&ctx);
    sha1_update(&ctx, bytes.data(), uint32_t(bytes.size()));
    sha1_finish(&ctx, out);
  }

  // Returns a copy made under the lock, so a caller can loop over it while further verdicts are
  // being added.
  std::vector<std::pair<kx_range, int>> verdicts() {
    std::lock_guard<std::mutex> hold(verdicts_.lock);
    return verdicts_.checked;
  }

  kxtest::TempDir dir_;
  file_info fi_;
  file_info_callbacks callbacks_{};
  Verdicts verdicts_;
  bool closed_ = false;
};

TEST_F(FileInfoFlow, WithoutHubIdsEveryBlockPassesAndTheGcidComesFromTheDigests) {
  put(0, kUnits);
  ASSERT_TRUE(kxtest::wait_until([&] { return verdicts_.result.load() != -100; }));
  EXPECT_EQ(0, verdicts_.result.load()) << "all data present and verified";
  EXPECT_EQ(7u, verdicts().size());
  for (const auto& v : verdicts()) EXPECT_EQ(1, v.second);
  uint8_t gcid[CID_SIZE];
  ASSERT_TRUE(run_on_frame([&] {
    // One bit for each block, lowest bit first: seven verified blocks give 0x7F.
    EXPECT_EQ(0x7F, fi_._bcid_info._bcid_checked[0]);
    EXPECT_EQ(1, get_file_gcid(&fi_, gcid));
    EXPECT_EQ(100u, file_info_get_file_percent(&fi_));
  }));
  close();
  const std::string data = dir_.file("seven.bin.vd");
  ASSERT_EQ(kSize, std::filesystem::file_size(data));
  const std::string ref = kxtest::run_command(
      "/usr/bin/python3 " + enginetest::source_file("testing/tools/cid_ref.py") + " " + data);
  // The script prints the 40-digit cid, one separator and then the gcid, which therefore starts at
  // position 41.
  EXPECT_EQ(ref.substr(41, 40), kxtest::to_hex(gcid, CID_SIZE));
  EXPECT_TRUE(std::filesystem::exists(dir_.file("seven.bin.vd.cfg")));
}

TEST_F(FileInfoFlow, DuplicatesOfAVerifiedBlockAreFreed) {
  put(0, 14);
  put(15, 16);
  // Units 14 and 15 in one node: the block is whole, and unit 15's own node
  // after it is a duplicate.
  ASSERT_TRUE(run_on_frame([&] {
    range_data_buffer* node = enginetest::make_node(14, 2);
    ASSERT_EQ(0, file_info_put_safe_data(&fi_, &node->_range, node->_data_buffer, node->_data_length,
                                         node->_buffer_length));
    free_range_data_buffer(node, false);
  }));
  ASSERT_TRUE(kxtest::wait_until([&] { return verdicts().size() == 1; }));
  ASSERT_TRUE(run_on_frame([&] {
    // Fourteen single nodes for units 0 to 13 plus the double node make 15. Had the separate node
    // of unit 15 stayed, there would be 16.
    EXPECT_EQ(15u, list_size(&fi_._data_receiver._buffer_list));
    EXPECT_EQ((std::vector<kx_range>{{0, 16}}), ranges_of(&fi_._data_receiver._buffer_range_list));
  }));
}

TEST_F(FileInfoFlow, AHubIdMismatchDropsTheBlock) {
  std::vector<uint8_t> ids(7 * CID_SIZE);
  for (uint32_t b = 0; b < 7; ++b) block_digest(b, ids.data() + b * CID_SIZE);
  // One flipped bit in the id of block 3 is enough: the data is good but can no longer match.
  ids[3 * CID_SIZE] ^= 1;
  ASSERT_TRUE(run_on_frame(
      [&] { ASSERT_EQ(0, file_info_set_hub_return_info(&fi_, kSize, kBlock, 1, ids.data(), 7)); }));
  put(0, kUnits);
  ASSERT_TRUE(kxtest::wait_until([&] { return verdicts().size() == 7; }));
  for (const auto& v : verdicts()) EXPECT_EQ(v.first._index == 48 ? 0 : 1, v.second) << v.first._index;
  ASSERT_TRUE(run_on_frame([&] {
    const kx_range block3{48, 16};
    // A failed block counts as neither received nor written, so its units 48 to 63 are open to be
    // fetched again.
    EXPECT_EQ(0, file_info_range_is_recv(&fi_, &block3));
    EXPECT_EQ(0, file_info_range_is_write(&fi_, &block3));
    EXPECT_EQ(0, file_info_block_is_checked(&fi_, 3));
    // 0x77 is 0111 0111 in binary: bit 3 is clear, the other six blocks are set.
    EXPECT_EQ(0x77, fi_._bcid_info._bcid_checked[0]);
  }));
  // All seven verdicts are in by now, yet no file result may be reported while a block is missing.
  EXPECT_EQ(-100, verdicts_.result.load()) << "not complete";
}

// All first halves are flushed before any second half is put, so no block ever has its 16 units in
// memory together and each verdict has to draw on what went to the file.
TEST_F(FileInfoFlow, BlocksNeverWholeInMemoryAreCheckedFromTheFile) {
  for (uint32_t b = 0; b < 7; ++b) {
    put(b * 16, b * 16 + 8);
    ASSERT_TRUE(run_on_frame([&] { file_info_flush_data_to_file(&fi_, true); }));
  }
  for (uint32_t b = 0; b < 7; ++b) put(b * 16 + 8, std::min(b * 16 + 16, kUnits));
  ASSERT_TRUE(run_on_frame([&] { file_info_flush_data_to_file(&fi_, true); }));
  ASSERT_TRUE(kxtest::wait_until([&] { return verdicts_.result.load() != -100; }));
  EXPECT_EQ(0, verdicts_.result.load());
  EXPECT_EQ(7u, verdicts().size());
  ASSERT_TRUE(run_on_frame([&] { EXPECT_EQ(0x7F, fi_._bcid_info._bcid_checked[0]); }));
}

// Blocks that reach the file in two halves, never whole in memory: even
// blocks in order (hashed on their way to the file), odd ones second half
// first (read back). Either way a block unlike its hub id fails.
TEST_F(FileInfoFlow, BlocksWrittenInPiecesAreCheckedAgainstTheHubIds) {
  std::vector<uint8_t> ids(7 * CID_SIZE);
  for (uint32_t b = 0; b < 7; ++b) block_digest(b, ids.data() + b * CID_SIZE);
  // One wrong id for an even block and one for an odd block, so both ways of hashing have a case
  // that must fail.
  ids[2 * CID_SIZE] ^= 1;
  ids[3 * CID_SIZE] ^= 1;
  ASSERT_TRUE(run_on_frame(
      [&] { ASSERT_EQ(0, file_info_set_hub_return_info(&fi_, kSize, kBlock, 1, ids.data(), 7)); }));
  auto flush = [&] { ASSERT_TRUE(run_on_frame([&] { file_info_flush_data_to_file(&fi_, true); })); };
  for (uint32_t b = 0; b < 7; ++b) {
    const uint32_t first = b * 16, middle = b * 16 + 8, end = std::min(b * 16 + 16, kUnits);
    if (b % 2 == 0) {
      put(first, middle);
      flush();
      put(middle, end);
    } else {
      put(middle, end);
      flush();
      put(first, middle);
    }
    flush();
  }
  ASSERT_TRUE(kxtest::wait_until([&] { return verdicts().size() == 7; }));
  for (const auto& v : verdicts()) {
    const uint32_t block = v.first._index / 16;
    EXPECT_EQ(block == 2 || block == 3 ? 0 : 1, v.second) << block;
  }
  // 0x73 is 0111 0011 in binary, with bits 2 and 3 clear.
  ASSERT_TRUE(run_on_frame([&] { EXPECT_EQ(0x73, fi_._bcid_info._bcid_checked[0]); }));
}

// Blocks whole in memory are checked by the bytes they hold, whatever order
// their units came in: a unit given again lands after the first copy,
// which is the one the block keeps.
TEST_F(FileInfoFlow, ABlockIsJudgedByTheCopyOfEachUnitItKeeps) {
  std::vector<uint8_t> ids(7 * CID_SIZE);
  for (uint32_t b = 0; b < 7; ++b) block_digest(b, ids.data() + b * CID_SIZE);
  ASSERT_TRUE(run_on_frame(
      [&] { ASSERT_EQ(0, file_info_set_hub_return_info(&fi_, kSize, kBlock, 1, ids.data(), 7)); }));
  // Units of one block in the order given; a negative index is that unit
  // with one byte wrong.
  struct Case {
    uint32_t block;
    std::vector<int> order;
    int passed;
  };
  // The remaining units of a block from an offset on: rest(1, 3) gives 19 to 31.
  const auto rest = [](uint32_t block, uint32_t from) {
    std::vector<int> units;
    for (uint32_t u = block * 16 + from; u < block * 16 + 16; ++u) units.push_back(int(u));
    return units;
  };
  const auto join = [](std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // In block 2 the good unit 34 comes before the bad one and is kept, so the block passes. In
  // block 3 the bad unit 50 comes first, and the good copy after it does not save the block. Block
  // 1 has only a bad unit 18; block 4 merely swaps 65 and 66.
  const Case cases[] = {
      {0, rest(0, 0), 1},
      {1, join({16, 17, -18}, rest(1, 3)), 0},
      {2, join({32, 33, 34, 35, -34}, rest(2, 4)), 1},
      {3, join({48, 49, -50, 51, 50}, rest(3, 4)), 0},
      {4, join({64, 66, 65}, rest(4, 3)), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    ASSERT_TRUE(run_on_frame([&] {
      for (const int u : c.order) {
        range_data_buffer* node = enginetest::make_node(uint32_t(std::abs(u)), 1);
        // Unit 0 has no negative, so block 0 can only be given good units.
        if (u < 0) node->_data_buffer[100] ^= 1;
        ASSERT_EQ(0, file_info_put_safe_data(&fi_, &node->_range, node->_data_buffer, node->_data_length,
                                             node->_buffer_length));
        free_range_data_buffer(node, false);
      }
    }));
    // Waits for this block's own verdict, found by its first unit, before the next case starts;
    // each case has a block to itself.
    ASSERT_TRUE(kxtest::wait_until([&] {
      for (const auto& v : verdicts()) {
        if (v.first._index == c.block * 16) return true;
      }
      return false;
    }));
    for (const auto& v : verdicts()) {
      if (v.first._index == c.block * 16) {
        EXPECT_EQ(c.passed, v.second);
      }
    }
  }
}

// Bytes this process has read through system calls, all threads.
uint64_t read_chars() {
  const std::string io = kxtest::read_file("/proc/self/io");
  const size_t at = io.find("rchar: ");
  // The label is seven characters long, and stoull stops at the line's end. rchar counts bytes
  // returned by read calls even when they come from the page cache, so a read back shows up
  // although the data was just written.
  return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
}

// A block whose second half reached the file first (another pipe's part):
// its first half is hashed on its way to the file, and only the second
// half is read back for the check.
TEST_F(FileInfoFlow, AfterAGapOnlyTheRestOfTheBlockIsReadBack) {
  std::vector<uint8_t> ids(7 * CID_SIZE);
  for (uint32_t b = 0; b < 7; ++b) block_digest(b, ids.data() + b * CID_SIZE);
  ASSERT_TRUE(run_on_frame(
      [&] { ASSERT_EQ(0, file_info_set_hub_return_info(&fi_, kSize, kBlock, 1, ids.data(), 7)); }));
  put(8, 16);
  ASSERT_TRUE(run_on_frame([&] { file_info_flush_data_to_file(&fi_, true); }));
  // The second half must be on disk before the first is put; otherwise the block could become
  // whole in memory and nothing would be read back.
  ASSERT_TRUE(kxtest::wait_until([&] {
    bool written = false;
    const kx_range tail{8, 8};
    run_on_frame([&] { written = file_info_range_is_write(&fi_, &tail) != 0; });
    return written;
  }));
  const uint64_t before = read_chars();
  put(0, 8);
  ASSERT_TRUE(run_on_frame([&] { file_info_flush_data_to_file(&fi_, true); }));
  ASSERT_TRUE(kxtest::wait_until([&] { return verdicts().size() == 1; }));
  const uint64_t read = read_chars() - before;
  EXPECT_EQ(1, verdicts()[0].second);
  // Half a block is 8 units, 131072 bytes. The upper bound of 12 units leaves room for unrelated
  // reads and still lies below the 16 of a whole block.
  EXPECT_GE(read, 8 * kUnit);
  EXPECT_LT(read, 12 * kUnit) << "the whole block was read back";
}

TEST_F(FileInfoFlow, ClearingReceivedDataForgetsWrittenAndVerifiedRanges) {
  put(0, kUnits);
  ASSERT_TRUE(kxtest::wait_until([&] { return verdicts_.result.load() != -100; }));
  ASSERT_TRUE(run_on_frame([&] {
    kx_range_list some;
    range_list_init(&some);
    // Units 3 to 42 start and end inside blocks, so the query is not tied to block borders.
    const kx_range r{3, 40};
    range_list_add_range(&some, &r, nullptr, nullptr);
    EXPECT_EQ(1, file_info_rangelist_is_write(&fi_, &some));
    range_list_clear(&some);
    file_info_clear_all_recv_data(&fi_);
    EXPECT_EQ(0u, range_list_size(&fi_._writed_range_list));
    EXPECT_EQ(0u, range_list_size(&fi_._done_check_range_list));
    EXPECT_EQ(0u, file_info_get_file_percent(&fi_));
  }));
}

// The written units the record on disk names (empty when none).
std::vector<kx_range> recorded(const std::string& path) {
  const std::string bytes = kxtest::read_file(path);
  file_info fi;
  init_file_info(&fi);
  std::vector<kx_range> out;
  // Parsed into a scratch object, apart from the one under test. A missing or unreadable record
  // yields an empty list, so a poll simply tries again.
  if (!bytes.empty() &&
      file_info_parse_cfg(&fi, reinterpret_cast<const uint8_t*>(bytes.data()), uint32_t(bytes.size()), nullptr) == 0) {
    out = ranges_of(&fi._writed_range_list);
  }
  unit_file_info(&fi);
  return out;
}

TEST_F(FileInfoFlow, RecordSavesFollowWritesAtMostOnceASecond) {
  const std::string record = dir_.file("seven.bin.vd.cfg");
  put(0, 64);  // four whole blocks: written at once
  ASSERT_TRUE(kxtest::wait_until([&] { return recorded(record) == std::vector<kx_range>{{0, 64}}; }));
  put(64, kUnits);
  ASSERT_TRUE(kxtest::wait_until([&] { return verdicts_.result.load() != -100; }));
  // Real time for a save that came too early to reach the disk; the engine's clock is moved
  // separately below.
  kx_sleep_real_ms(50);
  EXPECT_EQ((std::vector<kx_range>{{0, 64}}), recorded(record)) << "the next save waits for its second";
  // Moves the engine's clock on by a second, which makes the held-back save due without a real
  // wait.
  kx_clock_advance(1000);
  EXPECT_TRUE(kxtest::wait_until([&] { return recorded(record) == std::vector<kx_range>{{0, kUnits}}; }));
}

// Data of a no-disk file lives partly in the streaming buffers.
std::vector<range_data_buffer*> g_cached;

TEST_F(FileInfoFlow, NoDiskBlocksAreCheckedWithTheStreamingBuffers) {
  std::vector<uint8_t> ids(7 * CID_SIZE);
  for (uint32_t b = 0; b < 7; ++b) block_digest(b, ids.data() + b * CID_SIZE);
  ids[CID_SIZE] ^= 1;  // block 1 will not match
  // Selects nodes by their first unit: for units 8 to 15 it finds those starting at 8 and 13. It
  // pushes the nodes themselves, which remain the test's to free. The lambda captures nothing and
  // so reaches them through a global.
  callbacks_._buffers_from_cache = [](file_info*, void*, const kx_range* range, tagLIST* out) {
    for (range_data_buffer* n : g_cached) {
      if (n->_range._index >= range->_index && n->_range._index < range->_index + range->_num) list_push(out, n);
    }
    return 0;
  };
  ASSERT_TRUE(run_on_frame([&] {
    // Registered again now that the cache callback is filled in.
    file_info_register_callbacks(&fi_, &callbacks_);
    file_info_vod_set_no_disk_mode(&fi_);
    ASSERT_EQ(0, file_info_set_hub_return_info(&fi_, kSize, kBlock, 1, ids.data(), 7));
    // The second halves of blocks 0 and 1 went to the streaming buffers.
    for (uint32_t u : {8u, 24u}) {
      // Each half is split into 5 and 3 units, so the check has to put several cached nodes
      // together.
      range_data_buffer* n = enginetest::make_node(u, 5);
      range_data_buffer* m = enginetest::make_node(u + 5, 3);
      g_cached.push_back(n);
      g_cached.push_back(m);
      const kx_range half{u, 8};
      // These units never pass through put, so they are marked as received by hand; the blocks
      // then count as complete once their first halves arrive.
      range_list_add_range(&fi_._data_receiver._total_receive_range, &half, nullptr, nullptr);
    }
  }));
  put(0, 8);
  put(16, 24);
  ASSERT_TRUE(kxtest::wait_until([&] { return verdicts().size() == 2; }));
  EXPECT_EQ(1, verdicts()[0].second) << "block 0";
  EXPECT_EQ(0, verdicts()[1].second) << "block 1";
  EXPECT_FALSE(std::filesystem::exists(dir_.file("seven.bin.vd"))) << "no data file";
  // The list outlives the test, so it is emptied here, on the frame where the callback would read
  // it.
  ASSERT_TRUE(run_on_frame([&] {
    for (range_data_buffer* n : g_cached) free_range_data_buffer(n, true);
    g_cached.clear();
  }));
}

TEST_F(FileInfoFlow, TheFinalNameNeverReplacesAnExistingFile) {
  put(0, kUnits);
  ASSERT_TRUE(kxtest::wait_until([&] { return verdicts_.result.load() != -100; }));
  close();
  EXPECT_EQ(0, verdicts_.closed.load());
  // Takes the name that remains when .vd is dropped, after the close but before the rename, so the
  // rename has to settle on seven_1.bin and leave this file's content alone.
  ASSERT_TRUE(kxtest::write_file(dir_.file("seven.bin"), "the user's own file"));
  ASSERT_TRUE(run_on_frame([&] { EXPECT_EQ(0, file_info_change_vd_name(&fi_)); }));
  EXPECT_STREQ("seven_1.bin", fi_._file_name);
  EXPECT_EQ("the user's own file", kxtest::read_file(dir_.file("seven.bin")));
  EXPECT_EQ(kSize, std::filesystem::file_size(dir_.file("seven_1.bin")));
}

}  // namespace
