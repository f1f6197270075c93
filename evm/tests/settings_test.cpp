// evm.cfg: its lines byte for byte, trimming and cutting, refused texts, the
// file kept whole across a kill at any instant.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "evm/scheduler/scheduler.h"
#include "evm/settings/em_settings.h"
#include "testing/support/temp_dir.h"

namespace {

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void TearDown() override {
    // The store is closed here because dir_ is destroyed only after TearDown, so its directory
    // still exists at this point.
    em_settings_uninitialize();
    em_set_system_path("");
  }
  void open() {
    em_set_system_path(dir_.path().c_str());
    ASSERT_EQ(0, em_settings_initialize());
  }
  void reopen() {
    // Closing first makes the values read afterwards come from the file, not from what the store
    // held in memory.
    em_settings_uninitialize();
    open();
  }
  std::string cfg() { return kxtest::read_file(dir_.file("evm.cfg")); }
  kxtest::TempDir dir_;
};

TEST_F(SettingsTest, MissingKeyIsStoredWithItsDefault) {
  int32_t value = 3;
  // The value works both ways: it brings the default in and takes the result out. A missing key
  // reaches the file at once, without a save call.
  ASSERT_EQ(0, em_settings_get_int_item("system.max_running_tasks", &value));
  EXPECT_EQ(3, value);
  EXPECT_EQ("system.max_running_tasks=3\n", cfg());
}

TEST_F(SettingsTest, FindReadsWithoutAddingAMissingKey) {
  int32_t value = 3;
  EXPECT_EQ(EM_SETTINGS_NOT_FOUND, em_settings_find_int_item("ui.flag", &value));
  EXPECT_EQ(3, value);
  EXPECT_EQ("", cfg());
  ASSERT_EQ(0, em_settings_set_int_item("ui.flag", 1));
  ASSERT_EQ(0, em_settings_find_int_item("ui.flag", &value));
  EXPECT_EQ(1, value);
  EXPECT_EQ("ui.flag=1\n", cfg());
}

TEST_F(SettingsTest, LoadTrimsSkipsAndCuts) {
  // The store must be closed while the file is written by hand, since only the next open loads it.
  em_settings_uninitialize();
  std::string long_value(300, 'v');
  std::string long_key(600, 'k');
  kxtest::write_file(dir_.file("evm.cfg"),
                     "  a key \t=  inner  blanks  \r\n"
                     "no equals sign\n"
                     "long=" +
                         long_value + "\n" + long_key +
                         "=x\n"
                         "last=no newline");
  open();
  char value[256] = "default";
  ASSERT_EQ(0, em_settings_get_str_item("a key", value));
  EXPECT_STREQ("inner  blanks", value);
  ASSERT_EQ(0, em_settings_get_str_item("long", value));
  // 300 characters are cut to 255, which with the terminator just fills the 256-byte buffer. Keys
  // are cut to the same length, so the 600-character one is found under 255.
  EXPECT_EQ(std::string(255, 'v'), value);
  ASSERT_EQ(0, em_settings_get_str_item(std::string(255, 'k').c_str(), value));
  EXPECT_STREQ("x", value);
  // The buffer still holds "x" and doubles as the default. A new text shows that the unterminated
  // last line was not loaded: the default comes back and is stored.
  std::strcpy(value, "fresh");
  ASSERT_EQ(0, em_settings_get_str_item("last", value));
  EXPECT_STREQ("fresh", value);
  EXPECT_EQ("a key=inner  blanks\nlong=" + std::string(255, 'v') + "\n" + std::string(255, 'k') + "=x\nlast=fresh\n",
            cfg());
}

TEST_F(SettingsTest, SetKeepsPositionTrimsAndConvertsBooleans) {
  ASSERT_EQ(0, em_settings_set_str_item("first", "1"));
  ASSERT_EQ(0, em_settings_set_int_item("second", -7));
  // Setting an existing key replaces its value in place, so "first" stays ahead of "second" in the
  // file.
  ASSERT_EQ(0, em_settings_set_str_item("first", "  changed  "));
  ASSERT_EQ(0, em_settings_set_bool_item("flag", 5));
  EXPECT_EQ("first=changed\nsecond=-7\nflag=1\n", cfg());
  int32_t flag = 0;
  ASSERT_EQ(0, em_settings_get_bool_item("flag", &flag));
  EXPECT_EQ(1, flag);
  reopen();
  char value[256] = "";
  ASSERT_EQ(0, em_settings_get_str_item("first", value));
  EXPECT_STREQ("changed", value);
}

