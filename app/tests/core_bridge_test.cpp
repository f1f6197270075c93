// The system bridge: the system opener takes only web addresses, the volume
// goes through the audio session, the idle timer follows the OS version, and
// the orientation calls turn the device.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/core/system_call.h"
#include "platform/audio_session.h"
#include "platform/device.h"
#include "testing/support/runtime_fixture.h"
#include "testing/support/temp_dir.h"
#include "toolkit/ios_interface/paths.h"

namespace {

// Both singletons and the list of opened addresses outlive a test, so whatever a test changes in
// them has to be put back for the next one.
class BridgeTest : public kxtest::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    setenv("KX_BACKEND", "headless", 1);
    // The opener's list is kept for the whole process; without this a test would also see the
    // addresses opened by an earlier one.
    system_call_clear_opened_urls();
  }
  void TearDown() override {
    // The resource paths were built from a documents directory inside this test's temporary
    // directory, so they are dropped before the device goes back to its defaults.
    uninit_resource_path();
    plat::Device::shared().configure(plat::Config::defaults());
    plat::AudioSession::shared().builtin_source().set_volume(1.0f);
    RuntimeTest::TearDown();
  }
  // Starts from the default configuration on each call, so one version's settings cannot leak into
  // the next. The resource paths are dropped and built again because they follow the device's
  // documents directory. A failed ASSERT here leaves just this helper: the calling test goes on.
  void os_version(const char* v) {
    plat::Config c = plat::Config::defaults();
    c.os_version = v;
    c.documents_dir = dir_.file("docs");
    plat::Device::shared().configure(c);
    uninit_resource_path();
    ASSERT_EQ(0, init_resource_path());
  }
  kxtest::TempDir dir_;
};

TEST_F(BridgeTest, OnlyWebAddressesReachTheOpener) {
  struct Case {
    const char* url;
    int result;
  };
  const Case cases[] = {
      {"http://127.0.0.1/page", 0},   {"HTTPS://example.test/x?a=1", 0}, {"file:///etc/passwd", -1},
      {"data:text/html,hi", -1},      {"javascript:alert(1)", -1},       {"vodmirelo://x", -1},
      {"http://a/\nhttp://b/", -1},   {"", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, system_call_open_url_in_browser(c.url)) << c.url;
  EXPECT_EQ(-1, system_call_open_url_in_browser(nullptr));
  // Accepted addresses are kept in call order and with their spelling unchanged; a refused one
  // must leave no entry.
  EXPECT_EQ((std::vector<std::string>{"http://127.0.0.1/page", "HTTPS://example.test/x?a=1"}),
            system_call_opened_urls());
  EXPECT_TRUE(system_call_headless());
  // The second answer differs within one process, so the variable is read anew on the call and not
  // remembered from the first one. SetUp puts headless back for the next test.
  setenv("KX_BACKEND", "sdl", 1);
  EXPECT_FALSE(system_call_headless());
}

TEST_F(BridgeTest, TheStorePageComesFromItsSettingOnly) {
  // The task manager is not running: no address, nothing opened.
  EXPECT_EQ(0, system_call_open_url_on_app_store(nullptr));
  // The call answers 0 even when it opens nothing, so the empty list is the real evidence.
  EXPECT_TRUE(system_call_opened_urls().empty());
}

TEST_F(BridgeTest, VolumeIsTheSessionsOutputVolume) {
  EXPECT_EQ(0, system_call_change_volume(0.37f));
  EXPECT_EQ(37, system_call_get_current_volume());
  // A level above 1.0 is capped: 3.0 reads back as 100 percent, not 300.
  system_call_change_volume(3.0f);
  EXPECT_EQ(100, system_call_get_current_volume());
}

TEST_F(BridgeTest, TheIdleTimerFollowsTheFlagFromVersionFourOn) {
  struct Case {
    const char* os;
    int flag;
    bool disabled;
  };
  // Before 4.0 the flag is ignored and the timer ends up disabled, even for 0. From 4.0 on the
  // upper bits do not count: 0x101 disables the timer, while 0x100 is nonzero and still leaves it
  // running.
  const Case cases[] = {{"3.1", 0, true}, {"3.1", 1, true}, {"4.0", 0, false}, {"4.0", 0x101, true},
                        {"4.0", 0x100, false}, {"5.1", 1, true}};
  for (const Case& c : cases) {
    os_version(c.os);
    system_call_disable_lock_screen(c.flag);
    EXPECT_EQ(c.disabled, plat::Device::shared().idle_timer_disabled()) << c.os << " " << c.flag;
  }
}

TEST_F(BridgeTest, OrientationStatusBarAndNoDelegate) {
  system_chanage_orientation_to_landscape();
  EXPECT_EQ(plat::kOrientationLandscapeRight, plat::Device::shared().orientation());
  system_chanage_orientation_to_portrait();
  EXPECT_EQ(plat::kOrientationPortrait, plat::Device::shared().orientation());
  // Shown first and hidden second, so the two checks need opposite states and a call that did
  // nothing would fail one of them.
  system_call_show_title_bar(1);
  EXPECT_FALSE(plat::Device::shared().status_bar_hidden());
  EXPECT_EQ(2, plat::Device::shared().status_bar_style());
  system_call_show_title_bar(0);
  EXPECT_TRUE(plat::Device::shared().status_bar_hidden());
  EXPECT_EQ(0, system_call_get_current_network_status()) << "no delegate: no network";
  EXPECT_EQ(0, system_call_set_notify_transport_mode(1));
  system_call_reset_background();
}

}  // namespace
