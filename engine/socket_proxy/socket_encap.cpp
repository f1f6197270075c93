/*
 * Carries a byte stream over HTTP on a TCP socket: sends go out as POST requests and receives are
 * filled from the bodies of the responses. Each socket has one record in a shared map, which holds
 * the state of one request and one receive at a time. Completion handlers drive both sides,
 * posting the next piece until the caller's buffer is done and its callback runs. A receive with
 * no response due first sends a GET, so that the peer has a request to answer. The map must be
 * initialised before records are inserted, and it owns them from then on.
 */
#include "engine/socket_proxy/socket_encap.h"

#include <cstring>

#include "engine/task_manager/engine_state.h"
#include "runtime/asyn_frame/device.h"
#include "runtime/common/format.h"
#include "runtime/common/mempool.h"
#include "runtime/common/set.h"
#include "runtime/common/utility.h"

namespace {

ev_socket_encap_state& S() { return ev_g().socket_encap; }

// The arguments are host, port and body length in that order; the GET head below takes only the
// first two.
constexpr const char* kPostHead =
    "POST /p2p/index.html HTTP/1.1\r\nHost: %s:%u\r\nContent-Length: %u\r\n"
    "Content-Type: application/octet-stream\r\nConnection: Close\r\n\r\n";
constexpr const char* kGetHead =
    "GET /p2p/index.html HTTP/1.1\r\nHost: %s:%u\r\n"
    "Content-Type: application/octet-stream\r\nConnection: Close\r\n\r\n";
constexpr const char* kLengthField = "Content-Length:";

// Socket values compared as unsigned numbers.
int sock_comparator(const void* a, const void* b) {
  const auto x = uint32_t(reinterpret_cast<uintptr_t>(a));
  const auto y = uint32_t(reinterpret_cast<uintptr_t>(b));
  if (x == y) return 0;
  return x > y ? 1 : -1;
}

// Going through uint32_t keeps a negative socket value from being sign-extended, so the key holds
// just the 32 bits that the comparator reads.
void* key_of(int32_t sock) { return reinterpret_cast<void*>(uintptr_t(uint32_t(sock))); }

uint32_t pending_tcp(int32_t sock) {
  uint32_t count = 0;
  socket_proxy_peek_op_count(sock, KX_DEVICE_TCP, &count);
  return count;
}

// The connected peer's head for a body of `len` bytes (-1: the GET head).
int build_head(socket_encap_http_client* t, int64_t len) {
  kx_sockaddr peer{};
  const int rc = kx_getpeername(t->_socket, &peer);
  if (rc != 0) return rc;
  char host[32];
  kx_inet_ntoa(peer.address, host, sizeof host);
  // The port is in network byte order, so its two bytes are swapped: a stored 0x5000 becomes
  // 0x0050, printed as 80.
  const uint32_t port = uint32_t((peer.port >> 8) | ((peer.port & 0xFF) << 8));
  return socket_encap_http_client_build_http_send_header(host, port, len, t->_head, &t->_head_len);
}

int post_head_piece(socket_encap_http_client* t) {
  return socket_proxy_send_function(t->_socket, t->_head + t->_head_sent, t->_head_len - t->_head_sent,
                                    socket_encap_http_client_send_handler, t);
}

int post_body_piece(socket_encap_http_client* t) {
  return socket_proxy_send_function(t->_socket, t->_body + t->_body_sent, t->_body_len - t->_body_sent,
                                    socket_encap_http_client_send_handler, t);
}

// Starts a POST of the caller's buffer (a GET head for a length of 0).
int start_post(socket_encap_http_client* t, char* buffer, uint32_t len, sp_send_callback callback, void* user_data) {
  t->_send_state = ENCAP_SEND_POST;
  t->_send_phase = 0;
  // A length of 0 selects the GET head, yet the state stays POST: end_send then still reports to
  // the caller, which it does not do for the tunnel's own GET.
  const int rc = build_head(t, len == 0 ? -1 : int64_t(len));
  if (rc != 0) {
    t->_send_state = ENCAP_SEND_IDLE;
    return rc;
  }
  t->_head_sent = 0;
  t->_body_sent = 0;
  // Only the pointer is kept, so the caller's buffer must stay valid and unchanged until its
  // callback has run.
  t->_body = buffer;
  t->_body_len = len;
  t->_send_callback = callback;
  t->_send_user_data = user_data;
  const int posted = post_head_piece(t);
  if (posted != 0) t->_send_state = ENCAP_SEND_IDLE;
  return posted;
}

// Ends the request in flight with a result for its caller.
void end_send(socket_encap_http_client* t, int32_t result) {
  const uint32_t state = t->_send_state;
  // The state goes back to idle before any callback, so the callback may start the next send on
  // this socket. Nothing reads the record after the callback returns.
  t->_send_state = ENCAP_SEND_IDLE;
  // Whether GET or POST, a request that went out completely will be answered, so the next receive
  // need not send a GET of its own.
  if (result == 0) t->_response_due = 1;
  if (state == ENCAP_SEND_GET) {
    if (!t->_deferred) return;
    // The send that waited for the GET starts now; its failure is its own.
    t->_deferred = 0;
    char* buffer = t->_deferred_buffer;
    const uint32_t len = t->_deferred_len;
    sp_send_callback callback = t->_deferred_callback;
    void* user_data = t->_deferred_user_data;
    // A failed GET fails the waiting send too, with the same code. If start_post fails, its caller
    // has long since been told 0, so the callback is the only way left to report it.
    const int rc = result != 0 ? result : start_post(t, buffer, len, callback, user_data);
    if (rc != 0) callback(rc, pending_tcp(t->_socket), buffer, 0, user_data);
    return;
  }
  if (t->_send_callback) {
    t->_send_callback(result, pending_tcp(t->_socket), t->_body, result == 0 ? t->_body_sent : 0,
                      t->_send_user_data);
  }
}

// The next socket read of the tunnel: into the header buffer (phase 0) or
// into the caller's buffer (phase 1).
int post_read(socket_encap_http_client* t) {
  if (t->_recv_phase == 0) {
    t->_read_buffer = t->_header_buf + t->_header_len;
    // One byte of the header buffer is held back for the terminator that is written behind the
    // data before a head is parsed.
    t->_read_len = (ENCAP_HEADER_BUF - 1) - t->_header_len;
    return socket_proxy_recv_function(t->_socket, t->_read_buffer, t->_read_len,
                                      socket_encap_http_client_recv_handler, t, 1);
  }
  const uint32_t want = t->_recv_len - t->_recv_done;
  t->_read_buffer = t->_recv_buffer + t->_recv_done;
  // The read never passes the end of the current body, since what follows is the next response's
  // head. With 100 bytes wanted and 30 left in the body, 30 are read; the next head then goes
  // through the header buffer.
  t->_read_len = want < t->_body_left ? want : t->_body_left;
  return socket_proxy_recv_function(t->_socket, t->_read_buffer, t->_read_len, socket_encap_http_client_recv_handler,
                                    t, t->_recv_partial);
}

void end_recv(socket_encap_http_client* t, int32_t result, uint32_t delivered) {
  sp_recv_callback callback = t->_recv_callback;
  // Cleared before the call because the callback may start a new receive, which stores its own
  // callback here; clearing afterwards would wipe that one.
  t->_recv_callback = nullptr;
  if (callback) callback(result, pending_tcp(t->_socket), t->_recv_buffer, delivered, t->_recv_user_data);
}

bool body_waits_in_header(const socket_encap_http_client* t) {
  return t->_header_len > 0 && (t->_body_in_header > 0 || t->_body_left > 0);
}

// A further read, or the end of the caller's receive.
void continue_recv(socket_encap_http_client* t, int32_t result) {
  // A full receive goes on until the buffer is filled, while a partial one ends with the first
  // bytes: 10 bytes of 64 complete a partial receive, but 0 bytes lead to another read.
  const bool more = t->_recv_done < t->_recv_len && (!t->_recv_partial || t->_recv_done == 0);
  if (!more) {
    end_recv(t, result, t->_recv_done);
    return;
  }
  // Without a response on its way the read would have nothing to wait for. When a send is already
  // in flight this call does nothing, as that request brings a response itself.
  if (!t->_response_due) socket_encap_http_client_send_http_get(t);
  const int rc = post_read(t);
  if (rc != 0) end_recv(t, rc, 0);
}

}  // namespace

