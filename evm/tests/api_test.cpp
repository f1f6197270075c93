// The public front: calling rules, evm_init's checks, range checks, the URL
// name and size utility, the peer id, header values and concurrent callers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "evm/scheduler/scheduler.h"
#include "evm/tests/manager_fixture.h"
#include "runtime/common/base64.h"
#include "runtime/common/identity.h"
#include "runtime/common/url.h"

namespace {

using evmtest::ManagerTest;

// A tree id with the top bit set. It gets past the id check that turns away 5 with 1624, so
// closing it with no tree open reaches the 103430 answer.
constexpr uint32_t kTree = 0x80000001u;

// Round 0 runs before any init and round 1 after an init and uninit pair, so both must answer
// alike: -1 from calls that return a code, null from those that return text, and 0 from
// evm_tree_exist.
TEST_F(ManagerTest, CallsBeforeInitAndAfterUninitGiveMinusOne) {
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(-1, evm_set_max_tasks(3));
    EXPECT_EQ(-1, evm_resume_task(5));
    EXPECT_EQ(-1, evm_settings_set_str_item("k", "v"));
    EXPECT_EQ(nullptr, evm_get_peerid());
    EXPECT_EQ(nullptr, evm_get_download_path());
    EXPECT_EQ(0, evm_tree_exist("/x"));
    EXPECT_EQ(-1, evm_uninit());
    if (round == 0) {
      ASSERT_EQ(0, init());
      ASSERT_EQ(0, evm_uninit());
    }
  }
}

TEST_F(ManagerTest, InitChecksItsPath) {
  // A directory whose path is exactly 255 characters.
  std::string deep = dir_.path();
  // Adds directories of up to 60 letters and sizes the last one to fit. From length 200, min(60,
  // 54) gives 54 letters, and with the slash the path ends at exactly 255.
  while (deep.size() < 255) {
    std::string part = "/" + std::string(std::min<size_t>(60, 255 - deep.size() - 1), 'd');
    if (deep.size() + part.size() > 255 || part.size() < 2) part = "/" + std::string(255 - deep.size() - 1, 'e');
    deep += part;
    ASSERT_EQ(0, kx_mkdir(deep.c_str())) << deep;
  }
  ASSERT_EQ(255u, deep.size());
  std::string too_long = deep + "x";
  // Text and length are checked separately: a real directory with length 0 is refused like an
  // empty path. A well-formed path that does not exist gets its own code, 102438.
  struct Case {
    const char* path;
    uint32_t length;
    int rc;
  } cases[] = {
      {nullptr, 5, 1624},
      {"", 0, 1624},
      {dir_.path().c_str(), 0, 1624},
      {too_long.c_str(), 256, 1624},
      {"/no/such/directory", 18, 102438},
  };
  // Each refused init must leave the manager stopped, or the good init after the loop would not
  // return 0.
  for (const Case& c : cases) EXPECT_EQ(c.rc, evm_init(c.path, c.length)) << (c.path ? c.path : "null");
  // The engine's reporter refuses such a long path; the manager starts anyway.
  EXPECT_EQ(0, evm_init(deep.c_str(), 255));
  // A second init while running is refused with 3672, and the call after it shows that the running
  // manager is not disturbed.
  EXPECT_EQ(3672, evm_init(deep.c_str(), 255));
  EXPECT_EQ(0, evm_set_max_tasks(2));
}

TEST_F(ManagerTest, EngineVersionCheck) {
  struct Case {
    const char* version;
    bool ok;
  } cases[] = {{"1.3.3.0", true},  {"2.0.0.0", true}, {"1.8.0.0", true},  {"1.4.0.0", true},
               {"1.3.2.9", false}, {"1.3", false},    {"1.2.9.9", false}, {"0.9.9.9", false},
               {"1", false},       {"1.3.3", false},  {"", false}};
  for (const Case& c : cases) EXPECT_EQ(c.ok, em_is_ev_version_ok(c.version)) << c.version;
  EXPECT_FALSE(em_is_ev_version_ok(nullptr));

  // The same check is reached through init by changing the version that the fake engine reports.
  fake::engine().version = "1.3.2.9";
  EXPECT_EQ(102401, init());
  fake::engine().version = "1.8.0.0";
  char text[64];
  ASSERT_EQ(0, em_get_version(text, sizeof text));
  EXPECT_STREQ("1.8.0 -- 1.8.0.0", text);
  // The full text has 16 characters and needs 17 bytes. With only 10, the result is the first
  // version whole, not the first nine characters of the full text.
  ASSERT_EQ(0, em_get_version(text, 10));
  EXPECT_STREQ("1.8.0", text);
}

