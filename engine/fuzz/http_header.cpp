// The HTTP response header parser over arbitrary bytes arriving in arbitrary
// pieces: junk before "HTTP/", Set-Cookie capture and cutting, every field,
// and the redirect target of the Location found.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "engine/http_data_pipe/http_protocol.h"
#include "engine/http_data_pipe/http_resource.h"
#include "runtime/common/mempool.h"

namespace {
bool g_ready = false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The fuzzer calls this function many times in one process, so the modules are set up once. The
  // flag is set only after both calls succeed; until then each input tries again.
  if (!g_ready) {
    if (ev_os_init("log.conf") != 0 || init_http_resource_module() != 0) return 0;
    g_ready = true;
  }
  if (size < 1) return 0;
  const uint32_t piece_seed = data[0];
  ++data;
  --size;
  http_response_header h{};
  http_reset_respn_header(&h);
  if (http_get_1024_buffer(&h._buffer) != 0) return 0;
  h._buffer_size = HTTP_HEADER_BLOCK;
  size_t pos = 0;
  uint32_t round = 0;
  int rc = HTTP_ERR_HEADER_INCOMPLETE;
  while (pos < size && rc == HTTP_ERR_HEADER_INCOMPLETE) {
    // One byte is held back for the zero written after the data. The room is worked out on each
    // pass from the current _buffer_len.
    const uint32_t room = HTTP_HEADER_BLOCK - 1 - h._buffer_len;
    if (room == 0) break;
    // Pieces are 1 to 97 bytes long. Seed 0 feeds single bytes; seed 10 gives 31, then 41.
    size_t n = 1 + (piece_seed * (round + 3)) % 97;
    if (n > room) n = room;
    if (n > size - pos) n = size - pos;
    std::memcpy(h._buffer + h._buffer_len, data + pos, n);
    h._buffer_len += uint32_t(n);
    h._buffer[h._buffer_len] = 0;
    pos += n;
    ++round;
    http_header_discard_excrescent(&h);
    rc = http_parse_header(&h);
    if (h._buffer_len >= HTTP_HEADER_BLOCK || h._cookies_len >= HTTP_COOKIE_TEXT) __builtin_trap();
  }
  for (const http_field_ref* f : {&h._location, &h._file_name, &h._last_modified, &h._cookie, &h._content_encoding}) {
    // A negative _pos marks a field that is not set. The sum is taken in 64 bits so that it cannot
    // wrap and slip under the limit. This holds after a failed or unfinished parse as well.
    if (f->_pos >= 0 && uint64_t(f->_pos) + f->_len > h._buffer_len) __builtin_trap();
  }
  if (rc == 0 && h._body_start > h._buffer_len) __builtin_trap();
  if (rc == 0 && h._location._pos >= 0) {
    http_resource* res = nullptr;
    static const char kUrl[] = "http://h.test/a/b?x=1";
    if (http_resource_create(kUrl, sizeof kUrl - 1, nullptr, 0, 0, &res) == 0) {
      // The results of these calls are ignored: the Location is arbitrary text, and a refusal is
      // as good an outcome as success.
      http_resource_set_redirect_url(res, h._buffer + h._location._pos, h._location._len);
      char name[248];
      http_resource_get_file_name(res, name, sizeof name, 1);
      http_resource_destroy(&res);
    }
  }
  http_reset_respn_header(&h);
  return 0;
}
