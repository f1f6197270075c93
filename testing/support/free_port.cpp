/*
 * Lets the kernel pick an unused loopback port by binding to port 0. One entry point closes the
 * socket at once and returns just the number, the other holds the socket until destruction; both
 * yield -1 on failure.
 */
#include "testing/support/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kxtest {

namespace {

// A socket bound to a free loopback port; -1 when none could be had.
int bind_free(int* port) {
  *port = -1;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  // Only getsockname reveals the chosen number, as bind leaves addr with port 0.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    *port = ntohs(addr.sin_port);
    return fd;
  }
  close(fd);
  return -1;
}

}  // namespace

int free_tcp_port() {
  int port = -1;
  const int fd = bind_free(&port);
  if (fd >= 0) close(fd);
  return port;
}

ClosedTcpPort::ClosedTcpPort() { fd_ = bind_free(&port_); }

ClosedTcpPort::~ClosedTcpPort() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace kxtest
