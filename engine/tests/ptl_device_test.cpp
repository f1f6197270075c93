// The transfer layer's TCP device and UDP device on loopback, driven on the
// running frame; crafted datagrams come from a plain socket of the test.
#include "engine/p2p_transfer_layer/ptl_device.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engine/p2p_transfer_layer/ptl_cmd.h"
#include "engine/p2p_transfer_layer/ptl_udp_device.h"
#include "engine/p2p_transfer_layer/tcp/tcp_device.h"
#include "engine/socket_proxy/socket_encap.h"
#include "engine/tests/engine_fixture.h"
#include "runtime/asyn_frame/device.h"
#include "runtime/common/mempool.h"
#include "testing/support/free_port.h"
#include "testing/support/wait.h"

namespace {

using enginetest::Event;
using enginetest::EventLog;
using enginetest::Listener;
using enginetest::on_frame;

// The owner's table: every callback goes to the event log.
int owner_connect(int32_t result, ptl_device* h, uint32_t) {
  EventLog::current()->add(Event{"connect", result, 0, 0, -1, {}, h, false});
  return 0;
}
// The byte count goes into the fourth field, which the tests read back as bytes, while the result
// stays in the second. A short or failed transfer therefore shows both figures in one event.
int owner_send(int32_t result, ptl_device* h, uint32_t bytes) {
  EventLog::current()->add(Event{"send", result, 0, bytes, -1, {}, h, false});
  return 0;
}
int owner_recv_cmd(int32_t result, ptl_device* h, uint32_t bytes) {
  EventLog::current()->add(Event{"recv_cmd", result, 0, bytes, -1, {}, h, false});
  return 0;
}
int owner_close(ptl_device* h) {
  EventLog::current()->add(Event{"close", 0, 0, 0, -1, {}, h, false});
  return 0;
}
// The fourth and fifth slots, for data and discarded data, stay null because the tests using this
// table only post command reads.
const ptl_callback_table kOwnerTable{owner_connect, owner_send, owner_recv_cmd, nullptr, nullptr, owner_close};

// Each test runs with its UDP port set to 0, so the system picks a free one and the tests read the
// real number back from the device. configure_ptl runs after that and lets a subclass add its own
// settings before the frame's devices are made.
class PtlDevices : public enginetest::ProxyTest {
 protected:
  void configure() override {
    settings_set_int_item(PTL_UDP_PORT_SETTING, 0);
    configure_ptl();
  }
  virtual void configure_ptl() {}
  // The order matters. The device closes first, then the wait lasts until its socket is gone, and
  // only then are the handlers cleared and the base torn down. A handler such as record_handler
  // reaches into the fixture object through a global, so it must not stay registered after the
  // test.
  void TearDown() override {
    EXPECT_TRUE(on_frame([] { ptl_close_udp_device(); }));
    // A cancelled receive closes the socket when its completion arrives.
    EXPECT_TRUE(kxtest::wait_until([] {
      int32_t sock = 0;
      EXPECT_TRUE(on_frame([&] { sock = ptl_get_global_udp_socket(); }));
      return sock == -1;
    }));
    EXPECT_TRUE(on_frame([] {
      // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not
      // end.
      for (int t = 0; t < 256; ++t) ptl_register_recv_cmd_handler(uint8_t(t), nullptr);
    }));
    ProxyTest::TearDown();
  }
  // Filters a copy of the log, keeping arrival order. The vector returned is a temporary, so
  // callers read a field at once or copy the Event and don't hold a reference into it.
  std::vector<Event> kinds(const std::string& kind) {
    std::vector<Event> out;
    for (const Event& e : log_.events())
      if (e.kind == kind) out.push_back(e);
    return out;
  }
};

// Nobody listens on the port just found free, so loopback refuses the connection. The connect call
// itself still returns 0, and the refusal arrives later as the owner's connect event.
TEST_F(PtlDevices, ConnectFailuresAreAllReportedAs17608) {
  const int closed_port = kxtest::free_tcp_port();
  ptl_device* handle = nullptr;
  ASSERT_TRUE(on_frame([&] {
    ASSERT_EQ(0, init_tcp_modular());
    ASSERT_EQ(0, ptl_create_device(&handle, nullptr, &kOwnerTable));
    tcp_device* d = nullptr;
    ASSERT_EQ(0, tcp_device_create(&d, -1, handle));
    // The device learned its handle when it was created. The way back, from handle to device, is
    // set by hand because the test goes round ptl_connect, which would otherwise fill it in.
    handle->_device_type = PTL_DEVICE_TCP;
    handle->_device = d;
    EXPECT_EQ(0, tcp_device_connect(d, htonl(INADDR_LOOPBACK), uint16_t(closed_port)));
  }));
  ASSERT_TRUE(log_.wait_for(1));
  EXPECT_EQ("connect", log_.events()[0].kind);
  EXPECT_EQ(PTL_ERR_TCP_CONNECT_FAILED, log_.events()[0].result);
  ASSERT_TRUE(on_frame([&] {
    // Taken down in the reverse order of creation: the device, then the handle it points to, then
    // the TCP module.
    EXPECT_EQ(0, tcp_device_close(static_cast<tcp_device*>(handle->_device)));
    ptl_destroy_device(handle);
    uninit_tcp_modular();
  }));
}

// Requests are a few dozen bytes each, sent while earlier data are still
// unacknowledged: Nagle would hold each one back for an acknowledgement.
TEST_F(PtlDevices, PeerSocketsSendSmallCommandsWithoutDelay) {
  // A getsockopt that fails counts as no delay option set, so an unreadable socket fails the
  // expectation too.
  auto nodelay = [](int32_t sock) {
    int value = 0;
    socklen_t len = sizeof value;
    return getsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &value, &len) == 0 && value != 0;
  };
  ASSERT_TRUE(on_frame([&] {
    ASSERT_EQ(0, init_tcp_modular());
    tcp_device* fresh = nullptr;
    // A socket of -1 makes the device create its own, and any other value is adopted as it is. No
    // handle is given, since neither device connects or reports anything here.
    ASSERT_EQ(0, tcp_device_create(&fresh, -1, nullptr));
    EXPECT_TRUE(nodelay(fresh->_socket)) << "a connection this side makes";
    int32_t plain = -1;
    ASSERT_EQ(0, socket_proxy_create(&plain, 1));
    tcp_device* adopted = nullptr;
    ASSERT_EQ(0, tcp_device_create(&adopted, plain, nullptr));
    EXPECT_TRUE(nodelay(adopted->_socket)) << "an accepted connection";
    EXPECT_EQ(0, tcp_device_close(fresh));
    EXPECT_EQ(0, tcp_device_close(adopted));
    uninit_tcp_modular();
  }));
}

