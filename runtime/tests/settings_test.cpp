/*
 * Checks the key and value store for settings: defaults, typed access, trimming, length limits,
 * error codes, growth and use from two threads. Items can be written as one type and read as
 * another, and the tests use that to see the stored text behind an integer or a boolean. A read
 * also writes, since a missing item is created from the default in the caller's variable, so the
 * order of reads within a test matters. The fixture opens the store after the base set-up and
 * closes it before the base tear-down.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "runtime/common/errcode.h"
#include "runtime/common/settings.h"
#include "testing/support/runtime_fixture.h"

namespace {

class Settings : public kxtest::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    ASSERT_EQ(0, settings_initialize());
    ASSERT_EQ(0, settings_initialize());  // a second call is harmless
  }
  void TearDown() override {
    EXPECT_EQ(0, settings_uninitialize());
    RuntimeTest::TearDown();
  }

  // The buffer goes in holding the default and comes out holding the value. Its 256 bytes fit the
  // longest stored value, 255 characters, and the terminator; the default must fit as well. Asking
  // for a missing key creates it.
  static std::string get(const char* key, const char* dflt) {
    char buf[256];
    std::strcpy(buf, dflt);
    EXPECT_EQ(0, settings_get_str_item(key, buf));
    return buf;
  }
};

TEST_F(Settings, MissingItemStoresTheDefault) {
  int unit = 16384;
  ASSERT_EQ(0, settings_get_int_item("range.data_unit_size", &unit));
  EXPECT_EQ(16384, unit);
  // The integer read above already created the item, so this default is not used.
  EXPECT_EQ("16384", get("range.data_unit_size", "ignored"));

  ASSERT_EQ(0, settings_set_int_item("range.min_range_node_num", 32768));
  int nodes = 4096;
  // A stored item wins over the default: 4096 goes in and 32768 comes out.
  ASSERT_EQ(0, settings_get_int_item("range.min_range_node_num", &nodes));
  EXPECT_EQ(32768, nodes);
}

TEST_F(Settings, BooleansReadAnyNonZeroAsOne) {
  ASSERT_EQ(0, settings_set_str_item("p2p.enable", "2"));
  int on = 0;
  ASSERT_EQ(0, settings_get_bool_item("p2p.enable", &on));
  EXPECT_EQ(1, on);

  int off = 7;  // a non-zero default is stored as "1"
  ASSERT_EQ(0, settings_get_bool_item("p2p.fresh", &off));
  EXPECT_EQ(1, off);
  EXPECT_EQ("1", get("p2p.fresh", ""));
  // The set call stores the truth value and not the number: 5 becomes "1".
  ASSERT_EQ(0, settings_set_bool_item("p2p.fresh", 5));
  EXPECT_EQ("1", get("p2p.fresh", ""));
  ASSERT_EQ(0, settings_set_bool_item("p2p.fresh", 0));
  ASSERT_EQ(0, settings_get_bool_item("p2p.fresh", &off));
  EXPECT_EQ(0, off);
}

TEST_F(Settings, NewItemsAreTrimmedUpdatesAreNot) {
  EXPECT_EQ("  a b \n", get(" \tpad.key\r\n", "  a b \n"));  // the buffer keeps the default
  EXPECT_EQ("a b", get("pad.key", "x"));
  // The item exists by now, so this is an update and the blanks stay. The key after it is new, so
  // there both key and value are trimmed.
  ASSERT_EQ(0, settings_set_str_item("pad.key", "  spaced  "));
  EXPECT_EQ("  spaced  ", get("pad.key", "x"));
  ASSERT_EQ(0, settings_set_str_item("  other.key ", " v "));
  EXPECT_EQ("v", get("other.key", "x"));
}

TEST_F(Settings, LongTextsAreCutTo255) {
  const std::string long_value(300, 'v');
  ASSERT_EQ(0, settings_set_str_item("long.value", long_value.c_str()));
  EXPECT_EQ(std::string(255, 'v'), get("long.value", ""));
  // The first call created the item and this one updates it; both paths cut 300 or more characters
  // to 255.
  ASSERT_EQ(0, settings_set_str_item("long.value", (long_value + "w").c_str()));
  EXPECT_EQ(std::string(255, 'v'), get("long.value", ""));

  // A key is stored and compared by its first 255 characters.
  const std::string long_key(300, 'k');
  ASSERT_EQ(0, settings_set_str_item(long_key.c_str(), "1"));
  EXPECT_EQ("1", get(long_key.substr(0, 255).c_str(), "0"));
}

TEST_F(Settings, BoundedReadCutsAndSaysSo) {
  ASSERT_EQ(0, settings_set_str_item("url.base", "http://127.0.0.1:8080/"));
  char small[8];
  EXPECT_EQ(kx::BUFFER_TOO_SMALL, settings_get_str_item("url.base", small, sizeof small));
  EXPECT_STREQ("http://", small);
  char fits[64] = "unused";
  EXPECT_EQ(0, settings_get_str_item("url.base", fits, sizeof fits));
  EXPECT_STREQ("http://127.0.0.1:8080/", fits);
  // An unterminated default is taken up to the capacity.
  char raw[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(0, settings_get_str_item("raw.default", raw, sizeof raw));
  EXPECT_EQ("abcd", get("raw.default", ""));
}

TEST_F(Settings, ArgumentErrors) {
  char buf[256] = "";
  int n = 0;
  EXPECT_EQ(KX_SETTINGS_NULL_KEY, settings_get_str_item(nullptr, buf));
  EXPECT_EQ(KX_SETTINGS_NULL_VALUE, settings_get_str_item("k", nullptr));
  // A capacity of 0 is answered like a missing buffer.
  EXPECT_EQ(KX_SETTINGS_NULL_VALUE, settings_get_str_item("k", buf, 0));
  EXPECT_EQ(KX_SETTINGS_NULL_KEY, settings_get_int_item(nullptr, &n));
  EXPECT_EQ(KX_SETTINGS_NULL_VALUE, settings_get_int_item("k", nullptr));
  EXPECT_EQ(KX_SETTINGS_NULL_VALUE, settings_get_bool_item("k", nullptr));
  EXPECT_EQ(KX_SETTINGS_NULL_KEY, settings_set_str_item(nullptr, "v"));
  EXPECT_EQ(KX_SETTINGS_NULL_VALUE, settings_set_str_item("k", nullptr));
  EXPECT_EQ(KX_SETTINGS_NULL_KEY, settings_set_int_item(nullptr, 1));
}

// More items than the pool's preset blocks; then a fresh store is empty.
TEST_F(Settings, GrowsPastItsPoolAndEmptiesOnUninit) {
  for (int i = 0; i < 300; ++i) ASSERT_EQ(0, settings_set_int_item(("k." + std::to_string(i)).c_str(), i));
  for (int i = 0; i < 300; i += 37) EXPECT_EQ(std::to_string(i), get(("k." + std::to_string(i)).c_str(), "x"));
  // SetUp initialised the store twice, yet one call closes it: initialisations are not counted.
  ASSERT_EQ(0, settings_uninitialize());
  char buf[256] = "d";
  EXPECT_EQ(kx::NOT_INITIALISED, settings_get_str_item("k.1", buf));
  // A failed read leaves the caller's default in place.
  EXPECT_STREQ("d", buf);
  EXPECT_EQ(kx::NOT_INITIALISED, settings_set_str_item("k.1", "v"));
  // TearDown closes this second store.
  ASSERT_EQ(0, settings_initialize());
  EXPECT_EQ("fresh", get("k.1", "fresh"));
}

// The engine and the task manager use the store from their own threads.
TEST_F(Settings, TwoThreadsReadAndWrite) {
  auto worker = [](const char* prefix) {
    for (int i = 0; i < 500; ++i) {
      // Each thread rewrites its 50 keys ten times, and the prefixes keep the threads' keys apart,
      // so a thread must read back its own last write. Key 49 ends with 499 and key 0 with 450.
      const std::string key = std::string(prefix) + std::to_string(i % 50);
      settings_set_int_item(key.c_str(), i);
      int v = -1;
      settings_get_int_item(key.c_str(), &v);
      EXPECT_EQ(i, v);
    }
  };
  std::thread a(worker, "engine."), b(worker, "evm.");
  a.join();
  b.join();
  EXPECT_EQ("499", get("engine.49", ""));
  EXPECT_EQ("450", get("evm.0", ""));
}

}  // namespace
