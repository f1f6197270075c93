// The upload server's request parsing over any bytes: the line scanner, the
// request line and header lines, then the target's unescape, clean and
// translation.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "upload/http_service/server_state.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  upload_http::set_log_stream(fopen("/dev/null", "w"));
  upload_http::build_needs_escape();
  upload_http::state().document_root = strdup("/nonexistent/www");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static upload_http::http_request* req = static_cast<upload_http::http_request*>(malloc(sizeof(upload_http::http_request)));
  upload_http::reset_request(req);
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
  upload_http::scan_result r = upload_http::scan_header(req);
  if (r == upload_http::scan_result::need_more) {
    memcpy(req->client_stream + first, data + first, size - first);
    req->client_stream_pos = int(size);
    r = upload_http::scan_header(req);
  }
  if (r == upload_http::scan_result::complete) {
    char* query = nullptr;
    if (upload_http::unescape_uri(req->request_uri, &query)) {
      upload_http::clean_pathname(req->request_uri);
      if (req->request_uri[0] == '/' && upload_http::translate_uri(req)) {
        if (strncmp(req->pathname, "/nonexistent/www/", 17) != 0) abort();
        if (strstr(req->request_uri, "/../")) abort();
      }
    }
    upload_http::send_r_not_found(req);
    upload_http::send_r_moved_perm(req, req->request_uri);
  }
  upload_http::free_request_strings(req);
  return 0;
}
