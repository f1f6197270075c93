#include "engine/p2p_data_pipe/p2p_socket_device.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/data_pipe/data_pipe.h"
#include "engine/p2p_data_pipe/p2p_cmd.h"
#include "engine/p2p_data_pipe/p2p_data_pipe.h"
#include "engine/p2p_transfer_layer/ptl_device.h"
#include "engine/p2p_transfer_layer/ptl_interface.h"
#include "engine/p2p_transfer_layer/tcp/tcp_device.h"
#include "engine/p2p_transfer_layer/udt/udt_device.h"
#include "engine/task_manager/engine_state.h"
#include "runtime/asyn_frame/asyn_frame.h"
#include "runtime/common/clock.h"
#include "runtime/common/range.h"

namespace {

constexpr uint32_t kTimerTag = 0x7032;  // "p2"

int buffer_wait_timer_cb(kx_msg_info* info, int32_t code, int32_t, uint32_t, uint32_t);

int real_start_one_shot(uint32_t ms, p2p_data_pipe* pipe, uint32_t* id) {
  return start_timer(buffer_wait_timer_cb, 1, ms, kTimerTag, pipe, id);
}

int keepalive_timer_cb(kx_msg_info* info, int32_t code, int32_t, uint32_t, uint32_t) {
  return p2p_socket_device_keepalive_expired(static_cast<p2p_data_pipe*>(info ? info->_user_data : nullptr), code);
}

int real_start_repeat(uint32_t ms, p2p_data_pipe* pipe, uint32_t* id) {
  return start_timer(keepalive_timer_cb, -1, ms, kTimerTag, pipe, id);
}

int real_fallback_udt(p2p_data_pipe* pipe);

const p2p_socket_device_hooks kRealHooks = {
    ptl_connect,      ptl_send,          ptl_recv_cmd,        ptl_recv_data, ptl_recv_discard_data,
    ptl_close_device, real_fallback_udt, real_start_one_shot, cancel_timer,  ptl_free_cmd_buffer,
    real_start_repeat,
};
ev_p2p_socket_device_state& S() { return ev_g().p2p_socket_device; }
const p2p_socket_device_hooks* hooks() { return S().hooks ? S().hooks : &kRealHooks; }

bool waits_for_buffer(const p2p_data_pipe* pipe) {
  return std::find(S().buffer_waiters.begin(), S().buffer_waiters.end(), pipe) != S().buffer_waiters.end();
}

void stop_buffer_wait(const p2p_data_pipe* pipe) {
  S().buffer_waiters.erase(std::remove(S().buffer_waiters.begin(), S().buffer_waiters.end(), pipe),
                           S().buffer_waiters.end());
}

// The read waits for a buffer: a returned one ends the wait, else the timer
// does. A wait that a returned buffer ended early left its timer running: it
// serves this wait too.
int start_buffer_wait(p2p_data_pipe* pipe) {
  if (!waits_for_buffer(pipe)) S().buffer_waiters.push_back(pipe);
  socket_device* dev = pipe->_socket_device;
  if (dev->_buffer_wait_timer) return 0;
  return hooks()->start_one_shot(P2P_BUFFER_WAIT_MS, pipe, &dev->_buffer_wait_timer);
}

int buffer_wake_cb(kx_msg_info*, int32_t, int32_t, uint32_t, uint32_t) {
  S().buffer_wake = 0;
  return p2p_socket_device_buffer_wake();
}

const ptl_callback_table kCallbacks = {
    p2p_socket_device_connect_callback,   p2p_socket_device_send_callback,
    p2p_socket_device_recv_cmd_callback,  p2p_socket_device_recv_data_callback,
    p2p_socket_device_recv_diacard_data_callback, p2p_notify_close_socket_device,
};

p2p_data_pipe* pipe_of(ptl_device* handle) { return handle ? static_cast<p2p_data_pipe*>(handle->_user_data) : nullptr; }
bool failed(const p2p_data_pipe* pipe) { return pipe->_data_pipe._state == PIPE_STATE_FAILED; }

// Queue class of a command type; -1 for one this peer never queues.
int class_of(uint8_t type) {
  switch (type) {
    case CANCEL: return 0;
    case REQUEST:
    case FIN_RESP: return 1;
    case INTERESTED: return 2;
    case CANCEL_RESP: return 3;
    case INTERESTED_RESP: return 6;
    case KEEPALIVE: return 7;
    default: return -1;
  }
}

int fail(p2p_data_pipe* pipe, int32_t code) {
  p2p_pipe_handle_error(pipe, code);
  return code;
}

uint64_t file_size_of(p2p_data_pipe* pipe) {
  const uint64_t size = pi_get_file_size(&pipe->_data_pipe);
  if (size) return size;
  const resource* res = pipe->_data_pipe._resource;
  if (res && res->_type == RESOURCE_TYPE_PEER) return reinterpret_cast<const p2p_resource*>(res)->_file_size;
  return 0;
}

// The next command starts: a header of 9 bytes.
int read_next_header(p2p_data_pipe* pipe) {
  pipe->_socket_device->_cmd_received = 0;
  return p2p_socket_device_recv_cmd(pipe, P2P_CMD_HEADER_LEN);
}

int send_now(p2p_data_pipe* pipe, uint8_t type, sending_cmd* cmd) {
  const int rc = hooks()->send(pipe->_device, cmd->_buffer, cmd->_len);
  // The transfer layer owns the buffer from the call on, failed or not.
  cmd->_buffer = nullptr;
  if (rc != 0) {
    p2p_free_sending_cmd(cmd, 0);
    return rc;
  }
  pipe->_socket_device->_sending = cmd;
  pipe->_is_handshake_sent = type == HANDSHAKE ? 1 : 0;
  return 0;
}

void free_scratch(socket_device* dev) {
  free(dev->_scratch);
  dev->_scratch = nullptr;
  dev->_scratch_len = 0;
}

// Reads n bytes of data where they belong: after the unit's received bytes
// when wanted, into scratch room when not.
int read_data_into_place(p2p_data_pipe* pipe, uint32_t n) {
  socket_device* dev = pipe->_socket_device;
  if (dev->_data_wanted) {
    if (n > dev->_expected_data_len - dev->_data_received) return -1;
    if (n > dev->_data_buffer_len - dev->_data_received) return -1;
    return hooks()->recv_data(pipe->_device, dev->_data_buffer + dev->_data_received, n,
                              dev->_data_buffer_len - dev->_data_received);
  }
  if (dev->_scratch_len < n) {
    free_scratch(dev);
    dev->_scratch = static_cast<char*>(malloc(n));
    if (!dev->_scratch) return EV_ERR_NO_MEMORY;
    dev->_scratch_len = n;
  }
  return hooks()->recv_data(pipe->_device, dev->_scratch, n, dev->_scratch_len);
}

int buffer_wait_timer_cb(kx_msg_info* info, int32_t code, int32_t, uint32_t, uint32_t) {
  return p2p_socket_device_buffer_wait_expired(static_cast<p2p_data_pipe*>(info ? info->_user_data : nullptr), code);
}

int real_fallback_udt(p2p_data_pipe* pipe) {
  ptl_device* handle = pipe->_device;
  const resource* base = pipe->_data_pipe._resource;
  if (!handle || !base || base->_type != RESOURCE_TYPE_PEER) return PTL_ERR_CONNECT_FAILED;
  const p2p_resource* res = reinterpret_cast<const p2p_resource*>(base);
  if (handle->_device_type == PTL_DEVICE_TCP && handle->_device) {
    // A close that completes later must not report to the pipe, which lives on over UDP.
    auto* tcp = static_cast<tcp_device*>(handle->_device);
    tcp->_owner = nullptr;
    tcp_device_close(tcp);
    handle->_device = nullptr;
    handle->_device_type = PTL_DEVICE_NONE;
  }
  udt_device* udt = nullptr;
  if (udt_device_create(&udt, udt_generate_source_port(), 0, udt_hash_peerid(res->_peerid), handle) != 0 || !udt) {
    return PTL_ERR_CONNECT_FAILED;
  }
  if (udt_add_device(udt) != 0) {
    udt_device_close(udt);
    return PTL_ERR_CONNECT_FAILED;
  }
  handle->_device = udt;
  handle->_device_type = PTL_DEVICE_UDT;
  handle->_connect_type = PTL_CONNECT_UDT;
  const int rc = udt_device_connect(udt, res->_ip, static_cast<uint16_t>(res->_udp_port));
  return rc ? PTL_ERR_CONNECT_FAILED : 0;
}

}  // namespace

