// Small HTTP transfers made for real on loopback: nginx for files, 304 and
// stored gzip; the Python stand-in for echo, cookies, drops and error statuses.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "evm/download_manager/mini_task.h"
#include "evm/tests/connected_fixture.h"
#include "evm/tests/http_events.h"
#include "testing/support/command.h"
#include "testing/support/servers.h"
#include "testing/support/wait.h"

namespace mini_task_live_test {

using evmtest::ConnectedTest;
namespace fs = std::filesystem;

using Report = evmtest::HttpEvents;
// Both names are references to the one lock and one record that evmtest hands out, so the events
// stored by evmtest::record_http_event appear here. The same lock also guards g_mini below.
std::mutex& g_lock = evmtest::http_events_lock();
Report& g_report = evmtest::http_events();

// result starts at 1 so that a report never filled in cannot pass for the success value 0.
struct MiniReport {
  int32_t result = 1;
  uint32_t received = 0;
  uint32_t status = 0;
  bool done = false;
};
MiniReport g_mini;
// All fields, done included, are stored in one step under the lock, so a poller that sees done
// also sees the result that belongs to it.
int32_t on_mini(uintptr_t, int32_t result, void*, uint32_t received, const evm_http_header* header, uint32_t) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_mini = {result, received, header->status_code, true};
  return 0;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class LiveMiniTest : public ConnectedTest {
 protected:
  // The two reports are globals and outlive a test. They are emptied before connect(), so a done
  // left by an earlier test cannot satisfy a wait in this one.
  void SetUp() override {
    ConnectedTest::SetUp();
    {
      std::lock_guard<std::mutex> hold(g_lock);
      g_report = Report{};
      g_mini = MiniReport{};
    }
    fake::engine().live_http = true;
    root_ = fs::path(dir_.path()) / "www";
    target_ = fs::path(dir_.path()) / "cache";
    fs::create_directories(root_);
    fs::create_directories(target_);
    connect();
  }
  // Starts a GET into cache/<name> and runs sweeps until it is reported.
  Report fetch(const std::string& url, const std::string& name, const std::string& extra = "", bool gzip = false) {
    {
      // Without this reset the done of the previous fetch would end the wait below at once, and
      // the old report would be returned as the new one.
      std::lock_guard<std::mutex> hold(g_lock);
      g_report = Report{};
    }
    evm_http_get_file_param p = evmtest::get_file_param(url, target_.string(), name, extra, gzip);
    uint32_t id = 0;
    EXPECT_EQ(0, evm_http_get_file(&p, &id));
    EXPECT_TRUE(kxtest::wait_until(
        [&] {
          // The end of a transfer is reported by a sweep on the manual clock, so each poll moves
          // the clock 100 ms. The lock is taken only after pass() returns: the callback needs it
          // too, and holding it across the sweep could block both sides.
          pass(100);
          std::lock_guard<std::mutex> hold(g_lock);
          return g_report.done;
        }));
    std::lock_guard<std::mutex> hold(g_lock);
    return g_report;
  }
  fs::path root_;
  fs::path target_;
};

TEST_F(LiveMiniTest, NginxFilesNotModifiedAndStoredGzip) {
  std::string body(300000, '\0');
  // Gives 0, 16, 32, 49 and so on, cut to a byte, and repeats only after 2048 bytes. Zeros and
  // line ends occur in it, so a transfer that treats the body as text would show.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131) >> 3);
  std::ofstream(root_ / "doc.bin", std::ios::binary) << body;
  std::ofstream(root_ / "page.xml", std::ios::binary) << std::string(5000, 'x');
  int status = -1;
  // -k keeps page.xml beside page.xml.gz. With gzip_static nginx then sends the stored .gz file to
  // a client that accepts gzip, so the expected bytes are known exactly.
  kxtest::run_command("gzip -k -9 " + (root_ / "page.xml").string(), &status);
  ASSERT_EQ(0, status);
  const std::string stored_gzip = read_file(root_ / "page.xml.gz");

  kxtest::Nginx nginx;
  kxtest::NginxOptions options;
  options.root = root_.string();
  options.server_directives = "gzip_static on;";
  std::string error;
  ASSERT_TRUE(nginx.start(options, &error)) << error;
  const std::string base = "http://127.0.0.1:" + std::to_string(nginx.port());

  std::ofstream(target_ / "doc.bin") << "stale";
  Report ok = fetch(base + "/doc.bin", "doc.bin");
  // Type 0 is the header event and type 5 the end; a successful GET records these two and nothing
  // between them.
  EXPECT_EQ((std::vector<uint32_t>{0, 5}), ok.types);
  EXPECT_EQ(200u, ok.status);
  EXPECT_EQ(0, ok.result);
  EXPECT_TRUE(read_file(target_ / "doc.bin") == body);
  // Fatal on failure, because the conditional request below is built from this value.
  ASSERT_FALSE(ok.last_modified.empty());

  // The same file asked with its Last-Modified: 304, the cached copy untouched.
  std::ofstream(target_ / "doc.bin") << "cached copy";
  Report not_modified = fetch(base + "/doc.bin", "doc.bin", "If-Modified-Since: " + ok.last_modified + "\r\n");
  EXPECT_EQ(304u, not_modified.status);
  EXPECT_EQ(0, not_modified.result);
  EXPECT_EQ("cached copy", read_file(target_ / "doc.bin"));

  // The comparison is with the compressed file, so the body must be stored as sent and not
  // unpacked on the way.
  Report gz = fetch(base + "/page.xml", "page.xml.gz", "", true);
  EXPECT_EQ(0, gz.result);
  EXPECT_TRUE(read_file(target_ / "page.xml.gz") == stored_gzip);
}

TEST_F(LiveMiniTest, StandInCookieFailuresAndEcho) {
  kxtest::StandIn server;
  std::string error;
  ASSERT_TRUE(server.start("http_standin.py", {}, &error)) << error;
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());

