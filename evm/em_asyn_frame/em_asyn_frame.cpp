/*
 * One manager thread runs the callbacks of timers and one-shot messages and the calls handed over
 * by other threads. Code on that thread queues a Msg, which handle_new_msg files in the timing
 * wheel or the immediate list and deliver later passes to its callback. Another thread takes a
 * Node, pushes its index through the ring and rings the same notice the idle manager waits on. The
 * message pool, wheel and lists have no locks because the manager thread alone touches them.
 * em_start_asyn_frame must have succeeded before a post is accepted, and stopping runs uninit
 * before teardown releases these structures.
 */
#include "evm/em_asyn_frame/em_asyn_frame.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "runtime/asyn_frame/device.h"
#include "runtime/asyn_frame/timer.h"
#include "runtime/common/clock.h"
#include "runtime/common/errcode.h"
#include "runtime/common/list.h"
#include "runtime/common/log.h"
#include "runtime/common/mempool.h"
#include "runtime/common/queue.h"
#include "runtime/common/thread_state.h"
#include "runtime/interface/task.h"

namespace {

constexpr uint32_t kStack = 0x40000;
constexpr uint32_t kStartPollMs = 20;
// The manager sleeps until its next timer is due, at most kLongestWaitMs;
// on the manual clock it looks every kWaitMs, since moving that clock
// wakes nobody.
constexpr int32_t kWaitMs = 10;
constexpr int32_t kLongestWaitMs = 1000;
constexpr int32_t kNodes = 16;
// Limits one call of handle_immediate or handle_thread_calls, so a busy source cannot hold up the
// others. handle_all_event repeats its round until nothing is left.
constexpr int kPerPass = 10;
constexpr int kBadState = 2058;
constexpr int kBadNode = 1026;

// Message states (low seven bits; 0 new) and the cancel-requested bit.
constexpr uint8_t kCancelled = 3;
constexpr uint8_t kDueNow = 4;
constexpr uint8_t kCancelBit = 0x80;

// A message joins the live list in alloc_msg and leaves it in free_msg. In between, its pointer
// moves among the same-thread queue, the wheel, the expired list and the immediate list, so the
// live list is what lets teardown find it wherever it is.
struct Msg {
  kx_msg_callback callback;  // null for a cancel request
  kx_msg_info info;
  uint32_t id;  // a cancel request: the id to cancel
  uint32_t timeout;
  int16_t repeat;
  int16_t slot;
  uint8_t state;
  uint64_t post_time;
  Msg* live_prev;
  Msg* live_next;
};

// One handed-over call. While the node is free, next holds the index of the following free node,
// and -1 ends that chain.
struct Node {
  em_post_fn function;
  void* block;
  int32_t next;
};

struct Frame {
  std::mutex control;
  kx_thread_state state{KX_THREAD_FINISHED};
  std::atomic<int32_t> start_result{0};
  em_frame_fn init = nullptr;
  void* init_argument = nullptr;
  em_frame_fn uninit = nullptr;
  void* uninit_argument = nullptr;
  kx_task_id thread{};
  bool joinable = false;

