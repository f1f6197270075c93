#include "platform/compositor.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/device.h"

namespace {

using plat::Framebuffer;
using plat::Rect;
using plat::Ref;
using plat::View;
using plat::Window;

// Straight RGBA pixels of a PNG file, read with libpng.
struct Png {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
  uint32_t argb(int x, int y) const {
    const uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
    return uint32_t{p[3]} << 24 | uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
  }
};

bool read_png(const std::string& path, Png* out) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  image.format = PNG_FORMAT_RGBA;
  out->width = static_cast<int>(image.width);
  out->height = static_cast<int>(image.height);
  out->rgba.resize(PNG_IMAGE_SIZE(image));
  return png_image_finish_read(&image, nullptr, out->rgba.data(), 0, nullptr) != 0;
}

View* colored(View* parent, Rect frame, uint32_t argb, float alpha = 1) {
  auto v = Ref<View>::adopt(new View(frame));
  v->set_background_color(argb);
  v->set_alpha(alpha);
  parent->add_subview(v.get());
  return v.get();
}

// Draws its whole area in one colour, which the test changes between draws.
class Painter : public View {
 public:
  using View::View;
  void draw(plat::DrawContext& ctx, const Rect& dirty) override {
    ++draws;
    last_dirty = dirty;
    ctx.fill({0, 0, ctx.width(), ctx.height()}, color);  // clipped to the dirty pixels
  }
  uint32_t color = 0xFFFFFFFF;
  int draws = 0;
  Rect last_dirty;
};

class CompositorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = plat::Device::shared().config();
    plat::Config c = plat::Config::defaults();  // 640 x 960 at scale 2
    plat::Device::shared().configure(c);
    window = Ref<Window>::adopt(new Window({0, 0, 320, 480}));
    window->make_key_and_visible();
  }
  void TearDown() override {
    window.reset();
    plat::Device::shared().configure(saved_);
  }
  Ref<Window> window;
  plat::Config saved_;
};

TEST_F(CompositorTest, ThreeColouredViewsGiveTheExpectedPixelsInThePng) {
  colored(window.get(), {0, 0, 160, 240}, 0xFFFF0000);
  colored(window.get(), {20, 20, 40, 40}, 0xFF00FF00);
  colored(window.get(), {100, 100, 100, 100}, 0xFF0000FF, 0.5f);
  Framebuffer fb = plat::compose_screen(0);
  ASSERT_EQ(640, fb.width);
  ASSERT_EQ(960, fb.height);

  std::filesystem::create_directories("snapshots");
  std::string path = std::filesystem::absolute("snapshots/three_views.png").string();
  ASSERT_TRUE(plat::write_png(fb, path));
  std::printf("snapshot: %s\n", path.c_str());
  Png png;
  ASSERT_TRUE(read_png(path, &png));
  ASSERT_EQ(640, png.width);
  struct {
    int x, y;
    uint32_t argb;
  } expect[] = {
      {10, 10, 0xFFFF0000},    // red back view
      {40, 40, 0xFF00FF00},    // green: point (20, 20) at scale 2
      {119, 119, 0xFF00FF00},  // its last pixel
      {120, 120, 0xFFFF0000},  // just past it
      {250, 250, 0xFF7F0080},  // half-transparent blue over red: 128 + 255 * 127 / 255
      {330, 330, 0xFF000080},  // the same over the black screen
      {500, 10, 0xFF000000},   // nothing but the screen
  };
  for (auto& e : expect) EXPECT_EQ(e.argb, png.argb(e.x, e.y)) << e.x << "," << e.y;
}

TEST_F(CompositorTest, HiddenViewsAndClippedSubviewsAreLeftOut) {
  View* clip = colored(window.get(), {0, 0, 50, 50}, 0xFF202020);
  clip->set_clips_to_bounds(true);
  colored(clip, {40, 40, 40, 40}, 0xFFFFFFFF);
  View* hidden = colored(window.get(), {200, 200, 50, 50}, 0xFFFFFFFF);
  hidden->set_hidden(true);
  colored(hidden, {0, 0, 10, 10}, 0xFFFFFFFF);  // hidden with its parent
  Framebuffer fb = plat::compose_screen(0);
  EXPECT_EQ(0xFFFFFFFFu, fb.pixel(99, 99));
  EXPECT_EQ(0xFF000000u, fb.pixel(100, 100));  // cut at the parent's edge
  EXPECT_EQ(0xFF000000u, fb.pixel(410, 410));
}

