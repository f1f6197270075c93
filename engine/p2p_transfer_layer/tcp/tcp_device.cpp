/*
 * Serves an owner's exact-length reads, its sends and its connect over one socket, reading ahead
 * in large blocks. A read first takes what an earlier socket read left in the device's own buffer,
 * then goes back to the socket until its length is whole or the stream ends, and the result
 * reaches the owner through the callback for that kind of read. Closing with operations still out
 * turns each later completion into a step of the close, and the last one frees the device. Devices
 * come from a pool that outlives a shutdown for as long as one of them is still closing.
 */
#include "engine/p2p_transfer_layer/tcp/tcp_device.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "engine/build/ev_codes.h"
#include "engine/p2p_transfer_layer/ptl_device.h"
#include "engine/socket_proxy/socket_proxy.h"
#include "engine/socket_proxy/speed_limit.h"
#include "engine/task_manager/engine_state.h"
#include "runtime/asyn_frame/asyn_frame.h"
#include "runtime/asyn_frame/device.h"
#include "runtime/asyn_frame/msg.h"
#include "runtime/common/mempool.h"
#include "runtime/common/settings.h"

namespace {

ev_tcp_device_state& S() { return ev_g().tcp_device; }

constexpr int kCancelled = -2;

// Gives the device back to the pool. After uninit_tcp_modular the last device out also destroys
// the pool, so nothing may touch the device once this returns.
void free_device(tcp_device* device) {
  if (!S().tcp_pool) return;
  if (device->_notice_id) cancel_timer(device->_notice_id);
  if (device->_ahead) kx_free(device->_ahead);
  device->_ahead = nullptr;
  mpool_free_slip(S().tcp_pool, device);
  --S().live;
  if (S().down && S().live == 0) {
    mpool_destory_slab(S().tcp_pool);
    S().tcp_pool = nullptr;
    S().down = false;
  }
}

// A completion that belongs to a close in progress.
bool closing(tcp_device* device, int32_t result, uint32_t pending) {
  // Once _closing is set, a normal result counts as part of the close too, since an operation can
  // finish before the cancel reaches it. On true the device may already be freed, so the callers
  // return without touching it.
  if (result != kCancelled && !device->_closing) return false;
  tcp_device_handle_cancel_msg(device, pending);
  return true;
}

int on_connect(int32_t result, uint32_t pending, void* user_data) {
  auto* device = static_cast<tcp_device*>(user_data);
  if (closing(device, result, pending)) return 0;
  // Every connect failure looks alike so that the pipe can try the UDP transport.
  return ptl_connect_callback(result == 0 ? 0 : PTL_ERR_TCP_CONNECT_FAILED, device->_owner);
}

int on_send(int32_t result, uint32_t pending, char* buffer, uint32_t sent, void* user_data) {
  auto* device = static_cast<tcp_device*>(user_data);
  // Freed before the closing test, so the buffer goes back on every way out: sent, failed or
  // cancelled.
  ptl_free_cmd_buffer(buffer);
  if (closing(device, result, pending)) return 0;
  return ptl_send_callback(result, device->_owner, sent);
}

enum : uint8_t { kNone = 0, kCmd = 1, kData = 2, kDiscard = 3 };

void clear_want(tcp_device* device) {
  device->_want_kind = kNone;
  device->_want_buffer = nullptr;
  device->_want_len = device->_want_done = 0;
}

// The owner learns that its read is over, with what it holds.
int report(tcp_device* device, int32_t result) {
  // Kind and count are copied and the want is cleared before the callback, because the owner may
  // start its next read, or close the device, from inside it.
  const uint8_t kind = device->_want_kind;
  const uint32_t got = device->_want_done;
  clear_want(device);
  if (kind == kCmd) return ptl_recv_cmd_callback(result, device->_owner, got);
  if (kind == kData) return ptl_recv_data_callback(result, device->_owner, got);
  return ptl_recv_discard_data_callback(result, device->_owner, got);
}

// Hands bytes read ahead to the read being served. True once it is whole.
bool fill_from_ahead(tcp_device* device) {
  // With 100 bytes ahead and 13 wanted, 13 are copied, 87 stay and the read is whole. With 10
  // ahead, all 10 are copied, the buffer is drained and the read still lacks 3.
  const uint32_t n = std::min(device->_ahead_len - device->_ahead_pos, device->_want_len - device->_want_done);
  if (n == 0) return false;
  std::memcpy(device->_want_buffer + device->_want_done, device->_ahead + device->_ahead_pos, n);
  device->_ahead_pos += n;
  device->_want_done += n;
  return device->_want_done == device->_want_len;
}

int on_recv_ahead(int32_t result, uint32_t pending, char*, uint32_t received, void* user_data);

// Posts one socket read into _ahead, which is allocated at the first read and kept until the
// device is freed. Both positions go back to 0, so this may run only on a drained buffer; the
// callers come here after fill_from_ahead returned false, which means just that.
int read_ahead(tcp_device* device) {
  if (!device->_ahead && (kx_malloc(TCP_DEVICE_READ_AHEAD, &device->_ahead) != 0 || !device->_ahead)) {
    device->_ahead = nullptr;
    return EV_ERR_NO_MEMORY;
  }
  const uint32_t n = std::min(TCP_DEVICE_READ_AHEAD, sl_get_p2s_recv_block_size());
  device->_ahead_pos = device->_ahead_len = 0;
  device->_socket_reading = 1;
  const int rc = socket_proxy_uncomplete_recv(device->_socket, device->_ahead, n, on_recv_ahead, device);
  if (rc != 0) device->_socket_reading = 0;
  return rc;
}

int on_recv_ahead(int32_t result, uint32_t pending, char*, uint32_t received, void* user_data) {
  auto* device = static_cast<tcp_device*>(user_data);
  device->_socket_reading = 0;
  if (closing(device, result, pending)) return 0;
  device->_ahead_pos = 0;
  device->_ahead_len = received;
  // Success with no bytes means that the peer closed the stream. _ended keeps the outcome, so a
  // later read ends there instead of going back to the socket.
  if (result != 0 || received == 0) device->_ended = result != 0 ? result : KX_PEER_CLOSED;
  if (device->_want_kind == kNone) return 0;
  // Bytes come before the end: a read they complete succeeds even if the same completion brought
  // an error, and the next read meets _ended.
  if (fill_from_ahead(device)) return report(device, 0);
  if (device->_ended) return report(device, device->_ended);
  if (const int rc = read_ahead(device)) return report(device, rc);
  return 0;
}

int on_notice(kx_msg_info* info, int32_t code, int32_t, uint32_t, uint32_t msg_id) {
  // A cancelled notice is dropped before the device is looked at, since the device may be gone by
  // then.
  if (code == KX_MSG_CANCELLED) return 0;
  auto* device = static_cast<tcp_device*>(info->_user_data);
  if (device->_notice_id != msg_id) return 0;
  device->_notice_id = 0;
  return report(device, device->_want_done == device->_want_len ? 0 : device->_ended);
}

// A read settled by what was read before (whole, or cut by the end met):
// reported on the frame's next pass, never from inside the call.
int report_on_next_pass(tcp_device* device) {
  if (const int rc = start_timer(on_notice, 1, 0, 0, device, &device->_notice_id)) {
    device->_notice_id = 0;
    clear_want(device);
    return rc;
  }
  return 0;
}

int start_read(tcp_device* device, uint8_t kind, char* buffer, uint32_t len) {
  if (!device || !buffer || len == 0 || device->_closing) return -1;
  // A read is over only when its owner has been told, so a notice still waiting refuses a new read
  // as well.
  if (device->_want_kind != kNone || device->_notice_id != 0) return -1;
  device->_want_kind = kind;
  device->_want_buffer = buffer;
  device->_want_len = len;
  device->_want_done = 0;
  // With 13 bytes wanted, 5 left ahead and _ended set, the read takes the 5 and is reported with
  // that error and a count of 5. Without _ended it keeps the 5 and waits for the socket to bring
  // the rest.
  if (fill_from_ahead(device) || device->_ended) return report_on_next_pass(device);
  if (device->_socket_reading) return 0;  // its bytes go on with this read
  const int rc = read_ahead(device);
  if (rc != 0) clear_want(device);
  return rc;
}

}  // namespace

