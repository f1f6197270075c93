/*
 * Provides the fixture for tests that need a running application delegate, and a delegate that
 * writes down each hook it receives. SetUp starts the toolkit's global parts, a manual clock and
 * fake network flags; a test then calls launch(), which builds the delegate and runs its launch.
 * Work that is posted only happens when the test runs the loop, through settle() or single passes.
 * TearDown destroys the delegate before it stops the parts the delegate relies on.
 */
#pragma once
// A launched application delegate that records its hooks, on the test's
// thread as the UI thread; the toolkit is started in its preparationInit as
// the application does. Flags for the reachability monitors come from a
// table the test sets.
#include <map>
#include <string>
#include <vector>

#include "platform/audio_session.h"
#include "platform/device.h"
#include "platform/reachability.h"
#include "platform/run_loop.h"
#include "testing/support/runtime_fixture.h"
#include "toolkit/eui/eui.h"
#include "toolkit/eui/eui_thread.h"
#include "toolkit/event/event.h"
#include "toolkit/event/event_queue.h"
#include "toolkit/ios_interface/vellmar_delegate.h"
#include "toolkit/ios_interface/vellmar_network.h"
#include "toolkit/ios_interface/view_controller.h"
#include "toolkit/ios_interface/widget_view.h"
#include "toolkit/widget/eui_mtree.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"
#include "toolkit/window/window_manager.h"

namespace kxtest {

class RecordingDelegate : public VellmarDelegate {
 public:
  std::vector<std::string> log;
  // Both results have to be set before the launch, because the hooks read them during it; launch()
  // does so.
  int prep_result = 0;
  int init_result = 0;
  EUI_INSTANCE* instance = nullptr;
  std::vector<float> volumes;

  int preparationInit() override {
    log.push_back("preparationInit");
    // A non-zero result leaves before init_eui, so instance stays null.
    if (prep_result) return prep_result;
    instance = init_eui(this, 1);
    if (instance) set_eui_display_scale(instance, 2, 2);
    return instance ? 0 : 1;
  }
  int initApplication() override {
    log.push_back("initApplication");
    return init_result;
  }
  int unInitApplication() override {
    log.push_back("unInitApplication");
    uninit_eui(instance);
    instance = nullptr;
    return 0;
  }
  int backgroudApplication() override { return add("backgroudApplication"); }
  int foregroudApplication() override { return add("foregroudApplication"); }
  int pausedApplication() override { return add("pausedApplication"); }
  int resumeApplication() override { return add("resumeApplication"); }
  int exitApplication() override { return add("exitApplication"); }
  int volumeHasChanged(float v) override {
    volumes.push_back(v);
    return add("volumeHasChanged");
  }
  void notifyNetworkStatusOrTypeHasBeenChanged(int current, int previous) override {
    // The new status comes first: "network 2 1" is a change from 1 to 2.
    add("network " + std::to_string(current) + " " + std::to_string(previous));
  }

 private:
  int add(std::string s) {
    log.push_back(std::move(s));
    return 0;
  }
};

inline std::map<uint32_t, uint32_t>& fake_flags() {
  static std::map<uint32_t, uint32_t> m;
  return m;
}

class DelegateTest : public RuntimeTest {
 protected:
  static constexpr uint32_t kInternet = 0;
  static constexpr uint32_t kLocalWiFi = 0xA9FE0000u;

  void SetUp() override {
    RuntimeTest::SetUp();
    eui_thread_init();
    eui_mtree_alloctor_init();
    init_top_level_win_queue();
    // From here timers and animations move on only when a test advances the clock.
    kx_clock_use_manual(1000);
    loop().run_once(0);
    plat::RunLoop::set_main(&loop());
    // The whole table is replaced, so flags changed by an earlier test do not carry over.
    fake_flags() = {{kInternet, plat::kReachable}, {kLocalWiFi, plat::kReachable | plat::kIsDirect}};
    plat::Reachability::set_flag_source([](const plat::Reachability& r, uint32_t* flags) {
      auto it = fake_flags().find(r.address());
      // An address missing from the table counts as a failed query, which differs from one whose
      // flags are 0.
      if (it == fake_flags().end()) return false;
      *flags = it->second;
      return true;
    });
    plat::AudioSession::shared().builtin_source().set_volume(0.5f);
    status_bar_hidden_ = plat::Device::shared().status_bar_hidden();
  }
  void TearDown() override {
    // Comes first, because the delegate's own teardown calls uninit_eui and needs the queues and
    // the allocator released below. It does nothing if the test has already destroyed the
    // delegate.
    destroy();
    for (int i = 0; i < 10 && loop().run_once(0) > 0; ++i) {
    }
    plat::Reachability::set_flag_source({});
    // Turns show and hide the process's status bar: the next test finds it as it was.
    plat::Device::shared().set_status_bar_hidden(status_bar_hidden_);
    plat::RunLoop::set_main(nullptr);
    uninit_top_level_win_queue();
    eui_mtree_alloctor_uninit();
    eui_thread_uninit();
    RuntimeTest::TearDown();
  }

  bool status_bar_hidden_ = true;
  plat::RunLoop& loop() { return plat::RunLoop::current(); }
  // Overwrites d_, so a test that launches twice calls destroy() in between.
  RecordingDelegate& launch(int prep = 0, int init = 0) {
    d_ = new RecordingDelegate();
    d_->prep_result = prep;
    d_->init_result = init;
    launched_ = d_->applicationDidFinishLaunchingWithOptions();
    return *d_;
  }
  // As the driver does: the teardown while the derived delegate is whole,
  // then the object.
  void destroy() {
    if (!d_) return;
    d_->dealloc();
    delete d_;
    d_ = nullptr;
  }
  // Passes until nothing runs (bounded).
  int settle() {
    // Returns the number of passes that did some work; the limit stops a test whose events keep
    // posting new ones.
    int passes = 0;
    while (passes < 1000 && loop().run_once(0) > 0) ++passes;
    return passes;
  }
  WINDOW* window() {
    KX_RECT r{0, 0, 320, 480};
    WINDOW* w = create_window(1, &r, 1, 0);
    // Serves the events of the window's creation, so they do not mix with those a test counts.
    settle();
    return w;
  }

  RecordingDelegate* d_ = nullptr;
  bool launched_ = false;
};

}  // namespace kxtest
