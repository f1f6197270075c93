/*
 * Checks the parser that looks at the first bytes of an FLV, ASF or RealMedia file and reports the
 * bitrate and the ranges where the file's index lies. Hand-built heads cover exact boundaries and
 * broken input, and files made on the spot by ffmpeg cover real layouts, with ffprobe or the
 * files' own fields as reference. Each parse starts with an emptied range list, and results are
 * compared as pairs of 16384-byte units. The media tests need both tools to be installed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/index_parser/index_parser.h"
#include "runtime/common/range.h"
#include "runtime/common/settings.h"
#include "testing/support/command.h"
#include "testing/support/runtime_fixture.h"
#include "testing/support/temp_dir.h"

namespace {

constexpr uint64_t kUnit = 16384;

// Holds one range list for the whole test. It is set up after the range module and cleared before
// that module stops.
class IndexParser : public kxtest::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    ASSERT_EQ(0, settings_initialize());
    ASSERT_EQ(0, init_range_module());
    ASSERT_EQ(0, range_list_init(&list_));
  }
  void TearDown() override {
    range_list_clear(&list_);
    uninit_range_module();
    settings_uninitialize();
    RuntimeTest::TearDown();
  }

  int parse(const std::string& head, uint64_t file_size, int kind) {
    range_list_clear(&list_);
    // A value no test expects, so a bitrate of 0 afterwards proves that the parser wrote it and
    // did not just leave the field alone.
    bitrate_ = 0xDEAD;
    return ip_get_index_range_list_by_file_head(head.data(), head.size(), file_size, kind, &list_, &bitrate_);
  }
  // The ranges as [first, end) unit pairs.
  std::vector<std::pair<uint32_t, uint32_t>> ranges() const {
    // Follows the list from its head until no node is left; an empty list gives an empty vector.
    std::vector<std::pair<uint32_t, uint32_t>> out;
    kx_range_node* node = nullptr;
    range_list_get_head_node(&list_, &node);
    while (node) {
      out.emplace_back(node->_index, node->_index + node->_num);
      kx_range_node* next = nullptr;
      range_list_get_next_node(&list_, node, &next);
      node = next;
    }
    return out;
  }
  // Turns a byte span into the units that cover it, rounding the start down and the end up. Bytes
  // 24 to 40024 become units 0 to 3, with 3 excluded.
  static std::pair<uint32_t, uint32_t> units(uint64_t begin, uint64_t end) {
    return {uint32_t(begin / kUnit), uint32_t((end + kUnit - 1) / kUnit)};
  }

  kx_range_list list_{};
  uint32_t bitrate_ = 0;
};

void put_be(std::string* s, uint64_t v, int n) {
  // Highest byte first, so 9 in four bytes is 00 00 00 09.
  for (int i = n - 1; i >= 0; --i) s->push_back(char((v >> (8 * i)) & 0xFF));
}
void put_double(std::string* s, double d) {
  uint64_t bits = 0;
  // Copies the bit pattern of the double instead of converting its value, so the parser gets all
  // eight bytes as they are.
  std::memcpy(&bits, &d, 8);
  put_be(s, bits, 8);
}
// A name is its length in two bytes and then the characters, without a closing zero.
void put_name(std::string* s, const std::string& name) {
  put_be(s, name.size(), 2);
  *s += name;
}

// An FLV file head whose first tag is onMetaData with the given rates,
// padded with a long string to `body_size` bytes, followed by `tail` bytes.
std::string flv_with_metadata(uint32_t body_size, double audio_kbps, double video_kbps, size_t tail) {
  std::string body;
  body.push_back(2);
  put_name(&body, "onMetaData");
  body.push_back(8);
  // The count covers the two rates and the padding string, so it has to change with them.
  put_be(&body, 3, 4);
  put_name(&body, "AudioDataRate");  // names match without case
  body.push_back(0);
  put_double(&body, audio_kbps);
  put_name(&body, "videodatarate");
  body.push_back(0);
  put_double(&body, video_kbps);
  put_name(&body, "pad");
  body.push_back(12);
  // What is left for the padding after its own 4-byte length and the 3 closing bytes, so that the
  // body has exactly body_size bytes. The fixed part takes 72 bytes: a body of 40000 gets 39921
  // bytes of padding. A body_size below 79 would wrap around.
  const size_t pad = body_size - body.size() - 4 - 3;
  put_be(&body, pad, 4);
  body.append(pad, 'x');
  // The length is given because the text begins with zero bytes, which would otherwise end it at
  // once.
  body += std::string("\0\0\x09", 3);
  std::string file = "FLV\x01\x05";
  // The header is 9 bytes and 4 more follow it; the tag's own 11 bytes come next, so the body
  // begins at byte 24, the offset used in the tests.
  put_be(&file, 9, 4);
  put_be(&file, 0, 4);
  file.push_back(18);
  put_be(&file, body.size(), 3);
  put_be(&file, 0, 4);
  put_be(&file, 0, 3);
  return file + body + std::string(tail, '\0');
}

TEST_F(IndexParser, FlvSpanIsTheFirstTagBodyWhetherOrNotTheHeadHoldsIt) {
  const std::string file = flv_with_metadata(40000, 128, 512, 70000);
  const uint64_t file_size = file.size();
  // The range is known from the tag's length alone, so it is reported even with the error. The
  // rates lie in the body, which ends at byte 40024, so the bitrate stays 0.
  EXPECT_EQ(IP_ERR_FLV_BODY_NOT_HELD, parse(file.substr(0, 16384), file_size, IP_KIND_FLV));
  EXPECT_EQ(0u, bitrate_);
  EXPECT_EQ((std::vector{units(24, 40024)}), ranges());

  EXPECT_EQ(0, parse(file.substr(0, 65536), file_size, IP_KIND_FLV));
  // 128 and 512 kilobits add up to 640, times 1024.
  EXPECT_EQ(655360u, bitrate_);
  EXPECT_EQ((std::vector{units(24, 40024)}), ranges());

  // A body exactly held counts.
  EXPECT_EQ(0, parse(file.substr(0, 40024), file_size, IP_KIND_FLV));
  EXPECT_EQ(655360u, bitrate_);
  // Cut at the file size.
  EXPECT_EQ(IP_ERR_FLV_BODY_NOT_HELD, parse(file.substr(0, 16384), 20000, IP_KIND_FLV));
  // The body would end at 40024, but the file is said to have 20000 bytes, so the range stops at
  // unit 2.
  EXPECT_EQ((std::vector{units(0, 20000)}), ranges());
}

TEST_F(IndexParser, FlvSpanFollowsTheHeaderSizeInTheFile) {
  std::string file = flv_with_metadata(1000, 10, 20, 100);
  // Grow the header by 7 bytes: the tag moves with it.
  file[8] = 16;
  // Byte 8 is the low byte of the header size, and the seven bytes go in right behind it, which
  // moves the body from 24 to 31.
  file.insert(9, 7, '\0');
  EXPECT_EQ(0, parse(file, file.size(), IP_KIND_FLV));
  EXPECT_EQ(30u * 1024, bitrate_);
  // Both the old and the new place of the body fall into unit 0, so it is the bitrate above that
  // shows the tag was found where the header size says.
  EXPECT_EQ((std::vector{units(31, 1031)}), ranges());
}

TEST_F(IndexParser, HostileHeadsAreRejectedWithoutReadingPastThem) {
  // Rates that do not fit an integer, a strict array whose count exceeds the body.
  std::string weird = flv_with_metadata(200, 1e300, -5, 10);
  EXPECT_EQ(0, parse(weird, weird.size(), IP_KIND_FLV));
  std::string body;
  body.push_back(3);
  put_name(&body, "keyframes");
  body.push_back(10);
  // The array claims over four billion entries while one byte follows. The parser has to stop at
  // the end of the body; it still succeeds, with no rate found.
  put_be(&body, 0xFFFFFFFF, 4);
  body.push_back(0);
  std::string file = "FLV\x01\x05";
  put_be(&file, 9, 4);
  put_be(&file, 0, 4);
  file.push_back(18);
  put_be(&file, body.size(), 3);
  put_be(&file, 0, 7);
  file += body;
  EXPECT_EQ(0, parse(file + "tail", file.size() + 4, IP_KIND_FLV));
  EXPECT_EQ(0u, bitrate_);

  struct Case {
    std::string head;
    int kind;
    int rc;
  } cases[] = {
      {"FLV\x01\x05\0\0\0\x03" + std::string(40, '\0'), IP_KIND_FLV, IP_ERR_SHORT},  // header size under 9
      {"FLV", IP_KIND_FLV, IP_ERR_SHORT},
      {std::string(64, 'a'), IP_KIND_WMV, IP_ERR_NOT_ASF},
      {std::string(10, 'a'), IP_KIND_WMV, IP_ERR_SHORT},
      {".RMF", IP_KIND_RMVB, IP_ERR_SHORT},
      {std::string(".RMF\0\0\0\x12\0\0\0\0\0\0\0\0\0\x01XXXX\0\0\0\x10\0\0", 28) + std::string(20, '\0'),
       IP_KIND_RMVB, IP_ERR_NO_PROP},  // unknown chunk
      {"anything", 3, IP_ERR_UNKNOWN_KIND},
  };
  // The head is shorter than the stated file size of 1 MiB, as it is when only the start of a file
  // has arrived.
  for (const Case& c : cases) EXPECT_EQ(c.rc, parse(c.head, 1 << 20, c.kind)) << c.kind << " " << c.head.size();

  // An ASF object claiming less than its own header.
  std::string asf("\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 16);
  asf.append(14, '\0');
  asf += std::string(16, '\x11');
  // The length is stored lowest byte first and says 16, less than the 24 bytes that the id and the
  // length take up themselves. Stepping by such a length would land inside the same object.
  asf += std::string("\x10\0\0\0\0\0\0\0", 8);
  asf += std::string(100, '\0');
  EXPECT_EQ(IP_ERR_SHORT, parse(asf, 1 << 20, IP_KIND_WMV));
}

// A read or skip succeeds only if it ends before the last byte is used up. Of five bytes, four can
// be read, and the fifth is refused on its own.
TEST(IndexParserCursor, AReadNeedsAByteLeftAfterIt) {
  const uint8_t bytes[] = {1, 2, 3, 4, 5};
  ip_head_buffer b{bytes, sizeof(bytes), 0};
  uint32_t v32 = 0;
  ASSERT_EQ(0, ip_buf_read_be32(&b, &v32));
  EXPECT_EQ(0x01020304u, v32);
  uint8_t v8 = 0;
  EXPECT_EQ(IP_ERR_SHORT, ip_buf_read_u8(&b, &v8));
  // A refused read leaves the position where it was.
  EXPECT_EQ(4u, b._pos);
  b._pos = 0;
  uint16_t v16 = 0;
  ASSERT_EQ(0, ip_buf_read_le16(&b, &v16));
  EXPECT_EQ(0x0201u, v16);
  // From position 2, a skip of 3 would reach the end and fails, while a skip of 2 stops at 4 and
  // passes.
  EXPECT_EQ(IP_ERR_SHORT, ip_buf_skip(&b, 3));
  EXPECT_EQ(0, ip_buf_skip(&b, 2));
  uint64_t v64 = 0;
  EXPECT_EQ(IP_ERR_SHORT, ip_buf_read_be64(&b, &v64));
}

// ---- Files made by ffmpeg ----

class IndexParserMedia : public IndexParser {
 protected:
  // Encodes four seconds of a test picture and a tone, with format and codecs chosen by the
  // arguments and the file extension. A failed run is recorded as a test failure, but the file is
  // still read and returned.
  std::string make(const std::string& name, const std::string& args) {
    int status = -1;
    const std::string path = dir_.file(name);
    kxtest::run_command("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x128:rate=10 -f lavfi -i "
                        "sine=sample_rate=22050 -t 4 " + args + " " + path + " 2>&1",
                        &status);
    EXPECT_EQ(0, status) << name;
    return kxtest::read_file(path);
  }
  // Sum of the streams' bit rates as ffprobe reads them.
  uint64_t probe_bitrate(const std::string& name) {
    const std::string out = kxtest::run_command("ffprobe -v error -show_entries stream=bit_rate -of csv=p=0 " +
                                                dir_.file(name));
    uint64_t sum = 0;
    size_t pos = 0;
    // One number per line; the last one may lack its line end. Text that is not a number adds 0.
    while (pos < out.size()) {
      const size_t eol = out.find('\n', pos);
      sum += std::strtoull(out.substr(pos, eol - pos).c_str(), nullptr, 10);
      if (eol == std::string::npos) break;
      pos = eol + 1;
    }
    return sum;
  }
  static uint64_t le(const std::string& s, size_t at, int n) {
    uint64_t v = 0;
    // The cast keeps bytes above 0x7F from being sign-extended where char is signed, which would
    // spoil the higher bits. The caller makes sure that at + n lies within the string.
    for (int i = n - 1; i >= 0; --i) v = v << 8 | uint8_t(s[at + i]);
    return v;
  }
  static uint64_t be(const std::string& s, size_t at, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | uint8_t(s[at + i]);
    return v;
  }
  kxtest::TempDir dir_;
};

TEST_F(IndexParserMedia, FlvWithKeyframeIndex) {
  const std::string file = make("a.flv", "-c:v flv1 -b:v 200k -c:a adpcm_swf -flvflags add_keyframe_index");
  ASSERT_GT(file.size(), 10000u);
  // The tag starts at byte 13 with its type, so the three length bytes begin at 14.
  const uint64_t body = be(file, 14, 3);
  ASSERT_EQ(0, parse(file.substr(0, 65536), file.size(), IP_KIND_FLV));
  EXPECT_EQ((std::vector{units(24, 24 + body)}), ranges());
  // The file keeps the rates in kbit/s and ffprobe scales them by 1024; only
  // the whole kilobits of each of the two rates count here.
  const uint64_t probed = probe_bitrate("a.flv");
  EXPECT_GT(bitrate_, 0u);
  EXPECT_LE(bitrate_, probed);
  EXPECT_LT(probed - bitrate_, 2u * 1024);
  EXPECT_EQ(0u, bitrate_ % 1024);
  // One byte less than the whole body is already too little.
  EXPECT_EQ(IP_ERR_FLV_BODY_NOT_HELD, parse(file.substr(0, 24 + body - 1), file.size(), IP_KIND_FLV));
}

TEST_F(IndexParserMedia, AsfIndexFollowsTheDataObject) {
  const std::string file = make("a.asf", "-c:v wmv2 -b:v 200k -c:a wmav2 -b:a 64k");
  const std::string data_guid("\x36\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 16);
  const std::string props_guid("\xA1\xDC\xAB\x8C\x47\xA9\xCF\x11\x8E\xE4\x00\xC0\x0C\x20\x53\x65", 16);
  const size_t data = file.find(data_guid);
  const size_t props = file.find(props_guid);
  ASSERT_NE(std::string::npos, data);
  ASSERT_NE(std::string::npos, props);
  // The object's length follows its 16-byte id and counts from the start of the object, so adding
  // it to that start gives the first byte behind the data.
  const uint64_t data_end = data + le(file, data + 16, 8);
  ASSERT_LT(data_end, file.size());  // ffmpeg writes an index after the data
  EXPECT_EQ(file.size(), le(file, props + 24 + 16, 8));

  ASSERT_EQ(0, parse(file.substr(0, 65536), file.size(), IP_KIND_WMV));
  EXPECT_EQ((std::vector{units(data_end, file.size())}), ranges());
  EXPECT_EQ(le(file, props + 100, 4), bitrate_);
  EXPECT_GE(bitrate_, probe_bitrate("a.asf"));

  // Cut after 20 bytes of the data object, in the middle of its length, so the place of the index
  // cannot be worked out.
  EXPECT_EQ(IP_ERR_SHORT, parse(file.substr(0, data + 20), file.size(), IP_KIND_WMV));
}

TEST_F(IndexParserMedia, RealMediaBitrateAndIndexOffset) {
  const std::string file = make("a.rm", "-c:v rv10 -b:v 200k -c:a ac3 -b:a 64k");
  const size_t data = file.find("DATA");
  const size_t prop = file.find("PROP");
  ASSERT_NE(std::string::npos, data);
  ASSERT_NE(std::string::npos, prop);

  ASSERT_EQ(0, parse(file.substr(0, 65536), file.size(), IP_KIND_RMVB));
  EXPECT_EQ(probe_bitrate("a.rm"), bitrate_);
  // ffmpeg writes no index: offset 0 adds no range.
  ASSERT_EQ(0u, be(file, prop + 10 + 28, 4));
  EXPECT_TRUE(ranges().empty());

  // With an index offset the span runs to the end of the file.
  std::string indexed = file;
  const uint64_t at = file.size() - 5000;
  // Overwrites the 4-byte index offset, highest byte first, with a place 5000 bytes before the end
  // of the file.
  for (int i = 0; i < 4; ++i) indexed[prop + 10 + 28 + i] = char(at >> (8 * (3 - i)));
  ASSERT_EQ(0, parse(indexed.substr(0, 65536), file.size(), IP_KIND_RMVB));
  EXPECT_EQ((std::vector{units(at, file.size())}), ranges());

  EXPECT_EQ(IP_ERR_NO_PROP, parse(file.substr(0, prop + 20), file.size(), IP_KIND_RMVB));  // ends inside PROP
  EXPECT_EQ(0, parse(file.substr(0, data - 3), file.size(), IP_KIND_RMVB));              // PROP, no DATA yet
}

}  // namespace
