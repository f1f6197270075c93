/*
 * Gives the engine its socket calls: create, bind, connect, send, receive, count, cancel and
 * close, with results delivered through callbacks. The general send and receive calls first look
 * for a tunnel record on the socket and otherwise queue with the speed limiter, while the browser
 * calls go straight to the frame. Posted socket operations carry a notify record and end in
 * socket_proxy_msg_notify, which calls back and frees that record. Connects and sends by host name
 * may first wait for a DNS lookup, whose message id is kept per socket so that counts and cancels
 * can reach it. The shared state sits in the engine record and needs init_socket_proxy_module
 * before use.
 */
#include "engine/socket_proxy/socket_proxy.h"

#include <cstring>
#include <vector>

#include "engine/socket_proxy/socket_encap.h"
#include "engine/socket_proxy/speed_limit.h"
#include "engine/task_manager/engine_state.h"
#include "runtime/asyn_frame/asyn_frame.h"
#include "runtime/asyn_frame/device.h"
#include "runtime/common/clock.h"
#include "runtime/common/errcode.h"
#include "runtime/common/format.h"
#include "runtime/common/identity.h"
#include "runtime/common/list.h"
#include "runtime/common/mempool.h"
#include "runtime/common/set.h"
#include "runtime/common/settings.h"
#include "runtime/common/utility.h"
#include "runtime/interface/socket.h"

// One node per socket with lookups under way: two lookups on the same socket share a node with two
// ids. The node leaves its set when its last id is removed.
struct sp_dns_wait_node {
  int32_t _socket;
  tagLIST _msg_ids;  // DNS message ids, as uintptr_t
};

