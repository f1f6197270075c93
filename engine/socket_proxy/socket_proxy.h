#pragma once
// The socket proxy: every engine socket call becomes an asynchronous frame
// operation that ends in exactly one callback on the engine thread with
// (result, pending count, ...). Host names go through the frame's DNS
// reactor and a small fixed cache of service hosts; ordinary transfers wait
// in the speed limiter's queues; tunnel-client sockets go through the HTTP
// tunnel. The browser calls post transfers directly.
//
// Results: 0 done, -1 timed out (or a lookup with no address), -2 cancelled,
// 2249 the peer closed, else the frame's or the system's error.
//
// Closing rule for owners: ask socket_proxy_peek_op_count; at 0 call
// socket_proxy_close, otherwise socket_proxy_cancel and close when a callback
// brings a pending count of 0.
//
// Engine thread only.
#include <cstdint>

#include "engine/build/ev_codes.h"
#include "runtime/asyn_frame/msg.h"
#include "runtime/interface/socket.h"

constexpr uint32_t SP_CONNECT_TIMEOUT_MS = 8000;
constexpr uint32_t SP_DNS_TIMEOUT_MS = 30000;
constexpr uint32_t SP_RECV_TIMEOUT_MS = 20000;          // whole-length receive
constexpr uint32_t SP_PARTIAL_RECV_TIMEOUT_MS = 10000;  // partial receive

constexpr uint32_t SP_NOTIFY_POOL = 128;
constexpr uint32_t SP_CONNECT_CONTEXT_POOL = 32;
constexpr uint32_t SP_SENDTO_CONTEXT_POOL = 256;
constexpr uint32_t SP_DNS_WAIT_NODE_POOL = 32;

constexpr int DNS_COMMON_CACHE_ROWS = 17;
// A row's answer counts while it is younger than this.
constexpr uint32_t DNS_COMMON_CACHE_LIFETIME_S = 30000;
// The rows' host names are the settings "proxy.dns_cache_host_1" to
// "proxy.dns_cache_host_17", empty by default: eleven rows for the engine's
// hub, CDN-provider and statistics servers, one for the catalogue server,
// four for the account servers (the portal host in two) and one for the
// cloud-storage endpoint.
constexpr const char* DNS_COMMON_CACHE_SETTING_PREFIX = "proxy.dns_cache_host_";

typedef int (*sp_connect_callback)(int32_t result, uint32_t pending, void* user_data);
typedef int (*sp_accept_callback)(int32_t result, uint32_t pending, int32_t accepted, void* user_data);
typedef int (*sp_send_callback)(int32_t result, uint32_t pending, char* buffer, uint32_t sent, void* user_data);
typedef int (*sp_recv_callback)(int32_t result, uint32_t pending, char* buffer, uint32_t received, void* user_data);
// The sender is null when the request was cancelled in the limiter's queue.
typedef int (*sp_recvfrom_callback)(int32_t result, uint32_t pending, char* buffer, uint32_t received,
                                    const kx_sockaddr* sender, void* user_data);

// Any of the callbacks above; which one is known from the operation.
union sp_callback {
  sp_connect_callback connect;
  sp_accept_callback accept;
  sp_send_callback send;
  sp_recv_callback recv;
  sp_recvfrom_callback recvfrom;
};

struct sp_notify_record {
  sp_callback _callback;
  void* _user_data;
};

struct sp_connect_context {
  int32_t _socket;
  sp_connect_callback _callback;
  void* _user_data;
  uint16_t _port;      // network order
  uint32_t* _ip_list;  // the lookup's answer
};

struct sp_sendto_context {
  int32_t _socket;
  char* _buffer;
  uint32_t _len;
  sp_send_callback _callback;
  void* _user_data;
  uint16_t _port;      // network order
  uint32_t* _ip_list;  // the lookup's answer
};

struct tagLIST;
struct sp_dns_wait_node;

struct dns_common_cache_row {
  char _host_name[256];
  uint32_t _ip;         // network order, 0 none
  uint32_t _timestamp;  // runtime clock, ms (u32, compared by difference)
};

int init_socket_proxy_module();
int uninit_socket_proxy_module();

