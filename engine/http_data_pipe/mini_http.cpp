/*
 * Drives small HTTP requests through the engine's data pipes and reports their progress to each
 * request's callback. start_request takes a record from the pool, builds its resource and pipe,
 * enters it in the map under a new id and opens the pipe. The pipe then calls in through the
 * function table, of_pipe turns it back into its record, and emit passes the event on. A closed
 * record leaves the map, and waits in a second one while its pipe has yet to end. A sweep timer
 * closes finished, failed and timed-out requests. All of this shares one state, which
 * init_mini_http must set up first.
 */
#include "engine/http_data_pipe/mini_http.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/build/ev_codes.h"
#include "engine/connect_manager/engine_hooks.h"
#include "engine/http_data_pipe/http_data_pipe.h"
#include "engine/task_manager/engine_state.h"
#include "runtime/asyn_frame/asyn_frame.h"
#include "runtime/common/clock.h"
#include "runtime/common/mempool.h"
#include "runtime/interface/task.h"

namespace {

constexpr uint32_t kRequestPool = 16;
constexpr uint32_t kAllUnits = 0xFFFFFFFFu;
constexpr uint32_t kTimerTag = 212;

// How long a stop lets closing pipes end.
constexpr uint32_t kClosingWaitMs = 3000;

ev_mini_http_state& S() { return ev_g().mini_http; }

// The cast moves no pointer, so it holds only while the data_pipe part sits at the very start of
// http_data_pipe.
http_data_pipe* http_of(data_pipe* pipe) { return reinterpret_cast<http_data_pipe*>(pipe); }

// Finds nothing while the client is not running, so a late call after uninit_mini_http never
// touches a deleted map.
mini_http* find(uint32_t id) {
  if (!S().running || !S().map) return nullptr;
  const auto it = S().map->find(id);
  return it == S().map->end() ? nullptr : it->second;
}

mini_http* find_closing(uint32_t id) {
  if (!S().running || !S().closing) return nullptr;
  const auto it = S().closing->find(id);
  return it == S().closing->end() ? nullptr : it->second;
}

// The request a pipe works for (by the pipe's engine-client mark), open or
// closed and waiting for its pipe to end.
mini_http* of_pipe(data_pipe* pipe) {
  // Id 0 is never given out, so a pipe whose mark is 0 finds no request. The last test also
  // refuses a pipe that carries a known id but is not the one the record holds.
  if (!pipe || pipe->_type != PIPE_TYPE_HTTP) return nullptr;
  const uint32_t id = http_of(pipe)->_engine_client;
  mini_http* r = find(id);
  if (!r) r = find_closing(id);
  return r && r->_pipe == pipe ? r : nullptr;
}

// Stamps the id and the caller's user data on the event, so the senders only fill in their own
// fields. The callback's result goes back to the sender; without a callback it is 0.
int32_t emit(mini_http* r, ev_http_event& e) {
  e.request_id = r->_id;
  e.user_data = r->_request.user_data;
  return r->_request.callback ? r->_request.callback(&e) : 0;
}

// The end of a request can be noticed by the last buffer, by the pipe's finish notice and by the
// close. The flag lets the first of them through, so a success already reported is not followed by
// a close result.
void send_final(mini_http* r, int32_t result) {
  if (r->_final_sent) return;
  r->_final_sent = 1;
  ev_http_event e{};
  e.type = EV_HTTP_FINISHED;
  e.result = result;
  emit(r, e);
}

// The loan is cleared before the event goes out, so anything that runs inside the callback already
// sees the piece as returned. That is why the pointer comes in as an argument and is not read from
// the record afterwards.
void hand_back_post(mini_http* r, const uint8_t* piece, uint32_t sent) {
  r->_post_lent = 0;
  r->_post_piece = nullptr;
  r->_post_piece_len = 0;
  ev_http_event e{};
  e.type = EV_HTTP_POST_SENT;
  e.sent_piece = piece;
  e.sent_length = sent;
  emit(r, e);
}

// Same order as hand_back_post: clear the loan, then tell the caller. A received length of 0 means
// the buffer comes back unused.
void hand_back_buffer(mini_http* r, uint8_t* buffer, uint32_t received) {
  r->_recv_lent = 0;
  r->_recv_buffer = nullptr;
  r->_recv_buffer_len = 0;
  ev_http_event e{};
  e.type = EV_HTTP_DATA;
  e.received_buffer = buffer;
  e.received_length = received;
  emit(r, e);
}

// The output is zeroed first and at most size - 1 bytes are copied, so it always ends in a null
// byte and a long value is cut. The sum is taken in 64 bits so that it cannot wrap: position 100
// with length 20 in a buffer of 110 gives 120 and leaves the field empty.
void copy_field(const http_response_header* h, const http_field_ref& ref, char* out, size_t size) {
  std::memset(out, 0, size);
  if (!h->_buffer || ref._pos < 0 || ref._len == 0) return;
  if (uint64_t(ref._pos) + ref._len > h->_buffer_len) return;
  const size_t n = std::min<size_t>(ref._len, size - 1);
  std::memcpy(out, h->_buffer + ref._pos, n);
}

// The maps hold plain pointers, so a record leaves its map before it comes here, or the map itself
// is deleted right after.
void free_record(mini_http* r) {
  std::memset(static_cast<void*>(r), 0, sizeof *r);
  mpool_free_slip(S().pool, r);
}

// Only open requests keep the sweep alive; closed ones waiting for their pipe need no sweep. The
// id is cleared before the cancel, so a message the old timer still delivers no longer matches in
// sweep_timeout.
void stop_sweep_when_idle() {
  if (S().map && S().map->empty() && S().timer) {
    const uint32_t id = S().timer;
    S().timer = 0;
    cancel_timer(id);
  }
}

int sweep_timeout(kx_msg_info*, int32_t code, int32_t, uint32_t, uint32_t msg_id) {
  if (code == KX_MSG_CANCELLED || msg_id != S().timer) return 0;
  return mini_http_scheduler();
}

// Once no socket operation can touch them any more: the resource goes and
// what is still lent comes back.
void release_lent(mini_http* r) {
  // Each part goes only if it is still held, so this does nothing for what the pipe has already
  // given back.
  if (r->_resource) http_resource_destroy(&r->_resource);
  if (r->_post_lent) {
    hand_back_post(r, r->_post_piece ? r->_post_piece : r->_request.post_data, 0);
  }
  if (r->_recv_lent) hand_back_buffer(r, r->_recv_buffer ? r->_recv_buffer : r->_request.recv_buffer, 0);
}

// Closes the pipe and tells the task manager. When the pipe ended with the
// close, what it was lent comes back and the final event follows at once; a
// pipe that first waits for its cancelled socket operation (the socket
// thread may still be filling the buffer) does both when it ends
// (mini_http_pipe_ended).
int mini_http_close(mini_http* r) {
  // A second close of the same record, for example from inside an event sent by the first, ends
  // here.
  if (r->_closing) return 0;
  r->_closing = 1;
  int32_t failure = 0;
  // The result is worked out before the pipe is closed, because the resource may be gone when the
  // final event is sent. The resource's error comes before the pipe's, and a request closed
  // unfinished with neither of them reports -1.
  if (r->_resource && r->_resource->_base._error_code) {
    failure = int32_t(r->_resource->_base._error_code);
  } else if (r->_pipe) {
    failure = int32_t(http_of(r->_pipe)->_failure);
  }
  r->_close_result = r->_finish_state == MINI_HTTP_DONE ? 0 : (failure ? failure : -1);
  // A pipe that ends within the close clears _pipe (a buffer it still holds
  // comes back through the table first).
  if (r->_pipe) http_pipe_close(r->_pipe);
  // mini_http_pipe_ended clears the pointer when the pipe ends during the close above. A pointer
  // still set means the socket operation is running, and the lent memory must stay with it.
  if (!r->_pipe) {
    release_lent(r);
    send_final(r, r->_close_result);
  }
  hook_tm_resume_global_pipes_after_close_mini_http();
  return 0;
}

// Closes a request and takes it out of the map; it is freed now, or once its
// pipe has ended.
int close_and_remove(uint32_t id) {
  // The record stays in the map while mini_http_close runs, since the pipe's calls during the
  // close look it up by id. Only afterwards does the pipe pointer tell whether it can be freed or
  // has to wait in the closing map.
  mini_http* r = find(id);
  if (!r) return -1;
  mini_http_close(r);
  S().map->erase(id);
  if (r->_pipe) {
    (*S().closing)[id] = r;
  } else {
    free_record(r);
  }
  stop_sweep_when_idle();
  return 0;
}

bool no_pipe_closing(void*) { return !S().closing || S().closing->empty(); }

// Builds the request step by step, each step running only while rc is 0, and undoes everything at
// the end if one failed. The caller gets an id only on success.
int start_request(const ev_http_request* request, uint32_t* id) {
  if (!S().running) return -1;
  if (!request || !id) return HTTP_ERR_BAD_URL;
  mini_http* r = nullptr;
  int rc = mpool_get_slip(S().pool, &r);
  if (rc != 0 || !r) return rc ? rc : EV_ERR_NO_MEMORY;
  std::memset(static_cast<void*>(r), 0, sizeof *r);
  // Only the struct is copied, not the memory it points to. The caller's POST data and receive
  // buffer must therefore stay valid until an event hands them back.
  r->_request = *request;
  const ev_http_request& q = r->_request;
  const bool post = q.post_content_length != 0;
  rc = http_resource_create(q.url, q.url_length, q.referer, q.referer ? q.referer_length : 0, 1, &r->_resource);
  // The caller's extra headers travel as the resource's cookie text.
  if (rc == 0 && q.extra_headers && q.extra_headers_length) {
    rc = http_resource_set_cookies(r->_resource, q.extra_headers, q.extra_headers_length);
  }
  if (rc == 0 && post) rc = http_resource_set_post_content_len(r->_resource, q.post_content_length);
  if (rc == 0) {
    http_resource_set_send_gzip(r->_resource, q.send_gzip ? 1 : 0);
    http_resource_set_gzip(r->_resource, q.accept_gzip ? 1 : 0);
    rc = http_pipe_create(&S().interface, r->_resource, &r->_pipe);
  }
  if (rc == 0) {
    http_of(r->_pipe)->_retry_limit = MINI_HTTP_CONNECT_RETRIES;
    // The caller's own memory counts as lent from the start, not from the pipe's first use, so a
    // request closed before any transfer still hands it back.
    if (post) {
      r->_post_lent = 1;
      r->_post_piece = q.post_data;
      r->_post_piece_len = q.post_data_length;
    }
    if (q.recv_buffer_length) {
      r->_recv_lent = 1;
      r->_recv_buffer = q.recv_buffer;
      r->_recv_buffer_len = q.recv_buffer_length;
    }
    // Ids run from 1 to 0xFFFFFFFE. After 0xFFFFFFFE the next candidate is 0xFFFFFFFF, which
    // becomes 1; if request 1 is still open or closing, the loop moves on to 2.
    r->_id = S().id_counter + 1;
    if (r->_id == 0xFFFFFFFFu || r->_id == 0) r->_id = 1;
    // After a wrap, an id still in use (or still closing) is passed over.
    while (S().map->count(r->_id) || S().closing->count(r->_id)) r->_id = r->_id + 1 >= 0xFFFFFFFFu ? 1 : r->_id + 1;
    S().id_counter = r->_id;
    http_of(r->_pipe)->_engine_client = r->_id;
    r->_start_time = kx_clock_ms();
    if (r->_request.timeout_s == 0) r->_request.timeout_s = MINI_HTTP_DEFAULT_TIMEOUT_S;
    // In the map first, so that the pipe finds its request from its first call.
    (*S().map)[r->_id] = r;
    rc = http_pipe_open(r->_pipe);
    if (rc == 0) {
      // The body's length is not known yet, so the range starts at unit 0 and takes the largest
      // count.
      const kx_range all{0, kAllUnits};
      rc = pi_pipe_change_range(r->_pipe, &all, 0);
    }
    if (rc != 0) {
      // Out of the map before the pipe is closed below, so calls the pipe makes while closing find
      // no request and reach no callback. The counter steps back as well, and the next request
      // gets this id.
      S().map->erase(r->_id);
      S().id_counter = r->_id - 1;
    }
  }
  if (rc != 0) {
    // Nothing was lent to the caller's view yet: no events.
    if (r->_pipe) http_pipe_close(r->_pipe);
    // After the pipe, which was created on this resource.
    if (r->_resource) http_resource_destroy(&r->_resource);
    free_record(r);
    stop_sweep_when_idle();
    return rc;
  }
  // One timer serves all requests; the first one starts it and stop_sweep_when_idle ends it.
  if (!S().timer) start_timer(sweep_timeout, -1, MINI_HTTP_SWEEP_MS, kTimerTag, nullptr, &S().timer);
  *id = r->_id;
  return 0;
}

}  // namespace

