// Peer commands: builders against fixed byte vectors, the version gates of
// the parsers, malformed input and the block-to-run conversion.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "engine/p2p_data_pipe/p2p_cmd.h"
#include "engine/p2p_transfer_layer/ptl_device.h"
#include "runtime/common/bytebuffer.h"
#include "testing/support/runtime_fixture.h"

namespace {

// Checks the peer command codec in both directions against hand-written bytes. hex, zeros and cat
// assemble the vectors; built() runs a builder on one of the fixture's two handles and returns the
// bytes behind that handle's front room. The parser tests take the two full handshake vectors and
// patch, cut or re-splice them through as_version and handshake_with, so the byte positions used
// there (9, 14, 47, 67) hold only while the vectors keep their layout. The closing tests decode
// offered blocks and turn them into runs of units.
std::vector<uint8_t> hex(const std::string& text) {
  std::vector<uint8_t> out;
  std::istringstream in(text);
  std::string byte;
  while (in >> byte) out.push_back(uint8_t(std::stoul(byte, nullptr, 16)));
  return out;
}
std::vector<uint8_t> zeros(size_t n) { return std::vector<uint8_t>(n, 0); }
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const char kPeerId[] = "0123456789AB003V";

// Holds one handle per carrier. Only the device type is set and nothing is ever opened, so a test
// here can rely on a handle for its type alone.
class P2pCmd : public kxtest::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    tcp_._device_type = PTL_DEVICE_TCP;
    udt_._device_type = PTL_DEVICE_UDT;
  }
  // The bytes of a built command after the handle's front room.
  template <class F>
  std::vector<uint8_t> built(ptl_device* handle, F build) {
    char* buffer = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(0, build(handle, &buffer, &len));
    // A builder that failed may leave no buffer; the empty vector then fails the caller's
    // comparison instead of reading through null.
    if (!buffer) return {};
    // The length a builder returns counts the front room, so both ends of the copy are measured
    // from the buffer's start: a 9-byte command on the UDT handle comes back with length 42, of
    // which 33 are room.
    const uint32_t room = handle->_device_type == PTL_DEVICE_TCP ? 0 : PTL_CMD_BUFFER_FRONT_ROOM;
    EXPECT_GE(len, room);
    std::vector<uint8_t> out(buffer + room, buffer + len);
    // The caller owns the built buffer, so it is released here, after the bytes have been copied
    // out.
    ptl_free_cmd_buffer(buffer);
    return out;
  }

  // The field values behind kHandshake; the two must change together. Numbers go out
  // little-endian: the connection id 0x80000001 becomes 01 00 00 80 and port 1080 becomes 38 04.
  static handshake_cmd sample_handshake() {
    handshake_cmd c{};
    c._connection_id = 0x80000001;
    c._fixed1 = 1;
    // Twenty different values, so a copy that is shifted or cut short shows up in the byte
    // comparison.
    for (int i = 0; i < 20; ++i) c._gcid[i] = uint8_t(i + 1);
    c._file_size = 20000;
    c._fixed2 = 1;
    // Exactly 16 bytes without the terminating zero; the wire carries the length in front instead.
    // Readers must therefore pass the length 16 themselves.
    std::memcpy(c._peerid, kPeerId, 16);
    c._addr_len = 9;
    std::memcpy(c._addr, "127.0.0.1", 9);
    c._tcp_port = 1080;
    c._product_id = P2P_PRODUCT_ID;
    c._public_flag = p2p_public_address_flag(htonl(INADDR_LOOPBACK));
    c._capability = P2P_CAPABILITY;
    c._fixed3 = 4;
    return c;
  }
  // The result is left at 0 by the zero initialisation, which makes this an accepting answer;
  // kHandshakeResp has that 0 at byte 9.
  static handshake_resp_cmd sample_handshake_resp() {
    handshake_resp_cmd c{};
    std::memcpy(c._peerid, kPeerId, 16);
    c._product_id = P2P_PRODUCT_ID;
    c._public_flag = 1;
    c._capability = P2P_CAPABILITY;
    c._fixed3 = 4;
    return c;
  }

  ptl_device tcp_{};
  ptl_device udt_{};
};

