#pragma once
// The state word through which a worker thread and its owner agree on start
// and stop. The worker writes 1, 3 and 4; the owner writes 2 and waits for 4.
#include <atomic>
#include <cstdint>

typedef std::atomic<int32_t> kx_thread_state;

constexpr int32_t KX_THREAD_STARTING = 0;
constexpr int32_t KX_THREAD_RUNNING = 1;
constexpr int32_t KX_THREAD_STOP_REQUESTED = 2;
constexpr int32_t KX_THREAD_STOPPING = 3;
constexpr int32_t KX_THREAD_FINISHED = 4;

int finished_thread(kx_thread_state* state);
// Waits up to 500 x 20 ms for the worker to finish, poking `notice` (a notice
// write end, 0 for none) while a stop is requested. 0 when the worker
// finished, -1 when it did not within the wait.
int wait_thread(kx_thread_state* state, int notice);
// The same with a chosen number of polls and interval.
int wait_thread_polls(kx_thread_state* state, int notice, int polls, uint32_t interval_ms);