int init_socket_encap() {
  map_init(&S().socket_encap_map, sock_comparator);
  S().map_up = true;
  return 0;
}

int uninit_socket_encap() {
  if (!S().map_up) return 0;
  // Only the records are freed during the walk; the nodes must survive until map_clear because
  // successor still steps through them.
  for (t_set_node* n = map_begin(&S().socket_encap_map); n != map_end(&S().socket_encap_map);
       n = successor(&S().socket_encap_map._set, n)) {
    kx_free(map_pair(n)->_value);
  }
  map_clear(&S().socket_encap_map);
  S().map_up = false;
  return 0;
}

// The record must come from the kx allocator, since removal and shut-down release it with kx_free.
// If the map is not up, it stays with the caller.
int insert_socket_encap_prop(int32_t sock, socket_encap_http_client* record) {
  if (!S().map_up) return SP_ERR_NO_RECORD;
  const kx_pair pair{key_of(sock), record};
  return map_insert_node(&S().socket_encap_map, &pair);
}

int remove_socket_encap_prop(int32_t sock) {
  if (!S().map_up) return 0;
  // The record is looked up before the erase, because afterwards the map no longer leads to the
  // memory to free. A socket without a record is not an error.
  void* value = nullptr;
  map_find_node(&S().socket_encap_map, key_of(sock), &value);
  if (!value) return 0;
  map_erase_node(&S().socket_encap_map, key_of(sock));
  kx_free(value);
  return 0;
}

