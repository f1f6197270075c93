// gzip data from servers: the header parser and the buffer decoder, with a
// small output cap so that bombs end quickly.
#include <cstddef>
#include <cstdint>

#include "runtime/common/mempool.h"
#include "runtime/gz/gzip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = ev_os_init("log.conf") == 0;
  if (!started || size > (1u << 20)) return 0;
  check_header(data, uint32_t(size));
  uint32_t capacity = 64, unpacked = 0;
  uint8_t* out = nullptr;
  if (kx_malloc(capacity, &out) != 0) return 0;
  kx_gz_decode_buffer(data, uint32_t(size), &out, &capacity, &unpacked, 1u << 20);
  if (unpacked > capacity) __builtin_trap();
  kx_free(out);
  return 0;
}
