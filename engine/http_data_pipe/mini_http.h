#pragma once
// The engine HTTP client: small GET and POST requests, each one HTTP data
// pipe on one HTTP resource whose owner is the client. The pipe reaches the
// client through the client's own pipe function table; the client passes
// everything on to the request's callback as events (header, POST pieces
// wanted and sent, receive buffers wanted and filled, finished). Every POST
// piece and receive buffer lent to the pipe comes back to the caller exactly
// once, before the final event; when a request is closed while a socket
// operation still runs, they and the final event come once the cancelled
// operation has ended. Requests are known by an id (1, 2, 3, ...).
//
// Engine thread only.
#include <cstdint>
#include <map>

#include "engine/build/ev_api.h"
#include "engine/data_pipe/data_pipe.h"

struct http_resource;
struct http_response_header;

constexpr uint32_t MINI_HTTP_SWEEP_MS = 100;
constexpr uint32_t MINI_HTTP_DEFAULT_TIMEOUT_S = 180;
constexpr uint32_t MINI_HTTP_CONNECT_RETRIES = 10;
constexpr uint32_t MINI_HTTP_WANTED_BUFFER = 16384;

enum : uint32_t { MINI_HTTP_RUNNING = 0, MINI_HTTP_DONE = 1, MINI_HTTP_FAILED = 2 };

struct mini_http {
  uint32_t _id;
  uint32_t _finish_state;
  ev_http_request _request;
  data_pipe* _pipe;
  http_resource* _resource;
  uint64_t _file_size;
  uint64_t _recv_bytes;
  uint64_t _post_sent;
  const uint8_t* _post_piece;  // lent to the pipe
  uint32_t _post_piece_len;
  uint8_t _post_lent;
  uint8_t* _recv_buffer;  // lent to the pipe
  uint32_t _recv_buffer_len;
  uint8_t _recv_lent;
  uint8_t _final_sent;
  uint8_t _closing;
  int32_t _close_result;  // the final event's result once the pipe has ended
  uint64_t _start_time;  // runtime clock, ms
};

struct mini_http_id_comp {
  bool operator()(uint32_t a, uint32_t b) const { return a < b; }
};
using mini_http_map = std::map<uint32_t, mini_http*, mini_http_id_comp>;

int init_mini_http();
int uninit_mini_http();

// 0 and the new id, -1 when the client is not running, else the failure of
// the resource or the pipe.
int kx_http_get(const ev_http_request* request, uint32_t* id);
int kx_http_post(const ev_http_request* request, uint32_t* id);
// -1 for an unknown id.
int kx_http_close(uint32_t id);
int kx_http_clear();

// Called by the HTTP data pipe for its engine-client pipes.
int mini_http_set_header(data_pipe* pipe, http_response_header* header, uint32_t status);
// The next piece of the POST body; *len 0 when there is none.
int mini_http_get_post_data(data_pipe* pipe, char** piece, uint32_t* len);
// Bytes of the body that went out; *finished 1 once the whole body is out.
int mini_http_notify_sent_data(data_pipe* pipe, uint32_t sent, int* finished);

// The client's pipe function table.
int mini_http_change_range(data_pipe* pipe, const kx_range* range, int cancel);
int mini_http_get_dispatcher_range(data_pipe* pipe, const kx_range* stored, kx_range* out);
int mini_http_set_dispatcher_range(data_pipe* pipe, const kx_range* given, kx_range* out);
uint64_t mini_http_get_file_size(data_pipe* pipe);
int mini_http_set_file_size(data_pipe* pipe, uint64_t size);
int mini_http_get_data_buffer(data_pipe* pipe, char** buffer, uint32_t* length);
int mini_http_free_data_buffer(data_pipe* pipe, char** buffer, uint32_t length);
int mini_http_put_data_buffer(data_pipe* pipe, const kx_range* range, char** buffer, uint32_t data_length,
                              uint32_t buffer_length, resource* source);
int mini_http_read_data(data_pipe* pipe, void* request, pipe_read_data_callback callback, void* user_data);
int mini_http_notify_dispatch_data_finish(data_pipe* pipe);
int mini_http_get_file_type(data_pipe* pipe);

// Fills the module's header record from a pipe's response header.
int mini_http_get_header(const http_response_header* header, evm_http_header* out);
// The sweep (every 100 ms while requests are open).
int mini_http_scheduler();
// The number of open requests (tests).
uint32_t mini_http_count();
// Closed requests whose pipe has not ended yet (tests).
uint32_t mini_http_closing_count();
// Called by the HTTP data pipe when an engine-client pipe has ended: a
// closed request waiting for it hands back what was lent and goes.
void mini_http_pipe_ended(data_pipe* pipe, uint32_t id);