void p2p_socket_device_set_hooks(const p2p_socket_device_hooks* table) { S().hooks = table; }

const ptl_callback_table* p2p_socket_device_callback_table() { return &kCallbacks; }

int p2p_socket_device_start_keepalive(p2p_data_pipe* pipe) {
  if (!pipe || !pipe->_socket_device) return -1;
  socket_device* dev = pipe->_socket_device;
  if (dev->_keepalive_timer) return 0;
  return hooks()->start_repeat(P2P_KEEPALIVE_MS, pipe, &dev->_keepalive_timer);
}

int p2p_socket_device_stop_keepalive(p2p_data_pipe* pipe) {
  if (!pipe || !pipe->_socket_device) return -1;
  socket_device* dev = pipe->_socket_device;
  if (dev->_keepalive_timer) hooks()->cancel_timer(dev->_keepalive_timer);
  dev->_keepalive_timer = 0;
  return 0;
}

int p2p_socket_device_keepalive_expired(p2p_data_pipe* pipe, int32_t code) {
  // A cancelled timer reports after its pipe may be gone: nothing of it is touched.
  if (code == KX_MSG_CANCELLED || !pipe || !pipe->_socket_device || failed(pipe)) return 0;
  const int rc = handle_keepalive_timeout(pipe);
  return rc ? fail(pipe, rc) : 0;
}