namespace {

// The value of AF_INET, used both for creating sockets and for the addresses built here.
constexpr uint16_t kFamilyInet = 2;

ev_socket_proxy_state& S() { return ev_g().socket_proxy; }

// The address arrays of DNS requests: room for one address each.
struct sp_ip_array {
  uint32_t ip[1];
};

// Swaps the two bytes, so port 80 (0x0050) becomes 0x5000. The swap is its own inverse, which is
// why bind also uses it to read a port back.
uint16_t to_net16(uint16_t v) { return uint16_t((v >> 8) | (v << 8)); }

// A partial receive on a TCP socket with nothing else outstanding is first
// tried on the engine thread: bytes already waiting in the socket complete
// it on the frame's next pass, without the round trip through the socket
// thread. Until then it counts as the socket's pending operation, and a
// cancel turns its result into a cancellation. Records are found by serial,
// so a pass that comes after the module stopped finds none.
// The records are sp_direct_recv, kept in the engine record.
constexpr uint32_t kDirectRecvTag = 0x5350;

// Empty records are left out because their receive was passed on to the frame, which counts it
// itself; counting both would give two for one receive.
uint32_t direct_count(int32_t sock) {
  uint32_t n = 0;
  for (const sp_direct_recv& d : S().direct) n += d.sock == sock && !d.empty ? 1 : 0;
  return n;
}

// Orders nodes by socket alone, so a key with nothing but the socket filled in finds the full
// node. It compares instead of subtracting, since a difference of two int32_t values can overflow.
int fd_dns_node_comparator(const void* a, const void* b) {
  const int32_t x = static_cast<const sp_dns_wait_node*>(a)->_socket;
  const int32_t y = static_cast<const sp_dns_wait_node*>(b)->_socket;
  if (x == y) return 0;
  return x > y ? 1 : -1;
}

// Any type other than TCP gets the UDP set.
kx_set* wait_set_of(uint16_t device_type) { return device_type == KX_DEVICE_TCP ? &S().tcp_dns_set : &S().udp_dns_set; }

sp_dns_wait_node* find_wait_node(kx_set* set, int32_t sock) {
  // Before init and after uninit the sets are not usable, so a lookup in them simply finds
  // nothing.
  if (!S().sets_up) return nullptr;
  sp_dns_wait_node key{};
  key._socket = sock;
  void* found = nullptr;
  set_find_node(set, &key, &found);
  return static_cast<sp_dns_wait_node*>(found);
}

// Adds a lookup's message id to the socket's node, making the node when the
// socket has none.
int add_wait_id(kx_set* set, int32_t sock, uint32_t msg_id) {
  // The id goes into the list before a new node enters the set, so no node is ever in the set with
  // an empty list. On failure just a node made here is undone; one that already existed keeps its
  // earlier ids.
  sp_dns_wait_node* node = find_wait_node(set, sock);
  bool fresh = false;
  if (!node) {
    if (mpool_get_slip(S().wait_node_pool, &node) != 0 || !node) return SP_ERR_NO_RECORD;
    node->_socket = sock;
    list_init(&node->_msg_ids);
    fresh = true;
  }
  // The id itself is stored in the pointer value; there is nothing behind it to free.
  int rc = list_push(&node->_msg_ids, reinterpret_cast<void*>(uintptr_t{msg_id}));
  if (rc == 0 && fresh) rc = set_insert_node(set, node);
  if (rc != 0 && fresh) {
    list_clear(&node->_msg_ids);
    mpool_free_slip(S().wait_node_pool, node);
  }
  return rc;
}

// The node has to leave the set first, as the set still refers to it until then; its list is
// emptied before the slot goes back to the pool.
void free_wait_node(kx_set* set, sp_dns_wait_node* node) {
  set_erase_node(set, node);
  list_clear(&node->_msg_ids);
  mpool_free_slip(S().wait_node_pool, node);
}

void remove_wait_id(kx_set* set, int32_t sock, uint32_t msg_id) {
  sp_dns_wait_node* node = find_wait_node(set, sock);
  // A lookup whose id could not be recorded also completes and arrives here, so a missing node is
  // a normal case.
  if (!node) return;
  for (t_list_node* n = list_begin(&node->_msg_ids); n != list_end(&node->_msg_ids); n = n->_nxt_node) {
    if (reinterpret_cast<uintptr_t>(n->_data) == msg_id) {
      list_erase(&node->_msg_ids, n);
      // The erased list node must not be used to step on, and one match is enough.
      break;
    }
  }
  if (list_size(&node->_msg_ids) == 0) free_wait_node(set, node);
}

void clear_wait_set(kx_set* set, bool close_sockets) {
  // Takes the first node again on each round, since free_wait_node removes it from the set and an
  // iterator kept across that would be stale.
  while (set_size(set) > 0) {
    auto* node = static_cast<sp_dns_wait_node*>(set_begin(set)->_data);
    if (close_sockets) kx_close_socket(node->_socket);
    free_wait_node(set, node);
  }
}

// Gives 0 when the count cannot be had, because socket_proxy_peek_op_count clears its output
// before asking the frame.
uint32_t pending_of(int32_t sock, uint16_t device_type) {
  uint32_t count = 0;
  socket_proxy_peek_op_count(sock, device_type, &count);
  return count;
}

// Posts one socket operation with a notification record; 12289 when no
// record can be had, else the frame's result.
int post_socket_op(int32_t sock, uint16_t device_type, uint16_t operation, void* para, sp_callback callback,
                   void* user_data, uint32_t timeout_ms) {
  sp_notify_record* record = nullptr;
  if (mpool_get_slip(S().notify_pool, &record) != 0 || !record) return SP_ERR_NO_RECORD;
  record->_callback = callback;
  record->_user_data = user_data;
  kx_msg_info info{};
  // The socket serves as the device id; cancels and counts by device id depend on this, and
  // socket_proxy_msg_notify reads the socket back from it.
  info._device_id = uint32_t(sock);
  info._msg_kind = 2;
  info._device_type = device_type;
  info._operation_type = operation;
  info._para = para;
  info._user_data = record;
  const int rc = post_message(&info, socket_proxy_msg_notify, 1, timeout_ms, nullptr);
  // After a successful post the record belongs to socket_proxy_msg_notify, which frees it; only a
  // refused post leaves it to be freed here.
  if (rc != 0) mpool_free_slip(S().notify_pool, record);
  return rc;
}

// Posts a lookup of host whose answer goes into the array; the message id.
int post_dns(const char* host, uint32_t* ip_array, kx_msg_callback callback, void* context, uint32_t* msg_id) {
  kx_op_dns_para para{};
  para._host_name = const_cast<char*>(host);
  // The length includes the terminating zero: "abc" gives 4.
  para._host_name_len = uint32_t(std::strlen(host) + 1);
  para._ip_list = ip_array;
  para._ip_count = 1;
  kx_msg_info info{};
  // A lookup is posted under device 0 with no device type, so the frame's count and cancel for a
  // socket do not cover it. The wait sets fill that gap.
  info._device_id = 0;
  info._msg_kind = 2;
  info._device_type = KX_DEVICE_NONE;
  info._operation_type = KX_OP_DNS;
  info._para = &para;
  info._user_data = context;
  return post_message(&info, callback, 1, SP_DNS_TIMEOUT_MS, msg_id);
}

bool bad_host(const char* host) { return !host || std::strlen(host) <= 2; }

// A dotted address or a live cache row: 0 and the address.
int known_address(const char* host, uint32_t* ip) {
  // Dotted text needs no lookup and is tried first. A result other than 0 means that neither way
  // gave an address and the caller has to post a lookup.
  if (kx_inet_aton(host, ip) == 0) return 0;
  return dns_common_cache_query(host, ip);
}

}  // namespace

