// Hub commands: packet obfuscation, the builders checked field by field by
// the Python stand-in hub, and our parsers over the stand-in's answers.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/res_query/hub_cmd.h"
#include "engine/tests/res_query_hub.h"
#include "runtime/common/aes.h"
#include "runtime/common/mempool.h"
#include "runtime/common/settings.h"
#include "testing/support/runtime_fixture.h"

namespace res_query_protocol_test {

using hubtest::Fields;

// Sixteen characters, stored under system.peerid by the fixture. check_request expects the same
// text back in each decoded hub request, so it proves the builders read the setting.
const char* kPeerId = "0123456789AB003V";
const uint8_t kCid[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
// The CDN manager test spells these bytes out as a hex literal, so a change here must be made
// there too.
const uint8_t kGcid[20] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9,
                           0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0xFF};

// Shared setup for the hub command tests: the settings live inside the runtime's lifetime, and the
// builders under test read the peer id from them.
class HubCmd : public kxtest::RuntimeTest {
 protected:
  // The base fixture comes first and the peer id last, because the item can only be stored once
  // the settings are initialised. If the assertion fails, gtest skips the test body but still runs
  // TearDown.
  void SetUp() override {
    RuntimeTest::SetUp();
    ASSERT_EQ(0, settings_initialize());
    settings_set_str_item("system.peerid", kPeerId);
  }
  // Undoes SetUp in reverse, so the settings are gone before the runtime beneath them.
  void TearDown() override {
    settings_uninitialize();
    RuntimeTest::TearDown();
  }
  hub_setting hub_{"hub.example", 3076};
};

// Takes ownership of a buffer that a builder allocated: copies it and frees it, so the caller must
// not touch the pointer again. The explicit length matters because packets are binary and may hold
// zero bytes.
std::string take(char* buffer, uint32_t len) {
  std::string s(buffer, len);
  kx_free(buffer);
  return s;
}

// Reads exactly 32 hex digits into 16 bytes, so the text must not be shorter. For example "eb"
// becomes 0xEB.
std::vector<uint8_t> key_from_hex(const char* hex) {
  std::vector<uint8_t> k;
  for (size_t i = 0; i < 32; i += 2) k.push_back(uint8_t(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  return k;
}

// Builds an unencrypted packet: version, sequence number and body length as three 4-byte values in
// host byte order, then letters as the body. The 16 spare bytes at the end are room for
// aes_encrypt to pad in place, since it adds up to a whole block. A body of 60 gives a string of
// 88 bytes.
std::string packet(uint32_t version, uint32_t seq, uint32_t body_len) {
  std::string p(12 + body_len + 16, '\0');
  std::memcpy(&p[0], &version, 4);
  std::memcpy(&p[4], &seq, 4);
  std::memcpy(&p[8], &body_len, 4);
  for (uint32_t i = 0; i < body_len; ++i) p[12 + i] = char('a' + i % 26);
  return p;
}

// Copies rather than casts, so the offset need not be aligned. The caller must make sure that four
// bytes exist from there on.
uint32_t u32_at(const std::string& s, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

// Checks aes_encrypt twice over: first by deciphering its output with the raw block cipher and a
// key written out in the table, then by a round trip through aes_decrypt. The first check is what
// catches a mistake that both functions share and that would cancel out in the round trip.
TEST_F(HubCmd, PaddingAndKeysFollowTheHeader) {
  // Keys: MD5 of the first 8 bytes (worked out independently).
  struct Case {
    // The packet length is 12 + body + pad: 12 + 60 + 4 = 76. A body of 64 already fills its
    // blocks and still gains 16, giving 92, so there is always a padding count to read. The first
    // two rows share a key because version and seq match; the body length plays no part in it.
    uint32_t version, seq, body;
    const char* key;
    uint32_t packet_len;
    uint8_t pad;
  } cases[] = {
      {54, 0, 60, "eb2881f1d419102085991c54baaf5479", 76, 4},
      {54, 0, 64, "eb2881f1d419102085991c54baaf5479", 92, 16},
      {65, 0, 126, "28c2b5a762bada66a4657fd30272e81e", 140, 2},
      {54, 1, 115, "866630b2cae2325015354475386aafc5", 140, 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::string p = packet(c.version, c.seq, c.body);
    // Kept aside because the encryption overwrites p.
    const std::string plain = p.substr(0, 12 + c.body);
    // Goes in as header plus body and comes back as the padded packet length: 72 in, 76 out for
    // the first row.
    uint32_t len = 12 + c.body;
    ASSERT_EQ(0, aes_encrypt(&p[0], &len));
    EXPECT_EQ(c.packet_len, len);
    EXPECT_EQ(c.packet_len - 12, u32_at(p, 8));  // length rewritten
    aes_ctx ctx;
    const std::vector<uint8_t> key = key_from_hex(c.key);
    ASSERT_EQ(0, aes_init(&ctx, 16, key.data()));
    std::string clear = p.substr(0, len);
    // Starts at 12 because the header stays in clear, and deciphers each block on its own, with no
    // chaining between blocks. For a length of 76 the blocks begin at 12, 28, 44 and 60.
    for (uint32_t at = 12; at < len; at += 16) {
      auto* b = reinterpret_cast<uint8_t*>(&clear[at]);
      aes_invcipher(&ctx, b, b);
    }
    EXPECT_EQ(plain.substr(12), clear.substr(12, c.body));
    // Every padding byte holds the padding count, so a body of 60 ends in four bytes of value 4.
    EXPECT_EQ(std::string(c.pad, char(c.pad)), clear.substr(12 + c.body));
    // The round trip must give back the length without padding, 72 for the first row, and the
    // original body.
    uint32_t back = len;
    ASSERT_EQ(0, aes_decrypt(&p[0], &back));
    EXPECT_EQ(12 + c.body, back);
    EXPECT_EQ(plain.substr(12), p.substr(12, c.body));
  }
}

// An encrypted packet is 12 bytes plus whole blocks, so its length mod 16 is 12, as with 76. Any
// other remainder means plain text, which must come back with its bytes and length untouched.
TEST_F(HubCmd, DecryptTakesUnalignedAnswersAsPlainAndChecksTheLastByte) {
  std::string plain(30, 'x');
  uint32_t len = 30;  // 30 mod 16 is 14
  EXPECT_EQ(0, aes_decrypt(&plain[0], &len));
  EXPECT_EQ(30u, len);
  EXPECT_EQ(std::string(30, 'x'), plain);

  // Valid padding counts run from 1 to 16, so these are the values just outside the range and the
  // largest byte.
  for (uint8_t last : {uint8_t(0), uint8_t(17), uint8_t(255)}) {
    // Encrypt a block whose last byte is not a padding count.
    std::string p = packet(54, 9, 16);
    p[12 + 15] = char(last);
    uint32_t n = 28;
    std::string enc = p;
    // The 28 bytes grow to 44, exactly the size that packet() reserved. Cutting back to 28 drops
    // the real padding, so the chosen byte ends the last block and is read as the count.
    ASSERT_EQ(0, aes_encrypt(&enc[0], &n));  // pads a whole block of 16
    enc.resize(28);                          // keep only the first block
    uint32_t m = 28;
    EXPECT_EQ(RES_QUERY_ERR_MALFORMED, aes_decrypt(&enc[0], &m)) << int(last);
  }
  // Twelve bytes pass the mod 16 test for an encrypted packet but leave no block to hold a padding
  // count, so the answer is malformed rather than empty.
  std::string header_only(12, '\0');
  uint32_t twelve = 12;
  EXPECT_EQ(RES_QUERY_ERR_MALFORMED, aes_decrypt(&header_only[0], &twelve));
}

// A built request: its HTTP head checked against the format, its packet
// decoded by the stand-in.
Fields check_request(const std::string& request, const hub_setting& hub, uint32_t packet_len) {
  // The head runs up to and including the blank line, hence the 4 added; all that follows must be
  // the packet.
  const size_t end = request.find("\r\n\r\n");
  EXPECT_NE(std::string::npos, end);
  const std::string head = request.substr(0, end + 4);
  char want[512];
  std::snprintf(want, sizeof want,
                "POST http://%s:%u/ HTTP/1.1\r\nHost: %s:%u\r\nContent-Length: %u\r\nContent-Type: "
                "application/octet-stream\r\nConnection: Close\r\nUser-Agent: Mozilla/4.0\r\nAccept: */*\r\n\r\n",
                hub._host, hub._port, hub._host, hub._port, packet_len);
  EXPECT_EQ(std::string(want), head);
  EXPECT_EQ(packet_len, request.size() - head.size());
  Fields f = hubtest::decode_request(request);
  EXPECT_EQ("", f["error"]);
  EXPECT_EQ("0", f["left_over"]);
  // The length field counts the padded body without the header: 128 for a packet of 140.
  EXPECT_EQ(std::to_string(packet_len - 12), f["length"]);
  EXPECT_EQ("02839354", f["partner_id"]);
  EXPECT_EQ("0x10000000", f["product_flag"]);
  EXPECT_EQ(kPeerId, f["peerid"]);
  return f;
}

TEST_F(HubCmd, ShubQueriesDecodeFieldByField) {
  const std::string url = "http://origin.example/video/file.mp4";
  const std::string ref = "http://origin.example/";
  // The URL counts twice because it is sent both as the query key and as the origin URL. With 36
  // and 22 characters the body is 60 + 72 + 16 + 22 + 8 = 178, which pads to 192 and makes a
  // packet of 204.
  const uint32_t by_url_body = 60 + 2 * uint32_t(url.size()) + 16 + uint32_t(ref.size()) + 8;
  struct Case {
    uint8_t type;
    uint32_t packet_len;
  } cases[] = {{0, 12 + by_url_body + (16 - by_url_body % 16)}, {1, 172}, {5, 172}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.type));
    // Zeroing the struct leaves _cid null for type 0, and the decoded cid is then expected to be
    // empty.
    query_server_res_cmd cmd{};
    cmd._query_type = c.type;
    if (c.type == 0) {
      cmd._url_or_gcid = url.c_str();
      cmd._url_or_gcid_len = uint32_t(url.size());
      cmd._origin_url = url.c_str();
      cmd._origin_url_len = uint32_t(url.size());
      cmd._refer_url = ref.c_str();
      cmd._refer_url_len = uint32_t(ref.size());
    } else {
      cmd._cid = kCid;
      cmd._url_or_gcid = c.type == 5 ? reinterpret_cast<const char*>(kGcid) : HUB_PLACEHOLDER_URL;
      cmd._url_or_gcid_len = c.type == 5 ? 20 : 16;
      cmd._origin_url = cmd._refer_url = HUB_PLACEHOLDER_URL;
      cmd._origin_url_len = cmd._refer_url_len = 16;
    }
    // Larger than 32 bits can hold, so a truncated size would show.
    cmd._file_size = 123456789012ull;
    cmd._wanted = 20;
    cmd._bonus = 7;
    cmd._local_ip = htonl(0x7F000001);
    cmd._capability = 0x6B;
    cmd._query_seq = 3;
    // Peeks at the number the next build will use without consuming it; only a successful build
    // moves the counter on.
    const uint32_t seq = hub_cmd_next_seq(HUB_SHUB);
    char* buffer = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(0, build_query_server_res_cmd(hub_, &buffer, &len, &cmd));
    Fields f = check_request(take(buffer, len), hub_, c.packet_len);
    EXPECT_EQ("54", f["version"]);
    EXPECT_EQ(std::to_string(seq), f["seq"]);
    EXPECT_EQ(seq + 1, hub_cmd_next_seq(HUB_SHUB));
    EXPECT_EQ("2001", f["cmd"]);
    EXPECT_EQ(std::to_string(c.type), f["query_type"]);
    EXPECT_EQ(c.type == 0 ? url : c.type == 5 ? hubtest::hex_of(kGcid, 20) : HUB_PLACEHOLDER_URL,
              f["url_or_gcid"]);
    EXPECT_EQ(c.type == 0 ? "" : hubtest::hex_of(kCid, 20), f["cid"]);
    EXPECT_EQ("123456789012", f["file_size"]);
    EXPECT_EQ(c.type == 0 ? url : HUB_PLACEHOLDER_URL, f["origin_url"]);
    EXPECT_EQ(c.type == 0 ? ref : HUB_PLACEHOLDER_URL, f["refer_url"]);
    EXPECT_EQ("20", f["wanted"]);
    EXPECT_EQ("7", f["bonus"]);
    EXPECT_EQ("127.0.0.1", f["local_ip"]);
    EXPECT_EQ("107", f["capability"]);
    EXPECT_EQ("3", f["query_seq"]);
    EXPECT_EQ("0", f["reserved0"]);
  }
}

TEST_F(HubCmd, PhubAndTrackerQueriesDecodeFieldByField) {
  // Both counters are read before either build. The tracker request must still carry the number
  // read here, which shows that building the peer query in between did not advance it.
  const uint32_t phub_seq = hub_cmd_next_seq(HUB_PHUB);
  const uint32_t tracker_seq = hub_cmd_next_seq(HUB_TRACKER);
  query_peer_res_cmd peer{};
  peer._cid = kCid;
  peer._gcid = kGcid;
  peer._file_size = 5000000;
  peer._capability = 0x6A;
  peer._local_ip = htonl(0x0A000001);
  peer._bonus = 20;
  peer._reserved = 4;
  char* buffer = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(0, build_query_peer_res_cmd(hub_, &buffer, &len, &peer));
  // A body of 126 plus 2 bytes of padding and the header makes 140. The tracker request below
  // reaches the same size with a body of 115 and padding of 13.
  Fields f = check_request(take(buffer, len), hub_, 140);
  EXPECT_EQ("65", f["version"]);
  EXPECT_EQ(std::to_string(phub_seq), f["seq"]);
  EXPECT_EQ("2", f["padding"]);
  EXPECT_EQ("59", f["cmd"]);
  EXPECT_EQ(hubtest::hex_of(kCid, 20), f["cid"]);
  EXPECT_EQ(hubtest::hex_of(kGcid, 20), f["gcid"]);
  EXPECT_EQ("5000000", f["file_size"]);
  EXPECT_EQ("106", f["capability"]);
  EXPECT_EQ("10.0.0.1", f["local_ip"]);
  EXPECT_EQ("20", f["bonus"]);
  EXPECT_EQ("4", f["reserved1"]);
  // Not set through the command struct: the builder supplies it, separately from the capability of
  // 106 given above.
  EXPECT_EQ("105", f["p2p_capability"]);
  EXPECT_EQ("1", f["reserved6"]);

  query_tracker_res_cmd tracker{};
  tracker._last_value = 77;
  tracker._gcid = kGcid;
  tracker._file_size = 5000000;
  tracker._local_ip = htonl(0x0A000001);
  tracker._tcp_port = 1080;
  tracker._wanted = 20;
  tracker._capability = 0x6A;
  tracker._udp_port = 3027;
  ASSERT_EQ(0, build_query_tracker_res_cmd(hub_, &buffer, &len, &tracker));
  f = check_request(take(buffer, len), hub_, 140);
  EXPECT_EQ("65", f["version"]);
  EXPECT_EQ(std::to_string(tracker_seq), f["seq"]);
  EXPECT_EQ("13", f["padding"]);
  EXPECT_EQ("22", f["cmd"]);
  EXPECT_EQ("77", f["last_value"]);
  EXPECT_EQ("1", f["reserved0"]);
  EXPECT_EQ(hubtest::hex_of(kGcid, 20), f["gcid"]);
  EXPECT_EQ("1080", f["tcp_port"]);
  EXPECT_EQ("3027", f["udp_port"]);
  EXPECT_EQ("20", f["wanted"]);
  EXPECT_EQ("105", f["p2p_capability"]);
  // Each kind counts on its own.
  EXPECT_EQ(phub_seq + 1, hub_cmd_next_seq(HUB_PHUB));
  EXPECT_EQ(tracker_seq + 1, hub_cmd_next_seq(HUB_TRACKER));
}

// A URL of 512 characters must make the builder return -1. The sequence number must stay the same
// afterwards, so a refused request leaves no gap.
TEST_F(HubCmd, OverLongTextsAreRefused) {
  const std::string url(512, 'u');
  query_server_res_cmd cmd{};
  cmd._url_or_gcid = cmd._origin_url = url.c_str();
  cmd._url_or_gcid_len = cmd._origin_url_len = 512;
  cmd._refer_url = "";
  char* buffer = nullptr;
  uint32_t len = 0;
  const uint32_t seq = hub_cmd_next_seq(HUB_SHUB);
  EXPECT_EQ(-1, build_query_server_res_cmd(hub_, &buffer, &len, &cmd));
  EXPECT_EQ(seq, hub_cmd_next_seq(HUB_SHUB));
}

TEST_F(HubCmd, CdnManagerRequestIsPlainText) {
  query_cdn_manager_cmd cmd{kGcid, 1000};
  char* buffer = nullptr;
  uint32_t len = 0;
  // Preset to an arbitrary value so that the later comparison shows the builder wrote the sequence
  // number out. The number is handed back this way because the request text does not contain it.
  uint32_t seq = 99;
  const uint32_t before = hub_cmd_next_seq(HUB_CDN_MANAGER);
  const hub_setting cdn{"cdnmgr.example", 80};
  ASSERT_EQ(0, build_query_cdn_manager_info_cmd(cdn, &buffer, &len, &cmd, &seq));
  EXPECT_EQ(
      "GET /getCdnresource_common?ver=2000&gcid=A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2FF HTTP/1.1\r\n"
      "Host: cdnmgr.example:80\r\nUser-Agent: Mozilla/4.0\r\nConnection: Keep-Alive\r\nAccept: */*\r\n\r\n",
      take(buffer, len));
  EXPECT_EQ(before, seq);
  EXPECT_EQ(before + 1, hub_cmd_next_seq(HUB_CDN_MANAGER));
}

// Our side of a stand-in answer: decrypted packet.
std::string decrypted(const std::string& response, int* rc) {
  // Drops the HTTP head, decrypts in place and cuts the string to the length that aes_decrypt
  // reports, which removes the padding. Callers must check rc before parsing the result.
  std::string p = hubtest::packet_of(response);
  uint32_t len = uint32_t(p.size());
  *rc = aes_decrypt(p.data(), &len);
  p.resize(len);
  return p;
}

// Encodes five answers in one call and reads them back by position, so the order of the JSON
// entries and the indexes below must stay in step. The temporary directory has to outlive the
// encoding, since the first entry names a file in it.
TEST_F(HubCmd, ParsersReadTheStandInsAnswers) {
  kxtest::TempDir dir;
  // 300000 bytes: two blocks of 256 KiB.
  std::string data(300000, '\0');
  // The i / 251 term shifts the pattern as it goes; i * 7 alone would repeat every 256 bytes.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + i / 251);
  ASSERT_TRUE(kxtest::write_file(dir.file("movie.mp4"), data));
  const std::string gcid = hubtest::hex_of(kGcid, 20);
  const std::vector<std::string> answers = hubtest::encode_answers(
      R"([{"kind":"shub","seq":4,"file":")" + dir.file("movie.mp4") +
      R"(","level":3,"control":9,"servers":[{"url":"http://mirror.example/a.mp4","ref":"http://r/","type":2},
            {"url":"http://x\u0000y","type":1},{"url":"ftp://mirror2.example/a.mp4","type":5}]},
         {"kind":"shub","seq":5,"result":0,"error_kind":1,"error_extra":8},
         {"kind":"phub","seq":6,"cid":")" + hubtest::hex_of(kCid, 20) + R"(","size":300000,"gcid":")" + gcid +
      R"(","peers":[{"peerid":"PEER0000000A003V","ip":"10.1.2.3","tcp":1080,"short":true,"cap":65},
            {"peerid":"PEER0000000B003V","ip":"10.1.2.4","tcp":1081,"udp":3027,"level":2,"cap":106,"skip":5},
            {"peerid":"PEER0000000C003V","tcp":1082,"udp":3028,"cap":1,"pad":7}]},
         {"kind":"tracker","seq":7,"value":4242,"peers":[{"peerid":"PEER0000000D003V","ip":"10.9.8.7","tcp":80,
            "udp":81,"level":4,"cap":106}]},
         {"kind":"phub","seq":8,"result":1}])");
  ASSERT_EQ(5u, answers.size());
  int rc = -1;

