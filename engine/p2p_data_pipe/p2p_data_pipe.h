#pragma once
// The peer data pipe: downloads the units the dispatcher assigns from one
// peer over one transfer-layer connection. The socket device (its own file)
// frames the commands; the command logic lives here. The pipe only asks for
// data: a remote INTERESTED gets an empty answer, a remote REQUEST nothing.
// Engine thread only.
#include <cstdint>

#include "engine/data_pipe/data_pipe.h"
#include "engine/data_pipe/resource.h"
#include "runtime/common/list.h"

struct ptl_device;
struct ptl_accept_data;
struct socket_device;
struct kx_range;
struct data_manager;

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
  tagLIST _request_list;  // kx_range {unit, 1} records of outstanding REQUESTs, oldest first
  uint32_t _is_handshake_sent;
  int32_t _error_code;  // the code the pipe failed with
};

// The placeholder peer id of CDN resources whose hub gave none.
constexpr const char* P2P_CDN_PLACEHOLDER_PEERID = "0000000000000000";
constexpr const char* P2P_HTTP_ENCAP_TEST_COUNT_SETTING = "p2p.http_encap_test_count";
constexpr uint32_t P2P_HTTP_ENCAP_TEST_LIMIT = 10;

// Registers the passive accept with the transfer layer.
int init_p2p_module();
int uninit_p2p_module();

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

// device: an accepted connection the pipe takes over, or null to make one.
int p2p_pipe_create(data_manager* owner, resource* res, data_pipe** pipe, ptl_device* device);
int p2p_pipe_open(data_pipe* pipe);
// The pipe is freed now or once its connection reports the close.
int p2p_pipe_close(data_pipe* pipe);
// A new range from the dispatcher; with the force flag the current one is cancelled.
int p2p_pipe_change_ranges(data_pipe* pipe, const kx_range* range, int force);
int p2p_pipe_get_speed(data_pipe* pipe);
int p2p_is_ever_unchoke(data_pipe* pipe);
// The first command of an incoming connection.
int p2p_handle_passive_accept(ptl_accept_data* record, const char* cmd, uint32_t len);
// Live pipe records, for tests.
uint32_t p2p_pipe_count();

// What the socket device calls on its pipe.
int p2p_pipe_change_state(p2p_data_pipe* pipe, uint32_t state);
int p2p_pipe_handle_error(p2p_data_pipe* pipe, int32_t error);
int handle_recv_cmd(p2p_data_pipe* pipe, const char* buffer, uint32_t len);
int handle_request_resp_cmd(p2p_data_pipe* pipe, const char* buffer, uint32_t len);
int handle_keepalive_timeout(p2p_data_pipe* pipe);
int p2p_send_hanshake_cmd(p2p_data_pipe* pipe);
int p2p_pipe_request_data(p2p_data_pipe* pipe);
// The socket device holds the whole unit under way.
int p2p_pipe_handle_unit_complete(p2p_data_pipe* pipe);
// Frees the pipe record; its socket device is gone by then.
int p2p_pipe_notify_close(p2p_data_pipe* pipe);
int p2p_handle_passive_connect(p2p_data_pipe* pipe, int send_interest);
