#pragma once
// The file reactor: opens, reads, writes and closes of the asynchronous
// frame. Ordinary operations go to three workers that share one queue;
// pre-sizing opens (a non-zero wanted size) go to a fourth worker of their
// own, so growing a file never holds up reads and writes.
#include <cstdint>

#include "runtime/asyn_frame/msg.h"

// Frame thread. The out notices are the completion notices of the ordinary
// and the pre-sizing reactor.
int init_fs_reactor(int* notice, int* pending_notice);
// Stops the workers once they have performed everything still queued
// (their completions are discarded), then tears the reactor down.
int uninit_fs_reactor();

int register_fs_event(kx_msg* msg);
// A pre-sizing open not yet taken is withdrawn; any other operation is only
// marked (an ordinary one is still performed, then reported as `reason`).
int unregister_fs(kx_msg* msg, uint8_t reason);
// The next completion, pre-sizing first; *msg null when none.
int get_complete_fs_msg(kx_msg** msg);
bool fs_reactor_has_completion();

// Workers 0 to 2 are ordinary, 3 pre-sizes.
int pop_fs_msg(int worker, kx_msg** msg);
