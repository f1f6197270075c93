/*
 * Implements the engine's function table in memory, so tests can script its answers and read back
 * what was called. Table functions log their name, look up a scripted answer in the shared Engine
 * and return it. HTTP starts register a request, whose callback is then fed events by the test
 * through http_header, http_body and http_finish, or by a thread that makes a real request. One
 * lock guards the script, the log and the request maps, and it is released before a callback runs.
 * A test calls install first, fills in the script after it, and ends with uninstall, which joins
 * the threads.
 */
#include "evm/tests/fake_engine.h"

#include <algorithm>
#include <cstring>
#include <chrono>
#include <set>
#include <memory>
#include <thread>

#include "testing/support/http_client.h"

namespace fake {
namespace {

Engine g_engine;
// Threads started by f_http_start, guarded by g_engine.lock. They have to be joined through
// http_join, because destroying a std::thread that is still joinable terminates the program.
std::vector<std::thread> g_early;


// Copies the callback and its user_data under the lock, then calls it with the lock released. The
// callback may call back into the table, and those functions take the same non-recursive lock.
// Returns the callback's answer, or -1 for an id that is not registered.
int32_t emit(uint32_t id, ev_http_event event) {
  ev_http_callback callback = nullptr;
  {
    std::lock_guard<std::mutex> hold(g_engine.lock);
    auto it = g_engine.http.find(id);
    if (it == g_engine.http.end()) return -1;
    callback = it->second.callback;
    event.user_data = it->second.user_data;
  }
  event.request_id = id;
  return callback(&event);
}

// Takes the lock itself, so no caller may hold it. Each call lands in both calls and values, with
// value 0 when the caller gives none. The result is the scripted answer for that name, or 0.
int32_t log(const char* name, int64_t value = 0) {
  std::lock_guard<std::mutex> hold(g_engine.lock);
  g_engine.calls.emplace_back(name);
  g_engine.values.emplace_back(name, value);
  auto it = g_engine.answers.find(name);
  return it == g_engine.answers.end() ? 0 : it->second;
}

// Shared by the five creations. The result comes from create_results, one entry per call, and
// log's answer is not used. With create_results {4199, 0} the first call returns 4199 and leaves
// *task_id alone, the second returns 0 and hands out the next id. A failed creation uses up no id.
int32_t create(const char* name, uint32_t* task_id) {
  log(name);
  std::lock_guard<std::mutex> hold(g_engine.lock);
  int32_t rc = 0;
  if (!g_engine.create_results.empty()) {
    rc = g_engine.create_results.front();
    g_engine.create_results.pop_front();
  }
  if (rc == 0 && task_id) *task_id = g_engine.next_task_id++;
  return rc;
}

// A second init without an uninit between is refused before init_result is looked at. A scripted
// failure leaves started false, so a later init can still succeed.
int32_t f_init(ev_proxy_info*) {
  log("init");
  std::lock_guard<std::mutex> hold(g_engine.lock);
  if (g_engine.started) return EV_STARTED_ALREADY;
  if (g_engine.init_result) return g_engine.init_result;
  g_engine.started = true;
  g_engine.critical = 0;
  return 0;
}
int32_t f_uninit() {
  log("uninit");
  std::lock_guard<std::mutex> hold(g_engine.lock);
  if (!g_engine.started) return -1;
  g_engine.started = false;
  return 0;
}
int32_t f_check_running() {
  std::lock_guard<std::mutex> hold(g_engine.lock);
  // An override of 0 or 1 lets a test make the engine look stopped or running regardless of init.
  // These polls are not logged, so they don't show up in calls().
  if (g_engine.running_override >= 0) return g_engine.running_override;
  return g_engine.started ? 1 : 0;
}
int32_t f_check_critical_error() {
  std::lock_guard<std::mutex> hold(g_engine.lock);
  return g_engine.started ? g_engine.critical : 0;
}
const char* f_get_version() {
  std::lock_guard<std::mutex> hold(g_engine.lock);
  // The pointer is into g_engine.version and stays good only until that string is next changed,
  // which install does.
  return g_engine.version.c_str();
}
void keep_url(const char* url, uint32_t url_length, const char* cookie, uint32_t cookie_length) {
  std::lock_guard<std::mutex> hold(g_engine.lock);
  // Lengths rule, not terminators: exactly url_length bytes are kept. A null pointer is stored as
  // an empty string, whatever length came with it.
  g_engine.last_url.assign(url ? url : "", url ? url_length : 0);
  g_engine.last_cookie.assign(cookie ? cookie : "", cookie ? cookie_length : 0);
}
int32_t f_new_url(const char* url, uint32_t url_length, const char*, uint32_t, const char* cookie,
                  uint32_t cookie_length, const char*, uint32_t, const char*, uint32_t, uint32_t* id) {
  keep_url(url, url_length, cookie, cookie_length);
  return create("create_new_task_by_url", id);
}
int32_t f_continue_url(const char* url, uint32_t url_length, const char*, uint32_t, const char* cookie,
                       uint32_t cookie_length, const char*, uint32_t, const char*, uint32_t, uint32_t* id) {
  keep_url(url, url_length, cookie, cookie_length);
  return create("create_continue_task_by_url", id);
}
int32_t f_new_vcid(const uint8_t*, uint64_t, const char*, uint32_t, const char*, uint32_t, uint32_t* id) {
  return create("create_new_task_by_vcid", id);
}
int32_t f_continue_vcid(const uint8_t*, const char*, uint32_t, const char*, uint32_t, uint32_t* id) {
  return create("create_continue_task_by_vcid", id);
}
int32_t f_gcid(const uint8_t*, uint64_t, const uint8_t*, const char*, uint32_t, const char*, uint32_t, uint32_t* id) {
  return create("create_task_by_vcid_file_size_gcid", id);
}
int32_t f_get_task_info(uint32_t id, ev_task_info* info) {
  std::lock_guard<std::mutex> hold(g_engine.lock);
  auto it = g_engine.infos.find(id);
  if (it == g_engine.infos.end() || it->second.empty()) return EV_NO_TASK;
  *info = it->second.front();
  // Keeps the last entry in place: with A and B queued, successive calls give A, B, B, and so on.
  // An id with no entries gets EV_NO_TASK.
  if (it->second.size() > 1) it->second.pop_front();
  return 0;
}

// A live request's thread holds `busy` while a buffer is lent and while it
// calls back, so a close waits until every lent buffer has come back.
struct Live {
  std::mutex busy;
  // Read and written under busy. Once it is set, live_emit drops events for this request instead
  // of calling back.
  bool closed = false;
};
std::map<uint32_t, std::shared_ptr<Live>> g_live;  // under g_engine.lock

// Checks closed and calls back under one hold of busy, so a close that has set closed knows that
// no callback from here is running or will follow. Must not be called with busy held, since the
// mutex is not recursive.
int32_t live_emit(uint32_t id, Live& live, ev_http_event event) {
  std::lock_guard<std::mutex> hold(live.busy);
  if (live.closed) return -1;
  return emit(id, event);
}

// The request's texts, copied before the start returns.
kxtest::HttpCall live_call(const ev_http_request& r) {
  kxtest::HttpCall call;
  call.url.assign(r.url, r.url_length);
  if (r.extra_headers) call.extra_headers.assign(r.extra_headers, r.extra_headers_length);
  // Headers are appended as whole lines straight after the caller's extra_headers, so that text
  // has to end with its own line break.
  if (r.referer && r.referer_length) {
    call.extra_headers += "Referer: " + std::string(r.referer, r.referer_length) + "\r\n";
  }
  // The content length alone makes the request a POST, even when post_data is null; the body is
  // then empty.
  if (r.post_content_length) {
    call.method = "POST";
    if (r.post_data) call.body.assign(reinterpret_cast<const char*>(r.post_data), r.post_data_length);
    if (r.send_gzip) call.extra_headers += "Content-Encoding: gzip\r\n";
  }
  if (r.accept_gzip) call.extra_headers += "Accept-Encoding: gzip,deflate\r\n";
  return call;
}

// Thread body of one live request. Everything is passed by value because the caller's request may
// be gone by now. Of r, only numbers and the receive buffer are used; the texts were already
// copied into call. Sends the header, then pairs of buffer and data events, then one final event.
void run_live(uint32_t id, ev_http_request r, kxtest::HttpCall call, std::shared_ptr<Live> live) {
  // A time-out of 0 means 180 s, that is 180000 ms.
  call.timeout_ms = static_cast<int>((r.timeout_s ? r.timeout_s : 180) * 1000);
  int status = 0;
  // Set when the callback refuses the header, gives no buffer, or the request was closed. It stops
  // the body loop and turns the final result into -1.
  bool failed = false;
  uint8_t* own = r.recv_buffer;  // the request's own buffer goes first
  uint32_t own_length = r.recv_buffer_length;
  call.on_header = [&](const kxtest::HttpAnswer& a) {
    status = a.status;
    evm_http_header header{};
    header.status_code = static_cast<uint32_t>(a.status);
    auto get = [&](const char* name) {
      auto it = a.headers.find(name);
      return it == a.headers.end() ? std::string() : it->second;
    };
    std::snprintf(header.last_modified, sizeof header.last_modified, "%s", get("last-modified").c_str());
    std::string cookie = get("set-cookie");
    if (!cookie.empty()) {
      // Only the part before the first semicolon is passed on: "a=1; Path=/" becomes "Cookie:
      // a=1". Without a semicolon the whole value is kept.
      std::snprintf(header.cookie, sizeof header.cookie, "Cookie: %s", cookie.substr(0, cookie.find(';')).c_str());
    }
    std::snprintf(header.content_encoding, sizeof header.content_encoding, "%s", get("content-encoding").c_str());
    header.content_length = a.content_length;
    ev_http_event event{};
    event.type = EV_HTTP_HEADER;
    event.header = &header;
    if (live_emit(id, *live, event) != 0) failed = true;
  };
  // Splits what arrived into pieces that fit the lent buffers. With no buffer in the request and
  // the callback keeping the offered size, 40000 bytes in one call go out as 16384, 16384 and
  // 7232.
  call.on_body = [&](const char* data, size_t length) {
    while (length > 0 && !failed) {
      // Held from lending the buffer to handing it back, so a close cannot finish while memcpy
      // writes into it. That is why the events below use emit and not live_emit, which would lock
      // busy again.
      std::lock_guard<std::mutex> hold(live->busy);
      if (live->closed) {
        failed = true;
        return;
      }
      uint8_t* buffer = own;
      uint32_t size = own_length;
      // The request's own buffer serves for the first piece only and needs no buffer event. Later
      // pieces ask the callback for one.
      own = nullptr;
      own_length = 0;
      if (!buffer || size == 0) {
        size = 16384;
        ev_http_event want{};
        want.type = EV_HTTP_BUFFER_WANTED;
        // The callback answers through these pointers: it sets the buffer and may change the size.
        want.buffer = &buffer;
        want.buffer_length = &size;
        if (emit(id, want) != 0 || !buffer) {
          failed = true;
          return;
        }
      }
      uint32_t n = static_cast<uint32_t>(std::min<size_t>(size, length));
      std::memcpy(buffer, data, n);
      data += n;
      length -= n;
      ev_http_event got{};
      got.type = EV_HTTP_DATA;
      got.received_buffer = buffer;
      got.received_length = n;
      emit(id, got);
    }
  };
  // Blocks until the transfer ends; the two handlers above run during this call and use this
  // function's locals by reference.
  int rc = kxtest::http_call(call);
  ev_http_event done{};
  done.type = EV_HTTP_FINISHED;
  // A transport error or a stopped transfer outranks the status. Otherwise 200 leaves the result
  // at 0, while 304 and 404 are passed on as they are.
  if (rc != 0 || failed) {
    done.result = -1;
  } else if (status == 304) {
    done.result = 304;
  } else if (status < 200 || status >= 300) {
    done.result = status;
  }
  live_emit(id, *live, done);
}

// A scripted answer for http_get or http_post refuses the start before an id is used up or a
// request registered.
int32_t f_http_start(const char* name, const ev_http_request* request, uint32_t* id) {
  if (int32_t rc = log(name)) return rc;
  bool answer = false;
  {
    std::lock_guard<std::mutex> hold(g_engine.lock);
    *id = g_engine.next_http_id++;
    g_engine.http[*id] = *request;
    // The thread is created under the lock, so its emit has to wait until the request is
    // registered and the lock is free. The id is copied because the caller's pointer may not
    // outlive this call.
    if (g_engine.early_header) {
      uint32_t new_id = *id;
      g_early.emplace_back([new_id] { http_header(new_id, 200); });
    }
    if (g_engine.live_http) {
      auto live = std::make_shared<Live>();
      g_live[*id] = live;
      // live_call runs here, on the caller's thread, so the texts are copied before the start
      // returns.
      g_early.emplace_back(run_live, *id, *request, live_call(*request), live);
    }
    answer = g_engine.answer_before_return;
  }
  // Runs after the lock is released: the new thread needs it in emit, and joining that thread
  // while holding it would hang.
  if (answer) {
    const uint32_t new_id = *id;
    std::thread([new_id] {
      http_header(new_id, 404);
      http_finish(new_id, 404);
    }).join();
  }
  return 0;
}

// Bodies being sent per request, and requests being closed: a close waits
// until no lent buffer is in use, as the engine does.
std::map<uint32_t, int> g_in_flight;
std::set<uint32_t> g_closing;

// Closes in steps: stop the live thread's events, refuse new http_body calls, wait for the ones
// under way, optionally send a last event, then forget the id. The scripted answer for http_close
// is not used; an unknown id gives -1.
int32_t f_http_close(uint32_t id) {
  log("http_close", id);
  bool emit_finish = false;
  {
    std::lock_guard<std::mutex> hold(g_engine.lock);
    if (!g_engine.http.count(id)) return -1;
    emit_finish = g_engine.close_emits_finish;
  }
  std::shared_ptr<Live> live;
  {
    std::lock_guard<std::mutex> hold(g_engine.lock);
    auto it = g_live.find(id);
    if (it != g_live.end()) live = it->second;
  }
  if (live) {
    // Taken without g_engine.lock, because the live thread holds busy while emit takes
    // g_engine.lock. Taking them in the opposite order here could deadlock.
    std::lock_guard<std::mutex> hold(live->busy);
    live->closed = true;
  }
  {
    std::lock_guard<std::mutex> hold(g_engine.lock);
    g_closing.insert(id);
  }
  // Up to 5000 sleeps of 1 ms, so a body that does not end delays the close by some seconds
  // instead of for good. The lock is dropped around each sleep so that http_body can count itself
  // out.
  for (int k = 0; k < 5000; ++k) {
    {
      std::lock_guard<std::mutex> hold(g_engine.lock);
      if (g_in_flight[id] == 0) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Has to come before the erase below, since emit finds the callback by id. It goes through emit
  // directly, so a live request's closed flag does not hold it back.
  if (emit_finish) http_finish(id, -1);
  std::lock_guard<std::mutex> hold(g_engine.lock);
  g_engine.http.erase(id);
  g_live.erase(id);
  g_closing.erase(id);
  g_in_flight.erase(id);
  return 0;
}

// Most entries only log their name and one telling argument and return the scripted answer; output
// parameters are then left untouched. The lambdas capture nothing, which lets them convert to
// plain function pointers.
const iev_table kTable = {
    .init = f_init,
    .uninit = f_uninit,
    .check_running = f_check_running,
    .check_critical_error = f_check_critical_error,
    .get_version = f_get_version,
    .create_new_task_by_url = f_new_url,
    .create_continue_task_by_url = f_continue_url,
    .create_new_task_by_vcid = f_new_vcid,
    .create_continue_task_by_vcid = f_continue_vcid,
    .create_task_by_vcid_file_size_gcid = f_gcid,
    .set_task_no_disk = [](uint32_t id) { return log("set_task_no_disk", id); },
    .vod_set_task_check_data = [](uint32_t id) { return log("vod_set_task_check_data", id); },
    .start_task = [](uint32_t id) { return log("start_task", id); },
    .stop_task = [](uint32_t id) { return log("stop_task", id); },
    .delete_task = [](uint32_t id) { return log("delete_task", id); },
    .get_task_info = f_get_task_info,
    .get_task_file_name =
        [](uint32_t id, char* buffer, uint32_t* length) {
          if (int32_t rc = log("get_task_file_name", id)) return rc;
          std::lock_guard<std::mutex> hold(g_engine.lock);
          auto it = g_engine.file_names.find(id);
          // The buffer needs room for the terminator too: "a.bin" has 5 characters and needs a
          // *length of at least 6. On success *length becomes 5, without the terminator.
          if (it == g_engine.file_names.end() || it->second.size() >= *length) return EV_NO_TASK;
          std::memcpy(buffer, it->second.c_str(), it->second.size() + 1);
          *length = static_cast<uint32_t>(it->second.size());
          return 0;
        },
    .get_task_vcid = [](uint32_t id, uint8_t*) { return log("get_task_vcid", id); },
    .remove_tmp_file = [](const char*, const char*) { return log("remove_tmp_file"); },
    // The engine does not support these two.
    .set_seed_switch_type =
        [](int32_t type) {
          // Logged so that a test can count it, but the result is fixed and a scripted answer has
          // no effect.
          log("set_seed_switch_type", type);
          return EV_NOT_SUPPORTED;
        },
    .set_download_record_file_path =
        [](const char*, uint32_t) {
          log("set_download_record_file_path");
          return EV_NOT_SUPPORTED;
        },
    .set_max_tasks = [](uint32_t n) { return log("set_max_tasks", n); },
    .set_limit_speed = [](int32_t down, int32_t) { return log("set_limit_speed", down); },
    .set_max_task_connection = [](uint32_t n) { return log("set_max_task_connection", n); },
    .vod_read_file = [](uint32_t id, uint64_t, uint64_t, uint8_t*, int32_t) { return log("vod_read_file", id); },
    .vod_set_buffer_time = [](int32_t t) { return log("vod_set_buffer_time", t); },
    .vod_get_buffer_percent = [](uint32_t id, int32_t*) { return log("vod_get_buffer_percent", id); },
    .vod_get_download_position = [](uint32_t id, uint64_t*) { return log("vod_get_download_position", id); },
    .vod_set_vod_buffer_size = [](int32_t s) { return log("vod_set_vod_buffer_size", s); },
    .vod_get_bitrate = [](uint32_t id, int32_t, uint32_t*) { return log("vod_get_bitrate", id); },
    .vod_is_download_finished = [](uint32_t id, int32_t*) { return log("vod_is_download_finished", id); },
    .vod_report = [](uint32_t id, vod_play_report*) { return log("vod_report", id); },
    .stop_vod = [](uint32_t id, int32_t) { return log("stop_vod", id); },
    .reporter_set_version = [](const char*, int32_t n) { return log("reporter_set_version", n); },
    .reporter_new_install = [](int32_t flag) { return log("reporter_new_install", flag); },
    .reporter_mobile_user_action_to_file = [](int32_t, int32_t type, const void*,
                                              uint32_t) { return log("reporter_mobile_user_action_to_file", type); },
    .reporter_init = [](const char*, uint32_t length) { return length > 236 ? -1 : log("reporter_init", length); },
    .reporter_uninit = [] { return log("reporter_uninit"); },
    .http_get = [](const ev_http_request* r, uint32_t* id) { return f_http_start("http_get", r, id); },
    .http_post = [](const ev_http_request* r, uint32_t* id) { return f_http_start("http_post", r, id); },
    .http_close = f_http_close,
    .set_task_write_mode = [](uint32_t id, int32_t mode) { return log("set_task_write_mode", id * 10 + mode); },
};

}  // namespace

Engine& engine() { return g_engine; }

// Resets before registering, so set the script after this call. Task and HTTP ids start at 1
// again, which lets tests name them directly.
void install() {
  {
    std::lock_guard<std::mutex> hold(g_engine.lock);
    g_engine.calls.clear();
    g_engine.values.clear();
    g_engine.version = "1.8.0.0";
    g_engine.started = false;
    g_engine.running_override = -1;
    g_engine.critical = 0;
    g_engine.init_result = 0;
    g_engine.create_results.clear();
    g_engine.last_url.clear();
    g_engine.last_cookie.clear();
    g_engine.file_names.clear();
    g_engine.next_task_id = 1;
    g_engine.infos.clear();
    g_engine.answers.clear();
    g_engine.http.clear();
    g_engine.next_http_id = 1;
    g_engine.early_header = false;
    g_engine.close_emits_finish = false;
    g_engine.live_http = false;
    g_live.clear();
    g_in_flight.clear();
    g_closing.clear();
  }
  iev_register_table(&kTable);
}

void uninstall() {
  // Joins first, so that no thread started here still calls back once the table is gone.
  http_join();
  iev_register_table(nullptr);
}

// The header lives on this stack frame, so a callback has to copy what it wants to keep. The
// cookie is passed as given, without a "Cookie: " prefix being added.
int32_t http_header(uint32_t id, uint32_t status, uint64_t length, const char* cookie) {
  evm_http_header header{};
  header.status_code = status;
  header.content_length = length;
  std::snprintf(header.cookie, sizeof header.cookie, "%s", cookie);
  ev_http_event event{};
  event.type = EV_HTTP_HEADER;
  event.header = &header;
  return emit(id, event);
}

int32_t http_body(uint32_t id, const std::string& data, uint32_t piece) {
  {
    std::lock_guard<std::mutex> hold(g_engine.lock);
    // Checked and counted under one hold of the lock: a close either sees this body in g_in_flight
    // and waits, or has already marked the id and the body is refused.
    if (g_closing.count(id) || !g_engine.http.count(id)) return -1;
    ++g_in_flight[id];
  }
  // Counts the body out on every return, including the early ones, or a close would wait out its
  // full limit. The destructor locks, so the lock must be free when the function returns.
  struct done {
    uint32_t id;
    ~done() {
      std::lock_guard<std::mutex> hold(g_engine.lock);
      --g_in_flight[id];
    }
  } guard{id};
  size_t at = 0;
  while (at < data.size()) {
    uint8_t* buffer = nullptr;
    // Offered size, which the callback may change. With piece 4 and 10 bytes of data, an unchanged
    // size gives pieces of 4, 4 and 2. Empty data sends no event and returns 0.
    uint32_t size = piece;
    ev_http_event want{};
    want.type = EV_HTTP_BUFFER_WANTED;
    want.buffer = &buffer;
    want.buffer_length = &size;
    if (int32_t rc = emit(id, want)) return rc;
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(size, data.size() - at));
    std::memcpy(buffer, data.data() + at, n);
    at += n;
    ev_http_event got{};
    got.type = EV_HTTP_DATA;
    got.received_buffer = buffer;
    got.received_length = n;
    if (int32_t rc = emit(id, got)) return rc;
  }
  return 0;
}

int32_t http_finish(uint32_t id, int32_t result) {
  ev_http_event event{};
  event.type = EV_HTTP_FINISHED;
  event.result = result;
  return emit(id, event);
}

bool http_open(uint32_t id) {
  std::lock_guard<std::mutex> hold(g_engine.lock);
  return g_engine.http.count(id) != 0;
}

void http_join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> hold(g_engine.lock);
    // Takes the list out under the lock and joins outside it, because the threads need the same
    // lock to emit.
    threads.swap(g_early);
  }
  for (auto& t : threads) t.join();
}

int count(const std::string& call) {
  std::lock_guard<std::mutex> hold(g_engine.lock);
  return static_cast<int>(std::count(g_engine.calls.begin(), g_engine.calls.end(), call));
}

std::vector<std::string> calls() {
  std::lock_guard<std::mutex> hold(g_engine.lock);
  return g_engine.calls;
}

// Searches from the newest entry back. -1 means the call was not logged, and looks the same as a
// logged value of -1.
int64_t last_value(const std::string& call) {
  std::lock_guard<std::mutex> hold(g_engine.lock);
  for (auto it = g_engine.values.rbegin(); it != g_engine.values.rend(); ++it) {
    if (it->first == call) return it->second;
  }
  return -1;
}

}  // namespace fake