  // Manager thread only.
  kx_slab* pool = nullptr;
  kx_notice_queue same_thread{};
  kx_queue ring{};
  kx_simple_event room{};
  kx_timer_wheel wheel;
  kx_selector* container = nullptr;
  tagLIST expired{};
  tagLIST immediate{};
  Msg* live = nullptr;
  bool wrapped = false;
};

Frame g_frame;
std::atomic<int> g_critical{0};
std::atomic<uint32_t> g_last_id{0};
thread_local bool t_on_manager = false;

// Wakes the manager out of its wait (a stop request); open while the
// notice exists.
std::mutex g_wake_lock;
// Guarded by g_wake_lock. teardown clears it before the notice is destroyed, so wake_manager
// cannot write to a notice that is gone.
bool g_wake_open = false;

// Cross-thread posting; these outlive any one frame.
std::mutex g_node_lock;
std::condition_variable g_node_cond;
std::array<Node, kNodes> g_nodes{};
int32_t g_free_node = -1;
std::mutex g_push_lock;
std::atomic<bool> g_accepting{false};

// The bridge: one waiting call at a time.
std::mutex g_post_lock;
em_call_block* g_in_flight = nullptr;
// Created once in setup and copied into the block of each waiting call. Sharing it works because
// g_post_lock admits one waiting call at a time.
kx_simple_event g_template{};

int map_error(int rc) { return rc == 0x0FFFFFFF ? -1 : rc; }

// ---- ids ----

bool id_in_use(uint32_t id) {
  for (Msg* m = g_frame.live; m; m = m->live_next) {
    // Cancel requests are skipped: their id names another message, not themselves.
    if (m->callback && m->id == id) return true;
  }
  return false;
}

// Draws the next id, never 0. After 0xFFFFFFFF the sum is 0, so the id becomes 1 and wrapped is
// set, and from then on each candidate is checked against the live messages. The separate load and
// store are enough because messages are posted on the manager thread only.
uint32_t next_id() {
  for (;;) {
    uint32_t id = g_last_id.load(std::memory_order_relaxed) + 1;
    if (id == 0) {
      id = 1;
      g_frame.wrapped = true;
    }
    g_last_id.store(id, std::memory_order_relaxed);
    // Once the counter has wrapped, an id may still name a live timer.
    if (!g_frame.wrapped || !id_in_use(id)) return id;
  }
}

// ---- messages ----

void live_add(Msg* m) {
  m->live_prev = nullptr;
  m->live_next = g_frame.live;
  if (g_frame.live) g_frame.live->live_prev = m;
  g_frame.live = m;
}

void live_remove(Msg* m) {
  if (m->live_prev) {
    m->live_prev->live_next = m->live_next;
  } else {
    g_frame.live = m->live_next;
  }
  if (m->live_next) m->live_next->live_prev = m->live_prev;
}

int alloc_msg(Msg** out) {
  void* block = nullptr;
  if (int rc = mpool_get_slip(g_frame.pool, &block)) return map_error(rc);
  auto* m = static_cast<Msg*>(block);
  *m = Msg{};
  live_add(m);
  *out = m;
  return 0;
}

int free_msg(Msg* m) {
  // A cancel request has no callback and carries no info to release.
  if (m->callback) dealloc_parameter(&m->info);
  live_remove(m);
  return map_error(mpool_free_slip(g_frame.pool, m));
}

// Returns 0 for a match, in the manner of a comparison function.
int compare_id(const void* probe, const void* armed) {
  return *static_cast<const uint32_t*>(probe) == static_cast<const Msg*>(armed)->id ? 0 : 1;
}

uint64_t now_ms() { return kx_wheel_now(&g_frame.wheel); }

int handle_new_msg(Msg* m);

// Files the queued messages until the queue is empty. The clock is refreshed first because
// handle_new_msg takes post_time from it, and a stale clock would make new timers fall due early.
int handle_same_thread_queue() {
  if (int rc = kx_wheel_refresh(&g_frame.wheel)) return rc;
  for (;;) {
    void* element = nullptr;
    if (int rc = queue_pop(&g_frame.same_thread._queue, &element)) return map_error(rc);
    if (!element) return 0;
    if (int rc = handle_new_msg(static_cast<Msg*>(element))) return rc;
  }
}

t_list_node* find_id(tagLIST* list, uint32_t id) {
  for (t_list_node* n = list_begin(list); n != list_end(list); n = n->_nxt_node) {
    if (static_cast<Msg*>(n->_data)->id == id) return n;
  }
  return nullptr;
}

// Looks for the message in the three places where it can wait. An id found in none of them, such
// as one already delivered, is ignored and gives 0. The message is not freed here: its callback
// still runs once, with KX_MSG_CANCELLED.
int cancel(uint32_t id) {
  void* found = nullptr;
  if (int rc = kx_wheel_erase(&g_frame.wheel, &id, compare_id, KX_TIMER_SLOT_ANY, &found)) return rc;
  if (auto* m = static_cast<Msg*>(found)) {
    m->repeat = 0;
    m->state = static_cast<uint8_t>((m->state & kCancelBit) | kCancelled);
    return list_push(&g_frame.immediate, m);
  }
  if (t_list_node* n = find_id(&g_frame.expired, id)) {
    auto* m = static_cast<Msg*>(n->_data);
    // expiry_pass will take one off, leaving 0, so the message is freed after its callback and not
    // armed again.
    m->repeat = 1;
    m->state |= kCancelBit;
    return 0;
  }
  if (t_list_node* n = find_id(&g_frame.immediate, id)) {
    auto* m = static_cast<Msg*>(n->_data);
    m->state = static_cast<uint8_t>((m->state & kCancelBit) | kCancelled);
  }
  return 0;
}

int handle_new_msg(Msg* m) {
  if (!m->callback) {
    int rc = cancel(m->id);
    if (int r = free_msg(m); r && !rc) rc = r;
    return rc;
  }
  // Such a message is dropped without a callback.
  if (m->repeat == 0 || m->repeat < -1) return free_msg(m);
  m->state = static_cast<uint8_t>(m->state & kCancelBit);
  if (m->timeout == 0) {
    // A zero timeout is a one-shot whatever repeat was asked for: with 0 here, deliver frees the
    // message after its callback.
    m->repeat = 0;
    m->state = static_cast<uint8_t>((m->state & kCancelBit) | kDueNow);
    return list_push(&g_frame.immediate, m);
  }
  m->post_time = now_ms();
  int32_t slot = 0;
  // If this fails the message is in no list but the live one, and teardown frees it.
  if (int rc = kx_wheel_put(&g_frame.wheel, m->timeout, m, &slot)) return rc;
  m->slot = static_cast<int16_t>(slot);
  return 0;
}

int deliver(Msg* m, int32_t code, uint32_t elapsed) {
  m->callback(&m->info, code, m->repeat, elapsed, m->id);
  // Re-arming comes before the queue is drained. A callback that cancels its own repeating timer
  // has only queued the request, and the request then finds the timer back in the wheel.
  int rc = m->repeat != 0 ? handle_new_msg(m) : free_msg(m);
  if (rc) return rc;
  // Draining after each callback lets its requests act before the next delivery, so a cancel still
  // reaches a timer further down the expired list.
  return handle_same_thread_queue();
}

int expiry_pass(bool* handled) {
  if (int rc = kx_wheel_refresh(&g_frame.wheel)) return rc;
  if (int rc = kx_wheel_pop_expired(&g_frame.wheel, &g_frame.expired)) return rc;
  for (;;) {
    void* element = nullptr;
    if (int rc = list_pop(&g_frame.expired, &element)) return rc;
    auto* m = static_cast<Msg*>(element);
    if (!m) return 0;
    *handled = true;
    m->slot = -1;
    // The callback sees the count still to come: a repeat of 3 is delivered with 2, 1 and 0, and
    // the message is freed after the last. A repeat of -1 is left as it is and runs for ever.
    if (m->repeat > 0) --m->repeat;
    int32_t code = (m->state & kCancelBit) ? KX_MSG_CANCELLED : KX_MSG_TIMEOUT;
    // The elapsed value is the requested timeout, not a measured time.
    if (int rc = deliver(m, code, m->timeout)) return rc;
  }
}

int handle_immediate(bool* handled) {
  for (int i = 0; i < kPerPass; ++i) {
    void* element = nullptr;
    if (int rc = list_pop(&g_frame.immediate, &element)) return rc;
    auto* m = static_cast<Msg*>(element);
    if (!m) return 0;
    *handled = true;
    switch (m->state & ~kCancelBit) {
      case kDueNow:
        if (int rc = deliver(m, KX_MSG_TIMEOUT, 0)) return rc;
        break;
      case kCancelled: {
        uint64_t now = now_ms();
        // For a timer armed at 1000 and cancelled at 1200 this gives 200. A clock behind post_time
        // gives 0 instead of a huge wrapped value.
        auto elapsed = static_cast<uint32_t>(now > m->post_time ? now - m->post_time : 0);
        if (int rc = deliver(m, KX_MSG_CANCELLED, elapsed)) return rc;
        break;
      }
      default:
        return kBadState;
    }
  }
  return 0;
}

void release_node(int32_t index) {
  {
    // The lock is dropped before the notify, so a poster woken in take_node can take it at once.
    std::lock_guard<std::mutex> hold(g_node_lock);
    g_nodes[index].function = nullptr;
    g_nodes[index].next = g_free_node;
    g_free_node = index;
  }
  g_node_cond.notify_one();
}

int handle_thread_calls(bool* handled) {
  for (int i = 0; i < kPerPass; ++i) {
    void* element = nullptr;
    if (int rc = queue_pop_without_dealloc(&g_frame.ring, &element)) return map_error(rc);
    if (!element) return 0;
    *handled = true;
    signal_sevent_handle(&g_frame.room);
    // Clearing the notice cannot lose a call pushed meanwhile: the ring is popped again until it
    // is empty, here or in the next round of handle_all_event.
    reset_notice(g_frame.same_thread._notice._read_end);
    auto index = static_cast<int32_t>(reinterpret_cast<uintptr_t>(element) - 1);
    if (index < 0 || index >= kNodes) return kBadNode;
    // The node stays taken until release_node, so no poster can overwrite it while the call runs.
    Node node = g_nodes[index];
    if (node.function) {
      node.function(node.block);
    } else {
      kx_log_warn("\n #### em_handle_new_thread_msg:bad handle ####");
    }
    release_node(index);
    if (int rc = handle_same_thread_queue()) return rc;
  }
  return 0;
}

int handle_all_event() {
  for (;;) {
    bool handled = false;
    if (int rc = handle_immediate(&handled)) return rc;
    if (int rc = handle_thread_calls(&handled)) return rc;
    if (int rc = expiry_pass(&handled)) return rc;
    if (!handled) return 0;
  }
}

// ---- set-up and tear-down on the manager thread ----

void teardown() {
  // Also cleans up after a setup that stopped half way, hence the null checks. Posting is closed
  // first. Messages must be freed while the pool still exists, and their callbacks are not called.
  g_accepting.store(false);
  {
    std::lock_guard<std::mutex> hold(g_wake_lock);
    g_wake_open = false;
  }
  if (g_frame.container) destory_waitable_container(g_frame.container);
  g_frame.container = nullptr;
  // Messages still held (timers never cancelled) go back with the pool.
  while (g_frame.live) free_msg(g_frame.live);
  list_clear(&g_frame.expired);
  list_clear(&g_frame.immediate);
  kx_wheel_uninit(&g_frame.wheel);
  uninit_simple_event(&g_frame.room);
  queue_uninit(&g_frame.ring);
  notice_queue_uninit(&g_frame.same_thread);
  uninit_simple_event(&g_template);
  if (g_frame.pool) mpool_destory_slab(g_frame.pool);
  g_frame.pool = nullptr;
}

int setup() {
  int rc = mpool_create_slab(sizeof(Msg), 64, 0, &g_frame.pool);
  if (!rc) {
    std::lock_guard<std::mutex> hold(g_node_lock);
    // Links the nodes 0 to 1, 1 to 2 and so on, and node 15 ends the chain with -1.
    for (int32_t i = 0; i < kNodes; ++i) g_nodes[i] = Node{nullptr, nullptr, i + 1 < kNodes ? i + 1 : -1};
    g_free_node = 0;
  }
  if (!rc) rc = init_simple_event(&g_template);
  if (!rc) rc = notice_queue_init(&g_frame.same_thread, 16);
  if (!rc) rc = queue_init(&g_frame.ring, kNodes);
  if (!rc) rc = queue_reserved(&g_frame.ring, kNodes);
  if (!rc) rc = init_simple_event(&g_frame.room);
  if (!rc) rc = kx_wheel_init(&g_frame.wheel);
  // The lists are initialised even after an earlier step failed, because teardown clears them in
  // either case.
  list_init(&g_frame.expired);
  list_init(&g_frame.immediate);
  if (!rc) rc = create_waitable_container(&g_frame.container);
  // This one notice serves both posted calls and stop requests, so a single handle is enough to
  // wait on.
  if (!rc) rc = add_notice_handle(g_frame.container, g_frame.same_thread._notice._read_end);
  if (!rc) {
    std::lock_guard<std::mutex> hold(g_wake_lock);
    g_wake_open = true;
  }
  return map_error(rc);
}

void wake_manager() {
  std::lock_guard<std::mutex> hold(g_wake_lock);
  if (g_wake_open) notice_impl(g_frame.same_thread._notice._write_end);
}

// How long the idle manager may sleep: until the earliest armed timer is due
// (on its 10 ms boundary), bounded. A timer that should have expired already
// waits one tick, so a wheel that lags never makes the loop spin.
int32_t idle_wait_ms() {
  if (kx_clock_is_manual()) return kWaitMs;
  const uint64_t now = kx_clock_ms();
  uint64_t wait = kLongestWaitMs;
  for (const Msg* m = g_frame.live; m; m = m->live_next) {
    // Cancel requests, messages not yet armed and timers without a timeout set no wake-up time.
    if (!m->callback || m->slot < 0 || m->timeout == KX_TIMER_NO_TIMEOUT) continue;
    uint64_t due = m->post_time + m->timeout;
    // A timer armed at 1003 for 25 ms is due at 1028, which rounds down to 1020. At 1015 the wait
    // is 5 ms.
    due -= due % KX_TIMER_TICK_MS;
    wait = std::min<uint64_t>(wait, due > now ? due - now : KX_TIMER_TICK_MS);
  }
  return static_cast<int32_t>(wait);
}

// The result is stored before the state leaves STARTING, since em_start_asyn_frame reads it once
// it sees the change. The frame's uninit is not run on this path.
void fail_start(int rc) {
  g_frame.start_result.store(rc);
  em_set_critical_error(rc);
  teardown();
  g_frame.state.store(KX_THREAD_FINISHED);
}

int run_loop() {
  while (g_frame.state.load() == KX_THREAD_RUNNING) {
    if (int rc = handle_same_thread_queue()) return rc;
    bool handled = false;
    if (int rc = expiry_pass(&handled)) return rc;
    if (int rc = handle_all_event()) return rc;
    int ready = -1;
    // Looks again just before sleeping, since a call or a stop request may have arrived after the
    // last round.
    if (queue_consumer_count(&g_frame.ring) == 0 && g_frame.state.load() == KX_THREAD_RUNNING)
      wait_for_notice(g_frame.container, 1, &ready, idle_wait_ms());
    if (ready >= 0) reset_notice(ready);
  }
  return 0;
}

void* manager_thread(void*) {
  t_on_manager = true;
  kx_ignore_signal();
  g_frame.wrapped = false;
  if (int rc = setup()) {
    fail_start(rc);
    return nullptr;
  }
  // Opened before init runs, so other threads can already post. Their calls stay in the ring until
  // the loop starts.
  g_accepting.store(true);
  if (int rc = g_frame.init ? g_frame.init(g_frame.init_argument) : 0) {
    fail_start(rc);
    return nullptr;
  }
  kx_wheel_refresh(&g_frame.wheel);
  g_frame.start_result.store(0);
  int32_t starting = KX_THREAD_STARTING;
  g_frame.state.compare_exchange_strong(starting, KX_THREAD_RUNNING);
  if (int rc = run_loop()) {
    // A broken loop stops the manager; every public call then reports it.
    em_set_critical_error(rc);
    // If the loop breaks between two polls of em_start_asyn_frame, the starter never sees RUNNING
    // and returns this code.
    g_frame.start_result.store(rc);
  }
  g_frame.state.store(KX_THREAD_STOPPING);
  g_accepting.store(false);
  // Calls accepted before the stop still run.
  bool handled = false;
  handle_thread_calls(&handled);
  // Runs before teardown, while the pool, queue and wheel still exist for it to use.
  if (g_frame.uninit) g_frame.uninit(g_frame.uninit_argument);
  teardown();
  g_frame.state.store(KX_THREAD_FINISHED);
  return nullptr;
}

// Takes a free node and fills it under the lock. With all 16 nodes taken the caller blocks here
// until release_node frees one.
int take_node(em_post_fn function, void* block, int32_t* index) {
  std::unique_lock<std::mutex> hold(g_node_lock);
  g_node_cond.wait(hold, [] { return g_free_node >= 0 || !g_accepting.load(); });
  if (!g_accepting.load()) return -1;
  *index = g_free_node;
  g_free_node = g_nodes[*index].next;
  g_nodes[*index] = Node{function, block, -1};
  return 0;
}

int post_node(em_post_fn function, void* block) {
  // After a broken loop the caller gets the critical error. With no such error recorded, a frame
  // that is not accepting gives -1.
  if (!g_accepting.load()) return em_get_critical_error() ? em_get_critical_error() : -1;
  int32_t index = -1;
  if (int rc = take_node(function, block, &index)) return rc;
  std::lock_guard<std::mutex> hold(g_push_lock);
  // The index travels as index + 1 because a null element means an empty ring: node 0 is sent as
  // 1, and handle_thread_calls subtracts it again.
  void* element = reinterpret_cast<void*>(static_cast<uintptr_t>(index) + 1);
  // A full ring makes the poster wait on room, which the manager signals after each pop.
  while (queue_push_without_alloc(&g_frame.ring, element) != 0) {
    if (!g_accepting.load()) {
      release_node(index);
      return -1;
    }
    wait_sevent_handle(&g_frame.room);
  }
  // Rung after the push, so the woken manager finds the element in the ring.
  notice_impl(g_frame.same_thread._notice._write_end);
  return 0;
}

}  // namespace

