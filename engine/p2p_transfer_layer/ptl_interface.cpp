/*
 * Picks a route to a peer from its capability bits and the local address, then hands each
 * operation to the TCP or UDT device held in the handle. ptl_connect records the route first; the
 * direct and punch-hole routes attach a device at once, while the broker routes leave the handle
 * without one until the peer has been asked to connect back. Sends, reads and closes branch on
 * _device_type. init_ptl_modular brings the layer up step by step and uninit_ptl_modular takes it
 * down.
 */
#include "engine/p2p_transfer_layer/ptl_interface.h"

#include "engine/p2p_transfer_layer/ptl_device.h"
#include "engine/p2p_transfer_layer/ptl_nat.h"
#include "engine/p2p_transfer_layer/ptl_passive.h"
#include "engine/p2p_transfer_layer/ptl_sn.h"
#include "engine/p2p_transfer_layer/ptl_udp_device.h"
#include "engine/p2p_transfer_layer/tcp/tcp_device.h"
#include "engine/p2p_transfer_layer/udt/udt_device.h"
#include "runtime/common/identity.h"
#include "runtime/common/mempool.h"
#include "runtime/common/utility.h"
#include "runtime/interface/network.h"

namespace {

udt_device* udt_of(ptl_device* h) { return static_cast<udt_device*>(h->_device); }
tcp_device* tcp_of(ptl_device* h) { return static_cast<tcp_device*>(h->_device); }

int connect_tcp(ptl_device* handle, uint32_t ip, uint16_t port) {
  tcp_device* d = nullptr;
  if (int rc = tcp_device_create(&d, -1, handle)) return rc;
  // The device is attached before the connect starts, so after a failed start it is still on the
  // handle and ptl_close_device can release it.
  handle->_device_type = PTL_DEVICE_TCP;
  handle->_device = d;
  return tcp_device_connect(d, ip, port);
}

int new_udt(ptl_device* handle, const char* peerid, udt_device** out) {
  udt_device* d = nullptr;
  if (int rc = udt_device_create(&d, udt_generate_source_port(), 0, udt_hash_peerid(peerid), handle)) return rc;
  // The punch-hole code looks devices up by key, so the device is registered before
  // ptl_active_punch_hole can run. One that could not be registered is closed here and never
  // reaches the handle.
  if (int rc = udt_add_device(d)) {
    udt_device_close(d);
    return rc;
  }
  handle->_device_type = PTL_DEVICE_UDT;
  handle->_device = d;
  *out = d;
  return 0;
}

}  // namespace

int ptl_local_is_in_nat() { return kx_is_in_nat(kx_get_local_ip()); }

uint32_t ptl_get_connect_type(uint8_t cap) {
  const bool nat = cap & PTL_CAP_BEHIND_NAT;
  const bool udt = cap & PTL_CAP_UDT;
  // The order of the tests is the precedence: 0x05 (behind NAT, same NAT) connects directly inside
  // the shared network, and 0x11 (behind NAT, CDN) still gives plain TCP.
  if (cap & PTL_CAP_SAME_NAT) return PTL_CONNECT_TCP_SAME_NAT;
  if (cap & PTL_CAP_CDN) return PTL_CONNECT_TCP;
  // For a peer with 0x41 (behind NAT, UDT) a private local address gives hole punching and a
  // public one gives the UDP broker. With 0x01 alone the results are no route at all and the TCP
  // broker.
  if (ptl_local_is_in_nat()) {
    if (nat) return udt ? PTL_CONNECT_UDT_PUNCH_HOLE : PTL_CONNECT_NONE;
    return PTL_CONNECT_TCP;
  }
  if (nat) return udt ? PTL_CONNECT_UDP_BROKER : PTL_CONNECT_TCP_BROKER;
  return udt ? PTL_CONNECT_UDT : PTL_CONNECT_TCP;
}

int ptl_connect(ptl_device* handle, uint8_t capability, const uint8_t*, uint64_t, const char* peerid, uint32_t ip,
                uint16_t tcp_port, uint16_t udp_port) {
  if (!handle) return -1;
  const uint32_t type = ptl_get_connect_type(capability);
  // Stored before any attempt because ptl_close_device needs it to tell which broker request to
  // cancel while the handle has no device.
  handle->_connect_type = type;
  udt_device* d = nullptr;
  switch (type) {
    case PTL_CONNECT_TCP_SAME_NAT:
    case PTL_CONNECT_TCP:
      return connect_tcp(handle, ip, tcp_port);
    case PTL_CONNECT_UDT:
      if (int rc = new_udt(handle, peerid, &d)) return rc;
      return udt_device_connect(d, ip, udp_port);
    case PTL_CONNECT_UDT_PUNCH_HOLE:
      if (int rc = new_udt(handle, peerid, &d)) return rc;
      return ptl_active_punch_hole(d, peerid);
    case PTL_CONNECT_UDP_BROKER:
      return ptl_active_udp_broker(handle, peerid);
    case PTL_CONNECT_TCP_BROKER:
      return ptl_active_tcp_broker(handle, peerid);
    default:
      return -1;
  }
}

