#include "runtime/asyn_frame/asyn_frame.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include "runtime/asyn_frame/dns_reactor.h"
#include "runtime/asyn_frame/fs_reactor.h"
#include "runtime/asyn_frame/notice.h"
#include "runtime/asyn_frame/reactor.h"
#include "runtime/asyn_frame/socket_reactor.h"
#include "runtime/asyn_frame/spin.h"
#include "runtime/asyn_frame/timer.h"
#include "runtime/common/clock.h"
#include "runtime/common/errcode.h"
#include "runtime/common/list.h"
#include "runtime/common/mempool.h"
#include "runtime/common/queue.h"
#include "runtime/common/thread_state.h"
#include "runtime/interface/task.h"

namespace {

constexpr uint32_t kFrameStack = 262144;
constexpr uint32_t kStartPollMs = 20;
constexpr int32_t kWaitMs = 10;
constexpr int kNotices = 5;
constexpr int32_t kCallSlots = 16;

// Per-pass limits, so one busy source cannot starve the others.
constexpr int kSocketPerPass = 100;
constexpr int kFilePerPass = 10;
constexpr int kDnsPerPass = 100;
constexpr int kImmediatePerPass = 10;
constexpr int kCallsPerPass = 10;

// A call posted from another thread; free slots are chained by index.
struct ThreadCall {
  kx_frame_fn function;
  void* argument;
  int32_t next;
};

// What the frame thread has built, in start-up order; a failure tears down
// whatever was reached, in reverse.
enum Built { kNothing, kPools, kQueues, kSocketReactor, kFileReactor, kDnsReactor, kTimer, kContainer };

// The frame control record and everything the frame thread owns.
struct Frame {
  std::mutex control;  // serialises start and stop
  kx_thread_state state{KX_THREAD_STARTING};
  std::atomic<int32_t> init_error{0};
  kx_frame_fn init = nullptr;
  void* init_argument = nullptr;
  kx_frame_fn uninit = nullptr;
  void* uninit_argument = nullptr;
  kx_task_id thread{};
  bool joinable = false;

