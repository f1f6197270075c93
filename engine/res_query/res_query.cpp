/*
 * Queues queries to five kinds of hub, sends them over TCP one at a time per device, and passes
 * the resources found to registered handlers and the outcome to the requester's callback. A query
 * function builds a packet and commits it to a device's list; from there connecting, sending and
 * receiving run as a chain of socket callbacks, and the end of one command starts the next.
 * Failures go through one routine that reopens, retries or reports. Devices, settings and handlers
 * live in the engine's shared state, so the module must be initialised before a commit, and the
 * hub update must run periodically for stuck commands to be noticed.
 */
#include "engine/res_query/res_query.h"

#include <cstring>
#include <new>

#include "engine/p2p_transfer_layer/ptl_device.h"
#include "engine/socket_proxy/socket_proxy.h"
#include "engine/task_manager/engine_state.h"
#include "runtime/asyn_frame/asyn_frame.h"
#include "runtime/asyn_frame/device.h"
#include "runtime/common/clock.h"
#include "runtime/common/identity.h"
#include "runtime/common/mempool.h"
#include "runtime/common/settings.h"

namespace {

// Hub types are not consecutive, so a device's slot is its position here: HUB_CDN_MANAGER has the
// value 9 but sits in slot 4. kKeys must keep the same order, or a hub would be given another
// hub's address.
constexpr int kDeviceTypes[] = {HUB_SHUB, HUB_PHUB, HUB_PARTNER_CDN, HUB_TRACKER, HUB_CDN_MANAGER};
constexpr int kSlots = RES_QUERY_HUB_SLOTS;

struct HubKeys {
  const char* host;
  const char* port;
  uint32_t default_port;
};
constexpr HubKeys kKeys[kSlots] = {
    {"res_query_setting.shub_addr", "res_query_setting.shub_port", 3076},
    {"res_query_setting.phub_addr", "res_query_setting.phub_port", 3076},
    {"res_query_setting.partner_cdn_addr", "res_query_setting.partner_cdn_port", 80},
    {"res_query_setting.tracker_addr", "res_query_setting.tracker_port", 3076},
    {"res_query_setting.cdn_manager_addr", "res_query_setting.cdn_manager_port", 80},
};

// One state object for the whole module, kept inside the engine's globals. Nothing here locks it,
// so it relies on being used from the engine thread.
res_query_module_state& S() { return ev_g().res_query; }

// Gives -1 for an unknown type. device_of and res_query_hub_setting turn that into a null device
// and an empty address, so the value is not used as an index.
int slot_of(int hub_type) {
  for (int i = 0; i < kSlots; ++i)
    if (kDeviceTypes[i] == hub_type) return i;
  return -1;
}

uint64_t now_s() { return kx_clock_ms() / 1000; }

// Frees the packet together with its command and lowers the count that res_query_commit_cmd
// raised. Null is accepted because the error and stop paths pass _cur_cmd without checking it.
void free_cmd(res_query_cmd* cmd) {
  if (!cmd) return;
  kx_free(cmd->_packet);
  delete cmd;
  --S().live_cmds;
}

void free_buffer(res_query_device* d) {
  kx_free(d->_recv_buffer);
  d->_recv_buffer = nullptr;
  // The lengths go to zero with the pointer: send_callback allocates when the pointer is null, and
  // res_query_handle_network_error reads _recv_len to learn whether an answer had begun.
  d->_recv_buffer_len = 0;
  d->_recv_len = 0;
}

// The closing rule: close when nothing is pending, else cancel; the last
// callback then brings a pending count of 0 and closes it. The device keeps
// one operation at a time and closes from that operation's callback, so
// the count is 0 here while the module runs.
void close_socket(res_query_device* d) {
  if (d->_socket < 0) return;
  uint32_t pending = 0;
  socket_proxy_peek_op_count(d->_socket, KX_DEVICE_TCP, &pending);
  if (pending == 0) {
    socket_proxy_close(d->_socket);
    d->_socket = -1;
  } else {
    socket_proxy_cancel(d->_socket, KX_DEVICE_TCP);
  }
  // A new connection must not count as a kept one, or its first failure would be repeated without
  // using up a retry.
  d->_reused = false;
}

void reset_connection(res_query_device* d) {
  close_socket(d);
  free_buffer(d);
}

// A callback after the module stopped: only the socket is left to close,
// and the receive buffer that its cancelled operation was still using.
bool module_gone(res_query_device* d, uint32_t pending) {
  // The socket callbacks ask this first. Once the module is down the current command has been
  // freed, so they must return before touching it.
  if (S().up) return false;
  if (pending == 0 && d->_socket >= 0) {
    socket_proxy_close(d->_socket);
    d->_socket = -1;
    free_buffer(d);
  }
  return true;
}

void fail_requester(res_query_device* d, res_query_cmd* cmd) {
  // A null requester marks a command that was cancelled while in progress; nobody is to be called
  // for it.
  if (!cmd->_requester) return;
  switch (d->_hub_type) {
    case HUB_SHUB:
      if (cmd->_cmd_id == CMD_QUERY_SERVER_RES && cmd->_callback.shub)
        cmd->_callback.shub(cmd->_requester, 1, 0, 0, nullptr, nullptr, 0, nullptr, 0, 0, 0, nullptr, 0);
      break;
    case HUB_PHUB:
    case HUB_PARTNER_CDN:
    case HUB_TRACKER:
      if (cmd->_callback.peer) cmd->_callback.peer(cmd->_requester, 1, 0, 0, 0);
      break;
    case HUB_CDN_MANAGER:
      // The fourth argument, 1, marks the last call for this query, as it does at the end of a
      // successful node list.
      if (cmd->_callback.cdn) cmd->_callback.cdn(RES_QUERY_ERR_CDN_FAILED, cmd->_requester, 255, 1, nullptr, 0);
      break;
    default:
      break;
  }
}

void handle_server_res_resp(res_query_cmd* cmd, const char* packet, uint32_t len) {
  server_res_resp_cmd resp;
  int rc = extract_server_res_resp_cmd(packet, len, &resp);
  // An answer carrying another command's sequence number is treated as malformed even if it parsed
  // well, and its records are dropped.
  if (rc == 0 && resp._header._seq != cmd->_seq) rc = RES_QUERY_ERR_MALFORMED;
  // When parsing broke off but the sequence number matches, the records read up to that point are
  // still handed on, before the callback reports the failure. The URL pointers lead into the
  // packet, so the receive buffer has to stay in place during these calls.
  if (rc == 0 || resp._header._seq == cmd->_seq) {
    for (const server_res_record& r : resp._res)
      if (S().add_server) S().add_server(cmd->_requester, r._url, r._url_len, r._ref, r._ref_len, 0, r._res_type);
  }
  if (rc != 0) {
    cmd->_callback.shub(cmd->_requester, 1, 0, 0, nullptr, nullptr, 0, nullptr, 0, 0, 0, nullptr, 0);
    return;
  }
  // The second argument, 0, means the exchange worked; the third is 1 when the shub knows nothing.
  // Here a _result of 0 is the empty answer, the reverse of the peer and tracker answers, where
  // non-zero means no peers. An absent cid or gcid is passed as null.
  cmd->_callback.shub(cmd->_requester, 0, resp._result == 0 ? 1 : 0, resp._file_size,
                      resp._cid_len ? resp._cid : nullptr, resp._gcid_len ? resp._gcid : nullptr, resp._gcid_level,
                      resp._bcid, resp._bcid_len, resp._block_size, resp._control_flag, resp._suffix, 0);
}

void handle_peer_res_resp(res_query_cmd* cmd, const char* packet, uint32_t len, uint8_t source_kind) {
  peer_res_resp_cmd resp;
  int rc = extract_peer_res_resp_cmd(packet, len, &resp);
  const bool same_seq = resp._header._seq == cmd->_seq;
  if (same_seq) {
    // Peers go to the handler before the closing callback, so the requester already has them when
    // it hears that the query is over. As with servers, peers from a partly parsed answer count if
    // the sequence number matches.
    for (const peer_res_record& p : resp._peers)
      if (S().add_peer)
        S().add_peer(cmd->_requester, p._peerid, resp._gcid, resp._file_size, p._capability, p._ip, p._tcp_port,
                     p._udp_port, p._level, source_kind);
  }
  if (rc != 0 || !same_seq) {
    cmd->_callback.peer(cmd->_requester, 1, 0, 0, 0);
    return;
  }
  cmd->_callback.peer(cmd->_requester, 0, resp._result != 0 ? 1 : 0, 0, 0);
}

void handle_tracker_res_resp(res_query_cmd* cmd, const char* packet, uint32_t len) {
  tracker_res_resp_cmd resp;
  int rc = extract_tracker_res_resp_cmd(packet, len, &resp);
  const bool same_seq = resp._header._seq == cmd->_seq;
  if (same_seq) {
    for (const peer_res_record& p : resp._peers)
      if (S().add_peer)
        S().add_peer(cmd->_requester, p._peerid, nullptr, 0, p._capability, p._ip, p._tcp_port, p._udp_port, p._level,
                     0);
  }
  if (rc != 0 || !same_seq) {
    cmd->_callback.peer(cmd->_requester, 1, 0, 0, 0);
    return;
  }
  // The answer's _last_value goes back as the last argument; res_query_tracker takes a value of
  // the same name for its request.
  cmd->_callback.peer(cmd->_requester, 0, resp._result != 0 ? 1 : 0, 0, resp._last_value);
}

// The answer of `cmd` (taken off the device already).
void handle_recv_resp_cmd(res_query_device* d, res_query_cmd* cmd, char* packet, uint32_t len) {
  if (!cmd->_requester) return;  // cancelled: the answer is not used
  // Decrypts in place and shortens len by the padding, so the length checks and parsers below work
  // on the plain length.
  if (aes_decrypt(packet, &len) != 0) {
    fail_requester(d, cmd);
    return;
  }
  // Stays 0 when the packet is too short to hold an id, which matches no command and so ends as a
  // failure.
  uint16_t id = 0;
  if (d->_hub_type == HUB_SHUB) {
    // A shub id is two bytes, low byte first, at offset 18. For 2002 the bytes are 210 and 7: 210
    // + 7 * 256 = 2002. The other hubs send a single byte directly after the 12-byte header,
    // enough for 60 and 236.
    if (len >= 20) id = uint16_t(uint8_t(packet[18]) | uint8_t(packet[19]) << 8);
  } else if (len >= 13) {
    id = uint8_t(packet[12]);
  }
  // Only the answer of the command's own kind reaches its callback.
  if (cmd->_cmd_id == CMD_QUERY_SERVER_RES && id == CMD_QUERY_SERVER_RES_RESP) {
    handle_server_res_resp(cmd, packet, len);
  } else if (cmd->_cmd_id == CMD_QUERY_PEER_RES && id == CMD_QUERY_PEER_RES_RESP) {
    handle_peer_res_resp(cmd, packet, len, 1);
  } else if (cmd->_cmd_id == CMD_QUERY_TRACKER_RES && id == CMD_QUERY_TRACKER_RES_RESP) {
    handle_tracker_res_resp(cmd, packet, len);
  } else {
    // 1006 is parsed and discarded; it, like any other id, leaves the
    // query failed so that the requester does not wait for ever.
    if (id == CMD_ENROLLSP1_RESP) {
      enrollsp1_resp_cmd enroll;
      extract_enrollsp1_resp_cmd(packet, len, &enroll);
    }
    fail_requester(d, cmd);
  }
}

int recv_callback(int32_t result, uint32_t pending, char* buffer, uint32_t received, void* user_data);
int cdn_recv_callback(int32_t result, uint32_t pending, char* buffer, uint32_t received, void* user_data);

// Receives into the free part of the buffer.
int recv_more(res_query_device* d) {
  const bool cdn = d->_hub_type == HUB_CDN_MANAGER;
  // The CDN manager's reply is searched as text, so one byte is held back for the terminating zero
  // that cdn_recv_callback writes behind the received data.
  const uint32_t free_bytes = d->_recv_buffer_len - d->_recv_len - (cdn ? 1 : 0);
  return socket_proxy_uncomplete_recv(d->_socket, d->_recv_buffer + d->_recv_len, free_bytes,
                                      cdn ? cdn_recv_callback : recv_callback, d);
}

int grow_buffer(res_query_device* d, uint32_t capacity) {
  // The buffer does not shrink here; a request for less than it already holds succeeds without
  // doing anything.
  if (capacity <= d->_recv_buffer_len) return 0;
  char* bigger = nullptr;
  if (int rc = kx_malloc(capacity, &bigger)) return rc;
  if (!bigger) return -1;
  // Copies the received bytes only. Pointers into the old buffer are invalid afterwards, so
  // callers keep offsets such as head_len across a growth.
  std::memcpy(bigger, d->_recv_buffer, d->_recv_len);
  kx_free(d->_recv_buffer);
  d->_recv_buffer = bigger;
  d->_recv_buffer_len = capacity;
  return 0;
}

// A socket operation ended with an error.
int op_failed(res_query_device* d, int32_t result) {
  if (result == KX_MSG_CANCELLED) {
    // Two causes lead to a cancelled operation. If res_query_update_last_cmd gave up waiting, the
    // command is treated like a network failure and may be retried; otherwise it is dropped
    // without a callback.
    if (d->_is_hung) {
      d->_is_hung = false;
      return res_query_handle_network_error(d, RES_QUERY_ERR_HUNG);
    }
    // res_query_handle_cancel_msg
    res_query_cmd* cmd = d->_cur_cmd;
    d->_cur_cmd = nullptr;
    free_cmd(cmd);
    reset_connection(d);
    return 0;
  }
  return res_query_handle_network_error(d, result);
}

// The current command is done: the next one goes out.
void finish_current(res_query_device* d, char* packet, uint32_t len, bool close_after) {
  res_query_cmd* cmd = d->_cur_cmd;
  // The command is taken off the device before the requester is called, so a cancel made from
  // inside the callback cannot find it. The socket is still open at that point, so a query
  // committed from the callback is queued and not started, which keeps the packet's buffer intact.
  d->_cur_cmd = nullptr;
  if (packet) handle_recv_resp_cmd(d, cmd, packet, len);
  free_cmd(cmd);
  if (close_after) {
    reset_connection(d);
  } else {
    // Keeps connection and buffer for the next command. Clearing the length also means that bytes
    // counted later belong to the next answer.
    d->_recv_len = 0;
    d->_reused = d->_socket >= 0;
  }
  // With an empty list this call closes the connection, so a kept connection lasts only as long as
  // commands are waiting.
  if (!d->_cur_cmd) res_query_execute_cmd(d);
}

const char* find_header_end(const char* p, uint32_t n) {
  // Writing the bound as i + 4 <= n also covers fewer than four bytes, where n - 4 would wrap
  // around. The result points at the first of the four bytes, so the caller adds 4 to reach the
  // body.
  for (uint32_t i = 0; i + 4 <= n; ++i)
    if (std::memcmp(p + i, "\r\n\r\n", 4) == 0) return p + i;
  return nullptr;
}

// res_query_handle_recv_callback
int recv_callback(int32_t result, uint32_t pending, char*, uint32_t received, void* user_data) {
  auto* d = static_cast<res_query_device*>(user_data);
  if (module_gone(d, pending)) return 0;
  if (result == KX_MSG_CANCELLED) return op_failed(d, result);
  // An error that arrives together with data is not fatal yet: those bytes may complete the
  // answer.
  if (result != 0 && received == 0) return op_failed(d, result);
  d->_recv_len += received;
  // Searches from the start of the buffer each time, so a blank line split between two receives is
  // still found.
  const char* end = find_header_end(d->_recv_buffer, d->_recv_len);
  if (!end) {
    // Without room left a receive would ask for zero bytes. The buffer doubles until it reaches
    // the header limit; a header that has not ended by then is refused.
    if (d->_recv_len == d->_recv_buffer_len) {
      if (d->_recv_buffer_len >= RES_QUERY_HEADER_BUFFER_MAX)
        return res_query_handle_network_error(d, RES_QUERY_ERR_MALFORMED);
      if (int rc = grow_buffer(d, d->_recv_buffer_len * 2)) return res_query_handle_network_error(d, rc);
    }
    if (int rc = recv_more(d)) return res_query_handle_network_error(d, rc);
    return 0;
  }
  const uint32_t head_len = uint32_t(end - d->_recv_buffer) + 4;
  // The answer's length stands in the hub header, so all 12 bytes of it must be there before it
  // can be read.
  if (d->_recv_len - head_len < HUB_CMD_HEADER_LEN) {
    if (int rc = grow_buffer(d, head_len + HUB_CMD_HEADER_LEN)) return res_query_handle_network_error(d, rc);
    if (int rc = recv_more(d)) return res_query_handle_network_error(d, rc);
    return 0;
  }
  // The length field is the third 32-bit value of the hub header, low byte first, and counts the
  // bytes after that header. With an HTTP header of 150 bytes and a field of 64, the whole answer
  // is 150 + 12 + 64 = 226 bytes.
  const auto* f = reinterpret_cast<const uint8_t*>(d->_recv_buffer + head_len + 8);
  const uint32_t rest = uint32_t(f[0]) | uint32_t(f[1]) << 8 | uint32_t(f[2]) << 16 | uint32_t(f[3]) << 24;
  // Summed in 64 bits because the field comes from the network and could wrap a 32-bit sum. The
  // limit check must stay ahead of the casts to uint32_t below.
  const uint64_t expected = uint64_t(head_len) + HUB_CMD_HEADER_LEN + rest;
  if (expected > RES_QUERY_MAX_ANSWER) return res_query_handle_network_error(d, RES_QUERY_ERR_TOO_LONG);
  if (d->_recv_len < expected) {
    if (int rc = grow_buffer(d, uint32_t(expected))) return res_query_handle_network_error(d, rc);
    // The total is known now, so exactly the missing bytes are requested. In the example above,
    // with 170 bytes present, that is 56.
    const int rc = socket_proxy_recv(d->_socket, d->_recv_buffer + d->_recv_len, uint32_t(expected) - d->_recv_len,
                                     recv_callback, d);
    if (rc != 0) return res_query_handle_network_error(d, rc);
    return 0;
  }
  // An answer longer than announced: the announced bytes are used and the
  // connection, whose position is lost, is closed.
  const bool longer = d->_recv_len > expected;
  // The packet starts at the hub header, behind the HTTP header: 226 - 150 = 76 bytes in the
  // example, and 76 modulo 16 is 12, the form that aes_decrypt accepts as encrypted.
  finish_current(d, d->_recv_buffer + head_len, uint32_t(expected) - head_len, longer);
  return 0;
}

// res_query_handle_cdn_manager_callback
int cdn_recv_callback(int32_t result, uint32_t pending, char*, uint32_t received, void* user_data) {
  auto* d = static_cast<res_query_device*>(user_data);
  if (module_gone(d, pending)) return 0;
  if (result == KX_MSG_CANCELLED) return op_failed(d, result);
  if (result != 0 && received == 0) return op_failed(d, result);
  d->_recv_len += received;
  // In range because recv_more held one byte back.
  d->_recv_buffer[d->_recv_len] = 0;
  std::vector<cdn_node> nodes;
  if (!extract_cdn_manager_nodes(d->_recv_buffer, &nodes)) {
    // This buffer is not grown: when only the terminator's byte is left and the closing tag has
    // not come, the reply is refused.
    if (d->_recv_len + 1 >= d->_recv_buffer_len) return res_query_handle_network_error(d, RES_QUERY_ERR_MALFORMED);
    if (int rc = recv_more(d)) return res_query_handle_network_error(d, rc);
    return 0;
  }
  res_query_cmd* cmd = d->_cur_cmd;
  d->_cur_cmd = nullptr;
  if (cmd->_requester && cmd->_callback.cdn) {
    // One call per node with the fourth argument 0, then a closing call with 1 and no address. A
    // reply without nodes produces just the closing call.
    for (const cdn_node& n : nodes) cmd->_callback.cdn(0, cmd->_requester, 0, 0, n._ip, n._port);
    cmd->_callback.cdn(0, cmd->_requester, 0, 1, nullptr, 0);
  }
  free_cmd(cmd);
  d->_recv_len = 0;
  d->_reused = d->_socket >= 0;
  if (!d->_cur_cmd) res_query_execute_cmd(d);
  return 0;
}

int send_callback(int32_t result, uint32_t pending, char*, uint32_t, void* user_data) {
  auto* d = static_cast<res_query_device*>(user_data);
  if (module_gone(d, pending)) return 0;
  if (result != 0) return op_failed(d, result);
  // Old bytes must not be taken for part of the new answer. The buffer itself is reused if the
  // connection was kept, and allocated for the first command on a connection.
  d->_recv_len = 0;
  if (!d->_recv_buffer) {
    if (int rc = kx_malloc(RES_QUERY_RECV_BUFFER_LEN, &d->_recv_buffer)) return res_query_handle_network_error(d, rc);
    d->_recv_buffer_len = RES_QUERY_RECV_BUFFER_LEN;
  }
  if (int rc = recv_more(d)) return res_query_handle_network_error(d, rc);
  return 0;
}

int send_current(res_query_device* d) {
  // The packet stays with the command, not with the socket, so the same bytes can be sent again
  // after a failure.
  return socket_proxy_send(d->_socket, d->_cur_cmd->_packet, d->_cur_cmd->_packet_len, send_callback, d);
}

int connect_callback(int32_t result, uint32_t pending, void* user_data) {
  auto* d = static_cast<res_query_device*>(user_data);
  if (module_gone(d, pending)) return 0;
  if (result != 0) return op_failed(d, result);
  if (int rc = send_current(d)) return res_query_handle_network_error(d, rc);
  return 0;
}

int retry_timer_callback(kx_msg_info* info, int32_t code, int32_t, uint32_t, uint32_t) {
  auto* d = static_cast<res_query_device*>(info->_user_data);
  if (code == KX_MSG_CANCELLED || !S().up) return 0;
  d->_retry_timer_armed = false;
  // Starts a command only when the device is idle. A command already in progress will start the
  // next one when it ends.
  if (!d->_cur_cmd && d->_socket < 0) res_query_execute_cmd(d);
  return 0;
}

// Ends the wait set up for a hub without an address by reporting the command as failed. The next
// queued command then gets its own timer.
int unset_timer_callback(kx_msg_info* info, int32_t code, int32_t, uint32_t, uint32_t) {
  auto* d = static_cast<res_query_device*>(info->_user_data);
  if (code == KX_MSG_CANCELLED || !S().up) return 0;
  d->_unset_timer_armed = false;
  if (d->_cur_cmd) res_query_notify_execute_cmd_failed(d);
  return 0;
}

void read_settings() {
  for (int i = 0; i < kSlots; ++i) {
    hub_setting& h = S().hubs[i];
    std::memset(h._host, 0, sizeof h._host);
    settings_get_str_item(kKeys[i].host, h._host, int(sizeof h._host));
    int port = int(kKeys[i].default_port);
    settings_get_int_item(kKeys[i].port, &port);
    // A value outside 1 to 65535 falls back to the default: 0 or 70000 for the shub gives 3076.
    // This keeps the later cast to uint16_t lossless.
    h._port = port > 0 && port <= 65535 ? uint32_t(port) : kKeys[i].default_port;
  }
  int retry = RES_QUERY_DEFAULT_RETRY_TIMES;
  settings_get_int_item("res_query_setting.cmd_retry_times", &retry);
  // A negative count becomes 0, because the value is compared as unsigned later and -1 would allow
  // billions of retries.
  S().retry_times = retry < 0 ? 0 : retry;
}

res_query_device* device_of(int hub_type) {
  const int i = slot_of(hub_type);
  return i < 0 ? nullptr : &S().devices[i];
}

void free_queue(res_query_device* d) {
  void* item = nullptr;
  while (list_size(&d->_cmd_list) > 0 && list_pop(&d->_cmd_list, &item) == 0)
    free_cmd(static_cast<res_query_cmd*>(item));
}

template <class Cmd, class Build>
int queue_built(int hub_type, uint16_t cmd_id, Cmd* cmd, res_query_callback cb, void* requester, Build build) {
  char* packet = nullptr;
  uint32_t len = 0;
  if (int rc = build(res_query_hub_setting(hub_type), &packet, &len, cmd)) return rc;
  // The builder has written the sequence number into the header; it is stored with the command so
  // the answer can be matched to it. The packet belongs to res_query_commit_cmd from here on,
  // whatever that returns.
  return res_query_commit_cmd(device_of(hub_type), cmd_id, packet, len, cb, requester, cmd->_header._seq);
}

}  // namespace