TEST_F(PtlDevices, ClosingWithAReceivePendingReportsTheCloseOnceLater) {
  Listener listener;
  ptl_device* handle = nullptr;
  tcp_device* device = nullptr;
  // The posted receive writes into this stack buffer, so the test must not return before the close
  // event shows that the receive has ended.
  char buffer[9];
  ASSERT_TRUE(on_frame([&] {
    ASSERT_EQ(0, init_tcp_modular());
    ASSERT_EQ(0, ptl_create_device(&handle, nullptr, &kOwnerTable));
    ASSERT_EQ(0, tcp_device_create(&device, -1, handle));
    handle->_device_type = PTL_DEVICE_TCP;
    handle->_device = device;
    EXPECT_EQ(0, tcp_device_connect(device, htonl(INADDR_LOOPBACK), uint16_t(listener.port())));
  }));
  ASSERT_TRUE(log_.wait_for(1));
  ASSERT_EQ(0, log_.events()[0].result);
  const int peer = listener.accept_one();
  // A command goes out and its buffer is the device's to free.
  ASSERT_TRUE(on_frame([&] {
    char* out = nullptr;
    // The size goes in as the payload wanted and comes out as the bytes to send. A TCP handle
    // needs no room in front, so the offset is 0 and the size stays 5, which the send event
    // confirms.
    uint32_t size = 5;
    uint32_t offset = 0;
    ASSERT_EQ(0, ptl_malloc_cmd_buffer(&out, &size, &offset, handle));
    ASSERT_EQ(0u, offset);
    std::memcpy(out, "hello", 5);
    EXPECT_EQ(0, tcp_device_send(device, out, size));
  }));
  ASSERT_TRUE(log_.wait_for(2));
  EXPECT_EQ(5u, kinds("send").at(0).bytes);
  char got[5];
  ASSERT_EQ(5, ::recv(peer, got, 5, MSG_WAITALL));
  int close_rc = 0;
  ASSERT_TRUE(on_frame([&] {
    // Receive and close share one turn on the frame and the peer has sent nothing yet, so the
    // receive is certainly still waiting in the socket when the close comes. That is what makes
    // the close return PTL_ERR_CLOSE_PENDING and report its end through the owner's table.
    EXPECT_EQ(0, tcp_device_recv_cmd(device, buffer, sizeof buffer));
    close_rc = tcp_device_close(device);
  }));
  EXPECT_EQ(PTL_ERR_CLOSE_PENDING, close_rc);
  ASSERT_TRUE(log_.wait_for(3));
  // The receive was cancelled: no command reaches the owner, the close comes once.
  ::send(peer, "123456789", 9, MSG_NOSIGNAL);
  // An empty call is a barrier: it returns after the frame has taken a turn, which gives a stray
  // completion the chance to reach the log before the counts are checked.
  ASSERT_TRUE(on_frame([] {}));
  EXPECT_EQ(1u, kinds("close").size());
  EXPECT_TRUE(kinds("recv_cmd").empty());
  // The finished close has taken the device out of its handle, but the handle itself remains and
  // is destroyed separately.
  EXPECT_EQ(nullptr, handle->_device);
  ASSERT_TRUE(on_frame([&] {
    ptl_destroy_device(handle);
    uninit_tcp_modular();
  }));
  close(peer);
}

