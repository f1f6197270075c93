/*
 * Exercises the bookkeeping kept for one downloaded file: how its size sets the block layout,
 * which blocks count as checked, when progress may read 100 percent, and which content ids result.
 * The tests share a fixture that holds one initialised record; block counts and unit ranges derive
 * from the file size, so it is set before they are used. Cases that need an untouched record make
 * a local one and release it themselves. A second fixture writes seeded files to a temporary
 * directory and compares two ids with those printed by a Python script.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/data_manager/file_info.h"
#include "engine/tests/data_fixture.h"
#include "runtime/common/sha1.h"
#include "runtime/interface/file.h"
#include "runtime/tests/frame_fixture.h"
#include "testing/support/command.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace {

using enginetest::kUnit;
using enginetest::ranges_of;

class FileInfo : public enginetest::DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    // The record is set up after the base fixture and released before it, so it lives entirely
    // inside the base set-up.
    init_file_info(&fi_);
  }
  void TearDown() override {
    unit_file_info(&fi_);
    DataTest::TearDown();
  }
  void add_all(kx_range_list* list) {
    // The unit count rounds up, so a partial last unit is covered too.
    const kx_range all{0, compute_unit_num(fi_._file_size)};
    range_list_add_range(list, &all, nullptr, nullptr);
  }
  file_info fi_;
};

TEST_F(FileInfo, BlockLayoutFollowsTheFileSize) {
  // Sizes sit on and just past a block boundary: one byte over 100 MiB adds block 401, and one
  // byte over 128 MiB gives 256 full blocks of 524288 plus a remainder, hence 257.
  struct Case {
    uint64_t size;
    uint32_t block_size;
    uint32_t blocks;
  } cases[] = {{100ull << 20, 262144, 400},   {(128ull << 20) + 1, 524288, 257}, {300ull << 20, 1048576, 300},
               {3ull << 30, 2097152, 1536}, {(100ull << 20) + 1, 262144, 401}, {1, 262144, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.block_size, compute_block_size(c.size)) << c.size;
    ASSERT_EQ(0, file_info_set_filesize(&fi_, c.size));
    EXPECT_EQ(c.blocks, file_info_get_bcid_num(&fi_)) << c.size;
    EXPECT_EQ(c.block_size / kUnit, fi_._unit_num_per_block);
    kx_range last{};
    ASSERT_EQ(0, to_range(&fi_, c.blocks - 1, &last));
    // to_range clips the last block to the file. For 128 MiB + 1 byte, block 256 starts at unit
    // 256 * 32 = 8192 and holds a single unit, so both sides are 8193.
    EXPECT_EQ(compute_unit_num(c.size), uint64_t(last._index) + last._num) << "the last block ends at the file end";
    EXPECT_EQ(FI_ERR_BLOCK_NUMBER, to_range(&fi_, c.blocks, &last));
  }
  EXPECT_EQ(262144u, compute_block_size(0));
  EXPECT_NE(0, file_info_set_filesize(&fi_, (1ull << 32) * kUnit)) << "unit indexes are 32-bit";
}

TEST_F(FileInfo, TheCheckedBitmapIsLeastSignificantBitFirst) {
  ASSERT_EQ(0, file_info_set_filesize(&fi_, 7ull * 262144));
  ASSERT_EQ(7u, file_info_get_bcid_num(&fi_));
  file_info_set_block_checked(&fi_, 0);
  EXPECT_EQ(0x01, fi_._bcid_info._bcid_checked[0]);
  // The query comes before each bit is set, so it must answer 0 until the seventh block is done.
  // Seven bits make 0x7F; the byte's eighth bit belongs to no block and must not be needed for
  // completeness.
  for (uint32_t j = 1; j < 7; ++j) {
    EXPECT_EQ(0, file_info_is_all_checked(&fi_));
    file_info_set_block_checked(&fi_, j);
  }
  EXPECT_EQ(0x7F, fi_._bcid_info._bcid_checked[0]);
  EXPECT_EQ(1, file_info_is_all_checked(&fi_));
  EXPECT_EQ(FI_ERR_BLOCK_NUMBER, file_info_set_block_checked(&fi_, 7));
}

TEST_F(FileInfo, HubBlockIdsOnlyWhenTheirLayoutIsConsistent) {
  // Holds exactly eight digests of 20 bytes, so the case with a count of 9 has to be turned down
  // before any digest is copied.
  std::vector<uint8_t> ids(20 * 8, 0xAB);
  // The count must equal the size divided by the block size, rounded up: 8 * 262144 - 1 bytes
  // still need 8 blocks, while 7 or 9 ids do not match. The largest file would need 32768 blocks
  // of 2^31 bytes, not 8.
  struct Case {
    uint64_t size;
    uint32_t block_size;
    uint32_t count;
    bool taken;
  } cases[] = {{8 * 262144, 262144, 8, true},        {8 * 262144 - 1, 262144, 8, true},
               {8 * 262144, 0, 8, false},            {8 * 262144, 262144 + 1, 8, false},
               {8 * 262144, 262144, 7, false},       {(1ull << 32) * kUnit, 1u << 31, 8, false},
               {8 * 262144, 262144, 9, false}};
  for (const Case& c : cases) {
    // A fresh record for each case, so ids taken by an earlier case cannot make a later one look
    // valid.
    file_info info;
    init_file_info(&info);
    const int rc = file_info_set_hub_return_info(&info, c.size, c.block_size, 3, ids.data(), c.count);
    EXPECT_EQ(c.taken, rc == 0) << c.size << " " << c.block_size << " " << c.count;
    EXPECT_EQ(c.taken ? 1 : 0, file_info_bcid_valid(&info));
    unit_file_info(&info);
  }
  // Locally computed bits do not count against the hub's ids.
  ASSERT_EQ(0, file_info_set_filesize(&fi_, 8 * 262144));
  file_info_set_block_checked(&fi_, 3);
  ASSERT_EQ(0, file_info_set_hub_return_info(&fi_, 8 * 262144, 262144, 3, ids.data(), 8));
  EXPECT_EQ(0, file_info_block_is_checked(&fi_, 3));
  // Byte 159 is the last of 8 * 20, which shows that the ids were copied to the end.
  EXPECT_EQ(0xAB, file_info_get_bcid_buffer(&fi_)[159]);
}

TEST_F(FileInfo, PercentStaysBelowHundredUntilAllThreeListsCoverTheFile) {
  const uint64_t size = 5ull << 30;  // past 4 GiB, where 32-bit arithmetic wraps
  ASSERT_EQ(0, file_info_set_filesize(&fi_, size));
  EXPECT_EQ(0u, file_info_get_file_percent(&fi_));
  // 5 GiB is 327680 units, so half is 163840 units or 2684354560 bytes.
  const kx_range half{0, uint32_t(size / 2 / kUnit)};
  range_list_add_range(&fi_._writed_range_list, &half, nullptr, nullptr);
  EXPECT_EQ(50u, file_info_get_file_percent(&fi_));
  EXPECT_EQ(size / 2, file_info_get_writed_data_size(&fi_));
  add_all(&fi_._writed_range_list);
  add_all(&fi_._data_receiver._total_receive_range);
  EXPECT_EQ(99u, file_info_get_file_percent(&fi_)) << "not verified yet";
  EXPECT_EQ(1, file_info_ia_all_received(&fi_));
  add_all(&fi_._done_check_range_list);
  EXPECT_EQ(100u, file_info_get_file_percent(&fi_));
  EXPECT_EQ(size, file_info_get_download_data_size(&fi_));

  // With no size set there is no total to divide by, and the answer has to be 0.
  file_info unknown;
  init_file_info(&unknown);
  EXPECT_EQ(0u, file_info_get_file_percent(&unknown));
  unit_file_info(&unknown);
}

TEST_F(FileInfo, UncheckedAllowanceOnlyForMediaFilesAndThreeBlocks) {
  ASSERT_EQ(0, file_info_set_filesize(&fi_, 100ull << 20));
  // The media extension is found in front of the ".vd" suffix and regardless of case.
  ASSERT_EQ(0, file_info_set_final_file_name(&fi_, "clip.FLV.vd"));
  for (uint32_t b = 0; b < 3; ++b) {
    // Blocks of 262144 bytes are 16 units, so b * 16 is the first unit of block b. Units 0 to 47
    // use up the allowance, and the range at 48 is refused.
    const kx_range block{b * 16, 16};
    EXPECT_EQ(1, file_info_add_no_need_check_range(&fi_, &block)) << b;
  }
  const kx_range fourth{48, 16};
  EXPECT_EQ(0, file_info_add_no_need_check_range(&fi_, &fourth));

  file_info doc;
  init_file_info(&doc);
  file_info_set_final_file_name(&doc, "notes.txt.vd");
  EXPECT_EQ(0, file_info_add_no_need_check_range(&doc, &fourth));
  unit_file_info(&doc);
  EXPECT_EQ(1, file_is_media_file("a.mkv"));
  // Without a dot the text is a plain name, not an extension.
  EXPECT_EQ(0, file_is_media_file("mkv"));
}

TEST_F(FileInfo, NamesAndUrlsKeepTheirLimits) {
  // Each limit is probed at its edge: a value that is too long must be reported, not silently cut
  // to fit.
  EXPECT_EQ(0, file_info_set_final_file_name(&fi_, std::string(251, 'n').c_str()));
  EXPECT_EQ(FI_ERR_TOO_LONG, file_info_set_final_file_name(&fi_, std::string(252, 'n').c_str()));
  EXPECT_EQ(0, file_info_set_origin_url(&fi_, std::string(511, 'u').c_str(), ""));
  EXPECT_EQ(FI_ERR_TOO_LONG, file_info_set_origin_url(&fi_, std::string(512, 'u').c_str(), ""));
  EXPECT_EQ(FI_ERR_TOO_LONG, file_info_set_user_name(&fi_, std::string(256, 'n').c_str(), "/tmp"));
  ASSERT_EQ(0, file_info_set_user_name(&fi_, "", "/tmp"));
  char* text = nullptr;
  EXPECT_EQ(1, file_info_get_file_path(&fi_, &text));
  // The directory comes back with a slash added. The empty user name is accepted, yet the getter
  // below reports it as absent with 0.
  EXPECT_STREQ("/tmp/", text);
  EXPECT_EQ(0, file_info_get_user_file_name(&fi_, &text));
  EXPECT_EQ(-1, file_info_set_write_mode(&fi_, 2));
}

// Content ids against Python's hashlib.
class ContentIds : public FileInfo {
 protected:
  static void make_file(const std::string& path, uint64_t size) {
    // Seeding with the size makes the contents repeat from run to run. A failed ASSERT here
    // returns from this helper only; the calling test carries on.
    std::mt19937_64 random(size);
    std::vector<uint64_t> chunk(1 << 17);
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    for (uint64_t left = size; left;) {
      for (auto& w : chunk) w = random();
      // The last write is cut to what remains: 1048577 bytes go out as 1048576 and then 1.
      const size_t n = size_t(std::min<uint64_t>(left, chunk.size() * 8));
      ASSERT_EQ(n, std::fwrite(chunk.data(), 1, n, f));
      left -= n;
    }
    std::fclose(f);
  }

  // The gcid over block digests computed here, as verification would.
  std::string gcid_of(const std::string& path, uint64_t size) {
    file_info info;
    init_file_info(&info);
    // EXPECT is used throughout because gtest's fatal assertions cannot appear in a function that
    // returns a value.
    EXPECT_EQ(0, file_info_set_filesize(&info, size));
    int fd = -1;
    EXPECT_EQ(0, kx_open_ex(path.c_str(), KX_OPEN_READ, &fd));
    std::vector<uint8_t> block(info._block_size);
    for (uint32_t j = 0; j < info._bcid_info._bcid_num; ++j) {
      uint32_t got = 0;
      EXPECT_EQ(0, kx_read_full(fd, block.data(), info._block_size, &got));
      sha1_ctx ctx;
      sha1_initialize(&ctx);
      // Only the bytes read are hashed. A short last block would otherwise take in what the
      // previous block left in the buffer.
      sha1_update(&ctx, block.data(), got);
      sha1_finish(&ctx, info._bcid_info._bcid_buffer + size_t(j) * CID_SIZE);
      uint8_t partial[CID_SIZE];
      // Asked after the digest is stored but before its bit is set, so even the last block must
      // still hold the gcid back.
      EXPECT_EQ(0, get_file_gcid(&info, partial)) << "not every block verified yet";
      file_info_set_block_checked(&info, j);
    }
    kx_close_ex(fd);
    uint8_t gcid[CID_SIZE];
    EXPECT_EQ(1, get_file_gcid(&info, gcid));
    unit_file_info(&info);
    return kxtest::to_hex(gcid, CID_SIZE);
  }

  kxtest::TempDir dir_;
};

TEST_F(ContentIds, CidAndGcidMatchTheReference) {
  const std::string script = enginetest::source_file("testing/tools/cid_ref.py");
  // 61440 is exactly three samples of 20480 bytes, 61441 one byte more, and 1048577 one byte past
  // 1 MiB.
  for (uint64_t size : {1ull, 61440ull, 61441ull, 1048577ull, 100ull << 20}) {
    const std::string path = dir_.file("f" + std::to_string(size));
    make_file(path, size);
    uint8_t cid[CID_SIZE];
    int error = 0;
    ASSERT_EQ(1, get_file_3_part_cid(path.c_str(), size, cid, &error)) << error;
    int status = -1;
    const std::string ref = kxtest::run_command("/usr/bin/python3 " + script + " " + path, &status);
    ASSERT_EQ(0, status);
    // The script prints 40 hex digits, one separator and 40 more, so the second id starts at 41.
    EXPECT_EQ(ref.substr(0, 40), kxtest::to_hex(cid, CID_SIZE)) << size;
    EXPECT_EQ(ref.substr(41, 40), gcid_of(path, size)) << size;
  }
  uint8_t cid[CID_SIZE];
  int error = 0;
  EXPECT_EQ(0, get_file_3_part_cid(dir_.file("f1").c_str(), 100000, cid, &error)) << "shorter than it should be";
  EXPECT_EQ(FI_ERR_CID_READ, error);

  kx_range_list samples;
  range_list_init(&samples);
  compute_3part_range_list(61441, &samples);
  // 20480 bytes at 0, 20480 and 40961: units 0 to 3.
  EXPECT_EQ((std::vector<kx_range>{{0, 4}}), ranges_of(&samples));
  range_list_clear(&samples);
  compute_3part_range_list(100ull << 20, &samples);
  // A third of 104857600 is 34952533, which lies in unit 2133; the last 20480 bytes start at
  // 104837120, in unit 6398. Each sample touches two units.
  EXPECT_EQ((std::vector<kx_range>{{0, 2}, {2133, 2}, {6398, 2}}), ranges_of(&samples));
  range_list_clear(&samples);
}

}  // namespace
