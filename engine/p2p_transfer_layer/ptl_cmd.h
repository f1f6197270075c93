#pragma once
// Datagrams of the peer transfer layer (to and from SN servers and peers)
// and the two control commands on a brokered TCP connection. Each starts
// with u32 version and u8 type; a peer id is u32 16 + 16 characters; an
// IPv4 address is 4 bytes in network order; ports are u16 little-endian.
#include <cstdint>

#include "engine/build/ev_codes.h"

constexpr uint32_t PTL_PROTOCOL_VERSION = 59;
constexpr uint32_t PTL_MIN_VERSION = 50;
constexpr uint32_t PTL_PEERID_LEN = 16;

enum ptl_cmd_type : uint8_t {
  GET_PEERSN = 0,
  GET_MYSN = 1,
  PING_SN = 2,
  ICALLSOMEONE = 3,
  SOMEONECALLYOU = 4,
  PUNCH_HOLE = 5,
  SYN = 6,
  RESET = 7,
  NAT_KEEPALIVE = 8,
  SN2NN_LOGOUT = 11,
  ADVANCED_ACK = 17,
  ADVANCED_DATA = 18,
  BROKER2_REQ = 130,
  BROKER2 = 131,
  TRANSFER_LAYER_CONTROL = 132,
  TRANSFER_LAYER_CONTROL_RESP = 133,
  UDP_BROKER_REQ = 134,
  UDP_BROKER = 135,
  ICALLSOMEONE_RESP = 252,
  PING_SN_RESP = 253,
  GET_MYSN_RESP = 254,
  GET_PEERSN_RESP = 255,
};

constexpr uint32_t UDT_DATA_HEADER_LEN = 33;

struct ptl_cmd_head {
  uint32_t _version;
  uint8_t _type;
};

struct ptl_get_peersn_resp_cmd {
  ptl_cmd_head _head;
  uint8_t _result;  // 1 found
  uint32_t _unknown;
  char _sn_peerid[PTL_PEERID_LEN];
  uint32_t _sn_ip;  // network order
  uint16_t _sn_port;
  char _peerid[PTL_PEERID_LEN];  // from version 51: the peer asked about
  uint32_t _unknown2;            // from version 52
};

struct ptl_get_mysn_resp_cmd {
  ptl_cmd_head _head;
  uint8_t _result;  // 1 success
  uint16_t _unknown;
  uint32_t _sn_count;
  char _sn_peerid[PTL_PEERID_LEN];
  uint32_t _sn_ip;
  uint16_t _sn_port;
};

struct ptl_ping_sn_resp_cmd {
  ptl_cmd_head _head;
  char _sn_peerid[PTL_PEERID_LEN];
};

struct ptl_icallsomeone_resp_cmd {
  ptl_cmd_head _head;
  char _sn_peerid[PTL_PEERID_LEN];
  char _peerid[PTL_PEERID_LEN];
  uint8_t _reachable;
  uint32_t _ip;
  uint16_t _port;
  uint16_t _virtual_port;
  uint32_t _unknown;
  uint16_t _port2;
  uint16_t _port3;  // from version 59
};

struct ptl_someonecallyou_cmd {
  ptl_cmd_head _head;
  char _peerid[PTL_PEERID_LEN];
  uint32_t _ip;
  uint16_t _port;
  uint16_t _virtual_port;
  uint32_t _unknown;
  uint16_t _port2;
  uint16_t _port3;
  uint16_t _unknown2;  // only when bytes remain
  uint8_t _unknown3;
};

struct ptl_punch_hole_cmd {
  ptl_cmd_head _head;
  char _peerid[PTL_PEERID_LEN];
  uint16_t _src_port;
  uint16_t _dst_port;
};

struct ptl_sn2nn_logout_cmd {
  ptl_cmd_head _head;
  char _sn_peerid[PTL_PEERID_LEN];
};

struct ptl_broker2_cmd {
  ptl_cmd_head _head;
  uint32_t _seq;
  uint32_t _ip;
  uint16_t _tcp_port;
};

struct ptl_udp_broker_cmd {
  ptl_cmd_head _head;
  uint32_t _seq;
  uint32_t _ip;
  uint16_t _udp_port;
  char _peerid[PTL_PEERID_LEN];
};

struct ptl_transfer_layer_control_cmd {
  ptl_cmd_head _head;
  uint32_t _length;
  uint32_t _seq;
  uint64_t _check;
};

struct ptl_transfer_layer_control_resp_cmd {
  ptl_cmd_head _head;
  uint32_t _length;
  uint32_t _result;  // 1 accepted
};

struct udt_syn_cmd {
  ptl_cmd_head _head;
  uint32_t _answer;  // 0 request, 1 answer
  uint16_t _src_port;
  uint16_t _dst_port;
  uint32_t _peer_hash;
  uint32_t _isn;
  uint32_t _ack;
  uint32_t _window;
  uint16_t _unknown;  // only when bytes remain
};

// RESET and NAT_KEEPALIVE.
struct udt_port_cmd {
  ptl_cmd_head _head;
  uint16_t _src_port;
  uint16_t _dst_port;
  uint32_t _peer_hash;
};

