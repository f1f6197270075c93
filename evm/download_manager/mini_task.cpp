#include "evm/download_manager/mini_task.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "evm/em_asyn_frame/em_asyn_frame.h"
#include "evm/em_common/em_errcode.h"
#include "evm/ev_interface/ev_interface.h"
#include "evm/scheduler/scheduler.h"
#include "runtime/interface/file.h"
#include "runtime/interface/network.h"

namespace {

constexpr uint32_t kSweepMs = 100;
// How long a closed request may keep what the engine was lent before the
// record ends without it (an engine that stopped never hands it back); the
// buffers are then left alone, never freed under a write.
constexpr std::chrono::milliseconds kLentWait{5000};

struct mini_record {
  uint64_t key = 0;       // what the engine's events carry as their user data
  uint32_t http_id = 0;   // the engine's id, once its start has returned
  bool finished = false;
  int32_t result = 0;
  int32_t error = 0;  // the first failed write or overflow; beats a 0 from the engine
  uint64_t received = 0;
  int fd = -1;
  bool file_opened = false;
  evm_http_header header{};
  evm_mini_http_param request{};
  bool get_file = false;
  evm_http_callback file_callback = nullptr;
  std::set<uint8_t*> owned;  // buffers handed out at event 3 and not yet back
  // Receive buffers and POST bodies the engine holds. A closed request ends
  // once they are all back: a cancelled socket operation may still be
  // filling a buffer after the close returned.
  uint32_t lent = 0;
  bool closed = false;
  std::chrono::steady_clock::time_point closed_at{};
};

// The mini-task lock guards the map and every record in it; it is never held
// across an engine call or a user callback. Records are found by a key of
// their own, stored before the engine is asked: its thread can run a whole
// short answer before the start call has returned the id.
std::mutex g_lock;
std::map<uint64_t, mini_record*> g_records;
uint64_t g_next_key = 1;
uint32_t g_sweep_id = 0;  // manager thread only
evm_http_header g_report_header;

std::string target_path(const evm_mini_http_param& p) {
  std::string path(p.dir, p.dir_length);
  if (path.empty() || path.back() != '/') path += '/';
  path.append(p.name, p.name_length);
  return path;
}

bool name_ok(const char* name, uint32_t length) {
  if (length == 0 || length >= 256) return false;
  std::string text(name, length);
  return text.size() == std::strlen(text.c_str()) && kx_is_file_name_valid(text.c_str()) == 1;
}

// Each line ends in CR LF and holds no other CR or LF.
bool extra_headers_ok(const char* text, uint32_t length) {
  if (length == 0) return true;
  if (!text) return false;
  uint32_t line_start = 0;
  for (uint32_t i = 0; i < length; ++i) {
    if (text[i] == '\0') return false;
    if (text[i] == '\n') return false;
    if (text[i] == '\r') {
      if (i + 1 >= length || text[i + 1] != '\n' || i == line_start) return false;
      ++i;
      line_start = i + 1;
    }
  }
  return line_start == length;
}

bool is_2xx(uint32_t status) { return status >= 200 && status < 300; }

int sweep(kx_msg_info*, int32_t code, int32_t, uint32_t, uint32_t msg_id);

void start_sweep() {
  if (g_sweep_id == 0) em_start_timer(sweep, -1, kSweepMs, 0, nullptr, &g_sweep_id);
}

void stop_sweep() {
  if (g_sweep_id != 0) {
    em_cancel_timer(g_sweep_id);
    g_sweep_id = 0;
  }
}

void insert(mini_record* record) {
  std::lock_guard<std::mutex> hold(g_lock);
  record->key = g_next_key++;
  g_records.emplace(record->key, record);
}

// A record whose engine start failed: no event of it is reported.
void forget(mini_record* record) {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    g_records.erase(record->key);
  }
  delete record;
}

void free_record(mini_record* record) {
  if (record->fd >= 0) close(record->fd);
  for (uint8_t* buffer : record->owned) std::free(buffer);
  delete record;
}

