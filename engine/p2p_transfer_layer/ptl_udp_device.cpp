#include "engine/p2p_transfer_layer/ptl_udp_device.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>

#include "engine/p2p_transfer_layer/ptl_cmd.h"
#include "engine/p2p_transfer_layer/ptl_device.h"
#include "engine/p2p_transfer_layer/udt/udt_device.h"
#include "engine/socket_proxy/socket_proxy.h"
#include "engine/socket_proxy/speed_limit.h"
#include "engine/task_manager/engine_state.h"
#include "runtime/asyn_frame/device.h"
#include "runtime/common/errcode.h"
#include "runtime/common/log.h"
#include "runtime/common/mempool.h"
#include "runtime/common/settings.h"
#include "runtime/interface/datagram.h"
#include "runtime/interface/socket.h"

namespace {

constexpr int kCancelled = -2;
// Datagrams read one after another on the engine thread before the next
// receive is posted, so other work of the thread gets its turn.
constexpr int kReadsPerPass = 64;
constexpr uint32_t kReadBatch = 16;

ptl_udp_device_state& S() { return ev_g().ptl_udp_device; }

// The pool goes with the socket unless a handler still holds a buffer.
void destroy_pool() {
  if (!S().pool || S().available != S().max) return;
  mpool_destory_slab(S().pool);
  S().pool = nullptr;
}

void close_now() {
  if (S().socket != -1) socket_proxy_close(S().socket);
  S().socket = -1;
  S().closing = 0;
  S().owed = 0;
  S().posted_sends = 0;
  destroy_pool();
}

// A completion during a close: the last one closes the socket.
bool finish_close(int32_t result, uint32_t pending) {
  if (result != kCancelled && !S().closing) return false;
  if (pending == 0) close_now();
  return true;
}

// Sizes one of the socket's buffers; what the system granted, as it counts
// it (twice the size asked for on Linux), or 0 when it cannot be read.
int size_buffer(int32_t sock, int option, int wanted) {
  setsockopt(sock, SOL_SOCKET, option, &wanted, sizeof wanted);
  int granted = 0;
  socklen_t len = sizeof granted;
  if (getsockopt(sock, SOL_SOCKET, option, &granted, &len) != 0) return 0;
  return granted;
}

void size_buffers(int32_t sock) {
  int wanted = PTL_DEFAULT_UDP_SOCKET_BUFFER;
  settings_get_int_item(PTL_UDP_SOCKET_BUFFER_SETTING, &wanted);
  S().receive_buffer = S().send_buffer = 0;
  S().buffer_capped = 0;
  if (wanted <= 0) return;  // the system's default
  S().receive_buffer = size_buffer(sock, SO_RCVBUF, wanted);
  S().send_buffer = size_buffer(sock, SO_SNDBUF, wanted);
  // Linux doubles what it grants for its own bookkeeping; half of it is the
  // size set.
  if (S().receive_buffer / 2 < wanted || S().send_buffer / 2 < wanted) {
    S().buffer_capped = 1;
    kx_log_warn(
        "UDP socket buffers: %d bytes wanted, %d (receive) and %d (send) granted; "
        "net.core.rmem_max and wmem_max set the limit\n",
        wanted, S().receive_buffer / 2, S().send_buffer / 2);
  }
}

int on_sent(int32_t result, uint32_t pending, char* buffer, uint32_t, void*);

// Posts a datagram whose buffer goes with the send.
int post_owned(char* buffer, uint32_t len, uint32_t ip, uint16_t port) {
  const kx_sockaddr addr{2, htons(port), ip};
  ++S().posted_sends;
  int rc = socket_proxy_sendto(S().socket, buffer, len, &addr, on_sent, nullptr);
  if (rc) {
    --S().posted_sends;
    kx_free(buffer);
  }
  return rc;
}

// The held datagrams leave, runs to one address in one call each; what the
// socket does not take at once is posted, in order.
void flush_held() {
  const uint32_t n = S().held_count;
  if (n == 0) return;
  ptl_held_datagram held[PTL_UDP_HELD_SENDS];
  std::copy(S().held, S().held + n, held);
  S().held_count = 0;
  uint32_t i = 0;
  if (S().socket != -1 && !S().closing) {
    while (i < n) {
      uint32_t run = 1;
      while (i + run < n && held[i + run].ip == held[i].ip && held[i + run].port == held[i].port) ++run;
      const char* buffers[PTL_UDP_HELD_SENDS];
      uint32_t lens[PTL_UDP_HELD_SENDS];
      for (uint32_t k = 0; k < run; ++k) {
        buffers[k] = held[i + k].buffer;
        lens[k] = held[i + k].len;
      }
      const uint32_t gone = ptl_udp_send_batch_now(buffers, lens, run, held[i].ip, held[i].port);
      for (uint32_t k = 0; k < gone; ++k) kx_free(held[i + k].buffer);
      i += gone;
      if (gone < run) break;
    }
  }
  for (; i < n; ++i) {
    if (S().socket == -1 || S().closing) {
      kx_free(held[i].buffer);
    } else {
      post_owned(held[i].buffer, held[i].len, held[i].ip, held[i].port);
    }
  }
}

// Sends of the handlers are held from here to the matching release.
void hold_sends() { S().holding = 1; }

void release_sends() {
  S().holding = 0;
  flush_held();
}

void dispatch(char* buffer, uint32_t received, const kx_sockaddr* sender) {
  int kept = 0;
  // Four bytes cannot hold a version and a type.
  if (received > 4 && received <= PTL_UDP_BUFFER_SIZE && sender) {
    ptl_handle_recv_cmd(buffer, received, sender->address, ntohs(sender->port), &kept);
  }
  if (!kept) ptl_free_udp_buffer(buffer);
}

// Datagrams that already wait are read here at once, a batch per call: a
// posted receive for each costs two hand-overs between threads. The next
// receive is posted once the socket is empty (or owed, without a free
// buffer). What the handlers send leaves at the end of the pass: the
// sender of a burst then reads all its acknowledgements at one wake-up, not
// a few per hand-over from its socket thread.
void read_waiting() {
  for (int i = 0; i < kReadsPerPass; i += kReadBatch) {
    if (S().socket == -1 || S().closing) break;
    // Only while buffers are plenty: near the low mark the posted receive
    // takes one at a time, as the mark's notices expect.
    if (S().available <= S().low_mark + kReadBatch) break;
    const uint32_t n = kReadBatch;
    kx_datagram batch[kReadBatch];
    uint32_t taken = 0;
    while (taken < n && speed_limit_pass_now(true, PTL_UDP_BUFFER_SIZE)) {
      char* buffer = nullptr;
      if (ptl_malloc_udp_buffer(&buffer) != 0) {
        speed_limit_refund(true, PTL_UDP_BUFFER_SIZE);
        break;
      }
      batch[taken++] = kx_datagram{buffer, PTL_UDP_BUFFER_SIZE, 0, {}};
    }
    uint32_t got = 0;
    if (taken > 0 && kx_recv_datagrams(S().socket, batch, taken, &got) != 0) got = 0;
    for (uint32_t k = got; k < taken; ++k) {
      speed_limit_refund(true, PTL_UDP_BUFFER_SIZE);
      ptl_free_udp_buffer(batch[k].buffer);
    }
    for (uint32_t k = 0; k < got; ++k) {
      socket_udp_device_count_recved(batch[k].length);
      // A handler may close the device: the rest are only freed then.
      if (S().socket == -1 || S().closing) {
        ptl_free_udp_buffer(batch[k].buffer);
      } else {
        dispatch(batch[k].buffer, batch[k].length, &batch[k].peer);
      }
    }
    if (got < taken || taken == 0) break;
  }
  release_sends();
  if (S().socket != -1 && !S().closing) ptl_udp_recvfrom();
}

int on_recvfrom(int32_t result, uint32_t pending, char* buffer, uint32_t received, const kx_sockaddr* sender,
                void*) {
  if (result == kCancelled || S().closing) {
    ptl_free_udp_buffer(buffer);
    finish_close(result, pending);
    return 0;
  }
  // Its answers leave with those of the datagrams read after it.
  hold_sends();
  if (result == 0) {
    dispatch(buffer, received, sender);
  } else {
    ptl_free_udp_buffer(buffer);
  }
  read_waiting();
  return 0;
}

int on_sent(int32_t result, uint32_t pending, char* buffer, uint32_t, void*) {
  kx_free(buffer);
  if (S().posted_sends > 0) --S().posted_sends;
  finish_close(result, pending);
  return 0;
}

}  // namespace

