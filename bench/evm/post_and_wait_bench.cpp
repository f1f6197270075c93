// A call handed to the task manager's thread and waited for, from 1 and 8
// threads, against the plain form of the same hand-over: a mutex and condition
// variable ping-pong with a worker thread.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "evm/em_asyn_frame/em_asyn_frame.h"
#include "runtime/common/mempool.h"

namespace {

// The manager thread, started once for the whole run.
struct Manager {
  Manager() {
    ev_os_init("log.conf");
    em_start_asyn_frame(nullptr, nullptr, nullptr, nullptr);
  }
  ~Manager() {
    em_stop_asyn_frame();
    ev_os_uninit();
  }
};

Manager& manager() {
  static Manager m;
  return m;
}

void BM_PostAndWait(benchmark::State& state) {
  manager();
  int value = 0;
  for (auto _ : state) {
    int rc = em_call([&] { return ++value; });
    benchmark::DoNotOptimize(rc);
  }
}

// One worker serving one call at a time, as the manager does.
struct PingPong {
  std::mutex call_lock;  // callers one after another
  std::mutex lock;
  std::condition_variable cond;
  bool request = false;
  bool done = false;
  bool stop = false;
  int value = 0;
  std::thread worker;

  PingPong() {
    worker = std::thread([this] {
      std::unique_lock<std::mutex> hold(lock);
      for (;;) {
        cond.wait(hold, [this] { return request || stop; });
        if (stop) return;
        ++value;
        request = false;
        done = true;
        cond.notify_all();
      }
    });
  }
  ~PingPong() {
    {
      std::lock_guard<std::mutex> hold(lock);
      stop = true;
    }
    cond.notify_all();
    worker.join();
  }
  int call() {
    std::lock_guard<std::mutex> serial(call_lock);
    std::unique_lock<std::mutex> hold(lock);
    request = true;
    done = false;
    cond.notify_all();
    cond.wait(hold, [this] { return done; });
    return value;
  }
};

PingPong& ping_pong() {
  static PingPong p;
  return p;
}

void BM_PingPong(benchmark::State& state) {
  PingPong& p = ping_pong();
  for (auto _ : state) benchmark::DoNotOptimize(p.call());
}

}  // namespace

BENCHMARK(BM_PostAndWait)->Name("post_and_wait/ours")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_PingPong)->Name("post_and_wait/peer-mutex_condvar")->Threads(1)->Threads(8)->UseRealTime();
