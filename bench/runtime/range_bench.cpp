// Range lists against an interval set on std::map (start -> end), on two
// loads the download engine makes: units arriving in order on a few pipes
// (each keeps its last result node as the hint), and random adds and deletes
// over a fragmented 64k-unit file.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <random>
#include <vector>

#include "runtime/common/mempool.h"
#include "runtime/common/range.h"
#include "runtime/common/settings.h"

namespace {

constexpr uint32_t kUnits = 65536;

struct Op {
  bool add;
  uint32_t index, num;
  int pipe;
};

std::vector<Op> sequential_ops() {
  // Eight pipes, each filling its own stretch of the file a unit at a time.
  std::vector<Op> ops;
  for (uint32_t k = 0; k < kUnits / 8; ++k) {
    for (int p = 0; p < 8; ++p) ops.push_back({true, uint32_t(p) * (kUnits / 8) + k, 1, p});
  }
  return ops;
}

std::vector<Op> random_ops() {
  std::mt19937 rng(7);
  std::vector<Op> ops(200000);
  for (auto& op : ops) op = {rng() % 3 != 0, uint32_t(rng() % kUnits), 1 + uint32_t(rng() % 16), 0};
  return ops;
}

const std::vector<Op> kSequential = sequential_ops();
const std::vector<Op> kRandom = random_ops();

struct Ours {
  kx_range_list list{};
  kx_range_node* hints[8] = {};
  // The engine's start order: the memory pool, the settings store, then the
  // range module, whose node pool the lists take their nodes from.
  static bool start() {
    static const bool started = ev_os_init("log.conf") == 0 && settings_initialize() == 0 && init_range_module() == 0;
    return started;
  }
  ~Ours() { range_list_clear(&list); }
  void apply(const Op& op) {
    kx_range r{op.index, op.num};
    kx_range_node** h = &hints[op.pipe];
    if (op.add) {
      range_list_add_range(&list, &r, *h, h);
    } else {
      range_list_delete_range(&list, &r, nullptr, nullptr);
      std::fill(std::begin(hints), std::end(hints), nullptr);
    }
  }
  size_t size() const { return range_list_size(&list); }
};

// Disjoint, non-adjacent [start, end) runs keyed by start.
struct StdMap {
  std::map<uint64_t, uint64_t> runs;
  void apply(const Op& op) {
    uint64_t s = op.index, e = uint64_t(op.index) + op.num;
    if (op.add) {
      auto it = runs.upper_bound(s);
      if (it != runs.begin() && std::prev(it)->second >= s) {
        --it;
        s = it->first;
      }
      while (it != runs.end() && it->first <= e) {
        e = std::max(e, it->second);
        it = runs.erase(it);
      }
      runs.emplace(s, e);
    } else {
      auto it = runs.upper_bound(s);
      if (it != runs.begin() && std::prev(it)->second > s) --it;
      while (it != runs.end() && it->first < e) {
        const uint64_t rs = it->first, re = it->second;
        it = runs.erase(it);
        if (rs < s) runs.emplace(rs, s);
        if (re > e) runs.emplace(e, re);
      }
    }
  }
  static bool start() { return true; }
  size_t size() const { return runs.size(); }
};

template <class Impl>
void run(benchmark::State& state, const std::vector<Op>& ops) {
  if (!Impl::start()) {
    state.SkipWithError("the range module did not start");
    return;
  }
  for (auto _ : state) {
    Impl impl;
    for (const Op& op : ops) impl.apply(op);
    const size_t n = impl.size();
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(int64_t(state.iterations() * ops.size()));
}

void seq_ours(benchmark::State& s) { run<Ours>(s, kSequential); }
void seq_map(benchmark::State& s) { run<StdMap>(s, kSequential); }
void rnd_ours(benchmark::State& s) { run<Ours>(s, kRandom); }
void rnd_map(benchmark::State& s) { run<StdMap>(s, kRandom); }

BENCHMARK(seq_ours)->Name("range_in_order_8_pipes/ours");
BENCHMARK(seq_map)->Name("range_in_order_8_pipes/peer-stdmap");
BENCHMARK(rnd_ours)->Name("range_random_add_delete/ours");
BENCHMARK(rnd_map)->Name("range_random_add_delete/peer-stdmap");

}  // namespace