// Ends one record (mini_delete_task): marks it finished under the lock so late
// engine events are answered -1, closes the engine request outside the lock,
// then, once the engine has handed back all it was lent (else at a later
// call), removes it and calls the caller back. `force` ends it even with
// buffers still out, which are then left alone.
void end_record(uint64_t key, bool force = false) {
  mini_record* record = nullptr;
  uint32_t http_id = 0;
  bool close_now = false;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    auto it = g_records.find(key);
    if (it == g_records.end() || it->second->http_id == 0) return;
    record = it->second;
    if (!record->finished) {
      record->finished = true;
      record->result = -1;
    }
    http_id = record->http_id;
    close_now = !record->closed;
    record->closed = true;
  }
  if (close_now) iev_http_close(http_id);
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (close_now) record->closed_at = std::chrono::steady_clock::now();
    if (record->lent != 0) {
      const bool waited_out = std::chrono::steady_clock::now() - record->closed_at >= kLentWait;
      if (!force && !waited_out) return;
      // Still the engine's, or lost with it: never freed here.
      record->owned.clear();
    }
    g_records.erase(key);
  }
  // No thread sees the record any more.
  const evm_mini_http_param& p = record->request;
  if (record->fd >= 0) {
    close(record->fd);
    record->fd = -1;
  }
  if (p.to_file) {
    std::string target = target_path(p);
    std::string part = target + ".part";
    if (record->result == 0 && is_2xx(record->header.status_code)) {
      if (!record->file_opened) {
        // An empty body still replaces the target.
        int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
          record->result = errno;
        } else {
          close(fd);
        }
      }
      if (record->result == 0 && std::rename(part.c_str(), target.c_str()) != 0) record->result = errno;
    }
    if (record->result != 0 || !is_2xx(record->header.status_code)) unlink(part.c_str());
  }
  g_report_header = record->header;
  const uint32_t status = record->header.status_code;
  const int32_t result = record->result;
  const uint64_t received = record->received;
  const bool get_file = record->get_file;
  const evm_http_callback file_callback = record->file_callback;
  const evm_mini_http_param request = p;
  free_record(record);

  if (get_file) {
    if (!file_callback) return;
    if (status != 0) {
      evm_http_event header_event{};
      header_event.request_id = http_id;
      header_event.user_data = request.user_data;
      header_event.type = EV_HTTP_HEADER;
      header_event.header = &g_report_header;
      file_callback(&header_event);
    }
    evm_http_event done{};
    done.request_id = http_id;
    done.user_data = request.user_data;
    done.type = EV_HTTP_FINISHED;
    done.result = result;
    file_callback(&done);
  } else if (request.callback) {
    request.callback(request.user_data, result, request.recv_buffer, static_cast<uint32_t>(received),
                     &g_report_header, request.send_length);
  }
}

int sweep(kx_msg_info*, int32_t code, int32_t, uint32_t, uint32_t msg_id) {
  if (code != KX_MSG_TIMEOUT || msg_id != g_sweep_id) return 0;
  std::vector<uint64_t> done;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    for (auto& [key, record] : g_records) {
      if (record->finished) done.push_back(key);
    }
  }
  for (uint64_t key : done) end_record(key);
  bool empty = false;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    empty = g_records.empty();
  }
  if (empty) stop_sweep();
  return 0;
}

// Engine thread, with the lock held and the record found.
int32_t handle_event(mini_record* r, const evm_http_event* e) {
  const evm_mini_http_param& p = r->request;
  if ((e->type == EV_HTTP_DATA || e->type == EV_HTTP_POST_SENT) && r->lent) --r->lent;
  if (r->finished) {
    if (e->type == EV_HTTP_DATA && r->owned.erase(e->received_buffer)) std::free(e->received_buffer);
    return -1;
  }
  switch (e->type) {
    case EV_HTTP_HEADER:
      if (e->header) r->header = *e->header;
      return 0;
    case EV_HTTP_BUFFER_WANTED: {
      if (!e->buffer || !e->buffer_length) return -1;
      if (!p.to_file) {
        // The body goes into the caller's buffer: lend its unused tail.
        if (!p.recv_buffer || r->received >= p.recv_size) {
          // The engine waits for a buffer that never comes and sends no end
          // of its own: the transfer ends here, at the next sweep.
          if (!r->error) r->error = EM_BUFFER_TOO_SMALL;
          r->result = r->error;
          r->finished = true;
          return EM_BUFFER_TOO_SMALL;
        }
        uint64_t room = p.recv_size - r->received;
        *e->buffer = static_cast<uint8_t*>(p.recv_buffer) + r->received;
        if (*e->buffer_length == 0 || *e->buffer_length > room) *e->buffer_length = static_cast<uint32_t>(room);
        ++r->lent;
        return 0;
      }
      uint32_t size = *e->buffer_length ? *e->buffer_length : 16384;
      auto* buffer = static_cast<uint8_t*>(std::malloc(size));
      if (!buffer) return EM_NO_SPACE;
      r->owned.insert(buffer);
      *e->buffer = buffer;
      *e->buffer_length = size;
      ++r->lent;
      return 0;
    }
    case EV_HTTP_DATA: {
      if (!p.to_file) {
        r->received += e->received_length;
        return 0;
      }
      int32_t rc = 0;
      if (e->received_length > 0 && !r->error) {
        if (r->fd < 0) {
          std::string part = target_path(p) + ".part";
          unlink(part.c_str());
          r->fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
          if (r->fd < 0) {
            rc = errno ? errno : -1;
          } else {
            r->file_opened = true;
          }
        }
        if (r->fd >= 0) {
          uint32_t done = 0;
          while (done < e->received_length) {
            ssize_t n = pwrite(r->fd, e->received_buffer + done, e->received_length - done,
                               static_cast<off_t>(r->received + done));
            if (n <= 0) {
              rc = n < 0 ? errno : EM_NO_SPACE;
              break;
            }
            done += static_cast<uint32_t>(n);
          }
          r->received += done;
        }
        if (rc) r->error = rc;
      }
      if (r->owned.erase(e->received_buffer)) std::free(e->received_buffer);
      return rc;
    }
    case EV_HTTP_FINISHED: {
      int32_t result = e->result;
      // The engine ends a 304 with the status as its result.
      if (r->header.status_code == 304 && (result == 304 || result == 0)) result = 0;
      else if (result == 0 && r->header.status_code != 0 && !is_2xx(r->header.status_code))
        result = static_cast<int32_t>(r->header.status_code);
      if (result == 0 && r->error) result = r->error;
      r->result = result;
      r->finished = true;
      if (r->fd >= 0) {
        close(r->fd);
        r->fd = -1;
      }
      return 0;
    }
    default:
      return 0;
  }
}