  Built built = kNothing;
  kx_notice_queue msg_queue{};
  kx_queue call_queue{};
  kx_simple_event call_event{};
  tagLIST expired{};
  tagLIST immediate{};
  tagLIST cancelled_ids{};
  kx_selector* container = nullptr;
  std::array<int, kNotices> notices{};
  kx_msg* live = nullptr;  // every message the frame holds, for release at shut-down
  // Armed messages by id, so a cancel finds its timer without a search.
  std::unordered_map<uint32_t, kx_msg*> armed;
};

Frame g_frame;
std::atomic<uint32_t> g_last_msg_id{0};
thread_local bool t_on_frame = false;
bool g_in_uninit = false;  // frame thread only

// Cross-thread posting. The locks outlive every frame, so a poster that is
// being turned away never touches a destroyed object; `g_posters` counts the
// posters inside the call so shut-down can wait until none is left.
std::mutex g_slot_lock;
std::condition_variable g_slot_cond;
std::array<ThreadCall, kCallSlots> g_slots{};
int32_t g_free_slot = -1;  // guarded by g_slot_lock
std::mutex g_push_lock;
std::atomic<bool> g_accepting{false};
std::atomic<int32_t> g_posters{0};

// ---- messages ----

void live_add(kx_msg* m) {
  m->_live_prev = nullptr;
  m->_live_next = g_frame.live;
  if (g_frame.live) g_frame.live->_live_prev = m;
  g_frame.live = m;
}

void live_remove(kx_msg* m) {
  if (m->_live_prev) {
    m->_live_prev->_live_next = m->_live_next;
  } else {
    g_frame.live = m->_live_next;
  }
  if (m->_live_next) m->_live_next->_live_prev = m->_live_prev;
}

// The message is no longer in the wheel.
void disarmed(kx_msg* m) {
  if (m->_timer_slot != KX_MSG_NOT_ARMED) {
    const auto it = g_frame.armed.find(m->_msg_id);
    if (it != g_frame.armed.end() && it->second == m) g_frame.armed.erase(it);
  }
  m->_timer_slot = KX_MSG_NOT_ARMED;
}

bool is_control(const kx_msg* m) {
  return m->_callback == KX_MSG_CANCEL_BY_ID || m->_callback == KX_MSG_CANCEL_BY_DEVICE;
}

void* id_word(uint32_t id) { return reinterpret_cast<void*>(uintptr_t{id}); }

t_list_node* find_in(tagLIST* list, const void* element) {
  for (t_list_node* n = list_begin(list); n != list_end(list); n = n->_nxt_node) {
    if (n->_data == element) return n;
  }
  return nullptr;
}

// Removes an id from the cancelled-ids list; true when it was there.
bool take_cancelled_id(uint32_t id) {
  t_list_node* n = find_in(&g_frame.cancelled_ids, id_word(id));
  if (!n) return false;
  list_erase(&g_frame.cancelled_ids, n);
  return true;
}

int release_msg(kx_msg* m) {
  if (!is_control(m)) {
    // An id the cancel is still waiting for dies with its message.
    if (list_size(&g_frame.cancelled_ids) > 0) take_cancelled_id(m->_msg_id);
    disarmed(m);
    dealloc_parameter(&m->_info);
  }
  live_remove(m);
  return msg_dealloc(m);
}

int delete_msg(kx_msg* m) {
  if (m->_ref_count != 0 || m->_repeat != 0) return 0;
  return release_msg(m);
}

uint32_t next_msg_id() {
  uint32_t id = g_last_msg_id.load(std::memory_order_relaxed) + 1;
  if (id == 0) id = 1;
  g_last_msg_id.store(id, std::memory_order_relaxed);
  return id;
}

uint32_t elapsed_since(uint32_t start) {
  auto d = static_cast<int32_t>(get_current_timestamp() - start);
  return d > 0 ? static_cast<uint32_t>(d) : 0;
}

// ---- reactors by device ----

enum class Owner { None, File, Socket, Dns };

Owner owner_of(const kx_msg* m) {
  if (op_kind(m->_info._operation_type) == 0) return Owner::None;  // a timer, whatever its device
  switch (m->_info._device_type) {
    case KX_DEVICE_FILE:
      return Owner::File;
    case KX_DEVICE_TCP:
    case KX_DEVICE_UDP:
      return Owner::Socket;
    default:
      return m->_info._operation_type == KX_OP_DNS ? Owner::Dns : Owner::None;
  }
}

int put_into_reactor(kx_msg* m) {
  switch (owner_of(m)) {
    case Owner::File:
      return register_fs_event(m);
    case Owner::Socket:
      return register_socket_event(m);
    case Owner::Dns:
      return register_dns_event(m);
    case Owner::None:
      break;
  }
  return 0;
}

int cancel_from_reactor(kx_msg* m, uint8_t reason) {
  switch (owner_of(m)) {
    case Owner::File:
      return unregister_fs(m, reason);
    case Owner::Socket:
      return unregister_socket(m, reason);
    case Owner::Dns:
      return unregister_dns(m, reason);
    case Owner::None:
      break;
  }
  return 0;
}

// ---- the loop ----

int handle_all_newmsgs();
int handle_new_msg(kx_msg* m);

// Calls back and then re-arms the message while repeats remain, or releases
// it; then takes in what the callback posted.
int callback_msg(kx_msg* m, int32_t code, uint32_t elapsed) {
  if (code == KX_MSG_TIMEOUT) {
    if (int critical = get_critical_error()) code = critical;
  }
  m->_callback(&m->_info, code, m->_repeat, elapsed, m->_msg_id);
  int rc = m->_repeat != 0 ? handle_new_msg(m) : delete_msg(m);
  if (rc) return rc;
  return handle_all_newmsgs();
}

int cancel_by_id(uint32_t id) {
  kx_msg* found = nullptr;
  if (const auto it = g_frame.armed.find(id); it != g_frame.armed.end()) {
    // Not erased: the wheel has expired it, and it waits among the expired.
    bool erased = false;
    if (int rc = erase_message_from_timer(it->second, it->second->_timer_slot, &erased)) return rc;
    if (erased) found = it->second;
  }
  if (kx_msg* m = found) {
    disarmed(m);
    if (msg_is_active(m)) return cancel_from_reactor(m, KX_MSG_STATE_CANCELLED);
    if (m->_ref_count != 0) return 0;
    m->_repeat = 0;
    set_msg_state(m, KX_MSG_STATE_CANCELLED);
    return list_push(&g_frame.immediate, m);
  }
  for (t_list_node* n = list_begin(&g_frame.expired); n != list_end(&g_frame.expired); n = n->_nxt_node) {
    auto* m = static_cast<kx_msg*>(n->_data);
    if (m->_msg_id != id) continue;
    m->_repeat = 1;
    m->_state.fetch_or(KX_MSG_CANCEL_DUE, std::memory_order_acq_rel);
    return 0;
  }
  for (t_list_node* n = list_begin(&g_frame.immediate); n != list_end(&g_frame.immediate); n = n->_nxt_node) {
    auto* m = static_cast<kx_msg*>(n->_data);
    if (m->_msg_id != id) continue;
    set_msg_state(m, KX_MSG_STATE_CANCELLED);
    return 0;
  }
  // A message on its way back from a reactor is told by its id at its
  // completion; an id that names no message is dropped, so cancels of
  // finished messages do not pile up.
  for (kx_msg* m = g_frame.live; m; m = m->_live_next) {
    if (!is_control(m) && m->_msg_id == id) return list_push(&g_frame.cancelled_ids, id_word(id));
  }
  return 0;
}

int handle_new_msg(kx_msg* m) {
  if (is_control(m)) {
    int rc = m->_callback == KX_MSG_CANCEL_BY_ID ? cancel_by_id(m->_msg_id)
                                                 : cancel_socket(static_cast<int>(m->_info._device_id));
    if (int r = release_msg(m); r && !rc) rc = r;
    return rc;
  }
  if (m->_repeat == 0 || m->_repeat < -1) return release_msg(m);
  set_msg_state(m, KX_MSG_IDLE);
  m->_ref_count = 0;
  m->_result = 0;
  if (m->_timeout == 0) {
    // Called back at once with -1; the operation is never performed.
    m->_repeat = 0;
    set_msg_state(m, KX_MSG_STATE_TIMED_OUT);
    return list_push(&g_frame.immediate, m);
  }
  m->_start_time = get_current_timestamp();
  int32_t slot = 0;
  if (int rc = put_into_timer(m->_timeout, m, &slot)) return rc;
  m->_timer_slot = static_cast<int16_t>(slot);
  g_frame.armed[m->_msg_id] = m;
  return put_into_reactor(m);
}

int handle_all_newmsgs() {
  if (int rc = refresh_timer()) return rc;
  for (;;) {
    void* element = nullptr;
    if (int rc = queue_pop(&g_frame.msg_queue._queue, &element)) return rc;
    if (!element) return 0;
    if (int rc = handle_new_msg(static_cast<kx_msg*>(element))) return rc;
  }
}

int handle_timeout_msg(bool* handled) {
  if (int rc = refresh_timer()) return rc;
  if (int rc = pop_all_expire_timer(&g_frame.expired)) return rc;
  for (;;) {
    void* element = nullptr;
    if (int rc = list_pop(&g_frame.expired, &element)) return rc;
    auto* m = static_cast<kx_msg*>(element);
    if (!m) return 0;
    *handled = true;
    disarmed(m);
    if (msg_is_active(m)) {
      // The reactor hands it back; its completion reports the time-out.
      if (int rc = cancel_from_reactor(m, KX_MSG_STATE_TIMED_OUT)) return rc;
      continue;
    }
    if (m->_ref_count != 0) continue;
    if (m->_repeat > 0) --m->_repeat;
    const bool cancelled = m->_state.load(std::memory_order_relaxed) & KX_MSG_CANCEL_DUE;
    if (int rc = callback_msg(m, cancelled ? KX_MSG_CANCELLED : KX_MSG_TIMEOUT, m->_timeout)) return rc;
  }
}

int handle_reactor_msg(kx_msg* m) {
  if (m->_ref_count != 0) return 0;  // another completion for it is on its way
  if (int rc = take_msg_out_of_timer(m)) return rc;
  int32_t code = 0;
  switch (msg_state(m)) {
    case KX_MSG_STATE_CANCELLED:
      m->_repeat = 0;
      code = KX_MSG_CANCELLED;
      break;
    case KX_MSG_REGISTERED:
    case KX_MSG_IN_PROGRESS:
      if (m->_repeat != -1) --m->_repeat;
      code = m->_result;
      break;
    case KX_MSG_STATE_TIMED_OUT:
      if (take_cancelled_id(m->_msg_id)) {
        // A cancel that came while the time-out was on its way ends the
        // operation, repeating or not.
        m->_repeat = 0;
        code = KX_MSG_CANCELLED;
      } else {
        if (m->_repeat != -1) --m->_repeat;
        code = KX_MSG_TIMEOUT;
      }
      break;
    default:
      m->_repeat = 0;
      code = 0;
      break;
  }
  set_msg_state(m, KX_MSG_IDLE);
  return callback_msg(m, code, elapsed_since(m->_start_time));
}

int handle_immediate_msg(bool* handled) {
  for (int i = 0; i < kImmediatePerPass; ++i) {
    void* element = nullptr;
    if (int rc = list_pop(&g_frame.immediate, &element)) return rc;
    auto* m = static_cast<kx_msg*>(element);
    if (!m) return 0;
    *handled = true;
    int rc = 0;
    switch (msg_state(m)) {
      case KX_MSG_STATE_TIMED_OUT:
        rc = callback_msg(m, KX_MSG_TIMEOUT, 0);
        break;
      case KX_MSG_STATE_CANCELLED:
        rc = callback_msg(m, KX_MSG_CANCELLED, elapsed_since(m->_start_time));
        break;
      default:
        rc = KX_FRAME_NOT_SOCKET;
        break;
    }
    if (rc) return rc;
  }
  return 0;
}

// ---- cross-thread calls ----

int msg_thread_alloc(ThreadCall** slot) {
  std::unique_lock<std::mutex> hold(g_slot_lock);
  g_slot_cond.wait(hold, [] { return g_free_slot >= 0 || !g_accepting.load(); });
  if (!g_accepting.load()) return -1;
  *slot = &g_slots[g_free_slot];
  g_free_slot = (*slot)->next;
  return 0;
}

void msg_thread_dealloc(ThreadCall* slot) {
  {
    std::lock_guard<std::mutex> hold(g_slot_lock);
    slot->next = g_free_slot;
    g_free_slot = static_cast<int32_t>(slot - g_slots.data());
  }
  g_slot_cond.notify_one();
}

void reset_call_slots() {
  std::lock_guard<std::mutex> hold(g_slot_lock);
  for (int32_t i = 0; i < kCallSlots; ++i) g_slots[i] = ThreadCall{nullptr, nullptr, i + 1 < kCallSlots ? i + 1 : -1};
  g_free_slot = 0;
}

int refusal() {
  int critical = get_critical_error();
  return critical ? critical : kx::NOT_INITIALISED;
}

// Runs up to `limit` posted calls (all of them with a negative limit).
int handle_new_thread_msg(int limit, bool* handled) {
  for (int i = 0; limit < 0 || i < limit; ++i) {
    void* element = nullptr;
    if (int rc = queue_pop_without_dealloc(&g_frame.call_queue, &element)) return rc;
    auto* slot = static_cast<ThreadCall*>(element);
    if (!slot) return 0;
    *handled = true;
    signal_sevent_handle(&g_frame.call_event);
    slot->function(slot->argument);
    msg_thread_dealloc(slot);
    if (int rc = handle_all_newmsgs()) return rc;
  }
  return 0;
}

// A thread inside the cross-thread entry points; teardown waits for none.
struct Inside {
  Inside() { g_posters.fetch_add(1); }
  ~Inside() { g_posters.fetch_sub(1); }
  Inside(const Inside&) = delete;
  Inside& operator=(const Inside&) = delete;
};

// Another thread ends the frame's idle sleep, while the notice is still open.
void wake_frame() {
  Inside inside;
  if (!g_accepting.load()) return;
  notice_impl(g_frame.msg_queue._notice._write_end);  // a full pipe wakes as well
}

// Turns away new posters and waits until none is inside the call.
void stop_accepting() {
  g_accepting.store(false);
  {
    std::lock_guard<std::mutex> hold(g_slot_lock);
  }
  g_slot_cond.notify_all();
  signal_sevent_handle(&g_frame.call_event);
  while (g_posters.load() != 0) kx_sleep(1);
}

template <class Source>
int drain(int limit, bool* handled, Source next) {
  for (int i = 0; i < limit; ++i) {
    kx_msg* m = nullptr;
    if (int rc = next(&m)) return rc;
    if (!m) return 0;
    *handled = true;
    if (int rc = handle_reactor_msg(m)) return rc;
  }
  return 0;
}

int handle_all_event(bool* worked) {
  for (bool handled = true; handled;) {
    handled = false;
    if (int rc = drain(kSocketPerPass, &handled, get_complete_socket_msg)) return rc;
    if (int rc = drain(kFilePerPass, &handled, get_complete_fs_msg)) return rc;
    if (int rc = drain(kDnsPerPass, &handled, get_complete_dns_msg)) return rc;
    if (int rc = handle_immediate_msg(&handled)) return rc;
    if (int rc = handle_new_thread_msg(kCallsPerPass, &handled)) return rc;
    if (int rc = handle_timeout_msg(&handled)) return rc;
    *worked = *worked || handled;
  }
  return 0;
}

// ---- start-up and shut-down ----

void release_all_live() {
  while (g_frame.live) release_msg(g_frame.live);
}

void teardown() {
  Built b = g_frame.built;
  if (b >= kContainer) destory_waitable_container(g_frame.container);
  g_frame.container = nullptr;
  if (b >= kTimer) uninit_timer();
  g_frame.armed.clear();
  if (b >= kDnsReactor) uninit_dns_reactor();
  if (b >= kFileReactor) uninit_fs_reactor();
  if (b >= kSocketReactor) uninit_socket_reactor();
  if (b >= kQueues) {
    // The reactors are gone: nothing refers to a message any more.
    release_all_live();
    list_clear(&g_frame.expired);
    list_clear(&g_frame.immediate);
    list_clear(&g_frame.cancelled_ids);
    uninit_simple_event(&g_frame.call_event);
    queue_uninit(&g_frame.call_queue);
    notice_queue_uninit(&g_frame.msg_queue);
  }
  if (b >= kPools) msg_alloctor_uninit();
  g_frame.built = kNothing;
}

int msg_queue_init() {
  if (int rc = notice_queue_init(&g_frame.msg_queue, 16)) return rc;
  int rc = queue_init(&g_frame.call_queue, kCallSlots);
  if (!rc) rc = queue_reserved(&g_frame.call_queue, kCallSlots);
  if (!rc) rc = init_simple_event(&g_frame.call_event);
  if (rc) {
    queue_uninit(&g_frame.call_queue);
    notice_queue_uninit(&g_frame.msg_queue);
    return rc;
  }
  list_init(&g_frame.expired);
  list_init(&g_frame.immediate);
  list_init(&g_frame.cancelled_ids);
  g_frame.notices[0] = g_frame.msg_queue._notice._read_end;
  return 0;
}

int build_frame() {
  kx_ignore_signal();
  auto step = [](int rc, Built reached) {
    if (!rc) g_frame.built = reached;
    return rc;
  };
  int rc = step(msg_alloctor_init(), kPools);
  if (!rc) rc = step(msg_queue_init(), kQueues);
  if (!rc) rc = step(init_socket_reactor(&g_frame.notices[1]), kSocketReactor);
  if (!rc) rc = step(init_fs_reactor(&g_frame.notices[2], &g_frame.notices[3]), kFileReactor);
  if (!rc) rc = step(init_dns_reactor(&g_frame.notices[4]), kDnsReactor);
  if (!rc) rc = step(init_timer(), kTimer);
  if (!rc) rc = step(create_waitable_container(&g_frame.container), kContainer);
  for (int i = 0; !rc && i < kNotices; ++i) rc = add_notice_handle(g_frame.container, g_frame.notices[i]);
  reset_call_slots();
  if (!rc && g_frame.init) rc = g_frame.init(g_frame.init_argument);
  if (!rc) rc = refresh_timer();
  return rc;
}

// Something for the completion pass, come from another thread.
bool work_arrived() {
  return queue_consumer_count(&g_frame.call_queue) > 0 || socket_reactor_has_completion() ||
         fs_reactor_has_completion() || dns_reactor_has_completion();
}

// How long the idle frame may sleep: until its earliest timer falls due, for
// ever with none armed (completions, cross-thread calls and the stop write a
// notice). Under the manual clock, whose moves write no notice, it keeps
// looking every 10 ms.
int32_t idle_wait_ms() {
  if (kx_clock_is_manual()) return kWaitMs;
  if (list_size(&g_frame.immediate) > 0) return 0;
  const uint64_t due = next_timer_due();
  if (due == KX_TIMER_NEVER) return -1;
  const uint64_t now = kx_clock_ms();
  if (due <= now) return 0;
  return static_cast<int32_t>(std::min<uint64_t>(due - now, INT32_MAX));
}

// Sleeps until a notice is written or `timeout_ms` have passed (-1: no
// limit), unless work came while the frame announced its sleep; then
// consumes the wake-ups.
void wait_for_work(int32_t timeout_ms) {
  g_frame_sleeping.fetch_add(1);
  std::array<int, kNotices> ready;
  ready.fill(-1);
  if (!work_arrived()) wait_for_notice(g_frame.container, kNotices, ready.data(), timeout_ms);
  g_frame_sleeping.fetch_sub(1);
  for (int notice : ready) {
    if (notice >= 0) reset_notice(notice);
  }
}

int run_loop() {
  while (g_frame.state.load() == KX_THREAD_RUNNING) {
    if (int rc = handle_all_newmsgs()) return rc;
    bool worked = false;
    if (int rc = handle_timeout_msg(&worked)) return rc;
    if (int rc = handle_all_event(&worked)) return rc;
    if (worked && spin_for(work_arrived)) continue;
    wait_for_work(idle_wait_ms());
  }
  return 0;
}

void fail(int rc) {
  rc = kx::pass_up(rc);
  g_frame.init_error.store(rc);
  set_critical_error(rc);
  stop_accepting();
  teardown();
}

void* asyn_frame_handler(void*) {
  t_on_frame = true;
  int rc = build_frame();
  if (rc) {
    fail(rc);
  } else {
    g_accepting.store(true);
    g_frame.state.store(KX_THREAD_RUNNING);
    rc = run_loop();
    if (rc) {
      // Calls still queued are dropped with the frame.
      fail(rc);
    } else {
      g_frame.state.store(KX_THREAD_STOPPING);
      stop_accepting();
      // Calls accepted before the stop still run.
      bool handled = false;
      rc = handle_new_thread_msg(-1, &handled);
      g_in_uninit = true;
      if (g_frame.uninit) g_frame.uninit(g_frame.uninit_argument);
      g_in_uninit = false;
      // What the uninit callback posted reaches its reactor, so file writes
      // queued at shut-down are performed before the workers stop.
      if (!rc) handle_all_newmsgs();
      teardown();
    }
  }
  t_on_frame = false;
  finished_thread(&g_frame.state);
  return nullptr;
}

}  // namespace

