#pragma once
// The task manager's own thread and message frame. Everything the manager does
// runs on this thread: timers and one-shot steps posted on it, and calls that
// other threads hand over with em_post_function (waiting) or
// em_post_function_unlock (not waiting). It is built from the runtime's
// pieces (a timing wheel of its own, notice queue, queue ring, simple events,
// waitable container) and shares none of them with the runtime's frame.
#include <cstdint>
#include <type_traits>

#include "runtime/asyn_frame/msg.h"
#include "runtime/asyn_frame/notice.h"

constexpr int EM_FRAME_STARTED = 3672;
constexpr int EM_BUSY = 102403;
constexpr uint32_t EM_NO_TIMEOUT = 0xFFFFFFFFu;

typedef int (*em_frame_fn)(void* argument);
// A posted call: runs on the manager thread with its block.
typedef void (*em_post_fn)(void* block);

// The head of every waiting call's block: the event the caller waits on and
// the result the posted function writes before it signals.
struct em_call_block {
  kx_simple_event event;
  int32_t result;
};

// Starts the manager thread (256 KiB stack) and waits until it has run
// `init`; 0, 3672 while a frame runs, or the code that stopped the start.
int em_start_asyn_frame(em_frame_fn init, void* init_argument, em_frame_fn uninit, void* uninit_argument);
// Asks the thread to stop (it runs `uninit`) and joins it; 0.
int em_stop_asyn_frame();
// The frame state word (0 starting, 1 running, 2 stop asked, 3 stopping, 4 finished).
int32_t em_frame_state();
bool em_is_manager_thread();

// Posts function(block) and waits until it has written block->result and
// signalled block->event; returns that result. 102403 on the manager thread
// itself, or when a call is found in flight. A later caller waits at the post
// lock for the earlier one to finish.
int em_post_function(em_post_fn function, em_call_block* block);
// Posts function(block) without waiting; the block must stay valid until the
// function has run (it owns its copy of the arguments). 0 or the post error.
int em_post_function_unlock(em_post_fn function, void* block);
// The waiting post with a callable instead of a block: the callable runs on the
// manager thread and returns the result.
template <class F>
int em_call(F&& work) {
  using Work = std::remove_reference_t<F>;
  struct Block {
    em_call_block head;
    Work* work;
  } block{{}, &work};
  return em_post_function(
      [](void* b) {
        auto* self = static_cast<Block*>(b);
        self->head.result = (*self->work)();
        signal_sevent_handle(&self->head.event);
      },
      &block.head);
}

// Manager thread only. `repeat` counts callbacks (-1 for ever, 0 or below
// drops the message); `timeout_ms` 0 calls back on the next pass.
int em_post_message(const kx_msg_info* info, kx_msg_callback callback, int32_t repeat, uint32_t timeout_ms,
                    uint32_t* msg_id);
int em_start_timer(kx_msg_callback callback, int32_t repeat, uint32_t timeout_ms, uint32_t device_id, void* user_data,
                   uint32_t* msg_id);
int em_cancel_message_by_msgid(uint32_t msg_id);
int em_cancel_timer(uint32_t msg_id);
// The frame clock (low 32 bits of the runtime clock at the last refresh).
uint32_t em_get_current_timestamp();
// The same clock at full width, for elapsed-time comparisons.
uint64_t em_get_current_time_ms();

// The manager's critical error: 0 while healthy; every public call returns it.
void em_set_critical_error(int code);
int em_get_critical_error();

// Tests, manager thread: refresh the clock, expire and deliver what is due.
int em_run_expiry_pass();
// Tests: the next message id will follow `last` (skipping 0 and ids in use).
void em_set_last_msg_id(uint32_t last);
