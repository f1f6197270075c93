// Transfer-layer datagrams: builders against fixed byte vectors, the
// version-dependent tails and the size checks of the parsers.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "engine/p2p_transfer_layer/ptl_cmd.h"
#include "runtime/common/mempool.h"
#include "testing/support/runtime_fixture.h"

namespace {

// Checks the datagram code at byte level, with no network involved. Expected datagrams are written
// as hex text, turned into bytes by hex and joined by cat; builder output reaches the comparison
// through built, while handmade datagrams reach the parsers through chars. Integers are
// little-endian throughout, and most layouts begin with a four-byte version and a type byte. The
// parser tests then vary the version, the tail or a stated length, and expect a datagram whose
// size disagrees with its own fields to be refused.
std::vector<uint8_t> hex(const std::string& text) {
  std::vector<uint8_t> out;
  std::istringstream in(text);
  std::string byte;
  while (in >> byte) out.push_back(uint8_t(std::stoul(byte, nullptr, 16)));
  return out;
}
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The pointer borrows the vector's storage, so the vector must outlive every use of it, including
// parsed structs that point into the datagram.
const char* chars(const std::vector<uint8_t>& v) { return reinterpret_cast<const char*>(v.data()); }

const char kPeerId[] = "0123456789AB003V";
// A peer id on the wire: the length 16 as a four-byte integer, then the 16 characters of kPeerId,
// 20 bytes in all. The two constants must be changed together.
const std::string kIdHex = "10 00 00 00 30 31 32 33 34 35 36 37 38 39 41 42 30 30 33 56";

class PtlCmd : public kxtest::RuntimeTest {
 protected:
  // Builds and takes the buffer over.
  template <class F>
  static std::vector<uint8_t> built(F build) {
    char* buffer = nullptr;
    uint32_t len = 0;
    int rc = build(&buffer, &len);
    EXPECT_EQ(0, rc);
    // Nothing is freed on this path; the empty vector then makes the caller's comparison fail too.
    if (rc || !buffer) return {};
    // The bytes are copied out first, because the buffer goes back to the pool on the next line.
    std::vector<uint8_t> out(buffer, buffer + len);
    kx_free(buffer);
    return out;
  }
};

TEST_F(PtlCmd, BuildersWriteTheVectorsByteForByte) {
  EXPECT_EQ(cat({hex("3B 00 00 00 00"), hex(kIdHex)}), built([&](char** b, uint32_t* n) { return ptl_build_get_peersn_cmd(kPeerId, b, n); }));
  EXPECT_EQ(cat({hex("3B 00 00 00 01"), hex(kIdHex), hex("00 00 00 00")}),
            built([&](char** b, uint32_t* n) { return ptl_build_get_mysn_cmd(kPeerId, 0, nullptr, b, n); }));
  // With a count of 1 the id follows it: 5 header bytes + 20 + 4 for the count + 20 = 49. With a
  // count of 0, as above, the datagram ends after the four zero bytes.
  EXPECT_EQ(49u, built([&](char** b, uint32_t* n) { return ptl_build_get_mysn_cmd(kPeerId, 1, kPeerId, b, n); }).size());
  EXPECT_EQ(cat({hex("3B 00 00 00 02"), hex(kIdHex), std::vector<uint8_t>(14, 0)}),
            built([&](char** b, uint32_t* n) { return ptl_build_ping_sn_cmd(kPeerId, b, n); }));
  // The control commands carry a length between version and type. It counts the type byte and what
  // follows: 1 + 12 = 13 (0D) here, and 1 + 4 = 5 in the answer below.
  EXPECT_EQ(hex("3B 00 00 00 0D 00 00 00 84 45 23 01 00 00 00 00 00 00 00 00 00"),
            built([&](char** b, uint32_t* n) { return ptl_build_transfer_layer_control_cmd(0x12345, 0, b, n); }));
  EXPECT_EQ(hex("3B 00 00 00 05 00 00 00 85 01 00 00 00"),
            built([&](char** b, uint32_t* n) { return ptl_build_transfer_layer_control_resp_cmd(1, b, n); }));
  udt_syn_cmd syn{};
  syn._src_port = 0x1234;
  syn._peer_hash = 0x0B2E9D66;
  syn._isn = 1000;
  // 327680 is 0x50000, which appears in the vector as 00 00 05 00.
  syn._window = 327680;
  EXPECT_EQ(hex("3B 00 00 00 06 00 00 00 00 34 12 00 00 66 9D 2E 0B E8 03 00 00 00 00 00 00 00 00 05 00 00 00 00 00"),
            built([&](char** b, uint32_t* n) { return udt_build_syn_cmd(&syn, b, n); }));
  // Sizes of the others.
  EXPECT_EQ(29u, built([&](char** b, uint32_t* n) { return ptl_build_punch_hole_cmd(kPeerId, 0, 7, b, n); }).size());
  EXPECT_EQ(61u, built([&](char** b, uint32_t* n) { return ptl_build_icallsomeone_cmd(kPeerId, kPeerId, 7, b, n); }).size());
  EXPECT_EQ(35u, built([&](char** b, uint32_t* n) { return ptl_build_broker2_req_cmd(1, 0x0100007F, 1080, kPeerId, b, n); }).size());
  // One peer id more than the command above, so 35 + 20 = 55.
  EXPECT_EQ(55u, built([&](char** b, uint32_t* n) { return ptl_build_udp_broker_req_cmd(1, 0x0100007F, 3027, kPeerId, kPeerId, b, n); }).size());

  // The write functions fill a buffer the caller owns, so there is nothing to free. This one is
  // exactly the size of the datagram: 5 header bytes, two 2-byte ports and a 4-byte hash.
  char reset[13];
  udt_port_cmd rc{{}, 0x1234, 0x5678, 0x0ABCDEF0};
  ASSERT_EQ(0, udt_write_port_cmd(RESET, &rc, reset, sizeof reset));
  EXPECT_EQ(hex("3B 00 00 00 07 34 12 78 56 F0 DE BC 0A"), std::vector<uint8_t>(reset, reset + 13));
  char data[36];
  udt_advanced_data_cmd dc{};
  dc._src_port = 0x1234;
  dc._dst_port = 0x5678;
  dc._peer_hash = 0x0B2E9D66;
  dc._seq = 1000;
  dc._ack = 2000;
  dc._window = 327680;
  dc._data_len = 3;
  dc._packet = 1;
  ASSERT_EQ(0, udt_write_advanced_data_header(&dc, data, sizeof data));
  // Only the 33-byte header is written by the call above; the payload is placed behind it by the
  // caller and has to match _data_len.
  std::memcpy(data + 33, "abc", 3);
  const auto kData = hex("3B 00 00 00 12 34 12 78 56 66 9D 2E 0B E8 03 00 00 D0 07 00 00 00 00 05 00 03 00 00 00 "
                         "01 00 00 00 61 62 63");
  EXPECT_EQ(kData, std::vector<uint8_t>(data, data + 36));
  udt_advanced_data_cmd back{};
  ASSERT_EQ(0, udt_extract_advanced_data_cmd(chars(kData), kData.size(), &back));
  EXPECT_EQ(2000u, back._ack);
  EXPECT_EQ("abc", std::string(back._data, 3));
}

// Version 50 ends after the fixed body, 51 adds a peer id, and 52 adds a four-byte integer after
// that. A tail too short for the stated version gets its own error code.
TEST_F(PtlCmd, GetPeersnResponseTailDependsOnTheServersVersion) {
  const auto body = cat({hex("01 00 00 00 00"), hex(kIdHex), hex("0A 00 00 01 C3 0B")});
  struct Case {
    uint32_t version_byte;
    std::vector<uint8_t> tail;
    int expected;
  } cases[] = {
      {50, {}, 0},
      {51, hex(kIdHex), 0},
      {52, cat({hex(kIdHex), hex("07 00 00 00")}), 0},
      {52, hex(kIdHex), PTL_ERR_MALFORMED_TAIL},  // the u32 is missing
      {51, {}, PTL_ERR_MALFORMED_TAIL},
  };
  for (const Case& c : cases) {
    // The version is the low byte of a four-byte integer, and 255 is the type byte.
    auto d = cat({{uint8_t(c.version_byte), 0, 0, 0, 255}, body, c.tail});
    ptl_get_peersn_resp_cmd r{};
    EXPECT_EQ(c.expected, ptl_extract_get_peersn_resp_cmd(chars(d), d.size(), &r)) << c.version_byte;
    if (c.expected == 0) {
      EXPECT_EQ(1, r._result);
      // C3 0B read as little-endian is 0x0BC3 = 3011.
      EXPECT_EQ(3011, r._sn_port);
      EXPECT_EQ(0x0100000Au, r._sn_ip);  // 10.0.0.1 kept in network order
    }
  }
  // The fixed part cut short is malformed (-1), not a tail fault.
  auto cut = cat({hex("34 00 00 00 FF 01 00 00 00 00"), hex(kIdHex)});
  ptl_get_peersn_resp_cmd r{};
  EXPECT_EQ(-1, ptl_extract_get_peersn_resp_cmd(chars(cut), cut.size(), &r));
}

TEST_F(PtlCmd, OptionalTailsOfCallsAndAnswers) {
  const auto two_ids = cat({hex(kIdHex), hex(kIdHex)});
  // The leading 01 announces the address and ports that follow; D3 0B is port 3027 and the final
  // 08 00 is the second port. The third port comes after these bytes, from version 59 on.
  const auto reach = hex("01 7F 00 00 01 D3 0B 07 00 00 00 00 00 08 00");
  ptl_icallsomeone_resp_cmd ic{};
  auto v58 = cat({hex("3A 00 00 00 FC"), two_ids, reach});
  ASSERT_EQ(0, ptl_extract_icallsomeone_resp_cmd(chars(v58), v58.size(), &ic));
  EXPECT_EQ(8, ic._port2);
  EXPECT_EQ(0, ic._port3);
  auto v59 = cat({hex("3B 00 00 00 FC"), two_ids, reach, hex("09 00")});
  ASSERT_EQ(0, ptl_extract_icallsomeone_resp_cmd(chars(v59), v59.size(), &ic));
  EXPECT_EQ(9, ic._port3);
  auto v59_short = cat({hex("3B 00 00 00 FC"), two_ids, reach});
  EXPECT_EQ(-1, ptl_extract_icallsomeone_resp_cmd(chars(v59_short), v59_short.size(), &ic));
  // A leading 00 ends the datagram there: even at version 59 no address or ports are required.
  auto unreachable = cat({hex("3B 00 00 00 FC"), two_ids, hex("00")});
  ASSERT_EQ(0, ptl_extract_icallsomeone_resp_cmd(chars(unreachable), unreachable.size(), &ic));

  const auto call = cat({hex("3B 00 00 00 04"), hex(kIdHex), hex("7F 00 00 01 D3 0B 07 00 00 00 00 00 08 00 09 00")});
  ptl_someonecallyou_cmd sc{};
  ASSERT_EQ(0, ptl_extract_someonecallyou_cmd(chars(call), call.size(), &sc));
  EXPECT_EQ(3027, sc._port);
  EXPECT_EQ(9, sc._port3);
  // The three extra bytes are optional, since the same call parsed without them above. 01 02 gives
  // 0x0201, and 03 the single byte after it.
  auto with_extra = cat({call, hex("01 02 03")});
  ASSERT_EQ(0, ptl_extract_someonecallyou_cmd(chars(with_extra), with_extra.size(), &sc));
  EXPECT_EQ(0x0201, sc._unknown2);
  EXPECT_EQ(3, sc._unknown3);

  // A peer id length other than 16.
  auto bad_id = cat({hex("3B 00 00 00 0B 0F 00 00 00"), std::vector<uint8_t>(16, 'a')});
  ptl_sn2nn_logout_cmd lo{};
  EXPECT_EQ(-1, ptl_extract_sn2nn_logout_cmd(chars(bad_id), bad_id.size(), &lo));
}

TEST_F(PtlCmd, AckBitmapSizeMustBeExactWithoutOverflow) {
  // Fills the fixed part with zeros up to offset 33, writes the bit count at 33 to 36 in
  // little-endian order, and starts the bitmap at 37.
  auto ack = [](uint32_t bits, size_t bitmap_bytes) {
    std::vector<uint8_t> d = hex("3B 00 00 00 11 34 12 78 56 66 9D 2E 0B");
    d.resize(33, 0);
    for (int i = 0; i < 4; ++i) d.push_back(uint8_t(bits >> (8 * i)));
    d.resize(d.size() + bitmap_bytes, 0xA5);
    return d;
  };
  // The bitmap must have the bit count rounded up to whole bytes: 9 bits take 2, 8 take 1, 0 take
  // none. The last two counts guard the rounding: in 32 bits 0xFFFFFFF9 + 7 wraps to 0, which
  // would match the empty bitmap and let a huge bit count through.
  struct Case {
    uint32_t bits;
    size_t bytes;
    int expected;
  } cases[] = {{9, 2, 0}, {9, 1, -1}, {9, 3, -1}, {0, 0, 0}, {0, 1, -1}, {8, 1, 0},
               {0xFFFFFFF9u, 0, -1}, {0xFFFFFFFFu, 0, -1}};
  for (const Case& c : cases) {
    auto d = ack(c.bits, c.bytes);
    udt_advanced_ack_cmd a{};
    EXPECT_EQ(c.expected, udt_extract_advanced_ack_cmd(chars(d), d.size(), &a)) << c.bits << "/" << c.bytes;
    if (c.expected == 0) {
      EXPECT_EQ(c.bytes, a._bitmap_len);
      // The bitmap is not copied: it points into the datagram at offset 37, and is null when there
      // are no bits.
      EXPECT_EQ(c.bytes ? d.data() + 37 : nullptr, a._bitmap);
    }
  }
}

TEST_F(PtlCmd, DataLengthMustMatchThePayload) {
  // The stated length goes at offset 25. The last resize fills with 'p' from offset 29, so the
  // four header bytes before the payload hold 'p' as well; this test does not look at them.
  auto data = [](uint32_t said, size_t carried) {
    std::vector<uint8_t> d = hex("3B 00 00 00 12");
    d.resize(25, 0);
    for (int i = 0; i < 4; ++i) d.push_back(uint8_t(said >> (8 * i)));
    d.resize(33 + carried, 'p');
    return d;
  };
  udt_advanced_data_cmd c{};
  auto ok = data(1407, 1407);
  EXPECT_EQ(0, udt_extract_advanced_data_cmd(chars(ok), ok.size(), &c));
  // The match must be exact: one payload byte too few is refused, and so is one too many in the
  // next case.
  auto short_by_one = data(1407, 1406);
  EXPECT_EQ(-1, udt_extract_advanced_data_cmd(chars(short_by_one), short_by_one.size(), &c));
  auto longer = data(3, 4);
  EXPECT_EQ(-1, udt_extract_advanced_data_cmd(chars(longer), longer.size(), &c));
}

}  // namespace
