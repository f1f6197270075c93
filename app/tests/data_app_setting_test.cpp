// Remote configuration: the reader of app_config.xml, and the fetch against
// nginx on loopback through the task manager's small transfers, with the
// outcome arriving as event 1513 on the UI thread.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/data/app_setting.h"
#include "app/data/last_modify.h"
#include "evm/build_em/ev_task_manager.h"
#include "evm/em_asyn_frame/em_asyn_frame.h"
#include "evm/scheduler/scheduler.h"
#include "evm/tests/fake_engine.h"
#include "platform/device.h"
#include "runtime/common/settings.h"
#include "runtime/interface/file.h"
#include "runtime/interface/network.h"
#include "testing/support/servers.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"
#include "toolkit/ios_interface/paths.h"
#include "toolkit/tests/delegate_fixture.h"

namespace {

// Tests the remote configuration: the XML reader on files written to the home directory, and the
// fetch against an nginx on loopback. AppSetting builds the whole stack, from device settings up
// to the task manager on a fake engine, with a clock moved by hand. AppSettingFetch adds the
// server, starts updates, and drives the task manager and the UI loop until the outcome event
// arrives. The disk source here reports 1 << 30 KB free, so results do not depend on the machine's
// own disk.
int plenty_of_space(const char*, uint32_t* kb) {
  *kb = 1u << 30;
  return 0;
}

// Binary mode keeps every byte, so two files can be compared exactly. A file that cannot be opened
// gives an empty string, the same as an empty file.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class AppSetting : public kxtest::DelegateTest {
 protected:
  void SetUp() override {
    DelegateTest::SetUp();
    // The device configuration is shared by the whole process. It is saved here, changed before
    // launch() and put back in TearDown.
    saved_ = plat::Device::shared().config();
    plat::Config c = saved_;
    ASSERT_TRUE(c.set("KX_DOCUMENTS_DIR", docs_.path()));
    plat::Device::shared().configure(c);
    launch();
    ASSERT_TRUE(launched_);
    settle();
    ASSERT_EQ(0, init_resource_path());
    settings_initialize();
    kx_set_free_disk_source(plenty_of_space);
    kx_uninit_network();
    fake::install();
    // Lets the fake engine carry out real transfers. The timeout test turns this off to get one
    // that stays unanswered.
    fake::engine().live_http = true;
    const std::string h = home();
    ASSERT_EQ(0, evm_init(h.c_str(), uint32_t(h.size())));
    ASSERT_EQ(0, evm_init_network(7));
    // Two steps of one second on the test clock bring the network state to 2, which is checked
    // next and which every test here starts from.
    pass(1000);
    pass(1000);
    ASSERT_EQ(2, em_call([] { return em_network_state(); }));
    // Reading a configuration writes these globals, so values left by an earlier test must be
    // cleared first.
    download_speed = -1;
    cdn_flag = enable_cdn_threshold = disable_cdn_threshold = 0;
    KX_RECT none{0, 0, 0, 0};
    // A widget of zero size, there only as the target of the outcome event.
    receiver_ = create_widget(0, nullptr, &none, 0, 0, 0);
    ASSERT_NE(nullptr, receiver_);
    ASSERT_EQ(0, app_setting_create(&setting_));
    ASSERT_NE(nullptr, setting_);
  }
  // GoogleTest calls TearDown even after a fatal failure in SetUp, which is why receiver_ may
  // still be null here. The order runs from the top of the stack down: the setting and its
  // receiver, then the task manager, then the engine beneath it.
  void TearDown() override {
    app_setting_destroy(setting_);
    if (receiver_) destroy_widget(receiver_);
    evm_uninit();
    fake::http_join();
    fake::uninstall();
    kx_set_free_disk_source(nullptr);
    kx_uninit_network();
    settings_uninitialize();
    uninit_resource_path();
    plat::Device::shared().configure(saved_);
    DelegateTest::TearDown();
  }
  // Moves the test clock and then runs one expiry pass, so timeouts follow the milliseconds given
  // here and not the time the test really takes.
  void pass(uint64_t ms) {
    kx_clock_advance(ms);
    em_call([] { return em_run_expiry_pass(); });
  }
  // The limit is real time, while each turn moves the test clock by 100 ms: fifty turns are five
  // seconds to the task manager. Both the task manager and the UI loop are driven, because an
  // outcome has to pass from the one to the other. The condition is checked before the first step,
  // so one that already holds moves nothing.
  bool pump_until(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + kxtest::kBound;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      pass(100);
      loop().run_once(5);
    }
    return true;
  }
  // Handler that runs after the configuration's own: counts outcomes.
  static int count_event(WIDGET*, int, void* param, int*) {
    ++delivered_;
    (void)param;
    return 1;
  }
  // The stream is a temporary and closes at the end of the statement, so the file is complete on
  // disk before a test reads it.
  void write_home_config(const std::string& xml) { std::ofstream(home() + "app_config.xml") << xml; }
  std::string home() const { return get_home_path(); }
  std::string config() const { return home() + "app_config.xml"; }

  kxtest::TempDir docs_;
  plat::Config saved_;
  WIDGET* receiver_ = nullptr;
  app_setting* setting_ = nullptr;
  // Static because count_event is a plain function without access to the fixture. The value
  // therefore outlives a test, and AppSettingFetch resets it in its SetUp.
  static inline int delivered_ = 0;
};

