// The peer pipe's command logic over a stand-in transfer layer: the peer's
// commands are fed in by hand, byte for byte as a peer of a given version
// sends them, and the commands the pipe sends are read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/connect_manager/connect_manager.h"
#include "engine/connect_manager/engine_hooks.h"
#include "engine/data_pipe/data_pipe.h"
#include "engine/p2p_data_pipe/p2p_cmd.h"
#include "engine/p2p_data_pipe/p2p_data_pipe.h"
#include "engine/p2p_data_pipe/p2p_socket_device.h"
#include "engine/p2p_transfer_layer/ptl_device.h"
#include "engine/p2p_transfer_layer/ptl_passive.h"
#include "engine/p2p_transfer_layer/tcp/tcp_device.h"
#include "engine/tests/fake_owner.h"
#include "engine/tests/p2p_fake_layer.h"
#include "runtime/common/range.h"
#include "runtime/common/settings.h"
#include "testing/support/runtime_fixture.h"

namespace p2p_pipe_test {

using enginetest::FakeOwner;
using enginetest::kUnit;
using p2ptest::FakeLayer;

// Drives a peer pipe through its device callbacks without a network. connect() fakes the
// transport's completion, feed() copies the peer's bytes into the read the pipe posted last,
// flush() confirms sends so that queued commands follow, and tl_ records what was sent. working()
// chains these into an unchoked pipe; after that give() assigns ranges, data_resp() answers
// requests, and finished units arrive in owner_.puts. Hooks, settings and the g_ variables are
// shared by the whole process, so SetUp and TearDown have to pair up, also where a test calls them
// itself for a fresh pipe.
constexpr char kPeer[] = "PEERA00000000001";
constexpr uint8_t kGcid[20] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA,
                               0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01, 0x02, 0x03, 0x04, 0x05};
constexpr uint64_t kSize = 20 * uint64_t(kUnit) + 100;  // 21 units, the last 100 bytes

// Globals because the hooks are plain function pointers made from lambdas without captures, which
// cannot reach the fixture.
int g_task_exists = 1;
connect_manager* g_cm = nullptr;
uint64_t g_dm_size = 0;

template <class T>
std::string le(T v) {
  // Copies the value as it lies in memory, which is little-endian only on a little-endian host.
  std::string s(sizeof v, '\0');
  std::memcpy(&s[0], &v, sizeof v);
  return s;
}
std::string u8(uint8_t v) { return std::string(1, char(v)); }

// The length field counts the type byte and the body: an empty body gives 1 and a command of 9
// bytes in total.
std::string cmd(uint32_t version, uint8_t type, const std::string& body = "") {
  return le(version) + le(uint32_t(body.size() + 1)) + u8(type) + body;
}

// HANDSHAKE_RESP with the fields a peer of this version writes.
std::string handshake_resp(uint32_t version, uint8_t result, const std::string& peerid = kPeer) {
  std::string b = u8(result);
  // A refusal ends after its result byte, so the fields below belong to an accepting answer only.
  if (result == 0) {
    b += le(uint32_t(16)) + peerid + le(uint32_t(339967));
    // Each gate adds what that version appended. At 62 the parts are 34 + 17 + 16 + 4 + 4 + 5 = 80
    // bytes, as many as the fixed vector in the command tests has.
    if (version >= 52) b += le(uint64_t(0)) + le(uint64_t(0)) + u8(1);
    if (version >= 55) b += std::string(16, '\0');
    if (version >= 58) b += le(uint32_t(105));
    if (version >= 59) b += le(uint32_t(4));
    if (version >= 60) b += u8(0) + le(uint32_t(0));
  }
  return cmd(version, HANDSHAKE_RESP, b);
}

// INTERESTED_RESP with 8-byte offsets and lengths.
std::string interested_resp(uint32_t version, const std::vector<std::pair<uint64_t, uint64_t>>& blocks) {
  std::string b = u8(0) + le(uint32_t(blocks.size()));
  for (const auto& [start, length] : blocks) b += u8(0x88) + le(start) + le(length);
  return cmd(version, INTERESTED_RESP, b);
}

