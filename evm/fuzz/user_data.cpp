// User data blocks from the task store: the block reader, the item walk, the
// resource decoder and the item writer stay inside the block.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "evm/download_manager/dt_user_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 5119) return 0;
  // An exact-size copy, so any read past the block is caught.
  std::string block(reinterpret_cast<const char*>(data), size);
  const auto* p = reinterpret_cast<const uint8_t*>(block.data());
  uint32_t n = static_cast<uint32_t>(size);
  const uint8_t* caller = nullptr;
  uint32_t caller_length = 0;
  if (dt_get_task_common_user_data(p, n, &caller, &caller_length) == 0 &&
      (caller < p || caller + caller_length > p + n))
    __builtin_trap();
  for (uint32_t kind = 0; kind < 9; ++kind) {
    uint8_t out[64];
    dt_read_extra_item(p, n, kind, out);
    uint32_t at = 0;
    uint32_t length = 0;
    if (dt_get_task_extra_item_pos(kind, p, n, &at, &length) == 0 && at + length > n) __builtin_trap();
  }
  dt_resource r;
  for (uint32_t i = 0; i < 4; ++i) dt_get_resource_from_user_data(p, n, i, &r);
  uint8_t mode[12] = {1};
  std::string changed = block;
  if (dt_set_extra_item(&changed, 4, mode, 12, true) == 0) {
    uint8_t out[12] = {};
    const auto* c = reinterpret_cast<const uint8_t*>(changed.data());
    if (dt_read_extra_item(c, static_cast<uint32_t>(changed.size()), 4, out) != 0) __builtin_trap();
    if (std::memcmp(out, mode, 12) != 0) __builtin_trap();
  }
  return 0;
}
