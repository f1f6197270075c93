/*
 * Runs socket operations through the whole asynchronous frame: an operation is posted on the frame
 * thread, performed by the socket thread, and reported by a callback on the frame that a recorder
 * keeps for the test. The test thread plays the remote side with plain blocking calls. Where
 * several posts or a count must not be interleaved with callbacks, the work goes into
 * run_on_frame, because completions wait while the frame thread is busy there. Data buffers belong
 * to the test and have to last until the callback. Time-outs are driven by advancing the frame's
 * clock, not by sleeping.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/asyn_frame/socket_reactor.h"
#include "runtime/common/clock.h"
#include "runtime/common/errcode.h"
#include "runtime/interface/socket.h"
#include "runtime/tests/frame_fixture.h"

namespace socket_reactor_test {

using kxtest::Call;
using kxtest::run_on_frame;

// Port and address are kept in network byte order. Port 0 in a bind lets the system choose a free
// port, which port_of then finds out.
kx_sockaddr loopback(uint16_t port) { return kx_sockaddr{AF_INET, htons(port), htonl(INADDR_LOOPBACK)}; }

// Asks the kernel for the local port and returns it in host byte order; it needs a descriptor that
// is still open.
uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Reads the flags first so that the others are kept.
void set_non_blocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A loopback listener the test drives with plain blocking calls.
class Listener {
 public:
  // The address is zeroed and no port is set, so the system picks a free one and parallel runs do
  // not collide. A datagram socket is only bound, since listen applies to streams.
  explicit Listener(int type = SOCK_STREAM) {
    fd_ = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a));
    if (type == SOCK_STREAM) {
      EXPECT_EQ(0, listen(fd_, 512));
    }
    port_ = port_of(fd_);
  }
  ~Listener() { close(fd_); }
  int fd() const { return fd_; }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_;
};

// A connected TCP pair: ours (non-blocking) goes to the frame, the peer
// stays with the test.
struct TcpPair {
  int ours = -1;
  int peer = -1;
  // The kernel completes the connect from the listener's backlog, so connect and accept can follow
  // each other on one thread. Our end turns non-blocking only afterwards, because the connect here
  // has to wait for its result.
  explicit TcpPair(const Listener& l) {
    ours = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(l.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, connect(ours, reinterpret_cast<sockaddr*>(&a), sizeof a));
    peer = accept(l.fd(), nullptr, nullptr);
    EXPECT_GE(peer, 0);
    set_non_blocking(ours);
  }
  // A descriptor of -1 has been closed elsewhere, by close_peer or by the frame's teardown.
  ~TcpPair() {
    if (ours >= 0) close(ours);
    if (peer >= 0) close(peer);
  }
  void send(const std::string& s) const { ASSERT_EQ(ssize_t(s.size()), ::send(peer, s.data(), s.size(), 0)); }
  // Closes the peer; with `reset` the close sends a reset.
  void close_peer(bool reset) {
    if (reset) {
      // Lingering switched on with a time of zero makes close abort the connection instead of
      // ending it in order.
      linger l{1, 0};
      setsockopt(peer, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    close(peer);
    peer = -1;
  }
};

class SocketReactor : public kxtest::FrameTest {
 protected:
  // Posts one operation from the test thread and returns the id under which the recorder keeps its
  // callback. The device follows from the type's flags: UDP if only the UDP flag is set, otherwise
  // TCP. The parameter's buffer must stay valid until the callback.
  uint32_t post_op(int fd, uint16_t type, void* para, uint32_t timeout_ms = KX_NO_TIMEOUT) {
    const uint16_t device = (type & KX_DEVICE_UDP) && !(type & KX_DEVICE_TCP) ? KX_DEVICE_UDP : KX_DEVICE_TCP;
    const kx_msg_info info{uint32_t(fd), 2, device, type, 0, para, nullptr};
    uint32_t id = 0;
    EXPECT_EQ(0, post(info, 1, timeout_ms, &id));
    return id;
  }
  // Waits for the operation's callback and checks that it came exactly once. After a failed wait
  // it returns an empty call, so that the test goes on to report instead of indexing an empty
  // list.
  Call only_call(uint32_t id) {
    EXPECT_TRUE(recorder_.wait_for_id(id));
    std::vector<Call> calls = recorder_.calls_of(id);
    EXPECT_EQ(1u, calls.size());
    return calls.empty() ? Call{} : calls[0];
  }
  // Counts on the frame thread the TCP operations a socket still has. The 99 is a count that no
  // test expects, so a peek that did not run shows up as a mismatch.
  uint32_t pending(int fd) {
    uint32_t count = 99;
    EXPECT_TRUE(run_on_frame([&] { EXPECT_EQ(0, peek_operation_count_by_device_id(uint32_t(fd), KX_DEVICE_TCP, &count)); }));
    return count;
  }
  // Returns once the socket thread has taken every registration posted so
  // far: they are taken in order, and an idle send completes when taken.
  void settle() {
    // A connection of its own keeps this send from queuing behind operations of the sockets under
    // test.
    TcpPair spare(listener_);
    char byte = 's';
    kx_op_csrw_para s{&byte, 1, 0, 0};
    EXPECT_EQ(0, only_call(post_op(spare.ours, KX_OP_SEND, &s)).code);
  }
  Listener listener_;
};

TEST_F(SocketReactor, ConnectAndAccept) {
  int server = -1, client = -1;
  ASSERT_EQ(0, kx_create_socket(AF_INET, SOCK_STREAM, 0, &server));
  ASSERT_EQ(0, kx_create_socket(AF_INET, SOCK_STREAM, 0, &client));
  kx_sockaddr any = loopback(0);
  ASSERT_EQ(0, kx_socket_bind(server, &any));
  ASSERT_EQ(0, kx_socket_listen(server, 4));
  kx_sockaddr to = loopback(port_of(server));

  const uint32_t accepted = post_op(server, KX_OP_ACCEPT, nullptr);
  const uint32_t connected = post_op(client, KX_OP_CONNECT, &to);
  EXPECT_EQ(0, only_call(connected).code);
  const Call a = only_call(accepted);
  ASSERT_EQ(0, a.code);
  // The accept was posted without a parameter block: the new socket and the peer's address arrive
  // in the record that the callback carries. From here on the test owns that socket and closes it
  // at the end.
  const auto record = a.para_as<kx_op_accept_para>();
  ASSERT_GT(record._socket, 0);
  EXPECT_EQ(htonl(INADDR_LOOPBACK), record._peer.address);
  EXPECT_EQ(htons(port_of(client)), record._peer.port);

  // A connect to a closed port fails with the socket's error.
  int refused = -1;
  ASSERT_EQ(0, kx_create_socket(AF_INET, SOCK_STREAM, 0, &refused));
  // The port has to be read while the server is open; once it is closed, nobody listens there and
  // the connect is refused.
  const uint16_t closed_port = port_of(server);
  kx_close_socket(server);
  kx_sockaddr nowhere = loopback(closed_port);
  EXPECT_EQ(ECONNREFUSED, only_call(post_op(refused, KX_OP_CONNECT, &nowhere)).code);
  for (int fd : {client, record._socket, refused}) kx_close_socket(fd);
}

// A receive posted right behind a connect of the same socket waits for the
// connection and then for data: it is never tried on a socket whose connect
// the socket thread has not begun.
TEST_F(SocketReactor, AReceivePostedBehindAConnectWaitsForTheConnection) {
  // Repeated because the outcome could depend on how the frame thread and the socket thread
  // interleave.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    int fd = -1;
    ASSERT_EQ(0, kx_create_socket(AF_INET, SOCK_STREAM, 0, &fd));
    kx_sockaddr to = loopback(listener_.port());
    char got[5] = {};
    kx_op_csrw_para r{got, 5, 0, 0};
    uint32_t ids[2] = {};
    // Both posts happen in one call on the frame thread, so the receive follows the connect before
    // any callback can run.
    ASSERT_TRUE(run_on_frame([&] {
      const kx_msg_info connect{uint32_t(fd), 2, KX_DEVICE_TCP, KX_OP_CONNECT, 0, &to, nullptr};
      ASSERT_EQ(0, post_message(&connect, kxtest::Recorder::callback, 1, KX_NO_TIMEOUT, &ids[0]));
      const kx_msg_info receive{uint32_t(fd), 2, KX_DEVICE_TCP, KX_OP_RECV, 0, &r, nullptr};
      ASSERT_EQ(0, post_message(&receive, kxtest::Recorder::callback, 1, KX_NO_TIMEOUT, &ids[1]));
    }));
    EXPECT_EQ(0, only_call(ids[0]).code);
    // The connect has been reported but the peer has sent nothing yet, so the receive still has to
    // wait for the data.
    const int peer = accept(listener_.fd(), nullptr, nullptr);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(5, ::send(peer, "hello", 5, 0));
    EXPECT_EQ(0, only_call(ids[1]).code);
    EXPECT_EQ("hello", std::string(got, 5));
    close(peer);
    kx_close_socket(fd);
  }
}

TEST_F(SocketReactor, IdleSendCompletesWithoutWaitingForReadiness) {
  TcpPair pair(listener_);
  // A snapshot of the count of selector events: if it is unchanged after the send, the socket
  // thread did not need readiness to perform it.
  const uint32_t events = socket_reactor_ready_events();
  std::string data(1000, 'x');
  kx_op_csrw_para s{data.data(), uint32_t(data.size()), 0, 0};
  const Call sent = only_call(post_op(pair.ours, KX_OP_SEND, &s));
  EXPECT_EQ(0, sent.code);
  EXPECT_EQ(1000u, sent.para_as<kx_op_csrw_para>()._done);
  EXPECT_EQ(events, socket_reactor_ready_events()) << "attempted at once, no selector event";
  EXPECT_EQ(0u, sent.info._pending_op_count);
  EXPECT_EQ(0u, pending(pair.ours));
}

TEST_F(SocketReactor, ReceivesCompleteInPostingOrder) {
  TcpPair pair(listener_);
  char first[4], second[4];
  kx_op_csrw_para a{first, 4, 0, 0}, b{second, 4, 0, 0};
  const uint32_t ida = post_op(pair.ours, KX_OP_RECV, &a);
  const uint32_t idb = post_op(pair.ours, KX_OP_RECV, &b);
  EXPECT_EQ(2u, pending(pair.ours));
  // One send of eight bytes serves both receives, four bytes each, in the order in which they were
  // posted.
  pair.send("abcdefgh");
  ASSERT_TRUE(recorder_.wait_for(2));
  const std::vector<Call> calls = recorder_.calls();
  EXPECT_EQ(ida, calls[0].id);
  // The count in a callback leaves out the operation being reported: one receive remains after the
  // first and none after the second.
  EXPECT_EQ(1u, calls[0].info._pending_op_count);
  EXPECT_EQ(idb, calls[1].id);
  EXPECT_EQ(0u, calls[1].info._pending_op_count);
  EXPECT_EQ("abcd", std::string(first, 4));
  EXPECT_EQ("efgh", std::string(second, 4));
  EXPECT_EQ(0u, pending(pair.ours)) << "the socket's record is gone";
}

// The count includes an operation the socket thread has completed while its
// completion still waits for the frame: an owner that frees its device when
// the count reaches 0 must never get a late callback. Many rounds, since the
// two threads race.
TEST_F(SocketReactor, PeekCountsCompletionsNotYetDelivered) {
  for (int round = 0; round < 100; ++round) {
    TcpPair pair(listener_);
    pair.send("ab");
    // Two bytes have been sent for three receives of one byte each, so the first two can complete
    // and the third stays pending.
    char first[1], second[1], third[1];
    kx_op_csrw_para a{first, 1, 0, 0}, b{second, 1, 0, 0}, c{third, 1, 0, 0};
    uint32_t counts[2] = {99, 99};
    ASSERT_TRUE(run_on_frame([&] {
      uint32_t id = 0;
      for (kx_op_csrw_para* p : {&a, &b, &c}) {
        const kx_msg_info info{uint32_t(pair.ours), 2, KX_DEVICE_TCP, KX_OP_RECV, 0, p, nullptr};
        ASSERT_EQ(0, post_message(&info, kxtest::Recorder::callback, 1, KX_NO_TIMEOUT, &id));
      }
      // Takes them in; the first two complete on the socket thread, and
      // their completions wait here, not yet delivered.
      ASSERT_EQ(0, peek_operation_count_by_device_id(uint32_t(pair.ours), KX_DEVICE_TCP, &counts[0]));
      // This waits on the frame thread itself, so a completion can be queued but not delivered.
      // The second count must therefore still be 3.
      ASSERT_TRUE(kxtest::wait_until([] { return socket_reactor_has_completion(); }));
      ASSERT_EQ(0, peek_operation_count_by_device_id(uint32_t(pair.ours), KX_DEVICE_TCP, &counts[1]));
    }));
    EXPECT_EQ(3u, counts[0]);
    EXPECT_EQ(3u, counts[1]);
    // Each round adds three callbacks, two completions and one cancellation. Round 0 waits for 2
    // and then 3, round 1 for 5 and then 6.
    ASSERT_TRUE(recorder_.wait_for(size_t(3 * round + 2)));
    EXPECT_EQ(1u, pending(pair.ours)) << round;
    // Ends the third receive, so that no operation is left on the socket when the pair closes it.
    ASSERT_TRUE(run_on_frame([&] { cancel_message_by_device_id(uint32_t(pair.ours), KX_DEVICE_TCP); }));
    ASSERT_TRUE(recorder_.wait_for(size_t(3 * (round + 1))));
  }
}

TEST_F(SocketReactor, CancellingAWaitingReceiveLeavesTheFirstInPlace) {
  TcpPair pair(listener_);
  char first[4], second[4];
  kx_op_csrw_para a{first, 4, 0, 0}, b{second, 4, 0, 0};
  const uint32_t ida = post_op(pair.ours, KX_OP_RECV, &a);
  const uint32_t idb = post_op(pair.ours, KX_OP_RECV, &b);
  // Cancels the receive that is second in line, which is reported with -2. The one ahead of it
  // must get no callback, stay counted, and still take the data sent afterwards.
  cancel(idb);
  EXPECT_EQ(-2, only_call(idb).code);
  EXPECT_TRUE(recorder_.calls_of(ida).empty());
  EXPECT_EQ(1u, pending(pair.ours));
  pair.send("abcd");
  EXPECT_EQ(0, only_call(ida).code);
  EXPECT_EQ("abcd", std::string(first, 4));
}

TEST_F(SocketReactor, CancelByDeviceEndsEveryOperationOfTheSocket) {
  TcpPair pair(listener_);
  char buf[8];
  kx_op_csrw_para a{buf, 4, 0, 0}, b{buf + 4, 4, 0, 0};
  const uint32_t ida = post_op(pair.ours, KX_OP_RECV, &a);
  const uint32_t idb = post_op(pair.ours, KX_OP_RECV, &b);
  // One call ends both receives, and each still gets a callback of its own with -2.
  EXPECT_TRUE(run_on_frame([&] { EXPECT_EQ(0, cancel_message_by_device_id(uint32_t(pair.ours), KX_DEVICE_TCP)); }));
  EXPECT_EQ(-2, only_call(ida).code);
  EXPECT_EQ(-2, only_call(idb).code);
  EXPECT_EQ(0u, pending(pair.ours));
}

TEST_F(SocketReactor, PeerCloseAndResetEndAReceive) {
  struct Case {
    bool reset;
    int expected;
  };
  // An orderly close has its own code, while a reset is reported as the system's error number.
  for (Case c : {Case{false, KX_PEER_CLOSED}, Case{true, ECONNRESET}}) {
    SCOPED_TRACE(c.reset ? "reset" : "close");
    TcpPair pair(listener_);
    char buf[16];
    kx_op_csrw_para r{buf, sizeof buf, 0, 0};
    const uint32_t id = post_op(pair.ours, KX_OP_RECV, &r);
    EXPECT_EQ(1u, pending(pair.ours));
    pair.close_peer(c.reset);
    EXPECT_EQ(c.expected, only_call(id).code);
    EXPECT_EQ(0u, pending(pair.ours));
  }
}

TEST_F(SocketReactor, DataBeforeThePeersCloseStillCompletesAOneShotReceive) {
  TcpPair pair(listener_);
  char buf[64];
  // The 1 in the last field lets the receive complete with whatever has arrived: here 4 bytes of
  // the 64 asked for.
  kx_op_csrw_para r{buf, sizeof buf, 0, 1};
  const uint32_t first = post_op(pair.ours, KX_OP_RECV, &r);
  pair.send("tail");
  pair.close_peer(false);
  const Call c = only_call(first);
  EXPECT_EQ(0, c.code);
  EXPECT_EQ(4u, c.para_as<kx_op_csrw_para>()._done);
  // The four bytes were consumed by the first receive, so this one finds only the end of the
  // stream.
  kx_op_csrw_para again{buf, sizeof buf, 0, 1};
  EXPECT_EQ(KX_PEER_CLOSED, only_call(post_op(pair.ours, KX_OP_RECV, &again)).code);
}

TEST_F(SocketReactor, AnErrorEndsThePendingReceiveAndSendAlike) {
  TcpPair pair(listener_);
  // With small buffers at both ends and a peer that never reads, a send of 8 MiB (8 << 20 bytes)
  // cannot finish and stays pending.
  int small = 4096;
  setsockopt(pair.ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(pair.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string big(8 << 20, 'b');
  char buf[16];
  kx_op_csrw_para s{big.data(), uint32_t(big.size()), 0, 0};
  kx_op_csrw_para r{buf, sizeof buf, 0, 0};
  const uint32_t send_id = post_op(pair.ours, KX_OP_SEND, &s);
  const uint32_t recv_id = post_op(pair.ours, KX_OP_RECV, &r);
  EXPECT_EQ(2u, pending(pair.ours)) << "the send waits for room the peer never makes";
  // Both operations must be with the socket thread before the reset. One taken up later might meet
  // a different error, such as a broken pipe, and not ECONNRESET.
  settle();
  pair.close_peer(true);
  EXPECT_EQ(ECONNRESET, only_call(recv_id).code);
  EXPECT_EQ(ECONNRESET, only_call(send_id).code);
}

TEST_F(SocketReactor, TimedOutReceiveLeavesNothingBehind) {
  TcpPair pair(listener_);
  char buf[4];
  kx_op_csrw_para r{buf, 4, 0, 0};
  const uint32_t id = post_op(pair.ours, KX_OP_RECV, &r, 3000);
  // Moves the clock by exactly the time-out, so the elapsed time is known to be 3000. The code for
  // a time-out is -1.
  kx_clock_advance(3000);
  const Call c = only_call(id);
  EXPECT_EQ(-1, c.code);
  EXPECT_EQ(3000u, c.elapsed);
  // The expired receive must be gone from the socket's queue, or the next one would line up behind
  // it.
  EXPECT_EQ(0u, pending(pair.ours));
  // The socket serves the next receive as before.
  kx_op_csrw_para next{buf, 4, 0, 0};
  const uint32_t later = post_op(pair.ours, KX_OP_RECV, &next);
  pair.send("wxyz");
  EXPECT_EQ(0, only_call(later).code);
  EXPECT_EQ("wxyz", std::string(buf, 4));
}

// A connect that failed is over: the socket's later operations are counted
// alone, with a time-out on the connect (as the engine posts it) or without.
TEST_F(SocketReactor, AFailedConnectIsNotCountedAfterItsCallback) {
  for (const uint32_t timeout : {uint32_t(KX_NO_TIMEOUT), 8000u}) {
    SCOPED_TRACE(timeout);
    // Binding a socket to a free port and closing it again yields a port on which nobody listens.
    int closed = -1;
    ASSERT_EQ(0, kx_create_socket(AF_INET, SOCK_STREAM, 0, &closed));
    kx_sockaddr any = loopback(0);
    ASSERT_EQ(0, kx_socket_bind(closed, &any));
    const uint16_t port = port_of(closed);
    kx_close_socket(closed);
    int fd = -1;
    ASSERT_EQ(0, kx_create_socket(AF_INET, SOCK_STREAM, 0, &fd));
    kx_sockaddr nowhere = loopback(port);
    const Call refused = only_call(post_op(fd, KX_OP_CONNECT, &nowhere, timeout));
    EXPECT_EQ(ECONNREFUSED, refused.code);
    EXPECT_EQ(0u, refused.info._pending_op_count);
    EXPECT_EQ(0u, pending(fd));
    char first[4], second[4];
    kx_op_csrw_para a{first, 4, 0, 0}, b{second, 4, 0, 0};
    uint32_t count = 99;
    uint32_t ids[2] = {};
    // The socket is not connected, so the receives may fail at once. Posting and counting in the
    // same call sees both of them before any callback is delivered; a count of 3 would mean that
    // the failed connect was still included.
    ASSERT_TRUE(run_on_frame([&] {
      kx_op_csrw_para* paras[2] = {&a, &b};
      for (int i = 0; i < 2; ++i) {
        const kx_msg_info info{uint32_t(fd), 2, KX_DEVICE_TCP, KX_OP_RECV, 0, paras[i], nullptr};
        ASSERT_EQ(0, post_message(&info, kxtest::Recorder::callback, 1, KX_NO_TIMEOUT, &ids[i]));
      }
      ASSERT_EQ(0, peek_operation_count_by_device_id(uint32_t(fd), KX_DEVICE_TCP, &count));
    }));
    EXPECT_EQ(2u, count);
    ASSERT_TRUE(run_on_frame([&] { cancel_message_by_device_id(uint32_t(fd), KX_DEVICE_TCP); }));
    // Only the arrival of each callback matters here: a receive may have failed by itself before
    // the cancel reached it.
    for (uint32_t id : ids) EXPECT_TRUE(recorder_.wait_for_id(id));
    EXPECT_EQ(0u, pending(fd));
    kx_close_socket(fd);
  }
}

TEST_F(SocketReactor, DatagramsCarryTheirPeer) {
  Listener receiver(SOCK_DGRAM);
  int sender = -1, ours = -1;
  ASSERT_EQ(0, kx_create_socket(AF_INET, SOCK_DGRAM, 0, &sender));
  kx_sockaddr any = loopback(0);
  ASSERT_EQ(0, kx_socket_bind(sender, &any));
  // The frame gets a descriptor of its own for the bound socket, so both can be closed separately.
  // The non-blocking flag belongs to the open socket and thus holds for both.
  ours = dup(receiver.fd());
  set_non_blocking(ours);

  char in[32] = {};
  // The peer is left empty; the operation fills in the sender's address in the record of the
  // callback.
  kx_op_ncsrw_para rf{in, sizeof in, 0, {}};
  const uint32_t received = post_op(ours, KX_OP_RECVFROM, &rf);
  // Compared by difference, so bytes sent earlier in the process do not matter.
  const uint32_t before = socket_udp_device_send_bytes();
  char out[] = "datagram";
  // Eight characters, without the terminator.
  kx_op_ncsrw_para st{out, 8, 0, loopback(receiver.port())};
  EXPECT_EQ(0, only_call(post_op(sender, KX_OP_SENDTO, &st)).code);
  EXPECT_EQ(before + 8, socket_udp_device_send_bytes());
  const Call c = only_call(received);
  EXPECT_EQ(0, c.code);
  const auto record = c.para_as<kx_op_ncsrw_para>();
  EXPECT_EQ(8u, record._done);
  EXPECT_EQ("datagram", std::string(in, 8));
  EXPECT_EQ(htons(port_of(sender)), record._peer.port);
  kx_close_socket(sender);
  close(ours);
}

// A small table, so that it fills: the frame restarts with it.
class SmallTable : public SocketReactor {
 protected:
  void SetUp() override {
    SocketReactor::SetUp();
    // The size is set between a stop and a start, so that the restarted frame builds its table
    // with it.
    stop_asyn_frame();
    socket_reactor_set_table_size(256);
    ASSERT_EQ(0, start_asyn_frame(nullptr, nullptr, nullptr, nullptr));
    ASSERT_EQ(256, socket_reactor_table_size());
  }
  void TearDown() override {
    SocketReactor::TearDown();
    // Reset only after the base class has run its tear-down, so that later tests do not inherit
    // the small table.
    socket_reactor_set_table_size(0);
  }
};

TEST_F(SmallTable, BeyondTheTableSocketsWaitYetDataIsNotHeldUp) {
  constexpr int kSockets = 300;
  // Of the 256 entries, 255 serve sockets here, so 45 of the 300 sockets find no channel.
  constexpr int kChannels = 255;
  std::vector<std::unique_ptr<TcpPair>> pairs;
  for (int i = 0; i < kSockets; ++i) pairs.push_back(std::make_unique<TcpPair>(listener_));
  // Twice as large as the first receives need: index kSockets, just past them, belongs to the
  // extra receive on the last socket.
  std::vector<char> buffers(2 * kSockets);
  std::vector<uint32_t> ids(kSockets), seconds(kSockets);
  ASSERT_TRUE(run_on_frame([&] {
    for (int i = 0; i < kSockets; ++i) {
      // The parameter block lasts for one turn of the loop only, while the buffer it points to
      // outlives the operation.
      kx_op_csrw_para r{&buffers[i], 1, 0, 0};
      const kx_msg_info info{uint32_t(pairs[i]->ours), 2, KX_DEVICE_TCP, KX_OP_RECV, 0, &r, nullptr};
      ASSERT_EQ(0, post_message(&info, kxtest::Recorder::callback, 1, 5000, &ids[i]));
    }
    // A second receive on the last socket waits behind its first.
    kx_op_csrw_para r{&buffers[kSockets], 1, 0, 0};
    const kx_msg_info info{uint32_t(pairs[kSockets - 1]->ours), 2, KX_DEVICE_TCP, KX_OP_RECV, 0, &r, nullptr};
    ASSERT_EQ(0, post_message(&info, kxtest::Recorder::callback, 1, 5000, &seconds[kSockets - 1]));
  }));
  // What waits is operations: 45 first receives without a channel and the one extra receive make
  // 46. The wait accepts 46 or more, and the check after it catches a larger number.
  kxtest::wait_until([] { return socket_reactor_waiting() >= uint32_t(kSockets - kChannels + 1); });
  ASSERT_EQ(uint32_t(kSockets - kChannels + 1), socket_reactor_waiting());

  // Data for a waiting socket completes its first receive, then its second.
  pairs[kSockets - 1]->send("z");
  const Call first = only_call(ids[kSockets - 1]);
  EXPECT_EQ(0, first.code);
  // One byte must complete one receive only; the second keeps waiting for its own.
  EXPECT_TRUE(recorder_.calls_of(seconds[kSockets - 1]).empty());
  pairs[kSockets - 1]->send("y");
  EXPECT_EQ(0, only_call(seconds[kSockets - 1]).code);
  EXPECT_EQ('z', buffers[kSockets - 1]);
  EXPECT_EQ('y', buffers[kSockets]);
  // A served socket completes and its channel goes to the first in line.
  pairs[0]->send("a");
  EXPECT_EQ(0, only_call(ids[0]).code);
  // Of the 46 waiting, the two on the last socket are done and one more has moved into the channel
  // that socket 0 gave up, which leaves 43.
  kxtest::wait_until([] { return socket_reactor_waiting() == uint32_t(kSockets - kChannels - 2); });
  EXPECT_EQ(uint32_t(kSockets - kChannels - 2), socket_reactor_waiting());

  kx_clock_advance(5000);
  // One callback for each of the 300 first receives and one for the extra receive.
  ASSERT_TRUE(recorder_.wait_for(kSockets + 1));
  // Sockets 0 and 299 got data and completed. The 298 between them must all expire, whether they
  // held a channel or were waiting for one.
  for (int i = 1; i < kSockets - 1; ++i) {
    const std::vector<Call> calls = recorder_.calls_of(ids[i]);
    ASSERT_EQ(1u, calls.size()) << i;
    EXPECT_EQ(-1, calls[0].code) << i;
  }
  EXPECT_EQ(0u, socket_reactor_waiting());
  EXPECT_EQ(0u, pending(pairs[kSockets - 1]->ours));
}

// The table follows the descriptor limit: a thousand connects all complete,
// and with 300 idle receives posted a byte for any other socket completes
// its receive at once (a bounded wait: before, it waited behind the idle ones).
TEST_F(SocketReactor, AThousandConnectionsAndIdleSocketsHoldNobodyUp) {
  constexpr int kSockets = 1000, kIdle = 300;
  // Both ends of every connection are descriptors of this process, hence twice the number of
  // sockets; with the 16 on top, at least 2016 entries.
  EXPECT_GE(socket_reactor_table_size(), 2 * kSockets + 16);
  Listener server;
  // A second listen asks for a longer backlog than the 512 of the constructor, since all the
  // connects are posted before the first accept.
  ASSERT_EQ(0, listen(server.fd(), 2048));
  std::vector<int> ours(kSockets, -1), peers;
  std::vector<uint32_t> connects(kSockets);
  kx_sockaddr to = loopback(server.port());
  for (int& fd : ours) ASSERT_EQ(0, kx_create_socket(AF_INET, SOCK_STREAM, 0, &fd));
  // All the posts are made in one call, so no connect is reported before the last one is in the
  // queue.
  ASSERT_TRUE(run_on_frame([&] {
    for (int i = 0; i < kSockets; ++i) {
      const kx_msg_info info{uint32_t(ours[i]), 2, KX_DEVICE_TCP, KX_OP_CONNECT, 0, &to, nullptr};
      ASSERT_EQ(0, post_message(&info, kxtest::Recorder::callback, 1, KX_NO_TIMEOUT, &connects[i]));
    }
  }));
  // Accepted in order of arrival; matched to our sockets by port.
  std::map<uint16_t, int> peer_by_port;
  for (int i = 0; i < kSockets; ++i) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // The port seen here is the local port of our end, which links each accepted descriptor to its
    // socket later on.
    const int p = accept(server.fd(), reinterpret_cast<sockaddr*>(&a), &len);
    ASSERT_GE(p, 0) << i;
    peer_by_port[ntohs(a.sin_port)] = p;
  }
  ASSERT_TRUE(recorder_.wait_for(kSockets));
  for (uint32_t id : connects) EXPECT_EQ(0, only_call(id).code);

  std::vector<char> buffers(kSockets);
  std::vector<uint32_t> receives(kSockets);
  ASSERT_TRUE(run_on_frame([&] {
    for (int i = 0; i < kSockets; ++i) {
      kx_op_csrw_para r{&buffers[i], 1, 0, 0};
      const kx_msg_info info{uint32_t(ours[i]), 2, KX_DEVICE_TCP, KX_OP_RECV, 0, &r, nullptr};
      ASSERT_EQ(0, post_message(&info, kxtest::Recorder::callback, 1, KX_NO_TIMEOUT, &receives[i]));
    }
  }));
  // Every idle receive has a channel of its own, so none is waiting for one.
  EXPECT_EQ(0u, socket_reactor_waiting());
  // Serves 20 sockets, 300, 335 and so on up to 965, one at a time, while the first 300 never get
  // any data.
  for (int i = kIdle; i < kSockets; i += 35) {
    const int peer = peer_by_port[port_of(ours[i])];
    ASSERT_EQ(1, ::send(peer, "d", 1, 0));
    EXPECT_EQ(0, only_call(receives[i]).code) << i;
    EXPECT_EQ('d', buffers[i]);
  }
  ASSERT_TRUE(run_on_frame([&] {
    // Ends the 980 receives that are still open; the 20 served sockets have none left. With the
    // thousand connects that makes 2000 callbacks in all.
    for (int fd : ours) cancel_message_by_device_id(uint32_t(fd), KX_DEVICE_TCP);
  }));
  ASSERT_TRUE(recorder_.wait_for(2 * kSockets));
  // The descriptors are closed only after the last callback, so no operation still refers to a
  // closed number.
  for (int fd : ours) close(fd);
  for (auto& [port, fd] : peer_by_port) close(fd);
}

}  // namespace

namespace socket_reactor_test {

// A stop of the socket thread from the exit callback: a receive it was
// waiting with is never performed, however much data arrives, so its owner
// may free the buffer; outside the exit callback the stop is refused.
class SocketThreadStop : public kxtest::RuntimeTest {
 protected:
  // Stops the frame even if the test ended early, and clears the shared pointer because the
  // recorder lives on the test's stack.
  void TearDown() override {
    stop_asyn_frame();
    kxtest::Recorder::current() = nullptr;
    RuntimeTest::TearDown();
  }
};

TEST_F(SocketThreadStop, LeavesAWaitingReceiveUnperformed) {
  Listener listener;
  TcpPair pair(listener);
  kxtest::Recorder recorder;
  kxtest::Recorder::current() = &recorder;
  // Carries the results out of the exit callback. The dots and the -9 values show whether anything
  // has been written.
  struct Exit {
    TcpPair* pair;
    char before[4] = {'.', '.', '.', '.'};
    int stopped = -9, outside = -9;
  } e{&pair};
  // A lambda without captures converts to a plain function pointer, so its state has to travel
  // through the argument.
  auto exit = [](void* arg) {
    auto* x = static_cast<Exit*>(arg);
    // The stop comes before the send, so the bytes reach a socket whose receive nobody performs
    // any more.
    x->stopped = stop_socket_operations();
    x->pair->send("abcd");
    // A live socket thread would take the data within this time.
    run_asyn_frame_until([](void*) { return false; }, nullptr, 300);
    return 0;
  };
  ASSERT_EQ(0, start_asyn_frame(nullptr, nullptr, exit, &e));
  // With the last field at 1, even a single byte would complete this receive, so a socket thread
  // that was still running could not go unnoticed.
  kx_op_csrw_para r{e.before, 4, 0, 1};
  uint32_t before_id = 0;
  ASSERT_TRUE(run_on_frame([&] {
    const kx_msg_info info{uint32_t(pair.ours), 2, KX_DEVICE_TCP, KX_OP_RECV, 0, &r, nullptr};
    ASSERT_EQ(0, post_message(&info, kxtest::Recorder::callback, 1, KX_NO_TIMEOUT, &before_id));
    // This runs on the frame thread too, but outside the exit callback, which is what makes it
    // refused.
    e.outside = stop_socket_operations();
  }));
  // The exit callback runs during this stop, so the results in e can be read only after it
  // returns.
  ASSERT_EQ(0, stop_asyn_frame());
  pair.ours = -1;  // the frame's teardown closed the socket it still had operations on
  EXPECT_EQ(kx::INVALID_ARGUMENT, e.outside);
  EXPECT_EQ(0, e.stopped);
  EXPECT_EQ("....", std::string(e.before, 4));
  // The receive is dropped without any callback, not even one for a cancellation.
  EXPECT_TRUE(recorder.calls().empty());
}

}  // namespace