int init_socket_proxy_module() {
  // Each step runs only if the ones before it succeeded. After a failure
  // uninit_socket_proxy_module can clear up a half-finished start, as it checks sets_up and each
  // pool pointer.
  int rc = init_socket_encap();
  if (rc == 0) rc = mpool_create_slab(sizeof(sp_notify_record), SP_NOTIFY_POOL, 0, &S().notify_pool);
  if (rc == 0) rc = mpool_create_slab(sizeof(sp_connect_context), SP_CONNECT_CONTEXT_POOL, 0, &S().connect_pool);
  if (rc == 0) rc = mpool_create_slab(sizeof(sp_sendto_context), SP_SENDTO_CONTEXT_POOL, 0, &S().sendto_pool);
  if (rc == 0) rc = mpool_create_slab(sizeof(sp_dns_wait_node), SP_DNS_WAIT_NODE_POOL, 0, &S().wait_node_pool);
  if (rc == 0) {
    set_init(&S().tcp_dns_set, fd_dns_node_comparator);
    set_init(&S().udp_dns_set, fd_dns_node_comparator);
    S().sets_up = true;
    for (int i = 0; i < DNS_COMMON_CACHE_ROWS; ++i) {
      dns_common_cache_row& row = S().rows[i];
      // A zeroed row has address 0, which the query treats as no address. The settings supply just
      // the host name, so a row gives no hit until a lookup of that name has been answered.
      std::memset(&row, 0, sizeof row);
      char key[64];
      // Setting keys count from 1 and rows from 0: row 0 is read from the prefix followed by "1".
      kx_snprintf(key, sizeof key, "%s%d", DNS_COMMON_CACHE_SETTING_PREFIX, i + 1);
      settings_get_str_item(key, row._host_name, sizeof row._host_name);
    }
    rc = init_socket_proxy_speed_limit();
  }
  if (rc != 0) uninit_socket_proxy_module();
  return rc;
}

int uninit_socket_proxy_module() {
  S().direct.clear();  // their passes, if still to come, find nothing
  uninit_socket_proxy_speed_limit();
  if (S().sets_up) {
    // TCP sockets still waiting for a lookup are closed here, while UDP sockets keep open and
    // merely lose their nodes.
    socket_proxy_clear_fd_msgid_set();
    clear_wait_set(&S().udp_dns_set, false);
    set_clear(&S().tcp_dns_set);
    set_clear(&S().udp_dns_set);
    S().sets_up = false;
  }
  // The pools go after the sets, because clearing a set returns its nodes to wait_node_pool.
  // Clearing the pointers keeps a second call from destroying a pool twice and makes
  // try_direct_recv decline.
  for (kx_slab** pool : {&S().notify_pool, &S().connect_pool, &S().sendto_pool, &S().wait_node_pool}) {
    if (*pool) mpool_destory_slab(*pool);
    *pool = nullptr;
  }
  uninit_socket_encap();
  return 0;
}

// Closes each TCP socket that has a lookup waiting and empties the set, which stays set up for
// further use.
int socket_proxy_clear_fd_msgid_set() {
  if (S().sets_up) clear_wait_set(&S().tcp_dns_set, true);
  return 0;
}

int socket_proxy_create(int32_t* sock, int type) {
  int fd = -1;
  const int rc = kx_create_socket(kFamilyInet, type, 0, &fd);
  // A failed create stores -1, so the caller never keeps a stale number.
  if (sock) *sock = rc == 0 ? fd : -1;
  return rc;
}

int socket_proxy_create_http_client(int32_t* sock, int type) {
  socket_encap_http_client* record = nullptr;
  int rc = kx_malloc(uint32_t(sizeof *record), &record);
  if (rc != 0 || !record) return rc ? rc : SP_ERR_NO_RECORD;
  // Zero is the starting state of the tunnel: no response due, sending idle (ENCAP_SEND_IDLE is 0)
  // and both buffers empty.
  std::memset(static_cast<void*>(record), 0, sizeof *record);
  record->_kind = ENCAP_KIND_HTTP_CLIENT;
  rc = socket_proxy_create(sock, type);
  if (rc == 0) {
    record->_socket = *sock;
    // Once inserted, the record is found through the socket, and socket_proxy_close removes it. If
    // the insert fails, the socket is closed and the record freed here, so the caller is left with
    // neither.
    rc = insert_socket_encap_prop(*sock, record);
    if (rc != 0) {
      kx_close_socket(*sock);
      *sock = -1;
    }
  }
  if (rc != 0) kx_free(record);
  return rc;
}

// Makes no tunnel record, so the general calls treat this socket as a plain one too.
int socket_proxy_create_browser(int32_t* sock, int type) { return socket_proxy_create(sock, type); }

int socket_proxy_bind(int32_t sock, kx_sockaddr* addr) {
  if (!addr) return SP_ERR_BAD_ARGUMENT;
  int rc = 0;
  // Makes up to three tries and moves on after any bind error, returning the last one. The
  // caller's address is changed in place, so after success it holds the port really bound.
  // Starting from port 8000 (0x1F40, stored as 0x401F), the next tries are 8256 and 8512.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      // One more on the network-order value is 256 more on the port; past
      // 65535 it would wrap into the low ports, so stop there.
      if (to_net16(addr->port) > 0xFFFF - 256) break;
      addr->port = uint16_t(addr->port + 1);
    }
    rc = kx_socket_bind(sock, addr);
    if (rc == 0) return 0;
  }
  return rc;
}

int socket_proxy_listen(int32_t sock, int backlog) { return kx_socket_listen(sock, backlog); }

