// Both peer formats against the independent Python codec of
// testing/servers/peer_codec.py: built there and parsed here, built here and
// decoded there.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/p2p_data_pipe/p2p_cmd.h"
#include "engine/p2p_transfer_layer/ptl_cmd.h"
#include "engine/p2p_transfer_layer/ptl_device.h"
#include "runtime/common/mempool.h"
#include "testing/support/command.h"
#include "testing/support/runtime_fixture.h"
#include "testing/support/servers.h"

namespace {

// Runs each wire format through two implementations, so that an error the C++ builders and parsers
// share cannot hide. In one direction py_encode turns a command name and JSON into bytes, which an
// extract function must read back with the same values. In the other a build function fills a
// buffer, py_decode hands it to the codec as hex, and the test searches the printed text for a
// field. Each call starts a Python process and keeps nothing between calls; the C++ buffers must
// be released by the test after decoding.
const std::string kPid = "0123456789AB003V";

std::string codec() { return "/usr/bin/python3 " + kxtest::servers_dir() + "/peer_codec.py"; }

// The JSON goes to the shell between single quotes, so it must not contain one itself. A failed
// run is recorded with EXPECT, as ASSERT cannot be used in a function that returns a value; the
// caller still gets whatever bytes were printed.
std::vector<char> py_encode(const std::string& name, const std::string& json) {
  int status = 0;
  std::string hex = kxtest::run_command(codec() + " encode " + name + " '" + json + "'", &status);
  EXPECT_EQ(0, status) << name;
  std::vector<char> out;
  // Two hex digits make one byte, and the newline ends the dump. Writing the bound as i + 1 < size
  // keeps empty output from wrapping the unsigned size and drops an odd last digit.
  for (size_t i = 0; i + 1 < hex.size() && hex[i] != '\n'; i += 2)
    out.push_back(char(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The exit status is not looked at here: a codec that fails shows up as a search string not found,
// which is why the callers print the output or compare with npos.
std::string py_decode(const std::string& family, const char* data, uint32_t len) {
  return kxtest::run_command(codec() + " decode " + family + " " +
                             kxtest::to_hex(reinterpret_cast<const unsigned char*>(data), len));
}

class PeerCodecCross : public kxtest::RuntimeTest {};

TEST_F(PeerCodecCross, PeerCommandsBuiltByTheCodecParseHere) {
  auto hs = py_encode("HANDSHAKE", R"({"gcid":"0102030405060708090a0b0c0d0e0f1011121314","file_size":20000,)"
                                   R"("peer_id":"0123456789AB003V","address":"192.168.1.9","extension":"abcd"})");
  handshake_cmd h{};
  ASSERT_EQ(0, extract_handshake_cmd(hs.data(), hs.size(), &h));
  EXPECT_EQ("192.168.1.9", std::string(h._addr));
  EXPECT_EQ(0, h._public_flag);
  // The extension is given as hex, so "abcd" is two bytes, not four.
  EXPECT_EQ(2u, h._ext_kept);
  EXPECT_EQ(kPid, std::string(h._peerid, 16));

  auto resp = py_encode("HANDSHAKE_RESP", R"({"peer_id":"0123456789AB003V","version":60})");
  handshake_resp_cmd r{};
  ASSERT_EQ(0, extract_handshake_resp_cmd(resp.data(), resp.size(), &r));
  EXPECT_EQ(105u, r._capability);

  auto ir = py_encode("INTERESTED_RESP", R"({"blocks":[[16384,3616,2,2],[0,16384,1,3]]})");
  interested_resp_cmd i{};
  ASSERT_EQ(0, extract_interested_resp_cmd(ir.data(), ir.size(), &i));
  ASSERT_EQ(2u, i._block_count);
  // The cursor and the remaining length are copied, since the block extractor takes both by
  // address; the parsed command keeps its own values.
  const char* cur = i._cursor;
  int32_t left = i._remaining;
  uint64_t start = 0, length = 0;
  ASSERT_EQ(0, extract_interested_resp_block(&cur, &left, &start, &length));
  kx_range run{};
  // The first listed block starts at 16384 and has 3616 bytes, which ends exactly at the file size
  // of 20000. It maps to index 1 and count 1: a short last block still counts as a whole range.
  interested_resp_block_to_range(start, length, 20000, &run);
  EXPECT_EQ(1u, run._index);
  EXPECT_EQ(1u, run._num);

  // The same payload is sent under several protocol versions, and each must give the same three
  // bytes: 616263 is hex for "abc". The string is built with an explicit length, as the payload is
  // not taken to be null-terminated.
  for (int version : {53, 54, 58, 62}) {
    auto rr = py_encode("REQUEST_RESP", R"({"start":16384,"data":"616263","version":)" + std::to_string(version) + "}");
    request_resp_cmd q{};
    ASSERT_EQ(0, extract_request_resp_cmd(rr.data(), rr.size(), &q)) << version;
    EXPECT_EQ(3u, q._data_len) << version;
    ASSERT_NE(nullptr, q._data);
    EXPECT_EQ("abc", std::string(q._data, 3));
  }
}

TEST_F(PeerCodecCross, PeerCommandsBuiltHereDecodeInTheCodec) {
  ptl_device tcp{};
  // The handshake and request builders are both given this device, so its type is set before the
  // first build.
  tcp._device_type = PTL_DEVICE_TCP;
  char* b = nullptr;
  uint32_t n = 0;
  handshake_cmd h{};
  h._connection_id = 0x80000007;
  h._fixed1 = h._fixed2 = 1;
  // Larger than 32 bits can hold, so a size truncated on either side would not print as the same
  // number.
  h._file_size = 123456789012ull;
  std::memcpy(h._peerid, kPid.data(), 16);
  h._addr_len = 8;
  std::memcpy(h._addr, "10.0.0.2", 8);
  h._tcp_port = 1080;
  h._product_id = P2P_PRODUCT_ID;
  h._capability = P2P_CAPABILITY;
  h._fixed3 = 4;
  ASSERT_EQ(0, build_handshake_cmd(&tcp, &h, &b, &n));
  std::string out = py_decode("peer", b, n);
  ptl_free_cmd_buffer(b);
  EXPECT_NE(std::string::npos, out.find(R"("address": "10.0.0.2")")) << out;
  EXPECT_NE(std::string::npos, out.find(R"("file_size": 123456789012)")) << out;

  request_cmd rq{};
  // Range 1 of a 20000-byte file starts at 16384 and is cut to 20000 - 16384 = 3616 bytes. The
  // search text below spans both keys, so it also relies on the order in which the codec prints
  // them.
  p2p_fill_request_cmd(&rq, 1, 20000);
  ASSERT_EQ(0, build_request_cmd(&tcp, &rq, &b, &n));
  out = py_decode("peer", b, n);
  ptl_free_cmd_buffer(b);
  EXPECT_NE(std::string::npos, out.find(R"("length": 3616, "start": 16384)")) << out;
}

TEST_F(PeerCodecCross, DatagramsBuiltByTheCodecParseHere) {
  auto peersn = py_encode("GET_PEERSN_RESP", R"({"sn_peer_id":"SNSNSNSNSNSN003V","sn_ip":"10.1.2.3",)"
                                             R"("sn_port":8000,"peer_id":"0123456789AB003V"})");
  ptl_get_peersn_resp_cmd p{};
  ASSERT_EQ(0, ptl_extract_get_peersn_resp_cmd(peersn.data(), peersn.size(), &p));
  EXPECT_EQ(8000, p._sn_port);
  EXPECT_EQ(kPid, std::string(p._peerid, 16));

  auto mysn = py_encode("GET_MYSN_RESP", R"({"sn_peer_id":"SNSNSNSNSNSN003V","sn_ip":"10.1.2.3","sn_port":8001})");
  ptl_get_mysn_resp_cmd m{};
  ASSERT_EQ(0, ptl_extract_get_mysn_resp_cmd(mysn.data(), mysn.size(), &m));
  EXPECT_EQ(8001, m._sn_port);

  // The four ports have different values, so a parser that is off by one field reads the wrong
  // number; the last one, 8, is checked because it depends on all before it.
  auto call = py_encode("ICALLSOMEONE_RESP", R"({"target":"0123456789AB003V","ip":"1.2.3.4","port":5,)"
                                             R"("virtual_port":6,"port2":7,"port3":8})");
  ptl_icallsomeone_resp_cmd c{};
  ASSERT_EQ(0, ptl_extract_icallsomeone_resp_cmd(call.data(), call.size(), &c));
  EXPECT_EQ(8, c._port3);

  auto you = py_encode("SOMEONECALLYOU", R"({"peer_id":"0123456789AB003V","ip":"1.2.3.4","port":5,)"
                                         R"("virtual_port":6,"extra":true})");
  ptl_someonecallyou_cmd y{};
  ASSERT_EQ(0, ptl_extract_someonecallyou_cmd(you.data(), you.size(), &y));
  EXPECT_EQ(6, y._virtual_port);

  auto broker = py_encode("BROKER2", R"({"seq":77,"ip":"1.2.3.4","tcp_port":1080})");
  ptl_broker2_cmd br{};
  ASSERT_EQ(0, ptl_extract_broker2_cmd(broker.data(), broker.size(), &br));
  EXPECT_EQ(77u, br._seq);

  auto ubroker = py_encode("UDP_BROKER", R"({"seq":78,"ip":"1.2.3.4","udp_port":3027,"peer_id":"0123456789AB003V"})");
  ptl_udp_broker_cmd ub{};
  ASSERT_EQ(0, ptl_extract_udp_broker_cmd(ubroker.data(), ubroker.size(), &ub));
  EXPECT_EQ(3027, ub._udp_port);

  // The sequence number, acknowledgement and window are 4, 5 and 6, so reading a neighbouring
  // field instead of the acknowledgement would be noticed.
  auto syn = py_encode("SYN", R"({"answer":1,"src_port":1,"dst_port":2,"hash":3,"isn":4,"ack":5,"window":6})");
  udt_syn_cmd s{};
  ASSERT_EQ(0, udt_extract_syn_cmd(syn.data(), syn.size(), &s));
  EXPECT_EQ(1u, s._answer);
  EXPECT_EQ(5u, s._ack);

  // Nine bits need two bitmap bytes, (9 + 7) / 8 = 2, and "ff80" supplies exactly two. Change the
  // bit count and the bitmap together.
  auto ack = py_encode("ADVANCED_ACK", R"({"src_port":1,"dst_port":2,"hash":3,"window":4,"next_send":5,"ack":6,)"
                                       R"("highest":7,"next_packet":8,"bits":9,"bitmap":"ff80"})");
  udt_advanced_ack_cmd a{};
  ASSERT_EQ(0, udt_extract_advanced_ack_cmd(ack.data(), ack.size(), &a));
  EXPECT_EQ(2u, a._bitmap_len);

  auto tlc = py_encode("TRANSFER_LAYER_CONTROL", R"({"seq":74565,"check":9})");
  ptl_transfer_layer_control_cmd t{};
  ASSERT_EQ(0, ptl_extract_transfer_layer_control_cmd(tlc.data(), tlc.size(), &t));
  EXPECT_EQ(74565u, t._seq);
  EXPECT_EQ(9u, t._check);
}

TEST_F(PeerCodecCross, DatagramsBuiltHereDecodeInTheCodec) {
  char* b = nullptr;
  uint32_t n = 0;
  // The build call is the argument, so it has filled b and n before the body reads them through
  // the references. Decoding comes before kx_free because it reads the buffer. After a failed
  // build nothing is decoded or freed, and the empty string makes the caller's search fail as
  // well.
  auto decoded = [&](int rc) {
    EXPECT_EQ(0, rc);
    std::string out = rc == 0 ? py_decode("ptl", b, n) : "";
    if (rc == 0) kx_free(b);
    return out;
  };
  EXPECT_NE(std::string::npos,
            decoded(ptl_build_icallsomeone_cmd(kPid.c_str(), "SNSNSNSNSNSN003V", 4660, &b, &n)).find(
                R"("target": "SNSNSNSNSNSN003V", "type": 3)"));
  // The address is an integer holding network byte order: on a little-endian host 0x0403020A lies
  // in memory as 0A 02 03 04, hence 10.2.3.4.
  EXPECT_NE(std::string::npos,
            decoded(ptl_build_udp_broker_req_cmd(9, 0x0403020A, 3027, "SNSNSNSNSNSN003V", kPid.c_str(), &b, &n))
                .find(R"("ip": "10.2.3.4")"));
  EXPECT_NE(std::string::npos,
            decoded(ptl_build_broker2_req_cmd(9, 0x0403020A, 1080, kPid.c_str(), &b, &n)).find(R"("tcp_port": 1080)"));
  EXPECT_NE(std::string::npos,
            decoded(ptl_build_get_mysn_cmd(kPid.c_str(), 1, "SNSNSNSNSNSN003V", &b, &n))
                .find(R"("lost_sn_peer_id": "SNSNSNSNSNSN003V")"));
  EXPECT_NE(std::string::npos, decoded(ptl_build_ping_sn_cmd(kPid.c_str(), &b, &n)).find(R"("type": 2)"));
  // The two port arguments, 0 and 77, differ, so a swap of source and destination would be seen.
  EXPECT_NE(std::string::npos,
            decoded(ptl_build_punch_hole_cmd(kPid.c_str(), 0, 77, &b, &n)).find(R"("dst_port": 77)"));
  EXPECT_NE(std::string::npos,
            decoded(ptl_build_transfer_layer_control_resp_cmd(1, &b, &n)).find(R"("result": 1)"));
}

}  // namespace
