// The AMF0 key-frame scan over any bytes: it must never read past the body.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "player/ura/ura_decoder/flv_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that a read past the end is caught.
  std::vector<uint8_t> body(data, data + size);
  static auto index = std::make_unique<flv_keyframe_index>();
  flv_analyze_metadata(body.data(), body.size(), index.get());
  flv_finish_index(index.get(), 1 << 20);
  uint32_t position = 0;
  flv_seek_position(index.get(), 2000, &position);
  flv_keytime_by_filepos(index.get(), 4096);
  return 0;
}
