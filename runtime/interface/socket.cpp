/*
 * Wraps the OS socket calls so that each returns a plain result code while data and counts go out
 * through pointers. Addresses pass through to_os and from_os, and the transfer calls share
 * transfer_result, which turns errno into -2 or the error. Sockets made by kx_create_socket or
 * kx_accept are non-blocking and never descriptor 0. The batch calls move several datagrams with
 * one system call.
 */
#include "runtime/interface/socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/common/errcode.h"
#include "runtime/interface/datagram.h"
#include "runtime/interface/eintr.h"

namespace {

// Port and address are already in network byte order, so they are copied without swapping;
// clearing first leaves the record's padding zero.
sockaddr_in to_os(const kx_sockaddr& a) {
  sockaddr_in s;
  std::memset(&s, 0, sizeof s);
  s.sin_family = a.family;
  s.sin_port = a.port;
  s.sin_addr.s_addr = a.address;
  return s;
}

// A family other than AF_INET is passed on with port and address 0, since its layout holds no IPv4
// address to read.
void from_os(const sockaddr_storage& s, kx_sockaddr* a) {
  a->family = s.ss_family;
  a->port = 0;
  a->address = 0;
  if (s.ss_family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, &s, sizeof in);
    a->port = in.sin_port;
    a->address = in.sin_addr.s_addr;
  }
}

int would_block_or(int err) { return err == EAGAIN || err == EWOULDBLOCK ? kx::WOULD_BLOCK : err; }

int set_non_blocking(int fd) {
  // The current flags are read first so that adding O_NONBLOCK keeps the others.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
  return 0;
}

// Shared tail of the transfer calls: the count, -2, or the error.
int transfer_result(ssize_t n, uint32_t* count) {
  // Reads errno, so nothing that could change it may run between the system call and this. The
  // count is left as it was, which is 0 because the transfer calls clear it first.
  if (n < 0) return would_block_or(errno);
  *count = uint32_t(n);
  return 0;
}

int read_name(int fd, kx_sockaddr* addr, int (*get)(int, sockaddr*, socklen_t*)) {
  if (!addr) return kx::INVALID_ARGUMENT;
  sockaddr_storage s;
  socklen_t len = sizeof s;
  if (get(fd, reinterpret_cast<sockaddr*>(&s), &len) != 0) return errno;
  from_os(s, addr);
  return 0;
}

}  // namespace

int kx_create_socket(int family, int type, int protocol, int* fd) {
  if (!fd) return kx::INVALID_ARGUMENT;
  *fd = -1;
  int s = socket(family, type, protocol);
  if (s < 0) return errno;
  if (s == 0) {
    // Descriptor 0 means "none" to callers: take another and free 0.
    int second = socket(family, type, protocol);
    // Descriptor 0 was still open during the second call, which pushes the OS to a higher number.
    // errno is saved because close(0) may overwrite it.
    int err = errno;
    close(0);
    if (second < 0) return err;
    if (second == 0) return kx::SOCKET_ZERO_TWICE;
    s = second;
  }
  if (int rc = set_non_blocking(s)) {
    // Closing here keeps a failed setup from leaking the descriptor; *fd is still -1.
    close(s);
    return rc;
  }
  *fd = s;
  return 0;
}

int kx_close_socket(int fd) {
  close(fd);
  return 0;
}

int kx_socket_bind(int fd, const kx_sockaddr* addr) {
  if (!addr) return kx::INVALID_ARGUMENT;
  int type = 0;
  socklen_t len = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return errno;
  // Address reuse lets a listener bind its port again while old connections linger in TIME_WAIT.
  // Datagram sockets don't get it, because on Linux it could let two of them bind the same port.
  if (type == SOCK_STREAM) {
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return errno;
  }
  sockaddr_in s = to_os(*addr);
  return bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof s) == 0 ? 0 : errno;
}

int kx_socket_listen(int fd, int backlog) { return listen(fd, backlog) == 0 ? 0 : errno; }

int kx_accept(int fd, int* new_fd, kx_sockaddr* peer) {
  if (!new_fd) return kx::INVALID_ARGUMENT;
  sockaddr_storage s;
  socklen_t len = sizeof s;
  const int c = kx::retry_eintr([&] {
    // The call overwrites len with the address's real size, so each retry has to start from the
    // full size again.
    len = sizeof s;
    // On Linux an accepted socket does not inherit the listener's non-blocking flag, so it is
    // requested here.
    return accept4(fd, reinterpret_cast<sockaddr*>(&s), &len, SOCK_NONBLOCK);
  });
  if (c < 0) return would_block_or(errno);
  int accepted = c;
  if (accepted == 0) {
    // Descriptor 0 means "none" to selectors: move it up (the flags stay).
    accepted = fcntl(0, F_DUPFD, 1);
    // Saved before close(0), which may change errno and hide why the duplication failed.
    int err = errno;
    close(0);
    if (accepted < 0) return err;
  }
  *new_fd = accepted;
  if (peer) from_os(s, peer);
  return 0;
}

