// Arbitrary byte streams in arbitrary splits through a connected peer pipe:
// the socket device's framing and every command handler, over a fake
// transfer layer that hands each pending read the next bytes and confirms
// sends now and then, and an owner that lends whole-unit buffers. Every read
// must land inside the buffer it names; the pipe either fails or keeps
// reading, never both and never neither; buffers lent all come back.
// Input: a split seed byte, then the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/connect_manager/engine_hooks.h"
#include "engine/data_pipe/data_pipe.h"
#include "engine/p2p_data_pipe/p2p_data_pipe.h"
#include "engine/p2p_data_pipe/p2p_socket_device.h"
#include "engine/p2p_transfer_layer/ptl_device.h"
#include "runtime/common/mempool.h"
#include "runtime/common/range.h"
#include "runtime/common/settings.h"

namespace {

enum Kind { kNone, kCmd, kData, kDiscard };
struct Pending {
  Kind kind;
  char* at;
  uint32_t n;
} g_pending;
int g_lent = 0;

void expect(bool ok) {
  if (!ok) __builtin_trap();
}

const p2p_socket_device_hooks kHooks = {
    [](ptl_device*, uint8_t, const uint8_t*, uint64_t, const char*, uint32_t, uint16_t, uint16_t) { return 0; },
    [](ptl_device*, char* buffer, uint32_t) {
      ptl_free_cmd_buffer(buffer);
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
      ptl_free_cmd_buffer(buffer);
      return 0;
    },
    [](uint32_t, p2p_data_pipe*, uint32_t* id) {
      *id = 2;
      return 0;
    },
};

constexpr uint64_t kFileSize = 300 * 16384 + 123;

pipe_function_table g_table{};
pipe_interface g_interface{};

int init_once() {
  ev_os_init("log.conf");
  settings_initialize();
  init_range_module();
  engine_upcall_hooks hooks{};
  hooks.tm_is_task_exist = [](const uint8_t*) { return 1; };
  // A closed pipe has no owner left: its buffer goes back to the pool.
  hooks.dm_free_buffer_to_data_buffer = [](uint32_t, char** buffer) {
    std::free(*buffer);
    *buffer = nullptr;
    --g_lent;
    return 0;
  };
  set_engine_upcall_hooks(&hooks);
  g_table.get_dispatcher_range = common_pipe_get_dispatcher_range;
  g_table.set_dispatcher_range = common_pipe_set_dispatcher_range;
  g_table.get_file_size = [](data_pipe*) { return kFileSize; };
  g_table.get_data_buffer = [](data_pipe*, char** buffer, uint32_t* length) {
    *length = (*length + 16383) / 16384 * 16384;
    if (*length == 0) return 6145;
    *buffer = static_cast<char*>(std::malloc(*length));
    ++g_lent;
    return 0;
  };
  g_table.free_data_buffer = [](data_pipe*, char** buffer, uint32_t) {
    std::free(*buffer);
    *buffer = nullptr;
    --g_lent;
    return 0;
  };
  g_table.put_data = [](data_pipe*, const kx_range*, char** buffer, uint32_t, uint32_t, resource*) {
    std::free(*buffer);
    *buffer = nullptr;
    --g_lent;
    return 0;
  };
  pi_init_pipe_interface(&g_interface, PIPE_INTERFACE_TYPE_TASK, 0, 0, &g_table);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int once = init_once();
  (void)once;
  if (size < 1) return 0;
  uint32_t seed = data[0] | 1u;
  const char* in = reinterpret_cast<const char*>(data + 1);
  size_t left = size - 1;

  p2p_socket_device_set_hooks(&kHooks);
  const uint8_t gcid[20] = {1, 2, 3};
  resource* res = nullptr;
  p2p_resource_create(&res, "FUZZPEER00000001", gcid, kFileSize, 0, 0x0100007f, 80, 81, 0, 0);
  data_pipe* base = nullptr;
  p2p_pipe_create(nullptr, res, &base, nullptr);
  dp_set_pipe_interface(base, &g_interface);
  auto* pipe = reinterpret_cast<p2p_data_pipe*>(base);
  ptl_device* handle = pipe->_device;
  handle->_device_type = PTL_DEVICE_TCP;
  g_pending = {kNone, nullptr, 0};
  p2p_pipe_open(base);
  p2p_socket_device_connect_callback(0, handle, 0);

  while (left > 0 && base->_state != PIPE_STATE_FAILED && g_pending.kind != kNone) {
    const Pending p = g_pending;
    g_pending = {kNone, nullptr, 0};
    seed = seed * 1103515245u + 12345u;
    // Now and then the command in flight is confirmed, or the dispatcher hands a range.
    if (((seed >> 8) & 3) == 0 && pipe->_socket_device->_sending) p2p_socket_device_send_callback(0, handle, 0);
    if (((seed >> 10) & 15) == 0 && base->_state != PIPE_STATE_FAILED) {
      const kx_range r{(seed >> 14) % 310, (seed >> 20) % 40};
      p2p_pipe_change_ranges(base, &r, int((seed >> 26) & 1));
    }
    if (base->_state == PIPE_STATE_FAILED) break;
    uint32_t n = p.n;
    if (p.kind == kCmd) n = 1 + (seed >> 16) % p.n;  // a short read
    if (n > left) n = uint32_t(left);
    socket_device* dev = pipe->_socket_device;
    if (p.kind == kCmd) {
      expect(p.at >= dev->_cmd_buffer && p.at + p.n <= dev->_cmd_buffer + dev->_cmd_buffer_len);
      std::memcpy(p.at, in, n);
      p2p_socket_device_recv_cmd_callback(0, handle, n);
    } else if (p.kind == kData) {
      const bool into_unit = dev->_data_wanted;
      if (into_unit) expect(p.at >= dev->_data_buffer && p.at + p.n <= dev->_data_buffer + dev->_data_buffer_len);
      std::memcpy(p.at, in, n);
      p2p_socket_device_recv_data_callback(0, handle, p.n);
    } else {
      p2p_socket_device_recv_diacard_data_callback(0, handle, p.n);
    }
    in += n;
    left -= n;
    expect(base->_state == PIPE_STATE_FAILED || g_pending.kind != kNone);
  }
  p2p_pipe_close(base);
  p2p_resource_destroy(&res);
  expect(g_lent == 0);
  expect(p2p_pipe_count() == 0);
  p2p_socket_device_set_hooks(nullptr);
  return 0;
}