int start_checks(const evm_mini_http_param& p) {
  if (p.to_file) {
    if (p.dir_length == 0 || p.dir_length > 255) return EM_INVALID_ARGUMENT;
    if (!name_ok(p.name, p.name_length)) return EM_INVALID_ARGUMENT;
  }
  return 0;
}

// Stores the record of a request about to start; the engine's events find it
// by the key, which goes to the engine as the request's user data.
mini_record* prepare(ev_http_request* request, const evm_mini_http_param& p, bool get_file,
                     evm_http_callback file_callback) {
  auto* record = new mini_record;
  record->request = p;
  // The engine holds the POST body and the request's own receive buffer
  // from its start; each comes back once.
  record->lent = (request->post_content_length ? 1 : 0) + (request->recv_buffer_length ? 1 : 0);
  record->get_file = get_file;
  record->file_callback = file_callback;
  insert(record);
  request->user_data = static_cast<uintptr_t>(record->key);
  return record;
}

// The engine took the request: the sweep may end the record from now on.
void started(mini_record* record, uint32_t http_id) {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    record->http_id = http_id;
    record->request.http_id = http_id;
  }
  start_sweep();
}

int start_engine() {
  if (em_is_ev_running()) return 0;
  if (int rc = em_start_ev()) return rc;
  return em_is_ev_running() ? 0 : -1;
}

int mini_impl(evm_mini_http_param* p, bool post) {
  if (int rc = start_checks(*p)) return rc;
  ev_http_request request{};
  request.url = p->url;
  request.url_length = p->url_length;
  request.post_content_length = p->send_length;
  request.send_gzip = p->gzip;
  request.accept_gzip = p->gzip;
  request.post_data = static_cast<const uint8_t*>(p->send_data);
  request.post_data_length = p->send_length;
  request.recv_buffer = static_cast<uint8_t*>(p->recv_buffer);
  request.recv_buffer_length = p->recv_size;
  // A to-file transfer writes what arrives in the caller's buffer as well, so
  // the body never has to fit it.
  request.callback = mini_http_resp_callback;
  request.timeout_s = p->timeout_s;
  if (int rc = start_engine()) return rc;
  mini_record* record = prepare(&request, *p, false, nullptr);
  uint32_t id = 0;
  int rc = post ? iev_http_post(&request, &id) : iev_http_get(&request, &id);
  if (rc) {
    forget(record);
    return rc;
  }
  p->http_id = id;
  started(record, id);
  return 0;
}

}  // namespace

int32_t mini_http_resp_callback(const evm_http_event* event) {
  if (!event) return -1;
  std::lock_guard<std::mutex> hold(g_lock);
  auto it = g_records.find(static_cast<uint64_t>(event->user_data));
  if (it == g_records.end()) return -1;
  // An id known already must be the event's (a late event of an ended request
  // never reaches a record that took its key).
  if (it->second->http_id != 0 && it->second->http_id != event->request_id) return -1;
  return handle_event(it->second, event);
}

std::string mini_describe() {
  std::lock_guard<std::mutex> hold(g_lock);
  std::string text;
  for (const auto& [key, r] : g_records) {
    char line[640];
    std::snprintf(line, sizeof line, "transfer %llu id %u finished %d result %d status %u received %llu: %.*s/%.*s\n",
                  static_cast<unsigned long long>(key), r->http_id, r->finished ? 1 : 0, r->result,
                  r->header.status_code, static_cast<unsigned long long>(r->received),
                  static_cast<int>(r->request.dir_length), r->request.dir, static_cast<int>(r->request.name_length),
                  r->request.name);
    text += line;
  }
  return text;
}