int kx_connect(int fd, const kx_sockaddr* addr) {
  if (!addr) return kx::INVALID_ARGUMENT;
  sockaddr_in s = to_os(*addr);
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&s), sizeof s);
  // An interrupted non-blocking connect goes on by itself; asking again
  // reports EALREADY, which is the same "in progress".
  while (rc < 0 && errno == EINTR) rc = connect(fd, reinterpret_cast<sockaddr*>(&s), sizeof s);
  if (rc == 0) return 0;
  if (errno == EINPROGRESS || errno == EALREADY) return kx::WOULD_BLOCK;
  // Asking again on a socket that is already connected counts as success, so a caller may repeat
  // the call to learn whether an earlier -2 has finished.
  if (errno == EISCONN) return 0;
  return would_block_or(errno);
}

int kx_recv(int fd, void* buffer, uint32_t size, uint32_t* count) {
  if (!count || (size && !buffer)) return kx::INVALID_ARGUMENT;
  *count = 0;
  return transfer_result(kx::retry_eintr([&] { return recv(fd, buffer, size, 0); }), count);
}

int kx_send(int fd, const void* data, uint32_t length, uint32_t* count) {
  if (!count || (length && !data)) return kx::INVALID_ARGUMENT;
  *count = 0;
  return transfer_result(kx::retry_eintr([&] { return send(fd, data, length, MSG_NOSIGNAL); }), count);
}

int kx_recvfrom(int fd, void* buffer, uint32_t size, kx_sockaddr* from, uint32_t* count) {
  if (!count || (size && !buffer)) return kx::INVALID_ARGUMENT;
  *count = 0;
  sockaddr_storage s;
  socklen_t len = sizeof s;
  const ssize_t n = kx::retry_eintr([&] {
    len = sizeof s;
    return recvfrom(fd, buffer, size, 0, reinterpret_cast<sockaddr*>(&s), &len);
  });
  // The sender's address is converted only after success, as a failed call leaves s unfilled.
  int rc = transfer_result(n, count);
  if (!rc && from) from_os(s, from);
  return rc;
}

int kx_sendto(int fd, const void* data, uint32_t length, const kx_sockaddr* to, uint32_t* count) {
  if (!count || !to || (length && !data)) return kx::INVALID_ARGUMENT;
  *count = 0;
  sockaddr_in s = to_os(*to);
  return transfer_result(kx::retry_eintr([&] {
                           return sendto(fd, data, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&s), sizeof s);
                         }),
                         count);
}

namespace {
// Bounds the stack arrays of both batch calls. A request for 100 datagrams handles at most 64, so
// the caller must go by *count and call again for the rest.
constexpr uint32_t kMaxBatch = 64;
}

int kx_recv_datagrams(int fd, kx_datagram* datagrams, uint32_t n, uint32_t* count) {
  if (!count || (n && !datagrams)) return kx::INVALID_ARGUMENT;
  *count = 0;
  n = n < kMaxBatch ? n : kMaxBatch;
  if (n == 0) return 0;
  mmsghdr msgs[kMaxBatch];
  iovec iov[kMaxBatch];
  sockaddr_storage from[kMaxBatch];
  std::memset(msgs, 0, sizeof(mmsghdr) * n);
  for (uint32_t i = 0; i < n; ++i) {
    iov[i] = iovec{datagrams[i].buffer, datagrams[i].size};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &from[i];
    msgs[i].msg_hdr.msg_namelen = sizeof from[i];
  }
  // MSG_DONTWAIT makes the call return with the datagrams already queued, even on a blocking
  // socket, instead of waiting for all n.
  const int got = kx::retry_eintr([&] { return recvmmsg(fd, msgs, n, MSG_DONTWAIT, nullptr); });
  if (got < 0) return would_block_or(errno);
  for (int i = 0; i < got; ++i) {
    // The received length goes in its own field and size keeps the buffer's capacity, so the same
    // array can be passed in again.
    datagrams[i].length = msgs[i].msg_len;
    from_os(from[i], &datagrams[i].peer);
  }
  *count = uint32_t(got);
  return 0;
}

int kx_send_datagrams(int fd, const kx_datagram* datagrams, uint32_t n, uint32_t* count) {
  if (!count || (n && !datagrams)) return kx::INVALID_ARGUMENT;
  *count = 0;
  n = n < kMaxBatch ? n : kMaxBatch;
  if (n == 0) return 0;
  mmsghdr msgs[kMaxBatch];
  iovec iov[kMaxBatch];
  sockaddr_in to[kMaxBatch];
  std::memset(msgs, 0, sizeof(mmsghdr) * n);
  for (uint32_t i = 0; i < n; ++i) {
    to[i] = to_os(datagrams[i].peer);
    iov[i] = iovec{datagrams[i].buffer, datagrams[i].length};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &to[i];
    msgs[i].msg_hdr.msg_namelen = sizeof to[i];
  }
  // When a datagram after the first fails, the call still succeeds with the number sent before it.
  // With 10 given and the fourth failing, *count is 3; an error comes back only when the first one
  // fails.
  const int sent = kx::retry_eintr([&] { return sendmmsg(fd, msgs, n, MSG_NOSIGNAL); });
  if (sent < 0) return would_block_or(errno);
  *count = uint32_t(sent);
  return 0;
}

int kx_getpeername(int fd, kx_sockaddr* addr) { return read_name(fd, addr, getpeername); }

int kx_getsockname(int fd, kx_sockaddr* addr) { return read_name(fd, addr, getsockname); }

// Reading SO_ERROR also clears it, so a second call can return 0 for the same failure; the caller
// should keep the first answer.
int get_socket_error(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}
