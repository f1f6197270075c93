// Chunked bodies in arbitrary splits: the data taken piece by piece must be
// what one pass over the whole body gives, and nothing may pass the buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/http_data_pipe/http_chunked.h"

namespace {

struct Result {
  int rc = 0;
  std::string data;
  uint32_t state = 0;
};

Result run(const uint8_t* data, size_t size, uint32_t seed, uint32_t room) {
  http_chunk_record c{};
  Result r;
  static char out[4096];
  size_t pos = 0;
  uint32_t round = 0;
  while (pos < size && r.rc == 0) {
    size_t n = seed ? 1 + (seed * (round + 5)) % 29 : size;
    if (n > size - pos) n = size - pos;
    const uint32_t free_room = room - uint32_t(r.data.size());
    uint32_t got = 0;
    r.rc = http_pipe_parse_chunked_header(&c, reinterpret_cast<const char*>(data) + pos, uint32_t(n), out, free_room,
                                          &got);
    if (got > free_room || c._carry_len > HTTP_CHUNK_CARRY || c._size_line_len > HTTP_CHUNK_SIZE_LINE) {
      __builtin_trap();
    }
    r.data.append(out, got);
    pos += n;
    ++round;
  }
  r.state = c._state;
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t seed = data[0];
  ++data;
  --size;
  const Result whole = run(data, size, 0, 4096);
  const Result pieces = run(data, size, seed | 1, 4096);
  // Splits change nothing when both passes took everything.
  if (whole.rc == 0 && pieces.rc == 0 && (whole.data != pieces.data || whole.state != pieces.state)) __builtin_trap();
  run(data, size, seed, 1 + seed % 64);  // a small buffer
  return 0;
}
