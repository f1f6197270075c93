/*
 * Finds which SN serves a peer by asking a lookup server over UDP, and keeps this peer registered
 * with one SN of its own. A lookup becomes a record in the pending set and ends in one callback:
 * from a cached answer by way of a posted message, from the server's datagram, or from the retry
 * tick once its requests are used up. When the server is given by name, requests wait in the
 * shared state until the name is resolved and are then built anew. The registration asks the same
 * server for an SN, pings it on a timer and asks again when it logs out or stops answering. Server
 * settings must be read before lookups start, and pools, sets and timers exist only between init
 * and uninit.
 */
#include "engine/p2p_transfer_layer/ptl_sn.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/p2p_transfer_layer/ptl_udp_device.h"
#include "engine/task_manager/engine_state.h"
#include "runtime/asyn_frame/asyn_frame.h"
#include "runtime/asyn_frame/device.h"
#include "runtime/common/clock.h"
#include "runtime/common/identity.h"
#include "runtime/common/mempool.h"
#include "runtime/common/set.h"
#include "runtime/common/settings.h"

namespace {

// How long the lookup server's resolved addresses are used before the name is
// resolved again, and how long a resolution may take.
constexpr uint32_t kServerAddressLifetimeMs = 300000;
constexpr uint32_t kResolveTimeoutMs = 30000;

constexpr uint32_t kPoolSize = 48;

ptl_sn_state& S() { return ev_g().ptl_sn; }

// The 32-bit millisecond count wraps after about 49.7 days. Ages are therefore taken as unsigned
// differences, which stay right across the wrap: from 0xFFFFFF00 to 0x00000100 is 0x200, or 512
// ms.
uint32_t now_ms() { return kx_clock_ms32(); }

// Peer ids compare on all their 16 characters.
int compare_pending(const void* a, const void* b) {
  const auto* x = static_cast<const get_peersn_data*>(a);
  const auto* y = static_cast<const get_peersn_data*>(b);
  if (int c = std::memcmp(x->_peerid, y->_peerid, PTL_PEERID_LEN)) return c < 0 ? -1 : 1;
  // The user pointer is part of the key, so different users can wait for the same peer at once,
  // while the same peer with the same user data is a duplicate. The callback is not compared.
  // std::less gives unrelated pointers a total order, which a plain < does not promise.
  if (std::less<void*>()(x->_user_data, y->_user_data)) return -1;
  return std::less<void*>()(y->_user_data, x->_user_data) ? 1 : 0;
}

int compare_cache(const void* a, const void* b) {
  const int c = std::memcmp(static_cast<const peersn_cache_data*>(a)->_peerid,
                            static_cast<const peersn_cache_data*>(b)->_peerid, PTL_PEERID_LEN);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

peersn_cache_data* cache_find(const char* peerid) {
  // Only the peer id needs filling in, as compare_cache reads nothing else.
  peersn_cache_data key{};
  std::memcpy(key._peerid, peerid, PTL_PEERID_LEN);
  void* found = nullptr;
  set_find_node(&S().cache, &key, &found);
  return static_cast<peersn_cache_data*>(found);
}

// An expired entry counts as absent but stays in the set; a later answer refreshes it in place, or
// the cache tick removes it.
peersn_cache_data* ptl_is_peersn_in_cache(const char* peerid) {
  peersn_cache_data* c = cache_find(peerid);
  return c && uint32_t(now_ms() - c->_time) < S().cache_timeout ? c : nullptr;
}

// An existing entry is overwritten, so a peer has one entry and its age restarts. Without memory
// the answer just goes uncached; the waiting lookup is still finished by the caller.
void ptl_cache_peersn(const char* peerid, uint32_t ip, uint16_t port, int found) {
  peersn_cache_data* c = cache_find(peerid);
  if (!c) {
    if (mpool_get_slip(S().cache_pool, &c) != 0 || !c) return;
    std::memset(c, 0, sizeof *c);
    std::memcpy(c->_peerid, peerid, PTL_PEERID_LEN);
    if (set_insert_node(&S().cache, c) != 0) {
      mpool_free_slip(S().cache_pool, c);
      return;
    }
  }
  c->_sn_ip = ip;
  c->_sn_port = port;
  c->_time = now_ms();
  c->_found = found;
}

void ptl_erase_get_peersn_data(get_peersn_data* r) {
  // A record still waiting for its posted message is taken out of the map before its memory is
  // returned, so a message arriving late finds no record to touch.
  if (r->_msg_id) {
    S().posted.erase(r->_msg_id);
    cancel_timer(r->_msg_id);
  }
  set_erase_node(&S().pending, r);
  mpool_free_slip(S().pending_pool, r);
}

// Calls back and erases; the callback may start another lookup.
int finish(get_peersn_data* r, int32_t result, uint32_t ip, uint16_t port) {
  // Callback and user data are copied out because the record is gone by the time they are used.
  // Erasing first also lets the callback ask for the same peer again without being refused as a
  // duplicate.
  const ptl_get_peersn_callback cb = r->_callback;
  void* user = r->_user_data;
  ptl_erase_get_peersn_data(r);
  return cb ? cb(result, ip, port, user) : 0;
}

int send_lookup(get_peersn_data* r) {
  r->_last_request = now_ms();
  return ptl_send_get_peersn_cmd(r->_peerid);
}

int answer_from_cache(get_peersn_data* r) {
  // The entry was fresh when the message was posted but may have expired since. The record then
  // turns into an ordinary server request: state 0 makes it visible to the answer handler and to
  // the retry tick.
  if (const peersn_cache_data* c = ptl_is_peersn_in_cache(r->_peerid)) {
    return finish(r, c->_found ? 0 : PTL_ERR_PEER_NOT_FOUND, c->_sn_ip, c->_sn_port);
  }
  r->_state = 0;
  return send_lookup(r);
}

int ptl_peersn_in_cache_callback(kx_msg_info*, int32_t code, int32_t, uint32_t, uint32_t msg_id) {
  if (code == KX_MSG_CANCELLED) return 0;
  const auto it = S().posted.find(msg_id);
  if (it == S().posted.end()) return 0;
  get_peersn_data* r = it->second;
  S().posted.erase(it);
  // The message is already running, so clearing its id keeps the later erase from cancelling it.
  r->_msg_id = 0;
  // Without a lookup server the answer is a failure, with no request made.
  if (S().server.empty()) return finish(r, -1, 0, 0);
  return answer_from_cache(r);
}

int on_retry_tick(kx_msg_info*, int32_t code, int32_t, uint32_t, uint32_t) {
  return code == KX_MSG_CANCELLED ? 0 : ptl_handle_get_peersn_timeout();
}
int on_cache_tick(kx_msg_info*, int32_t code, int32_t, uint32_t, uint32_t) {
  return code == KX_MSG_CANCELLED ? 0 : ptl_handle_peersn_cache_timeout();
}
int on_ping_timer(kx_msg_info*, int32_t code, int32_t, uint32_t, uint32_t msg_id) {
  // A tick of an earlier registration carries another timer id and must not count against the
  // present SN.
  if (code == KX_MSG_CANCELLED || msg_id != S().mysn._ping_timer) return 0;
  return ptl_ping_sn_timeout();
}

bool from_lookup_server(uint32_t ip, uint16_t port) {
  if (port != S().server_port || S().server.empty()) return false;
  // A server given as a literal address must match exactly. For a resolved name any of its
  // addresses will do, although requests go to the first one.
  if (S().server_ip != 0) return ip == S().server_ip;
  return std::find(S().server_ips.begin(), S().server_ips.end(), ip) != S().server_ips.end();
}

bool addresses_fresh() {
  return !S().server_ips.empty() && uint32_t(now_ms() - S().resolved_at) < kServerAddressLifetimeMs;
}

int send_get_mysn(const char* lost_sn_peerid);
int on_server_resolved(kx_msg_info* info, int32_t code, int32_t, uint32_t, uint32_t msg_id);

// Resolves the lookup server's name; the requests held meanwhile go out once
// it is known.
int resolve_server() {
  // One resolution serves all callers. Returning 0 here means the request is held, not sent:
  // lookups are found again in the pending set, the SN request by its due flag.
  if (S().resolve_msg) return 0;
  kx_op_dns_para para{};
  para._host_name = const_cast<char*>(S().server.c_str());
  para._host_name_len = uint32_t(S().server.size() + 1);
  para._ip_list = S().resolved;
  para._ip_count = PTL_SN_MAX_SERVER_ADDRESSES;
  kx_msg_info info{};
  info._msg_kind = 2;
  info._device_type = KX_DEVICE_NONE;
  info._operation_type = KX_OP_DNS;
  info._para = &para;
  return post_message(&info, on_server_resolved, 1, kResolveTimeoutMs, &S().resolve_msg);
}

// One request to the lookup server; the buffer is taken over.
int send_to_server(char* buffer, uint32_t len) {
  if (S().server_ip != 0) return ptl_udp_sendto(buffer, len, S().server_ip, S().server_port);
  if (addresses_fresh()) return ptl_udp_sendto(buffer, len, S().server_ips[0], S().server_port);
  // The datagram is not kept for later, since on_server_resolved builds a new one from the pending
  // record.
  kx_free(buffer);
  return resolve_server();
}

bool from_my_sn(uint32_t ip, uint16_t port) {
  return S().mysn._known && ip == S().mysn._sn_ip && port == S().mysn._sn_port;
}

void own_peerid(char* out) {
  // The local buffer has room for a terminator; the caller's 16 bytes receive none.
  char id[PTL_PEERID_LEN + 1] = {};
  get_peerid(id, sizeof id);
  std::memcpy(out, id, PTL_PEERID_LEN);
}

int send_get_mysn(const char* lost_sn_peerid) {
  char own[PTL_PEERID_LEN];
  own_peerid(own);
  char* b = nullptr;
  uint32_t len = 0;
  if (int rc = ptl_build_get_mysn_cmd(own, lost_sn_peerid ? 1 : 0, lost_sn_peerid, &b, &len)) return rc;
  return send_to_server(b, len);
}

int on_server_resolved(kx_msg_info* info, int32_t code, int32_t, uint32_t, uint32_t msg_id) {
  if (msg_id != S().resolve_msg) return 0;  // from before a restart
  // Cleared before anything is sent, so that a new resolution can be started from here on.
  S().resolve_msg = 0;
  if (!S().up || code == KX_MSG_CANCELLED) return 0;
  const auto* para = static_cast<const kx_op_dns_para*>(info->_para);
  S().server_ips.clear();
  if (code == 0 && para) {
    for (uint32_t i = 0; i < para->_ip_count && i < PTL_SN_MAX_SERVER_ADDRESSES; ++i) {
      if (S().resolved[i] != 0) S().server_ips.push_back(S().resolved[i]);
    }
  }
  // Without an address the held requests fail by their own time-outs.
  if (S().server_ips.empty()) return 0;
  // Must be set before the held requests go out: send_to_server checks the age of the addresses
  // and would otherwise drop each request and resolve again.
  S().resolved_at = now_ms();
  if (S().mysn_due) {
    S().mysn_due = false;
    send_get_mysn(S().mysn_lost ? S().mysn_lost_id : nullptr);
  }
  for (t_set_node* n = set_begin(&S().pending); n != set_end(&S().pending); n = successor(&S().pending, n)) {
    auto* r = static_cast<get_peersn_data*>(n->_data);
    // Sent without send_lookup, so the request time and count stay as they were: time spent
    // resolving counts towards the retry interval. Records in state 1 are skipped because their
    // own message answers them.
    if (r->_state == 0) ptl_send_get_peersn_cmd(r->_peerid);
  }
  return 0;
}

void lose_sn() {
  char lost[PTL_PEERID_LEN];
  // The id is copied first, as the reset below wipes it; the new request names the SN that was
  // lost. The timer is likewise cancelled while its id is still known.
  std::memcpy(lost, S().mysn._sn_peerid, PTL_PEERID_LEN);
  if (S().mysn._ping_timer) cancel_timer(S().mysn._ping_timer);
  S().mysn = mysn_info{};
  ptl_send_get_mysn_cmd(lost);
}

}  // namespace

int ptl_init_cmd_sender() {
  char host[256] = {};
  settings_get_str_item(PTL_NET_SERVER_ADDR_SETTING, host, sizeof host);
  int port = PTL_DEFAULT_NET_SERVER_PORT;
  settings_get_int_item(PTL_NET_SERVER_PORT_SETTING, &port);
  S().server = host;
  S().server_port = uint16_t(port);
  in_addr a{};
  // A literal IPv4 address is kept in network byte order and needs no resolving. Zero marks a host
  // name, or no server at all.
  S().server_ip = (!S().server.empty() && inet_pton(AF_INET, host, &a) == 1) ? a.s_addr : 0;
  S().server_ips.clear();
  return 0;
}

int ptl_init_get_peersn() {
  if (S().up) return 0;
  int v = int(PTL_DEFAULT_PEERSN_REQ_TIMEOUT);
  settings_get_int_item(PTL_PEERSN_REQ_TIMEOUT_SETTING, &v);
  // Zero and negative settings fall back to the default, here and for the cache below.
  S().req_timeout = v > 0 ? uint32_t(v) : PTL_DEFAULT_PEERSN_REQ_TIMEOUT;
  v = int(PTL_DEFAULT_CACHE_PEERSN_TIMEOUT);
  settings_get_int_item(PTL_CACHE_PEERSN_TIMEOUT_SETTING, &v);
  S().cache_timeout = v > 0 ? uint32_t(v) : PTL_DEFAULT_CACHE_PEERSN_TIMEOUT;
  int rc = mpool_create_slab(sizeof(get_peersn_data), kPoolSize, 0, &S().pending_pool);
  if (rc == 0) rc = mpool_create_slab(sizeof(peersn_cache_data), kPoolSize, 0, &S().cache_pool);
  if (rc == 0) rc = start_timer(on_retry_tick, -1, S().req_timeout, 0, nullptr, &S().retry_timer);
  if (rc == 0) rc = start_timer(on_cache_tick, -1, S().cache_timeout, 0, nullptr, &S().cache_timer);
  if (rc != 0) return rc;
  set_init(&S().pending, compare_pending);
  set_init(&S().cache, compare_cache);
  S().mysn = mysn_info{};
  // Set only after pools, timers and sets exist, since the public calls and datagram handlers use
  // it as their guard.
  S().up = true;
  ptl_register_recv_cmd_handler(GET_PEERSN_RESP, ptl_recv_get_peersn_resp_cmd);
  ptl_register_recv_cmd_handler(GET_MYSN_RESP, ptl_recv_get_mysn_resp_cmd);
  ptl_register_recv_cmd_handler(PING_SN_RESP, ptl_recv_ping_sn_resp_cmd);
  ptl_register_recv_cmd_handler(SN2NN_LOGOUT, ptl_recv_sn2nn_logout_cmd);
  return 0;
}

int ptl_uninit_get_peersn() {
  if (!S().up) return 0;
  // Handlers go first, so no datagram can reach the records while they are being taken down.
  for (uint8_t t : {GET_PEERSN_RESP, GET_MYSN_RESP, PING_SN_RESP, SN2NN_LOGOUT}) ptl_register_recv_cmd_handler(t, nullptr);
  while (set_size(&S().pending) > 0) finish(static_cast<get_peersn_data*>(set_begin(&S().pending)->_data), -2, 0, 0);
  for (t_set_node* n = set_begin(&S().cache); n != set_end(&S().cache); n = successor(&S().cache, n)) {
    // Only the records are returned here; the set's nodes stay until set_clear, so the walk can
    // still step on.
    mpool_free_slip(S().cache_pool, n->_data);
  }
  set_clear(&S().cache);
  ptl_stop_intranet_manager();
  if (S().resolve_msg) cancel_message_by_msgid(S().resolve_msg);
  // With the id at zero, a completion that still arrives no longer matches and is ignored.
  S().resolve_msg = 0;
  S().mysn_due = false;
  cancel_timer(S().retry_timer);
  cancel_timer(S().cache_timer);
  S().posted.clear();
  mpool_destory_slab(S().pending_pool);
  mpool_destory_slab(S().cache_pool);
  S().pending_pool = S().cache_pool = nullptr;
  S().up = false;
  return 0;
}

// On 0 the callback comes later, never from inside this call; on any other result it is not called
// at all. The peer id is copied, so the caller's buffer may go.
int ptl_get_peersn(const char* peerid, ptl_get_peersn_callback callback, void* user_data) {
  if (!S().up || !peerid) return -1;
  get_peersn_data* r = nullptr;
  if (mpool_get_slip(S().pending_pool, &r) != 0 || !r) return -1;
  std::memset(r, 0, sizeof *r);
  std::memcpy(r->_peerid, peerid, PTL_PEERID_LEN);
  r->_callback = callback;
  r->_user_data = user_data;
  r->_last_request = now_ms();
  // The first request is counted here, so PTL_PEERSN_MAX_REQUESTS includes it.
  r->_requests = 1;
  if (set_insert_node(&S().pending, r) != 0) {
    mpool_free_slip(S().pending_pool, r);
    return -1;  // the same lookup is pending
  }
  // Cache answers, and failures without a server, come from a posted message.
  if (S().server.empty() || ptl_is_peersn_in_cache(peerid)) {
    // State 1 keeps the record away from the retry tick and from server answers until its message
    // runs.
    r->_state = 1;
    if (int rc = start_timer(ptl_peersn_in_cache_callback, 1, 0, 0, nullptr, &r->_msg_id)) {
      ptl_erase_get_peersn_data(r);
      return rc;
    }
    S().posted[r->_msg_id] = r;
    return 0;
  }
  const int rc = send_lookup(r);
  // The caller learns of the failure from the return value, so the record is dropped without a
  // callback.
  if (rc != 0) ptl_erase_get_peersn_data(r);
  return rc;
}

int ptl_send_get_peersn_cmd(const char* peerid) {
  if (S().server.empty()) return -1;
  char* b = nullptr;
  uint32_t len = 0;
  if (int rc = ptl_build_get_peersn_cmd(peerid, &b, &len)) return rc;
  return send_to_server(b, len);
}

int ptl_send_get_mysn_cmd(const char* lost_sn_peerid) {
  if (S().server.empty()) return -1;
  if (S().server_ip == 0 && !addresses_fresh()) {
    // The SN request has no record in the pending set, so this flag and the copied id hold it
    // until the name is resolved. A later call overwrites them, and only the latest request is
    // sent.
    S().mysn_due = true;
    S().mysn_lost = lost_sn_peerid != nullptr;
    if (lost_sn_peerid) std::memcpy(S().mysn_lost_id, lost_sn_peerid, PTL_PEERID_LEN);
    return resolve_server();
  }
  return send_get_mysn(lost_sn_peerid);
}

int ptl_send_ping_sn_cmd(uint32_t ip, uint16_t port) {
  char own[PTL_PEERID_LEN];
  own_peerid(own);
  char* b = nullptr;
  uint32_t len = 0;
  if (int rc = ptl_build_ping_sn_cmd(own, &b, &len)) return rc;
  return ptl_udp_sendto(b, len, ip, port);
}

int ptl_start_intranet_manager() {
  if (S().mysn._ping_timer) cancel_timer(S().mysn._ping_timer);
  // Forgetting the current SN is required, not just tidy: the answer handler ignores an SN offered
  // while one is known.
  S().mysn = mysn_info{};
  return ptl_send_get_mysn_cmd(nullptr);
}

int ptl_stop_intranet_manager() {
  // Ends the registration on this side only; the SN is sent nothing.
  if (S().mysn._ping_timer) cancel_timer(S().mysn._ping_timer);
  S().mysn = mysn_info{};
  return 0;
}

int ptl_recv_get_peersn_resp_cmd(char* datagram, uint32_t len, uint32_t ip, uint16_t port, int* kept) {
  if (kept) *kept = 0;
  if (!S().up || !from_lookup_server(ip, port)) return 0;
  ptl_get_peersn_resp_cmd c{};
  if (const int rc = ptl_extract_get_peersn_resp_cmd(datagram, len, &c)) return rc;
  // Answers before version 51 do not say whom they are about.
  if (c._head._version < 51) return 0;
  get_peersn_data* match = nullptr;
  for (t_set_node* n = set_begin(&S().pending); n != set_end(&S().pending); n = successor(&S().pending, n)) {
    auto* r = static_cast<get_peersn_data*>(n->_data);
    // One answer finishes one record. Two users waiting for the same peer have each sent a
    // request, so the second stays pending for its own answer or a retry.
    if (r->_state == 0 && std::memcmp(r->_peerid, c._peerid, PTL_PEERID_LEN) == 0) {
      match = r;
      break;
    }
  }
  if (!match) return 0;
  char peerid[PTL_PEERID_LEN];
  std::memcpy(peerid, c._peerid, PTL_PEERID_LEN);
  const bool found = c._result == 1;
  // Cached before the callback runs, so a callback asking for the same peer is served from the
  // cache. Any result other than 1 is cached as not found.
  ptl_cache_peersn(peerid, c._sn_ip, c._sn_port, found);
  return finish(match, found ? 0 : PTL_ERR_PEER_NOT_FOUND, c._sn_ip, c._sn_port);
}

int ptl_recv_get_mysn_resp_cmd(char* datagram, uint32_t len, uint32_t ip, uint16_t port, int* kept) {
  if (kept) *kept = 0;
  if (!S().up || !from_lookup_server(ip, port)) return 0;
  ptl_get_mysn_resp_cmd c{};
  if (const int rc = ptl_extract_get_mysn_resp_cmd(datagram, len, &c)) return rc;
  // A repeated answer is ignored while an SN is known; taking it would start a second ping timer
  // and lose the id of the first.
  if (c._result != 1 || c._sn_count == 0 || S().mysn._known) return 0;
  S().mysn._known = 1;
  std::memcpy(S().mysn._sn_peerid, c._sn_peerid, PTL_PEERID_LEN);
  S().mysn._sn_ip = c._sn_ip;
  S().mysn._sn_port = c._sn_port;
  ptl_send_ping_sn_cmd(c._sn_ip, c._sn_port);
  // The ping just sent already counts as unanswered.
  S().mysn._unanswered = 1;
  return start_timer(on_ping_timer, -1, PTL_PING_SN_INTERVAL, 0, nullptr, &S().mysn._ping_timer);
}

int ptl_recv_ping_sn_resp_cmd(char* datagram, uint32_t len, uint32_t ip, uint16_t port, int* kept) {
  if (kept) *kept = 0;
  if (!S().up || !from_my_sn(ip, port)) return 0;
  ptl_ping_sn_resp_cmd c{};
  if (const int rc = ptl_extract_ping_sn_resp_cmd(datagram, len, &c)) return rc;
  // The id must match as well as the address; only then does the count of missed pings start over.
  if (std::memcmp(c._sn_peerid, S().mysn._sn_peerid, PTL_PEERID_LEN) == 0) S().mysn._unanswered = 0;
  return 0;
}

int ptl_recv_sn2nn_logout_cmd(char* datagram, uint32_t len, uint32_t ip, uint16_t port, int* kept) {
  if (kept) *kept = 0;
  if (!S().up || !from_my_sn(ip, port)) return 0;
  ptl_sn2nn_logout_cmd c{};
  if (const int rc = ptl_extract_sn2nn_logout_cmd(datagram, len, &c)) return rc;
  lose_sn();
  return 0;
}

// The tick has the same period as the timeout, so a retry can come up to two periods after the
// request. With 10 s and ticks at 10 and 20 s, a request sent at 3 s is 7 s old at the first tick
// and is skipped, then 17 s old at the second and sent again.
int ptl_handle_get_peersn_timeout() {
  const uint32_t now = now_ms();
  t_set_node* n = set_begin(&S().pending);
  while (n != set_end(&S().pending)) {
    auto* r = static_cast<get_peersn_data*>(n->_data);
    // Step on before the record may be erased along with its node.
    n = successor(&S().pending, n);
    if (r->_state != 0 || uint32_t(now - r->_last_request) < S().req_timeout) continue;
    // With a limit of 5, the lookup fails at the first due tick after the fifth request.
    if (r->_requests >= PTL_PEERSN_MAX_REQUESTS) {
      // The callback may change the set: start over.
      finish(r, -1, 0, 0);
      n = set_begin(&S().pending);
      continue;
    }
    ++r->_requests;
    send_lookup(r);
  }
  return 0;
}

int ptl_handle_peersn_cache_timeout() {
  // Expired entries do no harm, as lookups check their age, so a small cache is left alone. Above
  // the mark only expired ones go, and the cache may stay larger than the mark.
  if (set_size(&S().cache) < PTL_PEERSN_CACHE_CLEAN_AT) return 0;
  const uint32_t now = now_ms();
  // Collected first, because erasing during the walk would remove the node it stands on.
  std::vector<peersn_cache_data*> old;
  for (t_set_node* n = set_begin(&S().cache); n != set_end(&S().cache); n = successor(&S().cache, n)) {
    auto* c = static_cast<peersn_cache_data*>(n->_data);
    if (uint32_t(now - c->_time) >= S().cache_timeout) old.push_back(c);
  }
  for (peersn_cache_data* c : old) {
    set_erase_node(&S().cache, c);
    mpool_free_slip(S().cache_pool, c);
  }
  return 0;
}

int ptl_ping_sn_timeout() {
  if (!S().mysn._known) return 0;
  // Counts the ping about to be sent. If an SN never answers, the count is 1 after registration,
  // then 2, 3 and 4 at 45, 90 and 135 s, and reaches 5 at 180 s, when the SN is given up.
  if (++S().mysn._unanswered > PTL_PING_SN_MAX_UNANSWERED) {
    lose_sn();
    return 0;
  }
  return ptl_send_ping_sn_cmd(S().mysn._sn_ip, S().mysn._sn_port);
}

// The sets are set up by init only, so outside of it the sizes are reported as 0 without touching
// them.
uint32_t ptl_peersn_cache_size() { return S().up ? set_size(&S().cache) : 0; }
uint32_t ptl_peersn_pending_size() { return S().up ? set_size(&S().pending) : 0; }
mysn_info ptl_get_mysn_info() { return S().mysn; }