std::string unit_bytes(uint32_t unit) {
  // The last unit is shorter: unit 20 starts at 20 * kUnit, which leaves 100 bytes of kSize.
  const uint64_t start = uint64_t(unit) * kUnit;
  std::string s(size_t(std::min<uint64_t>(kUnit, kSize - start)), '\0');
  // The pattern depends on the file offset and on the unit number, so data stored for the wrong
  // unit do not compare equal.
  for (size_t i = 0; i < s.size(); ++i) s[i] = char((start + i) * 7 + unit);
  return s;
}

engine_upcall_hooks pipe_hooks() {
  engine_upcall_hooks h{};
  h.tm_is_task_exist = [](const uint8_t*) { return g_task_exists; };
  h.tm_get_task_connect_manager = [](const uint8_t*, int32_t* index) {
    if (index) *index = -1;
    return g_cm;
  };
  h.dm_get_file_size = [](data_manager*) { return g_dm_size; };
  return h;
}

class P2pPipe : public kxtest::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    ASSERT_EQ(0, settings_initialize());
    ASSERT_EQ(0, init_range_module());
    // Both settings start at 0, meaning undecided with no cuts counted; the tunnel tests count
    // from there.
    settings_set_int_item(P2P_HTTP_ENCAP_STATE_SETTING, 0);
    settings_set_int_item(P2P_HTTP_ENCAP_TEST_COUNT_SETTING, 0);
    tl_ = FakeLayer{};
    tl_.runtime_buffers = true;
    p2ptest::g_tl = &tl_;
    // Installed before the first pipe is made, so that no call of the device reaches a real
    // transport.
    p2p_socket_device_set_hooks(&p2ptest::kFakeHooks);
    g_task_exists = 1;
    g_cm = nullptr;
    g_dm_size = 0;
    const engine_upcall_hooks hooks = pipe_hooks();
    set_engine_upcall_hooks(&hooks);
    owner_.file_size = kSize;
    // Some tests run TearDown and SetUp in the middle, and owner_ lives on through that, so its
    // records are cleared by hand.
    owner_.puts.clear();
    owner_.finish_calls = 0;
    base_ = make_pipe(0, kPeer);
  }
  void TearDown() override {
    // A test may have left a pending close configured. Closing would then only begin, and the
    // count checked below would not reach 0.
    tl_.close_rc = 0;
    for (data_pipe* p : pipes_) p2p_pipe_close(p);
    for (resource* r : resources_) p2p_resource_destroy(&r);
    pipes_.clear();
    resources_.clear();
    EXPECT_EQ(0u, p2p_pipe_count());
    set_engine_upcall_hooks(nullptr);
    p2p_socket_device_set_hooks(nullptr);
    p2ptest::g_tl = nullptr;
    uninit_range_module();
    settings_uninitialize();
    RuntimeTest::TearDown();
  }

  data_pipe* make_pipe(uint8_t capability, const char* peerid) {
    resource* res = nullptr;
    EXPECT_EQ(0, p2p_resource_create(&res, peerid, kGcid, kSize, capability, 0x0100007f, 80, 81, 1, 0));
    resources_.push_back(res);
    data_pipe* p = nullptr;
    EXPECT_EQ(0, p2p_pipe_create(nullptr, res, &p, nullptr));
    dp_set_pipe_interface(p, owner_.interface());
    // A TCP connection: command buffers without front room.
    as(p)->_device->_device_type = PTL_DEVICE_TCP;
    pipes_.push_back(p);
    return p;
  }
  // Valid only while data_pipe is the first part of p2p_data_pipe, so that both share one address.
  static p2p_data_pipe* as(data_pipe* p) { return reinterpret_cast<p2p_data_pipe*>(p); }
  // pipe(), handle() and state() follow base_, and so do feed() and flush(). A test that wants to
  // work on another pipe has to change base_ first.
  p2p_data_pipe* pipe() { return as(base_); }
  ptl_device* handle() { return pipe()->_device; }
  uint32_t state() const { return base_->_state; }

  // The pipe is CHOKED as soon as the transport is up: HANDSHAKE goes out at once and no answer is
  // awaited for that state.
  void connect(data_pipe* p) {
    ASSERT_EQ(0, p2p_pipe_open(p));
    EXPECT_EQ(PIPE_STATE_CONNECTING, p->_state);
    p2p_socket_device_connect_callback(0, as(p)->_device, 0);
    EXPECT_EQ(PIPE_STATE_CHOKED, p->_state);
    ASSERT_FALSE(tl_.sent.empty());
    EXPECT_EQ(HANDSHAKE, tl_.sent.back());
  }
  // Confirms every send, so queued commands go out.
  void flush() {
    // Only one send is in flight at a time and each confirmation lets the next queued command go.
    // The device is checked on every pass because a confirmation may end the pipe.
    while (pipe()->_socket_device && pipe()->_socket_device->_sending) {
      p2p_socket_device_send_callback(0, handle(), 0);
    }
  }
  // The peer's bytes, in the pieces the pipe reads them.
  void feed(const std::string& bytes) {
    size_t pos = 0;
    size_t seen = tl_.cmd_reads.size();
    // Stops at a failure, so bytes behind the faulty command are not offered to a dead pipe.
    while (pos < bytes.size() && state() != PIPE_STATE_FAILED) {
      ASSERT_FALSE(tl_.cmd_reads.empty());
      const FakeLayer::Read r = tl_.cmd_reads.back();
      // Gives at most what the read asked for; the callback then normally posts the next read,
      // first for a header and then for the body it announced.
      const uint32_t n = uint32_t(std::min<size_t>(r.n, bytes.size() - pos));
      ASSERT_LE(n, r.room);
      std::memcpy(r.at, bytes.data() + pos, n);
      pos += n;
      p2p_socket_device_recv_cmd_callback(0, handle(), n);
      // No new command read although bytes are left means that the pipe now waits for data, which
      // data_resp() delivers.
      if (pos < bytes.size() && tl_.cmd_reads.size() == seen) break;  // reading data, not a command
      seen = tl_.cmd_reads.size();
    }
  }
  // One REQUEST_RESP carrying data from start.
  void data_resp(uint32_t version, uint64_t start, const std::string& data) {
    std::string body = u8(0);
    if (version >= 54) body += le(start) + le(uint32_t(data.size()));
    const uint32_t trailer = version >= 58 ? P2P_REQUEST_RESP_TRAILER : 0;
    // For 100 bytes at version 62 the length is 1 + 13 + 100 + 25 = 139: type, then result with
    // offset and size, data and trailer.
    std::string head = le(version) + le(uint32_t(1 + body.size() + data.size() + trailer)) + u8(REQUEST_RESP) + body;
    const size_t reads = tl_.data_reads.size();
    feed(head);
    // The head has to lead to exactly one data read. This also holds for data the pipe is going to
    // drop, since they must be taken off the stream.
    ASSERT_EQ(reads + 1, tl_.data_reads.size());
    const FakeLayer::Read r = tl_.data_reads.back();
    ASSERT_EQ(data.size(), r.n);
    ASSERT_LE(r.n, r.room);
    std::memcpy(r.at, data.data(), data.size());
    p2p_socket_device_recv_data_callback(0, handle(), r.n);
    if (trailer && state() != PIPE_STATE_FAILED) {
      // The trailer comes with the next header's read; here alone.
      const FakeLayer::Read t = tl_.cmd_reads.back();
      // The pipe asks for the trailer and the next header in one read. Only the trailer is handed
      // over here, so the header is still awaited when feed() runs next.
      ASSERT_EQ(trailer + P2P_CMD_HEADER_LEN, t.n);
      std::memset(t.at, 0, trailer);
      p2p_socket_device_recv_cmd_callback(0, handle(), trailer);
    }
  }
  // Connected, handshaken, the whole file on offer and unchoked.
  void working(uint32_t version = 62) {
    // The order is the protocol's: handshake, its answer, the interest answer with the offer, then
    // UNCHOKE. Below version 58 the interest answer itself unchokes.
    connect(base_);
    feed(handshake_resp(version, 0));
    flush();
    feed(interested_resp(version, {{0, kSize}}));
    if (version >= 58) feed(cmd(version, UNCHOKE));
    flush();
    ASSERT_EQ(PIPE_STATE_WORKING, state());
  }
  void give(uint32_t index, uint32_t num, int force = 0) {
    // A range is a first unit and a count. The flush matters: without confirming sends, only the
    // first of the new requests would leave.
    const kx_range r{index, num};
    p2p_pipe_change_ranges(base_, &r, force);
    flush();
  }
  // Unit numbers in the order they were asked for. In a REQUEST the 8-byte start lies at byte 10,
  // behind the 9-byte header and one more byte, and the length at byte 18.
  std::vector<uint64_t> requested() const {
    std::vector<uint64_t> out;
    for (const std::string& c : tl_.sent_bytes) {
      if (uint8_t(c[8]) != REQUEST) continue;
      uint64_t start = 0;
      std::memcpy(&start, c.data() + 10, 8);
      out.push_back(start / kUnit);
    }
    return out;
  }
  size_t count_sent(uint8_t type) const { return size_t(std::count(tl_.sent.begin(), tl_.sent.end(), type)); }
  uint32_t outstanding() { return list_size(&pipe()->_request_list); }
  // The first range not yet requested; units already asked for are no longer in it.
  kx_range uncomplete_head() {
    kx_range r{};
    dp_get_uncomplete_ranges_head_range(base_, &r);
    return r;
  }

  FakeLayer tl_;
  FakeOwner owner_;
  data_pipe* base_ = nullptr;
  std::vector<data_pipe*> pipes_;
  std::vector<resource*> resources_;
};