TEST_F(AppSetting, DefaultsAndGettersWithoutAnObject) {
  ASSERT_EQ(0, app_setting_init(setting_));  // no cached file
  EXPECT_EQ(2, get_load_min_timeout(setting_));
  EXPECT_EQ(5, get_load_max_timeout(setting_));
  EXPECT_EQ(1, get_loading_gif_visible(setting_));
  EXPECT_EQ(93, get_loading_gif_left(setting_));
  EXPECT_EQ(429, get_loading_gif_top(setting_));
  EXPECT_EQ(0, get_conf_high_quality_flag(setting_));
  EXPECT_EQ(100, setting_->default_volume);
  EXPECT_EQ(1, setting_->show_screen_time);
  EXPECT_STREQ("", get_loading_bg_url(setting_));
  EXPECT_EQ(-1, app_setting_init(nullptr));
  // Without an object the timeouts and the visibility keep their defaults of 2, 5 and 1, but the
  // positions are 0 instead of 93 and 429, and the addresses are null instead of empty.
  EXPECT_EQ(2, get_load_min_timeout(nullptr));
  EXPECT_EQ(5, get_load_max_timeout(nullptr));
  EXPECT_EQ(1, get_loading_gif_visible(nullptr));
  EXPECT_EQ(0, get_loading_gif_left(nullptr));
  EXPECT_EQ(0, get_loading_gif_top(nullptr));
  EXPECT_EQ(nullptr, get_loading_bg_url(nullptr));
  EXPECT_EQ(nullptr, get_loading_gif_url(nullptr));
}

