#pragma once
// The view tree: float frames and bounds, visibility, alpha, user
// interaction, ordered subviews, needs-display regions with a retained
// backing store (premultiplied BGRA at device pixels), hit testing and touch
// phases. Everything here belongs to the UI thread.
#include <array>
#include <cstdint>
#include <vector>

#include "platform/geometry.h"
#include "platform/object.h"

namespace plat {

class View;
class Window;
class GlLayer;

// A rectangle of device pixels.
struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
};

PixelRect intersect(const PixelRect& a, const PixelRect& b);

// A colour 0xAARRGGBB (straight alpha) as the B, G, R, A bytes of a
// premultiplied pixel.
std::array<uint8_t, 4> premultiplied_bgra(uint32_t argb);

// What a view draws into: its own backing store, cleared to transparent over
// the dirty region before draw() runs. Writes outside the dirty region are
// dropped, so a view can only change what it was asked to redraw.
class DrawContext {
 public:
  DrawContext(uint8_t* pixels, int width, int height, float scale, PixelRect clip)
      : pixels_(pixels), width_(width), height_(height), scale_(scale), clip_(clip) {}

  float scale() const { return scale_; }  // device pixels per point
  int width() const { return width_; }    // of the whole store, in pixels
  int height() const { return height_; }
  const PixelRect& clip() const { return clip_; }

  // Copies w x h premultiplied BGRA pixels (rows `src_pitch` bytes apart) to
  // device pixel (x, y) of the store, replacing what is there.
  void copy_pixels(int x, int y, const uint8_t* src, int w, int h, int src_pitch);
  // Fills a pixel rectangle with a colour 0xAARRGGBB (straight alpha),
  // replacing what is there.
  void fill(PixelRect r, uint32_t argb);

 private:
  uint8_t* pixels_;
  int width_;
  int height_;
  float scale_;
  PixelRect clip_;
};

enum class TouchPhase { Began, Moved, Stationary, Ended, Cancelled };

class Touch {
 public:
  int id = 0;
  TouchPhase phase = TouchPhase::Began;
  int tap_count = 1;
  Point screen_location;  // main-screen points
  Ref<View> view;         // the view the touch began on; it keeps getting the touch

  Point location_in(const View* v) const;
};

using TouchSet = std::vector<const Touch*>;

struct TouchEvent {
  TouchSet all_touches;  // every touch that is down, in this phase change included
};

class View : public Object {
 public:
  explicit View(Rect frame = {});

  Rect frame() const { return frame_; }
  void set_frame(Rect frame);
  Rect bounds() const { return {bounds_origin_.x, bounds_origin_.y, frame_.width, frame_.height}; }
  // A new size keeps the centre, as the platform's views do; the origin
  // shifts the subviews (scrolling).
  void set_bounds(Rect bounds);
  // Moves the bounds origin alone (what scrolling changes).
  void set_bounds_origin(Point origin) { bounds_origin_ = origin; }

  bool hidden() const { return hidden_; }
  void set_hidden(bool hidden) { hidden_ = hidden; }
  float alpha() const { return alpha_; }
  void set_alpha(float alpha);
  bool opaque() const { return opaque_; }
  void set_opaque(bool opaque) { opaque_ = opaque; }
  bool user_interaction_enabled() const { return user_interaction_; }
  void set_user_interaction_enabled(bool on) { user_interaction_ = on; }
  bool multiple_touch_enabled() const { return multiple_touch_; }
  void set_multiple_touch_enabled(bool on) { multiple_touch_ = on; }
  bool clips_to_bounds() const { return clips_; }
  void set_clips_to_bounds(bool on) { clips_ = on; }
  // 0xAARRGGBB, straight alpha; 0 is clear.
  uint32_t background_color() const { return background_; }
  void set_background_color(uint32_t argb) { background_ = argb; }