// --- sending queue -----------------------------------------------------------

sending_cmd* p2p_alloc_sending_cmd(char* buffer, uint32_t len) {
  auto* cmd = static_cast<sending_cmd*>(calloc(1, sizeof(sending_cmd)));
  if (!cmd) return nullptr;
  cmd->_buffer = buffer;
  cmd->_len = len;
  return cmd;
}

void p2p_free_sending_cmd(sending_cmd* cmd, int with_buffer) {
  if (!cmd) return;
  if (with_buffer && cmd->_buffer) hooks()->free_cmd_buffer(cmd->_buffer);
  free(cmd);
}

int create_p2p_sending_queue(p2p_sending_queue** queue) {
  if (!queue) return -1;
  *queue = static_cast<p2p_sending_queue*>(calloc(1, sizeof(p2p_sending_queue)));
  return *queue ? 0 : -1;
}

int p2p_clear_cmd_queue(p2p_sending_queue* queue, uint32_t cls) {
  if (!queue || cls >= P2P_SENDING_CLASSES) return -1;
  sending_cmd* cmd = queue->_head[cls];
  while (cmd) {
    sending_cmd* next = cmd->_next;
    p2p_free_sending_cmd(cmd, 1);
    cmd = next;
  }
  queue->_head[cls] = queue->_tail[cls] = nullptr;
  return 0;
}

int close_p2p_sending_queue(p2p_sending_queue* queue) {
  if (!queue) return -1;
  for (uint32_t c = 0; c < P2P_SENDING_CLASSES; ++c) p2p_clear_cmd_queue(queue, c);
  free(queue);
  return 0;
}

int p2p_push_sending_cmd(p2p_sending_queue* queue, uint8_t type, sending_cmd* cmd) {
  if (!queue || !cmd) return -1;
  const int cls = class_of(type);
  if (cls < 0) return -1;
  // A keepalive only matters while nothing else waits.
  p2p_clear_cmd_queue(queue, 7);
  if (type == CANCEL) p2p_clear_cmd_queue(queue, 1);
  if (type == INTERESTED || type == INTERESTED_RESP) p2p_clear_cmd_queue(queue, static_cast<uint32_t>(cls));
  cmd->_next = nullptr;
  if (queue->_tail[cls]) {
    queue->_tail[cls]->_next = cmd;
  } else {
    queue->_head[cls] = cmd;
  }
  queue->_tail[cls] = cmd;
  return 0;
}

