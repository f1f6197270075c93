#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "testing/support/command.h"
#include "testing/support/runtime_fixture.h"
#include "testing/support/temp_dir.h"
#include "toolkit/graphic/bitmap/bitmap.h"
#include "toolkit/graphic/gif.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/tests/canvas_helpers.h"
#include "toolkit/tests/gif_fixtures.h"

namespace {

using kxtest::GifFrameSpec;
using kxtest::GifSpec;

constexpr uint32_t kRed = 0xFFFF0000, kGreen = 0xFF00FF00, kBlue = 0xFF0000FF;
const std::vector<GifColorType> kMap = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};

GifFrameSpec frame(int left, int top, int w, int h, uint8_t index, int delay = 5, int disposal = 0,
                   int transparent = -1) {
  GifFrameSpec f;
  f.left = left, f.top = top, f.width = w, f.height = h;
  f.indices.assign(size_t(w * h), index);
  f.delay = delay, f.disposal = disposal, f.transparent = transparent;
  return f;
}

class GifTest : public kxtest::RuntimeTest {
 protected:
  std::string write(const std::string& bytes, const std::string& name = "a.gif") {
    const std::string path = dir_.file(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  GIF* open(const GifSpec& spec) { return keep(create_gif(write(kxtest::make_gif(spec)).c_str(), nullptr, &rect_, 100, 0)); }
  GIF* keep(GIF* g) {
    if (g) gifs_.push_back(g);
    return g;
  }
  void TearDown() override {
    for (GIF* g : gifs_) destroy_gif(g);
    RuntimeTest::TearDown();
  }
  static uint32_t at(const GIF* g, int x, int y) {
    uint32_t v;
    std::memcpy(&v, g->buffers + (int64_t(y) * g->width + x) * 4, 4);
    return v;
  }
  static std::vector<uint32_t> image(const GIF* g) {
    std::vector<uint32_t> out(size_t(g->width * g->height));
    std::memcpy(out.data(), g->buffers, out.size() * 4);
    return out;
  }

  kxtest::TempDir dir_;
  KX_RECT rect_{0, 0, 50, 50};
  std::vector<GIF*> gifs_;
};

TEST_F(GifTest, FramesBuildOnTheSavedImageByDisposal) {
  GifSpec s;
  s.global_map = kMap;
  s.background = 2;  // green
  s.frames = {frame(0, 0, 4, 2, 1, 5, 2),          // red everywhere, then back to the background
              frame(1, 0, 2, 1, 3, 0, 3),          // blue on the background, then the image before it
              frame(0, 1, 1, 1, 0, 1, 0, 0),       // a transparent pixel over the background
              frame(3, 1, 1, 1, 1, 10, 2, 1)};     // restore to the transparent fill: the frame had one
  GIF* g = open(s);
  ASSERT_NE(nullptr, g);
  EXPECT_EQ(4, get_gif_width(g));
  EXPECT_EQ(2, get_gif_height(g));
  EXPECT_EQ(kGreen, g->background_color);
  EXPECT_EQ(GIF_STATUS_CREATED, get_gif_status(g));
  EXPECT_EQ((std::vector<uint32_t>(8, 0xFFFFFFFF)), image(g));  // white before the first frame

  const uint32_t clear_green = kGreen & 0x00FFFFFF;  // alpha 0, the colour beneath kept
  struct Step {
    int delay;
    std::vector<uint32_t> pixels;
  } steps[] = {
      {50, {kRed, kRed, kRed, kRed, kRed, kRed, kRed, kRed}},
      {0, {kGreen, kBlue, kBlue, kGreen, kGreen, kGreen, kGreen, kGreen}},
      {10, {kGreen, kGreen, kGreen, kGreen, clear_green, kGreen, kGreen, kGreen}},
      {100, {kGreen, kGreen, kGreen, kGreen, clear_green, kGreen, kGreen, clear_green}},
  };
  for (const Step& st : steps) {
    GIF_FRAME* f = gif_get_next_frame(g);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(st.delay, gif_get_frame_delay(f));
    EXPECT_EQ(st.pixels, image(g));
  }
  // After the last frame: finished, delay -1, the image stays.
  GIF_FRAME* last = gif_get_next_frame(g);
  ASSERT_NE(nullptr, last);
  EXPECT_EQ(GIF_STATUS_FINISHED, get_gif_status(g));
  EXPECT_EQ(-1, gif_get_frame_delay(last));
  EXPECT_EQ(steps[3].pixels, image(g));
  // The saved image of the last frame's disposal holds the transparent fill.
  EXPECT_EQ(0xFFFFFFFFu, reinterpret_cast<uint32_t*>(g->buffers)[8 + 7]);
  EXPECT_EQ(last, gif_get_next_frame(g));
}

TEST_F(GifTest, TransparencyOffShowsThePreviousPixel) {
  GifSpec s;
  s.global_map = kMap;
  s.frames = {frame(0, 0, 4, 2, 3), frame(0, 0, 4, 2, 0, 5, 0, 0)};
  GIF* g = open(s);
  ASSERT_NE(nullptr, g);
  set_gif_support_transparent(g, 0);
  ASSERT_NE(nullptr, gif_get_next_frame(g));
  ASSERT_NE(nullptr, gif_get_next_frame(g));
  EXPECT_EQ(std::vector<uint32_t>(8, kBlue), image(g));
}

TEST_F(GifTest, InterlacedRowsLandInDisplayOrder) {
  GifSpec s;
  s.width = 1, s.height = 10;
  for (int i = 0; i < 16; ++i) s.global_map.push_back({GifByteType(i * 10), 0, 0});
  GifFrameSpec f = frame(0, 0, 1, 10, 0);
  for (int r = 0; r < 10; ++r) f.indices[size_t(r)] = uint8_t(r);
  f.interlace = true;  // the encoder is handed rows 0, 8, 4, 2, 6, 1, 3, 5, 7, 9
  s.frames = {f};
  GIF* g = open(s);
  ASSERT_NE(nullptr, g);
  ASSERT_NE(nullptr, gif_get_next_frame(g));
  for (int r = 0; r < 10; ++r) EXPECT_EQ(0xFF000000u | uint32_t(r * 10) << 16, at(g, 0, r)) << r;
}

TEST_F(GifTest, NothingIsWrittenOutsideTheScreen) {
  GifSpec s;
  s.global_map = kMap;
  // Wider than the screen (the line buffer grows), and one reaching past the
  // bottom right corner with disposal 2 filling only its part on screen.
  s.frames = {frame(0, 0, 10, 1, 1, 5, 0), frame(2, 1, 6, 3, 3, 5, 2)};
  GIF* g = open(s);
  ASSERT_NE(nullptr, g);
  ASSERT_NE(nullptr, gif_get_next_frame(g));
  const uint32_t W = 0xFFFFFFFF;
  EXPECT_EQ((std::vector<uint32_t>{kRed, kRed, kRed, kRed, W, W, W, W}), image(g));
  ASSERT_NE(nullptr, gif_get_next_frame(g));
  EXPECT_EQ((std::vector<uint32_t>{kRed, kRed, kRed, kRed, W, W, kBlue, kBlue}), image(g));
  ASSERT_NE(nullptr, gif_get_next_frame(g));
  EXPECT_EQ(GIF_STATUS_FINISHED, get_gif_status(g));
}

TEST_F(GifTest, LoopingExtensionSetsThePasses) {
  struct Case {
    int loops;  // -1: no extension
    int frames_before_finish;  // -1: still playing after 40
  } cases[] = {{-1, 2}, {1, 2}, {2, 4}, {3, 6}, {0, -1}};
  for (const Case& c : cases) {
    GifSpec s;
    s.global_map = kMap;
    s.loops = c.loops;
    s.frames = {frame(0, 0, 4, 2, 1), frame(0, 0, 4, 2, 3)};
    GIF* g = open(s);
    ASSERT_NE(nullptr, g);
    int frames = 0;
    for (; frames < 40; ++frames) {
      GIF_FRAME* f = gif_get_next_frame(g);
      ASSERT_NE(nullptr, f);
      if (get_gif_status(g) == GIF_STATUS_FINISHED) break;
      EXPECT_EQ(frames % 2 ? kBlue : kRed, at(g, 0, 0));
    }
    EXPECT_EQ(c.frames_before_finish < 0 ? 40 : c.frames_before_finish, frames) << c.loops;
    if (c.loops == 0) {
      EXPECT_EQ(19u, g->loops_done);
    }
    // Playing for ever keeps the decoder's memory flat.
    EXPECT_EQ(0, g->decoder->ImageCount);
  }
}

TEST_F(GifTest, UnsoundFilesAreRefusedOrEnded) {
  // A looping file without any image ends instead of rewinding for ever.
  GifSpec empty_loop;
  empty_loop.global_map = kMap;
  empty_loop.loops = 0;
  GIF* g = open(empty_loop);
  ASSERT_NE(nullptr, g);
  ASSERT_NE(nullptr, gif_get_next_frame(g));
  EXPECT_EQ(GIF_STATUS_FINISHED, get_gif_status(g));

  // No colour map anywhere: the frame fails.
  GifSpec no_map;
  no_map.frames = {frame(0, 0, 4, 2, 1)};
  no_map.frames[0].local_map = {};
  g = open(no_map);
  ASSERT_NE(nullptr, g);
  EXPECT_EQ(nullptr, gif_get_next_frame(g));
  EXPECT_EQ(nullptr, g->frame);

  // A graphic control block shorter than 4 bytes is not read: default delay.
  GifSpec short_gce;
  short_gce.global_map = kMap;
  short_gce.frames = {frame(0, 0, 4, 2, 1, 1, 2, 1)};
  short_gce.frames[0].gce_length = 2;
  g = open(short_gce);
  ASSERT_NE(nullptr, g);
  GIF_FRAME* f = gif_get_next_frame(g);
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(100, f->delay);
  EXPECT_EQ(kRed, at(g, 0, 0));  // index 1 was not taken as transparent

  // An index past the colour map: transparent, the colour beneath kept.
  GifSpec s;
  s.global_map = kMap;
  s.frames = {frame(0, 0, 4, 2, 3)};
  std::string bytes = kxtest::make_gif(s);
  ASSERT_EQ(1, bytes[10] & 7);  // four colours in the file: cut the table to two
  bytes[10] = char((bytes[10] & ~7) | 0);
  bytes.erase(13 + 6, 6);
  g = keep(create_gif(write(bytes, "short_map.gif").c_str(), nullptr, &rect_, 100, 0));
  ASSERT_NE(nullptr, g);
  ASSERT_NE(nullptr, gif_get_next_frame(g));
  EXPECT_EQ(0x00FFFFFFu, at(g, 0, 0));

  // Screens beyond the image limits, empty or missing files are refused.
  GifSpec wide;
  wide.width = 20000, wide.height = 1;
  wide.global_map = kMap;
  EXPECT_EQ(nullptr, create_gif(write(kxtest::make_gif(wide), "wide.gif").c_str(), nullptr, &rect_, 100, 0));
  EXPECT_EQ(nullptr, create_gif(write("", "empty.gif").c_str(), nullptr, &rect_, 100, 0));
  EXPECT_EQ(nullptr, create_gif(dir_.file("missing.gif").c_str(), nullptr, &rect_, 100, 0));
  EXPECT_EQ(nullptr, create_gif(nullptr, nullptr, &rect_, 100, 0));
}

TEST_F(GifTest, TruncatedFileLosesTheFrameAtTheCut) {
  GifSpec s;
  s.global_map = kMap;
  s.frames = {frame(0, 0, 4, 2, 1), frame(0, 0, 4, 2, 3)};
  const std::string whole = kxtest::make_gif(s);
  GIF* g = keep(create_gif(write(whole.substr(0, whole.size() - 6), "cut.gif").c_str(), nullptr, &rect_, 100, 0));
  ASSERT_NE(nullptr, g);
  ASSERT_NE(nullptr, gif_get_next_frame(g));
  EXPECT_EQ(nullptr, gif_get_next_frame(g));
  EXPECT_EQ(nullptr, g->frame);
  g->status = GIF_STATUS_PLAYING;
  EXPECT_EQ(-1, update_gif(g));
  EXPECT_EQ(-1, render_gif(g, nullptr));
  EXPECT_EQ(-1, get_gif_status(nullptr));
  EXPECT_EQ(0, destroy_gif(nullptr));
}

TEST_F(GifTest, RenderedUnscaledAtTheRectangleAndClippedToIt) {
  GifSpec s;
  s.global_map = kMap;
  s.frames = {frame(0, 0, 4, 2, 1), frame(0, 1, 1, 1, 3)};
  GIF* g = open(s);
  ASSERT_NE(nullptr, g);
  auto canvas = kxtest::make_canvas(10, 6);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 10; ++x) set_bitmap_pixel_color(canvas->bitmap, x, y, 0xFF101010);
  EXPECT_EQ(-1, render_gif(g, canvas.get()));  // no frame yet
  ASSERT_NE(nullptr, gif_get_next_frame(g));
  ASSERT_NE(nullptr, gif_get_next_frame(g));
  // A rectangle of 3 x 4 at (2, 1): the frame's first three columns, its
  // two rows, nothing below them and nothing right of the rectangle.
  const KX_RECT r{2, 1, 5, 5};
  ASSERT_EQ(0, set_gif_rect(g, &r));
  KX_RECT back{};
  ASSERT_EQ(0, get_gif_rect(g, &back));
  EXPECT_EQ(5, back.right);
  EXPECT_EQ(7, g->blend_mode);
  set_gif_blend_mode(g, 0);  // a plain copy, for exact pixels
  EXPECT_EQ(0, render_gif(g, canvas.get()));
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 10; ++x) {
      uint32_t want = 0xFF101010;
      if (x >= 2 && x < 5 && y >= 1 && y < 3) want = (x == 2 && y == 2) ? kBlue : kRed;
      EXPECT_EQ(want, get_bitmap_pixel(canvas->bitmap, x, y)) << x << "," << y;
    }
  // A rectangle outside the canvas draws nothing.
  const KX_RECT away{20, 20, 30, 30};
  set_gif_rect(g, &away);
  EXPECT_EQ(0, render_gif(g, canvas.get()));
}

