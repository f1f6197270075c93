#include "engine/p2p_data_pipe/p2p_data_pipe.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "engine/connect_manager/connect_manager.h"
#include "engine/connect_manager/engine_hooks.h"
#include "engine/p2p_data_pipe/p2p_cmd.h"
#include "engine/p2p_data_pipe/p2p_socket_device.h"
#include "engine/p2p_transfer_layer/ptl_device.h"
#include "engine/p2p_transfer_layer/ptl_interface.h"
#include "engine/p2p_transfer_layer/ptl_passive.h"
#include "engine/p2p_transfer_layer/tcp/tcp_device.h"
#include "engine/task_manager/engine_state.h"
#include "runtime/common/clock.h"
#include "runtime/common/identity.h"
#include "runtime/common/settings.h"
#include "runtime/common/utility.h"

namespace {

const p2p_resource* peer_of(const resource* res) {
  return res && res->_type == RESOURCE_TYPE_PEER ? reinterpret_cast<const p2p_resource*>(res) : nullptr;
}

ev_p2p_pipe_state& S() { return ev_g().p2p_pipe; }

p2p_data_pipe* as_p2p(data_pipe* pipe) {
  return pipe && pipe->_type == PIPE_TYPE_PEER ? reinterpret_cast<p2p_data_pipe*>(pipe) : nullptr;
}

const p2p_resource* res_of(const p2p_data_pipe* pipe) { return peer_of(pipe->_data_pipe._resource); }

bool failed(const p2p_data_pipe* pipe) { return pipe->_data_pipe._state == PIPE_STATE_FAILED; }

uint64_t file_size_of(p2p_data_pipe* pipe) {
  const uint64_t size = pi_get_file_size(&pipe->_data_pipe);
  if (size) return size;
  const p2p_resource* res = res_of(pipe);
  return res ? res->_file_size : 0;
}

void clear_requests(p2p_data_pipe* pipe) {
  void* record = nullptr;
  while (list_size(&pipe->_request_list) && list_pop(&pipe->_request_list, &record) == 0) free(record);
}

template <class Cmd, class Build>
int send_built(p2p_data_pipe* pipe, uint8_t type, Cmd* cmd, Build build) {
  char* buffer = nullptr;
  uint32_t len = 0;
  if (int rc = build(pipe->_device, cmd, &buffer, &len)) return rc == 0x0FFFFFFF ? -1 : rc;
  return p2p_socket_device_send(pipe, type, buffer, len);
}

int send_empty(p2p_data_pipe* pipe, uint8_t type,
               int (*build)(ptl_device*, p2p_empty_cmd*, char**, uint32_t*)) {
  p2p_empty_cmd cmd{};
  return send_built(pipe, type, &cmd, build);
}

int p2p_send_handshake_resp_cmd(p2p_data_pipe* pipe, uint8_t result) {
  handshake_resp_cmd cmd{};
  cmd._result = result;
  char id[KX_PEERID_LEN + 1] = {};
  get_peerid(id, sizeof id);
  std::memcpy(cmd._peerid, id, P2P_PEERID_LEN);
  cmd._product_id = P2P_PRODUCT_ID;
  cmd._public_flag = p2p_public_address_flag(kx_get_local_ip());
  cmd._capability = P2P_CAPABILITY;
  cmd._fixed3 = 4;
  return send_built(pipe, HANDSHAKE_RESP, &cmd, build_handshake_resp_cmd);
}

int p2p_send_interested_cmd(p2p_data_pipe* pipe) {
  interested_cmd cmd{};
  cmd._fixed1 = 1;
  cmd._fixed3 = 0xFFFFFFFFu;
  return send_built(pipe, INTERESTED, &cmd, build_interested_cmd);
}

int p2p_send_interested_resp_cmd(p2p_data_pipe* pipe) {
  interested_resp_cmd cmd{};
  return send_built(pipe, INTERESTED_RESP, &cmd, build_interested_resp_cmd);
}

int p2p_send_request_cmd(p2p_data_pipe* pipe, uint32_t unit) {
  request_cmd cmd;
  p2p_fill_request_cmd(&cmd, unit, file_size_of(pipe));
  const int rc = send_built(pipe, REQUEST, &cmd, build_request_cmd);
  if (rc == 0) pipe->_data_pipe._last_activity_time = kx_clock_ms32();
  return rc;
}

int p2p_send_keepalive_cmd(p2p_data_pipe* pipe) { return send_empty(pipe, KEEPALIVE, build_keepalive_cmd); }
int p2p_send_cancel_cmd(p2p_data_pipe* pipe) { return send_empty(pipe, CANCEL, build_cancel_cmd); }
int p2p_send_cancel_resp_cmd(p2p_data_pipe* pipe) { return send_empty(pipe, CANCEL_RESP, build_cancel_resp_cmd); }
int p2p_send_fin_resp_cmd(p2p_data_pipe* pipe) { return send_empty(pipe, FIN_RESP, build_fin_resp_cmd); }

int get_setting(const char* key) {
  int value = 0;
  settings_get_int_item(key, &value);
  return value;
}

bool is_cdn_placeholder(const p2p_resource* res) {
  return (res->_capability & PTL_CAP_CDN) && std::memcmp(res->_peerid, P2P_CDN_PLACEHOLDER_PEERID, 16) == 0;
}

// Unchoked: requests may go out while the peer can supply something.
int take_unchoke(p2p_data_pipe* pipe) {
  pipe->_ever_unchoke = 1;
  p2p_pipe_change_state(pipe, PIPE_STATE_WORKING);
  if (dp_get_can_download_ranges_list_size(&pipe->_data_pipe) == 0) return 0;
  return p2p_pipe_request_data(pipe);
}

int handle_handshake_resp_cmd(p2p_data_pipe* pipe, const char* buffer, uint32_t len) {
  handshake_resp_cmd cmd;
  const int parsed = extract_handshake_resp_cmd(buffer, len, &cmd);
  // An answer of any kind shows that direct connections get through.
  if (get_setting(P2P_HTTP_ENCAP_STATE_SETTING) == 0) {
    settings_set_int_item(P2P_HTTP_ENCAP_STATE_SETTING, 1);
    settings_set_int_item(P2P_HTTP_ENCAP_TEST_COUNT_SETTING, 0);
  }
  if (parsed != 0) return parsed;
  if (int rc = handshake_resp_result(&cmd)) return rc;
  const p2p_resource* res = res_of(pipe);
  if (!res) return -1;
  // The answering peer must be the one dialled.
  if (!is_cdn_placeholder(res) && strncasecmp(cmd._peerid, res->_peerid, P2P_PEERID_LEN) != 0) {
    return P2P_ERR_MALFORMED_CMD;
  }
  pipe->_remote_public_flag = cmd._public_flag;
  if (int rc = p2p_socket_device_start_keepalive(pipe)) return rc;
  if (!hook_tm_is_task_exist(res->_gcid)) return -1;
  return p2p_send_interested_cmd(pipe);
}

int handle_interested_resp_cmd(p2p_data_pipe* pipe, const char* buffer, uint32_t len) {
  interested_resp_cmd cmd;
  if (int rc = extract_interested_resp_cmd(buffer, len, &cmd)) return rc;
  data_pipe* base = &pipe->_data_pipe;
  dp_clear_can_download_ranges_list(base);
  const uint64_t size = file_size_of(pipe);
  const char* cursor = cmd._cursor;
  int32_t remaining = cmd._remaining;
  for (uint32_t i = 0; i < cmd._block_count; ++i) {
    uint64_t start = 0;
    uint64_t length = 0;
    if (int rc = extract_interested_resp_block(&cursor, &remaining, &start, &length)) return rc;
    kx_range run{};
    interested_resp_block_to_range(start, length, size, &run);
    if (run._num) dp_add_can_download_ranges(base, &run);
  }
  dp_adjust_uncomplete_2_can_download_ranges(base);
  // Older peers never send UNCHOKE: their answer is the go-ahead.
  if (pipe->_remote_version < 58) return take_unchoke(pipe);
  if (base->_state == PIPE_STATE_WORKING && base->_download_range._num == 0) return p2p_pipe_request_data(pipe);
  return 0;
}

int handle_choke_cmd(p2p_data_pipe* pipe) {
  p2p_pipe_change_state(pipe, PIPE_STATE_CHOKED);
  dp_clear_download_range(&pipe->_data_pipe);
  clear_requests(pipe);
  return p2p_socket_device_free_data_buffer(pipe);
}

int handle_cancel_resp_cmd(p2p_data_pipe* pipe) {
  p2p_socket_device_free_data_buffer(pipe);
  pipe->_cancel_pending = 0;
  pipe->_socket_device->_data_wanted = 1;
  return p2p_pipe_request_data(pipe);
}

void count_encap_failure() {
  if (get_setting(P2P_HTTP_ENCAP_STATE_SETTING) != 0) return;
  int count = get_setting(P2P_HTTP_ENCAP_TEST_COUNT_SETTING);
  if (count >= int(P2P_HTTP_ENCAP_TEST_LIMIT)) {
    // Direct peer connections keep being cut right after HANDSHAKE: tunnel them from now on.
    settings_set_int_item(P2P_HTTP_ENCAP_STATE_SETTING, 2);
    count = 0;
  } else {
    ++count;
  }
  settings_set_int_item(P2P_HTTP_ENCAP_TEST_COUNT_SETTING, count);
}

void free_pipe(p2p_data_pipe* pipe) {
  clear_requests(pipe);
  if (pipe->_device) ptl_destroy_device(pipe->_device);
  pipe->_device = nullptr;
  uninit_pipe_info(&pipe->_data_pipe);
  free(pipe);
  --S().live_pipes;
}

}  // namespace