const hub_setting& res_query_hub_setting(int hub_type) {
  // An unknown type yields an empty host, the same as a hub without an address, so callers always
  // receive a valid reference.
  static const hub_setting none{};
  const int i = slot_of(hub_type);
  return i < 0 ? none : S().hubs[i];
}

int build_http_header(char* buffer, uint32_t* len, uint32_t content_length, int hub_type) {
  return build_http_header(buffer, len, content_length, res_query_hub_setting(hub_type));
}

int init_res_query_module() {
  read_settings();
  for (int i = 0; i < kSlots; ++i) {
    res_query_device& d = S().devices[i];
    d = res_query_device{};
    d._hub_type = kDeviceTypes[i];
    d._socket = -1;
    list_init(&d._cmd_list);
  }
  // Raised after the devices are ready, since commits and callbacks depend on it.
  S().up = true;
  return 0;
}

int uninit_res_query_module() {
  if (!S().up) return 0;
  // Cleared before the sockets are cancelled, so that their last callbacks take the module_gone
  // path. Queued and current commands are freed without calling their requesters.
  S().up = false;
  for (res_query_device& d : S().devices) {
    // uninit_hub_device
    if (d._socket >= 0) {
      uint32_t pending = 0;
      socket_proxy_peek_op_count(d._socket, KX_DEVICE_TCP, &pending);
      if (pending == 0) {
        socket_proxy_close(d._socket);
        d._socket = -1;
      } else {
        socket_proxy_cancel(d._socket, KX_DEVICE_TCP);
      }
    }
    free_queue(&d);
    free_cmd(d._cur_cmd);
    d._cur_cmd = nullptr;
    if (d._retry_timer_armed) cancel_timer(d._retry_timer_id);
    if (d._unset_timer_armed) cancel_timer(d._unset_timer_id);
    d._retry_timer_armed = d._unset_timer_armed = false;
    // A cancelled receive may still be writing into the buffer on the
    // socket thread: the buffer goes once that operation has ended.
    if (d._socket < 0) free_buffer(&d);
  }
  return 0;
}

