// The blend kernels over a full 640x960 frame against a plain memcpy of the
// same bytes: the floor any per-pixel pass over the frame can reach.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "runtime/common/mempool.h"
#include "toolkit/graphic/blend.h"

namespace {

// Times blend_bitmap_ex() in several modes on a pair of 32-bit bitmaps, 2,457,600 bytes each, with
// a memcpy between the same two buffers as the yardstick. All cases share one lazily built frame
// of seeded random pixels and mask values. The destination is not restored between passes or
// cases, so each pass blends onto what the previous one left.
constexpr int kW = 640, kH = 960;

struct Frame {
  KX_BITMAP* dst;
  KX_BITMAP* src;
  std::vector<uint8_t> mask_bytes;
  KX_MASK mask;
  KX_RECT rect{0, 0, kW, kH};
  Frame() {
    ev_os_init("log.conf");
    dst = create_bitmap(kW, kH, 32);
    src = create_bitmap(kW, kH, 32);
    std::mt19937 rng(1);
    for (int i = 0; i < kW * kH * 4; ++i) src->buffer[i] = uint8_t(rng()), dst->buffer[i] = uint8_t(rng());
    mask_bytes.resize(size_t(kW) * kH);
    for (auto& m : mask_bytes) m = uint8_t(rng());
    // The mask points into mask_bytes, which must not be resized after this.
    mask = KX_MASK{kW, kH, mask_bytes.data(), 0, kW * kH, 0};
  }
};

Frame& frame() {
  static Frame f;
  return f;
}

void blend(benchmark::State& state, int mode, int alpha, int with_alpha, bool masked) {
  Frame& f = frame();
  BLEND_MASK info{&f.mask, nullptr, &f.rect, 0};
  for (auto _ : state) {
    blend_bitmap_ex(f.dst, f.src, &f.rect, &f.rect, alpha, mode, with_alpha, masked ? &info : nullptr);
    // Tells the compiler that memory may be read here, so the writes count as used.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * int64_t(kW) * kH * 4);
}

void copy(benchmark::State& state) {
  Frame& f = frame();
  for (auto _ : state) {
    std::memcpy(f.dst->buffer, f.src->buffer, size_t(kW) * kH * 4);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * int64_t(kW) * kH * 4);
}

// Registers a memcpy run beside every case under the same prefix, so results pair up by name:
// src_alpha gives src_alpha_640x960/ours and src_alpha_640x960/peer-memcpy.
#define BLEND_CASE(name, mode, alpha, with_alpha, masked)                                           \
  BENCHMARK_CAPTURE(blend, name, mode, alpha, with_alpha, masked)->Name(#name "_640x960/ours");    \
  BENCHMARK(copy)->Name(#name "_640x960/peer-memcpy");

BLEND_CASE(src_alpha_with_alpha, BLEND_MODE_SRC_ALPHA, 255, 1, false)
BLEND_CASE(src_alpha, BLEND_MODE_SRC_ALPHA, 255, 0, false)
BLEND_CASE(const_alpha, BLEND_MODE_CONST_ALPHA, 128, 0, false)
BLEND_CASE(mask_instead, BLEND_MODE_SRC_ALPHA, 200, 0, true)
BLEND_CASE(paint, BLEND_MODE_PAINT, 255, 1, false)

}  // namespace