int init_mini_task_module() { return 0; }

int uninit_mini_task_module() {
  stop_sweep();
  mini_clear();
  return 0;
}

int mini_clear() {
  // Every request is closed; the wait for what the engine still holds is
  // short (its cancelled operations come back on its next pass) and bounded.
  const auto until = std::chrono::steady_clock::now() + kLentWait;
  for (;;) {
    std::vector<uint64_t> keys;
    {
      std::lock_guard<std::mutex> hold(g_lock);
      for (auto& [key, record] : g_records) {
        if (record->http_id != 0) keys.push_back(key);
      }
    }
    if (keys.empty()) break;
    const bool force = std::chrono::steady_clock::now() >= until;
    for (uint64_t key : keys) end_record(key, force);
    if (force) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop_sweep();
  return 0;
}

int em_http_get_file_impl(const evm_http_get_file_param* p, uint32_t* http_id) {
  if (!name_ok(p->name, p->name_length) || p->dir_length > 255) return EM_INVALID_ARGUMENT;
  if (!extra_headers_ok(p->extra_headers, p->extra_headers_length)) return EM_INVALID_ARGUMENT;
  ev_http_request request{};
  request.url = p->url;
  request.url_length = p->url_length;
  request.referer = p->referer;
  request.referer_length = p->referer_length;
  request.extra_headers = p->extra_headers;
  request.extra_headers_length = p->extra_headers_length;
  for (int i = 0; i < 4; ++i) request.reserved[i] = p->reserved[i];
  request.accept_gzip = p->accept_gzip;
  request.callback = mini_http_resp_callback;
  request.timeout_s = p->timeout_s;
  if (int rc = start_engine()) return rc;

  evm_mini_http_param copy{};
  copy.url = p->url;
  copy.url_length = p->url_length;
  copy.to_file = 1;
  std::memcpy(copy.dir, p->dir, sizeof copy.dir);
  copy.dir_length = p->dir_length;
  std::memcpy(copy.name, p->name, sizeof copy.name);
  copy.name_length = p->name_length;
  copy.gzip = p->accept_gzip;
  copy.user_data = p->user_data;
  copy.timeout_s = p->timeout_s;
  mini_record* record = prepare(&request, copy, true, p->callback);
  uint32_t id = 0;
  if (int rc = iev_http_get(&request, &id)) {
    forget(record);
    return rc;
  }
  started(record, id);
  *http_id = id;
  return 0;
}

int em_get_mini_file_from_url_impl(evm_mini_http_param* p) { return mini_impl(p, false); }
int em_post_mini_file_to_url_impl(evm_mini_http_param* p) { return mini_impl(p, true); }

int em_http_post_impl(const evm_http_post_param* p, uint32_t* http_id) {
  if (!extra_headers_ok(p->extra_headers, p->extra_headers_length)) return EM_INVALID_ARGUMENT;
  ev_http_request request{};
  request.url = p->url;
  request.url_length = p->url_length;
  request.referer = p->referer;
  request.referer_length = p->referer_length;
  request.extra_headers = p->extra_headers;
  request.extra_headers_length = p->extra_headers_length;
  request.post_content_length = p->post_length;
  request.send_gzip = p->send_gzip;
  request.accept_gzip = p->accept_gzip;
  request.post_data = static_cast<const uint8_t*>(p->data);
  request.post_data_length = p->data_length;
  request.recv_buffer = static_cast<uint8_t*>(p->recv_buffer);
  request.recv_buffer_length = p->recv_size;
  request.callback = p->callback;
  request.user_data = p->user_data;
  request.timeout_s = p->timeout_s;
  if (int rc = start_engine()) return rc;
  return iev_http_post(&request, http_id);
}

int em_http_get_file(const evm_http_get_file_param* param, uint32_t* http_id) {
  // A connection still being made at start-up is finished first: the first
  // screen's refreshes come before the scheduler's next pass would.
  if (em_network_state() == 1) kx_check_net_connection_result();
  if (!em_is_net_ok(1)) return -1;
  return em_http_get_file_impl(param, http_id);
}
int em_get_mini_file_from_url(evm_mini_http_param* param) {
  if (!em_is_net_ok(1)) return -1;
  return em_get_mini_file_from_url_impl(param);
}
int em_post_mini_file_to_url(evm_mini_http_param* param) {
  if (!em_is_net_ok(1)) return -1;
  return em_post_mini_file_to_url_impl(param);
}
int em_http_post(const evm_http_post_param* param, uint32_t* http_id) {
  if (!em_is_net_ok(1)) return -1;
  return em_http_post_impl(param, http_id);
}
