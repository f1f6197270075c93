#pragma once
// NAT punch hole and the TCP and UDP brokers, as the rest of the transfer
// layer calls them. Not running yet: starts answer -1, lookups find nothing,
// withdrawals and the module starts succeed without effect.
#include <cstdint>

#include "engine/p2p_transfer_layer/ptl_cmd.h"

struct ptl_device;
struct udt_device;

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
