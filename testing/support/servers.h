#pragma once
// Servers on loopback for tests and benchmarks: nginx with a configuration
// generated per test, and the stand-ins of testing/servers/. Each starts on a
// free port, is waited for (bounded) until it answers, and is stopped by its
// destructor.
#include <sys/types.h>

#include <string>
#include <vector>

namespace kxtest {

// The directory of testing/servers/ in the source tree.
std::string servers_dir();

struct NginxOptions {
  std::string root;                 // document root (required)
  std::string locations;            // extra "location ... { ... }" blocks, verbatim
  std::string server_directives;    // extra directives inside the server block
  int keepalive_requests = 1000;
};

class Nginx {
 public:
  Nginx() = default;
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  // Writes the configuration under its own temporary prefix and starts nginx
  // in the foreground on a free loopback port; false (and a message) when it
  // does not answer within the bound.
  bool start(const NginxOptions& options, std::string* error = nullptr);
  void stop();
  int port() const { return port_; }
  // One line per request: "<connection> <connection request #> <status> <bytes sent> <request line>".
  std::string access_log() const;
  std::vector<std::string> access_log_lines() const;
  std::string error_log() const;
  const std::string& prefix() const { return prefix_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string prefix_;
};

// A Python stand-in of testing/servers/: started with /usr/bin/python3, port 0
// and the given arguments; it prints "ready <port> ..." once it listens. Its
// standard input stays open until stop(), so it also ends with the test.
class StandIn {
 public:
  StandIn() = default;
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  bool start(const std::string& script, const std::vector<std::string>& arguments, std::string* error = nullptr);
  void stop();
  int port(size_t i = 0) const { return i < ports_.size() ? ports_[i] : 0; }

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::vector<int> ports_;
};

// Whether something accepts TCP connections on 127.0.0.1:port.
bool tcp_answers(int port);

}  // namespace kxtest
