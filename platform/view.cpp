/*
 * Keeps a tree of reference-counted views, draws their dirty parts into per-view pixel stores and
 * finds the view under a point. Changes add to a view's dirty rectangle; display_if_needed later
 * sizes the store, clears and redraws that region, classifies the touched rows and goes on to the
 * subviews. Coordinates pass between views by adding frame origins and subtracting bounds origins.
 * Windows are tree roots, held without a reference in one shared back-to-front list that
 * visibility, rotation and destruction work on.
 */
#include "platform/view.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/layer_animation.h"

namespace plat {

namespace {

// The pointers are not retained: a window enters when it is made key and its destructor takes it
// out.
std::vector<Window*>& window_stack() {
  static std::vector<Window*> windows;  // back to front
  return windows;
}

}  // namespace

std::array<uint8_t, 4> premultiplied_bgra(uint32_t argb) {
  uint32_t a = argb >> 24;
  // Adding 127 rounds to the nearest value. For 0x80FF0000, red is (255 * 128 + 127) / 255 = 128,
  // so the bytes are 0, 0, 128, 128.
  auto mul = [a](uint32_t c) { return static_cast<uint8_t>((c * a + 127) / 255); };
  return {mul(argb & 255), mul((argb >> 8) & 255), mul((argb >> 16) & 255), static_cast<uint8_t>(a)};
}

PixelRect intersect(const PixelRect& a, const PixelRect& b) {
  int l = std::max(a.x, b.x), t = std::max(a.y, b.y);
  int r = std::min(a.x + a.width, b.x + b.width), btm = std::min(a.y + a.height, b.y + b.height);
  // Rectangles that merely touch share no pixel and give the empty rectangle, which the drawing
  // loops then skip.
  if (r <= l || btm <= t) return {};
  return {l, t, r - l, btm - t};
}

void DrawContext::copy_pixels(int x, int y, const uint8_t* src, int w, int h, int src_pitch) {
  PixelRect r = intersect(clip_, PixelRect{x, y, w, h});
  if (r.empty() || !src) return;
  for (int row = r.y; row < r.y + r.height; ++row) {
    // Skips the source rows and columns that the clip cut off: with x = -3 and a clip starting at
    // 0, reading begins 3 pixels, or 12 bytes, into the row.
    const uint8_t* from = src + static_cast<size_t>(row - y) * src_pitch + static_cast<size_t>(r.x - x) * 4;
    std::memcpy(pixels_ + (static_cast<size_t>(row) * width_ + r.x) * 4, from, static_cast<size_t>(r.width) * 4);
  }
}

void DrawContext::fill(PixelRect rect, uint32_t argb) {
  PixelRect r = intersect(clip_, rect);
  const auto bgra = premultiplied_bgra(argb);
  for (int row = r.y; row < r.y + r.height; ++row)
    for (int col = r.x; col < r.x + r.width; ++col)
      std::memcpy(pixels_ + (static_cast<size_t>(row) * width_ + col) * 4, bgra.data(), 4);
}

Point Touch::location_in(const View* v) const { return v ? v->from_screen(screen_location) : screen_location; }

View::View(Rect frame) : frame_(frame) {}

View::~View() {
  drop_layer_animations(this);
  // A subview may outlive this view through another reference, so its back pointer is cleared
  // before the tree's reference is given up.
  for (View* v : subviews_) {
    v->superview_ = nullptr;
    v->release();
  }
}

void View::set_frame(Rect frame) {
  bool resized = frame.width != frame_.width || frame.height != frame_.height;
  frame_ = frame;
  // An empty store means the view has not drawn yet, so a resize alone does not ask for a first
  // drawing.
  if (resized && !store_.empty()) set_needs_display();
  if (resized) layout_subviews();
}

void View::set_bounds(Rect bounds) {
  // Frame {0, 0, 100, 100} with new bounds of 50 x 50 has its centre at 50, 50 and becomes {25,
  // 25, 50, 50}.
  float cx = frame_.x + frame_.width / 2, cy = frame_.y + frame_.height / 2;
  bounds_origin_ = {bounds.x, bounds.y};
  set_frame({cx - bounds.width / 2, cy - bounds.height / 2, bounds.width, bounds.height});
}

void View::set_alpha(float alpha) {
  // NaN is tested first because its comparisons are all false and the clamp would hand it back.
  alpha_ = std::isnan(alpha) ? 0.0f : std::clamp(alpha, 0.0f, 1.0f);
}

void View::add_subview(View* view) { insert_subview(view, subviews_.size()); }

void View::insert_subview(View* view, size_t index) {
  if (!view || view == this) return;
  for (View* up = superview_; up; up = up->superview_)
    if (up == view) return;  // a view cannot hold its own ancestor
  // Taken before the removal, which releases the old superview's reference and could otherwise
  // destroy the view. This reference then becomes the new superview's.
  view->retain();
  view->remove_from_superview();
  // Clamped after the removal, since moving a view within the same superview has just shortened
  // the list.
  index = std::min(index, subviews_.size());
  subviews_.insert(subviews_.begin() + static_cast<std::ptrdiff_t>(index), view);
  view->superview_ = this;
  view->layout_subviews();
}

void View::remove_from_superview() {
  View* parent = superview_;
  if (!parent) return;
  auto& list = parent->subviews_;
  list.erase(std::find(list.begin(), list.end(), this));
  superview_ = nullptr;
  // This may destroy the view, so no member may be touched after it.
  release();
}

void View::bring_subview_to_front(View* view) {
  auto it = std::find(subviews_.begin(), subviews_.end(), view);
  if (it == subviews_.end()) return;
  // The pointer just changes place in the list, so the reference count stays as it is.
  subviews_.erase(it);
  subviews_.push_back(view);
}

Window* View::window() const {
  const View* v = this;
  while (v->superview_) v = v->superview_;
  // The root may be a plain view that is in no window; the cast then gives null.
  return dynamic_cast<Window*>(const_cast<View*>(v));
}

Point View::to_screen(Point p) const {
  for (const View* v = this; v; v = v->superview_) {
    // With its own bounds origin at zero, a view at y 20 inside a parent at y 0 scrolled by 100
    // has its top at 20 - 100 = -80.
    p.x += v->frame_.x - v->bounds_origin_.x;
    p.y += v->frame_.y - v->bounds_origin_.y;
  }
  return p;
}

Point View::from_screen(Point p) const {
  // Views are only shifted, never scaled or turned, so the screen position of this view's zero
  // point is enough to invert the mapping.
  Point origin = to_screen({0, 0});
  return {p.x - origin.x, p.y - origin.y};
}

void View::set_needs_display() { set_needs_display_in_rect(bounds()); }

void View::set_needs_display_in_rect(Rect r) {
  r = intersect(r, bounds());
  // One rectangle holds all damage: two small marks in opposite corners make everything between
  // them redraw too.
  if (!r.empty()) dirty_ = unite(dirty_, r);
}

void View::display_if_needed(float scale) {
  if (hidden_) return;  // drawn when shown again: the region stays dirty
  int w = static_cast<int>(std::ceil(frame_.width * scale));
  int h = static_cast<int>(std::ceil(frame_.height * scale));
  // The store follows a new pixel size only when something is dirty. The new store starts out
  // clear, so the whole bounds must be drawn again.
  if (!dirty_.empty() && (w != store_w_ || h != store_h_)) {
    store_w_ = std::max(w, 0);
    store_h_ = std::max(h, 0);
    store_.assign(static_cast<size_t>(store_w_) * store_h_ * 4, 0);
    store_rows_.assign(static_cast<size_t>(store_h_), kRowClear);
    dirty_ = bounds();
  }
  if (!dirty_.empty()) {
    Rect d = dirty_;
    // Reset before draw(), so a mark made while drawing survives for the next pass.
    dirty_ = {};
    // Dirty points to whole device pixels that cover them, relative to the store.
    int l = static_cast<int>(std::floor((d.x - bounds_origin_.x) * scale));
    // At scale 2, a region from y 1.25 to 1.75 spans 2.5 to 3.5 pixels and is widened to rows 2
    // and 3.
    int t = static_cast<int>(std::floor((d.y - bounds_origin_.y) * scale));
    int r = static_cast<int>(std::ceil((d.right() - bounds_origin_.x) * scale));
    int b = static_cast<int>(std::ceil((d.bottom() - bounds_origin_.y) * scale));
    PixelRect clip = intersect(PixelRect{l, t, r - l, b - t}, PixelRect{0, 0, store_w_, store_h_});
    for (int row = clip.y; row < clip.y + clip.height; ++row)
      std::memset(store_.data() + (static_cast<size_t>(row) * store_w_ + clip.x) * 4, 0,
                  static_cast<size_t>(clip.width) * 4);
    if (!clip.empty()) {
      DrawContext ctx(store_.data(), store_w_, store_h_, scale, clip);
      draw(ctx, d);
      for (int row = clip.y; row < clip.y + clip.height; ++row) store_rows_[row] = row_kind(row);
    }
  }
  // A draw callback may add or remove subviews: walk a retained copy.
  std::vector<Ref<View>> subs;
  for (View* v : subviews_) subs.emplace_back(v);
  for (auto& v : subs) v->display_if_needed(scale);
}

uint8_t View::row_kind(int row) const {
  const uint8_t* p = store_.data() + static_cast<size_t>(row) * store_w_ * 4;
  bool clear = true, opaque = true;
  // Stops as soon as a row is neither all clear nor all opaque, as the rest cannot change the
  // answer.
  for (int x = 0; x < store_w_ && (clear || opaque); ++x) {
    uint32_t px;
    std::memcpy(&px, p + x * 4, 4);
    clear = clear && px == 0;
    opaque = opaque && (px >> 24) == 0xFF;
  }
  return clear ? kRowClear : opaque ? kRowOpaque : kRowMixed;
}

void View::draw(DrawContext&, const Rect&) {}

View* View::hit_test(Point p) {
  // The test comes before the subviews, so a part of a subview that sticks out of this view's
  // bounds gets no hits.
  if (hidden_ || !user_interaction_ || alpha_ < 0.01f || !point_inside(p)) return nullptr;
  // Walks from the back of the list, where the front-most subview is, so the view on top wins an
  // overlap.
  for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it) {
    View* v = *it;
    Point q{p.x - v->frame_.x + v->bounds_origin_.x, p.y - v->frame_.y + v->bounds_origin_.y};
    if (View* hit = v->hit_test(q)) return hit;
  }
  return this;
}