// Returns 0 even when nothing is found, so callers have to test the record for null and not the
// return value.
int get_socket_encap_prop_by_sock(int32_t sock, socket_encap_http_client** record) {
  *record = nullptr;
  if (!S().map_up) return 0;
  void* value = nullptr;
  map_find_node(&S().socket_encap_map, key_of(sock), &value);
  *record = static_cast<socket_encap_http_client*>(value);
  return 0;
}

// The length is 64 bits wide so that a negative value can ask for the GET head without clashing
// with any 32-bit body length.
int socket_encap_http_client_build_http_send_header(const char* host, uint32_t port, int64_t content_length,
                                                    char* out, uint32_t* out_len) {
  int n = 0;
  if (content_length < 0) {
    n = kx_snprintf(out, int(ENCAP_HEAD_BUF), kGetHead, host, port);
  } else {
    n = kx_snprintf(out, int(ENCAP_HEAD_BUF), kPostHead, host, port, uint32_t(content_length));
  }
  *out_len = uint32_t(n);
  return 0;
}

int socket_encap_http_client_send(int32_t sock, char* buffer, uint32_t len, sp_send_callback callback,
                                  void* user_data) {
  socket_encap_http_client* t = nullptr;
  get_socket_encap_prop_by_sock(sock, &t);
  if (!t) return SP_ERR_NO_RECORD;
  if (!callback || (len > 0 && !buffer)) return SP_ERR_BAD_ARGUMENT;
  // A GET in flight occupies the send fields, so one send is parked in the deferred fields and
  // end_send starts it once the GET is finished. The return of 0 means the outcome comes through
  // the callback.
  if (t->_send_state == ENCAP_SEND_GET && !t->_deferred) {
    t->_deferred = 1;
    t->_deferred_buffer = buffer;
    t->_deferred_len = len;
    t->_deferred_callback = callback;
    t->_deferred_user_data = user_data;
    return 0;
  }
  if (t->_send_state != ENCAP_SEND_IDLE) {
    // One send waits at most, and a POST in flight is never overwritten: the
    // newcomer is told at once rather than lost.
    callback(SP_ERR_NO_RECORD, pending_tcp(sock), buffer, 0, user_data);
    return 0;
  }
  // A non-zero return from here comes without a callback, so the caller must handle the failure
  // itself.
  return start_post(t, buffer, len, callback, user_data);
}

int socket_encap_http_client_send_http_get(socket_encap_http_client* t) {
  if (t->_send_state != ENCAP_SEND_IDLE) return 0;
  t->_send_state = ENCAP_SEND_GET;
  t->_send_phase = 0;
  int rc = build_head(t, -1);
  if (rc == 0) {
    t->_head_sent = 0;
    t->_body = nullptr;
    // A body length of 0 makes the send handler finish as soon as the head is out.
    t->_body_len = 0;
    t->_body_sent = 0;
    t->_send_callback = nullptr;
    t->_send_user_data = nullptr;
    rc = post_head_piece(t);
  }
  if (rc != 0) t->_send_state = ENCAP_SEND_IDLE;
  return rc;
}