// A connected device on a peer socket of the test's own.
struct Connected {
  ptl_device* handle = nullptr;
  tcp_device* device = nullptr;
  int peer = -1;
};

::testing::AssertionResult connect_device(Listener& listener, EventLog& log, Connected* c) {
  bool ok = on_frame([&] {
    if (init_tcp_modular() != 0 || ptl_create_device(&c->handle, nullptr, &kOwnerTable) != 0 ||
        tcp_device_create(&c->device, -1, c->handle) != 0) {
      return;
    }
    c->handle->_device_type = PTL_DEVICE_TCP;
    c->handle->_device = c->device;
    tcp_device_connect(c->device, htonl(INADDR_LOOPBACK), uint16_t(listener.port()));
  });
  // A true result from on_frame only says that the lambda ran, so a device still null is what
  // shows an early return inside it. The log must be empty on entry: event 0 is taken as the
  // connect result, and callers go on counting from there, with their first read as event 2.
  if (!ok || !c->device || !log.wait_for(1) || log.events()[0].result != 0) {
    return ::testing::AssertionFailure() << "no connection";
  }
  c->peer = listener.accept_one();
  return ::testing::AssertionSuccess();
}

// Commands that arrive in one segment come out read by read, each reported
// from the frame and never from inside the call that asked for it; a close
// with such a report still due closes at once and reports nothing.
TEST_F(PtlDevices, BytesThatArriveTogetherAreHandedOutReadByRead) {
  Listener listener;
  Connected c;
  ASSERT_TRUE(connect_device(listener, log_, &c));
  char first[4] = {};
  char second[6] = {};
  char third[1] = {};
  ASSERT_TRUE(on_frame([&] { EXPECT_EQ(0, tcp_device_recv_cmd(c.device, first, sizeof first)); }));
  // The 12 bytes are shared out as 4, 6 and 2. The posted read takes AAAA, the second read takes
  // BBBBBB from what is left over, and the third finds CC waiting for its one byte.
  ASSERT_EQ(12, ::send(c.peer, "AAAABBBBBBCC", 12, MSG_NOSIGNAL));
  ASSERT_TRUE(log_.wait_for(2));
  EXPECT_EQ(4u, kinds("recv_cmd").at(0).bytes);
  EXPECT_EQ(0, std::memcmp(first, "AAAA", 4));
  size_t reported_inside = 0;
  ASSERT_TRUE(on_frame([&] {
    EXPECT_EQ(0, tcp_device_recv_cmd(c.device, second, sizeof second));
    // One read was reported before this turn and is subtracted. A report made inside the call
    // would leave 1 here instead of 0.
    reported_inside = kinds("recv_cmd").size() - 1;
  }));
  EXPECT_EQ(0u, reported_inside);
  ASSERT_TRUE(log_.wait_for(3));
  EXPECT_EQ(0, kinds("recv_cmd").at(1).result);
  EXPECT_EQ(6u, kinds("recv_cmd").at(1).bytes);
  EXPECT_EQ(0, std::memcmp(second, "BBBBBB", 6));
  // Starting at -1 makes the 0 checked below the close's own answer. Unlike a receive waiting in
  // the socket, a read served from bytes already held has nothing to cancel, so the close is not
  // pending.
  int close_rc = -1;
  ASSERT_TRUE(on_frame([&] {
    EXPECT_EQ(0, tcp_device_recv_cmd(c.device, third, sizeof third));
    close_rc = tcp_device_close(c.device);
  }));
  EXPECT_EQ(0, close_rc);
  // Several turns of the frame, so that a report wrongly left in its queue would show up before
  // the counts are taken.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(on_frame([] {}));
  EXPECT_EQ(2u, kinds("recv_cmd").size());
  EXPECT_TRUE(kinds("close").empty());
  ASSERT_TRUE(on_frame([&] {
    ptl_destroy_device(c.handle);
    uninit_tcp_modular();
  }));
  close(c.peer);
}

