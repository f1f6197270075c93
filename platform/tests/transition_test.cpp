#include <gtest/gtest.h>

#include "platform/compositor.h"
#include "platform/device.h"
#include "platform/layer_animation.h"
#include "platform/run_loop.h"
#include "runtime/common/clock.h"

namespace {

using plat::Framebuffer;
using plat::LayerAnimation;
using plat::Rect;
using plat::Ref;
using plat::View;
using plat::Window;

constexpr uint32_t kRed = 0xFFFF0000, kBlue = 0xFF0000FF, kBlack = 0xFF000000;

class Transitions : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = plat::Device::shared().config();
    plat::Device::shared().configure(plat::Config::defaults());  // 640 x 960 at scale 2
    kx_clock_use_manual(5000);
    window = Ref<Window>::adopt(new Window({0, 0, 320, 480}));
    window->make_key_and_visible();
    box = Ref<View>::adopt(new View({0, 100, 100, 50}));
    box->set_background_color(kRed);
    window->add_subview(box.get());
  }
  void TearDown() override {
    box.reset();
    window.reset();
    plat::Device::shared().set_status_bar_hidden(true);
    plat::Device::shared().configure(saved_);
    kx_clock_use_system();
  }
  // The box's row of pixels at y = 250 (points 125), at a pixel x.
  uint32_t at(const Framebuffer& fb, int x) const { return fb.pixel(x, 250); }
  LayerAnimation slide(plat::TransitionType type, plat::TransitionSubtype from) {
    LayerAnimation a;
    a.key = "k";
    a.type = type;
    a.subtype = from;
    a.duration = 1;
    return a;
  }

  Ref<Window> window;
  Ref<View> box;
  plat::Config saved_;
};

TEST_F(Transitions, APushHalfWayShowsBothPicturesThenTheNewOne) {
  plat::add_layer_animation(box.get(), slide(plat::TransitionType::Push, plat::TransitionSubtype::FromRight), 2);
  box->set_background_color(kBlue);  // the change the transition shows
  kx_clock_advance(500);
  Framebuffer fb = plat::compose_screen();
  // The old red picture has moved half its width to the left; the new blue one
  // follows it in from the right. Nothing leaves the box's area.
  EXPECT_EQ(kRed, at(fb, 10));
  EXPECT_EQ(kRed, at(fb, 95));
  EXPECT_EQ(kBlue, at(fb, 105));
  EXPECT_EQ(kBlue, at(fb, 195));
  EXPECT_EQ(kBlack, at(fb, 205));
  EXPECT_TRUE(plat::write_png(fb, ::testing::TempDir() + "/push_half.png"));
  kx_clock_advance(500);
  fb = plat::compose_screen();
  EXPECT_EQ(kBlue, at(fb, 10));
  EXPECT_EQ(kBlue, at(fb, 195));
  EXPECT_EQ(0u, plat::prune_layer_animations());
}

TEST_F(Transitions, SlidesByDirection) {
  struct Row {
    plat::TransitionType type;
    plat::TransitionSubtype from;
    uint32_t left, right;  // at x = 10 and x = 190, a quarter of the way
  } rows[] = {
      // Move in from the left: the new picture covers the old from the left.
      {plat::TransitionType::MoveIn, plat::TransitionSubtype::FromLeft, kBlue, kRed},
      {plat::TransitionType::MoveIn, plat::TransitionSubtype::FromRight, kRed, kBlue},
      // Reveal toward the right: the old picture slides off over the new one.
      {plat::TransitionType::Reveal, plat::TransitionSubtype::FromLeft, kBlue, kRed},
      {plat::TransitionType::Reveal, plat::TransitionSubtype::FromRight, kRed, kBlue},
  };
  for (const Row& r : rows) {
    box->set_background_color(kRed);
    plat::add_layer_animation(box.get(), slide(r.type, r.from), 2);
    box->set_background_color(kBlue);
    kx_clock_advance(250);
    Framebuffer fb = plat::compose_screen();
    EXPECT_EQ(r.left, at(fb, 10));
    EXPECT_EQ(r.right, at(fb, 190));
    plat::remove_all_layer_animations(box.get());
  }
}