  std::string p = decrypted(answers[0], &rc);
  ASSERT_EQ(0, rc);
  server_res_resp_cmd shub;
  ASSERT_EQ(0, extract_server_res_resp_cmd(p.data(), uint32_t(p.size()), &shub));
  EXPECT_EQ(4u, shub._header._seq);
  EXPECT_EQ(CMD_QUERY_SERVER_RES_RESP, shub._cmd_type);
  EXPECT_EQ(1, shub._result);
  EXPECT_EQ(300000u, shub._file_size);
  EXPECT_EQ(20u, shub._cid_len);
  EXPECT_EQ(20u, shub._gcid_len);
  EXPECT_EQ(262144u, shub._block_size);
  // Two block ids of 20 bytes: 300000 bytes fill one block of 262144 and part of a second.
  EXPECT_EQ(40u, shub._bcid_len);
  EXPECT_EQ(3u, shub._gcid_level);
  EXPECT_STREQ("mp4", shub._suffix);
  EXPECT_EQ(9, shub._control_flag);
  // The URL with a zero inside is skipped.
  ASSERT_EQ(2u, shub._res.size());
  EXPECT_EQ("http://mirror.example/a.mp4", std::string(shub._res[0]._url, shub._res[0]._url_len));
  EXPECT_EQ("http://r/", std::string(shub._res[0]._ref, shub._res[0]._ref_len));
  EXPECT_EQ(2, shub._res[0]._res_type);
  // This is the third server sent, moved up to index 1 because the second was dropped.
  EXPECT_EQ(5, shub._res[1]._res_type);