int init_mini_http() {
  if (S().running) return 0;
  if (!S().pool) {
    const int rc = mpool_create_slab(sizeof(mini_http), kRequestPool, 0, &S().pool);
    if (rc != 0) return rc;
  }
  S().map = new mini_http_map();
  S().closing = new mini_http_map();
  S().id_counter = 0;
  S().timer = 0;
  pft_clear_func_table(&S().table);
  pft_register_change_range_handler(&S().table, mini_http_change_range);
  pft_register_get_dispatcher_range_handler(&S().table, mini_http_get_dispatcher_range);
  pft_register_set_dispatcher_range_handler(&S().table, mini_http_set_dispatcher_range);
  pft_register_get_file_size_handler(&S().table, mini_http_get_file_size);
  pft_register_set_file_size_handler(&S().table, mini_http_set_file_size);
  pft_register_get_data_buffer_handler(&S().table, mini_http_get_data_buffer);
  pft_register_free_data_buffer_handler(&S().table, mini_http_free_data_buffer);
  pft_register_put_data_handler(&S().table, mini_http_put_data_buffer);
  pft_register_read_data_handler(&S().table, mini_http_read_data);
  pft_register_notify_dispatch_data_finish_handler(&S().table, mini_http_notify_dispatch_data_finish);
  pft_register_get_file_type_handler(&S().table, mini_http_get_file_type);
  pi_init_pipe_interface(&S().interface, PIPE_INTERFACE_TYPE_TASK, 0, 0, &S().table);
  // Set last: the lookups and start_request refuse to work until the maps, table and interface are
  // ready.
  S().running = true;
  return 0;
}