int p2p_resource_create(resource** res, const char* peerid, const uint8_t* gcid, uint64_t file_size, uint8_t capability,
                        uint32_t ip, uint32_t tcp_port, uint32_t udp_port, uint8_t level, uint8_t from) {
  if (!res) return -1;
  auto* r = static_cast<p2p_resource*>(calloc(1, sizeof(p2p_resource)));
  if (!r) return EV_ERR_NO_MEMORY;
  init_resource_info(&r->_base, RESOURCE_TYPE_PEER);
  if (gcid) memcpy(r->_gcid, gcid, sizeof r->_gcid);
  r->_file_size = file_size;
  r->_ip = ip;
  r->_tcp_port = tcp_port;
  r->_udp_port = udp_port;
  if (peerid) strncpy(r->_peerid, peerid, sizeof r->_peerid - 1);
  r->_capability = capability;
  r->_level = level;
  r->_from = from;
  set_resource_level(&r->_base, level);
  *res = &r->_base;
  return 0;
}

int p2p_resource_destroy(resource** res) {
  if (!res || !peer_of(*res)) return -1;
  uninit_resource_info(*res);
  free(reinterpret_cast<p2p_resource*>(*res));
  *res = nullptr;
  return 0;
}

int is_peer_res_equal(const resource* a, const resource* b) {
  const p2p_resource* x = peer_of(a);
  const p2p_resource* y = peer_of(b);
  if (!x || !y) return -1;
  return memcmp(x->_gcid, y->_gcid, sizeof x->_gcid) == 0 && x->_file_size == y->_file_size &&
                 strncasecmp(x->_peerid, y->_peerid, sizeof x->_peerid) == 0
             ? 1
             : 0;
}

