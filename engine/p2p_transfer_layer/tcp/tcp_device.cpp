#include "engine/p2p_transfer_layer/tcp/tcp_device.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "engine/p2p_transfer_layer/ptl_device.h"
#include "engine/socket_proxy/socket_proxy.h"
#include "engine/task_manager/engine_state.h"
#include "runtime/asyn_frame/device.h"
#include "runtime/common/mempool.h"
#include "runtime/common/settings.h"

namespace {

ev_tcp_device_state& S() { return ev_g().tcp_device; }

constexpr int kCancelled = -2;

void free_device(tcp_device* device) {
  if (!S().tcp_pool) return;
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
  ptl_free_cmd_buffer(buffer);
  if (closing(device, result, pending)) return 0;
  return ptl_send_callback(result, device->_owner, sent);
}

int on_recv_cmd(int32_t result, uint32_t pending, char*, uint32_t received, void* user_data) {
  auto* device = static_cast<tcp_device*>(user_data);
  if (closing(device, result, pending)) return 0;
  return ptl_recv_cmd_callback(result, device->_owner, received);
}

int on_recv_data(int32_t result, uint32_t pending, char*, uint32_t received, void* user_data) {
  auto* device = static_cast<tcp_device*>(user_data);
  if (closing(device, result, pending)) return 0;
  return ptl_recv_data_callback(result, device->_owner, received);
}

int on_recv_discard(int32_t result, uint32_t pending, char*, uint32_t received, void* user_data) {
  auto* device = static_cast<tcp_device*>(user_data);
  if (closing(device, result, pending)) return 0;
  return ptl_recv_discard_data_callback(result, device->_owner, received);
}

}  // namespace

int init_tcp_modular() {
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
  if (int rc = mpool_get_slip(S().tcp_pool, &d)) {
    socket_proxy_close(sock);
    return rc;
  }
  *d = tcp_device{owner, sock, 0};
  ++S().live;
  *device = d;
  return 0;
}

int tcp_device_close(tcp_device* device) {
  if (!device) return -1;
  if (device->_closing) return PTL_ERR_CLOSE_PENDING;
  uint32_t pending = 0;
  socket_proxy_peek_op_count(device->_socket, KX_DEVICE_TCP, &pending);
  if (pending > 0) {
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
  if (!device) return -1;
  return socket_proxy_recv(device->_socket, buffer, len, on_recv_cmd, device);
}

int tcp_device_recv_data(tcp_device* device, char* buffer, uint32_t len) {
  if (!device) return -1;
  return socket_proxy_recv(device->_socket, buffer, len, on_recv_data, device);
}

int tcp_device_recv_discard_data(tcp_device* device, char* buffer, uint32_t len) {
  if (!device) return -1;
  return socket_proxy_recv(device->_socket, buffer, len, on_recv_discard, device);
}

int tcp_device_handle_cancel_msg(tcp_device* device, uint32_t pending) {
  if (pending > 0) return 0;
  ptl_device* owner = device->_owner;
  socket_proxy_close(device->_socket);
  free_device(device);
  if (owner) {
    owner->_device = nullptr;
    ptl_notify_close_device(owner);
  }
  return 0;
}