int init_tcp_modular() {
  // When the module comes up again while old devices are still closing, their pool is taken back
  // into use: with down cleared, free_device no longer destroys it.
  S().down = false;
  if (S().tcp_pool) return 0;
  return mpool_create_slab(sizeof(tcp_device), TCP_DEVICE_POOL, 0, &S().tcp_pool);
}

// Devices whose close waits for cancelled operations keep the pool until they go.
int uninit_tcp_modular() {
  if (!S().tcp_pool) return 0;
  if (S().live > 0) {
    S().down = true;
    return 0;
  }
  int rc = mpool_destory_slab(S().tcp_pool);
  S().tcp_pool = nullptr;
  return rc;
}

uint32_t tcp_device_count() { return S().live; }

int tcp_device_create(tcp_device** device, int32_t sock, ptl_device* owner) {
  if (!device || !S().tcp_pool || S().down) return -1;
  *device = nullptr;
  if (sock == -1) {
    int encap_state = 0;
    settings_get_int_item(P2P_HTTP_ENCAP_STATE_SETTING, &encap_state);
    int rc = encap_state == 2 ? socket_proxy_create_http_client(&sock, 1) : socket_proxy_create(&sock, 1);
    if (rc) return rc;
  }
  // The peer protocol is small commands each waiting for an answer (a
  // request, then its data): Nagle's wait for the previous segment's
  // acknowledgement would hold every one of them back.
  const int on = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  tcp_device* d = nullptr;
  // Without a free slip the socket is closed here, an adopted one included.
  if (int rc = mpool_get_slip(S().tcp_pool, &d)) {
    socket_proxy_close(sock);
    return rc;
  }
  *d = tcp_device{};
  d->_owner = owner;
  d->_socket = sock;
  ++S().live;
  *device = d;
  return 0;
}