int p2p_resource_copy_lack_info(resource* target, const resource* source) {
  const p2p_resource* s = peer_of(source);
  if (!s || !peer_of(target)) return 0;
  auto* t = reinterpret_cast<p2p_resource*>(target);
  t->_capability = s->_capability;
  t->_level = s->_level;
  set_resource_level(target, s->_level);
  t->_ip = s->_ip;
  t->_tcp_port = s->_tcp_port;
  t->_udp_port = s->_udp_port;
  return 1;
}

uint8_t p2p_get_res_level(const resource* res) { return peer_of(res) ? peer_of(res)->_level : 0; }
uint8_t p2p_get_capability(const resource* res) { return peer_of(res) ? peer_of(res)->_capability : 0; }
uint8_t p2p_get_from(const resource* res) { return peer_of(res) ? peer_of(res)->_from : 5; }
int p2p_is_cdn_resource(const resource* res) {
  return peer_of(res) && (peer_of(res)->_capability & PTL_CAP_CDN) ? 1 : 0;
}

// ELF hash over the peer id, the address and the port, bytes as signed values.
int get_peer_hash_value(const char* peerid, uint32_t peerid_len, uint32_t ip, uint16_t port, uint32_t* value) {
  if (!peerid || peerid_len != 16 || !value) return -1;
  uint32_t h = 0;
  auto step = [&h](int8_t c) {
    h = (h << 4) + static_cast<uint32_t>(static_cast<int32_t>(c));
    const uint32_t g = h & 0xF0000000u;
    if (g) h ^= g >> 24;
    h &= ~g;
  };
  for (uint32_t i = 0; i < 16; ++i) step(static_cast<int8_t>(peerid[i]));
  for (int i = 0; i < 4; ++i) step(static_cast<int8_t>((ip >> (8 * i)) & 0xFF));
  for (int i = 0; i < 2; ++i) step(static_cast<int8_t>((port >> (8 * i)) & 0xFF));
  *value = h & 0x7FFFFFFFu;
  return 0;
}

