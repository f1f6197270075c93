/*
 * Downloads ranges of an HTTP resource by callbacks on proxy sockets. A pipe connects, requests
 * the head of its uncompleted ranges, parses the response header, then fills buffers obtained from
 * its owner and hands each over with pi_put_data. _http_state names the step under way: do_next
 * chooses the next one from it, and callbacks check it before acting. failure_exit marks a pipe
 * failed but leaves its socket to a later close, and a requested close waits for pending timers
 * and socket operations before destroy. Pools, the live list and the count of buffer waiters are
 * shared by the pipes, so init_http_pipe_module must run before a pipe is created.
 */
#include "engine/http_data_pipe/http_data_pipe.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/build/ev_codes.h"
#include "engine/connect_manager/engine_hooks.h"
#include "engine/http_data_pipe/mini_http.h"
#include "engine/socket_proxy/socket_proxy.h"
#include "engine/socket_proxy/speed_limit.h"
#include "engine/task_manager/engine_state.h"
#include "runtime/asyn_frame/asyn_frame.h"
#include "runtime/common/clock.h"
#include "runtime/common/mempool.h"
#include "runtime/common/range.h"
#include "runtime/common/settings.h"
#include "runtime/common/urlcode.h"

namespace {

ev_http_pipe_state& S() { return ev_g().http_pipe; }

// As a unit count this stands for a file whose size is not known yet. A range of {0, kAllUnits} is
// the whole file, and get_request_range compares with exactly this value.
constexpr uint32_t kAllUnits = 0xFFFFFFFFu;
constexpr uint32_t kHtmlSniff = 254;
constexpr uint32_t kTimerTag = 202;
// Counted on the resource, so its pipes share the limit: a fourth change of validators fails the
// pipe that meets it.
constexpr uint32_t kMaxFileChanges = 3;

// The cast holds as long as _base sits at the start of http_data_pipe. The live list depends on
// that too: it stores the pipe's address, and is_http compares it with the address of the base.
http_data_pipe* of(data_pipe* p) { return reinterpret_cast<http_data_pipe*>(p); }
http_data_pipe* of(void* p) { return static_cast<http_data_pipe*>(p); }
// Membership in the live list tells a pipe that still exists from one that has ended, as destroy
// takes it off. Calls that get a data_pipe from outside test this before they use the HTTP fields.
bool is_http(data_pipe* p) {
  return p && p->_type == PIPE_TYPE_HTTP && std::find(S().live.begin(), S().live.end(), p) != S().live.end();
}
uint64_t unit_pos(uint32_t index) { return get_data_pos_from_index(index); }
// Added in 64 bits, since a count of all ones would wrap in 32: index 5 with kAllUnits gives
// 4294967300, not 4.
uint64_t end_of_range(const kx_range& r) { return uint64_t(r._index) + r._num; }

int failure_exit(http_data_pipe* p, int code);
int do_next(http_data_pipe* p);
int reconnect(http_data_pipe* p);
int do_connect(http_data_pipe* p);
int close_connection(http_data_pipe* p);
int send_request(http_data_pipe* p);
int continue_reading(http_data_pipe* p);
int read_body(http_data_pipe* p);
int set_file_size(http_data_pipe* p, uint64_t size);
int update_down_range(http_data_pipe* p, uint64_t end_pos);
int destroy(http_data_pipe* p);

// The redirect target is kept on the resource, but whether it is used is each pipe's own flag.
// Clearing _redirected is therefore enough to send a pipe back to the resource's own URL.
kx_url_object* url_of(http_data_pipe* p) {
  if (p->_redirected && p->_res->_redirect_url) return p->_res->_redirect_url;
  return &p->_res->_url;
}

// The size learned from a response comes before the owner's, and 0 means unknown. set_file_size
// stores it on the resource before the owner has accepted it, so a size still waiting for its
// retry already counts here.
uint64_t known_size(http_data_pipe* p) {
  if (p->_res->_file_size) return p->_res->_file_size;
  return pi_get_file_size(&p->_base);
}

// The match is exact in case and line ends, and looks at no more than the first 254 bytes. The
// view carries its length, so the data need no terminating zero.
bool has_html_marker(const char* data, uint32_t len) {
  const std::string_view text(data, len < kHtmlSniff ? len : kHtmlSniff);
  for (const char* marker : {"<!DOCTYPE HTML", "<!DOCTYPE html", "<html>\r\n<head>\r\n"}) {
    if (text.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

// File type 1 is binary and 2 is not. With another type, a file name in the URL in use or in the
// resource's own URL makes the file count as binary.
bool is_binary_file(http_data_pipe* p) {
  const int type = pi_get_file_type(&p->_base);
  if (type == 1) return true;
  if (type == 2) return false;
  const kx_url_object* u = url_of(p);
  return (u->file_name() && u->file_name_length > 0) || (p->_res->_url.file_name() && p->_res->_url.file_name_length);
}

// A suspicion only: the header left _not_html unset for a file that should be binary. The callers
// then look for a Location header or for markers in the first body bytes before they refuse the
// answer.
bool typed_html_for_binary(http_data_pipe* p) { return !p->_header._not_html && is_binary_file(p); }

void speed_add(http_data_pipe* p, uint32_t bytes) {
  // The calculator is moved to the present tick before the bytes are added, so that they count for
  // now. http_pipe_get_speed computes the tick with the same formula, and the two must stay alike.
  update_speed_calculator(&p->_speed, uint32_t(kx_clock_ms() / KX_SPEED_TICK_MS % KX_SPEED_TICK_WRAP));
  add_speed_record(&p->_speed, bytes);
  p->_base._last_activity_time = kx_clock_ms32();
}

void release_temp(http_data_pipe* p) {
  if (p->_data._temp) http_release_1024_buffer(p->_data._temp);
  p->_data._temp = nullptr;
  p->_data._temp_len = 0;
}

void free_data_buffer(http_data_pipe* p) {
  if (!p->_data._buffer) return;
  // A pipe that is closing may have lost its interface already. The table saved by
  // http_pipe_create then still leads to the release function of the owner that lent the buffer.
  if (p->_base._interface) {
    pi_free_data_buffer(&p->_base, &p->_data._buffer, p->_data._buffer_len);
  } else if (p->_buffer_table && p->_buffer_table->free_data_buffer) {
    p->_buffer_table->free_data_buffer(&p->_base, &p->_data._buffer, p->_data._buffer_len);
  } else {
    pi_free_data_buffer(&p->_base, &p->_data._buffer, p->_data._buffer_len);
  }
  p->_data._buffer = nullptr;
  p->_data._buffer_len = p->_data._data_len = p->_data._fill_len = 0;
}

// Clears the response data; the expected length stays when asked.
void reset_data(http_data_pipe* p, bool keep_expected) {
  const uint64_t expected = p->_data._expected_len;
  free_data_buffer(p);
  release_temp(p);
  // This overwrites the buffer pointers, so both blocks must have been released before it. The
  // stage's begin and end go back to zero as well, while the stage memory itself stays with the
  // pipe until destroy.
  p->_data = http_response_data{};
  if (keep_expected) p->_data._expected_len = expected;
}

// Header and flag are reset together, because continue_reading and the receive callbacks take
// arriving bytes for header or body by _header_parsed alone.
void reset_header(http_data_pipe* p) {
  http_reset_respn_header(&p->_header);
  p->_header_parsed = 0;
}

bool request_open_ended(const http_data_pipe* p) { return p->_request_end == HTTP_NO_RANGE; }

// The units of the file, all ones while its size is unknown.
uint32_t file_units(http_data_pipe* p) {
  const uint64_t size = known_size(p);
  return size ? compute_unit_num(size) : kAllUnits;
}

// A response from the file's start that runs on to its end: what a server
// that ignores ranges sends. Reading on in it costs nothing; dropping it
// for a new one starts from the file's start again.
bool whole_response_runs(const http_data_pipe* p) {
  // The start of the request is not tested here. update_down_range tests _request_start itself in
  // one place, and the other callers ask only about servers without range support.
  return p->_connected && p->_http_state == HTTP_STATE_RECEIVING && p->_header_parsed && request_open_ended(p) &&
         !p->_data._eof;
}

// Cookies go only to the host that set them (or anywhere when the owner gave them).
const char* cookies_for(http_data_pipe* p, const kx_url_object* url) {
  const http_resource* r = p->_res;
  if (!r->_cookies) return nullptr;
  // An empty _cookie_host marks cookies the owner gave. follow_location stores the host that
  // answered the redirect, and the comparison ignores case, as host names do.
  if (r->_cookie_host[0] && strcasecmp(r->_cookie_host, url->host) != 0) return nullptr;
  return r->_cookies;
}

// The id field doubles as the mark that a timer is pending. Each timer callback of a pipe clears
// its field first, and http_pipe_close cancels whichever fields are not zero.
int start_one_shot(http_data_pipe* p, kx_msg_callback cb, uint32_t ms, uint32_t* id) {
  return start_timer(cb, 1, ms, kTimerTag, p, id);
}

// --- request range ---------------------------------------------------------

int get_request_range(http_data_pipe* p) {
  // Turns the head of the uncompleted ranges into the bytes to request, with the end exclusive,
  // and into the first piece to read. With 2 units per buffer, a head of {4, 10} requests units 4
  // to 13 while the download range becomes {4, 2}. The head stays on the list until its data are
  // delivered.
  kx_range head{};
  if (dp_get_uncomplete_ranges_head_range(&p->_base, &head) != 0 || head._num == 0) return HTTP_ERR_RANGE;
  const uint64_t start = unit_pos(head._index);
  const uint64_t size = known_size(p);
  if (size && start >= size) return HTTP_ERR_RANGE;
  const uint64_t len = range_to_length(&head, size);
  const bool whole = head._index == 0 && head._num == kAllUnits;
  const bool to_end = size && start + len >= size;
  p->_request_start = start;
  // No end is stated for the whole file, for a range that reaches the file's end, or for a server
  // without range support. _expected_len is still the length of the range itself, and
  // update_down_range raises it when reading goes on.
  p->_request_end = (whole || to_end || !p->_res->_support_range) ? HTTP_NO_RANGE : start + len;
  p->_data._request_range = head;
  p->_data._expected_len = len;
  p->_data._received_len = 0;
  p->_range_changed = 0;
  const uint32_t per_buffer = S().receive_ranges;
  kx_range down{head._index, head._num < per_buffer ? head._num : per_buffer};
  dp_set_download_range(&p->_base, &down);
  return 0;
}

// --- connecting ------------------------------------------------------------

int do_connect(http_data_pipe* p) {
  // The engine client's pipes use the browser calls of the socket proxy, here and in each later
  // send and receive. Both states are set before the connect call, as http_pipe_handle_connect
  // takes any other HTTP state for an error.
  kx_url_object* url = url_of(p);
  int32_t sock = -1;
  int rc = p->_engine_client ? socket_proxy_create_browser(&sock, 1) : socket_proxy_create(&sock, 1);
  if (rc != 0) return failure_exit(p, rc), rc;
  p->_socket = sock;
  p->_base._state = PIPE_STATE_CONNECTING;
  p->_http_state = HTTP_STATE_CONNECTING;
  rc = socket_proxy_connect_by_domain(sock, url->host, uint16_t(url->port), http_pipe_handle_connect, p);
  if (rc != 0) {
    // The connect call itself was refused. The socket is closed here because failure_exit does not
    // touch sockets.
    socket_proxy_close(sock);
    p->_socket = -1;
    failure_exit(p, rc);
  }
  return rc;
}

// Serves two waits: the pause after a failed connect, which counts as a retry, and the _hub_wait
// set by down_range_success, which does not. On cancellation it calls http_pipe_close again, which
// goes on with the close that cancelled it.
int retry_connect_timeout(kx_msg_info* info, int32_t code, int32_t, uint32_t, uint32_t) {
  http_data_pipe* p = of(info->_user_data);
  p->_connect_timer = 0;
  if (code == KX_MSG_CANCELLED) return http_pipe_close(&p->_base);
  if (p->_http_state != HTTP_STATE_WAIT_CONNECT) return 0;
  if (p->_hub_wait) {
    p->_hub_wait = 0;
  } else {
    ++p->_retry_count;
  }
  return do_connect(p);
}

// --- sending ---------------------------------------------------------------

int send_request(http_data_pipe* p) {
  // The path goes out in one of three forms: converted one step further when a retry asks for it,
  // converted by the step that already brought this resource a good answer, or unchanged.
  kx_url_object* url = url_of(p);
  char path[HTTP_MAX_PATH + 1] = {};
  const int path_len = int(std::strlen(url->path));
  std::memcpy(path, url->path, size_t(path_len) + 1);
  if (p->_retry_convert) {
    p->_retry_convert = 0;
    int step = p->_convert_step;
    char out[HTTP_MAX_PATH + 1] = {};
    if (url_convert_format(url->path, path_len, out, sizeof out, &step) == 0) {
      std::memcpy(path, out, sizeof out);
      p->_convert_step = step;
    } else {
      // No further form is left. The unchanged path is sent once more if the download range starts
      // at unit 0, and KX_URL_STEP_NONE makes do_next fail the pipe if yet another conversion is
      // asked for.
      p->_convert_step = KX_URL_STEP_NONE;
      if (p->_base._download_range._index != 0) return failure_exit(p, HTTP_ERR_HTML), HTTP_ERR_HTML;
    }
  } else if (!p->_redirected && p->_res->_convert_step != 0 && p->_res->_convert_step != KX_URL_STEP_NONE) {
    char out[HTTP_MAX_PATH + 1] = {};
    if (url_convert_format_to_step(url->path, path_len, out, sizeof out, p->_res->_convert_step) != 0) {
      return failure_exit(p, HTTP_ERR_HTML), HTTP_ERR_HTML;
    }
    std::memcpy(path, out, sizeof out);
    p->_convert_step = p->_res->_convert_step;
  }
  if (std::strlen(path) >= HTTP_MAX_PATH) return failure_exit(p, HTTP_ERR_PATH_TOO_LONG), HTTP_ERR_PATH_TOO_LONG;
  // Computed anew for each request, because the list of uncompleted ranges may have changed since
  // the last one.
  int rc = get_request_range(p);
  if (rc != 0) return failure_exit(p, rc), rc;
  uint64_t start = p->_request_start;
  uint64_t end = p->_request_end;
  // A request for the whole file is sent with no range at all, which also leaves out If-Range
  // below. _request_start stays 0, so positions in the response are still counted from the file's
  // start.
  if (start == 0 && end == HTTP_NO_RANGE && p->_convert_step != KX_URL_STEP_NONE) start = HTTP_NO_RANGE;
  char* post_body = nullptr;
  uint32_t post_len = 0;
  // This is only the first piece of the post data, sent together with the header.
  // http_pipe_handle_send fetches the following pieces.
  if (p->_engine_client && p->_post) {
    rc = mini_http_get_post_data(&p->_base, &post_body, &post_len);
    if (rc != 0) return failure_exit(p, rc), rc;
  }
  uint32_t request_len = 0;
  const uint64_t last = start == HTTP_NO_RANGE ? HTTP_NO_RANGE : end;
  // A range of a file whose validators are known is asked only of that
  // file: a server that has another one under the name sends it whole.
  std::string extra;
  if (const char* cookies = cookies_for(p, url)) extra = cookies;
  if (!p->_engine_client && start != HTTP_NO_RANGE) {
    const http_resource* r = p->_res;
    // If-Range needs a strong validator, so an ETag that begins with W/ is passed over and
    // Last-Modified is sent instead when the resource has one. With neither, the range is asked
    // without a condition.
    const bool strong = r->_etag[0] && std::strncmp(r->_etag, "W/", 2) != 0;
    const char* validator = strong ? r->_etag : r->_last_modified[0] ? r->_last_modified : nullptr;
    if (validator) extra += std::string("If-Range: ") + validator + "\r\n";
  }
  rc = http_create_request(&p->_request, &p->_request_size, path, p->_res->_referer, url->host, url->port, url->user,
                           url->password, extra.empty() ? nullptr : extra.c_str(), start, last,
                           p->_engine_client ? 1 : 0, p->_post, post_body, post_len, &request_len,
                           int(p->_res->_accept_gzip), int(p->_res->_send_gzip), p->_res->_post_content_len);
  if (rc != 0) return failure_exit(p, rc), rc;
  p->_request_len = request_len;
  // Set before the send call, as http_pipe_handle_send refuses any other state. It stays the same
  // while further pieces of post data go out.
  p->_http_state = HTTP_STATE_SENDING;
  rc = p->_engine_client ? socket_proxy_send_browser(p->_socket, p->_request, request_len, http_pipe_handle_send, p)
                         : socket_proxy_send(p->_socket, p->_request, request_len, http_pipe_handle_send, p);
  if (rc != 0) return failure_exit(p, rc), rc;
  p->_base._last_activity_time = kx_clock_ms32();
  return 0;
}

// --- body ------------------------------------------------------------------

uint32_t receive_len(http_data_pipe* p) {
  // The smallest of four limits: the configured block, the rest of the chunk, the rest of the
  // expected body and the room in the buffer. With 16384, 5000, 100000 and 3000 it is 3000.
  // Stopping at the chunk's end keeps the next size line out of the file's data. A result of 0
  // makes read_body fail the pipe.
  const uint32_t block = sl_get_p2s_recv_block_size();
  uint64_t n = block;
  if (p->_data._chunk) {
    const uint64_t left = http_chunk_left(p->_data._chunk);
    if (left < n) n = left;
  }
  const uint64_t expected_left = p->_data._expected_len - p->_data._received_len;
  if (expected_left < n) n = expected_left;
  const uint32_t room = p->_data._buffer_len - p->_data._data_len;
  if (room < n) n = room;
  return uint32_t(n);
}

// Bytes in the temporary block (and the chunk carry) go into the data buffer.
int move_pending_bytes(http_data_pipe* p) {
  http_response_data& d = p->_data;
  // The carry holds bytes that came before those in the temporary block, so it must be emptied
  // first or the file's bytes would change places.
  if (d._chunk && d._chunk->_carry_len) {
    const uint32_t n = d._chunk->_carry_len < d._buffer_len - d._data_len ? d._chunk->_carry_len
                                                                          : d._buffer_len - d._data_len;
    std::memcpy(d._buffer + d._data_len, d._chunk->_carry, n);
    std::memmove(d._chunk->_carry, d._chunk->_carry + n, d._chunk->_carry_len - n);
    d._chunk->_carry_len -= n;
    d._data_len += n;
    d._received_len += n;
  }
  if (!d._temp_len) return 0;
  const uint32_t room = d._buffer_len - d._data_len;
  uint32_t used = 0;
  uint32_t placed = 0;
  if (d._chunk) {
    const int rc = http_pipe_parse_chunked_header(d._chunk, d._temp, d._temp_len, d._buffer + d._data_len, room,
                                                  &placed);
    if (rc != 0) return rc;
    // The chunk parser takes the whole block: data without room wait in the carry area, and more
    // than that area holds is an error. Nothing of a chunked body therefore stays in the temporary
    // block after success.
    used = d._temp_len;
  } else {
    // Without chunks only what fits is taken, and the rest moves to the front of the block for the
    // next buffer. With 900 bytes waiting and room for 600, 300 stay.
    placed = used = d._temp_len < room ? d._temp_len : room;
    std::memcpy(d._buffer + d._data_len, d._temp, placed);
  }
  d._data_len += placed;
  d._received_len += placed;
  std::memmove(d._temp, d._temp + used, d._temp_len - used);
  d._temp_len -= used;
  if (!d._temp_len) release_temp(p);
  return 0;
}

// Whether the body is read through the staging block: a body of known
// length that is not chunked, for a task pipe (the engine client's buffers
// are its caller's, of any length).
bool stages(const http_data_pipe* p) {
  return !p->_engine_client && p->_header._has_content_length && !p->_data._chunk;
}

// Staged bytes have arrived but are not in _received_len until move_staged_bytes copies them. A
// check against the expected length has to add them, as body_arrived does.
uint32_t staged(const http_data_pipe* p) { return p->_data._stage_end - p->_data._stage_begin; }

// Staged bytes go into the data buffer, as far as it has room.
void move_staged_bytes(http_data_pipe* p) {
  http_response_data& d = p->_data;
  if (!d._buffer || !staged(p)) return;
  uint32_t n = staged(p);
  const uint32_t room = d._buffer_len - d._data_len;
  if (room < n) n = room;
  std::memcpy(d._buffer + d._data_len, p->_stage + d._stage_begin, n);
  d._data_len += n;
  d._received_len += n;
  d._stage_begin += n;
  // An emptied stage starts again at offset 0. read_body receives at the start of the stage, and
  // body_arrived only adds to _stage_end, so both rely on this.
  if (d._stage_begin == d._stage_end) d._stage_begin = d._stage_end = 0;
}

// A buffer is done when it is full, when all expected bytes are in, when the connection ended a
// body without a stated length, or after the last chunk with the carry empty. The end of the
// connection does not complete a body with a Content-Length, and after_arrival then reports
// KX_PEER_CLOSED.
bool buffer_complete(http_data_pipe* p) {
  const http_response_data& d = p->_data;
  if (!d._buffer) return false;
  if (d._data_len == d._buffer_len) return true;
  if (d._received_len >= d._expected_len) return true;
  if (d._eof && !p->_header._has_content_length) return true;
  return d._chunk && d._chunk->_state == HTTP_CHUNK_LAST && !d._chunk->_carry_len;
}

int buffer_timeout(kx_msg_info* info, int32_t code, int32_t, uint32_t, uint32_t);

void set_wait_buffer(http_data_pipe* p, bool on) {
  // The shared counter moves only when the flag really changes, so it equals the number of pipes
  // that wait. http_pipe_notify_buffer_released skips its work when it is 0, so the flag must not
  // be written elsewhere while a pipe lives.
  if (p->_wait_buffer == uint8_t(on)) return;
  p->_wait_buffer = uint8_t(on);
  if (on) {
    ++S().buffer_waiters;
  } else {
    --S().buffer_waiters;
  }
}

// Returns 0 both when a buffer was obtained and when the pipe has begun to wait for one, so the
// caller must look at _data._buffer. The length asked is that of the download range, cut to what
// the response still owes.
int get_buffer(http_data_pipe* p) {
  kx_range down{};
  dp_get_download_range(&p->_base, &down);
  uint64_t len = range_to_length(&down, known_size(p));
  const uint64_t left = p->_data._expected_len - p->_data._received_len;
  if (left < len) len = left;
  if (len == 0) return HTTP_ERR_TOO_MUCH;
  uint32_t length = uint32_t(len);
  char* buffer = nullptr;
  const int rc = pi_get_data_buffer(&p->_base, &buffer, &length);
  if (rc != 0 || !buffer) {
    // The speed is measured now because the length of the wait below is taken from it.
    http_pipe_get_speed(&p->_base);
    set_wait_buffer(p, true);
    pipe_set_err_get_buffer(&p->_base, 1);
    // A wait that a returned buffer ended early left its timer running: it
    // serves this wait too.
    if (!p->_buffer_timer) {
      start_one_shot(p, buffer_timeout, http_pipe_buffer_wait_ms(p->_base._speed), &p->_buffer_timer);
    }
    return 0;
  }
  set_wait_buffer(p, false);
  pipe_set_err_get_buffer(&p->_base, 0);
  p->_data._buffer = buffer;
  // The smaller of the length asked and the length handed back counts, so the buffer does not
  // reach past the download range.
  p->_data._buffer_len = uint32_t(len) < length ? uint32_t(len) : length;
  p->_data._data_len = 0;
  p->_data._html_checked = 0;
  return 0;
}

int down_range_success(http_data_pipe* p);

// After bytes arrived: HTML check, completion, or the next read.
int after_arrival(http_data_pipe* p) {
  http_response_data& d = p->_data;
  // Each new buffer is checked once, on the first bytes that reach it. This comes before the test
  // for completion, so a buffer found to hold an HTML page is not passed on as file data.
  if (d._buffer && d._data_len && !d._html_checked) {
    d._html_checked = 1;
    if (typed_html_for_binary(p) && has_html_marker(d._buffer, d._data_len)) {
      return failure_exit(p, HTTP_ERR_BAD_SIZE);
    }
  }
  if (buffer_complete(p)) return down_range_success(p);
  // The connection ended while the buffer was still short, and no rule of buffer_complete accepts
  // that as the body's end.
  if (d._eof) return failure_exit(p, KX_PEER_CLOSED);
  return do_next(p);
}

// Uses up what has already arrived before it asks the socket for more: carry and temporary block
// first, then the stage. After that the kind of body decides the read: a chunk's size line, a
// partial read into the stage, or a read straight into the data buffer.
int read_body(http_data_pipe* p) {
  http_response_data& d = p->_data;
  if (!d._buffer) {
    if (p->_wait_buffer) return 0;
    const int rc = get_buffer(p);
    if (rc != 0) return failure_exit(p, rc);
    // Nothing more happens until buffer_timeout or buffer_wake calls this method again.
    if (!d._buffer) return 0;  // waiting
    if (const int mrc = move_pending_bytes(p)) return failure_exit(p, mrc);
    // The temporary block holds the bytes that came with the header, which precede anything
    // staged. The stage has to wait until that block is empty.
    if (!d._temp_len) move_staged_bytes(p);
    if (d._temp_len || d._data_len || buffer_complete(p)) return after_arrival(p);
  }
  if (staged(p)) {
    move_staged_bytes(p);
    return after_arrival(p);
  }
  if (d._chunk && d._chunk->_state != HTTP_CHUNK_DATA) {
    // A size line: partial read into the temporary block.
    if (!d._temp && http_get_1024_buffer(&d._temp) != 0) return failure_exit(p, 1025);
    const uint32_t have = d._chunk->_size_line_len;
    // Reads stay small because bytes after the size line are already chunk data, and what finds no
    // room in the buffer must fit the carry area. With no bytes of the line held 8 are asked, with
    // 3 held 11 - 3 = 8, and from 11 on one at a time.
    const uint32_t n = have == 0 ? 8 : (have < 11 ? 11 - have : 1);
    const int rc = p->_engine_client
                       ? socket_proxy_uncomplete_recv_browser(p->_socket, d._temp, n, http_pipe_handle_uncomplete_recv, p)
                       : socket_proxy_uncomplete_recv(p->_socket, d._temp, n, http_pipe_handle_uncomplete_recv, p);
    return rc ? failure_exit(p, rc) : 0;
  }
  if (stages(p) && !d._temp_len) {
    // Allocated at the first use and kept until destroy. Without memory for it the body is read
    // straight into the data buffer below, so this is not a failure.
    if (!p->_stage && kx_malloc(HTTP_STAGE_SIZE, &p->_stage) != 0) p->_stage = nullptr;
    if (p->_stage) {
      // A partial read: it ends with what has arrived, so a slow server
      // never runs into the whole-length time limit of a large read.
      uint64_t n = sl_get_p2s_recv_block_size();
      if (n > HTTP_STAGE_SIZE) n = HTTP_STAGE_SIZE;
      const uint64_t expected_left = d._expected_len - d._received_len;
      // Capped at the rest of the expected body, so the stage does not take in bytes beyond what
      // was asked for.
      if (expected_left < n) n = expected_left;
      if (n == 0) return failure_exit(p, HTTP_ERR_TOO_MUCH);
      const int rc = socket_proxy_uncomplete_recv(p->_socket, p->_stage, uint32_t(n), http_pipe_handle_uncomplete_recv, p);
      return rc ? failure_exit(p, rc) : 0;
    }
  }
  const uint32_t n = receive_len(p);
  if (n == 0) return failure_exit(p, HTTP_ERR_TOO_MUCH);
  char* at = d._buffer + d._data_len;
  int rc;
  // Here n bytes are certain to be due, so that many are asked for. A body of unknown length may
  // end sooner, so it is read with the partial call, which ends with whatever has arrived.
  if (p->_header._has_content_length || d._chunk) {
    rc = p->_engine_client ? socket_proxy_recv_browser(p->_socket, at, n, http_pipe_handle_recv, p)
                           : socket_proxy_recv(p->_socket, at, n, http_pipe_handle_recv, p);
  } else {
    rc = p->_engine_client ? socket_proxy_uncomplete_recv_browser(p->_socket, at, n, http_pipe_handle_uncomplete_recv, p)
                           : socket_proxy_uncomplete_recv(p->_socket, at, n, http_pipe_handle_uncomplete_recv, p);
  }
  return rc ? failure_exit(p, rc) : 0;
}

int buffer_timeout(kx_msg_info* info, int32_t code, int32_t, uint32_t, uint32_t) {
  http_data_pipe* p = of(info->_user_data);
  p->_buffer_timer = 0;
  if (code == KX_MSG_CANCELLED) return http_pipe_close(&p->_base);
  if (!p->_wait_buffer) return 0;  // a returned buffer ended the wait early
  // Cleared before the next read, because read_body returns at once when it has no buffer and the
  // flag is still set.
  set_wait_buffer(p, false);
  if (p->_http_state != HTTP_STATE_RECEIVING) return 0;
  return read_body(p);
}

// The frame's next pass after a buffer came back: every waiting pipe asks
// again (the pipes are looked up anew, as one's work may end another).
int buffer_wake(kx_msg_info*, int32_t, int32_t, uint32_t, uint32_t) {
  // Cleared first, so that a buffer released while the pipes below are working can start another
  // wake.
  S().buffer_wake = 0;
  std::vector<void*> waiting;
  for (void* live : S().live) {
    if (of(live)->_wait_buffer) waiting.push_back(live);
  }
  for (void* w : waiting) {
    if (std::find(S().live.begin(), S().live.end(), w) == S().live.end()) continue;
    http_data_pipe* p = of(w);
    if (!p->_wait_buffer || p->_close_requested) continue;
    set_wait_buffer(p, false);
    if (p->_http_state == HTTP_STATE_RECEIVING) read_body(p);
  }
  return 0;
}

// --- a buffer is complete ----------------------------------------------------

int client_buffer_success(http_data_pipe* p);
int range_work_over(http_data_pipe* p, uint64_t end_pos);

// Hands a finished buffer of a task pipe to its owner and lets update_down_range choose what
// follows. The download range is first cut to the units really received: {4, 8} with data for 3
// units becomes {4, 3}, and the other 5 stay on the uncompleted list.
int down_range_success(http_data_pipe* p) {
  http_response_data& d = p->_data;
  if (!d._buffer) return failure_exit(p, HTTP_ERR_NO_BUFFER);
  if (p->_engine_client) return client_buffer_success(p);
  d._fill_len = d._data_len;
  kx_range down{};
  dp_get_download_range(&p->_base, &down);
  const uint32_t units = compute_unit_num(d._data_len);
  if (units < down._num) down._num = units;
  dp_set_download_range(&p->_base, &down);
  if (down._index == 0 && p->_res->_origin && d._data_len < get_data_unit_size()) {
    void* task = dp_get_task_ptr(&p->_base);
    if (task && !hook_pt_is_shub_ok(task)) {
      // Not handed over yet; a short first buffer is fetched again, after
      // the retry delay rather than in a tight reconnect loop.
      reset_header(p);
      reset_data(p, false);
      if (p->_socket >= 0) socket_proxy_close(p->_socket);
      p->_socket = -1;
      p->_connected = 0;
      p->_connected_at = 0;
      // Tells retry_connect_timeout that this wait is not a failed connect, so it does not use up
      // one of the retries.
      p->_hub_wait = 1;
      p->_http_state = HTTP_STATE_WAIT_CONNECT;
      return start_one_shot(p, retry_connect_timeout, HTTP_RETRY_CONNECT_MS, &p->_connect_timer);
    }
  }
  if (p->_generation != p->_res->_generation) {
    // This answer began before the file changed under it: its bytes are
    // the old file's. The range is asked again.
    reset_header(p);
    reset_data(p, false);
    // The range is still on the uncompleted list, since update_down_range alone would have taken
    // it off. After the connection has closed, finish_close_connection finds it there and connects
    // again.
    p->_http_state = HTTP_STATE_RECONNECT;
    p->_range_changed = 1;
    return do_next(p);
  }
  const uint64_t end_pos = unit_pos(down._index) + d._data_len;
  const uint32_t bytes = d._data_len;
  const uint32_t buffer_len = d._buffer_len;
  const int rc = pi_put_data(&p->_base, &down, &d._buffer, bytes, buffer_len, &p->_res->_base);
  // A pointer still set after the call means the buffer has stayed with the pipe. It is released
  // with its own length, so the lengths may be cleared only afterwards.
  if (d._buffer) free_data_buffer(p);
  d._buffer = nullptr;
  d._buffer_len = d._data_len = 0;
  if (rc != 0) return failure_exit(p, rc);
  return update_down_range(p, end_pos);
}

// The engine client's buffers are of any length its caller chose: each full
// one goes to the client and reading goes on into the next, without counting
// units, until the body is complete.
int client_buffer_success(http_data_pipe* p) {
  http_response_data& d = p->_data;
  kx_range down{};
  dp_get_download_range(&p->_base, &down);
  const uint32_t bytes = d._data_len;
  const int rc = pi_put_data(&p->_base, &down, &d._buffer, bytes, d._buffer_len, &p->_res->_base);
  if (d._buffer) free_data_buffer(p);
  d._buffer = nullptr;
  d._buffer_len = d._data_len = 0;
  if (rc != 0) return failure_exit(p, rc);
  const bool last_chunk = d._chunk && d._chunk->_state == HTTP_CHUNK_LAST && !d._chunk->_carry_len;
  if (d._received_len < d._expected_len && !d._eof && !last_chunk) return do_next(p);
  const uint64_t end_pos = p->_request_start + d._received_len;
  // With the size unknown, or the body ended by the connection or the last chunk, the position
  // reached is the file's size. DM_ERR_UNRELIABLE_SIZE is no failure here: size_timeout offers the
  // size again later.
  if (!known_size(p) || d._eof || last_chunk) {
    p->_size_from_data = 1;
    const int src = set_file_size(p, end_pos);
    if (src != 0 && src != DM_ERR_UNRELIABLE_SIZE) return src;
  }
  dp_clear_uncomplete_ranges_list(&p->_base);
  kx_range none{0, 0};
  dp_set_download_range(&p->_base, &none);
  return range_work_over(p, end_pos);
}

// Returns 0 with the next piece to read, 1 when nothing is left, and anything else as a failure.
// The piece is at most one buffer long and is not taken off the list here.
int get_down_range(http_data_pipe* p, kx_range* out) {
  kx_range head{};
  if (dp_get_uncomplete_ranges_head_range(&p->_base, &head) != 0 || head._num == 0) return 1;
  const uint64_t size = known_size(p);
  if (size && unit_pos(head._index) > size) return HTTP_ERR_RANGE;
  if (size && unit_pos(head._index) == size) {
    // Units past the end of a file whose size came later: nothing to fetch.
    dp_clear_uncomplete_ranges_list(&p->_base);
    return 1;
  }
  const uint32_t per_buffer = S().receive_ranges;
  if (head._num <= per_buffer) {
    *out = head;
    // The rest of the head range fits in one buffer, so the owner is told before this last piece
    // is read and not after the pipe has run out.
    pi_notify_dispatch_data_finish(&p->_base);
  } else {
    *out = kx_range{head._index, per_buffer};
  }
  return 0;
}

int range_work_over(http_data_pipe* p, uint64_t end_pos) {
  p->_http_state = HTTP_STATE_RANGES_DONE;
  const uint64_t size = known_size(p);
  // The body on this connection ends at the request's end or at the file's end, whichever comes
  // first. If an open-ended request has been read to byte 4000000 of 10000000 and no ranges are
  // left, the remainder would arrive ahead of the next header, so the connection is closed.
  uint64_t response_end = p->_request_end;
  if (size && size < response_end) response_end = size;
  const bool more_to_come =
      !p->_data._eof && !(p->_data._chunk && p->_data._chunk->_state == HTTP_CHUNK_LAST) && end_pos < response_end;
  if (p->_connected && !p->_close_requested && dp_get_uncomplete_ranges_list_size(&p->_base) == 0 && more_to_come) {
    // As no close was requested, this call does not destroy the pipe, and the line below may still
    // use it.
    close_connection(p);
  }
  // Held back while the size waits for its retry. size_timeout then calls do_next, which gives the
  // notice in this same state.
  if (!p->_wait_size) pi_notify_dispatch_data_finish(&p->_base);
  return 0;
}

// On a server that ignores ranges, wanted units past the end position are
// reached by reading on in the response under way: its ranges become the
// rest of the file from there.
void read_on_to_the_end(http_data_pipe* p, uint64_t end_pos) {
  kx_range_node* tail = p->_base._uncomplete_ranges._tail_node;
  const uint32_t last = file_units(p);
  // Ranges count whole units, so reading on can be written as a range only from a unit boundary.
  // With the end at unit 6, a file of 20 units and wanted units up to 15, the list becomes {6,
  // 14}.
  if (end_pos % get_data_unit_size() != 0) return;
  const uint64_t from = end_pos / get_data_unit_size();
  if (!tail || end_of_range(*tail) <= from || from >= last) return;
  dp_clear_uncomplete_ranges_list(&p->_base);
  kx_range rest{uint32_t(from), uint32_t(last - from)};
  dp_add_uncomplete_ranges(&p->_base, &rest);
}

int update_down_range(http_data_pipe* p, uint64_t end_pos) {
  // The delivered units leave the list first, and what remains decides the next step. Reading on
  // in the running response comes first, then finishing, then a new request on the same
  // connection, and a reconnect is the last resort.
  kx_range down{};
  dp_get_download_range(&p->_base, &down);
  dp_delete_uncomplete_ranges(&p->_base, &down);
  kx_range none{0, 0};
  dp_set_download_range(&p->_base, &none);
  const http_response_header& h = p->_header;
  const bool no_length = !h._has_content_length && !h._has_total_size;
  // The body has ended without any stated length, so the end position is the file's size. Units
  // still on the list lie beyond the end and are dropped.
  if ((p->_data._eof && !h._has_content_length) ||
      (p->_data._chunk && p->_data._chunk->_state == HTTP_CHUNK_LAST && no_length)) {
    p->_size_from_data = 1;
    const int rc = set_file_size(p, end_pos);
    if (rc != 0 && rc != DM_ERR_UNRELIABLE_SIZE) return rc;
    dp_clear_uncomplete_ranges_list(&p->_base);
    return range_work_over(p, end_pos);
  }
  if (!p->_res->_support_range && whole_response_runs(p)) read_on_to_the_end(p, end_pos);
  kx_range next{};
  const int rc = get_down_range(p, &next);
  if (rc != 0 && rc != 1) return failure_exit(p, rc);
  const uint64_t next_start = rc == 0 ? unit_pos(next._index) : 0;
  const uint64_t next_end = rc == 0 ? next_start + range_to_length(&next, known_size(p)) : 0;
  // The next piece begins where the last one ended and lies within the request, so it arrives on
  // this same response. The expected length is counted from the request's start: a start of
  // 1000000 and a next end of 3000000 raise it to 2000000, and it does not shrink.
  if (rc == 0 && next_start == end_pos && next_end <= p->_request_end) {
    const uint64_t grown = next_end - p->_request_start;
    if (grown > p->_data._expected_len) p->_data._expected_len = grown;
    dp_set_download_range(&p->_base, &next);
    return do_next(p);
  }
  if (p->_request_start == 0 && whole_response_runs(p) && !p->_res->_range_answered &&
      end_pos % get_data_unit_size() == 0 && end_pos < known_size(p)) {
    // A whole-file answer from a server that has not yet shown that ranges
    // work is read on rather than dropped for a ranged request, also when
    // the pipe's own units are all in (the rest went to pipes whose ranged
    // requests may bring the whole file again). Its ranges stand until an
    // answer settles the question.
    const kx_range on{uint32_t(end_pos / get_data_unit_size()), S().receive_ranges};
    dp_set_download_range(&p->_base, &on);
    return do_next(p);
  }
  if (rc == 1) return range_work_over(p, end_pos);
  // The request has been read to its end and the next range lies ahead. No old body is left on the
  // connection, so do_next may send the next request on it if the server keeps it open.
  if (end_pos >= p->_request_end && next_start >= end_pos) {
    if (!p->_res->_support_range) return failure_exit(p, HTTP_ERR_IGNORES_RANGES);
    p->_http_state = HTTP_STATE_NEXT_REQUEST;
    return do_next(p);
  }
  p->_http_state = HTTP_STATE_RECONNECT;
  p->_range_changed = 1;
  // A server without range support begins at byte 0 again, so the head range is widened to start
  // there: {5, 3} adds {0, 8}.
  if (!p->_res->_support_range) {
    kx_range head{};
    dp_get_uncomplete_ranges_head_range(&p->_base, &head);
    kx_range widened{0, head._index + head._num};
    dp_add_uncomplete_ranges(&p->_base, &widened);
  }
  return do_next(p);
}

// --- status rules --------------------------------------------------------------

int follow_location(http_data_pipe* p) {
  http_response_header& h = p->_header;
  if (h._location._pos < 0 || h._location._len == 0) return failure_exit(p, HTTP_ERR_BAD_LOCATION);
  // Counted over the whole life of the pipe, so two addresses that point at each other come to an
  // end.
  if (++p->_redirect_count > HTTP_MAX_REDIRECTS) return failure_exit(p, HTTP_ERR_BAD_LOCATION);
  const std::string location(h._buffer + h._location._pos, h._location._len);
  // Copied, because on a second redirect this host belongs to the very redirect URL that is
  // replaced below, and it is still needed for the cookies.
  const std::string setter = url_of(p)->host;
  // An FTP target cannot be read by this pipe. It is offered to the task as another server
  // resource, and the pipe fails with a code for which failure_exit also marks the resource
  // failed.
  if (kx_get_url_type(location.data(), int(location.size())) == KX_URL_FTP) {
    void* task = dp_get_task_ptr(&p->_base);
    if (task) {
      const char* ref = p->_res->_referer;
      hook_dt_add_server_resource(task, location.data(), uint32_t(location.size()), ref,
                                  ref ? uint32_t(std::strlen(ref)) : 0, int(p->_res->_origin));
    }
    return failure_exit(p, HTTP_ERR_TO_FTP);
  }
  int rc = http_resource_set_redirect_url(p->_res, location.data(), uint32_t(location.size()));
  if (rc != 0) return failure_exit(p, rc);
  if (h._cookies_len) {
    const std::string line = "Cookie: " + std::string(h._cookies, h._cookies_len) + "\r\n";
    if (http_resource_set_cookies(p->_res, line.data(), uint32_t(line.size())) == 0 &&
        setter.size() < sizeof p->_res->_cookie_host) {
      std::memcpy(p->_res->_cookie_host, setter.c_str(), setter.size() + 1);
    }
  }
  reset_header(p);
  reset_data(p, false);
  // Must be set before do_next: in the idle state it is this flag that leads to a reconnect, and
  // url_of then connects to the new host.
  p->_redirected = 1;
  p->_http_state = HTTP_STATE_IDLE;
  return do_next(p);
}

bool url_has_encoding(const http_resource* r) { return r->_url.directory_encoding || r->_url.file_name_encoding; }

// Another form of the path is tried only when the URL holds encoded parts and no step has yet been
// recorded as working for the resource. send_request moves on by one step at a time until none is
// left, and then do_next fails the pipe.
int retry_converted_or_fail(http_data_pipe* p, int code) {
  http_resource* r = p->_res;
  if (url_has_encoding(r) && r->_convert_step == 0) {
    p->_retry_convert = 1;
    p->_http_state = HTTP_STATE_IDLE;
    return do_next(p);
  }
  return failure_exit(p, code);
}

// The answer's validators against those the resource keeps from its first
// answer. 0: the same file (or nothing to tell); 1: the origin's file
// changed and this answer is asked again; else the failure of a source
// whose file is not the task's.
int compare_validators(http_data_pipe* p) {
  http_resource* r = p->_res;
  http_response_header& h = p->_header;
  const std::string etag(h._etag, h._etag_len);
  std::string modified;
  // A date of HTTP_VALIDATOR_MAX bytes or more is treated as not sent, which leaves room for the
  // terminating zero in the copy.
  if (h._last_modified._pos >= 0 && h._last_modified._len && h._last_modified._len < HTTP_VALIDATOR_MAX) {
    modified.assign(h._buffer + h._last_modified._pos, h._last_modified._len);
  }
  const auto keep = [&] {
    std::memcpy(r->_etag, etag.c_str(), etag.size() + 1);
    std::memcpy(r->_last_modified, modified.c_str(), modified.size() + 1);
    // Stays 0 when an answer carries neither validator, so a later answer that has one is kept as
    // the first and not compared with nothing.
    r->_validated = etag.size() || modified.size() ? 1 : 0;
  };
  if (!r->_validated) {
    keep();
    p->_generation = r->_generation;
    return 0;
  }
  bool changed = false;
  // The ETag decides when both sides have one, and the date is then not looked at. Equal tags with
  // different dates still mean the same file.
  if (r->_etag[0] && !etag.empty()) {
    changed = etag != r->_etag;
  } else if (r->_last_modified[0] && !modified.empty()) {
    changed = modified != r->_last_modified;
  }
  if (!changed) {
    p->_generation = r->_generation;
    return 0;
  }
  // A server whose validators change at every answer (nodes that each
  // have their own) would have the download start over for ever.
  if (!r->_origin || r->_generation >= kMaxFileChanges) return failure_exit(p, HTTP_ERR_BAD_SIZE);
  // The raised generation reaches the other pipes of this resource. Those still reading an older
  // answer find their own number different in down_range_success and ask for their range again.
  keep();
  ++r->_generation;
  p->_generation = r->_generation;
  hook_dm_file_changed(p->_base._owner_data);
  const bool range_sent = p->_request_start != 0 || !request_open_ended(p);
  if (h._status_code == 206 || !range_sent) return 0;  // the new file's bytes, as asked
  // The whole new file for a range: asked again, now of the new file.
  reset_header(p);
  reset_data(p, false);
  p->_http_state = HTTP_STATE_RECONNECT;
  p->_range_changed = 1;
  do_next(p);
  // Tells status_success that a new request is already on its way and that this answer must not be
  // used any further.
  return 1;
}

int status_success(http_data_pipe* p) {
  http_response_header& h = p->_header;
  http_resource* r = p->_res;
  if (typed_html_for_binary(p)) {
    // The page came from a redirect, so the resource's own URL is tried again with its path
    // converted. Without encoded parts in the URL, or when a converted form has already worked,
    // there is nothing else to try and the pipe fails.
    if (p->_redirected) {
      reset_header(p);
      reset_data(p, true);
      p->_redirected = 0;
      if (!url_has_encoding(r) || (r->_convert_step != 0 && r->_convert_step != KX_URL_STEP_NONE)) {
        return failure_exit(p, HTTP_ERR_HTML);
      }
      p->_retry_convert = 1;
      p->_http_state = HTTP_STATE_IDLE;
      return do_next(p);
    }
    if (h._location._pos >= 0 && h._location._len) return follow_location(p);
  }
  // The first converted form that brings a good answer is kept on the resource, and send_request
  // uses it from then on for its pipes as well.
  if (r->_convert_step == 0 && p->_convert_step != 0 && p->_convert_step != KX_URL_STEP_NONE) {
    r->_convert_step = p->_convert_step;
  }
  if (!p->_engine_client) {
    if (const int rc = compare_validators(p)) return rc == 1 ? 0 : rc;
  }
  if (h._file_name._pos >= 0 && h._file_name._len) {
    http_resource_set_server_return_file_name(r, h._buffer + h._file_name._pos, h._file_name._len);
  }
  if (h._chunked) {
    // The record lies inside the response data, so it needs no release of its own and goes with
    // reset_data. A set _chunk pointer is also the mark of a chunked body everywhere else.
    p->_data._chunk_space = http_chunk_record{};
    p->_data._chunk = &p->_data._chunk_space;
  }
  if (!h._accept_ranges) {
    r->_support_range = 0;
    p->_base._range_capable = 0;
  } else if (h._status_code == 206 || h._ranges_stated) {
    r->_range_answered = 1;
  }
  if (!h._keep_alive) r->_reusable = 0;
  if (h._size_overflow) return failure_exit(p, HTTP_ERR_BAD_SIZE);
  // Body bytes that came with the header.
  uint64_t extra = h._body_len;
  // Bytes past the stated length are not part of this body: of 700 that came with the header and a
  // Content-Length of 500, 500 are kept. A chunked body is not cut, as its size lines are among
  // these bytes and the chunk parser finds the end.
  if (!h._chunked) {
    if (h._has_content_length && h._content_length < extra) extra = h._content_length;
    if (h._has_total_size && h._total_size < extra) extra = h._total_size;
  }
  if (extra) {
    if (http_get_1024_buffer(&p->_data._temp) != 0) return failure_exit(p, 1025);
    // The bytes wait in a block of the same size as the header's, so they fit. move_pending_bytes
    // brings them into the first data buffer.
    std::memcpy(p->_data._temp, h._buffer + h._body_start, size_t(extra));
    p->_data._temp_len = uint32_t(extra);
    speed_add(p, uint32_t(extra));
  }
  kx_range down{};
  dp_get_download_range(&p->_base, &down);
  const uint64_t owner_size = pi_get_file_size(&p->_base);
  if (h._status_code == 200 && p->_request_start == 0 && !request_open_ended(p) && !p->_engine_client &&
      (!h._has_content_length || h._content_length > p->_request_end)) {
    // The whole file for a range from its start: the server ignores ranges.
    // This response is read on (it is what a new one would bring); sending
    // the next request on its connection would take the rest of its body
    // for the next header.
    r->_support_range = 0;
    p->_base._range_capable = 0;
    p->_request_end = HTTP_NO_RANGE;
    if (h._has_content_length) p->_data._expected_len = h._content_length;
  }
  if (h._has_content_length) {
    if (h._content_length == 0) return failure_exit(p, HTTP_ERR_BAD_SIZE);
    // Content-Length is the size of the file only for an answer from its start, and then only if
    // the request had no end or the owner knows no size yet.
    if (!h._has_total_size && down._index == 0 && (request_open_ended(p) || owner_size == 0)) {
      if (const int rc = set_file_size(p, h._content_length)) return rc == DM_ERR_UNRELIABLE_SIZE ? 0 : rc;
    } else if (down._index != 0) {
      const uint64_t size = h._has_total_size ? h._total_size : owner_size ? owner_size : r->_file_size;
      const uint64_t start = p->_request_start;
      if (size > start) {
        const uint64_t rest = size - start;
        // More is coming than the file holds from the requested start, so the server sends it from
        // the beginning. With a size of 10000 and a start of 8000, 2000 bytes are left, and a
        // Content-Length of 10000 shows that the range was ignored.
        if (rest < h._content_length) {
          r->_support_range = 0;
          p->_base._range_capable = 0;
          failure_exit(p, HTTP_ERR_IGNORES_RANGES);
          // The whole file is on its way on this connection: it closes now,
          // not when the owner next looks at its pipes.
          close_connection(p);
          return HTTP_ERR_IGNORES_RANGES;
        }
        // The file has enough bytes after the start for the whole range, yet the answer is shorter
        // than the range: 5000 left, 3000 expected and 1000 sent is refused.
        if (rest >= p->_data._expected_len && h._content_length < p->_data._expected_len) {
          return failure_exit(p, HTTP_ERR_BAD_SIZE);
        }
      }
    }
    // Cut to what the server will really send, so that buffer_complete can accept a last buffer
    // that is not full.
    if (p->_data._expected_len > h._content_length) p->_data._expected_len = h._content_length;
  }
  if (h._has_total_size) {
    if (h._total_size == 0) return failure_exit(p, HTTP_ERR_BAD_SIZE);
    if (h._total_size != owner_size) {
      if (const int rc = set_file_size(p, h._total_size)) return rc == DM_ERR_UNRELIABLE_SIZE ? 0 : rc;
    }
  }
  if (p->_engine_client) {
    if (const int rc = mini_http_set_header(&p->_base, &h, h._status_code)) return failure_exit(p, rc);
  }
  // The HTTP state is still receiving and the header is marked as parsed, so this goes on to
  // read_body.
  return do_next(p);
}

int parse_status(http_data_pipe* p) {
  http_response_header& h = p->_header;
  const uint32_t status = h._status_code;
  if (p->_engine_client) {
    // Every status that ends the pipe reaches the client with its header
    // (a 304 with its Last-Modified); 400 and 404 only when no converted
    // form of the URL is left to try.
    bool ends = true;
    switch (status) {
      case 200:
      case 206:
      case 301:
      case 302:
      case 303:
      case 307:
        ends = false;
        break;
      case 400:
      case 404:
        // The same test as in retry_converted_or_fail: when another form of the path will be
        // tried, the client does not see this answer.
        ends = !(url_has_encoding(p->_res) && p->_res->_convert_step == 0);
        break;
      default:
        break;
    }
    if (ends) {
      mini_http_set_header(&p->_base, &h, status);
      // The call above may have failed or closed the pipe, in which case the status must not be
      // acted on again.
      if (p->_base._state == PIPE_STATE_FAILED || p->_close_requested) return 0;
    }
  }
  switch (status) {
    case 200:
    case 206:
      return status_success(p);
    case 301:
    case 302:
    case 303:
    case 307:
      return follow_location(p);
    case 304:
      reset_data(p, false);
      return failure_exit(p, 304);
    case 400:
    case 404:
      // A missing file is looked for again at the resource's own URL, not at the redirect target.
      // Header and data are cleared because the next attempt starts a new response.
      reset_header(p);
      reset_data(p, true);
      p->_redirected = 0;
      return retry_converted_or_fail(p, int(status));
    case 407:
      return failure_exit(p, HTTP_ERR_PROXY_AUTH);
    case 416:
      return failure_exit(p, HTTP_ERR_RANGE_NOT_SATISFIABLE);
    case 502:
    case 503:
      return failure_exit(p, HTTP_ERR_SERVER_BUSY);
    default:
      reset_header(p);
      reset_data(p, false);
      return failure_exit(p, int(status));
  }
}

// --- file size -----------------------------------------------------------------

int set_can_download_ranges(http_data_pipe* p, uint64_t size) {
  dp_clear_can_download_ranges_list(&p->_base);
  kx_range all{0, compute_unit_num(size)};
  dp_add_can_download_ranges(&p->_base, &all);
  // Ranges asked before the size was known may run past the end.
  kx_range past{all._num, kAllUnits - all._num};
  // For a file of 10 units this takes {10, 4294967285} off the list, which is everything from the
  // file's end up to the highest unit count.
  dp_delete_uncomplete_ranges(&p->_base, &past);
  if (p->_data._expected_len > size) p->_data._expected_len = size;
  return 0;
}

int size_timeout(kx_msg_info* info, int32_t code, int32_t, uint32_t, uint32_t);

// Returns 0 when the size stands, DM_ERR_UNRELIABLE_SIZE when the owner wants it offered again
// later, and otherwise an error for which failure_exit has already run. Callers treat the second
// as a pause.
int set_file_size(http_data_pipe* p, uint64_t size) {
  if (size == 0) return failure_exit(p, HTTP_ERR_BAD_SIZE), HTTP_ERR_BAD_SIZE;
  http_resource* r = p->_res;
  // Stored before the owner agrees, because size_timeout reads the size back from here for its
  // next attempt.
  r->_file_size = size;
  const uint64_t owner_size = pi_get_file_size(&p->_base);
  if (size != owner_size) {
    // Only the origin may change the size the owner holds. A different size from another source
    // means another file, and the error code marks that resource failed.
    if (!r->_origin) return failure_exit(p, HTTP_ERR_BAD_SIZE), HTTP_ERR_BAD_SIZE;
    if (typed_html_for_binary(p)) {
      // The bytes that came with the header are the start of the body and are looked at first.
      // Without them the data buffer is checked.
      const char* data = p->_data._temp_len ? p->_data._temp : p->_data._buffer;
      const uint32_t len = p->_data._temp_len ? p->_data._temp_len : p->_data._data_len;
      if (data && len > 14 && has_html_marker(data, len)) return failure_exit(p, HTTP_ERR_BAD_SIZE), HTTP_ERR_BAD_SIZE;
    }
    // Refuses a tiny answer for a file known to be much larger, such as 600 bytes where the owner
    // holds 5000000.
    if (size < 1024 && owner_size > 10240) return failure_exit(p, HTTP_ERR_BAD_SIZE), HTTP_ERR_BAD_SIZE;
    const int rc = pi_set_file_size(&p->_base, size);
    if (rc == DM_ERR_UNRELIABLE_SIZE) {
      // While this is set do_next does not read on and the owner gets no notice that the ranges
      // are done. size_timeout clears it.
      p->_wait_size = 1;
      start_one_shot(p, size_timeout, HTTP_RETRY_SET_SIZE_MS, &p->_size_timer);
      return DM_ERR_UNRELIABLE_SIZE;
    }
    if (rc != 0) return failure_exit(p, HTTP_ERR_BAD_SIZE), HTTP_ERR_BAD_SIZE;
    if (p->_size_from_data) hook_pt_get_file_size_after_data(dp_get_task_ptr(&p->_base));
  }
  return set_can_download_ranges(p, size);
}

int size_timeout(kx_msg_info* info, int32_t code, int32_t, uint32_t, uint32_t) {
  http_data_pipe* p = of(info->_user_data);
  p->_size_timer = 0;
  if (code == KX_MSG_CANCELLED) return http_pipe_close(&p->_base);
  p->_wait_size = 0;
  if (p->_close_requested ||
      (p->_http_state != HTTP_STATE_RECEIVING && p->_http_state != HTTP_STATE_RANGES_DONE)) {
    return failure_exit(p, HTTP_ERR_SIZE_RETRY);
  }
  const uint64_t size = p->_res->_file_size;
  const int rc = set_file_size(p, size);
  // Nothing is left to do in either case: set_file_size has started the next timer for an
  // unreliable size, and has failed the pipe for any other error.
  if (rc == DM_ERR_UNRELIABLE_SIZE || rc != 0) return 0;
  return do_next(p);
}

// --- next step, reconnect, close -------------------------------------------------

int reconnect(http_data_pipe* p) {
  // An open connection is closed first. The new one is then made by finish_close_connection,
  // possibly from a later callback, so do_connect must not be called here as well.
  if (p->_connected || p->_http_state == HTTP_STATE_CLOSING) return close_connection(p);
  const bool work = dp_get_uncomplete_ranges_list_size(&p->_base) || p->_redirected || p->_retry_convert;
  if (!work || p->_http_state == HTTP_STATE_FAILED) return failure_exit(p, HTTP_ERR_UNEXPECTED);
  return do_connect(p);
}

// Goes on from the present HTTP state. In states that are not listed, such as connecting, sending
// or closing, a callback moves the pipe on and a call here changes nothing.
int do_next(http_data_pipe* p) {
  switch (p->_http_state) {
    case HTTP_STATE_IDLE:
      if (p->_retry_convert && p->_convert_step == KX_URL_STEP_NONE) return failure_exit(p, HTTP_ERR_HTML);
      if (p->_retry_convert || p->_redirected) return reconnect(p);
      return 0;
    case HTTP_STATE_RECEIVING:
      if (p->_wait_size) return 0;
      return continue_reading(p);
    case HTTP_STATE_NEXT_REQUEST:
      if (p->_res->_reusable && p->_connected) return send_request(p);
      return reconnect(p);
    case HTTP_STATE_RANGES_DONE:
      // Not while a wait is running, since the timer that ends the wait carries the work on.
      if (!p->_wait_buffer && !p->_wait_size) pi_notify_dispatch_data_finish(&p->_base);
      return 0;
    case HTTP_STATE_RECONNECT:
      return reconnect(p);
    default:
      return 0;
  }
}

// The close ends here once no socket operation is left.
int finish_close_connection(http_data_pipe* p) {
  if (p->_socket >= 0) socket_proxy_close(p->_socket);
  p->_socket = -1;
  p->_connected = 0;
  p->_connected_at = 0;
  const bool failed = p->_base._state == PIPE_STATE_FAILED;
  p->_http_state = failed ? HTTP_STATE_FAILED : HTTP_STATE_IDLE;
  // The pipe no longer exists after this call, so it comes before the reconnect below and nothing
  // may touch p afterwards.
  if (p->_close_requested) return destroy(p);
  if (failed) return 0;
  reset_header(p);
  reset_data(p, false);
  // A close may be only half of a reconnect. Ranges still on the list, a redirect or a path to
  // convert each call for a new connection.
  const bool work = dp_get_uncomplete_ranges_list_size(&p->_base) || p->_redirected || p->_retry_convert;
  if (work) {
    if (p->_retry_convert && p->_convert_step == KX_URL_STEP_NONE) return failure_exit(p, HTTP_ERR_HTML);
    return do_connect(p);
  }
  return 0;
}

int close_connection(http_data_pipe* p) {
  if (!p->_connected && p->_http_state != HTTP_STATE_CONNECTING && p->_http_state != HTTP_STATE_CLOSING &&
      p->_socket < 0) {
    return 0;
  }
  // Set before the cancel, so that the callback of the cancelled operation is taken by
  // closing_callback and not handled as data.
  p->_http_state = HTTP_STATE_CLOSING;
  uint32_t pending = 0;
  if (p->_socket >= 0 && socket_proxy_peek_op_count(p->_socket, KX_DEVICE_TCP, &pending) == 0 && pending > 0) {
    socket_proxy_cancel(p->_socket, KX_DEVICE_TCP);
    return 0;  // the cancelled operation's callback finishes the close
  }
  return finish_close_connection(p);
}

// A callback that arrives while the connection closes: true when it was taken.
bool closing_callback(http_data_pipe* p, uint32_t pending) {
  if (p->_http_state != HTTP_STATE_CLOSING) return false;
  // Several operations may have been pending, and the one that reports none left finishes the
  // close. The pipe may be destroyed by it, so the callbacks return at once when this method
  // answers true.
  if (pending == 0) finish_close_connection(p);
  return true;
}

int failure_exit(http_data_pipe* p, int code) {
  // The first failure stands. Later calls change neither the stored code nor the resource, so code
  // paths that report the same error twice do no harm.
  if (p->_base._state == PIPE_STATE_FAILED) return code;
  p->_failure = uint32_t(code);
  set_resource_err_code(&p->_res->_base, uint32_t(code));
  // These two codes speak against the resource itself and not only this connection, so its state
  // is set to failed as well.
  if (code == HTTP_ERR_BAD_SIZE || code == HTTP_ERR_TO_FTP) set_resource_state(&p->_res->_base, RESOURCE_STATE_FAILED);
  if (p->_res->_origin) {
    void* task = dp_get_task_ptr(&p->_base);
    if (task && p->_res->_base._error_times + 1 >= p->_res->_base._max_retry_times) {
      hook_pt_set_origin_mode(task, 0);
    }
  }
  // What has already arrived for the engine client is handed over before the pipe ends, since no
  // later step would deliver it.
  if (p->_engine_client && p->_data._buffer && p->_data._data_len) {
    kx_range down{};
    dp_get_download_range(&p->_base, &down);
    pi_put_data(&p->_base, &down, &p->_data._buffer, p->_data._data_len, p->_data._buffer_len, &p->_res->_base);
    p->_data._buffer = nullptr;
  }
  p->_base._state = PIPE_STATE_FAILED;
  // A close that is waiting for a cancelled operation keeps its state. Otherwise closing_callback
  // would no longer recognise the callback, and the socket would stay open.
  if (p->_http_state != HTTP_STATE_CLOSING) p->_http_state = HTTP_STATE_FAILED;
  return code;
}

// --- header ------------------------------------------------------------------------

int continue_reading(http_data_pipe* p) {
  if (p->_header_parsed) return read_body(p);
  http_response_header& h = p->_header;
  http_header_discard_excrescent(&h);
  // One byte of the block is kept for the zero that header_arrived writes behind the received
  // text. A header that fills the rest without being complete fails the pipe.
  if (h._buffer_len >= HTTP_HEADER_BLOCK - 1) return failure_exit(p, HTTP_ERR_UNEXPECTED);
  const uint32_t room = HTTP_HEADER_BLOCK - 1 - h._buffer_len;
  const int rc = p->_engine_client ? socket_proxy_uncomplete_recv_browser(p->_socket, h._buffer + h._buffer_len, room,
                                                                          http_pipe_handle_uncomplete_recv, p)
                                   : socket_proxy_uncomplete_recv(p->_socket, h._buffer + h._buffer_len, room,
                                                                  http_pipe_handle_uncomplete_recv, p);
  return rc ? failure_exit(p, rc) : 0;
}

int destroy(http_data_pipe* p) {
  data_pipe* const pipe = &p->_base;
  const uint32_t engine_client = p->_engine_client;
  // Takes the pipe out of the waiter count before its fields are cleared. The data buffer is
  // likewise returned before uninit_pipe_info, as its release goes through the base's interface.
  set_wait_buffer(p, false);
  if (p->_socket >= 0) socket_proxy_close(p->_socket);
  if (p->_stage) kx_free(p->_stage);
  reset_data(p, false);
  http_reset_respn_header(&p->_header);
  if (p->_request) kx_free(p->_request);
  uninit_speed_calculator(&p->_speed);
  uninit_pipe_info(&p->_base);
  std::memset(static_cast<void*>(p), 0, sizeof *p);
  S().live.erase(std::remove(S().live.begin(), S().live.end(), static_cast<void*>(p)), S().live.end());
  mpool_free_slip(S().pipe_pool, p);
  --S().pipes;
  // The engine client is told last, when the pipe has left the list and the pool. Both arguments
  // were saved at the top because the memset has cleared the pipe.
  if (engine_client) mini_http_pipe_ended(pipe, engine_client);
  return 0;
}

}  // namespace

// --- module --------------------------------------------------------------------------

int init_http_pipe_module() {
  int rc = init_http_resource_module();
  // A pool that already exists is kept, so a second call does no damage. If any step fails,
  // everything built so far is taken down again.
  if (rc == 0 && !S().block_pool) rc = mpool_create_slab(HTTP_HEADER_BLOCK, HTTP_BLOCK_POOL, 0, &S().block_pool);
  if (rc == 0 && !S().pipe_pool) rc = mpool_create_slab(sizeof(http_data_pipe), HTTP_PIPE_POOL, 0, &S().pipe_pool);
  if (rc != 0) {
    uninit_http_pipe_module();
    return rc;
  }
  int units = 1;
  settings_get_int_item(HTTP_RECEIVE_RANGES_SETTING, &units);
  S().receive_ranges = units > 0 ? uint32_t(units) : 1;  // a buffer covers at least one unit
  return 0;
}

int uninit_http_pipe_module() {
  // Pipes whose close had not completed go with the pool: their data buffers
  // go back first.
  for (void* live : S().live) {
    auto* p = static_cast<http_data_pipe*>(live);
    // An engine-client buffer is its caller's, never the data manager's: a
    // pipe still here had its operation outlive the client's stop.
    if (p->_engine_client) p->_data._buffer = nullptr;
    // With the interface cleared, free_data_buffer goes by the table that was saved when the pipe
    // was created.
    p->_base._interface = nullptr;
    free_data_buffer(p);
    release_temp(p);
    if (p->_stage) kx_free(p->_stage);
    p->_stage = nullptr;
  }
  if (S().pipe_pool) mpool_destory_slab(S().pipe_pool);
  S().pipe_pool = nullptr;
  if (S().block_pool) mpool_destory_slab(S().block_pool);
  S().block_pool = nullptr;
  S().pipes = 0;
  S().live.clear();
  S().buffer_waiters = 0;  // a wake still pending finds no pipe
  S().buffer_wake = 0;
  return uninit_http_resource_module();
}

uint32_t http_get_every_time_reveive_range_num() { return S().receive_ranges; }
uint32_t http_pipe_count() { return S().pipes; }

// Blocks come from the pool while the module runs (the pool lends more from
// the general allocator when its 32 are out), else from the allocator.
int http_get_1024_buffer(char** block) {
  if (S().block_pool) return mpool_get_slip(S().block_pool, block);
  return kx_malloc(HTTP_HEADER_BLOCK, block);
}

int http_release_1024_buffer(char* block) {
  if (!block) return 0;
  // The pool's presence at this moment decides where the block goes. uninit_http_pipe_module
  // therefore releases the temporary blocks before it drops the pool.
  if (S().block_pool) return mpool_free_slip(S().block_pool, block);
  return kx_free(block);
}

void http_pipe_notify_buffer_released() {
  // One wake serves all waiting pipes, so further releases before it runs add nothing. If the
  // timer cannot be started, the pipes' own buffer timers remain.
  if (S().buffer_waiters == 0 || S().buffer_wake) return;
  // Timeout 0: called back on the frame's next pass.
  if (start_timer(buffer_wake, 1, 0, kTimerTag, nullptr, &S().buffer_wake) != 0) S().buffer_wake = 0;
}

// The faster the pipe, the sooner it asks again: 60000 waits 100 ms, 30000 waits 200 ms, and 20000
// or less, which includes a pipe that has received nothing, waits 300 ms.
uint32_t http_pipe_buffer_wait_ms(uint32_t speed) {
  if (speed > 100000) return 50;
  if (speed > 50000) return 100;
  if (speed <= 20000) return 300;
  return 200;
}

// --- pipe calls ----------------------------------------------------------------------

int http_pipe_create(pipe_interface* pi, http_resource* res, data_pipe** pipe) {
  // The caller's pointer must be null, so that an existing pipe is not overwritten and lost.
  // Creating connects nothing: that is left to http_pipe_open or http_pipe_change_ranges.
  if (!pipe || *pipe) return HTTP_ERR_PIPE_SET;
  if (!res) return HTTP_ERR_NO_RESOURCE;
  if (res->_base._type != RESOURCE_TYPE_HTTP) return HTTP_ERR_NOT_HTTP_RESOURCE;
  const kx_url_object& url = res->_url;
  if (!url.host[0] || url.type != KX_URL_HTTP) return HTTP_ERR_BAD_URL;  // https: D24, nothing in the clear to 443
  if (!S().pipe_pool) return HTTP_ERR_NOT_HTTP;
  http_data_pipe* p = nullptr;
  const int rc = mpool_get_slip(S().pipe_pool, &p);
  if (rc != 0 || !p) return rc ? rc : 1025;
  std::memset(static_cast<void*>(p), 0, sizeof *p);
  init_pipe_info(&p->_base, PIPE_TYPE_HTTP, &res->_base, nullptr);
  p->_base._interface = pi;
  // Kept apart from the interface, which http_pipe_close may detach while a data buffer is still
  // out.
  p->_buffer_table = pi ? pi->_table : nullptr;
  p->_res = res;
  http_reset_respn_header(&p->_header);
  // The memset left 0, which the tests for an open socket would take for a valid one.
  p->_socket = -1;
  p->_request_end = HTTP_NO_RANGE;
  p->_post = uint8_t(res->_post);
  init_speed_calculator(&p->_speed);
  ++S().pipes;
  S().live.push_back(p);
  *pipe = &p->_base;
  return 0;
}

int http_pipe_open(data_pipe* pipe) {
  if (!is_http(pipe)) return HTTP_ERR_NOT_HTTP;
  http_data_pipe* p = of(pipe);
  if (p->_close_requested) return HTTP_ERR_CLOSE_REQUESTED;
  const bool base_ok = pipe->_state == PIPE_STATE_IDLE || pipe->_state == PIPE_STATE_WORKING;
  const bool http_ok = p->_http_state == HTTP_STATE_IDLE || p->_http_state == HTTP_STATE_NEXT_REQUEST ||
                       p->_http_state == HTTP_STATE_RANGES_DONE;
  // A pipe whose ranges are done may be opened again, but not while its old connection is still
  // up.
  if (!base_ok || !http_ok || p->_connected) return HTTP_ERR_OPEN_CLOSE;
  return do_connect(p);
}

int http_pipe_change_ranges(data_pipe* pipe, const kx_range* range) {
  if (!is_http(pipe)) return HTTP_ERR_NOT_HTTP;
  http_data_pipe* p = of(pipe);
  if (p->_close_requested) return HTTP_ERR_CLOSE_REQUESTED;
  if (!range || range->_num == 0) return HTTP_ERR_RANGE;
  if (pipe->_state == PIPE_STATE_FAILED) return HTTP_ERR_WRONG_STATE;
  kx_range r = *range;
  if (!p->_res->_support_range) {
    // The server sends from the file's start whatever is asked: a range
    // runs on to the file's end, and a response under way is read on from
    // where it is as long as the range ends past that (what lies before
    // comes in a later pass), instead of being dropped for a new one from
    // the start that the next range would drop again.
    pipe->_range_capable = 0;
    const uint32_t last = file_units(p);
    const uint64_t end = uint64_t(r._index) + r._num;
    const uint32_t current = pipe->_download_range._index;
    // The range wanted becomes everything from the present position on. At unit 6 of 20, a wish
    // for {10, 3} turns into {6, 14}.
    if (pipe->_download_range._num && whole_response_runs(p) && end > current && current < last) {
      r = {current, last - current};
    } else if (pipe->_download_range._num && p->_connected && !request_open_ended(p) && r._index >= current &&
               unit_pos(r._index) < p->_request_end) {
      // The range is stretched back to the piece being read, so that the piece stays on the list:
      // at unit 4, a wish for {6, 2} becomes {4, 4}.
      r = {current, uint32_t(end - current)};  // a ranged answer under way ends at its request's end
    } else {
      r = {0, last};
    }
  }
  // The new range replaces the old ones and is not added to them.
  dp_clear_uncomplete_ranges_list(pipe);
  if (const int rc = dp_add_uncomplete_ranges(pipe, &r)) return failure_exit(p, rc);
  p->_range_changed = 1;
  // A pipe that waits for its size or a buffer has only its list changed, and the end of that wait
  // carries the work on.
  if (p->_wait_size || p->_wait_buffer) return 0;
  if (pipe->_state == PIPE_STATE_IDLE && p->_http_state == HTTP_STATE_IDLE) return http_pipe_open(pipe);
  // A working pipe whose connection was closed at the end of its last range
  // (the response had more to send) waits in HTTP state 0 with no socket:
  // nothing else would ever connect it again.
  if (pipe->_state == PIPE_STATE_WORKING && p->_http_state == HTTP_STATE_IDLE && !p->_connected && p->_socket < 0) {
    return http_pipe_open(pipe);
  }
  if (pipe->_state == PIPE_STATE_WORKING &&
      (p->_http_state == HTTP_STATE_CONNECTED || p->_http_state == HTTP_STATE_RANGES_DONE)) {
    if (p->_connected) return send_request(p);
    return reconnect(p);
  }
  // A request is under way. When its present buffer is delivered, update_down_range finds the new
  // range on the list.
  return 0;
}

int http_pipe_get_speed(data_pipe* pipe) {
  if (!is_http(pipe)) return HTTP_ERR_NOT_HTTP;
  http_data_pipe* p = of(pipe);
  // The same tick formula as in speed_add, so that bytes and measurement refer to the same clock.
  update_speed_calculator(&p->_speed, uint32_t(kx_clock_ms() / KX_SPEED_TICK_MS % KX_SPEED_TICK_WRAP));
  uint32_t speed = 0;
  calculate_speed(&p->_speed, &speed);
  pipe->_speed = speed;
  if (speed > pipe->_max_speed) pipe->_max_speed = speed;
  return 0;
}

int http_pipe_close(data_pipe* pipe) {
  if (!is_http(pipe)) return HTTP_ERR_NOT_HTTP;
  http_data_pipe* p = of(pipe);
  // Set on every call, so that a close already under way as part of a reconnect ends in destroy
  // and not in a new connection.
  p->_close_requested = 1;
  p->_range_changed = 0;
  p->_redirected = 0;
  p->_retry_convert = 0;
  if (pi_get_pipe_interface_type(pipe) == PIPE_INTERFACE_TYPE_TASK && pipe->_owner_data) {
    dp_set_pipe_interface(pipe, nullptr);
  }
  // One pending timer per call; its cancellation calls back here.
  for (uint32_t* timer : {&p->_connect_timer, &p->_buffer_timer, &p->_size_timer}) {
    if (*timer) {
      const uint32_t id = *timer;
      *timer = 0;
      // The field is cleared before this call, so that the callback finds the next timer even if
      // it should run from within it.
      cancel_timer(id);
      return 0;
    }
  }
  uninit_speed_calculator(&p->_speed);
  // The running close is not started a second time. It ends in destroy, because the request was
  // recorded above.
  if (p->_http_state == HTTP_STATE_CLOSING) return HTTP_ERR_OPEN_CLOSE;
  if (p->_connected || p->_http_state == HTTP_STATE_CONNECTING || p->_socket >= 0) return close_connection(p);
  return destroy(p);
}

// Ends the pipe at once, without waiting for timers or socket operations as http_pipe_close does.
// None may be pending, since their callbacks would still be given this pipe's address.
int http_pipe_destroy(data_pipe* pipe) {
  if (!is_http(pipe)) return HTTP_ERR_NOT_HTTP;
  return destroy(of(pipe));
}

// --- socket callbacks --------------------------------------------------------------------

int http_pipe_handle_connect(int32_t result, uint32_t pending, void* user_data) {
  http_data_pipe* p = of(user_data);
  if (closing_callback(p, pending)) return 0;
  if (p->_http_state != HTTP_STATE_CONNECTING) return failure_exit(p, HTTP_ERR_WRONG_STATE);
  if (result != 0) {
    socket_proxy_close(p->_socket);
    p->_socket = -1;
    // The count is raised when the timer fires. A limit of 2 therefore allows three attempts, and
    // the third failure ends the pipe.
    if (p->_retry_count < p->_retry_limit) {
      p->_http_state = HTTP_STATE_WAIT_CONNECT;
      return start_one_shot(p, retry_connect_timeout, HTTP_RETRY_CONNECT_MS, &p->_connect_timer);
    }
    return failure_exit(p, result);
  }
  p->_base._state = PIPE_STATE_WORKING;
  p->_connected = 1;
  p->_connected_at = kx_clock_ms32();
  p->_http_state = HTTP_STATE_CONNECTED;
  // Until the size is known, every unit counts as available. set_can_download_ranges replaces this
  // with the real number.
  if (dp_get_can_download_ranges_list_size(&p->_base) == 0) {
    kx_range all{0, kAllUnits};
    dp_add_can_download_ranges(&p->_base, &all);
  }
  if (dp_get_uncomplete_ranges_list_size(&p->_base)) {
    p->_range_changed = 1;
    return send_request(p);
  }
  // Nothing is left to fetch of a file whose size is known, so the owner is asked for work. With
  // no size the whole file is requested, and its answer brings the size too.
  if (known_size(p)) return pi_notify_dispatch_data_finish(&p->_base);
  kx_range all{0, kAllUnits};
  return http_pipe_change_ranges(&p->_base, &all);
}

int http_pipe_handle_send(int32_t result, uint32_t pending, char*, uint32_t sent, void* user_data) {
  http_data_pipe* p = of(user_data);
  if (closing_callback(p, pending)) return 0;
  if (p->_http_state != HTTP_STATE_SENDING) return failure_exit(p, HTTP_ERR_WRONG_STATE);
  if (result != 0) return failure_exit(p, result);
  if (p->_post && p->_engine_client) {
    // Starts as 1, so that a client which leaves it untouched has nothing more to send. Otherwise
    // the pieces go out one by one, each in turn calling back here while the state stays at
    // sending.
    int finished = 1;
    mini_http_notify_sent_data(&p->_base, sent, &finished);
    if (!finished) {
      char* piece = nullptr;
      uint32_t len = 0;
      if (const int prc = mini_http_get_post_data(&p->_base, &piece, &len)) return failure_exit(p, prc);
      if (piece && len) {
        const int rc = socket_proxy_send_browser(p->_socket, piece, len, http_pipe_handle_send, p);
        return rc ? failure_exit(p, rc) : 0;
      }
    }
  }
  p->_http_state = HTTP_STATE_RECEIVING;
  reset_header(p);
  // The expected length is kept, because get_request_range set it for this very response before
  // the request was sent.
  reset_data(p, true);
  char* block = nullptr;
  if (http_get_1024_buffer(&block) != 0 || !block) return failure_exit(p, 1025);
  std::memset(block, 0, HTTP_HEADER_BLOCK);
  p->_header._buffer = block;
  p->_header._buffer_size = HTTP_HEADER_BLOCK;
  // One byte less than the block, for the terminating zero. This first partial read may bring body
  // bytes along, which status_success moves to the temporary block.
  const int rc = p->_engine_client ? socket_proxy_uncomplete_recv_browser(p->_socket, block, HTTP_HEADER_BLOCK - 1,
                                                                          http_pipe_handle_uncomplete_recv, p)
                                   : socket_proxy_uncomplete_recv(p->_socket, block, HTTP_HEADER_BLOCK - 1,
                                                                  http_pipe_handle_uncomplete_recv, p);
  return rc ? failure_exit(p, rc) : 0;
}

namespace {

int header_arrived(http_data_pipe* p, uint32_t received) {
  http_response_header& h = p->_header;
  h._buffer_len += received;
  if (h._buffer_len < h._buffer_size) h._buffer[h._buffer_len] = 0;
  p->_total_received += received;
  const int rc = http_parse_header(&h);
  // The parser wants more text. continue_reading receives behind what is already there, and the
  // whole header is parsed again.
  if (rc == HTTP_ERR_HEADER_INCOMPLETE) return continue_reading(p);
  if (rc != 0) return failure_exit(p, rc);
  p->_header_parsed = 1;
  return parse_status(p);
}

int body_arrived(http_data_pipe* p, const char* buffer, uint32_t received, bool partial) {
  http_response_data& d = p->_data;
  p->_total_received += received;
  speed_add(p, received);
  // Where the bytes landed tells what they are: in the stage they are plain body, in the temporary
  // block they are a chunk's size line with whatever followed, and otherwise they are already in
  // place in the data buffer.
  if (partial && buffer == p->_stage && p->_stage) {
    // Bytes still in the stage count as well: with 10000 expected, 9000 taken over and none
    // staged, 1200 more are too many.
    if (uint64_t(d._received_len) + staged(p) + received > d._expected_len) return failure_exit(p, HTTP_ERR_TOO_MUCH);
    d._stage_end += received;
    move_staged_bytes(p);
  } else if (d._chunk && partial && buffer == d._temp) {
    d._temp_len = received;
    if (const int rc = move_pending_bytes(p)) return failure_exit(p, rc);
  } else {
    d._data_len += received;
    d._received_len += received;
    if (d._chunk) {
      // These bytes did not pass through the chunk parser, so the chunk's count is kept here. Once
      // 3000 and then 2000 of 5000 have come, the line end and the next size line are due.
      d._chunk->_chunk_taken += received;
      if (d._chunk->_chunk_taken == d._chunk->_chunk_size) {
        d._chunk->_state = HTTP_CHUNK_SIZE_DUE;
        d._chunk->_line_end_due = 1;
      }
    }
  }
  if (d._received_len > d._expected_len) return failure_exit(p, HTTP_ERR_TOO_MUCH);
  return after_arrival(p);
}

}  // namespace

int http_pipe_handle_uncomplete_recv(int32_t result, uint32_t pending, char* buffer, uint32_t received,
                                     void* user_data) {
  http_data_pipe* p = of(user_data);
  if (closing_callback(p, pending)) return 0;
  if (p->_http_state != HTTP_STATE_RECEIVING) return failure_exit(p, HTTP_ERR_WRONG_STATE);
  if (!p->_header_parsed) {
    // Before the header is complete an ended connection is a failure like any other, whatever
    // bytes came with it.
    if (result != 0) return failure_exit(p, result);
    if (received == 0) return failure_exit(p, HTTP_ERR_EMPTY_READ);
    return header_arrived(p, received);
  }
  if (buffer == p->_stage && p->_stage && result == KX_PEER_CLOSED) {
    // A body of known length cut short.
    p->_data._eof = 1;
    return failure_exit(p, KX_PEER_CLOSED);
  }
  if (result == KX_PEER_CLOSED || (result == 0 && received == 0)) {
    if (p->_data._chunk) return failure_exit(p, KX_PEER_CLOSED);  // the zero chunk alone ends the body
    if (p->_header._has_content_length) return failure_exit(p, KX_PEER_CLOSED);
    // Set before the last bytes are taken in, because buffer_complete accepts a short buffer of a
    // body without a length only when it sees this mark.
    p->_data._eof = 1;
    p->_res->_reusable = 0;
    if (received) return body_arrived(p, buffer, received, true);
    return after_arrival(p);
  }
  if (result != 0) return failure_exit(p, result);
  return body_arrived(p, buffer, received, true);
}

int http_pipe_handle_recv(int32_t result, uint32_t pending, char* buffer, uint32_t received, void* user_data) {
  http_data_pipe* p = of(user_data);
  if (closing_callback(p, pending)) return 0;
  if (p->_http_state != HTTP_STATE_RECEIVING || !p->_header_parsed) return failure_exit(p, HTTP_ERR_UNEXPECTED);
  if (result == KX_PEER_CLOSED) {
    // The bytes that came with the end of the connection are taken in first, so that a buffer they
    // complete still reaches the owner. The pipe fails afterwards in either case.
    p->_data._eof = 1;
    if (received) body_arrived(p, buffer, received, false);
    return failure_exit(p, KX_PEER_CLOSED);
  }
  if (result != 0) return failure_exit(p, result);
  // An empty read while ranges are still wanted leads to a new connection: finish_close_connection
  // finds them on the list and connects again.
  if (received == 0) {
    if (dp_get_uncomplete_ranges_list_size(&p->_base) == 0) return failure_exit(p, HTTP_ERR_EMPTY_READ);
    p->_base._state = PIPE_STATE_WORKING;
    p->_http_state = HTTP_STATE_NEXT_REQUEST;
    return close_connection(p);
  }
  return body_arrived(p, buffer, received, false);
}
