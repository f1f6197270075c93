// A real engine task (the driver program) that finds a seeding peer
// (peer_node in seed mode, another process) through the stand-in hub's
// phub and tracker answers and downloads from it beside its origin; and the
// same with the peer gone half-way.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/tests/child_process.h"
#include "engine/tests/data_fixture.h"
#include "engine/tests/driver_helpers.h"
#include "engine/tests/res_query_hub.h"
#include "testing/support/command.h"
#include "testing/support/servers.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace peer_task_e2e_test {

using enginetest::random_bytes;
using enginetest::self_dir;
using enginetest::sha256;

const std::string kNode = KX_PEER_NODE;
constexpr char kSeedId[] = "SEEDER0000000001";
// Above the size that takes a task by URL out of origin-only mode.
constexpr size_t kSize = (12u << 20) + 4321;

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

uint64_t number_after(const std::string& text, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(key + "(\\d+)"))) return 0;
  return std::stoull(m[1].str());
}

int most_outstanding(const std::string& log) {
  int most = -1;
  const std::regex re("outstanding (\\d+)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it) {
    most = std::max(most, std::stoi((*it)[1]));
  }
  return most;
}

struct Way {
  const char* name;
  const char* local_ip;  // the engine's pinned address class
  int cap;               // the seeder's capability bits in the hub answers
};

// The origin (nginx), the hub whose shub knows the file and whose phub and
// tracker name the seeder, and the seeder. Until the test opens it the
// origin crawls (every request capped at 64 KiB/s, the whole file at least
// half a minute away), so the peer gets its share however slowly a loaded
// machine starts it; requests made after the opening are not capped (those
// under way keep their cap until their range ends).
class Sources {
 public:
  void start_sources() {
    ASSERT_TRUE(kxtest::write_file(root.file("f.bin"), random_bytes(kSize, 23)));
    std::string error;
    const std::string location = "location /f.bin { set $rate 64k; if (-f " + dir.file("open") +
                                 ") { set $rate 0; } limit_rate $rate; }\n";
    ASSERT_TRUE(origin.start(kxtest::NginxOptions{root.path(), location, "", 1000}, &error)) << error;
    std::istringstream ref(kxtest::run_command(
        "/usr/bin/python3 " + enginetest::source_file("testing/tools/cid_ref.py") + " " + root.file("f.bin")));
    ref >> cid >> gcid;
    ASSERT_EQ(40u, gcid.size());
  }

  // Requests from here on are not capped.
  void open_origin() { ASSERT_TRUE(kxtest::write_file(dir.file("open"), "")); }

  // Once the seeder has seen `n` requests (n > 12, the most the engine keeps
  // outstanding), the engine has taken blocks from it.
  bool seeder_saw(size_t n) {
    return kxtest::wait_until([&] { return count_of(seeder->output(), "recv REQUEST ") >= n; },
                              std::chrono::seconds(90), std::chrono::milliseconds(20));
  }

  // The seeder, listening, or dialling an engine with `dial` arguments.
  void start_seeder(const std::vector<std::string>& dial = {}) {
    std::vector<std::string> argv = {kNode,  "--seed", "--peer-id", kSeedId,       "--file",       root.file("f.bin"),
                                     "--gcid", gcid,     "--local-ip", "203.0.113.9", "--time-limit", "120"};
    argv.insert(argv.end(), dial.begin(), dial.end());
    seeder = std::make_unique<enginetest::ChildProcess>(argv, dir.file("seed.txt"));
    const std::vector<std::string> ready = seeder->wait_for("ready (\\d+) (\\d+)");
    ASSERT_EQ(3u, ready.size()) << seeder->output();
    seed_tcp = ready[1];
    seed_udp = ready[2];
  }