int ptl_send(ptl_device* handle, char* buffer, uint32_t len) {
  if (handle && handle->_device && handle->_device_type == PTL_DEVICE_UDT) {
    return udt_device_send(udt_of(handle), buffer, len);
  }
  if (handle && handle->_device && handle->_device_type == PTL_DEVICE_TCP) {
    const int rc = tcp_device_send(tcp_of(handle), buffer, len);
    // A refused TCP send leaves the buffer with this function, which frees it to keep the
    // ownership rule. The UDT branch has no such free, so udt_device_send must dispose of the
    // buffer itself on failure.
    if (rc) ptl_free_cmd_buffer(buffer);
    return rc;
  }
  ptl_free_cmd_buffer(buffer);
  return -1;
}

int ptl_recv_cmd(ptl_device* handle, char* buffer, uint32_t n, uint32_t) {
  if (!handle || !handle->_device) return -1;
  if (handle->_device_type == PTL_DEVICE_UDT) return udt_device_recv(udt_of(handle), UDT_RECV_CMD, buffer, n);
  if (handle->_device_type == PTL_DEVICE_TCP) return tcp_device_recv_cmd(tcp_of(handle), buffer, n);
  return -1;
}

int ptl_recv_data(ptl_device* handle, char* buffer, uint32_t n, uint32_t) {
  if (!handle || !handle->_device) return -1;
  if (handle->_device_type == PTL_DEVICE_UDT) return udt_device_recv(udt_of(handle), UDT_RECV_DATA, buffer, n);
  if (handle->_device_type == PTL_DEVICE_TCP) return tcp_device_recv_data(tcp_of(handle), buffer, n);
  return -1;
}

int ptl_recv_discard_data(ptl_device* handle, char* buffer, uint32_t n) {
  if (!handle || !handle->_device) return -1;
  if (handle->_device_type == PTL_DEVICE_UDT) return udt_device_recv(udt_of(handle), UDT_RECV_DISCARD, buffer, n);
  if (handle->_device_type == PTL_DEVICE_TCP) return tcp_device_recv_discard_data(tcp_of(handle), buffer, n);
  return -1;
}

int ptl_close_device(ptl_device* handle) {
  if (!handle) return -1;
  if (handle->_device_type == PTL_DEVICE_UDT && handle->_device) {
    udt_device_close(udt_of(handle));
    handle->_device = nullptr;
    return 0;
  }
  if (handle->_device_type == PTL_DEVICE_TCP && handle->_device) {
    const int rc = tcp_device_close(tcp_of(handle));
    // A nonzero result, such as a close that completes later, keeps the device on the handle; it
    // is detached at once just when the close is already done.
    if (rc == 0) handle->_device = nullptr;
    return rc;
  }
  if (handle->_device_type == PTL_DEVICE_NONE) {
    // With no device yet, a broker request may still be pointing at this handle. Cancelling it
    // keeps a late answer or timeout from calling back into a closed handle.
    if (handle->_connect_type == PTL_CONNECT_UDP_BROKER) ptl_cancel_active_udp_broker_req(handle);
    if (handle->_connect_type == PTL_CONNECT_TCP_BROKER) ptl_cancel_active_tcp_broker_req(handle);
  }
  return 0;
}

// Each step only when the one before succeeded.
int init_ptl_modular() {
  // The first nonzero result skips the remaining steps and is returned; steps already done are not
  // undone here. The UDP device must exist before its first receive is posted.
  int rc = ptl_init_cmd_sender();
  if (rc == 0) rc = ptl_create_udp_device();
  if (rc == 0) rc = ptl_udp_recvfrom();
  if (rc == 0) rc = ptl_init_get_peersn();
  if (rc == 0) rc = init_tcp_modular();
  if (rc == 0) rc = init_udt_modular();
  // The intranet manager runs on Wi-Fi alone, and its result does not affect the start.
  if (rc == 0 && kx_get_net_type() == KX_NET_TYPE_WIFI) ptl_start_intranet_manager();
  if (rc == 0) rc = ptl_init_active_punch_hole();
  if (rc == 0) rc = ptl_init_passive_punch_hole();
  if (rc == 0) rc = ptl_init_passive_tcp_broker();
  if (rc == 0) rc = ptl_init_passive_udp_broker();
  if (rc == 0) rc = ptl_init_active_tcp_broker();
  if (rc == 0) rc = ptl_init_active_udp_broker();
  if (rc == 0) rc = ptl_create_passive_connect();
  return rc;
}

int uninit_ptl_modular() {
  // Incoming connections stop first and the UDP device closes last, after the modules that send
  // through it have dropped their records.
  ptl_close_passive_connect();
  ptl_uninit_passive_udp_broker();
  ptl_uninit_passive_tcp_broker();
  ptl_uninit_passive_punch_hole();
  ptl_uninit_active_punch_hole();
  ptl_uninit_active_tcp_broker();
  ptl_uninit_active_udp_broker();
  uninit_udt_modular();
  uninit_tcp_modular();
  ptl_uninit_get_peersn();
  ptl_close_udp_device();
  return 0;
}

int force_close_ptl_modular_res() {
  ptl_force_close_passive_socket();
  return ptl_force_close_udp_device_socket();
}
