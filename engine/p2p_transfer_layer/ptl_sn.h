#pragma once
// The SN lookup (which SN serves a peer, with retries and a cache) and the
// intranet manager (this peer's registration with one SN while on Wi-Fi).
// SN answers are taken only from the server they answer. Engine thread only.
#include <cstdint>

#include "engine/build/ev_codes.h"
#include "engine/p2p_transfer_layer/ptl_cmd.h"

constexpr const char* PTL_NET_SERVER_ADDR_SETTING = "p2p_setting.net_server_addr";
constexpr const char* PTL_NET_SERVER_PORT_SETTING = "p2p_setting.net_server_port";
constexpr const char* PTL_PEERSN_REQ_TIMEOUT_SETTING = "p2p_setting.peersn_req_timeout";
constexpr const char* PTL_CACHE_PEERSN_TIMEOUT_SETTING = "p2p_setting.cache_peersn_timeout";
constexpr uint16_t PTL_DEFAULT_NET_SERVER_PORT = 8000;
constexpr uint32_t PTL_DEFAULT_PEERSN_REQ_TIMEOUT = 10000;
constexpr uint32_t PTL_DEFAULT_CACHE_PEERSN_TIMEOUT = 120000;
constexpr uint32_t PTL_PEERSN_MAX_REQUESTS = 5;
constexpr uint32_t PTL_PEERSN_CACHE_CLEAN_AT = 200;
constexpr uint32_t PTL_PING_SN_INTERVAL = 45000;
constexpr uint32_t PTL_PING_SN_MAX_UNANSWERED = 4;

// result 0 found, 18008 unknown to the server, -1 no answer, -2 shut-down.
typedef int (*ptl_get_peersn_callback)(int32_t result, uint32_t sn_ip, uint16_t sn_port, void* user_data);

struct get_peersn_data {
  char _peerid[PTL_PEERID_LEN + 1];
  ptl_get_peersn_callback _callback;
  void* _user_data;
  uint32_t _state;  // 0 asked the server, 1 answering from the cache
  uint32_t _last_request;
  uint32_t _requests;
  uint32_t _msg_id;
};

struct peersn_cache_data {
  char _peerid[PTL_PEERID_LEN + 1];
  uint32_t _sn_ip;
  uint16_t _sn_port;
  uint32_t _time;
  int _found;  // a not-found answer is kept as such
};

struct mysn_info {
  int _known;
  char _sn_peerid[PTL_PEERID_LEN];
  uint32_t _sn_ip;
  uint16_t _sn_port;
  uint32_t _ping_timer;
  uint32_t _unanswered;
};

int ptl_init_cmd_sender();
int ptl_init_get_peersn();
int ptl_uninit_get_peersn();
// peerid: 16 characters.
int ptl_get_peersn(const char* peerid, ptl_get_peersn_callback callback, void* user_data);
int ptl_send_get_peersn_cmd(const char* peerid);
int ptl_send_get_mysn_cmd(const char* lost_sn_peerid);
int ptl_send_ping_sn_cmd(uint32_t ip, uint16_t port);
int ptl_start_intranet_manager();
int ptl_stop_intranet_manager();

// Datagram handlers (registered by ptl_init_get_peersn).
int ptl_recv_get_peersn_resp_cmd(char* datagram, uint32_t len, uint32_t ip, uint16_t port, int* kept);
int ptl_recv_get_mysn_resp_cmd(char* datagram, uint32_t len, uint32_t ip, uint16_t port, int* kept);
int ptl_recv_ping_sn_resp_cmd(char* datagram, uint32_t len, uint32_t ip, uint16_t port, int* kept);
int ptl_recv_sn2nn_logout_cmd(char* datagram, uint32_t len, uint32_t ip, uint16_t port, int* kept);

// For tests.
uint32_t ptl_peersn_cache_size();
uint32_t ptl_peersn_pending_size();
mysn_info ptl_get_mysn_info();
// The timer callbacks, also run by the repeating ticks.
int ptl_handle_get_peersn_timeout();
int ptl_handle_peersn_cache_timeout();
int ptl_ping_sn_timeout();