// The peer closes part way through a command: the read reports the close
// with the bytes it got, as a receive of the socket itself would.
TEST_F(PtlDevices, APeerClosingInsideACommandReportsTheBytesBeforeIt) {
  Listener listener;
  Connected c;
  ASSERT_TRUE(connect_device(listener, log_, &c));
  char first[2] = {};
  char rest[8] = {};
  // This read takes XY out of the five bytes and leaves abc for the next one, which asks for 8 and
  // meets the end of the stream after 3. Only the peer's sending side is shut down, so its
  // descriptor stays valid until the end of the test.
  ASSERT_TRUE(on_frame([&] { EXPECT_EQ(0, tcp_device_recv_cmd(c.device, first, sizeof first)); }));
  ASSERT_EQ(5, ::send(c.peer, "XYabc", 5, MSG_NOSIGNAL));
  ASSERT_TRUE(log_.wait_for(2));
  ::shutdown(c.peer, SHUT_WR);
  ASSERT_TRUE(on_frame([&] { EXPECT_EQ(0, tcp_device_recv_cmd(c.device, rest, sizeof rest)); }));
  ASSERT_TRUE(log_.wait_for(3));
  const Event got = kinds("recv_cmd").at(1);
  EXPECT_NE(0, got.result);
  EXPECT_EQ(3u, got.bytes);
  EXPECT_EQ(0, std::memcmp(rest, "abc", 3));
  ASSERT_TRUE(on_frame([&] {
    EXPECT_EQ(0, tcp_device_close(c.device));
    ptl_destroy_device(c.handle);
    uninit_tcp_modular();
  }));
  close(c.peer);
}

// Runs with the HTTP encapsulation setting at 2, under which a socket the device creates itself
// gets an encapsulation record. PlainSocketsWithoutTheTunnelSetting is the counterpart with the
// setting left alone.
class PtlDevicesTunnel : public PtlDevices {
  void configure_ptl() override { settings_set_int_item(P2P_HTTP_ENCAP_STATE_SETTING, 2); }
};

TEST_F(PtlDevicesTunnel, NewSocketsAreTunnelClientsAcceptedOnesAreAdopted) {
  ASSERT_TRUE(on_frame([&] {
    ASSERT_EQ(0, init_tcp_modular());
    tcp_device* fresh = nullptr;
    ASSERT_EQ(0, tcp_device_create(&fresh, -1, nullptr));
    socket_encap_http_client* record = nullptr;
    EXPECT_EQ(0, get_socket_encap_prop_by_sock(fresh->_socket, &record));
    EXPECT_NE(nullptr, record);
    int32_t plain = -1;
    ASSERT_EQ(0, socket_proxy_create(&plain, 1));
    tcp_device* adopted = nullptr;
    ASSERT_EQ(0, tcp_device_create(&adopted, plain, nullptr));
    EXPECT_EQ(plain, adopted->_socket);
    // The pointer still holds the record of the first socket, so the null expected next also shows
    // that a lookup without a match overwrites its output.
    get_socket_encap_prop_by_sock(plain, &record);
    EXPECT_EQ(nullptr, record);
    EXPECT_EQ(0, tcp_device_close(fresh));
    EXPECT_EQ(0, tcp_device_close(adopted));
    uninit_tcp_modular();
  }));
}

TEST_F(PtlDevices, PlainSocketsWithoutTheTunnelSetting) {
  ASSERT_TRUE(on_frame([&] {
    ASSERT_EQ(0, init_tcp_modular());
    tcp_device* fresh = nullptr;
    ASSERT_EQ(0, tcp_device_create(&fresh, -1, nullptr));
    socket_encap_http_client* record = nullptr;
    get_socket_encap_prop_by_sock(fresh->_socket, &record);
    EXPECT_EQ(nullptr, record);
    EXPECT_EQ(0, tcp_device_close(fresh));
    uninit_tcp_modular();
  }));
}

TEST_F(PtlDevices, DispatchChecksVersionAndType) {
  // Static, so that the lambda can use it without a capture and still convert to a plain function
  // pointer. It is reset because its value would survive a repeated run in the same process.
  static std::atomic<int> calls{0};
  calls = 0;
  auto handler = [](char*, uint32_t, uint32_t, uint16_t, int*) {
    ++calls;
    return 7;
  };
  // Byte 0 is the low byte of the version and byte 4 is the type. For type 8, version 0x31 (49) is
  // refused while 0x32 (50) reaches the handler, whose 7 comes back as the result of the dispatch.
  // The other types that return 0 are accepted without a call to it.
  struct Case {
    std::vector<uint8_t> datagram;
    int expected;
  } cases[] = {
      {{0x3B, 0, 0, 0, 0x63}, PTL_ERR_UNKNOWN_TYPE},
      {{0x3B, 0, 0, 0, 130}, PTL_ERR_UNKNOWN_TYPE},  // a request this peer sends, never receives
      {{0x31, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0}, PTL_ERR_OLD_VERSION},
      {{0x3B, 0, 0, 0, 9}, 0},
      {{0x3B, 0, 0, 0, 111}, 0},
      {{0x3B, 0, 0, 0, 17}, 0},  // known, nobody registered: dropped
      {{0x32, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0}, 7},
  };
  ASSERT_TRUE(on_frame([&] {
    ptl_register_recv_cmd_handler(NAT_KEEPALIVE, handler);
    for (Case& c : cases) {
      EXPECT_EQ(c.expected, ptl_handle_recv_cmd(reinterpret_cast<char*>(c.datagram.data()), c.datagram.size(),
                                                htonl(INADDR_LOOPBACK), 1))
          << int(c.datagram[4]);
    }
  }));
  // Two rows carry the handler's type, but the one with the old version must be turned away before
  // the handler runs, hence a single call.
  EXPECT_EQ(1, calls.load());
}

