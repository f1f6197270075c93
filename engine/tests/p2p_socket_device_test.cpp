/*
 * Drives the peer socket device through a fake transfer layer and a fake buffer owner. A test
 * starts an operation, looks at the read, send or timer the fake recorded, then calls the matching
 * completion callback itself with the result and byte count it wants. Callbacks get only the
 * handle, which leads to the pipe and from there to the device, so the fixture links these before
 * a test runs. Tests with several scenarios tear the fixture down and set it up again in between.
 * The last two tests cover peer resources and the peer hash and need no fixture.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/data_pipe/data_pipe.h"
#include "engine/p2p_data_pipe/p2p_cmd.h"
#include "engine/p2p_data_pipe/p2p_data_pipe.h"
#include "engine/p2p_data_pipe/p2p_socket_device.h"
#include "engine/p2p_transfer_layer/ptl_device.h"
#include "engine/tests/fake_owner.h"
#include "engine/tests/p2p_fake_layer.h"

namespace {

using enginetest::FakeOwner;
using p2ptest::FakeLayer;
using p2ptest::g_tl;
using p2ptest::kFakeHooks;
using p2ptest::put_header;

// Only the type at byte 8 is set; version and length stay zero, which is enough for tests that
// look at nothing but the order of types. The buffer is on the heap because the callers hand it
// over with the command.
char* cmd_of(uint8_t type) {
  auto* b = static_cast<char*>(std::malloc(P2P_CMD_HEADER_LEN));
  std::memset(b, 0, P2P_CMD_HEADER_LEN);
  b[8] = char(type);
  return b;
}

class SocketDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh fake drops the recorded reads, sends and timers and restores the default return
    // codes, so a second SetUp inside one test starts counting from zero. Of owner_ only file_size
    // is set again; a changed buffer_limit would carry over.
    tl_ = FakeLayer{};
    g_tl = &tl_;
    p2p_socket_device_set_hooks(&kFakeHooks);
    std::memset(static_cast<void*>(&res_), 0, sizeof res_);
    init_resource_info(&res_._base, RESOURCE_TYPE_PEER);
    // Ten full units and a short one of 100 bytes, so that unit 10 can test a download that ends
    // before a unit boundary.
    res_._file_size = 10 * enginetest::kUnit + 100;
    owner_.file_size = res_._file_size;
    std::memset(static_cast<void*>(&pipe_), 0, sizeof pipe_);
    init_pipe_info(&pipe_._data_pipe, PIPE_TYPE_PEER, &res_._base, nullptr);
    dp_set_pipe_interface(&pipe_._data_pipe, owner_.interface());
    handle_._user_data = &pipe_;
    pipe_._device = &handle_;
    ASSERT_EQ(0, p2p_create_socket_device(&pipe_));
    dev_ = pipe_._socket_device;
  }
  void TearDown() override {
    // Tests that close or destroy the device themselves leave nothing to destroy here. The hooks
    // and g_tl are cleared only afterwards, since destroying the device can still call the layer,
    // for example to cancel a timer.
    if (pipe_._socket_device) p2p_destroy_socket_device(&pipe_);
    uninit_pipe_info(&pipe_._data_pipe);
    p2p_socket_device_set_hooks(nullptr);
    g_tl = nullptr;
  }
  // Connected with the queue and command buffer in place, reading a header.
  void connected() {
    // Builds by hand what a successful connect callback sets up (see ConnectResults): the queue, a
    // command buffer of the starting size and the first read of 9 header bytes. Tests can
    // therefore count on exactly one command read being recorded on return.
    ASSERT_EQ(0, create_p2p_sending_queue(&dev_->_queue));
    dev_->_cmd_buffer = static_cast<char*>(std::malloc(P2P_CMD_POOL_BUFFER));
    dev_->_cmd_buffer_len = P2P_CMD_POOL_BUFFER;
    pipe_._data_pipe._state = PIPE_STATE_WORKING;
    ASSERT_EQ(0, p2p_socket_device_recv_cmd(&pipe_, P2P_CMD_HEADER_LEN));
  }
  // Completes the last command read with these bytes.
  void deliver(const char* bytes, uint32_t n) {
    ASSERT_FALSE(tl_.cmd_reads.empty());
    FakeLayer::Read r = tl_.cmd_reads.back();
    // Fewer bytes than asked for are allowed and stand for a short read; more would run past the
    // room the device offered. The bytes must be in place before the callback, which parses them.
    ASSERT_LE(n, r.n);
    std::memcpy(r.at, bytes, n);
    p2p_socket_device_recv_cmd_callback(0, &handle_, n);
  }
  void deliver_header(uint32_t version, uint32_t length, uint8_t type) {
    char h[P2P_CMD_HEADER_LEN];
    put_header(h, version, length, type);
    deliver(h, sizeof h);
  }
  uint32_t state() const { return pipe_._data_pipe._state; }

  FakeLayer tl_;
  FakeOwner owner_;
  p2p_resource res_{};
  p2p_data_pipe pipe_{};
  ptl_device handle_{};
  // Taken from pipe_ in SetUp and not updated by a close, so it must not be used once the device
  // is gone.
  socket_device* dev_ = nullptr;
};

TEST_F(SocketDeviceTest, QueueSendsByClassOncePreviousCommandIsConfirmed) {
  connected();
  // Nothing is in flight yet, so the handshake goes straight to the layer. The three commands
  // after it have to wait in the queue.
  ASSERT_EQ(0, p2p_socket_device_send(&pipe_, HANDSHAKE, cmd_of(HANDSHAKE), 9));
  EXPECT_EQ(1u, pipe_._is_handshake_sent);
  ASSERT_EQ(0, p2p_socket_device_send(&pipe_, INTERESTED_RESP, cmd_of(INTERESTED_RESP), 9));
  ASSERT_EQ(0, p2p_socket_device_send(&pipe_, CANCEL_RESP, cmd_of(CANCEL_RESP), 9));
  ASSERT_EQ(0, p2p_socket_device_send(&pipe_, REQUEST, cmd_of(REQUEST), 9));
  // Each of the first three confirmations sends one queued command; the fourth confirms the last
  // one and leaves _sending null. The commands leave as REQUEST, CANCEL_RESP, INTERESTED_RESP, the
  // reverse of the order they were queued in, so class decides and not arrival.
  for (int i = 0; i < 4; ++i) p2p_socket_device_send_callback(0, &handle_, 9);
  EXPECT_EQ((std::vector<uint8_t>{HANDSHAKE, REQUEST, CANCEL_RESP, INTERESTED_RESP}), tl_.sent);
  EXPECT_EQ(0u, pipe_._is_handshake_sent);
  EXPECT_EQ(nullptr, dev_->_sending);
  EXPECT_NE(PIPE_STATE_FAILED, state());
}

TEST_F(SocketDeviceTest, PushRulesReplaceDropAndRefuse) {
  p2p_sending_queue* q = nullptr;
  ASSERT_EQ(0, create_p2p_sending_queue(&q));
  auto push = [&](uint8_t type) {
    sending_cmd* c = p2p_alloc_sending_cmd(cmd_of(type), 9);
    const int rc = p2p_push_sending_cmd(q, type, c);
    // A refused command stays with the caller, so it is freed here; an accepted one belongs to the
    // queue until it is popped.
    if (rc) p2p_free_sending_cmd(c, 1);
    return rc;
  };
  auto drain = [&] {
    std::vector<uint8_t> out;
    while (sending_cmd* c = p2p_pop_sending_cmd(q)) {
      out.push_back(uint8_t(c->_buffer[8]));
      p2p_free_sending_cmd(c, 1);
    }
    return out;
  };
  // A second INTERESTED replaces the first; a KEEPALIVE goes at the next push.
  EXPECT_EQ(0, push(INTERESTED));
  // This KEEPALIVE is gone after the next push, so three accepted pushes leave a single command to
  // drain.
  EXPECT_EQ(0, push(KEEPALIVE));
  EXPECT_EQ(0, push(INTERESTED));
  EXPECT_EQ((std::vector<uint8_t>{INTERESTED}), drain());
  // A lone KEEPALIVE stays; CANCEL drops the queued REQUESTs but not FIN_RESP's neighbours elsewhere.
  EXPECT_EQ(0, push(KEEPALIVE));
  EXPECT_EQ((std::vector<uint8_t>{KEEPALIVE}), drain());
  EXPECT_EQ(0, push(REQUEST));
  EXPECT_EQ(0, push(REQUEST));
  EXPECT_EQ(0, push(CANCEL_RESP));
  EXPECT_EQ(0, push(CANCEL));
  // CANCEL comes out ahead of the CANCEL_RESP that was queued before it, and neither REQUEST is
  // left.
  EXPECT_EQ((std::vector<uint8_t>{CANCEL, CANCEL_RESP}), drain());
  EXPECT_EQ(0, push(INTERESTED_RESP));
  EXPECT_EQ(0, push(INTERESTED_RESP));
  EXPECT_EQ((std::vector<uint8_t>{INTERESTED_RESP}), drain());
  // These types have no place in the queue. A HANDSHAKE can still be sent when nothing is in
  // flight, because it then bypasses the queue.
  for (uint8_t type : {HANDSHAKE, HANDSHAKE_RESP, REQUEST_RESP, CHOKE, UNCHOKE, FIN}) EXPECT_EQ(-1, push(type));
  EXPECT_EQ(0, push(REQUEST));  // left queued: the close frees it
  EXPECT_EQ(0, close_p2p_sending_queue(q));
}

// The INTERESTED in flight would force the HANDSHAKE_RESP into the queue, which does not accept
// that type, so the send itself returns -1.
TEST_F(SocketDeviceTest, HandshakeRespBehindACommandInFlightIsRefused) {
  connected();
  ASSERT_EQ(0, p2p_socket_device_send(&pipe_, INTERESTED, cmd_of(INTERESTED), 9));
  EXPECT_EQ(-1, p2p_socket_device_send(&pipe_, HANDSHAKE_RESP, cmd_of(HANDSHAKE_RESP), 9));
}

TEST_F(SocketDeviceTest, SendErrorsFailThePipe) {
  connected();
  ASSERT_EQ(0, p2p_socket_device_send(&pipe_, INTERESTED, cmd_of(INTERESTED), 9));
  ASSERT_EQ(0, p2p_socket_device_send(&pipe_, REQUEST, cmd_of(REQUEST), 9));
  // The INTERESTED completes without error, but its callback then tries to send the queued
  // REQUEST. That send fails at once with 11300, and this code becomes the pipe's error.
  tl_.send_rc = 11300;
  p2p_socket_device_send_callback(0, &handle_, 9);
  EXPECT_EQ(PIPE_STATE_FAILED, state());
  EXPECT_EQ(11300, pipe_._error_code);
  // A completion error on a failed pipe changes nothing more.
  p2p_socket_device_send_callback(7, &handle_, 0);
  EXPECT_EQ(11300, pipe_._error_code);
}

TEST_F(SocketDeviceTest, LongestCommandIsReadAndOneByteMoreIsRefused) {
  connected();
  // The length field counts from the type byte on, so a command takes 8 bytes more than it says:
  // 65528 + 8 = 65536. With 9 bytes already read, 65527 remain.
  deliver_header(62, 65528, HANDSHAKE_RESP);
  EXPECT_NE(PIPE_STATE_FAILED, state());
  ASSERT_EQ(2u, tl_.cmd_reads.size());
  EXPECT_EQ(65536u - 9u, tl_.cmd_reads.back().n);
  EXPECT_EQ(65536u, dev_->_cmd_buffer_len);
  // 65528 is 0xFFF8, stored low byte first at offset 4. Finding it there shows that the header
  // survived the move to the larger buffer.
  EXPECT_EQ(0, std::memcmp(dev_->_cmd_buffer + 4, "\xf8\xff\x00\x00", 4));  // kept across the growth

  SocketDeviceTest::TearDown();
  SocketDeviceTest::SetUp();
  connected();
  deliver_header(62, 65529, HANDSHAKE_RESP);
  EXPECT_EQ(PIPE_STATE_FAILED, state());
  EXPECT_EQ(-1, pipe_._error_code);
  // The one read is the header's own: 65529 + 8 = 65537 is refused before any body is asked for.
  EXPECT_EQ(1u, tl_.cmd_reads.size());
}

TEST_F(SocketDeviceTest, HeaderFaultsFailWithMinusOne) {
  struct Case {
    // Versions 50 and 0 are too old, while 53 still gets through in the REQUEST_RESP test below.
    // Length 0 is impossible because the type byte alone counts as 1.
    uint32_t version, length;
  } cases[] = {{50, 10}, {0, 10}, {62, 0}};
  for (const Case& c : cases) {
    SocketDeviceTest::TearDown();
    SocketDeviceTest::SetUp();
    connected();
    deliver_header(c.version, c.length, INTERESTED);
    EXPECT_EQ(PIPE_STATE_FAILED, state()) << c.version << " " << c.length;
    EXPECT_EQ(-1, pipe_._error_code);
  }
}

TEST_F(SocketDeviceTest, ShortReadsAssembleTheHeader) {
  connected();
  char h[P2P_CMD_HEADER_LEN];
  put_header(h, 62, 20, INTERESTED);
  deliver(h, 4);
  // 4 of 9 header bytes are in, so 5 are asked for. Once complete, length 20 makes a command of 28
  // bytes, of which 19 are still to come.
  EXPECT_EQ(5u, tl_.cmd_reads.back().n);
  deliver(h + 4, 5);
  EXPECT_EQ(28u - 9u, tl_.cmd_reads.back().n);
}

TEST_F(SocketDeviceTest, RequestRespHeadIsReadInOneStepWhenItHoldsOffsetAndLength) {
  // From version 54 the result, offset and length come in one read when the
  // command is long enough to hold them; otherwise the result alone.
  struct Case {
    // The length includes the type byte, so 1 + 13 leaves exactly the 13 bytes needed and 1 + 12
    // falls one short. The first case shows that a long command is not read whole: its data must
    // go to the data buffer, not the command buffer.
    uint32_t version, length, first;
  } const cases[] = {{62, 65536 - 8, 13}, {54, 1 + 13, 13}, {54, 1 + 12, 1}, {53, 100, 1}};
  for (const Case& c : cases) {
    SocketDeviceTest::TearDown();
    SocketDeviceTest::SetUp();
    connected();
    deliver_header(c.version, c.length, REQUEST_RESP);
    EXPECT_EQ(c.first, tl_.cmd_reads.back().n) << c.version << " " << c.length;
  }

  SocketDeviceTest::TearDown();
  SocketDeviceTest::SetUp();
  connected();
  deliver_header(62, 100, REQUEST_RESP);
  // Result 2 in the first byte, with the other twelve zero. A non-zero result ends the pipe with
  // the refusal code.
  const char refused[13] = {2};
  deliver(refused, 13);
  EXPECT_EQ(P2P_ERR_REQUEST_REFUSED, pipe_._error_code);
}

TEST_F(SocketDeviceTest, DataFillTheUnitThenTheTrailerIsReadWithTheNextHeader) {
  connected();
  pipe_._remote_version = 58;
  pipe_._data_pipe._download_range = {10, 1};  // the last, short unit
  ASSERT_EQ(0, p2p_socket_device_recv_data(&pipe_, 60));
  ASSERT_EQ(1u, tl_.data_reads.size());
  // Unit 10 starts at 10 * kUnit, and the file ends 100 bytes later, so 100 bytes are expected
  // instead of a full unit.
  EXPECT_EQ(100u, dev_->_expected_data_len);
  EXPECT_EQ(dev_->_data_buffer, tl_.data_reads[0].at);
  p2p_socket_device_recv_data_callback(0, &handle_, 60);
  EXPECT_TRUE(tl_.discards.empty());
  // From version 58 on, 25 bytes follow the data. They are read together with the next 9-byte
  // header, 34 in all, instead of being discarded separately.
  EXPECT_EQ(25u + 9u, tl_.cmd_reads.back().n);
  // The trailer arrives in pieces, then the header: only the header counts.
  const std::vector<char> trailer(25, 'x');
  deliver(trailer.data(), 10);
  EXPECT_EQ(15u + 9u, tl_.cmd_reads.back().n);
  EXPECT_EQ(0u, dev_->_cmd_received);
  // Of the 24 bytes still wanted, 19 arrive: the last 15 of the trailer and 4 of the header. The
  // split falls inside the header, so the device must drop the trailer and keep those 4 at the
  // start of the header.
  char bytes[15 + 4];
  std::memset(bytes, 'x', 15);
  char h[P2P_CMD_HEADER_LEN];
  put_header(h, 62, 20, INTERESTED);
  std::memcpy(bytes + 15, h, 4);
  deliver(bytes, sizeof bytes);
  EXPECT_EQ(4u, dev_->_cmd_received);
  EXPECT_EQ(5u, tl_.cmd_reads.back().n);
  deliver(h + 4, 5);
  EXPECT_EQ(28u - 9u, tl_.cmd_reads.back().n);
  EXPECT_NE(PIPE_STATE_FAILED, state());
  // Wanted data never beyond what the unit lacks.
  EXPECT_EQ(-1, p2p_socket_device_recv_data(&pipe_, 41));
  ASSERT_EQ(0, p2p_socket_device_recv_data(&pipe_, 40));
  EXPECT_EQ(dev_->_data_buffer + 60, tl_.data_reads.back().at);
}

TEST_F(SocketDeviceTest, OlderPeersReadTheNextHeaderAtOnce) {
  connected();
  // The last version without a trailer: the next read is for the bare 9-byte header.
  pipe_._remote_version = 57;
  ASSERT_EQ(0, p2p_socket_device_recv_data(&pipe_, 100));
  const size_t reads = tl_.cmd_reads.size();
  p2p_socket_device_recv_data_callback(0, &handle_, 100);
  EXPECT_TRUE(tl_.discards.empty());
  EXPECT_EQ(reads + 1, tl_.cmd_reads.size());
  EXPECT_EQ(9u, tl_.cmd_reads.back().n);
}

TEST_F(SocketDeviceTest, UnwantedDataGoToScratchRoom) {
  connected();
  pipe_._remote_version = 62;
  // Unwanted data must still be taken off the connection to reach the next command, but they must
  // not touch the unit or count as received. The trailer is read as usual.
  dev_->_data_wanted = 0;
  ASSERT_EQ(0, p2p_socket_device_recv_data(&pipe_, 65536));
  ASSERT_EQ(1u, tl_.data_reads.size());
  EXPECT_NE(dev_->_data_buffer, tl_.data_reads[0].at);
  EXPECT_EQ(65536u, tl_.data_reads[0].room);
  p2p_socket_device_recv_data_callback(0, &handle_, 65536);
  EXPECT_EQ(0u, dev_->_data_received);
  EXPECT_EQ(25u + 9u, tl_.cmd_reads.back().n);
}

TEST_F(SocketDeviceTest, BufferShortageWaitsInSecondStepsAndResumesTheSameRead) {
  connected();
  owner_.buffer_limit = 0;
  // Lack of a buffer is no error for the caller: the call returns 0, and the device remembers the
  // 5000 bytes and sets a timer of 1000 to try again.
  ASSERT_EQ(0, p2p_socket_device_recv_data(&pipe_, 5000));
  EXPECT_TRUE(tl_.data_reads.empty());
  ASSERT_EQ((std::vector<uint32_t>{1000}), tl_.timers);
  // -1 stands for an ordinary expiry. The owner still refuses, so the shortage is flagged on the
  // pipe and a further timer is set; the flag is cleared once a buffer is obtained.
  p2p_socket_device_buffer_wait_expired(&pipe_, -1);
  EXPECT_EQ(1u, pipe_is_err_get_buffer(&pipe_._data_pipe));
  EXPECT_EQ((std::vector<uint32_t>{1000, 1000}), tl_.timers);
  owner_.buffer_limit = 8;
  p2p_socket_device_buffer_wait_expired(&pipe_, -1);
  EXPECT_EQ(0u, pipe_is_err_get_buffer(&pipe_._data_pipe));
  ASSERT_EQ(1u, tl_.data_reads.size());
  EXPECT_EQ(5000u, tl_.data_reads[0].n);
  EXPECT_EQ(dev_->_data_buffer, tl_.data_reads[0].at);
  // A cancelled timer does nothing.
  p2p_socket_device_buffer_wait_expired(&pipe_, -2);
  EXPECT_EQ(1u, tl_.data_reads.size());
  EXPECT_NE(PIPE_STATE_FAILED, state());
}

// A buffer given back ends the wait on the frame's next pass; the wait's
// timer, still running, then finds nothing to do, and a close cancels it.
TEST_F(SocketDeviceTest, ABufferGivenBackEndsTheWaitAtOnce) {
  connected();
  owner_.buffer_limit = 0;
  ASSERT_EQ(0, p2p_socket_device_recv_data(&pipe_, 5000));
  ASSERT_EQ((std::vector<uint32_t>{1000}), tl_.timers);
  const uint32_t timer = dev_->_buffer_wait_timer;
  // Still none: the wait goes on under the same timer.
  p2p_socket_device_buffer_wake();
  EXPECT_TRUE(tl_.data_reads.empty());
  EXPECT_EQ(1u, tl_.timers.size());
  owner_.buffer_limit = 8;
  p2p_socket_device_buffer_wake();
  ASSERT_EQ(1u, tl_.data_reads.size());
  EXPECT_EQ(5000u, tl_.data_reads[0].n);
  EXPECT_EQ(dev_->_data_buffer, tl_.data_reads[0].at);
  EXPECT_EQ(0u, pipe_is_err_get_buffer(&pipe_._data_pipe));
  // Nothing is waiting any more, so another wake must not start the same read twice. The timer's
  // id is kept, because the destroy below needs it to cancel the timer.
  p2p_socket_device_buffer_wake();
  EXPECT_EQ(1u, tl_.data_reads.size());
  ASSERT_EQ(timer, dev_->_buffer_wait_timer);
  p2p_destroy_socket_device(&pipe_);
  EXPECT_EQ((std::vector<uint32_t>{timer}), tl_.cancelled);
  // Its expiry before the cancel took effect: nothing.
  dev_ = nullptr;
  p2p_socket_device_buffer_wait_expired(&pipe_, -1);
  EXPECT_EQ(1u, tl_.data_reads.size());
}

TEST_F(SocketDeviceTest, AnEarlyEndedWaitsTimerDoesNothing) {
  connected();
  owner_.buffer_limit = 0;
  ASSERT_EQ(0, p2p_socket_device_recv_data(&pipe_, 5000));
  owner_.buffer_limit = 8;
  p2p_socket_device_buffer_wake();
  ASSERT_EQ(1u, tl_.data_reads.size());
  // Counted after the wake, so that a late expiry asking the owner for another buffer would show.
  // The expiry only clears the timer's id.
  const uint32_t refusals = owner_.get_buffer_refusals;
  p2p_socket_device_buffer_wait_expired(&pipe_, -1);
  EXPECT_EQ(1u, tl_.data_reads.size());
  EXPECT_EQ(refusals, owner_.get_buffer_refusals);
  EXPECT_EQ(0u, dev_->_buffer_wait_timer);
  EXPECT_NE(PIPE_STATE_FAILED, state());
}

TEST_F(SocketDeviceTest, ConnectResults) {
  // TCP refused: the UDP transport is tried; a fall-back that cannot start fails with 11279.
  p2p_socket_device_connect_callback(17608, &handle_, 0);
  EXPECT_EQ(1, tl_.fallbacks);
  EXPECT_NE(PIPE_STATE_FAILED, state());
  // The pipe reports 11279, not the fall-back's own code 5.
  tl_.fallback_rc = 5;
  p2p_socket_device_connect_callback(17608, &handle_, 0);
  EXPECT_EQ(PIPE_STATE_FAILED, state());
  EXPECT_EQ(11279, pipe_._error_code);

  SocketDeviceTest::TearDown();
  SocketDeviceTest::SetUp();
  pipe_._data_pipe._state = PIPE_STATE_CONNECTING;
  p2p_socket_device_connect_callback(11279, &handle_, 0);
  EXPECT_EQ(11279, pipe_._error_code);

  SocketDeviceTest::TearDown();
  SocketDeviceTest::SetUp();
  pipe_._data_pipe._state = PIPE_STATE_CONNECTING;
  p2p_socket_device_connect_callback(0, &handle_, 0);
  EXPECT_NE(nullptr, dev_->_queue);
  EXPECT_EQ(P2P_CMD_POOL_BUFFER, dev_->_cmd_buffer_len);
  ASSERT_EQ(1u, tl_.cmd_reads.size());
  EXPECT_EQ(9u, tl_.cmd_reads[0].n);
}

// A close that completes later is the pipe's case (the pipe goes with it).
TEST_F(SocketDeviceTest, CloseNowOrLater) {
  connected();
  ASSERT_EQ(0, p2p_socket_device_send(&pipe_, INTERESTED, cmd_of(INTERESTED), 9));
  ASSERT_EQ(0, p2p_socket_device_send(&pipe_, REQUEST, cmd_of(REQUEST), 9));
  // The layer reports the close as pending, so the device stays attached to the pipe. The fresh
  // fake from SetUp then lets the second close finish at once, which clears the pointer.
  tl_.close_rc = 11267;
  EXPECT_EQ(11267, p2p_close_socket_device(&pipe_));
  EXPECT_NE(nullptr, pipe_._socket_device);

  SocketDeviceTest::TearDown();
  SocketDeviceTest::SetUp();
  connected();
  EXPECT_EQ(0, p2p_close_socket_device(&pipe_));
  EXPECT_EQ(nullptr, pipe_._socket_device);
}

}  // namespace

namespace {

TEST(P2pResource, CreateCompareCopyAndDestroy) {
  const uint8_t gcid[20] = {1, 2, 3};
  resource* a = nullptr;
  resource* b = nullptr;
  ASSERT_EQ(0, p2p_resource_create(&a, "ABCDEF0123456789", gcid, 5000, 0x10, 0x0100007f, 80, 81, 2, 1));
  // The same peer as a, with its id in lower case and its address, ports, capability and level
  // left at zero. Equality ignores the case of the id and these fields, and the copy below has
  // gaps to fill.
  ASSERT_EQ(0, p2p_resource_create(&b, "abcdef0123456789", gcid, 5000, 0x00, 0, 0, 0, 0, 4));
  EXPECT_EQ(RESOURCE_TYPE_PEER, a->_type);
  EXPECT_EQ(2u, get_resource_level(a));
  EXPECT_EQ(1, is_peer_res_equal(a, b));
  EXPECT_EQ(1, p2p_is_cdn_resource(a));
  EXPECT_EQ(0, p2p_is_cdn_resource(b));
  EXPECT_EQ(4, p2p_get_from(b));
  EXPECT_EQ(1, p2p_resource_copy_lack_info(b, a));
  const auto* pb = reinterpret_cast<const p2p_resource*>(b);
  EXPECT_EQ(0x10, pb->_capability);
  EXPECT_EQ(80u, pb->_tcp_port);
  EXPECT_EQ(81u, pb->_udp_port);
  EXPECT_EQ(0x0100007fu, pb->_ip);
  EXPECT_EQ(2, p2p_get_res_level(b));
  EXPECT_EQ(4, p2p_get_from(b));  // the source kind stays

  resource* c = nullptr;
  // One byte more in file size is enough to make it a different resource.
  ASSERT_EQ(0, p2p_resource_create(&c, "abcdef0123456789", gcid, 5001, 0, 0, 0, 0, 0, 1));
  EXPECT_EQ(0, is_peer_res_equal(a, c));
  resource http{};
  init_resource_info(&http, RESOURCE_TYPE_HTTP);
  EXPECT_EQ(-1, is_peer_res_equal(a, &http));
  EXPECT_EQ(0, p2p_resource_copy_lack_info(&http, a));
  EXPECT_EQ(5, p2p_get_from(&http));
  EXPECT_EQ(0, p2p_get_capability(&http));
  resource* hp = &http;
  // Only peer resources are destroyed here. This one is of another type and lives on the stack, so
  // it must be refused and not freed.
  EXPECT_EQ(-1, p2p_resource_destroy(&hp));
  for (resource** r : {&a, &b, &c}) {
    EXPECT_EQ(0, p2p_resource_destroy(r));
    EXPECT_EQ(nullptr, *r);
  }
}

TEST(P2pResource, PeerHash) {
  uint32_t v = 0;
  ASSERT_EQ(0, get_peer_hash_value("0123456789ABCDEF", 16, 0x0100007f, 8080, &v));
  EXPECT_EQ(115199087u, v);
  // The literal is split because a hex escape takes in all hex digits that follow, and "abcdef"
  // would become part of it. Bytes above 0x7f at both ends fix how the hash widens characters,
  // where signed and unsigned char differ.
  ASSERT_EQ(0, get_peer_hash_value("\xff" "abcdefghijklmn\xfe", 16, 0xC0A80101, 65535, &v));
  EXPECT_EQ(73861551u, v);
  EXPECT_EQ(-1, get_peer_hash_value("0123456789ABCDE", 15, 0, 0, &v));
  EXPECT_EQ(-1, get_peer_hash_value(nullptr, 16, 0, 0, &v));
}

}  // namespace