int socket_proxy_accept(int32_t sock, sp_accept_callback callback, void* user_data) {
  if (!callback) return SP_ERR_BAD_ARGUMENT;
  kx_op_accept_para para{};
  // Preset to -1 so that a completion without an accepted socket does not look like one.
  para._socket = -1;
  sp_callback cb;
  cb.accept = callback;
  return post_socket_op(sock, KX_DEVICE_TCP, KX_OP_ACCEPT, &para, cb, user_data, KX_NO_TIMEOUT);
}

int socket_proxy_connect(int32_t sock, const kx_sockaddr* addr, sp_connect_callback callback, void* user_data) {
  if (!callback || !addr) return SP_ERR_BAD_ARGUMENT;
  // The port in addr must already be in network order; the by-domain calls convert theirs with
  // to_net16 first.
  kx_sockaddr para = *addr;
  sp_callback cb;
  cb.connect = callback;
  return post_socket_op(sock, KX_DEVICE_TCP, KX_OP_CONNECT, &para, cb, user_data, SP_CONNECT_TIMEOUT_MS);
}

int socket_proxy_connect_by_domain(int32_t sock, const char* host, uint16_t port, sp_connect_callback callback,
                                   void* user_data) {
  if (bad_host(host)) return SP_ERR_BAD_ARGUMENT;
  uint32_t ip = 0;
  if (known_address(host, &ip) == 0) {
    const kx_sockaddr addr{kFamilyInet, to_net16(port), ip};
    return socket_proxy_connect(sock, &addr, callback, user_data);
  }
  // The direct path above has this check inside socket_proxy_connect; the lookup path needs its
  // own before anything is allocated.
  if (!callback) return SP_ERR_BAD_ARGUMENT;
  sp_connect_context* context = nullptr;
  if (mpool_get_slip(S().connect_pool, &context) != 0 || !context) return SP_ERR_NO_RECORD;
  sp_ip_array* ips = nullptr;
  if (kx_malloc(uint32_t(sizeof *ips), &ips) != 0 || !ips) {
    mpool_free_slip(S().connect_pool, context);
    return SP_ERR_NO_RECORD;
  }
  ips->ip[0] = 0;
  *context = sp_connect_context{sock, callback, user_data, to_net16(port), ips->ip};
  uint32_t msg_id = 0;
  int rc = post_dns(host, ips->ip, socket_proxy_connect_dns_notify, context, &msg_id);
  // From a successful post on, the context and the address array belong to
  // socket_proxy_connect_dns_notify, which frees both. Only if the post is refused are they freed
  // below.
  if (rc == 0) {
    rc = add_wait_id(&S().tcp_dns_set, sock, msg_id);
    if (rc != 0) cancel_message_by_msgid(msg_id);  // its completion releases the context
    return rc;
  }
  kx_free(ips);
  mpool_free_slip(S().connect_pool, context);
  return rc;
}

int socket_proxy_connect_dns_notify(kx_msg_info* info, int32_t code, int32_t, uint32_t, uint32_t msg_id) {
  auto* context = static_cast<sp_connect_context*>(info->_user_data);
  const auto* para = static_cast<const kx_op_dns_para*>(info->_para);
  // Done before any callback, so the pending count reported there no longer includes this lookup.
  remove_wait_id(&S().tcp_dns_set, context->_socket, msg_id);
  // Success also needs at least one address; the array was preset to 0 and would otherwise be
  // taken as an address.
  const bool answered = code == 0 && para && para->_ip_count > 0;
  if (answered) {
    const uint32_t ip = context->_ip_list[0];
    if (para->_host_name) dns_common_cache_append(para->_host_name, ip);
    const kx_sockaddr addr{kFamilyInet, context->_port, ip};
    const int rc = socket_proxy_connect(context->_socket, &addr, context->_callback, context->_user_data);
    // A connect that cannot be posted would never call back: report it.
    if (rc != 0) context->_callback(rc, pending_of(context->_socket, KX_DEVICE_TCP), context->_user_data);
  } else {
    // A lookup that succeeds without an address becomes -1, since a result of 0 would tell the
    // caller that the socket is connected.
    const int32_t result = code == 0 ? -1 : code;
    context->_callback(result, pending_of(context->_socket, KX_DEVICE_TCP), context->_user_data);
  }
  // The context is released last, because the callback and its user data are read from it up to
  // this point.
  kx_free(context->_ip_list);
  mpool_free_slip(S().connect_pool, context);
  return 0;
}

int socket_proxy_send(int32_t sock, char* buffer, uint32_t len, sp_send_callback callback, void* user_data) {
  socket_encap_http_client* tunnel = nullptr;
  // The result is ignored on purpose: the pointer starts as null, and a record found is what
  // selects the tunnel.
  get_socket_encap_prop_by_sock(sock, &tunnel);
  if (tunnel) return socket_encap_http_client_send(sock, buffer, len, callback, user_data);
  return socket_proxy_send_function(sock, buffer, len, callback, user_data);
}

