// The toolkit's event pump against GLib's main loop doing the same work:
// events posted from one and from four threads and handled on the UI thread
// (g_main_context_invoke for GLib), and cross-thread send_event round trips
// (an invoke and a GCond wait for GLib). Also the CPU time an idle launched
// application takes over 5 s, as a percentage of one core.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/run_loop.h"
#include "runtime/common/mempool.h"
#include "toolkit/eui/eui.h"
#include "toolkit/eui/eui_thread.h"
#include "toolkit/event/event.h"
#include "toolkit/ios_interface/vellmar_delegate.h"
#include "toolkit/ios_interface/widget_view.h"
#include "toolkit/widget/eui_mtree.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"

namespace {

// Divides evenly by the thread counts registered below, 1 and 4. The item rate relies on that,
// since it is computed from kEvents while the producers post kEvents / threads each.
constexpr int kEvents = 20000;
constexpr int kRounds = 2000;
constexpr int kEventId = 2000;

// Written by the toolkit handler and by both GLib callbacks, and read by the post loops to know
// when a batch is finished. Relaxed order is enough because it carries only a count; no other data
// is read on the strength of it.
std::atomic<int> g_handled{0};

int count(WIDGET*, int, void*, int*) {
  g_handled.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

class BenchDelegate : public VellmarDelegate {
 public:
  // Reports success as 0. The instance is kept because unInitApplication has to hand the same one
  // back.
  int preparationInit() override {
    instance_ = init_eui(this, 1);
    return instance_ ? 0 : 1;
  }
  int unInitApplication() override {
    uninit_eui(instance_);
    return 0;
  }

 private:
  EUI_INSTANCE* instance_ = nullptr;
};

// One launched application for the whole run, on the benchmark thread.
struct App {
  App() {
    ev_os_init("log.conf");
    eui_thread_init();
    eui_mtree_alloctor_init();
    init_top_level_win_queue();
    // Registers the benchmark thread's loop as the main one. The sender thread in BM_SendOurs
    // wakes this loop through main().
    plat::RunLoop::set_main(&plat::RunLoop::current());
    delegate = new BenchDelegate();
    delegate->applicationDidFinishLaunchingWithOptions();
    delegate->setNotifyTransportMode(1);
    KX_RECT r{0, 0, 320, 480};
    WINDOW* win = create_window(1, &r, 1, 0);
    KX_RECT c{0, 0, 50, 50};
    widget = create_widget(0, &win->widget, &c, 1, 0, WIDGET_TYPE_PLAIN);
    connect_event(widget, kEventId, nullptr, count, 0);
    // Works off what launching and creating the window queued, so that it is not charged to the
    // first measurement.
    settle();
  }
  // Repeats until run_once reports nothing handled, so it does not return while handlers keep
  // queueing more work.
  void settle() {
    while (plat::RunLoop::current().run_once(0) > 0) {
    }
  }
  BenchDelegate* delegate;
  WIDGET* widget;
};

// Built on the first call, which each benchmark makes ahead of its timed loop. The constructor
// ties the application to the calling thread's run loop, so later callers must be on that same
// thread.
App& app() {
  static App a;
  return a;
}

// Has no way out except reaching the target, so the target must be no higher than the number of
// events really posted.
void pump_until(int target) {
  plat::RunLoop& loop = plat::RunLoop::current();
  while (g_handled.load(std::memory_order_relaxed) < target) loop.run_once(100);
}

void BM_PostOurs(benchmark::State& state) {
  App& a = app();
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // Reset before any producer starts; a later reset could drop events already counted and leave
    // pump_until waiting for ever.
    g_handled = 0;
    std::vector<std::thread> producers;
    for (int t = 0; t < threads; ++t)
      producers.emplace_back([&a, threads] {
        for (int i = 0; i < kEvents / threads; ++i) post_event(create_event(a.widget, kEventId, nullptr, nullptr));
      });
    // Pumping runs while the producers are still posting, so the time covers both sides. The
    // division is repeated here because it drops a remainder: four threads post 5000 each, and
    // 5000 * 4 is the target of 20000.
    pump_until(kEvents / threads * threads);
    for (auto& p : producers) p.join();
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}

gboolean glib_count(gpointer) {
  g_handled.fetch_add(1, std::memory_order_relaxed);
  // Removes the source after one call; otherwise a single post would be counted again on later
  // iterations.
  return G_SOURCE_REMOVE;
}

void BM_PostGlib(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  GMainContext* ctx = g_main_context_new();
  // The context belongs to this thread from here on, so an invoke from a producer queues a source
  // for the loop below instead of calling glib_count in place.
  g_main_context_push_thread_default(ctx);
  for (auto _ : state) {
    g_handled = 0;
    std::vector<std::thread> producers;
    for (int t = 0; t < threads; ++t)
      producers.emplace_back([ctx, threads] {
        for (int i = 0; i < kEvents / threads; ++i) g_main_context_invoke(ctx, glib_count, nullptr);
      });
    while (g_handled.load(std::memory_order_relaxed) < kEvents / threads * threads) g_main_context_iteration(ctx, TRUE);
    for (auto& p : producers) p.join();
  }
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
  state.SetItemsProcessed(state.iterations() * kEvents);
}

void BM_SendOurs(benchmark::State& state) {
  App& a = app();
  for (auto _ : state) {
    g_handled = 0;
    std::atomic<bool> done{false};
    std::thread sender([&] {
      for (int i = 0; i < kRounds; ++i) send_event(create_event(a.widget, kEventId, nullptr, nullptr));
      // Set before the wake, so that the loop thread finds it true when run_once returns and does
      // not go back to waiting.
      done = true;
      plat::RunLoop::main()->wake();
    });
    plat::RunLoop& loop = plat::RunLoop::current();
    while (!done.load()) loop.run_once(100);
    sender.join();
  }
  state.SetItemsProcessed(state.iterations() * kRounds);
}

// Handshake for one request at a time, reused for all rounds of a sender. The mutex guards
// answered, and the condition tells the sender that it has changed.
struct GlibRound {
  GMutex mu;
  GCond cond;
  bool answered = false;
};

gboolean glib_answer(gpointer data) {
  auto* r = static_cast<GlibRound*>(data);
  g_handled.fetch_add(1, std::memory_order_relaxed);
  g_mutex_lock(&r->mu);
  r->answered = true;
  // Signalled with the mutex still held, so the sender cannot leave its wait and clear the
  // condition while it is in use here.
  g_cond_signal(&r->cond);
  g_mutex_unlock(&r->mu);
  return G_SOURCE_REMOVE;
}

void BM_SendGlib(benchmark::State& state) {
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::thread sender([&] {
      GlibRound r;
      g_mutex_init(&r.mu);
      g_cond_init(&r.cond);
      for (int i = 0; i < kRounds; ++i) {
        // Needs no lock: the previous callback has finished with the flag and the next one is not
        // queued yet.
        r.answered = false;
        g_main_context_invoke(ctx, glib_answer, &r);
        // The callback may run before the sender gets this far. Testing the flag under the lock
        // covers a signal sent before the wait as well as a spurious wakeup.
        g_mutex_lock(&r.mu);
        while (!r.answered) g_cond_wait(&r.cond, &r.mu);
        g_mutex_unlock(&r.mu);
      }
      g_mutex_clear(&r.mu);
      g_cond_clear(&r.cond);
      done = true;
      // No source is left after the last round, so a blocking iteration would sleep on without
      // this. A wakeup that comes early still makes the next iteration return.
      g_main_context_wakeup(ctx);
    });
    while (!done.load()) g_main_context_iteration(ctx, TRUE);
    sender.join();
  }
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
  state.SetItemsProcessed(state.iterations() * kRounds);
}

// Counts the CPU time of all threads in the process, so work on helper threads shows up in the
// idle figure too.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The launched application left alone: its loop should sleep.
void BM_IdleCpu(benchmark::State& state) {
  app();
  plat::RunLoop& loop = plat::RunLoop::current();
  double percent = 0;
  for (auto _ : state) {
    const double start = cpu_seconds();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) loop.run_once(100);
    // For example, 0.05 CPU seconds used in the window gives 0.05 / 5.0 * 100 = 1 percent.
    percent = (cpu_seconds() - start) / 5.0 * 100.0;
  }
  state.counters["cpu_percent_of_a_core"] = percent;
}

}  // namespace

// Wall time is the measure because the work is spread over several threads, and the benchmark
// thread's own CPU time would leave out the producers and the waiting.
BENCHMARK(BM_PostOurs)->Name("post/ours")->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostGlib)->Name("post/peer-glib")->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SendOurs)->Name("send_round_trip/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SendGlib)->Name("send_round_trip/peer-glib")->UseRealTime()->Unit(benchmark::kMillisecond);
// Fixed at one iteration, as each already takes five seconds.
BENCHMARK(BM_IdleCpu)->Name("idle_cpu_5s/ours")->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