sending_cmd* p2p_pop_sending_cmd(p2p_sending_queue* queue) {
  if (!queue) return nullptr;
  for (uint32_t c = 0; c < P2P_SENDING_CLASSES; ++c) {
    sending_cmd* cmd = queue->_head[c];
    if (!cmd) continue;
    queue->_head[c] = cmd->_next;
    if (!queue->_head[c]) queue->_tail[c] = nullptr;
    cmd->_next = nullptr;
    return cmd;
  }
  return nullptr;
}

// --- device life -------------------------------------------------------------

int p2p_create_socket_device(p2p_data_pipe* pipe) {
  if (!pipe) return -1;
  auto* dev = static_cast<socket_device*>(calloc(1, sizeof(socket_device)));
  if (!dev) return EV_ERR_NO_MEMORY;
  dev->_data_wanted = 1;
  init_speed_calculator(&dev->_speed);
  pipe->_socket_device = dev;
  return 0;
}

int p2p_socket_device_free_data_buffer(p2p_data_pipe* pipe) {
  if (!pipe || !pipe->_socket_device) return -1;
  socket_device* dev = pipe->_socket_device;
  if (dev->_data_buffer) pi_free_data_buffer(&pipe->_data_pipe, &dev->_data_buffer, dev->_data_buffer_len);
  dev->_data_buffer = nullptr;
  dev->_data_buffer_len = 0;
  dev->_data_received = 0;
  dev->_expected_data_len = 0;
  return 0;
}

int p2p_destroy_socket_device(p2p_data_pipe* pipe) {
  if (!pipe || !pipe->_socket_device) return -1;
  socket_device* dev = pipe->_socket_device;
  stop_buffer_wait(pipe);
  // Its timer may still run after a returned buffer ended the wait early.
  if (dev->_buffer_wait_timer) hooks()->cancel_timer(dev->_buffer_wait_timer);
  free(dev->_cmd_buffer);
  p2p_socket_device_free_data_buffer(pipe);
  p2p_free_sending_cmd(dev->_sending, 1);
  if (dev->_queue) close_p2p_sending_queue(dev->_queue);
  free_scratch(dev);
  uninit_speed_calculator(&dev->_speed);
  free(dev);
  pipe->_socket_device = nullptr;
  return 0;
}

int p2p_close_socket_device(p2p_data_pipe* pipe) {
  if (!pipe || !pipe->_socket_device) return -1;
  socket_device* dev = pipe->_socket_device;
  if (dev->_keepalive_timer) hooks()->cancel_timer(dev->_keepalive_timer);
  if (dev->_buffer_wait_timer) hooks()->cancel_timer(dev->_buffer_wait_timer);
  dev->_keepalive_timer = dev->_buffer_wait_timer = 0;
  stop_buffer_wait(pipe);
  const int rc = hooks()->close_device(pipe->_device);
  if (rc == 0) p2p_destroy_socket_device(pipe);
  return rc;
}

int p2p_socket_device_connect(p2p_data_pipe* pipe, const p2p_resource* res) {
  if (!pipe || !res) return -1;
  return hooks()->connect(pipe->_device, res->_capability, res->_gcid, res->_file_size, res->_peerid, res->_ip,
                          static_cast<uint16_t>(res->_tcp_port), static_cast<uint16_t>(res->_udp_port));
}

// --- sending -----------------------------------------------------------------

int p2p_socket_device_send(p2p_data_pipe* pipe, uint8_t type, char* buffer, uint32_t len) {
  if (!pipe || !pipe->_socket_device || !buffer) {
    if (buffer) hooks()->free_cmd_buffer(buffer);
    return -1;
  }
  socket_device* dev = pipe->_socket_device;
  sending_cmd* cmd = p2p_alloc_sending_cmd(buffer, len);
  if (!cmd) {
    hooks()->free_cmd_buffer(buffer);
    return EV_ERR_NO_MEMORY;
  }
  if (dev->_sending) {
    const int rc = p2p_push_sending_cmd(dev->_queue, type, cmd);
    if (rc != 0) p2p_free_sending_cmd(cmd, 1);
    return rc;
  }
  return send_now(pipe, type, cmd);
}