TEST_F(P2pPipe, HandshakeCarriesTheResourceAndThisPeer) {
  // Set before connecting, because HANDSHAKE is built the moment the transport reports success.
  settings_set_str_item("system.peerid", "SELF000000000042");
  connect(base_);
  handshake_cmd hs;
  ASSERT_EQ(0, extract_handshake_cmd(tl_.sent_bytes.back().data(), uint32_t(tl_.sent_bytes.back().size()), &hs));
  EXPECT_EQ(0, std::memcmp(kGcid, hs._gcid, 20));
  EXPECT_EQ(kSize, hs._file_size);
  EXPECT_EQ("SELF000000000042", std::string(hs._peerid, 16));
  EXPECT_EQ(pipe()->_pipe_id, hs._connection_id);
  // The top bit of the connection id has to be set on a pipe that dials.
  EXPECT_NE(0u, hs._connection_id & 0x80000000u);
  EXPECT_EQ(105u, hs._capability);
  EXPECT_EQ(62u, hs._header._version);
}

TEST_F(P2pPipe, TwelveRequestsOutstandingThenOneMorePerUnitThenFinishNotices) {
  working();
  EXPECT_EQ(1u, owner_.finish_calls);  // unchoked with nothing assigned
  give(0, 20);
  // Twenty units are assigned but the window stops at 12; units 12 to 19 stay queued.
  EXPECT_EQ(12u, count_sent(REQUEST));
  EXPECT_EQ(12u, outstanding());
  for (uint32_t u = 0; u < 20; ++u) {
    data_resp(62, uint64_t(u) * kUnit, unit_bytes(u));
    flush();
    ASSERT_NE(PIPE_STATE_FAILED, state()) << u;
    EXPECT_LE(outstanding(), 12u);
    // Each finished unit frees one place: 13 requests after unit 0, and 20 after unit 7, where the
    // queue runs dry. From unit 8 on nothing is left to ask, so each unit reports once: 2 calls
    // after unit 8 and 13 after unit 19.
    EXPECT_EQ(std::min(20u, 13 + u), count_sent(REQUEST)) << u;
    // Everything requested: each further unit reports the range finished.
    EXPECT_EQ(1 + (u >= 8 ? u - 7 : 0), owner_.finish_calls) << u;
  }
  std::vector<uint64_t> want(20);
  for (uint32_t u = 0; u < 20; ++u) want[u] = u;
  EXPECT_EQ(want, requested());
  ASSERT_EQ(20u, owner_.puts.size());
  for (uint32_t u = 0; u < 20; ++u) {
    EXPECT_EQ(u, owner_.puts[u].range._index);
    EXPECT_EQ(unit_bytes(u), owner_.puts[u].data);
  }
  // Each buffer taken from the owner for data has been given back or handed over.
  EXPECT_EQ(0u, owner_.buffers_out());
}

