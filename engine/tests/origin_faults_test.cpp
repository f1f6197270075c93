// Whole downloads from origins that misbehave, run by the driver program in
// its own process under a time bound: a server that ignores ranges at a
// limited rate, a file that changes under the same size, a server that goes
// silent after its header.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/tests/driver_helpers.h"
#include "testing/support/command.h"
#include "testing/support/servers.h"
#include "testing/support/temp_dir.h"

namespace {

using enginetest::random_bytes;
using enginetest::self_dir;
using enginetest::sha256;

// The driver on one URL, ended by `timeout` after `seconds` (exit status 124).
std::string drive(const std::string& dir, const std::string& url, int seconds, int* status,
                  const std::string& extra = "") {
  return kxtest::run_command("timeout " + std::to_string(seconds) + " " + self_dir() + "ev_driver --dir '" + dir +
                                 "' --name got.bin --url '" + url + "' " + extra + " 2>&1",
                             status);
}

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// The body bytes nginx sent, from its log ("<conn> <n> <status> <bytes> <request>").
uint64_t bytes_served(const std::vector<std::string>& lines) {
  uint64_t total = 0;
  for (const std::string& line : lines) {
    std::istringstream fields(line);
    uint64_t conn = 0, n = 0, code = 0, sent = 0;
    fields >> conn >> n >> code >> sent;
    total += sent;
  }
  return total;
}

// A server that answers every range with the whole file, slowly: one pipe
// reads it from the start, and the file is not fetched over and over.
TEST(OriginFaults, ServerThatIgnoresRangesIsReadOnce) {
  constexpr size_t kSize = 8u << 20;
  kxtest::TempDir root, out;
  ASSERT_TRUE(kxtest::write_file(root.file("f.bin"), random_bytes(kSize, 3)));
  kxtest::Nginx nginx;
  std::string error;
  ASSERT_TRUE(nginx.start(
      kxtest::NginxOptions{root.path(), "location /f.bin { max_ranges 0; limit_rate 1m; }\n", "", 1000}, &error))
      << error;
  int status = -1;
  const std::string printed =
      drive(out.path(), "http://127.0.0.1:" + std::to_string(nginx.port()) + "/f.bin", 60, &status);
  ASSERT_EQ(0, exit_code(status)) << printed << nginx.access_log();
  EXPECT_EQ(sha256(root.file("f.bin")), sha256(out.file("got.bin")));
  const uint64_t served = bytes_served(nginx.access_log_lines());
  EXPECT_LE(served, kSize * 6 / 5) << nginx.access_log();
}

}  // namespace

// The Python origin of testing/servers/ and its request log.
struct ScriptedOrigin {
  kxtest::TempDir dir;
  kxtest::StandIn standin;
  bool start(std::string* error) { return standin.start("http_origin.py", {"--log", dir.file("requests.log")}, error); }
  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(standin.port()) + path; }
  size_t requests() {
    const std::string log = kxtest::read_file(dir.file("requests.log"));
    return size_t(std::count(log.begin(), log.end(), '\n'));
  }
};

// A server that sends its header and then nothing: each connection ends at
// the read's time limit, and the task fails once the origin's retries are
// spent (two here), as with a server that closes early. Connections that
// bring no data do not clear the count.
TEST(OriginFaults, ServerSilentAfterItsHeaderFailsTheTask) {
  ScriptedOrigin origin;
  std::string error;
  ASSERT_TRUE(origin.start(&error)) << error;
  kxtest::TempDir out;
  int status = -1;
  const std::string printed = drive(out.path(), origin.url("/silent-body?size=8388608"), 100, &status,
                                    "--set connect_manager.max_orgin_res_retry_times=2");
  EXPECT_EQ(1, exit_code(status)) << printed;
  EXPECT_LE(origin.requests(), 4u) << printed;
}

