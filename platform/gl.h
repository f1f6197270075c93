#pragma once
// OpenGL ES 2 on Mesa's EGL without a window system (surfaceless; llvmpipe
// renders in software, so it runs headless): a context per client, and the
// drawable layer of a view whose picture the compositor shows.
//
// EGL lets a context be current on one thread at a time. A client makes its
// context current, works, and releases it, all under its own lock, so that
// the UI thread and a rendering thread can take turns on one context.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/object.h"

namespace plat {

class View;

// The drawable layer of a view: the picture a context presented last, at the
// layer's size in pixels (the view's points), rows top to bottom, opaque
// B, G, R, A. The compositor scales it to device pixels under the subviews.
class GlLayer : public Object {
 public:
  explicit GlLayer(View* view) : view_(view) {}

  // The view showing the layer, null once it is gone. UI thread.
  View* view() const { return view_; }
  void detach() { view_ = nullptr; }

  // Drawable properties, kept as the owner sets them.
  bool opaque = true;
  bool retained_backing = false;
  bool rgba8 = true;

  // The size storage from this layer gets: the view's bounds, whole points.
  // UI thread.
  void storage_size(int* width, int* height) const;

  // Calls fn(pixels, width, height) under the picture's lock; pixels is null
  // before anything was presented.
  void with_picture(const std::function<void(const uint8_t*, int, int)>& fn) const;
  // One pixel of the picture as 0xAARRGGBB; 0 outside or before a picture.
  uint32_t pixel(int x, int y) const;
  int picture_width() const;
  int picture_height() const;
  uint64_t presents() const { return presents_.load(); }

  // Takes rows as glReadPixels gives them, bottom row first: R, G, B, A, or
  // B, G, R, A with bgra. The picture keeps its memory while the size stays.
  void set_picture_from_gl(const uint8_t* rows, int width, int height, bool bgra = false);

 private:
  friend class GlContext;
  View* view_;
  mutable std::mutex mu_;
  std::vector<uint8_t> picture_;
  int width_ = 0;
  int height_ = 0;
  std::atomic<uint64_t> presents_{0};
  std::atomic<bool> redraw_pending_{false};
};

// An OpenGL ES 2 context on the process's surfaceless display.
class GlContext : public Object {
 public:
  // Null when there is no display or no context can be made.
  static GlContext* create();
  // Whether the display came up (once per process).
  static bool available();
  // Brings the display up, then runs prepare, on a thread of its own: the
  // driver's one-time start (loading it, its compiler's first use) then
  // happens ahead of a client's first context, which waits for the display
  // if it comes earlier. Once per process; later calls do nothing.
  static void warm_up(std::function<void()> prepare);
  // Waits for the warm-up, when one was begun. Whoever begins one calls this
  // on every way out, before anything it uses is stopped: the process must not
  // end under it (the driver's static destructors would run under the thread).
  static void finish_warm_up();

  bool make_current();
  // Leaves no context current on this thread when this one is.
  void release_current();
  bool is_current() const;

  // Gives the texture bound to GL_TEXTURE_2D RGBA storage of the layer's
  // size and makes the layer the drawable that present() fills. The context
  // must be current. False, with no storage, for a layer of no size.
  bool storage_from_layer(GlLayer* layer, int* width, int* height);
  // Reads the bound framebuffer (of the storage's size) into the drawable
  // layer and asks the main loop to redraw its view. False without a layer.
  bool present();

 protected:
  ~GlContext() override;

 private:
  GlContext() = default;
  void* context_ = nullptr;  // EGLContext
  Ref<GlLayer> layer_;
  int width_ = 0;
  int height_ = 0;
  std::vector<uint8_t> readback_;
  int read_bgra_ = -1;  // whether the driver reads B, G, R, A; -1 before asked
};

}  // namespace plat