TEST_F(ManagerTest, RangeChecks) {
  ASSERT_EQ(0, init());
  // The calls run while the table is built, from top to bottom, and the loop afterwards only
  // compares codes. Order therefore matters: 15 is the last task limit accepted before 16 is
  // refused.
  struct Case {
    const char* what;
    int rc;
    int want;
  } cases[] = {
      {"max tasks 0", evm_set_max_tasks(0), 1624},
      {"max tasks 1", evm_set_max_tasks(1), 0},
      {"max tasks 15", evm_set_max_tasks(15), 0},
      {"max tasks 16", evm_set_max_tasks(16), 1624},
      {"connections 0", evm_set_max_task_connection(0), 1624},
      {"connections 1", evm_set_max_task_connection(1), 0},
      {"connections 200", evm_set_max_task_connection(200), 0},
      {"connections 201", evm_set_max_task_connection(201), 1624},
      {"speed 0", evm_set_download_limit_speed(0), 1624},
      {"speed -1", evm_set_download_limit_speed(-1), 0},
      {"cache size 0", evm_set_vod_cache_size(0), 1624},
      {"buffer time 0", evm_set_vod_buffer_time(0), 1624},
      {"buffer size 0", evm_set_vod_buffer_size(0), 1624},
      {"ui version empty", evm_set_ui_version("", 1), 1624},
      {"ui version with newline", evm_set_ui_version("1\n2", 1), 1624},
      {"download path 256", evm_set_download_path(std::string(256, 'p').c_str(), 256), 1624},
      {"download path missing", evm_set_download_path("/no/such/dir", 12), 102438},
      {"close tree positive id", evm_close_tree(5), 1624},
      {"delete the tree itself", evm_delete_node(kTree, kTree), 1624},
      {"delete node 1", evm_delete_node(kTree, 1), 1624},
      {"create under parent 0", evm_create_node(kTree, 0, "n", 1, nullptr, 0, nullptr), 1624},
      {"children of node 0", evm_get_node_children(kTree, 0, nullptr, nullptr), 1624},
      {"user action null data", evm_reporter_mobile_user_action_to_file(1, 2, nullptr, 3), 1624},
      {"download mode of a VOD id", evm_vod_get_download_mode(0xA0000001u, nullptr, nullptr), 1624},
      {"no open tree", evm_close_tree(kTree), 103430},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, c.rc) << c.what;
  // 0 is the default that a missing key would return, so reading 15 proves that the limit was
  // stored and that the refused 16 did not replace it.
  int32_t max = 0;
  ASSERT_EQ(0, evm_settings_get_int_item("system.max_running_tasks", &max));
  EXPECT_EQ(15, max);
}

TEST_F(ManagerTest, CriticalErrorComesFirstExceptBeforeArguments) {
  ASSERT_EQ(0, init());
  em_set_critical_error(103436);
  EXPECT_EQ(103436, evm_set_max_tasks(3));
  // 0 is out of range and would give 1624 on its own, so this shows that the critical error is
  // looked at before the range.
  EXPECT_EQ(103436, evm_set_max_tasks(0));
  EXPECT_EQ(nullptr, evm_get_peerid());
  EXPECT_EQ(0, evm_tree_exist("/x"));
  // Arguments first.
  EXPECT_EQ(1624, evm_create_task(nullptr, nullptr));
  EXPECT_EQ(1624, evm_settings_get_str_item(nullptr, nullptr));
  EXPECT_EQ(1624, evm_read_vod_file(1, 0, 0, nullptr, 0));
  // The settings store needs 256 bytes here, even for an empty default.
  char value[256] = "";
  EXPECT_EQ(103436, evm_settings_get_str_item("k", value));
  // Cleared so that the error does not last beyond this test's checks.
  em_set_critical_error(0);
}