// The limited path without the tunnel check. The tunnel's own transfers must enter here, as
// socket_proxy_send would find the record and wrap them again.
int socket_proxy_send_function(int32_t sock, char* buffer, uint32_t len, sp_send_callback callback,
                               void* user_data) {
  if (!callback || !buffer || len == 0) return SP_ERR_BAD_ARGUMENT;
  const int rc = speed_limit_add_send_request(sock, KX_DEVICE_TCP, buffer, len, nullptr, callback, user_data);
  if (rc != 0) return rc;
  // Gives the limiter a chance to start the request now that it is queued. After a return of 0 the
  // outcome comes through the callback.
  speed_limit_update_send_request();
  return 0;
}

int socket_proxy_recv(int32_t sock, char* buffer, uint32_t len, sp_recv_callback callback, void* user_data) {
  socket_encap_http_client* tunnel = nullptr;
  get_socket_encap_prop_by_sock(sock, &tunnel);
  if (tunnel) return socket_encap_http_client_recv(sock, buffer, len, callback, user_data);
  return socket_proxy_recv_function(sock, buffer, len, callback, user_data, 0);
}

// Same route as socket_proxy_recv but with the partial flag set, which later selects another
// timeout and allows the direct receive.
int socket_proxy_uncomplete_recv(int32_t sock, char* buffer, uint32_t len, sp_recv_callback callback,
                                 void* user_data) {
  socket_encap_http_client* tunnel = nullptr;
  get_socket_encap_prop_by_sock(sock, &tunnel);
  if (tunnel) return socket_encap_http_client_uncomplete_recv(sock, buffer, len, callback, user_data);
  return socket_proxy_recv_function(sock, buffer, len, callback, user_data, 1);
}

int socket_proxy_recv_function(int32_t sock, char* buffer, uint32_t len, sp_recv_callback callback,
                               void* user_data, uint32_t partial) {
  // Unlike the send, this takes a zero length, and socket_proxy_msg_notify does not read zero
  // bytes out of zero as a closed peer.
  if (!callback || !buffer) return SP_ERR_BAD_ARGUMENT;
  sp_callback cb;
  cb.recv = callback;
  const int rc = speed_limit_add_recv_request(sock, KX_DEVICE_TCP, buffer, len, cb, user_data, partial);
  if (rc != 0) return rc;
  speed_limit_update_request();
  return 0;
}

int socket_proxy_sendto(int32_t sock, char* buffer, uint32_t len, const kx_sockaddr* addr,
                        sp_send_callback callback, void* user_data) {
  if (!callback || !buffer || len == 0 || !addr) return SP_ERR_BAD_ARGUMENT;
  const int rc = speed_limit_add_send_request(sock, KX_DEVICE_UDP, buffer, len, addr, callback, user_data);
  if (rc != 0) return rc;
  speed_limit_update_send_request();
  return 0;
}

int socket_proxy_sendto_by_domain(int32_t sock, char* buffer, uint32_t len, const char* host, uint16_t port,
                                  sp_send_callback callback, void* user_data) {
  if (!callback || !buffer || len == 0 || bad_host(host)) return SP_ERR_BAD_ARGUMENT;
  uint32_t ip = 0;
  if (known_address(host, &ip) == 0) {
    const kx_sockaddr addr{kFamilyInet, to_net16(port), ip};
    return socket_proxy_sendto(sock, buffer, len, &addr, callback, user_data);
  }
  // The context keeps the caller's buffer pointer, not the bytes, so the buffer must stay valid
  // and unchanged through the lookup until the callback.
  sp_sendto_context* context = nullptr;
  if (mpool_get_slip(S().sendto_pool, &context) != 0 || !context) return SP_ERR_NO_RECORD;
  sp_ip_array* ips = nullptr;
  if (kx_malloc(uint32_t(sizeof *ips), &ips) != 0 || !ips) {
    mpool_free_slip(S().sendto_pool, context);
    return SP_ERR_NO_RECORD;
  }
  ips->ip[0] = 0;
  *context = sp_sendto_context{sock, buffer, len, callback, user_data, to_net16(port), ips->ip};
  uint32_t msg_id = 0;
  int rc = post_dns(host, ips->ip, socket_proxy_sendto_dns_notify, context, &msg_id);
  if (rc == 0) {
    rc = add_wait_id(&S().udp_dns_set, sock, msg_id);
    if (rc != 0) cancel_message_by_msgid(msg_id);
    return rc;
  }
  kx_free(ips);
  mpool_free_slip(S().sendto_pool, context);
  return rc;
}