TEST_F(CompositorTest, RedrawOnlyTouchesTheDirtyPixelsOfTheRetainedStore) {
  auto p = Ref<Painter>::adopt(new Painter({10, 10, 4, 4}));
  window->add_subview(p.get());
  p->set_needs_display();
  Framebuffer fb = plat::compose_screen(0);
  EXPECT_EQ(1, p->draws);
  EXPECT_EQ(8, p->store_width());  // points times the scale
  EXPECT_EQ(0xFFFFFFFFu, fb.pixel(20, 20));

  fb = plat::compose_screen(0);
  EXPECT_EQ(1, p->draws);  // nothing dirty, nothing drawn

  p->color = 0xFF000080;
  p->set_needs_display_in_rect({1, 1, 1, 1});
  fb = plat::compose_screen(0);
  EXPECT_EQ(2, p->draws);
  EXPECT_FLOAT_EQ(1, p->last_dirty.x);
  EXPECT_EQ(0xFF000080u, fb.pixel(22, 22));  // point (1, 1) of the view: pixels 22..23
  EXPECT_EQ(0xFF000080u, fb.pixel(23, 23));
  EXPECT_EQ(0xFFFFFFFFu, fb.pixel(24, 24));  // kept from the first draw
  EXPECT_EQ(0xFFFFFFFFu, fb.pixel(21, 21));
}