// The length field counts what follows the version and length fields: 134 bytes in total minus 8
// gives 126, or 7E. The response vector follows the same rule with 80 - 8 = 72, or 48.
const std::vector<uint8_t> kHandshake = cat(
    {hex("3E 00 00 00 7E 00 00 00 64 01 00 00 80 01 14 00 00 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 "
         "11 12 13 14 20 4E 00 00 00 00 00 00 01 10 00 00 00 30 31 32 33 34 35 36 37 38 39 41 42 30 30 33 56 09 00 "
         "00 00 31 32 37 2E 30 2E 30 2E 31 38 04 00 00 FF 2F 05 00"),
     zeros(16), hex("01"), zeros(16), hex("69 00 00 00 04 00 00 00 00 00 00 00 00")});
const std::vector<uint8_t> kHandshakeResp =
    cat({hex("3E 00 00 00 48 00 00 00 65 00 10 00 00 00 30 31 32 33 34 35 36 37 38 39 41 42 30 30 33 56 FF 2F 05 00"),
         zeros(16), hex("01"), zeros(16), hex("69 00 00 00 04 00 00 00 00 00 00 00 00")});

// One expected vector serves both carriers because built() strips the front room; the command
// bytes themselves must not depend on the handle.
TEST_F(P2pCmd, BuildersWriteTheVectorsByteForByteOnEitherCarrier) {
  for (ptl_device* h : {&tcp_, &udt_}) {
    SCOPED_TRACE(h->_device_type);
    // The same empty struct goes through four builders, so the differing type bytes 69, 6C, 6D and
    // 74 have to come from the builders and not from the caller.
    p2p_empty_cmd e{};
    EXPECT_EQ(hex("3E 00 00 00 01 00 00 00 69"),
              built(h, [&](ptl_device* d, char** b, uint32_t* l) { return build_keepalive_cmd(d, &e, b, l); }));
    EXPECT_EQ(hex("3E 00 00 00 01 00 00 00 6C"),
              built(h, [&](ptl_device* d, char** b, uint32_t* l) { return build_cancel_cmd(d, &e, b, l); }));
    EXPECT_EQ(hex("3E 00 00 00 01 00 00 00 6D"),
              built(h, [&](ptl_device* d, char** b, uint32_t* l) { return build_cancel_resp_cmd(d, &e, b, l); }));
    EXPECT_EQ(hex("3E 00 00 00 01 00 00 00 74"),
              built(h, [&](ptl_device* d, char** b, uint32_t* l) { return build_fin_resp_cmd(d, &e, b, l); }));
    interested_cmd in{};
    in._fixed1 = 1;
    in._fixed3 = 0xFFFFFFFF;
    EXPECT_EQ(hex("3E 00 00 00 0A 00 00 00 66 01 00 00 00 00 FF FF FF FF"),
              built(h, [&](ptl_device* d, char** b, uint32_t* l) { return build_interested_cmd(d, &in, b, l); }));
    interested_resp_cmd ir{};
    EXPECT_EQ(hex("3E 00 00 00 06 00 00 00 67 00 00 00 00 00"),
              built(h, [&](ptl_device* d, char** b, uint32_t* l) { return build_interested_resp_cmd(d, &ir, b, l); }));
    // The last unit of a 20,000-byte file.
    request_cmd rq{};
    // Unit 1 starts at 1 * 16384, and the length is cut to what the file still has: 20000 - 16384
    // = 3616, seen as 20 0E in the vector below.
    p2p_fill_request_cmd(&rq, 1, 20000);
    EXPECT_EQ(16384u, rq._start);
    EXPECT_EQ(3616u, rq._length);
    EXPECT_EQ(cat({hex("3E 00 00 00 30 00 00 00 6A 01 00 40 00 00 00 00 00 00 20 0E 00 00 00 00 00 00 00 20 00 00 05"),
                   zeros(25)}),
              built(h, [&](ptl_device* d, char** b, uint32_t* l) { return build_request_cmd(d, &rq, b, l); }));
    handshake_cmd hs = sample_handshake();
    EXPECT_EQ(kHandshake,
              built(h, [&](ptl_device* d, char** b, uint32_t* l) { return build_handshake_cmd(d, &hs, b, l); }));
    // Building also fills in the caller's header, so the struct is changed by the call and not
    // just read.
    EXPECT_EQ(126u, hs._header._length);
    handshake_resp_cmd hr = sample_handshake_resp();
    EXPECT_EQ(kHandshakeResp,
              built(h, [&](ptl_device* d, char** b, uint32_t* l) { return build_handshake_resp_cmd(d, &hr, b, l); }));
  }
}

