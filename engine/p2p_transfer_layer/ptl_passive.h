#pragma once
// Incoming peer connections: the listening TCP socket, the SYN requests of
// the UDP transport, and the accept records that read the first command of
// each and hand it to the P2P pipe or to a broker request. Engine thread only.
#include <cstdint>

#include "engine/p2p_transfer_layer/ptl_cmd.h"

struct ptl_device;

constexpr uint32_t PTL_LISTEN_BACKLOG = 10;
constexpr uint32_t PTL_ACCEPT_BUFFER = 256;
// A first command may grow the buffer up to a peer command's largest size.
constexpr uint32_t PTL_MAX_FIRST_CMD = 65536;
// Connections still reading their first command; a further one closes the oldest.
constexpr uint32_t PTL_MAX_ACCEPT_RECORDS = 32;
constexpr uint32_t PTL_MIN_FIRST_CMD_VERSION = 42;
constexpr uint32_t PTL_MAX_FIRST_CMD_VERSION = 255;

struct ptl_accept_data {
  ptl_device* _handle;  // null once the connection has been handed on
  char* _buffer;
  uint32_t _capacity;
  uint32_t _received;
  uint32_t _broker_seq;
  uint64_t _order;  // age, for the cap
};

// The P2P pipe's handler of a first command. It takes the connection by
// clearing the record's handle; a record that still has one is closed.
typedef int (*ptl_p2p_accept_func)(ptl_accept_data* record, const char* cmd, uint32_t len);
int ptl_regiest_p2p_accept_func(ptl_p2p_accept_func accept);

int ptl_create_passive_connect();
int ptl_close_passive_connect();
int ptl_force_close_passive_socket();
// The listening socket, -1 once closed (a cancelled accept closes it later).
int32_t ptl_get_passive_listen_socket();

int ptl_accept_passive_tcp_connect(int32_t result, uint32_t pending, int32_t accepted, void* user_data);
int ptl_accept_passive_tcp_broker_connect(int32_t sock, uint32_t seq);
int ptl_accept_passive_udp_broker_connect(uint32_t seq, uint32_t ip, uint16_t port, uint32_t peer_hash);
int ptl_accept_udt_passvie_connect(const udt_syn_cmd* syn, uint32_t ip, uint16_t port);
int ptl_erase_ptl_accept_data(ptl_accept_data* record);

int ptl_passive_connect_callback(int32_t result, ptl_device* handle, uint32_t unused);
int ptl_passive_send_callback(int32_t result, ptl_device* handle, uint32_t bytes);
int ptl_passive_recv_callback(int32_t result, ptl_device* handle, uint32_t bytes);
int ptl_passive_close_callback(ptl_device* handle);

// For tests.
uint32_t ptl_accept_record_count();