void View::touches_began(const TouchSet& t, const TouchEvent& e) {
  if (superview_) superview_->touches_began(t, e);
}
void View::touches_moved(const TouchSet& t, const TouchEvent& e) {
  if (superview_) superview_->touches_moved(t, e);
}
void View::touches_ended(const TouchSet& t, const TouchEvent& e) {
  if (superview_) superview_->touches_ended(t, e);
}
void View::touches_cancelled(const TouchSet& t, const TouchEvent& e) {
  if (superview_) superview_->touches_cancelled(t, e);
}

Window* Window::key_ = nullptr;

Window::Window(Rect frame, int screen) : View(frame), screen_(screen) {}

Window::~Window() {
  auto& stack = window_stack();
  stack.erase(std::remove(stack.begin(), stack.end(), this), stack.end());
  if (key_ == this) key_ = nullptr;
}

void Window::make_key_and_visible() {
  set_hidden(false);
  auto& stack = window_stack();
  // Removing first keeps a window in the list once, however often it is shown.
  stack.erase(std::remove(stack.begin(), stack.end(), this), stack.end());
  stack.push_back(this);
  key_ = this;
}

std::vector<Window*> Window::visible_windows(int screen) {
  std::vector<Window*> out;
  for (Window* w : window_stack())
    if (w->screen() == screen && !w->hidden()) out.push_back(w);
  return out;
}

void Window::turn_main_screen(Size portrait, bool landscape) {
  // For a 320 x 480 portrait size, turning to landscape goes from 320 x 480 to 480 x 320; turning
  // back swaps the two.
  const Size from = landscape ? portrait : Size{portrait.height, portrait.width};
  const Size to = landscape ? Size{portrait.height, portrait.width} : portrait;
  for (Window* w : visible_windows(0)) {
    const Rect f = w->frame();
    if (f.x != 0 || f.y != 0 || f.width != from.width || f.height != from.height) continue;
    w->set_frame({0, 0, to.width, to.height});
    for (View* v : w->subviews()) {
      const Rect r = v->frame();
      // Setting the window's frame above has run its layout_subviews, which may already have given
      // this view the new size; the check below accepts both sizes.
      const bool filled = r.x == 0 && r.y == 0 && r.width == from.width && r.height == from.height;
      if (filled || (r.width == to.width && r.height == to.height)) v->set_frame({0, 0, to.width, to.height});
    }
  }
}

}  // namespace plat