int take_msg_out_of_timer(kx_msg* m) {
  if (m->_timer_slot == KX_MSG_NOT_ARMED) return 0;
  int rc = erase_message_from_timer(m, m->_timer_slot, nullptr);
  disarmed(m);
  return rc;
}

int start_asyn_frame(kx_frame_fn init, void* init_argument, kx_frame_fn uninit, void* uninit_argument) {
  std::lock_guard<std::mutex> hold(g_frame.control);
  int32_t s = g_frame.state.load();
  if (s != KX_THREAD_STARTING && s != KX_THREAD_FINISHED) return kx::ALREADY_INITIALISED;
  if (g_frame.joinable) {
    kx_finish_task(g_frame.thread);
    g_frame.joinable = false;
  }
  g_frame.init_error.store(0);
  g_frame.init = init;
  g_frame.init_argument = init_argument;
  g_frame.uninit = uninit;
  g_frame.uninit_argument = uninit_argument;
  g_frame.state.store(KX_THREAD_STARTING);
  if (int rc = kx_create_task(asyn_frame_handler, kFrameStack, nullptr, &g_frame.thread)) return rc;
  g_frame.joinable = true;
  while (g_frame.state.load() == KX_THREAD_STARTING) kx_sleep(kStartPollMs);
  if (g_frame.state.load() == KX_THREAD_FINISHED) {
    kx_finish_task(g_frame.thread);
    g_frame.joinable = false;
  }
  return g_frame.init_error.load();
}

