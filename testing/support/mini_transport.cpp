/*
 * Offers an asynchronous GET and POST on top of the blocking http_call, with one thread per
 * request. The body goes either into the caller's buffer or into a file, and the outcome is
 * reported through the callback on that thread. Threads gather in a shared list guarded by g_lock
 * until mini_join collects them.
 */
#include "testing/support/mini_transport.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/support/http_client.h"

namespace kxtest {
namespace {

constexpr int32_t kBufferTooSmall = 102411;

std::mutex g_lock;
std::vector<std::thread> g_threads;

// The parameter struct is copied, but the memory behind url, send_data and recv_buffer is not, so
// it must stay valid until the request has finished.
void run(evm_mini_http_param p, bool post) {
  HttpCall call;
  call.url.assign(p.url, p.url_length);
  call.method = post ? "POST" : "GET";
  if (post && p.send_data) call.body.assign(static_cast<const char*>(p.send_data), p.send_length);
  call.timeout_ms = int(p.timeout_s ? p.timeout_s : 180) * 1000;

  evm_http_header header{};
  int32_t result = 0;
  uint64_t received = 0;
  std::string target, part;
  FILE* file = nullptr;
  if (p.to_file) {
    std::string dir(p.dir, strnlen(p.dir, p.dir_length));
    if (dir.empty() || dir.back() != '/') dir += '/';
    target = dir + std::string(p.name, strnlen(p.name, p.name_length));
    part = target + ".part";
  }
  call.on_header = [&](const HttpAnswer& answer) { header.status_code = uint32_t(answer.status); };
  call.on_body = [&](const char* data, size_t length) {
    // The first failure sticks: later pieces are still read from the connection but ignored.
    if (result) return;
    if (p.to_file) {
      if (!file) file = std::fopen(part.c_str(), "wb");
      if (!file || std::fwrite(data, 1, length, file) != length) result = -1;
    } else if (received + length > p.recv_size) {
      // A piece that does not fit is dropped whole. With recv_size 100 and 80 received, a piece of
      // 30 fails and the count stays 80.
      result = kBufferTooSmall;
      return;
    } else {
      std::memcpy(static_cast<char*>(p.recv_buffer) + received, data, length);
    }
    received += length;
  };
  if (http_call(call) != 0 && result == 0) result = -1;
  // A status outside 200 to 299 becomes the result itself, so a 404 reports 404 unless an earlier
  // error is already set.
  if (result == 0 && (header.status_code < 200 || header.status_code > 299)) result = int32_t(header.status_code);
  if (p.to_file) {
    if (file && std::fclose(file) != 0 && result == 0) result = -1;
    if (result == 0 && !file) {
      // An empty body still makes the file.
      FILE* empty = std::fopen(part.c_str(), "wb");
      if (!empty || std::fclose(empty) != 0) result = -1;
    }
    // The target name appears only once the download is complete and closed; on failure the
    // partial file is removed instead.
    if (result == 0 && std::rename(part.c_str(), target.c_str()) != 0) result = -1;
    if (result != 0) std::remove(part.c_str());
  }
  if (p.callback) p.callback(p.user_data, result, p.recv_buffer, uint32_t(received), &header, p.send_length);
}

int32_t start(evm_mini_http_param* param, bool post) {
  if (!param || !param->url || param->url_length == 0) return 1624;
  std::lock_guard<std::mutex> hold(g_lock);
  g_threads.emplace_back(run, *param, post);
  return 0;
}

}  // namespace

int32_t mini_post(evm_mini_http_param* param) { return start(param, true); }
int32_t mini_get(evm_mini_http_param* param) { return start(param, false); }

void mini_join() {
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> hold(g_lock);
      // Joining happens on a swapped-out list without the lock, so a callback can start another
      // request meanwhile; the outer loop then picks that thread up.
      threads.swap(g_threads);
    }
    if (threads.empty()) return;
    for (std::thread& t : threads) t.join();
  }
}

}  // namespace kxtest