// The order matters. The sweep stops first, then all requests are closed while the client still
// counts as running, because the lookups by id need that. Only after the bounded wait are the maps
// and the pool taken down.
int uninit_mini_http() {
  if (!S().running) return -1;
  if (S().timer) {
    const uint32_t id = S().timer;
    S().timer = 0;
    cancel_timer(id);
  }
  kx_http_clear();
  // Pipes waiting for their cancelled operations end while the frame still
  // delivers (bounded). What one that did not end was lent is never handed
  // back: its operation may still use it.
  run_asyn_frame_until(no_pipe_closing, nullptr, kClosingWaitMs);
  // Requests whose pipe did not end in time get no final event either.
  for (const auto& entry : *S().closing) free_record(entry.second);
  // Before the maps go, so that a pipe ending later finds no request.
  S().running = false;
  delete S().map;
  S().map = nullptr;
  delete S().closing;
  S().closing = nullptr;
  if (S().pool) mpool_destory_slab(S().pool);
  S().pool = nullptr;
  return 0;
}

// Both calls share one path: a post_content_length other than 0 is what makes a request a POST.
int kx_http_get(const ev_http_request* request, uint32_t* id) { return start_request(request, id); }
int kx_http_post(const ev_http_request* request, uint32_t* id) { return start_request(request, id); }

