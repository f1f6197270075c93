// The X11 path of the SDL2 backend, run under xvfb-run: the main loop
// watches the display connection, so once start-up settles a pass waits
// its whole bound and runs nothing, and a click still gets served.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/device.h"
#include "platform/input.h"
#include "platform/run_loop.h"
#include "platform/sdl_backend.h"
#include "platform/view.h"
#include "runtime/common/clock.h"

namespace {

class Tapped : public plat::View {
 public:
  using plat::View::View;
  int began = 0, ended = 0;
  void touches_began(const plat::TouchSet&, const plat::TouchEvent&) override { ++began; }
  void touches_ended(const plat::TouchSet&, const plat::TouchEvent&) override { ++ended; }
};

TEST(SdlX11, IdleLoopSleepsAndAClickIsServed) {
  ASSERT_NE(nullptr, getenv("DISPLAY")) << "run under xvfb-run";
  plat::RunLoop& loop = plat::RunLoop::current();
  plat::RunLoop::set_main(&loop);
  plat::Device::shared().configure(plat::Config::defaults());
  auto* w = new plat::Window({0, 0, 320, 480});
  w->set_background_color(0xFF336699);
  w->make_key_and_visible();
  auto* v = new Tapped({0, 0, 320, 480});
  w->add_subview(v);
  std::string error;
  auto b = plat::SdlBackend::open(loop, &error);
  ASSERT_TRUE(b) << error;
  ASSERT_STREQ("x11", SDL_GetCurrentVideoDriver());
  ASSERT_GE(b->display_fd(), 0);

  // Start-up: mapping, exposure and focus traffic, then quiet.
  b->after_pass();
  int quiet = 0;
  for (int i = 0; i < 100 && quiet < 3; ++i) {
    const int ran = loop.run_once(100);
    b->after_pass();
    quiet = ran == 0 ? quiet + 1 : 0;
  }
  ASSERT_EQ(3, quiet) << "the display kept the loop busy";
  EXPECT_GT(b->presents(), 0u);

  const uint64_t presents = b->presents();
  const uint64_t before = kx_clock_ms();
  EXPECT_EQ(0, loop.run_once(300));
  b->after_pass();
  EXPECT_GE(kx_clock_ms() - before, 250u);  // it slept rather than spun
  EXPECT_EQ(presents, b->presents());

  SDL_Event e{};
  e.type = SDL_MOUSEBUTTONDOWN;
  e.button.windowID = SDL_GetWindowID(b->window(0));
  e.button.button = SDL_BUTTON_LEFT;
  e.button.x = 100;
  e.button.y = 100;
  b->push_event(e);
  e.type = SDL_MOUSEBUTTONUP;
  b->push_event(e);
  loop.run_once(1000);  // the push woke it
  b->after_pass();
  EXPECT_EQ(1, v->began);
  EXPECT_EQ(1, v->ended);

  b.reset();
  v->release();
  w->release();
  plat::RunLoop::set_main(nullptr);
}

}  // namespace