// A plain UDP socket of the test that sends to the device.
class Sender {
 public:
  explicit Sender(uint16_t port) : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    to_.sin_family = AF_INET;
    to_.sin_port = htons(port);
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~Sender() { close(fd_); }
  void send(const std::vector<uint8_t>& d) {
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
  }

 private:
  int fd_;
  sockaddr_in to_{};
};

// Shared by the frame, where the handlers run, and the test's own thread, so the lock covers it.
// The pointers in kept are device buffers the test has taken over and must give back with
// ptl_free_udp_buffer.
struct Received {
  std::mutex lock;
  std::vector<std::string> datagrams;
  std::vector<char*> kept;
  bool keep = false;
  std::vector<int> low;
};
// The handlers are plain function pointers without a context argument, so they find the running
// test's record through this global.
Received* g_received = nullptr;

// The bytes are copied because the buffer goes back to the device after the call. Setting *kept to
// 1 stops that and makes the test the owner, which is how the low buffer case is provoked.
int record_handler(char* d, uint32_t len, uint32_t, uint16_t, int* kept) {
  std::lock_guard<std::mutex> hold(g_received->lock);
  g_received->datagrams.emplace_back(d, len);
  if (g_received->keep) {
    *kept = 1;
    g_received->kept.push_back(d);
  }
  return 0;
}
int record_low(int32_t low) {
  std::lock_guard<std::mutex> hold(g_received->lock);
  g_received->low.push_back(low);
  return 0;
}

class PtlUdp : public PtlDevices {
 protected:
  void SetUp() override {
    PtlDevices::SetUp();
    g_received = &received_;
    // The handlers are in place before the device exists, and the first receive is posted last, so
    // no datagram can arrive without a receiver. Later receives are posted by the device itself.
    ASSERT_TRUE(on_frame([&] {
      ev_g().ptl_udp_device.notify_low = record_low;
      ptl_register_recv_cmd_handler(NAT_KEEPALIVE, record_handler);
      ASSERT_EQ(0, ptl_create_udp_device());
      port_ = ptl_get_local_udp_port();
      ASSERT_EQ(0, ptl_udp_recvfrom());
    }));
    // A failed ASSERT inside the lambda leaves only the lambda. The port is then still 0, and this
    // check stops the set-up.
    ASSERT_NE(0, port_);
  }
  size_t count() {
    std::lock_guard<std::mutex> hold(received_.lock);
    return received_.datagrams.size();
  }
  // Swapping the list out under the lock lets the caller free the buffers after the lock is
  // released.
  std::vector<char*> take_kept() {
    std::lock_guard<std::mutex> hold(received_.lock);
    std::vector<char*> out;
    out.swap(received_.kept);
    return out;
  }
  ptl_udp_state state() {
    ptl_udp_state s{};
    EXPECT_TRUE(on_frame([&] { s = ptl_get_udp_state(); }));
    return s;
  }
  // Thirteen bytes: version 0x3B in the first four, the type in byte 4 and a tag in byte 5, by
  // which the tests tell datagrams apart and check their order.
  static std::vector<uint8_t> keepalive(uint8_t tag) {
    return {0x3B, 0, 0, 0, NAT_KEEPALIVE, tag, 0, 0, 0, 0, 0, 0, 0};
  }

  Received received_;
  uint16_t port_ = 0;
};

TEST_F(PtlUdp, ShortDatagramsAreDroppedAndTheLoopGoesOn) {
  // The first datagram ends before its type byte and the second has an unknown type. All three
  // come from one socket, so once the keepalive is recorded the two before it have been dealt
  // with.
  Sender s(port_);
  s.send({0x3B, 0, 0, 0});
  s.send({0x3B, 0, 0, 0, 0x63});
  s.send(keepalive(1));
  ASSERT_TRUE(kxtest::wait_until([&] { return count() >= 1; }));
  ASSERT_TRUE(on_frame([] {}));
  std::lock_guard<std::mutex> hold(received_.lock);
  ASSERT_EQ(1u, received_.datagrams.size());
  EXPECT_EQ(13u, received_.datagrams[0].size());
  EXPECT_EQ(1, received_.datagrams[0][5]);
}