int kx_http_close(uint32_t id) {
  if (!S().running) return -1;
  return close_and_remove(id);
}

// The ids are copied first because each close erases from the map. An id that went away meanwhile
// is simply not found.
int kx_http_clear() {
  if (!S().running) return -1;
  std::vector<uint32_t> ids;
  for (const auto& entry : *S().map) ids.push_back(entry.first);
  for (const uint32_t id : ids) close_and_remove(id);
  return 0;
}

// Closes requests from outside their pipe's own calls: the data handlers only mark a request as
// done, and the next sweep takes it down.
int mini_http_scheduler() {
  if (!S().running) return -1;
  std::vector<uint32_t> ids;
  for (const auto& entry : *S().map) ids.push_back(entry.first);
  const uint64_t now = kx_clock_ms();
  for (const uint32_t id : ids) {
    mini_http* r = find(id);
    if (!r) continue;
    const uint64_t elapsed = now > r->_start_time ? now - r->_start_time : 0;
    const uint64_t limit = uint64_t(r->_request.timeout_s) * 1000;
    const int32_t http_state = r->_pipe ? http_of(r->_pipe)->_http_state : HTTP_STATE_FAILED;
    // The time limit covers only the way up to the connection. With the default of 180 s, a
    // request still connecting after 180000 ms is closed, while one past that state may run on for
    // as long as its pipe does not fail.
    if (elapsed < limit || http_state > HTTP_STATE_CONNECTING) {
      if (r->_finish_state != MINI_HTTP_RUNNING) {
        close_and_remove(id);
      } else if (!r->_pipe || r->_pipe->_state == PIPE_STATE_FAILED) {
        r->_finish_state = MINI_HTTP_FAILED;
        close_and_remove(id);
      }
    } else {
      // A request already done keeps its state, so its close result stays 0.
      if (r->_finish_state == MINI_HTTP_RUNNING) r->_finish_state = MINI_HTTP_FAILED;
      close_and_remove(id);
    }
  }
  stop_sweep_when_idle();
  return 0;
}

