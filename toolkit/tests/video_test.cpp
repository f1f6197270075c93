// The YUV renderer and the video view on Mesa's software GLES2: pictures read
// back from the view's layer and compared with the ffmpeg tool's own
// conversions of the same frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/compositor.h"
#include "platform/device.h"
#include "platform/gl.h"
#include "testing/support/command.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"
#include "toolkit/ios_interface/es2_renderer.h"
#include "toolkit/ios_interface/video_view.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The frame type the fake player answers, and how often it was asked.
std::atomic<int> g_type{3};
std::atomic<int> g_asked{0};
int fake_frame_type(int* type) {
  ++g_asked;
  *type = g_type.load();
  return 0;
}

// One picture made by the ffmpeg tool, as raw bytes of a pixel format.
Bytes ffmpeg_raw(const kxtest::TempDir& dir, const std::string& input, const std::string& pix_fmt,
                 const std::string& filters = "") {
  const std::string out = dir.file("frame-" + std::to_string(std::rand()) + ".raw");
  const std::string cmd = "ffmpeg -nostdin -loglevel error -y " + input + " -frames:v 1 " +
                          (filters.empty() ? "" : "-vf " + filters + " ") +
                          "-sws_flags bilinear+accurate_rnd+full_chroma_int -pix_fmt " + pix_fmt +
                          " -f rawvideo " + out;
  int status = 0;
  kxtest::run_command(cmd, &status);
  EXPECT_EQ(0, status) << cmd;
  const std::string s = kxtest::read_file(out);
  return Bytes(s.begin(), s.end());
}

std::string lavfi(const std::string& source) { return "-f lavfi -i \"" + source + "\""; }
std::string raw_input(const std::string& path, const std::string& pix_fmt, int w, int h) {
  return "-f rawvideo -pix_fmt " + pix_fmt + " -s " + std::to_string(w) + "x" + std::to_string(h) + " -i " + path;
}
std::string gradient(int w, int h) {
  return "gradients=s=" + std::to_string(w) + "x" + std::to_string(h) +
         ":c0=0x3050d0:c1=0xd0a040:x0=0:y0=0:x1=" + std::to_string(w - 1) + ":y1=" + std::to_string(h - 1) + ":n=2";
}

KX_RECT rect(int l, int t, int r, int b) { return KX_RECT{l, t, r, b}; }

// A video view of w x h points, unparented, its layer laid out.
class View {
 public:
  View(int w, int h) {
    KX_RECT r = rect(0, 0, w, h);
    v = static_cast<VideoView*>(create_video_widget_view(nullptr, nullptr, &r, 1, 0));
  }
  ~View() {
    if (v) v->release();
  }
  VideoView* operator->() const { return v; }
  // The picture's pixel as 0xRRGGBB.
  uint32_t rgb(int x, int y) const { return v->gl_layer()->pixel(x, y) & 0xFFFFFF; }
  uint64_t presents() const { return v->gl_layer()->presents(); }
  // R, G, B of every pixel, rows top to bottom.
  Bytes rgb24() const {
    Bytes out;
    v->gl_layer()->with_picture([&](const uint8_t* px, int w, int h) {
      for (int i = 0; px && i < w * h; ++i) {
        out.push_back(px[i * 4 + 2]);
        out.push_back(px[i * 4 + 1]);
        out.push_back(px[i * 4]);
      }
    });
    return out;
  }
  // Geometry and one frame of its source size.
  int show(const Bytes& frame, int sw, int sh, int own = 0) {
    KX_RECT dst = rect(0, 0, int(v->frame().width), int(v->frame().height)), src = rect(0, 0, sw, sh);
    int r = v->set_video_rect(&dst, &src, own);
    v->render_video(frame.data(), frame.size());
    return r;
  }
  VideoView* v = nullptr;
};

int max_diff(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size()) return 256;
  int m = 0;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(int(a[i]) - int(b[i])));
  return m;
}

// The same over the pixels of a w-wide R,G,B picture that are more than one
// pixel in from its edge. The frame's outermost pixels take a quarter of
// their chroma from the neutral fill around the frame (linear chroma
// filtering over the black border the textures keep), so they are compared
// on their own, more loosely.
int max_inner_diff(const Bytes& a, const Bytes& b, int w) {
  if (a.size() != b.size()) return 256;
  const int h = int(a.size() / 3 / size_t(w));
  int m = 0;
  for (int y = 1; y < h - 1; ++y)
    for (int x = 3; x < (w - 1) * 3; ++x) {
      const size_t i = size_t(y) * w * 3 + size_t(x);
      m = std::max(m, std::abs(int(a[i]) - int(b[i])));
    }
  return m;
}

