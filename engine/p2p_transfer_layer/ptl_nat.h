#pragma once
// NAT punch hole and the TCP and UDP brokers: ways to reach a peer behind NAT
// through its SN. Each procedure has an active side (this peer wants the
// connection) and a passive side (answering what the SN relays). SN datagrams
// are taken only from the SN they belong to. Engine thread only.
#include <cstdint>

#include "engine/p2p_transfer_layer/ptl_cmd.h"
#include "engine/p2p_transfer_layer/udt/udt_device.h"

struct ptl_device;

constexpr uint32_t PTL_ICALLSOMEONE_TIMEOUT = 10000;
constexpr uint32_t PTL_ICALLSOMEONE_TRIES = 3;
constexpr uint32_t PTL_PUNCH_SYN_TIMEOUT = 4000;
constexpr uint32_t PTL_PUNCH_SYN_ROUNDS = 10;
constexpr uint32_t PTL_PASSIVE_PUNCH_TIMEOUT = 5000;
constexpr uint32_t PTL_PASSIVE_PUNCH_ROUNDS = 10;
constexpr uint32_t PTL_BROKER_TIMEOUT = 6000;
constexpr uint32_t PTL_BROKER_TRIES = 3;
constexpr uint32_t PTL_PASSIVE_UDP_BROKER_MAX_AGE = 600;  // seconds

struct active_punch_hole_data {
  udt_conn_key _key;
  char _peerid[PTL_PEERID_LEN];
  uint32_t _retry;
  uint32_t _timer_id;
  uint32_t _target_ip;  // the SN's, then the peer's
  uint16_t _target_port[3];
  uint32_t _sn_ip;
  uint16_t _sn_port;
  int _icallsomeone_sent;
  uint64_t _id;
};

struct passive_punch_hole_data {
  udt_conn_key _key;
  uint32_t _ip;
  uint16_t _port[3];
  uint32_t _retry;
  uint32_t _timer_id;
};

// A broker request of this peer: its owner handle is cleared when the owner withdraws.
struct active_tcp_broker_data {
  ptl_device* _handle;
  uint32_t _seq;
  uint32_t _timer_id;
  uint32_t _retry;
  uint32_t _sn_ip;
  uint16_t _sn_port;
  char _peerid[PTL_PEERID_LEN];
};
struct active_udp_broker_data {
  ptl_device* _handle;
  uint32_t _seq;
  uint32_t _timer_id;
  uint32_t _retry;
  uint32_t _sn_ip;
  uint16_t _sn_port;
  char _peerid[PTL_PEERID_LEN];
};

struct passive_tcp_broker_data {
  int32_t _sock;  // -1 when none
  uint32_t _seq;
  uint32_t _ip;
  uint16_t _port;
  char _answer[13];
  uint64_t _id;
};

struct passive_udp_broker_data {
  uint32_t _seq;
  uint32_t _ip;
  uint16_t _port;
  char _peerid[PTL_PEERID_LEN];
  uint32_t _time;  // seconds
};

int ptl_init_active_punch_hole();
int ptl_uninit_active_punch_hole();
int ptl_init_passive_punch_hole();
int ptl_uninit_passive_punch_hole();
int ptl_init_active_tcp_broker();
int ptl_uninit_active_tcp_broker();
int ptl_init_active_udp_broker();
int ptl_uninit_active_udp_broker();
int ptl_init_passive_tcp_broker();
int ptl_uninit_passive_tcp_broker();
int ptl_init_passive_udp_broker();
int ptl_uninit_passive_udp_broker();

int ptl_active_punch_hole(udt_device* device, const char* peerid);
int ptl_active_tcp_broker(ptl_device* handle, const char* peerid);
int ptl_active_udp_broker(ptl_device* handle, const char* peerid);
int ptl_cancel_active_tcp_broker_req(ptl_device* handle);
int ptl_cancel_active_udp_broker_req(ptl_device* handle);
active_tcp_broker_data* ptl_find_active_tcp_broker_data(uint32_t seq);
active_udp_broker_data* ptl_find_active_udp_broker_data(uint32_t seq);
int ptl_delete_passive_udp_broker_data(uint32_t peer_hash, uint32_t seq);
// Erases the request (its handle has the connection now).
int ptl_erase_active_tcp_broker_data(active_tcp_broker_data* data);
int ptl_erase_active_udp_broker_data(active_udp_broker_data* data);

// Datagram handlers (registered by the module starts). ip network order, port host order.
int ptl_recv_icallsomeone_resp_cmd(char* datagram, uint32_t len, uint32_t ip, uint16_t port, int* kept);
int ptl_recv_punch_hole_cmd(char* datagram, uint32_t len, uint32_t ip, uint16_t port, int* kept);
int ptl_recv_someonecallyou_cmd(char* datagram, uint32_t len, uint32_t ip, uint16_t port, int* kept);
int ptl_recv_broker2_cmd(char* datagram, uint32_t len, uint32_t ip, uint16_t port, int* kept);
int ptl_recv_udp_broker_cmd(char* datagram, uint32_t len, uint32_t ip, uint16_t port, int* kept);
// The UDP device's SYN dispatch while this peer's address is private.
int ptl_remove_active_punch_hole_data(const udt_syn_cmd* syn, uint32_t ip, uint16_t port);
int ptl_remove_passive_punch_hole_data(const udt_syn_cmd* syn);
int ptl_passive_tcp_broker(const ptl_broker2_cmd* cmd);
int ptl_passive_udp_broker(const ptl_udp_broker_cmd* cmd);

int ptl_send_icallsomeone_cmd(const char* peerid, uint16_t virtual_port, uint32_t ip, uint16_t port);
int ptl_send_punch_hole_cmd(uint16_t dst_port, uint32_t ip, uint16_t port);
int ptl_send_broker2_req_cmd(uint32_t seq, const char* peerid, uint32_t ip, uint16_t port);
int ptl_send_udp_broker_req_cmd(uint32_t seq, const char* peerid, uint32_t ip, uint16_t port);
int udt_send_syn_cmd(const udt_device* device, uint32_t ip, uint16_t port);

// For tests: record counts per module, in the order active punch hole,
// passive punch hole, active TCP broker, active UDP broker, passive TCP
// broker, passive UDP broker.
struct ptl_nat_counts {
  uint32_t _active_punch;
  uint32_t _passive_punch;
  uint32_t _active_tcp_broker;
  uint32_t _active_udp_broker;
  uint32_t _passive_tcp_broker;
  uint32_t _passive_udp_broker;
};
ptl_nat_counts ptl_get_nat_counts();
// The sequence number of the newest active broker request, or 0.
uint32_t ptl_last_broker_seq(int udp);
