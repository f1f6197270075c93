// Start-up and shut-down of the real application on a temporary home: the
// directories, the cached main frame, the task manager's settings, the
// start-up user action, screens of other sizes, a home that cannot be made,
// and stop steps that all run even after a failure.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/core/app.h"
#include "evm/ev_interface/ev_interface.h"
#include "app/core/app_module.h"
#include "app/core/app_module_scheduler.h"
#include "app/core/system_event.h"
#include "platform/application.h"
#include "platform/device.h"
#include "platform/run_loop.h"
#include "runtime/common/clock.h"
#include "testing/support/command.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"
#include "toolkit/audio/audio_service.h"
#include "toolkit/eui/eui.h"

namespace {

std::vector<std::string> g_trace;

// The application's delegate, keeping what its teardown answered.
class Delegate : public iMireloHDAppDelegate {
 public:
  int unInitApplication() override {
    uninit_result = iMireloHDAppDelegate::unInitApplication();
    return uninit_result;
  }
  int uninit_result = -12345;
};

class StartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KX_BACKEND", "headless", 1);
    had_drivers_ = std::getenv("ALSOFT_DRIVERS") != nullptr;
    setenv("ALSOFT_DRIVERS", "null", 1);
    setenv("KX_SETTINGS_FILE", settings_.c_str(), 1);
    kxtest::write_file(settings_, "ui.server.catalogue = http://127.0.0.1:9/\nmember.main_server_host=127.0.0.1\n"
                                  "system.local_ip=127.0.0.1\n");
    app_set_start_pause_ms(0);
    g_trace.clear();
    app_module_set_trace([](const char* s) { g_trace.emplace_back(s); });
    plat::RunLoop::set_main(&plat::RunLoop::current());
  }
  void TearDown() override {
    if (d_) stop();
    app_module_set_trace(nullptr);
    app_module_set_data_calls(nullptr);
    plat::RunLoop::set_main(nullptr);
    plat::Device::shared().configure(plat::Config::defaults());
    unsetenv("KX_SETTINGS_FILE");
    if (!had_drivers_) unsetenv("ALSOFT_DRIVERS");  // the environment is the process's
    kx_clock_use_system();
  }
  bool had_drivers_ = false;
  void configure(const std::string& screen) {
    plat::Config c = plat::Config::defaults();
    ASSERT_TRUE(c.set("KX_SCREEN", screen));
    c.documents_dir = docs_;
    c.bundle_dir = dir_.file("bundle");
    c.network = "none";
    plat::Device::shared().configure(c);
  }
  bool launch() {
    d_ = new Delegate();
    return d_->applicationDidFinishLaunchingWithOptions();
  }
  void stop() {
    d_->applicationWillTerminate();
    d_->dealloc();
    last_uninit_ = d_->uninit_result;
    delete d_;
    d_ = nullptr;
  }
  std::string home() const { return docs_ + "/.config/"; }

  kxtest::TempDir dir_;
  std::string docs_ = dir_.file("docs");
  std::string settings_ = dir_.file("settings.cfg");
  Delegate* d_ = nullptr;
  int last_uninit_ = -12345;
};

TEST_F(StartTest, StartsOnAFreshHomeAndLeavesItsStateOnStop) {
  configure("640x960@2");
  ASSERT_EQ(0, system(("mkdir -p " + dir_.file("bundle/Resource/640") + " " + home() + "tmp").c_str()));
  kxtest::write_file(dir_.file("bundle/Resource/640/main_frame.cxml"), "<main_frame/>");
  kxtest::write_file(home() + "tmp/main_frame.cxml", "<cached/>");
  ASSERT_TRUE(launch());
  ASSERT_NE(nullptr, app_get_record());
  EXPECT_EQ(1u, app_get_record()->state);
  EXPECT_EQ(2, get_display_x_scale());
  app_module_scheduler* s = nullptr;
  ASSERT_EQ(0, app_module_get_module_scheduler(&s));
  EXPECT_EQ(1u, s->current) << "the loading page comes first";
  EXPECT_EQ(plat::kOrientationPortrait, plat::Device::shared().orientation());
  EXPECT_FALSE(d_->shouldOrientation(3));
  EXPECT_TRUE(d_->shouldOrientation(1));
  for (const char* sub : {"VDDownload", "VDWifi"})
    EXPECT_EQ(0, system(("test -d " + home() + sub).c_str())) << sub;
  EXPECT_EQ("<cached/>", kxtest::read_file(home() + "tmp/main_frame.cxml")) << "a cached main frame is never replaced";
  stop();

  EXPECT_EQ((std::vector<std::string>{"app_common_create", "app_common_init", "system_event_create",
                                      "system_event_init", "app_setting_create", "app_setting_init",
                                      "movie_data_create", "movie_data_init", "app_module_scheduler_create",
                                      "app_module_scheduler_init", "history_create", "history_init", "user_create",
                                      "stat_create", "save_init", "save_uninit", "stat_destroy", "user_destroy",
                                      "history_uninit", "history_destroy", "movie_data_uninit",
                                      "movie_data_destroy", "app_common_uninit", "app_module_scheduler_uninit",
                                      "app_module_scheduler_destroy", "app_setting_destroy",
                                      "system_event_uninit", "system_event_destroy", "app_common_destroy"}),
            g_trace);
  const std::string cfg = kxtest::read_file(home() + "evm.cfg");
  for (const char* item : {"system.ui_version=1.1.1.35", "system.ui_product=6", "system.max_running_tasks=2",
                           "system.max_task_connection=128", "ui.server.catalogue=http://127.0.0.1:9/",
                           "member.main_server_host=127.0.0.1"})
    EXPECT_NE(std::string::npos, cfg.find(item)) << item << " in\n" << cfg;
  EXPECT_EQ(std::string::npos, cfg.find("system.local_ip")) << "only ui. and member. items go to evm.cfg";
  // The start-up action, read by an independent reader of the file format.
  const std::string files = kxtest::run_command("find " + home() + " -name '*uac'");
  ASSERT_FALSE(files.empty()) << "no user-action file";
  int status = 0;
  const std::string records = kxtest::run_command("/usr/bin/python3 " KX_SOURCE_ROOT
                                                  "/app/tests/core_uac_reader.py '" +
                                                      files.substr(0, files.find('\n')) + "'",
                                                  &status);
  EXPECT_EQ(0, status) << records;
  // The start-up action reaches the file only once the engine runs (the task
  // manager answers -1 before); here the network comes up after it, so the
  // file holds the engine's own exit record.
  EXPECT_NE(std::string::npos, ("\n" + records).find("\n0 3 0 \n")) << records;
}

