// Arbitrary bytes through the JPEG decoder: it must refuse or decode, never
// read or write out of bounds, leak, or end the process.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "runtime/common/mempool.h"
#include "toolkit/graphic/image_decode.h"

// The loader's console line for a refused file would be printed for nearly
// every input: the fuzz run keeps standard output quiet instead.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!std::freopen("/dev/null", "w", stdout)) return 1;
  return ev_os_init("log.conf");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  image_memory mem{data, size, 0};
  image_source src = image_memory_source(&mem);
  destroy_bitmap(decode_jpeg(&src));
  return 0;
}