int force_close_res_query_module_res() {
  // The frame has stopped: no operation uses a buffer any more.
  for (res_query_device& d : S().devices) {
    d._socket = -1;
    if (!S().up) free_buffer(&d);
  }
  return 0;
}

int set_add_resource_func(res_query_add_server_res_handler server, res_query_add_peer_res_handler peer) {
  // One pair of handlers serves all queries. Either may be null, in which case the records are
  // skipped and the requester still gets its closing callback.
  S().add_server = server;
  S().add_peer = peer;
  return 0;
}

int res_query_register_add_resource_handler(res_query_add_server_res_handler server,
                                            res_query_add_peer_res_handler peer) {
  return set_add_resource_func(server, peer);
}

int res_query_commit_cmd(res_query_device* device, uint16_t cmd_id, char* packet, uint32_t len,
                         res_query_callback callback, void* requester, uint32_t seq) {
  if (!device || !S().up) {
    // The packet is consumed on failure too, so callers must not free it after this call.
    kx_free(packet);
    return -1;
  }
  auto* cmd = new (std::nothrow) res_query_cmd{packet, len, callback, requester, cmd_id, 0, seq};
  if (!cmd) {
    kx_free(packet);
    return -1;
  }
  // Counted before the push because free_cmd lowers the count when the push fails.
  ++S().live_cmds;
  if (int rc = list_push(&device->_cmd_list, cmd)) {
    free_cmd(cmd);
    return rc;
  }
  // Starts at once only on an idle device whose list holds just this command. While a retry timer
  // is armed the new command waits with the others, so the pause after a failure is not cut short.
  if (device->_socket < 0 && !device->_cur_cmd && list_size(&device->_cmd_list) == 1 && !device->_retry_timer_armed)
    res_query_execute_cmd(device);
  return 0;
}