TEST_F(StartTest, AScreenOfAnotherSizeGetsNoScaleAndStillStarts) {
  configure("800x600@1");
  ASSERT_TRUE(launch());
  ASSERT_NE(nullptr, app_get_record());
  EXPECT_EQ(1u, app_get_record()->state);
  EXPECT_EQ(1, get_display_x_scale());
  EXPECT_EQ(1, get_display_y_scale());
}

TEST_F(StartTest, AHomeThatCannotBeMadeEndsTheLaunch) {
  kxtest::write_file(docs_, "a file where the documents directory should be");
  configure("640x960@2");
  launch();
  EXPECT_TRUE(app_get_record() == nullptr || app_get_record()->state == 0);
}

int fail_history(void*) { return 4242; }

TEST_F(StartTest, AFailedModuleStartStopsWhatStartedAndTheTaskManager) {
  configure("640x960@2");
  app_module_data_calls calls = app_module_get_data_calls();
  calls.history_init = fail_history;
  app_module_set_data_calls(&calls);
  EXPECT_FALSE(launch());
  ASSERT_NE(nullptr, app_get_record());
  EXPECT_EQ(0u, app_get_record()->state);
  const std::vector<std::string> tail(g_trace.end() - 8, g_trace.end());
  EXPECT_EQ((std::vector<std::string>{"movie_data_destroy", "app_common_uninit", "app_module_scheduler_uninit",
                                      "app_module_scheduler_destroy", "app_setting_destroy", "system_event_uninit",
                                      "system_event_destroy", "app_common_destroy"}),
            tail);
  app_module_scheduler* s = nullptr;
  EXPECT_EQ(3673, app_module_get_module_scheduler(&s));
  EXPECT_EQ(nullptr, s);
}

// Quits as soon as the application has launched, while the GL driver's
// start that the launch began may still run.
class QuitAtLaunch : public iMireloHDAppDelegate {
 public:
  bool did_finish_launching() override {
    const bool ok = iMireloHDAppDelegate::did_finish_launching();
    std::printf("LAUNCHED %d\n", ok ? 1 : 0);
    if (plat::Application* app = plat::Application::shared()) app->quit();
    return ok;
  }
};

// Run by AQuitRightAfterLaunchEndsTheProcessCleanly in a process of its own.
TEST_F(StartTest, QuitAtLaunchProcess) {
  if (!std::getenv("KX_APP_TEST_QUIT_AT_LAUNCH")) GTEST_SKIP() << "helper of AQuitRightAfterLaunchEndsTheProcessCleanly";
  configure("320x480@1");
  EXPECT_EQ(0, plat::Application::run([] { return std::make_unique<QuitAtLaunch>(); }));
}

// The process ends right after the run: the driver's start must be over by
// then, or its static destructors run under the thread still inside it.
TEST_F(StartTest, AQuitRightAfterLaunchEndsTheProcessCleanly) {
  for (int round = 0; round < 3; ++round) {
    int status = -1;
    const std::string out = kxtest::run_command("KX_APP_TEST_QUIT_AT_LAUNCH=1 /proc/" + std::to_string(getpid()) +
                                                    "/exe --gtest_filter=StartTest.QuitAtLaunchProcess 2>&1",
                                                &status);
    EXPECT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("LAUNCHED 1")) << out;
    EXPECT_EQ(std::string::npos, out.find("Sanitizer")) << out;
  }
}

