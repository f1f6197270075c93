#pragma once
// The video view: a widget view whose layer is a GL drawable, handing every
// picture to its YUV renderer; and the external screen, which shows the
// picture of the first video view made while a second screen is attached.
//
// Frames and redraws come from the player's rendering thread, everything else
// from the UI thread. The view's lock guards its renderer and own buffer, so a
// frame never meets a renderer or buffer being replaced.
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/gl.h"
#include "toolkit/ios_interface/es2_renderer.h"
#include "toolkit/ios_interface/widget_view.h"

class VideoView : public WidgetView {
 public:
  // initWithFrame: a new view under parent (none: unparented), with the
  // external screen set up when this is the first view to find one.
  static VideoView* initWithFrame(plat::View* parent, const KX_RECT* rect, int visible, WIDGET* widget, int attr);

  plat::GlLayer* gl_layer() const override { return layer_.get(); }
  // The layer's picture is the view's content: nothing is drawn over it.
  void draw(plat::DrawContext&, const plat::Rect&) override {}
  void layout_subviews() override { layoutSubviews(); }

  // Destination in view points, source in frame pixels; the renderer's
  // answer, 1 when no renderer can be made, OUT_OF_MEMORY when the own
  // buffer cannot be. The caller's rectangles are never written.
  int set_video_rect(const KX_RECT* dst, const KX_RECT* src, int own_buffer);
  int set_video_logo(const KX_RECT* rect, const uint8_t* pixels, const KX_SIZE* size);
  int has_video_rect();
  uint8_t* get_video_buffer();
  int64_t get_video_buffer_mempitch();
  // Draws the own buffer when there is one, else the frame when it holds a
  // whole frame of the current layout; 0.
  int render_video(const uint8_t* frame, size_t len);
  int set_video_size_mode(int mode);
  int get_video_size_mode();
  int refresh_video();
  void layoutSubviews();
  bool detect_TVout();
  bool setup_TVout(bool enable, VideoView* view);

  int enable_tvout() const { return enable_tvout_; }
  plat::Window* tv_window() const { return tv_window_; }
  // The renderer, for tests; null before the first rectangle.
  ES2Renderer* renderer() { return render_; }
  // The process's external video view, null when none.
  static VideoView* external_view();
  static bool external_screen_flag();

 protected:
  ~VideoView() override;

 private:
  VideoView(plat::Rect frame, WIDGET* widget, int attr);
  plat::GlLayer* storage_layer() const;

  std::mutex mu_;
  plat::Ref<plat::GlLayer> layer_;
  ES2Renderer* render_ = nullptr;
  KX_RECT video_rect_{};
  KX_RECT video_src_rect_{};
  int own_buffer_ = 0;
  uint8_t* buffer_ = nullptr;
  bool logo_kept_ = false;
  KX_RECT video_logo_rect_{};
  const uint8_t* video_logo_buffer_ = nullptr;  // the caller's, kept alive by it
  KX_SIZE video_logo_size_{};
  int enable_tvout_ = 0;
  plat::Window* tv_window_ = nullptr;
};

// The wrapper calls of video windows; each answers 0 for a null view.
void* create_video_widget_view(WIDGET* widget, void* parent_view, const KX_RECT* rect, int visible, int attributes);
int set_video_rect(void* view, const KX_RECT* dst, const KX_RECT* src, int own_buffer);
int set_video_logo(void* view, const KX_RECT* rect, const uint8_t* pixels, const KX_SIZE* size);
int render_video(void* view, const uint8_t* frame, size_t len);
// 1 before the view has a renderer.
int set_video_size_mode(void* view, int mode);
// -1 before the view has a renderer.
int get_video_size_mode(void* view);
int refresh_video(void* view);