double mean_diff(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size() || a.empty()) return 256;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
  return sum / double(a.size());
}

Bytes solid_rgba(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  Bytes f(size_t(w) * h * 4);
  for (size_t i = 0; i < f.size(); i += 4) f[i] = r, f[i + 1] = g, f[i + 2] = b, f[i + 3] = 255;
  return f;
}

class Video : public ::testing::Test {
 protected:
  void SetUp() override {
    g_type = 3;
    g_asked = 0;
    eui_set_video_frame_type_query(fake_frame_type);
  }
  void TearDown() override { eui_set_video_frame_type_query(nullptr); }
  kxtest::TempDir dir_;
};

TEST_F(Video, WorkedExampleGeometry) {
  View view(480, 320);
  KX_RECT dst = rect(0, 0, 480, 320), src = rect(0, 0, 640, 360);
  ASSERT_EQ(0, view->set_video_rect(&dst, &src, 0));
  const ES2Renderer::Geometry g = view->renderer()->geometry();
  EXPECT_TRUE(g.yuv);
  EXPECT_FLOAT_EQ(0.75f, g.scale);
  EXPECT_FLOAT_EQ(0.84375f, g.vec_ratio);
  EXPECT_EQ(640, g.tw);
  EXPECT_EQ(426, g.th);
  EXPECT_EQ(1024, g.pw);
  EXPECT_EQ(512, g.ph);
  EXPECT_EQ(2, g.y_x);
  EXPECT_EQ(33, g.y_y);
  EXPECT_FLOAT_EQ(0.625f, g.sprite_tex_x);
  EXPECT_FLOAT_EQ(0.83203125f, g.sprite_tex_y);
  const float fit[8] = {0, 0, 0.625f, 0, 0, 0.83203125f, 0.625f, 0.83203125f};
  for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(fit[i], g.texcoords[i]) << i;
  EXPECT_EQ(480, g.backing_width);  // the layer's size: the view's points
  EXPECT_EQ(320, g.backing_height);

  // The frame type is asked at a geometry change, never per frame.
  const int asked = g_asked;
  EXPECT_GE(asked, 1);
  Bytes frame(size_t(video_frame_length(3, 640, 360)), 16);
  for (int i = 0; i < 3; ++i) view->render_video(frame.data(), frame.size());
  EXPECT_EQ(asked, g_asked.load());
  EXPECT_EQ(3u, view.presents());
}

TEST_F(Video, SizeModes) {
  View view(480, 320);
  KX_RECT dst = rect(0, 0, 480, 320), src = rect(0, 0, 640, 360);
  ASSERT_EQ(0, view->set_video_rect(&dst, &src, 0));
  ES2Renderer* r = view->renderer();
  const ES2Renderer::Geometry fit = r->geometry();
  const float x = fit.sprite_tex_x, y = fit.sprite_tex_y, ratio = fit.vec_ratio, s = fit.scale;
  const struct {
    int mode;
    float s0, s1, t0, t1;
  } cases[] = {
      {1, x * (1 - ratio) / 2, x * (1 + ratio) / 2, y * (1 - ratio) / 2, y * (1 + ratio) / 2},
      {2, x * (1 - s) / 2, x * (1 + s) / 2, y * (1 - s) / 2, y * (1 + s) / 2},
      {0, 0, x, 0, y},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(0, view->set_video_size_mode(c.mode));
    EXPECT_EQ(c.mode, view->get_video_size_mode());
    const ES2Renderer::Geometry g = r->geometry();
    const float want[8] = {c.s0, c.t0, c.s1, c.t0, c.s0, c.t1, c.s1, c.t1};
    for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(want[i], g.texcoords[i]) << "mode " << c.mode << " " << i;
  }
  // Fit, fill, fit: exactly the first coordinates again.
  view->set_video_size_mode(1);
  view->set_video_size_mode(0);
  EXPECT_EQ(0, std::memcmp(fit.texcoords, r->geometry().texcoords, sizeof fit.texcoords));
  // A mode the renderer does not know keeps the coordinates.
  view->set_video_size_mode(7);
  EXPECT_EQ(0, std::memcmp(fit.texcoords, r->geometry().texcoords, sizeof fit.texcoords));

  // A source as large as the destination: every mode shows the same picture.
  View same(320, 180);
  const Bytes f = ffmpeg_raw(dir_, lavfi("testsrc=size=320x180"), "yuv420p");
  same.show(f, 320, 180);
  const Bytes first = same.rgb24();
  for (int mode : {1, 2}) {
    same->set_video_size_mode(mode);
    same->refresh_video();
    EXPECT_EQ(first, same.rgb24()) << mode;
  }
}

