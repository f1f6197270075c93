// Punch hole and the brokers on the manual clock. What the layer sends goes
// out of its UDP socket to plain sockets of the test standing for the lookup
// server, the SN and the peer; SN answers are injected through the UDP
// device's dispatch with their sender.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/p2p_transfer_layer/ptl_interface.h"
#include "engine/p2p_transfer_layer/ptl_nat.h"
#include "engine/p2p_transfer_layer/ptl_passive.h"
#include "engine/p2p_transfer_layer/ptl_sn.h"
#include "engine/p2p_transfer_layer/tcp/tcp_device.h"
#include "engine/tests/udp_listener.h"
#include "engine/tests/udt_fixture.h"

namespace ptl_nat_test {

using namespace udttest;

using enginetest::UdpSocket;

// Ids on the wire are 16 characters with no terminator. This one has exactly 16, which Writer::id
// relies on because it copies 16 bytes whatever the string's length.
const char kSnId[] = "SNSERVER00000001";

// Builds a datagram field by field in host byte order, without padding. The constructor writes the
// 4-byte version and then the type, so the type of a datagram is at offset 4 and its first field
// at offset 5; the tests below read got()[i][4] for that reason. Each call returns the writer, so
// the order of the chain is the order on the wire.
struct Writer {
  std::string s;
  explicit Writer(uint8_t type, uint32_t version = PTL_PROTOCOL_VERSION) {
    u32(version);
    u8(type);
  }
  Writer& u8(uint8_t v) {
    s += char(v);
    return *this;
  }
  Writer& u16(uint16_t v) {
    s.append(reinterpret_cast<const char*>(&v), 2);
    return *this;
  }
  Writer& u32(uint32_t v) {
    s.append(reinterpret_cast<const char*>(&v), 4);
    return *this;
  }
  // Writes a 4-byte length of 16 and then the characters, 20 bytes in all. The argument must have
  // at least 16 readable bytes.
  Writer& id(const char* id) {
    u32(16);
    s.append(id, 16);
    return *this;
  }
};

// A positive lookup answer for peer, naming the SN kSnId at loopback and sn_port. With the fields
// in this order it is 60 bytes long; peer has to be the id that was asked for, or the answer
// matches no lookup.
std::string peersn_resp(const char* peer, uint16_t sn_port) {
  return Writer(GET_PEERSN_RESP).u8(1).u32(0).id(kSnId).u32(kLoopback).u16(sn_port).id(peer).u32(0).s;
}

std::string mysn_resp(uint16_t sn_port) {
  return Writer(GET_MYSN_RESP).u8(1).u16(0).u32(1).id(kSnId).u32(kLoopback).u16(sn_port).s;
}

// The SN's positive answer to a call. The peer's three candidate ports are not adjacent: p1 stands
// before vport, p2 and p3 after a zero word. Swapping vport with p1 would still parse, but the
// SYNs would go to the wrong port.
std::string icallsomeone_resp(const char* peer, uint16_t vport, uint16_t p1, uint16_t p2, uint16_t p3) {
  return Writer(ICALLSOMEONE_RESP).id(kSnId).id(peer).u8(1).u32(kLoopback).u16(p1).u16(vport).u32(0).u16(p2).u16(p3).s;
}

// The SN's message to the called side. Its tail has the same layout as in icallsomeone_resp, but
// it carries the caller's id and no SN id, so only the sender's address can tell whether it comes
// from the registered SN.
std::string someonecallyou(const char* caller, uint16_t vport, uint16_t p1, uint16_t p2, uint16_t p3) {
  return Writer(SOMEONECALLYOU).id(caller).u32(kLoopback).u16(p1).u16(vport).u32(0).u16(p2).u16(p3).s;
}

// Fixture with the punch holes and brokers of both directions started. The three roles outside the
// engine are played by sockets on loopback: lookup_ and sn_ for the servers, peer_a_ to peer_c_
// for up to three ports of one peer.
class PtlNat : public UdtTest {
 protected:
  // The base settings come first so that those of this fixture win. lookup_ is a member and
  // already bound here, so its port can be written into the settings before the layer starts.
  void configure() override {
    UdtTest::configure();
    settings_set_str_item(PTL_NET_SERVER_ADDR_SETTING, "127.0.0.1");
    settings_set_int_item(PTL_NET_SERVER_PORT_SETTING, lookup_.port());
    settings_set_str_item(KX_LOCAL_IP_SETTING, local_ip());
  }
  // Virtual so that a derived fixture can run the same setup with another kind of local address.
  // The call from configure() reaches the override because it happens after construction.
  virtual const char* local_ip() { return "192.168.1.20"; }
  // The layer is driven from the frame thread, so its setup is posted there as one block. A failed
  // ASSERT inside the lambda leaves only the lambda: the remaining init calls are skipped, and
  // gtest then does not run the test body because a fatal failure was recorded.
  void SetUp() override {
    UdtTest::SetUp();
    ASSERT_TRUE(on_frame([] {
      udt_set_passive_accept_func(nullptr);
      ASSERT_EQ(0, ptl_init_cmd_sender());
      ASSERT_EQ(0, ptl_init_get_peersn());
      ptl_init_active_punch_hole();
      ptl_init_passive_punch_hole();
      ptl_init_passive_tcp_broker();
      ptl_init_passive_udp_broker();
      ptl_init_active_tcp_broker();
      ptl_init_active_udp_broker();
    }));
  }
  // Connections and brokers are ended before the UDP device they send through. The base fixture
  // goes last, since the wait below still needs working frame calls.
  void TearDown() override {
    EXPECT_TRUE(on_frame([] {
      ptl_close_passive_connect();
      ptl_uninit_passive_udp_broker();
      ptl_uninit_passive_tcp_broker();
      ptl_uninit_passive_punch_hole();
      ptl_uninit_active_punch_hole();
      ptl_uninit_active_tcp_broker();
      ptl_uninit_active_udp_broker();
      ptl_uninit_get_peersn();
      ptl_close_udp_device();
    }));
    // Sends still on their way close the socket when they complete.
    EXPECT_TRUE(kxtest::wait_until([] {
      // Starts at 0 and not -1, so a frame call that did not run cannot be taken for a closed
      // socket.
      int32_t sock = 0;
      EXPECT_TRUE(on_frame([&] { sock = ptl_get_global_udp_socket(); }));
      return sock == -1;
    }));
    UdtTest::TearDown();
  }
  // An idle device towards the wanted peer, and its punch hole started.
  udt_device* punch(const char* peer) {
    udt_device* d = nullptr;
    EXPECT_TRUE(on_frame([&] {
      // The handle and the device are linked, and the device registered, before the punch hole
      // starts, because later answers have to find the device. Its generated source port is the
      // vport that tests put into the SN's answers.
      ptl_device* h = new_handle();
      ASSERT_EQ(0, udt_device_create(&d, udt_generate_source_port(), 0, udt_hash_peerid(peer), h));
      h->_device = d;
      ASSERT_EQ(0, udt_add_device(d));
      ASSERT_EQ(0, ptl_active_punch_hole(d, peer));
    }));
    return d;
  }
  // Answers the pending lookup with the test's SN.
  void answer_lookup(const char* peer, size_t lookups = 1) {
    ASSERT_TRUE(lookup_.wait_for(lookups));
    inject(peersn_resp(peer, sn_.port()), lookup_.port());
  }
  // Takes the engine through GET_MYSN, its answer and the first ping. Tests that inject calls or
  // broker requests need this first, because those are accepted only from the registered SN.
  // Afterwards lookup_ and sn_ already hold one datagram each, which counts towards later wait_for
  // totals.
  void register_with_sn() {
    ASSERT_TRUE(on_frame([] { ptl_start_intranet_manager(); }));
    ASSERT_TRUE(lookup_.wait_for(1));
    inject(mysn_resp(sn_.port()), lookup_.port());
    ASSERT_TRUE(sn_.wait_for(1));  // its first ping
  }
  // Takes the counts on the frame thread, where the records are changed, and returns a copy for
  // the test thread.
  ptl_nat_counts counts() {
    ptl_nat_counts c{};
    EXPECT_TRUE(on_frame([&] { c = ptl_get_nat_counts(); }));
    return c;
  }
  // The second pass adds no time, so the intervals in a test add up exactly: three ticks of 10000
  // are 30 s on the manual clock.
  void tick(uint32_t ms) {
    advance_quiet(ms);
    advance_quiet(0);
  }