int p2p_socket_device_send_callback(int32_t result, ptl_device* handle, uint32_t) {
  p2p_data_pipe* pipe = pipe_of(handle);
  if (!pipe || !pipe->_socket_device) return -1;
  if (result != 0) return fail(pipe, result);
  if (failed(pipe)) return 0;
  socket_device* dev = pipe->_socket_device;
  p2p_free_sending_cmd(dev->_sending, 1);
  dev->_sending = nullptr;
  sending_cmd* next = p2p_pop_sending_cmd(dev->_queue);
  if (!next) return 0;
  // Queued commands never include HANDSHAKE, so the flag clears.
  const int rc = send_now(pipe, 0, next);
  if (rc != 0) return fail(pipe, rc);
  return 0;
}

// --- connecting --------------------------------------------------------------

int p2p_socket_device_connect_callback(int32_t result, ptl_device* handle, uint32_t) {
  p2p_data_pipe* pipe = pipe_of(handle);
  if (!pipe || !pipe->_socket_device) return -1;
  if (result == PTL_ERR_TCP_CONNECT_FAILED && !failed(pipe)) {
    const int rc = hooks()->fallback_udt(pipe);
    // A fall-back that cannot start fails the pipe rather than leaving it connecting.
    if (rc != 0) return fail(pipe, PTL_ERR_CONNECT_FAILED);
    return 0;
  }
  if (failed(pipe)) return 0;
  if (result != 0) return fail(pipe, result);
  p2p_pipe_change_state(pipe, PIPE_STATE_CHOKED);
  socket_device* dev = pipe->_socket_device;
  if (!dev->_queue && create_p2p_sending_queue(&dev->_queue) != 0) return fail(pipe, -1);
  if (!dev->_cmd_buffer) {
    dev->_cmd_buffer = static_cast<char*>(malloc(P2P_CMD_POOL_BUFFER));
    if (!dev->_cmd_buffer) return fail(pipe, EV_ERR_NO_MEMORY);
    dev->_cmd_buffer_len = P2P_CMD_POOL_BUFFER;
  }
  int rc = read_next_header(pipe);
  if (rc == 0) rc = p2p_send_hanshake_cmd(pipe);
  if (rc != 0) return fail(pipe, rc);
  return 0;
}

// --- commands ----------------------------------------------------------------

int p2p_socket_device_recv_cmd(p2p_data_pipe* pipe, uint32_t n) {
  if (!pipe || !pipe->_socket_device) return -1;
  socket_device* dev = pipe->_socket_device;
  const uint64_t need = static_cast<uint64_t>(dev->_cmd_received) + n;
  if (need > dev->_cmd_buffer_len) {
    if (need > P2P_MAX_DATA_LEN) return -1;
    auto* grown = static_cast<char*>(malloc(need));
    if (!grown) return EV_ERR_NO_MEMORY;
    if (dev->_cmd_received) memcpy(grown, dev->_cmd_buffer, dev->_cmd_received);
    free(dev->_cmd_buffer);
    dev->_cmd_buffer = grown;
    dev->_cmd_buffer_len = static_cast<uint32_t>(need);
  }
  return hooks()->recv_cmd(pipe->_device, dev->_cmd_buffer + dev->_cmd_received, n,
                           dev->_cmd_buffer_len - dev->_cmd_received);
}