TEST_F(Video, EmptyPicturesAreBlack) {
  for (int type : {3, 6, 7}) {
    g_type = type;
    View view(64, 48);
    KX_RECT dst = rect(0, 0, 64, 48), src = rect(0, 0, 32, 32);
    ASSERT_EQ(0, view->set_video_rect(&dst, &src, 0));
    view->refresh_video();
    const Bytes px = view.rgb24();
    ASSERT_EQ(size_t(64 * 48 * 3), px.size());
    EXPECT_LE(*std::max_element(px.begin(), px.end()), 2) << "type " << type;
  }
}

TEST_F(Video, AtScaleOneAGradientMatchesTheToolsConversion) {
  const int w = 320, h = 180;
  const Bytes rgb = ffmpeg_raw(dir_, lavfi(gradient(w, h)), "rgb24");
  const struct {
    int type;
    const char* pix_fmt;
  } formats[] = {{3, "yuv420p"}, {6, "nv12"}, {7, "rgba"}};
  for (const auto& f : formats) {
    g_type = f.type;
    const Bytes frame = ffmpeg_raw(dir_, lavfi(gradient(w, h)), f.pix_fmt);
    ASSERT_EQ(video_frame_length(f.type, w, h), frame.size());
    // The tool's own conversion of the very frame we draw.
    kxtest::write_file(dir_.file("in.raw"), std::string(frame.begin(), frame.end()));
    const Bytes want = ffmpeg_raw(dir_, raw_input(dir_.file("in.raw"), f.pix_fmt, w, h), "rgb24");
    View view(w, h);
    view.show(frame, w, h);
    EXPECT_LE(max_inner_diff(view.rgb24(), want, w), 3) << f.pix_fmt;
    EXPECT_LE(max_diff(view.rgb24(), want), f.type == 7 ? 3 : 64) << f.pix_fmt;
    EXPECT_LE(max_inner_diff(view.rgb24(), rgb, w), 4) << f.pix_fmt;
  }
}

TEST_F(Video, PlanarAndInterleavedChromaShowTheSamePicture) {
  const std::string src = lavfi("testsrc=size=320x180");
  g_type = 3;
  View planar(320, 180);
  planar.show(ffmpeg_raw(dir_, src, "yuv420p"), 320, 180);
  g_type = 6;
  View pairs(320, 180);
  pairs.show(ffmpeg_raw(dir_, src, "nv12"), 320, 180);
  EXPECT_LE(max_diff(planar.rgb24(), pairs.rgb24()), 1);
}

TEST_F(Video, TestsrcFittedLikeTheToolsBilinearScale) {
  const std::string src = lavfi("testsrc=size=640x360");
  // Fit: 640 x 360 into 480 x 320 is 480 x 270 with bars of 25 rows.
  const Bytes want = ffmpeg_raw(dir_, src, "rgb24", "scale=480:270:flags=bilinear,pad=480:320:0:25:black");
  for (const auto& f : {std::pair{3, "yuv420p"}, std::pair{6, "nv12"}, std::pair{7, "rgba"}}) {
    g_type = f.first;
    View view(480, 320);
    view.show(ffmpeg_raw(dir_, src, f.second), 640, 360);
    const Bytes got = view.rgb24();
    EXPECT_LE(mean_diff(got, want), 3.0) << f.second;
    // The bars are black, the frame's corner is not cut.
    EXPECT_EQ(0u, view.rgb(240, 5) & 0xF0F0F0) << f.second;
    EXPECT_EQ(0u, view.rgb(240, 314) & 0xF0F0F0) << f.second;
  }
}