// The stand-in's file body of a version: ((i * 7) + (version - 1) * 101) & 0xFF.
std::string versioned_body(size_t size, int version) {
  std::string s(size, 0);
  for (size_t i = 0; i < size; ++i) s[i] = char((i * 7 + size_t(version - 1) * 101) & 0xFF);
  return s;
}

// From its third request on, the origin has another file under the same
// name and size (new ETag and Last-Modified). The task starts over on the
// new file and ends with it whole, never with a mixture of the two.
TEST(OriginFaults, FileChangedUnderTheSameSizeEndsWhole) {
  constexpr size_t kSize = 8u << 20;
  ScriptedOrigin origin;
  std::string error;
  ASSERT_TRUE(origin.start(&error)) << error;
  kxtest::TempDir out;
  int status = -1;
  const std::string printed =
      drive(out.path(), origin.url("/versioned?size=" + std::to_string(kSize) + "&from=3&rate=1048576"), 60, &status);
  ASSERT_EQ(0, exit_code(status)) << printed;
  const std::string got = kxtest::read_file(out.file("got.bin"));
  ASSERT_EQ(kSize, got.size());
  EXPECT_TRUE(got == versioned_body(kSize, 2))
      << "not the new file whole; the old one whole: " << (got == versioned_body(kSize, 1));
}

// A server whose every answer carries an ETag of its own: the task does not
// start over for ever, it fails.
TEST(OriginFaults, ValidatorsThatChangeAtEveryAnswerFailTheTask) {
  ScriptedOrigin origin;
  std::string error;
  ASSERT_TRUE(origin.start(&error)) << error;
  kxtest::TempDir out;
  int status = -1;
  const std::string printed =
      drive(out.path(), origin.url("/versioned?size=8388608&drift=1&rate=1048576"), 60, &status);
  EXPECT_EQ(1, exit_code(status)) << printed;
}

// An origin whose copy has three altered blocks, and the shub's block ids of
// the right file: blocks that passed before the first bad one must be
// checked again once the origin is all that counts, or the task waits at
// 99 % for checks that never come. Repeated: the blocks that passed first
// vary from run to run.
TEST(OriginFaults, OriginWithBadBlocksFinishesEveryTime) {
  constexpr size_t kSize = 32u << 20;
  constexpr size_t kBlock = 262144;
  kxtest::TempDir root, hub_dir;
  const std::string good = random_bytes(kSize, 6);
  std::string served = good;
  for (size_t block : {20, 70, 100}) served[block * kBlock + 1000] = char(served[block * kBlock + 1000] ^ 0x5A);
  ASSERT_TRUE(kxtest::write_file(hub_dir.file("good.bin"), good));
  ASSERT_TRUE(kxtest::write_file(root.file("f.bin"), served));
  kxtest::Nginx nginx;
  std::string error;
  ASSERT_TRUE(nginx.start(kxtest::NginxOptions{root.path(), "location /f.bin { limit_rate 2m; }\n", "", 1000}, &error))
      << error;
  kxtest::StandIn hub;
  ASSERT_TRUE(
      kxtest::write_file(hub_dir.file("script.json"), "{\"shub\": {\"file\": \"" + hub_dir.file("good.bin") + "\"}}"));
  ASSERT_TRUE(hub.start("hub.py", {"--script", hub_dir.file("script.json")}, &error)) << error;
  std::string settings;
  const char* names[] = {"shub", "phub", "tracker", "cdn_manager"};
  for (size_t i = 0; i < 4; ++i) {
    settings += std::string(" --set res_query_setting.") + names[i] + "_addr=127.0.0.1 --set res_query_setting." +
                names[i] + "_port=" + std::to_string(hub.port(i));
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/f.bin";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    kxtest::TempDir out;
    int status = -1;
    const std::string printed = drive(out.path(), url, 40, &status, settings);
    ASSERT_EQ(0, exit_code(status)) << printed;
    // Only the origin counts once it delivered bad data: its bytes are the file.
    EXPECT_EQ(sha256(root.file("f.bin")), sha256(out.file("got.bin")));
  }
}