TEST_F(P2pPipe, LastShortUnitAndDataSplitOverTwoAnswers) {
  working();
  give(19, 2);
  EXPECT_EQ((std::vector<uint64_t>{19, 20}), requested());
  EXPECT_EQ(100u, [&] {
    uint64_t len = 0;
    std::memcpy(&len, tl_.sent_bytes.back().data() + 18, 8);
    return len;
  }());
  const std::string a = unit_bytes(19);
  data_resp(62, 19 * uint64_t(kUnit), a.substr(0, 5000));
  // Half a unit is not passed on; the owner gets a unit only when it is whole.
  EXPECT_TRUE(owner_.puts.empty());
  data_resp(62, 19 * uint64_t(kUnit) + 5000, a.substr(5000));
  data_resp(62, 20 * uint64_t(kUnit), unit_bytes(20));
  ASSERT_EQ(2u, owner_.puts.size());
  EXPECT_EQ(a, owner_.puts[0].data);
  EXPECT_EQ(100u, owner_.puts[1].data_length);
}

TEST_F(P2pPipe, DataAtAnotherOffsetAreDropped) {
  working();
  give(0, 2);
  // The answer is well formed but belongs to a unit that is not due yet. It is discarded without
  // ending the pipe, and the unit under way keeps waiting for its own data.
  data_resp(62, kUnit, unit_bytes(1));  // not the unit under way
  EXPECT_NE(PIPE_STATE_FAILED, state());
  EXPECT_TRUE(owner_.puts.empty());
  EXPECT_EQ(0u, base_->_download_range._index);
  data_resp(62, 0, unit_bytes(0));
  ASSERT_EQ(1u, owner_.puts.size());
  EXPECT_EQ(unit_bytes(0), owner_.puts[0].data);
}

