// evm.cfg files edited by hand or cut short: loading never overruns, and what
// the store writes back loads to the same file again.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "evm/scheduler/scheduler.h"
#include "evm/settings/em_settings.h"

namespace {

std::string dir() {
  // A function-local static, so the directory is chosen and created once per process.
  static std::string d = [] {
    std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string path = base + "/fuzz_evm_settings_" + std::to_string(::getpid());
    ::mkdir(path.c_str(), 0700);
    return path;
  }();
  return d;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = dir() + "/evm.cfg";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  em_set_system_path(dir().c_str());
  em_settings_initialize();
  char value[256] = "fallback";
  em_settings_get_str_item("system.download_path", value);
  // The buffer holds 256 bytes, so a longest string of 255 leaves room for the terminator.
  if (std::string(value).size() > 255) __builtin_trap();
  em_settings_config_save();
  const std::string first = slurp(path);
  // Drops the settings in memory, so the second load has to come from the file just saved.
  em_settings_uninitialize();
  em_settings_initialize();
  em_settings_config_save();
  const std::string second = slurp(path);
  em_settings_uninitialize();
  // Compares two saves, not a save with the input: the first save may rewrite a damaged file, but
  // the next round must change nothing.
  if (first != second) __builtin_trap();
  return 0;
}
