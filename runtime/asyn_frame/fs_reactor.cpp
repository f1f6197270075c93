#include "runtime/asyn_frame/fs_reactor.h"

#include <array>
#include <atomic>
#include <mutex>

#include "runtime/asyn_frame/device.h"
#include "runtime/asyn_frame/reactor.h"
#include "runtime/asyn_frame/selector.h"
#include "runtime/asyn_frame/worker.h"
#include "runtime/common/errcode.h"
#include "runtime/common/thread_state.h"
#include "runtime/interface/task.h"

namespace {

constexpr int kOrdinaryWorkers = 3;
constexpr int kPresizer = 3;
constexpr int kWorkers = 4;
constexpr uint32_t kWorkerStack = 32768;

struct FsReactor {
  kx_device_reactor ordinary;
  kx_device_reactor presizing;
  bool ordinary_up = false;
  bool presizing_up = false;
  // Serialises the ordinary workers' pops and completion pushes, making the
  // three one consumer and one producer of their queues.
  std::mutex workers_lock;
  // One container per worker, all watching their reactor's registration
  // notice: a selector belongs to the one thread that waits on it.
  std::array<kx_selector*, kWorkers> containers{};
  std::array<kx_thread_state, kWorkers> states{};
  std::array<kx_task_id, kWorkers> threads{};
  std::array<bool, kWorkers> started{};
  std::atomic<int32_t> exit_code{0};
};

FsReactor g_fs;

kx_device_reactor& reactor_of(int worker) { return worker == kPresizer ? g_fs.presizing : g_fs.ordinary; }

// Runs an operation to its end; a pre-sizing open grows its file one step
// per run and stops early when cancelled or when the worker is stopping.
int perform(int worker, kx_msg* m) {
  int done = 1;
  int result = handle_msg(m, &done);
  while (!done && msg_is_active(m) && g_fs.states[worker].load() == KX_THREAD_RUNNING) {
    done = 0;
    result = handle_msg(m, &done);
  }
  return result;
}

template <class Step>
int under_workers_lock(int worker, Step step) {
  if (worker == kPresizer) return step();
  std::lock_guard<std::mutex> hold(g_fs.workers_lock);
  return step();
}

void* fs_handler(void* argument) {
  const auto worker = static_cast<int>(reinterpret_cast<intptr_t>(argument));
  kx_thread_state& state = g_fs.states[worker];
  kx_device_reactor& reactor = reactor_of(worker);
  kx_ignore_signal();
  state.store(KX_THREAD_RUNNING);
  int rc = 0;
  while (!rc) {
    wait_for_registration(&reactor, g_fs.containers[worker], -1);
    // Whatever is queued is performed, also once a stop is asked for, so no
    // write queued at shut-down is lost.
    for (;;) {
      kx_msg* m = nullptr;
      rc = under_workers_lock(worker, [&] { return pop_fs_msg(worker, &m); });
      if (rc || !m) break;
      const int result = perform(worker, m);
      rc = under_workers_lock(worker, [&] { return notice_complete_event(&reactor, result, m); });
      if (rc) break;
    }
    if (!rc && state.load() != KX_THREAD_RUNNING) break;
  }
  // A stop's wake-up reaches one sleeping worker: it passes it on.
  if (worker != kPresizer) notice_impl(reactor._register_queue._notice._write_end);
  end_reactor_thread(&state, &g_fs.exit_code, rc);
  return nullptr;
}

int start_worker(int worker) {
  if (int rc = create_waitable_container(&g_fs.containers[worker])) return rc;
  // The ordinary workers share one notice: a registration wakes one of
  // them, not all three.
  const int notice = reactor_register_notice(&reactor_of(worker));
  const int events = worker == kPresizer ? KX_SELECT_READ : KX_SELECT_READ | KX_SELECT_EXCLUSIVE;
  if (int rc = add_a_channel(g_fs.containers[worker], notice, events, reinterpret_cast<void*>(intptr_t{notice}))) {
    return rc;
  }
  return start_reactor_thread(fs_handler, kWorkerStack, reinterpret_cast<void*>(intptr_t{worker}),
                              &g_fs.states[worker], &g_fs.threads[worker], &g_fs.started[worker]);
}

void stop_worker(int worker) {
  if (g_fs.started[worker]) {
    stop_reactor_thread(&g_fs.states[worker], g_fs.threads[worker], &reactor_of(worker));
    g_fs.started[worker] = false;
  }
  destory_waitable_container(g_fs.containers[worker]);
  g_fs.containers[worker] = nullptr;
}

}  // namespace

int init_fs_reactor(int* notice, int* pending_notice) {
  if (!notice || !pending_notice) return kx::INVALID_ARGUMENT;
  g_fs.exit_code.store(0);
  int rc = device_reactor_init(&g_fs.ordinary);
  g_fs.ordinary_up = rc == 0;
  if (!rc) *notice = reactor_complete_notice(&g_fs.ordinary);
  for (int w = 0; !rc && w < kOrdinaryWorkers; ++w) rc = start_worker(w);
  if (!rc) {
    rc = device_reactor_init(&g_fs.presizing);
    g_fs.presizing_up = rc == 0;
  }
  if (!rc) *pending_notice = reactor_complete_notice(&g_fs.presizing);
  if (!rc) rc = start_worker(kPresizer);
  if (rc) uninit_fs_reactor();
  return rc;
}

int uninit_fs_reactor() {
  for (int w = 0; w < kOrdinaryWorkers; ++w) request_stop(&g_fs.states[w]);
  for (int w = 0; w < kOrdinaryWorkers; ++w) stop_worker(w);
  if (g_fs.ordinary_up) device_reactor_uninit(&g_fs.ordinary);
  g_fs.ordinary_up = false;
  request_stop(&g_fs.states[kPresizer]);
  stop_worker(kPresizer);
  if (g_fs.presizing_up) device_reactor_uninit(&g_fs.presizing);
  g_fs.presizing_up = false;
  return 0;
}

int register_fs_event(kx_msg* msg) {
  if (!is_a_pending_op(msg)) return register_event(&g_fs.ordinary, msg, nullptr);
  kx_queue_node* slot = nullptr;
  if (int rc = register_event(&g_fs.presizing, msg, &slot)) return rc;
  msg->_reactor_link = slot;
  return 0;
}

int unregister_fs(kx_msg* msg, uint8_t reason) {
  if (is_a_pending_op(msg)) {
    return unregister_event_immediately(&g_fs.presizing, msg, reason, static_cast<kx_queue_node*>(msg->_reactor_link));
  }
  if (int rc = check_unregister(msg)) return rc;
  set_msg_state(msg, reason);
  return 0;
}

int get_complete_fs_msg(kx_msg** msg) {
  if (int rc = pop_complete_event(&g_fs.presizing, msg)) return rc;
  if (*msg) return 0;
  return pop_complete_event(&g_fs.ordinary, msg);
}

int pop_fs_msg(int worker, kx_msg** msg) {
  if (worker == kPresizer) return pop_register_event_with_lock(&g_fs.presizing, msg);
  return pop_register_event(&g_fs.ordinary, msg);
}

bool fs_reactor_has_completion() { return has_completion(&g_fs.presizing) || has_completion(&g_fs.ordinary); }
