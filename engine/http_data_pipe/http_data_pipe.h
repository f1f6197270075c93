#pragma once
// The HTTP data pipe: downloads ranges of one HTTP resource's file over one
// TCP connection at a time, reading bodies straight into its owner's data
// buffers. The module also keeps the pool of 1,024-byte blocks for raw
// headers and body bytes that come with them, and the number of data units
// one data buffer covers.
//
// Engine thread only.
#include <cstdint>

#include "engine/data_pipe/data_pipe.h"
#include "engine/http_data_pipe/http_chunked.h"
#include "engine/http_data_pipe/http_protocol.h"
#include "engine/http_data_pipe/http_resource.h"
#include "runtime/common/speed_calculator.h"

constexpr uint32_t HTTP_BLOCK_POOL = 32;
constexpr uint32_t HTTP_STAGE_SIZE = 262144;
constexpr uint32_t HTTP_PIPE_POOL = 32;
constexpr const char* HTTP_RECEIVE_RANGES_SETTING = "http_data_pipe.receive_ranges_number";
constexpr uint32_t HTTP_MAX_REDIRECTS = 10;
constexpr uint32_t HTTP_RETRY_CONNECT_MS = 1000;
constexpr uint32_t HTTP_RETRY_SET_SIZE_MS = 1000;

enum : int32_t {
  HTTP_STATE_FAILED = -1,
  HTTP_STATE_IDLE = 0,
  HTTP_STATE_WAIT_CONNECT = 1,
  HTTP_STATE_CONNECTING = 2,
  HTTP_STATE_CONNECTED = 3,
  HTTP_STATE_SENDING = 4,
  HTTP_STATE_RECEIVING = 5,
  HTTP_STATE_NEXT_REQUEST = 6,
  HTTP_STATE_RANGES_DONE = 7,
  HTTP_STATE_CLOSING = 8,
  HTTP_STATE_RECONNECT = 9,
};

struct http_response_data {
  http_chunk_record* _chunk;  // chunked responses only
  http_chunk_record _chunk_space;
  kx_range _request_range;
  uint64_t _expected_len;
  uint64_t _received_len;
  char* _buffer;  // the owner's data buffer
  uint32_t _buffer_len;
  uint32_t _data_len;
  uint32_t _fill_len;
  char* _temp;  // body bytes that came with the header
  uint32_t _temp_len;
  // Body bytes read ahead into the pipe's staging block, not yet in a data
  // buffer: [_stage_begin, _stage_end).
  uint32_t _stage_begin;
  uint32_t _stage_end;
  uint32_t _eof;
  uint32_t _html_checked;
};

struct http_data_pipe {
  data_pipe _base;
  uint32_t _engine_client;  // the engine HTTP client's request id; 0 for other pipes
  http_response_header _header;
  http_response_data _data;
  kx_speed_calculator _speed;
  http_resource* _res;
  uint64_t _total_received;
  uint64_t _request_start;
  uint64_t _request_end;  // exclusive; all ones when open-ended
  int32_t _http_state;
  int32_t _convert_step;
  char* _request;
  uint32_t _request_size;
  uint32_t _request_len;
  int32_t _socket;
  uint32_t _retry_count;
  uint32_t _retry_limit;
  uint32_t _connect_timer;
  uint32_t _buffer_timer;
  uint32_t _size_timer;
  uint32_t _failure;
  uint32_t _redirect_count;
  uint32_t _connected_at;
  // The resource's generation when the answer under way began: an answer
  // begun before the origin's file changed brings the old file's bytes.
  uint32_t _generation;
  // The owner's function table, kept for handing back a buffer after a task
  // pipe detached from it at close. The table, not the interface: a pipe
  // may end after the task that owned its interface is freed.
  const pipe_function_table* _buffer_table;
  // A body of known length is read in pieces of up to the limiter's receive
  // block size into this block and copied from it into the owner's data
  // buffers, so that one socket hand-over serves many buffers. Kept for the
  // pipe's life: a read may still land in it after the response was reset.
  char* _stage;
  uint8_t _range_changed;
  uint8_t _wait_buffer;
  uint8_t _close_requested;
  uint8_t _header_parsed;
  uint8_t _redirected;
  uint8_t _connected;
  uint8_t _wait_size;
  uint8_t _retry_convert;
  uint8_t _size_from_data;
  uint8_t _post;
  uint8_t _hub_wait;  // a short first buffer was dropped; connect again after the retry delay
};

int init_http_pipe_module();
int uninit_http_pipe_module();
// "http_data_pipe.receive_ranges_number" as read at module start (default 1).
uint32_t http_get_every_time_reveive_range_num();

int http_pipe_create(pipe_interface* pi, http_resource* res, data_pipe** pipe);
int http_pipe_open(data_pipe* pipe);
// A new range {first unit, unit count} from the dispatcher.
int http_pipe_change_ranges(data_pipe* pipe, const kx_range* range);
int http_pipe_get_speed(data_pipe* pipe);
int http_pipe_close(data_pipe* pipe);
int http_pipe_destroy(data_pipe* pipe);

int http_pipe_handle_connect(int32_t result, uint32_t pending, void* user_data);
int http_pipe_handle_send(int32_t result, uint32_t pending, char* buffer, uint32_t sent, void* user_data);
int http_pipe_handle_uncomplete_recv(int32_t result, uint32_t pending, char* buffer, uint32_t received,
                                     void* user_data);
int http_pipe_handle_recv(int32_t result, uint32_t pending, char* buffer, uint32_t received, void* user_data);

// How long a pipe waits before asking its owner for a buffer again.
uint32_t http_pipe_buffer_wait_ms(uint32_t speed);
// A data buffer went back to the pool: pipes waiting for one ask again on
// the frame's next pass instead of at the end of their wait (the wait's
// timer still runs out, and then finds nothing to do). Only takes note, so
// it may be called from inside the data manager.
void http_pipe_notify_buffer_released();
// The number of pipes in use (tests).
uint32_t http_pipe_count();