int run_asyn_frame_until(bool (*done)(void*), void* argument, uint32_t limit_ms) {
  if (!t_on_frame || !g_in_uninit || !done) return kx::INVALID_ARGUMENT;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (!done(argument)) {
    if (std::chrono::steady_clock::now() >= until) return -1;
    if (int rc = handle_all_newmsgs()) return rc;
    bool worked = false;
    if (int rc = handle_timeout_msg(&worked)) return rc;
    if (int rc = handle_all_event(&worked)) return rc;
    // The condition may be another thread's, which writes no notice.
    if (!worked) wait_for_work(kWaitMs);
  }
  return 0;
}

int stop_socket_operations() {
  if (!t_on_frame || !g_in_uninit) return kx::INVALID_ARGUMENT;
  // Its completions are taken meanwhile, so it never waits on a full queue.
  while (!stop_socket_thread(1)) {
    bool worked = false;
    if (int rc = handle_all_event(&worked)) return rc;
  }
  return 0;
}

int is_asyn_frame_running() { return g_frame.state.load() == KX_THREAD_RUNNING ? 1 : 0; }

int stop_asyn_frame() {
  std::lock_guard<std::mutex> hold(g_frame.control);
  if (!g_frame.joinable) return 0;
  int32_t running = KX_THREAD_RUNNING;
  // The idle frame sleeps until its next timer: the stop wakes it.
  if (g_frame.state.compare_exchange_strong(running, KX_THREAD_STOP_REQUESTED)) wake_frame();
  wait_thread(&g_frame.state, 0);
  kx_finish_task(g_frame.thread);
  g_frame.joinable = false;
  return 0;
}

