// A frame's background work against one plain mode-7 blend of the whole
// 640x960 frame: a 9-grid texture over the frame, and a 64x64 tile filled
// over it.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "runtime/common/mempool.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/graphic/blend.h"
#include "toolkit/graphic/texture.h"

namespace {

constexpr int kW = 640, kH = 960;

// The generator is passed by reference, so successive bitmaps get different pixels, yet the fixed
// seed repeats them from run to run.
KX_BITMAP* random_bitmap(int w, int h, std::mt19937& rng) {
  KX_BITMAP* b = create_bitmap(w, h, 32);
  for (int i = 0; i < w * h * 4; ++i) b->buffer[i] = uint8_t(rng());
  return b;
}

// Buffers shared by the benchmarks here. marked holds one skin divided by marker lines, and pieces
// holds separate bitmaps, so the two nine-grid cases feed the renderer differently prepared
// textures.
struct Frame {
  CANVAS* dst;
  CANVAS* tile;
  KX_BITMAP* src;
  TEXTURE* marked;
  TEXTURE* pieces;
  KX_RECT rect{0, 0, kW, kH};
  Frame() {
    ev_os_init("log.conf");
    std::mt19937 rng(3);
    const KX_SIZE size{kW, kH}, tile_size{64, 64};
    // The common target of all passes. It is not reset between them, so each pass draws over what
    // the last one left.
    dst = create_custom_canvas(&size, 32, 3);
    tile = create_custom_canvas(&tile_size, 32, 3);
    for (int i = 0; i < 64 * 64 * 4; ++i) tile->bitmap->buffer[i] = uint8_t(rng());
    src = random_bitmap(kW, kH, rng);
    // A 64x64 skin with marker lines at 20 and 43 both ways.
    KX_BITMAP* skin = random_bitmap(64, 64, rng);
    for (int i = 0; i < 64; ++i)
      for (int cut : {20, 43}) {
        // Drawn over the random pixels, in both directions, leaving spans of 20, 22 and 20 pixels
        // between the lines.
        const uint32_t magenta = TEXTURE_MARKER_COLOR;
        std::memcpy(skin->buffer + cut * 4 + i * skin->pitch, &magenta, 4);
        std::memcpy(skin->buffer + i * 4 + cut * skin->pitch, &magenta, 4);
      }
    marked = create_texture_from_bitmap(skin, TEXTURE_STYLE_9GRID);
    pieces = create_texture_ex(TEXTURE_STYLE_9GRID);
    // Each piece is a 20x20 bitmap of its own, so this texture has no marker lines.
    for (auto& p : pieces->pieces) p = random_bitmap(20, 20, rng);
  }
};

Frame& frame() {
  static Frame f;
  return f;
}

// Registered under three peer names, so each of the toolkit's results has a baseline beside it.
void plain_pass(benchmark::State& state) {
  Frame& f = frame();
  for (auto _ : state) {
    blend_bitmap(f.dst->bitmap, f.src, &f.rect, &f.rect, 255, BLEND_MODE_SRC_ALPHA);
    benchmark::ClobberMemory();
  }
}

// The flag comes from the registration and is fixed for a run; both cases cover the same
// full-frame rectangle.
void texture(benchmark::State& state, bool marked) {
  Frame& f = frame();
  for (auto _ : state) {
    rend_texture_to_bitmap(f.dst->bitmap, marked ? f.marked : f.pieces, &f.rect);
    benchmark::ClobberMemory();
  }
}

void fill(benchmark::State& state) {
  Frame& f = frame();
  for (auto _ : state) {
    // Covering the frame takes 640 / 64 = 10 tiles across and 960 / 64 = 15 down, 150 in all.
    blend_fill_canvas(f.dst, f.tile, nullptr, nullptr, 255, BLEND_MODE_SRC_ALPHA);
    benchmark::ClobberMemory();
  }
}

// The second argument only names the case; the third is passed on as marked.
BENCHMARK_CAPTURE(texture, marked, true)->Name("nine_grid_marked_640x960/ours");
BENCHMARK(plain_pass)->Name("nine_grid_marked_640x960/peer-blend_bitmap");
BENCHMARK_CAPTURE(texture, pieces, false)->Name("nine_grid_pieces_640x960/ours");
BENCHMARK(plain_pass)->Name("nine_grid_pieces_640x960/peer-blend_bitmap");
BENCHMARK(fill)->Name("fill_64x64_640x960/ours");
BENCHMARK(plain_pass)->Name("fill_64x64_640x960/peer-blend_bitmap");

}  // namespace