int tcp_device_close(tcp_device* device) {
  if (!device) return -1;
  if (device->_closing) return PTL_ERR_CLOSE_PENDING;
  // The notice goes first, or a finished read would be reported to an owner that has already
  // closed the device.
  if (device->_notice_id) cancel_timer(device->_notice_id);
  device->_notice_id = 0;
  uint32_t pending = 0;
  socket_proxy_peek_op_count(device->_socket, KX_DEVICE_TCP, &pending);
  if (pending > 0) {
    // Set before the cancel, so that the completions it brings about find the close under way.
    device->_closing = 1;
    socket_proxy_cancel(device->_socket, KX_DEVICE_TCP);
    return PTL_ERR_CLOSE_PENDING;
  }
  socket_proxy_close(device->_socket);
  free_device(device);
  return 0;
}

int tcp_device_connect(tcp_device* device, uint32_t ip, uint16_t port) {
  if (!device) return -1;
  const kx_sockaddr addr{2, htons(port), ip};
  return socket_proxy_connect(device->_socket, &addr, on_connect, device);
}

int tcp_device_send(tcp_device* device, char* buffer, uint32_t len) {
  if (!device) return -1;
  return socket_proxy_send(device->_socket, buffer, len, on_send, device);
}

int tcp_device_recv_cmd(tcp_device* device, char* buffer, uint32_t len) {
  return start_read(device, kCmd, buffer, len);
}

int tcp_device_recv_data(tcp_device* device, char* buffer, uint32_t len) {
  return start_read(device, kData, buffer, len);
}

int tcp_device_recv_discard_data(tcp_device* device, char* buffer, uint32_t len) {
  return start_read(device, kDiscard, buffer, len);
}

int tcp_device_handle_cancel_msg(tcp_device* device, uint32_t pending) {
  // Each completion says how many operations are still out; the one that finds 0 closes the socket
  // and frees the device.
  if (pending > 0) return 0;
  // Read out now because free_device ends the device's life. The owner's _device is cleared before
  // it is notified, so it holds no pointer to a freed slip.
  ptl_device* owner = device->_owner;
  socket_proxy_close(device->_socket);
  free_device(device);
  if (owner) {
    owner->_device = nullptr;
    ptl_notify_close_device(owner);
  }
  return 0;
}
