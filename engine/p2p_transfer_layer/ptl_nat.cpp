/*
 * Gets connections through NAT by hole punching or by asking the peer, through its SN, to connect
 * back. An active attempt looks up the peer's SN with ptl_get_peersn, sends its request there and
 * repeats it on a timer until an answer, a cancel or the retry limit ends it. The passive side
 * reacts to commands from this peer's own SN by punching, by opening a TCP connection or by
 * accepting a UDP one. Each of the six kinds of attempt keeps its records in its own set in
 * engine-wide state, and a module must be opened before it takes work. Callbacks find their record
 * again in the set, since it may have gone in the meantime.
 */
#include "engine/p2p_transfer_layer/ptl_nat.h"

#include <arpa/inet.h>

#include <cstring>
#include <functional>
#include <type_traits>
#include <vector>

#include "engine/p2p_transfer_layer/ptl_device.h"
#include "engine/p2p_transfer_layer/ptl_passive.h"
#include "engine/p2p_transfer_layer/ptl_sn.h"
#include "engine/p2p_transfer_layer/ptl_udp_device.h"
#include "engine/socket_proxy/socket_proxy.h"
#include "engine/task_manager/engine_state.h"
#include "runtime/asyn_frame/asyn_frame.h"
#include "runtime/common/clock.h"
#include "runtime/common/identity.h"
#include "runtime/common/mempool.h"
#include "runtime/common/set.h"
#include "runtime/common/utility.h"