int post_message(const kx_msg_info* info, kx_msg_callback callback, int32_t repeat, uint32_t timeout_ms,
                 uint32_t* msg_id) {
  if (!callback) return KX_FRAME_NO_CALLBACK;
  if (!info) return kx::INVALID_ARGUMENT;
  if (!t_on_frame) return kx::INVALID_ARGUMENT;
  if (info->_device_type && info->_operation_type && !(info->_device_type & info->_operation_type)) {
    return KX_FRAME_BAD_OPERATION;
  }
  if (op_kind(info->_operation_type) > KX_OP_KIND_MAX) return KX_FRAME_BAD_OPERATION;
  kx_msg* m = nullptr;
  if (int rc = msg_alloc(&m)) return rc;
  m->_callback = callback;
  m->_info = *info;
  m->_info._pending_op_count = 0;
  m->_repeat = static_cast<int16_t>(repeat < INT16_MIN ? INT16_MIN : repeat > INT16_MAX ? INT16_MAX : repeat);
  m->_timeout = timeout_ms;
  m->_timer_slot = KX_MSG_NOT_ARMED;
  if (int rc = alloc_and_copy_para(&m->_info, info)) {
    msg_dealloc(m);
    return rc;
  }
  m->_msg_id = next_msg_id();
  live_add(m);
  // The frame takes it in before it sleeps again: no wake-up is needed.
  if (int rc = queue_push(&g_frame.msg_queue._queue, m)) {
    release_msg(m);
    return rc;
  }
  if (msg_id) *msg_id = m->_msg_id;
  return 0;
}

