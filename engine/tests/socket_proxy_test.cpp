/*
 * Exercises the socket proxy over real loopback sockets and checks what its callbacks report. A
 * test posts calls inside on_frame lambdas, the callbacks record events in log_, and the test
 * waits for a number of events before reading them. Names are answered by test_resolver, which
 * counts its calls and can be held at a gate, so caching and cancellation during a lookup become
 * visible. kx_clock_advance moves the runtime clock, so an expiry after hours or a timeout of
 * seconds needs no real waiting.
 */
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "engine/socket_proxy/socket_proxy.h"
#include "engine/socket_proxy/speed_limit.h"
#include "engine/tests/engine_fixture.h"
#include "runtime/common/identity.h"
#include "runtime/common/mempool.h"
#include "runtime/common/settings.h"

namespace {

using enginetest::Event;
using enginetest::EventLog;
using enginetest::Listener;
using enginetest::loopback;
using enginetest::on_frame;

// Turns seconds into the milliseconds that kx_clock_advance takes: 29999u * kDay is 29,999,000 ms.
constexpr uint32_t kDay = 1000u;  // ms per second, for readability of ages

// Names the resolver knows, and how often it was asked.
std::atomic<int> g_lookups{0};
// Guards g_gate_open, which the test writes while the resolver may be waiting on it.
std::mutex g_gate_lock;
std::condition_variable g_gate_changed;
bool g_gate_open = true;

// Returns 0 with the loopback address in network byte order, or -1 for an unknown name, leaving
// *address untouched. The count goes up before the gate is reached, so a test can tell that a
// lookup has started while it is still held.
int test_resolver(const char* name, uint32_t* address) {
  ++g_lookups;
  if (std::strcmp(name, "slow.test") == 0) {
    std::unique_lock<std::mutex> hold(g_gate_lock);
    // The predicate lets the lookup straight through when the gate is already open and puts it
    // back to sleep after a spurious wakeup.
    g_gate_changed.wait(hold, [] { return g_gate_open; });
  }
  if (std::strcmp(name, "hub.test") == 0 || std::strcmp(name, "other.test") == 0 ||
      std::strcmp(name, "slow.test") == 0) {
    *address = htonl(INADDR_LOOPBACK);
    return 0;
  }
  return -1;
}

// Changes the flag under the lock, so a resolver about to sleep cannot miss the change, and
// notifies after releasing it, so the woken thread can take the lock at once.
void open_gate(bool open) {
  {
    std::lock_guard<std::mutex> hold(g_gate_lock);
    g_gate_open = open;
  }
  g_gate_changed.notify_all();
}

class SocketProxy : public enginetest::ProxyTest {
 protected:
  // The setting suffix counts from 1 and the row index from 0, so _3 and _9 name rows 2 and 8,
  // which the tests below read. Both carry the same name to show that one answer fills both rows.
  // The counter and the gate are globals that outlive a test, hence the reset.
  void configure() override {
    settings_set_str_item("proxy.dns_cache_host_3", "hub.test");
    settings_set_str_item("proxy.dns_cache_host_9", "hub.test");
    g_lookups = 0;
    open_gate(true);
    kx_set_dns_resolver(test_resolver);
  }
  // A test that leaves early on a failed assertion may have left the gate shut. Opening it first
  // lets a held lookup return before the base class tears down.
  void TearDown() override {
    open_gate(true);
    ProxyTest::TearDown();
  }

