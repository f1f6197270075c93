// kx_queue between two threads against a mutex-guarded std::deque: batches of
// 10,000 element pointers handed from the benchmark thread to a consumer, in
// the growing mode and in the reserved mode (against a deque capped at 16).
// The timer wheel's arm-and-expire against a std::multimap keyed by due time.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <vector>
#include <unordered_map>
#include <mutex>
#include <thread>

#include "runtime/asyn_frame/timer.h"
#include "runtime/common/clock.h"
#include "runtime/common/mempool.h"
#include "runtime/common/queue.h"

namespace {

constexpr int kBatch = 10000;

// Both sides spin: a yield would measure the scheduler, not the queue.
inline void cpu_relax() { __builtin_ia32_pause(); }

void* word(uint64_t v) { return reinterpret_cast<void*>(static_cast<uintptr_t>(v)); }

// Producer allocates, consumer never releases: unbounded, like the deque.
struct KxGrowing {
  KxGrowing() { queue_init(&q, 16); }
  ~KxGrowing() { queue_uninit(&q); }
  bool push(void* e) {
    queue_push(&q, e);
    queue_check_empty(&q);
    return true;
  }
  bool pop(void** e) {
    queue_pop_without_dealloc(&q, e);
    return *e != nullptr;
  }
  kx_queue q;
};

// Consumer allocates: a reserve of 16 that the consumer's checks adapt.
struct KxReserved {
  KxReserved() {
    queue_init(&q, 16);
    queue_reserved(&q, 16);
  }
  ~KxReserved() { queue_uninit(&q); }
  bool push(void* e) { return queue_push_without_alloc(&q, e) == 0; }
  bool pop(void** e) {
    queue_pop(&q, e);
    if (!*e) return false;
    queue_check_full(&q);
    return true;
  }
  kx_queue q;
};

template <size_t Cap>
struct MutexDeque {
  bool push(void* e) {
    std::lock_guard<std::mutex> g(lock);
    if (items.size() >= Cap) return false;
    items.push_back(e);
    return true;
  }
  bool pop(void** e) {
    std::lock_guard<std::mutex> g(lock);
    if (items.empty()) return false;
    *e = items.front();
    items.pop_front();
    return true;
  }
  std::mutex lock;
  std::deque<void*> items;
};

template <class Q>
void transfer(benchmark::State& state) {
  ev_os_init("log.conf");
  {
    Q q;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> consumed{0};
    std::thread consumer([&] {
      uint64_t got = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        void* e = nullptr;
        if (q.pop(&e)) {
          consumed.store(++got, std::memory_order_release);
        } else {
          cpu_relax();
        }
      }
    });
    uint64_t sent = 0;
    for (auto _ : state) {
      for (int i = 0; i < kBatch; ++i) {
        ++sent;
        while (!q.push(word(sent))) cpu_relax();
      }
      while (consumed.load(std::memory_order_acquire) != sent) cpu_relax();
    }
    stop = true;
    consumer.join();
    state.SetItemsProcessed(state.iterations() * kBatch);
  }
  ev_os_uninit();
}

constexpr size_t kUnbounded = ~size_t{0};
BENCHMARK(transfer<KxGrowing>)->Name("spsc_transfer/ours")->UseRealTime();
BENCHMARK(transfer<MutexDeque<kUnbounded>>)->Name("spsc_transfer/peer-mutex-deque")->UseRealTime();
BENCHMARK(transfer<KxReserved>)->Name("spsc_transfer_reserve16/ours")->UseRealTime();
BENCHMARK(transfer<MutexDeque<16>>)->Name("spsc_transfer_reserve16/peer-mutex-deque")->UseRealTime();

// Timers of 10 ms to 10 s armed while the clock runs on by 10 ms steps, as
// the frame does; each pass takes out what expired.
struct Wheel {
  Wheel() {
    kx_clock_use_manual(1000);
    init_timer();
    list_init(&expired);
  }
  ~Wheel() {
    list_clear(&expired);
    uninit_timer();
    kx_clock_use_system();
  }
  void arm(uint32_t ms, void* m) {
    int32_t slot;
    put_into_timer(ms, m, &slot);
  }
  size_t pass() {
    kx_clock_advance(10);
    refresh_timer();
    pop_all_expire_timer(&expired);
    size_t n = list_size(&expired);
    list_clear(&expired);
    return n;
  }
  tagLIST expired;
};

struct MultiMap {
  void arm(uint32_t ms, void* m) { due.emplace(now + ms, m); }
  size_t pass() {
    now += 10;
    auto end = due.upper_bound(now);
    size_t n = static_cast<size_t>(std::distance(due.begin(), end));
    due.erase(due.begin(), end);
    return n;
  }
  uint64_t now = 0;
  std::multimap<uint64_t, void*> due;
};

template <class W>
void timers(benchmark::State& state) {
  ev_os_init("log.conf");
  {
    W w;
    uint32_t x = 1;
    size_t fired = 0;
    for (auto _ : state) {
      for (int i = 0; i < 100; ++i) {
        x = x * 1103515245u + 12345u;
        w.arm(10 + (x >> 8) % 10000, word(i + 1));
      }
      fired += w.pass();
    }
    benchmark::DoNotOptimize(fired + 0);
    state.SetItemsProcessed(state.iterations() * 100);
  }
  ev_os_uninit();
}

// 5,000 cancels among 10,000 armed timers: ours takes each from where it
// sits; the peers are a multimap with an index, and the wheel searched slot
// by slot as a cancel used to.
int same_word(const void* a, const void* b) { return a == b ? 0 : 1; }

template <int kWay>
void cancels(benchmark::State& state) {
  ev_os_init("log.conf");
  constexpr int kArmed = 10000;
  std::vector<int32_t> slots(kArmed + 1);
  size_t erased = 0;
  for (auto _ : state) {
    Wheel w;
    std::multimap<uint64_t, void*> due;
    std::unordered_map<void*, std::multimap<uint64_t, void*>::iterator> index;
    uint32_t x = 7;
    for (int i = 1; i <= kArmed; ++i) {
      x = x * 1103515245u + 12345u;
      const uint32_t ms = 10 + (x >> 8) % 60000;
      if (kWay == 1) {
        index[word(i)] = due.emplace(ms, word(i));
      } else {
        put_into_timer(ms, word(i), &slots[size_t(i)]);
      }
    }
    const auto start = std::chrono::steady_clock::now();
    for (int i = 1; i <= kArmed; i += 2) {
      if (kWay == 0) {
        bool done = false;
        erase_message_from_timer(word(i), slots[size_t(i)], &done);
        erased += done;
      } else if (kWay == 1) {
        auto it = index.find(word(i));
        due.erase(it->second);
        index.erase(it);
        ++erased;
      } else {
        void* found = nullptr;
        erase_from_timer(word(i), same_word, KX_TIMER_SLOT_ANY, &found);
        erased += found != nullptr;
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  if (erased != size_t(state.iterations()) * kArmed / 2) state.SkipWithError("a cancel missed its timer");
  state.SetItemsProcessed(state.iterations() * kArmed / 2);
  ev_os_uninit();
}

BENCHMARK(cancels<0>)->Name("timer_cancel_5000_of_10000/ours")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(cancels<1>)->Name("timer_cancel_5000_of_10000/peer-indexed-multimap")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(cancels<2>)->Name("timer_cancel_5000_of_10000/peer-wheel-scan")->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK(timers<Wheel>)->Name("timer_arm_expire/ours");
BENCHMARK(timers<MultiMap>)->Name("timer_arm_expire/peer-std-multimap");

}  // namespace
