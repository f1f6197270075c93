/*
 * Checks the HTTP tunnel of the socket proxy, first its head builder and parser on plain strings,
 * then whole sockets against a scripted peer on loopback. Through the tunnel a send leaves as a
 * POST body, and a receive asks with a GET unless a response is already due. The socket tests
 * start with start_peer, whose connect takes event 0 in the shared log, so their own results begin
 * at index 1. They compare those events with the request lines the peer logged. The last test
 * leaves the tunnel and covers the clean-up of command proxies.
 */
#include "engine/socket_proxy/socket_encap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/socket_proxy/cmd_proxy.h"
#include "engine/socket_proxy/socket_proxy.h"
#include "engine/task_manager/engine_state.h"
#include "engine/tests/engine_fixture.h"
#include "runtime/common/mempool.h"
#include "testing/support/servers.h"
#include "testing/support/temp_dir.h"

namespace {

using enginetest::Event;
using enginetest::EventLog;
using enginetest::on_frame;

TEST(TunnelHead, RequestHeadsAreByteExact) {
  char head[ENCAP_HEAD_BUF];
  uint32_t len = 0;
  // A body length of 0 or more would be ambiguous with "no body", so the sign decides: 10 gives a
  // POST with a Content-Length, and the -1 below gives a GET without one.
  ASSERT_EQ(0, socket_encap_http_client_build_http_send_header("10.0.0.5", 1080, 10, head, &len));
  const std::string post =
      "POST /p2p/index.html HTTP/1.1\r\nHost: 10.0.0.5:1080\r\nContent-Length: 10\r\n"
      "Content-Type: application/octet-stream\r\nConnection: Close\r\n\r\n";
  // The text is taken by its reported length, so these checks do not depend on a terminator in the
  // buffer.
  EXPECT_EQ(post, std::string(head, len));
  ASSERT_EQ(0, socket_encap_http_client_build_http_send_header("10.0.0.5", 1080, -1, head, &len));
  const std::string get =
      "GET /p2p/index.html HTTP/1.1\r\nHost: 10.0.0.5:1080\r\n"
      "Content-Type: application/octet-stream\r\nConnection: Close\r\n\r\n";
  EXPECT_EQ(get, std::string(head, len));
}

TEST(TunnelHead, ResponseHeadsNeedABlankLineAndAContentLengthOfSevenDigitsAtMost) {
  // The return code is 0 for a complete head, 1 when more bytes are needed and -1 for a head that
  // cannot be accepted. The two lengths are compared only for 0.
  struct Case {
    std::string bytes;
    int rc;
    uint32_t length, head_len;
  };
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
  const std::vector<Case> cases = {
      {ok + "hello", 0, 5, uint32_t(ok.size())},
      {"HTTP/1.1 200 OK\r\nContent-Length:\t 1234567\r\n\r\n", 0, 1234567, 45},
      {"HTTP/1.1 200 OK\r\nContent-Length: 12345678\r\n\r\n", -1, 0, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\n", -1, 0, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n", -1, 0, 0},
      {"HTTP/1.1 200 OK\r\nServer: x\r\n\r\n", -1, 0, 0},
      {"HTTP/1.1 200 OK\r\n\r\nContent-Length: 5\r\n\r\n", -1, 0, 0},  // not before the blank line
      {"HTTP/1.1 200 OK\r\nContent-Len", 1, 0, 0},
      {std::string(126, 'a'), 1, 0, 0},
      {std::string(127, 'a'), -1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    uint32_t length = 0, head_len = 0;
    EXPECT_EQ(c.rc, socket_encap_http_client_parse_header(c.bytes.data(), uint32_t(c.bytes.size()), &length,
                                                          &head_len));
    if (c.rc == 0) {
      EXPECT_EQ(c.length, length);
      EXPECT_EQ(c.head_len, head_len);
    }
  }
}

// The tunnel against its far-end stand-in.
class Tunnel : public enginetest::ProxyTest {
 protected:
  void start_peer(const std::string& script) {
    std::string error;
    ASSERT_TRUE(peer_.start("tunnel_peer.py", {"--script", script, "--log", dir_.file("peer.log"), "--time-limit", "120"},
                            &error))
        << error;
    const kx_sockaddr addr = enginetest::loopback(peer_.port());
    ASSERT_TRUE(on_frame([&] {
      ASSERT_EQ(0, socket_proxy_create_http_client(&sock_, 1));
      ASSERT_EQ(0, socket_proxy_connect(sock_, &addr, EventLog::connect_cb, nullptr));
    }));
    // The connect must be event 0 and the only one so far, because the tests read their results by
    // fixed index from 1 on.
    ASSERT_TRUE(log_.wait_for(1));
    ASSERT_EQ(0, log_.events()[0].result);
  }
  void TearDown() override {
    // Closed while the base fixture is still up. A value of -1 means that no socket was made or
    // that the test has closed it already.
    if (sock_ != -1) close_proxy_socket(sock_);
    ProxyTest::TearDown();
  }
  std::vector<std::string> peer_log() {
    std::vector<std::string> lines;
    std::string text = kxtest::read_file(dir_.file("peer.log"));
    size_t start = 0;
    // Only text ended by a newline is taken, so a line the peer is still writing is left for the
    // next read and not returned half done.
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(text.substr(start, nl - start));
    }
    return lines;
  }
  bool peer_logged(size_t n) {
    return kxtest::wait_until([&] { return peer_log().size() >= n; });
  }
  uint32_t response_due() {
    // Neither 0 nor 1, so a missing tunnel record fails the comparison and does not look like a
    // valid flag.
    uint32_t due = 99;
    EXPECT_TRUE(on_frame([&] {
      socket_encap_http_client* t = nullptr;
      get_socket_encap_prop_by_sock(sock_, &t);
      if (t) due = t->_response_due;
    }));
    return due;
  }
  // Returns once the receive is posted; the bytes arrive later, so buf has to live until the event
  // is logged. With partial set, the receive may end with fewer than len bytes.
  void recv(char* buf, uint32_t len, bool partial = false) {
    ASSERT_TRUE(on_frame([&] {
      const int rc = partial ? socket_proxy_uncomplete_recv(sock_, buf, len, EventLog::recv_cb, buf)
                             : socket_proxy_recv(sock_, buf, len, EventLog::recv_cb, buf);
      EXPECT_EQ(0, rc);
    }));
  }
  std::string peer_host() { return "127.0.0.1:" + std::to_string(peer_.port()); }

  kxtest::TempDir dir_;
  kxtest::StandIn peer_;
  int32_t sock_ = -1;
};

TEST_F(Tunnel, ASendLeavesAsAPostBodyAndReportsItsBytes) {
  start_peer("[]");
  char data[] = "0123456789";
  ASSERT_TRUE(on_frame([&] { EXPECT_EQ(0, socket_proxy_send(sock_, data, 10, EventLog::send_cb, data)); }));
  ASSERT_TRUE(log_.wait_for(2));
  const Event e = log_.events()[1];
  EXPECT_EQ(0, e.result);
  // Only the caller's payload is counted; the bytes of the HTTP head do not show.
  EXPECT_EQ(10u, e.bytes);
  EXPECT_EQ(data, e.user_data);
  ASSERT_TRUE(peer_logged(1));
  // The peer logs the body in hex: 30 to 39 are the digits "0" to "9".
  EXPECT_EQ("POST 10 30313233343536373839 " + peer_host(), peer_log()[0]);
  // The POST has a response coming that has not been read, so the flag stays set.
  EXPECT_EQ(1u, response_due());

  // A send of nothing is a GET that reports 0 bytes.
  ASSERT_TRUE(on_frame([&] { EXPECT_EQ(0, socket_proxy_send(sock_, data, 0, EventLog::send_cb, data)); }));
  ASSERT_TRUE(log_.wait_for(3));
  EXPECT_EQ(0, log_.events()[2].result);
  EXPECT_EQ(0u, log_.events()[2].bytes);
  ASSERT_TRUE(peer_logged(2));
  EXPECT_EQ("GET " + peer_host(), peer_log()[1]);
}

TEST_F(Tunnel, AReceiveAsksWithAGetAndAWholeResponseClearsTheDueFlag) {
  start_peer(R"([{"body": "hello"}, {"body": "world", "split": [3, 20, 1, 1]}])");
  char buf[16];
  recv(buf, 5);
  ASSERT_TRUE(log_.wait_for(2));
  EXPECT_EQ(0, log_.events()[1].result);
  EXPECT_EQ("hello", log_.events()[1].data);
  // The receive took all 5 bytes of the body, so nothing is owed and the next receive must send a
  // new GET.
  EXPECT_EQ(0u, response_due());
  recv(buf, 5);  // asks again, and reads a response in four pieces
  ASSERT_TRUE(log_.wait_for(3));
  EXPECT_EQ(0, log_.events()[2].result);
  EXPECT_EQ("world", log_.events()[2].data);
  EXPECT_EQ((std::vector<std::string>{"GET " + peer_host(), "GET " + peer_host()}), peer_log());
}

// A receive that wants all its bytes is not satisfied by a short response: 5 bytes of "hello"
// leave 3 to go, and these come from the response that follows.
TEST_F(Tunnel, AWholeReceiveReadsOnIntoTheNextResponseWithoutAnotherGet) {
  start_peer(R"([{"body": "hello", "more": [{"body": "abc"}]}])");
  char buf[16];
  recv(buf, 8);
  ASSERT_TRUE(log_.wait_for(2));
  EXPECT_EQ(0, log_.events()[1].result);
  EXPECT_EQ("helloabc", log_.events()[1].data);
  // One GET for both responses: the second was read without being asked for.
  EXPECT_EQ(1u, peer_log().size());
}

TEST_F(Tunnel, APartialReceiveEndsWithWhatOneResponseHeld) {
  start_peer(R"([{"body": "hello"}])");
  char buf[100];
  recv(buf, 100, true);
  ASSERT_TRUE(log_.wait_for(2));
  EXPECT_EQ(0, log_.events()[1].result);
  EXPECT_EQ("hello", log_.events()[1].data);
  // The same body cleared the flag after a whole receive; ending early with 5 of 100 bytes leaves
  // it set.
  EXPECT_EQ(1u, response_due());
}

TEST_F(Tunnel, ALongBodyIsReadStraightIntoTheCallersBuffer) {
  const std::string body(5000, 'q');
  start_peer(R"([{"body": ")" + body + R"(", "split": [60, 2000]}])");
  std::vector<char> buf(6000);
  // Asks for exactly the body's length, so the response is used up and the due flag can clear.
  recv(buf.data(), 5000);
  ASSERT_TRUE(log_.wait_for(2));
  EXPECT_EQ(0, log_.events()[1].result);
  EXPECT_EQ(body, log_.events()[1].data);
  EXPECT_EQ(0u, response_due());
}

TEST_F(Tunnel, BadResponseHeadsEndTheReceiveWithMinusOne) {
  // In order: a head with no end in sight, one padded past the limit, one without a Content-Length
  // and one whose length has eight digits.
  const std::vector<std::string> scripts = {
      R"([{"raw": "HTTP/1.1 200 OK\r\nX-Long: )" + std::string(120, 'a') + R"("}])",  // no blank line in 127
      R"([{"body": "hello", "head_size": 200}])",
      R"([{"body": "hello", "no_length": true}])",
      R"([{"body": "hello", "length": 12345678}])",
  };
  for (const std::string& script : scripts) {
    SCOPED_TRACE(script);
    start_peer(script);
    char buf[16];
    recv(buf, 5);
    ASSERT_TRUE(log_.wait_for(2));
    EXPECT_EQ(-1, log_.events()[1].result);
    EXPECT_EQ(0u, log_.events()[1].bytes);
    // Each script needs its own tunnel. Clearing sock_ keeps TearDown from closing it again, and
    // clearing the log puts the next connect back at event 0.
    close_proxy_socket(sock_);
    sock_ = -1;
    peer_.stop();
    log_.clear();
  }
}

// One send can be held back while the GET is going out. A further one is refused through its
// callback, so its caller still learns what became of the data.
TEST_F(Tunnel, ASendDuringTheGetWaitsForItAndASecondOneIsRefusedNotLost) {
  start_peer(R"([{"body": "hi", "split": [10, 10], "delay_ms": 300}])");
  char buf[4];
  char first[] = "abcd";
  char second[] = "wxyz";
  // All three calls are made in one frame step, so the GET cannot complete between them and the
  // state checked here is certain.
  ASSERT_TRUE(on_frame([&] {
    EXPECT_EQ(0, socket_proxy_recv(sock_, buf, 2, EventLog::recv_cb, buf));  // sends the GET
    socket_encap_http_client* t = nullptr;
    get_socket_encap_prop_by_sock(sock_, &t);
    EXPECT_EQ(ENCAP_SEND_GET, t->_send_state);
    EXPECT_EQ(0, socket_proxy_send(sock_, first, 4, EventLog::send_cb, first));
    EXPECT_EQ(1u, t->_deferred);
    EXPECT_EQ(0, socket_proxy_send(sock_, second, 4, EventLog::send_cb, second));
  }));
  // The second send was told at once.
  ASSERT_GE(log_.events().size(), 2u);
  // The call itself returned 0; the refusal shows only in this event.
  EXPECT_EQ(SP_ERR_NO_RECORD, log_.events()[1].result);
  EXPECT_EQ(second, log_.events()[1].user_data);
  // The connect, the refused send, the held send and the receive. The last two may finish in
  // either order, so they are looked up by kind below.
  ASSERT_TRUE(log_.wait_for(4));
  for (const Event& e : log_.events()) {
    if (e.kind == "send" && e.user_data == first) {
      EXPECT_EQ(0, e.result);
      EXPECT_EQ(4u, e.bytes);
    }
    if (e.kind == "recv") {
      EXPECT_EQ("hi", e.data);
    }
  }
  ASSERT_TRUE(peer_logged(2));
  // The held "abcd" follows the GET as its own POST, and nothing of "wxyz" reaches the peer.
  EXPECT_EQ((std::vector<std::string>{"GET " + peer_host(), "POST 4 61626364 " + peer_host()}), peer_log());
}

// Uses a local socket and no peer, because a record exists as soon as the tunnel socket is
// created, before any connect.
TEST_F(Tunnel, RecordsLiveFromCreationToClose) {
  int32_t sock = -1;
  ASSERT_TRUE(on_frame([&] {
    ASSERT_EQ(0, socket_proxy_create_http_client(&sock, 1));
    socket_encap_http_client* t = nullptr;
    get_socket_encap_prop_by_sock(sock, &t);
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(ENCAP_KIND_HTTP_CLIENT, t->_kind);
    EXPECT_EQ(0u, t->_response_due);
    socket_proxy_close(sock);
    // The lookup must overwrite t with null; until then it still points at the record that the
    // close removed.
    get_socket_encap_prop_by_sock(sock, &t);
    EXPECT_EQ(nullptr, t);
    EXPECT_EQ(0, remove_socket_encap_prop(sock));  // no entry is no error
  }));
}

// Builds a working proxy by hand, with an open socket, a queued command holding data and a receive
// buffer, so that uninit has one of each to clean up.
TEST_F(Tunnel, CommandProxiesAreDestroyedAtUninit) {
  ASSERT_TRUE(on_frame([&] {
    ASSERT_EQ(0, init_cmd_proxy_module());
    cmd_proxy* proxy = nullptr;
    // This block and the ones below come from kx_malloc and are handed over through the lists; the
    // test frees none of them itself.
    ASSERT_EQ(0, kx_malloc(uint32_t(sizeof *proxy), &proxy));
    *proxy = cmd_proxy{};
    proxy->_device_type = KX_DEVICE_TCP;
    proxy->_state = CMD_PROXY_STATE_WORKING;
    ASSERT_EQ(0, socket_proxy_create(&proxy->_socket, 1));
    list_init(&proxy->_cmd_list);
    list_init(&proxy->_recv_list);
    cmd_proxy_cmd_info* cmd = nullptr;
    ASSERT_EQ(0, kx_malloc(uint32_t(sizeof *cmd), &cmd));
    ASSERT_EQ(0, kx_malloc(16u, &cmd->_data));
    list_push(&proxy->_cmd_list, cmd);
    ASSERT_EQ(0, kx_malloc(32u, &proxy->_recv_buffer));
    proxy->_recv_buffer_len = 32;
    // Uninit finds the proxy through this list, so it has to be in there before the call.
    list_push(&ev_g().cmd_proxy.g_cmd_proxy_manager, proxy);
    EXPECT_EQ(0, uninit_cmd_proxy_module());
    EXPECT_EQ(0u, list_size(&ev_g().cmd_proxy.g_cmd_proxy_manager));
  }));
}

}  // namespace