  p = decrypted(answers[1], &rc);
  ASSERT_EQ(0, rc);
  // The parser returns 0 because the packet is well formed; the hub's own verdict is in _result.
  // The struct is reused, so the 1 from the first answer must be overwritten.
  ASSERT_EQ(0, extract_server_res_resp_cmd(p.data(), uint32_t(p.size()), &shub));
  EXPECT_EQ(0, shub._result);

  p = decrypted(answers[2], &rc);
  ASSERT_EQ(0, rc);
  peer_res_resp_cmd phub;
  ASSERT_EQ(0, extract_peer_res_resp_cmd(p.data(), uint32_t(p.size()), &phub));
  EXPECT_EQ(6u, phub._header._seq);
  EXPECT_EQ(0, std::memcmp(kGcid, phub._gcid, 20));
  EXPECT_EQ(300000u, phub._file_size);
  ASSERT_EQ(3u, phub._peers.size());
  EXPECT_STREQ("PEER0000000A003V", phub._peers[0]._peerid);
  EXPECT_EQ(65, phub._peers[0]._capability);
  EXPECT_EQ(1080, phub._peers[0]._tcp_port);
  // The first peer was sent without a UDP port, which must read as 0.
  EXPECT_EQ(0, phub._peers[0]._udp_port);
  EXPECT_EQ(htonl(0x0A010203), phub._peers[0]._ip);
  EXPECT_EQ(106, phub._peers[1]._capability);  // after 5 skipped bytes
  EXPECT_EQ(3027, phub._peers[1]._udp_port);
  EXPECT_EQ(2, phub._peers[1]._level);
  EXPECT_EQ(3028, phub._peers[2]._udp_port);  // record longer than its fields: the rest skipped
  EXPECT_EQ(1, phub._peers[2]._capability);