  UdpSocket lookup_, sn_, peer_a_, peer_b_, peer_c_;
};

// The first call goes out when the lookup is answered, at 0 s. Ticks at 10 s and 20 s bring the
// second and third, with no connect event yet, and the tick at 30 s reports the failure and
// removes the record. The unreachable answer injected early on would have ended the punch at once,
// had its port been accepted.
TEST_F(PtlNat, ActivePunchHoleCallsThreeTimesThenFailsWith11279AndTakesAnswersOnlyFromTheCalledSn) {
  punch(kRemotePeerId);
  answer_lookup(kRemotePeerId);
  ASSERT_TRUE(sn_.wait_for(1));
  EXPECT_EQ(ICALLSOMEONE, uint8_t(sn_.got()[0][4]));
  // An unreachable answer from another port is not the SN's.
  inject(Writer(ICALLSOMEONE_RESP).id(kSnId).id(kRemotePeerId).u8(0).s, uint16_t(sn_.port() + 1));
  for (size_t i = 2; i <= 3; ++i) {
    tick(10000);
    ASSERT_TRUE(sn_.wait_for(i));
  }
  EXPECT_TRUE(events("connect").empty());
  tick(10000);
  ASSERT_TRUE(kxtest::wait_until([&] { return !events("connect").empty(); }));
  EXPECT_EQ(PTL_ERR_CONNECT_FAILED, events("connect")[0].result);
  EXPECT_EQ(3u, sn_.count(ICALLSOMEONE));
  EXPECT_EQ(0u, counts()._active_punch);
}

// The same answer as in the test above, now from the SN's own port. The clock is not moved, so the
// failure can only come from the answer and not from the retries running out.
TEST_F(PtlNat, UnreachableAnswerFromTheCalledSnFailsAtOnce) {
  punch(kRemotePeerId);
  answer_lookup(kRemotePeerId);
  ASSERT_TRUE(sn_.wait_for(1));
  inject(Writer(ICALLSOMEONE_RESP).id(kSnId).id(kRemotePeerId).u8(0).s, sn_.port());
  ASSERT_TRUE(kxtest::wait_until([&] { return !events("connect").empty(); }));
  EXPECT_EQ(PTL_ERR_CONNECT_FAILED, events("connect")[0].result);
}

// The answer names three different ports, so each round is three SYNs: one round on the answer and
// one 4 s later. A punch from the peer then ends the rounds and hands over to the device's
// ordinary connect.
TEST_F(PtlNat, SynRoundsGoToEachDistinctPortAndAPunchStartsTheConnect) {
  udt_device* d = punch(kRemotePeerId);
  answer_lookup(kRemotePeerId);
  ASSERT_TRUE(sn_.wait_for(1));
  const uint16_t vport = d->_key._src_port;
  inject(icallsomeone_resp(kRemotePeerId, vport, peer_a_.port(), peer_b_.port(), peer_c_.port()), sn_.port());
  for (UdpSocket* p : {&peer_a_, &peer_b_, &peer_c_}) ASSERT_TRUE(p->wait_for(1));
  tick(4000);
  for (UdpSocket* p : {&peer_a_, &peer_b_, &peer_c_}) ASSERT_TRUE(p->wait_for(2));
  udt_syn_cmd syn{};
  ASSERT_EQ(0, udt_extract_syn_cmd(peer_a_.got()[0].data(), uint32_t(peer_a_.got()[0].size()), &syn));
  EXPECT_EQ(0u, syn._answer);
  EXPECT_EQ(vport, syn._src_port);
  EXPECT_EQ(0u, syn._dst_port);
  EXPECT_EQ(d->_isn, syn._isn);

  // A punch from elsewhere than the peer's address is ignored; the peer's completes.
  const std::string punch_cmd = Writer(PUNCH_HOLE).id(kRemotePeerId).u16(0).u16(vport).s;
  inject(punch_cmd, peer_b_.port(), 0x0200007F);
  EXPECT_EQ(1u, counts()._active_punch);
  inject(punch_cmd, peer_b_.port());
  EXPECT_EQ(0u, counts()._active_punch);
  // The six SYNs of the two rounds went to the peer sockets and are not counted here. The connect
  // goes to peer_b_ because the accepted punch came from that port.
  const auto syns = sent(SYN);
  ASSERT_EQ(1u, syns.size()) << "the device's own connect";
  EXPECT_EQ(peer_b_.port(), syns[0].port);
}

// With one port given three times a round is a single datagram. The first goes out on the answer
// and nine ticks bring the total to ten at 36 s; the tick at 40 s fails the connect and sends
// nothing more.
TEST_F(PtlNat, EqualPortsSendOneSynPerRoundForTenRoundsThenFail) {
  udt_device* d = punch(kRemotePeerId);
  answer_lookup(kRemotePeerId);
  ASSERT_TRUE(sn_.wait_for(1));
  const uint16_t p = peer_a_.port();
  inject(icallsomeone_resp(kRemotePeerId, d->_key._src_port, p, p, p), sn_.port());
  ASSERT_TRUE(peer_a_.wait_for(1));
  for (size_t round = 2; round <= 10; ++round) {
    tick(4000);
    ASSERT_TRUE(peer_a_.wait_for(round));
  }
  EXPECT_TRUE(events("connect").empty());
  tick(4000);
  ASSERT_TRUE(kxtest::wait_until([&] { return !events("connect").empty(); }));
  EXPECT_EQ(PTL_ERR_CONNECT_FAILED, events("connect")[0].result);
  EXPECT_EQ(10u, peer_a_.got().size());
}

// Ports a, b, a are two distinct targets, so each round sends one punch to each. Rounds run from 0
// s to 45 s every 5 s, the record is gone at 50 s, and one more tick shows that nothing follows. A
// second record from the repeated call would show up as more than ten datagrams.
TEST_F(PtlNat, PassivePunchHoleTenTimesThenForgottenAndOnlyFromTheRegisteredSn) {
  register_with_sn();
  const std::string call = someonecallyou(kRemotePeerId, 0x4242, peer_a_.port(), peer_b_.port(), peer_a_.port());
  inject(call, uint16_t(sn_.port() + 1));
  EXPECT_EQ(0u, counts()._passive_punch) << "forged: not from the registered SN";
  inject(call, sn_.port());
  ASSERT_TRUE(peer_a_.wait_for(1));
  ASSERT_TRUE(peer_b_.wait_for(1));
  ptl_punch_hole_cmd c{};
  ASSERT_EQ(0, ptl_extract_punch_hole_cmd(peer_a_.got()[0].data(), uint32_t(peer_a_.got()[0].size()), &c));
  EXPECT_EQ(0u, c._src_port);
  EXPECT_EQ(0x4242u, c._dst_port);
  EXPECT_EQ(std::string(kLocalPeerId), std::string(c._peerid, 16));
  inject(call, sn_.port());  // repeated: ignored
  for (size_t round = 2; round <= 10; ++round) {
    tick(5000);
    ASSERT_TRUE(peer_a_.wait_for(round));
  }
  tick(5000);
  EXPECT_EQ(0u, counts()._passive_punch);
  tick(5000);
  EXPECT_EQ(10u, peer_a_.got().size());
  EXPECT_EQ(10u, peer_b_.got().size());
}

TEST_F(PtlNat, SynRequestForTheCallerEndsThePassivePunches) {
  register_with_sn();
  inject(someonecallyou(kRemotePeerId, 0x4242, peer_a_.port(), 0, 0), sn_.port());
  EXPECT_EQ(1u, counts()._passive_punch);
  // The SYN carries the 0x4242 of the call and the caller's peer hash, which tie it to the punch
  // record. It shows that the caller gets through, so further punches are pointless.
  inject(syn_bytes(0, 0x4242, 0, remote_hash_, 777, 0), peer_a_.port());
  EXPECT_EQ(0u, counts()._passive_punch);
}

// The passive side of a UDP broker connects straight to the address in the request. The request's
// sequence number becomes the destination port of the SYN, which lets the requester match the
// connection to its own record.
TEST_F(PtlNat, UdpBrokerOpensOneConnectionPerRequestAndOldRecordsArePurgedAfter600Seconds) {
  register_with_sn();
  const std::string call = Writer(UDP_BROKER).u32(0x2345).u32(kLoopback).u16(peer_a_.port()).id(kRemotePeerId).s;
  inject(call, uint16_t(sn_.port() + 1));
  EXPECT_EQ(0u, counts()._passive_udp_broker) << "forged: not from the registered SN";
  inject(call, sn_.port());
  inject(call, sn_.port());  // the same request again: no second connection
  EXPECT_EQ(1u, counts()._passive_udp_broker);
  const auto syns = sent(SYN);
  ASSERT_EQ(1u, syns.size());
  udt_syn_cmd syn{};
  ASSERT_EQ(0, udt_extract_syn_cmd(syns[0].bytes.data(), uint32_t(syns[0].bytes.size()), &syn));
  EXPECT_EQ(0x2345u, syn._dst_port) << "the sequence number as destination port";
  EXPECT_EQ(peer_a_.port(), syns[0].port);
  // Another connection's end purges only records older than 600 s.
  kx_clock_advance(600000);
  ASSERT_TRUE(on_frame([] { ptl_delete_passive_udp_broker_data(1, 1); }));
  EXPECT_EQ(1u, counts()._passive_udp_broker);
  kx_clock_advance(1000);
  ASSERT_TRUE(on_frame([] { ptl_delete_passive_udp_broker_data(1, 1); }));
  EXPECT_EQ(0u, counts()._passive_udp_broker);
}

// Gives the engine a local address outside the private ranges. The tests in which this engine asks
// for a broker use it, as there the other side has to open the connection towards it.
class PtlNatPublic : public PtlNat {
  const char* local_ip() override { return "203.0.113.5"; }
};

// Requests go out at 0, 6 and 12 s and the failure follows at 18 s. The sockets and events keep
// their contents from the TCP pass to the UDP pass, so the second pass counts from sn_before and
// expects one earlier connect event.
TEST_F(PtlNatPublic, BrokerRequestsGoThreeTimesSixSecondsApartThenFail) {
  for (const bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "udp" : "tcp");
    const size_t sn_before = sn_.got().size();
    const size_t lookups = lookup_.got().size();
    ptl_device* h = nullptr;
    ASSERT_TRUE(on_frame([&] {
      h = new_handle();
      ASSERT_EQ(0, udp ? ptl_active_udp_broker(h, kRemotePeerId) : ptl_active_tcp_broker(h, kRemotePeerId));
    }));
    if (lookups == 0) {
      answer_lookup(kRemotePeerId);
    } else {
      // The first pass took 18 s, so its lookup answer is still within its 120 s. The empty frame
      // call lets the posted answer run; waiting on lookup_ here would fail, as no datagram is
      // sent.
      ASSERT_TRUE(on_frame([] {}));  // answered from the cache
    }
    ASSERT_TRUE(sn_.wait_for(sn_before + 1));
    const uint8_t type = uint8_t(sn_.got()[sn_before][4]);
    EXPECT_EQ(udp ? UDP_BROKER_REQ : BROKER2_REQ, type);
    uint32_t seq = 0;
    // The sequence number follows the 4-byte version and the type byte. Offset 5 is not aligned
    // for a uint32_t, hence the copy.
    std::memcpy(&seq, sn_.got()[sn_before].data() + 5, 4);
    EXPECT_NE(0u, seq);
    if (udp) {
      // A UDP broker's sequence number comes back as the 16-bit destination port of a SYN, so it
      // has to fit in 16 bits. The TCP kind travels as a full 32-bit field.
      EXPECT_LT(seq, 65536u);
    }
    tick(6000);
    tick(6000);
    ASSERT_TRUE(sn_.wait_for(sn_before + 3));
    EXPECT_TRUE(events("connect").size() == (udp ? 1u : 0u));
    tick(6000);
    ASSERT_TRUE(kxtest::wait_until([&] { return events("connect").size() == (udp ? 2u : 1u); }));
    EXPECT_EQ(PTL_ERR_CONNECT_FAILED, events("connect").back().result);
    EXPECT_EQ(3u, sn_.count(type));
  }
}

