/*
 * Takes in connections that peers open to this one, over TCP, UDT or through a broker, and holds
 * each in an accept record until its first command is complete. The record set, the listening
 * socket and the accept function live in one shared state object. A record gets a handle whose
 * callbacks drive it: connect starts the first read, receive collects header and body, then the
 * command goes to the registered accept function or, for a broker answer, the connection moves to
 * the waiting request. Every way out of a record leads through ptl_erase_ptl_accept_data, which
 * also closes what the handle still holds.
 */
#include "engine/p2p_transfer_layer/ptl_passive.h"

#include <arpa/inet.h>

#include <cstring>
#include <functional>

#include "engine/p2p_transfer_layer/ptl_device.h"
#include "engine/p2p_transfer_layer/ptl_interface.h"
#include "engine/p2p_transfer_layer/ptl_nat.h"
#include "engine/p2p_transfer_layer/tcp/tcp_device.h"
#include "engine/p2p_transfer_layer/udt/udt_device.h"
#include "engine/socket_proxy/socket_proxy.h"
#include "engine/task_manager/engine_state.h"
#include "runtime/asyn_frame/device.h"
#include "runtime/common/mempool.h"
#include "runtime/common/set.h"
#include "runtime/common/settings.h"
#include "runtime/interface/socket.h"

