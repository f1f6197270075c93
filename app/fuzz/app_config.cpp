// app_config.xml as the configuration service might send it: any bytes. A
// read either applies a whole document or leaves the configuration as it was,
// and never writes past an address field.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "app/data/app_setting.h"
#include "runtime/common/mempool.h"

namespace {

std::string path() {
  static std::string p = [] {
    ev_os_init("log.conf");
    std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return base + "/fuzz_app_config_" + std::to_string(::getpid()) + ".xml";
  }();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const std::string file = path();
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  app_setting* s = nullptr;
  app_setting_create(&s);
  if (!s) return 0;
  app_setting_init(s);
  app_setting before;
  std::memcpy(&before, s, sizeof before);
  const int rc = read_app_config_from_xml(s, file.c_str());
  if (rc != 0 && std::memcmp(&before, s, sizeof before) != 0) __builtin_trap();
  if (std::strlen(get_loading_bg_url(s)) > APP_SETTING_URL_MAX || std::strlen(get_loading_gif_url(s)) > APP_SETTING_URL_MAX)
    __builtin_trap();
  if (get_load_min_timeout(s) < 1 || get_load_min_timeout(s) > 60) __builtin_trap();
  app_setting_destroy(s);
  return 0;
}