  // Connects a fresh proxy socket by name; the call's result.
  int connect_by_name(const char* host, int port, int32_t* sock) {
    // Keeps -100 if the lambda never ran, so that case is not mistaken for the success value 0.
    int rc = -100;
    EXPECT_TRUE(on_frame([&] {
      EXPECT_EQ(0, socket_proxy_create(sock, 1));
      rc = socket_proxy_connect_by_domain(*sock, host, uint16_t(port), EventLog::connect_cb, sock);
    }));
    return rc;
  }
};

TEST_F(SocketProxy, CacheRowsAreNamedBySettingsAndEmptyByDefault) {
  int named = 0;
  for (int i = 0; i < DNS_COMMON_CACHE_ROWS; ++i) {
    const dns_common_cache_row* row = dns_common_cache_get_row(i);
    ASSERT_NE(nullptr, row);
    if (row->_host_name[0]) {
      ++named;
      EXPECT_STREQ("hub.test", row->_host_name);
    }
  }
  EXPECT_EQ(2, named);
  EXPECT_EQ(nullptr, dns_common_cache_get_row(DNS_COMMON_CACHE_ROWS));
  // Prefilled so that the comparison below passes only if the settings call really wrote the
  // buffer.
  char value[256] = "x";
  ASSERT_EQ(0, settings_get_str_item("proxy.dns_cache_host_17", value));
  EXPECT_STREQ("", value);  // no built-in host
}

// A two-character name, a null name and a null callback are refused by the return value and leave
// no event: the first event in the log is the dotted address connecting.
TEST_F(SocketProxy, ConnectByDomainRefusesShortNamesAndSkipsDnsForDottedAddresses) {
  Listener listener;
  int32_t sock = -1;
  EXPECT_EQ(SP_ERR_BAD_ARGUMENT, connect_by_name("ab", listener.port(), &sock));
  EXPECT_TRUE(on_frame([&] {
    EXPECT_EQ(SP_ERR_BAD_ARGUMENT, socket_proxy_connect_by_domain(sock, nullptr, 80, EventLog::connect_cb, nullptr));
    EXPECT_EQ(SP_ERR_BAD_ARGUMENT, socket_proxy_connect_by_domain(sock, "other.test", 80, nullptr, nullptr));
    // A refused connect still leaves the created socket behind. It is closed here because the next
    // connect_by_name overwrites sock.
    socket_proxy_close(sock);
  }));

  ASSERT_EQ(0, connect_by_name("127.0.0.1", listener.port(), &sock));
  ASSERT_TRUE(log_.wait_for(1));
  EXPECT_EQ(0, log_.events()[0].result);
  EXPECT_EQ(0u, log_.events()[0].pending);
  EXPECT_EQ(&sock, log_.events()[0].user_data);
  EXPECT_EQ(0, g_lookups.load());
  EXPECT_EQ(htonl(INADDR_LOOPBACK), kx_get_local_ip());  // a connect records its local address
  close_proxy_socket(sock);
}

// A row is a hit while its age is below 30,000 s. The first connect looks the name up, the second
// at 29,999 s uses the row, and the third at 30,000 s looks it up again.
TEST_F(SocketProxy, ACachedServiceHostIsAHitForJustUnderThirtyThousandSeconds) {
  Listener listener;
  int32_t sock = -1;
  ASSERT_EQ(0, connect_by_name("hub.test", listener.port(), &sock));
  ASSERT_TRUE(log_.wait_for(1));
  EXPECT_EQ(0, log_.events()[0].result);
  EXPECT_EQ(1, g_lookups.load());
  // Both rows of the name hold the answer with the runtime clock's time.
  for (int i : {2, 8}) {
    EXPECT_EQ(htonl(INADDR_LOOPBACK), dns_common_cache_get_row(i)->_ip);
    // Exact equality needs the runtime clock to stand still between the answer and this check.
    EXPECT_EQ(kx_clock_ms32(), dns_common_cache_get_row(i)->_timestamp);
  }
  close_proxy_socket(sock);

  kx_clock_advance(29999u * kDay);  // the frame's own cache has long expired
  ASSERT_EQ(0, connect_by_name("hub.test", listener.port(), &sock));
  ASSERT_TRUE(log_.wait_for(2));
  EXPECT_EQ(0, log_.events()[1].result);
  EXPECT_EQ(1, g_lookups.load()) << "a hit posts no lookup";
  close_proxy_socket(sock);

  // This also shows that a hit does not renew the row. Had the second connect refreshed the
  // timestamp, the row would be one second old here and the count would stay at 1.
  kx_clock_advance(1u * kDay);
  ASSERT_EQ(0, connect_by_name("hub.test", listener.port(), &sock));
  ASSERT_TRUE(log_.wait_for(3));
  EXPECT_EQ(0, log_.events()[2].result);
  EXPECT_EQ(2, g_lookups.load()) << "at 30,000 s the row is stale";
  close_proxy_socket(sock);
}

// The clock step between the rounds matters: without it the frame's own cache could answer the
// second round, and a count of 1 would say nothing about the rows.
TEST_F(SocketProxy, NamesOutsideTheRowsAreNeverCached) {
  Listener listener;
  for (int round = 0; round < 2; ++round) {
    int32_t sock = -1;
    ASSERT_EQ(0, connect_by_name("other.test", listener.port(), &sock));
    ASSERT_TRUE(log_.wait_for(size_t(round + 1)));
    EXPECT_EQ(0, log_.events().back().result);
    close_proxy_socket(sock);
    uint32_t ip = 0;
    EXPECT_EQ(-1, dns_common_cache_query("other.test", &ip));
    kx_clock_advance(60u * kDay);  // past the frame's own cache
  }
  EXPECT_EQ(2, g_lookups.load());
}

// The call itself returns 0 because the name is resolved later, so the callback is where the
// failure shows up.
TEST_F(SocketProxy, FailedLookupsReachTheCallback) {
  int32_t sock = -1;
  ASSERT_EQ(0, connect_by_name("nowhere.invalid", 80, &sock));
  ASSERT_TRUE(log_.wait_for(1));
  EXPECT_EQ(KX_DNS_FAILED, log_.events()[0].result);
  EXPECT_EQ(0u, log_.events()[0].pending);
  close_proxy_socket(sock);
}

// The refused short name produces no callback, so event 0 belongs to the failed lookup. It reports
// 0 bytes although one was asked for.
TEST_F(SocketProxy, AFailedLookupOfADatagramSendReportsNoBytes) {
  int32_t sock = -1;
  char out[] = "x";
  ASSERT_TRUE(on_frame([&] {
    ASSERT_EQ(0, socket_proxy_create(&sock, 2));
    EXPECT_EQ(SP_ERR_BAD_ARGUMENT, socket_proxy_sendto_by_domain(sock, out, 1, "ab", 9, EventLog::send_cb, out));
    EXPECT_EQ(0, socket_proxy_sendto_by_domain(sock, out, 1, "nowhere.invalid", 9, EventLog::send_cb, out));
  }));
  ASSERT_TRUE(log_.wait_for(1));
  EXPECT_EQ(KX_DNS_FAILED, log_.events()[0].result);
  EXPECT_EQ(0u, log_.events()[0].bytes);
  EXPECT_EQ(out, log_.events()[0].user_data);
  close_proxy_socket(sock);
}

TEST_F(SocketProxy, AListenerAcceptsThroughTheProxy) {
  int32_t listener = -1;
  kx_sockaddr addr = loopback(0);
  ASSERT_TRUE(on_frame([&] {
    ASSERT_EQ(0, socket_proxy_create(&listener, 1));
    ASSERT_EQ(0, socket_proxy_bind(listener, &addr));
    ASSERT_EQ(0, socket_proxy_listen(listener, 4));
    // The bind asked for port 0, so the port the system picked has to be read back before a client
    // can connect.
    kx_getsockname(listener, &addr);
    EXPECT_EQ(SP_ERR_BAD_ARGUMENT, socket_proxy_accept(listener, nullptr, nullptr));
    ASSERT_EQ(0, socket_proxy_accept(listener, EventLog::accept_cb, &listener));
  }));
  EXPECT_EQ(1u, pending(listener));
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Already in network byte order, so it is copied without htons.
  a.sin_port = addr.port;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_TRUE(log_.wait_for(1));
  const Event e = log_.events()[0];
  EXPECT_EQ("accept", e.kind);
  EXPECT_EQ(0, e.result);
  EXPECT_GT(e.accepted, 0);
  EXPECT_EQ(&listener, e.user_data);
  close(client);
  // The accepted socket is a proxy socket of its own and is closed separately from the listener.
  close_proxy_socket(e.accepted);
  close_proxy_socket(listener);
}

TEST_F(SocketProxy, ALookupAnsweredWithoutAddressReportsMinusOne) {
  // The completion as the frame would deliver it: success, no address.
  ASSERT_TRUE(on_frame([&] {
    sp_connect_context* context = nullptr;
    uint32_t* ips = nullptr;
    ASSERT_EQ(0, kx_malloc(uint32_t(sizeof *context), &context));
    ASSERT_EQ(0, kx_malloc(4u, &ips));
    *context = sp_connect_context{7, EventLog::connect_cb, nullptr, htons(80), ips};
    char host[] = "hub.test";
    // sizeof host is 9, the eight characters and the terminator. The final 0 is what makes this an
    // answer without addresses, even though ips points to a block.
    kx_op_dns_para para{host, sizeof host, ips, 0};
    kx_msg_info info{};
    info._operation_type = KX_OP_DNS;
    info._para = &para;
    info._user_data = context;
    socket_proxy_connect_dns_notify(&info, 0, 0, 0, 1);
  }));
  // No wait is needed, because the callback has already run inside the notify call.
  ASSERT_EQ(1u, log_.events().size());
  EXPECT_EQ(-1, log_.events()[0].result);
  // hub.test has a row here, yet an answer without an address must not be stored in it.
  EXPECT_EQ(0u, dns_common_cache_get_row(2)->_ip);
}

// The order is essential: the gate is shut before the connect, the cancel is sent once the
// resolver has been entered, and the gate opens afterwards. Cancelling earlier could miss the
// lookup, and with an open gate the lookup could finish first.
TEST_F(SocketProxy, CancelDuringTheLookupReportsMinusTwoAndCountsTheWait) {
  open_gate(false);
  int32_t sock = -1;
  ASSERT_EQ(0, connect_by_name("slow.test", 80, &sock));
  ASSERT_TRUE(kxtest::wait_until([] { return g_lookups.load() == 1; }));
  EXPECT_EQ(1u, pending(sock));
  EXPECT_TRUE(on_frame([&] { EXPECT_EQ(0, socket_proxy_cancel(sock, KX_DEVICE_TCP)); }));
  open_gate(true);
  ASSERT_TRUE(log_.wait_for(1));
  EXPECT_EQ(-2, log_.events()[0].result);
  EXPECT_EQ(0u, log_.events()[0].pending);
  EXPECT_EQ(0u, pending(sock));
  close_proxy_socket(sock);
}

TEST_F(SocketProxy, ReceivesReportPeerCloseWithTheBytesThatArrived) {
  Listener listener;
  // connected() leaves its own connect as event 0, so the results of this test start at index 1.
  auto [sock, peer] = connected(listener);
  char buf[16];
  char none[1];
  ASSERT_TRUE(on_frame([&] {
    EXPECT_EQ(0, socket_proxy_recv(sock, none, 0, EventLog::recv_cb, none));
  }));
  ASSERT_TRUE(log_.wait_for(2));
  EXPECT_EQ(0, log_.events()[1].result) << "a receive of nothing succeeds";
  EXPECT_EQ(0u, log_.events()[1].bytes);

  // Asks for ten bytes and gets three before the peer closes. The callback reports the close as
  // its result and still hands over the three bytes.
  ASSERT_TRUE(on_frame([&] { EXPECT_EQ(0, socket_proxy_recv(sock, buf, 10, EventLog::recv_cb, buf)); }));
  ASSERT_EQ(3, write(peer, "abc", 3));
  close(peer);
  ASSERT_TRUE(log_.wait_for(3));
  const Event e = log_.events()[2];
  EXPECT_EQ(KX_PEER_CLOSED, e.result);
  EXPECT_EQ("abc", e.data);
  EXPECT_EQ(0u, e.pending);
  close_proxy_socket(sock);
}

// Bytes already waiting complete a partial receive on the engine thread's
// next pass, never inside the call; until then it is the socket's pending
// operation, and a cancel before that pass reports a cancellation.
TEST_F(SocketProxy, WaitingBytesCompleteAPartialReceiveOnTheNextPass) {
  Listener listener;
  auto [sock, peer] = connected(listener);
  // Makes sure the bytes have reached the socket before the receive is posted. Otherwise the check
  // that nothing is called back inside the call would hold merely because there was nothing to
  // read.
  auto wait_readable = [&] {
    pollfd p{sock, POLLIN, 0};
    return ::poll(&p, 1, 5000) == 1;
  };
  char in[64];
  // The cancelled round comes last because its six bytes may stay unread in the socket, where they
  // would mix with the data of a later round.
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "completed");
    const size_t before = log_.events().size();
    ASSERT_EQ(6, write(peer, "abcdef", 6));
    ASSERT_TRUE(wait_readable());
    uint32_t pending = 0;
    ASSERT_TRUE(on_frame([&] {
      EXPECT_EQ(0, socket_proxy_uncomplete_recv(sock, in, sizeof in, EventLog::recv_cb, in));
      EXPECT_EQ(before, log_.events().size()) << "not called back inside the call";
      // Sampled in the same on_frame call as the receive, since the next pass may already complete
      // it and bring the count back to 0.
      EXPECT_EQ(0, socket_proxy_peek_op_count(sock, KX_DEVICE_TCP, &pending));
      if (cancel) {
        EXPECT_EQ(0, socket_proxy_cancel(sock, KX_DEVICE_TCP));
      }
    }));
    EXPECT_EQ(1u, pending);
    ASSERT_TRUE(log_.wait_for(before + 1));
    const Event e = log_.events()[before];
    EXPECT_EQ(cancel ? KX_MSG_CANCELLED : 0, e.result);
    if (!cancel) {
      EXPECT_EQ("abcdef", e.data);
    }
    EXPECT_EQ(0u, e.pending);
  }
  close(peer);
  close_proxy_socket(sock);
}

