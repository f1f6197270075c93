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

// Writes the framebuffer as an 8-bit RGBA PNG (straight alpha). False, with
// nothing left behind, when the file cannot be written.
constexpr float kStatusBarHeight = 20;  // points
// 0xAARRGGBB of the status bar strip in a style (0 default, 1 black opaque,
// 2 black translucent).
uint32_t status_bar_colour(int style);

bool write_png(const Framebuffer& fb, const std::string& path);

}  // namespace plat