int res_query_execute_cmd(res_query_device* d) {
  // One command at a time per device; this is what lets the receive buffer and socket belong to
  // the device and not to the command.
  if (d->_cur_cmd) return 0;
  if (list_size(&d->_cmd_list) == 0) {
    reset_connection(d);
    return 0;
  }
  void* head = nullptr;
  list_pop(&d->_cmd_list, &head);
  d->_cur_cmd = static_cast<res_query_cmd*>(head);
  d->_is_hung = false;
  // Set once per attempt, so the time limit covers connecting, sending and receiving together.
  d->_start_time_s = now_s();
  const hub_setting& hub = res_query_hub_setting(d->_hub_type);
  if (hub._host[0] == 0) {
    // Not used: the command fails on the next frame pass, with no lookup.
    const int rc = start_timer(unset_timer_callback, 1, 0, uint32_t(d->_hub_type), d, &d->_unset_timer_id);
    // Going through a timer keeps the callback from running inside the requester's own query call.
    // If no timer can be had, the command fails immediately.
    if (rc != 0) return res_query_notify_execute_cmd_failed(d);
    d->_unset_timer_armed = true;
    return 0;
  }
  int rc = 0;
  if (d->_socket < 0) {
    d->_reused = false;
    rc = socket_proxy_create(&d->_socket, 1);
    if (rc == 0) rc = socket_proxy_connect_by_domain(d->_socket, hub._host, uint16_t(hub._port), connect_callback, d);
  } else {
    rc = send_current(d);
  }
  // A connect or send that cannot start counts as a failed attempt, so that
  // the requester still hears of its command.
  if (rc != 0) return res_query_handle_network_error(d, rc);
  return 0;
}