TEST_F(P2pCmd, CommandBuffersKeepRoomInFrontExceptOnTcp) {
  ptl_device none{};
  // The handle with no type set gets the room as well: leaving it out is the exception for TCP,
  // not something only UDT asks for. The size goes in as the wanted 9 and comes back as 42 where
  // there is room.
  for (auto [handle, room] : {std::pair{&tcp_, 0u}, std::pair{&udt_, 33u}, std::pair{&none, 33u}}) {
    char* buffer = nullptr;
    uint32_t size = 9;
    uint32_t offset = 99;
    ASSERT_EQ(0, ptl_malloc_cmd_buffer(&buffer, &size, &offset, handle));
    EXPECT_EQ(room, offset);
    EXPECT_EQ(9 + room, size);
    ptl_free_cmd_buffer(buffer);
  }
}

TEST_F(P2pCmd, TwoPeersOfThisKindExchangeHandshakesWithEmptyExtensions) {
  handshake_cmd hs = sample_handshake();
  handshake_cmd got{};
  ASSERT_EQ(0, extract_handshake_cmd(reinterpret_cast<const char*>(kHandshake.data()), kHandshake.size(), &got));
  EXPECT_EQ(62u, got._header._version);
  EXPECT_EQ(0, std::memcmp(hs._gcid, got._gcid, 20));
  EXPECT_EQ(20000u, got._file_size);
  EXPECT_EQ(std::string(kPeerId), std::string(got._peerid, 16));
  // Read as a C string, so a zero has to follow the nine address bytes in the parsed struct.
  EXPECT_EQ(std::string("127.0.0.1"), std::string(got._addr));
  EXPECT_EQ(1080u, got._tcp_port);
  EXPECT_EQ(1, got._public_flag);
  EXPECT_EQ(105u, got._capability);
  handshake_resp_cmd resp{};
  ASSERT_EQ(0, extract_handshake_resp_cmd(reinterpret_cast<const char*>(kHandshakeResp.data()),
                                          kHandshakeResp.size(), &resp));
  EXPECT_EQ(0, handshake_resp_result(&resp));
  EXPECT_EQ(std::string(kPeerId), std::string(resp._peerid, 16));
  EXPECT_EQ(105u, resp._capability);
}

// A command of another version: the header's version and length patched,
// the body cut to what that version carries.
std::vector<uint8_t> as_version(std::vector<uint8_t> cmd, uint32_t version, size_t total) {
  // The body is cut before the header is patched; the fields kept stay at their old positions
  // because newer versions only append to the end of these two commands.
  cmd.resize(total);
  char* p = reinterpret_cast<char*>(cmd.data());
  // Room for the two 4-byte header fields. Both setter calls share p and left, so the second one
  // writes the length right behind the version.
  int32_t left = 8;
  kx_set_int32_to_lt(&p, &left, version);
  kx_set_int32_to_lt(&p, &left, uint32_t(total - 8));
  return cmd;
}

