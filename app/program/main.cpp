// vodclient: the video-on-demand client. The platform driver runs the
// application delegate on the main thread until the application quits (or
// SIGINT/SIGTERM), then the delegate's teardown stops every module and the
// task manager saves its state.
//
// Without a display the window is composed off screen: KX_SNAPSHOT_DIR names
// a directory that gets a PNG of the screen every KX_SNAPSHOT_SECONDS
// (default 3). RUN_SECONDS ends the run after that many seconds.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/core/app.h"
#include "app/core/system_call.h"
#include "platform/application.h"
#include "platform/compositor.h"
#include "platform/run_loop.h"
#include "runtime/common/log.h"

namespace {

double env_seconds(const char* name, double fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  const double d = std::strtod(v, &end);
  return end != v && d > 0 ? d : fallback;
}

class Program : public iMireloHDAppDelegate {
 public:
  bool did_finish_launching() override {
    if (!iMireloHDAppDelegate::did_finish_launching()) return false;
    // A launch the application abandoned leaves nothing to run.
    if (!app_get_record() || app_get_record()->state != 1) {
      kx_log_error("vodclient: the application did not start\n");
      return false;
    }
    plat::RunLoop& loop = plat::RunLoop::current();
    if (const double limit = env_seconds("RUN_SECONDS", 0); limit > 0)
      limit_ = loop.add_timer(limit, [] {
        if (plat::Application* app = plat::Application::shared()) app->quit();
      });
    const char* dir = std::getenv("KX_SNAPSHOT_DIR");
    if (dir && *dir && system_call_headless()) {
      dir_ = dir;
      snap_ = loop.add_timer(env_seconds("KX_SNAPSHOT_SECONDS", 3), [this] { snapshot(); });
    }
    return true;
  }
  void will_destroy() override {
    plat::RunLoop& loop = plat::RunLoop::current();
    if (limit_) loop.cancel_timer(limit_);
    if (snap_) loop.cancel_timer(snap_);
    limit_ = snap_ = 0;
    iMireloHDAppDelegate::will_destroy();
  }

 private:
  void snapshot() {
    char name[64];
    std::snprintf(name, sizeof name, "/screen-%04d.png", ++count_);
    const plat::Framebuffer fb = plat::compose_screen();
    plat::write_png(fb, dir_ + name);
    plat::write_png(fb, dir_ + "/screen.png");
  }
  plat::RunLoop::TimerId limit_ = 0;
  plat::RunLoop::TimerId snap_ = 0;
  std::string dir_;
  int count_ = 0;
};

}  // namespace

int main() {
  return plat::Application::run([] { return std::make_unique<Program>(); });
}
