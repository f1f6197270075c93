// Two real processes: peer_node in seed mode serves a 4 MiB file, peer_node
// in fetch mode downloads it through a connect manager with real peer pipes
// over the whole transfer layer, by each way of connecting; the fetched file
// must equal the source and the seeder must never see more than 12 requests
// outstanding.
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "engine/tests/child_process.h"
#include "testing/support/free_port.h"
#include "testing/support/servers.h"
#include "testing/support/temp_dir.h"

namespace p2p_e2e_test {

// Runs a seeder and a fetcher as child processes and judges them by exit code and logged text, so
// the wording of the node's output is part of what these tests depend on. The side that is
// connected to starts first; its "ready" line gives the TCP and UDP ports that go onto the other
// side's command line. Helper servers start before the process that needs their port. In each test
// the temporary directory is declared before the processes, so it is destroyed after them.
const std::string kNode = KX_PEER_NODE;
constexpr char kGcid[] = "0123456789abcdef0123456789abcdef01234567";
// Both ids are exactly 16 characters, the fixed peer id length of the handshake. The dialling side
// is told the other's id and fails with 11276 when a different one answers.
constexpr char kSeedId[] = "SEEDER0000000001";
constexpr char kFetchId[] = "FETCHER000000001";

// Keeps the content in memory beside the path, because the fetcher has to be told the size.
struct Source {
  std::string path;
  std::string bytes;
};

Source make_source(const kxtest::TempDir& dir, size_t size) {
  // A fixed seed makes the content the same in each run, so a failure can be repeated with
  // identical bytes.
  std::mt19937 gen(7);
  Source s{dir.file("source.bin"), std::string(size, '\0')};
  for (char& c : s.bytes) c = char(gen());
  kxtest::write_file(s.path, s.bytes);
  return s;
}

// Uses the system's own tool, so the expected digest does not come from the code under test. The
// first 64 characters are the digest in hex; the file name follows.
std::string sha256_of(const kxtest::TempDir& dir, const std::string& path) {
  enginetest::ChildProcess p({"/usr/bin/sha256sum", path}, dir.file("sum.txt"));
  p.wait(std::chrono::seconds(30));
  return p.output().substr(0, 64);
}

// Returns the highest count the seeder logged, or -1 if it logged none, which keeps "never
// reported" apart from "reported 0".
int most_outstanding(const std::string& log) {
  int most = -1;
  std::smatch m;
  const std::regex re("outstanding (\\d+)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it) {
    most = std::max(most, std::stoi((*it)[1]));
  }
  return most;
}

// One way of connecting: extra seeder options, plus what the fetcher is told about its own
// address, the peer's capability and the TCP port.
struct Way {
  const char* name;
  std::vector<std::string> seed_args;
  const char* fetch_ip;  // this side's pinned address class
  const char* cap;
  bool closed_tcp;  // dial a TCP port nobody listens on
};

TEST(P2pEndToEnd, FourMebibytesBySeveralWaysEqualTheSource) {
  const std::vector<Way> ways = {
      {"tcp, version 62", {}, "192.168.1.30", "0x00", false},
      {"udp transport", {}, "203.0.113.5", "0x40", false},
      {"tcp fails, udp transport", {}, "192.168.1.30", "0x00", true},
      {"version 53", {"--version", "53"}, "192.168.1.30", "0x00", false},
      {"version 57, partial offer, narrow widths", {"--version", "57", "--widths", "0x34", "--have", "0:2097152",
       "--have", "2097152:2097152"}, "192.168.1.30", "0x00", false},
      {"unchoke later, wrong offset on the 5th request",
       {"--unchoke", "300", "--fault", "wrong-offset", "--fault-at", "5"}, "192.168.1.30", "0x00", false},
      {"choke on the 40th request", {"--fault", "choke", "--fault-at", "40", "--unchoke", "200"}, "192.168.1.30",
       "0x00", false},
  };
  // Directory, source file and both processes are new for each way, so no output or log is carried
  // over from the way before.
  for (const Way& w : ways) {
    SCOPED_TRACE(w.name);
    kxtest::TempDir dir;
    // 777 bytes past 4 MiB: 256 whole units of 16384 and a short last one, so the end-of-file case
    // is part of each run.
    const Source src = make_source(dir, (4u << 20) + 777);
    std::vector<std::string> seed = {kNode,  "--seed", "--peer-id", kSeedId,   "--file", src.path,
                                     "--gcid", kGcid,   "--local-ip", "203.0.113.9", "--time-limit", "90"};
    // The extra options come after the common ones; the rows without any run the seeder with its
    // defaults.
    seed.insert(seed.end(), w.seed_args.begin(), w.seed_args.end());
    enginetest::ChildProcess seeder(seed, dir.file("seed.txt"));
    const std::vector<std::string> ready = seeder.wait_for("ready (\\d+) (\\d+)");
    // The match itself and two captured ports make three entries. Stopping here matters because
    // ready[1] and ready[2] are used below.
    ASSERT_EQ(3u, ready.size()) << seeder.output();
    // With a closed TCP port the real UDP port is still handed over, so the download can finish
    // only if the fetcher moves on to the UDP transport.
    const std::string tcp = w.closed_tcp ? std::to_string(kxtest::free_tcp_port()) : ready[1];
    enginetest::ChildProcess fetcher({kNode, "--fetch", "--peer-id", kFetchId, "--gcid", kGcid, "--size",
                                      std::to_string(src.bytes.size()), "--out", dir.file("out.bin"), "--local-ip",
                                      w.fetch_ip, "--seeder", "127.0.0.1", "--tcp-port", tcp, "--udp-port", ready[2],
                                      "--remote-id", kSeedId, "--cap", w.cap, "--time-limit", "60"},
                                     dir.file("fetch.txt"));
    // The node limits itself to 60 seconds and the wait allows 90, so a stuck download normally
    // ends through the node's own limit, with its log written.
    EXPECT_EQ(0, fetcher.wait(std::chrono::seconds(90))) << fetcher.output() << seeder.output();
    EXPECT_NE(std::string::npos, fetcher.output().find("sha256 " + sha256_of(dir, src.path))) << fetcher.output();
    // An answered handshake settles that direct connections work.
    EXPECT_NE(std::string::npos, fetcher.output().find("encap state 1")) << fetcher.output();
    const int most = most_outstanding(seeder.output());
    // Needed beside the upper bound: with no "outstanding" line the helper gives -1, which would
    // satisfy "at most 12" without proving anything.
    EXPECT_GE(most, 1);
    EXPECT_LE(most, 12) << seeder.output();
  }
}

// Over the UDP transport on loopback nothing is lost, so no packet may be
// resent on the strength of duplicate acknowledgements: the peer's requests
// and the acknowledgements that move the base or open the window repeat the
// same base without a loss, and counting them resent packets and cut the
// window about twice per MiB. A machine busy with other tests may stall a
// side past the time-out, whose resends then bring duplicates of their own:
// fast resends may follow timer ones, never come alone.
TEST(P2pEndToEnd, NoPacketIsResentOverTheUdpTransportOnLoopback) {
  kxtest::TempDir dir;
  // 32 MiB are 2048 units, long enough for a resend rate of a few per MiB to show in the counters.
  const Source src = make_source(dir, 32u << 20);
  enginetest::ChildProcess seeder({kNode, "--seed", "--peer-id", kSeedId, "--file", src.path, "--gcid", kGcid,
                                   "--local-ip", "203.0.113.9", "--quiet-data", "--time-limit", "120"},
                                  dir.file("seed.txt"));
  const std::vector<std::string> ready = seeder.wait_for("ready (\\d+) (\\d+)");
  ASSERT_EQ(3u, ready.size()) << seeder.output();
  enginetest::ChildProcess fetcher({kNode, "--fetch", "--peer-id", kFetchId, "--gcid", kGcid, "--size",
                                    std::to_string(src.bytes.size()), "--out", dir.file("out.bin"), "--local-ip",
                                    "203.0.113.5", "--seeder", "127.0.0.1", "--tcp-port", ready[1], "--udp-port",
                                    ready[2], "--remote-id", kSeedId, "--cap", "0x40", "--time-limit", "100"},
                                   dir.file("fetch.txt"));
  ASSERT_EQ(0, fetcher.wait(std::chrono::seconds(110))) << fetcher.output() << seeder.output();
  EXPECT_NE(std::string::npos, fetcher.output().find("sha256 " + sha256_of(dir, src.path))) << fetcher.output();
  // The seeder is ended and waited for before its log is searched for the counters. An exit code
  // of 0 is expected, so the node has to handle the termination request and leave in an orderly
  // way.
  seeder.terminate();
  ASSERT_EQ(0, seeder.wait(std::chrono::seconds(20))) << seeder.output();
  std::smatch m;
  // Kept in a variable because the match results point into this string; searching a temporary
  // would leave them dangling.
  const std::string log = seeder.output();
  ASSERT_TRUE(std::regex_search(log, m, std::regex("retransmits=(\\d+) fast_retransmits=(\\d+)"))) << log;
  const long all = std::stol(m[1].str());
  const long fast = std::stol(m[2].str());
  // The first counter includes the fast resends, so all - fast is the timer's share. 0 and 0 pass,
  // 5 with 2 fast pass (2 <= 3), but a single fast resend on its own fails (1 <= 0).
  EXPECT_LE(fast, all - fast) << log;
}

TEST(P2pEndToEnd, SeederFaultsEndThePipeWithTheirCodes) {
  // Codes are compared as printed, in unsigned decimal, which is why -1 appears as 4294967295. The
  // values match those the pipe tests expect for the same answers.
  const struct {
    const char* fault;
    const char* code;
  } cases[] = {
      {"result", "11270"},       {"end112", "11272"}, {"oversize", "4294967295"},  // -1
      {"hs106", "11271"},        {"hs1", "11269"},    {"hs105", "11269"},
      {"other-id", "11276"},     {"close-after-handshake", "2249"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    kxtest::TempDir dir;
    // One byte past 1 MiB gives 64 whole units and a last unit of a single byte.
    const Source src = make_source(dir, (1u << 20) + 1);
    enginetest::ChildProcess seeder({kNode, "--seed", "--peer-id", kSeedId, "--file", src.path, "--gcid", kGcid,
                                     "--local-ip", "203.0.113.9", "--fault", c.fault, "--time-limit", "60"},
                                    dir.file("seed.txt"));
    const std::vector<std::string> ready = seeder.wait_for("ready (\\d+) (\\d+)");
    ASSERT_EQ(3u, ready.size()) << seeder.output();
    enginetest::ChildProcess fetcher({kNode, "--fetch", "--peer-id", kFetchId, "--gcid", kGcid, "--size",
                                      std::to_string(src.bytes.size()), "--out", dir.file("out.bin"), "--local-ip",
                                      "192.168.1.30", "--seeder", "127.0.0.1", "--tcp-port", ready[1], "--udp-port",
                                      ready[2], "--remote-id", kSeedId, "--cap", "0x00", "--stop-on-error",
                                      "--time-limit", "30"},
                                     dir.file("fetch.txt"));
    // With --stop-on-error the fetcher has to give up at the first pipe error; exit code 2 tells
    // that apart from a finished download.
    EXPECT_EQ(2, fetcher.wait(std::chrono::seconds(60))) << fetcher.output() << seeder.output();
    // The newline closes the number, so a longer code that merely begins with the same digits does
    // not match.
    EXPECT_NE(std::string::npos, fetcher.output().find(std::string("error ") + c.code + "\n")) << fetcher.output();
  }
}

TEST(P2pEndToEnd, PunchHoleThroughTheSnStandIn) {
  kxtest::TempDir dir;
  const Source src = make_source(dir, (1u << 20) + 99);
  kxtest::StandIn sn;
  std::string error;
  // Started before both nodes because each gets its lookup port on the command line.
  ASSERT_TRUE(sn.start("sn_server.py", {"--time-limit", "90"}, &error)) << error;
  const std::string lookup = std::to_string(sn.port(0));
  // Both behind NATs of their own.
  enginetest::ChildProcess seeder({kNode, "--seed", "--peer-id", kSeedId, "--file", src.path, "--gcid", kGcid,
                                   "--local-ip", "192.168.1.20", "--sn-port", lookup, "--time-limit", "90"},
                                  dir.file("seed.txt"));
  const std::vector<std::string> ready = seeder.wait_for("ready (\\d+) (\\d+)");
  ASSERT_EQ(3u, ready.size()) << seeder.output();
  // The fetcher may start only once the seeder has registered; otherwise it could ask for a peer
  // the server does not know yet.
  ASSERT_FALSE(seeder.wait_for("registered").empty()) << seeder.output();
  enginetest::ChildProcess fetcher({kNode, "--fetch", "--peer-id", kFetchId, "--gcid", kGcid, "--size",
                                    std::to_string(src.bytes.size()), "--out", dir.file("out.bin"), "--local-ip",
                                    "192.168.1.30", "--sn-port", lookup, "--seeder", "127.0.0.1", "--tcp-port",
                                    ready[1], "--udp-port", ready[2], "--remote-id", kSeedId, "--cap", "0x41",
                                    "--time-limit", "60"},
                                   dir.file("fetch.txt"));
  EXPECT_EQ(0, fetcher.wait(std::chrono::seconds(90))) << fetcher.output() << seeder.output();
  EXPECT_NE(std::string::npos, fetcher.output().find("sha256 " + sha256_of(dir, src.path))) << fetcher.output();
  // A matching digest alone does not tell how the two met. This line in the seeder's log shows
  // that the connection came in by the expected type.
  EXPECT_NE(std::string::npos, seeder.output().find("accepted type 6")) << seeder.output();
}

TEST(P2pEndToEnd, ThroughTheHttpTunnel) {
  kxtest::TempDir dir;
  const Source src = make_source(dir, (1u << 20) + 3);
  enginetest::ChildProcess seeder({kNode, "--seed", "--peer-id", kSeedId, "--file", src.path, "--gcid", kGcid,
                                   "--local-ip", "203.0.113.9", "--time-limit", "90"},
                                  dir.file("seed.txt"));
  const std::vector<std::string> ready = seeder.wait_for("ready (\\d+) (\\d+)");
  ASSERT_EQ(3u, ready.size()) << seeder.output();
  // Comes second in the chain: it relays to the seeder's TCP port, so the seeder must be ready
  // first, and the fetcher needs the tunnel's own port.
  kxtest::StandIn tunnel;
  std::string error;
  ASSERT_TRUE(tunnel.start("tunnel_peer.py", {"--relay", ready[1], "--log", dir.file("tunnel.txt"), "--time-limit",
                                              "90"},
                           &error))
      << error;
  // The TCP port given here is the tunnel's and not the seeder's. State 2 is the value the pipe
  // tests find once the switch to the tunnel has been made, so it applies from the first
  // connection.
  enginetest::ChildProcess fetcher({kNode, "--fetch", "--peer-id", kFetchId, "--gcid", kGcid, "--size",
                                    std::to_string(src.bytes.size()), "--out", dir.file("out.bin"), "--local-ip",
                                    "192.168.1.30", "--encap-state", "2", "--seeder", "127.0.0.1", "--tcp-port",
                                    std::to_string(tunnel.port()), "--udp-port", ready[2], "--remote-id", kSeedId,
                                    "--cap", "0x00", "--time-limit", "60"},
                                   dir.file("fetch.txt"));
  EXPECT_EQ(0, fetcher.wait(std::chrono::seconds(90))) << fetcher.output() << seeder.output();
  EXPECT_NE(std::string::npos, fetcher.output().find("sha256 " + sha256_of(dir, src.path))) << fetcher.output();
  // Proof that the bytes took the tunnel; the digest check would also pass over a direct
  // connection.
  EXPECT_NE(std::string::npos, kxtest::read_file(dir.file("tunnel.txt")).find("POST ")) << "no tunnel requests";
  EXPECT_LE(most_outstanding(seeder.output()), 12);
}

TEST(P2pEndToEnd, SeederDialsInAndServesThroughThePassivePipe) {
  kxtest::TempDir dir;
  const Source src = make_source(dir, (1u << 20) + 5);
  // The roles are turned round: the fetcher listens, is told of no seeder at all, and must take up
  // the connection that arrives.
  enginetest::ChildProcess fetcher({kNode, "--fetch", "--peer-id", kFetchId, "--gcid", kGcid, "--size",
                                    std::to_string(src.bytes.size()), "--out", dir.file("out.bin"), "--local-ip",
                                    "203.0.113.5", "--listen", "--time-limit", "60"},
                                   dir.file("fetch.txt"));
  const std::vector<std::string> ready = fetcher.wait_for("ready (\\d+) (\\d+)");
  ASSERT_EQ(3u, ready.size()) << fetcher.output();
  // The seeder dials the ports the fetcher printed and names the fetcher as the remote id, so the
  // id check now runs on the serving side.
  enginetest::ChildProcess seeder({kNode, "--seed", "--peer-id", kSeedId, "--file", src.path, "--gcid", kGcid,
                                   "--local-ip", "203.0.113.9", "--time-limit", "90", "--dial", "127.0.0.1",
                                   "--tcp-port", ready[1], "--udp-port", ready[2], "--remote-id", kFetchId, "--cap",
                                   "0x00"},
                                  dir.file("seed.txt"));
  EXPECT_EQ(0, fetcher.wait(std::chrono::seconds(90))) << fetcher.output() << seeder.output();
  EXPECT_NE(std::string::npos, fetcher.output().find("sha256 " + sha256_of(dir, src.path))) << fetcher.output();
  // Only the side that sent HANDSHAKE gets this answer, so the line confirms that the seeder
  // opened the connection.
  EXPECT_NE(std::string::npos, seeder.output().find("recv HANDSHAKE_RESP")) << seeder.output();
  EXPECT_LE(most_outstanding(seeder.output()), 12);
}

}  // namespace