TEST_F(PtlNatPublic, WithdrawnUdpBrokerHandleKeepsItsRequestAndItsSynIsIgnored) {
  ptl_device* h = nullptr;
  ASSERT_TRUE(on_frame([&] {
    h = new_handle();
    ASSERT_EQ(0, ptl_active_udp_broker(h, kRemotePeerId));
  }));
  answer_lookup(kRemotePeerId);
  ASSERT_TRUE(sn_.wait_for(1));
  uint32_t seq = 0;
  ASSERT_TRUE(on_frame([&] {
    // Index 1 selects the UDP broker's number and 0 the TCP one. It is read in the same frame call
    // as the withdrawal, so no step of the layer comes between them.
    seq = ptl_last_broker_seq(1);
    ptl_cancel_active_udp_broker_req(h);
  }));
  EXPECT_EQ(1u, counts()._active_udp_broker);
  inject(syn_bytes(0, 0x1234, uint16_t(seq), remote_hash_, 99, 0), kRemotePort);
  EXPECT_TRUE(sent(SYN).empty()) << "no answer for a withdrawn request";
  EXPECT_EQ(1u, counts()._active_udp_broker);
  tick(6000);
  EXPECT_EQ(0u, counts()._active_udp_broker) << "erased at its next step";
  EXPECT_TRUE(events("connect").empty());
}

