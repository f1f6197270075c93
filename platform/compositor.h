#pragma once
// The software compositor: draws what needs drawing, then composes view trees
// into a framebuffer of premultiplied BGRA at device pixels, honouring order,
// hidden, alpha, background colours and clipping; writes PNG snapshots.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/view.h"

namespace plat {

struct Framebuffer {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // B, G, R, A premultiplied; rows of width * 4 bytes

  void reset(int w, int h, uint32_t argb);
  // The pixel as 0xAARRGGBB, premultiplied; 0 outside.
  uint32_t pixel(int x, int y) const;
};

// Displays and composes every visible window of a screen, back to front,
// over opaque black, at the screen's pixel size and scale; views in a layer
// transition are drawn at its progress on the runtime clock. On the main
// screen a shown status bar covers the top strip.
Framebuffer compose_screen(int screen = 0);
// The same into fb (its memory kept from frame to frame) at width x height
// pixels: a turned screen's picture is its pixel size turned.
void compose_screen(int screen, Framebuffer& fb, int width, int height);
// Displays and composes one tree with its root's frame origin at pixel
// (0, 0) of `fb`, over what fb already holds.
void compose_tree(View* root, float scale, Framebuffer& fb);

// What each shown view puts on a screen's picture: where it may draw (device
// pixels, clipped as composing clips it) and a hash of what decides how, in
// drawing order. Two scenes differ where the picture may differ, so an idle
// screen is composed only where something changed.
struct SceneView {
  const View* view = nullptr;
  uint64_t hash = 0;
  PixelRect area;
  bool operator==(const SceneView& o) const {
    return view == o.view && hash == o.hash && area.x == o.area.x && area.y == o.area.y &&
           area.width == o.area.width && area.height == o.area.height;
  }
};
using Scene = std::vector<SceneView>;
// The scene of a screen's picture of width x height pixels; *changing is set
// when a layer transition on it is still running.
Scene scene_of(int screen, int width, int height, bool* changing = nullptr);
// The smallest pixel rectangle covering every area where two scenes differ;
// empty when they are the same.
PixelRect scene_damage(const Scene& before, const Scene& after);
// Composes again only `area` of fb, which holds the screen's whole picture
// as last composed at fb's size; the same pixels as compose_screen there.
void compose_screen_area(int screen, Framebuffer& fb, PixelRect area);

// Pixels of views' colours, pictures and stores composed so far, a measure
// of composing's work: what an opaque view covers is not composed.
uint64_t composed_view_pixels();

// Writes the framebuffer as an 8-bit RGBA PNG (straight alpha). False, with
// nothing left behind, when the file cannot be written.
constexpr float kStatusBarHeight = 20;  // points
// 0xAARRGGBB of the status bar strip in a style (0 default, 1 black opaque,
// 2 black translucent).
uint32_t status_bar_colour(int style);

bool write_png(const Framebuffer& fb, const std::string& path);

}  // namespace plat
