/*
 * Drives the socket wrappers against the real IPv4 loopback interface, for streams, refused
 * connects and datagrams. Bound sockets use port 0 and then read back the port the system picked,
 * which gives the peer its target. The wrappers return at once instead of blocking, so the tests
 * poll or retry between a step on one end and its effect on the other. Results are 0, a kx code or
 * a positive errno value.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "runtime/common/errcode.h"
#include "runtime/interface/socket.h"
#include "testing/support/free_port.h"

namespace {

// Owns one descriptor and closes it at scope end, so an ASSERT that returns early leaks nothing. A
// test that closes fd itself must set it back to -1, and a Sock must not be copied, or the
// descriptor would be closed twice.
struct Sock {
  int fd = -1;
  ~Sock() {
    if (fd >= 0) kx_close_socket(fd);
  }
};

// Takes the port in host order. Port 0 lets bind choose a free one.
kx_sockaddr loopback(uint16_t port) { return kx_sockaddr{AF_INET, htons(port), htonl(INADDR_LOOPBACK)}; }

bool is_non_blocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// Bounded wait for readiness; false when it does not come within 5 s.
bool wait_for(int fd, short events) {
  // poll also reports POLLERR and POLLHUP unasked, so a failed connect ends the wait too. True
  // therefore means that something happened, not that it succeeded.
  pollfd p{fd, events, 0};
  return poll(&p, 1, 5000) == 1;
}

TEST(Socket, NeverDescriptorZero) {
  // Free descriptor 0 for the test, then put stdin back as it was.
  int saved = dup(0);
  // The system hands out the lowest free descriptor, so the next socket created would get 0.
  close(0);
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    Sock s;
    ASSERT_EQ(0, kx_create_socket(AF_INET, type, 0, &s.fd));
    EXPECT_GT(s.fd, 0);
    EXPECT_TRUE(is_non_blocking(s.fd));
    EXPECT_EQ(-1, fcntl(0, F_GETFD));  // 0 was taken and given back
  }
  {
    // An accepted connection that lands on 0 is moved up too.
    Sock listener, client;
    ASSERT_EQ(0, kx_create_socket(AF_INET, SOCK_STREAM, 0, &listener.fd));
    kx_sockaddr any = loopback(0);
    ASSERT_EQ(0, kx_socket_bind(listener.fd, &any));
    ASSERT_EQ(0, kx_socket_listen(listener.fd, 1));
    kx_sockaddr bound{};
    ASSERT_EQ(0, kx_getsockname(listener.fd, &bound));
    ASSERT_EQ(0, kx_create_socket(AF_INET, SOCK_STREAM, 0, &client.fd));
    int rc = kx_connect(client.fd, &bound);
    ASSERT_TRUE(rc == 0 || rc == -2) << rc;
    Sock server;
    // The connection may not be queued yet, so accept is retried about every millisecond, up to
    // 2000 times. Any result other than -2 ends the loop.
    for (int i = 0; i < 2000 && (rc = kx_accept(listener.fd, &server.fd, nullptr)) == -2; ++i) usleep(1000);
    ASSERT_EQ(0, rc);
    EXPECT_GT(server.fd, 0);
    EXPECT_TRUE(is_non_blocking(server.fd));
    EXPECT_EQ(-1, fcntl(0, F_GETFD));
  }
  // saved is -1 if descriptor 0 was not open to begin with, and then there is nothing to restore.
  if (saved >= 0) {
    dup2(saved, 0);
    close(saved);
  }
  // Starts at 7 so that the -1 below proves the failed call overwrote it.
  int fd = 7;
  EXPECT_EQ(EAFNOSUPPORT, kx_create_socket(12345, SOCK_STREAM, 0, &fd));
  EXPECT_EQ(-1, fd);
}

TEST(Socket, StreamOverLoopback) {
  Sock listener, client, server;
  ASSERT_EQ(0, kx_create_socket(AF_INET, SOCK_STREAM, 0, &listener.fd));
  kx_sockaddr any = loopback(0);
  ASSERT_EQ(0, kx_socket_bind(listener.fd, &any));
  // Starts at 0, so a 1 can only have come from the socket option.
  int reuse = 0;
  socklen_t len = sizeof reuse;
  getsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &len);
  EXPECT_EQ(1, reuse);
  ASSERT_EQ(0, kx_socket_listen(listener.fd, 8));

  // The address fields keep network order, as the OS reports them.
  kx_sockaddr bound{};
  ASSERT_EQ(0, kx_getsockname(listener.fd, &bound));
  sockaddr_in raw{};
  len = sizeof raw;
  ASSERT_EQ(0, getsockname(listener.fd, reinterpret_cast<sockaddr*>(&raw), &len));
  EXPECT_EQ(AF_INET, bound.family);
  EXPECT_EQ(raw.sin_port, bound.port);
  EXPECT_NE(0, bound.port);
  EXPECT_EQ(htonl(INADDR_LOOPBACK), bound.address);

  // Nobody has connected yet, so accept must report that instead of waiting.
  int fd = -1;
  EXPECT_EQ(kx::WOULD_BLOCK, kx_accept(listener.fd, &fd, nullptr));

  ASSERT_EQ(0, kx_create_socket(AF_INET, SOCK_STREAM, 0, &client.fd));
  int rc = kx_connect(client.fd, &bound);
  ASSERT_TRUE(rc == 0 || rc == kx::WOULD_BLOCK) << rc;
  // A pending connect ends when the socket turns writable; the socket error then tells whether it
  // worked.
  ASSERT_TRUE(wait_for(client.fd, POLLOUT));
  EXPECT_EQ(0, get_socket_error(client.fd));

  ASSERT_TRUE(wait_for(listener.fd, POLLIN));
  kx_sockaddr peer{};
  ASSERT_EQ(0, kx_accept(listener.fd, &server.fd, &peer));
  EXPECT_TRUE(is_non_blocking(server.fd));
  // The client's port must look the same from three sides: its own name, the address accept filled
  // in, and the server's peer name.
  kx_sockaddr client_name{}, server_peer{};
  ASSERT_EQ(0, kx_getsockname(client.fd, &client_name));
  ASSERT_EQ(0, kx_getpeername(server.fd, &server_peer));
  EXPECT_EQ(client_name.port, peer.port);
  EXPECT_EQ(client_name.port, server_peer.port);
  EXPECT_EQ(htonl(INADDR_LOOPBACK), peer.address);

  char buf[16];
  // The 99 shows that the count is written as 0 even when nothing could be read.
  uint32_t n = 99;
  EXPECT_EQ(kx::WOULD_BLOCK, kx_recv(server.fd, buf, sizeof buf, &n));
  EXPECT_EQ(0u, n);
  ASSERT_EQ(0, kx_send(client.fd, "hello", 5, &n));
  EXPECT_EQ(5u, n);
  ASSERT_TRUE(wait_for(server.fd, POLLIN));
  ASSERT_EQ(0, kx_recv(server.fd, buf, sizeof buf, &n));
  EXPECT_EQ("hello", std::string(buf, n));

  // The peer closes: a zero count, then sends fail with an error, not SIGPIPE.
  kx_close_socket(client.fd);
  // Keeps the destructor from closing the same number a second time.
  client.fd = -1;
  ASSERT_TRUE(wait_for(server.fd, POLLIN));
  n = 99;
  EXPECT_EQ(0, kx_recv(server.fd, buf, sizeof buf, &n));
  EXPECT_EQ(0u, n);
  rc = 0;
  // The first send after the close can still succeed, since the data is only queued locally. Once
  // the peer's reset arrives, a later send fails, hence the repeated attempts.
  for (int i = 0; i < 100 && rc == 0; ++i) rc = kx_send(server.fd, "x", 1, &n);
  EXPECT_TRUE(rc == EPIPE || rc == ECONNRESET) << rc;
}

TEST(Socket, RefusedConnectIsReportedAsTheSocketError) {
  Sock client;
  ASSERT_EQ(0, kx_create_socket(AF_INET, SOCK_STREAM, 0, &client.fd));
  kx_sockaddr nobody = loopback(uint16_t(kxtest::free_tcp_port()));
  int rc = kx_connect(client.fd, &nobody);
  // A refusal can come straight from connect or later through the socket error; both paths end in
  // rc.
  if (rc == kx::WOULD_BLOCK) {
    ASSERT_TRUE(wait_for(client.fd, POLLOUT));
    rc = get_socket_error(client.fd);
  }
  EXPECT_EQ(ECONNREFUSED, rc);
  EXPECT_EQ(EBADF, get_socket_error(-1));
}

TEST(Socket, Datagrams) {
  Sock a, b;
  ASSERT_EQ(0, kx_create_socket(AF_INET, SOCK_DGRAM, 0, &a.fd));
  ASSERT_EQ(0, kx_create_socket(AF_INET, SOCK_DGRAM, 0, &b.fd));
  kx_sockaddr any = loopback(0);
  // Both sockets bind with the same port 0 address, yet each gets its own port, read back below.
  ASSERT_EQ(0, kx_socket_bind(a.fd, &any));
  ASSERT_EQ(0, kx_socket_bind(b.fd, &any));
  int reuse = 1;
  socklen_t len = sizeof reuse;
  getsockopt(a.fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &len);
  EXPECT_EQ(0, reuse);  // only stream sockets get address reuse
  kx_sockaddr a_name{}, b_name{};
  ASSERT_EQ(0, kx_getsockname(a.fd, &a_name));
  ASSERT_EQ(0, kx_getsockname(b.fd, &b_name));

  char buf[32];
  uint32_t n = 99;
  kx_sockaddr from{};
  EXPECT_EQ(kx::WOULD_BLOCK, kx_recvfrom(b.fd, buf, sizeof buf, &from, &n));
  EXPECT_EQ(0u, n);
  ASSERT_EQ(0, kx_sendto(a.fd, "ping", 4, &b_name, &n));
  EXPECT_EQ(4u, n);
  ASSERT_TRUE(wait_for(b.fd, POLLIN));
  ASSERT_EQ(0, kx_recvfrom(b.fd, buf, sizeof buf, &from, &n));
  EXPECT_EQ("ping", std::string(buf, n));
  EXPECT_EQ(AF_INET, from.family);
  // The sender was bound before sending, so the source address must equal its own name.
  EXPECT_EQ(a_name.port, from.port);
  EXPECT_EQ(a_name.address, from.address);

  // A missing destination or count pointer is rejected as an argument error.
  EXPECT_EQ(kx::INVALID_ARGUMENT, kx_sendto(a.fd, "x", 1, nullptr, &n));
  EXPECT_EQ(kx::INVALID_ARGUMENT, kx_recv(a.fd, buf, sizeof buf, nullptr));
}

}  // namespace
