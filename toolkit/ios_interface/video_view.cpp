/*
 * Shows video pictures through a GL renderer and moves the output to a second screen when one is
 * attached. The first set_video_rect call creates the renderer; until then frames are dropped and
 * a logo is only remembered. After that, render_video draws either the view's own buffer or the
 * caller's frame. The renderer and buffer are touched under the view's lock, while the
 * external-screen state is shared by all video views. The free functions at the end turn an opaque
 * view handle into a video view and forward to it.
 */
#include "toolkit/ios_interface/video_view.h"

#include <new>

#include "platform/device.h"
#include "runtime/common/errcode.h"
#include "toolkit/eui/eui.h"
#include "toolkit/ios_interface/delegate_calls.h"

namespace {

// The external screen: set once a video view found one; the view showing the
// picture there. UI thread only.
bool g_external_screen = false;
VideoView* g_external_view = nullptr;

plat::Rect points_of(const KX_RECT* r) {
  // The subtraction is done in 64 bits, so edges far apart cannot overflow before the conversion
  // to float.
  return {float(r->left), float(r->top), float(int64_t(r->right) - r->left), float(int64_t(r->bottom) - r->top)};
}

// A null handle or a view of another kind gives null, which the wrappers below turn into 0.
VideoView* as_video_view(void* view) { return dynamic_cast<VideoView*>(static_cast<plat::View*>(view)); }

}  // namespace

VideoView::VideoView(plat::Rect frame, WIDGET* widget, int attr)
    : WidgetView(frame, widget, attr), layer_(plat::Ref<plat::GlLayer>::adopt(new plat::GlLayer(this))) {}

VideoView* VideoView::initWithFrame(plat::View* parent, const KX_RECT* rect, int visible, WIDGET* widget, int attr) {
  if (!rect) return nullptr;
  auto* view = new VideoView(points_of(rect), widget, attr);
  if (!visible) view->set_hidden(true);
  view->set_multiple_touch_enabled(true);
  view->set_opaque(false);
  view->layer_->opaque = true;
  view->layer_->retained_backing = false;
  view->layer_->rgba8 = true;
  if (parent) parent->add_subview(view);
  if (!g_external_screen && view->detect_TVout()) {
    // Set before the nested initWithFrame call, which would otherwise detect the same screen again
    // and recurse.
    g_external_screen = true;
    VideoView* external = initWithFrame(nullptr, rect, visible, widget, attr);
    if (auto* root = static_cast<plat::View*>(eui_delegate_calls().root_view(get_module_custom_data())))
      root->add_subview(external);
    g_external_view = external;
    // The external view starts under the root view and is moved into the external window here.
    // This view keeps the renderer; the external one only lends its layer, see storage_layer.
    view->enable_tvout_ = view->setup_TVout(true, external) ? 1 : 0;
    if (!view->enable_tvout_) {
      g_external_view = nullptr;
      external->uninit();
      external->release();
    }
  }
  return view;
}

VideoView::~VideoView() {
  {
    std::lock_guard lock(mu_);
    if (render_) render_->release();
    render_ = nullptr;
    delete[] buffer_;
    buffer_ = nullptr;
  }
  if (tv_window_) tv_window_->release();
  tv_window_ = nullptr;
  if (g_external_view && g_external_screen) {
    // Both globals are cleared before the release, since that can run this destructor again for
    // the external view, which must then find nothing left to release.
    g_external_screen = false;
    VideoView* external = g_external_view;
    g_external_view = nullptr;
    external->uninit();
    external->release();
  }
  layer_->detach();
}

VideoView* VideoView::external_view() { return g_external_view; }
bool VideoView::external_screen_flag() { return g_external_screen; }

plat::GlLayer* VideoView::storage_layer() const {
  // With the external screen in use, this view's renderer draws into the external view's layer
  // instead of its own.
  if (enable_tvout_ && g_external_screen && g_external_view) return g_external_view->layer_.get();
  return layer_.get();
}

