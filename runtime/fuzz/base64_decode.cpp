// base64 text from links on web pages, decoded into a buffer of the size the
// text asks for and into a deliberately small one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/common/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 600) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);  // may hold NULs: the text ends there
  std::vector<uint8_t> out(3 * ((size + 3) / 4) + 1);
  int n = 0;
  if (kx_base64_decode(text.c_str(), out.data(), int(out.size()), &n) == 0 && n - 1 > int(out.size())) __builtin_trap();
  std::vector<uint8_t> small(size % 17);
  kx_base64_decode(text.c_str(), small.data(), int(small.size()), &n);
  return 0;
}
