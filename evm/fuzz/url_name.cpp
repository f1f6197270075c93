// URLs from catalogues and links: the suggested file name must always be one
// that may be joined to a directory, and the size reader must not overrun.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "evm/build_em/ev_task_manager.h"
#include "runtime/interface/file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 700) return 0;
  const std::string url(reinterpret_cast<const char*>(data), size);
  char name[300];
  uint32_t length = sizeof name;
  uint64_t file_size = 0;
  int rc =
      evm_get_file_name_and_size_from_url(url.data(), static_cast<uint32_t>(url.size()), name, &length, &file_size);
  if (rc == 0 || rc == 102441) {
    if (length == 0 || length > 247 || std::strlen(name) != length) __builtin_trap();
    if (!kx_is_file_name_valid(name)) __builtin_trap();
  }
  return 0;
}
