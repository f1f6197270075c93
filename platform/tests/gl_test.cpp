#include "platform/gl.h"

#include <GLES2/gl2.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "platform/application.h"
#include "platform/compositor.h"
#include "platform/run_loop.h"
#include "platform/view.h"
#include "testing/support/command.h"

namespace {

using plat::GlContext;
using plat::GlLayer;
using plat::Rect;
using plat::Ref;
using plat::View;

// A view with a drawable layer, as a video view has, counting its layouts.
class LayerView : public View {
 public:
  explicit LayerView(Rect frame) : View(frame), layer_(Ref<GlLayer>::adopt(new GlLayer(this))) {}
  GlLayer* gl_layer() const override { return layer_.get(); }
  void layout_subviews() override { ++layouts; }
  int layouts = 0;

 protected:
  ~LayerView() override { layer_->detach(); }

 private:
  Ref<GlLayer> layer_;
};

// A framebuffer on a texture with the layer's storage; the top half cleared
// red and the bottom half blue, then presented.
bool draw_halves(GlContext& ctx, GlLayer* layer, int* w, int* h) {
  GLuint fbo = 0, tex = 0;
  glGenFramebuffers(1, &fbo);
  glGenTextures(1, &tex);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glBindTexture(GL_TEXTURE_2D, tex);
  ctx.storage_from_layer(layer, w, h);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
  bool ok = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  glViewport(0, 0, *w, *h);
  glEnable(GL_SCISSOR_TEST);
  glScissor(0, *h / 2, *w, *h - *h / 2);  // GL rows grow upwards: this is the top
  glClearColor(1, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glScissor(0, 0, *w, *h / 2);
  glClearColor(0, 0, 1, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glDisable(GL_SCISSOR_TEST);
  ok = ctx.present() && ok;
  glDeleteFramebuffers(1, &fbo);
  glDeleteTextures(1, &tex);
  return ok;
}

TEST(Gl, SurfacelessDisplayGivesAContext) {
  ASSERT_TRUE(GlContext::available());
  Ref<GlContext> ctx = Ref<GlContext>::adopt(GlContext::create());
  ASSERT_TRUE(ctx);
  ASSERT_TRUE(ctx->make_current());
  EXPECT_TRUE(ctx->is_current());
  EXPECT_NE(nullptr, glGetString(GL_RENDERER));
  ctx->release_current();
  EXPECT_FALSE(ctx->is_current());
}

// The warm-up's preparation runs once, on a thread of its own, once the
// display is up; a context made meanwhile is not held up by it, and
// finish_warm_up returns only when the preparation has.
TEST(Gl, WarmUpPreparesOnceOnAThreadOfItsOwnAndIsWaitedFor) {
  GlContext::finish_warm_up();  // none begun: nothing to wait for
  std::atomic<int> runs{0};
  std::atomic<bool> go{false};
  std::thread::id where;
  bool display_up = false;
  GlContext::warm_up([&] {
    where = std::this_thread::get_id();
    display_up = GlContext::available();
    while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    runs.fetch_add(1);
  });
  GlContext::warm_up([&] { runs.fetch_add(10); });
  Ref<GlContext> ctx = Ref<GlContext>::adopt(GlContext::create());
  EXPECT_TRUE(ctx && ctx->make_current()) << "a context while the warm-up runs";
  if (ctx) ctx->release_current();
  go.store(true);
  GlContext::finish_warm_up();
  EXPECT_EQ(1, runs.load()) << "once per process, and waited for";
  EXPECT_NE(std::this_thread::get_id(), where);
  EXPECT_TRUE(display_up);
  GlContext::finish_warm_up();
}

// Keeps the driver busy: contexts made, programs compiled and linked.
void driver_work(int rounds) {
  static const char* kVertex = "attribute vec4 p; void main() { gl_Position = p; }";
  static const char* kFragment = "precision mediump float; uniform vec4 c; void main() { gl_FragColor = c * c; }";
  for (int i = 0; i < rounds; ++i) {
    Ref<GlContext> ctx = Ref<GlContext>::adopt(GlContext::create());
    if (!ctx || !ctx->make_current()) return;
    GLuint program = glCreateProgram();
    for (auto [type, source] : {std::pair{GL_VERTEX_SHADER, kVertex}, std::pair{GL_FRAGMENT_SHADER, kFragment}}) {
      GLuint shader = glCreateShader(type);
      glShaderSource(shader, 1, &source, nullptr);
      glCompileShader(shader);
      glAttachShader(program, shader);
      glDeleteShader(shader);
    }
    glLinkProgram(program);
    glDeleteProgram(program);
    glFinish();
    ctx->release_current();
  }
}

// Run by ARunEndsOnlyAfterTheWarmUpItsDelegateBegan in a process of its own.
TEST(Gl, WarmUpAtLaunchProcess) {
  if (!std::getenv("KX_GL_TEST_WARM_UP")) GTEST_SKIP() << "helper of ARunEndsOnlyAfterTheWarmUpItsDelegateBegan";
  struct QuitAtLaunch : plat::AppDelegate {
    bool did_finish_launching() override {
      GlContext::warm_up([] {
        driver_work(20);
        std::printf("WARMED\n");
        std::fflush(stdout);
      });
      plat::Application::shared()->quit();
      return true;
    }
  };
  EXPECT_EQ(0, plat::Application::run([] { return std::make_unique<QuitAtLaunch>(); }));
}

// The process ends right after the run: a warm-up its delegate began and
// left running is waited for first, or the process ends under it (the
// driver's static destructors run while the thread is still in the driver).
TEST(Gl, ARunEndsOnlyAfterTheWarmUpItsDelegateBegan) {
  for (int round = 0; round < 2; ++round) {
    int status = -1;
    const std::string out = kxtest::run_command("KX_GL_TEST_WARM_UP=1 KX_BACKEND=headless /proc/" +
                                                    std::to_string(getpid()) +
                                                    "/exe --gtest_filter=Gl.WarmUpAtLaunchProcess 2>&1",
                                                &status);
    EXPECT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("WARMED")) << out;
    EXPECT_EQ(std::string::npos, out.find("Sanitizer")) << out;
  }
}

TEST(Gl, PresentedPictureComposesUprightUnderSubviewsAtDevicePixels) {
  Ref<GlContext> ctx = Ref<GlContext>::adopt(GlContext::create());
  ASSERT_TRUE(ctx && ctx->make_current());
  auto* root = new View(Rect{0, 0, 20, 20});
  auto* video = new LayerView(Rect{2, 2, 8, 6});
  root->add_subview(video);
  EXPECT_EQ(1, video->layouts);  // joining a superview lays out
  auto* label = new View(Rect{0, 0, 2, 2});
  label->set_background_color(0xFF00FF00);
  video->add_subview(label);

  int w = 0, h = 0;
  ASSERT_TRUE(draw_halves(*ctx, video->gl_layer(), &w, &h));
  ctx->release_current();
  EXPECT_EQ(8, w);  // the layer's pixels are the view's points
  EXPECT_EQ(6, h);
  EXPECT_EQ(1u, video->gl_layer()->presents());
  EXPECT_EQ(0xFFFF0000u, video->gl_layer()->pixel(0, 0));
  EXPECT_EQ(0xFF0000FFu, video->gl_layer()->pixel(7, 5));

  plat::Framebuffer fb;
  fb.reset(40, 40, 0xFF000000);
  compose_tree(root, 2, fb);
  EXPECT_EQ(0xFF00FF00u, fb.pixel(4, 4));    // the subview is above the picture
  EXPECT_EQ(0xFFFF0000u, fb.pixel(10, 4));   // top half at 2x
  EXPECT_EQ(0xFF0000FFu, fb.pixel(19, 15));  // bottom half, last device pixel
  EXPECT_EQ(0xFF000000u, fb.pixel(20, 16));  // outside the view

  video->set_frame(Rect{2, 2, 10, 6});
  EXPECT_EQ(2, video->layouts);  // a new size lays out again
  video->set_frame(Rect{3, 3, 10, 6});
  EXPECT_EQ(2, video->layouts);  // a move does not
  video->release();
  label->release();
  root->release();
}

TEST(Gl, AViewWithoutSizeGetsNoStorage) {
  Ref<GlContext> ctx = Ref<GlContext>::adopt(GlContext::create());
  ASSERT_TRUE(ctx && ctx->make_current());
  auto* v = new LayerView(Rect{0, 0, 0, 5});
  GLuint tex = 0;
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  int w = -1, h = -1;
  EXPECT_FALSE(ctx->storage_from_layer(v->gl_layer(), &w, &h));
  EXPECT_EQ(0, w);
  EXPECT_FALSE(ctx->present());
  glDeleteTextures(1, &tex);
  ctx->release_current();
  v->release();
}

TEST(Gl, PresentAsksTheMainLoopToRedrawOnce) {
  plat::RunLoop loop;
  plat::RunLoop::set_main(&loop);
  Ref<GlContext> ctx = Ref<GlContext>::adopt(GlContext::create());
  ASSERT_TRUE(ctx);
  auto* v = new LayerView(Rect{0, 0, 4, 4});
  // Two presents from another thread before the loop runs: one redraw.
  std::thread t([&] {
    ASSERT_TRUE(ctx->make_current());
    int w = 0, h = 0;
    EXPECT_TRUE(draw_halves(*ctx, v->gl_layer(), &w, &h));
    EXPECT_TRUE(draw_halves(*ctx, v->gl_layer(), &w, &h));
    ctx->release_current();
  });
  t.join();
  EXPECT_FALSE(v->needs_display());
  EXPECT_EQ(1, loop.run_once(0));
  EXPECT_TRUE(v->needs_display());
  EXPECT_EQ(2u, v->gl_layer()->presents());
  plat::RunLoop::set_main(nullptr);
  v->release();
}

}  // namespace
