#pragma once
// Messages of the asynchronous frame: the caller's description of an
// operation or timer (kx_msg_info), the frame's own message record (kx_msg),
// the frame's result codes and the block pools messages and parameter
// records come from.
#include <atomic>
#include <cstdint>

// Result codes of the frame and its reactors.
constexpr int KX_FRAME_BAD_OPERATION = 2049;  // device and operation bits disagree, or kind above 11
constexpr int KX_FRAME_NO_CALLBACK = 2050;
constexpr int KX_FRAME_NOT_SOCKET = 2058;     // not a TCP or UDP device type
constexpr int KX_REACTOR_BAD_STATE = 2148;    // registration or unregistration in the wrong state
constexpr int KX_SOCKET_NO_RECORD = 2149;
constexpr int KX_SOCKET_NOT_WAITING = 2150;   // a socket ready with no operation waiting
constexpr int KX_SOCKET_BAD_REGISTRATION = 2151;
constexpr int KX_SOCKET_BAD_TYPE = 2152;
constexpr int KX_PEER_CLOSED = 2249;
constexpr int KX_END_OF_FILE = 2298;
constexpr int KX_DNS_FAILED = 2750;

// Callback codes besides 0 and an operation's own error.
constexpr int KX_MSG_TIMEOUT = -1;
constexpr int KX_MSG_CANCELLED = -2;

struct kx_msg_info {
  uint32_t _device_id;         // descriptor; for a timer, a tag the caller chooses
  uint16_t _msg_kind;          // callers write 2; the frame does not read it
  uint16_t _device_type;       // 0, 0x200 file, 0x400 TCP, 0x800 UDP
  uint16_t _operation_type;    // device bits | kind 1..11; 0 for a timer
  uint16_t _pending_op_count;  // operations still queued on the socket, at completion
  void* _para;                 // the kind's parameter record
  void* _user_data;
};

// Called on the frame thread. `info` is valid during the call only; `code`
// is 0, -1 (timed out, or the critical error when one is set), -2
// (cancelled) or the operation's error; `remaining` is the repeat count left
// (-1 for ever).
typedef int (*kx_msg_callback)(kx_msg_info* info, int32_t code, int32_t remaining, uint32_t elapsed_ms,
                               uint32_t msg_id);

// Message states (low seven bits) and the flag of a cancel that arrived
// while the timeout callback was already due.
constexpr uint8_t KX_MSG_IDLE = 0;
constexpr uint8_t KX_MSG_REGISTERED = 1;
constexpr uint8_t KX_MSG_IN_PROGRESS = 2;
constexpr uint8_t KX_MSG_STATE_CANCELLED = 3;
constexpr uint8_t KX_MSG_STATE_TIMED_OUT = 4;  // also: called back at once
constexpr uint8_t KX_MSG_CANCEL_DUE = 0x80;

// Timer slot of a message that is not armed.
constexpr int16_t KX_MSG_NOT_ARMED = -3;

struct kx_msg {
  kx_msg_callback _callback;  // a control message holds KX_MSG_CANCEL_BY_ID or _BY_DEVICE
  kx_msg_info _info;          // the parameter pointer is the frame's own copy
  uint32_t _msg_id;
  uint32_t _timeout;          // 0: at once; 0xFFFFFFFF: never
  int16_t _repeat;            // callbacks still to come; -1 for ever
  int16_t _timer_slot;        // 0..99, -1 in the no-timeout list, or KX_MSG_NOT_ARMED
  uint8_t _ref_count;         // reactor hand-overs not yet taken back
  std::atomic<uint8_t> _state;  // reactor threads move it 1 -> 2 while the frame may cancel
  int16_t _result;            // written by the reactor at completion
  void* _reactor_link;        // the reactor's: queue node or socket record
  uint32_t _start_time;       // timer clock when last armed
  kx_msg* _chain_next;        // socket reactor: next in a chain or the waiting line
  uint8_t _tried;             // socket reactor: its first run is done
  kx_msg* _live_prev;         // the frame's list of every message it holds
  kx_msg* _live_next;
};

// Control messages carry these in the callback word.
inline const kx_msg_callback KX_MSG_CANCEL_BY_ID = reinterpret_cast<kx_msg_callback>(intptr_t{-1});
inline const kx_msg_callback KX_MSG_CANCEL_BY_DEVICE = reinterpret_cast<kx_msg_callback>(intptr_t{-2});

inline uint8_t msg_state(const kx_msg* msg) {
  return msg->_state.load(std::memory_order_acquire) & uint8_t(~KX_MSG_CANCEL_DUE);
}
inline bool msg_is_active(const kx_msg* msg) {
  uint8_t s = msg_state(msg);
  return s == KX_MSG_REGISTERED || s == KX_MSG_IN_PROGRESS;
}
// Sets the low seven bits, keeping the cancel-due flag.
void set_msg_state(kx_msg* msg, uint8_t state);

// Pools, in this order: messages 512, DNS parameters 256, accept 2,
// connected-socket reads and writes 64, datagram 64, file opens 16, file
// reads and writes 16, socket addresses 64. Each falls back to the general
// pool when its blocks are used up.
int msg_alloctor_init();
int msg_alloctor_uninit();

int msg_alloc(kx_msg** msg);
int msg_dealloc(kx_msg* msg);
int para_dns_alloc(void** para);
int para_dns_dealloc(void* para);
int para_accept_alloc(void** para);
int para_accept_dealloc(void* para);
int para_connsock_rw_alloc(void** para);
int para_connsock_rw_dealloc(void* para);
int para_noconnsock_rw_alloc(void** para);
int para_noconnsock_rw_dealloc(void* para);
int para_fsopen_alloc(void** para);
int para_fsopen_dealloc(void* para);
int para_fsrw_alloc(void** para);
int para_fsrw_dealloc(void* para);
int para_sockaddr_alloc(void** para);
int para_sockaddr_dealloc(void* para);

// Frame-thread services the reactors use.
// Takes an armed message out of the timer (no effect when it is not armed).
int take_msg_out_of_timer(kx_msg* msg);
