// Reads an HTTP body from 127.0.0.1 through the engine's socket proxy under a
// download limit for a number of seconds, the way the HTTP pipe reads (partial
// receives of one 16 KiB data buffer, or of the limiter's block size when that
// is smaller), and prints "<body bytes> <seconds>" measured from the first
// body byte.
// Usage: limited_http_reader <port> <path> <limit KB/s> <seconds>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/socket_proxy/socket_proxy.h"
#include "engine/socket_proxy/speed_limit.h"
#include "runtime/asyn_frame/asyn_frame.h"
#include "runtime/common/mempool.h"
#include "runtime/common/settings.h"

namespace {

using Clock = std::chrono::steady_clock;

// Measures a limited download as a chain of single receives: start() connects, on_connect sends
// the request and asks for the first receive, and on_recv counts the bytes and asks for the next.
// An error sets the failure flag and asks for nothing more, which ends the chain. Main only polls
// the byte count, the body's start time and the failure flag, which are atomic because the frame
// thread sets them.
int g_port = 0;
std::string g_request;
int32_t g_sock = -1;
// Sized once in start() and then lent to each receive, so it must not be resized while one is
// pending.
std::vector<char> g_buffer;
std::atomic<uint64_t> g_bytes{0};
std::atomic<bool> g_failed{false};
std::atomic<int64_t> g_first_ns{0};
bool g_in_head = true;
std::string g_head;

int on_recv(int32_t result, uint32_t, char* buffer, uint32_t received, void*);

constexpr uint32_t kDataBuffer = 16384;

void next_recv() {
  // Asked afresh for each receive, so a changed block size takes effect at the next one. A block
  // of 4096 asks for 4096 bytes; one of 65536 is cut to 16384, the size of g_buffer.
  const uint32_t block = sl_get_p2s_recv_block_size();
  const uint32_t want = block < kDataBuffer ? block : kDataBuffer;
  if (socket_proxy_uncomplete_recv(g_sock, g_buffer.data(), want, on_recv, nullptr) != 0) {
    g_failed = true;
  }
}

int on_recv(int32_t result, uint32_t, char* buffer, uint32_t received, void*) {
  if (result != 0) {
    g_failed = true;
    return 0;
  }
  uint32_t body = received;
  if (g_in_head) {
    // The head is gathered whole because the blank line may be split between two receives.
    g_head.append(buffer, received);
    const size_t end = g_head.find("\r\n\r\n");
    if (end == std::string::npos) {
      next_recv();
      return 0;
    }
    g_in_head = false;
    // Whatever follows the blank line is body: with 200 bytes gathered and the line found at 180,
    // that is 200 - 184 = 16. These bytes all came in this receive, as the search failed on the
    // earlier ones.
    body = uint32_t(g_head.size() - (end + 4));
    g_first_ns = Clock::now().time_since_epoch().count();
  }
  g_bytes += body;
  next_recv();
  return 0;
}

int on_send(int32_t result, uint32_t, char*, uint32_t, void*) {
  if (result != 0) g_failed = true;
  return 0;
}

int on_connect(int32_t result, uint32_t, void*) {
  if (result != 0) {
    g_failed = true;
    return 0;
  }
  // The request lives in a global because the send may finish after this function returns.
  socket_proxy_send(g_sock, g_request.data(), uint32_t(g_request.size()), on_send, nullptr);
  next_recv();
  return 0;
}

int start(void* arg) {
  const int kb = *static_cast<int*>(arg);
  // Set before the socket proxy module starts, so that the limit is already in the settings.
  settings_set_int_item("system.download_limit_speed", kb);
  int rc = init_socket_proxy_module();
  if (rc != 0) return rc;
  g_buffer.resize(kDataBuffer);
  rc = socket_proxy_create(&g_sock, 1);
  if (rc != 0) return rc;
  // The port's two bytes are swapped into network order: 8080 is 0x1F90 and becomes 0x901F. The
  // address constant is likewise laid out for a little-endian machine, where its bytes read 7F 00
  // 00 01, the loopback address.
  const kx_sockaddr addr{2, uint16_t((g_port >> 8) | ((g_port & 0xFF) << 8)), 0x0100007Fu};
  return socket_proxy_connect(g_sock, &addr, on_connect, nullptr);
}

int stop(void*) {
  socket_proxy_close(g_sock);
  return uninit_socket_proxy_module();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <port> <path> <limit KB/s> <seconds>\n", argv[0]);
    return 2;
  }
  g_port = std::atoi(argv[1]);
  int kb = std::atoi(argv[3]);
  const double seconds = std::atof(argv[4]);
  g_request = std::string("GET ") + argv[2] + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (ev_os_init("log.conf") != 0 || settings_initialize() != 0) return 1;
  if (start_asyn_frame(start, &kb, stop, nullptr) != 0) return 1;
  const auto begin = Clock::now();
  // The extra second allows for connecting and the response head, and also ends a run in which no
  // body arrives. A body that starts later than that is measured for less than the time asked.
  while (!g_failed && Clock::now() - begin < std::chrono::duration<double>(seconds + 1)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int64_t first = g_first_ns.load();
    // A start time of 0 means the head has not ended yet, so there is nothing to measure from.
    if (first && Clock::now().time_since_epoch().count() - first >= int64_t(seconds * 1e9)) break;
  }
  const uint64_t bytes = g_bytes.load();
  const int64_t first = g_first_ns.load();
  // Worked out before the frame stops, so the shutdown does not lengthen the time; the time really
  // elapsed is printed, not the one asked for.
  const double elapsed = first ? double(Clock::now().time_since_epoch().count() - first) / 1e9 : 0;
  stop_asyn_frame();
  std::printf("%llu %.3f\n", static_cast<unsigned long long>(bytes), elapsed);
  // Exit code 1 needs both a failure and no body bytes; an error after some data still leaves a
  // usable figure.
  return g_failed && bytes == 0 ? 1 : 0;
}
