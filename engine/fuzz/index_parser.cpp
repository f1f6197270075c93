// Heads of streamed media: any bytes give a result without reading past the
// head, and any index range stays inside the file.
#include <cstddef>
#include <cstdint>

#include "engine/index_parser/index_parser.h"
#include "runtime/common/mempool.h"
#include "runtime/common/range.h"
#include "runtime/common/settings.h"

namespace {

bool start() { return ev_os_init("log.conf") == 0 && settings_initialize() == 0 && init_range_module() == 0; }

}  // namespace

// First byte picks the kind (RealMedia, ASF, FLV), the next eight the file size.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = start();
  if (!started || size < 9 || size > (1 << 20)) return 0;
  static const int kinds[] = {IP_KIND_RMVB, IP_KIND_WMV, IP_KIND_FLV};
  const int kind = kinds[data[0] % 3];
  uint64_t file_size = 0;
  for (int i = 1; i < 9; ++i) file_size = file_size << 8 | data[i];
  kx_range_list list;
  range_list_init(&list);
  uint32_t bitrate = 0;
  ip_get_index_range_list_by_file_head(reinterpret_cast<const char*>(data + 9), size - 9, file_size, kind, &list,
                                       &bitrate);
  kx_range_node* tail = nullptr;
  if (range_list_get_tail_node(&list, &tail) == 0 && tail &&
      uint64_t(tail->_index + tail->_num - 1) * get_data_unit_size() >= file_size)
    __builtin_trap();
  range_list_clear(&list);
  return 0;
}