TEST_F(P2pPipe, ForcedChangeCancelsAndDropsDataUntilCancelResp) {
  working();
  give(0, 4);
  // A forced change empties the request list at once and sends CANCEL, but the new requests are
  // held back.
  give(10, 3, 1);
  EXPECT_EQ(CANCEL, tl_.sent.back());
  EXPECT_EQ(0u, outstanding());
  data_resp(62, 0, unit_bytes(0));  // sent before the peer saw CANCEL
  EXPECT_TRUE(owner_.puts.empty());
  EXPECT_NE(PIPE_STATE_FAILED, state());
  feed(cmd(62, CANCEL_RESP));
  flush();
  // Units 10 to 12 follow CANCEL_RESP. From then on arriving data can be matched to the new
  // requests again.
  EXPECT_EQ((std::vector<uint64_t>{0, 1, 2, 3, 10, 11, 12}), requested());
  data_resp(62, 10 * uint64_t(kUnit), unit_bytes(10));
  ASSERT_EQ(1u, owner_.puts.size());
  EXPECT_EQ(10u, owner_.puts[0].range._index);
  EXPECT_EQ(unit_bytes(10), owner_.puts[0].data);
}

TEST_F(P2pPipe, RangeChangesWithTheSameStart) {
  working();
  give(0, 20);
  // Units 0 to 11 have been requested, so the remaining queue begins at 12. The cases below are
  // measured against these 12.
  ASSERT_EQ(12u, base_->_download_range._num);
  give(0, 10);  // two short of what is under way: ignored
  EXPECT_EQ(12u, uncomplete_head()._index);
  give(0, 30);  // longer: ignored
  EXPECT_EQ(12u, uncomplete_head()._index);
  // 12 - 9 = 3 is the smallest difference acted on here, while 12 - 10 = 2 was not. The queue
  // starts again at 0, yet no request goes out because the window is still full.
  give(0, 9);  // three short: taken
  EXPECT_EQ(0u, uncomplete_head()._index);
  EXPECT_EQ(9u, uncomplete_head()._num);
  EXPECT_EQ(12u, count_sent(REQUEST));  // requests stay one run
}

TEST_F(P2pPipe, ChangesReachOnlyAnUnchokedPipe) {
  connect(base_);
  feed(handshake_resp(62, 0));
  flush();
  give(0, 5);
  // The range is not kept for later either: a choked pipe has to be assigned work again once it is
  // unchoked.
  EXPECT_EQ(0u, dp_get_uncomplete_ranges_list_size(base_));
  EXPECT_EQ(0u, count_sent(REQUEST));
}

TEST_F(P2pPipe, OlderPeersAreUnchokedByTheirInterestAnswer) {
  for (uint32_t version : {53u, 57u}) {
    SCOPED_TRACE(version);
    connect(base_);
    feed(handshake_resp(version, 0));
    flush();
    feed(interested_resp(version, {{0, kSize}}));
    // No UNCHOKE was fed. These versions do not wait for one, so the interest answer alone has to
    // start the work.
    EXPECT_EQ(PIPE_STATE_WORKING, state());
    EXPECT_EQ(1, p2p_is_ever_unchoke(base_));
    give(3, 1);
    // At 53 the answer carries no offset, so the pipe can place the data only by the unit it has
    // under way.
    data_resp(version, 3 * uint64_t(kUnit), unit_bytes(3));
    ASSERT_EQ(1u, owner_.puts.size());
    EXPECT_EQ(unit_bytes(3), owner_.puts[0].data);
    TearDown();
    SetUp();
  }
}