TEST_F(StartTest, AFailingStopStepDoesNotKeepTheTaskManagerFromSaving) {
  configure("640x960@2");
  app_module_data_calls calls = app_module_get_data_calls();
  calls.history_uninit = [](void*) { return 31; };
  calls.history_create = [](void** slot) {
    *slot = reinterpret_cast<void*>(uintptr_t{1});
    return 0;
  };
  calls.history_destroy = [](void*) { return 0; };
  app_module_set_data_calls(&calls);
  ASSERT_TRUE(launch());
  stop();
  EXPECT_EQ(31, last_uninit_);
  EXPECT_EQ("app_common_destroy", g_trace.back()) << "every later stop step ran";
  // The task manager was stopped too: a second start can start it again.
  app_module_set_data_calls(nullptr);
  ASSERT_TRUE(launch());
  EXPECT_EQ(1u, app_get_record()->state);
}

}  // namespace

namespace {

std::vector<std::string> g_events;
int on_volume(system_event_param* p) {
  g_events.push_back("volume " + std::to_string(static_cast<int>(p->volume * 100 + 0.5f)));
  return 0;
}
int on_network(system_event_param* p) {
  g_events.push_back("network " + std::to_string(p->first) + " " + std::to_string(p->second));
  return 0;
}
int on_home(system_event_param*) {
  g_events.push_back("home");
  return 0;
}

TEST_F(StartTest, HooksRaiseTheSystemEventsAndTheOrientationFollowsThePlayer) {
  configure("320x480@1");
  ASSERT_TRUE(launch());
  system_event* hub = nullptr;
  ASSERT_EQ(0, app_module_get_system_event(&hub));
  g_events.clear();
  system_event_register_volume(hub, on_volume, nullptr);
  system_event_register_network(hub, on_network, nullptr);
  system_event_register_home_button(hub, on_home, nullptr);
  d_->volumeHasChanged(-0.25f);
  d_->volumeHasChanged(0.25f);
  d_->notifyNetworkStatusOrTypeHasBeenChanged(2, 1);
  EXPECT_EQ((std::vector<std::string>{"volume 25", "network 1 2"}), g_events) << "a negative volume raises nothing";

  app_module_scheduler* s = nullptr;
  ASSERT_EQ(0, app_module_get_module_scheduler(&s));
  ASSERT_EQ(0, app_module_scheduler_switch(s, APP_MODULE_PLAYER, s->current, nullptr, nullptr, 0, APP_MODULE_MAIN));
  EXPECT_TRUE(d_->shouldOrientation(3));
  EXPECT_FALSE(d_->shouldOrientation(1));
  EXPECT_FALSE(d_->shouldOrientation(4)) << "no other orientation";
  EXPECT_EQ(plat::kOrientationLandscapeRight, plat::Device::shared().orientation());
  g_events.clear();
  stop();
  EXPECT_EQ(std::vector<std::string>{"home"}, g_events) << "termination raises the home-button event";
}

}  // namespace

namespace {

// Threads this thread started while it carried the name below (a new thread
// takes its creator's name): OpenAL Soft's mixer, started when the device
// runs. Itself not counted.
constexpr const char* kPlayerName = "kx-audio-test";
int mixer_threads() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  const std::string self = std::to_string(gettid());
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.' || self == e->d_name) continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == kPlayerName) ++n;
  }
  closedir(d);
  return n;
}

// The device opened at start-up mixes only while a stream plays, so the idle
// application has no mixer waking every period.
TEST_F(StartTest, TheAudioDeviceRestsUntilAStreamPlays) {
  configure("320x480@1");
  ASSERT_TRUE(launch());
  char name[16] = {};
  prctl(PR_GET_NAME, name);
  prctl(PR_SET_NAME, kPlayerName);
  AUDIO_SERVICE* s = create_audio_service(44100, 2, 16);
  ASSERT_NE(nullptr, s);
  ASSERT_NE(nullptr, s->player);
  const std::vector<int16_t> second(44100 * 2, 1000);
  const auto bytes = static_cast<int32_t>(second.size() * sizeof(int16_t));
  // The first chunk may also rebuild the device for the platform's audio
  // session, whose context keeps a thread of its own: what rests is counted
  // after the first stop.
  int rest = -1;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(0, play_audio_buffer(s, second.data(), bytes));
    ASSERT_EQ(0, play_audio_buffer(s, second.data(), bytes)) << "a second chunk while playing";
    const int playing = mixer_threads();
    if (rest >= 0) {
      EXPECT_EQ(rest + 1, playing) << "a playing stream wakes the device";
    }
    // Stopped (the player's seek or stop): nothing plays any more.
    ASSERT_EQ(0, empty_audio_buffer(s));
    EXPECT_TRUE(kxtest::wait_until([&] { return mixer_threads() == playing - 1; })) << "the device rests again";
    rest = mixer_threads();
  }
  // A stream released while playing lets the device rest too.
  ASSERT_EQ(0, play_audio_buffer(s, second.data(), bytes));
  EXPECT_EQ(rest + 1, mixer_threads());
  destroy_audio_service(s);
  EXPECT_TRUE(kxtest::wait_until([&] { return mixer_threads() == rest; }));
  prctl(PR_SET_NAME, name);
}

}  // namespace
