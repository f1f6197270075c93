// Arbitrary byte streams in arbitrary splits through the socket device's
// command framing, over a fake transfer layer that hands each pending read
// the next bytes. Every read must land inside the buffer it names; the
// pipe either fails or keeps reading, never both and never neither.
// Input: a split seed byte, then the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/connect_manager/data_pipe.h"
#include "engine/p2p_data_pipe/p2p_data_pipe.h"
#include "engine/p2p_data_pipe/p2p_socket_device.h"
#include "engine/p2p_transfer_layer/ptl_device.h"

namespace {

enum Kind { kNone, kCmd, kData, kDiscard };
struct Pending {
  Kind kind;
  char* at;
  uint32_t n;
} g_pending;

void expect(bool ok) {
  if (!ok) __builtin_trap();
}

const p2p_socket_device_hooks kHooks = {
    [](ptl_device*, uint8_t, const uint8_t*, uint64_t, const char*, uint32_t, uint16_t, uint16_t) { return 0; },
    [](ptl_device*, char* buffer, uint32_t) {
      std::free(buffer);
      return 0;
    },
    [](ptl_device*, char* at, uint32_t n, uint32_t room) {
      expect(n <= room && n > 0);
      g_pending = {kCmd, at, n};
      return 0;
    },
    [](ptl_device*, char* at, uint32_t n, uint32_t room) {
      expect(n <= room && n > 0);
      g_pending = {kData, at, n};
      return 0;
    },
    [](ptl_device*, char* at, uint32_t n) {
      g_pending = {kDiscard, at, n};
      return 0;
    },
    [](ptl_device*) { return 0; },
    [](p2p_data_pipe*) { return 0; },
    [](uint32_t, p2p_data_pipe*, uint32_t* id) {
      *id = 1;
      return 0;
    },
    [](uint32_t) { return 0; },
    [](char* buffer) {
      std::free(buffer);
      return 0;
    },
};


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint32_t seed = data[0] | 1u;
  const char* in = reinterpret_cast<const char*>(data + 1);
  size_t left = size - 1;

  p2p_socket_device_set_hooks(&kHooks);
  p2p_data_pipe pipe;
  std::memset(static_cast<void*>(&pipe), 0, sizeof pipe);
  ptl_device handle{};
  handle._user_data = &pipe;
  pipe._device = &handle;
  pipe._data_pipe._state = PIPE_STATE_WORKING;
  p2p_create_socket_device(&pipe);
  socket_device* dev = pipe._socket_device;
  create_p2p_sending_queue(&dev->_queue);
  dev->_cmd_buffer = static_cast<char*>(std::malloc(P2P_CMD_POOL_BUFFER));
  dev->_cmd_buffer_len = P2P_CMD_POOL_BUFFER;
  g_pending = {kNone, nullptr, 0};
  p2p_socket_device_recv_cmd(&pipe, 9);

  while (left > 0 && pipe._data_pipe._state != PIPE_STATE_FAILED && g_pending.kind != kNone) {
    const Pending p = g_pending;
    g_pending = {kNone, nullptr, 0};
    seed = seed * 1103515245u + 12345u;
    uint32_t n = p.n;
    if (p.kind == kCmd) n = 1 + (seed >> 16) % p.n;  // a short read
    if (n > left) n = uint32_t(left);
    if (p.kind == kCmd) {
      expect(p.at >= dev->_cmd_buffer && p.at + p.n <= dev->_cmd_buffer + dev->_cmd_buffer_len);
      std::memcpy(p.at, in, n);
      p2p_socket_device_recv_cmd_callback(0, &handle, n);
    } else if (p.kind == kData) {
      std::memcpy(p.at, in, n);
      p2p_socket_device_recv_data_callback(0, &handle, p.n);
    } else {
      p2p_socket_device_recv_diacard_data_callback(0, &handle, p.n);
    }
    in += n;
    left -= n;
    dev = pipe._socket_device;
    if (!dev) break;
    expect(pipe._data_pipe._state == PIPE_STATE_FAILED || g_pending.kind != kNone);
  }
  if (pipe._socket_device) p2p_destroy_socket_device(&pipe);
  p2p_socket_device_set_hooks(nullptr);
  return 0;
}