TEST_F(Video, AnOddHeightKeepsItsLastChromaRow) {
  const int w = 64, h = 33;
  const Bytes frame = ffmpeg_raw(dir_, lavfi(gradient(w, h)), "yuv420p");
  ASSERT_EQ(size_t(w * h + 2 * 32 * 17), frame.size());
  kxtest::write_file(dir_.file("odd.yuv"), std::string(frame.begin(), frame.end()));
  const Bytes want = ffmpeg_raw(dir_, raw_input(dir_.file("odd.yuv"), "yuv420p", w, h), "rgb24");
  View view(w, h);
  KX_RECT dst = rect(0, 0, w, h), src = rect(0, 0, w, h);
  ASSERT_EQ(0, view->set_video_rect(&dst, &src, 0));
  // w x h x 3/2 bytes are short of the last chroma row: not drawn.
  view->render_video(frame.data(), size_t(w) * h * 3 / 2);
  EXPECT_EQ(0u, view.presents());
  view->render_video(frame.data(), frame.size());
  EXPECT_EQ(1u, view.presents());
  EXPECT_LE(max_inner_diff(view.rgb24(), want, w), 4);
  // The last row holds the last chroma row's colours, not the neutral fill.
  EXPECT_LE(max_diff(view.rgb24(), want), 64);
}

TEST_F(Video, LogoShowsUnscaledOneInFromItsRectangle) {
  g_type = 7;
  View view(480, 320);
  const Bytes frame = solid_rgba(480, 320, 0, 0, 200);
  view.show(frame, 480, 320);
  EXPECT_EQ(0x0000C8u, view.rgb(0, 0));  // the default logo shows nothing

  Bytes logo = solid_rgba(40, 20, 255, 0, 0);
  for (int i = 0; i < 4; ++i) logo[(5 * 40 + 5) * 4 + size_t(i)] = 0;  // one transparent pixel
  KX_RECT at = rect(10, 10, 50, 30);
  KX_SIZE size{40, 20};
  ASSERT_EQ(0, view->set_video_logo(&at, logo.data(), &size));
  EXPECT_EQ(256, view->renderer()->geometry().logo_w);
  EXPECT_EQ(256, view->renderer()->geometry().logo_h);
  view->refresh_video();
  EXPECT_EQ(0xFF0000u, view.rgb(11, 11));  // the logo's top-left pixel
  EXPECT_EQ(0x0000C8u, view.rgb(10, 10));
  EXPECT_EQ(0xFF0000u, view.rgb(50, 30));  // its bottom-right pixel
  EXPECT_EQ(0x0000C8u, view.rgb(51, 31));
  EXPECT_EQ(0x0000C8u, view.rgb(16, 16));  // alpha 0 leaves the picture

  // A logo as wide as half the destination still shows whole, and the
  // picture beside it is not smeared with its last column.
  Bytes wide = solid_rgba(240, 8, 0, 255, 0);
  KX_RECT wide_at = rect(100, 200, 340, 208);
  KX_SIZE wide_size{240, 8};
  ASSERT_EQ(0, view->set_video_logo(&wide_at, wide.data(), &wide_size));
  view->refresh_video();
  EXPECT_EQ(0x00FF00u, view.rgb(101, 201));
  EXPECT_EQ(0x00FF00u, view.rgb(340, 208));
  EXPECT_EQ(0x0000C8u, view.rgb(341, 208));
  EXPECT_EQ(0x0000C8u, view.rgb(400, 204));

  // A logo of twice the pixels (a 2x screen's) fills its rectangle, no more.
  const Bytes twice = solid_rgba(40, 20, 255, 0, 0);
  KX_RECT twice_at = rect(10, 10, 30, 20);
  ASSERT_EQ(0, view->set_video_logo(&twice_at, twice.data(), &size));
  view->refresh_video();
  EXPECT_EQ(0xFF0000u, view.rgb(20, 15));
  EXPECT_EQ(0xFF0000u, view.rgb(29, 19));
  EXPECT_EQ(0x0000C8u, view.rgb(32, 15));
  EXPECT_EQ(0x0000C8u, view.rgb(20, 22));

  // A missing argument removes the logo.
  EXPECT_EQ(0, view->set_video_logo(nullptr, wide.data(), &wide_size));
  view->refresh_video();
  EXPECT_EQ(0x0000C8u, view.rgb(101, 201));
}

