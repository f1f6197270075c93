#pragma once
// Devices and operations of the asynchronous frame: the operation kinds with
// their parameter records, the copy and release of a record, the handler
// that performs each kind on a reactor thread, and the traffic counters.
#include <cstdint>

#include "runtime/asyn_frame/msg.h"
#include "runtime/interface/socket.h"

// Device types.
constexpr uint16_t KX_DEVICE_NONE = 0;
constexpr uint16_t KX_DEVICE_FILE = 0x200;
constexpr uint16_t KX_DEVICE_TCP = 0x400;
constexpr uint16_t KX_DEVICE_UDP = 0x800;

// Operation types: device bits | kind.
constexpr uint16_t KX_OP_NONE = 0;
constexpr uint16_t KX_OP_DNS = 1;
constexpr uint16_t KX_OP_PROXY_CONNECT = 0x401;
constexpr uint16_t KX_OP_ACCEPT = 0x402;
constexpr uint16_t KX_OP_RECV = 0x403;
constexpr uint16_t KX_OP_SEND = 0x404;
constexpr uint16_t KX_OP_RECVFROM = 0x805;
constexpr uint16_t KX_OP_SENDTO = 0x806;
constexpr uint16_t KX_OP_CONNECT = 0xC07;
constexpr uint16_t KX_OP_FS_OPEN = 0x208;
constexpr uint16_t KX_OP_FS_READ = 0x209;
constexpr uint16_t KX_OP_FS_WRITE = 0x20A;
constexpr uint16_t KX_OP_FS_CLOSE = 0x20B;
constexpr uint16_t KX_OP_KIND_MAX = 11;

inline uint16_t op_kind(uint16_t operation_type) { return operation_type & 0xFF; }

// Kind 1: a name lookup (device type 0), or a proxy connect on a TCP device
// (which reads no field). The name length counts the terminating zero.
struct kx_op_dns_para {
  char* _host_name;
  uint32_t _host_name_len;
  uint32_t* _ip_list;  // IPv4 addresses in network order
  uint32_t _ip_count;  // in: room; out: addresses written
};

// Kind 2 (out only: the caller's record is not read).
struct kx_op_accept_para {
  int32_t _socket;
  kx_sockaddr _peer;
};

// Kinds 3 and 4.
struct kx_op_csrw_para {
  char* _buffer;
  uint32_t _len;
  uint32_t _done;
  uint32_t _oneshot;  // non-zero: complete as soon as any data has moved
};

// Kinds 5 and 6: the peer is the source of a receive-from, the destination
// of a send-to.
struct kx_op_ncsrw_para {
  char* _buffer;
  uint32_t _len;
  uint32_t _done;
  kx_sockaddr _peer;
};

// Kind 7 takes a kx_sockaddr.

// Kind 8. Flags bit 0 creates the file; a non-zero wanted size grows the
// file to it (a pre-sizing open).
struct kx_op_fso_para {
  char* _path;
  uint32_t _path_len;
  uint32_t _flags;
  uint64_t _wanted_size;
  uint64_t _file_size;  // out
};

// Kinds 9 and 10. A write flushes the file after every step unless its
// flags say otherwise: KX_FSRW_UNFLUSHED leaves the flush to a later
// KX_FSRW_FLUSH write, which moves no bytes and only flushes.
// KX_FSRW_WRITEBACK beside KX_FSRW_UNFLUSHED starts the bytes written on
// their way to storage at once, so that the later flush finds little left.
constexpr uint32_t KX_FSRW_UNFLUSHED = 1;
constexpr uint32_t KX_FSRW_FLUSH = 2;
constexpr uint32_t KX_FSRW_WRITEBACK = 4;
struct kx_op_fsrw_para {
  char* _buffer;
  uint32_t _len;
  uint64_t _offset;
  uint32_t _done;
  uint32_t _flags = 0;  // writes only
};

// Puts a copy of the caller's parameter record (and of the name or path it
// names, never of a data buffer) into `dst`. Operation type 0: nothing;
// 2049 for a kind above 11; 1624 for a missing record a kind needs.
int alloc_and_copy_para(kx_msg_info* dst, const kx_msg_info* src);
// Releases what alloc_and_copy_para made.
int dealloc_parameter(kx_msg_info* info);
// 1 for an open with a non-zero wanted size.
int is_a_pending_op(const kx_msg* msg);

// Runs the handler of the message's kind. On entry *done is 1 for a first
// run and 0 for a continuation; on return 1 means complete (the result is
// the return value), 0 that the operation waits for readiness or another
// turn. 0 for kind 0, 2049 for a kind above 11.
int handle_msg(kx_msg* msg, int* done);

int op_proxy_conn_handler(kx_msg_info* info, int* done);
int op_accept_handler(kx_msg_info* info, int* done);
int op_recv_handler(kx_msg_info* info, int* done);
int op_send_handler(kx_msg_info* info, int* done);
int op_recvfrom_handler(kx_msg_info* info, int* done);
int op_sendto_handler(kx_msg_info* info, int* done);
int op_conn_handler(kx_msg_info* info, int* done);
int op_open_handler(kx_msg_info* info, int* done);
int op_read_handler(kx_msg_info* info, int* done);
int op_write_handler(kx_msg_info* info, int* done);
int op_close_handler(kx_msg_info* info, int* done);

// Bytes moved by the handlers since the process started (wrapping).
uint32_t socket_tcp_device_recved_bytes();
// Bytes a caller received on the frame thread itself, outside an operation.
void socket_tcp_device_count_recved(uint32_t bytes);
uint32_t socket_tcp_device_send_bytes();
uint32_t socket_udp_device_recved_bytes();
uint32_t socket_udp_device_send_bytes();
// Datagrams a caller moved on the frame thread itself, outside an operation.
void socket_udp_device_count_recved(uint32_t bytes);
void socket_udp_device_count_sent(uint32_t bytes);
