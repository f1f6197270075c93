// Video windows: windows whose view is the video view, fed through the
// window calls the player library uses.
#include <gtest/gtest.h>

#include <vector>

#include "platform/compositor.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/ios_interface/es2_renderer.h"
#include "toolkit/ios_interface/video_view.h"
#include "toolkit/tests/eui_fixture.h"

namespace {

// Answers 7 to the renderer's question about the frame type, so frames handed in are read as four
// bytes per pixel in R, G, B, A order, the layout solid() builds.
int rgba_frames(int* type) {
  *type = 7;
  return 0;
}

// An opaque one-colour frame with no padding between rows: solid(64, 36, ...) gives 64 * 36 * 4 =
// 9216 bytes. The size must agree with the source rectangle the window was given.
std::vector<uint8_t> solid(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> f(size_t(w) * h * 4);
  for (size_t i = 0; i < f.size(); i += 4) f[i] = r, f[i + 1] = g, f[i + 2] = b, f[i + 3] = 255;
  return f;
}

class VideoWindow : public kxtest::EuiTest {
 protected:
  void SetUp() override {
    EuiTest::SetUp();
    // The query is global state, so it is set for each test and taken away again in TearDown, or
    // later tests in the same program would inherit it.
    eui_set_video_frame_type_query(rgba_frames);
  }
  void TearDown() override {
    eui_set_video_frame_type_query(nullptr);
    EuiTest::TearDown();
  }
  // The stored pointer is first taken as a plat::View, then checked by dynamic_cast, so a window
  // with another kind of view gives null here. The window itself must not be null.
  static VideoView* view_of(WINDOW* w) { return dynamic_cast<VideoView*>(static_cast<plat::View*>(w->widget.view)); }
};

TEST_F(VideoWindow, FramesShowInTheWindowsViewUnderItsChildren) {
  // The source scales by 2.5 both ways (64 to 160, 36 to 90), so the picture fills the view
  // without bars.
  const KX_RECT rect{10, 20, 170, 110}, video{0, 0, 160, 90}, source{0, 0, 64, 36};
  WINDOW* w = create_video_window(3, &rect, &video, &source, 1, WINDOW_FLAG_NO_ACTIVATE, 0);
  ASSERT_NE(nullptr, w);
  VideoView* view = view_of(w);
  ASSERT_NE(nullptr, view);
  EXPECT_EQ(delegate_.root, view->superview());
  EXPECT_EQ(1, can_window_active(w));  // video windows can always be activated
  EXPECT_EQ(160, w->video_rect.right);
  EXPECT_EQ(1, view->has_video_rect());
  EXPECT_EQ(0, get_window_video_size_mode(w));

  // A child widget's view lies over the picture.
  const KX_RECT button{0, 0, 20, 10};
  WIDGET* child = create_widget(0, &w->widget, &button, 1, 0, WIDGET_TYPE_PLAIN);
  ASSERT_NE(nullptr, child);
  set_widget_render_handler(child, [](WIDGET* self, CANVAS* c, KX_RECT*) {
    KX_RECT all{};
    get_widget_client_rect(self, &all);
    return fill_canvas(c, 0xFF00FF00u, &all);
  });

  const std::vector<uint8_t> frame = solid(64, 36, 200, 0, 0);
  EXPECT_EQ(0, window_video_render(w, frame.data(), frame.size()));
  plat::Framebuffer fb;
  // Composed at 2 device pixels per point, the window covers x 20 to 339 and y 40 to 219, and the
  // child x 20 to 59 and y 40 to 59. The black fill makes the first pixel outside, (340, 220),
  // recognisable.
  fb.reset(640, 960, 0xFF000000u);
  plat::compose_tree(delegate_.root, 2, fb);
  EXPECT_EQ(0xFF00FF00u, fb.pixel(25, 45));   // the child, at device pixels
  EXPECT_EQ(0xFFC80000u, fb.pixel(200, 120));  // the picture
  EXPECT_EQ(0xFFC80000u, fb.pixel(337, 217));
  // Its last device pixel: scaled up, the frame's edge blends into the black
  // border around it.
  EXPECT_NE(0xFF000000u, fb.pixel(339, 219));
  EXPECT_EQ(0xFF000000u, fb.pixel(340, 220));

  EXPECT_EQ(0, set_window_video_size_mode(w, 2));
  EXPECT_EQ(2, get_window_video_size_mode(w));
  EXPECT_EQ(0, refresh_window_video(w));
  destroy_window(w);
}

TEST_F(VideoWindow, NewRectanglesGoToTheViewWithTheOwnBufferFlag) {
  const KX_RECT rect{0, 0, 64, 32}, source{0, 0, 32, 16};
  WINDOW* w = create_video_window(0, &rect, &rect, &source, 1, 0, 1);
  ASSERT_NE(nullptr, w);
  VideoView* view = view_of(w);
  ASSERT_NE(nullptr, view->get_video_buffer());
  const KX_RECT larger{0, 0, 48, 24};
  // This call has no own-buffer argument, so a buffer that is still there, with its pitch grown
  // from 32 * 4 to 48 * 4, shows that the flag from creation was passed on.
  EXPECT_EQ(0, set_window_video_rect(w, &rect, &larger));
  EXPECT_EQ(48 * 4, view->get_video_buffer_mempitch());
  EXPECT_NE(nullptr, view->get_video_buffer());
  EXPECT_EQ(64, w->video_rect.right);  // the stored rectangle is the creation one

  const std::vector<uint8_t> logo = solid(4, 4, 255, 255, 255);
  const KX_RECT at{2, 2, 6, 6};
  const KX_SIZE size{4, 4};
  EXPECT_EQ(0, set_window_video_logo(w, &at, logo.data(), &size));
  // The buffer is fetched again because the rectangle change resized it; 48 * 24 * 4 is its whole
  // new size.
  std::fill(view->get_video_buffer(), view->get_video_buffer() + 48 * 24 * 4, 0x40);
  window_video_render(w, nullptr, 0);
  // The logo shows one pixel in from its rectangle, so (3, 3) is its top-left pixel, while (30,
  // 20) lies well outside it.
  EXPECT_EQ(0xFFFFFFFFu, view->gl_layer()->pixel(3, 3));
  EXPECT_EQ(0xFF404040u, view->gl_layer()->pixel(30, 20));
  destroy_window(w);
}

TEST_F(VideoWindow, WithoutASourceTheWindowStillGetsItsRenderer) {
  // How the player creates its play window: no source rectangle yet.
  const KX_RECT rect{0, 0, 320, 180};
  WINDOW* w = create_video_window(0, &rect, &rect, nullptr, 1, 0, 0);
  ASSERT_NE(nullptr, w);
  // A video view without a renderer answers -1, so 0 here means the renderer exists although no
  // source was given.
  EXPECT_EQ(0, get_window_video_size_mode(w));
  const std::vector<uint8_t> frame = solid(320, 180, 1, 2, 3);
  window_video_render(w, frame.data(), frame.size());  // no geometry: not drawn
  EXPECT_EQ(0u, view_of(w)->gl_layer()->presents());
  destroy_window(w);
}

TEST_F(VideoWindow, NullWindowsAnswerZero) {
  // The other arguments are usable, so the null window alone decides the answers. In the creation
  // call it is the window's own rectangle that is missing.
  const KX_RECT r{0, 0, 1, 1};
  const KX_SIZE s{1, 1};
  const uint8_t px[4] = {};
  EXPECT_EQ(0, set_window_video_rect(nullptr, &r, &r));
  EXPECT_EQ(0, set_window_video_logo(nullptr, &r, px, &s));
  EXPECT_EQ(0, window_video_render(nullptr, px, 4));
  EXPECT_EQ(0, set_window_video_size_mode(nullptr, 1));
  EXPECT_EQ(0, get_window_video_size_mode(nullptr));
  EXPECT_EQ(0, refresh_window_video(nullptr));
  EXPECT_EQ(nullptr, create_video_window(0, nullptr, &r, &r, 1, 0, 0));
}

}  // namespace
