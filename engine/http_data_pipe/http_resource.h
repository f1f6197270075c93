#pragma once
// The HTTP resource: one HTTP server source of a task (its URL, referer,
// cookies, redirect target, the file name the server gave, POST and gzip
// settings). Records come from a pool of 64.
//
// Engine thread only.
#include <cstdint>

#include "engine/data_pipe/data_pipe.h"
#include "engine/http_data_pipe/http_protocol.h"
#include "runtime/common/url.h"

constexpr uint32_t HTTP_RESOURCE_POOL = 64;
constexpr uint32_t HTTP_MAX_URL = 512;
constexpr uint32_t HTTP_SERVER_FILE_NAME_MAX = 247;
constexpr uint32_t HTTP_ORIGIN_LEVEL = 255;

struct http_resource {
  resource _base;
  kx_url_object _url;
  kx_url_object* _redirect_url;  // none until the first redirect
  char* _cookies;                // "Cookie: ...\r\n", or none
  uint32_t _cookies_len;
  // The host that set the cookies from its responses; empty when the owner
  // gave them. Such cookies go only to that host.
  char _cookie_host[128];
  char* _referer;
  char* _server_file_name;
  uint64_t _file_size;
  uint32_t _post;
  uint64_t _post_content_len;
  uint32_t _origin;
  uint32_t _support_range;
  // 1 once an answer showed that ranges work (a 206, or "Accept-Ranges:
  // bytes"); until then a server may still turn out to ignore them.
  uint32_t _range_answered;
  // The validators of the first answer that gave any ("" when none), and
  // how many times later answers showed another file under them.
  char _etag[HTTP_VALIDATOR_MAX];
  char _last_modified[HTTP_VALIDATOR_MAX];
  uint32_t _validated;
  uint32_t _generation;
  uint32_t _reusable;
  uint32_t _accept_gzip;
  uint32_t _send_gzip;
  // The path conversion step that made the server answer (neither 0 nor 9
  // once one worked).
  int32_t _convert_step;
};

int init_http_resource_module();
int uninit_http_resource_module();

// 9223 for a missing or bad URL (https included: nothing goes in the clear
// to a TLS port), a host or referer with a control byte.
int http_resource_create(const char* url, uint32_t url_len, const char* referer, uint32_t referer_len, uint32_t origin,
                         http_resource** out);
int http_resource_destroy(http_resource** res);

kx_url_object* http_resource_get_url_object(http_resource* res);
kx_url_object* http_resource_get_redirect_url_object(http_resource* res);
const char* http_resource_get_ref_url(const http_resource* res);
const char* http_resource_get_cookies(const http_resource* res);
uint64_t http_resource_get_post_content_len(const http_resource* res);
uint32_t http_resource_get_gzip(const http_resource* res);
uint32_t http_resource_get_send_gzip(const http_resource* res);
uint32_t http_resource_is_support_range(const http_resource* res);

int http_resource_set_cookies(http_resource* res, const char* text, uint32_t len);
int http_resource_set_post_content_len(http_resource* res, uint64_t len);
int http_resource_set_gzip(http_resource* res, uint32_t flag);
int http_resource_set_send_gzip(http_resource* res, uint32_t flag);
int http_resource_set_server_return_file_name(http_resource* res, const char* text, uint32_t len);
int http_resource_set_last_modified(http_resource* res, const char* text, uint32_t len);
// 9237 for a Location that cannot be followed.
int http_resource_set_redirect_url(http_resource* res, const char* location, uint32_t len);
const char* http_resource_get_dynamic_path(http_resource* res);
// 1 when a valid file name was written into the zeroed buffer, else 0.
int http_resource_get_file_name(http_resource* res, char* buffer, uint32_t size, int allow_default);
// Whether a name may become a file's name: valid for the runtime, not "."
// or "..", not hidden, no control byte.
bool http_is_safe_file_name(const char* name);