TEST_F(SocketProxy, SendAndPartialReceiveMoveBytesAndCountPending) {
  Listener listener;
  auto [sock, peer] = connected(listener);
  char out[] = "hello";
  char in[64];
  ASSERT_TRUE(on_frame([&] {
    // A send of zero bytes is refused, unlike a receive of zero bytes, which succeeds. The two
    // refused calls add no events, so the three awaited below are the connect, the send and the
    // receive.
    EXPECT_EQ(SP_ERR_BAD_ARGUMENT, socket_proxy_send(sock, out, 0, EventLog::send_cb, nullptr));
    EXPECT_EQ(SP_ERR_BAD_ARGUMENT, socket_proxy_recv(sock, nullptr, 4, EventLog::recv_cb, nullptr));
    EXPECT_EQ(0, socket_proxy_uncomplete_recv(sock, in, sizeof in, EventLog::recv_cb, in));
    EXPECT_EQ(0, socket_proxy_send(sock, out, 5, EventLog::send_cb, out));
  }));
  char got[5];
  ASSERT_EQ(5, read(peer, got, 5));
  EXPECT_EQ(0, std::memcmp(got, "hello", 5));
  ASSERT_EQ(2, write(peer, "ok", 2));
  ASSERT_TRUE(log_.wait_for(3));
  // Send and receive may finish in either order, so events are told apart by kind and not by
  // position.
  for (const Event& e : log_.events()) {
    if (e.kind == "send") {
      EXPECT_EQ(0, e.result);
      EXPECT_EQ(5u, e.bytes);
    } else if (e.kind == "recv") {
      EXPECT_EQ(0, e.result);
      EXPECT_EQ("ok", e.data);
      EXPECT_EQ(in, e.user_data);
    }
  }
  close(peer);
  close_proxy_socket(sock);
}

