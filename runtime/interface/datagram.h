#pragma once
// Batches of datagrams on a non-blocking socket, in one system call each.
#include <cstdint>

#include "runtime/interface/socket.h"

// One datagram of a batch: the buffer and its size (its length when sending),
// the bytes received and the sender (receiving) or the destination (sending).
struct kx_datagram {
  char* buffer;
  uint32_t size;
  uint32_t length;
  kx_sockaddr peer;
};
// Up to n datagrams in one call: *count those received (a datagram longer
// than its buffer is cut), or sent, in order. -2 when not one could move.
int kx_recv_datagrams(int fd, kx_datagram* datagrams, uint32_t n, uint32_t* count);
int kx_send_datagrams(int fd, const kx_datagram* datagrams, uint32_t n, uint32_t* count);
