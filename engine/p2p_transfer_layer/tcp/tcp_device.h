#pragma once
// One peer connection over a TCP socket of the socket proxy: plain, or a
// tunnel client once direct peer TCP has been found to fail. Completions go
// to the owner handle's callbacks. Engine thread only.
#include <cstdint>

struct ptl_device;

constexpr uint32_t TCP_DEVICE_POOL = 48;
constexpr const char* P2P_HTTP_ENCAP_STATE_SETTING = "p2p.http_encap_state";

// The most one socket read takes: the commands and data that follow each
// other on the connection come in one system call, not three per data unit.
constexpr uint32_t TCP_DEVICE_READ_AHEAD = 64 * 1024;

struct tcp_device {
  ptl_device* _owner;
  int32_t _socket;
  uint32_t _closing;  // a close is waiting for the cancelled operations
  // Bytes read from the socket and not yet handed out: [_ahead_pos, _ahead_len).
  char* _ahead;
  uint32_t _ahead_pos;
  uint32_t _ahead_len;
  uint8_t _socket_reading;  // a read into _ahead is out
  int32_t _ended;           // the error or close a read met, for the reads after its bytes
  // The read being served (one at a time): kind (1 command, 2 data, 3
  // discarded data), the caller's buffer, its length and what it holds.
  uint8_t _want_kind;
  char* _want_buffer;
  uint32_t _want_len;
  uint32_t _want_done;
  uint32_t _notice_id;  // a read served from _ahead is reported on the frame's next pass
};

int init_tcp_modular();
int uninit_tcp_modular();
// Devices not yet freed (a close may wait for cancelled operations).
uint32_t tcp_device_count();

// sock -1 creates a socket; any other is adopted as it is.
int tcp_device_create(tcp_device** device, int32_t sock, ptl_device* owner);
// 0 when closed at once; 11267 when operations were cancelled and the close
// is reported later (once) through the owner's close-done function.
int tcp_device_close(tcp_device* device);
// ip in network order, port in host order.
int tcp_device_connect(tcp_device* device, uint32_t ip, uint16_t port);
// The buffer belongs to the device from here on and is freed when sent.
int tcp_device_send(tcp_device* device, char* buffer, uint32_t len);
int tcp_device_recv_cmd(tcp_device* device, char* buffer, uint32_t len);
int tcp_device_recv_data(tcp_device* device, char* buffer, uint32_t len);
int tcp_device_recv_discard_data(tcp_device* device, char* buffer, uint32_t len);

int tcp_device_handle_cancel_msg(tcp_device* device, uint32_t pending);
