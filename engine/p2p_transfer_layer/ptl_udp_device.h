#pragma once
// The transfer layer's one UDP socket: the loop that receives every
// datagram into a pool of 1600-byte buffers and hands it to the handler of
// its type, and the sends to addresses and host names. Engine thread only.
#include <cstdint>

constexpr uint32_t PTL_UDP_BUFFER_SIZE = 1600;
constexpr uint32_t PTL_UDP_BUFFER_POOL = 192;
constexpr uint16_t PTL_DEFAULT_UDP_PORT = 3027;
constexpr int PTL_DEFAULT_MIN_UDP_BUFFERS = 10;
constexpr const char* PTL_UDP_PORT_SETTING = "ptl_setting.udp_port";
constexpr const char* PTL_MAX_UDP_BUFFER_SETTING = "ptl_setting.max_udp_buffer_num";
constexpr const char* PTL_MIN_UDP_BUFFER_SETTING = "ptl_setting.min_udp_buffer_num";
// The socket's own receive and send buffers, in bytes. Every connection of
// the UDP transport may have a whole window (320 KiB of payload, about twice
// that in kernel memory) in flight at once; the system's default buffer
// drops datagrams from the second connection on, and each drop costs a
// retransmission and a cut window. The system caps it at net.core.rmem_max
// (wmem_max for sending).
constexpr const char* PTL_UDP_SOCKET_BUFFER_SETTING = "ptl_setting.udp_socket_buffer";
constexpr int PTL_DEFAULT_UDP_SOCKET_BUFFER = 4 << 20;

// A control datagram held while a batch of received datagrams is handled.
struct ptl_held_datagram {
  char* buffer;  // kx_malloc'd
  uint32_t len;
  uint32_t ip;  // network order
  uint16_t port;
};
constexpr uint32_t PTL_UDP_HELD_SENDS = 64;

// A handler of one datagram type. ip in network order, port in host order.
// Setting *kept to 1 takes the buffer over; the handler then returns it
// with ptl_free_udp_buffer.
typedef int (*ptl_recv_cmd_handler)(char* datagram, uint32_t len, uint32_t ip, uint16_t port, int* kept);

// The later modules (punch hole, brokers, SN lookup, UDP transport) put
// their handlers here; a type without one is dropped.
int ptl_register_recv_cmd_handler(uint8_t type, ptl_recv_cmd_handler handler);

int ptl_create_udp_device();
int ptl_close_udp_device();
int ptl_force_close_udp_device_socket();
int32_t ptl_get_global_udp_socket();

// The buffer (kx_malloc) is freed when the send completes or cannot start.
// ip in network order, port in host order. While the handlers of received
// datagrams run, it waits to leave with the others they send, in order,
// ahead of any later send.
int ptl_udp_sendto(char* buffer, uint32_t len, uint32_t ip, uint16_t port);
int ptl_udp_sendto_by_domain(char* buffer, uint32_t len, const char* host, uint16_t port);
// For sends on the socket whose buffers the sender keeps (the UDP transport's
// packets): each completion reports here, so that the last one of a close
// closes the socket.
int ptl_udp_send_completed(int32_t result, uint32_t pending);
// Sends a datagram at once from the engine thread when nothing posted
// before it is still on its way and the speed limit allows: 0 when it went
// (or the system refused it, which counts as a loss), 1 when the caller is
// to post it, -1 without a socket. The buffer stays the caller's.
int ptl_udp_send_now(const char* buffer, uint32_t len, uint32_t ip, uint16_t port);
// The same for datagrams to one address, in order, in as few calls as may
// be: the number that went (or were refused); the caller posts the rest.
uint32_t ptl_udp_send_batch_now(const char* const* buffers, const uint32_t* lens, uint32_t n, uint32_t ip,
                                uint16_t port);
// A send the caller posts itself (+1; it then reports to
// ptl_udp_send_completed), or one whose post failed (-1).
void ptl_udp_note_posted_send(int delta);

// Posts one receive; without a free buffer the receive is owed until one is freed.
int ptl_udp_recvfrom();

int ptl_malloc_udp_buffer(char** buffer);
int ptl_free_udp_buffer(char* buffer);
// Sets the owed-receive flag.
int ptl_set_recv_udp_package(int owed);

// 17708 below version 50, 17808 for an unknown type, else the handler's result.
int ptl_handle_recv_cmd(char* datagram, uint32_t len, uint32_t ip, uint16_t port, int* kept = nullptr);

// For tests and diagnostics.
struct ptl_udp_state {
  int32_t _socket;
  uint32_t _available;
  uint32_t _low_mark;
  int _owed;
  int _low;
  // What the system granted of the wanted socket buffers (bytes it counts
  // against them), and whether its limit cut them short.
  int _receive_buffer;
  int _send_buffer;
  int _buffer_capped;
};
ptl_udp_state ptl_get_udp_state();
