#pragma once
// The socket reactor: connects, accepts, receives and sends of the
// asynchronous frame, on one socket thread waiting in a selector. A socket
// with waiting operations has one channel; its operations wait in two
// first-in first-out chains, readers and writers, and only the head of a
// chain is attempted when the socket is ready, so a socket's reads complete
// in the order posted, and so do its writes. The first operation on an idle
// socket is attempted at once.
//
// The channel table holds as many channels as the process may open
// descriptors (the soft limit is raised to the hard one at start, within
// 256..65536). While it is full, a registration that needs a new channel
// waits, in order, until one is freed, and the first waiting operation of
// each such socket is tried again every few milliseconds, so data that has
// arrived is never held up by idle sockets; cancels, time-outs and
// operations on sockets that have a channel are still served.
#include <cstdint>

#include "runtime/asyn_frame/msg.h"

// Frame thread. The out notice is the completion notice.
int init_socket_reactor(int* notice);
// Stops the socket thread (its completions are discarded), closes every
// socket that still has operations, and tears the reactor down.
int uninit_socket_reactor();
// Frame thread: asks the socket thread to stop and waits up to `wait_ms`;
// true once it has finished and been joined (or never ran). Its completions
// stay queued for the frame; operations handed to it after it stopped are
// never performed.
bool stop_socket_thread(uint32_t wait_ms);

// 2148 unless the message is idle.
int register_socket_event(kx_msg* msg);
// 2148 unless registered or in progress; 2149 when the socket has no record.
int unregister_socket(kx_msg* msg, uint8_t reason);
// The next completion taken back (*msg null when none); its pending count
// becomes the number of operations still queued on the socket.
int get_complete_socket_msg(kx_msg** msg);
bool socket_reactor_has_completion();
// Cancels every operation queued on the socket.
int cancel_socket(int fd);
// The number of operations queued on the socket; 0 without any.
int peek_op_count(int fd, uint32_t* count);

// For tests: socket readiness events the socket thread has served, and the
// registrations waiting for a free channel.
uint32_t socket_reactor_ready_events();
uint32_t socket_reactor_waiting();
// For tests: a fixed table size for the next start (0: from the descriptor
// limit), and the size in use.
void socket_reactor_set_table_size(int32_t channels);
int32_t socket_reactor_table_size();