// The receive is posted before the send, and the port read back from the bind is turned to host
// order for the call by name. The send also fills the cache row of hub.test, just as a connect
// does.
TEST_F(SocketProxy, DatagramsGoOutByNameAndComeBackWithTheirSender) {
  int32_t a = -1;
  int32_t b = -1;
  kx_sockaddr bound = loopback(0);
  ASSERT_TRUE(on_frame([&] {
    EXPECT_EQ(0, socket_proxy_create(&a, 2));
    EXPECT_EQ(0, socket_proxy_create(&b, 2));
    EXPECT_EQ(0, socket_proxy_bind(b, &bound));
    kx_getsockname(b, &bound);
  }));
  char out[] = "ping";
  char in[16];
  ASSERT_TRUE(on_frame([&] {
    EXPECT_EQ(0, socket_proxy_recvfrom(b, in, sizeof in, EventLog::recvfrom_cb, in));
    EXPECT_EQ(0, socket_proxy_sendto_by_domain(a, out, 4, "hub.test", ntohs(bound.port), EventLog::send_cb, out));
  }));
  ASSERT_TRUE(log_.wait_for(2));
  for (const Event& e : log_.events()) {
    EXPECT_EQ(0, e.result) << e.kind;
    if (e.kind == "recvfrom") {
      EXPECT_EQ("ping", e.data);
      EXPECT_TRUE(e.has_sender);
    }
  }
  EXPECT_EQ(htonl(INADDR_LOOPBACK), dns_common_cache_get_row(2)->_ip);
  close_proxy_socket(a);
  close_proxy_socket(b);
}

