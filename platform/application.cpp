/*
 * Drives one application run on the calling thread, from building the delegate to destroying it.
 * The run publishes the Application through a global pointer and then passes control between the
 * run loop and the optional window backend until the quit flag is set. Signals reach that flag
 * through a pipe watched by the same loop, so the delegate is not called from a signal handler.
 * The life-cycle methods share two flags that drop repeated changes and keep the hooks in order.
 */
#include "platform/application.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>

#include "platform/device.h"
#include "platform/gl.h"
#include "platform/sdl_backend.h"
#include "runtime/common/log.h"

namespace plat {

namespace {

std::atomic<Application*> g_app{nullptr};
int g_signal_pipe[2] = {-1, -1};

// Does nothing but write a byte, because few calls are allowed inside a signal handler. The write
// end is non-blocking, so a full pipe cannot hang the handler, and errno is restored for the code
// that was interrupted.
void on_signal(int) {
  int saved = errno;
  char b = 1;
  [[maybe_unused]] ssize_t n = write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

// Routes SIGINT and SIGTERM into the main loop while the run lasts.
class SignalWatch {
 public:
  explicit SignalWatch(Application& app) : loop_(app.loop()) {
    // Without a pipe no handlers are installed, and the signals keep their previous effect.
    if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    watch_ = loop_.watch_fd(g_signal_pipe[0], EPOLLIN, [&app](uint32_t) {
      char buf[16];
      // Reads until the pipe is empty, so a burst of signals ends in one quit.
      while (read(g_signal_pipe[0], buf, sizeof buf) > 0) {
      }
      app.quit();
    });
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, &old_int_);
    sigaction(SIGTERM, &sa, &old_term_);
    installed_ = true;
  }
  ~SignalWatch() {
    // The old handlers go back before the pipe closes; otherwise a late signal could write to a
    // closed or reused descriptor.
    if (installed_) {
      sigaction(SIGINT, &old_int_, nullptr);
      sigaction(SIGTERM, &old_term_, nullptr);
    }
    if (watch_) loop_.unwatch_fd(watch_);
    for (int& fd : g_signal_pipe) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }

 private:
  RunLoop& loop_;
  RunLoop::WatchId watch_ = 0;
  bool installed_ = false;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

}  // namespace

Application* Application::shared() { return g_app.load(); }

int Application::run(const Factory& make) {
  Device::shared();  // loads the configuration and hands the runtime its device facts
  RunLoop& loop = RunLoop::current();
  RunLoop* previous_main = RunLoop::main();
  RunLoop::set_main(&loop);
  Application app(loop);
  g_app.store(&app);
  int result = 1;
  {
    SignalWatch signals(app);
    std::unique_ptr<SdlBackend> backend;
    bool named = false;
    bool can_run = true;
    if (choose_backend(Device::shared().config().backend, &named) == Backend::Sdl) {
      std::string error;
      backend = SdlBackend::open(loop, &error);
      if (!backend) {
        kx_log_warn("platform: no SDL2 window (%s)%s\n", error.c_str(), named ? "" : "; running headless");
        // A backend that was asked for by name must start or the run fails with 1; otherwise the
        // run goes on without a window.
        can_run = !named;
      }
    }
    app.backend_ = backend.get();
    if (backend) backend->set_application(&app);
    if (can_run) app.delegate_ = make ? make() : nullptr;
    if (app.delegate_ && app.delegate_->did_finish_launching()) {
      result = 0;
      app.become_active();
      if (backend) backend->after_pass();
      while (!app.quit_.load()) {
        loop.run_once(-1);
        if (backend) backend->after_pass();
      }
      app.resign_active();
      app.delegate_->will_terminate();
    }
    // The delegate's destruction is where the application stops its modules
    // and saves its state: it runs on every way out.
    if (app.delegate_) app.delegate_->will_destroy();
    // The application pointer and backend_ are still set here, so the delegate's destructor can
    // use both.
    app.delegate_.reset();
    // A GL warm-up the delegate began and left running must not outlive the
    // run: the process may end right after it.
    GlContext::finish_warm_up();
    if (backend) backend->set_application(nullptr);
    app.backend_ = nullptr;
  }
  g_app.store(nullptr);
  RunLoop::set_main(previous_main);
  return result;
}

void Application::quit() {
  // The flag is set before the wake. The other way round, the loop could wake, see false and go
  // back to waiting.
  quit_.store(true);
  loop_.wake();
}

void Application::resign_active() {
  if (!active_ || !delegate_) return;
  // The flag changes before the hook runs, so a nested call from the hook returns at once.
  active_ = false;
  delegate_->will_resign_active();
}

void Application::become_active() {
  if (active_ || !delegate_) return;
  active_ = true;
  delegate_->did_become_active();
}

void Application::enter_background() {
  if (background_ || !delegate_) return;
  // An active application resigns first, so the delegate sees will_resign_active before
  // did_enter_background.
  resign_active();
  background_ = true;
  delegate_->did_enter_background();
}

void Application::enter_foreground() {
  if (!background_ || !delegate_) return;
  background_ = false;
  delegate_->will_enter_foreground();
  become_active();
}

}  // namespace plat