// The file holds one key=value line per item, so a line break in either part, or an equals sign in
// the key, could not be read back as the same item.
TEST_F(SettingsTest, RefusedTexts) {
  struct Case {
    const char* key;
    const char* value;
    int rc;
  } cases[] = {
      {nullptr, "v", EM_SETTINGS_NULL_KEY},
      {"k", nullptr, EM_SETTINGS_NULL_VALUE},
      {"a=b", "v", 1624},
      {"a\nb", "v", 1624},
      {"a\rb", "v", 1624},
      {"k", "two\nlines", 1624},
      {"k", "carriage\rreturn", 1624},
  };
  for (const Case& c : cases) EXPECT_EQ(c.rc, em_settings_set_str_item(c.key, c.value)) << (c.key ? c.key : "null");
  EXPECT_EQ("", cfg());
  // No refused call may leave an item behind, so there is nothing to save.
  EXPECT_EQ(EM_SETTINGS_EMPTY, em_settings_config_save());
}

TEST_F(SettingsTest, UnreadableFileIsKeptAsOld) {
  em_settings_uninitialize();
  // Something that stands where the file should be but cannot be read as one.
  ASSERT_EQ(0, ::mkdir(dir_.file("evm.cfg").c_str(), 0755));
  kxtest::write_file(dir_.file("evm.cfg/inside"), "kept");
  open();
  ASSERT_EQ(0, em_settings_set_str_item("new", "2"));
  // The file inside proves that the directory was moved aside with its contents, not removed and
  // made anew.
  EXPECT_EQ("kept", kxtest::read_file(dir_.file("evm.cfg.old/inside")));
  EXPECT_EQ("new=2\n", cfg());
}

// Parses a file as the store writes it: whole lines only.
bool parse(const std::string& text, std::map<std::string, int>* items) {
  // Empty text passes as a set without items; a last line without its newline means a write was
  // cut short.
  if (!text.empty() && text.back() != '\n') return false;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) return false;
    (*items)[line.substr(0, eq)] = std::stoi(line.substr(eq + 1));
  }
  return true;
}

TEST_F(SettingsTest, KillAtAnyInstantLeavesAWholeSet) {
  // The fixed seed repeats the same delays of 2 to just under 32 ms, but where the kill lands in
  // the child's work still varies.
  std::mt19937 rng(42);
  for (int round = 0; round < 12; ++round) {
    // Closed before the fork so that the child opens a store of its own, and the file is removed
    // so that no round sees numbers from the one before.
    em_settings_uninitialize();
    ::unlink(dir_.file("evm.cfg").c_str());
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      em_set_system_path(dir_.path().c_str());
      em_settings_initialize();
      // Every round sets a, b, c to the same number, one save each.
      for (int i = 1;; ++i) {
        em_settings_set_int_item("a", i);
        em_settings_set_int_item("b", i);
        em_settings_set_int_item("c", i);
      }
    }
    ::usleep(2000 + rng() % 30000);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Read only after waitpid, when the child can no longer write.
    std::string text = cfg();
    std::map<std::string, int> items;
    ASSERT_TRUE(parse(text, &items)) << text;
    // The kill may come before the first save, which leaves no items to compare.
    if (items.empty()) continue;
    // A whole earlier or later set: a >= b >= c >= a - 1, in key order.
    ASSERT_EQ(1u, items.count("a")) << text;
    int a = items["a"];
    // A key not saved yet counts as 0: a kill after the very first save gives 1, 0, 0. One after
    // a=5 gives 5, 4, 4, which also holds.
    int b = items.count("b") ? items["b"] : 0;
    int c = items.count("c") ? items["c"] : 0;
    EXPECT_TRUE(a >= b && b >= c && c >= a - 1) << text;
  }
  // The loop leaves the store closed in this process; TearDown expects an open one.
  open();
}

}  // namespace
