/*
 * Renders OpenGL ES frames without a window and turns them into pictures a view can show. A
 * context takes its texture size from a layer's view. present() then reads the framebuffer back
 * and hands the rows to the layer, which flips them, makes them opaque and posts a redraw to the
 * main loop. storage_from_layer() has to come before present(), with the context current for both.
 * The layer's mutex guards the picture and its size between the presenting thread and readers.
 * Contexts share one display, which warm_up() can bring up early.
 */
#include "platform/gl.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>

#include <cmath>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>

#include "platform/run_loop.h"
#include "platform/view.h"

namespace plat {

namespace {

// The one surfaceless display of the process, brought up on first use and
// kept: Mesa tears its state down at exit.
EGLDisplay display() {
  // A thread that arrives while another runs this initializer blocks until it is done, so the
  // warm-up and a first context cannot both initialize the display. A failure is kept as well: it
  // is not tried again.
  static EGLDisplay d = [] {
    auto get = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (!get) return EGL_NO_DISPLAY;
    EGLDisplay dpy = get(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (dpy == EGL_NO_DISPLAY) return EGL_NO_DISPLAY;
    EGLint major = 0, minor = 0;
    if (!eglInitialize(dpy, &major, &minor)) return EGL_NO_DISPLAY;
    return dpy;
  }();
  return d;
}

// The warm-up thread; on the heap, so that no joinable std::thread is ever
// destroyed at exit.
std::mutex g_warm_mu;
// Stays true after finish_warm_up() has cleared g_warm, so a later warm_up() starts no second
// thread.
bool g_warm_begun = false;
std::thread* g_warm = nullptr;

}  // namespace

// Each side is checked alone and truncated: 10.7 gives 10 and 0.5 gives 0. NaN, infinite, negative
// and very large sides also give 0, which keeps the cast to int in range.
void GlLayer::storage_size(int* width, int* height) const {
  int w = 0, h = 0;
  if (view_) {
    const Rect b = view_->bounds();
    if (std::isfinite(b.width) && b.width > 0 && b.width < 65536) w = static_cast<int>(b.width);
    if (std::isfinite(b.height) && b.height > 0 && b.height < 65536) h = static_cast<int>(b.height);
  }
  *width = w;
  *height = h;
}

// fn runs with mu_ held, so it must not call pixel() or another locking member of this layer. The
// pointer is good only during the call, since a later present may resize the buffer.
void GlLayer::with_picture(const std::function<void(const uint8_t*, int, int)>& fn) const {
  std::lock_guard lock(mu_);
  fn(picture_.empty() ? nullptr : picture_.data(), width_, height_);
}

uint32_t GlLayer::pixel(int x, int y) const {
  std::lock_guard lock(mu_);
  if (picture_.empty() || x < 0 || y < 0 || x >= width_ || y >= height_) return 0;
  // Four bytes per pixel: in a picture 4 wide, pixel (1, 2) starts at byte (2 * 4 + 1) * 4 = 36.
  const uint8_t* p = &picture_[(static_cast<size_t>(y) * width_ + x) * 4];
  return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

int GlLayer::picture_width() const {
  std::lock_guard lock(mu_);
  return width_;
}

int GlLayer::picture_height() const {
  std::lock_guard lock(mu_);
  return height_;
}

void GlLayer::set_picture_from_gl(const uint8_t* rows, int width, int height, bool bgra) {
  {
    std::lock_guard lock(mu_);
    const size_t row = static_cast<size_t>(width) * 4;
    picture_.resize(row * static_cast<size_t>(height));
    width_ = width;
    height_ = height;
    for (int y = 0; y < height; ++y) {
      // GL's first row is the bottom one: with height 3, target row 0 comes from source row 2.
      const uint8_t* s = rows + static_cast<size_t>(height - 1 - y) * row;
      uint8_t* d = picture_.data() + static_cast<size_t>(y) * row;
      for (int x = 0; x < width; ++x) {
        uint32_t v;
        std::memcpy(&v, s + x * 4, 4);
        // On a little-endian machine R, G, B, A bytes load with red lowest, so red and blue trade
        // places: 0x00112233 becomes 0x00332211. Alpha is dropped here and set below.
        if (!bgra) v = (v & 0x0000FF00u) | (v >> 16 & 0xFFu) | (v & 0xFFu) << 16;
        v |= 0xFF000000u;  // the layer is opaque
        std::memcpy(d + x * 4, &v, 4);
      }
    }
  }
  presents_.fetch_add(1);
  // One redraw request at a time: frames that come faster merge into it.
  if (redraw_pending_.exchange(true)) return;
  // Keeps the layer alive until the posted task has run, even if its context lets go of it first.
  Ref<GlLayer> self(this);
  if (!RunLoop::post_to_main([self] {
        // Cleared before the view is marked, so a frame presented from here on posts its own
        // request. A failed post clears the flag too, or no later frame could ask again.
        self->redraw_pending_.store(false);
        if (View* v = self->view()) v->set_needs_display();
      }))
    redraw_pending_.store(false);
}

bool GlContext::available() { return display() != EGL_NO_DISPLAY; }

void GlContext::warm_up(std::function<void()> prepare) {
  std::lock_guard lock(g_warm_mu);
  if (g_warm_begun) return;
  g_warm_begun = true;
  try {
    g_warm = new std::thread([prepare = std::move(prepare)] {
      if (display() != EGL_NO_DISPLAY && prepare) prepare();
      // Gives back EGL's per-thread state, including a context prepare may have left current.
      eglReleaseThread();
    });
  } catch (const std::exception&) {
    // No thread: the first context pays the start as before.
  }
}

void GlContext::finish_warm_up() {
  std::thread* t = nullptr;
  {
    std::lock_guard lock(g_warm_mu);
    // Taking the pointer under the lock leaves one caller to join and delete the thread; the join
    // itself runs outside the lock.
    t = std::exchange(g_warm, nullptr);
  }
  if (!t) return;
  t->join();
  delete t;
}

GlContext* GlContext::create() {
  EGLDisplay dpy = display();
  if (dpy == EGL_NO_DISPLAY || !eglBindAPI(EGL_OPENGL_ES_API)) return nullptr;
  const EGLint attrs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  // No config is needed because the context is not paired with an EGL surface.
  EGLContext ctx = eglCreateContext(dpy, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attrs);
  if (ctx == EGL_NO_CONTEXT) return nullptr;
  auto* c = new GlContext();
  c->context_ = ctx;
  return c;
}

GlContext::~GlContext() {
  if (!context_) return;
  // EGL puts off destroying a context that is still current, so it is released first.
  release_current();
  eglDestroyContext(display(), static_cast<EGLContext>(context_));
}

// With no surfaces there is no default framebuffer to draw into; the client has to bind a
// framebuffer object of its own.
bool GlContext::make_current() {
  return context_ &&
         eglMakeCurrent(display(), EGL_NO_SURFACE, EGL_NO_SURFACE, static_cast<EGLContext>(context_)) == EGL_TRUE;
}

void GlContext::release_current() {
  if (is_current()) eglMakeCurrent(display(), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

bool GlContext::is_current() const { return context_ && eglGetCurrentContext() == context_; }

bool GlContext::storage_from_layer(GlLayer* layer, int* width, int* height) {
  int w = 0, h = 0;
  if (layer) layer->storage_size(&w, &h);
  GLint max = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max);
  // A side beyond the driver's limit makes the whole layer count as having no size.
  if (w > max || h > max) w = h = 0;
  if (width) *width = w;
  if (height) *height = h;
  layer_ = Ref<GlLayer>(layer);
  width_ = w;
  height_ = h;
  if (w == 0 || h == 0) {
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 0, 0, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    readback_.clear();
    return false;
  }
  // ES 2 samples a texture without mipmaps, or with sides that are not powers of two, only with
  // such a filter and clamped edges.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  readback_.resize(static_cast<size_t>(w) * h * 4);
  return glGetError() == GL_NO_ERROR;
}

bool GlContext::present() {
  if (!layer_ || width_ == 0 || height_ == 0) return false;
  // The client may have set another alignment. Under 8, a row of 3 pixels (12 bytes) would be
  // padded to 16 and overrun readback_, which has no padding.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  // B, G, R, A straight from the driver where it reads that order: the layer's
  // own, so present only turns the rows over.
  if (read_bgra_ < 0) {
    // The extension string needs a current context, so it is asked for at the first present and
    // the answer kept.
    const auto* ext = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
    read_bgra_ = ext && std::strstr(ext, "GL_EXT_read_format_bgra") ? 1 : 0;
  }
  glReadPixels(0, 0, width_, height_, read_bgra_ ? GL_BGRA_EXT : GL_RGBA, GL_UNSIGNED_BYTE, readback_.data());
  if (glGetError() != GL_NO_ERROR) return false;
  layer_->set_picture_from_gl(readback_.data(), width_, height_, read_bgra_ == 1);
  return true;
}

}  // namespace plat