TEST(UrlName, Table) {
  // Builds a wrapped link: base64 of the text with its "=" padding removed, so "abcd" encodes to
  // six characters instead of eight. Twice the input plus 8 is ample room, as base64 grows by a
  // third plus padding and the final zero.
  auto vellmar = [](const std::string& wrapped) {
    std::string out(wrapped.size() * 2 + 8, '\0');
    kx_base64_encode(wrapped.data(), static_cast<int>(wrapped.size()), out.data());
    out.resize(std::strlen(out.c_str()));
    while (!out.empty() && out.back() == '=') out.pop_back();
    return "vellmar://" + out;
  };
  // The rows cover how a name is found and made valid. A query is cut even when it holds a slash,
  // and a URL without a file part falls back to the host, without login or port. Escapes are
  // decoded before checking, so "%2e%2e" fails like "..", and "%3C" becomes "_". Wrapped links
  // lose two characters at each end, which leaves nothing of "abcd".
  struct Case {
    std::string url;
    std::string name;  // empty: no name (102444)
  } cases[] = {
      {"http://example.com/dir/movie%20one.mp4?x=1&y=/2", "movie one.mp4"},
      {"http://example.com/", "example.com"},
      {"http://user:pw@example.com:8080/", "example.com"},
      {"http://example.com", "example.com"},
      {"ftp://host/a/b/file.txt", "file.txt"},
      {"http://h/x/a%2Fb%2Fcd.txt", "_cd.txt"},
      {"http://h/name;jsessionid=1", "name"},
      {"http://h/a%3Cb%3E%7C.mp4", "a_b__.mp4"},
      {"http://h/a%00b", "a_b"},
      {"http://h/" + std::string(300, 'n'), std::string(247, 'n')},
      {"ed2k://|file|name.avi|123|ABC|/", "name.avi"},
      {"ed2k://|server|1.2.3.4|4242|/", ""},
      {"ed2k://|file|unterminated", ""},
      {"no scheme at all", ""},
      {"http://h/..", ""},
      {"http://h/%2e%2e", ""},
      {vellmar("xxhttp://h/v.mp4yy"), "v.mp4"},
      {vellmar("abcd"), ""},
      {"", ""},
      {"http://h/" + std::string(520, 'a'), ""},
  };
  for (const Case& c : cases) {
    // Larger than the longest name expected, 247 characters, and its final zero.
    char name[300];
    // Carries the buffer size in and the name's length out, without the final zero.
    uint32_t length = sizeof name;
    int rc =
        evm_get_file_name_and_size_from_url(c.url.c_str(), static_cast<uint32_t>(c.url.size()), name, &length, nullptr);
    if (c.name.empty()) {
      EXPECT_EQ(102444, rc) << c.url;
    } else {
      ASSERT_EQ(0, rc) << c.url;
      EXPECT_EQ(c.name, std::string(name, length)) << c.url;
      EXPECT_EQ(1, kx_is_file_name_valid(name)) << c.url;
    }
  }
}

TEST(UrlName, BufferRuleAndSize) {
  const std::string cid = "0123456789ABCDEF0123456789abcdef01234567";
  // The segment before "x" holds the file size in hexadecimal: 1A2B is 6699.
  const std::string url = "http://vod.a.com/vod/" + cid + "/" + cid + "/1A2B/x/movie.mp4";
  const auto n = static_cast<uint32_t>(url.size());
  uint32_t length = 100;
  // A null buffer is a way to ask for the length: the call fails, but length becomes 9 for
  // "movie.mp4".
  EXPECT_EQ(102411, evm_get_file_name_and_size_from_url(url.c_str(), n, nullptr, &length, nullptr));
  EXPECT_EQ(9u, length);
  char name[16];
  length = 9;  // no room for the terminating zero
  EXPECT_EQ(102411, evm_get_file_name_and_size_from_url(url.c_str(), n, name, &length, nullptr));
  length = 10;
  uint64_t size = 0;
  ASSERT_EQ(0, evm_get_file_name_and_size_from_url(url.c_str(), n, name, &length, &size));
  EXPECT_STREQ("movie.mp4", name);
  EXPECT_EQ(0x1A2Bu, size);
  // A nonzero start value shows that the size is set to 0 when the URL holds none, not left alone.
  // Name and length may both be null when only the size is wanted.
  size = 5;
  EXPECT_EQ(102441, evm_get_file_name_and_size_from_url("http://h/m.mp4", 14, nullptr, nullptr, &size));
  EXPECT_EQ(0u, size);
}

