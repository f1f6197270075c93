#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "testing/support/temp_dir.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/graphic/bitmap/bitmap.h"
#include "toolkit/graphic/gif.h"
#include "toolkit/tests/delegate_fixture.h"
#include "toolkit/tests/gif_fixtures.h"
#include "toolkit/tests/image_fixtures.h"
#include "toolkit/timer/timer.h"
#include "toolkit/widget/image.h"

namespace {

using kxtest::GifFrameSpec;
using kxtest::GifSpec;

const std::vector<GifColorType> kMap = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};

// Three frames, red, green and blue, each with the given graphic control
// delay (-1: no graphic control block), played once.
std::string three_frames(int delay) {
  GifSpec s;
  s.global_map = kMap;
  for (uint8_t index : {1, 2, 3}) {
    GifFrameSpec f;
    f.width = 4, f.height = 2, f.delay = delay;
    f.indices.assign(8, index);
    s.frames.push_back(f);
  }
  return kxtest::make_gif(s);
}

class ImageWidget : public kxtest::DelegateTest {
 protected:
  void SetUp() override {
    DelegateTest::SetUp();
    launch();
    win_ = window();
  }
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.file(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  WIDGET* image(KX_RECT r = {0, 0, 50, 50}) {
    WIDGET* w = create_image(0, &win_->widget, &r, 1, 0);
    settle();
    return w;
  }
  static IMAGE* rec(WIDGET* w) { return reinterpret_cast<IMAGE*>(w); }
  static uint32_t shown(WIDGET* w) {
    const GIF* g = rec(w)->gif;
    return g && g->frame ? get_bitmap_pixel(g->frame->bitmap, 0, 0) : 0;
  }
  size_t timers() { return list_size(d_->timerQueue()); }
  void tick(int ms) {
    kx_clock_advance(uint64_t(ms));
    loop().run_once(0);
  }
  // A PNG of w x h whose pixel (x, y) is R = x, G = y, B = 7.
  std::string png(int w, int h) {
    kxtest::PngSpec p{w, h, PNG_COLOR_TYPE_RGB, 8, {}};
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) p.rows.insert(p.rows.end(), {uint8_t(x), uint8_t(y), 7});
    return kxtest::make_png(p);
  }

  kxtest::TempDir dir_;
  WINDOW* win_ = nullptr;
};

TEST_F(ImageWidget, GifFramesFollowTheirDelaysOnTheWidgetTimer) {
  struct Case {
    int delay;         // graphic control delay, -1 for none
    int first, later;  // ms to the second frame, then to the third
  } cases[] = {{-1, 100, 100}, {0, 80, 50}, {1, 10, 10}, {7, 70, 70}};
  for (const Case& c : cases) {
    WIDGET* w = image();
    ASSERT_EQ(0, image_load_from_file(w, write("anim.gif", three_frames(c.delay)).c_str()));
    EXPECT_EQ(GIF_STATUS_PLAYING, get_gif_status(rec(w)->gif));
    EXPECT_EQ(0xFFFF0000u, shown(w)) << c.delay;
    tick(c.first - 1);
    EXPECT_EQ(0xFFFF0000u, shown(w)) << c.delay;
    tick(1);
    EXPECT_EQ(0xFF00FF00u, shown(w)) << c.delay;
    tick(c.later - 1);
    EXPECT_EQ(0xFF00FF00u, shown(w)) << c.delay;
    tick(1);
    EXPECT_EQ(0xFF0000FFu, shown(w)) << c.delay;
    // The file ends: finished on its last frame, no timer left.
    tick(c.later);
    EXPECT_EQ(GIF_STATUS_FINISHED, get_gif_status(rec(w)->gif));
    EXPECT_EQ(0xFF0000FFu, shown(w));
    EXPECT_EQ(0u, timers());
    // start_gif after the end plays without a timer.
    EXPECT_EQ(0, start_gif(rec(w)->gif));
    EXPECT_EQ(GIF_STATUS_PLAYING, get_gif_status(rec(w)->gif));
    EXPECT_EQ(0u, timers());
    destroy_widget(w);
    settle();
  }
}