TEST_F(SocketProxy, BindStepsThroughThreePortsAndStopsBeforeWrapping) {
  struct Case {
    uint16_t asked;
    std::vector<uint16_t> busy;
    int expect_bound;  // the port bound, or 0 when every try failed
    uint16_t last_tried;
  };
  // Each retry adds 256 to the port. From 3027 the tries are 3027, 3283 and 3539, and with all
  // three busy the bind gives up. With just 3027 busy it lands on 3283. From 65283 the next step
  // would be 65539, which is 3 in 16 bits, so there is a single try.
  const std::vector<Case> cases = {
      {3027, {3027, 3283, 3539}, 0, 3539},
      {3027, {3027}, 3283, 3283},
      {65283, {65283}, 0, 65283},  // one more step would wrap to port 3
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    std::vector<std::unique_ptr<Listener>> holders;
    std::vector<int> held;
    bool all_held = true;
    for (uint16_t port : c.busy) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in in{};
      in.sin_family = AF_INET;
      in.sin_port = htons(port);
      in.sin_addr.s_addr = htonl(INADDR_ANY);
      // After the first failure no further port is taken, but the descriptor is still stored so
      // that the skip path can close it.
      all_held = all_held && bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0 && listen(fd, 1) == 0;
      held.push_back(fd);
    }
    if (!all_held) {
      for (int fd : held) close(fd);
      GTEST_SKIP() << "a port of the case is in use on this machine";
    }
    int32_t sock = -1;
    kx_sockaddr addr{2, htons(c.asked), htonl(INADDR_ANY)};
    int rc = -100;
    ASSERT_TRUE(on_frame([&] {
      ASSERT_EQ(0, socket_proxy_create(&sock, 1));
      rc = socket_proxy_bind(sock, &addr);
    }));
    // The bind writes the port it tried last back into addr, on failure as well as on success.
    EXPECT_EQ(c.last_tried, ntohs(addr.port));
    if (c.expect_bound) {
      EXPECT_EQ(0, rc);
    } else {
      EXPECT_EQ(EADDRINUSE, rc);
    }
    close_proxy_socket(sock);
    // Must happen before the next case, which needs 3283 free after the first case has held it.
    for (int fd : held) close(fd);
  }
}

