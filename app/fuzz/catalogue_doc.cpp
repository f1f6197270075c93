// Catalogue documents as the service might send them: any bytes, read as
// each document kind. The first byte picks the kind (and the display scale);
// the reader must neither read outside a record nor leak what it appended.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "app/data/movie_data_movie_info.h"
#include "app/data/movie_data_xml.h"
#include "runtime/common/mempool.h"

namespace {

const uint32_t kTypes[] = {0, 1, 2, 3, 4, 5, 8, 11, 12, 13};
int g_scale = 1;
int scale() { return g_scale; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    ev_os_init("log.conf");
    movie_data_xml_set_scale_source_for_test(scale);
    return true;
  }();
  (void)ready;
  if (size < 1 || size > 1 << 20) return 0;
  const uint32_t type = kTypes[data[0] % 10];
  g_scale = (data[0] / 10) % 2 + 1;
  alignas(16) unsigned char result[4096];
  std::memset(result, 0, sizeof result);
  const int rc = movie_data_xml_load_data_from_buffer(type, result, reinterpret_cast<const char*>(data + 1),
                                                      static_cast<uint32_t>(size - 1));
  if (rc != 0 && rc != 1 && rc != 2) __builtin_trap();
  if (std::strlen(g_request_denied_url) >= REQUEST_DENIED_URL_SIZE) __builtin_trap();
  if (type == 2) {
    const auto* f = reinterpret_cast<const category_filters*>(result);
    if (f->order_count > CATEGORY_ORDER_MAX || f->type_count > CATEGORY_TYPE_MAX ||
        f->time_count > CATEGORY_TIME_MAX || f->area_count > CATEGORY_AREA_MAX)
      __builtin_trap();
  }
  movie_data_result_clean(type, result);
  return 0;
}