TEST_F(P2pCmd, HandshakeOptionalPartsFollowTheSendersVersion) {
  // HANDSHAKE through the product id: 9 + 4 + 1 + 24 + 8 + 1 + 20 + 4 + 9 + 8 = 88 bytes.
  struct Case {
    uint32_t version;
    size_t total;
    uint32_t capability;
    uint8_t public_flag;
  } cases[] = {{51, 88, 0, 0}, {52, 88 + 17, 0, 1}, {57, 88 + 17 + 16, 0, 1},
               {58, 88 + 17 + 16 + 4, 105, 1}, {60, 88 + 17 + 16 + 8, 105, 1}, {61, 134, 105, 1}};
  // Totals grow with the version: 88 bytes at 51, 105 at 52 with the public flag, 121 at 57, 125
  // at 58 with the capability, 129 at 60, and 134 at 61 with the reserved byte and the extension
  // length.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    auto cmd = as_version(kHandshake, c.version, c.total);
    // Zeroed for each case, so a field the version does not carry reads 0 and cannot be left over
    // from the case before.
    handshake_cmd got{};
    EXPECT_EQ(0, extract_handshake_cmd(reinterpret_cast<const char*>(cmd.data()), cmd.size(), &got));
    EXPECT_EQ(339967u, got._product_id);
    EXPECT_EQ(c.capability, got._capability);
    EXPECT_EQ(c.public_flag, got._public_flag);
    // One byte short of what the version asks for is a read beyond the command.
    auto short_cmd = as_version(kHandshake, c.version, c.total - 1);
    EXPECT_EQ(P2P_ERR_MALFORMED_CMD,
              extract_handshake_cmd(reinterpret_cast<const char*>(short_cmd.data()), short_cmd.size(), &got));
  }
  // HANDSHAKE_RESP carries its reserved byte and extension from 60.
  // Through the product id: 9 + 1 + 20 + 4 = 34 bytes.
  for (auto [version, total] : {std::pair{59u, size_t(34 + 17 + 16 + 8)}, std::pair{60u, size_t(80)}}) {
    // Version 59 ends after 34 + 17 + 16 + 8 = 75 bytes. Version 60 adds one reserved byte and a
    // 4-byte extension length, which makes the full 80.
    auto cmd = as_version(kHandshakeResp, version, total);
    handshake_resp_cmd got{};
    EXPECT_EQ(0, extract_handshake_resp_cmd(reinterpret_cast<const char*>(cmd.data()), cmd.size(), &got)) << version;
  }
}

// The handshake with its address and extension replaced.
std::vector<uint8_t> handshake_with(const std::string& address, const std::string& extension) {
  auto head = std::vector<uint8_t>(kHandshake.begin(), kHandshake.begin() + 67);  // up to the address length
  std::vector<uint8_t> out = head;
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
  };
  put32(uint32_t(address.size()));
  out.insert(out.end(), address.begin(), address.end());
  // Skips the old address length (4 bytes) and the old address (9), so the copied tail begins at
  // byte 80 with the TCP port.
  auto tail_start = kHandshake.begin() + 67 + 4 + 9;
  // The last 4 bytes are the old extension length, dropped here because the new one is written
  // next.
  out.insert(out.end(), tail_start, kHandshake.end() - 4);
  put32(uint32_t(extension.size()));
  out.insert(out.end(), extension.begin(), extension.end());
  // The splice changed the total, so the length field is written again; without that the parser
  // would judge the command by its old size.
  return as_version(out, 62, out.size());
}

