#pragma once
// A running upload server on 127.0.0.1 for tests: a temporary bundle whose
// www directory the test fills, a temporary documents directory holding the
// upload directory, the events the callback received, and clients (the raw
// Python client beside this file, curl).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "platform/device.h"
#include "runtime/common/clock.h"
#include "runtime/common/mempool.h"
#include "runtime/common/settings.h"
#include "testing/support/command.h"
#include "testing/support/free_port.h"
#include "testing/support/temp_dir.h"
#include "toolkit/ios_interface/paths.h"
#include "upload/http_service/http_server.h"

namespace uploadtest {

// Every event the callback received, copied.
class EventLog {
 public:
  static EventLog& shared() {
    static EventLog log;
    return log;
  }
  static int record(http_upload_event* e) {
    std::lock_guard<std::mutex> lock(shared().mu_);
    shared().events_.push_back(*e);
    return 0;
  }
  std::vector<http_upload_event> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    events_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<http_upload_event> events_;
};

// One raw request: the bytes, sent at once or in chunks, from a source address.
struct RawRequest {
  std::string send;
  std::string source;
  std::vector<std::string> chunks;
  bool drop = false;  // close after sending, without reading the reply
};

inline std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char u[8];
      snprintf(u, sizeof u, "\\u%04x", c);
      out += u;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline std::string here() { return UPLOAD_TEST_DIR; }

// Date and Last-Modified values vary; they are replaced by "*".
inline std::string mask_dates(const std::string& reply) {
  static const std::regex date("(Date|Last-Modified): [^\r]*\r\n");
  return std::regex_replace(reply, date, "$1: *\r\n");
}

class UploadServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, ev_os_init("log.conf"));
    settings_initialize();
    plat::Config c = plat::Config::defaults();
    c.bundle_dir = bundle_.path();
    c.documents_dir = documents_.path();
    plat::Device::shared().configure(c);
    ASSERT_EQ(0, init_resource_path());
    www_ = std::string(get_resource_path()) + "www";
    ASSERT_EQ(0, system(("mkdir -p " + shell_quote(www_)).c_str()));
    upload_dir_ = std::string(get_home_path()) + "VDWifi";
    settings_set_str_item("upload.listen", "127.0.0.1");
    settings_set_int_item("upload.port", kxtest::free_tcp_port());
    http_reread_port_settings_for_test();  // they are read once per process
    EventLog::shared().clear();
    http_set_server_callback(&EventLog::record);
  }

  void TearDown() override {
    if (running_) http_stop_server();
    http_set_server_callback(nullptr);
    uninit_resource_path();
    settings_uninitialize();
    ev_os_uninit();
    kx_clock_use_system();
  }

  void start() {
    ASSERT_EQ(0, http_start_server());
    running_ = true;
    port_ = http_get_server_port();
  }
  void stop() {
    ASSERT_EQ(0, http_stop_server());
    running_ = false;
  }

  // Writes a document below the document root (directories made as needed).
  void put(const std::string& name, const std::string& bytes) {
    const std::string path = www_ + "/" + name;
    ASSERT_EQ(0, system(("mkdir -p " + shell_quote(path.substr(0, path.rfind('/')))).c_str()));
    ASSERT_TRUE(kxtest::write_file(path, bytes));
  }

  // Sends each request on its own connection; the replies in order (a
  // connection that could not be made gives "<no connection>").
  std::vector<std::string> exchange(const std::vector<RawRequest>& requests) {
    std::string json = "[";
    for (size_t i = 0; i < requests.size(); ++i) {
      const RawRequest& r = requests[i];
      json += i ? ",{" : "{";
      json += "\"send\":" + json_string(r.send);
      if (!r.source.empty()) json += ",\"source\":" + json_string(r.source);
      if (r.drop) json += ",\"drop\":true";
      if (!r.chunks.empty()) {
        json += ",\"chunks\":[";
        for (size_t k = 0; k < r.chunks.size(); ++k) json += (k ? "," : "") + json_string(r.chunks[k]);
        json += "]";
      }
      json += "}";
    }
    json += "]";
    // Tests may call this from several threads at once.
    static std::atomic<int> serial{0};
    const std::string input = scratch_.file("requests-" + std::to_string(serial++) + ".json");
    EXPECT_TRUE(kxtest::write_file(input, json));
    const std::string out = kxtest::run_command("/usr/bin/python3 " + shell_quote(here() + "/raw_http.py") + " " +
                                                std::to_string(port_) + " < " + shell_quote(input));
    std::vector<std::string> replies;
    size_t pos = 0;
    while (pos < out.size()) {
      const size_t nl = out.find('\n', pos);
      if (nl == std::string::npos) break;
      const long n = std::stol(out.substr(pos, nl - pos));
      pos = nl + 1;
      if (n < 0) {
        replies.push_back("<no connection>");
        continue;
      }
      replies.push_back(out.substr(pos, size_t(n)));
      pos += size_t(n);
    }
    EXPECT_EQ(requests.size(), replies.size());
    replies.resize(requests.size());
    return replies;
  }
  std::string exchange(const std::string& request) { return exchange({RawRequest{request, "", {}}})[0]; }

  std::string url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + target;
  }

  kxtest::TempDir bundle_;
  kxtest::TempDir documents_;
  kxtest::TempDir scratch_;
  std::string www_;
  std::string upload_dir_;
  int port_ = 0;
  bool running_ = false;
};

}  // namespace uploadtest
