// The application driver on the SDL2 backend: window events as life-cycle
// changes, quits by window close and by signal, the delegate always
// destroyed.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/application.h"
#include "platform/tests/sdl/sdl_fixture.h"

namespace {

// A delegate that logs its hooks and runs a script, one step per pass.
class ScriptedDelegate : public plat::AppDelegate {
 public:
  // The log belongs to the fixture and outlives the delegate, so the last hooks can still write to
  // it.
  ScriptedDelegate(std::vector<std::string>* log, std::vector<std::function<void()>> steps)
      : log_(log), steps_(std::move(steps)) {}
  bool did_finish_launching() override {
    log_->push_back("launch");
    next();
    return true;
  }
  void will_resign_active() override { log_->push_back("resign"); }
  void did_become_active() override { log_->push_back("active"); }
  void did_enter_background() override { log_->push_back("background"); }
  void will_enter_foreground() override { log_->push_back("foreground"); }
  void will_terminate() override { log_->push_back("terminate"); }
  void will_destroy() override { log_->push_back("destroy"); }

 private:
  // Posts one step, which posts its successor after it has run. Events pushed by a step thus get a
  // chance to be handled before the next one. The chain ends at the last step, and an empty script
  // posts nothing.
  void next() {
    if (step_ >= steps_.size()) return;
    plat::RunLoop::current().post([this] {
      // The index moves on before the step's body runs.
      steps_[step_++]();
      next();
    });
  }
  std::vector<std::string>* log_;
  std::vector<std::function<void()>> steps_;
  size_t step_ = 0;
};

class SdlLifeCycle : public kxtest::SdlTest {
 protected:
  void SetUp() override {
    SdlTest::SetUp();
    // Application::run() is given only a delegate factory, so the backend is chosen through the
    // environment.
    setenv("KX_BACKEND", "sdl", 1);
  }
  void TearDown() override {
    setenv("KX_BACKEND", "headless", 1);
    SdlTest::TearDown();
  }
  // Usable only from a step, while run() is going on with a window backend; the first step of the
  // first test checks that there is one.
  static plat::SdlBackend& backend() { return *plat::Application::shared()->window_backend(); }
  // Only queues the event; the running application loop has to pick it up.
  static void push_window(uint8_t what) {
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.windowID = SDL_GetWindowID(backend().window(0));
    e.window.event = what;
    backend().push_event(e);
  }
  // The steps are moved into the delegate, so the factory can serve one call. The result is the
  // exit code of the run.
  int run(std::vector<std::function<void()>> steps) {
    return plat::Application::run([&] { return std::make_unique<ScriptedDelegate>(&log_, std::move(steps)); });
  }
  std::vector<std::string> log_;
};

TEST_F(SdlLifeCycle, WindowEventsDriveTheLifeCycleAndClosingEndsIt) {
  EXPECT_EQ(0, run({[] { ASSERT_NE(nullptr, plat::Application::shared()->window_backend()); },
                    [] { push_window(SDL_WINDOWEVENT_FOCUS_LOST); },
                    [] { push_window(SDL_WINDOWEVENT_FOCUS_GAINED); },
                    [] { push_window(SDL_WINDOWEVENT_MINIMIZED); },
                    [] { push_window(SDL_WINDOWEVENT_FOCUS_GAINED); },  // not while minimised
                    [] { push_window(SDL_WINDOWEVENT_RESTORED); },
                    [] { push_window(SDL_WINDOWEVENT_CLOSE); }}));
  // Focus lost gives resign and focus gained active. Minimising gives resign and background, the
  // focus gained meanwhile gives nothing, and restoring gives foreground and active. Closing
  // resigns first, then terminates and destroys.
  EXPECT_EQ((std::vector<std::string>{"launch", "active", "resign", "active", "resign", "background", "foreground",
                                      "active", "resign", "terminate", "destroy"}),
            log_);
}

TEST_F(SdlLifeCycle, SdlQuitAndSigtermEndTheRunTheSameWay) {
  EXPECT_EQ(0, run({[] {
    SDL_Event e{};
    e.type = SDL_QUIT;
    backend().push_event(e);
  }}));
  EXPECT_EQ((std::vector<std::string>{"launch", "active", "resign", "terminate", "destroy"}), log_);
  log_.clear();
  // The default action of SIGTERM would kill the test process, so this passes only if the run
  // handles the signal. It is also a second full run in one process.
  EXPECT_EQ(0, run({[] { raise(SIGTERM); }}));
  EXPECT_EQ((std::vector<std::string>{"launch", "active", "resign", "terminate", "destroy"}), log_);
}

TEST_F(SdlLifeCycle, AnSdlRunThatCannotOpenAWindowFailsWithoutADelegate) {
  // Replaces the offscreen driver chosen in SetUp, which sets it again for the next test.
  setenv("SDL_VIDEODRIVER", "no-such-driver", 1);
  bool made = false;
  EXPECT_EQ(1, plat::Application::run([&] {
    made = true;
    return std::make_unique<plat::AppDelegate>();
  }));
  // The factory was not called: the backend failed before there was a delegate to tell.
  EXPECT_FALSE(made);
}

}  // namespace
