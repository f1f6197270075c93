#pragma once
// What a small transfer's event callback was told: the event types, the
// header's status, Last-Modified and cookie, and the final result.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "evm/download_manager/mini_task.h"

namespace evmtest {

struct HttpEvents {
  std::vector<uint32_t> types;
  uint32_t status = 0;
  std::string last_modified, cookie;
  int32_t result = 1;
  bool done = false;
};

inline std::mutex& http_events_lock() {
  static std::mutex lock;
  return lock;
}

inline HttpEvents& http_events() {
  static HttpEvents events;
  return events;
}

// The callback itself (called on the task manager's thread).
inline int32_t record_http_event(const evm_http_event* e) {
  std::lock_guard<std::mutex> hold(http_events_lock());
  HttpEvents& r = http_events();
  r.types.push_back(e->type);
  if (e->type == EV_HTTP_HEADER) {
    r.status = e->header->status_code;
    const char* lm = evm_get_http_header_value(e->header, 1);
    r.last_modified = lm ? lm : "";
    const char* cookie = evm_get_http_header_value(e->header, 2);
    r.cookie = cookie ? cookie : "";
  } else if (e->type == EV_HTTP_FINISHED) {
    r.result = e->result;
    r.done = true;
  }
  return 0;
}

// A GET of url into dir/name through the recorder, 10 s time-out. The
// record points into the strings passed, which must outlive the call.
inline evm_http_get_file_param get_file_param(const std::string& url, const std::string& dir, const std::string& name,
                                              const std::string& extra, bool gzip) {
  evm_http_get_file_param p{};
  p.url = url.c_str();
  p.url_length = static_cast<uint32_t>(url.size());
  p.extra_headers = extra.c_str();
  p.extra_headers_length = static_cast<uint32_t>(extra.size());
  p.accept_gzip = gzip ? 1 : 0;
  std::snprintf(p.dir, sizeof p.dir, "%s", dir.c_str());
  p.dir_length = static_cast<uint32_t>(std::strlen(p.dir));
  std::snprintf(p.name, sizeof p.name, "%s", name.c_str());
  p.name_length = static_cast<uint32_t>(name.size());
  p.callback = record_http_event;
  p.timeout_s = 10;
  return p;
}

}  // namespace evmtest
