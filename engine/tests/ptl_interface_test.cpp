// The transfer layer's interface: the way to reach a peer, the command
// buffers, and incoming connections whose first command is read by an accept
// record, over TCP on loopback and over the UDP transport.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "engine/p2p_transfer_layer/ptl_interface.h"
#include "engine/p2p_transfer_layer/ptl_passive.h"
#include "engine/p2p_transfer_layer/tcp/tcp_device.h"
#include "engine/tests/udt_fixture.h"
#include "runtime/common/identity.h"

namespace {

using namespace udttest;

struct Accepted {
  std::mutex lock;
  std::vector<std::string> commands;
  std::vector<uint32_t> types;  // connect types of the handles
};
Accepted* g_accepted = nullptr;

// Copies the command and reads the connect type while the call lasts, and keeps neither the record
// nor its handle. The connection thus stays with the layer, which closes it afterwards.
int record_accept(ptl_accept_data* r, const char* cmd, uint32_t len) {
  std::lock_guard<std::mutex> hold(g_accepted->lock);
  g_accepted->commands.emplace_back(cmd, len);
  g_accepted->types.push_back(r->_handle->_connect_type);
  return 0;
}

// Builds the nine bytes in front of a command: version and length, each four bytes with the low
// one first, then the type. The length counts the type byte too, so header(62, 5, 100) is followed
// by four bytes of body.
std::string header(uint32_t version, uint32_t length, uint8_t type) {
  std::string s(9, '\0');
  for (int i = 0; i < 4; ++i) s[i] = char(version >> (8 * i));
  for (int i = 0; i < 4; ++i) s[4 + i] = char(length >> (8 * i));
  s[8] = char(type);
  return s;
}

class PtlInterface : public UdtTest {
 protected:
  void SetUp() override {
    UdtTest::SetUp();
    g_accepted = &accepted_;
    ASSERT_TRUE(on_frame([] {
      udt_set_passive_accept_func(nullptr);  // the transfer layer's own accept path
      ptl_regiest_p2p_accept_func(record_accept);
      ASSERT_EQ(0, init_tcp_modular());
    }));
  }
  void TearDown() override {
    // Closing and removing the accept function happen in one turn of the frame, so no command can
    // reach record_accept once g_accepted is about to go.
    EXPECT_TRUE(on_frame([] {
      ptl_close_passive_connect();
      ptl_regiest_p2p_accept_func(nullptr);
    }));
    // Closes that wait for cancelled reads complete later; so does the
    // listening socket's, which the next test's listen needs gone.
    EXPECT_TRUE(kxtest::wait_until([] {
      uint32_t live = 1;
      int32_t listening = -1;
      EXPECT_TRUE(on_frame([&] {
        live = tcp_device_count();
        listening = ptl_get_passive_listen_socket();
      }));
      return live == 0 && listening == -1;
    }));
    for (int fd : client_fds_) close(fd);
    // The TCP module goes only after the wait above has seen its last device and the listening
    // socket disappear.
    EXPECT_TRUE(on_frame([] {
      uninit_tcp_modular();
    }));
    UdtTest::TearDown();
    g_accepted = nullptr;
  }
  void configure() override {
    UdtTest::configure();
    settings_set_int_item(PTL_TCP_PORT_SETTING, 0);
    settings_set_str_item(KX_LOCAL_IP_SETTING, local_ip());
  }
  // Decides whether this peer counts as public or private, which changes the connect types it
  // chooses. PtlInterfacePrivate overrides it.
  virtual const char* local_ip() { return "203.0.113.5"; }

  // The port setting is 0, so the real port is known only after the listen and is returned for
  // dial.
  int listen() {
    int rc = -1;
    EXPECT_TRUE(on_frame([&] { rc = ptl_create_passive_connect(); }));
    EXPECT_EQ(0, rc);
    return ptl_get_local_tcp_port();
  }
  static int dial(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Without this limit a connection that the layer wrongly keeps open would block closed_by_peer
    // for good. With it, the read fails after ten seconds and the check comes out false.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? fd : -1;
  }
  // True when the layer closed the connection (read sees the end).
  static bool closed_by_peer(int fd) {
    char c;
    // Only an orderly end gives 0. A byte received gives 1, and a timeout or reset gives -1, so
    // none of these passes as a close.
    return recv(fd, &c, 1, 0) == 0;
  }
  uint32_t records() {
    uint32_t n = 0;
    EXPECT_TRUE(on_frame([&] { n = ptl_accept_record_count(); }));
    return n;
  }
  size_t accepted_count() {
    std::lock_guard<std::mutex> hold(accepted_.lock);
    return accepted_.commands.size();
  }

