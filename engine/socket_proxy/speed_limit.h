#pragma once
// The speed limiter: ordinary receives wait in a download queue and sends in
// an upload queue; a queue lets its head go to the frame only while the
// current second's byte allowance covers it. The allowances are recomputed
// once a second from the frame's transfer totals. Limits, allowances and byte
// deltas are u32 and wrap as u32 values do (a limit of -1 gives an allowance
// of 0x19999998).
//
// Engine thread only.
#include <cstdint>

#include "engine/socket_proxy/socket_proxy.h"

constexpr uint32_t SL_TICK_MS = 200;
constexpr uint32_t SL_REQUEST_POOL = 32;
constexpr uint32_t SL_NO_LIMIT = 0xFFFFFFFFu;
constexpr uint32_t SL_DEFAULT_BLOCK = 262144;
constexpr uint32_t SL_MIN_BLOCK = 8192;
// KB/s values above this overflow 32 bits as bytes and count as no limit.
constexpr int32_t SL_MAX_KB_LIMIT = 0x3FFFFF;

struct sl_download_request {
  int32_t _socket;
  uint16_t _device_type;
  uint8_t _cancelled;
  char* _buffer;
  uint32_t _len;
  sp_callback _callback;  // recv (TCP) or recvfrom (UDP)
  void* _user_data;
  uint32_t _partial;
};

struct sl_upload_request {
  int32_t _socket;
  uint16_t _device_type;
  uint8_t _cancelled;
  char* _buffer;
  uint32_t _len;
  kx_sockaddr _addr;  // UDP only
  sp_send_callback _callback;
  void* _user_data;
};

int init_socket_proxy_speed_limit();
int uninit_socket_proxy_speed_limit();

// Limits in KB/s; -1 for none.
int sl_set_speed_limit(int32_t download_kb, int32_t upload_kb);
uint32_t sl_get_p2s_recv_block_size();

int speed_limit_add_recv_request(int32_t sock, uint16_t device_type, char* buffer, uint32_t len, sp_callback callback,
                                 void* user_data, uint32_t partial);
int speed_limit_add_send_request(int32_t sock, uint16_t device_type, char* buffer, uint32_t len,
                                 const kx_sockaddr* addr, sp_send_callback callback, void* user_data);
int speed_limit_update_request();
// For a transfer its caller makes at once on the engine thread: true, and
// the allowance charged, when nothing of that direction waits and the
// allowance covers len; false when it must queue like any other request.
bool speed_limit_pass_now(bool download, uint32_t len);
// Gives back a charge of speed_limit_pass_now for a transfer that moved nothing.
void speed_limit_refund(bool download, uint32_t len);
int speed_limit_update_send_request();
int speed_limit_peek_op_count(int32_t sock, uint16_t device_type, uint32_t* count);
int speed_limit_cancel_request(int32_t sock, uint16_t device_type);

int speed_limit_timeout_handler(kx_msg_info* info, int32_t code, int32_t remaining, uint32_t elapsed,
                                uint32_t msg_id);

// What tests look at.
struct sl_state_view {
  uint32_t download_limit;
  uint32_t upload_limit;
  uint32_t download_allowance;
  uint32_t upload_allowance;
  uint32_t download_granted;  // the allowances as the last recompute (or limit change) set them
  uint32_t upload_granted;
  uint32_t download_wait;
  uint32_t upload_wait;
  uint32_t recv_block_size;
  uint32_t ticks;
  uint32_t download_speed;
  uint32_t upload_speed;
  uint32_t download_queued;
  uint32_t upload_queued;
};
sl_state_view sl_get_state();