int em_start_asyn_frame(em_frame_fn init, void* init_argument, em_frame_fn uninit, void* uninit_argument) {
  std::lock_guard<std::mutex> hold(g_frame.control);
  int32_t state = g_frame.state.load();
  if (state != KX_THREAD_STARTING && state != KX_THREAD_FINISHED) return EM_FRAME_STARTED;
  // A manager that stopped by itself after a broken loop has not been joined yet, so it is joined
  // before its handle is overwritten.
  if (g_frame.joinable) {
    kx_finish_task(g_frame.thread);
    g_frame.joinable = false;
  }
  g_frame.init = init;
  g_frame.init_argument = init_argument;
  g_frame.uninit = uninit;
  g_frame.uninit_argument = uninit_argument;
  g_frame.start_result.store(0);
  g_frame.state.store(KX_THREAD_STARTING);
  if (int rc = kx_create_task(manager_thread, kStack, nullptr, &g_frame.thread)) {
    g_frame.state.store(KX_THREAD_FINISHED);
    return rc;
  }
  g_frame.joinable = true;
  while (g_frame.state.load() == KX_THREAD_STARTING) kx_sleep(kStartPollMs);
  if (g_frame.state.load() == KX_THREAD_RUNNING) return 0;
  kx_finish_task(g_frame.thread);
  g_frame.joinable = false;
  return g_frame.start_result.load();
}

