#pragma once
// HTTP/1.1 as the HTTP data pipe and the engine HTTP client speak it: the
// request builder and the response header parser with its record.
#include <cstdint>

#include "engine/build/ev_codes.h"

constexpr uint32_t HTTP_MAX_PATH = 512;
constexpr uint32_t HTTP_HEADER_BLOCK = 1024;
constexpr uint32_t HTTP_MIN_REQUEST_BUFFER = 512;
constexpr uint64_t HTTP_NO_RANGE = ~uint64_t{0};
constexpr uint32_t HTTP_COOKIE_TEXT = 256;  // the cookies of one response: "a=b; c=d"

constexpr int HTTP_HEAD_FIELD_COUNT = 13;
// ETag and Last-Modified values kept for comparing answers; longer ones are not kept.
constexpr uint32_t HTTP_VALIDATOR_MAX = 128;
extern const char* const g_http_head_field_name[HTTP_HEAD_FIELD_COUNT];

// A place in the raw header buffer; position -1 when absent.
struct http_field_ref {
  int32_t _pos;
  uint32_t _len;
};

struct http_response_header {
  char* _buffer;  // a 1,024-byte block of the HTTP pipe module's pool
  uint32_t _buffer_size;
  uint32_t _buffer_len;
  uint32_t _status_code;
  uint32_t _not_html;
  uint32_t _chunked;
  http_field_ref _location;
  http_field_ref _file_name;
  http_field_ref _last_modified;
  http_field_ref _cookie;
  http_field_ref _content_encoding;
  uint64_t _total_size;
  uint32_t _has_total_size;
  uint64_t _content_length;
  uint32_t _has_content_length;
  uint32_t _size_overflow;  // a Content-Length or Content-Range total beyond 64 bits
  uint32_t _accept_ranges;
  uint32_t _ranges_stated;  // an Accept-Ranges line said "bytes"
  char _etag[HTTP_VALIDATOR_MAX];
  uint32_t _etag_len;  // 0 when absent or too long
  uint32_t _keep_alive;
  uint32_t _body_start;
  uint32_t _body_len;
  // Each Set-Cookie's "name=value", captured before its line is cut from
  // the buffer, joined by "; " (attributes left out).
  char _cookies[HTTP_COOKIE_TEXT];
  uint32_t _cookies_len;
};

// Builds the request into *buffer (reused when large enough for the head,
// the body and a zero; else replaced, at least 512 bytes). host and referer
// with a control byte are 9223; a path with one, or longer than 512, is
// 9249; a space in the path goes out as "%20". extra: header lines, each
// ending CR LF (1624 otherwise); with the engine tag a "Cookie:" line of it
// joins the engine's Cookie line.
int http_create_request(char** buffer, uint32_t* buffer_size, const char* path, const char* referer, const char* host,
                        uint32_t port, const char* user, const char* password, const char* extra,
                        uint64_t range_start, uint64_t range_end, int engine_tag, int post, const char* post_body,
                        uint32_t post_body_len, uint32_t* request_len, int accept_gzip, int send_gzip,
                        uint64_t content_length);

// 0, 9229, 9230 or 9231.
int http_parse_header(http_response_header* header);
int http_parse_header_get_status_code(const char* line, uint32_t len, uint32_t* code);
int http_parse_header_one_line(http_response_header* header, const char* line, uint32_t len);
int http_parse_header_field_value(http_response_header* header, int index, const char* value, uint32_t len,
                                  const char* line_name);
// Clears the record (keeping and emptying its buffer when `keep_buffer`,
// else handing the buffer back); not-HTML, accepts ranges and keep-alive 1.
int http_reset_respn_header(http_response_header* header);
// Drops what stands before "HTTP/" (all of it when there is none), then
// http_header_discard_cookies.
int http_header_discard_excrescent(http_response_header* header);
// Captures and cuts every complete "Set-Cookie:" line.
int http_header_discard_cookies(http_response_header* header);
// Adds "name=value" of a Set-Cookie value to the captured cookies (a pair of
// the same name is replaced).
int http_header_capture_cookie(http_response_header* header, const char* value, uint32_t len);

// The 1,024-byte blocks of raw headers (the HTTP pipe module's pool of 32).
int http_get_1024_buffer(char** block);
int http_release_1024_buffer(char* block);