int start_timer(kx_msg_callback callback, int32_t repeat, uint32_t timeout_ms, uint32_t tag, void* user_data,
                uint32_t* msg_id) {
  const kx_msg_info info{tag, 2, KX_DEVICE_NONE, KX_OP_NONE, 0, nullptr, user_data};
  return post_message(&info, callback, repeat, timeout_ms, msg_id);
}

namespace {

int post_control(kx_msg_callback kind, uint32_t msg_id, uint32_t device_id, uint16_t device_type) {
  if (!t_on_frame) return kx::INVALID_ARGUMENT;
  kx_msg* m = nullptr;
  if (int rc = msg_alloc(&m)) return rc;
  m->_callback = kind;
  m->_msg_id = msg_id;
  m->_info._device_id = device_id;
  m->_info._device_type = device_type;
  m->_timer_slot = KX_MSG_NOT_ARMED;
  live_add(m);
  if (int rc = queue_push(&g_frame.msg_queue._queue, m)) {
    release_msg(m);
    return rc;
  }
  return 0;
}

bool is_socket_type(uint16_t device_type) { return device_type == KX_DEVICE_TCP || device_type == KX_DEVICE_UDP; }

}  // namespace

int cancel_message_by_msgid(uint32_t msg_id) { return post_control(KX_MSG_CANCEL_BY_ID, msg_id, 0, 0); }