int no_interfaces(std::vector<kx_interface>* out) {
  out->clear();
  return 0;
}
// Offers a single interface with a known hardware address, whose bytes must turn up as the first
// 12 characters of the peer id.
int one_interface(std::vector<kx_interface>* out) {
  kx_interface eth;
  eth.name = "eth0";
  eth.family = 17;  // AF_PACKET
  const uint8_t hw[6] = {0xAA, 0xBB, 0xCC, 0x01, 0x02, 0x03};
  std::memcpy(eth.hw, hw, 6);
  eth.hw_len = 6;
  eth.flags = 0x1 | 0x40;  // up, running
  *out = {eth};
  return 0;
}

// The id made without an interface is not kept: once an address appears, the next call uses it. An
// id made from an address is kept, even after the interface is gone.
TEST_F(ManagerTest, PeerIdFallsBackAndIsKept) {
  ASSERT_EQ(0, init());
  kx_set_interface_lister(no_interfaces);
  const char* id = evm_get_peerid();
  ASSERT_NE(nullptr, id);
  EXPECT_STREQ("000000000000000V", id);
  kx_set_interface_lister(one_interface);
  id = evm_get_peerid();
  ASSERT_NE(nullptr, id);
  EXPECT_STREQ("AABBCC010203003V", id);
  kx_set_interface_lister(no_interfaces);
  EXPECT_STREQ("AABBCC010203003V", evm_get_peerid());
  // Takes the test's lister out again, so that it does not stay installed after the test.
  kx_set_interface_lister(nullptr);
}

TEST(HeaderValue, Fields) {
  // Zeroed, so fields not filled in below are empty text. Field 2 is one of them and must give
  // null, not "".
  evm_http_header header{};
  header.status_code = 304;
  std::strcpy(header.last_modified, "Tue, 15 Dec 2026 10:00:00 GMT");
  std::strcpy(header.content_encoding, "gzip");
  header.content_length = 0;
  EXPECT_STREQ("304", evm_get_http_header_value(&header, 0));
  EXPECT_STREQ("Tue, 15 Dec 2026 10:00:00 GMT", evm_get_http_header_value(&header, 1));
  EXPECT_EQ(nullptr, evm_get_http_header_value(&header, 2));
  EXPECT_STREQ("gzip", evm_get_http_header_value(&header, 3));
  // A length of 0 is still a value and gives "0", unlike an empty text field.
  EXPECT_STREQ("0", evm_get_http_header_value(&header, 4));
  // Above 4294967295, so a length cut to 32 bits would show here.
  header.content_length = 5000000000ull;
  EXPECT_STREQ("5000000000", evm_get_http_header_value(&header, 4));
  EXPECT_EQ(nullptr, evm_get_http_header_value(&header, 5));
  EXPECT_EQ(nullptr, evm_get_http_header_value(nullptr, 0));
}

TEST_F(ManagerTest, EightThreadsOfCallsAllComplete) {
  ASSERT_EQ(0, init());
  ASSERT_EQ(0, evm_set_download_path(dir_.path().c_str(), static_cast<uint32_t>(dir_.path().size())));
  // The threads only count mismatches, and the main thread checks the total once after joining
  // them all.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        const char* path = evm_get_download_path();
        // Null is tested first, because comparing a std::string with a null pointer is undefined.
        // The comparison is by content, not by address.
        if (!path || dir_.path() != path) wrong.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, wrong.load());
}

}  // namespace
