/*
 * Runs the whole application loop inside the test process and checks the exit code and the exact
 * order of life-cycle callbacks, then checks how the shared audio session delivers volume changes.
 * In the application tests a factory hands over a delegate whose launch callback decides the
 * outcome: it posts work, starts a thread or refuses to launch. The log outlives the run, so the
 * delegate's destruction is recorded too. The audio test works on one session for the process and
 * detaches its local objects before it ends.
 */
#include "platform/application.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_session.h"

namespace {

using plat::Application;

// Keeps a plain pointer to the caller's log and writes to it even from the destructor, so the log
// must be declared outside the run and outlive the delegate.
struct Recording : plat::AppDelegate {
  explicit Recording(std::vector<std::string>* log, std::function<bool()> launch)
      : log_(log), launch_(std::move(launch)) {}
  ~Recording() override { log_->push_back("destroyed"); }
  bool did_finish_launching() override {
    log_->push_back("launch");
    return launch_();
  }
  void will_resign_active() override { log_->push_back("resign"); }
  void did_become_active() override { log_->push_back("active"); }
  void did_enter_background() override { log_->push_back("background"); }
  void will_enter_foreground() override { log_->push_back("foreground"); }
  void will_terminate() override { log_->push_back("terminate"); }
  std::vector<std::string>* log_;
  std::function<bool()> launch_;
};

TEST(Application, SignalsQuitAndQuitDestroysTheDelegate) {
  for (int sig : {SIGTERM, SIGINT}) {
    std::vector<std::string> log;
    int rc = Application::run([&] {
      return std::make_unique<Recording>(&log, [&] {
        Application* app = Application::shared();
        EXPECT_EQ(&app->loop(), plat::RunLoop::main());
        // Posted rather than called here, because the first "active" comes only after launch has
        // returned true. The task runs after this closure has returned, so the local app pointer
        // is captured by value.
        app->loop().post([app, sig] {
          app->enter_background();
          app->enter_foreground();
          raise(sig);  // reaches the loop through the signal pipe
        });
        return true;
      });
    });
    EXPECT_EQ(0, rc) << sig;
    // Going to the background gives "resign" and "background", coming back gives "foreground" and
    // "active", and the signal gives "resign" and "terminate" before the delegate is destroyed.
    EXPECT_EQ((std::vector<std::string>{"launch", "active", "resign", "background", "foreground", "active",
                                        "resign", "terminate", "destroyed"}),
              log)
        << sig;
    struct sigaction now {};
    // A null new action only queries the handler. The second signal starts another run in the same
    // process, so handler, application and main loop must all be gone by now.
    sigaction(sig, nullptr, &now);
    EXPECT_EQ(SIG_DFL, now.sa_handler) << "the previous handler is back";
    EXPECT_EQ(nullptr, Application::shared());
    EXPECT_EQ(nullptr, plat::RunLoop::main());
  }
}

TEST(Application, FailedLaunchStillDestroysTheDelegate) {
  std::vector<std::string> log;
  // A refused launch ends with code 1 and goes straight to destruction: no "active", "resign" or
  // "terminate" is logged.
  EXPECT_EQ(1, Application::run([&] { return std::make_unique<Recording>(&log, [] { return false; }); }));
  EXPECT_EQ((std::vector<std::string>{"launch", "destroyed"}), log);
  EXPECT_EQ(1, Application::run([] { return std::unique_ptr<plat::AppDelegate>(); }));
}

TEST(Application, QuitFromAnotherThread) {
  std::vector<std::string> log;
  std::thread t;
  int rc = Application::run([&] {
    return std::make_unique<Recording>(&log, [&] {
      Application* app = Application::shared();
      // The thread may call quit before launch has returned, so the order of the callbacks in
      // between is not fixed; only the exit code and the final "destroyed" are checked.
      t = std::thread([app] { app->quit(); });
      return true;
    });
  });
  // Joined before t goes out of scope, since destroying a joinable std::thread terminates the
  // process.
  t.join();
  EXPECT_EQ(0, rc);
  EXPECT_EQ("destroyed", log.back());
}

struct Heard {
  uint32_t property = 0;
  uint32_t size = 0;
  // No volume set in the test is negative, so -1 shows that no call has arrived.
  float value = -1;
  int calls = 0;
};

void listener(void* client, uint32_t property, uint32_t size, const void* value) {
  auto* h = static_cast<Heard*>(client);
  h->property = property;
  h->size = size;
  // Copies the four bytes out of the untyped pointer without relying on its type or alignment; the
  // reported size is kept for the test to compare.
  std::memcpy(&h->value, value, 4);
  ++h->calls;
}

TEST(AudioSession, VolumeChangesReachTheListenersAsFourByteFloats) {
  auto& session = plat::AudioSession::shared();
  Heard heard;
  EXPECT_EQ(0, session.add_property_listener(plat::kCurrentHardwareOutputVolume, listener, &heard));
  EXPECT_EQ(plat::AudioSession::kUnsupportedProperty, session.add_property_listener(plat::fourcc("abcd"), listener, &heard));
  session.builtin_source().set_volume(0.25f);
  EXPECT_EQ(1, heard.calls);
  EXPECT_EQ(plat::fourcc("chov"), heard.property);
  EXPECT_EQ(4u, heard.size);
  EXPECT_FLOAT_EQ(0.25f, heard.value);
  session.builtin_source().set_volume(0.25f);  // no change, no call
  EXPECT_EQ(1, heard.calls);

  float v = 0;
  uint32_t size = 4;
  EXPECT_EQ(0, session.get_property(plat::kCurrentHardwareOutputVolume, &size, &v));
  EXPECT_FLOAT_EQ(0.25f, v);
  // Cleared so that the failed read below can be told from one that wrote 0.25 again.
  v = 0;
  EXPECT_NE(0, session.get_property(plat::kAudioRouteChange, &size, &v));
  EXPECT_FLOAT_EQ(0, v);  // untouched

  plat::SettableVolumeSource other;
  session.set_volume_source(&other);
  other.set_volume(0.5f);
  session.builtin_source().set_volume(0.75f);  // no longer the source
  // One call came from 0.25 and one from the new source's 0.5; the 0.75 set on the replaced source
  // adds none.
  EXPECT_EQ(2, heard.calls);
  EXPECT_FLOAT_EQ(0.5f, heard.value);
  // The source and the listener's record are locals while the session lives on, so both are
  // detached before the test returns.
  session.set_volume_source(nullptr);
  session.remove_property_listener(plat::kCurrentHardwareOutputVolume, listener);
  session.builtin_source().set_volume(0.1f);
  EXPECT_EQ(2, heard.calls);
}

}  // namespace
