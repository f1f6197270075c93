// Whole downloads in a separate process (the driver program) from nginx on
// loopback: the bytes, the content ids against the reference script, a run
// killed half-way and continued, an end without the engine's orderly stop,
// and an origin that ignores ranges.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>

#include "engine/tests/data_fixture.h"
#include "testing/support/command.h"
#include "testing/support/servers.h"
#include "testing/support/temp_dir.h"

namespace {

// The driver is looked for beside the running test binary: the link target up to and including its
// last slash, then the name. readlink writes no terminator, so the length comes from n. If it
// fails the path is empty, rfind gives npos, npos + 1 wraps to 0, and the result is the bare name.
std::string driver_path() {
  char self[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string path(self, n > 0 ? size_t(n) : 0);
  return path.substr(0, path.rfind('/') + 1) + "ev_driver";
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// sha256sum prints 64 hex digits and then the path; the cut drops the path, so copies in two
// directories compare equal.
std::string sha256(const std::string& path) {
  const std::string out = kxtest::run_command("sha256sum '" + path + "'");
  return out.substr(0, 64);
}

class Driver : public ::testing::Test {
 protected:
  // The size is also the seed, so a given size yields the same bytes on every run. Only whole
  // 8-byte words are filled: for (8 << 20) + 5 the last five bytes stay zero.
  void make_file(size_t size) {
    std::mt19937_64 gen(size);
    std::string bytes(size, 0);
    for (size_t i = 0; i + 8 <= size; i += 8) {
      const uint64_t v = gen();
      std::memcpy(&bytes[i], &v, 8);
    }
    ASSERT_TRUE(kxtest::write_file(web_.file("big.bin"), bytes));
  }
  void serve(const std::string& locations) {
    std::string error;
    ASSERT_TRUE(nginx_.start(kxtest::NginxOptions{web_.path(), locations, "", 1000}, &error)) << error;
  }
  std::string url() { return "http://127.0.0.1:" + std::to_string(nginx_.port()) + "/big.bin"; }
  // stderr is joined to the output so that a failed assertion can show it. The port in url() comes
  // from nginx_, so serve() has to come first.
  std::string run(const std::string& extra, int* status, const std::string& prefix = "") {
    return kxtest::run_command(prefix + driver_path() + " --dir '" + out_.path() + "' --name big.bin --url '" +
                                   url() + "' " + extra + " 2>&1",
                               status);
  }

  // Source and result have the same file name, hence two directories. Members are destroyed in
  // reverse order, so nginx_ goes before the directory it serves.
  kxtest::TempDir web_;
  kxtest::TempDir out_;
  kxtest::Nginx nginx_;
};

TEST_F(Driver, WholeFileMatchesWithItsContentIds) {
  make_file(64u << 20);
  serve("");
  int status = -1;
  const std::string out = run("", &status);
  ASSERT_EQ(0, status) << out;
  EXPECT_EQ(sha256(web_.file("big.bin")), sha256(out_.file("big.bin")));
  std::istringstream ref(kxtest::run_command("/usr/bin/python3 " +
                                             enginetest::source_file("testing/tools/cid_ref.py") + " " +
                                             web_.file("big.bin")));
  std::string cid, gcid;
  ref >> cid >> gcid;
  // An empty cid, as after a failed script, would reduce the search below to the bare label.
  ASSERT_EQ(40u, cid.size());
  EXPECT_NE(std::string::npos, out.find("cid " + cid)) << out;
  EXPECT_NE(std::string::npos, out.find("gcid " + gcid)) << out;
}

TEST_F(Driver, KilledHalfWayThenContinued) {
  const size_t size = 16u << 20;
  make_file(size);
  // At 1 MiB per second for each request, 16 MiB lasts long enough to be interrupted.
  serve("location /big.bin { limit_rate 1m; }\n");
  // Killed once its record and data file are on disk (a fixed delay lost the
  // race on a loaded machine, before the data file existed); bounded wait.
  const std::string cfg = out_.file("big.bin.vd.cfg"), vd = out_.file("big.bin.vd");
  // Polls every 0.05 s, at most 1200 times (about a minute), until both files are non-empty.
  // SIGKILL leaves the driver no chance to tidy up, and the final wait makes its end the shell's
  // exit status: 128 + 9 = 137 when killed, 0 if it had already finished well, which the check
  // below rejects.
  const std::string command = driver_path() + " --dir '" + out_.path() + "' --name big.bin --url '" + url() +
                              "' >/dev/null 2>&1 & p=$!; i=0; while [ $i -lt 1200 ]; do "
                              "if [ -s '" + cfg + "' ] && [ -s '" + vd + "' ]; then break; fi; "
                              "sleep 0.05; i=$((i+1)); done; kill -9 $p; wait $p";
  int status = -1;
  kxtest::run_command(command, &status);
  EXPECT_NE(0, status);
  EXPECT_FALSE(kxtest::read_file(out_.file("big.bin.vd.cfg")).empty());
  EXPECT_FALSE(kxtest::read_file(out_.file("big.bin.vd")).empty());
  const size_t first_lines = nginx_.access_log_lines().size();
  const std::string out = run("--continue", &status);
  ASSERT_EQ(0, status) << out;
  EXPECT_EQ(sha256(web_.file("big.bin")), sha256(out_.file("big.bin")));
  // What the continued run fetched: the log's body-size field.
  const auto lines = nginx_.access_log_lines();
  uint64_t fetched = 0;
  for (size_t i = first_lines; i < lines.size(); ++i) {
    // Skips past the quote that ends the request field: from '... HTTP/1.1" 206 1048576' it reads
    // code 206 and 1048576 bytes.
    std::istringstream fields(lines[i].substr(lines[i].find("\" ") + 2));
    uint64_t code = 0, bytes = 0;
    fields >> code >> bytes;
    fetched += bytes;
  }
  // The bound is 12 MiB of the 16; a run that started over would fetch at least all 16.
  EXPECT_LT(fetched, size * 3 / 4) << "the continued run fetched " << fetched;
}

TEST_F(Driver, ExitAtEndLeavesTheFinishedFileOnly) {
  make_file((8u << 20) + 5);
  serve("");
  int status = -1;
  const std::string out = run("--exit-at-end", &status);
  ASSERT_EQ(0, status) << out;
  EXPECT_NE(std::string::npos, out.find("state=3")) << out;
  EXPECT_EQ(sha256(web_.file("big.bin")), sha256(out_.file("big.bin")));
  EXPECT_FALSE(exists(out_.file("big.bin.vd")));
  EXPECT_FALSE(exists(out_.file("big.bin.vd.cfg")));
}

TEST_F(Driver, OriginWithoutRanges) {
  make_file((4u << 20) + 333);
  // With max_ranges 0 nginx ignores a Range header and sends the whole body, so the download must
  // come out right without partial answers.
  serve("location /big.bin { max_ranges 0; }\n");
  int status = -1;
  const std::string out = run("", &status);
  ASSERT_EQ(0, status) << out;
  EXPECT_EQ(sha256(web_.file("big.bin")), sha256(out_.file("big.bin")));
}

}  // namespace