TEST_F(P2pCmd, MalformedHandshakesAreRefused) {
  handshake_cmd got{};
  auto parse = [&](const std::vector<uint8_t>& c) {
    return extract_handshake_cmd(reinterpret_cast<const char*>(c.data()), c.size(), &got);
  };
  // 23 bytes is the longest address taken; one more is refused rather than shortened, unlike an
  // extension that is too long.
  EXPECT_EQ(0, parse(handshake_with(std::string(23, '1'), "")));
  EXPECT_EQ(23u, got._addr_len);
  EXPECT_EQ(P2P_ERR_MALFORMED_CMD, parse(handshake_with(std::string(24, '1'), "")));
  auto bad_gcid = kHandshake;
  // Bytes 14 and 47 are the low bytes of the gcid and peer id lengths. They must be exactly 20 and
  // 16, so 21 and 15 are refused although enough bytes follow.
  bad_gcid[14] = 21;
  EXPECT_EQ(P2P_ERR_MALFORMED_CMD, parse(bad_gcid));
  auto bad_peerid = kHandshake;
  bad_peerid[47] = 15;
  EXPECT_EQ(P2P_ERR_MALFORMED_CMD, parse(bad_peerid));
  // A length field beyond the bytes present, and one of 0.
  auto overlong = kHandshake;
  // 7E becomes 7F: the command now claims 127 + 8 = 135 bytes while 134 are there.
  overlong[4] = 0x7F;
  EXPECT_EQ(P2P_ERR_MALFORMED_CMD, parse(overlong));
  auto zero = kHandshake;
  zero[4] = 0;
  EXPECT_EQ(P2P_ERR_MALFORMED_CMD, parse(zero));
  // An extension longer than 255 bytes: 255 kept, the rest stepped over.
  EXPECT_EQ(0, parse(handshake_with("127.0.0.1", std::string(300, 'x'))));
  // The length reported is the one on the wire, not what was stored; code reading _ext has to stop
  // at _ext_kept.
  EXPECT_EQ(300u, got._ext_len);
  EXPECT_EQ(255u, got._ext_kept);
  EXPECT_EQ('x', got._ext[254]);
}

TEST_F(P2pCmd, ResultsOfResponsesMapToTheOwnersErrors) {
  auto resp = kHandshakeResp;
  handshake_resp_cmd hr{};
  for (auto [result, expected] : {std::pair{0, 0}, std::pair{106, P2P_ERR_HANDSHAKE_BUSY},
                                  std::pair{105, P2P_ERR_HANDSHAKE_REFUSED}}) {
    // Byte 9 is the result, right behind the 9-byte header. Parsing succeeds for a refusal too;
    // only handshake_resp_result turns it into an error.
    resp[9] = uint8_t(result);
    ASSERT_EQ(0, extract_handshake_resp_cmd(reinterpret_cast<const char*>(resp.data()), resp.size(), &hr));
    EXPECT_EQ(expected, handshake_resp_result(&hr));
  }
  // A refusal may end right after its result byte.
  auto refusal = as_version(kHandshakeResp, 62, 10);
  // Set after the cut because the vector carries result 0, and an accepting answer of 10 bytes
  // would lack its peer id.
  refusal[9] = 106;
  ASSERT_EQ(0, extract_handshake_resp_cmd(reinterpret_cast<const char*>(refusal.data()), refusal.size(), &hr));
  EXPECT_EQ(P2P_ERR_HANDSHAKE_BUSY, handshake_resp_result(&hr));
}

TEST_F(P2pCmd, RequestResponseHeadFollowsTheVersion) {
  request_resp_cmd rr{};
  // Version 58: result, offset, length, data, 25-byte trailer.
  auto v58 = cat({hex("3A 00 00 00 2A 00 00 00 6B 00 00 40 00 00 00 00 00 00 03 00 00 00 61 62 63"), zeros(25)});
  ASSERT_EQ(0, extract_request_resp_cmd(reinterpret_cast<const char*>(v58.data()), v58.size(), &rr));
  EXPECT_EQ(16384u, rr._start);
  EXPECT_EQ(3u, rr._data_len);
  ASSERT_NE(nullptr, rr._data);
  // The length is given explicitly because the data are followed by the trailer and not by a zero.
  EXPECT_EQ("abc", std::string(rr._data, 3));
  EXPECT_EQ(0, request_resp_result(&rr));
  // Below 54 the data length is the length field minus 2.
  auto v53 = hex("35 00 00 00 05 00 00 00 6B 00 61 62 63");
  ASSERT_EQ(0, extract_request_resp_cmd(reinterpret_cast<const char*>(v53.data()), v53.size(), &rr));
  EXPECT_EQ(3u, rr._data_len);
  // A refusal stops after its result byte, so even a version 62 answer may lack the offset and
  // length.
  auto refused = hex("3E 00 00 00 02 00 00 00 6B 01");
  ASSERT_EQ(0, extract_request_resp_cmd(reinterpret_cast<const char*>(refused.data()), refused.size(), &rr));
  EXPECT_EQ(P2P_ERR_REQUEST_REFUSED, request_resp_result(&rr));
  for (uint32_t bad : {0u, 65537u}) {
    // Cleared so that the refusal parsed above cannot decide the outcome; only the data length,
    // just outside 1 to 65536, is left to fail.
    rr = {};
    rr._data_len = bad;
    EXPECT_EQ(-1, request_resp_result(&rr)) << bad;
  }
}