  Accepted accepted_;
  std::vector<int> client_fds_;  // closed after the layer's side
};

class PtlInterfacePrivate : public PtlInterface {
  const char* local_ip() override { return "192.168.1.20"; }
};

TEST_F(PtlInterface, ConnectTypesFromAPublicAddress) {
  struct Case {
    uint8_t cap;
    uint32_t type;
  };
  // The flags have an order of precedence. 0x41 alone gives 9, but adding 0x04 turns it into 1 and
  // adding 0x10 turns it into 3.
  for (const Case c : {Case{0x01 | 0x40, 9}, Case{0x01, 11}, Case{0x40, 5}, Case{0x00, 3}, Case{0x04 | 0x41, 1},
                       Case{0x10 | 0x41, 3}}) {
    uint32_t got = 0;
    ASSERT_TRUE(on_frame([&] { got = ptl_get_connect_type(c.cap); }));
    EXPECT_EQ(c.type, got) << int(c.cap);
  }
}

TEST_F(PtlInterfacePrivate, ConnectTypesFromAPrivateAddressAndNoWay) {
  struct Case {
    uint8_t cap;
    uint32_t type;
  };
  // The same flags give other answers than from a public address: 0x41 gives 7 instead of 9, 0x40
  // gives 3 instead of 5, and 0x01 gives 0, which means there is no way to connect.
  for (const Case c : {Case{0x04, 1}, Case{0x10 | 0x01, 3}, Case{0x01 | 0x40, 7}, Case{0x01, 0}, Case{0x40, 3}}) {
    uint32_t got = 0;
    ASSERT_TRUE(on_frame([&] { got = ptl_get_connect_type(c.cap); }));
    EXPECT_EQ(c.type, got) << int(c.cap);
  }
  ASSERT_TRUE(on_frame([] {
    ptl_device* h = new_handle();
    h->_device_type = PTL_DEVICE_NONE;
    // With type 0 the connect fails at once, and the handle keeps a connect type of 0.
    EXPECT_EQ(-1, ptl_connect(h, 0x01, nullptr, 0, kRemotePeerId, kLoopback, 1080, 3027));
    EXPECT_EQ(0u, h->_connect_type);
  }));
}

TEST_F(PtlInterface, PublicUdtPeerIsDialledOverTheUdpTransportWithFrontRoom) {
  ptl_device* h = nullptr;
  ASSERT_TRUE(on_frame([&] {
    h = new_handle();
    h->_device_type = PTL_DEVICE_NONE;
    char* b = nullptr;
    uint32_t size = 10;
    uint32_t offset = 0;
    // Still without a device (a broker's handle): room in front.
    ASSERT_EQ(0, ptl_malloc_cmd_buffer(&b, &size, &offset, h));
    EXPECT_EQ(33u, offset);
    ptl_free_cmd_buffer(b);
    ASSERT_EQ(0, ptl_connect(h, 0x40, nullptr, 0, kRemotePeerId, kLoopback, 1080, kRemotePort));
    EXPECT_EQ(PTL_DEVICE_UDT, h->_device_type);
    EXPECT_EQ(5u, h->_connect_type);
    // Set again because the call before may have changed it: the size comes back with the front
    // room included, here 10 + 33 = 43.
    size = 10;
    ASSERT_EQ(0, ptl_malloc_cmd_buffer(&b, &size, &offset, h));
    EXPECT_EQ(33u, offset);
    EXPECT_EQ(43u, size);
    ptl_free_cmd_buffer(b);
  }));
  const auto syns = sent(SYN);
  ASSERT_EQ(1u, syns.size());
  EXPECT_EQ(kRemotePort, syns[0].port);
  EXPECT_EQ(0, parse_syn(syns[0])._dst_port);
  ASSERT_TRUE(on_frame([&] { EXPECT_EQ(0, ptl_close_device(h)); }));
  // Closing before the peer has answered sends one RESET.
  EXPECT_EQ(1u, sent(RESET).size());
}

TEST_F(PtlInterface, FirstCommandsOfBadVersionOrLengthAreClosed) {
  const int port = listen();
  struct Case {
    std::string bytes;
    const char* why;
  };
  // The first four are refused on the header alone, as no body is sent. A length of 65,529 plus
  // the 8 bytes before the type makes 65,537, one more than the limit. The control command is
  // complete, with a length of 13 for its type and 12 bytes, and is refused for its content.
  const Case cases[] = {
      {header(41, 1, 100), "version 41"},
      {header(256, 1, 100), "version 256"},
      {header(62, 0, 100), "length 0"},
      {header(62, 65529, 100), "beyond 65,536 bytes"},
      {header(59, 13, TRANSFER_LAYER_CONTROL) + std::string(12, '\1'), "control command without a broker request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const int fd = dial(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ssize_t(c.bytes.size()), send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL));
    EXPECT_TRUE(closed_by_peer(fd));
    close(fd);
  }
  EXPECT_EQ(0u, accepted_count());
  EXPECT_TRUE(kxtest::wait_until([&] { return records() == 0; }));
}

TEST_F(PtlInterface, LongFirstCommandIsReadWholeAndHandedToThePipe) {
  const int port = listen();
  const std::string body(2000, 'h');
  const std::string cmd = header(62, uint32_t(body.size() + 1), 100) + body;
  const int fd = dial(port);
  ASSERT_GE(fd, 0);
  // In two pieces: the rest comes after the header was read.
  ASSERT_EQ(9, send(fd, cmd.data(), 9, MSG_NOSIGNAL));
  // The pause gives the layer time to read the header by itself, so the 2,000 bytes of body have
  // to be fetched by a further read.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(ssize_t(cmd.size() - 9), send(fd, cmd.data() + 9, cmd.size() - 9, MSG_NOSIGNAL));
  ASSERT_TRUE(kxtest::wait_until([&] { return accepted_count() == 1; }));
  {
    std::lock_guard<std::mutex> hold(accepted_.lock);
    EXPECT_EQ(cmd, accepted_.commands[0]);
    EXPECT_EQ(2u, accepted_.types[0]);
  }
  // The pipe did not take it: closed.
  EXPECT_TRUE(closed_by_peer(fd));
  close(fd);
}

TEST_F(PtlInterface, PendingAcceptRecordsAreCapped) {
  const int port = listen();
  std::vector<int> fds;
  for (uint32_t i = 0; i < PTL_MAX_ACCEPT_RECORDS + 1; ++i) {
    fds.push_back(dial(port));
    ASSERT_GE(fds.back(), 0);
    // Waiting for each record fixes their age, so the first connection is surely the oldest. The
    // last dial leaves the count at the cap, and it is the blocking read in closed_by_peer that
    // waits for the oldest to go.
    ASSERT_TRUE(kxtest::wait_until([&] { return records() == std::min(i + 1, PTL_MAX_ACCEPT_RECORDS); }));
  }
  EXPECT_TRUE(closed_by_peer(fds[0])) << "the oldest went";
  // Closed by the layer first (tear-down): a peer closing while the layer
  // closes races in the frame (a completion on its way is not counted).
  close(fds[0]);
  fds.erase(fds.begin());
  client_fds_ = fds;
}

TEST_F(PtlInterface, SynRequestMakesAnAcceptRecordWhoseFirstCommandReachesThePipe) {
  // The record exists as soon as the SYN is handled, before the handshake is complete and before a
  // byte of the command has come.
  ASSERT_EQ(0, inject(syn_bytes(0, 0x3030, 0, remote_hash_, 500, 0)));
  EXPECT_EQ(1u, records());
  const udt_syn_cmd ans = parse_syn(sent(SYN).at(0));
  // A SYN uses up one sequence number. The peer started at 500, so its acknowledgement and the
  // command after it carry 501, and both acknowledge this side's own start plus one.
  inject(ack_bytes(0x3030, 0, remote_hash_, UDT_OWN_WINDOW, 501, ans._isn + 1, 500, 1));
  const std::string cmd = header(62, 5, 100) + "abcd";
  inject(data_bytes(0x3030, 0, remote_hash_, 501, ans._isn + 1, UDT_OWN_WINDOW, 1, cmd));
  ASSERT_TRUE(kxtest::wait_until([&] { return accepted_count() == 1; }));
  std::lock_guard<std::mutex> hold(accepted_.lock);
  EXPECT_EQ(cmd, accepted_.commands[0]);
  EXPECT_EQ(4u, accepted_.types[0]) << "accepted from a SYN while this peer is public";
}

}  // namespace