int init_p2p_module() { return ptl_regiest_p2p_accept_func(p2p_handle_passive_accept); }

int uninit_p2p_module() {
  p2p_socket_device_forget_buffer_waits();
  return ptl_regiest_p2p_accept_func(nullptr);
}

uint32_t p2p_pipe_count() { return S().live_pipes; }

int p2p_pipe_create(data_manager* owner, resource* res, data_pipe** out, ptl_device* device) {
  if (!out || !peer_of(res)) return -1;
  *out = nullptr;
  auto* pipe = static_cast<p2p_data_pipe*>(calloc(1, sizeof(p2p_data_pipe)));
  if (!pipe) return EV_ERR_NO_MEMORY;
  if (int rc = p2p_create_socket_device(pipe)) {
    free(pipe);
    return rc;
  }
  if (device) {
    // The accepted connection reports to this pipe from now on.
    device->_user_data = pipe;
    device->_table = p2p_socket_device_callback_table();
    pipe->_device = device;
  } else if (int rc = ptl_create_device(&pipe->_device, pipe, p2p_socket_device_callback_table())) {
    p2p_destroy_socket_device(pipe);
    free(pipe);
    return rc;
  }
  init_pipe_info(&pipe->_data_pipe, PIPE_TYPE_PEER, res, owner);
  pipe->_pipe_id = uint32_t(kx_rand()) | 0x80000000u;
  list_init(&pipe->_request_list);
  ++S().live_pipes;
  *out = &pipe->_data_pipe;
  return 0;
}

int p2p_pipe_open(data_pipe* base) {
  p2p_data_pipe* pipe = as_p2p(base);
  if (!pipe || !res_of(pipe)) return -1;
  p2p_pipe_change_state(pipe, PIPE_STATE_CONNECTING);
  return p2p_socket_device_connect(pipe, res_of(pipe));
}

int p2p_pipe_close(data_pipe* base) {
  p2p_data_pipe* pipe = as_p2p(base);
  if (!pipe) return -1;
  base->_owner_data = nullptr;
  base->_resource = nullptr;
  if (base->_state != PIPE_STATE_FAILED) p2p_pipe_change_state(pipe, PIPE_STATE_FAILED);
  base->_interface = nullptr;
  const int rc = pipe->_socket_device ? p2p_close_socket_device(pipe) : 0;
  // Still closing: the transfer layer's close report frees the pipe.
  if (rc == PTL_ERR_CLOSE_PENDING) return 0;
  if (pipe->_socket_device) p2p_destroy_socket_device(pipe);
  return p2p_pipe_notify_close(pipe);
}

int p2p_pipe_notify_close(p2p_data_pipe* pipe) {
  if (!pipe) return -1;
  free_pipe(pipe);
  return 0;
}

int p2p_pipe_get_speed(data_pipe* base) {
  p2p_data_pipe* pipe = as_p2p(base);
  if (!pipe || !pipe->_socket_device) return 0;
  uint32_t speed = 0;
  calculate_speed(&pipe->_socket_device->_speed, &speed);
  base->_speed = speed;
  return int(speed);
}

int p2p_is_ever_unchoke(data_pipe* base) {
  p2p_data_pipe* pipe = as_p2p(base);
  return pipe ? int(pipe->_ever_unchoke) : 0;
}