int res_query_handle_network_error(res_query_device* d, int32_t code) {
  // Both values are read first because reset_connection clears them.
  const bool reused = d->_reused;
  const bool got_bytes = d->_recv_len > 0;
  reset_connection(d);
  res_query_cmd* cmd = d->_cur_cmd;
  if (!cmd) return code;
  // A command cancelled by its requester is not repeated; the device moves on to the next one.
  if (!cmd->_requester) {
    d->_cur_cmd = nullptr;
    free_cmd(cmd);
    return res_query_execute_cmd(d);
  }
  if (reused && !got_bytes) {
    // The server closed the kept connection: reopen at once, no retry.
    d->_cur_cmd = nullptr;
    // Goes back to the beginning of the list, so the same command runs next. The new connection is
    // not marked as reused, so a second failure takes the retry path and this cannot loop.
    if (list_insert(&d->_cmd_list, cmd, list_begin(&d->_cmd_list)) != 0) {
      d->_cur_cmd = cmd;
      return res_query_notify_execute_cmd_failed(d);
    }
    return res_query_execute_cmd(d);
  }
  // The first attempt is not a retry: with a setting of 2, the failures count 1, 2 and 3, and the
  // third is reported, after three attempts. With 0 the first failure is final.
  if (++cmd->_retry_times > uint32_t(S().retry_times)) return res_query_notify_execute_cmd_failed(d);
  d->_cur_cmd = nullptr;
  // A retried command goes to the end, so the others waiting get their turn before it. The timer
  // is shared by the device and not started twice.
  if (list_push(&d->_cmd_list, cmd) != 0) {
    d->_cur_cmd = cmd;
    return res_query_notify_execute_cmd_failed(d);
  }
  if (!d->_retry_timer_armed) {
    if (start_timer(retry_timer_callback, 1, RES_QUERY_RETRY_MS, uint32_t(d->_hub_type), d, &d->_retry_timer_id) == 0)
      d->_retry_timer_armed = true;
  }
  return code;
}

