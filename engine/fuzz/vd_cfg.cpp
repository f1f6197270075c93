// Config records of unfinished downloads, as read back on resume: any bytes
// either load or are rejected, never read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/data_manager/data_buffer.h"
#include "engine/data_manager/file_info.h"
#include "runtime/common/mempool.h"
#include "runtime/common/range.h"
#include "runtime/common/settings.h"

namespace {

bool start() {
  return ev_os_init("log.conf") == 0 && settings_initialize() == 0 && init_range_module() == 0 &&
         init_data_buffer_pool() == 0 && init_data_receiver_module() == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = start();
  if (!started || size > (1 << 20) || size < 16) return 0;
  // A huge file size makes a block-id table of that size: real, but slow
  // to fuzz through.
  uint32_t version = 0;
  std::memcpy(&version, data, 4);
  uint64_t file_size = 0;
  std::memcpy(&file_size, data + (version >= 5 ? 8 : 4), 8);
  if (file_size > (1ull << 36)) return 0;
  file_info fi;
  init_file_info(&fi);
  uint32_t consumed = 0;
  if (file_info_parse_cfg(&fi, data, uint32_t(size), &consumed) == 0 && consumed > size) __builtin_trap();
  unit_file_info(&fi);
  return 0;
}
