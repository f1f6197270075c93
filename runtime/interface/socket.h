#pragma once
// Non-blocking IPv4 sockets. Every call returns 0, -2 (kx::WOULD_BLOCK) when
// the operation would block or a connect is in progress, or the OS error
// number. Calls interrupted by a signal are repeated.
#include <cstdint>

// An IPv4 address as the runtime passes it around; converted field by field
// to and from the OS's address record.
struct kx_sockaddr {
  uint16_t family;   // 2 for IPv4
  uint16_t port;     // network byte order
  uint32_t address;  // network byte order
};

// Creates a non-blocking socket that is never descriptor 0 (1734 when the OS
// hands out 0 twice). On failure *fd is -1.
int kx_create_socket(int family, int type, int protocol, int* fd);
int kx_close_socket(int fd);  // always 0
// Stream sockets get address reuse before binding.
int kx_socket_bind(int fd, const kx_sockaddr* addr);
int kx_socket_listen(int fd, int backlog);
// The accepted socket is non-blocking; peer may be null.
int kx_accept(int fd, int* new_fd, kx_sockaddr* peer);
int kx_connect(int fd, const kx_sockaddr* addr);
// *count 0 with result 0 means the peer closed.
int kx_recv(int fd, void* buffer, uint32_t size, uint32_t* count);
// One send; *count may be short. A closed peer gives EPIPE, never a signal.
int kx_send(int fd, const void* data, uint32_t length, uint32_t* count);
int kx_recvfrom(int fd, void* buffer, uint32_t size, kx_sockaddr* from, uint32_t* count);
int kx_sendto(int fd, const void* data, uint32_t length, const kx_sockaddr* to, uint32_t* count);
int kx_getpeername(int fd, kx_sockaddr* addr);
int kx_getsockname(int fd, kx_sockaddr* addr);
// The socket's pending error (0 when none), e.g. once a connect completes.
int get_socket_error(int fd);
