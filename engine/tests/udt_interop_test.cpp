// The reliable UDP transport in real time, between processes: two peer_node
// programs through the lossy relay, and peer_node against the independent
// Python peer in both directions.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testing/support/servers.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace {

// A child process whose output goes to a file; stopped by pid when the test
// ends before it does.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& out) : out_(out) {
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      const int fd = open(out.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    stdin_ = in[1];
  }
  ~Child() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0) close(stdin_);
  }
  // The port of its "ready <port>" line, 0 when none came within the bound.
  int ready_port() {
    int port = 0;
    kxtest::wait_until([&] {
      std::smatch m;
      const std::string text = output();
      if (std::regex_search(text, m, std::regex("ready (\\d+)"))) port = std::stoi(m[1]);
      return port != 0;
    });
    return port;
  }
  // The exit status, or -1 when it did not end within the bound.
  int wait(std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (status_ < 0 && std::chrono::steady_clock::now() < until) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
  }
  std::string output() const { return kxtest::read_file(out_); }
  std::string sha256() const {
    std::smatch m;
    const std::string text = output();
    return std::regex_search(text, m, std::regex("sha256 ([0-9a-f]{64})")) ? m[1].str() : std::string();
  }

 private:
  std::string out_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int status_ = -1;
};

std::string random_bytes(size_t n) {
  std::string s(n, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s[i] = char(x);
  }
  return s;
}

const std::string kNode = KX_PEER_NODE;
const std::string kPython = "/usr/bin/python3";

// 8 MiB here (about 40 s: at 5 % loss the transport's tick, window and
// delayed acknowledgement hold it near 0.2 MB/s); the bench moves 32 MiB.
TEST(UdtInterop, EightMebibytesThroughTheRelayAtFivePercentLoss) {
  kxtest::TempDir dir;
  const std::string payload = random_bytes(8u << 20);
  ASSERT_TRUE(kxtest::write_file(dir.file("in.bin"), payload));
  Child receiver({kNode, "--peer-id", "RECEIVER00000001", "--listen", "--recv", dir.file("out.bin"), "--time-limit",
                  "200"},
                 dir.file("receiver.txt"));
  const int port = receiver.ready_port();
  ASSERT_NE(0, port) << receiver.output();
  kxtest::StandIn relay;
  std::string error;
  ASSERT_TRUE(relay.start("lossy_relay.py", {"--target", "127.0.0.1:" + std::to_string(port), "--seed", "7",
                                              "--loss", "0.05", "--dup", "0.01", "--reorder", "0.02",
                                              "--time-limit", "210"},
                          &error))
      << error;
  Child sender({kNode, "--peer-id", "SENDER0000000001", "--connect", "127.0.0.1:" + std::to_string(relay.port()),
                "--remote-id", "RECEIVER00000001", "--send", dir.file("in.bin"), "--time-limit", "200"},
               dir.file("sender.txt"));
  ASSERT_EQ(0, sender.wait(std::chrono::seconds(205))) << sender.output();
  ASSERT_EQ(0, receiver.wait(std::chrono::seconds(20))) << receiver.output();
  EXPECT_NE(std::string::npos, sender.output().find("confirmed"));
  EXPECT_EQ(sender.sha256(), receiver.sha256());
  EXPECT_TRUE(kxtest::read_file(dir.file("out.bin")) == payload);
}

TEST(UdtInterop, PythonPeerExchangesAStreamEachWay) {
  kxtest::TempDir dir;
  const std::string payload = random_bytes(1u << 20);
  ASSERT_TRUE(kxtest::write_file(dir.file("in.bin"), payload));
  const std::string py = kxtest::servers_dir() + "/udt_peer.py";
  {
    SCOPED_TRACE("the engine receives");
    Child node({kNode, "--peer-id", "ENGINEPEER000001", "--listen", "--recv", dir.file("a.bin"), "--time-limit", "60"},
               dir.file("node1.txt"));
    const int port = node.ready_port();
    ASSERT_NE(0, port);
    Child peer({kPython, py, "--peer-id", "PYTHONPEER000001", "--connect", "127.0.0.1:" + std::to_string(port),
                "--remote-id", "ENGINEPEER000001", "--send", dir.file("in.bin"), "--time-limit", "60"},
               dir.file("py1.txt"));
    ASSERT_EQ(0, peer.wait(std::chrono::seconds(70))) << peer.output();
    ASSERT_EQ(0, node.wait(std::chrono::seconds(20))) << node.output();
    EXPECT_NE(std::string::npos, peer.output().find("confirmed"));
    EXPECT_TRUE(kxtest::read_file(dir.file("a.bin")) == payload);
  }
  {
    SCOPED_TRACE("the engine sends");
    Child peer({kPython, py, "--peer-id", "PYTHONPEER000001", "--listen", "--recv", dir.file("b.bin"), "--time-limit",
                "60"},
               dir.file("py2.txt"));
    const int port = peer.ready_port();
    ASSERT_NE(0, port);
    Child node({kNode, "--peer-id", "ENGINEPEER000001", "--connect", "127.0.0.1:" + std::to_string(port),
                "--remote-id", "PYTHONPEER000001", "--send", dir.file("in.bin"), "--time-limit", "60"},
               dir.file("node2.txt"));
    ASSERT_EQ(0, node.wait(std::chrono::seconds(70))) << node.output();
    ASSERT_EQ(0, peer.wait(std::chrono::seconds(20))) << peer.output();
    EXPECT_NE(std::string::npos, node.output().find("confirmed"));
    EXPECT_TRUE(kxtest::read_file(dir.file("b.bin")) == payload);
  }
}

}  // namespace