TEST_F(SocketProxy, AConnectToAFullAcceptQueueTimesOutAtEightSeconds) {
  Listener listener(0);
  // Fill the accept queue; later handshakes are not answered.
  std::vector<int> fillers;
  // Non-blocking, because a blocking connect would hang once the queue is full. The results are
  // not checked: these sockets just have to occupy the queue.
  for (int i = 0; i < 4; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(listener.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  usleep(50000);
  int32_t sock = -1;
  const kx_sockaddr addr = loopback(listener.port());
  ASSERT_TRUE(on_frame([&] {
    ASSERT_EQ(0, socket_proxy_create(&sock, 1));
    ASSERT_EQ(0, socket_proxy_connect(sock, &addr, EventLog::connect_cb, nullptr));
  }));
  // Moves the clock to 10 ms before the limit. The empty on_frame calls and the short sleep give
  // the engine thread passes in which a timeout firing too early would show up.
  kx_clock_advance(SP_CONNECT_TIMEOUT_MS - 10);
  ASSERT_TRUE(on_frame([] {}));
  usleep(50000);
  ASSERT_TRUE(on_frame([] {}));
  EXPECT_TRUE(log_.events().empty()) << "nothing before 8,000 ms";
  kx_clock_advance(10);
  ASSERT_TRUE(log_.wait_for(1));
  EXPECT_EQ(-1, log_.events()[0].result);
  EXPECT_EQ(0u, log_.events()[0].pending);
  close_proxy_socket(sock);
  for (int fd : fillers) close(fd);
}

TEST_F(SocketProxy, BrowserCallsBypassTheLimiter) {
  Listener listener;
  auto [sock, peer] = connected(listener);
  // With both limits at 0 an ordinary request would wait in its queue, so quick completion of the
  // two calls below shows that they go around it.
  ASSERT_TRUE(on_frame([] { sl_set_speed_limit(0, 0); }));  // nothing passes the queues
  char in[8];
  char out[] = "data";
  ASSERT_TRUE(on_frame([&] {
    EXPECT_EQ(0, socket_proxy_recv_browser(sock, in, 4, EventLog::recv_cb, in));
    EXPECT_EQ(0, socket_proxy_send_browser(sock, out, 4, EventLog::send_cb, out));
  }));
  char got[4];
  ASSERT_EQ(4, read(peer, got, 4));
  ASSERT_EQ(4, write(peer, "back", 4));
  ASSERT_TRUE(log_.wait_for(3));
  EXPECT_EQ(0u, limiter().download_queued);
  for (const Event& e : log_.events()) {
    EXPECT_EQ(0, e.result) << e.kind;
    if (e.kind == "recv") {
      EXPECT_EQ("back", e.data);
    }
  }
  close(peer);
  close_proxy_socket(sock);
}

// Adds a pinned local address to the settings of the base fixture, which it still needs to call
// for the resolver and the cache rows.
class PinnedLocalAddress : public SocketProxy {
 protected:
  void configure() override {
    SocketProxy::configure();
    settings_set_str_item(KX_LOCAL_IP_SETTING, "192.168.7.7");
  }
};

TEST_F(PinnedLocalAddress, AConnectLeavesThePinnedAddress) {
  Listener listener;
  auto [sock, peer] = connected(listener);
  // Without the pin this connect would record the loopback address, as the dotted-address test
  // above shows.
  EXPECT_EQ(inet_addr("192.168.7.7"), kx_get_local_ip());
  close(peer);
  close_proxy_socket(sock);
}

}  // namespace