int p2p_socket_device_recv_cmd_callback(int32_t result, ptl_device* handle, uint32_t n) {
  p2p_data_pipe* pipe = pipe_of(handle);
  if (!pipe || !pipe->_socket_device) return -1;
  if (failed(pipe)) return 0;
  if (result != 0) return fail(pipe, result);
  socket_device* dev = pipe->_socket_device;
  if (dev->_skip) {
    // The read began with the trailer of the data before: dropped.
    const uint32_t drop = std::min(dev->_skip, n);
    dev->_skip -= drop;
    n -= drop;
    if (n) memmove(dev->_cmd_buffer, dev->_cmd_buffer + drop, n);
    if (dev->_skip) {
      const int rc = p2p_socket_device_recv_cmd(pipe, dev->_skip + P2P_CMD_HEADER_LEN);
      return rc ? fail(pipe, rc) : 0;
    }
  }
  dev->_cmd_received += n;
  if (dev->_cmd_received < P2P_CMD_HEADER_LEN) {
    const int rc = p2p_socket_device_recv_cmd(pipe, P2P_CMD_HEADER_LEN - dev->_cmd_received);
    return rc ? fail(pipe, rc) : 0;
  }
  p2p_cmd_header header{};
  if (extract_p2p_cmd_header(dev->_cmd_buffer, dev->_cmd_received, &header) != 0) return fail(pipe, -1);
  pipe->_remote_version = header._version;
  if (header._version <= 50) return fail(pipe, -1);
  const uint64_t total = static_cast<uint64_t>(header._length) + 8;
  if (total > P2P_MAX_DATA_LEN || total < P2P_CMD_HEADER_LEN) return fail(pipe, -1);
  if (total == dev->_cmd_received) {
    int rc = handle_recv_cmd(pipe, dev->_cmd_buffer, dev->_cmd_received);
    if (rc != 0) return fail(pipe, rc);
    if (failed(pipe) || !pipe->_socket_device) return 0;
    rc = read_next_header(pipe);
    return rc ? fail(pipe, rc) : 0;
  }
  if (header._type == REQUEST_RESP) {
    if (dev->_cmd_received == P2P_CMD_HEADER_LEN) {
      // The result, offset and length in one read when the command holds them.
      const uint32_t head = header._version >= 54 && total >= P2P_CMD_HEADER_LEN + 13 ? 13 : 1;
      const int rc = p2p_socket_device_recv_cmd(pipe, head);
      return rc ? fail(pipe, rc) : 0;
    }
    if (dev->_cmd_received == P2P_CMD_HEADER_LEN + 1) {
      if (dev->_cmd_buffer[P2P_CMD_HEADER_LEN] != 0) return fail(pipe, P2P_ERR_REQUEST_REFUSED);
      if (header._version >= 54) {
        const int rc = p2p_socket_device_recv_cmd(pipe, 12);
        return rc ? fail(pipe, rc) : 0;
      }
    }
    const int rc = handle_request_resp_cmd(pipe, dev->_cmd_buffer, dev->_cmd_received);
    return rc ? fail(pipe, rc) : 0;
  }
  if (total < dev->_cmd_received) return fail(pipe, -1);
  const int rc = p2p_socket_device_recv_cmd(pipe, static_cast<uint32_t>(total - dev->_cmd_received));
  return rc ? fail(pipe, rc) : 0;
}

// --- data --------------------------------------------------------------------

int p2p_socket_device_recv_data(p2p_data_pipe* pipe, uint32_t n) {
  if (!pipe || !pipe->_socket_device) return -1;
  socket_device* dev = pipe->_socket_device;
  // Unwanted data need no buffer of the task.
  if (!dev->_data_buffer && dev->_data_wanted) {
    const kx_range unit{pipe->_data_pipe._download_range._index, 1};
    dev->_expected_data_len = static_cast<uint32_t>(range_to_length(&unit, file_size_of(pipe)));
    uint32_t len = dev->_expected_data_len;
    char* buffer = nullptr;
    const int rc = pi_get_data_buffer(&pipe->_data_pipe, &buffer, &len);
    if (rc == EV_ERR_NO_MEMORY || rc == DM_ERR_BUFFER_LIMIT) {
      dev->_wait_n = n;
      return start_buffer_wait(pipe);
    }
    if (rc != 0) return rc;
    dev->_data_buffer = buffer;
    dev->_data_buffer_len = len;
    dev->_data_received = 0;
  }
  return read_data_into_place(pipe, n);
}