  // The phub and tracker name the seeder unless `cap` is negative.
  void start_hub(int cap) {
    std::string peer;
    if (cap >= 0) {
      peer = "{\"peerid\": \"" + std::string(kSeedId) + "\", \"ip\": \"127.0.0.1\", \"tcp\": " + seed_tcp +
             ", \"udp\": " + seed_udp + ", \"cap\": " + std::to_string(cap) + "}";
    }
    const std::string file = "\"file\": \"" + root.file("f.bin") + "\"";
    const std::string script = "{\"shub\": {" + file + "}, \"phub\": {" + file + ", \"peers\": [" + peer +
                               "]}, \"tracker\": {\"peers\": [" + peer + "]}}";
    ASSERT_TRUE(kxtest::write_file(dir.file("script.json"), script));
    std::string error;
    ASSERT_TRUE(hub.start("hub.py", {"--script", dir.file("script.json"), "--log", dir.file("hub.log")}, &error))
        << error;
  }

  std::unique_ptr<enginetest::ChildProcess> start_driver(const Way& w, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {self_dir() + "ev_driver", "--dir", out.path(), "--name", "f.bin", "--url",
                                     "http://127.0.0.1:" + std::to_string(origin.port()) + "/f.bin"};
    const char* names[] = {"shub", "phub", "tracker", "cdn_manager"};
    for (size_t i = 0; i < 4; ++i) {
      argv.insert(argv.end(), {"--set", std::string("res_query_setting.") + names[i] + "_addr=127.0.0.1", "--set",
                               std::string("res_query_setting.") + names[i] + "_port=" +
                                   std::to_string(hub.port(i))});
    }
    argv.insert(argv.end(), {"--set", std::string("system.local_ip=") + w.local_ip});
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<enginetest::ChildProcess>(argv, dir.file("driver.txt"));
  }

  std::vector<hubtest::Fields> requests(const std::string& hub) {
    std::vector<hubtest::Fields> out;
    for (hubtest::Fields& f : hubtest::log_blocks(kxtest::read_file(dir.file("hub.log")))) {
      if (f["hub"] == hub) out.push_back(f);
    }
    return out;
  }

  kxtest::TempDir dir, root, out;
  kxtest::Nginx origin;
  kxtest::StandIn hub;
  std::unique_ptr<enginetest::ChildProcess> seeder;
  std::string cid, gcid, seed_tcp, seed_udp;
};

// Both sources serve: the file ends equal to the source, with bytes from the
// origin and from the peer, by TCP and by the UDP transport, and the seeder
// never sees more than 12 requests outstanding.
TEST(PeerTask, UrlTaskDownloadsFromItsOriginAndAPeerTheHubsName) {
  const Way ways[] = {
      {"tcp: this engine behind NAT, the seeder public", "192.168.1.30", 0x00},
      {"udp transport: both public, the seeder speaks it", "203.0.113.5", 0x40},
  };
  for (const Way& w : ways) {
    SCOPED_TRACE(w.name);
    Sources s;
    ASSERT_NO_FATAL_FAILURE(s.start_sources());
    ASSERT_NO_FATAL_FAILURE(s.start_seeder());
    ASSERT_NO_FATAL_FAILURE(s.start_hub(w.cap));
    std::unique_ptr<enginetest::ChildProcess> driver = s.start_driver(w);
    ASSERT_TRUE(s.seeder_saw(16)) << driver->output() << s.seeder->output();
    ASSERT_NO_FATAL_FAILURE(s.open_origin());
    ASSERT_EQ(0, driver->wait(std::chrono::seconds(120))) << driver->output() << s.seeder->output();
    const std::string printed = driver->output();
    EXPECT_EQ(sha256(s.root.file("f.bin")), sha256(s.out.file("f.bin")));
    EXPECT_GT(number_after(printed, "bytes server="), 0u) << printed;
    EXPECT_GT(number_after(printed, "peer="), 0u) << printed;
    EXPECT_NE(std::string::npos, printed.find("gcid " + s.gcid)) << printed;
    EXPECT_FALSE(s.requests("phub").empty());
    EXPECT_FALSE(s.requests("tracker").empty());
    const std::string seeded = s.seeder->output();
    EXPECT_GT(count_of(seeded, "recv REQUEST "), 0u) << seeded;
    EXPECT_GE(most_outstanding(seeded), 1);
    EXPECT_LE(most_outstanding(seeded), 12) << seeded;
  }
}

