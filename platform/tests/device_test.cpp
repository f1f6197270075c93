/*
 * Checks how device settings are parsed and layered, and how the shared device then reports
 * screens, modes and version facts. The configuration tests work on their own Config values, while
 * the device tests install one into the process-wide device. Those save the current configuration
 * first and put it back at the end, so that later tests see the device as it was.
 */
#include "platform/device.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "runtime/ios_interface/device.h"
#include "testing/support/temp_dir.h"

namespace {

using plat::Config;

TEST(DeviceConfig, DefaultsAreTheFullPortraitScreenAndOsFour) {
  Config c = Config::defaults();
  ASSERT_EQ(1u, c.screens.size());
  EXPECT_EQ(640, c.screens[0].pixel_width);
  EXPECT_EQ(960, c.screens[0].pixel_height);
  EXPECT_FLOAT_EQ(2, c.screens[0].scale);
  // Points are pixels divided by the scale: 640 / 2 = 320.
  EXPECT_FLOAT_EQ(320, c.screens[0].points().width);
  EXPECT_EQ("4.0", c.os_version);
  EXPECT_EQ("auto", c.network);
  EXPECT_FALSE(c.documents_dir.empty());
}

// The scale may be left out, but zero or negative sizes and a zero or non-numeric scale are
// refused. One bad entry refuses a whole list of extra screens, the documents directory must be an
// absolute path, and an unknown key fails.
TEST(DeviceConfig, SettingsParseOrAreRefused) {
  struct Case {
    const char* key;
    const char* value;
    bool ok;
  } cases[] = {
      {"KX_SCREEN", "320x480@1", true},  {"KX_SCREEN", "320x480", true},   {"KX_SCREEN", "640x960@2", true},
      {"KX_SCREEN", "640x", false},      {"KX_SCREEN", "0x960@2", false},  {"KX_SCREEN", "640x960@0", false},
      {"KX_SCREEN", "640x960@x", false}, {"KX_SCREEN", "-640x960", false}, {"KX_SCREEN", "640x960@nan", false},
      {"KX_EXTRA_SCREENS", "1280x720,1920x1080", true}, {"KX_EXTRA_SCREENS", "1280x720,big", false},
      {"KX_OS_VERSION", "4.2.1", true},  {"KX_OS_VERSION", "", false},
      {"KX_DOCUMENTS_DIR", "/tmp/docs/", true}, {"KX_DOCUMENTS_DIR", "docs", false},
      {"KX_NETWORK", "wifi", true},      {"KX_NETWORK", "fast", false},    {"KX_UNKNOWN", "1", false},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so an accepted value cannot influence the next one.
    Config cfg = Config::defaults();
    EXPECT_EQ(c.ok, cfg.set(c.key, c.value)) << c.key << "=" << c.value;
  }
  Config cfg = Config::defaults();
  ASSERT_TRUE(cfg.set("KX_SCREEN", "320x480@1"));
  EXPECT_EQ(320, cfg.screens[0].pixel_width);
  EXPECT_FLOAT_EQ(1, cfg.screens[0].scale);
  // All trailing slashes are dropped, not just one.
  ASSERT_TRUE(cfg.set("KX_DOCUMENTS_DIR", "/tmp/docs//"));
  EXPECT_EQ("/tmp/docs", cfg.documents_dir);
  ASSERT_FALSE(cfg.set("KX_SCREEN", "bad"));
  EXPECT_EQ(320, cfg.screens[0].pixel_width);  // a refused value changes nothing
}

TEST(DeviceConfig, FileThenEnvironmentWhichWins) {
  kxtest::TempDir dir;
  std::string file = dir.file("platform.conf");
  // The version is set in both places to show which wins: 4.3 here loses to 5.1 from the
  // environment. The malformed line must not stop the settings after it from being read.
  ASSERT_TRUE(kxtest::write_file(file,
                                 "# test settings\n"
                                 "KX_OS_VERSION = 4.3\n"
                                 "KX_SCREEN=320x480@1\n"
                                 "not a setting\n"
                                 "KX_EXTRA_SCREENS=1024x768,1920x1080,1920x1200\n"));
  setenv("KX_PLATFORM_CONFIG", file.c_str(), 1);
  setenv("KX_OS_VERSION", "5.1", 1);
  Config c = Config::from_environment();
  // Unset before the checks, because a failing ASSERT leaves the test at once and the variables
  // would stay set for the rest of the process.
  unsetenv("KX_PLATFORM_CONFIG");
  unsetenv("KX_OS_VERSION");
  EXPECT_EQ("5.1", c.os_version);
  EXPECT_EQ(320, c.screens[0].pixel_width);
  // The three extra sizes are modes of a single second screen, not three screens, and the first
  // one listed starts as the current mode.
  ASSERT_EQ(2u, c.screens.size());
  EXPECT_EQ(3u, c.screens[1].modes.size());
  EXPECT_EQ(1024, c.screens[1].pixel_width);
}

TEST(Device, ScreensModesAndApplicationFrame) {
  auto& d = plat::Device::shared();
  Config saved = d.config();
  Config c = Config::defaults();
  ASSERT_TRUE(c.set("KX_EXTRA_SCREENS", "1024x768,1920x1080"));
  // Only EXPECT checks follow, which carry on after a failure, so the restoring calls at the end
  // are still reached.
  d.configure(c);
  EXPECT_EQ(2, d.screen_count());
  plat::Rect f = d.application_frame();
  EXPECT_FLOAT_EQ(320, f.width);
  EXPECT_FLOAT_EQ(480, f.height);  // never less a status bar
  d.set_status_bar_hidden(false);
  EXPECT_FLOAT_EQ(480, d.application_frame().height);
  EXPECT_TRUE(d.set_current_mode(1, 1));
  EXPECT_EQ(1920, d.screen(1).pixel_width);
  // The second screen has two modes, so 0 and 1 are the valid indexes and 2 is just past the end.
  EXPECT_FALSE(d.set_current_mode(1, 2));
  EXPECT_FALSE(d.set_current_mode(0, 0));  // the main screen has no mode list
  // An index beyond the last screen yields an empty screen of size 0.
  EXPECT_EQ(0, d.screen(5).pixel_width);
  // The status bar flag was changed through its own setter, so it is set to hidden again that way.
  d.set_status_bar_hidden(true);
  d.configure(saved);
}

TEST(Device, RuntimeDeviceFactsFollowTheConfiguration) {
  auto& d = plat::Device::shared();
  Config saved = d.config();
  struct {
    const char* screen;
    int w, h;
  } cases[] = {{"320x480@1", 320, 480}, {"640x960@2", 640, 960}, {"768x1024@1", 768, 1024}};
  for (auto& c : cases) {
    Config cfg = saved;
    ASSERT_TRUE(cfg.set("KX_SCREEN", c.screen));
    ASSERT_TRUE(cfg.set("KX_DEVICE_MODEL", "Model9"));
    ASSERT_TRUE(cfg.set("KX_OS_VERSION", "4.1"));
    d.configure(cfg);
    int w = 0, h = 0;
    get_ios_screen_size(&w, &h);
    // The size is in pixels, not points: 640x960@2 reports 640 by 960, not 320 by 480.
    EXPECT_EQ(c.w, w) << c.screen;
    EXPECT_EQ(c.h, h) << c.screen;
    // The version string joins the model and the OS version with an underscore.
    EXPECT_STREQ("Model9_4.1", get_ios_software_version());
  }
  d.configure(saved);
}

}  // namespace