namespace {

// The buffer wait of a pipe ends: it asks its owner again.
int ask_for_buffer_again(p2p_data_pipe* pipe) {
  socket_device* dev = pipe->_socket_device;
  stop_buffer_wait(pipe);
  if (failed(pipe) || (!pipe->_data_pipe._owner_data && !pipe->_data_pipe._interface)) return 0;
  uint32_t len = dev->_expected_data_len;
  char* buffer = nullptr;
  const int rc = pi_get_data_buffer(&pipe->_data_pipe, &buffer, &len);
  if (rc == EV_ERR_NO_MEMORY || rc == DM_ERR_BUFFER_LIMIT) {
    pipe_set_err_get_buffer(&pipe->_data_pipe, 1);
    const int trc = start_buffer_wait(pipe);
    return trc ? fail(pipe, trc) : 0;
  }
  if (rc != 0) return fail(pipe, rc);
  pipe_set_err_get_buffer(&pipe->_data_pipe, 0);
  dev->_data_buffer = buffer;
  dev->_data_buffer_len = len;
  dev->_data_received = 0;
  if (dev->_wait_n > dev->_expected_data_len) return fail(pipe, -1);
  const int rrc = read_data_into_place(pipe, dev->_wait_n);
  return rrc ? fail(pipe, rrc) : 0;
}

}  // namespace

int p2p_socket_device_buffer_wait_expired(p2p_data_pipe* pipe, int32_t code) {
  if (code == KX_MSG_CANCELLED || !pipe || !pipe->_socket_device) return 0;
  pipe->_socket_device->_buffer_wait_timer = 0;
  if (!waits_for_buffer(pipe)) return 0;  // a returned buffer ended the wait early
  return ask_for_buffer_again(pipe);
}

int p2p_socket_device_buffer_wake() {
  const std::vector<p2p_data_pipe*> waiting = S().buffer_waiters;
  for (p2p_data_pipe* pipe : waiting) {
    // One that an earlier one's turn closed, or served, is no longer there.
    if (!waits_for_buffer(pipe) || !pipe->_socket_device) continue;
    ask_for_buffer_again(pipe);
  }
  return 0;
}

void p2p_socket_device_forget_buffer_waits() {
  S().buffer_waiters.clear();
  S().buffer_wake = 0;
}

void p2p_socket_device_notify_buffer_released() {
  if (S().buffer_waiters.empty() || S().buffer_wake) return;
  // Timeout 0: called back on the frame's next pass.
  if (start_timer(buffer_wake_cb, 1, 0, kTimerTag, nullptr, &S().buffer_wake) != 0) S().buffer_wake = 0;
}

int p2p_socket_device_recv_data_callback(int32_t result, ptl_device* handle, uint32_t n) {
  p2p_data_pipe* pipe = pipe_of(handle);
  if (!pipe || !pipe->_socket_device) return -1;
  if (result != 0) return fail(pipe, result);
  if (failed(pipe)) return 0;
  socket_device* dev = pipe->_socket_device;
  add_speed_record(&dev->_speed, n);
  if (dev->_data_wanted) {
    pipe->_data_pipe._last_activity_time = kx_clock_ms32();
    dev->_data_received += n;
    if (dev->_data_received == dev->_expected_data_len) {
      const int rc = p2p_pipe_handle_unit_complete(pipe);
      if (rc != 0) return fail(pipe, rc);
      if (failed(pipe) || !pipe->_socket_device) return 0;
    }
  }
  dev->_cmd_received = 0;
  // From version 58 a trailer follows the data: it is read with the next
  // header, one read for both, and dropped.
  if (pipe->_remote_version >= 58) dev->_skip = P2P_REQUEST_RESP_TRAILER;
  const int rc = p2p_socket_device_recv_cmd(pipe, dev->_skip + P2P_CMD_HEADER_LEN);
  return rc ? fail(pipe, rc) : 0;
}

int p2p_socket_device_recv_diacard_data_callback(int32_t result, ptl_device* handle, uint32_t) {
  p2p_data_pipe* pipe = pipe_of(handle);
  if (!pipe || !pipe->_socket_device) return -1;
  if (result != 0) return fail(pipe, result);
  if (failed(pipe)) return 0;
  const int rc = read_next_header(pipe);
  return rc ? fail(pipe, rc) : 0;
}

int p2p_notify_close_socket_device(ptl_device* handle) {
  p2p_data_pipe* pipe = pipe_of(handle);
  if (!pipe) return -1;
  if (pipe->_socket_device) p2p_destroy_socket_device(pipe);
  return p2p_pipe_notify_close(pipe);
}