namespace {

// Four bytes of version, four of length and one of type: the least needed to judge a command.
constexpr uint32_t kHeaderLen = 9;

// Records are ordered by address. std::less gives a total order even for pointers into unrelated
// allocations, which a plain < does not promise.
int compare_record(const void* a, const void* b) {
  if (std::less<const void*>()(a, b)) return -1;
  return std::less<const void*>()(b, a) ? 1 : 0;
}

ptl_passive_state& S() { return ev_g().ptl_passive; }

const ptl_callback_table kPassiveTable{ptl_passive_connect_callback, ptl_passive_send_callback,
                                       ptl_passive_recv_callback,    nullptr,
                                       nullptr,                      ptl_passive_close_callback};

// The ready flag stays set after the records are cleared, so the set is initialised once and
// reused by a later start.
void ensure_set() {
  if (S().records_ready) return;
  set_init(&S().records, compare_record);
  S().records_ready = true;
}

// A full scan, because the set is sorted by address and not by age; the lowest _order is the
// oldest. Returns null when there is no record besides keep.
ptl_accept_data* oldest_but(const ptl_accept_data* keep) {
  ptl_accept_data* oldest = nullptr;
  for (t_set_node* n = set_begin(&S().records); n != set_end(&S().records); n = successor(&S().records, n)) {
    auto* r = static_cast<ptl_accept_data*>(n->_data);
    if (r != keep && (!oldest || r->_order < oldest->_order)) oldest = r;
  }
  return oldest;
}

// Frees memory only. The record must already be out of the set and its handle closed or destroyed.
void free_record(ptl_accept_data* r) {
  kx_free(r->_buffer);
  kx_free(r);
}

// A record with a handle of the given kind; the caller gives it its device.
ptl_accept_data* new_record(uint32_t kind, uint32_t connect_type) {
  ensure_set();
  ptl_accept_data* r = nullptr;
  if (kx_malloc(sizeof(ptl_accept_data), &r) != 0) return nullptr;
  *r = ptl_accept_data{nullptr, nullptr, PTL_ACCEPT_BUFFER, 0, 0, ++S().order};
  if (kx_malloc(PTL_ACCEPT_BUFFER, &r->_buffer) != 0 || ptl_create_device(&r->_handle, r, &kPassiveTable) != 0) {
    free_record(r);
    return nullptr;
  }
  r->_handle->_device_type = kind;
  r->_handle->_connect_type = connect_type;
  if (set_insert_node(&S().records, r) != 0) {
    ptl_destroy_device(r->_handle);
    free_record(r);
    return nullptr;
  }
  // The new record is already counted here, so with the set at its limit this insert makes one too
  // many and the oldest other record is closed to make room.
  if (set_size(&S().records) > PTL_MAX_ACCEPT_RECORDS) ptl_erase_ptl_accept_data(oldest_but(r));
  return r;
}

// Little-endian, read byte by byte so the position needs no alignment; the unsigned cast prevents
// sign extension. Bytes 10 01 00 00 (hex) give 0x110, or 272.
uint32_t get_u32(const char* p) {
  const auto* b = reinterpret_cast<const uint8_t*>(p);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// Keeps what has arrived and asks for the rest: with 9 bytes received and a total of 50, 41 are
// still required. If growing fails, the old buffer stays with the record, and the caller erases
// both.
int read_more(ptl_accept_data* r, uint32_t total) {
  if (total > r->_capacity) {
    char* bigger = nullptr;
    if (kx_malloc(total, &bigger) != 0) return -1;
    std::memcpy(bigger, r->_buffer, r->_received);
    kx_free(r->_buffer);
    r->_buffer = bigger;
    r->_capacity = total;
  }
  return ptl_recv_cmd(r->_handle, r->_buffer + r->_received, total - r->_received, r->_capacity - r->_received);
}

int answer_broker(ptl_accept_data* r, uint32_t total) {
  ptl_transfer_layer_control_cmd c{};
  if (ptl_extract_transfer_layer_control_cmd(r->_buffer, total, &c) != 0) return -1;
  // Kept in the record because the send callback uses it to look up the request again.
  r->_broker_seq = c._seq;
  if (c._check != ptl_transfer_layer_control_check(c._seq)) return -1;
  if (!ptl_find_active_tcp_broker_data(c._seq)) return -1;
  char* resp = nullptr;
  uint32_t len = 0;
  if (ptl_build_transfer_layer_control_resp_cmd(1, &resp, &len) != 0) return -1;
  return ptl_send(r->_handle, resp, len);
}

void close_listen_now() {
  if (S().listen != -1) socket_proxy_close(S().listen);
  S().listen = -1;
}

}  // namespace

int ptl_regiest_p2p_accept_func(ptl_p2p_accept_func accept) {
  S().accept = accept;
  return 0;
}

int ptl_create_passive_connect() {
  if (S().listen != -1) return -1;
  ensure_set();
  int port = PTL_DEFAULT_TCP_PORT;
  settings_get_int_item(PTL_TCP_PORT_SETTING, &port);
  if (port < 0 || port > 65535) return -1;
  int32_t sock = -1;
  if (int rc = socket_proxy_create(&sock, 1)) return rc;
  kx_sockaddr addr{2, htons(uint16_t(port)), 0};
  int rc = socket_proxy_bind(sock, &addr);
  if (rc == 0) rc = socket_proxy_listen(sock, int(PTL_LISTEN_BACKLOG));
  if (rc == 0) {
    // A configured port of 0 lets the system choose at bind, so the real port is read back before
    // it is published.
    kx_sockaddr bound = addr;
    if (kx_getsockname(sock, &bound) != 0) bound = addr;
    ptl_set_local_tcp_port(ntohs(bound.port));
    // Set before the accept is posted, since the completion reads the socket from here to post the
    // next one.
    S().listen = sock;
    S().closing = false;
    rc = socket_proxy_accept(sock, ptl_accept_passive_tcp_connect, nullptr);
  }
  if (rc != 0) {
    socket_proxy_close(sock);
    S().listen = -1;
  }
  return rc;
}

int ptl_close_passive_connect() {
  if (S().records_ready) {
    // Restarts from the first node each time, because erasing a record removes its node from the
    // set.
    while (set_size(&S().records) > 0)
      ptl_erase_ptl_accept_data(static_cast<ptl_accept_data*>(set_begin(&S().records)->_data));
    set_clear(&S().records);
  }
  if (S().listen == -1) return 0;
  // Raised before the cancel, so an accept that completes first is recognised as belonging to a
  // closing listener.
  S().closing = true;
  uint32_t pending = 0;
  socket_proxy_peek_op_count(S().listen, KX_DEVICE_TCP, &pending);
  // The cancelled accept closes the socket when it completes.
  if (pending > 0) return socket_proxy_cancel(S().listen, KX_DEVICE_TCP);
  close_listen_now();
  return 0;
}

int32_t ptl_get_passive_listen_socket() { return S().listen; }

// Only forgets the socket; it does not close it.
int ptl_force_close_passive_socket() {
  S().listen = -1;
  S().closing = false;
  return 0;
}

// Completion of the one outstanding accept. A cancelled or closing listener ends here; otherwise
// the next accept is posted, even if this one failed.
int ptl_accept_passive_tcp_connect(int32_t result, uint32_t, int32_t accepted, void*) {
  if (result == KX_MSG_CANCELLED) {
    close_listen_now();
    S().closing = false;
    return 0;
  }
  if (S().closing) {
    // Accepted just before the cancel reached it: nothing takes the
    // connection any more, and no cancelled answer will come to close the
    // listening socket.
    if (result == 0) socket_proxy_close(accepted);
    close_listen_now();
    S().closing = false;
    return 0;
  }
  if (result == 0) {
    ptl_accept_data* r = new_record(PTL_DEVICE_TCP, PTL_CONNECT_TCP_ACCEPTED);
    tcp_device* d = nullptr;
    if (!r) {
      socket_proxy_close(accepted);
    } else if (tcp_device_create(&d, accepted, r->_handle) != 0) {
      socket_proxy_close(accepted);
      // No device was attached, so the handle must not be closed as a TCP one.
      r->_handle->_device_type = PTL_DEVICE_NONE;
      ptl_erase_ptl_accept_data(r);
    } else {
      r->_handle->_device = d;
      ptl_passive_connect_callback(0, r->_handle, 0);
    }
  }
  if (S().listen != -1) socket_proxy_accept(S().listen, ptl_accept_passive_tcp_connect, nullptr);
  return 0;
}

// Takes over the socket, closing it on failure. The connection is already up, so the connect
// callback is called directly to start reading. That callback returns 0 even if it had to drop the
// record.
int ptl_accept_passive_tcp_broker_connect(int32_t sock, uint32_t seq) {
  ptl_accept_data* r = new_record(PTL_DEVICE_TCP, PTL_CONNECT_TCP_TO_BROKER_CALLER);
  tcp_device* d = nullptr;
  if (!r || tcp_device_create(&d, sock, r->_handle) != 0) {
    socket_proxy_close(sock);
    if (r) {
      r->_handle->_device_type = PTL_DEVICE_NONE;
      ptl_erase_ptl_accept_data(r);
    }
    return -1;
  }
  r->_handle->_device = d;
  r->_broker_seq = seq;
  return ptl_passive_connect_callback(0, r->_handle, 0);
}

int ptl_accept_passive_udp_broker_connect(uint32_t seq, uint32_t ip, uint16_t port, uint32_t peer_hash) {
  ptl_accept_data* r = new_record(PTL_DEVICE_UDT, PTL_CONNECT_UDT_TO_BROKER_CALLER);
  if (!r) return -1;
  udt_device* d = nullptr;
  // The low 16 bits of the sequence number serve as the peer's port.
  if (udt_device_create(&d, udt_generate_source_port(), uint16_t(seq), peer_hash, r->_handle) != 0 ||
      udt_add_device(d) != 0) {
    if (d) udt_device_close(d);
    r->_handle->_device_type = PTL_DEVICE_NONE;
    ptl_erase_ptl_accept_data(r);
    return -1;
  }
  r->_handle->_device = d;
  r->_broker_seq = seq;
  return udt_device_connect(d, ip, port);
}

// The SYN's ports are swapped for our device: its destination is our source. Outside NAT, a
// nonzero destination port is looked up as a broker sequence number, and a SYN matching no live
// request is ignored with 0. All others get a new record.
int ptl_accept_udt_passvie_connect(const udt_syn_cmd* syn, uint32_t ip, uint16_t port) {
  if (!syn) return -1;
  const bool nat = ptl_local_is_in_nat();
  udt_device* d = nullptr;
  if (syn->_dst_port != 0 && !nat) {
    // The answer to a UDP broker request of ours.
    active_udp_broker_data* b = ptl_find_active_udp_broker_data(syn->_dst_port);
    if (!b || !b->_handle) return 0;
    if (udt_device_create(&d, syn->_dst_port, syn->_src_port, syn->_peer_hash, b->_handle) != 0) return -1;
    if (udt_add_device(d) != 0) {
      udt_device_close(d);
      return -1;
    }
    b->_handle->_device_type = PTL_DEVICE_UDT;
    b->_handle->_device = d;
    // The result is held until the request is erased, which happens either way because its handle
    // now has the device.
    const int rc = udt_passive_connect(d, syn, ip, port);
    ptl_erase_active_udp_broker_data(b);
    return rc;
  }
  ptl_accept_data* r = new_record(PTL_DEVICE_UDT, nat ? PTL_CONNECT_UDT_ACCEPTED_NAT : PTL_CONNECT_UDT_ACCEPTED_PUBLIC);
  if (!r) return -1;
  if (udt_device_create(&d, syn->_dst_port, syn->_src_port, syn->_peer_hash, r->_handle) != 0 ||
      udt_add_device(d) != 0) {
    if (d) udt_device_close(d);
    r->_handle->_device_type = PTL_DEVICE_NONE;
    ptl_erase_ptl_accept_data(r);
    return -1;
  }
  r->_handle->_device = d;
  return udt_passive_connect(d, syn, ip, port);
}

// Unlinks the record first, then detaches and closes the handle. Clearing _user_data makes
// callbacks that arrive during or after the close find no record and return at once. The peer hash
// is read while the device still exists.
int ptl_erase_ptl_accept_data(ptl_accept_data* r) {
  if (!r) return -1;
  t_set_node* n = nullptr;
  set_find_iterator(&S().records, r, &n);
  if (n != set_end(&S().records)) set_erase_iterator(&S().records, n);
  if (ptl_device* h = r->_handle) {
    r->_handle = nullptr;
    if (h->_connect_type == PTL_CONNECT_UDT_TO_BROKER_CALLER && h->_device_type == PTL_DEVICE_UDT && h->_device) {
      ptl_delete_passive_udp_broker_data(static_cast<udt_device*>(h->_device)->_key._peer_hash, r->_broker_seq);
    }
    h->_user_data = nullptr;
    // A TCP close with operations pending ends in the close-done function, which destroys the handle.
    if (ptl_close_device(h) == 0) ptl_destroy_device(h);
  }
  free_record(r);
  return 0;
}

int ptl_passive_connect_callback(int32_t result, ptl_device* h, uint32_t) {
  auto* r = static_cast<ptl_accept_data*>(h ? h->_user_data : nullptr);
  if (!r) return 0;
  if (result != 0 || ptl_recv_cmd(h, r->_buffer, kHeaderLen, r->_capacity) != 0) return ptl_erase_ptl_accept_data(r);
  return 0;
}

// Runs once per completed read and decides from the running byte count: header incomplete, body
// incomplete, or whole command ready.
int ptl_passive_recv_callback(int32_t result, ptl_device* h, uint32_t bytes) {
  auto* r = static_cast<ptl_accept_data*>(h ? h->_user_data : nullptr);
  if (!r) return 0;
  if (result != 0) return ptl_erase_ptl_accept_data(r);
  r->_received += bytes;
  if (r->_received < kHeaderLen) return read_more(r, kHeaderLen) == 0 ? 0 : ptl_erase_ptl_accept_data(r);
  const uint32_t version = get_u32(r->_buffer);
  const uint32_t length = get_u32(r->_buffer + 4);
  const uint8_t type = uint8_t(r->_buffer[8]);
  if (version < PTL_MIN_FIRST_CMD_VERSION || version > PTL_MAX_FIRST_CMD_VERSION) return ptl_erase_ptl_accept_data(r);
  // The type byte counts in the length; a command longer than any peer command is refused.
  if (length < 1 || uint64_t(length) + 8 > PTL_MAX_FIRST_CMD) return ptl_erase_ptl_accept_data(r);
  // Length counts from the type byte, so 42 means 50 bytes in all. The 64-bit check above keeps
  // this sum from wrapping: 0xFFFFFFFF would otherwise become 7.
  const uint32_t total = length + 8;
  if (r->_received < total) return read_more(r, total) == 0 ? 0 : ptl_erase_ptl_accept_data(r);
  if (type == TRANSFER_LAYER_CONTROL) {
    // Waits for the answer's send; without a request of ours it is closed.
    return answer_broker(r, total) == 0 ? 0 : ptl_erase_ptl_accept_data(r);
  }
  // The record and buffer are freed right after this call, so the accept function must take over
  // or copy what it wants to keep, and must not erase the record itself.
  if (S().accept) S().accept(r, r->_buffer, total);
  return ptl_erase_ptl_accept_data(r);
}

int ptl_passive_send_callback(int32_t result, ptl_device* h, uint32_t) {
  auto* r = static_cast<ptl_accept_data*>(h ? h->_user_data : nullptr);
  if (!r) return 0;
  // Looked up again because the request may have been withdrawn while the answer was being sent.
  active_tcp_broker_data* b = result == 0 ? ptl_find_active_tcp_broker_data(r->_broker_seq) : nullptr;
  if (b && b->_handle && h->_device_type == PTL_DEVICE_TCP && h->_device) {
    // The connection moves to the broker request's handle.
    auto* d = static_cast<tcp_device*>(h->_device);
    b->_handle->_device_type = PTL_DEVICE_TCP;
    b->_handle->_device = d;
    d->_owner = b->_handle;
    // Emptied so that erasing the record does not close the connection just handed over.
    h->_device_type = PTL_DEVICE_NONE;
    h->_device = nullptr;
    // Saved because b is erased before the owner is told of its connection.
    ptl_device* owner = b->_handle;
    ptl_erase_active_tcp_broker_data(b);
    ptl_erase_ptl_accept_data(r);
    return ptl_connect_callback(0, owner);
  }
  return ptl_erase_ptl_accept_data(r);
}

// The record is already detached by now; only the handle is left to destroy.
int ptl_passive_close_callback(ptl_device* h) { return ptl_destroy_device(h); }

uint32_t ptl_accept_record_count() { return S().records_ready ? set_size(&S().records) : 0; }
