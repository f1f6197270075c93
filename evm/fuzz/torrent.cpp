// The torrent parser over any file, in every switch mode.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "evm/em_torrent_parser/em_torrent_parser.h"

namespace {

std::string seed_path() {
  static std::string path = [] {
    char name[] = "/tmp/fuzz_evm_torrent_XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    em_init_tp_module();
    return std::string(name);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = seed_path();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  for (uint32_t mode = 0; mode <= 6; ++mode) {
    tp_seed_info* info = nullptr;
    if (em_tp_get_seed_info(path.c_str(), mode, &info) == 0) {
      for (uint32_t i = 0; i < info->file_count; ++i) {
        const tp_file_info& file = info->files[i];
        // Every record has a name and a path, and none can leave its directory.
        if (!file.name || !file.path) __builtin_trap();
        const std::string name(file.name, file.name_length);
        if (name.find('/') != std::string::npos || name == "." || name == ".." || name.empty()) __builtin_trap();
      }
      em_tp_release_seed_info(info);
    }
  }
  return 0;
}