TEST_F(ImageWidget, StopStartAndATruncatedFile) {
  WIDGET* w = image();
  ASSERT_EQ(0, image_load_from_file(w, write("anim.gif", three_frames(10)).c_str()));
  GIF* g = rec(w)->gif;
  EXPECT_EQ(0, stop_gif(g));
  EXPECT_EQ(GIF_STATUS_STOPPED, get_gif_status(g));
  EXPECT_EQ(0u, timers());
  tick(500);
  EXPECT_EQ(0xFFFF0000u, shown(w));
  EXPECT_EQ(0, start_gif(g));
  EXPECT_EQ(1u, timers());
  tick(100);
  EXPECT_EQ(0xFF00FF00u, shown(w));

  // Cut inside the second frame: the tick that reaches it loses the frame
  // and arms nothing; the widget goes on without a picture.
  GifSpec one;
  one.global_map = kMap;
  GifFrameSpec red;
  red.width = 4, red.height = 2, red.delay = 10;
  red.indices.assign(8, 1);
  one.frames = {red};
  const size_t first_end = kxtest::make_gif(one).size() - 1;  // without its trailer
  const std::string cut = three_frames(10).substr(0, first_end + 12);
  ASSERT_EQ(0, image_load_from_file(w, write("cut.gif", cut).c_str()));
  g = rec(w)->gif;
  EXPECT_EQ(1u, timers());
  tick(100);
  EXPECT_EQ(nullptr, g->frame);
  EXPECT_EQ(0u, timers());
  EXPECT_EQ(-1, update_gif(g));
  EXPECT_EQ(0u, timers());
  KX_RECT dirty{0, 0, 50, 50};
  render_widget(w, &dirty);
}

TEST_F(ImageWidget, StillPicturesByTheirSignatureUnscaledAndCut) {
  WIDGET* w = image();
  // A PNG named as a JPEG is read as what it is.
  ASSERT_EQ(0, image_load_from_file(w, write("poster.jpg", png(200, 200)).c_str()));
  EXPECT_EQ(200, image_get_width(w));
  EXPECT_EQ(200, image_get_height(w));
  // At display scale 2 the 50 x 50 widget holds 100 x 100 pixels: the
  // picture's top-left 100 x 100, pixel for pixel.
  KX_RECT dirty{0, 0, 50, 50};
  EXPECT_EQ(0, render_widget(w, &dirty));
  const KX_BITMAP* b = w->canvas->bitmap;
  KX_RECT k{};
  get_canvas_rect(w->canvas, &k);
  int off = 0;
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 100; ++x)
      off += (get_bitmap_pixel(b, x - k.left, y - k.top) & 0xFFFFFF) != (7u | uint32_t(x) << 16 | uint32_t(y) << 8);
  EXPECT_EQ(0, off);  // colours only: the canvas's alpha is the blend kernel's

  // A failed second load leaves the widget empty.
  EXPECT_EQ(-1, image_load_from_file(w, write("text.png", "not a picture").c_str()));
  EXPECT_EQ(nullptr, rec(w)->picture);
  EXPECT_EQ(0, image_get_width(w));
  EXPECT_EQ(-1, image_load_from_file(w, write("one.png", "\x89").c_str()));
  EXPECT_EQ(-1, image_load_from_file(w, dir_.file("missing.png").c_str()));
  EXPECT_EQ(-1, image_load_from_file(w, write("bad.png", "\x89PNG broken").c_str()));
  EXPECT_EQ(-1, image_load_from_file(w, nullptr));
  EXPECT_EQ(-1, image_load_from_file(nullptr, "x"));

  // The blend mode set before a GIF is for stills; the GIF keeps its own.
  image_set_blend_mode(w, 1);
  ASSERT_EQ(0, image_load_from_file(w, write("anim.gif", three_frames(10)).c_str()));
  EXPECT_EQ(7, rec(w)->gif->blend_mode);
  EXPECT_EQ(4, image_get_width(w));  // the GIF's logical screen
  EXPECT_EQ(2, image_get_height(w));
  image_set_gif_support_transparent(w, 0);
  EXPECT_EQ(0, rec(w)->gif->transparency);
  // A still again: the GIF and its timer go.
  ASSERT_EQ(0, image_load_from_file(w, write("small.png", png(3, 3)).c_str()));
  EXPECT_EQ(nullptr, rec(w)->gif);
  EXPECT_EQ(0u, timers());
  EXPECT_EQ(1, rec(w)->blend_mode);
  EXPECT_EQ(0, image_get_width(nullptr));
  destroy_widget(w);
  settle();
}

}  // namespace