TEST_F(Video, UnusableSizesAreRefused) {
  View view(480, 320);
  KX_RECT dst = rect(0, 0, 480, 320), good = rect(0, 0, 64, 64);
  ASSERT_EQ(0, view->set_video_rect(&dst, &good, 0));
  const KX_RECT bad[] = {rect(0, 0, 100000, 2), rect(0, 0, 0, 64), rect(0, 0, 64, -5), rect(10, 0, 0, 64),
                         rect(0, 0, 8193, 16)};
  for (const KX_RECT& src : bad) {
    EXPECT_EQ(1, view->set_video_rect(&dst, &src, 0)) << src.right;
    EXPECT_FALSE(view->renderer()->frame_fits(uint64_t(1) << 40));
    // Frames are not drawn until a good geometry comes.
    const uint64_t before = view.presents();
    Bytes big(1 << 20);
    view->render_video(big.data(), big.size());
    EXPECT_EQ(before, view.presents());
  }
  KX_RECT no_width_dst = rect(0, 0, 0, 320);
  EXPECT_EQ(1, view->set_video_rect(&no_width_dst, &good, 0));
  // A missing rectangle: 1, and the coordinates recomputed only.
  ASSERT_EQ(0, view->set_video_rect(&dst, &good, 0));
  const ES2Renderer::Geometry g = view->renderer()->geometry();
  EXPECT_EQ(1, view->renderer()->set_video_rect(nullptr, &good));
  const ES2Renderer::Geometry after = view->renderer()->geometry();
  EXPECT_EQ(0, std::memcmp(g.texcoords, after.texcoords, sizeof g.texcoords));
  EXPECT_EQ(g.pw, after.pw);
  EXPECT_TRUE(after.valid);
  EXPECT_TRUE(view->renderer()->frame_fits(video_frame_length(3, 64, 64)));
}

TEST_F(Video, TwoRenderersDrawSideBySide) {
  g_type = 7;
  View red(32, 32);
  red.show(solid_rgba(32, 32, 255, 0, 0), 32, 32);
  g_type = 3;
  View blue(48, 16);
  KX_RECT dst = rect(0, 0, 48, 16), src = rect(0, 0, 48, 16);
  ASSERT_EQ(0, blue->set_video_rect(&dst, &src, 0));
  // Y 41, U 240, V 110: pure blue in studio range.
  Bytes yuv(video_frame_length(3, 48, 16));
  std::fill(yuv.begin(), yuv.begin() + 48 * 16, 41);
  std::fill(yuv.begin() + 48 * 16, yuv.begin() + 48 * 16 + 24 * 8, 240);
  std::fill(yuv.begin() + 48 * 16 + 24 * 8, yuv.end(), 110);
  for (int i = 0; i < 3; ++i) {
    blue->render_video(yuv.data(), yuv.size());
    red->refresh_video();
  }
  EXPECT_EQ(0xFF0000u, red.rgb(16, 16));
  const uint32_t b = blue.rgb(24, 8);
  EXPECT_LE(int(b >> 16), 3);
  EXPECT_LE(int((b >> 8) & 255), 3);
  EXPECT_GE(int(b & 255), 252);
}

TEST_F(Video, FramesFromAnotherThreadDuringGeometryChanges) {
  View view(160, 120);
  KX_RECT dst = rect(0, 0, 160, 120), big = rect(0, 0, 320, 240), small = rect(0, 0, 64, 48);
  ASSERT_EQ(0, view->set_video_rect(&dst, &small, 0));
  const Bytes big_frame(video_frame_length(3, 320, 240), 200), small_frame(video_frame_length(3, 64, 48), 100);
  std::atomic<bool> stop{false};
  std::thread player([&] {
    for (int i = 0; !stop; ++i) {
      const Bytes& f = i % 2 ? big_frame : small_frame;
      view->render_video(f.data(), f.size());
      if (i % 5 == 0) view->refresh_video();
    }
  });
  for (int i = 0; i < 40; ++i) {
    view->set_video_rect(&dst, i % 2 ? &big : &small, i % 3 == 0);
    view->set_video_size_mode(i % 3);
  }
  stop = true;
  player.join();
  ASSERT_EQ(0, view->set_video_rect(&dst, &small, 0));
  view->set_video_size_mode(0);
  view->render_video(small_frame.data(), small_frame.size());
  View fresh(160, 120);
  fresh.show(small_frame, 64, 48);
  EXPECT_EQ(fresh.rgb24(), view.rgb24());
}