// A TCP listener of the test standing for the caller of a broker.
class TcpListener {
 public:
  // Binds to port 0, so the system picks a free port, and getsockname reads it back for the broker
  // request. The backlog lets connections complete before they are accepted, so an unwanted second
  // one is still seen later.
  TcpListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~TcpListener() {
    for (int fd : accepted_) close(fd);
    close(fd_);
  }
  uint16_t port() const { return port_; }
  // Connections that arrive within the wait.
  int accept_within(int ms) {
    timeval tv{0, ms * 1000};
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd_, &set);
    if (select(fd_ + 1, &set, nullptr, nullptr, &tv) <= 0) return -1;
    const int fd = accept(fd_, nullptr, nullptr);
    // Bounds later reads: a command that does not come makes recv fail after 5 s and does not hang
    // the test.
    timeval rt{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rt, sizeof rt);
    accepted_.push_back(fd);
    return fd;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> accepted_;
};

TEST_F(PtlNat, RepeatedBroker2OpensOneConnectionThatSendsTheControlCommand) {
  register_with_sn();
  TcpListener caller;
  // A BROKER2 carries a sequence number and the caller's address but no peer id, so the repeated
  // request is recognised without one. The connection sends the number back with a check value
  // derived from it.
  const std::string broker2 = Writer(BROKER2).u32(0xABCDEF01).u32(kLoopback).u16(caller.port()).s;
  inject(broker2, uint16_t(sn_.port() + 1));
  EXPECT_EQ(0u, counts()._passive_tcp_broker) << "forged: not from the registered SN";
  inject(broker2, sn_.port());
  inject(broker2, sn_.port());
  const int fd = caller.accept_within(5000);
  ASSERT_GE(fd, 0);
  char cmd[21];
  ASSERT_EQ(21, recv(fd, cmd, sizeof cmd, MSG_WAITALL));
  ptl_transfer_layer_control_cmd c{};
  ASSERT_EQ(0, ptl_extract_transfer_layer_control_cmd(cmd, 21, &c));
  EXPECT_EQ(0xABCDEF01u, c._seq);
  EXPECT_EQ(ptl_transfer_layer_control_check(0xABCDEF01), c._check);
  EXPECT_LT(caller.accept_within(200), 0) << "no second connection";
  // A refusal ends the record and the connection.
  char* resp = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(0, ptl_build_transfer_layer_control_resp_cmd(0, &resp, &len));
  ASSERT_EQ(ssize_t(len), send(fd, resp, len, 0));
  kx_free(resp);
  char b;
  // 0 means that the engine closed the connection in order; a timeout would give -1.
  EXPECT_EQ(0, recv(fd, &b, 1, 0));
  EXPECT_EQ(0u, counts()._passive_tcp_broker);
}

