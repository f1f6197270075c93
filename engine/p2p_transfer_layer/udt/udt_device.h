#pragma once
// The reliable UDP transport: ordered byte streams over the transfer layer's
// one UDP socket. Connections are told apart by {own virtual port, the other
// side's virtual port, the other side's peer hash}; each is a udt_device
// under a ptl_device of kind 2. Engine thread only.
//
// Sequence and packet numbers are u32 counters that wrap: they are always
// compared by their signed 32-bit difference.
#include <cstdint>

#include "engine/build/ev_codes.h"
#include "engine/p2p_transfer_layer/ptl_cmd.h"
#include "runtime/common/set.h"

struct ptl_device;

constexpr uint32_t UDT_MTU = 1440;
constexpr uint32_t UDT_MSS = UDT_MTU - UDT_DATA_HEADER_LEN;  // 1407
constexpr uint32_t UDT_OWN_WINDOW = 327680;
constexpr uint32_t UDT_SYN_INTERVAL_MS = 4000;
constexpr uint32_t UDT_SYN_TRIES = 11;
constexpr uint32_t UDT_TICK_MS = 30;
constexpr uint32_t UDT_KEEPALIVE_MS = 15000;
constexpr uint32_t UDT_SILENCE_MS = 180000;
constexpr uint32_t UDT_SEND_NOTICE_PACKETS = 7;
constexpr uint32_t UDT_DEVICE_POOL = 48;
constexpr uint32_t UDT_SEND_BUFFER_POOL = 128;
constexpr uint32_t UDT_RECV_BUFFER_POOL = 128;
constexpr uint32_t UDT_ACK_BITMAP_BITS = 800;
constexpr uint32_t UDT_SEQ_STEP = 64000;
// Devices answering a SYN request and not yet connected, in all and per
// source address; further requests are dropped.
constexpr uint32_t UDT_MAX_HALF_OPEN = UDT_DEVICE_POOL;
constexpr uint32_t UDT_MAX_HALF_OPEN_PER_ADDRESS = 4;

enum udt_state : uint32_t {
  UDT_STATE_IDLE = 0,
  UDT_STATE_REQUESTING = 1,  // own SYN request sent
  UDT_STATE_ANSWERING = 2,   // SYN answer sent
  UDT_STATE_CONNECTED = 3,
  UDT_STATE_CLOSED = 4,
};

enum udt_recv_mode : uint32_t { UDT_RECV_CMD = 0, UDT_RECV_DATA = 1, UDT_RECV_DISCARD = 2 };

// Serial-number comparisons.
inline int32_t udt_seq_diff(uint32_t a, uint32_t b) { return int32_t(a - b); }
inline bool udt_seq_before(uint32_t a, uint32_t b) { return udt_seq_diff(a, b) < 0; }
inline bool udt_seq_after(uint32_t a, uint32_t b) { return udt_seq_diff(a, b) > 0; }

struct udt_conn_key {
  uint16_t _src_port;  // this side's virtual port
  uint16_t _dst_port;  // the other side's
  uint32_t _peer_hash;  // the other side's peer id
};

// One packet: the datagram buffer (33 bytes of header, then the payload).
struct udt_send_buffer {
  char* _buffer;
  uint32_t _len;
  uint32_t _seq;
  uint32_t _data_len;
  uint32_t _retransmit_count;
  uint32_t _dup_ack_count;
  uint32_t _send_time;
  uint32_t _packet;
  // One for list membership and one per send in flight.
  uint32_t _ref_count;
  udt_send_buffer* _next;
};

// A stored payload: it stays in the UDP receive buffer until delivered.
struct udt_recv_buffer {
  uint32_t _seq;
  char* _udp_buffer;
  const char* _data;
  uint32_t _data_len;
  uint32_t _packet;
};

struct udt_rtt {
  uint32_t _srtt;
  uint32_t _rttvar;
  uint32_t _rto;
  uint32_t _backoff;
  uint32_t _rounds;
  uint32_t _sampled;
};

// In bytes.
struct udt_cca {
  uint32_t _mss;
  uint32_t _cwnd;
  uint32_t _ssthresh;
  uint32_t _ssthresh_floor;
  uint32_t _cwnd_floor;
  uint32_t _cwnd_ceiling;
};

struct udt_packet_list {
  udt_send_buffer* _head;
  udt_send_buffer* _tail;
  uint32_t _count;
};