// ffmpeg's animated GIF of its test pattern, decoded here with transparency
// off, equals ffmpeg's own decode of the same file, frame by frame.
TEST_F(GifTest, FfmpegAnimationMatchesFfmpegsOwnDecode) {
  const std::string gif = dir_.file("testsrc.gif"), raw = dir_.file("testsrc.bgra");
  int status = -1;
  kxtest::run_command("ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=10 -frames:v 8 -y " + gif, &status);
  ASSERT_EQ(0, status) << "ffmpeg is needed (scripts/setup)";
  kxtest::run_command("ffmpeg -v error -i " + gif + " -f rawvideo -pix_fmt bgra -y " + raw, &status);
  ASSERT_EQ(0, status);
  std::ifstream in(raw, std::ios::binary);
  const std::string frames((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t frame_bytes = 64 * 48 * 4;
  ASSERT_EQ(8 * frame_bytes, frames.size());
  GIF* g = keep(create_gif(gif.c_str(), nullptr, &rect_, 100, 0));
  ASSERT_NE(nullptr, g);
  set_gif_support_transparent(g, 0);
  for (size_t i = 0; i < 8; ++i) {
    ASSERT_NE(nullptr, gif_get_next_frame(g)) << i;
    const uint8_t* want = reinterpret_cast<const uint8_t*>(frames.data()) + i * frame_bytes;
    int off = 0;
    for (size_t p = 0; p < 64 * 48; ++p)
      for (int c = 0; c < 3; ++c) off += g->buffers[p * 4 + size_t(c)] != want[p * 4 + size_t(c)];
    EXPECT_EQ(0, off) << "frame " << i;
  }
}

}  // namespace
