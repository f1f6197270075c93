#pragma once
// The application driver: builds the delegate, launches it, makes it active,
// runs the main loop until quit, then resigns, terminates and destroys the
// delegate, so that what it saves at destruction is saved. SIGINT and SIGTERM
// quit the same way.
//
// The run shows the application through the backend that choose_backend
// (platform/sdl_backend.h) takes from KX_BACKEND: headless (no window; tests
// script input) or an SDL2 window, whose window events become the
// life-cycle changes below and whose close quits.
#include <atomic>
#include <functional>
#include <memory>

#include "platform/run_loop.h"

namespace plat {

class SdlBackend;

class AppDelegate {
 public:
  virtual ~AppDelegate() = default;
  // False ends the run at once (the delegate is still destroyed).
  virtual bool did_finish_launching() { return true; }
  virtual void will_resign_active() {}
  virtual void did_become_active() {}
  virtual void did_enter_background() {}
  virtual void will_enter_foreground() {}
  virtual void will_terminate() {}
  // Runs right before the driver destroys the delegate, on every way out,
  // while a derived delegate is still whole.
  virtual void will_destroy() {}
};

class Application {
 public:
  using Factory = std::function<std::unique_ptr<AppDelegate>()>;

  // Runs an application on the calling thread, which becomes the UI thread
  // (its loop is the main loop). Returns 0, or 1 when no delegate was made,
  // launching failed, or the SDL2 backend was asked for and cannot start.
  static int run(const Factory& make);
  // The running application, or null.
  static Application* shared();

  AppDelegate* delegate() const { return delegate_.get(); }
  RunLoop& loop() const { return loop_; }
  bool is_active() const { return active_; }
  bool in_background() const { return background_; }
  // The window backend of the run; null when it runs headless.
  SdlBackend* window_backend() const { return backend_; }

  // Ends the run after the current pass. Thread-safe.
  void quit();
  // Life-cycle changes that a windowing backend reports and tests script.
  // Each calls its hook only when the state changes.
  void resign_active();
  void become_active();
  void enter_background();
  void enter_foreground();

 private:
  explicit Application(RunLoop& loop) : loop_(loop) {}
  RunLoop& loop_;
  std::unique_ptr<AppDelegate> delegate_;
  SdlBackend* backend_ = nullptr;
  std::atomic<bool> quit_{false};
  bool active_ = false;
  bool background_ = false;
};

}  // namespace plat