// Datagrams that wait together are read at once, in order, and counted
// for the speed limiter like those of a posted receive.
TEST_F(PtlUdp, AWaitingBurstIsReadInOrderAndCounted) {
  // The counter need not start at 0, so only the difference is checked: 100 datagrams of 13 bytes
  // make 1,300.
  uint32_t before = 0;
  ASSERT_TRUE(on_frame([&] { before = socket_udp_device_recved_bytes(); }));
  Sender s(port_);
  for (uint8_t i = 0; i < 100; ++i) s.send(keepalive(i));
  ASSERT_TRUE(kxtest::wait_until([&] { return count() >= 100; }));
  uint32_t after = 0;
  ASSERT_TRUE(on_frame([&] { after = socket_udp_device_recved_bytes(); }));
  EXPECT_EQ(100u * 13, after - before);
  std::lock_guard<std::mutex> hold(received_.lock);
  ASSERT_EQ(100u, received_.datagrams.size());
  for (uint8_t i = 0; i < 100; ++i) EXPECT_EQ(i, uint8_t(received_.datagrams[i][5]));
}

// Returns 0 when the file is missing or holds no number, which the callers take as no limit known.
int system_limit(const char* name) {
  FILE* f = std::fopen(name, "r");
  int value = 0;
  if (f && std::fscanf(f, "%d", &value) != 1) value = 0;
  if (f) std::fclose(f);
  return value;
}

int socket_buffer(int32_t sock, int option) {
  int value = 0;
  socklen_t len = sizeof value;
  return getsockopt(sock, SOL_SOCKET, option, &value, &len) == 0 ? value / 2 : -1;  // Linux reports twice the size
}

// A window in flight per connection overflows the system's default buffer
// and every drop costs a retransmission and a cut window.
TEST_F(PtlUdp, SocketBuffersHoldTheTransportsWindowsWithinTheSystemLimit) {
  const int rmem = system_limit("/proc/sys/net/core/rmem_max");
  const int wmem = system_limit("/proc/sys/net/core/wmem_max");
  if (rmem <= 0 || wmem <= 0) GTEST_SKIP() << "no net.core limits to read";
  int32_t sock = -1;
  ASSERT_TRUE(on_frame([&] { sock = ptl_get_global_udp_socket(); }));
  EXPECT_EQ(std::min(PTL_DEFAULT_UDP_SOCKET_BUFFER, rmem), socket_buffer(sock, SO_RCVBUF));
  EXPECT_EQ(std::min(PTL_DEFAULT_UDP_SOCKET_BUFFER, wmem), socket_buffer(sock, SO_SNDBUF));
  const ptl_udp_state st = state();
  // One flag serves both directions: a default above either limit is enough to set it, even when
  // the other buffer got its full size.
  EXPECT_EQ(PTL_DEFAULT_UDP_SOCKET_BUFFER > rmem || PTL_DEFAULT_UDP_SOCKET_BUFFER > wmem, st._buffer_capped != 0);
}

class PtlUdpBigBuffers : public PtlUdp {
  void configure_ptl() override {
    // Twice the limit is always above it. With a limit of 212,992 the larger value is 1 MiB and
    // the setting becomes 2 MiB; the floor also covers a limit that could not be read.
    settings_set_int_item(PTL_UDP_SOCKET_BUFFER_SETTING,
                          2 * std::max(system_limit("/proc/sys/net/core/rmem_max"), 1 << 20));
  }
};

TEST_F(PtlUdpBigBuffers, ASettingAboveTheSystemLimitIsCappedAndReported) {
  const int rmem = system_limit("/proc/sys/net/core/rmem_max");
  if (rmem <= 0) GTEST_SKIP() << "no net.core.rmem_max to read";
  int32_t sock = -1;
  ASSERT_TRUE(on_frame([&] { sock = ptl_get_global_udp_socket(); }));
  EXPECT_EQ(rmem, socket_buffer(sock, SO_RCVBUF));
  const ptl_udp_state st = state();
  EXPECT_EQ(1, st._buffer_capped);
  // The state keeps the size as Linux reports it, doubled, whereas socket_buffer halves it. With a
  // limit of 212,992 the state shows 425,984.
  EXPECT_EQ(2 * rmem, st._receive_buffer);
}

class PtlUdpFewBuffers : public PtlUdp {
  void configure_ptl() override {
    settings_set_int_item(PTL_MAX_UDP_BUFFER_SETTING, 3);
    settings_set_int_item(PTL_MIN_UDP_BUFFER_SETTING, 2);
  }
};

