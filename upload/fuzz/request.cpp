// The upload server's request parsing over any bytes: the line scanner, the
// request line and header lines, then the target's unescape, clean and
// translation.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "upload/http_service/boa.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  boa::set_log_stream(fopen("/dev/null", "w"));
  boa::build_needs_escape();
  boa::state().document_root = strdup("/nonexistent/www");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static boa::http_request* req = static_cast<boa::http_request*>(malloc(sizeof(boa::http_request)));
  boa::reset_request(req);
  // Bytes arrive in two reads, as over a socket: the cut is the first byte.
  size_t first = size ? data[0] : 0;
  if (size) {
    ++data;
    --size;
  }
  if (size > sizeof req->client_stream) size = sizeof req->client_stream;
  if (first > size) first = size;
  memcpy(req->client_stream, data, first);
  req->client_stream_pos = int(first);
  boa::scan_result r = boa::scan_header(req);
  if (r == boa::scan_result::need_more) {
    memcpy(req->client_stream + first, data + first, size - first);
    req->client_stream_pos = int(size);
    r = boa::scan_header(req);
  }
  if (r == boa::scan_result::complete) {
    char* query = nullptr;
    if (boa::unescape_uri(req->request_uri, &query)) {
      boa::clean_pathname(req->request_uri);
      if (req->request_uri[0] == '/' && boa::translate_uri(req)) {
        if (strncmp(req->pathname, "/nonexistent/www/", 17) != 0) abort();
        if (strstr(req->request_uri, "/../")) abort();
      }
    }
    boa::send_r_not_found(req);
    boa::send_r_moved_perm(req, req->request_uri);
  }
  boa::free_request_strings(req);
  return 0;
}