int res_query_notify_execute_cmd_failed(res_query_device* d) {
  res_query_cmd* cmd = d->_cur_cmd;
  // Cleared before the callback, which may commit a new query. With the socket closed, that query
  // can start at once and become the current command, which is why it is tested again before
  // starting another.
  d->_cur_cmd = nullptr;
  if (cmd) fail_requester(d, cmd);
  free_cmd(cmd);
  if (!d->_cur_cmd) res_query_execute_cmd(d);
  return 0;
}

int res_query_update_last_cmd(res_query_device* d) {
  if (!d->_cur_cmd || d->_is_hung || d->_socket < 0) return 0;
  const uint64_t now = now_s();
  // The first test guards the unsigned subtraction: a clock that went back would otherwise look
  // like a very long wait.
  if (now < d->_start_time_s || now - d->_start_time_s <= RES_QUERY_HUNG_S) return 0;
  d->_is_hung = true;
  // The flag is set before the cancel and tells op_failed why the operation ended. It also keeps
  // later updates from cancelling again.
  socket_proxy_cancel(d->_socket, KX_DEVICE_TCP);
  return 0;
}

int res_query_update_hub() {
  if (!S().up) return 0;
  // HUB_CDN_MANAGER is not in this list, so the time limit does not apply to its queries.
  for (int type : {HUB_SHUB, HUB_PHUB, HUB_TRACKER, HUB_PARTNER_CDN}) res_query_update_last_cmd(device_of(type));
  return 0;
}