TEST_F(Video, BeforeTheFirstRectangle) {
  View view(64, 64);
  EXPECT_EQ(-1, get_video_size_mode(view.v));
  EXPECT_EQ(1, set_video_size_mode(view.v, 2));
  EXPECT_EQ(0, refresh_video(view.v));
  EXPECT_EQ(0, view->has_video_rect());
  const Bytes frame = solid_rgba(64, 64, 0, 200, 0);
  EXPECT_EQ(0, render_video(view.v, frame.data(), frame.size()));
  EXPECT_EQ(0u, view.presents());
  // A logo set now is kept for the renderer, and again after every rectangle.
  const Bytes logo = solid_rgba(4, 4, 255, 255, 255);
  KX_RECT at = rect(8, 8, 12, 12);
  KX_SIZE size{4, 4};
  EXPECT_EQ(0, set_video_logo(view.v, &at, logo.data(), &size));
  g_type = 7;
  for (int i = 0; i < 2; ++i) {
    view.show(frame, 64, 64);
    EXPECT_EQ(1, view->has_video_rect());
    EXPECT_EQ(0xFFFFFFu, view.rgb(9, 9)) << i;
    EXPECT_EQ(0x00C800u, view.rgb(20, 20)) << i;
  }
  // A view that never kept one loses its logo at the next rectangle.
  View plain(64, 64);
  plain.show(frame, 64, 64);
  set_video_logo(plain.v, &at, logo.data(), &size);
  plain->refresh_video();
  EXPECT_EQ(0xFFFFFFu, plain.rgb(9, 9));
  plain.show(frame, 64, 64);
  EXPECT_EQ(0x00C800u, plain.rgb(9, 9));
  // The wrapper calls answer 0 for a null view.
  EXPECT_EQ(0, get_video_size_mode(nullptr));
  EXPECT_EQ(0, set_video_rect(nullptr, &at, &at, 0));
}

TEST_F(Video, OwnBufferIsRedrawnWithoutAFrame) {
  g_type = 7;
  View own(32, 16);
  KX_RECT dst = rect(0, 0, 32, 16), src = rect(0, 0, 32, 16);
  ASSERT_EQ(0, own->set_video_rect(&dst, &src, 1));
  ASSERT_NE(nullptr, own->get_video_buffer());
  EXPECT_EQ(32 * 4, own->get_video_buffer_mempitch());
  const Bytes blue = solid_rgba(32, 16, 0, 0, 255);
  std::copy(blue.begin(), blue.end(), own->get_video_buffer());
  own->render_video(nullptr, 0);
  EXPECT_EQ(0x0000FFu, own.rgb(31, 15));
  // A frame handed in is not drawn over the own buffer.
  const Bytes red = solid_rgba(32, 16, 255, 0, 0);
  own->render_video(red.data(), red.size());
  EXPECT_EQ(0x0000FFu, own.rgb(0, 0));

  View none(32, 16);
  ASSERT_EQ(0, none->set_video_rect(&dst, &src, 0));
  EXPECT_EQ(nullptr, none->get_video_buffer());
  none->render_video(nullptr, 0);
  EXPECT_EQ(0u, none.presents());
  // A frame one byte short is not drawn either.
  none->render_video(red.data(), red.size() - 1);
  EXPECT_EQ(0u, none.presents());
}

TEST_F(Video, LayoutGivesTheRendererTheViewsSize) {
  View view(100, 50);
  KX_RECT dst = rect(0, 0, 100, 50), src = rect(0, 0, 100, 50);
  ASSERT_EQ(0, view->set_video_rect(&dst, &src, 0));
  view->set_frame(plat::Rect{0, 0, 60, 40});
  EXPECT_EQ(60, view->renderer()->geometry().backing_width);
  EXPECT_EQ(40, view->renderer()->geometry().backing_height);
  // A layer of no size leaves the framebuffer incomplete.
  view->set_frame(plat::Rect{0, 0, 0, 40});
  EXPECT_FALSE(view->renderer()->resizeFromLayer(view->gl_layer()));
  view->set_frame(plat::Rect{0, 0, 60, 40});
  EXPECT_TRUE(view->renderer()->resizeFromLayer(view->gl_layer()));
}