uint32_t mini_http_count() { return S().map ? uint32_t(S().map->size()) : 0; }

uint32_t mini_http_closing_count() { return S().closing ? uint32_t(S().closing->size()) : 0; }

void mini_http_pipe_ended(data_pipe* pipe, uint32_t id) {
  mini_http* r = find(id);
  if (!r) r = find_closing(id);
  if (!r || r->_pipe != pipe) return;
  // Three cases meet here. During mini_http_close the cleared pointer is all that is needed; for a
  // record in the closing map the rest of the close is done now; and an open request whose pipe
  // ended by itself is left for the sweep, which closes it as failed.
  r->_pipe = nullptr;
  if (!find_closing(id)) return;  // within mini_http_close, which goes on
  release_lent(r);
  send_final(r, r->_close_result);
  S().closing->erase(id);
  free_record(r);
}

int mini_http_get_header(const http_response_header* h, evm_http_header* out) {
  *out = evm_http_header{};
  if (!h) return -1;
  out->status_code = h->_status_code;
  copy_field(h, h->_last_modified, out->last_modified, sizeof out->last_modified);
  copy_field(h, h->_content_encoding, out->content_encoding, sizeof out->content_encoding);
  // The prefix and the cookies share one fixed field. Its last byte is left out of the room, so a
  // long cookie is cut and the text still ends in a null byte.
  if (h->_cookies_len) {
    static constexpr char kPrefix[] = "Cookie: ";
    const size_t room = sizeof out->cookie - 1;
    size_t n = std::min(room, sizeof kPrefix - 1);
    std::memcpy(out->cookie, kPrefix, n);
    const size_t m = std::min<size_t>(room - n, h->_cookies_len);
    std::memcpy(out->cookie + n, h->_cookies, m);
  }
  // The length of this answer's body comes first; the total size stands in when no content length
  // was given.
  if (h->_has_content_length) {
    out->content_length = h->_content_length;
  } else if (h->_has_total_size) {
    out->content_length = h->_total_size;
  }
  return 0;
}

