// A browser upload's body through the multipart reader, whole and cut into
// chunks: both must give the same file name, content and phase, and the
// content never holds the boundary.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "upload/http_service/multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte seeds the chunk sizes.
  unsigned seed = data[0];
  const char* body = reinterpret_cast<const char*>(data + 1);
  const size_t n = size - 1;

  upload_http::multipart_reader whole;
  std::string whole_content;
  whole.feed(body, n, &whole_content);

  upload_http::multipart_reader chunked;
  std::string chunked_content;
  size_t at = 0;
  while (at < n && chunked.current() != upload_http::multipart_reader::phase::bad) {
    seed = seed * 1103515245u + 12345u;
    size_t len = 1 + (seed >> 16) % 64;
    if (len > n - at) len = n - at;
    chunked.feed(body + at, len, &chunked_content);
    at += len;
  }

  if (whole.current() != chunked.current()) abort();
  if (whole_content != chunked_content) abort();
  if (whole.current() != upload_http::multipart_reader::phase::header &&
      whole.current() != upload_http::multipart_reader::phase::bad) {
    if (whole.file_name() != chunked.file_name()) abort();
    if (whole.header_size() != chunked.header_size()) abort();
    if (whole.content_size() != whole_content.size()) abort();
    const std::string_view h(whole.header());
    const std::string delimiter = "\r\n" + std::string(h.substr(0, h.find("\r\n")));
    if (whole_content.find(delimiter) != std::string::npos) abort();
  }
  return 0;
}
