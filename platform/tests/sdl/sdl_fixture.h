/*
 * Runs the SDL2 backend inside a Google Test process on a clock moved by hand. SetUp brings the
 * process-wide clock, main loop and device into a known state; a test then builds its windows and
 * calls open(). The mouse and key helpers push synthetic SDL events into the backend and drain
 * them at once, so the touches they cause are already lines in a TouchLog when the helper returns.
 * TearDown undoes the shared state, because the next test in the process meets the same device,
 * clock and loop.
 */
#pragma once
// The SDL2 backend on SDL's offscreen driver (no X server): a backend opened
// on the test's loop over a fresh screen configuration, and views that
// record their touches.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/device.h"
#include "platform/input.h"
#include "platform/run_loop.h"
#include "platform/sdl_backend.h"
#include "platform/view.h"
#include "runtime/common/clock.h"

namespace kxtest {

struct TouchLog {
  std::vector<std::string> lines;
};

// A view that logs each phase with its touch count, tap count and location.
class LoggingView : public plat::View {
 public:
  LoggingView(plat::Rect frame, TouchLog* log) : plat::View(frame), log_(log) { set_multiple_touch_enabled(true); }
  void touches_began(const plat::TouchSet& t, const plat::TouchEvent&) override { add("began", t); }
  void touches_moved(const plat::TouchSet& t, const plat::TouchEvent&) override { add("moved", t); }
  void touches_ended(const plat::TouchSet& t, const plat::TouchEvent&) override { add("ended", t); }
  void touches_cancelled(const plat::TouchSet& t, const plat::TouchEvent&) override { add("cancelled", t); }

 private:
  // Logs the position of the first touch alone, in this view's coordinates and cut to whole
  // points; the set must not be empty.
  void add(const char* phase, const plat::TouchSet& t) {
    const plat::Point p = t[0]->location_in(this);
    std::string s = std::string(phase) + " n=" + std::to_string(t.size()) + " tap=" + std::to_string(t[0]->tap_count) +
                    " at=" + std::to_string(int(p.x)) + "," + std::to_string(int(p.y));
    // Taken on the screen, second touch minus first, so the sign depends on the order of the set.
    if (t.size() == 2) s += " dy=" + std::to_string(int(t[1]->screen_location.y - t[0]->screen_location.y));
    log_->lines.push_back(s);
  }
  TouchLog* log_;
};

class SdlTest : public ::testing::Test {
 protected:
  // The driver name must be in the environment before open() starts SDL. config() is virtual and
  // is called here, not in a constructor, so a derived fixture's override takes effect.
  void SetUp() override {
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    kx_clock_use_manual(1000);
    plat::RunLoop::set_main(&loop());
    plat::Device::shared().configure(config());
    plat::Device::shared().set_interface_orientation(plat::kOrientationPortrait);
    plat::Device::shared().set_status_bar_hidden(true);
  }
  // The backend goes first, while the windows and the main loop it was opened on still exist.
  void TearDown() override {
    backend_.reset();
    for (auto* w : windows_) w->release();
    windows_.clear();
    plat::Device::shared().set_interface_orientation(plat::kOrientationPortrait);
    plat::Device::shared().set_orientation(plat::kOrientationPortrait);
    plat::Device::shared().set_idle_timer_disabled(false);
    plat::Device::shared().configure(plat::Config::defaults());
    plat::RunLoop::set_main(nullptr);
    kx_clock_use_system();
  }
  virtual plat::Config config() { return plat::Config::defaults(); }

  plat::RunLoop& loop() { return plat::RunLoop::current(); }
  plat::SdlBackend& open() {
    std::string error;
    backend_ = plat::SdlBackend::open(loop(), &error);
    if (!backend_) ADD_FAILURE() << "SDL did not start: " << error;
    return *backend_;
  }
  // A visible window of the main screen with a background colour.
  plat::Window* window(plat::Rect frame, uint32_t argb) {
    // The reference from new stays with windows_ until TearDown, so a test must not release the
    // window itself.
    auto* w = new plat::Window(frame);
    w->set_background_color(argb);
    w->make_key_and_visible();
    windows_.push_back(w);
    return w;
  }
  // Pushes events at window pixels and lets the backend handle them.
  void mouse(uint32_t type, int x, int y, uint8_t button = SDL_BUTTON_LEFT, int clicks = 1) {
    SDL_Event e{};
    e.type = type;
    const uint32_t id = SDL_GetWindowID(backend_->window(0));
    // A motion ignores the button and clicks arguments.
    if (type == SDL_MOUSEMOTION) {
      e.motion.windowID = id;
      e.motion.x = x;
      e.motion.y = y;
    } else {
      e.button.windowID = id;
      e.button.button = button;
      e.button.x = x;
      e.button.y = y;
      e.button.clicks = static_cast<uint8_t>(clicks);
    }
    backend_->push_event(e);
    backend_->drain_events();
  }
  // The modifiers travel in the event itself; SDL's global modifier state is left alone.
  void key(uint32_t type, SDL_Keycode k, uint16_t mod = KMOD_NONE) {
    SDL_Event e{};
    e.type = type;
    e.key.windowID = SDL_GetWindowID(backend_->window(0));
    e.key.keysym.sym = k;
    e.key.keysym.mod = mod;
    backend_->push_event(e);
    backend_->drain_events();
  }
  void window_event(uint8_t what) {
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.windowID = SDL_GetWindowID(backend_->window(0));
    e.window.event = what;
    backend_->push_event(e);
  }

  std::unique_ptr<plat::SdlBackend> backend_;
  std::vector<plat::Window*> windows_;
};

}  // namespace kxtest