TEST_F(P2pCmd, InterestedResponseKeepsTheCursorForItsBlocks) {
  // Two blocks: 0x21 = 1-byte offset, 2-byte length; 0x88 = 8 and 8.
  auto cmd = hex("3E 00 00 00 1B 00 00 00 67 00 02 00 00 00 21 05 34 12 88 "
                 "00 40 00 00 00 00 00 00 FF FF FF FF FF FF FF FF");
  interested_resp_cmd ir{};
  ASSERT_EQ(0, extract_interested_resp_cmd(reinterpret_cast<const char*>(cmd.data()), cmd.size(), &ir));
  EXPECT_EQ(2u, ir._block_count);
  // The block reader moves both the cursor and the remaining count, so it works on copies and the
  // parsed command stays as it was.
  const char* cur = ir._cursor;
  int32_t left = ir._remaining;
  uint64_t start = 0;
  uint64_t length = 0;
  ASSERT_EQ(0, extract_interested_resp_block(&cur, &left, &start, &length));
  EXPECT_EQ(5u, start);
  EXPECT_EQ(0x1234u, length);
  ASSERT_EQ(0, extract_interested_resp_block(&cur, &left, &start, &length));
  EXPECT_EQ(16384u, start);
  EXPECT_EQ(UINT64_MAX, length);
  EXPECT_EQ(0, left);
  EXPECT_EQ(1424, extract_interested_resp_block(&cur, &left, &start, &length));
  // Widths past 8 bytes: the extra bytes are read but do not count.
  auto wide = hex("09 01 02 03 04 05 06 07 08 AA");
  cur = reinterpret_cast<const char*>(wide.data());
  left = int32_t(wide.size());
  ASSERT_EQ(0, extract_interested_resp_block(&cur, &left, &start, &length));
  EXPECT_EQ(0x0807060504030201u, start);
  EXPECT_EQ(0, left);
  // A count larger than the bytes present.
  auto lying = hex("3E 00 00 00 07 00 00 00 67 00 05 00 00 00 00");
  EXPECT_EQ(P2P_ERR_MALFORMED_CMD,
            extract_interested_resp_cmd(reinterpret_cast<const char*>(lying.data()), lying.size(), &ir));
}

TEST_F(P2pCmd, BlocksTurnIntoRunsOfWholeUnits) {
  struct Case {
    uint64_t start, length, file_size;
    uint32_t index, num;
  } cases[] = {
      {16384, 16383, 1 << 20, 1, 0},     // less than one whole unit
      {16384, 20000 - 16384, 20000, 1, 1},  // to the end: the short last unit counts
      {19900, 100, 20000, 2, 0},         // only the last 100 bytes
      {0, 32768, 1 << 20, 0, 2},
      {1, 32768, 1 << 20, 1, 1},         // the first unit rounds up
      {20000, 10, 20000, 0, 0},          // at the file size
      {0, UINT64_MAX, 20000, 0, 2},      // no overflow past the end
  };
  for (const Case& c : cases) {
    // The odd starting values show whether the call wrote the count even when the answer is an
    // empty run.
    kx_range r{99, 99};
    interested_resp_block_to_range(c.start, c.length, c.file_size, &r);
    // Worked case: 1 + 32768 ends at 32769. The start rounds up to unit 1 and the end down to
    // 32768, which leaves one unit. The index is compared only when the run is not empty.
    EXPECT_EQ(c.num, r._num) << c.start << "+" << c.length;
    if (c.num) {
      EXPECT_EQ(c.index, r._index) << c.start;
    }
  }
}

}  // namespace
