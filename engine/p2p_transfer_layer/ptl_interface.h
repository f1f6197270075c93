#pragma once
// What the P2P pipe calls on a peer connection, whatever carries it: the way
// to reach a peer, connecting by that way, sends, reads and the close; and the
// start and stop of the whole transfer layer. Engine thread only.
#include <cstdint>

struct ptl_device;

// Capability bits of a peer.
constexpr uint8_t PTL_CAP_BEHIND_NAT = 0x01;
constexpr uint8_t PTL_CAP_SAME_NAT = 0x04;
constexpr uint8_t PTL_CAP_CDN = 0x10;
constexpr uint8_t PTL_CAP_UDT = 0x40;

enum ptl_connect_type : uint32_t {
  PTL_CONNECT_NONE = 0,
  PTL_CONNECT_TCP_SAME_NAT = 1,
  PTL_CONNECT_TCP_ACCEPTED = 2,
  PTL_CONNECT_TCP = 3,
  PTL_CONNECT_UDT_ACCEPTED_PUBLIC = 4,
  PTL_CONNECT_UDT = 5,
  PTL_CONNECT_UDT_ACCEPTED_NAT = 6,
  PTL_CONNECT_UDT_PUNCH_HOLE = 7,
  PTL_CONNECT_UDT_TO_BROKER_CALLER = 8,
  PTL_CONNECT_UDP_BROKER = 9,
  PTL_CONNECT_TCP_TO_BROKER_CALLER = 10,
  PTL_CONNECT_TCP_BROKER = 11,
};

constexpr uint16_t PTL_DEFAULT_TCP_PORT = 1080;
constexpr const char* PTL_TCP_PORT_SETTING = "ptl_setting.tcp_port";

// 1 when this peer's local address is private.
int ptl_local_is_in_nat();
uint32_t ptl_get_connect_type(uint8_t capability);
// gcid and file_size are not used. ip network order, ports host order.
int ptl_connect(ptl_device* handle, uint8_t capability, const uint8_t* gcid, uint64_t file_size, const char* peerid,
                uint32_t ip, uint16_t tcp_port, uint16_t udp_port);
// The layer owns the buffer from here on, also when the call fails.
int ptl_send(ptl_device* handle, char* buffer, uint32_t len);
int ptl_recv_cmd(ptl_device* handle, char* buffer, uint32_t n, uint32_t room);
int ptl_recv_data(ptl_device* handle, char* buffer, uint32_t n, uint32_t room);
int ptl_recv_discard_data(ptl_device* handle, char* buffer, uint32_t n);
// 0, or 11267 when a TCP close completes later through the close-done function.
int ptl_close_device(ptl_device* handle);

int init_ptl_modular();
int uninit_ptl_modular();
int force_close_ptl_modular_res();
