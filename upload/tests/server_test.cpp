// The server's life: port search, banner, stop, time-outs and load.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/common/clock.h"
#include "testing/support/log_capture.h"
#include "testing/support/process.h"
#include "testing/support/wait.h"
#include "upload/tests/server_fixture.h"

namespace uploadtest {
namespace {

using Server = UploadServerTest;
using namespace std::chrono_literals;

int listen_on(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The send and receive queues (bytes) of the loopback TCP socket from one
// port to another, from the kernel's table; {-1, -1} when it is not there.
std::pair<long, long> tcp_queues(int local_port, int remote_port) {
  char local[32];
  char remote[32];
  snprintf(local, sizeof local, "0100007F:%04X", unsigned(local_port));
  snprintf(remote, sizeof remote, "0100007F:%04X", unsigned(remote_port));
  std::ifstream table("/proc/net/tcp");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, l, r, st, queues;
    fields >> slot >> l >> r >> st >> queues;
    if (l == local && r == remote && queues.size() == 17)
      return {std::stol(queues.substr(0, 8), nullptr, 16), std::stol(queues.substr(9), nullptr, 16)};
  }
  return {-1, -1};
}

// Whether the server has read all the client sent: the server's end acked
// every byte and holds none unread.
bool all_read_by_server(int client_fd, int server_port) {
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  if (getsockname(client_fd, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return false;
  const int client_port = ntohs(mine.sin_port);
  return tcp_queues(client_port, server_port).first == 0 && tcp_queues(server_port, client_port).second == 0;
}

// Whether the server closed the connection (EOF) within the bound.
bool closed_by_server(int fd, std::chrono::milliseconds bound) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, int(bound.count())) <= 0) return false;
  char c;
  return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

TEST_F(Server, PortSearchSkipsATakenPortAndARestartBeginsAtTheLastBoundPort) {
  int first = 0;
  const std::string banner = kxtest::logged_at_debug([&] {
    start();
    first = port_;
    stop();
  });
  // Three banner lines behind the time prefix, then the thread's last line.
  const std::regex lines(
      "\\[\\d\\d/[A-Z][a-z][a-z]/\\d{4}:\\d\\d:\\d\\d:\\d\\d \\+0000\\] upload: server version VellmarUpload/1.0\n"
      "\\[[^\\]]+\\] upload: server built Nov  6 2011 at 16:38:30\\.\n"
      "\\[[^\\]]+\\] upload: starting server pid=" +
      std::to_string(getpid()) + ", port " + std::to_string(first) + "\n=====stoped\n");
  EXPECT_TRUE(std::regex_match(banner, lines)) << banner;

  const int blocker = listen_on(first);
  ASSERT_GE(blocker, 0);
  start();
  EXPECT_GT(port_, first);
  EXPECT_LE(port_, first + 34);
  put("p.txt", "port");
  EXPECT_EQ(kxtest::run_command("curl -s -m 60 " + url("/p.txt")), "port");  // bounded: a failed start leaves the blocker
  const int second = port_;
  stop();
  close(blocker);
  start();  // the first port is free again, but the search begins at the last bound one
  EXPECT_EQ(port_, second);
}

TEST_F(Server, NoFreePortInTheRangeFailsTheStart) {
  start();
  const int first = port_;
  stop();
  // The range lies among ephemeral ports, so another test's short-lived
  // connection can hold one for a moment: wait for it, within a bound.
  std::vector<int> blockers;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (int p = first; p <= first + 34; ++p) {
    int fd = listen_on(p);
    while (fd < 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
      fd = listen_on(p);
    }
    if (fd < 0) {
      for (int b : blockers) close(b);
      GTEST_SKIP() << "port " << p << " stayed held by another process";
    }
    blockers.push_back(fd);
  }
  const size_t fds = kxtest::open_descriptors();
  EXPECT_EQ(http_start_server(), -1);
  EXPECT_EQ(kxtest::open_descriptors(), fds);
  EXPECT_EQ(http_stop_server(), -1);
  for (int fd : blockers) close(fd);
}

TEST_F(Server, StopWithBlockedRequestsIsQuickAndLeavesNothingBehind) {
  // A first run makes whatever helper threads the process keeps (sanitizers).
  start();
  stop();
  const size_t fds = kxtest::open_descriptors();
  const size_t threads = kxtest::running_threads();
  put("big.bin", std::string(4 * 1048576, 'b'));
  start();
  std::vector<int> clients;
  for (int i = 0; i < 5; ++i) clients.push_back(connect_to(port_));  // header never sent
  for (int i = 0; i < 3; ++i) {
    // A large reply that nobody reads blocks on writing.
    int fd = connect_to(port_);
    const char req[] = "GET /big.bin HTTP/1.0\r\n\r\n";
    ASSERT_EQ(send(fd, req, sizeof req - 1, 0), ssize_t(sizeof req - 1));
    clients.push_back(fd);
  }
  std::this_thread::sleep_for(200ms);
  const auto t0 = std::chrono::steady_clock::now();
  stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  for (int fd : clients) close(fd);
  EXPECT_EQ(kxtest::open_descriptors(), fds);
  EXPECT_EQ(kxtest::running_threads(), threads);
}

TEST_F(Server, IdleConnectionAndTrickledHeaderTimeOutOnTheRuntimeClock) {
  kx_clock_use_manual(1000000);
  put("x", "x");
  start();
  // The server runs in this process: its descriptor for a connection shows
  // that it took it, with a time it read before the accept, so the clock may
  // move (a fixed pause is not enough on a loaded machine).
  const auto connect_accepted = [&] {
    const size_t fds = kxtest::open_descriptors();
    const int fd = connect_to(port_);
    if (fd >= 0 && !kxtest::wait_until([&] { return kxtest::open_descriptors() >= fds + 2; }, 60s)) {
      close(fd);
      return -1;
    }
    return fd;
  };
  const int trickle = connect_accepted();
  ASSERT_GE(trickle, 0);
  ASSERT_EQ(send(trickle, "G", 1, 0), 1);
  kx_clock_advance(30000);
  // A request served after the move means the server has read the moved
  // clock, so the next accept is not stamped with the time before it.
  ASSERT_EQ(exchange("GET /x\r\n"), "x");
  const int idle = connect_accepted();
  ASSERT_GE(idle, 0);
  ASSERT_EQ(send(trickle, "E", 1, 0), 1);
  // Read before the clock moves again, so its last byte is 30.5 s old below
  // (and it is not closed with a byte unread, which resets it).
  ASSERT_TRUE(kxtest::wait_until([&] { return all_read_by_server(trickle, port_); }, 60s));
  EXPECT_FALSE(closed_by_server(idle, 0ms));
  EXPECT_FALSE(closed_by_server(trickle, 0ms));
  kx_clock_advance(30500);  // 60.5 s after its accept, though its last byte came 30.5 s ago
  EXPECT_TRUE(closed_by_server(trickle, 20s));
  EXPECT_FALSE(closed_by_server(idle, 0ms));
  kx_clock_advance(30000);
  EXPECT_TRUE(closed_by_server(idle, 20s));
  close(idle);
  close(trickle);
  // No upload was carried, so no upload event.
  EXPECT_TRUE(EventLog::shared().events().empty());
  // The server still serves.
  EXPECT_EQ(exchange("GET /x\r\n"), "x");
}

TEST_F(Server, ManyConnectionsFromOneClientGetTheUnavailableReply) {
  put("x", "x");
  start();
  std::vector<int> held;
  for (int i = 0; i < 64; ++i) held.push_back(connect_to(port_));
  std::this_thread::sleep_for(200ms);
  const std::string reply = exchange("GET /x HTTP/1.0\r\n\r\n");
  EXPECT_EQ(reply.substr(0, 34), "HTTP/1.0 503 Service Unavailable\r\n");
  // Another client address is not affected.
  EXPECT_EQ(exchange({{"GET /x\r\n", "127.0.0.2", {}}})[0], "x");
  for (int fd : held) close(fd);
  EXPECT_TRUE(kxtest::wait_until([&] { return exchange("GET /x\r\n") == "x"; }));
}

// Reads until the server closes; the error number when the read failed
// (a reset), else 0.
int read_to_end(int fd, std::string* out) {
  timeval limit{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char buffer[4096];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      out->append(buffer, size_t(n));
    } else if (n == 0) {
      return 0;
    } else if (errno != EINTR) {
      return errno;
    }
  }
}

// A reply whose body is as long as its Content-Length says.
bool whole(const std::string& reply) {
  const size_t head_end = reply.find("\r\n\r\n");
  const size_t at = reply.find("Content-Length: ");
  if (head_end == std::string::npos || at == std::string::npos) return false;
  return reply.size() - head_end - 4 == std::stoul(reply.substr(at + 16));
}

TEST_F(Server, ConnectionsOverTheClientLimitGetTheWholeUnavailableReplyAndNoReset) {
  put("x", "x");
  kx_clock_use_manual(1000);
  start();
  const std::string request = "GET /x HTTP/1.0\r\nUser-Agent: load\r\n\r\n";
  // 100 at once from one address: 64 taken and held first, then 36 over the
  // limit whose requests go out at once, as a load tool sends them.
  const size_t fds = kxtest::open_descriptors();
  std::vector<int> held;
  for (int i = 0; i < 64; ++i) {
    held.push_back(connect_to(port_));
    ASSERT_GE(held.back(), 0);
  }
  ASSERT_TRUE(kxtest::wait_until([&] { return kxtest::open_descriptors() >= fds + 128; }, 10s));
  std::vector<int> over;
  for (int i = 0; i < 36; ++i) {
    over.push_back(connect_to(port_));
    ASSERT_GE(over.back(), 0);
    ASSERT_EQ(send(over.back(), request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  }
  const int silent = connect_to(port_);  // never sends its head
  ASSERT_GE(silent, 0);
  for (int i = 0; i < 36; ++i) {
    std::string reply;
    EXPECT_EQ(0, read_to_end(over[i], &reply)) << "refused connection " << i << " was reset";
    EXPECT_EQ(reply.substr(0, 34), "HTTP/1.0 503 Service Unavailable\r\n");
    EXPECT_TRUE(whole(reply)) << reply;
    close(over[i]);
  }
  // The held ones are served; the silent one still waits.
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(send(held[i], request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    std::string reply;
    EXPECT_EQ(0, read_to_end(held[i], &reply)) << "connection " << i << " was reset";
    EXPECT_EQ(reply.substr(0, 17), "HTTP/1.0 200 OK\r\n");
    close(held[i]);
  }
  pollfd waiting{silent, POLLIN, 0};
  EXPECT_EQ(0, poll(&waiting, 1, 200)) << "answered before its head was overdue";
  // Its head is overdue long before the ordinary 60 s: the 503 comes whole.
  kx_clock_advance(2500);
  std::string reply;
  EXPECT_EQ(0, read_to_end(silent, &reply));
  EXPECT_EQ(reply.substr(0, 34), "HTTP/1.0 503 Service Unavailable\r\n");
  EXPECT_TRUE(whole(reply)) << reply;
  close(silent);
  EXPECT_TRUE(kxtest::wait_until([&] { return exchange("GET /x\r\n") == "x"; }));
}

TEST_F(Server, ApacheBenchHasNoFailedRequest) {
  put("index.html", std::string(6000, 'u'));
  start();
  int status = 0;
  const std::string out = kxtest::run_command("ab -q -n 20000 -c 50 " + url("/") + " 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("Complete requests:      20000"), std::string::npos) << out;
  EXPECT_NE(out.find("Failed requests:        0"), std::string::npos) << out;
}

TEST_F(Server, OrdinaryRequestSucceedsDuringASlowlorisBurst) {
  put("index.html", "page");
  start();
  // Hundreds of connections from 127.0.0.2 that trickle a header byte now and then.
  const std::string script =
      "import socket,sys,time\n"
      "socks=[]\n"
      "for i in range(400):\n"
      "  s=socket.socket(); s.bind(('127.0.0.2',0))\n"
      "  try:\n"
      "    s.connect(('127.0.0.1'," + std::to_string(port_) + ")); s.send(b'GET / HTTP/1.0\\r\\n'); socks.append(s)\n"
      "  except OSError: pass\n"
      "import os\n"
      "print('ready', len(socks), os.getpid(), flush=True)\n"
      "end=time.time()+6\n"
      "while time.time()<end:\n"
      "  for s in socks:\n"
      "    try: s.send(b'X')\n"
      "    except OSError: pass\n"
      "  time.sleep(0.5)\n";
  const std::string path = scratch_.file("slowloris.py");
  ASSERT_TRUE(kxtest::write_file(path, script));
  FILE* loris = popen(("exec /usr/bin/python3 " + path).c_str(), "r");
  ASSERT_NE(loris, nullptr);
  char line[64] = "";
  ASSERT_NE(fgets(line, sizeof line, loris), nullptr);
  EXPECT_EQ(std::string(line).substr(0, 5), "ready");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(kxtest::run_command("curl -s -m 5 " + url("/")), "page");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  int count = 0, pid = 0;
  if (sscanf(line, "ready %d %d", &count, &pid) == 2 && pid > 0) kill(pid, SIGTERM);
  pclose(loris);
}

}  // namespace
}  // namespace uploadtest
