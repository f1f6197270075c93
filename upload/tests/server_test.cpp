// The server's life: port search, banner, stop, time-outs and load.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/common/clock.h"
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

// Whether the server closed the connection (EOF) within the bound.
bool closed_by_server(int fd, std::chrono::milliseconds bound) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, int(bound.count())) <= 0) return false;
  char c;
  return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

TEST_F(Server, PortSearchSkipsATakenPortAndARestartBeginsAtTheLastBoundPort) {
  testing::internal::CaptureStderr();
  start();
  const int first = port_;
  stop();
  const std::string banner = testing::internal::GetCapturedStderr();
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
  EXPECT_EQ(kxtest::run_command("curl -s " + url("/p.txt")), "port");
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
  const int trickle = connect_to(port_);
  ASSERT_GE(trickle, 0);
  ASSERT_EQ(send(trickle, "G", 1, 0), 1);
  std::this_thread::sleep_for(300ms);  // accepted before the clock moves
  kx_clock_advance(30000);
  const int idle = connect_to(port_);
  ASSERT_GE(idle, 0);
  ASSERT_EQ(send(trickle, "E", 1, 0), 1);
  std::this_thread::sleep_for(300ms);  // accepted before the clock moves
  EXPECT_FALSE(closed_by_server(idle, 0ms));
  EXPECT_FALSE(closed_by_server(trickle, 0ms));
  kx_clock_advance(30500);  // 60.5 s after its accept, though its last byte came 30.5 s ago
  EXPECT_TRUE(closed_by_server(trickle, 5s));
  EXPECT_FALSE(closed_by_server(idle, 0ms));
  kx_clock_advance(30000);
  EXPECT_TRUE(closed_by_server(idle, 5s));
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