struct udt_advanced_ack_cmd {
  ptl_cmd_head _head;
  uint16_t _src_port;
  uint16_t _dst_port;
  uint32_t _peer_hash;
  uint32_t _window;
  uint32_t _next_send_seq;
  uint32_t _ack;
  uint32_t _highest_seen;
  uint32_t _next_packet;
  uint32_t _bit_count;
  const uint8_t* _bitmap;  // inside the datagram; null when empty
  uint32_t _bitmap_len;
};

struct udt_advanced_data_cmd {
  ptl_cmd_head _head;
  uint16_t _src_port;
  uint16_t _dst_port;
  uint32_t _peer_hash;
  uint32_t _seq;
  uint32_t _ack;
  uint32_t _window;
  uint32_t _data_len;
  uint32_t _packet;
  const char* _data;  // inside the datagram
};

// Builders: a kx_malloc buffer of exactly the datagram's size. Peer ids are
// 16 characters.
int ptl_build_get_peersn_cmd(const char* peerid, char** buffer, uint32_t* len);
// lost_sn_peerid is written when flag is 1.
int ptl_build_get_mysn_cmd(const char* own_peerid, uint32_t flag, const char* lost_sn_peerid, char** buffer,
                           uint32_t* len);
int ptl_build_ping_sn_cmd(const char* own_peerid, char** buffer, uint32_t* len);
int ptl_build_punch_hole_cmd(const char* own_peerid, uint16_t src_port, uint16_t dst_port, char** buffer,
                             uint32_t* len);
int ptl_build_icallsomeone_cmd(const char* own_peerid, const char* peerid, uint16_t virtual_port, char** buffer,
                               uint32_t* len);
int ptl_build_broker2_req_cmd(uint32_t seq, uint32_t ip, uint16_t tcp_port, const char* peerid, char** buffer,
                              uint32_t* len);
int ptl_build_udp_broker_req_cmd(uint32_t seq, uint32_t ip, uint16_t udp_port, const char* peerid,
                                 const char* own_peerid, char** buffer, uint32_t* len);
// The check value of TRANSFER_LAYER_CONTROL: a plain integrity value over the
// command's fields before it (FNV-1a, 64 bits, no key).
uint64_t ptl_transfer_layer_control_check(uint32_t seq);
int ptl_build_transfer_layer_control_cmd(uint32_t seq, uint64_t check, char** buffer, uint32_t* len);
int ptl_build_transfer_layer_control_resp_cmd(uint32_t result, char** buffer, uint32_t* len);
int udt_build_syn_cmd(const udt_syn_cmd* syn, char** buffer, uint32_t* len);

// The datagrams the UDP transport writes in place.
int udt_write_port_cmd(uint8_t type, const udt_port_cmd* cmd, char* buffer, uint32_t len);
int udt_write_advanced_ack_cmd(const udt_advanced_ack_cmd* cmd, char* buffer, uint32_t len);
// Writes the 33-byte header; the payload follows it in the buffer.
int udt_write_advanced_data_header(const udt_advanced_data_cmd* cmd, char* buffer, uint32_t len);

// Parsers: -1 for a malformed datagram.
int ptl_extract_get_peersn_resp_cmd(const char* buffer, uint32_t len, ptl_get_peersn_resp_cmd* cmd);
int ptl_extract_get_mysn_resp_cmd(const char* buffer, uint32_t len, ptl_get_mysn_resp_cmd* cmd);
int ptl_extract_ping_sn_resp_cmd(const char* buffer, uint32_t len, ptl_ping_sn_resp_cmd* cmd);
int ptl_extract_icallsomeone_resp_cmd(const char* buffer, uint32_t len, ptl_icallsomeone_resp_cmd* cmd);
int ptl_extract_someonecallyou_cmd(const char* buffer, uint32_t len, ptl_someonecallyou_cmd* cmd);
int ptl_extract_punch_hole_cmd(const char* buffer, uint32_t len, ptl_punch_hole_cmd* cmd);
int ptl_extract_sn2nn_logout_cmd(const char* buffer, uint32_t len, ptl_sn2nn_logout_cmd* cmd);
int ptl_extract_broker2_cmd(const char* buffer, uint32_t len, ptl_broker2_cmd* cmd);
int ptl_extract_udp_broker_cmd(const char* buffer, uint32_t len, ptl_udp_broker_cmd* cmd);
int ptl_extract_transfer_layer_control_cmd(const char* buffer, uint32_t len, ptl_transfer_layer_control_cmd* cmd);
int ptl_extract_transfer_layer_control_resp_cmd(const char* buffer, uint32_t len,
                                                ptl_transfer_layer_control_resp_cmd* cmd);
int udt_extract_syn_cmd(const char* buffer, uint32_t len, udt_syn_cmd* cmd);
int udt_extract_reset_cmd(const char* buffer, uint32_t len, udt_port_cmd* cmd);
int udt_extract_keepalive_cmd(const char* buffer, uint32_t len, udt_port_cmd* cmd);
int udt_extract_advanced_ack_cmd(const char* buffer, uint32_t len, udt_advanced_ack_cmd* cmd);
int udt_extract_advanced_data_cmd(const char* buffer, uint32_t len, udt_advanced_data_cmd* cmd);