int p2p_pipe_change_state(p2p_data_pipe* pipe, uint32_t state) {
  if (!pipe) return -1;
  data_pipe* base = &pipe->_data_pipe;
  if (base->_state != state &&
      (state == PIPE_STATE_CONNECTING || state == PIPE_STATE_CHOKED || state == PIPE_STATE_WORKING)) {
    base->_state_time = kx_clock_ms32();
    if (state == PIPE_STATE_WORKING) base->_last_activity_time = base->_state_time;
  }
  base->_state = state;
  return 0;
}

// The first error stays; later ones on a failed pipe change nothing.
int p2p_pipe_handle_error(p2p_data_pipe* pipe, int32_t error) {
  if (!pipe) return -1;
  if (failed(pipe)) return 0;
  if (pipe->_data_pipe._state == PIPE_STATE_CHOKED && pipe->_is_handshake_sent && error == KX_PEER_CLOSED) {
    count_encap_failure();
  }
  pipe->_error_code = error;
  p2p_pipe_change_state(pipe, PIPE_STATE_FAILED);
  if (pipe->_data_pipe._resource) set_resource_err_code(pipe->_data_pipe._resource, static_cast<uint32_t>(error));
  if (pipe->_socket_device) p2p_socket_device_stop_keepalive(pipe);
  return 0;
}

int p2p_send_hanshake_cmd(p2p_data_pipe* pipe) {
  const p2p_resource* res = res_of(pipe);
  if (!res) return -1;
  handshake_cmd cmd{};
  cmd._connection_id = pipe->_pipe_id;
  cmd._fixed1 = 1;
  std::memcpy(cmd._gcid, res->_gcid, P2P_GCID_LEN);
  cmd._file_size = res->_file_size;
  cmd._fixed2 = 1;
  char id[KX_PEERID_LEN + 1] = {};
  get_peerid(id, sizeof id);
  std::memcpy(cmd._peerid, id, P2P_PEERID_LEN);
  const uint32_t ip = kx_get_local_ip();
  in_addr addr{};
  addr.s_addr = ip;
  if (!inet_ntop(AF_INET, &addr, cmd._addr, sizeof cmd._addr)) cmd._addr[0] = 0;
  cmd._addr_len = uint32_t(std::strlen(cmd._addr));
  cmd._tcp_port = ptl_get_local_tcp_port();
  cmd._product_id = P2P_PRODUCT_ID;
  cmd._public_flag = p2p_public_address_flag(ip);
  cmd._capability = P2P_CAPABILITY;
  cmd._fixed3 = 4;
  return send_built(pipe, HANDSHAKE, &cmd, build_handshake_cmd);
}

int handle_keepalive_timeout(p2p_data_pipe* pipe) { return p2p_send_keepalive_cmd(pipe); }

int handle_recv_cmd(p2p_data_pipe* pipe, const char* buffer, uint32_t len) {
  if (!pipe || !buffer || len < P2P_CMD_HEADER_LEN) return -1;
  switch (uint8_t(buffer[8])) {
    case HANDSHAKE: return p2p_send_handshake_resp_cmd(pipe, 105);
    case HANDSHAKE_RESP: return handle_handshake_resp_cmd(pipe, buffer, len);
    case INTERESTED: return p2p_send_interested_resp_cmd(pipe);
    case INTERESTED_RESP: return handle_interested_resp_cmd(pipe, buffer, len);
    case UNCHOKE: return take_unchoke(pipe);
    case CHOKE: return handle_choke_cmd(pipe);
    case CANCEL: return p2p_send_cancel_resp_cmd(pipe);
    case CANCEL_RESP: return handle_cancel_resp_cmd(pipe);
    case FIN: return p2p_send_fin_resp_cmd(pipe);
    // A whole REQUEST_RESP this short carries no data.
    case REQUEST_RESP: return len > P2P_CMD_HEADER_LEN && buffer[P2P_CMD_HEADER_LEN] != 0 ? P2P_ERR_REQUEST_REFUSED : -1;
    case P2P_CMD_END_CONNECTION: return P2P_ERR_PEER_ENDS;
    default: return 0;
  }
}