// Only a RUNNING frame is asked to stop. A frame that has already ended just has its thread
// joined, so a repeated stop does no harm. It must not be called on the manager thread, which
// would then wait for its own end.
int em_stop_asyn_frame() {
  std::lock_guard<std::mutex> hold(g_frame.control);
  int32_t running = KX_THREAD_RUNNING;
  if (g_frame.state.compare_exchange_strong(running, KX_THREAD_STOP_REQUESTED)) {
    wake_manager();
    wait_thread(&g_frame.state, 0);
  }
  if (g_frame.joinable) {
    kx_finish_task(g_frame.thread);
    g_frame.joinable = false;
  }
  return 0;
}

int32_t em_frame_state() { return g_frame.state.load(); }
bool em_is_manager_thread() { return t_on_manager; }

int em_post_function(em_post_fn function, em_call_block* block) {
  // The manager would otherwise wait for a call that only it can run.
  if (t_on_manager) return EM_BUSY;
  std::lock_guard<std::mutex> hold(g_post_lock);
  if (g_in_flight) return EM_BUSY;
  block->event = g_template;
  block->result = 0;
  g_in_flight = block;
  int rc = post_node(function, block);
  // Reached only if the post succeeded. The posted function must signal block->event, or the
  // caller waits here for ever with g_post_lock held.
  if (!rc) rc = wait_sevent_handle(&block->event);
  if (!rc) rc = block->result;
  block->event = kx_simple_event{};
  g_in_flight = nullptr;
  return map_error(rc);
}

