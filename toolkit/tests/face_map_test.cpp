/*
 * Tests the scan of a font directory that fills a map from face name to file path. Most tests
 * create empty files in a temporary directory, point the shared device configuration at it and run
 * init_font_family_map; entries() then copies the map for comparison. The answer 0 means that
 * every file with a font extension went in. The answer 1 covers total failure as well as a single
 * skipped file, so the map can hold usable entries even then.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "platform/device.h"
#include "runtime/common/mempool.h"
#include "runtime/common/set.h"
#include "testing/support/runtime_fixture.h"
#include "testing/support/temp_dir.h"
#include "toolkit/ios_interface/paths.h"

namespace {

// The map's keys are pointers, so they have to be ordered by the text behind them; this is what
// lets a literal find a key that the scan allocated. Both strings must end in a zero.
int compare_u16(const void* a, const void* b) {
  std::u16string_view x(static_cast<const char16_t*>(a)), y(static_cast<const char16_t*>(b));
  return x < y ? -1 : x > y ? 1 : 0;
}

class FaceMapTest : public kxtest::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    saved_ = plat::Device::shared().config();
    map_init(&map, compare_u16);
  }
  void TearDown() override {
    // The test frees the keys and values itself. That has to happen before map_clear, while the
    // nodes that lead to them still exist.
    for (t_set_node* n = map_begin(&map); n != map_end(&map); n = successor(&map._set, n)) {
      kx_free(map_pair(n)->_key);
      kx_free(map_pair(n)->_value);
    }
    map_clear(&map);
    plat::Device::shared().configure(saved_);
    RuntimeTest::TearDown();
  }
  void use_font_dir(const std::string& dir) {
    // Starts from the saved configuration, so that only the font directory differs until TearDown
    // restores the rest.
    plat::Config c = saved_;
    ASSERT_TRUE(c.set("KX_FONT_DIR", dir));
    plat::Device::shared().configure(c);
  }
  // Empty files are enough, because the scan goes by the name and not by the content.
  void touch(const std::string& name) { ASSERT_TRUE(kxtest::write_file(fonts.file(name), "")); }
  // face name (as UTF-8 for the test's reading) -> path bytes
  std::map<std::u16string, std::string> entries() {
    std::map<std::u16string, std::string> out;
    for (t_set_node* n = map_begin(&map); n != map_end(&map); n = successor(&map._set, n))
      out[static_cast<const char16_t*>(map_pair(n)->_key)] = static_cast<const char*>(map_pair(n)->_value);
    return out;
  }
  kx_map map{};
  char16_t* default_face = nullptr;
  kxtest::TempDir fonts;
  plat::Config saved_;
};

TEST_F(FaceMapTest, OnlyExactTtfAndTtcExtensionsAreEntered) {
  // Two of the six names fit. The match is case-sensitive and looks at the last extension, so
  // B.TTF and C.ttf.bak are left out, and leaving them out is no failure.
  for (const char* n : {"A.ttf", "B.TTF", "STHeiti-Light.ttc", "C.ttf.bak", "D.otf", "noext"}) touch(n);
  use_font_dir(fonts.path());
  EXPECT_EQ(0, init_font_family_map(&map, &default_face));
  auto e = entries();
  ASSERT_EQ(2u, e.size());
  EXPECT_EQ(fonts.path() + "/A.ttf", e[u"A"]);
  EXPECT_EQ(fonts.path() + "/STHeiti-Light.ttc", e[u"STHeiti-Light"]);
  ASSERT_NE(nullptr, default_face);
  EXPECT_EQ(u"STHeiti-Light", std::u16string(default_face));
  void* key_in_map = nullptr;
  ASSERT_EQ(0, map_find_node(&map, u"STHeiti-Light", &key_in_map));
}

TEST_F(FaceMapTest, NonAsciiNamesGiveUtf16FacesAndGbkPaths) {
  touch("宋体.ttf");
  use_font_dir(fonts.path());
  EXPECT_EQ(0, init_font_family_map(&map, &default_face));
  auto e = entries();
  ASSERT_EQ(1u, e.size());
  // The key is UTF-16, but the path holds the name in GBK, two bytes for each character: CB CE and
  // CC E5.
  EXPECT_EQ(fonts.path() + "/\xCB\xCE\xCC\xE5.ttf", e[u"宋体"]);
  // The default face is set only when STHeiti-Light is among the files.
  EXPECT_EQ(nullptr, default_face);
}

TEST_F(FaceMapTest, FailuresAnswerOne) {
  EXPECT_EQ(1, init_font_family_map(nullptr, &default_face));
  use_font_dir(fonts.path() + "/missing");
  EXPECT_EQ(1, init_font_family_map(&map, &default_face));
  use_font_dir(fonts.path());
  EXPECT_EQ(1, init_font_family_map(&map, &default_face));  // empty directory
  EXPECT_EQ(0u, map_size(&map));

  // A second file of one face keeps the first and reports that not all went in.
  touch("A.ttc");
  touch("A.ttf");
  // A.ttc sorts before A.ttf, so it is the one that keeps the face A.
  EXPECT_EQ(1, init_font_family_map(&map, &default_face));
  auto e = entries();
  ASSERT_EQ(1u, e.size());
  EXPECT_EQ(fonts.path() + "/A.ttc", e[u"A"]);

  // A name whose path would pass 254 characters is skipped, not cut.
  std::string long_name = std::string(250 - fonts.path().size(), 'x') + ".ttf";
  // Directory, slash, 250 minus the directory's length, and 4 for the extension add up to 255
  // characters, one more than fits.
  touch(long_name);
  touch("Z.ttf");
  EXPECT_EQ(1, init_font_family_map(&map, &default_face));
  // The map was not cleared between the scans, so A is there from the one before.
  EXPECT_EQ(2u, entries().size());  // A and Z
}

TEST_F(FaceMapTest, NamesWithoutAGbkFormAreSkippedAndTheScanGoesOn) {
  // Sorted, the unconvertible name comes between the two others.
  for (const char* n : {"A.ttf", "B\xF0\x9F\x98\x80.ttf", "C.ttf"}) touch(n);
  use_font_dir(fonts.path());
  // The four bytes after B are one character that GBK lacks. Finding C, which sorts after it,
  // shows that the scan did not stop there.
  EXPECT_EQ(1, init_font_family_map(&map, &default_face));
  auto e = entries();
  EXPECT_EQ(2u, e.size());
  EXPECT_TRUE(e.count(u"A") && e.count(u"C"));
}

TEST_F(FaceMapTest, PreparedFontDirectoryListsTheApplicationsFaces) {
  std::string dir = plat::Config::defaults().font_dir;
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir << " is missing: run scripts/setup";
  use_font_dir(dir);
  EXPECT_EQ(0, init_font_family_map(&map, &default_face));
  auto e = entries();
  // The check for existence follows links, so a link whose font file is not installed fails here
  // although the scan entered it.
  for (const char16_t* face : {u"STHeiti-Light", u"Helvetica", u"_H_Helvetica"}) {
    ASSERT_TRUE(e.count(face));
    EXPECT_TRUE(std::filesystem::exists(e[face])) << e[face];  // links to real font files
  }
  ASSERT_NE(nullptr, default_face);
}

}  // namespace