  Report cookie = fetch(base + "/cookie", "cookie.txt");
  EXPECT_EQ(0, cookie.result);
  EXPECT_EQ("Cookie: session=abc123", cookie.cookie);

  struct Case {
    const char* path;
    uint32_t status;
  } failures[] = {{"/drop?bytes=5000", 200}, {"/status/500", 500}};
  // The first case has a good status but loses its body, the second has a complete answer with a
  // bad status. Either one must give a non-zero result and leave neither a changed target nor a
  // .part file.
  for (const auto& c : failures) {
    SCOPED_TRACE(c.path);
    std::ofstream(target_ / "keep.txt") << "old file";
    Report r = fetch(base + c.path, "keep.txt");
    EXPECT_EQ(c.status, r.status);
    EXPECT_NE(0, r.result);
    EXPECT_EQ("old file", read_file(target_ / "keep.txt"));
    EXPECT_FALSE(fs::exists(target_ / "keep.txt.part"));
  }

  // The network goes down while a slow body is arriving: -1 after the header,
  // and the buffers the engine still holds come back before the record goes.
  {
    std::lock_guard<std::mutex> hold(g_lock);
    g_report = Report{};
  }
  // Asks for 40 pieces of 5000 bytes at 50 ms intervals, about two seconds in all, which leaves
  // time to take the network down in mid-body.
  const std::string slow = base + "/slow?bytes=200000&pieces=40&delay_ms=50";
  evm_http_get_file_param g{};
  g.url = slow.c_str();
  g.url_length = static_cast<uint32_t>(slow.size());
  std::snprintf(g.dir, sizeof g.dir, "%s", target_.c_str());
  g.dir_length = static_cast<uint32_t>(std::strlen(g.dir));
  std::snprintf(g.name, sizeof g.name, "slow.bin");
  g.name_length = 8;
  g.callback = evmtest::record_http_event;
  uint32_t id = 0;
  ASSERT_EQ(0, evm_http_get_file(&g, &id));
  // The .part file shows that the transfer has begun to store its body. This wait does not call
  // pass(), so the clock stands still meanwhile.
  ASSERT_TRUE(kxtest::wait_until([&] { return fs::exists(target_ / "slow.bin.part"); }));
  // The checks that follow do not wait, so the final event must have been delivered by the time
  // this returns.
  network_down();
  {
    std::lock_guard<std::mutex> hold(g_lock);
    EXPECT_EQ((std::vector<uint32_t>{0, 5}), g_report.types);
    EXPECT_EQ(-1, g_report.result);
  }
  EXPECT_FALSE(fs::exists(target_ / "slow.bin"));
  EXPECT_FALSE(fs::exists(target_ / "slow.bin.part"));
  connect();

  // A mini POST echoed into the caller's buffer.
  const std::string sent = "name=value&more=" + std::string(3000, 'q');
  // The body sent is 16 + 3000 = 3016 bytes, so the echo fits in 4096. The parameter block holds
  // bare pointers, which is why the url, the sent text and this buffer all stay in scope until the
  // report.
  std::string received(4096, '\0');
  const std::string url = base + "/echo";
  evm_mini_http_param p{};
  p.url = url.c_str();
  p.url_length = static_cast<uint32_t>(url.size());
  p.send_data = sent.data();
  p.send_length = static_cast<uint32_t>(sent.size());
  p.recv_buffer = received.data();
  p.recv_size = static_cast<uint32_t>(received.size());
  p.callback = on_mini;
  ASSERT_EQ(0, evm_post_mini_file_to_url(&p));
  ASSERT_TRUE(kxtest::wait_until(
      [&] {
        pass(100);
        std::lock_guard<std::mutex> hold(g_lock);
        return g_mini.done;
      }));
  EXPECT_EQ(0, g_mini.result);
  EXPECT_EQ(200u, g_mini.status);
  // The length is checked first and stops the test if wrong; the comparison then covers just the
  // 3016 echoed bytes and not the unused tail of the buffer.
  ASSERT_EQ(sent.size(), g_mini.received);
  EXPECT_EQ(sent, received.substr(0, sent.size()));
}

}  // namespace
