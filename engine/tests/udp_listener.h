#pragma once
// A UDP socket on loopback that collects whatever datagrams reach it, for
// tests that play a server or peer the engine sends to.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testing/support/wait.h"

namespace enginetest {

class UdpSocket {
 public:
  UdpSocket() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    timeval tv{0, 20000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UdpSocket() { close(fd_); }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  uint16_t port() const { return port_; }
  // Everything received so far (waits a little for datagrams on their way).
  std::vector<std::string>& got() {
    char buf[2048];
    for (;;) {
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n < 0) break;
      got_.emplace_back(buf, size_t(n));
    }
    return got_;
  }
  // Waits (bounded) until n datagrams have come in all.
  bool wait_for(size_t n) {
    return kxtest::wait_until([&] { return got().size() >= n; });
  }
  // Datagrams received whose command type (the byte after the version) is `type`.
  size_t count(uint8_t type) {
    size_t n = 0;
    for (const std::string& d : got()) n += d.size() > 4 && uint8_t(d[4]) == type;
    return n;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<std::string> got_;
};

}  // namespace enginetest