namespace {

template <typename T>
int cmp(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Orders by source port, then destination port, then peer hash, and gives 0 just when all three
// agree. A temporary record with nothing but _key filled in is therefore enough for set_find_node.
int compare_key(const udt_conn_key& a, const udt_conn_key& b) {
  if (int c = cmp(a._src_port, b._src_port)) return c;
  if (int c = cmp(a._dst_port, b._dst_port)) return c;
  return cmp(a._peer_hash, b._peer_hash);
}

int compare_active_punch(const void* a, const void* b) {
  return compare_key(static_cast<const active_punch_hole_data*>(a)->_key,
                     static_cast<const active_punch_hole_data*>(b)->_key);
}
int compare_passive_punch(const void* a, const void* b) {
  return compare_key(static_cast<const passive_punch_hole_data*>(a)->_key,
                     static_cast<const passive_punch_hole_data*>(b)->_key);
}
int compare_address(const void* a, const void* b) {
  // std::less gives a total order even for pointers to unrelated objects, which the built-in <
  // does not promise. Active broker records are ordered by address, so finding one by sequence
  // number or timer takes a scan.
  if (std::less<const void*>()(a, b)) return -1;
  return std::less<const void*>()(b, a) ? 1 : 0;
}
int compare_passive_tcp(const void* a, const void* b) {
  const auto* x = static_cast<const passive_tcp_broker_data*>(a);
  const auto* y = static_cast<const passive_tcp_broker_data*>(b);
  if (int c = cmp(x->_seq, y->_seq)) return c;
  if (int c = cmp(x->_ip, y->_ip)) return c;
  return cmp(x->_port, y->_port);
}
int compare_passive_udp(const void* a, const void* b) {
  const auto* x = static_cast<const passive_udp_broker_data*>(a);
  const auto* y = static_cast<const passive_udp_broker_data*>(b);
  if (int c = cmp(x->_seq, y->_seq)) return c;
  // The address is not part of the key: the same sequence number from the same peer id is one
  // request, whatever address it names.
  const int c = std::memcmp(x->_peerid, y->_peerid, PTL_PEERID_LEN);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

ptl_nat_state& S() { return ev_g().ptl_nat; }

void open_module(ptl_nat_module& m, kx_compare_fn compare) {
  // Opening a module that is already up keeps its set and the records in it.
  if (m.up) return;
  set_init(&m.set, compare);
  m.up = true;
}

template <typename T>
std::vector<T*> records(ptl_nat_module& m) {
  // The pointers are copied out first, so a caller can erase records while looping without
  // breaking the walk through the set. A module that is down gives an empty list.
  std::vector<T*> out;
  if (!m.up) return out;
  for (t_set_node* n = set_begin(&m.set); n != set_end(&m.set); n = successor(&m.set, n)) {
    out.push_back(static_cast<T*>(n->_data));
  }
  return out;
}

template <typename T, typename F>
T* find_if(ptl_nat_module& m, F pred) {
  for (T* r : records<T>(m)) {
    if (pred(r)) return r;
  }
  return nullptr;
}

void own_peerid(char* out) {
  // The local array has room for a terminator that get_peerid may write; the 16 characters copied
  // out carry none.
  char id[PTL_PEERID_LEN + 1] = {};
  get_peerid(id, sizeof id);
  std::memcpy(out, id, PTL_PEERID_LEN);
}

uint32_t now_s() { return kx_clock_ms32() / 1000; }

void stop_timer(uint32_t& id) {
  // Id 0 means no timer is running. Clearing the id makes a second stop harmless.
  if (id) cancel_timer(id);
  id = 0;
}

bool from_my_sn(uint32_t ip, uint16_t port) {
  // Until this peer's SN is known, no sender passes, so SOMEONECALLYOU and both broker commands
  // are ignored.
  const mysn_info m = ptl_get_mysn_info();
  return m._known && m._sn_ip == ip && m._sn_port == port;
}

// ---- active punch hole ----

int on_icallsomeone_timer(kx_msg_info*, int32_t code, int32_t, uint32_t, uint32_t msg_id);
int on_syn_timer(kx_msg_info*, int32_t code, int32_t, uint32_t, uint32_t msg_id);

void erase_active_punch(active_punch_hole_data* r) {
  stop_timer(r->_timer_id);
  // The record leaves the set before it is freed, because the comparison function reads its key.
  set_erase_node(&S().active_punch.set, r);
  kx_free(r);
}

// The owner of the record's device, told of the failure; the record goes.
int fail_active_punch(active_punch_hole_data* r) {
  // The owner is read before the record goes, since the lookup needs its key. The record is erased
  // before the callback, so an owner that closes or retries from inside it no longer meets this
  // attempt. If the device is already gone, nobody is told.
  udt_device* d = udt_find_device(&r->_key);
  ptl_device* owner = d ? d->_owner : nullptr;
  erase_active_punch(r);
  return owner ? ptl_connect_callback(PTL_ERR_CONNECT_FAILED, owner) : 0;
}

int send_punch_syns(active_punch_hole_data* r) {
  const udt_device* d = udt_find_device(&r->_key);
  if (!d) return -1;
  const uint16_t* p = r->_target_port;
  // Sends one SYN to each distinct port, taking 0 in the second or third place as absent. Ports
  // 4000, 4000, 4001 give two SYNs, and 4000, 0, 0 gives one.
  udt_send_syn_cmd(d, r->_target_ip, p[0]);
  if (p[1] != 0 && p[1] != p[0]) udt_send_syn_cmd(d, r->_target_ip, p[1]);
  if (p[2] != 0 && p[2] != p[0] && p[2] != p[1]) udt_send_syn_cmd(d, r->_target_ip, p[2]);
  return 0;
}

int ptl_active_punch_hole_get_peersn_callback(int32_t result, uint32_t sn_ip, uint16_t sn_port, void* user) {
  // This result ends the call before any record is looked up or changed.
  if (result == -2) return 0;
  // The user value is the record's id and not its address, so an answer that arrives after the
  // record was freed matches nothing.
  const uint64_t id = reinterpret_cast<uintptr_t>(user);
  auto* r = find_if<active_punch_hole_data>(S().active_punch, [&](auto* x) { return x->_id == id; });
  if (!r) return 0;
  if (!udt_find_device(&r->_key)) {
    erase_active_punch(r);
    return 0;
  }
  if (result != 0) return fail_active_punch(r);
  // The target starts out equal to the SN. ptl_recv_punch_hole_cmd reads that equality as no peer
  // address known yet and ignores punches until the SN's answer replaces it.
  r->_sn_ip = r->_target_ip = sn_ip;
  r->_sn_port = r->_target_port[0] = sn_port;
  r->_icallsomeone_sent = 1;
  ptl_send_icallsomeone_cmd(r->_peerid, r->_key._src_port, sn_ip, sn_port);
  // Started once and left running: the timeout handler counts ticks and resends without starting
  // it again.
  if (start_timer(on_icallsomeone_timer, -1, PTL_ICALLSOMEONE_TIMEOUT, 0, nullptr, &r->_timer_id) != 0) {
    return fail_active_punch(r);
  }
  return 0;
}

int ptl_handle_icallsomeone_timeout(active_punch_hole_data* r) {
  if (!udt_find_device(&r->_key)) {
    erase_active_punch(r);
    return 0;
  }
  // The first request went out before the first tick. With a limit of 3, ticks one and two resend
  // and tick three fails, which makes three requests in all.
  if (++r->_retry >= PTL_ICALLSOMEONE_TRIES) return fail_active_punch(r);
  return ptl_send_icallsomeone_cmd(r->_peerid, r->_key._src_port, r->_sn_ip, r->_sn_port);
}

int ptl_handle_syn_timeout(active_punch_hole_data* r) {
  // The record holds a key and no device pointer, so a device closed since the last tick shows up
  // here as a failed lookup, and the attempt ends quietly.
  if (!udt_find_device(&r->_key)) {
    erase_active_punch(r);
    return 0;
  }
  if (++r->_retry >= PTL_PUNCH_SYN_ROUNDS) return fail_active_punch(r);
  return send_punch_syns(r);
}

int on_icallsomeone_timer(kx_msg_info*, int32_t code, int32_t, uint32_t, uint32_t msg_id) {
  // Erasing a record cancels its timer, and the notice of that must not count as a tick.
  if (code == KX_MSG_CANCELLED) return 0;
  auto* r = find_if<active_punch_hole_data>(S().active_punch, [&](auto* x) { return x->_timer_id == msg_id; });
  return r ? ptl_handle_icallsomeone_timeout(r) : 0;
}

int on_syn_timer(kx_msg_info*, int32_t code, int32_t, uint32_t, uint32_t msg_id) {
  if (code == KX_MSG_CANCELLED) return 0;
  auto* r = find_if<active_punch_hole_data>(S().active_punch, [&](auto* x) { return x->_timer_id == msg_id; });
  return r ? ptl_handle_syn_timeout(r) : 0;
}

int punch_hole_success(active_punch_hole_data* r, uint32_t ip, uint16_t port) {
  // The device is looked up while the record's key still exists. Erasing the record then stops the
  // SYN timer, and the device is given the address the packet really came from, which may use
  // another port than the SN reported.
  udt_device* d = udt_find_device(&r->_key);
  erase_active_punch(r);
  return d ? udt_device_notify_punch_hole_success(d, ip, port) : 0;
}

// ---- passive punch hole ----

int on_punch_timer(kx_msg_info*, int32_t code, int32_t, uint32_t, uint32_t msg_id);

void erase_passive_punch(passive_punch_hole_data* r) {
  stop_timer(r->_timer_id);
  set_erase_node(&S().passive_punch.set, r);
  kx_free(r);
}

// Outgoing punches make this side's NAT open a mapping towards the caller, so that the caller's
// SYNs can get in. Repeated ports are skipped: 4000, 4001, 4000 gives two punches.
int send_punches(const passive_punch_hole_data* r) {
  const uint16_t* p = r->_port;
  ptl_send_punch_hole_cmd(r->_key._dst_port, r->_ip, p[0]);
  if (p[1] != p[0]) ptl_send_punch_hole_cmd(r->_key._dst_port, r->_ip, p[1]);
  if (p[2] != p[0] && p[2] != p[1]) ptl_send_punch_hole_cmd(r->_key._dst_port, r->_ip, p[2]);
  return 0;
}

int ptl_handle_punch_hole_timeout(passive_punch_hole_data* r) {
  // Running out of rounds is silent, as no local owner is waiting for an incoming call.
  if (++r->_retry >= PTL_PASSIVE_PUNCH_ROUNDS) {
    erase_passive_punch(r);
    return 0;
  }
  return send_punches(r);
}

int on_punch_timer(kx_msg_info*, int32_t code, int32_t, uint32_t, uint32_t msg_id) {
  if (code == KX_MSG_CANCELLED) return 0;
  auto* r = find_if<passive_punch_hole_data>(S().passive_punch, [&](auto* x) { return x->_timer_id == msg_id; });
  return r ? ptl_handle_punch_hole_timeout(r) : 0;
}

// ---- active brokers ----

template <typename T>
ptl_nat_module& broker_module() {
  if constexpr (std::is_same_v<T, active_tcp_broker_data>) {
    return S().active_tcp;
  } else {
    return S().active_udp;
  }
}

template <typename T>
void erase_broker(T* r) {
  stop_timer(r->_timer_id);
  set_erase_node(&broker_module<T>().set, r);
  kx_free(r);
}

template <typename T>
int fail_broker(T* r) {
  // A null owner means the request was cancelled, and then there is nobody to tell. As with
  // punching, the record goes before the callback runs.
  ptl_device* owner = r->_handle;
  erase_broker(r);
  return owner ? ptl_connect_callback(PTL_ERR_CONNECT_FAILED, owner) : 0;
}

template <typename T>
int send_broker_req(T* r) {
  if constexpr (std::is_same_v<T, active_tcp_broker_data>) {
    return ptl_send_broker2_req_cmd(r->_seq, r->_peerid, r->_sn_ip, r->_sn_port);
  } else {
    return ptl_send_udp_broker_req_cmd(r->_seq, r->_peerid, r->_sn_ip, r->_sn_port);
  }
}

template <typename T>
int on_broker_timer(kx_msg_info*, int32_t code, int32_t, uint32_t, uint32_t msg_id) {
  if (code == KX_MSG_CANCELLED) return 0;
  T* r = find_if<T>(broker_module<T>(), [&](T* x) { return x->_timer_id == msg_id; });
  if (!r) return 0;
  // A cancelled request is removed here, at its next tick, and sends nothing more.
  if (!r->_handle) {
    erase_broker(r);
    return 0;
  }
  if (++r->_retry >= PTL_BROKER_TRIES) return fail_broker(r);
  return send_broker_req(r);
}

template <typename T>
int broker_get_peersn_callback(int32_t result, uint32_t sn_ip, uint16_t sn_port, void* user) {
  if (result == -2) return 0;
  // The user value is compared with the addresses in the set and not dereferenced until it
  // matches, because the record may have been freed while the lookup ran.
  T* r = find_if<T>(broker_module<T>(), [&](T* x) { return static_cast<void*>(x) == user; });
  if (!r) return 0;
  if (!r->_handle) {
    erase_broker(r);
    return 0;
  }
  if (result != 0) return fail_broker(r);
  r->_sn_ip = sn_ip;
  r->_sn_port = sn_port;
  send_broker_req(r);
  // The request is sent before the timer starts, and an answer that finds a timer already running
  // does not start a second one.
  if (r->_timer_id == 0 && start_timer(on_broker_timer<T>, -1, PTL_BROKER_TIMEOUT, 0, nullptr, &r->_timer_id) != 0) {
    return fail_broker(r);
  }
  return 0;
}

// Sequence numbers from the random source: used once, unknown to anyone
// but the SN and the peer asked. UDP ones travel in a 16-bit port, never 0.
template <typename T>
uint32_t draw_seq() {
  constexpr bool udp = std::is_same_v<T, active_udp_broker_data>;
  for (int tries = 0; tries < 64; ++tries) {
    uint32_t v = 0;
    if (kx_random_bytes(&v, sizeof v) != 0) return 0;
    // Keeps UDP numbers within 1 to 65535: a draw of 0x1234abcd becomes 0xabcd, while 0x12340000
    // becomes 0 and is drawn again.
    if (udp) v &= 0xffff;
    if (v == 0) continue;
    // Besides the numbers in use, the last one issued is refused, so a late answer to a request
    // that has just ended cannot match the next one. After 64 rejected draws, or when the random
    // source fails, 0 reports that there is no number.
    const uint32_t last = udp ? S().last_udp_seq : S().last_tcp_seq;
    if (v == last) continue;
    if (find_if<T>(broker_module<T>(), [&](T* x) { return x->_seq == v; })) continue;
    return v;
  }
  return 0;
}

template <typename T>
int start_broker(ptl_device* handle, const char* peerid) {
  ptl_nat_module& m = broker_module<T>();
  if (!m.up || !handle || !peerid) return -1;
  const uint32_t seq = draw_seq<T>();
  if (seq == 0) return -1;
  T* r = nullptr;
  if (kx_malloc(sizeof(T), &r) != 0) return -1;
  std::memset(static_cast<void*>(r), 0, sizeof(T));
  r->_handle = handle;
  r->_seq = seq;
  std::memcpy(r->_peerid, peerid, PTL_PEERID_LEN);
  // The record is in the set before the SN lookup starts, so the lookup's callback can find it.
  if (set_insert_node(&m.set, r) != 0) {
    kx_free(r);
    return -1;
  }
  (std::is_same_v<T, active_udp_broker_data> ? S().last_udp_seq : S().last_tcp_seq) = seq;
  // A lookup that cannot start is reported by the return value alone; the owner's connect callback
  // is not called.
  if (ptl_get_peersn(peerid, broker_get_peersn_callback<T>, r) != 0) {
    erase_broker(r);
    return -1;
  }
  return 0;
}

template <typename T>
int cancel_broker(ptl_device* handle) {
  for (T* r : records<T>(broker_module<T>())) {
    // Only the link to the owner is cut. The record stays because the SN lookup may still carry
    // its address; the lookup's callback or the next timer tick sees the null handle and erases
    // it.
    if (r->_handle == handle) r->_handle = nullptr;
  }
  return 0;
}

template <typename T>
int uninit_brokers() {
  ptl_nat_module& m = broker_module<T>();
  // Requests still open at shutdown are dropped without telling their owners.
  for (T* r : records<T>(m)) erase_broker(r);
  if (m.up) set_clear(&m.set);
  m.up = false;
  return 0;
}

// ---- passive TCP broker ----

void erase_passive_tcp(passive_tcp_broker_data* r) {
  set_erase_node(&S().passive_tcp.set, r);
  // A socket of -1 is one already handed on, which must stay open when the record goes.
  if (r->_sock != -1) socket_proxy_close(r->_sock);
  kx_free(r);
}

passive_tcp_broker_data* passive_tcp_by_id(void* user) {
  const uint64_t id = reinterpret_cast<uintptr_t>(user);
  return find_if<passive_tcp_broker_data>(S().passive_tcp, [&](auto* x) { return x->_id == id; });
}

int ptl_passive_tcp_broker_recv_callback(int32_t result, uint32_t, char* buffer, uint32_t received, void* user) {
  passive_tcp_broker_data* r = passive_tcp_by_id(user);
  // The answer is read into the record itself, so a completion for another buffer does not belong
  // to this record.
  if (!r || buffer != r->_answer) return 0;
  ptl_transfer_layer_control_resp_cmd c{};
  // Success takes a complete, well-formed answer with result 1. Anything else, a short read
  // included, falls through to the erase below, which closes the socket.
  if (result == 0 && received == sizeof r->_answer &&
      ptl_extract_transfer_layer_control_resp_cmd(r->_answer, received, &c) == 0 && c._result == 1) {
    const int32_t sock = r->_sock;
    const uint32_t seq = r->_seq;
    // Both values are copied because the erase frees the record, and _sock is set to -1 so that
    // the erase leaves the socket open for the accept that takes it over.
    r->_sock = -1;
    erase_passive_tcp(r);
    return ptl_accept_passive_tcp_broker_connect(sock, seq);
  }
  erase_passive_tcp(r);
  return 0;
}

int ptl_passive_tcp_broker_send_callback(int32_t result, uint32_t, char* buffer, uint32_t, void* user) {
  // Once a send was accepted the buffer is this callback's to free, so that happens before the
  // lookup that may find the record gone.
  kx_free(buffer);
  passive_tcp_broker_data* r = passive_tcp_by_id(user);
  if (!r) return 0;
  if (result != 0 ||
      socket_proxy_recv(r->_sock, r->_answer, sizeof r->_answer, ptl_passive_tcp_broker_recv_callback, user) != 0) {
    erase_passive_tcp(r);
  }
  return 0;
}

int ptl_passive_tcp_broker_connect_callback(int32_t result, uint32_t, void* user) {
  passive_tcp_broker_data* r = passive_tcp_by_id(user);
  if (!r) return 0;
  char* b = nullptr;
  uint32_t len = 0;
  // After a successful connect this side speaks first: the control command carries the sequence
  // number that tells the caller which of its requests is being answered.
  if (result != 0 ||
      ptl_build_transfer_layer_control_cmd(r->_seq, ptl_transfer_layer_control_check(r->_seq), &b, &len) != 0) {
    erase_passive_tcp(r);
    return 0;
  }
  if (socket_proxy_send(r->_sock, b, len, ptl_passive_tcp_broker_send_callback, user) != 0) {
    // A refused send brings no callback, so the buffer has to be freed here.
    kx_free(b);
    erase_passive_tcp(r);
  }
  return 0;
}

}  // namespace

// ---- ptl_nat_module starts and stops ----

int ptl_init_active_punch_hole() {
  // The set is opened before the handlers are registered, so a datagram that arrives right away
  // finds a usable module.
  open_module(S().active_punch, compare_active_punch);
  ptl_register_recv_cmd_handler(ICALLSOMEONE_RESP, ptl_recv_icallsomeone_resp_cmd);
  ptl_register_recv_cmd_handler(PUNCH_HOLE, ptl_recv_punch_hole_cmd);
  return 0;
}

int ptl_uninit_active_punch_hole() {
  // The handlers go first so that no new datagram reaches a module being emptied. The test of up
  // lets this run on a module that was never opened.
  ptl_register_recv_cmd_handler(ICALLSOMEONE_RESP, nullptr);
  ptl_register_recv_cmd_handler(PUNCH_HOLE, nullptr);
  for (auto* r : records<active_punch_hole_data>(S().active_punch)) erase_active_punch(r);
  if (S().active_punch.up) set_clear(&S().active_punch.set);
  S().active_punch.up = false;
  return 0;
}

int ptl_init_passive_punch_hole() {
  open_module(S().passive_punch, compare_passive_punch);
  ptl_register_recv_cmd_handler(SOMEONECALLYOU, ptl_recv_someonecallyou_cmd);
  return 0;
}

int ptl_uninit_passive_punch_hole() {
  ptl_register_recv_cmd_handler(SOMEONECALLYOU, nullptr);
  for (auto* r : records<passive_punch_hole_data>(S().passive_punch)) erase_passive_punch(r);
  if (S().passive_punch.up) set_clear(&S().passive_punch.set);
  S().passive_punch.up = false;
  return 0;
}

int ptl_init_active_tcp_broker() {
  open_module(S().active_tcp, compare_address);
  return 0;
}
int ptl_uninit_active_tcp_broker() { return uninit_brokers<active_tcp_broker_data>(); }
int ptl_init_active_udp_broker() {
  open_module(S().active_udp, compare_address);
  return 0;
}
int ptl_uninit_active_udp_broker() { return uninit_brokers<active_udp_broker_data>(); }

int ptl_init_passive_tcp_broker() {
  open_module(S().passive_tcp, compare_passive_tcp);
  ptl_register_recv_cmd_handler(BROKER2, ptl_recv_broker2_cmd);
  return 0;
}

int ptl_uninit_passive_tcp_broker() {
  ptl_register_recv_cmd_handler(BROKER2, nullptr);
  for (auto* r : records<passive_tcp_broker_data>(S().passive_tcp)) erase_passive_tcp(r);
  if (S().passive_tcp.up) set_clear(&S().passive_tcp.set);
  S().passive_tcp.up = false;
  return 0;
}

int ptl_init_passive_udp_broker() {
  open_module(S().passive_udp, compare_passive_udp);
  ptl_register_recv_cmd_handler(UDP_BROKER, ptl_recv_udp_broker_cmd);
  return 0;
}

int ptl_uninit_passive_udp_broker() {
  ptl_register_recv_cmd_handler(UDP_BROKER, nullptr);
  for (auto* r : records<passive_udp_broker_data>(S().passive_udp)) {
    set_erase_node(&S().passive_udp.set, r);
    kx_free(r);
  }
  if (S().passive_udp.up) set_clear(&S().passive_udp.set);
  S().passive_udp.up = false;
  return 0;
}

// ---- active punch hole ----

int ptl_active_punch_hole(udt_device* device, const char* peerid) {
  if (!S().active_punch.up || !device || !peerid) return -1;
  active_punch_hole_data* r = nullptr;
  if (kx_malloc(sizeof *r, &r) != 0) return -1;
  std::memset(static_cast<void*>(r), 0, sizeof *r);
  // The key is copied instead of keeping the device pointer. Later steps look the device up again
  // and so notice when it has been closed.
  r->_key = device->_key;
  std::memcpy(r->_peerid, peerid, PTL_PEERID_LEN);
  r->_id = ++S().next_id;
  if (set_insert_node(&S().active_punch.set, r) != 0) {
    kx_free(r);
    return -1;
  }
  // The id travels in the pointer argument and is not the address of anything.
  if (ptl_get_peersn(peerid, ptl_active_punch_hole_get_peersn_callback, reinterpret_cast<void*>(uintptr_t(r->_id))) !=
      0) {
    erase_active_punch(r);
    return -1;
  }
  return 0;
}

int ptl_recv_icallsomeone_resp_cmd(char* datagram, uint32_t len, uint32_t ip, uint16_t port, int* kept) {
  // The fields are copied out during the call, so the datagram is not kept.
  if (kept) *kept = 0;
  if (!S().active_punch.up) return 0;
  ptl_icallsomeone_resp_cmd c{};
  if (int rc = ptl_extract_icallsomeone_resp_cmd(datagram, len, &c)) return rc;
  // Only the SN that was called answers for it.
  auto called = [&](const active_punch_hole_data* r) {
    return r->_icallsomeone_sent && r->_sn_ip == ip && r->_sn_port == port;
  };
  if (c._reachable == 0) {
    // An unreachable peer fails each attempt for that peer id that was sent through this SN,
    // whatever its virtual port.
    for (auto* r : records<active_punch_hole_data>(S().active_punch)) {
      if (called(r) && std::memcmp(r->_peerid, c._peerid, PTL_PEERID_LEN) == 0) fail_active_punch(r);
    }
    return 0;
  }
  active_punch_hole_data key{};
  // The request carried the device's source port as the virtual port, and the answer returns it.
  // With source port 5000 the key is {5000, 0, hash of the peer id}, the same as the waiting
  // record's.
  key._key = udt_conn_key{c._virtual_port, 0, udt_hash_peerid(c._peerid)};
  void* found = nullptr;
  set_find_node(&S().active_punch.set, &key, &found);
  auto* r = static_cast<active_punch_hole_data*>(found);
  // The key holds just a hash of the peer id, so the full 16 characters are compared to rule out a
  // collision.
  if (!r || !called(r) || std::memcmp(r->_peerid, c._peerid, PTL_PEERID_LEN) != 0) return 0;
  if (!udt_find_device(&r->_key)) {
    erase_active_punch(r);
    return 0;
  }
  // One timer id and one retry counter serve both phases. The request timer must stop before the
  // SYN timer overwrites its id, and the count restarts so that the SYN rounds get their full
  // number.
  stop_timer(r->_timer_id);
  r->_retry = 0;
  r->_target_ip = c._ip;
  r->_target_port[0] = c._port;
  r->_target_port[1] = c._port2;
  r->_target_port[2] = c._port3;
  // The first SYNs go out at once, without waiting for the first tick.
  send_punch_syns(r);
  if (start_timer(on_syn_timer, -1, PTL_PUNCH_SYN_TIMEOUT, 0, nullptr, &r->_timer_id) != 0) return fail_active_punch(r);
  return 0;
}

int ptl_recv_punch_hole_cmd(char* datagram, uint32_t len, uint32_t ip, uint16_t port, int* kept) {
  if (kept) *kept = 0;
  if (!S().active_punch.up) return 0;
  ptl_punch_hole_cmd c{};
  if (int rc = ptl_extract_punch_hole_cmd(datagram, len, &c)) return rc;
  active_punch_hole_data key{};
  // The ports are swapped because the peer's destination is this side's source. A punch with
  // source 0 and destination 5000 finds the record keyed {5000, 0, hash}.
  key._key = udt_conn_key{c._dst_port, c._src_port, udt_hash_peerid(c._peerid)};
  void* found = nullptr;
  set_find_node(&S().active_punch.set, &key, &found);
  auto* r = static_cast<active_punch_hole_data*>(found);
  // Punches come from the address the SN gave for the peer.
  if (!r || r->_target_ip != ip || (r->_target_ip == r->_sn_ip && r->_target_port[0] == r->_sn_port)) return 0;
  return punch_hole_success(r, ip, port);
}

int ptl_remove_active_punch_hole_data(const udt_syn_cmd* syn, uint32_t ip, uint16_t port) {
  if (!syn || !S().active_punch.up) return 0;
  active_punch_hole_data key{};
  // A SYN from the peer proves the path as well as a punch does, and is matched with the ports
  // swapped in the same way. The IP must be the expected one, but the port may differ, as a NAT
  // can choose another.
  key._key = udt_conn_key{syn->_dst_port, syn->_src_port, syn->_peer_hash};
  void* found = nullptr;
  set_find_node(&S().active_punch.set, &key, &found);
  auto* r = static_cast<active_punch_hole_data*>(found);
  if (!r || r->_target_ip != ip) return 0;
  return punch_hole_success(r, ip, port);
}

// ---- passive punch hole ----

int ptl_recv_someonecallyou_cmd(char* datagram, uint32_t len, uint32_t ip, uint16_t port, int* kept) {
  if (kept) *kept = 0;
  if (!S().passive_punch.up || !from_my_sn(ip, port)) return 0;
  ptl_someonecallyou_cmd c{};
  if (int rc = ptl_extract_someonecallyou_cmd(datagram, len, &c)) return rc;
  passive_punch_hole_data key{};
  // The key is the caller's connection seen from this side: its virtual port 5000 becomes
  // destination 5000, with source 0. The punches sent for this record then carry 5000 back to the
  // caller.
  key._key = udt_conn_key{0, c._virtual_port, udt_hash_peerid(c._peerid)};
  void* found = nullptr;
  set_find_node(&S().passive_punch.set, &key, &found);
  // The SN's command may be repeated; a call already being answered keeps its record and round
  // count.
  if (found) return 0;
  passive_punch_hole_data* r = nullptr;
  if (kx_malloc(sizeof *r, &r) != 0) return -1;
  *r = key;
  r->_ip = c._ip;
  r->_port[0] = c._port;
  r->_port[1] = c._port2;
  r->_port[2] = c._port3;
  if (start_timer(on_punch_timer, -1, PTL_PASSIVE_PUNCH_TIMEOUT, 0, nullptr, &r->_timer_id) != 0 ||
      set_insert_node(&S().passive_punch.set, r) != 0) {
    // Undoes whichever step succeeded; if the timer never started, its id is 0 and the stop does
    // nothing.
    stop_timer(r->_timer_id);
    kx_free(r);
    return -1;
  }
  return send_punches(r);
}

int ptl_remove_passive_punch_hole_data(const udt_syn_cmd* syn) {
  if (!syn || !S().passive_punch.up) return 0;
  passive_punch_hole_data key{};
  // Once the caller's SYN has arrived, further punches are pointless. A SYN with source 5000 and
  // destination 0 matches the record keyed {0, 5000, hash}.
  key._key = udt_conn_key{syn->_dst_port, syn->_src_port, syn->_peer_hash};
  void* found = nullptr;
  set_find_node(&S().passive_punch.set, &key, &found);
  if (found) erase_passive_punch(static_cast<passive_punch_hole_data*>(found));
  return 0;
}

// ---- active brokers ----

int ptl_active_tcp_broker(ptl_device* handle, const char* peerid) {
  return start_broker<active_tcp_broker_data>(handle, peerid);
}
int ptl_active_udp_broker(ptl_device* handle, const char* peerid) {
  return start_broker<active_udp_broker_data>(handle, peerid);
}
int ptl_cancel_active_tcp_broker_req(ptl_device* handle) { return cancel_broker<active_tcp_broker_data>(handle); }
int ptl_cancel_active_udp_broker_req(ptl_device* handle) { return cancel_broker<active_udp_broker_data>(handle); }

active_tcp_broker_data* ptl_find_active_tcp_broker_data(uint32_t seq) {
  if (seq == 0) return nullptr;
  // The record found may belong to a cancelled request, so a caller has to check _handle before
  // using it.
  return find_if<active_tcp_broker_data>(S().active_tcp, [&](auto* x) { return x->_seq == seq; });
}
active_udp_broker_data* ptl_find_active_udp_broker_data(uint32_t seq) {
  if (seq == 0) return nullptr;
  return find_if<active_udp_broker_data>(S().active_udp, [&](auto* x) { return x->_seq == seq; });
}

int ptl_erase_active_tcp_broker_data(active_tcp_broker_data* data) {
  // The pointer is first searched for among the live records, so one that is not there gives -1
  // and is not dereferenced.
  if (!data || !find_if<active_tcp_broker_data>(S().active_tcp, [&](auto* x) { return x == data; })) return -1;
  erase_broker(data);
  return 0;
}
int ptl_erase_active_udp_broker_data(active_udp_broker_data* data) {
  if (!data || !find_if<active_udp_broker_data>(S().active_udp, [&](auto* x) { return x == data; })) return -1;
  erase_broker(data);
  return 0;
}

// ---- passive brokers ----

int ptl_recv_broker2_cmd(char* datagram, uint32_t len, uint32_t ip, uint16_t port, int* kept) {
  if (kept) *kept = 0;
  if (!S().passive_tcp.up || !from_my_sn(ip, port)) return 0;
  ptl_broker2_cmd c{};
  if (int rc = ptl_extract_broker2_cmd(datagram, len, &c)) return rc;
  return ptl_passive_tcp_broker(&c);
}

int ptl_passive_tcp_broker(const ptl_broker2_cmd* cmd) {
  if (!cmd || !S().passive_tcp.up) return -1;
  passive_tcp_broker_data key{};
  key._seq = cmd->_seq;
  key._ip = cmd->_ip;
  key._port = cmd->_tcp_port;
  void* found = nullptr;
  set_find_node(&S().passive_tcp.set, &key, &found);
  // A repeated command with the same sequence number, address and port leaves the connection
  // attempt already under way alone.
  if (found) return 0;
  passive_tcp_broker_data* r = nullptr;
  if (kx_malloc(sizeof *r, &r) != 0) return -1;
  *r = key;
  // -1 marks the record as having no socket until one has been created.
  r->_sock = -1;
  r->_id = ++S().next_id;
  if (socket_proxy_create(&r->_sock, 1) != 0) {
    kx_free(r);
    return -1;
  }
  if (set_insert_node(&S().passive_tcp.set, r) != 0) {
    socket_proxy_close(r->_sock);
    kx_free(r);
    return -1;
  }
  // The port is in host order and needs htons; the IP is in network order already.
  const kx_sockaddr addr{2, htons(cmd->_tcp_port), cmd->_ip};
  // From here on the record is in the set and holds the socket, so a failed start goes through
  // erase_passive_tcp, which undoes both.
  if (socket_proxy_connect(r->_sock, &addr, ptl_passive_tcp_broker_connect_callback,
                           reinterpret_cast<void*>(uintptr_t(r->_id))) != 0) {
    erase_passive_tcp(r);
    return -1;
  }
  return 0;
}

int ptl_recv_udp_broker_cmd(char* datagram, uint32_t len, uint32_t ip, uint16_t port, int* kept) {
  if (kept) *kept = 0;
  if (!S().passive_udp.up || !from_my_sn(ip, port)) return 0;
  ptl_udp_broker_cmd c{};
  if (int rc = ptl_extract_udp_broker_cmd(datagram, len, &c)) return rc;
  return ptl_passive_udp_broker(&c);
}

int ptl_passive_udp_broker(const ptl_udp_broker_cmd* cmd) {
  if (!cmd || !S().passive_udp.up) return -1;
  passive_udp_broker_data* r = nullptr;
  if (kx_malloc(sizeof *r, &r) != 0) return -1;
  std::memset(static_cast<void*>(r), 0, sizeof *r);
  r->_seq = cmd->_seq;
  r->_ip = cmd->_ip;
  r->_port = cmd->_udp_port;
  std::memcpy(r->_peerid, cmd->_peerid, PTL_PEERID_LEN);
  // The creation time is what lets ptl_delete_passive_udp_broker_data drop a record whose
  // connection never came about.
  r->_time = now_s();
  void* found = nullptr;
  set_find_node(&S().passive_udp.set, r, &found);
  // The record also serves as the search key; when an equal one exists this copy is freed and no
  // second connection is accepted.
  if (found) {
    kx_free(r);
    return 0;
  }
  if (ptl_accept_passive_udp_broker_connect(r->_seq, r->_ip, r->_port, udt_hash_peerid(r->_peerid)) != 0 ||
      set_insert_node(&S().passive_udp.set, r) != 0) {
    kx_free(r);
    return -1;
  }
  return 0;
}

int ptl_delete_passive_udp_broker_data(uint32_t peer_hash, uint32_t seq) {
  if (!S().passive_udp.up) return 0;
  const uint32_t now = now_s();
  for (auto* r : records<passive_udp_broker_data>(S().passive_udp)) {
    const bool done = r->_seq == seq && udt_hash_peerid(r->_peerid) == peer_hash;
    // These records have no timer, so old ones are cleared out on each call, whichever connection
    // it was made for. A record exactly at the maximum age stays.
    if (done || now - r->_time > PTL_PASSIVE_UDP_BROKER_MAX_AGE) {
      set_erase_node(&S().passive_udp.set, r);
      kx_free(r);
    }
  }
  return 0;
}

// ---- senders ----

int ptl_send_icallsomeone_cmd(const char* peerid, uint16_t virtual_port, uint32_t ip, uint16_t port) {
  char own[PTL_PEERID_LEN];
  own_peerid(own);
  char* b = nullptr;
  uint32_t len = 0;
  if (int rc = ptl_build_icallsomeone_cmd(own, peerid, virtual_port, &b, &len)) return rc;
  // The buffer is passed on to ptl_udp_sendto and not freed here, whatever that returns. The other
  // senders below do the same.
  return ptl_udp_sendto(b, len, ip, port);
}

int ptl_send_punch_hole_cmd(uint16_t dst_port, uint32_t ip, uint16_t port) {
  char own[PTL_PEERID_LEN];
  own_peerid(own);
  char* b = nullptr;
  uint32_t len = 0;
  // The source port is sent as 0, which matches the 0 in the caller's key.
  if (int rc = ptl_build_punch_hole_cmd(own, 0, dst_port, &b, &len)) return rc;
  return ptl_udp_sendto(b, len, ip, port);
}

int ptl_send_broker2_req_cmd(uint32_t seq, const char* peerid, uint32_t ip, uint16_t port) {
  char* b = nullptr;
  uint32_t len = 0;
  // The request names this peer's own address and bound TCP port, because that is where the asked
  // peer will connect.
  if (int rc = ptl_build_broker2_req_cmd(seq, kx_get_local_ip(), ptl_get_local_tcp_port(), peerid, &b, &len)) return rc;
  return ptl_udp_sendto(b, len, ip, port);
}

int ptl_send_udp_broker_req_cmd(uint32_t seq, const char* peerid, uint32_t ip, uint16_t port) {
  char own[PTL_PEERID_LEN];
  own_peerid(own);
  char* b = nullptr;
  uint32_t len = 0;
  if (int rc = ptl_build_udp_broker_req_cmd(seq, kx_get_local_ip(), ptl_get_local_udp_port(), peerid, own, &b, &len)) {
    return rc;
  }
  return ptl_udp_sendto(b, len, ip, port);
}

int udt_send_syn_cmd(const udt_device* d, uint32_t ip, uint16_t port) {
  if (!d) return -1;
  udt_syn_cmd syn{};
  syn._src_port = d->_key._src_port;
  syn._dst_port = d->_key._dst_port;
  // This is the sender's own hash, since the receiver looks its records up by the hash of the
  // other side. _answer and _ack stay 0, which marks the SYN as a request.
  syn._peer_hash = udt_local_peerid_hashcode();
  syn._isn = d->_isn;
  syn._window = d->_own_window;
  char* b = nullptr;
  uint32_t len = 0;
  if (int rc = udt_build_syn_cmd(&syn, &b, &len)) return rc;
  return ptl_udp_sendto(b, len, ip, port);
}

ptl_nat_counts ptl_get_nat_counts() {
  // A module that is down counts as 0 without its set being read, as the set may not have been
  // initialised.
  auto n = [](const ptl_nat_module& m) { return m.up ? set_size(&m.set) : 0u; };
  return ptl_nat_counts{n(S().active_punch), n(S().passive_punch), n(S().active_tcp),
                        n(S().active_udp),   n(S().passive_tcp),   n(S().passive_udp)};
}

uint32_t ptl_last_broker_seq(int udp) { return udp ? S().last_udp_seq : S().last_tcp_seq; }