int socket_proxy_create(int32_t* sock, int type);
int socket_proxy_create_http_client(int32_t* sock, int type);
int socket_proxy_create_browser(int32_t* sock, int type);
// Up to three tries, the stored network-order port rising by one after each
// failure; the bound port is read back from addr. Stops rather than wrap
// past 65535.
int socket_proxy_bind(int32_t sock, kx_sockaddr* addr);
int socket_proxy_listen(int32_t sock, int backlog);
int socket_proxy_accept(int32_t sock, sp_accept_callback callback, void* user_data);
int socket_proxy_connect(int32_t sock, const kx_sockaddr* addr, sp_connect_callback callback, void* user_data);
// port in host order
int socket_proxy_connect_by_domain(int32_t sock, const char* host, uint16_t port, sp_connect_callback callback,
                                   void* user_data);
int socket_proxy_send(int32_t sock, char* buffer, uint32_t len, sp_send_callback callback, void* user_data);
int socket_proxy_send_function(int32_t sock, char* buffer, uint32_t len, sp_send_callback callback,
                               void* user_data);
int socket_proxy_recv(int32_t sock, char* buffer, uint32_t len, sp_recv_callback callback, void* user_data);
int socket_proxy_uncomplete_recv(int32_t sock, char* buffer, uint32_t len, sp_recv_callback callback,
                                 void* user_data);
int socket_proxy_recv_function(int32_t sock, char* buffer, uint32_t len, sp_recv_callback callback,
                               void* user_data, uint32_t partial);
int socket_proxy_sendto(int32_t sock, char* buffer, uint32_t len, const kx_sockaddr* addr,
                        sp_send_callback callback, void* user_data);
int socket_proxy_sendto_by_domain(int32_t sock, char* buffer, uint32_t len, const char* host, uint16_t port,
                                  sp_send_callback callback, void* user_data);
int socket_proxy_recvfrom(int32_t sock, char* buffer, uint32_t len, sp_recvfrom_callback callback,
                          void* user_data);
int socket_proxy_send_browser(int32_t sock, char* buffer, uint32_t len, sp_send_callback callback,
                              void* user_data);
int socket_proxy_recv_browser(int32_t sock, char* buffer, uint32_t len, sp_recv_callback callback,
                              void* user_data);
int socket_proxy_uncomplete_recv_browser(int32_t sock, char* buffer, uint32_t len, sp_recv_callback callback,
                                         void* user_data);
int socket_proxy_peek_op_count(int32_t sock, uint16_t device_type, uint32_t* count);
int socket_proxy_cancel(int32_t sock, uint16_t device_type);
int socket_proxy_close(int32_t sock);

// The speed limiter releases its queued requests through these. A request
// that cannot be posted gets its callback at once with the error.
int socket_proxy_send_impl(int32_t sock, char* buffer, uint32_t len, sp_send_callback callback, void* user_data);
int socket_proxy_sendto_impl(int32_t sock, char* buffer, uint32_t len, const kx_sockaddr* addr,
                             sp_send_callback callback, void* user_data);
int socket_proxy_recv_impl(int32_t sock, char* buffer, uint32_t len, sp_recv_callback callback, void* user_data,
                           uint32_t partial);
int socket_proxy_recvfrom_impl(int32_t sock, char* buffer, uint32_t len, sp_recvfrom_callback callback,
                               void* user_data);

// Frame callbacks.
int socket_proxy_msg_notify(kx_msg_info* info, int32_t code, int32_t remaining, uint32_t elapsed, uint32_t msg_id);
int socket_proxy_connect_dns_notify(kx_msg_info* info, int32_t code, int32_t remaining, uint32_t elapsed,
                                    uint32_t msg_id);
int socket_proxy_sendto_dns_notify(kx_msg_info* info, int32_t code, int32_t remaining, uint32_t elapsed,
                                   uint32_t msg_id);

// The common DNS cache: 0 and the address of a live row, -1 for a miss.
int dns_common_cache_query(const char* host, uint32_t* ip);
int dns_common_cache_append(const char* host, uint32_t ip);
// Index 0 to 16: the row (tests read the names and stamps).
const dns_common_cache_row* dns_common_cache_get_row(int index);

// Closes every socket that still waits for a lookup in the TCP wait set.
int socket_proxy_clear_fd_msgid_set();
