// What the application's data modules rely on of the task manager: trees
// made on open, sizes asked before data, roots that are never deleted, and the
// header values and results of small transfers (nginx on loopback).
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include "app/tests/data_fixture.h"
#include "testing/support/servers.h"
#include "testing/support/wait.h"

namespace {

using apptest::DataStoreTest;

class TaskManagerContract : public DataStoreTest {};

TEST_F(TaskManagerContract, Trees) {
  const std::string path = tmp() + "contract.dat";
  EXPECT_FALSE(evm_tree_exist(path.c_str()));
  uint32_t tree = 0;
  ASSERT_EQ(0, evm_open_tree(path.c_str(), 1, &tree));  // made on open
  EXPECT_GE(tree, 0x80000000u);
  const uint8_t data[5] = {1, 2, 3, 4, 5};
  uint32_t a = 0, b = 0;
  ASSERT_EQ(0, evm_create_node(tree, tree, nullptr, 0, data, 5, &a));
  ASSERT_EQ(0, evm_create_node(tree, tree, nullptr, 0, data, 3, &b));
  uint32_t ids[4] = {};
  uint32_t count = 4;
  ASSERT_EQ(0, evm_get_node_children(tree, tree, ids, &count));
  ASSERT_EQ(2u, count);
  EXPECT_EQ(a, ids[0]);  // in the order they were made
  EXPECT_EQ(b, ids[1]);
  // The size comes first, without a buffer (with the buffer-size code).
  uint32_t size = 0;
  EXPECT_EQ(102411, evm_get_node_data(tree, a, nullptr, &size));
  EXPECT_EQ(5u, size);
  uint8_t out[8];
  std::memset(out, 0xEE, sizeof out);
  size = sizeof out;
  ASSERT_EQ(0, evm_get_node_data(tree, b, out, &size));
  EXPECT_EQ(3u, size);
  EXPECT_EQ(0, std::memcmp(out, data, 3));
  EXPECT_EQ(0, out[3]);  // the buffer is cleared
  // The root is never deleted (its data is not used by the records).
  EXPECT_EQ(1624, evm_delete_node(tree, tree));
  EXPECT_EQ(1624, evm_delete_node(tree, 1));
  ASSERT_EQ(0, evm_close_tree(tree));
  EXPECT_TRUE(evm_tree_exist(path.c_str()));
  EXPECT_EQ(0, evm_destroy_tree(path.c_str()));
  EXPECT_FALSE(evm_tree_exist(path.c_str()));
}

struct Seen {
  std::mutex lock;
  std::string status, last_modified, encoding;
  int32_t result = 1;
  bool done = false;
};
Seen g_seen;

int32_t on_event(const evm_http_event* e) {
  std::lock_guard<std::mutex> hold(g_seen.lock);
  if (e->type == 0) {
    auto value = [&](uint32_t i) {
      const char* v = evm_get_http_header_value(e->header, i);
      return std::string(v ? v : "");
    };
    g_seen.status = value(0);
    g_seen.last_modified = value(1);
    g_seen.encoding = value(3);
  } else if (e->type == 5) {
    g_seen.result = e->result;
    g_seen.done = true;
  }
  return 0;
}

TEST_F(TaskManagerContract, SmallTransfers) {
  fake::engine().live_http = true;
  connect();
  const std::string www = docs_.path() + "/www";
  ASSERT_EQ(0, kx_mkdir(www.c_str()));
  std::ofstream(www + "/doc.cxml") << "<page>" << std::string(2000, 'x') << "</page>";
  kxtest::Nginx nginx;
  kxtest::NginxOptions o;
  o.root = www;
  o.server_directives = "gzip on; gzip_min_length 1; gzip_types *;";
  ASSERT_TRUE(nginx.start(o));
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/doc.cxml";
  auto get = [&](const std::string& extra, bool gzip) {
    {
      std::lock_guard<std::mutex> hold(g_seen.lock);
      g_seen.status.clear();
      g_seen.done = false;
    }
    evm_http_get_file_param p{};
    p.url = url.c_str();
    p.url_length = uint32_t(url.size());
    p.extra_headers = extra.empty() ? nullptr : extra.c_str();
    p.extra_headers_length = uint32_t(extra.size());
    p.accept_gzip = gzip;
    std::snprintf(p.dir, sizeof p.dir, "%s", tmp().c_str());
    p.dir_length = uint32_t(std::strlen(p.dir));
    std::snprintf(p.name, sizeof p.name, "doc.cxml");
    p.name_length = 8;
    p.callback = on_event;
    p.timeout_s = 20;
    uint32_t id = 0;
    ASSERT_EQ(0, evm_http_get_file(&p, &id));
    ASSERT_TRUE(kxtest::wait_until([&] {
      pass(100);
      std::lock_guard<std::mutex> hold(g_seen.lock);
      return g_seen.done;
    }));
  };
  get("", true);
  std::string last_modified;
  {
    std::lock_guard<std::mutex> hold(g_seen.lock);
    EXPECT_EQ("200", g_seen.status);
    EXPECT_EQ("gzip", g_seen.encoding);
    EXPECT_FALSE(g_seen.last_modified.empty());
    EXPECT_EQ(0, g_seen.result);
    last_modified = g_seen.last_modified;
  }
  get("If-Modified-Since: " + last_modified + "\r\n", false);
  std::lock_guard<std::mutex> hold(g_seen.lock);
  EXPECT_EQ("304", g_seen.status);
  EXPECT_EQ(0, g_seen.result);  // a 304 finishes as 0 after its header
  // nginx writes its log line after the answer.
  ASSERT_TRUE(kxtest::wait_until([&] { return nginx.access_log_lines().size() >= 2; }));
  EXPECT_NE(std::string::npos, nginx.access_log_lines().back().find(" 304 "));
}

}  // namespace