int ptl_udp_send_completed(int32_t result, uint32_t pending) {
  if (S().posted_sends > 0) --S().posted_sends;
  finish_close(result, pending);
  return 0;
}

int ptl_register_recv_cmd_handler(uint8_t type, ptl_recv_cmd_handler handler) {
  S().handlers[type] = handler;
  return 0;
}

int ptl_create_udp_device() {
  if (S().socket != -1) return -1;
  int port = PTL_DEFAULT_UDP_PORT;
  int max_buffers = int(PTL_UDP_BUFFER_POOL);
  int min_buffers = PTL_DEFAULT_MIN_UDP_BUFFERS;
  settings_get_int_item(PTL_UDP_PORT_SETTING, &port);
  settings_get_int_item(PTL_MAX_UDP_BUFFER_SETTING, &max_buffers);
  settings_get_int_item(PTL_MIN_UDP_BUFFER_SETTING, &min_buffers);
  if (port < 0 || port > 65535 || max_buffers < 0 || min_buffers < 0) return -1;

  int32_t sock = -1;
  if (int rc = socket_proxy_create(&sock, 2)) return rc;
  kx_sockaddr addr{2, htons(uint16_t(port)), 0};
  if (int rc = socket_proxy_bind(sock, &addr)) {
    socket_proxy_close(sock);
    return rc;
  }
  size_buffers(sock);
  if (!S().pool) {
    if (int rc = mpool_create_slab(PTL_UDP_BUFFER_SIZE, PTL_UDP_BUFFER_POOL, 0, &S().pool)) {
      socket_proxy_close(sock);
      return rc;
    }
    S().available = uint32_t(max_buffers);
    S().max = S().available;
  }
  S().socket = sock;
  S().low_mark = uint32_t(min_buffers);
  S().owed = 0;
  S().low = 0;
  S().closing = 0;
  // Port 0 lets the system choose: read back what was bound.
  kx_sockaddr bound = addr;
  if (kx_getsockname(sock, &bound) != 0) bound = addr;
  ptl_set_local_udp_port(ntohs(bound.port));
  return 0;
}

