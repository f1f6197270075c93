// Node data of "local_task_info.dat" as a damaged or hostile file may hold
// it: any bytes, read as both kinds of record. A read either takes the whole
// record or rejects it; what it takes writes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "app/local/local_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  local_download_task_info d;
  if (local_decode_download_record(data, size, &d)) {
    if (d.part_ids.empty()) std::abort();
    const auto back = local_encode_download_record(d);
    if (back.size() > size || std::memcmp(back.data(), data, back.size()) != 0) std::abort();
  }
  local_wifi_task_info w;
  if (local_decode_wifi_record(data, size, &w)) {
    const auto back = local_encode_wifi_record(w);
    if (back.size() > size || std::memcmp(back.data(), data, back.size()) != 0) std::abort();
  }
  return 0;
}
