// The temporary MP4 writer: its layout read back byte by byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "player/ura/ura_decoder/mp4_muxer.h"
#include "testing/support/temp_dir.h"

namespace {

std::vector<uint8_t> read_all(const std::string& path) {
  std::vector<uint8_t> out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  uint8_t buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// The box at a path of types ("moov/trak/..."): offset of its header and its
// size; {0, 0} when missing. Only the plain containers are descended.
std::pair<size_t, size_t> find_box(const std::vector<uint8_t>& b, const std::vector<std::string>& path) {
  // The range from start to end holds the boxes of the current level. A hit narrows it to the
  // payload of that box, so the next type is looked for among its children only.
  size_t start = 0, end = b.size();
  std::pair<size_t, size_t> found{0, 0};
  for (const std::string& type : path) {
    bool hit = false;
    for (size_t at = start; at + 8 <= end;) {
      const size_t size = be32(b, at);
      // A size below 8 cannot cover its own header, and 0 would keep the loop on the same spot; a
      // box reaching past its parent is rejected as well. Both end as not found.
      if (size < 8 || at + size > end) break;
      if (std::string(b.begin() + static_cast<long>(at) + 4, b.begin() + static_cast<long>(at) + 8) == type) {
        found = {at, size};
        start = at + 8;
        end = at + size;
        hit = true;
        break;
      }
      at += size;
    }
    if (!hit) return {0, 0};
  }
  return found;
}

// The 32-bit words of a full box's payload after version/flags.
std::vector<uint32_t> words(const std::vector<uint8_t>& b, std::pair<size_t, size_t> box) {
  std::vector<uint32_t> w;
  // The 12 bytes skipped are the 8-byte box header and the 4 bytes of version and flags. A missing
  // box, {0, 0}, gives no words, so a comparison of a whole table fails.
  for (size_t at = box.first + 12; at + 4 <= box.first + box.second; at += 4) w.push_back(be32(b, at));
  return w;
}

std::vector<std::string> stbl(const char* leaf) { return {"moov", "trak", "mdia", "minf", "stbl", leaf}; }

const uint8_t kConfig[] = {1, 0x42, 0xc0, 0x1e, 0xff, 0xe1, 0, 4, 0x67, 0x42, 0xc0, 0x1e, 1, 0, 2, 0x68, 0xce};

struct Written {
  std::vector<uint8_t> bytes;
  std::vector<int> sizes;
};

Written write_samples(const std::string& path, const std::vector<int64_t>& dts, const std::vector<bool>& keys) {
  mp4muxer* m = mp4muxer_create_mp4_h264(path.c_str(), 2000, 640, 360, kConfig, sizeof kConfig);
  EXPECT_NE(nullptr, m);
  Written w;
  for (size_t i = 0; i < dts.size(); ++i) {
    // The sizes grow by 7 (20, 27, 34 and so on), so a wrong order or offset changes the tables.
    std::vector<uint8_t> sample(20 + i * 7, uint8_t(i + 1));
    sample[0] = 0;  // a length prefix already
    EXPECT_EQ(0, mp4muxer_push_h264_sample(m, sample.data(), static_cast<int>(sample.size()), keys[i], dts[i], dts[i]));
    w.sizes.push_back(static_cast<int>(sample.size()));
  }
  EXPECT_EQ(0, mp4muxer_write2file(m));
  // Read only after mp4muxer_write2file, when the sample tables and the final media data size are
  // in the file.
  w.bytes = read_all(path);
  return w;
}

TEST(Mp4Muxer, DecodingTimesDurationsAndOffsets) {
  kxtest::TempDir dir;
  // The duration is the span of the decoding times plus 40: 80 + 40 = 120 and 1100 - 1000 + 40 =
  // 140, so the last gap of 60 is not repeated. Equal neighbouring gaps share an stts pair, and a
  // closing {0, 0} pair is counted as an entry.
  struct Case {
    std::vector<int64_t> dts;
    std::vector<uint32_t> stts;  // entry count, then {count, delta} pairs
    uint32_t duration;
  } cases[] = {
      {{0, 40, 80}, {2, 2, 40, 0, 0}, 120},
      {{1000, 1040, 1100}, {3, 1, 40, 1, 60, 0, 0}, 140},
  };
  for (const Case& c : cases) {
    const Written w = write_samples(dir.file("a.m4v"), c.dts, {false, false, false});
    const auto& b = w.bytes;
    EXPECT_EQ(c.stts, words(b, find_box(b, stbl("stts"))));
    const auto mdhd = find_box(b, {"moov", "trak", "mdia", "mdhd"});
    // In version 0 of mdhd and mvhd the duration follows creation time, modification time and time
    // scale, hence index 3. In tkhd the track id and a reserved word stand before it, hence index
    // 4.
    EXPECT_EQ(c.duration, words(b, mdhd)[3]);
    EXPECT_EQ(c.duration, words(b, find_box(b, {"moov", "mvhd"}))[3]);
    EXPECT_EQ(c.duration, words(b, find_box(b, {"moov", "trak", "tkhd"}))[4]);
    // Samples start at 48: 32 bytes of ftyp, 8 of free and 8 of mdat header. With sizes 20 and 27
    // the offsets are 48, 68 and 95, one chunk for each sample.
    EXPECT_EQ((std::vector<uint32_t>{3, 48, uint32_t(48 + w.sizes[0]), uint32_t(48 + w.sizes[0] + w.sizes[1])}),
              words(b, find_box(b, stbl("stco"))));
    EXPECT_EQ((std::vector<uint32_t>{0, 3, uint32_t(w.sizes[0]), uint32_t(w.sizes[1]), uint32_t(w.sizes[2])}),
              words(b, find_box(b, stbl("stsz"))));
    // No B-frames: one composition run {3, 0}; no key sample: an empty stss.
    EXPECT_EQ((std::vector<uint32_t>{1, 3, 0}), words(b, find_box(b, stbl("ctts"))));
    EXPECT_EQ((std::vector<uint32_t>{0}), words(b, find_box(b, stbl("stss"))));
    EXPECT_EQ((std::vector<uint32_t>{1, 1, 1, 1}), words(b, find_box(b, stbl("stsc"))));
    // The media data box: 8 header bytes and the samples.
    EXPECT_EQ(uint32_t(8 + w.sizes[0] + w.sizes[1] + w.sizes[2]), be32(b, 40));
  }
}

TEST(Mp4Muxer, HeaderBytesBoxSizesAndSyncSamples) {
  kxtest::TempDir dir;
  const Written w = write_samples(dir.file("b.m4v"), {0, 40, 80, 120}, {true, false, true, false});
  const auto& b = w.bytes;
  const uint8_t head[48] = {0x00, 0x00, 0x00, 0x20, 0x66, 0x74, 0x79, 0x70, 0x69, 0x73, 0x6F, 0x6D,
                            0x00, 0x00, 0x02, 0x00, 0x69, 0x73, 0x6F, 0x6D, 0x69, 0x73, 0x6F, 0x32,
                            0x61, 0x76, 0x63, 0x31, 0x6D, 0x70, 0x34, 0x31, 0x00, 0x00, 0x00, 0x08,
                            0x66, 0x72, 0x65, 0x65, 0x00, 0x00, 0x00, 0x00, 0x6D, 0x64, 0x61, 0x74};
  ASSERT_GE(b.size(), 48u);
  for (int i = 0; i < 48; ++i) {
    // These four bytes are the mdat size, zero in the template and known only once the samples are
    // in.
    if (i >= 40 && i < 44) continue;  // the patched size
    EXPECT_EQ(head[i], b[static_cast<size_t>(i)]) << "byte " << i;
  }
  // Sizes count the box header. The stsd value is 16 bytes up to the first entry, 86 of the video
  // entry before its avcC box, 8 for the avcC header and the 17 configuration bytes, 127 in all.
  struct Size {
    std::vector<std::string> path;
    size_t size;
  } sizes[] = {
      {{"moov", "mvhd"}, 108},
      {{"moov", "trak", "tkhd"}, 92},
      {{"moov", "trak", "mdia", "mdhd"}, 32},
      {{"moov", "trak", "mdia", "hdlr"}, 45},
      {{"moov", "trak", "mdia", "minf", "vmhd"}, 20},
      {{"moov", "trak", "mdia", "minf", "dinf"}, 36},
      {stbl("stsd"), 16 + 86 + 8 + sizeof kConfig},
  };
  for (const Size& s : sizes) EXPECT_EQ(s.size, find_box(b, s.path).second) << s.path.back();
  // Sync samples are numbered from 1: the keys at index 0 and 2 are listed as 1 and 3, after the
  // count.
  EXPECT_EQ((std::vector<uint32_t>{2, 1, 3}), words(b, find_box(b, stbl("stss"))));
  const auto hdlr = find_box(b, {"moov", "trak", "mdia", "hdlr"});
  EXPECT_EQ("vide", std::string(b.begin() + static_cast<long>(hdlr.first) + 16, b.begin() + static_cast<long>(hdlr.first) + 20));
  EXPECT_EQ(std::string("VideoHandler") + '\0',
            std::string(b.begin() + static_cast<long>(hdlr.first) + 32, b.begin() + static_cast<long>(hdlr.first) + 45));
  const auto tkhd = words(b, find_box(b, {"moov", "trak", "tkhd"}));
  // Width and height close the box as 16.16 fixed-point numbers, so the pixels are in the upper
  // half.
  EXPECT_EQ(640u << 16, tkhd[tkhd.size() - 2]);
  EXPECT_EQ(360u << 16, tkhd.back());
  EXPECT_EQ(7u, be32(b, find_box(b, {"moov", "trak", "tkhd"}).first + 8));
  // The avcC payload is the configuration unchanged.
  const auto stsd = find_box(b, stbl("stsd"));
  const size_t avcc = stsd.first + 16 + 86;
  EXPECT_EQ("avcC", std::string(b.begin() + static_cast<long>(avcc) + 4, b.begin() + static_cast<long>(avcc) + 8));
  EXPECT_TRUE(std::equal(kConfig, kConfig + sizeof kConfig, b.begin() + static_cast<long>(avcc) + 8));
}

TEST(Mp4Muxer, StartCodesBecomeLengthPrefixes) {
  kxtest::TempDir dir;
  mp4muxer* m = mp4muxer_create_mp4_h264(dir.file("c.m4v").c_str(), 0, 64, 64, kConfig, sizeof kConfig);
  ASSERT_NE(nullptr, m);
  // A 4-byte start code stands before 8 bytes and another before 9. Each is replaced by a 4-byte
  // big-endian length, 8 and 9, so the sample stays 25 bytes long and the offsets do not shift.
  std::vector<uint8_t> sample = {0, 0, 0, 1, 0x65, 1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 1, 0x41, 9, 9, 9, 9, 9, 9, 9, 9};
  const std::vector<uint8_t> plain = {0, 0, 0, 3, 0x65, 7, 7};
  ASSERT_EQ(0, mp4muxer_push_h264_sample(m, sample.data(), static_cast<int>(sample.size()), true, 0, 0));
  // Pushed from a copy, so `plain` stays the reference whatever the muxer does to the buffer it
  // gets.
  std::vector<uint8_t> copy = plain;
  ASSERT_EQ(0, mp4muxer_push_h264_sample(m, copy.data(), static_cast<int>(copy.size()), false, 40, 80));
  ASSERT_EQ(0, mp4muxer_write2file(m));
  const auto b = read_all(dir.file("c.m4v"));
  const std::vector<uint8_t> expect = {0, 0, 0, 8, 0x65, 1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 9, 0x41, 9, 9, 9, 9, 9, 9, 9, 9};
  ASSERT_GE(b.size(), 48 + expect.size() + plain.size());
  EXPECT_EQ(expect, std::vector<uint8_t>(b.begin() + 48, b.begin() + 48 + static_cast<long>(expect.size())));
  EXPECT_EQ(plain, std::vector<uint8_t>(b.begin() + 48 + static_cast<long>(expect.size()),
                                        b.begin() + 48 + static_cast<long>(expect.size() + plain.size())));
  // Presentation 40 ms after decoding for the second sample: two runs.
  EXPECT_EQ((std::vector<uint32_t>{2, 1, 0, 1, 40}), words(b, find_box(b, stbl("ctts"))));
}

TEST(Mp4Muxer, TablesGrowPastTheLimit) {
  kxtest::TempDir dir;
  mp4muxer* m = mp4muxer_create_mp4_h264(dir.file("d.m4v").c_str(), 10, 64, 64, kConfig, sizeof kConfig);
  ASSERT_NE(nullptr, m);
  std::vector<uint8_t> sample(9, 1);
  // 2500 samples, though the create call was given 10. Keys fall on 0, 1000 and 2000, listed as 1,
  // 1001 and 2001, and the 2499 gaps of 40 fit in one stts run.
  for (int i = 0; i < 2500; ++i) {
    ASSERT_EQ(0, mp4muxer_push_h264_sample(m, sample.data(), 9, i % 1000 == 0, i * 40, i * 40));
  }
  ASSERT_EQ(0, mp4muxer_write2file(m));
  const auto b = read_all(dir.file("d.m4v"));
  EXPECT_EQ(2500u, words(b, find_box(b, stbl("stsz")))[1]);
  EXPECT_EQ(2500u, words(b, find_box(b, stbl("stco")))[0]);
  EXPECT_EQ((std::vector<uint32_t>{3, 1, 1001, 2001}), words(b, find_box(b, stbl("stss"))));
  EXPECT_EQ((std::vector<uint32_t>{2, 2499, 40, 0, 0}), words(b, find_box(b, stbl("stts"))));
}

TEST(Mp4Muxer, FailedCreateAndShortWrites) {
  EXPECT_EQ(nullptr, mp4muxer_create_mp4_h264("/nonexistent-dir/x.m4v", 0, 64, 64, kConfig, sizeof kConfig));
  // /dev/full takes the buffered header, then fails on the first flush.
  mp4muxer* m = mp4muxer_create_mp4_h264("/dev/full", 0, 64, 64, kConfig, sizeof kConfig);
  // Where /dev/full cannot be opened there is nothing to check.
  if (m) {
    // One MiB is more than the file buffer holds, so the write reaches the device and fails. The
    // error sticks: the 8-byte sample after it would fit in a buffer, yet it and the final write
    // are refused too.
    std::vector<uint8_t> big(1 << 20, 1);
    EXPECT_EQ(-1, mp4muxer_push_h264_sample(m, big.data(), static_cast<int>(big.size()), true, 0, 0));
    EXPECT_EQ(-1, mp4muxer_push_h264_sample(m, big.data(), 8, false, 40, 40));
    EXPECT_EQ(-1, mp4muxer_write2file(m));
  }
}

}  // namespace