int em_post_function_unlock(em_post_fn function, void* block) {
  if (!function) return KX_FRAME_NO_CALLBACK;
  return post_node(function, block);
}

int em_post_message(const kx_msg_info* info, kx_msg_callback callback, int32_t repeat, uint32_t timeout_ms,
                    uint32_t* msg_id) {
  if (!callback) return KX_FRAME_NO_CALLBACK;
  // When both words are set they must share a bit: 2 with 4 is refused, 6 with 4 passes. A zero in
  // either skips the check.
  if (info->_device_type != 0 && info->_operation_type != 0 && (info->_device_type & info->_operation_type) == 0) {
    return KX_FRAME_BAD_OPERATION;
  }
  Msg* m = nullptr;
  if (int rc = alloc_msg(&m)) return rc;
  m->callback = callback;
  // From here free_msg releases the parameter held in this copy, even when the push below fails.
  // The earlier error returns leave the caller's info alone.
  m->info = *info;
  m->id = next_id();
  m->timeout = timeout_ms;
  // Fits the count into 16 bits: 40000 becomes 32767. Values below -1 become 0, which
  // handle_new_msg drops.
  m->repeat = static_cast<int16_t>(repeat < -1 ? 0 : (repeat > 32767 ? 32767 : repeat));
  m->slot = -1;
  // No notice is rung: this thread drains the queue itself after each callback or posted call and
  // at the top of its loop.
  if (int rc = queue_push(&g_frame.same_thread._queue, m)) {
    free_msg(m);
    return map_error(rc);
  }
  if (msg_id) *msg_id = m->id;
  return 0;
}

