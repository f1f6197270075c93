// Fetches one URL path from an HTTP server on 127.0.0.1 through the
// asynchronous frame: a connect, a send of the request, then 16 KB one-shot
// receives until the server closes. `depth` receives are kept posted on the
// socket (1: each is posted when the previous completed); they complete in
// posting order, so the body arrives in order either way. Depth 0 reads
// with a plain blocking 16 KB recv loop on one thread instead, the floor of
// any 16 KB reader.
// Prints "bytes <body bytes> seconds <time from connect to close>"; exits
// non-zero when the body is not the length the server announced.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>

#include <unistd.h>

#include "runtime/asyn_frame/asyn_frame.h"
#include "runtime/common/mempool.h"
#include "runtime/interface/socket.h"

namespace {

// Downloads one HTTP response and times it, either through a chain of frame callbacks or with a
// blocking loop. In the frame, start() posts the connect, on_connected() the send, on_sent() the
// first receives, and on_receive() posts each one again until the stream ends. All state sits in
// g_fetch, whose plain counters have no lock, so the callbacks must not run at the same time as
// each other. main() sleeps on a future until finish() is called, then tears down and prints. Both
// ways count the body through take().
constexpr uint32_t kReceiveSize = 16384;
constexpr int kMaxDepth = 64;

struct Fetch {
  uint16_t port = 0;
  int depth = 1;
  std::string request;
  int fd = -1;
  kx_sockaddr to{};
  // One buffer per posted receive. A slot's buffer is posted again only after take() has consumed
  // its bytes.
  char buffers[kMaxDepth][kReceiveSize];
  // Receives posted and not yet completed. The fetch may end only when this is back at zero.
  int in_flight = 0;
  bool closed = false;
  std::chrono::steady_clock::time_point started;
  double seconds = 0;
  std::string header;
  bool in_body = false;
  uint64_t body = 0;
  uint64_t content_length = 0;
  int result = 0;
  std::promise<void> done;
};

Fetch g_fetch;

// Must run once per fetch, since a second set_value() on the promise throws. The time and result
// are written first because set_value() is what releases main() to read them.
void finish(int result) {
  g_fetch.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - g_fetch.started).count();
  g_fetch.result = result;
  g_fetch.done.set_value();
}

int on_receive(kx_msg_info* info, int32_t code, int32_t, uint32_t, uint32_t);

// The slot number travels as the user data, which tells on_receive() which buffer was filled. Only
// a successful post is counted, as a failed one is reported through the return value.
int post_receive(intptr_t slot) {
  kx_op_csrw_para p{g_fetch.buffers[slot], kReceiveSize, 0, 1};
  const kx_msg_info info{uint32_t(g_fetch.fd), 2, KX_DEVICE_TCP, KX_OP_RECV, 0, &p, reinterpret_cast<void*>(slot)};
  int rc = post_message(&info, on_receive, 1, KX_NO_TIMEOUT, nullptr);
  if (!rc) ++g_fetch.in_flight;
  return rc;
}

void take(const char* data, uint32_t n) {
  if (g_fetch.in_body) {
    g_fetch.body += n;
    return;
  }
  // The blank line that ends the header can be split between two receives, so the pieces are
  // gathered and the whole is searched each time.
  g_fetch.header.append(data, n);
  const size_t end = g_fetch.header.find("\r\n\r\n");
  if (end == std::string::npos) return;
  g_fetch.in_body = true;
  // The receive that completes the header may already carry body bytes: with 200 bytes gathered
  // and the blank line found at 150, 200 - 154 = 46 belong to the body.
  g_fetch.body = g_fetch.header.size() - (end + 4);
  const char* field = strcasestr(g_fetch.header.c_str(), "\r\nContent-Length:");
  // 17 is the length of the search text, line break and colon included; strtoull skips the space
  // after it. Without the field the length stays 0, and then only an empty body passes as whole.
  if (field) g_fetch.content_length = std::strtoull(field + 17, nullptr, 10);
}

int on_receive(kx_msg_info* info, int32_t code, int32_t, uint32_t, uint32_t) {
  --g_fetch.in_flight;
  // With several receives posted, those behind the close or the first error still complete one by
  // one. They only count down here, so the first error is the one kept.
  if (g_fetch.result || (g_fetch.closed && code != 0)) {
    // Receives posted behind the end.
  } else if (code == KX_PEER_CLOSED) {
    g_fetch.closed = true;
  } else if (code != 0) {
    g_fetch.result = code;
  } else {
    const auto slot = reinterpret_cast<intptr_t>(info->_user_data);
    take(g_fetch.buffers[slot], static_cast<kx_op_csrw_para*>(info->_para)->_done);
    // Data that completes after the close is still counted, but its slot is not posted again,
    // which lets in_flight run down.
    if (!g_fetch.closed) {
      if (int rc = post_receive(slot)) g_fetch.result = rc;
    }
  }
  // The last completion ends the fetch. At depth 4 a close takes the count from 4 to 3, and
  // finish() runs when the other three have come back too. An error code outranks the length
  // check, which reports 1.
  if (g_fetch.in_flight == 0) {
    const bool whole = g_fetch.in_body && g_fetch.body == g_fetch.content_length;
    finish(g_fetch.result ? g_fetch.result : whole ? 0 : 1);
  }
  return 0;
}

