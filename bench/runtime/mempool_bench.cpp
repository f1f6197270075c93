// kx_malloc/kx_free against glibc malloc/free: pairs of mixed sizes up to
// 2 KB, each thread keeping a window of 64 live blocks.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <random>

#include "runtime/common/mempool.h"

namespace {

std::array<uint32_t, 1024> make_sizes() {
  std::array<uint32_t, 1024> sizes{};
  std::mt19937 rng(11);
  for (auto& s : sizes) s = 1 + rng() % 2048;
  return sizes;
}
const std::array<uint32_t, 1024> kSizes = make_sizes();

struct Kx {
  static void* get(uint32_t n) {
    void* p;
    kx_malloc(n, &p);
    return p;
  }
  static void put(void* p) { kx_free(p); }
};
struct Glibc {
  static void* get(uint32_t n) { return std::malloc(n); }
  static void put(void* p) { std::free(p); }
};

template <class A>
void pairs(benchmark::State& state) {
  if (state.thread_index() == 0) ev_os_init("log.conf");
  std::array<void*, 64> live{};
  size_t i = size_t(state.thread_index()) * 97;
  for (auto _ : state) {
    void*& slot = live[i % live.size()];
    A::put(slot);
    // No DoNotOptimize(slot) here: with GCC 12 and Debian's benchmark 1.7
    // its "+r,m" constraint on an lvalue drops the store. The next put()
    // keeps the result alive anyway.
    slot = A::get(kSizes[i % kSizes.size()]);
    ++i;
  }
  for (void* p : live) A::put(p);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(pairs<Kx>)->Name("malloc_mixed_2k/ours")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(pairs<Glibc>)->Name("malloc_mixed_2k/peer-glibc")->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