TEST_F(PtlUdpFewBuffers, TheLoopWaitsForAFreedBufferAndReportsTheLowMark) {
  received_.keep = true;
  Sender s(port_);
  // One buffer is in the posted receive: 2 left, at the mark.
  EXPECT_EQ(2u, state()._available);
  EXPECT_TRUE(received_.low.empty());
  // Each datagram is awaited before the next is sent, so the buffers go one at a time. The first
  // is kept and the next receive takes another, leaving 1, below the mark of 2: low is reported.
  // The second leaves 0, and after the third there is none to post a receive with.
  s.send(keepalive(1));
  ASSERT_TRUE(kxtest::wait_until([&] { return count() >= 1; }));
  s.send(keepalive(2));
  ASSERT_TRUE(kxtest::wait_until([&] { return count() >= 2; }));
  s.send(keepalive(3));
  ASSERT_TRUE(kxtest::wait_until([&] { return count() >= 3; }));
  // Three buffers kept by the handler: none left, the receive is owed.
  ptl_udp_state st = state();
  EXPECT_EQ(0u, st._available);
  EXPECT_EQ(1, st._owed);
  EXPECT_EQ(1, st._low);
  s.send(keepalive(4));  // waits in the socket
  // Freed without the lock: the freed buffer's receive may complete at once.
  std::vector<char*> kept = take_kept();
  ASSERT_EQ(3u, kept.size());
  {
    // Cleared before any buffer is freed. Otherwise the fourth datagram would be kept as well and
    // the loop would stop again.
    std::lock_guard<std::mutex> hold(received_.lock);
    received_.keep = false;
  }
  // One freed buffer is enough to post the owed receive, which then picks up the datagram waiting
  // in the socket.
  ASSERT_TRUE(on_frame([&] { ptl_free_udp_buffer(kept[0]); }));
  ASSERT_TRUE(kxtest::wait_until([&] { return count() >= 4; }));
  ASSERT_TRUE(on_frame([&] {
    ptl_free_udp_buffer(kept[1]);
    ptl_free_udp_buffer(kept[2]);
  }));
  st = state();
  EXPECT_EQ(2u, st._available);  // one in the new receive
  EXPECT_EQ(0, st._low);
  std::lock_guard<std::mutex> hold(received_.lock);
  EXPECT_EQ(4, received_.datagrams[3][5]);
  // The owner hears once that buffers ran low and once that they recovered, not once for each
  // datagram in between.
  EXPECT_EQ((std::vector<int>{1, 0}), received_.low);
}

TEST_F(PtlUdp, DatagramsGoOutToAddresses) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ASSERT_TRUE(on_frame([&] {
    char* b = nullptr;
    uint32_t n = 0;
    // The built buffer goes with the send, so the test does not free it.
    ASSERT_EQ(0, ptl_build_get_peersn_cmd("0123456789AB003V", &b, &n));
    EXPECT_EQ(0, ptl_udp_sendto(b, n, htonl(INADDR_LOOPBACK), ntohs(a.sin_port)));
  }));
  char got[64];
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  // A lost datagram ends the receive after five seconds and fails the test instead of hanging it.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_EQ(25, recvfrom(fd, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &from_len));
  EXPECT_EQ(port_, ntohs(from.sin_port));
  close(fd);
}

// Answers of the handlers to a burst leave together after each batch: none
// is lost or reordered, also past the held room, and a datagram sent at once
// in between goes after the answers before it.
int answer_handler(char* d, uint32_t len, uint32_t ip, uint16_t port, int*) {
  // Byte 5 names the datagram being answered and byte 6 the answer's number, so each datagram sent
  // back can be placed in the expected order.
  const uint8_t tag = uint8_t(d[5]);
  for (uint8_t k = 0; k < 3; ++k) {
    char* b = nullptr;
    if (kx_malloc(len, &b) != 0) return -1;
    std::memcpy(b, d, len);
    b[6] = char(k);
    ptl_udp_sendto(b, len, ip, port);
  }
  if (tag == 20) {
    // A local copy is enough for ptl_udp_send_now, while ptl_udp_sendto gets a buffer from
    // kx_malloc that it takes over. The 9 marks this datagram apart from the answers 0 to 2.
    std::vector<char> now(d, d + len);
    now[6] = 9;
    EXPECT_EQ(0, ptl_udp_send_now(now.data(), len, ip, port));
  }
  return 0;
}

TEST_F(PtlUdp, AnswersToABurstLeaveInOrderAfterTheirBatch) {
  ASSERT_TRUE(on_frame([] { ptl_register_recv_cmd_handler(NAT_KEEPALIVE, answer_handler); }));
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  // The 60 datagrams bring back 3 answers each and one extra, 181 in all. The larger buffer is
  // asked for before the burst, so that they can wait in the socket until the test reads them.
  int big = 1 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port_);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  constexpr int kBurst = 60;
  for (uint8_t i = 0; i < kBurst; ++i) {
    const std::vector<uint8_t> d = keepalive(i);
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<std::pair<int, int>> got;
  char b[64];
  while (got.size() < 3 * kBurst + 1 && recv(fd, b, sizeof b, 0) == 13) got.emplace_back(uint8_t(b[5]), b[6]);
  close(fd);
  std::vector<std::pair<int, int>> want;
  for (int i = 0; i < kBurst; ++i) {
    // Around the datagram sent at once the order must be (20,0), (20,1), (20,2), (20,9), (21,0).
    for (int k = 0; k < 3; ++k) want.emplace_back(i, k);
    if (i == 20) want.emplace_back(i, 9);
  }
  EXPECT_EQ(want, got);
}