int on_sent(kx_msg_info*, int32_t code, int32_t, uint32_t, uint32_t) {
  if (code) {
    finish(code);
    return 0;
  }
  // If a post fails part-way, the receives already posted still complete, and on_receive()
  // finishes with the stored error.
  for (intptr_t slot = 0; slot < g_fetch.depth; ++slot) {
    if (int rc = post_receive(slot)) {
      g_fetch.result = rc;
      break;
    }
  }
  // Nothing was posted, so no completion will come to call finish().
  if (g_fetch.in_flight == 0) finish(g_fetch.result);
  return 0;
}

int on_connected(kx_msg_info*, int32_t code, int32_t, uint32_t, uint32_t) {
  if (code) {
    finish(code);
    return 0;
  }
  kx_op_csrw_para p{g_fetch.request.data(), uint32_t(g_fetch.request.size()), 0, 0};
  const kx_msg_info info{uint32_t(g_fetch.fd), 2, KX_DEVICE_TCP, KX_OP_SEND, 0, &p, nullptr};
  if (int rc = post_message(&info, on_sent, 1, KX_NO_TIMEOUT, nullptr)) finish(rc);
  return 0;
}

int start(void*) {
  g_fetch.started = std::chrono::steady_clock::now();
  if (int rc = kx_create_socket(AF_INET, SOCK_STREAM, 0, &g_fetch.fd)) return rc;
  g_fetch.to = kx_sockaddr{AF_INET, htons(g_fetch.port), htonl(INADDR_LOOPBACK)};
  const kx_msg_info info{uint32_t(g_fetch.fd), 2, KX_DEVICE_TCP, KX_OP_CONNECT, 0, &g_fetch.to, nullptr};
  return post_message(&info, on_connected, 1, KX_NO_TIMEOUT, nullptr);
}

// The same fetch without the frame: blocking recv of 16 KB at a time.
int plain_fetch() {
  g_fetch.started = std::chrono::steady_clock::now();
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(g_fetch.port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  if (!rc && send(fd, g_fetch.request.data(), g_fetch.request.size(), 0) != ssize_t(g_fetch.request.size())) rc = -1;
  // Must start at 0, because a failed connect or send skips recv altogether. After the loop, 0
  // means the server closed in order and -1 a receive error.
  ssize_t n = 0;
  while (!rc && (n = recv(fd, g_fetch.buffers[0], kReceiveSize, 0)) > 0) take(g_fetch.buffers[0], uint32_t(n));
  close(fd);
  g_fetch.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - g_fetch.started).count();
  return !rc && n == 0 && g_fetch.in_body && g_fetch.body == g_fetch.content_length ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s <port> <path> [receives kept posted, 1 to %d; 0: no frame]\n", argv[0], kMaxDepth);
    return 2;
  }
  g_fetch.port = static_cast<uint16_t>(std::atoi(argv[1]));
  g_fetch.depth = argc == 4 ? std::atoi(argv[3]) : 1;
  // The depth indexes the buffers, so it may not exceed their number.
  if (g_fetch.depth < 0 || g_fetch.depth > kMaxDepth) return 2;
  // Connection: close makes the server end the stream after the response, and that close is what
  // ends both ways of reading.
  g_fetch.request = std::string("GET ") + argv[2] + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (g_fetch.depth == 0) {
    const int rc = plain_fetch();
    std::printf("bytes %llu seconds %.6f\n", static_cast<unsigned long long>(g_fetch.body), g_fetch.seconds);
    return rc;
  }
  if (ev_os_init("log.conf") != 0) return 1;
  std::future<void> done = g_fetch.done.get_future();
  if (int rc = start_asyn_frame(start, nullptr, nullptr, nullptr)) {
    std::fprintf(stderr, "frame: %d\n", rc);
    return 1;
  }
  // The frame is stopped before the socket is closed and the runtime shut down, so that no
  // callback runs on either afterwards.
  done.wait();
  stop_asyn_frame();
  kx_close_socket(g_fetch.fd);
  ev_os_uninit();
  std::printf("bytes %llu seconds %.6f\n", static_cast<unsigned long long>(g_fetch.body), g_fetch.seconds);
  if (g_fetch.result) std::fprintf(stderr, "fetch failed: %d (body %llu of %llu)\n", g_fetch.result,
                                    static_cast<unsigned long long>(g_fetch.body),
                                    static_cast<unsigned long long>(g_fetch.content_length));
  // Reduced to 0 or 1 because an exit status keeps only the low eight bits: a code of 256 would
  // otherwise read as success.
  return g_fetch.result ? 1 : 0;
}