TEST_F(CompositorTest, RedrawnRowsThatTurnClearOpaqueOrMixedComposeAsDrawn) {
  // Composing skips clear rows and copies opaque ones: redraws that change
  // what a row holds must show through on the next compose.
  View* grey = colored(window.get(), {10, 10, 4, 4}, 0xFF808080);
  auto p = Ref<Painter>::adopt(new Painter({0, 0, 4, 4}));
  grey->add_subview(p.get());
  struct Step {
    const char* what;
    uint32_t colour;
    Rect dirty;
    uint32_t at_21, at_22, at_26;  // pixels (21, 21), (22, 22) and (26, 26)
  };
  const Step steps[] = {
      {"all opaque", 0xFFFFFFFF, {0, 0, 4, 4}, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
      {"a clear square in opaque rows", 0, {1, 1, 1, 1}, 0xFFFFFFFF, 0xFF808080, 0xFFFFFFFF},
      {"all clear", 0, {0, 0, 4, 4}, 0xFF808080, 0xFF808080, 0xFF808080},
      {"an opaque top in clear rows", 0xFFE00000, {0, 0, 4, 1}, 0xFFE00000, 0xFF808080, 0xFF808080},
      {"all half black", 0x80000000, {0, 0, 4, 4}, 0xFF404040, 0xFF404040, 0xFF404040},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    p->color = step.colour;
    p->set_needs_display_in_rect(step.dirty);
    const Framebuffer fb = plat::compose_screen(0);
    EXPECT_EQ(step.at_21, fb.pixel(21, 21));
    EXPECT_EQ(step.at_22, fb.pixel(22, 22));
    EXPECT_EQ(step.at_26, fb.pixel(26, 26));
  }
}

TEST_F(CompositorTest, AnAreaUnderAnOpaqueStoreComposesOnlyFromThatStoreOn) {
  // A translucent colour, then an opaque drawn view over part of it, then a
  // translucent colour over part of both (pixels at scale 2).
  colored(window.get(), {0, 0, 100, 100}, 0x80FF0000);
  auto p = Ref<Painter>::adopt(new Painter({10, 10, 50, 50}));  // pixels 20..120
  p->color = 0xFF00FF00;
  p->set_needs_display();
  window->add_subview(p.get());
  colored(window.get(), {30, 30, 100, 100}, 0x400000FF);  // pixels from 60
  struct Case {
    const char* what;
    float alpha;  // of the drawn view
    plat::PixelRect area;
    uint64_t pixels;  // composed from views
  };
  const Case cases[] = {
      {"inside the opaque view", 1, {40, 40, 40, 40}, 40 * 40 + 20 * 20},
      {"the view faded", 0.5f, {40, 40, 40, 40}, 40 * 40 + 40 * 40 + 20 * 20},
      {"past its edge", 1, {100, 100, 40, 40}, 40 * 40 + 20 * 20 + 40 * 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    p->set_alpha(c.alpha);
    Framebuffer fb = plat::compose_screen(0);
    const Framebuffer whole = fb;
    std::fill(fb.pixels.begin(), fb.pixels.end(), 0x55);  // what the area had is replaced
    const uint64_t before = plat::composed_view_pixels();
    plat::compose_screen_area(0, fb, c.area);
    EXPECT_EQ(c.pixels, plat::composed_view_pixels() - before);
    for (int y = c.area.y; y < c.area.y + c.area.height; ++y)
      for (int x = c.area.x; x < c.area.x + c.area.width; ++x)
        ASSERT_EQ(whole.pixel(x, y), fb.pixel(x, y)) << x << ", " << y;
  }
}

TEST_F(CompositorTest, CopiedPixelsArePremultipliedAndKeptExactly) {
  struct Copier : View {
    using View::View;
    void draw(plat::DrawContext& ctx, const Rect&) override {
      // A 2 x 2 point checker at scale 2: 4 x 4 pixels, half-transparent red squares.
      uint8_t px[4 * 4 * 4];
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
          bool on = (x / 2 + y / 2) % 2 == 0;
          uint8_t* p = &px[(y * 4 + x) * 4];
          p[0] = 0, p[1] = 0, p[2] = on ? 128 : 0, p[3] = on ? 128 : 0;
        }
      ctx.copy_pixels(0, 0, px, 4, 4, 16);
    }
  };
  // A tree of its own, composed over a white framebuffer.
  auto root = Ref<View>::adopt(new View({0, 0, 4, 4}));
  auto v = Ref<Copier>::adopt(new Copier({0, 0, 2, 2}));
  root->add_subview(v.get());
  v->set_needs_display();
  Framebuffer fb;
  fb.reset(8, 8, 0xFFFFFFFF);
  plat::compose_tree(root.get(), 2, fb);
  EXPECT_EQ(0xFFFF7F7Fu, fb.pixel(0, 0));  // 128 red + white * 127 / 255
  EXPECT_EQ(0xFFFFFFFFu, fb.pixel(2, 0));
  EXPECT_EQ(0xFFFF7F7Fu, fb.pixel(3, 3));
}

// Premultiplied "over" of one pixel, B, G, R, A, dividing by 255 with rounding.
std::array<uint8_t, 4> over_reference(const uint8_t* d, const uint8_t* s, uint32_t alpha) {
  auto div255 = [](uint32_t x) { return (x + 128 + ((x + 128) >> 8)) >> 8; };
  const uint32_t sa = div255(s[3] * alpha);
  if (sa == 0 && s[0] == 0 && s[1] == 0 && s[2] == 0) return {d[0], d[1], d[2], d[3]};
  std::array<uint8_t, 4> out{};
  for (int c = 0; c < 4; ++c) out[c] = static_cast<uint8_t>(div255(s[c] * alpha) + div255(d[c] * (255 - sa)));
  return out;
}

TEST_F(CompositorTest, StoresBlendExactlyAsOnePixelAtATimeWhateverTheRunsAndTheirLengths) {
  // A row of 27 store pixels (runs that do and do not fill groups of four):
  // opaque, clear, the 254 alpha of an opaque picture drawn at full weight
  // (alone and a whole group, bytes above it included), translucent, colour
  // without alpha, and bytes above their alpha.
  static const uint8_t kRow[27][4] = {{10, 20, 30, 255},    {1, 2, 3, 255},     {4, 5, 6, 255},   {7, 8, 9, 255},
                                      {0, 0, 0, 0},         {0, 0, 0, 0},       {0, 0, 0, 0},     {0, 0, 0, 0},
                                      {0, 0, 0, 0},         {50, 60, 70, 254},  {9, 9, 9, 254},   {80, 0, 0, 128},
                                      {0, 0, 0, 1},         {30, 40, 50, 0},    {200, 0, 9, 100}, {1, 1, 1, 1},
                                      {255, 255, 255, 255}, {90, 91, 92, 254},  {0, 0, 0, 0},     {3, 3, 3, 3},
                                      {50, 60, 70, 254},    {255, 254, 0, 254}, {1, 128, 127, 254}, {200, 100, 0, 254},
                                      {77, 66, 55, 255},    {128, 64, 32, 128}, {0, 0, 1, 0}};
  struct Copier : View {
    using View::View;
    void draw(plat::DrawContext& ctx, const Rect&) override {
      for (int y = 0; y < ctx.height(); ++y) ctx.copy_pixels(0, y, &kRow[0][0], 27, 1, 27 * 4);
    }
  };
  for (float alpha : {1.0f, 0.6f}) {
    SCOPED_TRACE(alpha);
    auto root = Ref<View>::adopt(new View({0, 0, 28, 2}));
    auto v = Ref<Copier>::adopt(new Copier({0, 0, 27, 2}));
    v->set_alpha(alpha);
    root->add_subview(v.get());
    v->set_needs_display();
    Framebuffer fb;
    fb.reset(28, 2, 0);
    for (size_t i = 0; i < fb.pixels.size(); ++i) fb.pixels[i] = static_cast<uint8_t>(i * 37 + 11);
    const Framebuffer under = fb;
    plat::compose_tree(root.get(), 1, fb);
    const uint32_t a = static_cast<uint32_t>(std::lround(alpha * 255));
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 28; ++x) {
        const size_t at = (static_cast<size_t>(y) * 28 + x) * 4;
        const std::array<uint8_t, 4> want = x < 27 ? over_reference(&under.pixels[at], kRow[x], a)
                                                   : std::array<uint8_t, 4>{under.pixels[at], under.pixels[at + 1],
                                                                            under.pixels[at + 2], under.pixels[at + 3]};
        EXPECT_EQ(0, std::memcmp(want.data(), &fb.pixels[at], 4)) << "pixel " << x << ", " << y;
      }
  }
}

TEST(Png, UnwritablePathFailsAndLeavesNothing) {
  Framebuffer fb;
  fb.reset(2, 2, 0xFF123456);
  EXPECT_FALSE(plat::write_png(fb, "/nonexistent-dir/x.png"));
  Framebuffer empty;
  EXPECT_FALSE(plat::write_png(empty, "empty.png"));
  EXPECT_FALSE(std::filesystem::exists("empty.png"));
}

}  // namespace