  View* superview() const { return superview_; }
  // Back to front. The superview holds one reference on each.
  const std::vector<View*>& subviews() const { return subviews_; }
  void add_subview(View* view);  // on top; moves it from another superview
  void insert_subview(View* view, size_t index);
  void remove_from_superview();
  void bring_subview_to_front(View* view);
  // The window at the root of the tree, or null.
  Window* window() const;

  // Points of this view's bounds to and from main-screen points.
  Point to_screen(Point p) const;
  Point from_screen(Point p) const;
  Point convert_point(Point p, const View* to) const { return to->from_screen(to_screen(p)); }

  void set_needs_display();
  void set_needs_display_in_rect(Rect r);  // bounds coordinates
  bool needs_display() const { return !dirty_.empty(); }
  Rect dirty_rect() const { return dirty_; }

  // Draws the dirty region of this view and of every visible view below it
  // into their backing stores.
  void display_if_needed(float scale);
  virtual void draw(DrawContext& ctx, const Rect& dirty);
  // The retained backing store (empty until the view first drew).
  const std::vector<uint8_t>& backing_store() const { return store_; }
  int store_width() const { return store_w_; }
  int store_height() const { return store_h_; }
  // What each row of the store holds, so that composing can skip or copy
  // whole rows: every pixel clear, every pixel opaque, or a mix.
  enum RowKind : uint8_t { kRowClear = 0, kRowOpaque = 1, kRowMixed = 2 };
  const std::vector<uint8_t>& store_rows() const { return store_rows_; }

  // The front-most interactive view at p (own bounds coordinates): hidden
  // views, views with user interaction off or alpha below 0.01, and points
  // outside a view's bounds are skipped, subviews included.
  virtual View* hit_test(Point p);
  virtual bool point_inside(Point p) const { return bounds().contains(p); }

  // Touch phases. A view that does not handle them passes them up the tree.
  virtual void touches_began(const TouchSet& touches, const TouchEvent& event);
  virtual void touches_moved(const TouchSet& touches, const TouchEvent& event);
  virtual void touches_ended(const TouchSet& touches, const TouchEvent& event);
  virtual void touches_cancelled(const TouchSet& touches, const TouchEvent& event);

  // Runs when the view's size changes and when it joins a superview.
  virtual void layout_subviews() {}
  // The drawable layer whose picture shows under the subviews: none by default.
  virtual GlLayer* gl_layer() const { return nullptr; }

  // Any view can be asked for the toolkit widget it shows: none by default.
  virtual void* widget_pointer() const { return nullptr; }
  virtual int attr() const { return 0; }

 protected:
  ~View() override;

 private:
  Rect frame_;
  Point bounds_origin_;
  bool hidden_ = false;
  float alpha_ = 1;
  bool opaque_ = true;
  bool user_interaction_ = true;
  bool multiple_touch_ = false;
  bool clips_ = false;
  uint32_t background_ = 0;
  View* superview_ = nullptr;
  std::vector<View*> subviews_;
  Rect dirty_;
  std::vector<uint8_t> store_;
  std::vector<uint8_t> store_rows_;  // RowKind of each row of store_
  uint8_t row_kind(int row) const;
  int store_w_ = 0;
  int store_h_ = 0;
};

// A window is the root of a tree shown on a screen; its frame is in that
// screen's points. Windows made visible stack in the order they were shown.
class Window : public View {
 public:
  explicit Window(Rect frame = {}, int screen = 0);

  int screen() const { return screen_; }
  void set_screen(int screen) { screen_ = screen; }
  // Shows the window above the others and makes it the key window.
  void make_key_and_visible();
  bool is_key() const { return key_ == this; }
  static Window* key_window() { return key_; }
  // The visible windows of a screen, back to front.
  static std::vector<Window*> visible_windows(int screen);
  // The rotation of the main screen, whose portrait size is `portrait`:
  // each full-screen window takes the turned screen (or the portrait one
  // back), and a view that filled it, or already has the new size, fills it
  // from its origin, as the platform places a root controller's view.
  static void turn_main_screen(Size portrait, bool landscape);

 protected:
  ~Window() override;

 private:
  int screen_;
  static Window* key_;
};

}  // namespace plat
