// Whole tasks by URL in the driver program's own process, against real
// origins on loopback: FTP from a real server (directly and by an HTTP
// redirect) and from a scripted one whose SIZE answer is short, and files smaller than one unit from nginx with no
// hub servers at all or with a hub that cannot be reached.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>

#include "engine/tests/driver_helpers.h"
#include "testing/support/command.h"
#include "testing/support/free_port.h"
#include "testing/support/servers.h"
#include "testing/support/temp_dir.h"

namespace {

using enginetest::random_bytes;
using enginetest::self_dir;
using enginetest::sha256;

// The driver on one URL, killed after a bound: its exit status and output.
std::string drive(const std::string& url, const std::string& dir, const std::string& name, const std::string& extra,
                  int* status) {
  return kxtest::run_command("timeout -s KILL 60 " + self_dir() + "ev_driver --dir '" + dir + "' --name " + name +
                                 " --url '" + url + "'" + extra + " 2>&1",
                             status);
}

TEST(OriginKinds, FtpTaskFromARealServer) {
  kxtest::TempDir root, out;
  const std::string bytes = random_bytes((3u << 20) + 777, 7);
  ASSERT_TRUE(kxtest::write_file(root.file("f.bin"), bytes));
  kxtest::StandIn ftp;
  std::string error;
  ASSERT_TRUE(ftp.start("ftp_pyftpd.py", {"--root", root.path(), "--time-limit", "120"}, &error)) << error;
  int status = -1;
  const std::string printed =
      drive("ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/f.bin", out.path(), "f.bin", "", &status);
  ASSERT_EQ(0, status) << printed;
  EXPECT_TRUE(kxtest::read_file(out.file("f.bin")) == bytes);
}

// An HTTP origin that redirects to FTP: the FTP server takes over the task.
TEST(OriginKinds, HttpRedirectToFtp) {
  kxtest::TempDir root, web, out;
  const std::string bytes = random_bytes((1u << 20) + 5, 9);
  ASSERT_TRUE(kxtest::write_file(root.file("f.bin"), bytes));
  kxtest::StandIn ftp;
  std::string error;
  ASSERT_TRUE(ftp.start("ftp_pyftpd.py", {"--root", root.path(), "--time-limit", "120"}, &error)) << error;
  kxtest::Nginx nginx;
  const std::string target = "ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/f.bin";
  ASSERT_TRUE(nginx.start(
      kxtest::NginxOptions{web.path(), "location = /r.bin { return 302 " + target + "; }\n", "", 1000}, &error))
      << error;
  int status = -1;
  const std::string printed =
      drive("http://127.0.0.1:" + std::to_string(nginx.port()) + "/r.bin", out.path(), "f.bin", "", &status);
  ASSERT_EQ(0, status) << printed;
  EXPECT_TRUE(kxtest::read_file(out.file("f.bin")) == bytes);
}

// SIZE says 100,000 bytes fewer than the 150 reply and the data connection
// bring: the task must not end with the short file as its success.
TEST(OriginKinds, FtpSizeAnswerShorterThanTheFile) {
  kxtest::TempDir root, out;
  const std::string bytes = random_bytes((1u << 20) + 4321, 8);
  ASSERT_TRUE(kxtest::write_file(root.file("f.bin"), bytes));
  kxtest::StandIn ftp;
  std::string error;
  ASSERT_TRUE(
      ftp.start("ftp_origin.py", {"--root", root.path(), "--size-short", "100000", "--time-limit", "120"}, &error))
      << error;
  int status = -1;
  const std::string printed =
      drive("ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/f.bin", out.path(), "f.bin", "", &status);
  ASSERT_EQ(0, status) << printed;
  const std::string got = kxtest::read_file(out.file("f.bin"));
  EXPECT_EQ(bytes.size(), got.size());
  EXPECT_TRUE(got == bytes);
}

// Below one unit a size is taken only once the hub has had its say; with no
// hub configured, or one that refuses connections, that say is "nothing".
TEST(OriginKinds, FilesSmallerThanAUnitFinishWithoutHubs) {
  kxtest::TempDir web;
  const std::string sizes[] = {"100", "16383"};
  for (const std::string& size : sizes) {
    ASSERT_TRUE(kxtest::write_file(web.file(size + ".bin"), random_bytes(std::stoul(size), std::stoul(size))));
  }
  kxtest::Nginx nginx;
  std::string error;
  ASSERT_TRUE(nginx.start(kxtest::NginxOptions{web.path(), "", "", 1000}, &error)) << error;
  const kxtest::ClosedTcpPort refusing;
  ASSERT_GT(refusing.port(), 0);
  const std::string closed = std::to_string(refusing.port());
  const std::string unreachable =
      " --set res_query_setting.shub_addr=127.0.0.1 --set res_query_setting.shub_port=" + closed +
      " --set res_query_setting.cmd_retry_times=0";
  for (const std::string& size : sizes) {
    for (const std::string& hubs : {std::string(), unreachable}) {
      SCOPED_TRACE(size + (hubs.empty() ? " without hubs" : " with an unreachable hub"));
      kxtest::TempDir out;
      int status = -1;
      const std::string printed = drive("http://127.0.0.1:" + std::to_string(nginx.port()) + "/" + size + ".bin",
                                        out.path(), size + ".bin", hubs, &status);
      ASSERT_EQ(0, status) << printed;
      EXPECT_TRUE(kxtest::read_file(out.file(size + ".bin")) == kxtest::read_file(web.file(size + ".bin")));
    }
  }
}

}  // namespace