int handle_request_resp_cmd(p2p_data_pipe* pipe, const char* buffer, uint32_t len) {
  if (!pipe || !pipe->_socket_device || !buffer || len < P2P_CMD_HEADER_LEN + 1) return -1;
  p2p_cmd_header header{};
  if (extract_p2p_cmd_header(buffer, len, &header) != 0) return -1;
  if (buffer[P2P_CMD_HEADER_LEN] != 0) return P2P_ERR_REQUEST_REFUSED;
  socket_device* dev = pipe->_socket_device;
  uint64_t start = 0;
  uint32_t data_len = 0;
  const bool located = pipe->_remote_version >= 54;
  if (located) {
    if (len < P2P_CMD_HEADER_LEN + 13) return -1;
    std::memcpy(&start, buffer + P2P_CMD_HEADER_LEN + 1, 8);
    std::memcpy(&data_len, buffer + P2P_CMD_HEADER_LEN + 9, 4);
  } else {
    data_len = header._length >= 2 ? header._length - 2 : 0;
  }
  if (data_len == 0 || data_len > P2P_MAX_DATA_LEN) return -1;
  if (located && uint64_t(header._length) + 8 < uint64_t(P2P_CMD_HEADER_LEN) + 13 + data_len) return -1;
  const kx_range& down = pipe->_data_pipe._download_range;
  if (pipe->_cancel_pending || down._num == 0) {
    // Nothing asked for is under way: whatever comes is read and dropped.
    dev->_data_wanted = 0;
  } else if (located) {
    const uint64_t expected = uint64_t(down._index) * P2P_UNIT_SIZE + dev->_data_received;
    dev->_data_wanted = start == expected ? 1 : 0;
  }
  return p2p_socket_device_recv_data(pipe, data_len);
}

int p2p_pipe_request_data(p2p_data_pipe* pipe) {
  if (!pipe) return -1;
  data_pipe* base = &pipe->_data_pipe;
  if (pipe->_cancel_pending || base->_state != PIPE_STATE_WORKING) return 0;
  kx_range run{};
  dp_get_uncomplete_ranges_head_range(base, &run);
  if (run._num == 0) return pi_notify_dispatch_data_finish(base);
  kx_range down{};
  dp_get_download_range(base, &down);
  // Requests stay one contiguous run.
  if (list_size(&pipe->_request_list) != 0 && down._index + down._num != run._index) return 0;
  if (down._num == 0) down._index = run._index;
  while (list_size(&pipe->_request_list) < P2P_MAX_OUTSTANDING_REQUESTS && run._num != 0) {
    auto* record = static_cast<kx_range*>(malloc(sizeof(kx_range)));
    if (!record) return EV_ERR_NO_MEMORY;
    *record = kx_range{run._index, 1};
    if (int rc = p2p_send_request_cmd(pipe, run._index)) {
      free(record);
      return rc;
    }
    if (list_push(&pipe->_request_list, record) != 0) {
      free(record);
      return EV_ERR_NO_MEMORY;
    }
    ++down._num;
    dp_set_download_range(base, &down);
    ++run._index;
    --run._num;
  }
  return dp_delete_uncomplete_ranges(base, &down) == 0 ? 0 : -1;
}

int p2p_pipe_handle_unit_complete(p2p_data_pipe* pipe) {
  if (!pipe || !pipe->_socket_device) return -1;
  socket_device* dev = pipe->_socket_device;
  if (pipe->_cancel_pending) return p2p_socket_device_free_data_buffer(pipe);
  data_pipe* base = &pipe->_data_pipe;
  kx_range down{};
  dp_get_download_range(base, &down);
  const kx_range unit{down._index, 1};
  const int put = pi_put_data(base, &unit, &dev->_data_buffer, dev->_expected_data_len, dev->_data_buffer_len,
                              base->_resource);
  if (put != 0) return put;
  dev->_data_buffer = nullptr;
  dev->_data_buffer_len = 0;
  dev->_data_received = 0;
  dev->_expected_data_len = 0;
  void* record = nullptr;
  if (list_size(&pipe->_request_list) && list_pop(&pipe->_request_list, &record) == 0) free(record);
  if (down._num) {
    ++down._index;
    --down._num;
  }
  dp_set_download_range(base, &down);
  return p2p_pipe_request_data(pipe);
}

