/*
 * Checks the directories the runtime reports and the disk figures it reads. The fixture redirects
 * the shared device configuration to temporary bundle and document directories, and
 * init_resource_path then derives the path strings from it. A changed configuration shows up in
 * those strings only after another init_resource_path, while uninit_resource_path turns them back
 * into null.
 */
#include "toolkit/ios_interface/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/device.h"
#include "testing/support/command.h"
#include "testing/support/runtime_fixture.h"
#include "testing/support/temp_dir.h"

namespace {

class PathsTest : public kxtest::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    // The device object is shared by the whole process, so its configuration is kept here and put
    // back in TearDown for later tests.
    saved_ = plat::Device::shared().config();
    use_screen("640x960@2");
  }
  void TearDown() override {
    uninit_resource_path();
    plat::Device::shared().configure(saved_);
    RuntimeTest::TearDown();
  }
  // Starts from the saved configuration each time, so nothing set for an earlier screen carries
  // over.
  void use_screen(const char* screen) {
    plat::Config c = saved_;
    ASSERT_TRUE(c.set("KX_SCREEN", screen));
    ASSERT_TRUE(c.set("KX_BUNDLE_DIR", bundle.path()));
    ASSERT_TRUE(c.set("KX_DOCUMENTS_DIR", docs.path()));
    ASSERT_TRUE(c.set("KX_FONT_DIR", bundle.path() + "/fonts"));
    ASSERT_TRUE(c.set("KX_OS_VERSION", "4.2.1"));
    plat::Device::shared().configure(c);
  }
  std::string home() const { return docs.path() + "/.config/"; }
  kxtest::TempDir bundle, docs;
  plat::Config saved_;
};

TEST_F(PathsTest, ResourceDirectoryFollowsTheScreenSize) {
  struct {
    const char* screen;
    const char* sub;
  } cases[] = {{"320x480@1", "/Resource/"}, {"640x960@2", "/Resource/640/"}, {"768x1024@1", nullptr}};
  // The paths are not released between rounds. The last screen has no resource directory, and null
  // there also proves that the 640 path of the round before was dropped, although the call still
  // returns 0.
  for (auto& c : cases) {
    use_screen(c.screen);
    ASSERT_EQ(0, init_resource_path()) << c.screen;
    if (c.sub)
      EXPECT_STREQ((bundle.path() + c.sub).c_str(), get_resource_path()) << c.screen;
    else
      EXPECT_EQ(nullptr, get_resource_path()) << c.screen;
  }
}

TEST_F(PathsTest, HomeTemporaryFontAndOsVersion) {
  ASSERT_EQ(0, init_resource_path());
  EXPECT_STREQ(home().c_str(), get_home_path());
  EXPECT_STREQ((home() + "tmp/").c_str(), get_temporary_path());
  // The font directory was configured without a final slash; the returned path has one, so file
  // names can be appended directly.
  EXPECT_STREQ((bundle.path() + "/fonts/").c_str(), get_font_path());
  EXPECT_STREQ("4.2.1", get_os_version());
  EXPECT_TRUE(std::filesystem::is_directory(home() + "tmp"));  // made with its parents

  // A second start leaves an existing temporary directory and its files alone.
  ASSERT_TRUE(kxtest::write_file(home() + "tmp/keep", "x"));
  ASSERT_EQ(0, init_resource_path());
  EXPECT_EQ("x", kxtest::read_file(home() + "tmp/keep"));

  uninit_resource_path();
  EXPECT_EQ(nullptr, get_home_path());  // never a dangling string
  EXPECT_EQ(nullptr, get_resource_path());
  EXPECT_EQ(nullptr, get_os_version());
}

TEST_F(PathsTest, UsedSpaceSumsTheFilesOfOneDirectoryExactly) {
  std::filesystem::create_directories(home() + "dl/deeper");
  ASSERT_TRUE(kxtest::write_file(home() + "dl/a", std::string(1000, 'a')));
  ASSERT_TRUE(kxtest::write_file(home() + "dl/b", std::string(2000, 'b')));
  ASSERT_TRUE(kxtest::write_file(home() + "dl/deeper/c", std::string(500, 'c')));  // not counted
  // 1000 + 2000 bytes; the 500 in the subdirectory stay out. The directory name works with or
  // without its final slash.
  EXPECT_EQ(3000, getUsedSpace("dl/"));
  EXPECT_EQ(3000, getUsedSpace("dl"));
  // Beyond a float's 24 bits the sum stays exact.
  ASSERT_EQ(0, truncate((home() + "dl/a").c_str(), (int64_t{1} << 34) + 1));
  // Extending file a replaces its 1000 bytes by 2^34 + 1, and b adds 2000. A float sum would lose
  // the odd byte.
  EXPECT_EQ((int64_t{1} << 34) + 1 + 2000, getUsedSpace("dl/"));

  std::filesystem::create_directories(home() + "empty");
  EXPECT_EQ(0, getUsedSpace("empty/"));
  EXPECT_EQ(0, getUsedSpace("missing/"));
}

// df reads the same file-system figures: the total must agree to the byte.
TEST_F(PathsTest, DiskSpaceAgreesWithDf) {
  int status = -1;
  const std::string df = kxtest::run_command("df -B1 --output=size,avail '" + docs.path() + "' | tail -1", &status);
  ASSERT_EQ(0, status);
  long long size = 0, avail = 0;
  ASSERT_EQ(2, std::sscanf(df.c_str(), "%lld %lld", &size, &avail));
  EXPECT_EQ(size, getTotalDiskSpace());
  // Free space may change between the two readings, so it gets 256 MiB of slack, while the total
  // has to match exactly.
  EXPECT_NEAR(static_cast<double>(avail), static_cast<double>(getFreeDiskSpace()), 256.0 * 1024 * 1024);
  EXPECT_GT(getFreeDiskSpace(), 0);

  plat::Config c = plat::Device::shared().config();
  // A documents directory that does not exist yields 0 for both figures rather than an error
  // value.
  ASSERT_TRUE(c.set("KX_DOCUMENTS_DIR", docs.path() + "/gone"));
  plat::Device::shared().configure(c);
  EXPECT_EQ(0, getTotalDiskSpace());
  EXPECT_EQ(0, getFreeDiskSpace());
}

}  // namespace
