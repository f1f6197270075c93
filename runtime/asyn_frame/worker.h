#pragma once
// Start and stop of the reactors' threads.
#include <atomic>
#include <cstdint>

#include "runtime/asyn_frame/reactor.h"
#include "runtime/common/thread_state.h"
#include "runtime/interface/task.h"

// Starts a thread and polls every 20 ms until it has written its state.
int start_reactor_thread(kx_task_entry entry, uint32_t stack_size, void* argument, kx_thread_state* state,
                         kx_task_id* id, bool* started);

// Ends a reactor thread's handler: a failure is kept as the thread's exit
// code and set as the process critical error; a stop goes through state 3.
// The state becomes 4.
void end_reactor_thread(kx_thread_state* state, std::atomic<int32_t>* exit_code, int rc);

// Asks a running thread to stop (state 2).
void request_stop(kx_thread_state* state);

// Asks the thread to stop and waits until it has finished, poking the
// reactor's registration notice while the stop is pending and discarding its
// completions every poll, so a thread blocked on a full completion queue can
// always finish; then joins it.
void stop_reactor_thread(kx_thread_state* state, kx_task_id id, kx_device_reactor* reactor);