TEST_F(AppSetting, CachedFileIsReadAtInit) {
  const std::string long_url = "http://h/" + std::string(1014, 'x');  // 1,023 bytes: ignored
  // For single values the attribute's name does not matter and the first one counts: whatever="3"
  // is taken, other="9" is not. The loading_gif attributes go by name and may come in any order.
  // Of the three backgrounds the empty and the overlong one are passed over, so the first address
  // stays.
  write_home_config(
      "<anything>"
      "<loading_min_timeout whatever=\"3\" other=\"9\"/><loading_max_timeout value=\"61\"/>"
      "<high_quality_flag v=\"1\"/><enable_p2p_level v=\"4\"/><default_volume v=\"abc\"/>"
      "<loading_gif top=\"7\" url=\"http://h/a.gif\" left=\"5\" visible=\"0\"/>"
      "<loading_bg url=\"http://h/bg.png\"/><loading_bg url=\"\"/><loading_bg url=\"" + long_url + "\"/>"
      "<unknown value=\"1\"/>"
      "<download_enable_cdn v=\"1\"/><download_enable_cdn_threshold v=\"30\"/>"
      "<download_disable_cdn_threshold v=\"80\"/><download_speed v=\"0\"/>"
      "</anything>");
  ASSERT_EQ(0, app_setting_init(setting_));
  EXPECT_EQ(3, get_load_min_timeout(setting_));
  EXPECT_EQ(5, get_load_max_timeout(setting_));  // out of range keeps the default
  EXPECT_EQ(1, get_conf_high_quality_flag(setting_));
  EXPECT_EQ(4, setting_->p2p_level);
  EXPECT_EQ(0, setting_->default_volume);  // not a number
  EXPECT_EQ(0, get_loading_gif_visible(setting_));
  EXPECT_STREQ("http://h/a.gif", get_loading_gif_url(setting_));
  EXPECT_EQ(5, get_loading_gif_left(setting_));
  EXPECT_EQ(7, get_loading_gif_top(setting_));
  EXPECT_STREQ("http://h/bg.png", get_loading_bg_url(setting_));
  EXPECT_EQ(1, cdn_flag);
  EXPECT_EQ(30, enable_cdn_threshold);
  EXPECT_EQ(80, disable_cdn_threshold);
  // A speed of 0 in the file is turned into -1.
  EXPECT_EQ(-1, download_speed);
  // The task manager got them.
  int32_t speed = 0, enable = 0;
  // speed starts at 0, so the wait cannot succeed on its starting value; the item has to be read
  // as -1 from the task manager.
  ASSERT_TRUE(pump_until([&] {
    evm_settings_get_int_item("system.download_limit_speed", &speed);
    return speed == -1;
  }));
  evm_settings_get_int_item("system.enable_cdn_speed", &enable);
  EXPECT_EQ(30, enable);

  // An empty animation address clears it; a long one is ignored.
  EXPECT_EQ(-1, set_loading_gif_url(setting_, long_url.c_str()));
  EXPECT_EQ(0, set_loading_gif_url(setting_, ""));
  EXPECT_STREQ("", get_loading_gif_url(setting_));
  // Unlike the animation, the background refuses an empty address and keeps the one it has.
  EXPECT_EQ(-1, set_loading_bg_url(setting_, ""));
  EXPECT_STREQ("http://h/bg.png", get_loading_bg_url(setting_));
  // The longest address that is accepted: 9 + 1013 = 1,022 bytes pass, one byte more was refused
  // above.
  const std::string edge = "http://h/" + std::string(1013, 'y');  // 1,022 bytes
  EXPECT_EQ(0, set_loading_bg_url(setting_, edge.c_str()));
  EXPECT_EQ(edge, get_loading_bg_url(setting_));
}

// At scale 2 both elements write the same address, so document order decides: "wide" from the
// first text, "narrow" from the reversed one. At scale 1 the 640 element is skipped, so "narrow"
// stays even though the wide one comes last.
TEST_F(AppSetting, WideBackgroundOnlyAtScaleTwoAndTheLaterWins) {
  const std::string both = "<c><loading_bg u=\"narrow\"/><loading_bg_640 u=\"wide\"/></c>";
  const std::string reversed = "<c><loading_bg_640 u=\"wide\"/><loading_bg u=\"narrow\"/></c>";
  ASSERT_EQ(0, app_setting_init(setting_));
  std::ofstream(config()) << both;
  ASSERT_EQ(0, read_app_config_from_xml(setting_, config().c_str()));
  EXPECT_STREQ("wide", get_loading_bg_url(setting_));
  std::ofstream(config()) << reversed;
  ASSERT_EQ(0, read_app_config_from_xml(setting_, config().c_str()));
  EXPECT_STREQ("narrow", get_loading_bg_url(setting_));
  set_eui_display_scale(d_->instance, 1, 1);
  std::ofstream(config()) << both;
  ASSERT_EQ(0, read_app_config_from_xml(setting_, config().c_str()));
  EXPECT_STREQ("narrow", get_loading_bg_url(setting_));
}