// The event points at one header record shared by all requests, so the callback must copy what it
// wants to keep: the next header overwrites it. The status passed in replaces the parsed one.
int mini_http_set_header(data_pipe* pipe, http_response_header* header, uint32_t status) {
  mini_http* r = of_pipe(pipe);
  if (!r) return 0;
  mini_http_get_header(header, &S().header);
  S().header.status_code = status;
  ev_http_event e{};
  e.type = EV_HTTP_HEADER;
  e.header = &S().header;
  return emit(r, e);
}

// Offers the caller's own data first, then a piece already lent but not sent, and only then asks
// the callback for a new one. A callback that gives nothing leaves the length at 0, and one that
// returns an error passes it on to the pipe.
int mini_http_get_post_data(data_pipe* pipe, char** piece, uint32_t* len) {
  if (piece) *piece = nullptr;
  if (len) *len = 0;
  mini_http* r = of_pipe(pipe);
  if (!r || !piece || !len || r->_request.post_content_length == 0) return 0;
  if (r->_post_sent == 0 && r->_request.post_data && r->_request.post_data_length && r->_post_lent &&
      r->_post_piece == r->_request.post_data) {
    *piece = reinterpret_cast<char*>(const_cast<uint8_t*>(r->_request.post_data));
    *len = r->_request.post_data_length;
    return 0;
  }
  if (r->_post_lent) {
    // A piece asked for earlier and not sent yet goes out again.
    *piece = reinterpret_cast<char*>(const_cast<uint8_t*>(r->_post_piece));
    *len = r->_post_piece_len;
    // A POST started without data is marked as lent but has no piece, so it falls through and
    // asks.
    if (*piece && *len) return 0;
  }
  const uint8_t* next = nullptr;
  uint32_t next_len = 0;
  ev_http_event e{};
  e.type = EV_HTTP_POST_WANTED;
  e.post_data = &next;
  e.post_length = &next_len;
  const int32_t rc = emit(r, e);
  if (rc != 0) return rc;
  if (!next || !next_len) return 0;
  r->_post_piece = next;
  r->_post_piece_len = next_len;
  r->_post_lent = 1;
  *piece = reinterpret_cast<char*>(const_cast<uint8_t*>(next));
  *len = next_len;
  return 0;
}

// Adds up what went out and returns the current piece. With a body of 100000 bytes, a first piece
// of 40000 leaves finished at 0 and a second of 60000 sets it to 1. A GET or an unknown pipe
// counts as finished.
int mini_http_notify_sent_data(data_pipe* pipe, uint32_t sent, int* finished) {
  if (finished) *finished = 1;
  mini_http* r = of_pipe(pipe);
  if (!r || r->_request.post_content_length == 0) return 0;
  // Never more than the piece held, whatever count the pipe reports.
  uint32_t counted = std::min(sent, r->_post_lent ? r->_post_piece_len : 0u);
  if (r->_post_sent == 0) {
    // The first send also carried the request head.
    kx_sleep(1);
  }
  r->_post_sent += counted;
  if (finished) *finished = r->_post_sent >= r->_request.post_content_length ? 1 : 0;
  // The piece goes back even when only part of it was sent; the event carries that part's length.
  if (r->_post_lent) hand_back_post(r, r->_post_piece, counted);
  return 0;
}

int mini_http_change_range(data_pipe* pipe, const kx_range* range, int) { return http_pipe_change_ranges(pipe, range); }

// The client has nothing to add to the pipe's ranges, so this and the setter below hand them
// through unchanged.
int mini_http_get_dispatcher_range(data_pipe*, const kx_range* stored, kx_range* out) {
  if (!stored || !out) return -1;
  *out = *stored;
  return 0;
}

int mini_http_set_dispatcher_range(data_pipe*, const kx_range* given, kx_range* out) {
  if (!given || !out) return -1;
  *out = *given;
  return 0;
}

uint64_t mini_http_get_file_size(data_pipe* pipe) {
  if (!S().running) return ~uint64_t{0};
  mini_http* r = of_pipe(pipe);
  return r ? r->_file_size : 0;
}

int mini_http_set_file_size(data_pipe* pipe, uint64_t size) {
  mini_http* r = of_pipe(pipe);
  if (!r) return -1;
  r->_file_size = size;
  return 0;
}

