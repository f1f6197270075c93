#pragma once
// Small HTTP transfers on the engine's HTTP client: their public records, the
// posted work of the public calls, the engine-thread callback and the 100 ms
// sweep that reports finished transfers on the manager thread.
// A to-file body is written to "<name>.part" beside the target and renamed over
// it only after a successful 2xx answer, so a failed fetch keeps the old file.
#include <cstdint>
#include <string>

#include "engine/build/ev_api.h"

// What the engine passes to a request's callback, and what the manager passes
// to an evm_http_get_file caller.
using evm_http_event = ev_http_event;
typedef int32_t (*evm_http_callback)(const evm_http_event* event);
typedef int32_t (*evm_mini_http_callback)(uintptr_t user_data, int32_t result, void* recv_buffer, uint32_t received,
                                          const evm_http_header* header, uint32_t sent);

struct evm_http_get_file_param {
  const char* url;
  uint32_t url_length;
  const char* referer;
  uint32_t referer_length;
  const char* extra_headers;  // lines ending in CR LF, e.g. If-Modified-Since
  uint32_t extra_headers_length;
  uint32_t reserved[4];
  uint32_t accept_gzip;
  char dir[256];
  uint32_t dir_length;
  char name[256];
  uint32_t name_length;
  evm_http_callback callback;
  uintptr_t user_data;
  uint32_t timeout_s;
};

struct evm_mini_http_param {
  const char* url;
  uint32_t url_length;
  uint32_t to_file;
  char dir[256];
  uint32_t dir_length;
  char name[256];
  uint32_t name_length;
  const void* send_data;
  uint32_t send_length;
  void* recv_buffer;
  uint32_t recv_size;
  uint32_t reserved[2];
  evm_mini_http_callback callback;
  uintptr_t user_data;
  uint32_t timeout_s;
  uint32_t http_id;  // written by the call
  uint32_t gzip;
};

struct evm_http_post_param {
  const char* url;
  uint32_t url_length;
  const char* referer;
  uint32_t referer_length;
  const char* extra_headers;
  uint32_t extra_headers_length;
  uint64_t post_length;
  uint32_t send_gzip;
  uint32_t accept_gzip;
  const void* data;
  uint32_t data_length;
  void* recv_buffer;
  uint32_t recv_size;
  evm_http_callback callback;
  uintptr_t user_data;
  uint32_t timeout_s;
};

int init_mini_task_module();
int uninit_mini_task_module();
// Ends every transfer at once.
int mini_clear();
// One line per transfer still held (for diagnosing a caller that waits).
std::string mini_describe();

// Engine thread: the callback of every transfer kept here.
int32_t mini_http_resp_callback(const evm_http_event* event);

// Manager thread: the posted work of the public calls.
int em_http_get_file(const evm_http_get_file_param* param, uint32_t* http_id);
int em_get_mini_file_from_url(evm_mini_http_param* param);
int em_post_mini_file_to_url(evm_mini_http_param* param);
int em_http_post(const evm_http_post_param* param, uint32_t* http_id);
// The same with the network known to be connected.
int em_http_get_file_impl(const evm_http_get_file_param* param, uint32_t* http_id);
int em_get_mini_file_from_url_impl(evm_mini_http_param* param);
int em_post_mini_file_to_url_impl(evm_mini_http_param* param);
int em_http_post_impl(const evm_http_post_param* param, uint32_t* http_id);