int socket_proxy_sendto_dns_notify(kx_msg_info* info, int32_t code, int32_t, uint32_t, uint32_t msg_id) {
  auto* context = static_cast<sp_sendto_context*>(info->_user_data);
  const auto* para = static_cast<const kx_op_dns_para*>(info->_para);
  // As with connects, the id goes first so that the pending count below leaves this lookup out.
  remove_wait_id(&S().udp_dns_set, context->_socket, msg_id);
  const bool answered = code == 0 && para && para->_ip_count > 0;
  if (answered) {
    const uint32_t ip = context->_ip_list[0];
    if (para->_host_name) dns_common_cache_append(para->_host_name, ip);
    const kx_sockaddr addr{kFamilyInet, context->_port, ip};
    const int rc =
        socket_proxy_sendto(context->_socket, context->_buffer, context->_len, &addr, context->_callback,
                            context->_user_data);
    // The send was refused before it was queued, so no other callback will come; report it here
    // with 0 bytes sent.
    if (rc != 0) {
      context->_callback(rc, pending_of(context->_socket, KX_DEVICE_UDP), context->_buffer, 0,
                         context->_user_data);
    }
  } else {
    const int32_t result = code == 0 ? -1 : code;
    context->_callback(result, pending_of(context->_socket, KX_DEVICE_UDP), context->_buffer, 0,
                       context->_user_data);
  }
  kx_free(context->_ip_list);
  mpool_free_slip(S().sendto_pool, context);
  return 0;
}

int socket_proxy_recvfrom(int32_t sock, char* buffer, uint32_t len, sp_recvfrom_callback callback,
                          void* user_data) {
  if (!callback || !buffer || len == 0) return SP_ERR_BAD_ARGUMENT;
  sp_callback cb;
  cb.recvfrom = callback;
  const int rc = speed_limit_add_recv_request(sock, KX_DEVICE_UDP, buffer, len, cb, user_data, 0);
  if (rc != 0) return rc;
  speed_limit_update_request();
  return 0;
}

int socket_proxy_send_impl(int32_t sock, char* buffer, uint32_t len, sp_send_callback callback, void* user_data) {
  kx_op_csrw_para para{buffer, len, 0, 0};
  sp_callback cb;
  cb.send = callback;
  const int rc = post_socket_op(sock, KX_DEVICE_TCP, KX_OP_SEND, &para, cb, user_data, KX_NO_TIMEOUT);
  // A refused post is reported both through the callback and as the result, so a caller must not
  // call back a second time on a non-zero return.
  if (rc != 0) callback(rc, 0, buffer, 0, user_data);
  return rc;
}

int socket_proxy_sendto_impl(int32_t sock, char* buffer, uint32_t len, const kx_sockaddr* addr,
                             sp_send_callback callback, void* user_data) {
  kx_op_ncsrw_para para{buffer, len, 0, *addr};
  sp_callback cb;
  cb.send = callback;
  const int rc = post_socket_op(sock, KX_DEVICE_UDP, KX_OP_SENDTO, &para, cb, user_data, KX_NO_TIMEOUT);
  if (rc != 0) callback(rc, 0, buffer, 0, user_data);
  return rc;
}

namespace {

int direct_recv_done(kx_msg_info* info, int32_t, int32_t, uint32_t, uint32_t) {
  const auto serial = uint32_t(reinterpret_cast<uintptr_t>(info->_user_data));
  for (size_t i = 0; i < S().direct.size(); ++i) {
    if (S().direct[i].serial != serial) continue;
    // Copied and erased before the callback, which may start another receive and so change the
    // vector. It also keeps this receive out of the pending count.
    const sp_direct_recv d = S().direct[i];
    S().direct.erase(S().direct.begin() + long(i));
    // The receive was posted to the frame after all, and its callback comes from there.
    if (d.empty) return 0;
    const uint32_t pending = pending_of(d.sock, KX_DEVICE_TCP);
    // After a cancel the result changes, but the number of bytes already read is still passed on.
    d.callback(d.cancelled ? KX_MSG_CANCELLED : d.result, pending, d.buffer, d.received, d.user_data);
    return 0;
  }
  return 0;
}

// True when the receive was taken here (its callback comes on the frame's
// next pass); false when it is to be posted as usual.
bool try_direct_recv(int32_t sock, char* buffer, uint32_t len, sp_recv_callback callback, void* user_data) {
  if (len == 0 || !S().notify_pool) return false;
  uint32_t frame_ops = 0;
  // With any operation on the socket in the frame, reading here could overtake a posted receive
  // and take bytes meant for it.
  if (peek_operation_count_by_device_id(uint32_t(sock), KX_DEVICE_TCP, &frame_ops) != 0 || frame_ops != 0) {
    return false;
  }
  // An earlier direct receive still waits for its pass; a second is posted as usual.
  if (direct_count(sock) != 0) return false;
  // The callback's pass is booked before any byte leaves the socket, so
  // bytes once read always reach their owner.
  uint32_t serial = ++S().direct_serial;
  // Skips 0 when the counter wraps: after 0xFFFFFFFF comes 0, then 1 is used.
  if (serial == 0) serial = ++S().direct_serial;
  uint32_t id = 0;
  if (start_timer(direct_recv_done, 1, 0, kDirectRecvTag, reinterpret_cast<void*>(uintptr_t{serial}), &id) != 0) {
    return false;
  }
  sp_direct_recv d{serial, sock, buffer, 0, 0, callback, user_data, false, false};
  const int rc = kx_recv(sock, buffer, len, &d.received);
  // Nothing there yet, or the end of the stream: the socket thread waits
  // for it and reports it as always.
  d.empty = rc == kx::WOULD_BLOCK || (rc == 0 && d.received == 0);
  // These bytes did not pass through the socket thread, so they are added to the TCP device's
  // received count here.
  if (rc == 0) socket_tcp_device_count_recved(d.received);
  d.result = rc;
  // Empty records are stored too: the timer is already running, and its pass finds the record by
  // serial and removes it.
  S().direct.push_back(d);
  return !d.empty;
}

}  // namespace