TEST_F(AppSetting, UnreadableFileChangesNothing) {
  ASSERT_EQ(0, app_setting_init(setting_));
  // Two well-formed settings come before the broken end. Neither 9 nor 77 may show up afterwards,
  // so values may be applied only once the whole file has parsed.
  std::ofstream(config()) << "<c><loading_min_timeout v=\"9\"/><download_speed v=\"77\"/><broken";
  EXPECT_EQ(1, read_app_config_from_xml(setting_, config().c_str()));
  EXPECT_EQ(2, get_load_min_timeout(setting_));
  EXPECT_EQ(-1, download_speed);
  EXPECT_EQ(1, read_app_config_from_xml(setting_, (home() + "missing.xml").c_str()));
}

class AppSettingFetch : public AppSetting {
 protected:
  void SetUp() override {
    AppSetting::SetUp();
    www_ = docs_.path() + "/www";
    ASSERT_EQ(0, kx_mkdir(www_.c_str()));
    std::ofstream(www_ + "/app_config.xml")
        << "<config><loading_min_timeout value=\"4\"/><loading_bg url=\"http://h/fresh.png\"/>"
           "<download_speed value=\"0\"/></config>";
    kxtest::NginxOptions o;
    o.root = www_;
    std::string error;
    ASSERT_TRUE(nginx_.start(o, &error)) << error;
    point_at("/app_config.xml");
    // No cached file exists yet, so init leaves the defaults and a minimum timeout of 4 can only
    // come from a fetch.
    ASSERT_EQ(0, app_setting_init(setting_));
    delivered_ = 0;
  }
  void point_at(const std::string& path) {
    // The port is asked from the running server, so nginx must be started before this is called.
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx_.port()) + path;
    ASSERT_EQ(0, evm_settings_set_str_item("ui.server.config", url.c_str()));
  }
  // Starts a fetch and waits for its event.
  void fetch() {
    // The count is taken before the update starts. The wait asks for any growth, not for exactly
    // one more, because count_event is connected again on every call.
    const int before = delivered_;
    ASSERT_EQ(0, app_setting_update(receiver_));
    // The configuration's handler is the receiver's; a second one counts.
    connect_event(receiver_, APP_SETTING_EVENT, receiver_, count_event, 0);
    ASSERT_TRUE(pump_until([&] { return delivered_ > before; }));
    settle();
  }
  // nginx writes its log line after the answer: wait for it (bounded).
  std::vector<std::string> log_lines(size_t count) {
    // The result of the wait is dropped: when it runs out, the caller gets too few lines and its
    // own size check fails.
    kxtest::wait_until([&] { return nginx_.access_log_lines().size() >= count; });
    return nginx_.access_log_lines();
  }
  last_modify_record stored() {
    last_modify_record r{};
    // EXPECT, not ASSERT, because a fatal assertion can only stand in a function that returns
    // void.
    EXPECT_EQ(0, last_modify_get_modify_time("app_config.xml", &r));
    return r;
  }

  std::string www_;
  kxtest::Nginx nginx_;
};