TEST_F(Video, ACompileErrorPrintsTheCompilersLog) {
  auto ctx = plat::Ref<plat::GlContext>::adopt(plat::GlContext::create());
  ASSERT_TRUE(ctx && ctx->make_current());
  const std::string out = kxtest::logged_at_debug(
      [] { EXPECT_EQ(0u, LoadShader(GL_FRAGMENT_SHADER, "void main() { gl_FragColor = nothing; }")); });
  EXPECT_EQ(0u, out.rfind("Error compiling shader:\n", 0)) << out;
  EXPECT_GT(out.size(), 25u);
  EXPECT_NE(0u, LoadShader(GL_FRAGMENT_SHADER, "void main() { gl_FragColor = vec4(1.0); }"));
  ctx->release_current();
}

TEST_F(Video, WithoutARegisteredQueryFramesAreRgba) {
  eui_set_video_frame_type_query(nullptr);
  EXPECT_EQ(1, eui_get_video_frame_type());
  View view(16, 16);
  view.show(solid_rgba(16, 16, 10, 200, 30), 16, 16);
  EXPECT_FALSE(view->renderer()->geometry().yuv);
  EXPECT_EQ(0x0AC81Eu, view.rgb(8, 8));
}

// The external screen comes from the platform's screen list.
class ExternalScreen : public Video {
 protected:
  void SetUp() override {
    Video::SetUp();
    saved_ = plat::Device::shared().config();
  }
  void TearDown() override {
    plat::Device::shared().configure(saved_);
    Video::TearDown();
  }
  void screens(const std::string& extra) {
    plat::Config c = saved_;
    c.screens.resize(1);
    if (!extra.empty()) {
      ASSERT_TRUE(c.set("KX_EXTRA_SCREENS", extra));
    }
    plat::Device::shared().configure(c);
  }
  plat::Config saved_;
};

TEST_F(ExternalScreen, OneScreenKeepsThePictureInTheView) {
  screens("");
  View view(64, 64);
  EXPECT_EQ(0, view->enable_tvout());
  EXPECT_FALSE(VideoView::external_screen_flag());
}

TEST_F(ExternalScreen, TheSecondScreensWidestModeShowsThePicture) {
  screens("800x600,1280x720,1280x1024");
  g_type = 7;
  {
    View view(160, 90);
    ASSERT_EQ(1, view->enable_tvout());
    EXPECT_TRUE(VideoView::external_screen_flag());
    const plat::ScreenInfo tv = plat::Device::shared().screen(1);
    EXPECT_EQ(1, tv.current_mode);  // the first of the two widest
    EXPECT_EQ(1280, tv.pixel_width);
    EXPECT_EQ(720, tv.pixel_height);
    ASSERT_NE(nullptr, VideoView::external_view());
    EXPECT_EQ(view->tv_window(), VideoView::external_view()->superview());

    // The destination becomes the mode's size; the caller's rectangle stays.
    const KX_RECT dst = rect(0, 0, 160, 90), src = rect(0, 0, 640, 360);
    ASSERT_EQ(0, view->set_video_rect(&dst, &src, 0));
    EXPECT_EQ(160, dst.right);
    const ES2Renderer::Geometry g = view->renderer()->geometry();
    EXPECT_FLOAT_EQ(2.0f, g.scale);
    EXPECT_EQ(1280, g.backing_width);
    EXPECT_EQ(720, g.backing_height);
    const Bytes frame = solid_rgba(640, 360, 250, 120, 0);
    view->render_video(frame.data(), frame.size());
    const plat::Framebuffer fb = plat::compose_screen(1);
    EXPECT_EQ(0xFFFA7800u, fb.pixel(640, 360));
    EXPECT_EQ(0u, view.presents());  // the view's own layer shows nothing

    // While the flag is set, a further view draws in itself.
    {
      View second(32, 32);
      EXPECT_EQ(0, second->enable_tvout());
      second.show(solid_rgba(32, 32, 1, 2, 3), 32, 32);
      EXPECT_EQ(0x010203u, second.rgb(5, 5));
    }
    // Destroying a video view dropped the external view and the flag.
    EXPECT_FALSE(VideoView::external_screen_flag());
    EXPECT_EQ(nullptr, VideoView::external_view());
  }
  // The next view finds the screen afresh.
  View again(64, 64);
  EXPECT_EQ(1, again->enable_tvout());
  again.v->release();
  again.v = nullptr;
  EXPECT_FALSE(VideoView::external_screen_flag());
}

}  // namespace