int socket_proxy_recv_impl(int32_t sock, char* buffer, uint32_t len, sp_recv_callback callback, void* user_data,
                           uint32_t partial) {
  // Only partial receives qualify, because a full one may need more bytes than are waiting now.
  if (partial && callback && try_direct_recv(sock, buffer, len, callback, user_data)) return 0;
  kx_op_csrw_para para{buffer, len, 0, partial};
  sp_callback cb;
  cb.recv = callback;
  // The two kinds of receive have separate time limits, unlike sends and datagram receives, which
  // are posted without one.
  const uint32_t timeout = partial ? SP_PARTIAL_RECV_TIMEOUT_MS : SP_RECV_TIMEOUT_MS;
  const int rc = post_socket_op(sock, KX_DEVICE_TCP, KX_OP_RECV, &para, cb, user_data, timeout);
  if (rc != 0) callback(rc, 0, buffer, 0, user_data);
  return rc;
}

int socket_proxy_recvfrom_impl(int32_t sock, char* buffer, uint32_t len, sp_recvfrom_callback callback,
                               void* user_data) {
  kx_op_ncsrw_para para{buffer, len, 0, {}};
  sp_callback cb;
  cb.recvfrom = callback;
  const int rc = post_socket_op(sock, KX_DEVICE_UDP, KX_OP_RECVFROM, &para, cb, user_data, KX_NO_TIMEOUT);
  // No datagram came in, so the peer address is null here; a callback must not read it without a
  // check.
  if (rc != 0) callback(rc, 0, buffer, 0, nullptr, user_data);
  return rc;
}

// The browser calls: straight to the frame. A post that fails has already
// reached the callback, so the call itself succeeds.
int socket_proxy_send_browser(int32_t sock, char* buffer, uint32_t len, sp_send_callback callback,
                              void* user_data) {
  // Bad arguments are the one failure given by the return value, and the callback is not called
  // for them.
  if (!callback || !buffer) return SP_ERR_BAD_ARGUMENT;
  socket_proxy_send_impl(sock, buffer, len, callback, user_data);
  return 0;
}

int socket_proxy_recv_browser(int32_t sock, char* buffer, uint32_t len, sp_recv_callback callback,
                              void* user_data) {
  if (!callback || !buffer) return SP_ERR_BAD_ARGUMENT;
  socket_proxy_recv_impl(sock, buffer, len, callback, user_data, 0);
  return 0;
}

int socket_proxy_uncomplete_recv_browser(int32_t sock, char* buffer, uint32_t len, sp_recv_callback callback,
                                         void* user_data) {
  if (!callback || !buffer) return SP_ERR_BAD_ARGUMENT;
  socket_proxy_recv_impl(sock, buffer, len, callback, user_data, 1);
  return 0;
}

int socket_proxy_msg_notify(kx_msg_info* info, int32_t code, int32_t, uint32_t, uint32_t) {
  auto* record = static_cast<sp_notify_record*>(info->_user_data);
  const int32_t sock = int32_t(info->_device_id);
  // Taken before the callback, which may start new operations on the socket or close it.
  const uint32_t pending = pending_of(sock, info->_device_type);
  int32_t result = code;
  switch (info->_operation_type) {
    case KX_OP_CONNECT: {
      if (result == 0) {
        kx_sockaddr local{};
        // A connected socket's own address shows which local interface reaches the network, so
        // each successful connect updates the engine's local address.
        if (kx_getsockname(sock, &local) == 0) kx_set_local_ip(local.address);
      }
      record->_callback.connect(result, pending, record->_user_data);
      break;
    }
    case KX_OP_ACCEPT: {
      const auto* para = static_cast<const kx_op_accept_para*>(info->_para);
      int32_t accepted = para ? para->_socket : -1;
      if (result != 0 && accepted > 0) {
        // Accepted just before a cancel: the caller gets no socket to close.
        kx_close_socket(accepted);
        accepted = -1;
      }
      record->_callback.accept(result, pending, accepted, record->_user_data);
      break;
    }
    case KX_OP_RECV: {
      const auto* para = static_cast<const kx_op_csrw_para*>(info->_para);
      // Success with no bytes is the end of a TCP stream: 0 of 4096 becomes KX_PEER_CLOSED, while
      // 0 of a requested 0 stays a success.
      if (result == 0 && para->_done == 0 && para->_len != 0) result = KX_PEER_CLOSED;
      record->_callback.recv(result, pending, para->_buffer, para->_done, record->_user_data);
      break;
    }
    case KX_OP_RECVFROM: {
      const auto* para = static_cast<const kx_op_ncsrw_para*>(info->_para);
      // No exception for a zero length is needed here, since socket_proxy_recvfrom refuses such a
      // request.
      if (result == 0 && para->_done == 0) result = KX_PEER_CLOSED;
      record->_callback.recvfrom(result, pending, para->_buffer, para->_done, &para->_peer, record->_user_data);
      break;
    }
    case KX_OP_SEND: {
      const auto* para = static_cast<const kx_op_csrw_para*>(info->_para);
      record->_callback.send(result, pending, para->_buffer, para->_done, record->_user_data);
      break;
    }
    case KX_OP_SENDTO: {
      const auto* para = static_cast<const kx_op_ncsrw_para*>(info->_para);
      record->_callback.send(result, pending, para->_buffer, para->_done, record->_user_data);
      break;
    }
    default:
      break;
  }
  // Freed after the callback, as each case reads the callback and its user data from the record.
  mpool_free_slip(S().notify_pool, record);
  return 0;
}

