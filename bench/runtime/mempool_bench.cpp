// kx_malloc/kx_free against glibc malloc/free: pairs of mixed sizes up to
// 2 KB, each thread keeping a window of 64 live blocks and writing every
// block it gets; and blocks freed on another thread than the one that got
// them, handed over through a ring.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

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
    const uint32_t n = kSizes[i % kSizes.size()];
    slot = A::get(n);
    std::memset(slot, int(i), n);  // a block is used, not just held
    ++i;
  }
  for (void* p : live) A::put(p);
  state.SetItemsProcessed(state.iterations());
}

// One thread gets and writes blocks, another frees them.
template <class A>
void cross_thread(benchmark::State& state) {
  ev_os_init("log.conf");
  constexpr size_t kRing = 1024;
  std::array<std::atomic<void*>, kRing> ring{};
  std::atomic<bool> done{false};
  std::thread freer([&] {
    size_t at = 0;
    for (;;) {
      void* p = ring[at].exchange(nullptr, std::memory_order_acquire);
      if (!p) {
        if (done.load(std::memory_order_acquire) && !ring[at].load(std::memory_order_acquire)) break;
        std::this_thread::yield();
        continue;
      }
      A::put(p);
      at = (at + 1) % kRing;
    }
  });
  size_t i = 0;
  for (auto _ : state) {
    const uint32_t n = kSizes[i % kSizes.size()];
    void* p = A::get(n);
    std::memset(p, int(i), n);
    while (ring[i % kRing].load(std::memory_order_acquire)) std::this_thread::yield();
    ring[i % kRing].store(p, std::memory_order_release);
    ++i;
  }
  done.store(true, std::memory_order_release);
  freer.join();
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(pairs<Kx>)->Name("malloc_mixed_2k/ours")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(pairs<Glibc>)->Name("malloc_mixed_2k/peer-glibc")->Threads(1)->Threads(4)->UseRealTime();

BENCHMARK(cross_thread<Kx>)->Name("malloc_free_on_other_thread/ours")->UseRealTime();
BENCHMARK(cross_thread<Glibc>)->Name("malloc_free_on_other_thread/peer-glibc")->UseRealTime();

}  // namespace
