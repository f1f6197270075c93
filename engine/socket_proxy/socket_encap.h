#pragma once
// The HTTP tunnel: on a tunnel-client socket every send leaves as the body of
// a POST for "/p2p/index.html" and data is read from the bodies of the far
// end's responses, a GET for the same path going out first whenever no
// response is due. The tunnel's own transfers go through the limited socket
// proxy calls with the tunnel record as their user data.
//
// Engine thread only.
#include <cstdint>

#include "engine/socket_proxy/socket_proxy.h"

constexpr uint32_t ENCAP_KIND_HTTP_CLIENT = 1;
constexpr uint32_t ENCAP_HEADER_BUF = 128;  // at most 127 bytes and a zero
constexpr uint32_t ENCAP_HEAD_BUF = 256;
// A Content-Length value of more digits is refused like a missing one.
constexpr uint32_t ENCAP_MAX_LENGTH_DIGITS = 7;

enum : uint32_t { ENCAP_SEND_IDLE = 0, ENCAP_SEND_POST = 1, ENCAP_SEND_GET = 2 };

struct socket_encap_http_client {
  uint32_t _kind;
  int32_t _socket;

  // Receiving.
  uint32_t _response_due;
  uint32_t _recv_phase;  // 0 into the header buffer, 1 straight into the caller's buffer
  char _header_buf[ENCAP_HEADER_BUF];
  uint32_t _header_len;
  uint32_t _body_in_header;  // body bytes of the current response in the header buffer
  uint32_t _content_length;
  uint32_t _body_left;       // body bytes of the current response not yet delivered
  char* _read_buffer;        // the pending socket read
  uint32_t _read_len;
  char* _recv_buffer;        // the caller's receive
  uint32_t _recv_len;
  uint32_t _recv_partial;
  uint32_t _recv_done;
  sp_recv_callback _recv_callback;
  void* _recv_user_data;

  // Sending.
  uint32_t _send_state;
  uint32_t _send_phase;  // 0 head, 1 body
  char _head[ENCAP_HEAD_BUF];
  uint32_t _head_len;
  uint32_t _head_sent;
  char* _body;
  uint32_t _body_len;
  uint32_t _body_sent;
  sp_send_callback _send_callback;
  void* _send_user_data;

  uint32_t _deferred;
  char* _deferred_buffer;
  uint32_t _deferred_len;
  sp_send_callback _deferred_callback;
  void* _deferred_user_data;
};

int init_socket_encap();
int uninit_socket_encap();
int insert_socket_encap_prop(int32_t sock, socket_encap_http_client* record);
int remove_socket_encap_prop(int32_t sock);
int get_socket_encap_prop_by_sock(int32_t sock, socket_encap_http_client** record);

int socket_encap_http_client_send(int32_t sock, char* buffer, uint32_t len, sp_send_callback callback,
                                  void* user_data);
int socket_encap_http_client_recv(int32_t sock, char* buffer, uint32_t len, sp_recv_callback callback,
                                  void* user_data);
int socket_encap_http_client_uncomplete_recv(int32_t sock, char* buffer, uint32_t len, sp_recv_callback callback,
                                             void* user_data);
int socket_encap_http_client_recv_impl(socket_encap_http_client* record, char* buffer, uint32_t len,
                                       sp_recv_callback callback, void* user_data, uint32_t partial);
int socket_encap_http_client_send_http_get(socket_encap_http_client* record);

// host: dotted text; content length -1 builds the GET head.
int socket_encap_http_client_build_http_send_header(const char* host, uint32_t port, int64_t content_length,
                                                    char* out, uint32_t* out_len);

// Over the zero-terminated bytes of a header buffer: 0 and the content length
// and head length of a complete head; 1 for an incomplete one; -1 for an
// error (no blank line within 127 bytes, no Content-Length before it, or a
// value of more than seven digits).
int socket_encap_http_client_parse_header(const char* buffer, uint32_t len, uint32_t* content_length,
                                          uint32_t* head_len);
// One step of taking body bytes from the header buffer into the caller's
// buffer after `*delivered`: the bytes copied (0 when none), or -1 for a bad
// response head.
int socket_encap_http_client_get_body_once_from_header_buf(socket_encap_http_client* record, char* out,
                                                           uint32_t out_len, uint32_t* delivered);
// Steps while the caller's buffer has room, the header buffer holds bytes and
// the last step copied something; 0 or -1.
int socket_encap_http_client_get_body_from_header_buf(socket_encap_http_client* record, char* out, uint32_t out_len,
                                                      uint32_t* delivered);

int socket_encap_http_client_send_handler(int32_t result, uint32_t pending, char* buffer, uint32_t sent,
                                          void* user_data);
int socket_encap_http_client_recv_handler(int32_t result, uint32_t pending, char* buffer, uint32_t received,
                                          void* user_data);