int res_query_remove_cmd(res_query_device* d, void* requester) {
  bool found = false;
  if (d->_cur_cmd && d->_cur_cmd->_requester == requester) {
    // A command in progress cannot be freed while the socket may be using its packet. Clearing the
    // requester lets the exchange end by itself with nobody called.
    d->_cur_cmd->_requester = nullptr;
    found = true;
  }
  for (t_list_node* n = list_begin(&d->_cmd_list); n != list_end(&d->_cmd_list);) {
    // The next node is fetched before the erase. The loop goes on after a match because one
    // requester may have several commands queued.
    t_list_node* next = n->_nxt_node;
    auto* cmd = static_cast<res_query_cmd*>(n->_data);
    if (cmd->_requester == requester) {
      list_erase(&d->_cmd_list, n);
      free_cmd(cmd);
      found = true;
    }
    n = next;
  }
  // With nothing left to retry, an armed timer would only hold back the next commit, which waits
  // while it is set.
  if (d->_retry_timer_armed && list_size(&d->_cmd_list) == 0 && !d->_cur_cmd) {
    cancel_timer(d->_retry_timer_id);
    d->_retry_timer_armed = false;
  }
  return found ? 0 : -1;
}

int res_query_cancel(void* requester, int hub_type) {
  res_query_device* d = device_of(hub_type);
  // A null requester is refused because null marks commands that are already cancelled and would
  // match them.
  if (!d || !S().up || !requester) return -1;
  return res_query_remove_cmd(d, requester);
}

int res_query_shub_by_cid(void* requester, res_query_shub_handler callback, const uint8_t* cid, uint64_t file_size,
                          int32_t gcid_flag, const char* gcid_or_url, uint8_t, uint32_t wanted, uint8_t bonus,
                          uint32_t query_seq, uint8_t reserved) {
  if (!cid || !gcid_or_url) return -1;
  // A gcid is 20 raw bytes and may contain zeros, so its length is fixed and not measured. For a
  // URL the scan stops at 513 characters, enough to see that it is too long.
  const uint32_t text_len = gcid_flag ? HUB_CID_LEN : uint32_t(strnlen(gcid_or_url, HUB_URL_MAX + 1));
  if (text_len > HUB_URL_MAX) return -1;
  const uint32_t placeholder_len = uint32_t(std::strlen(HUB_PLACEHOLDER_URL));
  query_server_res_cmd cmd{};
  cmd._query_type = gcid_flag ? 5 : 1;
  cmd._url_or_gcid = gcid_or_url;
  cmd._url_or_gcid_len = text_len;
  cmd._cid = cid;
  cmd._file_size = file_size;
  // This query has no origin URL or referrer of its own, so the placeholder fills both fields.
  cmd._origin_url = HUB_PLACEHOLDER_URL;
  cmd._origin_url_len = placeholder_len;
  cmd._wanted = wanted;
  cmd._bonus = bonus;
  cmd._local_ip = kx_get_local_ip();
  cmd._capability = get_peer_capability();
  cmd._query_seq = query_seq;
  cmd._reserved = reserved;
  cmd._refer_url = HUB_PLACEHOLDER_URL;
  cmd._refer_url_len = placeholder_len;
  res_query_callback cb;
  cb.shub = callback;
  return queue_built(HUB_SHUB, CMD_QUERY_SERVER_RES, &cmd, cb, requester, build_query_server_res_cmd);
}

