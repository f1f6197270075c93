#pragma once
// A stand-in transfer layer for the peer socket device and pipe: remembers
// what the device asked for, so a test can complete each read by hand with
// bytes of its choice, and keeps every command sent.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/p2p_data_pipe/p2p_socket_device.h"
#include "engine/p2p_transfer_layer/ptl_device.h"

namespace p2ptest {

struct FakeLayer {
  std::vector<uint8_t> sent;  // command types in send order
  std::vector<std::string> sent_bytes;  // whole commands (the buffer after any front room)
  uint32_t front_room = 0;
  bool runtime_buffers = false;  // buffers from the builders (the runtime's allocator), else malloc
  int send_rc = 0;
  struct Read {
    char* at;
    uint32_t n;
    uint32_t room;
  };
  std::vector<Read> cmd_reads;
  std::vector<Read> data_reads;
  std::vector<uint32_t> discards;
  std::vector<uint32_t> timers;  // requested one-shot lengths
  std::vector<uint32_t> repeats;  // requested repeating timers
  std::vector<uint32_t> cancelled;
  uint32_t next_timer = 100;
  int fallback_rc = 0;
  int fallbacks = 0;
  int close_rc = 0;
};
inline FakeLayer* g_tl = nullptr;

inline void release(char* buffer) {
  if (g_tl->runtime_buffers) {
    ptl_free_cmd_buffer(buffer);
  } else {
    std::free(buffer);
  }
}

inline const p2p_socket_device_hooks kFakeHooks = {
    [](ptl_device*, uint8_t, const uint8_t*, uint64_t, const char*, uint32_t, uint16_t, uint16_t) { return 0; },
    [](ptl_device*, char* buffer, uint32_t len) {
      const char* cmd = buffer + g_tl->front_room;
      g_tl->sent.push_back(uint8_t(cmd[8]));
      g_tl->sent_bytes.emplace_back(cmd, len - g_tl->front_room);
      release(buffer);
      return g_tl->send_rc;
    },
    [](ptl_device*, char* at, uint32_t n, uint32_t room) {
      g_tl->cmd_reads.push_back({at, n, room});
      return 0;
    },
    [](ptl_device*, char* at, uint32_t n, uint32_t room) {
      g_tl->data_reads.push_back({at, n, room});
      return 0;
    },
    [](ptl_device*, char*, uint32_t n) {
      g_tl->discards.push_back(n);
      return 0;
    },
    [](ptl_device*) { return g_tl->close_rc; },
    [](p2p_data_pipe*) {
      ++g_tl->fallbacks;
      return g_tl->fallback_rc;
    },
    [](uint32_t ms, p2p_data_pipe*, uint32_t* id) {
      g_tl->timers.push_back(ms);
      *id = g_tl->next_timer++;
      return 0;
    },
    [](uint32_t id) {
      g_tl->cancelled.push_back(id);
      return 0;
    },
    [](char* buffer) {
      release(buffer);
      return 0;
    },
    [](uint32_t ms, p2p_data_pipe*, uint32_t* id) {
      g_tl->repeats.push_back(ms);
      *id = g_tl->next_timer++;
      return 0;
    },
};

inline void put_header(char* at, uint32_t version, uint32_t length, uint8_t type) {
  std::memcpy(at, &version, 4);
  std::memcpy(at + 4, &length, 4);
  at[8] = char(type);
}

}  // namespace p2ptest