  p = decrypted(answers[3], &rc);
  ASSERT_EQ(0, rc);
  tracker_res_resp_cmd tracker;
  ASSERT_EQ(0, extract_tracker_res_resp_cmd(p.data(), uint32_t(p.size()), &tracker));
  EXPECT_EQ(4242u, tracker._last_value);
  ASSERT_EQ(1u, tracker._peers.size());
  EXPECT_STREQ("PEER0000000D003V", tracker._peers[0]._peerid);
  EXPECT_EQ(81, tracker._peers[0]._udp_port);
  EXPECT_EQ(4, tracker._peers[0]._level);

  p = decrypted(answers[4], &rc);
  ASSERT_EQ(0, rc);
  ASSERT_EQ(0, extract_peer_res_resp_cmd(p.data(), uint32_t(p.size()), &phub));
  EXPECT_EQ(1, phub._result);
}

// Runs one sound answer and a series of damaged ones through decryption and the server parser. The
// sound, plain and wrong-version rows must pass, which shows that the failures come from the
// damage and not from the common base.
TEST_F(HubCmd, MalformedAndFaultyAnswersFail) {
  const std::string gcid = hubtest::hex_of(kGcid, 20);
  const std::string cid = hubtest::hex_of(kCid, 20);
  const std::string two_blocks(80, 'b');  // 40 bytes as hex
  // Left without braces so that a case can append its own keys. Where a key is repeated, as with
  // block_size, the case relies on the later value winning.
  const std::string ok_shub = R"("kind":"shub","size":300000,"cid":")" + cid + R"(","gcid":")" + gcid +
                              R"(","block_size":262144,"bcid":")" + two_blocks + "\"";
  // Some rows rest on arithmetic. 120 hex digits are 60 bytes, three block ids where 300000 bytes
  // need two. 70368744177664 / 16384 is 2^32, a block count that would wrap to 0 in 32 bits.
  // Dropping two hex digits from the cid leaves 19 bytes.
  struct Case {
    const char* name;
    std::string entry;
    int decrypt_rc;
    // Not looked at when decrypt_rc is nonzero, because the loop stops before parsing.
    int parse_rc;
  } cases[] = {
      {"sound", "{" + ok_shub + "}", 0, 0},
      {"result 0 and an extra byte", R"({"kind":"shub","result":0,"fault":"result0_extra"})", 0, 8193},
      {"block size 0", "{" + ok_shub + R"(,"block_size":0})", 0, 8193},
      {"block size not whole units", "{" + ok_shub + R"(,"block_size":262000})", 0, 8193},
      {"block ids of the wrong count", "{" + ok_shub + R"(,"bcid":")" + std::string(120, 'c') + "\"}", 0, 8193},
      {"size of 2^32 units", "{" + ok_shub + R"(,"size":70368744177664,"block_size":16384})", 0, 8193},
      {"cid of 19 bytes", "{" + ok_shub + R"(,"cid":")" + cid.substr(2) + "\"}", 0, 8193},
      {"suffix of 16", "{" + ok_shub + R"(,"suffix":"abcdefghijklmnop"})", 0, 8193},
      {"URL of 512", "{" + ok_shub + R"(,"servers":[{"url":")" + std::string(512, 'u') + "\"}]}", 0, 8193},
      {"record shorter than its fields", "{" + ok_shub + R"(,"servers":[{"url":"http://a/","len":20}]})", 0,
       8193},
      {"record past the end", "{" + ok_shub + R"(,"servers":[{"url":"http://a/","len":100000}]})", 0, 8193},
      {"bad padding", "{" + ok_shub + R"(,"fault":"bad_padding"})", 8193, 0},
      {"plain", "{" + ok_shub + R"(,"fault":"plain"})", 0, 0},
      {"wrong version is still read", "{" + ok_shub + R"(,"fault":"wrong_version"})", 0, 0},
  };
  std::string json = "[";
  for (const Case& c : cases) json += (json.size() > 1 ? "," : "") + c.entry;
  const std::vector<std::string> answers = hubtest::encode_answers(json + "]");
  // Answers are matched to cases by index, so the counts must agree before the loop.
  ASSERT_EQ(std::size(cases), answers.size());
  for (size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    int rc = -1;
    const std::string p = decrypted(answers[i], &rc);
    EXPECT_EQ(cases[i].decrypt_rc, rc);
    if (rc != 0) continue;
    server_res_resp_cmd shub;
    EXPECT_EQ(cases[i].parse_rc, extract_server_res_resp_cmd(p.data(), uint32_t(p.size()), &shub));
  }
}