TEST_F(Transitions, AFlipSqueezesTheOldPictureThenOpensTheNew) {
  LayerAnimation a;
  a.key = "exchange";
  a.view_animation = true;
  a.transition = plat::ViewTransition::FlipFromRight;
  a.duration = 1;
  plat::add_layer_animation(box.get(), a, 2);
  box->set_background_color(kBlue);
  kx_clock_advance(250);  // old picture at half width, centred
  Framebuffer fb = plat::compose_screen();
  EXPECT_EQ(kBlack, at(fb, 30));
  EXPECT_EQ(kRed, at(fb, 100));
  kx_clock_advance(500);  // new picture at half width
  fb = plat::compose_screen();
  EXPECT_EQ(kBlack, at(fb, 30));
  EXPECT_EQ(kBlue, at(fb, 100));
}

TEST_F(Transitions, TimingCurvesAndHeldEnds) {
  EXPECT_FLOAT_EQ(0.5f, plat::timing_curve(plat::Timing::Linear, 0.5f));
  EXPECT_LT(plat::timing_curve(plat::Timing::EaseIn, 0.5f), 0.5f);
  EXPECT_GT(plat::timing_curve(plat::Timing::EaseOut, 0.5f), 0.5f);
  EXPECT_NEAR(0.5f, plat::timing_curve(plat::Timing::EaseInEaseOut, 0.5f), 1e-3);
  EXPECT_FLOAT_EQ(1.0f, plat::timing_curve(plat::Timing::EaseIn, 1.0f));
  // A transition that stays attached and holds nothing after its end.
  LayerAnimation a = slide(plat::TransitionType::Reveal, plat::TransitionSubtype::FromLeft);
  a.key.clear();
  a.removed_on_completion = false;
  plat::add_layer_animation(box.get(), a, 2);
  kx_clock_advance(2000);
  EXPECT_EQ(1u, plat::prune_layer_animations());
  plat::ActiveTransition at;
  EXPECT_FALSE(plat::active_layer_transition(box.get(), kx_clock_ms(), &at));
  // Destroying the view takes its animations with it.
  box->remove_from_superview();
  box.reset();
  EXPECT_EQ(0u, plat::prune_layer_animations());
}

TEST_F(Transitions, TheMainLoopTimerDropsFinishedAnimations) {
  plat::RunLoop loop;
  plat::RunLoop::set_main(&loop);
  plat::add_layer_animation(box.get(), slide(plat::TransitionType::MoveIn, plat::TransitionSubtype::FromTop), 2);
  kx_clock_advance(1100);
  loop.run_once(0);
  EXPECT_TRUE(plat::layer_animations(box.get()).empty());
  plat::RunLoop::set_main(nullptr);
}

TEST_F(Transitions, AShownStatusBarCoversTheTopTwentyPoints) {
  window->set_background_color(0xFFFFFFFF);
  Framebuffer fb = plat::compose_screen();
  EXPECT_EQ(0xFFFFFFFFu, fb.pixel(5, 5));
  plat::Device::shared().set_status_bar_hidden(false);
  for (int style : {0, 1}) {
    plat::Device::shared().set_status_bar_style(style);
    fb = plat::compose_screen();
    EXPECT_EQ(plat::status_bar_colour(style), fb.pixel(5, 5));
    EXPECT_EQ(plat::status_bar_colour(style), fb.pixel(639, 39));
    EXPECT_EQ(0xFFFFFFFFu, fb.pixel(5, 40));
  }
  plat::Device::shared().set_status_bar_style(2);  // translucent black over white
  fb = plat::compose_screen();
  const uint32_t px = fb.pixel(5, 5);
  EXPECT_EQ(0xFFu, px >> 24);
  EXPECT_NEAR(0x66, int(px & 0xFF), 1);
}

}  // namespace