TEST_F(P2pPipe, InterestAnswerLimitsWhatIsAsked) {
  working();
  give(0, 20);
  // Now the peer offers units 0 to 15 only: of what is still to ask, 12 to 15 stay.
  feed(interested_resp(62, {{0, 16 * uint64_t(kUnit)}}));
  EXPECT_EQ(12u, uncomplete_head()._index);
  EXPECT_EQ(4u, uncomplete_head()._num);
  // Six answers free six places, but only four units are left on offer, so the total stops at 16
  // and does not reach 12 + 6 = 18.
  for (uint32_t u = 0; u < 6; ++u) data_resp(62, uint64_t(u) * kUnit, unit_bytes(u));
  flush();
  std::vector<uint64_t> want(16);
  for (uint32_t u = 0; u < 16; ++u) want[u] = u;
  EXPECT_EQ(want, requested());
}

TEST_F(P2pPipe, ChokeDropsTheRequestsAndUnchokeResumes) {
  working();
  give(0, 4);
  // Leaves a unit part way, so that the owner's buffer is held when CHOKE arrives and has to be
  // given back.
  data_resp(62, 0, unit_bytes(0).substr(0, 100));
  EXPECT_EQ(1u, owner_.buffers_out());
  feed(cmd(62, CHOKE));
  EXPECT_EQ(PIPE_STATE_CHOKED, state());
  EXPECT_EQ(0u, outstanding());
  EXPECT_EQ(0u, base_->_download_range._num);
  EXPECT_EQ(0u, owner_.buffers_out());
  give(5, 2);  // ignored while choked
  feed(cmd(62, UNCHOKE));
  flush();
  EXPECT_EQ(PIPE_STATE_WORKING, state());
  // The first call came when working() unchoked the pipe without any work; this is the second,
  // since the range given while choked was not stored.
  EXPECT_EQ(2u, owner_.finish_calls);  // nothing assigned: asks for work
}

TEST_F(P2pPipe, RemoteControlCommandsAreAnswered) {
  working();
  const struct {
    uint8_t in;
    uint8_t out;
  } cases[] = {{INTERESTED, INTERESTED_RESP}, {CANCEL, CANCEL_RESP}, {FIN, FIN_RESP}, {HANDSHAKE, HANDSHAKE_RESP}};
  for (const auto& c : cases) {
    feed(cmd(62, c.in, c.in == INTERESTED ? u8(1) + le(uint32_t(0)) + le(uint32_t(~0u)) : ""));
    flush();
    EXPECT_EQ(c.out, tl_.sent.back()) << int(c.in);
  }
  EXPECT_EQ(105, tl_.sent_bytes.back()[9]);  // a second handshake is refused
  // Commands this peer does not act on are read and ignored.
  for (uint8_t type : {uint8_t(104), uint8_t(110), uint8_t(KEEPALIVE), uint8_t(REQUEST), uint8_t(FIN_RESP),
                       uint8_t(200)}) {
    // The three body bytes must be consumed even for a type nobody handles, or the next header
    // would be read from the wrong place.
    feed(cmd(62, type, "xyz"));
  }
  EXPECT_EQ(PIPE_STATE_WORKING, state());
}

TEST_F(P2pPipe, FaultsEndThePipeWithTheirCode) {
  const struct {
    const char* name;
    std::string bytes;
    int code;
  } cases[] = {
      {"handshake refused", handshake_resp(62, 1), 11269},
      {"handshake busy", handshake_resp(62, 106), 11271},
      {"another peer", handshake_resp(62, 0, "PEERB00000000002"), 11276},
      {"bad peer id length", cmd(62, HANDSHAKE_RESP, u8(0) + le(uint32_t(15)) + std::string(15, 'P')), 11276},
      {"end connection", cmd(62, 112), 11272},
      {"data refused", cmd(62, REQUEST_RESP, u8(1) + std::string(12, '\0')), 11270},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pipe has sent only its HANDSHAKE, so each fault arrives as the peer's first command.
    connect(base_);
    feed(c.bytes);
    EXPECT_EQ(PIPE_STATE_FAILED, state());
    EXPECT_EQ(c.code, pipe()->_error_code);
    // The code is stored on the resource too, where it can still be read once the pipe is closed.
    EXPECT_EQ(uint32_t(c.code), base_->_resource->_error_code);
    TearDown();
    SetUp();
  }
}

