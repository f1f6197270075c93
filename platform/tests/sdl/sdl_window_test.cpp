// Presentation, turning, displays and zoom of the SDL2 backend.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "platform/compositor.h"
#include "platform/tests/sdl/sdl_fixture.h"

namespace {

using kxtest::SdlTest;

TEST_F(SdlTest, TheWindowShowsTheComposedScreenAndNothingIsDrawnWhenNothingChanged) {
  plat::Window* w = window({0, 0, 320, 480}, 0xFF204060);
  auto* red = new plat::View({10, 20, 30, 40});
  red->set_background_color(0xFFE01010);
  w->add_subview(red);
  red->release();
  plat::SdlBackend& b = open();
  int ww = 0, wh = 0;
  SDL_GetWindowSize(b.window(0), &ww, &wh);
  EXPECT_EQ(640, ww);  // device pixels 1:1
  EXPECT_EQ(960, wh);

  // The return value is the number of windows presented.
  EXPECT_EQ(1, b.present_if_needed());
  plat::Framebuffer shown;
  ASSERT_TRUE(b.read_window(0, &shown));
  const plat::Framebuffer expected = plat::compose_screen(0);
  ASSERT_EQ(expected.width, shown.width);
  ASSERT_EQ(expected.height, shown.height);
  // Three pictures must agree: the pixels read back from the window, a fresh composition of the
  // screen, and the one the backend keeps.
  EXPECT_TRUE(expected.pixels == shown.pixels);
  EXPECT_TRUE(b.composed(0)->pixels == expected.pixels);
  // At scale 2 the red view starts at pixel (20, 40) and ends at (80, 120), so (25, 45) lies in it
  // and (5, 5) shows the window's background.
  EXPECT_EQ(0xFFE01010u, shown.pixel(25, 45));
  EXPECT_EQ(0xFF204060u, shown.pixel(5, 5));

  // Passes that change nothing present nothing; each kind of change does.
  const uint64_t presents = b.presents();
  EXPECT_EQ(0, b.present_if_needed());
  b.after_pass();
  EXPECT_EQ(presents, b.presents());
  red->set_background_color(0xFF10E010);
  EXPECT_EQ(1, b.present_if_needed());
  EXPECT_EQ(0xFF10E010u, b.composed(0)->pixel(25, 45));
  // Asking for a redraw counts as a change even though the colours stay the same.
  red->set_needs_display();
  EXPECT_EQ(1, b.present_if_needed());
  red->set_hidden(true);
  EXPECT_EQ(1, b.present_if_needed());
  // SetUp hid the bar; once shown it covers pixel (5, 5).
  plat::Device::shared().set_status_bar_hidden(false);
  EXPECT_EQ(1, b.present_if_needed());
  EXPECT_EQ(plat::status_bar_colour(0), b.composed(0)->pixel(5, 5));
  EXPECT_EQ(0, b.present_if_needed());
}

TEST_F(SdlTest, ATurnedInterfaceTurnsTheWindowAndTouchesFollow) {
  // The window itself has a clear background, so red in the corners can come only from the root
  // view.
  plat::Window* w = window({0, 0, 320, 480}, 0);
  kxtest::TouchLog log;
  // The root view as the controller leaves it after a turn: bounds swapped
  // around the portrait centre.
  auto* root = new kxtest::LoggingView({0, 0, 320, 480}, &log);
  root->set_background_color(0xFFE01010);
  w->add_subview(root);
  root->release();
  plat::SdlBackend& b = open();
  b.present_if_needed();

  // Bounds and orientation both change before the next present, which shows them in one go.
  root->set_bounds({0, 0, 480, 320});
  plat::Device::shared().set_interface_orientation(plat::kOrientationLandscapeRight);
  EXPECT_EQ(1, b.present_if_needed());
  int ww = 0, wh = 0;
  SDL_GetWindowSize(b.window(0), &ww, &wh);
  EXPECT_EQ(960, ww);
  EXPECT_EQ(640, wh);
  const plat::Framebuffer* fb = b.composed(0);
  ASSERT_EQ(960, fb->width);
  EXPECT_EQ(0xFFE01010u, fb->pixel(0, 0));  // the root view fills the turned window
  EXPECT_EQ(0xFFE01010u, fb->pixel(959, 639));

  // Half of (900, 600) is (450, 300) in the root view's turned coordinates. An x of 450 would not
  // fit the 320 points of the portrait width.
  mouse(SDL_MOUSEBUTTONDOWN, 900, 600);
  mouse(SDL_MOUSEBUTTONUP, 900, 600);
  EXPECT_EQ((std::vector<std::string>{"began n=1 tap=1 at=450,300", "ended n=1 tap=1 at=450,300"}), log.lines);

  plat::Device::shared().set_interface_orientation(plat::kOrientationPortrait);
  b.present_if_needed();
  SDL_GetWindowSize(b.window(0), &ww, &wh);
  EXPECT_EQ(640, ww);
  EXPECT_EQ(960, wh);
}

// The first display is the main screen's and yields no entry, so one display gives an empty
// result. In the last case the third display has neither a usable mode nor a desktop size and is
// dropped.
TEST(SdlDisplays, FurtherDisplaysBecomeScreensWithTheirModes) {
  using M = plat::ScreenMode;
  struct Case {
    const char* what;
    std::vector<plat::DisplayModes> displays;
    std::vector<std::vector<M>> modes;  // per resulting screen
    // Index into the modes left after repeats are dropped: 1280x720 is entry 3 of the display's
    // list but entry 1 here.
    std::vector<int> current;
  };
  const Case cases[] = {
      {"one display", {{{{1920, 1080}}, {1920, 1080}}}, {}, {}},
      {"a second display, repeated sizes dropped, the desktop mode current",
       {{{{1920, 1080}}, {1920, 1080}},
        {{{1920, 1080}, {1920, 1080}, {1280, 720}, {1280, 720}, {720, 576}}, {1280, 720}}},
       {{{1920, 1080}, {1280, 720}, {720, 576}}},
       {1}},
      {"a display without a mode list shows its desktop mode",
       {{{}, {800, 600}}, {{}, {1024, 768}}, {{{0, 0}}, {}}},
       {{{1024, 768}}},
       {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto screens = plat::screens_from_displays(c.displays);
    // The sizes are asserted, not just expected, because the loops below index both lists
    // together.
    ASSERT_EQ(c.modes.size(), screens.size());
    for (size_t i = 0; i < screens.size(); ++i) {
      ASSERT_EQ(c.modes[i].size(), screens[i].modes.size());
      for (size_t m = 0; m < c.modes[i].size(); ++m) {
        EXPECT_EQ(c.modes[i][m].width, screens[i].modes[m].width);
        EXPECT_EQ(c.modes[i][m].height, screens[i].modes[m].height);
      }
      EXPECT_EQ(c.current[i], screens[i].current_mode);
      // The screen's pixel size follows its current mode, and a further display has scale 1.
      EXPECT_EQ(c.modes[i][size_t(c.current[i])].width, screens[i].pixel_width);
      EXPECT_EQ(1.0f, screens[i].scale);
    }
  }
}

// One extra screen with two modes, and all windows at half size.
class SdlTwoScreens : public SdlTest {
 protected:
  // SetUp calls this before the test opens the backend, so the windows are created with these
  // settings.
  plat::Config config() override {
    plat::Config c = plat::Config::defaults();
    EXPECT_TRUE(c.set("KX_EXTRA_SCREENS", "1280x720,720x480"));
    EXPECT_TRUE(c.set("KX_WINDOW_ZOOM", "0.5"));
    return c;
  }
};

TEST_F(SdlTwoScreens, AWindowPerScreenAtTheZoomAndTheModeChangesFollow) {
  // The second argument is the screen index. The window() helper serves the main screen only, so
  // this window is handed to windows_ by hand for TearDown to release.
  auto* tv = new plat::Window({0, 0, 1280, 720}, 1);
  tv->set_background_color(0xFF00FF00);
  tv->make_key_and_visible();
  windows_.push_back(tv);
  plat::SdlBackend& b = open();
  ASSERT_EQ(2, b.window_count());
  int ww = 0, wh = 0;
  SDL_GetWindowSize(b.window(0), &ww, &wh);
  // 640x960 device pixels at zoom 0.5 are 320x480; the second screen's 1280x720 become 640x360.
  EXPECT_EQ(320, ww);
  EXPECT_EQ(480, wh);
  SDL_GetWindowSize(b.window(1), &ww, &wh);
  EXPECT_EQ(640, ww);
  EXPECT_EQ(360, wh);
  EXPECT_EQ(2, b.present_if_needed());
  // Zoom shrinks the window but not the composition, which still has its last pixel at (1279,
  // 719).
  EXPECT_EQ(0xFF00FF00u, b.composed(1)->pixel(1279, 719));
  // Window pixels at zoom 0.5 of a scale-2 screen are points.
  EXPECT_FLOAT_EQ(100, b.to_screen_points(100, 50).x);
  EXPECT_FLOAT_EQ(50, b.to_screen_points(100, 50).y);

  // Mode 1 of screen 1 is 720x480, hence a window of 360x240. The main screen has not changed, so
  // one window is presented.
  ASSERT_TRUE(plat::Device::shared().set_current_mode(1, 1));
  EXPECT_EQ(1, b.present_if_needed());
  SDL_GetWindowSize(b.window(1), &ww, &wh);
  EXPECT_EQ(360, ww);
  EXPECT_EQ(240, wh);
}

// A disabled idle timer means the display must stay on, so the screensaver goes off with it. The
// test calls after_pass() itself because it runs no loop.
TEST_F(SdlTest, TheIdleTimerSwitchesTheScreensaver) {
  plat::SdlBackend& b = open();
  EXPECT_TRUE(SDL_IsScreenSaverEnabled());
  plat::Device::shared().set_idle_timer_disabled(true);
  b.after_pass();
  EXPECT_FALSE(SDL_IsScreenSaverEnabled());
  plat::Device::shared().set_idle_timer_disabled(false);
  b.after_pass();
  EXPECT_TRUE(SDL_IsScreenSaverEnabled());
}

TEST(SdlBackendChoice, TheSettingWinsThenADisplayDecides) {
  struct Case {
    const char* setting;
    const char* display;
    plat::Backend want;
    // Whether the choice was named by a setting rather than derived from the display.
    bool named;
  };
  const Case cases[] = {
      {"headless", ":0", plat::Backend::Headless, true},
      {"sdl", nullptr, plat::Backend::Sdl, true},
      {"", ":0", plat::Backend::Sdl, false},
      {"", nullptr, plat::Backend::Headless, false},
  };
  // The text is copied because a later setenv or unsetenv may invalidate the pointer from getenv.
  // After that the pointer only tells whether the variable was set.
  const char* saved_backend = getenv("KX_BACKEND");
  std::string saved = saved_backend ? saved_backend : "";
  const char* saved_display = getenv("DISPLAY");
  std::string saved_d = saved_display ? saved_display : "";
  unsetenv("KX_BACKEND");
  unsetenv("WAYLAND_DISPLAY");
  for (const Case& c : cases) {
    if (c.display)
      setenv("DISPLAY", c.display, 1);
    else
      unsetenv("DISPLAY");
    // Starts as the opposite of the wanted value, so the check fails if the function leaves it
    // untouched.
    bool named = !c.named;
    EXPECT_EQ(c.want, plat::choose_backend(c.setting, &named)) << c.setting << " " << (c.display ? c.display : "-");
    EXPECT_EQ(c.named, named);
  }
  // Unset in the configuration, the environment names it.
  setenv("KX_BACKEND", "headless", 1);
  // A display is there, so a headless answer shows that the environment's setting comes before it.
  setenv("DISPLAY", ":0", 1);
  EXPECT_EQ(plat::Backend::Headless, plat::choose_backend(""));
  if (saved_backend) setenv("KX_BACKEND", saved.c_str(), 1); else unsetenv("KX_BACKEND");
  if (saved_display) setenv("DISPLAY", saved_d.c_str(), 1); else unsetenv("DISPLAY");
}

}  // namespace

// A view drawing a translucent stripe over half its store; draws counted.
class Stripe : public plat::View {
 public:
  using plat::View::View;
  uint32_t colour = 0x80FF8000;
  int draws = 0;
  // Works in store pixels, not points, and leaves the right half of the store unfilled. The
  // counter tells a real redraw from a composition that reuses the store.
  void draw(plat::DrawContext& ctx, const plat::Rect&) override {
    ++draws;
    ctx.fill({0, 0, store_width() / 2, store_height()}, colour);
  }
};

TEST_F(SdlTest, AChangeComposesOnlyWhereTheSceneChangedAndIdlePassesComposeNothing) {
  // A clipping strip scrolled like a carousel, with posters inside and past
  // its edges, a translucent drawn view, and a second window over part.
  plat::Window* w = window({0, 0, 320, 480}, 0xFF204060);
  auto* strip = new plat::View({2, 100, 300, 120});
  strip->set_clips_to_bounds(true);
  strip->set_background_color(0xFF303030);
  w->add_subview(strip);
  strip->release();
  std::vector<plat::View*> posters;
  // The posters start at x = 0, 300 and 600, so at first the strip's 300 points show only poster 0
  // and the others are clipped.
  for (int i = 0; i < 3; ++i) {
    auto* p = new plat::View({float(i * 300), 10, 290, 100});
    // Shifts 0x40 into blue, green and red in turn, which gives each poster its own colour.
    p->set_background_color(0xFF000000u | (0x40u << (8 * i)));
    strip->add_subview(p);
    p->release();
    posters.push_back(p);
  }
  auto* stripe = new Stripe({20, 300, 80, 60});
  stripe->set_needs_display();
  w->add_subview(stripe);
  stripe->release();
  // Translucent and later in order, so what lies below must be composed again wherever this window
  // changes.
  plat::Window* top = window({200, 350, 100, 100}, 0x80E0E0E0);
  auto* dot = new plat::View({10, 10, 20, 20});
  dot->set_background_color(0xFFFFFFFF);
  top->add_subview(dot);
  dot->release();

  plat::SdlBackend& b = open();
  EXPECT_EQ(1, b.present_if_needed());
  const uint64_t whole = 640 * 960;
  // The first present has nothing to reuse and composes all 640 x 960 = 614400 pixels.
  EXPECT_EQ(whole, b.composed_pixels());

  // Idle passes of the loop, with time going on, compose nothing.
  for (int i = 0; i < 5; ++i) {
    kx_clock_advance(1000);
    loop().run_once(0);
    b.after_pass();
  }
  // Still the one present from before the idle passes.
  EXPECT_EQ(1u, b.presents());
  EXPECT_EQ(whole, b.composed_pixels());

  struct Change {
    const char* what;
    std::function<void()> apply;
    uint64_t most;  // pixels the present may compose again
  };
  // The order matters, since each change starts from the scene the one before left. Limits are in
  // pixels at scale 2: the strip's 300x120 points are 600 x 240. Scrolled by 150, the strip shows
  // 150 points of poster 1, hence 300 x 200. The top window's old and new frames together span
  // 120x120 points, or 240 x 240. Bringing the strip forward may cover everything from its top at
  // 100 to the stripe's bottom at 360, 260 points or 520 pixels.
  const Change changes[] = {
      {"scroll the strip", [&] { strip->set_bounds({150, 0, 300, 120}); }, 600 * 240},
      {"recolour a poster", [&] { posters[1]->set_background_color(0xFF00FF00); }, 300 * 200},
      {"move a poster out of sight", [&] { posters[0]->set_frame({900, 10, 290, 100}); }, 300 * 200},
      {"remove a poster", [&] { posters[1]->remove_from_superview(); }, 300 * 200},
      {"scroll it back", [&] { strip->set_bounds({0, 0, 300, 120}); }, 600 * 240},
      {"redraw the stripe", [&] {
         // colour is a plain field, so the view has to be told to draw again.
         stripe->colour = 0x40008000;
         stripe->set_needs_display();
       }, 160 * 120},
      {"fade the stripe", [&] { stripe->set_alpha(0.5f); }, 160 * 120},
      {"hide the dot", [&] { dot->set_hidden(true); }, 40 * 40},
      {"show the dot", [&] { dot->set_hidden(false); }, 40 * 40},
      {"move the top window", [&] { top->set_frame({180, 330, 100, 100}); }, 240 * 240},
      {"put the strip in front", [&] { w->bring_subview_to_front(strip); }, 600 * 520},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    // The backend's counters are running totals, so each change is measured as a difference.
    const uint64_t before = b.composed_pixels();
    const uint64_t copied_before = b.copied_pixels();
    c.apply();
    EXPECT_EQ(1, b.present_if_needed());
    EXPECT_EQ(0, b.present_if_needed());  // exactly one compose per change
    const uint64_t done = b.composed_pixels() - before;
    // Zero would mean that the present had composed nothing for a visible change.
    EXPECT_GT(done, 0u);
    EXPECT_LE(done, c.most);
    // The picture is the same as composing the whole screen again.
    const plat::Framebuffer expected = plat::compose_screen(0);
    EXPECT_TRUE(expected.pixels == b.composed(0)->pixels);
    // Only that area is copied to the window, which then shows the whole
    // picture as composed.
    EXPECT_EQ(done, b.copied_pixels() - copied_before);
    plat::Framebuffer shown;
    ASSERT_TRUE(b.read_window(0, &shown));
    EXPECT_TRUE(expected.pixels == shown.pixels);
  }
  // Once for the first present and once for the redraw. Fading the stripe, moving the window above
  // it and reordering the views reuse its store.
  EXPECT_EQ(2, stripe->draws);
}
