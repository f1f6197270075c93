// Downloads that take their sources from the stand-in hub, run by the driver
// program in its own process: mirrors named by the shub, one of them serving
// altered blocks, and a LAN-URL task inside a private network namespace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/tests/data_fixture.h"
#include "engine/tests/driver_helpers.h"
#include "engine/tests/res_query_hub.h"
#include "testing/support/command.h"
#include "testing/support/free_port.h"
#include "testing/support/servers.h"
#include "testing/support/temp_dir.h"

namespace {

using enginetest::random_bytes;
using enginetest::self_dir;
using enginetest::sha256;

// The stand-in hub with a script, and the driver's settings that point at it.
struct Hub {
  kxtest::TempDir dir;
  kxtest::StandIn standin;
  bool start(const std::string& script, std::string* error) {
    if (!kxtest::write_file(dir.file("script.json"), script)) return false;
    return standin.start("hub.py", {"--script", dir.file("script.json"), "--log", dir.file("hub.log")}, error);
  }
  std::string settings() const {
    std::string out;
    const char* names[] = {"shub", "phub", "tracker", "cdn_manager"};
    for (size_t i = 0; i < 4; ++i) {
      out += std::string(" --set res_query_setting.") + names[i] + "_addr=127.0.0.1 --set res_query_setting." +
             names[i] + "_port=" + std::to_string(standin.port(i));
    }
    return out;
  }
  std::vector<hubtest::Fields> requests(const std::string& hub) {
    std::vector<hubtest::Fields> out;
    for (hubtest::Fields& f : hubtest::log_blocks(kxtest::read_file(dir.file("hub.log")))) {
      if (f["hub"] == hub) out.push_back(f);
    }
    return out;
  }
};

// Answers of a given status in an access log ("<conn> <n> <status> <bytes> <request>").
size_t answers_with(const std::vector<std::string>& lines, int status, uint64_t* bytes = nullptr) {
  size_t count = 0;
  for (const std::string& line : lines) {
    std::istringstream fields(line);
    uint64_t conn = 0, n = 0, code = 0, sent = 0;
    fields >> conn >> n >> code >> sent;
    if (int(code) != status) continue;
    ++count;
    if (bytes) *bytes += sent;
  }
  return count;
}

// A task new by cid and size takes its two mirrors from the shub; every
// block of one of them is altered. Its bad blocks are fetched again from the
// good one, it is given up after its fifth, and the file ends whole.
TEST(HubSources, MirrorsFromTheShubAndOneServesAlteredBlocks) {
  constexpr size_t kSize = 12u << 20;
  constexpr size_t kBlock = 262144;
  kxtest::TempDir good_root, bad_root, out;
  const std::string bytes = random_bytes(kSize, 41);
  std::string altered = bytes;
  for (size_t at = 0; at < kSize; at += kBlock) altered[at + 1000] = char(altered[at + 1000] ^ 0x5A);
  ASSERT_TRUE(kxtest::write_file(good_root.file("m.bin"), bytes));
  ASSERT_TRUE(kxtest::write_file(bad_root.file("m.bin"), altered));
  kxtest::Nginx good, bad;
  std::string error;
  // The altered copy comes fast, the good one slowly: the bad mirror gets work.
  ASSERT_TRUE(good.start(kxtest::NginxOptions{good_root.path(), "location /m.bin { limit_rate 2m; }\n", "", 1000},
                         &error))
      << error;
  ASSERT_TRUE(bad.start(kxtest::NginxOptions{bad_root.path(), "", "", 1000}, &error)) << error;
  const std::string good_url = "http://127.0.0.1:" + std::to_string(good.port()) + "/m.bin";
  const std::string bad_url = "http://127.0.0.1:" + std::to_string(bad.port()) + "/m.bin";
  Hub hub;
  ASSERT_TRUE(hub.start("{\"shub\": {\"file\": \"" + good_root.file("m.bin") + "\", \"servers\": [{\"url\": \"" +
                            bad_url + "\"}, {\"url\": \"" + good_url + "\"}]}}",
                        &error))
      << error;
  std::istringstream ref(kxtest::run_command("/usr/bin/python3 " +
                                             enginetest::source_file("testing/tools/cid_ref.py") + " " +
                                             good_root.file("m.bin")));
  std::string cid;
  ref >> cid;
  ASSERT_EQ(40u, cid.size());
  int status = -1;
  const std::string printed =
      kxtest::run_command(self_dir() + "ev_driver --dir '" + out.path() + "' --name m.bin --cid " + cid +
                              " --size " + std::to_string(kSize) + hub.settings() + " 2>&1",
                          &status);
  ASSERT_EQ(0, status) << printed;
  EXPECT_EQ(sha256(good_root.file("m.bin")), sha256(out.file("m.bin")));
  ASSERT_EQ(1u, hub.requests("shub").size());
  EXPECT_EQ("1", hub.requests("shub")[0]["query_type"]);
  EXPECT_EQ(cid, hub.requests("shub")[0]["cid"]);
  // Both mirrors served ranges; the altered one only until it was given up:
  // a mirror kept on would be asked for block after block of the file.
  uint64_t good_bytes = 0;
  const size_t good_ranges = answers_with(good.access_log_lines(), 206, &good_bytes);
  const std::vector<std::string> bad_lines = bad.access_log_lines();
  const size_t bad_answers = answers_with(bad_lines, 206) + answers_with(bad_lines, 200);
  EXPECT_GT(good_ranges, 0u);
  EXPECT_GT(bad_answers, 0u) << bad.access_log();
  EXPECT_LT(bad_lines.size(), kSize / kBlock / 2) << bad.access_log();
  EXPECT_GE(good_bytes, kSize / 2);
}

// A task by cid whose only source is an FTP mirror the shub names.
TEST(HubSources, FtpMirrorFromTheShub) {
  constexpr size_t kSize = (2u << 20) + 99;
  kxtest::TempDir root, logs, out;
  ASSERT_TRUE(kxtest::write_file(root.file("m.bin"), random_bytes(kSize, 43)));
  kxtest::StandIn ftp;
  std::string error;
  ASSERT_TRUE(
      ftp.start("ftp_pyftpd.py", {"--root", root.path(), "--log", logs.file("ftp.log"), "--time-limit", "120"}, &error))
      << error;
  const std::string mirror = "ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/m.bin";
  Hub hub;
  ASSERT_TRUE(hub.start(
      "{\"shub\": {\"file\": \"" + root.file("m.bin") + "\", \"servers\": [{\"url\": \"" + mirror + "\"}]}}", &error))
      << error;
  std::istringstream ref(kxtest::run_command("/usr/bin/python3 " + enginetest::source_file("testing/tools/cid_ref.py") +
                                             " " + root.file("m.bin")));
  std::string cid;
  ref >> cid;
  ASSERT_EQ(40u, cid.size());
  int status = -1;
  const std::string printed = kxtest::run_command("timeout -s KILL 60 " + self_dir() + "ev_driver --dir '" +
                                                      out.path() + "' --name m.bin --cid " + cid + " --size " +
                                                      std::to_string(kSize) + hub.settings() + " 2>&1",
                                                  &status);
  ASSERT_EQ(0, status) << printed;
  EXPECT_EQ(sha256(root.file("m.bin")), sha256(out.file("m.bin")));
  EXPECT_NE(std::string::npos, kxtest::read_file(logs.file("ftp.log")).find("RETR m.bin"));
}

// A task whose origin is on a private address (a LAN URL) never asks for
// peers. Its host gets a 10.x address on the loopback of a network namespace
// of its own, where nginx, the stand-in hub and the driver run: the test
// runs itself again inside one.
TEST(HubSources, LanUrlTaskAsksNoPeerHub) {
  constexpr char kInside[] = "KX_TEST_INSIDE_PRIVATE_NET";
  constexpr char kAddress[] = "10.77.0.1";
  if (!std::getenv(kInside)) {
    int status = -1;
    kxtest::run_command("unshare -n true 2>/dev/null", &status);
    if (status != 0) GTEST_SKIP() << "no network namespaces here";
    const std::string printed = kxtest::run_command(
        std::string("unshare -n sh -c 'ip link set lo up && ip addr add ") + kAddress + "/8 dev lo && " + kInside +
            "=1 exec " + self_dir() + "engine_tests --gtest_filter=HubSources.LanUrlTaskAsksNoPeerHub' 2>&1",
        &status);
    EXPECT_EQ(0, status) << printed;
    EXPECT_NE(std::string::npos, printed.find("[  PASSED  ] 1 test")) << printed;
    return;
  }
  constexpr size_t kSize = 12u << 20;  // above the size that ends origin-only mode
  kxtest::TempDir root, out;
  ASSERT_TRUE(kxtest::write_file(root.file("lan.bin"), random_bytes(kSize, 77)));
  const int lan_port = kxtest::free_tcp_port();
  kxtest::Nginx nginx;
  std::string error;
  ASSERT_TRUE(nginx.start(kxtest::NginxOptions{root.path(), "",
                                               "listen " + std::string(kAddress) + ":" + std::to_string(lan_port) +
                                                   ";\n",
                                               1000},
                          &error))
      << error;
  Hub hub;
  const std::string mirror = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/lan.bin";
  ASSERT_TRUE(hub.start("{\"shub\": {\"file\": \"" + root.file("lan.bin") + "\", \"servers\": [{\"url\": \"" +
                            mirror + "\"}]}}",
                        &error))
      << error;
  const std::string url = "http://" + std::string(kAddress) + ":" + std::to_string(lan_port) + "/lan.bin";
  int status = -1;
  const std::string printed = kxtest::run_command(self_dir() + "ev_driver --dir '" + out.path() +
                                                      "' --name lan.bin --url " + url + hub.settings() + " 2>&1",
                                                  &status);
  ASSERT_EQ(0, status) << printed;
  EXPECT_EQ(sha256(root.file("lan.bin")), sha256(out.file("lan.bin")));
  ASSERT_FALSE(hub.requests("shub").empty());
  EXPECT_EQ(url, hub.requests("shub")[0]["url_or_gcid"]);
  EXPECT_TRUE(hub.requests("phub").empty());
  EXPECT_TRUE(hub.requests("tracker").empty());
  EXPECT_TRUE(hub.requests("cdn").empty());
  // The mirror the shub named is not used by a LAN task.
  const std::vector<std::string> lines = nginx.access_log_lines();
  ASSERT_FALSE(lines.empty());
  for (const std::string& l : lines) EXPECT_EQ(std::string::npos, l.find(mirror)) << l;
}

}  // namespace