// Does the same for the peer and tracker parsers. A case passes if either decryption or parsing
// refuses the answer, but one that decrypts must give the parser code in its row.
TEST_F(HubCmd, MalformedPeerAnswersFail) {
  const std::string gcid = hubtest::hex_of(kGcid, 20);
  const std::string head = R"("kind":"phub","size":9,"gcid":")" + gcid + "\"";
  struct Case {
    const char* name;
    std::string entry;
    // Chooses which of the two parsers reads the answer.
    bool tracker;
    int rc;
  } cases[] = {
      {"gcid length 0", "{" + head + R"(,"fault":"gcid_len_0"})", false, 8193},
      {"peer id of 15", "{" + head + R"(,"peers":[{"peerid":"SHORTPEERID003V"}]})", false, 8193},
      {"record length past the end", "{" + head + R"(,"peers":[{"len":5000}]})", false, 8193},
      {"record shorter than its fields", "{" + head + R"(,"peers":[{"len":33}]})", false, 8193},
      {"tracker peer id of 17", R"({"kind":"tracker","peers":[{"peerid":"PEERID0000000003VX"}]})", true, 8193},
      {"altered ciphertext", "{" + head + R"(,"fault":"altered"})", false, 8193},
  };
  std::string json = "[";
  for (const Case& c : cases) json += (json.size() > 1 ? "," : "") + c.entry;
  const std::vector<std::string> answers = hubtest::encode_answers(json + "]");
  ASSERT_EQ(std::size(cases), answers.size());
  for (size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    int rc = -1;
    const std::string p = decrypted(answers[i], &rc);
    if (rc != 0) continue;  // a scrambled last block may fail here already
    if (cases[i].tracker) {
      tracker_res_resp_cmd t;
      EXPECT_EQ(cases[i].rc, extract_tracker_res_resp_cmd(p.data(), uint32_t(p.size()), &t));
    } else {
      peer_res_resp_cmd ph;
      EXPECT_EQ(cases[i].rc, extract_peer_res_resp_cmd(p.data(), uint32_t(p.size()), &ph));
    }
  }
  // A tracker count beyond the packet.
  std::string t = hubtest::packet_of(hubtest::encode_answers(R"([{"kind":"tracker","fault":"plain"}])")[0]);
  // About 268 million records, far more than the packet could hold, so the parser must check the
  // count against the bytes left. The answer is requested in plain form so that the count can be
  // patched directly and parsed without decrypting.
  const uint32_t huge = 0x10000000;
  std::memcpy(&t[14], &huge, 4);
  tracker_res_resp_cmd tr;
  EXPECT_EQ(8193, extract_tracker_res_resp_cmd(t.data(), uint32_t(t.size()), &tr));
}