int socket_encap_http_client_send_handler(int32_t result, uint32_t, char*, uint32_t sent, void* user_data) {
  auto* t = static_cast<socket_encap_http_client*>(user_data);
  if (result != 0) {
    end_send(t, result);
    return 0;
  }
  int rc = 0;
  if (t->_send_phase == 0) {
    // Sends may complete in pieces: if 100 of 150 head bytes went out, the next piece starts at
    // offset 100 with 50 bytes. The body follows only after the whole head.
    t->_head_sent += sent;
    if (t->_head_sent < t->_head_len) {
      rc = post_head_piece(t);
    } else if (t->_body_len == 0) {
      end_send(t, 0);
      return 0;
    } else {
      t->_send_phase = 1;
      rc = post_body_piece(t);
    }
  } else {
    t->_body_sent += sent;
    if (t->_body_sent < t->_body_len) {
      rc = post_body_piece(t);
    } else {
      end_send(t, 0);
      return 0;
    }
  }
  if (rc != 0) end_send(t, rc);
  return 0;
}

int socket_encap_http_client_parse_header(const char* buffer, uint32_t len, uint32_t* content_length,
                                          uint32_t* head_len) {
  const char* end = nullptr;
  for (uint32_t i = 0; i + 4 <= len; ++i) {
    if (std::memcmp(buffer + i, "\r\n\r\n", 4) == 0) {
      end = buffer + i;
      break;
    }
  }
  // Returns 1 to ask for more bytes. Once the buffer is full no more can arrive, so a head without
  // an end is then an error.
  if (!end) return len >= ENCAP_HEADER_BUF - 1 ? -1 : 1;
  const uint32_t field_len = uint32_t(std::strlen(kLengthField));
  const char* field = nullptr;
  // The match is case-sensitive and stops at the head's end, so the same text inside a body is not
  // taken for the field. The first match counts.
  for (const char* p = buffer; p + field_len <= end; ++p) {
    if (std::memcmp(p, kLengthField, field_len) == 0) {
      field = p;
      break;
    }
  }
  if (!field) return -1;
  const char* p = field + field_len;
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  uint32_t value = 0;
  uint32_t digits = 0;
  while (p < end && *p >= '0' && *p <= '9') {
    // The limit is checked before the digit is added, and leading zeros count towards it. "305"
    // builds up as 3, 30, 305.
    if (++digits > ENCAP_MAX_LENGTH_DIGITS) return -1;
    value = value * 10 + uint32_t(*p - '0');
    ++p;
  }
  // The value runs to the line end (blanks allowed); nothing else may stand there.
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  // If the field is the head's last line, p stops at end, which is the '\r' of the closing blank
  // line, so this read stays inside the buffer.
  if (digits == 0 || *p != '\r') return -1;
  *content_length = value;
  *head_len = uint32_t(end + 4 - buffer);
  return 0;
}

int socket_encap_http_client_get_body_once_from_header_buf(socket_encap_http_client* t, char* out,
                                                           uint32_t out_len, uint32_t* delivered) {
  // _body_left counts all body bytes still owed, including those already in the header buffer, and
  // _body_in_header counts just the latter. Both therefore shrink together on a copy, and
  // _body_in_header never exceeds _body_left.
  if (t->_body_in_header == 0) {
    if (t->_body_left > 0) {
      // Bytes that arrive while the current response still owes body bytes
      // are that body, not the next head.
      t->_body_in_header = t->_header_len < t->_body_left ? t->_header_len : t->_body_left;
    } else {
      t->_header_buf[t->_header_len] = 0;
      uint32_t length = 0;
      uint32_t head_len = 0;
      const int rc = socket_encap_http_client_parse_header(t->_header_buf, t->_header_len, &length, &head_len);
      if (rc < 0) return -1;
      if (rc > 0) return 0;
      // The head is dropped so that the buffer starts with body bytes. If 50 bytes follow a head
      // announcing 80, _body_in_header becomes 50 and _body_left 80.
      std::memmove(t->_header_buf, t->_header_buf + head_len, t->_header_len - head_len);
      t->_header_len -= head_len;
      t->_content_length = length;
      t->_body_in_header = t->_header_len < length ? t->_header_len : length;
      t->_body_left = length;
      if (length == 0) return 0;
    }
  }
  const uint32_t room = out_len - *delivered;
  const uint32_t n = room < t->_body_in_header ? room : t->_body_in_header;
  if (n == 0) return 0;
  std::memcpy(out + *delivered, t->_header_buf, n);
  std::memmove(t->_header_buf, t->_header_buf + n, t->_header_len - n);
  t->_header_len -= n;
  t->_body_in_header -= n;
  t->_body_left -= n;
  *delivered += n;
  return int(n);
}

