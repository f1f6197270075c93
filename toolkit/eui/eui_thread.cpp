/*
 * Lets threads sleep until flags are raised, wraps recursive pthread mutexes and keeps one slab
 * pool for the process. A waiting thread puts a Condition on its own stack, files it in the
 * registry under each object not yet signalled, and sleeps. Notifying or destroying an object
 * strikes it from the pending lists of its waiters and wakes those whose wait is thereby over. The
 * signalled flags, pending lists and registry share one lock, which the sleeping thread gives up
 * while it waits.
 */
#include "toolkit/eui/eui_thread.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "runtime/common/clock.h"
#include "runtime/common/list.h"
#include "runtime/common/mempool.h"
#include "toolkit/graphic/zeroed.h"

struct EUI_MUTEX {
  pthread_mutex_t mutex;
};

namespace {

// A waiter's private record.
struct Condition {
  std::condition_variable cv;
  bool wait_all;
  bool woken = false;
  std::vector<SYNC_OBJECT*> pending;  // objects it still waits for
};

// One lock guards the registry and every object's signalled flag. Objects
// with waiters map to them, newest first; each waiter keeps its pending list.
struct Registry {
  std::mutex lock;
  std::map<SYNC_OBJECT*, std::deque<Condition*>> waiters;
};

Registry& registry() {
  static Registry r;
  return r;
}

// The caller holds the registry lock. The Condition lives on the waiter's stack, and the waiter
// cannot return and end its life before that lock is released.
void wake(Condition* c) {
  c->woken = true;
  c->cv.notify_one();
}

// Takes the waiter out of every list it is still filed in; the caller holds the lock. After a
// timeout, or when one of several objects ended the wait, the entries left behind would point into
// a finished stack frame.
void forget(Condition* c) {
  Registry& r = registry();
  for (SYNC_OBJECT* o : c->pending) {
    auto it = r.waiters.find(o);
    if (it == r.waiters.end()) continue;
    std::erase(it->second, c);
    if (it->second.empty()) r.waiters.erase(it);
  }
  c->pending.clear();
}

}  // namespace

int eui_thread_init() {
  std::lock_guard<std::mutex> g(registry().lock);
  registry().waiters.clear();
  return 0;
}

int eui_thread_uninit() { return eui_thread_init(); }

pthread_t eui_get_thread_id() { return pthread_self(); }

EUI_MUTEX* eui_create_mutex_object() {
  EUI_MUTEX* m = graphic_alloc_zeroed<EUI_MUTEX>();
  if (!m) return nullptr;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  const int rc = pthread_mutex_init(&m->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) {
    kx_free(m);
    return nullptr;
  }
  return m;
}

void eui_destroy_mutex_object(EUI_MUTEX* mutex) {
  if (!mutex) return;
  pthread_mutex_destroy(&mutex->mutex);
  kx_free(mutex);
}

int eui_thread_lock(EUI_MUTEX* mutex) { return mutex ? pthread_mutex_lock(&mutex->mutex) : EINVAL; }
int eui_thread_unlock(EUI_MUTEX* mutex) { return mutex ? pthread_mutex_unlock(&mutex->mutex) : EINVAL; }

SYNC_OBJECT* eui_create_sync_object(int reset_after_wake) {
  SYNC_OBJECT* o = graphic_alloc_zeroed<SYNC_OBJECT>();
  if (o) o->reset_after_wake = reset_after_wake;
  return o;
}

void eui_destroy_sync_object(SYNC_OBJECT* object) {
  if (!object) return;
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.waiters.find(object);
    if (it != r.waiters.end()) {
      for (Condition* c : it->second) {
        std::erase(c->pending, object);
        // Nothing left to wait for: a waiter without a time limit would
        // otherwise sleep for ever.
        if (c->pending.empty()) wake(c);
      }
      r.waiters.erase(it);
    }
  }
  kx_free(object);
}

