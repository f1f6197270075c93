#include "runtime/asyn_frame/socket_reactor.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <new>
#include <vector>

#include "runtime/asyn_frame/device.h"
#include "runtime/asyn_frame/reactor.h"
#include "runtime/asyn_frame/selector.h"
#include "runtime/asyn_frame/spin.h"
#include "runtime/asyn_frame/worker.h"
#include "runtime/common/errcode.h"
#include "runtime/common/list.h"
#include "runtime/common/log.h"
#include "runtime/common/mempool.h"
#include "runtime/common/set.h"
#include "runtime/interface/socket.h"

namespace {

// The channel table holds one channel per descriptor the process may open,
// within these bounds.
constexpr int32_t kMinChannels = 256;
constexpr int32_t kMaxChannels = 65536;
// While registrations wait for a channel, the socket thread looks at them
// this often, so one whose data has arrived does not wait for idle sockets.
constexpr int32_t kWaitingPollMs = 10;
constexpr uint32_t kRecordBlocks = 64;
constexpr int kHeadsPerReadiness = 8;

// A chain of messages linked through their _chain_next; empty when head is null.
struct Chain {
  kx_msg* head = nullptr;
  kx_msg* tail = nullptr;
};

struct SocketRecord {
  int32_t fd;
  // The frame's: hand-overs to the socket thread not yet taken back, and
  // every message of the socket not yet taken back.
  uint32_t ref_count;
  tagLIST messages;
  // The socket thread's.
  Chain writers;
  Chain readers;
  int32_t channel;   // -1 when the socket has none
  uint32_t waiting;  // registrations of this socket in the waiting line
  uint32_t polled;   // the last pass over the waiting line that met it
  // The frame's: its operations completed on the frame thread and not yet
  // taken back, readers and writers.
  uint32_t here[2];
  // The connection error a transfer of either direction met (which takes
  // it off the socket), for the other direction's operation that then finds
  // only the end of the connection. Both threads.
  std::atomic<int32_t> failed;
};

struct SocketReactor {
  kx_device_reactor base;
  bool base_up = false;
  kx_slab* record_pool = nullptr;
  kx_set sockets{};  // records by descriptor
  bool sockets_up = false;
  kx_selector* selector = nullptr;
  kx_thread_state state{KX_THREAD_FINISHED};
  kx_task_id thread{};
  bool started = false;
  std::atomic<int32_t> exit_code{0};
  Chain waiting;  // registrations waiting for a free channel, in order
  int32_t channels = 0;  // sockets with a channel
  std::atomic<uint32_t> ready_events{0};
  std::atomic<uint32_t> waiting_count{0};
  // The frame's: operations its first run completed on the frame thread,
  // in order, not yet taken back; `done_next` is the first not taken.
  std::vector<kx_msg*> done_here;
  size_t done_next = 0;
};

SocketReactor g_sock;

std::atomic<int32_t> g_table_size_for_tests{0};

// Raises the soft descriptor limit to the hard one (bounded) and sizes the
// table by it: epoll itself has no bound.
int32_t channel_table_size() {
  if (const int32_t fixed = g_table_size_for_tests.load()) return fixed;
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return kMinChannels;
  const rlim_t bound = r.rlim_max == RLIM_INFINITY ? rlim_t(kMaxChannels) : std::min<rlim_t>(r.rlim_max, kMaxChannels);
  if (r.rlim_cur != RLIM_INFINITY && r.rlim_cur < bound) {
    rlimit raised{bound, r.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) r.rlim_cur = bound;
  }
  if (r.rlim_cur == RLIM_INFINITY || r.rlim_cur > rlim_t(kMaxChannels)) return kMaxChannels;
  return std::max<int32_t>(int32_t(r.rlim_cur), kMinChannels);
}

int socket_node_comparator(const void* a, const void* b) {
  const int32_t x = static_cast<const SocketRecord*>(a)->fd;
  const int32_t y = static_cast<const SocketRecord*>(b)->fd;
  return x < y ? -1 : x > y ? 1 : 0;
}

SocketRecord* find_record(int fd) {
  SocketRecord probe{};
  probe.fd = fd;
  void* found = nullptr;
  set_find_node(&g_sock.sockets, &probe, &found);
  return static_cast<SocketRecord*>(found);
}

int new_record(int fd, SocketRecord** out) {
  void* block = nullptr;
  if (int rc = mpool_get_slip(g_sock.record_pool, &block)) return kx::pass_up(rc);
  auto* r = new (block) SocketRecord{};
  r->fd = fd;
  r->channel = -1;
  list_init(&r->messages);
  if (int rc = set_insert_node(&g_sock.sockets, r)) {
    mpool_free_slip(g_sock.record_pool, r);
    return rc;
  }
  *out = r;
  return 0;
}

void free_record(SocketRecord* r) {
  set_erase_node(&g_sock.sockets, r);
  list_clear(&r->messages);
  mpool_free_slip(g_sock.record_pool, r);
}

bool is_reader(uint16_t type) { return type == KX_OP_ACCEPT || type == KX_OP_RECV || type == KX_OP_RECVFROM; }
bool is_writer(uint16_t type) {
  return type == KX_OP_PROXY_CONNECT || type == KX_OP_SEND || type == KX_OP_SENDTO || type == KX_OP_CONNECT;
}

void append(Chain* c, kx_msg* m) {
  m->_chain_next = nullptr;
  if (c->tail) {
    c->tail->_chain_next = m;
  } else {
    c->head = m;
  }
  c->tail = m;
}

kx_msg* pop_head(Chain* c) {
  kx_msg* m = c->head;
  if (!m) return nullptr;
  c->head = m->_chain_next;
  if (!c->head) c->tail = nullptr;
  m->_chain_next = nullptr;
  return m;
}

// Unlinks a message from a chain; true when it was there.
bool erase_msg_from_list(Chain* c, kx_msg* m) {
  kx_msg* prev = nullptr;
  for (kx_msg* x = c->head; x; prev = x, x = x->_chain_next) {
    if (x != m) continue;
    (prev ? prev->_chain_next : c->head) = m->_chain_next;
    if (c->tail == m) c->tail = prev;
    m->_chain_next = nullptr;
    return true;
  }
  return false;
}

SocketRecord* record_of(const kx_msg* m) { return static_cast<SocketRecord*>(m->_reactor_link); }

// Socket thread: the socket's channel wants what its chains wait for, and
// goes away with the last waiting operation.
int handle_socket_node(SocketRecord* r) {
  kx_selector* s = g_sock.selector;
  if (!r->readers.head && !r->writers.head) {
    if (r->channel >= 0) {
      del_a_channel(s, r->channel, r->fd);
      --g_sock.channels;
    }
    r->channel = -1;
    return 0;
  }
  const int events = (r->readers.head ? KX_SELECT_READ : 0) | (r->writers.head ? KX_SELECT_WRITE : 0);
  if (r->channel < 0) {
    const int32_t index = s->_first_free;
    if (int rc = add_a_channel(s, r->fd, events, r)) return rc;
    r->channel = index;
    ++g_sock.channels;
    return 0;
  }
  const uint16_t wanted = static_cast<uint16_t>(((events & KX_SELECT_READ) ? KX_CHANNEL_READ : 0) |
                                                ((events & KX_SELECT_WRITE) ? KX_CHANNEL_WRITE : 0));
  if (s->_channels[r->channel]._wanted == wanted) return 0;
  int rc = modify_a_channel(s, r->channel, r->fd, events, r);
  return rc == KX_CHANNEL_NOT_FOUND ? 0 : rc;
}

// A stream transfer that met an error other than the end of the connection.
void note_failure(SocketRecord* r, const kx_msg* m, int result) {
  const uint16_t type = m->_info._operation_type;
  if (result > 0 && result != KX_PEER_CLOSED && (type == KX_OP_RECV || type == KX_OP_SEND)) r->failed.store(result);
}

int complete(kx_msg* m, int result) {
  m->_chain_next = nullptr;
  return notice_complete_event(&g_sock.base, static_cast<int16_t>(result), m);
}


// The head of a chain on readiness: completed, or withdrawn meanwhile, it
// leaves the chain and the next head is tried on the same readiness (a few
// at most, so one busy socket does not hold up the others); an operation
// that would wait stays at the head.
int on_ready(SocketRecord* r, Chain* chain) {
  if (!chain->head) return handle_socket_node(r);  // readiness nobody waits for: want what is waited for
  for (int turn = 0; turn < kHeadsPerReadiness; ++turn) {
    kx_msg* m = chain->head;
    int done = 0;
    const int result = handle_msg(m, &done);
    if (!done && msg_is_active(m)) return 0;
    note_failure(r, m, result);
    pop_head(chain);
    if (!chain->head) {
      // Possibly the socket's last hand-over: the record is the frame's
      // once the completion is pushed.
      if (int rc = handle_socket_node(r)) return rc;
      return complete(m, result);
    }
    if (int rc = complete(m, result)) return rc;
  }
  return 0;
}

// An error or end of file ends the head of each chain: the reader with what
// its last run brought (data that had arrived still completes it with 0),
// else both with the socket's error, or the one a transfer already took off
// the socket, or 2249 when there is none.
int on_error(SocketRecord* r) {
  kx_msg* reader = pop_head(&r->readers);
  kx_msg* writer = pop_head(&r->writers);
  const int32_t met = r->failed.load();
  int code = 0;
  if (reader) {
    code = get_socket_error(r->fd);
    if (!code) {
      int done = 0;
      const int result = handle_msg(reader, &done);
      code = done ? result : met ? met : KX_PEER_CLOSED;
    }
  }
  const int reader_code = code;
  if (writer && code == 0) {
    code = get_socket_error(r->fd);
    if (!code) code = met ? met : KX_PEER_CLOSED;
  }
  if (int rc = handle_socket_node(r)) return rc;
  if (reader) {
    if (int rc = complete(reader, reader_code == 0 ? 0 : code)) return rc;
  }
  return writer ? complete(writer, code) : 0;
}

// While the table is full, an operation that would wait on a socket without
// a channel waits for one, in order; so does every later registration of
// that socket.
int wait_for_channel(kx_msg* m, SocketRecord* r) {
  append(&g_sock.waiting, m);
  ++r->waiting;
  g_sock.waiting_count.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

int register_path(kx_msg* m, SocketRecord* r, bool from_waiting) {
  if (!from_waiting && r->waiting > 0) return wait_for_channel(m, r);
  Chain* chain = is_reader(m->_info._operation_type) ? &r->readers : &r->writers;
  if (!chain->head && !m->_tried) {
    m->_tried = 1;
    int done = 1;
    const int result = handle_msg(m, &done);
    if (done) return complete(m, result);
  }
  if (!msg_is_active(m)) return complete(m, KX_MSG_TIMEOUT);
  if (r->channel < 0 && is_channel_full(g_sock.selector)) return wait_for_channel(m, r);
  append(chain, m);
  return handle_socket_node(r);
}

int unregister_path(kx_msg* m, SocketRecord* r) {
  Chain* chain = is_reader(m->_info._operation_type) ? &r->readers : &r->writers;
  if (erase_msg_from_list(&g_sock.waiting, m)) {
    --r->waiting;
    g_sock.waiting_count.fetch_sub(1, std::memory_order_relaxed);
    if (int rc = complete(m, KX_MSG_TIMEOUT)) return rc;
  } else if (erase_msg_from_list(chain, m)) {
    if (!chain->head) {
      if (int rc = handle_socket_node(r)) return rc;
    }
    if (int rc = complete(m, KX_MSG_TIMEOUT)) return rc;
  }
  return complete(m, KX_MSG_TIMEOUT);
}

void drain_registrations() {
  kx_msg* m = nullptr;
  while (pop_register_event(&g_sock.base, &m) == 0 && m) {
  }
}

int take_registration(kx_msg* m) {
  const uint16_t type = m->_info._operation_type;
  if (!is_reader(type) && !is_writer(type)) return KX_SOCKET_BAD_TYPE;
  SocketRecord* r = record_of(m);
  switch (msg_state(m)) {
    case KX_MSG_STATE_CANCELLED:
    case KX_MSG_STATE_TIMED_OUT:
      return unregister_path(m, r);
    case KX_MSG_REGISTERED:
    case KX_MSG_IN_PROGRESS:
      return register_path(m, r, false);
    default:
      drain_registrations();
      return KX_SOCKET_BAD_REGISTRATION;
  }
}

// Serves waiting registrations, in order, while channels are free.
int serve_waiting() {
  while (kx_msg* m = g_sock.waiting.head) {
    SocketRecord* r = record_of(m);
    if (r->channel < 0 && is_channel_full(g_sock.selector)) return 0;
    pop_head(&g_sock.waiting);
    --r->waiting;
    g_sock.waiting_count.fetch_sub(1, std::memory_order_relaxed);
    if (int rc = register_path(m, r, true)) return rc;
  }
  return 0;
}

// With the table full, the first waiting registration of each socket is
// tried again (a connect only learns its outcome from readiness, so it
// keeps waiting): one whose data has arrived completes without a channel.
int poll_waiting() {
  if (!g_sock.waiting.head) return 0;
  kx_msg* prev = nullptr;
  kx_msg* m = g_sock.waiting.head;
  // Only the first registration of each socket is tried, so a socket's
  // operations still complete in order.
  static uint32_t pass = 0;
  ++pass;
  while (m) {
    kx_msg* next = m->_chain_next;
    SocketRecord* r = record_of(m);
    const uint16_t type = m->_info._operation_type;
    const bool first = r->polled != pass;
    r->polled = pass;
    bool finished = false;
    int result = 0;
    if (first && type != KX_OP_CONNECT && type != KX_OP_PROXY_CONNECT && !r->readers.head && !r->writers.head) {
      if (!msg_is_active(m)) {
        finished = true;
        result = KX_MSG_TIMEOUT;
      } else {
        int done = 0;
        result = handle_msg(m, &done);
        finished = done != 0;
      }
    }
    if (!finished) {
      prev = m;
      m = next;
      continue;
    }
    (prev ? prev->_chain_next : g_sock.waiting.head) = next;
    if (g_sock.waiting.tail == m) g_sock.waiting.tail = prev;
    --r->waiting;
    g_sock.waiting_count.fetch_sub(1, std::memory_order_relaxed);
    // The record may be the frame's once the completion is pushed.
    if (int rc = complete(m, result)) return rc;
    m = next;
  }
  return 0;
}

void* notice_marker() { return reinterpret_cast<void*>(intptr_t{reactor_register_notice(&g_sock.base)}); }

int serve_events(int events) {
  kx_selector* s = g_sock.selector;
  int32_t position = -1;
  for (int i = 0; i < events && g_sock.state.load() == KX_THREAD_RUNNING; ++i) {
    if (get_next_channel(s, &position) != 0) break;
    void* user = nullptr;
    get_channel_data(s, position, &user);
    if (user == notice_marker()) {
      reset_notice(reactor_register_notice(&g_sock.base));
      continue;
    }
    auto* r = static_cast<SocketRecord*>(user);
    g_sock.ready_events.fetch_add(1, std::memory_order_relaxed);
    if (is_channel_error(s, position)) {
      if (int rc = on_error(r)) return rc;
      continue;
    }
    // A completed writer may be the socket's last hand-over, after which
    // the record is the frame's to free: note both directions first.
    const bool writable = is_channel_writable(s, position) && r->writers.head;
    if (is_channel_readable(s, position)) {
      if (int rc = on_ready(r, &r->readers)) return rc;
    }
    if (writable) {
      if (int rc = on_ready(r, &r->writers)) return rc;
    }
  }
  return 0;
}

// Waits for socket events, or only looks when registrations are queued;
// with none queued and no socket waiting, nothing is looked at.
int wait_for_events() {
  kx_device_reactor& base = g_sock.base;
  if (has_registration(&base)) return g_sock.channels > 0 ? selector_wait(g_sock.selector, 0) : 0;
  base._register_sleepers.fetch_add(1);
  const int32_t timeout = has_registration(&base) ? 0 : g_sock.waiting.head ? kWaitingPollMs : -1;
  const int events = selector_wait(g_sock.selector, timeout);
  base._register_sleepers.fetch_sub(1);
  return events;
}

void* socket_handler(void*) {
  kx_ignore_signal();
  g_sock.state.store(KX_THREAD_RUNNING);
  int rc = 0;
  bool worked = false;
  while (!rc && g_sock.state.load() == KX_THREAD_RUNNING) {
    // Spins only while no socket waits for readiness, which it would miss.
    if (worked && g_sock.channels == 0) spin_for([] { return has_registration(&g_sock.base); });
    const int events = wait_for_events();
    if (events < 0) {
      rc = errno ? errno : -1;
      break;
    }
    rc = serve_events(events);
    worked = events > 0;
    while (!rc && g_sock.state.load() == KX_THREAD_RUNNING) {
      kx_msg* m = nullptr;
      if ((rc = pop_register_event(&g_sock.base, &m)) || !m) break;
      worked = true;
      rc = take_registration(m);
    }
    if (!rc) rc = serve_waiting();
    if (!rc) rc = poll_waiting();
  }
  end_reactor_thread(&g_sock.state, &g_sock.exit_code, rc);
  return nullptr;
}

}  // namespace

int init_socket_reactor(int* notice) {
  if (!notice) return kx::INVALID_ARGUMENT;
  g_sock.exit_code.store(0);
  g_sock.waiting = Chain{};
  g_sock.channels = 0;
  int rc = device_reactor_init(&g_sock.base);
  g_sock.base_up = rc == 0;
  if (!rc) *notice = reactor_complete_notice(&g_sock.base);
  if (!rc) rc = kx::pass_up(mpool_create_slab(sizeof(SocketRecord), kRecordBlocks, 0, &g_sock.record_pool));
  if (!rc) {
    set_init(&g_sock.sockets, socket_node_comparator);
    g_sock.sockets_up = true;
    rc = create_selector(channel_table_size(), &g_sock.selector);
  }
  if (!rc) rc = add_a_channel(g_sock.selector, reactor_register_notice(&g_sock.base), KX_SELECT_READ, notice_marker());
  if (!rc) rc = start_reactor_thread(socket_handler, 0, nullptr, &g_sock.state, &g_sock.thread, &g_sock.started);
  if (rc) uninit_socket_reactor();
  return rc;
}

int uninit_socket_reactor() {
  if (g_sock.started) {
    stop_reactor_thread(&g_sock.state, g_sock.thread, &g_sock.base);
    g_sock.started = false;
  }
  if (g_sock.sockets_up) {
    while (set_size(&g_sock.sockets) > 0) {
      auto* r = static_cast<SocketRecord*>(set_begin(&g_sock.sockets)->_data);
      kx_close_socket(r->fd);
      free_record(r);
    }
    g_sock.sockets_up = false;
  }
  destory_selector(g_sock.selector);
  g_sock.selector = nullptr;
  if (g_sock.record_pool) mpool_destory_slab(g_sock.record_pool);
  g_sock.record_pool = nullptr;
  if (g_sock.base_up) device_reactor_uninit(&g_sock.base);
  g_sock.base_up = false;
  g_sock.waiting = Chain{};
  g_sock.waiting_count.store(0);
  g_sock.done_here.clear();
  g_sock.done_next = 0;
  return 0;
}

bool stop_socket_thread(uint32_t wait_ms) {
  if (!g_sock.started) return true;
  request_stop(&g_sock.state);
  if (wait_thread_polls(&g_sock.state, g_sock.base._register_queue._notice._write_end, 1, wait_ms) != 0) return false;
  kx_finish_task(g_sock.thread);
  g_sock.started = false;
  return true;
}

namespace {

bool tried_here(uint16_t type) {
  return type == KX_OP_RECV || type == KX_OP_SEND || type == KX_OP_RECVFROM || type == KX_OP_SENDTO;
}

// Whether another operation of the socket in the same direction is the
// reactor's (or is on its way back from it): the new one must queue behind
// it. Those completed here are no obstacle, being taken back in order. A
// connect still under way holds up both directions: the socket thread may
// not have begun it yet, and a transfer tried before would find the socket
// unconnected.
bool direction_busy(SocketRecord* r, const kx_msg* msg) {
  const bool reader = is_reader(msg->_info._operation_type);
  uint32_t others = 0;
  for (t_list_node* n = list_begin(&r->messages); n != list_end(&r->messages); n = n->_nxt_node) {
    const auto* other = static_cast<const kx_msg*>(n->_data);
    if (other == msg) continue;
    const uint16_t type = other->_info._operation_type;
    if (type == KX_OP_CONNECT || type == KX_OP_PROXY_CONNECT) return true;
    if (is_reader(type) == reader) ++others;
  }
  return others > r->here[reader ? 1 : 0];
}

// The first run of a transfer whose direction is idle, on the frame thread:
// bytes that already wait, or room that is already there, cost no hand-over
// to the socket thread and back (two wake-ups). True when it completed; it
// is then taken back on the frame's next completion pass like any other.
bool first_run_here(SocketRecord* r, kx_msg* msg) {
  if (!tried_here(msg->_info._operation_type) || direction_busy(r, msg)) return false;
  int done = 1;
  const int result = handle_msg(msg, &done);
  msg->_tried = 1;
  if (!done) return false;
  note_failure(r, msg, result);
  set_msg_state(msg, KX_MSG_REGISTERED);
  msg->_ref_count = 1;
  msg->_result = static_cast<int16_t>(result);
  g_sock.done_here.push_back(msg);
  ++r->here[is_reader(msg->_info._operation_type) ? 1 : 0];
  return true;
}

}  // namespace

int register_socket_event(kx_msg* msg) {
  if (int rc = check_register(msg)) return rc;
  const int fd = static_cast<int>(msg->_info._device_id);
  SocketRecord* r = find_record(fd);
  if (!r) {
    if (int rc = new_record(fd, &r)) return rc;
  }
  ++r->ref_count;
  msg->_reactor_link = r;
  msg->_chain_next = nullptr;
  msg->_tried = 0;
  int rc = list_push(&r->messages, msg);
  if (!rc && first_run_here(r, msg)) return 0;
  if (!rc) {
    rc = register_event(&g_sock.base, msg, nullptr);
    if (rc) list_erase(&r->messages, list_end(&r->messages)->_pre_node);
  }
  if (rc) {
    --r->ref_count;
    if (r->ref_count == 0 && list_size(&r->messages) == 0) free_record(r);
  }
  return rc;
}

int unregister_socket(kx_msg* msg, uint8_t reason) {
  if (int rc = check_unregister(msg)) return rc;
  SocketRecord* r = find_record(static_cast<int>(msg->_info._device_id));
  if (!r) return KX_SOCKET_NO_RECORD;
  ++r->ref_count;
  int rc = unregister_event(&g_sock.base, msg, reason);
  if (rc) --r->ref_count;
  return rc;
}

int get_complete_socket_msg(kx_msg** msg) {
  for (;;) {
    kx_msg* m = nullptr;
    int rc = 0;
    // Those completed here first: a later operation of their direction
    // went to the socket thread only after them.
    if (g_sock.done_next < g_sock.done_here.size()) {
      m = g_sock.done_here[g_sock.done_next++];
      if (g_sock.done_next == g_sock.done_here.size()) {
        g_sock.done_here.clear();
        g_sock.done_next = 0;
      }
      --m->_ref_count;
      --record_of(m)->here[is_reader(m->_info._operation_type) ? 1 : 0];
    } else {
      rc = pop_complete_event(&g_sock.base, &m);
    }
    *msg = m;
    if (rc || !m) return rc;
    SocketRecord* r = record_of(m);
    if (!r) {
      kx_log_debug("\n #### get_complete_socket_msg(0x%X):%d ####\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(m)), 0);
      continue;
    }
    --r->ref_count;
    if (m->_ref_count == 0) {
      for (t_list_node* n = list_begin(&r->messages); n != list_end(&r->messages); n = n->_nxt_node) {
        if (n->_data != m) continue;
        list_erase(&r->messages, n);
        break;
      }
    }
    m->_info._pending_op_count = static_cast<uint16_t>(list_size(&r->messages));
    // With nothing handed over, the socket thread holds nothing of the socket.
    if (r->ref_count == 0 && !r->readers.head && !r->writers.head) free_record(r);
    return 0;
  }
}

int cancel_socket(int fd) {
  SocketRecord* r = find_record(fd);
  if (!r) return 0;
  for (t_list_node* n = list_begin(&r->messages); n != list_end(&r->messages); n = n->_nxt_node) {
    auto* m = static_cast<kx_msg*>(n->_data);
    if (msg_is_active(m)) {
      if (int rc = take_msg_out_of_timer(m)) return rc;
      if (int rc = unregister_socket(m, KX_MSG_STATE_CANCELLED)) return rc;
    } else {
      set_msg_state(m, KX_MSG_STATE_CANCELLED);
    }
  }
  return 0;
}

int peek_op_count(int fd, uint32_t* count) {
  if (!count) return kx::INVALID_ARGUMENT;
  SocketRecord* r = find_record(fd);
  // Every operation not yet handed back to its owner, completions still
  // waiting for the frame included: owners free their device at 0.
  *count = r ? static_cast<uint32_t>(list_size(&r->messages)) : 0;
  return 0;
}

uint32_t socket_reactor_ready_events() { return g_sock.ready_events.load(std::memory_order_relaxed); }

void socket_reactor_set_table_size(int32_t channels) { g_table_size_for_tests.store(channels > 0 ? channels : 0); }

int32_t socket_reactor_table_size() { return g_sock.selector ? g_sock.selector->_channel_count : 0; }

uint32_t socket_reactor_waiting() { return g_sock.waiting_count.load(std::memory_order_relaxed); }

bool socket_reactor_has_completion() {
  return g_sock.done_next < g_sock.done_here.size() || has_completion(&g_sock.base);
}
