#pragma once
// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0 and
// released), for servers that tests start.
namespace kxtest {
int free_tcp_port();

// A TCP port on 127.0.0.1 that refuses connections for as long as this lives:
// bound and never listening, so no other test's server can take it meanwhile.
class ClosedTcpPort {
 public:
  ClosedTcpPort();
  ~ClosedTcpPort();
  ClosedTcpPort(const ClosedTcpPort&) = delete;
  ClosedTcpPort& operator=(const ClosedTcpPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = -1;
};
}  // namespace kxtest