// The engine is the side being dialled here, so it needs its TCP listener. The request is
// withdrawn before anyone connects, yet its record has to stay so that a late connection still
// gets an answer.
TEST_F(PtlNatPublic, WithdrawnTcpBrokerIsAnsweredThenDroppedAndABadCheckValueIsNotAnswered) {
  ASSERT_TRUE(on_frame([] {
    ASSERT_EQ(0, init_tcp_modular());
    // Port 0 takes any free port; dial() asks for the actual one.
    settings_set_int_item(PTL_TCP_PORT_SETTING, 0);
    ASSERT_EQ(0, ptl_create_passive_connect());
  }));
  ptl_device* h = nullptr;
  ASSERT_TRUE(on_frame([&] {
    h = new_handle();
    ASSERT_EQ(0, ptl_active_tcp_broker(h, kRemotePeerId));
  }));
  answer_lookup(kRemotePeerId);
  ASSERT_TRUE(sn_.wait_for(1));
  uint32_t seq = 0;
  ASSERT_TRUE(on_frame([&] {
    seq = ptl_last_broker_seq(0);
    ptl_cancel_active_tcp_broker_req(h);
  }));
  auto dial = [] {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(ptl_get_local_tcp_port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    return fd;
  };
  // The bad value, one above the right one, comes first. The good pass uses the same sequence
  // number and is answered, which also shows that a wrong check value does not use up the record.
  for (const bool good_check : {false, true}) {
    SCOPED_TRACE(good_check ? "good check value" : "bad check value");
    char* cmd = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(0, ptl_build_transfer_layer_control_cmd(seq, ptl_transfer_layer_control_check(seq) + !good_check, &cmd,
                                                      &len));
    const int fd = dial();
    ASSERT_EQ(ssize_t(len), send(fd, cmd, len, 0));
    kx_free(cmd);
    char answer[64];
    // The buffer is larger than the 13-byte answer, so with MSG_WAITALL the read goes on after it
    // until the connection ends or the 10 s timeout passes.
    const ssize_t n = recv(fd, answer, sizeof answer, MSG_WAITALL);
    close(fd);
    if (!good_check) {
      EXPECT_EQ(0, n) << "closed without an answer";
      continue;
    }
    ASSERT_EQ(13, n) << "answered, then closed";
    ptl_transfer_layer_control_resp_cmd r{};
    ASSERT_EQ(0, ptl_extract_transfer_layer_control_resp_cmd(answer, 13, &r));
    EXPECT_EQ(1u, r._result);
  }
  EXPECT_TRUE(events("connect").empty());
  EXPECT_TRUE(on_frame([] { ptl_close_passive_connect(); }));
  // Closing TCP devices takes further frames. The module is shut down only after their count
  // reaches 0; live starts at 1 so that a frame call that did not run cannot end the wait.
  EXPECT_TRUE(kxtest::wait_until([] {
    uint32_t live = 1;
    EXPECT_TRUE(on_frame([&] { live = tcp_device_count(); }));
    return live == 0;
  }));
  EXPECT_TRUE(on_frame([] { uninit_tcp_modular(); }));
}

}  // namespace