void VideoView::layoutSubviews() {
  {
    // The lock is confined to this block because render_video takes it again and the mutex is not
    // recursive. The null frame passed there means that only an own buffer is redrawn.
    std::lock_guard lock(mu_);
    if (render_) render_->resizeFromLayer(storage_layer());
  }
  render_video(nullptr, 0);
}

int VideoView::set_video_rect(const KX_RECT* dst, const KX_RECT* src, int own_buffer) {
  std::lock_guard lock(mu_);
  // A null rectangle leaves the stored one as it was, so the buffer size and pitch below still
  // follow the last source given.
  if (dst) video_rect_ = *dst;
  if (src) video_src_rect_ = *src;
  // Pointers handed out earlier by get_video_buffer end here, even when the new call asks for an
  // own buffer again.
  delete[] buffer_;
  buffer_ = nullptr;
  if (!render_) {
    render_ = ES2Renderer::create();
    if (!render_) return 1;
    // The view may have been laid out before its renderer existed.
    render_->resizeFromLayer(storage_layer());
  }
  // On the external screen the picture takes the whole current mode.
  KX_RECT tv{};
  if (enable_tvout_ && tv_window_ && dst) {
    const plat::ScreenInfo screen = plat::Device::shared().screen(tv_window_->screen());
    tv = {0, 0, screen.pixel_width, screen.pixel_height};
    dst = &tv;
  }
  if (int r = render_->set_video_rect(dst, src); r != 0) return r;
  own_buffer_ = own_buffer;
  if (own_buffer_) {
    const int64_t w = int64_t(video_src_rect_.right) - video_src_rect_.left;
    const int64_t h = int64_t(video_src_rect_.bottom) - video_src_rect_.top;
    // Four bytes per source pixel, zeroed: a 640 by 360 source takes 921600 bytes.
    buffer_ = new (std::nothrow) uint8_t[size_t(w * h * 4)]();
    if (!buffer_) {
      // Dropping the renderer makes has_video_rect answer 0 and render_video do nothing until a
      // later set_video_rect succeeds.
      render_->release();
      render_ = nullptr;
      return kx::OUT_OF_MEMORY;
    }
  }
  if (logo_kept_)
    render_->set_video_logo(&video_logo_rect_, video_logo_buffer_, &video_logo_size_);
  else
    render_->set_video_logo(nullptr, nullptr, nullptr);
  return 0;
}

int VideoView::set_video_logo(const KX_RECT* rect, const uint8_t* pixels, const KX_SIZE* size) {
  std::lock_guard lock(mu_);
  if (render_) return render_->set_video_logo(rect, pixels, size);
  // Without a renderer the logo waits here for set_video_rect to pass it on. It counts only when
  // rectangle, pixels and size are all given, and the pixels are kept by pointer, not copied.
  logo_kept_ = rect && pixels && size;
  video_logo_rect_ = rect ? *rect : KX_RECT{};
  video_logo_buffer_ = pixels;
  video_logo_size_ = size ? *size : KX_SIZE{};
  return 0;
}

int VideoView::has_video_rect() {
  std::lock_guard lock(mu_);
  return render_ ? 1 : 0;
}

uint8_t* VideoView::get_video_buffer() {
  std::lock_guard lock(mu_);
  return buffer_;
}

int64_t VideoView::get_video_buffer_mempitch() {
  std::lock_guard lock(mu_);
  // Bytes per row, taken from the source rectangle whether or not a buffer exists: a width of 640
  // gives 2560.
  return (int64_t(video_src_rect_.right) - video_src_rect_.left) * 4;
}

int VideoView::render_video(const uint8_t* frame, size_t len) {
  std::lock_guard lock(mu_);
  if (!render_) return 0;
  // The own buffer wins over a frame passed in. Both conditions are needed, because set_video_rect
  // frees the buffer before it updates the flag and can return in between.
  if (own_buffer_ && buffer_)
    render_->render_buffer(buffer_);
  else if (frame && render_->frame_fits(len))
    render_->render_buffer(frame);
  return 0;
}

