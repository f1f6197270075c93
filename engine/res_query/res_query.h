#pragma once
// The hub-query module: one device per hub (shub, phub, partner CDN,
// tracker, CDN manager), each with a FIFO of commands carried one at a time
// as HTTP requests over one connection through the socket proxy. Answers are
// decrypted, parsed and handed to the requester's callback; failed commands
// are retried 5 s later, hung ones are cancelled after 50 s.
//
// Engine thread only.
#include <cstdint>

#include "engine/res_query/hub_cmd.h"
#include "runtime/common/list.h"

constexpr uint32_t RES_QUERY_RECV_BUFFER_LEN = 1024;
// The answer buffer grows to this while it looks for the HTTP header's end.
constexpr uint32_t RES_QUERY_HEADER_BUFFER_MAX = 8192;
constexpr uint64_t RES_QUERY_MAX_ANSWER = 1048576;
constexpr uint32_t RES_QUERY_RETRY_MS = 5000;
constexpr uint32_t RES_QUERY_HUNG_S = 50;
constexpr int RES_QUERY_DEFAULT_RETRY_TIMES = 3;

// Answer callbacks, on the engine thread. The requester is the task's query
// record; the data pointers are valid during the call only.
typedef int (*res_query_shub_handler)(void* requester, int32_t error, uint8_t empty, uint64_t file_size,
                                      const uint8_t* cid, const uint8_t* gcid, uint32_t gcid_level,
                                      const uint8_t* bcid, uint32_t bcid_len, uint32_t block_size,
                                      uint8_t control_flag, const char* suffix, uint32_t reserved);
// phub and tracker (the answer value is the tracker's).
typedef int (*res_query_peer_handler)(void* requester, int32_t error, uint8_t empty, uint32_t reserved,
                                      uint32_t answer_value);
typedef int (*res_query_cdn_handler)(int32_t errcode, void* requester, uint8_t failed, uint8_t end,
                                     const char* host, uint16_t port);
// Resource callbacks of the download-task base.
typedef int (*res_query_add_server_res_handler)(void* requester, const char* url, uint32_t url_len,
                                                const char* refer, uint32_t refer_len, int32_t origin,
                                                uint8_t res_type);
typedef int (*res_query_add_peer_res_handler)(void* requester, const char* peerid, const uint8_t* gcid,
                                              uint64_t file_size, uint8_t capability, uint32_t ip,
                                              uint16_t tcp_port, uint16_t udp_port, uint8_t level,
                                              uint8_t source_kind);

union res_query_callback {
  res_query_shub_handler shub;
  res_query_peer_handler peer;
  res_query_cdn_handler cdn;
};

struct res_query_cmd {
  char* _packet;  // HTTP header and hub packet, owned
  uint32_t _packet_len;
  res_query_callback _callback;
  void* _requester;  // null once the requester cancelled
  uint16_t _cmd_id;
  uint32_t _retry_times;
  uint32_t _seq;
};

struct res_query_device {
  int _hub_type;
  int32_t _socket;  // -1 when not connected
  char* _recv_buffer;
  uint32_t _recv_buffer_len;
  uint32_t _recv_len;
  tagLIST _cmd_list;  // of res_query_cmd*
  res_query_cmd* _cur_cmd;
  uint32_t _retry_timer_id;
  bool _retry_timer_armed;
  uint64_t _start_time_s;
  bool _is_hung;
  // The connection already carried an answer: a failure before the next
  // answer's first byte is the server having closed it, not a hub fault.
  bool _reused;
  // An unset host fails its commands on the next frame pass.
  uint32_t _unset_timer_id;
  bool _unset_timer_armed;
};

int init_res_query_module();
int uninit_res_query_module();
// After the frame stopped: forget every device's socket without closing it.
int force_close_res_query_module_res();
int res_query_register_add_resource_handler(res_query_add_server_res_handler server,
                                            res_query_add_peer_res_handler peer);
int set_add_resource_func(res_query_add_server_res_handler server, res_query_add_peer_res_handler peer);
// The watchdog, once a second.
int res_query_update_hub();

// The hub settings as read at module start.
const hub_setting& res_query_hub_setting(int hub_type);

int res_query_shub_by_cid(void* requester, res_query_shub_handler callback, const uint8_t* cid, uint64_t file_size,
                          int32_t gcid_flag, const char* gcid_or_url, uint8_t text_flag, uint32_t wanted,
                          uint8_t bonus, uint32_t query_seq, uint8_t reserved);
int res_query_shub_by_url(void* requester, res_query_shub_handler callback, const char* url, const char* refer,
                          uint8_t flag, uint32_t wanted, uint8_t bonus, uint32_t query_seq);
int res_query_phub(void* requester, res_query_peer_handler callback, const uint8_t* cid, const uint8_t* gcid,
                   uint64_t file_size, uint8_t bonus, uint8_t reserved);
int res_query_tracker(void* requester, res_query_peer_handler callback, uint32_t last_value, const uint8_t* gcid,
                      uint64_t file_size, uint8_t wanted, uint8_t bonus, uint32_t reserved1, uint32_t reserved2);
int res_query_cdn_manager(int32_t flag, const uint8_t* gcid, uint64_t file_size, res_query_cdn_handler callback,
                          void* requester);
// 0 when the requester had a command on that device, -1 otherwise.
int res_query_cancel(void* requester, int hub_type);

int res_query_commit_cmd(res_query_device* device, uint16_t cmd_id, char* packet, uint32_t len,
                         res_query_callback callback, void* requester, uint32_t seq);
int res_query_execute_cmd(res_query_device* device);
int res_query_handle_network_error(res_query_device* device, int32_t code);
int res_query_notify_execute_cmd_failed(res_query_device* device);
int res_query_update_last_cmd(res_query_device* device);
int res_query_remove_cmd(res_query_device* device, void* requester);

// Tests: the device of a hub type (null for other types) and the number of
// command records alive.
res_query_device* res_query_get_device(int hub_type);
uint32_t res_query_live_cmd_count();
