// Two peer_node processes in probe mode, each a whole transfer layer on
// loopback with its own "private" or "public" local address, registered with
// the SN stand-in: the dialler reaches the listener by each connect type and
// they exchange one HANDSHAKE and HANDSHAKE_RESP.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine/p2p_transfer_layer/ptl_cmd.h"
#include "runtime/common/mempool.h"
#include "testing/support/servers.h"
#include "testing/support/temp_dir.h"
#include "engine/tests/child_process.h"
#include "testing/support/wait.h"

namespace {

const std::string kNode = KX_PEER_NODE;

// A probe or stand-in process that takes commands on its standard input.
class Probe : public enginetest::ChildProcess {
 public:
  using ChildProcess::ChildProcess;
  // One command line; true once the stand-in says it is done.
  bool command(const std::string& line) { return write_line(line) && !wait_for("done " + line).empty(); }
};

struct Case {
  const char* name;
  const char* dialler_ip;
  const char* cap;
  const char* listener_ip;
  std::vector<std::string> sn_args;
  int dial_type;
  int accept_type;
};

TEST(PtlProbe, TwoProcessesConnectByEachTypeThroughTheSnStandIn) {
  const std::vector<Case> cases = {
      {"tcp", "192.168.1.30", "0x00", "192.168.1.20", {}, 3, 2},
      {"udt", "203.0.113.5", "0x40", "203.0.113.6", {}, 5, 4},
      {"punch hole", "192.168.1.30", "0x41", "192.168.1.20", {}, 7, 6},
      {"udp broker", "203.0.113.5", "0x41", "192.168.1.20", {}, 9, 8},
      {"tcp broker", "203.0.113.5", "0x01", "192.168.1.20", {}, 11, 10},
      // Older answers of the stand-in: without a third port, without the trailing word.
      {"punch hole, call answers of version 58", "192.168.1.30", "0x41", "192.168.1.20", {"--icall-version", "58"}, 7, 6},
      {"tcp broker, lookup answers of version 51", "203.0.113.5", "0x01", "192.168.1.20", {"--peersn-version", "51"},
       11, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kxtest::TempDir dir;
    kxtest::StandIn sn;
    std::vector<std::string> args = {"--time-limit", "90"};
    args.insert(args.end(), c.sn_args.begin(), c.sn_args.end());
    std::string error;
    ASSERT_TRUE(sn.start("sn_server.py", args, &error)) << error;
    const std::string lookup = std::to_string(sn.port(0));
    Probe listener({kNode, "--probe", "--peer-id", "LISTENER00000001", "--local-ip", c.listener_ip, "--sn-port", lookup,
                    "--listen", "--time-limit", "60"},
                   dir.file("listener.txt"));
    const std::vector<std::string> ready = listener.wait_for("ready (\\d+) (\\d+)");
    ASSERT_EQ(3u, ready.size()) << listener.output();
    const std::string tcp = ready[1], udp = ready[2];
    ASSERT_FALSE(listener.wait_for("registered").empty()) << listener.output();
    Probe dialler({kNode, "--probe", "--peer-id", "DIALLER000000001", "--local-ip", c.dialler_ip, "--sn-port", lookup,
                   "--dial", "127.0.0.1", "--tcp-port", tcp, "--udp-port", udp, "--remote-id", "LISTENER00000001",
                   "--cap", c.cap, "--time-limit", "60"},
                  dir.file("dialler.txt"));
    EXPECT_EQ(0, dialler.wait(std::chrono::seconds(60))) << dialler.output();
    EXPECT_EQ(0, listener.wait(std::chrono::seconds(30))) << listener.output();
    EXPECT_NE(std::string::npos, dialler.output().find("connected type " + std::to_string(c.dial_type)))
        << dialler.output();
    EXPECT_NE(std::string::npos, listener.output().find("accepted type " + std::to_string(c.accept_type)))
        << listener.output();
  }
}

// A plain UDP socket of the test speaking to the stand-in.
class Udp {
 public:
  Udp() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~Udp() { close(fd_); }
  // Sends a builder's buffer and frees it.
  void send(char* buffer, uint32_t len, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd_, buffer, len, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    kx_free(buffer);
  }
  // The next datagram within the wait, or empty.
  std::string recv_within(int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[2048];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
  }

 private:
  int fd_ = -1;
};

const char kMe[] = "STANDINPEER00001";

void ask_peersn(Udp& u, int port, const char* peer) {
  char* b = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(0, ptl_build_get_peersn_cmd(peer, &b, &len));
  u.send(b, len, port);
}

TEST(SnStandIn, AnswersInEachVersionAndDropsDelaysRefusesAndLogsOutOnCommand) {
  kxtest::TempDir dir;
  Probe sn({"/usr/bin/python3", kxtest::servers_dir() + "/sn_server.py", "--port", "0", "--time-limit", "60"},
           dir.file("sn.txt"));
  const std::vector<std::string> ready = sn.wait_for("ready (\\d+) (\\d+)");
  ASSERT_EQ(3u, ready.size()) << sn.output();
  const int lookup = std::stoi(ready[1]);
  const int sn_port = std::stoi(ready[2]);
  Udp me;
  char* b = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(0, ptl_build_get_mysn_cmd(kMe, 0, nullptr, &b, &len));
  me.send(b, len, lookup);
  std::string got = me.recv_within(5000);
  ptl_get_mysn_resp_cmd mysn{};
  ASSERT_EQ(0, ptl_extract_get_mysn_resp_cmd(got.data(), uint32_t(got.size()), &mysn));
  EXPECT_EQ(sn_port, mysn._sn_port);

  // Lookup answers in each version the layer reads.
  for (const uint32_t v : {50u, 51u, 52u, 58u, 59u}) {
    SCOPED_TRACE(v);
    ASSERT_TRUE(sn.command("version peersn " + std::to_string(v)));
    ask_peersn(me, lookup, kMe);
    got = me.recv_within(5000);
    ptl_get_peersn_resp_cmd r{};
    ASSERT_EQ(0, ptl_extract_get_peersn_resp_cmd(got.data(), uint32_t(got.size()), &r));
    EXPECT_EQ(v, r._head._version);
    EXPECT_EQ(1u, r._result);
    EXPECT_EQ(sn_port, r._sn_port);
    if (v >= 51) {
      EXPECT_EQ(std::string(kMe), std::string(r._peerid, 16));
    }
  }

  // Two requests dropped, the third answered; a refused peer is not found.
  ASSERT_TRUE(sn.command("drop GET_PEERSN 2"));
  ASSERT_TRUE(sn.command("notfound " + std::string(kMe)));
  for (int i = 0; i < 2; ++i) {
    ask_peersn(me, lookup, kMe);
    EXPECT_TRUE(me.recv_within(300).empty());
  }
  ask_peersn(me, lookup, kMe);
  got = me.recv_within(5000);
  ptl_get_peersn_resp_cmd r{};
  ASSERT_EQ(0, ptl_extract_get_peersn_resp_cmd(got.data(), uint32_t(got.size()), &r));
  EXPECT_EQ(0u, r._result);

  // Delayed answers do not come before their delay.
  ASSERT_TRUE(sn.command("delay 600"));
  ask_peersn(me, lookup, kMe);
  EXPECT_TRUE(me.recv_within(200).empty());
  EXPECT_FALSE(me.recv_within(5000).empty());
  ASSERT_TRUE(sn.command("delay 0"));

  // A logout comes from this peer's SN.
  ASSERT_TRUE(sn.command("logout " + std::string(kMe)));
  got = me.recv_within(5000);
  ptl_sn2nn_logout_cmd out{};
  ASSERT_EQ(0, ptl_extract_sn2nn_logout_cmd(got.data(), uint32_t(got.size()), &out));
}

}  // namespace