int em_start_timer(kx_msg_callback callback, int32_t repeat, uint32_t timeout_ms, uint32_t device_id, void* user_data,
                   uint32_t* msg_id) {
  kx_msg_info info{};
  info._device_id = device_id;
  info._msg_kind = 2;
  info._user_data = user_data;
  return em_post_message(&info, callback, repeat, timeout_ms, msg_id);
}

// The request goes through the same queue as posts, so it is handled after the message it names
// even when both were queued in one callback. A return of 0 means the request is queued, not that
// the id was found. The message's callback can still run later, so its user data must stay valid
// until then.
int em_cancel_message_by_msgid(uint32_t msg_id) {
  Msg* m = nullptr;
  if (int rc = alloc_msg(&m)) return rc;
  m->callback = nullptr;
  m->id = msg_id;
  if (int rc = queue_push(&g_frame.same_thread._queue, m)) {
    free_msg(m);
    return map_error(rc);
  }
  return 0;
}

int em_cancel_timer(uint32_t msg_id) { return em_cancel_message_by_msgid(msg_id); }

// The 32-bit value wraps after about 49.7 days.
uint32_t em_get_current_timestamp() { return static_cast<uint32_t>(now_ms()); }
uint64_t em_get_current_time_ms() { return now_ms(); }

void em_set_critical_error(int code) { g_critical.store(code); }
int em_get_critical_error() { return g_critical.load(); }

// Runs one round without the calls from other threads. It delivers at most ten immediate messages,
// so some may be left for the next call.
int em_run_expiry_pass() {
  if (int rc = handle_same_thread_queue()) return rc;
  bool handled = false;
  if (int rc = expiry_pass(&handled)) return rc;
  bool more = false;
  return handle_immediate(&more);
}

void em_set_last_msg_id(uint32_t last) { g_last_id.store(last); }
