#pragma once
// The peer data pipe: downloads the units the dispatcher assigns from one
// peer over one transfer-layer connection. The socket device (its own file)
// frames the commands; the command logic lives here. Only the records and
// the calls the socket device needs exist so far; the command handlers
// answer -1 until the pipe is built.
#include <cstdint>

#include "engine/connect_manager/data_pipe.h"
#include "engine/connect_manager/resource.h"

struct ptl_device;
struct socket_device;
struct kx_range;

constexpr uint32_t P2P_MAX_OUTSTANDING_REQUESTS = 12;
constexpr uint32_t P2P_KEEPALIVE_MS = 120000;

struct p2p_resource {
  resource _base;
  uint8_t _gcid[20];
  uint64_t _file_size;
  uint32_t _ip;        // network order
  uint32_t _tcp_port;  // host order
  uint32_t _udp_port;  // host order
  char _peerid[17];
  uint8_t _capability;
  uint8_t _level;
  uint8_t _from;
};

struct p2p_data_pipe {
  data_pipe _data_pipe;
  socket_device* _socket_device;
  ptl_device* _device;
  uint32_t _pipe_id;
  uint32_t _remote_public_flag;
  uint32_t _remote_version;
  uint32_t _cancel_pending;
  uint32_t _ever_unchoke;
  uint32_t _request_count;
  uint32_t _is_handshake_sent;
  int32_t _error_code;  // the code the pipe failed with
};

// Peer resources.
constexpr uint8_t P2P_FROM_PASSIVE = 4;
int p2p_resource_create(resource** res, const char* peerid, const uint8_t* gcid, uint64_t file_size, uint8_t capability,
                        uint32_t ip, uint32_t tcp_port, uint32_t udp_port, uint8_t level, uint8_t from);
int p2p_resource_destroy(resource** res);
// -1 unless both are peer resources; 1 for the same GCID, size and peer id (any case).
int is_peer_res_equal(const resource* a, const resource* b);
int p2p_resource_copy_lack_info(resource* target, const resource* source);
uint8_t p2p_get_res_level(const resource* res);
uint8_t p2p_get_capability(const resource* res);
uint8_t p2p_get_from(const resource* res);
int p2p_is_cdn_resource(const resource* res);
int get_peer_hash_value(const char* peerid, uint32_t peerid_len, uint32_t ip, uint16_t port, uint32_t* value);

// A new range from the dispatcher; with the force flag the current one is cancelled.
int p2p_pipe_change_ranges(data_pipe* pipe, const kx_range* range, int force);

// What the socket device calls on its pipe.
int p2p_pipe_change_state(p2p_data_pipe* pipe, uint32_t state);
int p2p_pipe_handle_error(p2p_data_pipe* pipe, int32_t error);
int handle_recv_cmd(p2p_data_pipe* pipe, const char* buffer, uint32_t len);
int handle_request_resp_cmd(p2p_data_pipe* pipe, const char* buffer, uint32_t len);
int p2p_send_hanshake_cmd(p2p_data_pipe* pipe);
// The socket device holds the whole unit under way.
int p2p_pipe_handle_unit_complete(p2p_data_pipe* pipe);
int p2p_pipe_notify_close(p2p_data_pipe* pipe);