TEST_F(HubCmd, AnswerIdTellsTheEnrollAnswerApart) {
  // A server answer whose command id has been altered, so the id must be what marks it as the
  // enroll answer.
  const std::vector<std::string> answers =
      hubtest::encode_answers(R"([{"kind":"shub","result":0,"fault":"id_1006"}])");
  int rc = -1;
  const std::string p = decrypted(answers.at(0), &rc);
  ASSERT_EQ(0, rc);
  enrollsp1_resp_cmd enroll;
  ASSERT_EQ(0, extract_enrollsp1_resp_cmd(p.data(), uint32_t(p.size()), &enroll));
  EXPECT_EQ(CMD_ENROLLSP1_RESP, enroll._cmd_type);
}

TEST_F(HubCmd, CdnManagerReplyNodes) {
  // The parser returns 1 once it has seen the closing script tag and 0 while it needs more text.
  // The entry after the closing tag must be ignored, which leaves two nodes. Inside the raw string
  // \r\n is literal backslash text, not line breaks.
  std::vector<cdn_node> nodes;
  EXPECT_EQ(1, extract_cdn_manager_nodes(
                   R"(HTTP/1.1 200 OK\r\n\r\n<script>var l=[{ip:"1.2.3.4",port:8080},{ip:"5.6.7.8",port:80}];</script>)"
                   R"({ip:"9.9.9.9",port:1})",
                   &nodes));
  ASSERT_EQ(2u, nodes.size());
  EXPECT_STREQ("1.2.3.4", nodes[0]._ip);
  EXPECT_EQ(8080, nodes[0]._port);
  EXPECT_STREQ("5.6.7.8", nodes[1]._ip);
  EXPECT_EQ(80, nodes[1]._port);
  // Without the closing tag: more is needed.
  EXPECT_EQ(0, extract_cdn_manager_nodes(R"(<script>{ip:"1.2.3.4",port:80})", &nodes));
  // Entries that are not an address and a port are passed over.
  EXPECT_EQ(1, extract_cdn_manager_nodes(
                   (R"(<script>{ip:")" + std::string(129, '1') + R"(",port:80}{ip:"1.1.1.1",port:99999}{ip:"2.2.2.2",port:8x}{ip:"3.3.3.3",port:7}</script>)").c_str(),
                   &nodes));
  // Three entries are dropped: an address of 129 digits, a port above 65535 and a port with a
  // letter in it. A size of 1 also shows that the nodes found by the first call are not kept.
  ASSERT_EQ(1u, nodes.size());
  EXPECT_STREQ("3.3.3.3", nodes[0]._ip);
}

}  // namespace
