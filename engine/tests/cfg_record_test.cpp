/*
 * These tests cover the record saved beside a data file: loading prepared records, turning down
 * damaged ones, saving and loading back, and surviving a kill in mid-save. Positions in the
 * expectations are units of 16 KiB, 16 of them to a 256 KiB block. The fixture has a script write
 * the prepared records to one directory and copies the one under test into another. Loads run on
 * the frame thread, checks on the fresh state run there too, and every loaded info goes through
 * the closing helper before the next is used. The kill test uses a forked child instead.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/data_manager/file_info.h"
#include "engine/tests/data_fixture.h"
#include "runtime/interface/file.h"
#include "runtime/tests/frame_fixture.h"
#include "testing/support/command.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace {

using enginetest::kUnit;
using enginetest::ranges_of;
using kxtest::run_on_frame;

std::vector<uint8_t> read_bytes(const std::string& path) {
  const std::string s = kxtest::read_file(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

// Loads records on the frame thread (the load opens the data file through
// the file manager) and closes what it opened.
class CfgRecord : public kxtest::FrameTest {
 protected:
  // The frame and the data modules must be up before a test loads anything. The status starts at
  // -1, so a script that never ran fails the assertion as surely as one that ended with an error.
  void SetUp() override {
    FrameTest::SetUp();
    enginetest::start_data_modules();
    const std::string script = enginetest::source_file("testing/tools/vd_cfg_golden.py");
    int status = -1;
    kxtest::run_command("/usr/bin/python3 " + script + " " + golden_.path(), &status);
    ASSERT_EQ(0, status);
  }
  // Takes things down in the reverse order of use: the frame stops first, so that none of its work
  // is still running when the data modules go.
  void TearDown() override {
    stop_asyn_frame();
    enginetest::stop_data_modules();
    FrameTest::TearDown();
  }

  // Copies a golden record beside `dir_`'s data file and loads it.
  int load(file_info* fi, const std::string& golden, const std::function<void()>& inspect = {}) {
    // Every record lands under the same name, so a test can load several in turn; the overwrite
    // option is what lets the second copy succeed. The golden directory itself stays unchanged.
    std::filesystem::copy_file(golden_.file(golden + ".vd.cfg"), dir_.file("movie.mp4.vd.cfg"),
                               std::filesystem::copy_options::overwrite_existing);
    return load_path(fi, dir_.file("movie.mp4.vd.cfg"), inspect);
  }
  // `inspect` runs on the frame right after the load, before the data file's
  // open completes and block checks begin.
  int load_path(file_info* fi, const std::string& path, const std::function<void()>& inspect = {}) {
    // The value -100 marks a load that never ran, which keeps it distinct from success.
    int rc = -100;
    EXPECT_TRUE(run_on_frame([&] {
      init_file_info(fi);
      // Just the directory is given here; the file name has to come out of the record, which the
      // first test checks.
      file_info_set_user_name(fi, "", dir_.path().c_str());
      rc = file_info_load_from_cfg_file(fi, path.c_str());
      if (inspect) inspect();
    }));
    return rc;
  }
  // Closes the data file (when the load opened one) and frees the info.
  void finish(file_info* fi) {
    // Closing completes through a callback, so the info is freed in a second trip to the frame,
    // after the flag is set. Freeing it in the first trip would pull it away from a close still
    // under way. A rejected load left no handle, and the flag is then set directly.
    std::atomic<bool> closed{false};
    EXPECT_TRUE(run_on_frame([&] {
      if (!fi->_file_handle) {
        closed = true;
        return;
      }
      fm_close(
          fi->_file_handle, [](fm_handle*, void* done, int32_t) { *static_cast<std::atomic<bool>*>(done) = true; },
          &closed);
    }));
    EXPECT_TRUE(kxtest::wait_until([&] { return closed.load(); }));
    EXPECT_TRUE(run_on_frame([&] { unit_file_info(fi); }));
  }

  kxtest::TempDir golden_;
  kxtest::TempDir dir_;
};

TEST_F(CfgRecord, GoldenRecordsLoadToTheirRangesAndBitmaps) {
  // Ranges are {first unit, count}. In "v5_bitmap", {0, 32} written is blocks 0 and 1, while {0,
  // 16} checked is block 0 alone; the two units of "v5_stale_tail" fill no block, so nothing
  // counts as checked.
  struct Case {
    const char* name;
    std::vector<kx_range> written;
    std::vector<kx_range> checked;
  } cases[] = {
      {"v3_whole", {{0, 64}}, {{0, 64}}},  {"v3_quarter", {{0, 16}}, {{0, 16}}}, {"v5_past_end", {{3, 1}}, {}},
      {"v5_bitmap", {{0, 32}}, {{0, 16}}}, {"v5_stale_tail", {{0, 2}}, {}},
  };
  for (const Case& c : cases) {
    file_info fi;
    ASSERT_EQ(0, load(&fi, c.name,
                      [&] {
                        EXPECT_EQ(c.written, ranges_of(&fi._writed_range_list)) << c.name;
                        // Units the record lists as written must also count as received.
                        EXPECT_EQ(c.written, ranges_of(&fi._data_receiver._total_receive_range)) << c.name;
                        EXPECT_EQ(c.checked, ranges_of(&fi._done_check_range_list)) << c.name;
                        EXPECT_STREQ("movie.mp4.vd", fi._file_name);
                        EXPECT_EQ(1u, fi._cid_is_valid);
                        // The twentieth byte is checked because a copy that stopped short would
                        // miss it.
                        EXPECT_EQ(20, fi._cid[19]);
                        EXPECT_EQ(0u, fi._write_mode);
                      }))
        << c.name;
    finish(&fi);
  }
  file_info fi;
  ASSERT_EQ(0, load(&fi, "v3_whole", [&] {
              // 64 units are four blocks, giving bits 0 to 3, or 0x0F; the same 64 units of 16 KiB
              // make the 1 << 20 bytes expected below.
              EXPECT_EQ(0x0F, fi._bcid_info._bcid_checked[0]) << "four blocks, least significant bit first";
              EXPECT_EQ(1u, fi._bitmap_restored);
              EXPECT_EQ(1u << 20, fi._report_para[0]) << "bytes present at resume";
            }));
  finish(&fi);
}

TEST_F(CfgRecord, BadRecordsAreRejected) {
  for (const char* name :
       {"reject_name_249", "reject_cid_19", "reject_url_512", "reject_version_7", "reject_name_path"}) {
    file_info fi;
    EXPECT_EQ(FI_ERR_BAD_RECORD, load(&fi, name)) << name;
    // A rejected record must not leave the data file open.
    EXPECT_EQ(nullptr, fi._file_handle) << name;
    EXPECT_TRUE(std::filesystem::exists(dir_.file("movie.mp4.vd.cfg"))) << "kept for the caller to set aside";
    finish(&fi);
  }
  // A cut record is rejected at every length.
  const std::vector<uint8_t> whole = read_bytes(golden_.file("v5_bitmap.vd.cfg"));
  // Runs from an empty buffer up to one byte short of the whole. The parse works on memory and
  // opens no data file, so it needs no trip to the frame.
  for (size_t n = 0; n < whole.size(); ++n) {
    file_info fi;
    init_file_info(&fi);
    EXPECT_EQ(FI_ERR_BAD_RECORD, file_info_parse_cfg(&fi, whole.data(), uint32_t(n), nullptr)) << n;
    unit_file_info(&fi);
  }
}

TEST_F(CfgRecord, BlockOrderedRecordsCheckTheirIndex) {
  // The data file holds one slot of 256 KiB.
  ASSERT_TRUE(kxtest::write_file(dir_.file("movie.mp4.vd"), std::string(262144, 'd')));
  file_info fi;
  ASSERT_EQ(0, load(&fi, "v6_blocks", [&] { EXPECT_EQ(1u, fi._write_mode); }));
  range_data_buffer* node = nullptr;
  // Unit 32 is the first of block 2, since 32 / 16 = 2. Its bytes come from the start of the data
  // file, which shows that the read goes through the index and not by file position.
  ASSERT_TRUE(run_on_frame([&] { node = enginetest::make_node(32, 1); }));
  EXPECT_EQ(0, fm_file_syn_read_buffer(fi._file_handle, node)) << "block 2 found in slot 0";
  EXPECT_EQ('d', node->_data_buffer[100]);
  // The same buffer is used again, now asking for unit 0, which lies in block 0.
  node->_range = kx_range{0, 1};
  EXPECT_EQ(FM_ERR_REFUSED, fm_file_syn_read_buffer(fi._file_handle, node)) << "block 0 has no slot";
  ASSERT_TRUE(run_on_frame([&] { free_range_data_buffer(node, true); }));
  finish(&fi);

  file_info bad;
  EXPECT_EQ(FI_ERR_BAD_RECORD, load(&bad, "reject_v6_slots"));
  finish(&bad);
  // A data file short of its used slots by a whole block.
  ASSERT_EQ(0, truncate(dir_.file("movie.mp4.vd").c_str(), 0));
  file_info empty;
  // This is the record that loaded at the start of the test; the length of the data file is the
  // one difference.
  EXPECT_EQ(FI_ERR_BAD_RECORD, load(&empty, "v6_blocks"));
  finish(&empty);
}

TEST_F(CfgRecord, SavedRecordsLoadBack) {
  const uint8_t cid[CID_SIZE] = {9, 8, 7};
  std::vector<uint8_t> ids(20 * 200, 0x5A);
  // Mode 0 keeps blocks in file order, mode 1 in the order they arrive; each has its own record
  // version.
  for (uint32_t mode : {0u, 1u}) {
    file_info fi;
    std::atomic<int> created{-100};
    file_info_callbacks callbacks{};
    callbacks._file_create = [](file_info*, void* user, int32_t result) {
      *static_cast<std::atomic<int>*>(user) = result;
    };
    callbacks._user_data = &created;
    ASSERT_TRUE(run_on_frame([&] {
      init_file_info(&fi);
      file_info_register_callbacks(&fi, &callbacks);
      ASSERT_EQ(0, file_info_set_user_name(&fi, "", dir_.path().c_str()));
      ASSERT_EQ(0, file_info_set_final_file_name(&fi, "round.trip.vd"));
      file_info_set_vd_flag(&fi, 1);
      ASSERT_EQ(0, file_info_set_origin_url(&fi, "http://example.com/round.trip", "http://example.com/"));
      file_info_set_cid(&fi, cid);
      ASSERT_EQ(0, file_info_set_write_mode(&fi, mode));
      // 200 blocks less 5 bytes, so the last block is a short one; the id buffer holds 20 bytes
      // for each of the 200.
      ASSERT_EQ(0, file_info_set_hub_return_info(&fi, 200ull * 262144 - 5, 262144, 2, ids.data(), 200));
      file_info_set_block_checked(&fi, 0);
      file_info_set_block_checked(&fi, 9);
      // Units 0 to 31 fill blocks 0 and 1; units 100 to 102 cover part of block 6, which spans 96
      // to 111. Of the marked blocks 0 and 9, only block 0 is thus fully written.
      const kx_range runs[] = {{0, 32}, {100, 3}};
      for (const kx_range& r : runs) range_list_add_range(&fi._writed_range_list, &r, nullptr, nullptr);
      ASSERT_EQ(0, file_info_try_create_file(&fi));
    }));
    // Creation reports through the callback, so the test waits for the value to leave -100 before
    // it uses the handle.
    ASSERT_TRUE(kxtest::wait_until([&] { return created.load() != -100; }));
    ASSERT_EQ(0, created.load());
    if (mode) {
      // Block 6 takes slot 0.
      std::atomic<int> wrote{-100};
      // The write has to finish before the save, so that the record can carry the slot given to
      // block 6.
      ASSERT_TRUE(run_on_frame([&] {
        tagLIST list;
        list_init(&list);
        list_push(&list, enginetest::make_node(100, 3));
        fm_file_write_buffer_list(
            fi._file_handle, &list,
            [](fm_handle*, void* user, fm_write_list*, int32_t rc) { *static_cast<std::atomic<int>*>(user) = rc; },
            &wrote);
      }));
      ASSERT_TRUE(kxtest::wait_until([&] { return wrote.load() != -100; }));
      ASSERT_EQ(0, wrote.load());
    }
    ASSERT_TRUE(run_on_frame([&] { ASSERT_EQ(0, file_info_save_to_cfg_file(&fi)); }));
    const std::vector<uint8_t> bytes = read_bytes(dir_.file("round.trip.vd.cfg"));
    ASSERT_GE(bytes.size(), 4u);
    // The first byte of a record is its version.
    EXPECT_EQ(mode ? 6 : 5, bytes[0]);

    file_info back;
    ASSERT_EQ(0, load_path(&back, dir_.file("round.trip.vd.cfg"),
                           [&] {
                             EXPECT_STREQ("round.trip.vd", back._file_name);
                             EXPECT_EQ(1u, back._has_postfix);
                             EXPECT_STREQ("http://example.com/round.trip", back._origin_url);
                             EXPECT_STREQ("http://example.com/", back._ref_url);
                             EXPECT_EQ(0, std::memcmp(cid, back._cid, CID_SIZE));
                             EXPECT_EQ(200ull * 262144 - 5, back._file_size);
                             EXPECT_EQ((std::vector<kx_range>{{0, 32}, {100, 3}}), ranges_of(&back._writed_range_list));
                             EXPECT_EQ((std::vector<kx_range>{{0, 16}}), ranges_of(&back._done_check_range_list))
                                 << "block 9 is marked but not written";
                             EXPECT_EQ(1u, back._cfg_had_bitmap);
                             EXPECT_EQ(mode, back._write_mode);
                           }))
        << mode;
    if (mode) {
      range_data_buffer* node = nullptr;
      ASSERT_TRUE(run_on_frame([&] { node = enginetest::make_node(101, 1); }));
      EXPECT_EQ(0, fm_file_syn_read_buffer(back._file_handle, node));
      // The expected byte follows from the position in the finished file, unit 101 plus 7 bytes,
      // although the data file holds it in slot 0, at unit 101 - 96 = 5.
      EXPECT_EQ(enginetest::pattern(101ull * kUnit + 7), node->_data_buffer[7]);
      ASSERT_TRUE(run_on_frame([&] { free_range_data_buffer(node, true); }));
    }
    finish(&back);
    finish(&fi);
  }
}

using CfgRecordSave = enginetest::DataTest;

// Two records saved in turn, again and again, by a process killed at random
// moments: whatever is on disk is one of them, whole.
TEST_F(CfgRecordSave, AKilledSaveLeavesARecordThatLoads) {
  kxtest::TempDir dir;
  // The fixed seed repeats the same delays in each run; where in a save the kill falls still
  // depends on timing.
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      file_info fi;
      init_file_info(&fi);
      file_info_set_user_name(&fi, "", dir.path().c_str());
      file_info_set_final_file_name(&fi, "k.vd");
      file_info_set_filesize(&fi, 400ull * 262144);
      // The loop has no end: the child leaves it by being killed, and so never runs on into the
      // parent's part of the test.
      for (uint32_t i = 0;; ++i) {
        range_list_clear(&fi._writed_range_list);
        // Many runs, or few: the records differ in length.
        const uint32_t runs = i % 2 ? 300 : 3;
        for (uint32_t r = 0; r < runs; ++r) {
          // Runs cover units 0-1, 4-5, 8-9 and so on. The gaps keep them from merging, so the
          // number of ranges loaded equals the number saved.
          const kx_range run{r * 4, 2};
          range_list_add_range(&fi._writed_range_list, &run, nullptr, nullptr);
        }
        file_info_save_to_cfg_file(&fi);
      }
    }
    // Between 2 and just under 22 milliseconds.
    usleep(useconds_t(2000 + random() % 20000));
    kill(child, SIGKILL);
    int status = 0;
    // Waiting for the child's end means nobody is writing when the record is read.
    waitpid(child, &status, 0);
    // The directory is kept across rounds, so a child killed during its first save must still
    // leave the record of an earlier round whole.
    const std::vector<uint8_t> bytes = read_bytes(dir.file("k.vd.cfg"));
    if (bytes.empty()) continue;  // killed before the first rename
    file_info fi;
    init_file_info(&fi);
    ASSERT_EQ(0, file_info_parse_cfg(&fi, bytes.data(), uint32_t(bytes.size()), nullptr)) << "round " << round;
    const uint32_t runs = range_list_size(&fi._writed_range_list);
    // A mixture of the two records would show up as another count, if it parsed at all.
    EXPECT_TRUE(runs == 3 || runs == 300) << runs;
    unit_file_info(&fi);
  }
}

}  // namespace