int socket_proxy_peek_op_count(int32_t sock, uint16_t device_type, uint32_t* count) {
  if (!count) return SP_ERR_BAD_ARGUMENT;
  *count = 0;
  uint32_t frame_ops = 0;
  const int rc = peek_operation_count_by_device_id(uint32_t(sock), device_type, &frame_ops);
  if (rc != 0) return rc;
  // Adds four sources: operations in the frame, lookups under way, requests queued in the limiter
  // and, for TCP, direct receives. One posted receive, two lookups and one queued send give 4. If
  // the frame's count fails, the output stays 0.
  uint32_t n = frame_ops;
  if (sp_dns_wait_node* node = find_wait_node(wait_set_of(device_type), sock)) n += list_size(&node->_msg_ids);
  uint32_t queued = 0;
  speed_limit_peek_op_count(sock, device_type, &queued);
  if (device_type == KX_DEVICE_TCP) n += direct_count(sock);
  *count = n + queued;
  return 0;
}

int socket_proxy_cancel(int32_t sock, uint16_t device_type) {
  if (device_type == KX_DEVICE_TCP) {
    for (sp_direct_recv& d : S().direct) {
      // Just flagged, not removed: direct_recv_done still makes the callback on its pass, with the
      // cancelled result.
      if (d.sock == sock) d.cancelled = true;
    }
  }
  speed_limit_cancel_request(sock, device_type);
  int rc = cancel_message_by_device_id(uint32_t(sock), device_type);
  if (sp_dns_wait_node* node = find_wait_node(wait_set_of(device_type), sock)) {
    // The loop relies on the cancelled lookups completing later, not inside the cancel call,
    // because their notify erases ids from this same list.
    for (t_list_node* n = list_begin(&node->_msg_ids); n != list_end(&node->_msg_ids); n = n->_nxt_node) {
      // Each lookup overwrites the result, so with lookups waiting the return value tells about
      // the last one tried and no longer about the frame's cancel.
      rc = cancel_message_by_msgid(uint32_t(reinterpret_cast<uintptr_t>(n->_data)));
      if (rc != 0) break;
    }
  }
  return rc;
}

int socket_proxy_close(int32_t sock) {
  // The record goes before the close: the system may reuse the number for a new socket, which
  // would then be taken for a tunnel.
  remove_socket_encap_prop(sock);
  return kx_close_socket(sock);
}

int dns_common_cache_query(const char* host, uint32_t* ip) {
  if (!host || !ip) return -1;
  for (const dns_common_cache_row& row : S().rows) {
    if (!row._host_name[0] || std::strcmp(row._host_name, host) != 0) continue;
    if (row._ip == 0) return -1;
    // Unsigned subtraction stays right when the 32-bit clock wraps: a stamp of 0xFFFFFFF0 read at
    // 0x10 gives an age of 32 ms.
    const uint32_t age_ms = kx_clock_ms32() - row._timestamp;
    // Counted in whole seconds; an age equal to the lifetime is already too old.
    if (age_ms / 1000 >= DNS_COMMON_CACHE_LIFETIME_S) return -1;
    *ip = row._ip;
    return 0;
  }
  return -1;
}

int dns_common_cache_append(const char* host, uint32_t ip) {
  // An empty name is refused because it would match the rows that have no host name set.
  if (!host || !host[0]) return -1;
  const uint32_t now = kx_clock_ms32();
  for (dns_common_cache_row& row : S().rows) {
    // Only rows already carrying the name are refreshed, and no row is added. For a host that is
    // not in the settings nothing is stored, yet the result is still 0.
    if (std::strcmp(row._host_name, host) != 0) continue;
    row._ip = ip;
    row._timestamp = now;
  }
  return 0;
}

const dns_common_cache_row* dns_common_cache_get_row(int index) {
  // The index counts from 0, and one outside the table gives null.
  if (index < 0 || index >= DNS_COMMON_CACHE_ROWS) return nullptr;
  return &S().rows[index];
}