int VideoView::set_video_size_mode(int mode) {
  std::lock_guard lock(mu_);
  return render_ ? render_->set_size_mode(mode) : 1;
}

int VideoView::get_video_size_mode() {
  std::lock_guard lock(mu_);
  return render_ ? render_->get_size_mode() : -1;
}

int VideoView::refresh_video() {
  std::lock_guard lock(mu_);
  return render_ ? render_->refresh_video() : 0;
}

bool VideoView::detect_TVout() {
  plat::Device& device = plat::Device::shared();
  if (device.screen_count() < 2) return false;
  const plat::ScreenInfo screen = device.screen(1);
  // Picks the widest mode, and the first among equals: widths 1280, 1920, 1920 choose index 1.
  // With no mode wider than 0, best stays -1 and detection fails.
  int best = -1, best_width = 0;
  for (size_t i = 0; i < screen.modes.size(); ++i)
    if (screen.modes[i].width > best_width) best = int(i), best_width = screen.modes[i].width;
  if (best < 0 || screen.modes[size_t(best)].height <= 0) return false;
  device.set_current_mode(1, best);
  // Read again because the earlier copy predates the mode switch.
  const plat::ScreenInfo current = device.screen(1);
  const plat::Size size = current.points();
  if (tv_window_) tv_window_->release();
  tv_window_ = new plat::Window(plat::Rect{0, 0, float(current.pixel_width), float(current.pixel_height)}, 1);
  tv_window_->make_key_and_visible();
  // The window was created with the mode's pixel size; bounds and frame are now set in points, the
  // unit the views inside it use.
  tv_window_->set_bounds(plat::Rect{0, 0, size.width, size.height});
  tv_window_->set_frame(plat::Rect{0, 0, size.width, size.height});
  tv_window_->set_user_interaction_enabled(false);
  tv_window_->set_hidden(false);
  return true;
}

bool VideoView::setup_TVout(bool enable, VideoView* view) {
  if (!enable) {
    if (tv_window_) tv_window_->release();
    tv_window_ = nullptr;
    // False here means switched off, not failed; the caller stores the answer as its
    // external-output state.
    return false;
  }
  if (!tv_window_ || !view) return false;
  // Taken out of its old parent before it joins the window; the creator's reference keeps it alive
  // in between.
  view->remove_from_superview();
  tv_window_->add_subview(view);
  view->set_bounds(tv_window_->bounds());
  view->set_frame(tv_window_->bounds());
  return true;
}

void* create_video_widget_view(WIDGET* widget, void* parent_view, const KX_RECT* rect, int visible, int attributes) {
  auto* parent = static_cast<plat::View*>(parent_view);
  // A null parent falls back to the root view, and if that is null too, the view is created
  // unparented. A null rectangle yields no view.
  if (!parent) parent = static_cast<plat::View*>(eui_delegate_calls().root_view(get_module_custom_data()));
  return VideoView::initWithFrame(parent, rect, visible, widget, attributes);
}

int set_video_rect(void* view, const KX_RECT* dst, const KX_RECT* src, int own_buffer) {
  VideoView* v = as_video_view(view);
  return v ? v->set_video_rect(dst, src, own_buffer) : 0;
}

int set_video_logo(void* view, const KX_RECT* rect, const uint8_t* pixels, const KX_SIZE* size) {
  VideoView* v = as_video_view(view);
  return v ? v->set_video_logo(rect, pixels, size) : 0;
}

int render_video(void* view, const uint8_t* frame, size_t len) {
  if (VideoView* v = as_video_view(view)) v->render_video(frame, len);
  return 0;
}

int set_video_size_mode(void* view, int mode) {
  VideoView* v = as_video_view(view);
  return v ? v->set_video_size_mode(mode) : 0;
}

int get_video_size_mode(void* view) {
  VideoView* v = as_video_view(view);
  return v ? v->get_video_size_mode() : 0;
}

int refresh_video(void* view) {
  VideoView* v = as_video_view(view);
  return v ? v->refresh_video() : 0;
}