int cancel_timer(uint32_t msg_id) { return cancel_message_by_msgid(msg_id); }

int cancel_message_by_device_id(uint32_t device_id, uint16_t device_type) {
  // Refused here: a wrong type must not stop the frame later.
  if (!is_socket_type(device_type)) return KX_FRAME_NOT_SOCKET;
  return post_control(KX_MSG_CANCEL_BY_DEVICE, 0, device_id, device_type);
}

int peek_operation_count_by_device_id(uint32_t device_id, uint16_t device_type, uint32_t* count) {
  if (!count) return kx::INVALID_ARGUMENT;
  *count = 0;
  if (!is_socket_type(device_type)) return KX_FRAME_NOT_SOCKET;
  if (!t_on_frame) return kx::INVALID_ARGUMENT;
  if (int rc = handle_all_newmsgs()) return rc;
  return peek_op_count(static_cast<int>(device_id), count);
}

int post_message_from_other_thread(kx_frame_fn function, void* argument) {
  if (!function) return KX_FRAME_NO_CALLBACK;
  // The frame would wait for itself.
  if (t_on_frame) return kx::INVALID_ARGUMENT;
  Inside inside;
  if (!g_accepting.load()) return refusal();
  ThreadCall* slot = nullptr;
  if (msg_thread_alloc(&slot)) return refusal();
  slot->function = function;
  slot->argument = argument;
  std::lock_guard<std::mutex> hold(g_push_lock);
  for (;;) {
    if (!g_accepting.load()) {
      msg_thread_dealloc(slot);
      return refusal();
    }
    int rc = queue_push_without_alloc(&g_frame.call_queue, slot);
    if (rc == 0) break;
    if (rc != kx::QUEUE_FULL) {
      msg_thread_dealloc(slot);
      return rc;
    }
    wait_sevent_handle(&g_frame.call_event);
  }
  if (!consumer_sleeps(g_frame_sleeping)) return 0;
  int rc = notice_impl(g_frame.msg_queue._notice._write_end);
  return rc == EAGAIN ? 0 : rc;  // a full pipe wakes the frame as well
}

void kx_frame_set_last_msg_id(uint32_t last) { g_last_msg_id.store(last, std::memory_order_relaxed); }