// The buffer given with the request is used first, and once; after that each buffer comes from the
// callback.
int mini_http_get_data_buffer(data_pipe* pipe, char** buffer, uint32_t* length) {
  mini_http* r = of_pipe(pipe);
  if (!r || !buffer || !length) return EV_ERR_NO_MEMORY;
  if (r->_recv_bytes == 0 && r->_request.recv_buffer && r->_request.recv_buffer_length && r->_recv_lent &&
      r->_recv_buffer == r->_request.recv_buffer) {
    *buffer = reinterpret_cast<char*>(r->_request.recv_buffer);
    *length = r->_request.recv_buffer_length;
    r->_request.recv_buffer = nullptr;  // the own buffer serves once
    return 0;
  }
  if (r->_recv_lent) return EV_ERR_NO_MEMORY;  // one buffer at a time
  uint8_t* got = nullptr;
  // Goes out as the wanted size and comes back as the real one. A callback that leaves it alone
  // has to supply the full 16384 bytes.
  uint32_t got_len = MINI_HTTP_WANTED_BUFFER;
  ev_http_event e{};
  e.type = EV_HTTP_BUFFER_WANTED;
  e.buffer = &got;
  e.buffer_length = &got_len;
  const int32_t rc = emit(r, e);
  if (rc != 0) return rc;
  if (!got || !got_len) return EV_ERR_NO_MEMORY;
  r->_recv_buffer = got;
  r->_recv_buffer_len = got_len;
  r->_recv_lent = 1;
  *buffer = reinterpret_cast<char*>(got);
  *length = got_len;
  return 0;
}

// Takes back a buffer that received nothing. Only the buffer now on loan is accepted, and the
// pipe's pointer is cleared so that it is not used again.
int mini_http_free_data_buffer(data_pipe* pipe, char** buffer, uint32_t) {
  mini_http* r = of_pipe(pipe);
  if (!r || !buffer) return 0;
  if (r->_recv_lent && *buffer && reinterpret_cast<uint8_t*>(*buffer) == r->_recv_buffer) {
    hand_back_buffer(r, r->_recv_buffer, 0);
    *buffer = nullptr;
  }
  return 0;
}

int mini_http_put_data_buffer(data_pipe* pipe, const kx_range*, char** buffer, uint32_t data_length,
                              uint32_t buffer_length, resource*) {
  mini_http* r = of_pipe(pipe);
  if (!r || !buffer) return 0;
  if (r->_recv_lent && *buffer && reinterpret_cast<uint8_t*>(*buffer) == r->_recv_buffer) {
    r->_recv_bytes += data_length;
    hand_back_buffer(r, r->_recv_buffer, data_length);
    *buffer = nullptr;
  }
  // With a known size only the whole body is done: a short buffer before it
  // is a connection that ended early, which the pipe then fails.
  const bool done = r->_file_size ? r->_recv_bytes >= r->_file_size
                                  : buffer_length == MINI_HTTP_WANTED_BUFFER && data_length < MINI_HTTP_WANTED_BUFFER;
  // With a known size of 20000, a first fill of 16384 is not the end and a second of 3616 is. With
  // no size, a 16384 buffer holding 5000 bytes ends the body, while a full one does not; a buffer
  // of another size never does, and the end then comes through
  // mini_http_notify_dispatch_data_finish.
  if (done) {
    r->_finish_state = MINI_HTTP_DONE;
    send_final(r, 0);
  }
  return 0;
}

// The client stores no data, so there is nothing to read back and the callback is not called.
int mini_http_read_data(data_pipe*, void*, pipe_read_data_callback, void*) { return 0; }

// Ends a body whose last buffer did not show the end. If it did, send_final drops the second
// event.
int mini_http_notify_dispatch_data_finish(data_pipe* pipe) {
  mini_http* r = of_pipe(pipe);
  if (!r) return 0;
  r->_finish_state = MINI_HTTP_DONE;
  send_final(r, 0);
  return 0;
}

int mini_http_get_file_type(data_pipe*) { return 0; }
