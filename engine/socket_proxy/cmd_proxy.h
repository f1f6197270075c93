#pragma once
// The command proxy module: a list of proxied command connections that the
// engine clears at shut-down.
//
// Engine thread only.
#include <cstdint>

#include "runtime/common/list.h"

enum : uint32_t {
  CMD_PROXY_STATE_CONNECTING = 1,
  CMD_PROXY_STATE_WORKING = 2,
  CMD_PROXY_STATE_CLOSING = 3,
  CMD_PROXY_STATE_CLOSED = 4,
  CMD_PROXY_STATE_WAITING = 5,
};

struct cmd_proxy_cmd_info {
  char* _data;
  uint32_t _len;
};

struct cmd_proxy_recv_info {
  char* _text;
  uint32_t _len;
};

struct cmd_proxy {
  uint16_t _device_type;
  uint32_t _state;
  int32_t _socket;  // -1 when none
  char* _buffer;
  tagLIST _cmd_list;   // of cmd_proxy_cmd_info
  tagLIST _recv_list;  // of cmd_proxy_recv_info
  cmd_proxy_cmd_info* _cur_cmd;
  char* _recv_buffer;
  uint32_t _recv_buffer_len;
};

int init_cmd_proxy_module();
int uninit_cmd_proxy_module();
// -1 while operations are still pending on the socket (cancelled first when
// the proxy was active); 0 once closed.
int cmd_proxy_try_close_socket(cmd_proxy* proxy);
// Frees the proxy unless its socket still waits for callbacks (then -1).
int cmd_proxy_destroy(cmd_proxy* proxy);
int cmd_proxy_free_cmd_info(cmd_proxy_cmd_info* info);
int cmd_proxy_uninit_recv_info(cmd_proxy_recv_info* info);
int cmd_proxy_final_close(cmd_proxy* proxy);
