// Response heads and body extraction of the HTTP tunnel over arbitrary bytes
// arriving in arbitrary pieces. The first bytes choose the piece sizes and
// the caller's buffer size; the rest is what the far end sends.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/socket_proxy/socket_encap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t piece_seed = data[0];
  const uint32_t want = 1u + data[1] * 4u;  // the caller's receive length
  data += 2;
  size -= 2;

  static socket_encap_http_client t;
  std::memset(&t, 0, sizeof t);
  uint32_t content_length = 0;
  uint32_t head_len = 0;
  socket_encap_http_client_parse_header(reinterpret_cast<const char*>(data), uint32_t(size < 127 ? size : 127),
                                        &content_length, &head_len);

  char out[1024];
  uint32_t delivered = 0;
  size_t pos = 0;
  uint32_t round = 0;
  while (pos < size) {
    // The next socket read into the header buffer: at most its free room.
    const uint32_t room = (ENCAP_HEADER_BUF - 1) - t._header_len;
    if (room == 0) break;
    uint32_t n = 1 + (piece_seed * (round + 7)) % 61;
    if (n > room) n = room;
    if (n > size - pos) n = uint32_t(size - pos);
    std::memcpy(t._header_buf + t._header_len, data + pos, n);
    t._header_len += n;
    pos += n;
    ++round;
    if (socket_encap_http_client_get_body_from_header_buf(&t, out, want, &delivered) != 0) break;
    if (t._header_len >= ENCAP_HEADER_BUF) __builtin_trap();
    if (t._body_in_header > t._header_len || t._body_in_header > t._body_left) __builtin_trap();
    if (delivered > want) __builtin_trap();
    if (delivered == want) delivered = 0;  // the caller's next receive
  }
  return 0;
}