TEST_F(P2pPipe, DataLengthAndTaskFaultsFailWithMinusOne) {
  working();
  give(0, 1);
  feed(cmd(62, REQUEST_RESP, u8(0) + le(uint64_t(0)) + le(uint32_t(0))));
  EXPECT_EQ(PIPE_STATE_FAILED, state());
  EXPECT_EQ(-1, pipe()->_error_code);
  TearDown();
  SetUp();
  // Set after SetUp, which puts it back to 1. The task is looked up when the handshake answer
  // arrives, so connecting still succeeds.
  g_task_exists = 0;
  connect(base_);
  feed(handshake_resp(62, 0));
  EXPECT_EQ(PIPE_STATE_FAILED, state());
  EXPECT_EQ(-1, pipe()->_error_code);
}

TEST_F(P2pPipe, CdnPlaceholderIdTakesAnyAnsweringPeer) {
  data_pipe* cdn = make_pipe(0x10, P2P_CDN_PLACEHOLDER_PEERID);
  // feed() and flush() work on base_, so the new pipe takes its place for the test. TearDown
  // closes by list and does not mind the order.
  std::swap(base_, cdn);
  connect(base_);
  feed(handshake_resp(62, 0, "CDNNODE000000007"));
  EXPECT_EQ(PIPE_STATE_CHOKED, state());
  // The answering id differs from the placeholder and is accepted all the same: INTERESTED follows
  // as after a normal handshake.
  flush();
  EXPECT_EQ(INTERESTED, tl_.sent.back());
  std::swap(base_, cdn);
}

TEST_F(P2pPipe, KeepaliveEveryTwoMinutesUntilTheFailure) {
  connect(base_);
  feed(handshake_resp(62, 0));
  flush();
  ASSERT_EQ((std::vector<uint32_t>{120000}), tl_.repeats);
  p2p_socket_device_keepalive_expired(pipe(), 0);
  EXPECT_EQ(KEEPALIVE, tl_.sent.back());
  // Noted before the failure, so the search for the cancelled timer does not depend on what the
  // failure leaves in the device.
  const uint32_t id = pipe()->_socket_device->_keepalive_timer;
  p2p_socket_device_recv_cmd_callback(17408, handle(), 0);
  EXPECT_EQ(PIPE_STATE_FAILED, state());
  EXPECT_NE(tl_.cancelled.end(), std::find(tl_.cancelled.begin(), tl_.cancelled.end(), id));
}

TEST_F(P2pPipe, ElevenCutsRightAfterHandshakeSwitchToTheTunnel) {
  auto state_of = [](const char* key) {
    int v = -1;
    settings_get_int_item(key, &v);
    return v;
  };
  for (int i = 0; i < 11; ++i) {
    // Each cut needs a pipe of its own, since a failed one stays failed; the count lives in the
    // settings and is shared between them.
    data_pipe* p = i == 0 ? base_ : make_pipe(0, kPeer);
    connect(p);
    p2p_socket_device_recv_cmd_callback(2249, as(p)->_device, 0);
    EXPECT_EQ(PIPE_STATE_FAILED, p->_state);
    // After the tenth cut the count is 10 and the state still 0. The eleventh sets the state to 2
    // and puts the count back to 0.
    EXPECT_EQ(i < 10 ? 0 : 2, state_of(P2P_HTTP_ENCAP_STATE_SETTING)) << i;
    EXPECT_EQ(i < 10 ? i + 1 : 0, state_of(P2P_HTTP_ENCAP_TEST_COUNT_SETTING)) << i;
  }
}