TEST_F(AppSettingFetch, FreshCopyThenNotModified) {
  fetch();
  EXPECT_EQ(slurp(www_ + "/app_config.xml"), slurp(config()));
  EXPECT_EQ(4, get_load_min_timeout(setting_));
  EXPECT_STREQ("http://h/fresh.png", get_loading_bg_url(setting_));
  const last_modify_record first = stored();
  EXPECT_NE(0, first.last_modify[0]);
  EXPECT_NE(0u, first.fetch_time);
  int32_t speed = 0;
  ASSERT_TRUE(pump_until([&] {
    evm_settings_get_int_item("system.download_limit_speed", &speed);
    return speed == -1;
  }));

  // The second fetch asks If-Modified-Since, gets 304 and changes nothing.
  set_loading_bg_url(setting_, "http://h/local.png");
  fetch();
  auto lines = log_lines(2);
  ASSERT_EQ(2u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find(" 200 "));
  EXPECT_NE(std::string::npos, lines[1].find(" 304 "));
  // The address was changed by hand before the second fetch. Reading the cached file again would
  // have brought back fresh.png, so a 304 must not apply the file anew.
  EXPECT_STREQ("http://h/local.png", get_loading_bg_url(setting_));
  const last_modify_record second = stored();
  EXPECT_STREQ(first.last_modify, second.last_modify);
  // The fetch time stays that of the first download; a 304 does not renew it.
  EXPECT_EQ(first.fetch_time, second.fetch_time);
  EXPECT_EQ(slurp(www_ + "/app_config.xml"), slurp(config()));
}

TEST_F(AppSettingFetch, RefusalsKeepFileAndRecord) {
  fetch();
  const last_modify_record first = stored();
  const std::string cached = slurp(config());
  point_at("/missing.xml");
  set_loading_bg_url(setting_, "http://h/local.png");
  // A 404 still brings the event, otherwise this call would run into its time limit. The body of
  // the error answer must not reach the cached file, the settings or the record.
  fetch();
  const auto lines = log_lines(2);
  ASSERT_EQ(2u, lines.size());
  EXPECT_NE(std::string::npos, lines.back().find(" 404 "));
  EXPECT_EQ(cached, slurp(config()));
  EXPECT_STREQ("http://h/local.png", get_loading_bg_url(setting_));
  const last_modify_record after = stored();
  EXPECT_STREQ(first.last_modify, after.last_modify);
  EXPECT_EQ(first.fetch_time, after.fetch_time);
}

TEST_F(AppSettingFetch, TimedOutTransferKeepsFileAndRecord) {
  fetch();
  const last_modify_record first = stored();
  const std::string cached = slurp(config());
  // The engine answers nothing; 30 seconds later it gives the transfer up.
  fake::engine().live_http = false;
  const int before = delivered_;
  // Started by hand instead of through fetch(), which would wait for an event that cannot come
  // until this test ends the transfer itself.
  ASSERT_EQ(0, app_setting_update(receiver_));
  connect_event(receiver_, APP_SETTING_EVENT, receiver_, count_event, 0);
  uint32_t id = 0;
  ASSERT_TRUE(pump_until([&] {
    // The lock covers just this look into the engine's map and is released before the next pass
    // runs. The last key is the highest transfer id.
    std::lock_guard<std::mutex> hold(fake::engine().lock);
    if (fake::engine().http.empty()) return false;
    id = fake::engine().http.rbegin()->first;
    EXPECT_EQ(30u, fake::engine().http.rbegin()->second.timeout_s);
    return true;
  }));
  // Uses up the full 30 seconds the transfer was given, then the next call reports its failure
  // with -1.
  pass(30'000);
  fake::http_finish(id, -1);
  ASSERT_TRUE(pump_until([&] { return delivered_ > before; }));
  settle();
  EXPECT_EQ(cached, slurp(config()));
  const last_modify_record after = stored();
  EXPECT_STREQ(first.last_modify, after.last_modify);
  EXPECT_EQ(first.fetch_time, after.fetch_time);
}

TEST_F(AppSettingFetch, NoAddressNoFetch) {
  ASSERT_EQ(0, evm_settings_set_str_item("ui.server.config", " "));
  // An address of one space counts as none: the update still returns 0, yet no request is sent.
  // The five passes give a stray one the time to show up in the log.
  ASSERT_EQ(0, app_setting_update(receiver_));
  for (int i = 0; i < 5; ++i) pass(100);
  EXPECT_TRUE(nginx_.access_log_lines().empty());
  EXPECT_FALSE(kx_file_exist(config().c_str()));
}

}  // namespace