int ptl_close_udp_device() {
  if (S().socket == -1) return 0;
  uint32_t pending = 0;
  socket_proxy_peek_op_count(S().socket, KX_DEVICE_UDP, &pending);
  if (pending > 0) {
    S().closing = 1;
    return socket_proxy_cancel(S().socket, KX_DEVICE_UDP);
  }
  close_now();
  return 0;
}

int ptl_force_close_udp_device_socket() {
  S().socket = -1;
  S().closing = 0;
  return 0;
}

int32_t ptl_get_global_udp_socket() { return S().socket; }

int ptl_udp_sendto(char* buffer, uint32_t len, uint32_t ip, uint16_t port) {
  if (!buffer) return -1;
  if (S().socket == -1 || S().closing) {
    kx_free(buffer);
    return -1;
  }
  if (S().holding) {
    if (S().held_count == PTL_UDP_HELD_SENDS) flush_held();
    S().held[S().held_count++] = ptl_held_datagram{buffer, len, ip, port};
    return 0;
  }
  if (ptl_udp_send_now(buffer, len, ip, port) == 0) {
    kx_free(buffer);
    return 0;
  }
  return post_owned(buffer, len, ip, port);
}

uint32_t ptl_udp_send_batch_now(const char* const* buffers, const uint32_t* lens, uint32_t n, uint32_t ip,
                                uint16_t port) {
  // Held datagrams were sent first.
  flush_held();
  if (S().socket == -1 || S().closing || S().posted_sends != 0) return 0;
  constexpr uint32_t kBatch = 64;
  kx_datagram batch[kBatch];
  const kx_sockaddr addr{2, htons(port), ip};
  uint32_t done = 0;
  while (done < n) {
    uint32_t m = 0;
    while (m < kBatch && done + m < n && speed_limit_pass_now(false, lens[done + m])) {
      batch[m] = kx_datagram{const_cast<char*>(buffers[done + m]), lens[done + m], lens[done + m], addr};
      ++m;
    }
    if (m == 0) break;
    uint32_t sent = 0;
    const int rc = kx_send_datagrams(S().socket, batch, m, &sent);
    for (uint32_t k = 0; k < sent; ++k) socket_udp_device_count_sent(batch[k].length);
    // A datagram the system refused counts as lost on the way; what did
    // not leave goes back to the limiter, and to the caller when the socket
    // is full.
    const uint32_t gone = rc == 0 ? sent : rc == kx::WOULD_BLOCK ? 0 : 1;
    for (uint32_t k = gone; k < m; ++k) speed_limit_refund(false, batch[k].length);
    done += gone;
    if (gone == 0) break;
  }
  return done;
}