TEST_F(PtlDevices, AUdpPortThatCannotBeBoundFailsTheStart) {
  // The proxy tries the port and two more, 256 apart: hold all three.
  std::vector<int> held;
  uint16_t base = 0;
  for (int attempt = 0; attempt < 50 && !base; ++attempt) {
    for (int fd : held) close(fd);
    held.clear();
    // The process id spreads tests that run side by side, and each attempt moves on by 331. The
    // base stays below 50,000, so adding 512 for the third port still fits in 16 bits.
    uint16_t p = uint16_t(20000 + (getpid() * 7 + attempt * 331) % 30000);
    bool ok = true;
    for (int k = 0; k < 3 && ok; ++k) {
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(uint16_t(p + 256 * k));
      ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      // Kept even when the bind failed, so that the next attempt or the end of the test closes it.
      held.push_back(fd);
    }
    if (ok) base = p;
  }
  ASSERT_NE(0, base);
  settings_set_int_item(PTL_UDP_PORT_SETTING, base);
  int rc = 0;
  ASSERT_TRUE(on_frame([&] { rc = ptl_create_udp_device(); }));
  EXPECT_NE(0, rc);
  // A failed start must leave no socket behind. TearDown waits for this same -1.
  ASSERT_TRUE(on_frame([&] { EXPECT_EQ(-1, ptl_get_global_udp_socket()); }));
  for (int fd : held) close(fd);
}

}  // namespace

namespace {

// The table's lambdas have no captures, so they record here. The callbacks are called straight
// from the test's thread, which is why no lock is needed.
std::vector<std::pair<std::string, int32_t>> g_calls;

class PtlPassThrough : public kxtest::RuntimeTest {};

TEST_F(PtlPassThrough, CallbacksReachTheOwnersTableWithConnectFailuresFolded) {
  // Result and byte count are added into one number. The calls below pass a result of 0, so what
  // is recorded is the count, such as 5 for the send.
  static const ptl_callback_table table{
      [](int32_t r, ptl_device*, uint32_t) { g_calls.emplace_back("connect", r); return 0; },
      [](int32_t r, ptl_device*, uint32_t n) { g_calls.emplace_back("send", r + int32_t(n)); return 0; },
      [](int32_t r, ptl_device*, uint32_t n) { g_calls.emplace_back("cmd", r + int32_t(n)); return 0; },
      [](int32_t r, ptl_device*, uint32_t n) { g_calls.emplace_back("data", r + int32_t(n)); return 0; },
      nullptr,  // an owner without a discard function
      [](ptl_device*) { g_calls.emplace_back("close", 0); return 0; }};
  g_calls.clear();
  ptl_device* h = nullptr;
  ASSERT_EQ(0, ptl_create_device(&h, nullptr, &table));
  EXPECT_EQ(uint32_t(PTL_DEVICE_NONE), h->_device_type);
  // Success and PTL_ERR_TCP_CONNECT_FAILED pass through unchanged, while other failures, here -1
  // and 2249, both become PTL_ERR_CONNECT_FAILED.
  ptl_connect_callback(0, h);
  ptl_connect_callback(PTL_ERR_TCP_CONNECT_FAILED, h);
  ptl_connect_callback(-1, h);
  ptl_connect_callback(2249, h);
  ptl_send_callback(0, h, 5);
  // The second argument picks the owner's function: 0 is a command, 1 is data and 2 is discarded
  // data. The table has no function for the last, so the call returns 0 and records nothing.
  ptl_udt_recv_callback(0, 0, h, 9);
  ptl_udt_recv_callback(0, 1, h, 7);
  EXPECT_EQ(0, ptl_udt_recv_callback(0, 2, h, 3));
  ptl_notify_close_device(h);
  const std::vector<std::pair<std::string, int32_t>> expected{
      {"connect", 0}, {"connect", PTL_ERR_TCP_CONNECT_FAILED}, {"connect", PTL_ERR_CONNECT_FAILED},
      {"connect", PTL_ERR_CONNECT_FAILED}, {"send", 5}, {"cmd", 9}, {"data", 7}, {"close", 0}};
  EXPECT_EQ(expected, g_calls);
  EXPECT_EQ(0, ptl_destroy_device(h));
}

}  // namespace