int eui_notify_sync_object(SYNC_OBJECT* object) {
  if (!object) return 0;
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  object->signalled = 1;
  auto it = r.waiters.find(object);
  if (it == r.waiters.end()) return 0;
  // One notification reaches all current waiters, not just the first. With wait_all and objects
  // {A, B}, notifying A leaves pending {B} and A's flag at 1; notifying B then empties the list
  // and wakes the thread.
  for (Condition* c : it->second) {
    std::erase(c->pending, object);
    if (!c->wait_all || c->pending.empty()) {
      wake(c);
      if (object->reset_after_wake) object->signalled = 0;
    }
  }
  r.waiters.erase(it);
  return 0;
}

int eui_unnotify_sync_object(SYNC_OBJECT* object) {
  if (!object) return 0;
  std::lock_guard<std::mutex> g(registry().lock);
  object->signalled = 0;
  return 0;
}

int eui_wait_sync_objects(SYNC_OBJECT* const* objects, int count, int wait_all, int timeout_ms) {
  if (!objects || count <= 0) return 0;
  Registry& r = registry();
  std::unique_lock<std::mutex> g(r.lock);
  int signalled = 0;
  for (int i = 0; i < count; ++i) signalled += objects[i] && objects[i]->signalled ? 1 : 0;
  if ((!wait_all && signalled > 0) || (wait_all && signalled == count)) return 0;

  Condition c;
  c.wait_all = wait_all != 0;
  for (int i = 0; i < count; ++i) {
    SYNC_OBJECT* o = objects[i];
    // A repeated object is filed once: waiting for all of {A, A} gives pending {A}, which one
    // notification empties. Objects already signalled are left out, so clearing their flag later
    // does not prolong this wait.
    if (!o || o->signalled || std::count(c.pending.begin(), c.pending.end(), o)) continue;
    c.pending.push_back(o);
    r.waiters[o].push_front(&c);
  }
  int result = 0;
  if (timeout_ms <= 0) {
    // The predicate filters out spurious wakeups, and a wake can't be missed because the lock is
    // held from the flag check until the wait releases it.
    c.cv.wait(g, [&] { return c.woken; });
  } else {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The deadline is fixed once, so spurious wakeups do not extend it, and woken is tested a last
    // time when it passes: a wake arriving just then still gives 0.
    if (!c.cv.wait_until(g, deadline, [&] { return c.woken; })) result = ETIMEDOUT;
  }
  forget(&c);
  return result;
}

// A wait_all waiter stops counting here once this object has been notified, even if it still
// sleeps on others.
int eui_sync_object_waiters(SYNC_OBJECT* object) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  auto it = r.waiters.find(object);
  return it == r.waiters.end() ? 0 : int(it->second.size());
}

// ---- timer pool ----

namespace {

constexpr uint32_t kTimerRecord = 24;
constexpr uint32_t kTimerBlock = 256;

struct TimerPool {
  kx_slab* slab = nullptr;
  uint8_t table[400] = {};
  uint32_t counters[2] = {};
  uint32_t start_ms = 0;
  tagLIST list{};
};

TimerPool g_timer_pool;

int pool_error(int rc) { return rc == 0x0FFFFFFF ? -1 : rc; }

}  // namespace

int eui_init_timer() {
  // The slab pointer doubles as the initialised mark, so a second call keeps the existing pool and
  // its start time.
  if (g_timer_pool.slab) return 0;
  if (int rc = mpool_create_slab(kTimerRecord, kTimerBlock, 0, &g_timer_pool.slab); rc != 0) {
    g_timer_pool.slab = nullptr;
    return pool_error(rc);
  }
  std::memset(g_timer_pool.table, 0, sizeof g_timer_pool.table);
  g_timer_pool.counters[0] = g_timer_pool.counters[1] = 0;
  kx_time_ms(&g_timer_pool.start_ms);
  list_init(&g_timer_pool.list);
  return 0;
}

int eui_uninit_timer() {
  if (!g_timer_pool.slab) return 0;
  const int rc = mpool_destory_slab(g_timer_pool.slab);
  g_timer_pool.slab = nullptr;
  return pool_error(rc);
}