int ptl_udp_send_now(const char* buffer, uint32_t len, uint32_t ip, uint16_t port) {
  if (!buffer || S().socket == -1 || S().closing) return -1;
  return ptl_udp_send_batch_now(&buffer, &len, 1, ip, port) == 1 ? 0 : 1;
}

void ptl_udp_note_posted_send(int delta) {
  if (delta > 0 || S().posted_sends > 0) S().posted_sends += uint32_t(delta);
}

int ptl_udp_sendto_by_domain(char* buffer, uint32_t len, const char* host, uint16_t port) {
  if (!buffer) return -1;
  if (S().socket == -1 || S().closing || !host) {
    kx_free(buffer);
    return -1;
  }
  ++S().posted_sends;
  int rc = socket_proxy_sendto_by_domain(S().socket, buffer, len, host, port, on_sent, nullptr);
  if (rc) {
    --S().posted_sends;
    kx_free(buffer);
  }
  return rc;
}

int ptl_udp_recvfrom() {
  if (S().socket == -1 || S().closing) return -1;
  char* buffer = nullptr;
  if (ptl_malloc_udp_buffer(&buffer) != 0) {
    ptl_set_recv_udp_package(1);
    return 0;
  }
  int rc = socket_proxy_recvfrom(S().socket, buffer, PTL_UDP_BUFFER_SIZE, on_recvfrom, nullptr);
  if (rc) ptl_free_udp_buffer(buffer);
  return rc;
}

int ptl_malloc_udp_buffer(char** buffer) {
  if (!buffer) return -1;
  *buffer = nullptr;
  if (!S().pool || S().available == 0) return -1;
  if (mpool_get_slip(S().pool, buffer) != 0) {
    *buffer = nullptr;
    return -1;
  }
  --S().available;
  if (S().available < S().low_mark && !S().low) {
    S().low = 1;
    if (S().notify_low) S().notify_low(1);
  }
  return 0;
}

int ptl_free_udp_buffer(char* buffer) {
  if (!buffer || !S().pool) return -1;
  mpool_free_slip(S().pool, buffer);
  ++S().available;
  if (S().low && S().available >= S().low_mark) {
    S().low = 0;
    if (S().notify_low) S().notify_low(0);
  }
  if (S().owed) {
    S().owed = 0;
    ptl_udp_recvfrom();
  }
  if (S().socket == -1) destroy_pool();  // the last buffer back after a close
  return 0;
}

int ptl_set_recv_udp_package(int owed) {
  S().owed = owed;
  return 0;
}

int ptl_handle_recv_cmd(char* datagram, uint32_t len, uint32_t ip, uint16_t port, int* kept) {
  int dummy = 0;
  if (!kept) kept = &dummy;
  *kept = 0;
  if (!datagram || len < 5) return -1;
  const auto* p = reinterpret_cast<const uint8_t*>(datagram);
  const uint32_t version = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  if (version < PTL_MIN_VERSION) return PTL_ERR_OLD_VERSION;
  const uint8_t type = p[4];
  switch (type) {
    case SOMEONECALLYOU:
    case PUNCH_HOLE:
    case SYN:
    case RESET:
    case NAT_KEEPALIVE:
    case SN2NN_LOGOUT:
    case ADVANCED_ACK:
    case ADVANCED_DATA:
    case BROKER2:
    case UDP_BROKER:
    case ICALLSOMEONE_RESP:
    case PING_SN_RESP:
    case GET_MYSN_RESP:
    case GET_PEERSN_RESP:
      break;
    case 9:
    case 111:
      return 0;
    default:
      return PTL_ERR_UNKNOWN_TYPE;
  }
  ptl_recv_cmd_handler handler = S().handlers[type];
  if (!handler) return 0;
  return handler(datagram, len, ip, port, kept);
}

ptl_udp_state ptl_get_udp_state() {
  return ptl_udp_state{S().socket, S().available,      S().low_mark,    S().owed,
                       S().low,    S().receive_buffer, S().send_buffer, S().buffer_capped};
}