TEST_F(P2pPipe, AnAnswerShowsDirectConnectionsWork) {
  data_pipe* first = base_;
  connect(first);
  p2p_socket_device_recv_cmd_callback(2249, as(first)->_device, 0);
  // The earlier cut leaves a count behind, and the answer on this second pipe has to settle the
  // state despite it.
  base_ = make_pipe(0, kPeer);
  connect(base_);
  feed(handshake_resp(62, 1));  // even a refusal
  int state = -1;
  settings_get_int_item(P2P_HTTP_ENCAP_STATE_SETTING, &state);
  EXPECT_EQ(1, state);
  // Decided: later cuts no longer count.
  data_pipe* third = make_pipe(0, kPeer);
  connect(third);
  p2p_socket_device_send_callback(0, as(third)->_device, 0);
  p2p_socket_device_recv_cmd_callback(2249, as(third)->_device, 0);
  settings_get_int_item(P2P_HTTP_ENCAP_STATE_SETTING, &state);
  EXPECT_EQ(1, state);
}

TEST_F(P2pPipe, CloseWaitsForAPendingTransportClose) {
  connect(base_);
  tl_.close_rc = PTL_ERR_CLOSE_PENDING;
  // Kept because the completions below arrive by transport handle, after the owner has already let
  // go of the pipe.
  ptl_device* h = handle();
  const uint32_t live = p2p_pipe_count();
  EXPECT_EQ(0, p2p_pipe_close(base_));
  // close() reports success while the transport is still closing; the pipe stays counted, but its
  // owner interface is already detached.
  EXPECT_EQ(live, p2p_pipe_count());
  EXPECT_EQ(nullptr, base_->_interface);
  EXPECT_EQ(PIPE_STATE_FAILED, base_->_state);
  // Late completions find a closing pipe and change nothing.
  p2p_socket_device_recv_cmd_callback(2249, h, 0);
  // The transport's own notice is what finally frees the pipe, so base_ must not be used as a pipe
  // after this line.
  p2p_notify_close_socket_device(h);
  EXPECT_EQ(live - 1, p2p_pipe_count());
  // Taken off the list so that TearDown does not close the freed pipe a second time.
  pipes_.erase(std::find(pipes_.begin(), pipes_.end(), base_));
}

// An incoming connection's first command, built as a peer sends it.
std::string passive_handshake(uint64_t size, const uint8_t* gcid = kGcid) {
  ptl_device tcp{};
  // On TCP there is no front room, so the buffer is the command from its first byte and can be
  // copied whole.
  tcp._device_type = PTL_DEVICE_TCP;
  handshake_cmd hs{};
  hs._fixed1 = 1;
  std::memcpy(hs._gcid, gcid, 20);
  hs._file_size = size;
  std::memcpy(hs._peerid, "PASSIVE000000009", 16);
  hs._product_id = P2P_PRODUCT_ID;
  char* buffer = nullptr;
  uint32_t len = 0;
  EXPECT_EQ(0, build_handshake_cmd(&tcp, &hs, &buffer, &len));
  std::string out(buffer, len);
  ptl_free_cmd_buffer(buffer);
  return out;
}

TEST_F(P2pPipe, PassiveHandshakesWithoutATaskOrWithAnotherSizeAreDropped) {
  ptl_device* accepted = nullptr;
  ASSERT_EQ(0, ptl_create_device(&accepted, nullptr, nullptr));
  ptl_accept_data record{};
  record._handle = accepted;
  const uint32_t live = p2p_pipe_count();
  auto offer = [&](const std::string& bytes) {
    return p2p_handle_passive_accept(&record, bytes.data(), uint32_t(bytes.size()));
  };
  // The cases go step by step, each removing the reason the previous one was dropped: first no
  // task, then a task with another size, then the right size on a paused manager.
  g_task_exists = 0;
  EXPECT_EQ(0, offer(passive_handshake(kSize)));
  g_task_exists = 1;
  connect_manager cm{};
  g_cm = &cm;
  g_dm_size = kSize;
  EXPECT_EQ(0, offer(passive_handshake(kSize + 1)));
  cm._pause = 1;
  EXPECT_EQ(0, offer(passive_handshake(kSize)));
  // Cut at 40 bytes, inside the file size field. A malformed command is reported as an error,
  // whereas an unwanted one returns 0.
  EXPECT_EQ(11276, offer(passive_handshake(kSize).substr(0, 40)));
  // The handle is left in the record when no pipe takes it over, so ownership has not moved and
  // the test destroys the device itself.
  EXPECT_EQ(accepted, record._handle);  // still the transfer layer's to drop
  EXPECT_EQ(live, p2p_pipe_count());
  ptl_destroy_device(accepted);
}

}  // namespace
