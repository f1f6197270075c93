#pragma once
// The connection handle of the peer transfer layer: one per peer connection,
// whatever carries it (TCP device or UDP-transport device), with the owner's
// callback table. Engine thread only.
#include <cstdint>

#include "engine/build/ev_codes.h"

struct ptl_device;

typedef int (*ptl_connect_func)(int32_t result, ptl_device* handle, uint32_t unused);
typedef int (*ptl_send_func)(int32_t result, ptl_device* handle, uint32_t bytes);
typedef int (*ptl_recv_func)(int32_t result, ptl_device* handle, uint32_t bytes);
typedef int (*ptl_close_func)(ptl_device* handle);

// The owner's six functions, in this order; any may be null.
struct ptl_callback_table {
  ptl_connect_func _connect;
  ptl_send_func _send;
  ptl_recv_func _recv_cmd;
  ptl_recv_func _recv_data;
  ptl_recv_func _recv_discard_data;
  ptl_close_func _close;
};

enum ptl_device_kind : uint32_t { PTL_DEVICE_NONE = 0, PTL_DEVICE_TCP = 1, PTL_DEVICE_UDT = 2 };

struct ptl_device {
  uint32_t _device_type;  // ptl_device_kind
  void* _device;          // tcp_device or udt_device
  void* _user_data;       // the pipe, or the accept record of an incoming connection
  const ptl_callback_table* _table;
  uint32_t _connect_type;
};

// Room kept in front of a command buffer on any carrier but TCP, for the
// UDP transport's data header.
constexpr uint32_t PTL_CMD_BUFFER_FRONT_ROOM = 33;

int ptl_create_device(ptl_device** handle, void* user_data, const ptl_callback_table* table);
int ptl_destroy_device(ptl_device* handle);

// *size in: the command's size; out: the buffer's size (with the front room).
int ptl_malloc_cmd_buffer(char** buffer, uint32_t* size, uint32_t* offset, const ptl_device* handle);
int ptl_free_cmd_buffer(char* buffer);

// Pass-through to the owner's table.
int ptl_connect_callback(int32_t result, ptl_device* handle);
int ptl_send_callback(int32_t result, ptl_device* handle, uint32_t bytes);
int ptl_recv_cmd_callback(int32_t result, ptl_device* handle, uint32_t bytes);
int ptl_recv_data_callback(int32_t result, ptl_device* handle, uint32_t bytes);
int ptl_recv_discard_data_callback(int32_t result, ptl_device* handle, uint32_t bytes);
int ptl_notify_close_device(ptl_device* handle);
// mode 0 command, 1 data, 2 discard
int ptl_udt_recv_callback(int32_t result, uint32_t mode, ptl_device* handle, uint32_t bytes);

// The ports actually bound, host order.
int ptl_set_local_tcp_port(uint16_t port);
uint16_t ptl_get_local_tcp_port();
int ptl_set_local_udp_port(uint16_t port);
uint16_t ptl_get_local_udp_port();