struct udt_device {
  udt_conn_key _key;
  uint32_t _state;
  ptl_device* _owner;
  uint32_t _syn_retry;
  uint32_t _remote_ip;  // network order; 0 until known
  uint16_t _remote_port;
  uint32_t _send_limit;
  uint32_t _peer_window;
  uint32_t _own_window;
  uint32_t _isn;
  uint32_t _next_send_seq;
  uint32_t _send_base;
  uint32_t _next_expected_seq;
  uint32_t _next_deliver_seq;
  uint32_t _highest_peer_seq;
  uint32_t _next_packet;
  uint32_t _next_expected_packet;
  uint32_t _highest_recv_packet;
  udt_cca* _cca;
  udt_rtt* _rtt;
  udt_packet_list _waiting;
  udt_packet_list _sent;
  kx_set _recv_set;  // udt_recv_buffer by sequence number
  // The reader's request.
  uint32_t _recv_mode;
  char* _recv_buffer;
  uint32_t _recv_wanted;
  uint32_t _recv_done;
  uint32_t _timer_id;  // the SYN timer while connecting, then the tick
  int _delayed_ack;
  uint32_t _ack_deadline;
  uint32_t _last_recv_time;
  uint32_t _last_send_time;
  uint32_t _pending_send_len;
  uint32_t _send_notice_id;
  uint32_t _recv_notice_id;
  uint32_t _recv_notice_bytes;
  uint32_t _recv_notice_mode;
  int _made_by_syn;  // answers a SYN request (counted against the half-open caps)
  // Fast recovery: the window is cut once per loss, not again for the
  // packets sent before the cut, until the acknowledgements pass this.
  uint32_t _recovery_seq;
  int _in_recovery;
};

int init_udt_modular();
int uninit_udt_modular();

uint32_t udt_hash_peerid(const char* peerid);
uint32_t udt_local_peerid_hashcode();
uint16_t udt_generate_source_port();
uint32_t udt_get_seq_num();
uint32_t udt_get_mtu_size();

int udt_device_create(udt_device** device, uint16_t src_port, uint16_t dst_port, uint32_t peer_hash,
                      ptl_device* owner);
int udt_add_device(udt_device* device);
int udt_remove_device(udt_device* device);
// key as this side sees it: {own port, other side's port, other side's hash}.
udt_device* udt_find_device(const udt_conn_key* key);

// ip in network order, port in host order.
int udt_device_connect(udt_device* device, uint32_t ip, uint16_t port);
int udt_active_connect(udt_device* device, uint32_t ip, uint16_t port);
int udt_passive_connect(udt_device* device, const udt_syn_cmd* syn, uint32_t ip, uint16_t port);
// buffer: kx_malloc'd, its first 33 bytes room for the header; the device owns it from here.
int udt_device_send(udt_device* device, char* buffer, uint32_t len);
int udt_device_recv(udt_device* device, uint32_t mode, char* buffer, uint32_t n);
int udt_device_close(udt_device* device);
int udt_device_notify_punch_hole_success(udt_device* device, uint32_t ip, uint16_t port);

// Handlers of the UDP device's dispatch (registered by init_udt_modular).
int udt_handle_syn_cmd(char* datagram, uint32_t len, uint32_t ip, uint16_t port, int* kept);
int udt_handle_advance_data_cmd(char* datagram, uint32_t len, uint32_t ip, uint16_t port, int* kept);
int udt_handle_advance_ack_cmd(char* datagram, uint32_t len, uint32_t ip, uint16_t port, int* kept);
int udt_handle_reset_cmd(char* datagram, uint32_t len, uint32_t ip, uint16_t port, int* kept);
int udt_handle_nat_keepalive_cmd(char* datagram, uint32_t len, uint32_t ip, uint16_t port, int* kept);

// 1 while fewer receive buffers than the low-water mark remain, else 0.
int udt_set_udp_buffer_low(int32_t low);

// Round-trip record and congestion control, for the device and for tests.
void rtt_init(udt_rtt* rtt);
void rtt_update(udt_rtt* rtt, uint32_t sample);
void rtt_handle_retransmit(udt_rtt* rtt);
void rtt_reset_rounds(udt_rtt* rtt);
uint32_t rtt_get(const udt_rtt* rtt);
uint32_t rtt_get_retransmit_timeout(const udt_rtt* rtt);
void udt_init_slow_start_cca(udt_cca* cca, uint32_t mss);
void udt_cca_on_ack(udt_cca* cca);
void udt_handle_package_lost(udt_cca* cca, int timeout);
uint32_t udt_get_cur_congestion_window(const udt_cca* cca);

// A SYN request for which no device exists: the transfer layer's accept path
// by default. Returns 0 when a device took the request.
typedef int (*udt_passive_accept_func)(const udt_syn_cmd* syn, uint32_t ip, uint16_t port);
void udt_set_passive_accept_func(udt_passive_accept_func accept);

// Test seam: where datagrams go (the UDP socket by default). The function
// is called synchronously and copies what it keeps.
typedef int (*udt_sendto_func)(const char* buffer, uint32_t len, uint32_t ip, uint16_t port);
void udt_set_sendto_func(udt_sendto_func send);

// For tests and diagnostics: the number of 30 ms ticks and SYN timer runs handled.
struct udt_counters {
  uint64_t _ticks;
  uint64_t _syn_timeouts;
  uint64_t _retransmits;
  uint64_t _fast_retransmits;
  uint64_t _syn_dropped;  // requests refused by the half-open caps
};
udt_counters udt_get_counters();