int p2p_pipe_change_ranges(data_pipe* base, const kx_range* range, int force) {
  p2p_data_pipe* pipe = as_p2p(base);
  if (!pipe || !range) return -1;
  if (base->_state != PIPE_STATE_WORKING) return 0;
  kx_range down{};
  dp_get_download_range(base, &down);
  if (down._num != 0 && range->_index == down._index && uint64_t(range->_num) + 2 >= down._num) return 0;
  dp_clear_uncomplete_ranges_list(base);
  if (range->_num) dp_add_uncomplete_ranges(base, range);
  if (pipe->_cancel_pending) return 0;
  if (!force) {
    // An empty range asks for nothing; requesting would only report it finished again.
    if (range->_num == 0) return 0;
    const int rc = p2p_pipe_request_data(pipe);
    if (rc) p2p_pipe_handle_error(pipe, rc);
    return rc;
  }
  if (int rc = p2p_send_cancel_cmd(pipe)) {
    p2p_pipe_handle_error(pipe, rc);
    return rc;
  }
  clear_requests(pipe);
  pipe->_cancel_pending = 1;
  dp_clear_download_range(base);
  pipe->_socket_device->_data_wanted = 0;
  pipe->_socket_device->_data_received = 0;
  return 0;
}

int p2p_handle_passive_connect(p2p_data_pipe* pipe, int send_interest) {
  if (!pipe || !pipe->_socket_device) return -1;
  p2p_pipe_change_state(pipe, PIPE_STATE_CHOKED);
  socket_device* dev = pipe->_socket_device;
  int rc = dev->_queue ? 0 : create_p2p_sending_queue(&dev->_queue);
  if (rc == 0 && !dev->_cmd_buffer) {
    dev->_cmd_buffer = static_cast<char*>(malloc(P2P_CMD_POOL_BUFFER));
    if (dev->_cmd_buffer) {
      dev->_cmd_buffer_len = P2P_CMD_POOL_BUFFER;
    } else {
      rc = EV_ERR_NO_MEMORY;
    }
  }
  if (rc == 0) {
    dev->_cmd_received = 0;
    rc = p2p_socket_device_recv_cmd(pipe, P2P_CMD_HEADER_LEN);
  }
  if (rc == 0) rc = p2p_send_handshake_resp_cmd(pipe, 0);
  if (rc == 0 && send_interest) rc = p2p_send_interested_cmd(pipe);
  if (rc != 0) p2p_pipe_handle_error(pipe, rc);
  return rc;
}

int p2p_handle_passive_accept(ptl_accept_data* record, const char* cmd, uint32_t len) {
  if (!record || !record->_handle) return -1;
  handshake_cmd hs;
  if (int rc = extract_handshake_cmd(cmd, len, &hs)) return rc;
  if (hs._header._type != HANDSHAKE) return -1;
  if (!hook_tm_is_task_exist(hs._gcid)) return 0;
  int32_t file_index = -1;
  connect_manager* manager = hook_tm_get_task_connect_manager(hs._gcid, &file_index);
  if (!manager || cm_is_pause_pipes(manager)) return 0;
  // A peer that names another size has another file.
  const uint64_t known = hook_dm_get_file_size(manager->_owner_data);
  if (known != 0 && known != hs._file_size) return 0;
  char peerid[P2P_PEERID_LEN + 1] = {};
  std::memcpy(peerid, hs._peerid, P2P_PEERID_LEN);
  resource* res = nullptr;
  if (int rc = p2p_resource_create(&res, peerid, hs._gcid, hs._file_size, 0, 0, 0, 0, 0, P2P_FROM_PASSIVE)) return rc;
  set_resource_max_retry_time(res, 0);
  data_pipe* base = nullptr;
  if (int rc = p2p_pipe_create(nullptr, res, &base, record->_handle)) {
    p2p_resource_destroy(&res);
    return rc;
  }
  record->_handle = nullptr;
  if (int rc = cm_add_passive_peer(manager, -1, res, base)) {
    p2p_pipe_close(base);
    p2p_resource_destroy(&res);
    return rc;
  }
  return p2p_handle_passive_connect(reinterpret_cast<p2p_data_pipe*>(base), 1);
}
