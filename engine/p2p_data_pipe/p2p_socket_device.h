#pragma once
// The layer between a peer pipe's command logic and its transfer-layer
// connection: frames incoming commands, reads unit data into the data
// manager's buffers, sends one command at a time and queues the rest in
// eight priority classes. Engine thread only.
#include <cstdint>

#include "runtime/common/speed_calculator.h"

struct p2p_data_pipe;
struct p2p_resource;
struct ptl_device;
struct ptl_callback_table;

constexpr uint32_t P2P_CMD_POOL_BUFFER = 256;
constexpr uint32_t P2P_SENDING_CLASSES = 8;
constexpr uint32_t P2P_BUFFER_WAIT_MS = 1000;
constexpr uint32_t P2P_REQUEST_RESP_TRAILER = 25;  // after the data, from version 58

struct sending_cmd {
  char* _buffer;
  uint32_t _len;
  sending_cmd* _next;
};

struct p2p_sending_queue {
  sending_cmd* _head[P2P_SENDING_CLASSES];
  sending_cmd* _tail[P2P_SENDING_CLASSES];
};

struct socket_device {
  char* _cmd_buffer;
  uint32_t _cmd_buffer_len;
  uint32_t _cmd_received;
  uint32_t _data_wanted;
  char* _data_buffer;
  uint32_t _data_buffer_len;
  uint32_t _data_received;
  uint32_t _expected_data_len;
  p2p_sending_queue* _queue;
  sending_cmd* _sending;
  kx_speed_calculator _speed;
  uint32_t _buffer_wait_timer;
  uint32_t _keepalive_timer;
  uint32_t _wait_n;      // bytes the buffer wait will read
  char* _scratch;        // unwanted data land here
  uint32_t _scratch_len;
  uint32_t _skip;  // trailer bytes still in front of the next command
};

// What the device calls outside itself. Tests swap the table; null restores
// the transfer layer, the runtime's timers and the pipe table.
struct p2p_socket_device_hooks {
  int (*connect)(ptl_device*, uint8_t, const uint8_t*, uint64_t, const char*, uint32_t, uint16_t, uint16_t);
  int (*send)(ptl_device*, char*, uint32_t);
  int (*recv_cmd)(ptl_device*, char*, uint32_t, uint32_t);
  int (*recv_data)(ptl_device*, char*, uint32_t, uint32_t);
  int (*recv_discard)(ptl_device*, char*, uint32_t);
  int (*close_device)(ptl_device*);
  int (*fallback_udt)(p2p_data_pipe*);  // 0 when the UDP-transport connect is under way
  int (*start_one_shot)(uint32_t ms, p2p_data_pipe*, uint32_t* id);
  int (*cancel_timer)(uint32_t id);
  int (*free_cmd_buffer)(char*);
  int (*start_repeat)(uint32_t ms, p2p_data_pipe*, uint32_t* id);  // the keepalive
};
void p2p_socket_device_set_hooks(const p2p_socket_device_hooks* hooks);
// The buffer-wait expiry, for tests that fire timers by hand; code as the runtime gives it.
int p2p_socket_device_buffer_wait_expired(p2p_data_pipe* pipe, int32_t code);
// A data buffer went back to the pool: devices waiting for one ask again on
// the frame's next pass instead of at the end of their wait. Only takes note.
void p2p_socket_device_notify_buffer_released();
// That next pass (tests call it by hand): every waiting device asks again;
// one that still finds none waits on, its timer still running.
int p2p_socket_device_buffer_wake();
// At the module's stop: a wake still pending dies with the frame.
void p2p_socket_device_forget_buffer_waits();

// The keepalive timer of the pipe: every 120 s for ever.
int p2p_socket_device_start_keepalive(p2p_data_pipe* pipe);
int p2p_socket_device_stop_keepalive(p2p_data_pipe* pipe);
int p2p_socket_device_keepalive_expired(p2p_data_pipe* pipe, int32_t code);

// The callback table handed to the transfer layer with the pipe as owner.
const ptl_callback_table* p2p_socket_device_callback_table();

int p2p_create_socket_device(p2p_data_pipe* pipe);
int p2p_close_socket_device(p2p_data_pipe* pipe);
int p2p_destroy_socket_device(p2p_data_pipe* pipe);
int p2p_socket_device_free_data_buffer(p2p_data_pipe* pipe);
int p2p_socket_device_connect(p2p_data_pipe* pipe, const p2p_resource* res);
int p2p_socket_device_send(p2p_data_pipe* pipe, uint8_t type, char* buffer, uint32_t len);
int p2p_socket_device_recv_cmd(p2p_data_pipe* pipe, uint32_t n);
int p2p_socket_device_recv_data(p2p_data_pipe* pipe, uint32_t n);

int p2p_socket_device_connect_callback(int32_t result, ptl_device* handle, uint32_t unused);
int p2p_socket_device_send_callback(int32_t result, ptl_device* handle, uint32_t bytes);
int p2p_socket_device_recv_cmd_callback(int32_t result, ptl_device* handle, uint32_t n);
int p2p_socket_device_recv_data_callback(int32_t result, ptl_device* handle, uint32_t n);
int p2p_socket_device_recv_diacard_data_callback(int32_t result, ptl_device* handle, uint32_t n);
int p2p_notify_close_socket_device(ptl_device* handle);

// The sending queue.
int create_p2p_sending_queue(p2p_sending_queue** queue);
int close_p2p_sending_queue(p2p_sending_queue* queue);
// -1 for a command this peer never queues; the record stays the caller's then.
int p2p_push_sending_cmd(p2p_sending_queue* queue, uint8_t type, sending_cmd* cmd);
// null when empty.
sending_cmd* p2p_pop_sending_cmd(p2p_sending_queue* queue);
int p2p_clear_cmd_queue(p2p_sending_queue* queue, uint32_t cls);
sending_cmd* p2p_alloc_sending_cmd(char* buffer, uint32_t len);
// Frees the record and, when asked, its buffer.
void p2p_free_sending_cmd(sending_cmd* cmd, int with_buffer);