int res_query_shub_by_url(void* requester, res_query_shub_handler callback, const char* url, const char* refer,
                          uint8_t, uint32_t wanted, uint8_t bonus, uint32_t query_seq) {
  if (!url) return -1;
  if (!refer) refer = "";
  const uint32_t url_len = uint32_t(strnlen(url, HUB_URL_MAX));
  const uint32_t refer_len = uint32_t(strnlen(refer, HUB_URL_MAX));
  // The scan stops at 512, so a result of 512 means too long; 511 characters is the longest text
  // accepted. A missing referrer was replaced by an empty one above.
  if (url_len >= HUB_URL_MAX || refer_len >= HUB_URL_MAX) return -1;
  query_server_res_cmd cmd{};
  cmd._query_type = 0;
  cmd._url_or_gcid = url;
  cmd._url_or_gcid_len = url_len;
  cmd._cid = nullptr;
  cmd._origin_url = url;
  cmd._origin_url_len = url_len;
  cmd._wanted = wanted;
  cmd._bonus = bonus;
  cmd._local_ip = kx_get_local_ip();
  cmd._capability = get_peer_capability();
  cmd._query_seq = query_seq;
  cmd._refer_url = refer;
  cmd._refer_url_len = refer_len;
  res_query_callback cb;
  cb.shub = callback;
  return queue_built(HUB_SHUB, CMD_QUERY_SERVER_RES, &cmd, cb, requester, build_query_server_res_cmd);
}

int res_query_phub(void* requester, res_query_peer_handler callback, const uint8_t* cid, const uint8_t* gcid,
                   uint64_t file_size, uint8_t bonus, uint8_t reserved) {
  query_peer_res_cmd cmd{};
  cmd._cid = cid;
  cmd._gcid = gcid;
  cmd._file_size = file_size;
  cmd._capability = get_peer_capability();
  cmd._local_ip = kx_get_local_ip();
  cmd._bonus = bonus;
  cmd._reserved = reserved;
  res_query_callback cb;
  // Sets the peer member, which fail_requester and the answer handlers read for this kind of hub;
  // the member must fit the device the command is queued on.
  cb.peer = callback;
  return queue_built(HUB_PHUB, CMD_QUERY_PEER_RES, &cmd, cb, requester, build_query_peer_res_cmd);
}

int res_query_tracker(void* requester, res_query_peer_handler callback, uint32_t last_value, const uint8_t* gcid,
                      uint64_t file_size, uint8_t wanted, uint8_t, uint32_t, uint32_t) {
  query_tracker_res_cmd cmd{};
  cmd._last_value = last_value;
  cmd._gcid = gcid;
  cmd._file_size = file_size;
  cmd._local_ip = kx_get_local_ip();
  cmd._tcp_port = ptl_get_local_tcp_port();
  cmd._wanted = wanted;
  cmd._capability = get_peer_capability();
  cmd._udp_port = ptl_get_local_udp_port();
  res_query_callback cb;
  cb.peer = callback;
  return queue_built(HUB_TRACKER, CMD_QUERY_TRACKER_RES, &cmd, cb, requester, build_query_tracker_res_cmd);
}

int res_query_cdn_manager(int32_t, const uint8_t* gcid, uint64_t file_size, res_query_cdn_handler callback,
                          void* requester) {
  if (!callback || !gcid) return RES_QUERY_ERR_CDN_ARGUMENT;
  query_cdn_manager_cmd cmd{gcid, file_size};
  char* packet = nullptr;
  uint32_t len = 0;
  uint32_t seq = 0;
  // Does not use queue_built, because this command record has no hub header to take the sequence
  // number from; the builder returns it separately.
  if (int rc = build_query_cdn_manager_info_cmd(res_query_hub_setting(HUB_CDN_MANAGER), &packet, &len, &cmd, &seq))
    return rc;
  res_query_callback cb;
  cb.cdn = callback;
  return res_query_commit_cmd(device_of(HUB_CDN_MANAGER), CMD_QUERY_CDN_MANAGER, packet, len, cb, requester, seq);
}

res_query_device* res_query_get_device(int hub_type) { return device_of(hub_type); }

// Counts commands committed and not yet freed, queued or in progress, over all devices. It returns
// to 0 once they have all been freed.
uint32_t res_query_live_cmd_count() { return S().live_cmds; }