// The seeder disappears without a word after it has served a part (a MiB):
// the task carries on from its origin and ends whole.
TEST(PeerTask, ThePeerLostPartWayLeavesTheOriginToFinish) {
  Sources s;
  ASSERT_NO_FATAL_FAILURE(s.start_sources());
  ASSERT_NO_FATAL_FAILURE(s.start_seeder());
  ASSERT_NO_FATAL_FAILURE(s.start_hub(0x00));
  std::unique_ptr<enginetest::ChildProcess> driver = s.start_driver(Way{"tcp", "192.168.1.30", 0x00});
  ASSERT_TRUE(s.seeder_saw(64)) << driver->output() << s.seeder->output();
  s.seeder->kill_now();
  ASSERT_NO_FATAL_FAILURE(s.open_origin());
  ASSERT_EQ(0, driver->wait(std::chrono::seconds(120))) << driver->output();
  const std::string printed = driver->output();
  EXPECT_EQ(sha256(s.root.file("f.bin")), sha256(s.out.file("f.bin")));
  EXPECT_GT(number_after(printed, "bytes server="), 0u) << printed;
  const uint64_t from_peer = number_after(printed, "peer=");
  EXPECT_GT(from_peer, 0u) << printed;
  EXPECT_LT(from_peer, uint64_t(kSize)) << printed;
}

// The engine stops while a peer pipe is under way: the task, its pipes and
// the transfer layer go down cleanly (the sanitizers of the driver's build
// report any leak or stray access in its exit status).
TEST(PeerTask, StopWhileAPeerServes) {
  Sources s;
  ASSERT_NO_FATAL_FAILURE(s.start_sources());
  ASSERT_NO_FATAL_FAILURE(s.start_seeder());
  ASSERT_NO_FATAL_FAILURE(s.start_hub(0x00));
  std::unique_ptr<enginetest::ChildProcess> driver = s.start_driver(Way{"tcp", "192.168.1.30", 0x00});
  ASSERT_TRUE(s.seeder_saw(50)) << driver->output() << s.seeder->output();
  driver->terminate();
  EXPECT_EQ(2, driver->wait(std::chrono::seconds(60))) << driver->output();  // ended unfinished, cleanly
  EXPECT_EQ(std::string::npos, driver->output().find("Sanitizer")) << driver->output();
  EXPECT_TRUE(kxtest::wait_until([&] { return s.seeder->output().find("closed") != std::string::npos; }))
      << s.seeder->output();
}

// A seeder that no hub names dials the engine once its task knows the file
// from the shub: the engine's listening port takes the connection and a
// passive pipe fetches from it.
TEST(PeerTask, ASeederDialsTheEngineAndServesThroughItsPassivePipe) {
  Sources s;
  ASSERT_NO_FATAL_FAILURE(s.start_sources());
  ASSERT_NO_FATAL_FAILURE(s.start_hub(-1));
  std::unique_ptr<enginetest::ChildProcess> driver = s.start_driver(Way{"tcp", "203.0.113.5", 0x00}, {"--trace"});
  const std::vector<std::string> ports = driver->wait_for("peer ports (\\d+) (\\d+)");
  ASSERT_EQ(3u, ports.size()) << driver->output();
  ASSERT_FALSE(driver->wait_for("size=" + std::to_string(kSize)).empty()) << driver->output();
  ASSERT_NO_FATAL_FAILURE(s.start_seeder({"--dial", "127.0.0.1", "--tcp-port", ports[1], "--udp-port", ports[2],
                                          "--remote-id", "ENGINE0000000001", "--cap", "0x00"}));
  ASSERT_TRUE(s.seeder_saw(16)) << driver->output() << s.seeder->output();
  ASSERT_NO_FATAL_FAILURE(s.open_origin());
  ASSERT_EQ(0, driver->wait(std::chrono::seconds(120))) << driver->output() << s.seeder->output();
  const std::string printed = driver->output();
  EXPECT_EQ(sha256(s.root.file("f.bin")), sha256(s.out.file("f.bin")));
  EXPECT_GT(number_after(printed, "peer="), 0u) << printed;
  const std::string seeded = s.seeder->output();
  EXPECT_NE(std::string::npos, seeded.find("recv HANDSHAKE_RESP")) << seeded;
  EXPECT_LE(most_outstanding(seeded), 12) << seeded;
}

}  // namespace
