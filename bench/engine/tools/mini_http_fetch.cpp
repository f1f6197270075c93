// Runs GET requests one after another through the engine HTTP client (each
// started from the previous one's final event) and prints
// "<requests> <bytes> <seconds>".
// Usage: mini_http_fetch <url list file>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/http_data_pipe/http_data_pipe.h"
#include "engine/http_data_pipe/mini_http.h"
#include "engine/socket_proxy/socket_proxy.h"
#include "runtime/asyn_frame/asyn_frame.h"
#include "runtime/common/mempool.h"
#include "runtime/common/range.h"
#include "runtime/common/settings.h"
#include "runtime/interface/network.h"

namespace {

using Clock = std::chrono::steady_clock;

// main fills g_urls, starts the engine frame and then only polls g_done, while the requests run
// from the frame's start function and the client's callback. start brings up three modules and
// issues the first request, and from then on on_event calls start_next after each success, so the
// URLs are taken in list order. A failure at any point sets g_done to 2 and ends the chain without
// trying the rest. The totals and the flag that main reads are atomics.
std::vector<std::string> g_urls;
size_t g_next = 0;
std::atomic<uint64_t> g_bytes{0};
std::atomic<size_t> g_finished{0};
std::atomic<int> g_done{0};  // 1 all finished, 2 a request failed
// One buffer can serve every request because only one runs at a time and the bytes are counted,
// not kept, so later data may overwrite earlier data.
std::vector<uint8_t> g_buffer(16384);

int32_t on_event(const ev_http_event* e);

void start_next() {
  // With 3 URLs the first three calls start requests and the fourth, made after the last success,
  // sets 1.
  if (g_next == g_urls.size()) {
    g_done = 1;
    return;
  }
  const std::string& url = g_urls[g_next++];
  ev_http_request q{};
  q.url = url.c_str();
  q.url_length = uint32_t(url.size());
  q.callback = on_event;
  uint32_t id = 0;
  if (kx_http_get(&q, &id) != 0) g_done = 2;
}

int32_t on_event(const ev_http_event* e) {
  switch (e->type) {
    case EV_HTTP_BUFFER_WANTED:
      *e->buffer = g_buffer.data();
      *e->buffer_length = uint32_t(g_buffer.size());
      break;
    case EV_HTTP_DATA:
      g_bytes += e->received_length;
      break;
    case EV_HTTP_FINISHED:
      if (e->result != 0) {
        std::fprintf(stderr, "mini_http_fetch: request %u ended with %d\n", e->request_id, e->result);
        g_done = 2;
        break;
      }
      // Counted before start_next, which may set g_done and let main go on to the printing.
      ++g_finished;
      start_next();
      break;
    default:
      break;
  }
  return 0;
}

int start(void*) {
  // Each module starts only if the one before it returned 0; stop takes them down in the reverse
  // order.
  int rc = init_socket_proxy_module();
  if (rc == 0) rc = init_http_pipe_module();
  if (rc == 0) rc = init_mini_http();
  if (rc != 0) return rc;
  start_next();
  return 0;
}

int stop(void*) {
  uninit_mini_http();
  uninit_http_pipe_module();
  return uninit_socket_proxy_module();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <url list file>\n", argv[0]);
    return 2;
  }
  std::ifstream list(argv[1]);
  for (std::string line; std::getline(list, line);) {
    if (!line.empty()) g_urls.push_back(line);
  }
  if (g_urls.empty()) return 2;
  if (ev_os_init("log.conf") != 0 || settings_initialize() != 0 || init_range_module() != 0) return 1;
  kx_init_network(0, nullptr);
  kx_check_net_connection_result();
  const auto begin = Clock::now();
  if (start_asyn_frame(start, nullptr, stop, nullptr) != 0) return 1;
  // If the ten minutes run out, g_done is still 0: the totals are printed all the same, but the
  // exit code is 1.
  while (!g_done && Clock::now() - begin < std::chrono::minutes(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Taken before the frame is stopped, so the shutdown is not part of the time.
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  stop_asyn_frame();
  std::printf("%zu %llu %.3f\n", g_finished.load(), static_cast<unsigned long long>(g_bytes.load()), seconds);
  return g_done == 1 ? 0 : 1;
}