int socket_encap_http_client_get_body_from_header_buf(socket_encap_http_client* t, char* out, uint32_t out_len,
                                                      uint32_t* delivered) {
  // Starts at 1 only to enter the loop. One buffer may hold several responses: with bodies of 5
  // and 4 bytes and room for 8, the first pass copies 5, the second parses the next head and
  // copies 3, and 1 byte waits for the next receive.
  int copied = 1;
  while (*delivered < out_len && t->_header_len > 0 && copied > 0) {
    copied = socket_encap_http_client_get_body_once_from_header_buf(t, out, out_len, delivered);
    if (copied < 0) return -1;
  }
  return 0;
}

int socket_encap_http_client_recv(int32_t sock, char* buffer, uint32_t len, sp_recv_callback callback,
                                  void* user_data) {
  socket_encap_http_client* t = nullptr;
  get_socket_encap_prop_by_sock(sock, &t);
  if (!t) return SP_ERR_NO_RECORD;
  return socket_encap_http_client_recv_impl(t, buffer, len, callback, user_data, 0);
}

int socket_encap_http_client_uncomplete_recv(int32_t sock, char* buffer, uint32_t len, sp_recv_callback callback,
                                             void* user_data) {
  socket_encap_http_client* t = nullptr;
  get_socket_encap_prop_by_sock(sock, &t);
  if (!t) return SP_ERR_NO_RECORD;
  return socket_encap_http_client_recv_impl(t, buffer, len, callback, user_data, 1);
}

int socket_encap_http_client_recv_impl(socket_encap_http_client* t, char* buffer, uint32_t len,
                                       sp_recv_callback callback, void* user_data, uint32_t partial) {
  if (!callback || !buffer) return SP_ERR_BAD_ARGUMENT;
  t->_recv_buffer = buffer;
  t->_recv_len = len;
  t->_recv_partial = partial;
  t->_recv_callback = callback;
  t->_recv_user_data = user_data;
  t->_recv_done = 0;
  if (body_waits_in_header(t)) {
    // Delivered by the handler of a read of nothing, which completes at once.
    t->_read_buffer = t->_header_buf + t->_header_len;
    t->_read_len = 0;
    t->_recv_phase = 0;
    return socket_proxy_recv_function(t->_socket, t->_read_buffer, 0, socket_encap_http_client_recv_handler, t, 1);
  }
  // A failure to send the GET is not returned here; the result of the read decides what the caller
  // sees.
  if (!t->_response_due) socket_encap_http_client_send_http_get(t);
  return post_read(t);
}

int socket_encap_http_client_recv_handler(int32_t result, uint32_t, char*, uint32_t received, void* user_data) {
  auto* t = static_cast<socket_encap_http_client*>(user_data);
  if (result != 0) {
    end_recv(t, result, 0);
    return 0;
  }
  if (t->_recv_phase == 0) {
    t->_header_len += received;
    // A malformed head ends the receive with -1 and a count of 0, even if earlier body bytes were
    // already copied.
    if (socket_encap_http_client_get_body_from_header_buf(t, t->_recv_buffer, t->_recv_len, &t->_recv_done) != 0) {
      end_recv(t, -1, 0);
      return 0;
    }
    if (t->_recv_done >= t->_recv_len) {
      if (t->_header_len == 0 && t->_body_left == 0) t->_response_due = 0;
      end_recv(t, 0, t->_recv_done);
      return 0;
    }
    // Reading straight into the caller's buffer is right only when the header buffer is empty and
    // the body still owes bytes. If 20 of 100 body bytes came with the head, the other 80 skip the
    // header buffer.
    t->_recv_phase = (t->_header_len > 0 || t->_body_left == 0) ? 0 : 1;
  } else {
    t->_recv_done += received;
    t->_body_left -= received < t->_body_left ? received : t->_body_left;
    if (t->_recv_done >= t->_recv_len) {
      if (t->_body_left == 0) {
        t->_response_due = 0;
        t->_recv_phase = 0;
      }
      end_recv(t, 0, t->_recv_done);
      return 0;
    }
    // The body ended before the caller's buffer was full, so the next bytes are a new head and
    // continue_recv has to request another response.
    if (t->_body_left == 0) {
      t->_response_due = 0;
      t->_recv_phase = 0;
    }
  }
  continue_recv(t, 0);
  return 0;
}
