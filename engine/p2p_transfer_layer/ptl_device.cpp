/*
 * Creates and frees the handle that stands for one peer connection, and routes a carrier's results
 * to the owner through the callback table stored in it. The carrier calls the ptl_*_callback
 * functions with the handle; these return 0 without effect when the handle, the table or the
 * wanted entry is null. Command buffers come from here too, laid out by the handle's device type.
 * The bound port numbers sit in engine-wide state reached through S().
 */
#include "engine/p2p_transfer_layer/ptl_device.h"

#include "engine/task_manager/engine_state.h"
#include "runtime/common/mempool.h"

namespace {
// The runtime's out-of-memory code reaches callers as -1.
int alloc_error(int rc) { return rc == 0x0FFFFFFF ? -1 : rc; }
}  // namespace

int ptl_create_device(ptl_device** handle, void* user_data, const ptl_callback_table* table) {
  if (!handle) return -1;
  *handle = nullptr;
  ptl_device* d = nullptr;
  if (int rc = kx_malloc(sizeof(ptl_device), &d)) return alloc_error(rc);
  *d = ptl_device{PTL_DEVICE_NONE, nullptr, user_data, table, 0};
  *handle = d;
  return 0;
}

// Frees just the handle: a carrier still held in _device is not closed here, so ptl_close_device
// has to come first.
int ptl_destroy_device(ptl_device* handle) {
  if (!handle) return -1;
  return kx_free(handle);
}

int ptl_malloc_cmd_buffer(char** buffer, uint32_t* size, uint32_t* offset, const ptl_device* handle) {
  if (!buffer || !size || !offset) return -1;
  *buffer = nullptr;
  *offset = (handle && handle->_device_type == PTL_DEVICE_TCP) ? 0 : PTL_CMD_BUFFER_FRONT_ROOM;
  // Rejects a size whose sum with the front room would wrap in 32 bits. For a command of 100
  // bytes, a TCP handle gives offset 0 and size 100; a UDT, unconnected or null handle gives
  // offset 33 and size 133, the command starting at buffer + 33.
  if (*size > UINT32_MAX - *offset) return -1;
  *size += *offset;
  if (int rc = kx_malloc(*size, buffer)) {
    *buffer = nullptr;
    return alloc_error(rc);
  }
  return 0;
}

// A null buffer gives 0, so failure paths can call this without a test.
int ptl_free_cmd_buffer(char* buffer) { return buffer ? kx_free(buffer) : 0; }

int ptl_connect_callback(int32_t result, ptl_device* handle) {
  if (!handle || !handle->_table || !handle->_table->_connect) return 0;
  // A failed TCP connect stays 17608 so that the pipe can fall back to the
  // UDP transport; every other failure looks alike to the owner.
  if (result != 0 && result != PTL_ERR_TCP_CONNECT_FAILED) result = PTL_ERR_CONNECT_FAILED;
  return handle->_table->_connect(result, handle, 0);
}

int ptl_send_callback(int32_t result, ptl_device* handle, uint32_t bytes) {
  if (!handle || !handle->_table || !handle->_table->_send) return 0;
  return handle->_table->_send(result, handle, bytes);
}

int ptl_recv_cmd_callback(int32_t result, ptl_device* handle, uint32_t bytes) {
  if (!handle || !handle->_table || !handle->_table->_recv_cmd) return 0;
  return handle->_table->_recv_cmd(result, handle, bytes);
}

int ptl_recv_data_callback(int32_t result, ptl_device* handle, uint32_t bytes) {
  if (!handle || !handle->_table || !handle->_table->_recv_data) return 0;
  return handle->_table->_recv_data(result, handle, bytes);
}

int ptl_recv_discard_data_callback(int32_t result, ptl_device* handle, uint32_t bytes) {
  if (!handle || !handle->_table || !handle->_table->_recv_discard_data) return 0;
  return handle->_table->_recv_discard_data(result, handle, bytes);
}

int ptl_notify_close_device(ptl_device* handle) {
  if (!handle || !handle->_table || !handle->_table->_close) return 0;
  return handle->_table->_close(handle);
}

int ptl_udt_recv_callback(int32_t result, uint32_t mode, ptl_device* handle, uint32_t bytes) {
  switch (mode) {
    case 0: return ptl_recv_cmd_callback(result, handle, bytes);
    case 1: return ptl_recv_data_callback(result, handle, bytes);
    case 2: return ptl_recv_discard_data_callback(result, handle, bytes);
    // An unknown mode reaches no owner function.
    default: return -1;
  }
}

namespace {
ev_ptl_device_state& S() { return ev_g().ptl_device; }

}  // namespace

int ptl_set_local_tcp_port(uint16_t port) {
  S().local_tcp_port = port;
  return 0;
}
uint16_t ptl_get_local_tcp_port() { return S().local_tcp_port; }
int ptl_set_local_udp_port(uint16_t port) {
  S().local_udp_port = port;
  return 0;
}
uint16_t ptl_get_local_udp_port() { return S().local_udp_port; }
