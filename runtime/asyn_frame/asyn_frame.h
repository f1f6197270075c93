#pragma once
// The asynchronous frame: one frame thread that runs the engine's code (its
// init and uninit callbacks, every message callback and every function posted
// from another thread) while reactor threads perform socket, file and
// name-lookup operations. Operations and timers are messages; a message's
// callback runs on the frame thread when it completes, times out or is
// cancelled.
//
// Only post_message_from_other_thread may be called from other threads;
// post_message, start_timer, the cancels and the peek are for code already
// running on the frame thread.
#include <cstdint>

#include "runtime/asyn_frame/device.h"
#include "runtime/asyn_frame/msg.h"

// Init callbacks fail the start with a non-zero result; the results of the
// uninit callback and of posted functions are ignored.
typedef int (*kx_frame_fn)(void* argument);

constexpr uint32_t KX_NO_TIMEOUT = 0xFFFFFFFFu;

// 3672 while a frame runs. Otherwise starts the frame thread and returns once
// it runs (0) or has failed (the failure, also set as the critical error;
// what the failed start built is torn down again).
int start_asyn_frame(kx_frame_fn init, void* init_argument, kx_frame_fn uninit, void* uninit_argument);
int is_asyn_frame_running();
// Stops the frame thread (which runs the uninit callback and tears down its
// reactors) and joins it; 0. Nothing to do when no frame was started.
int stop_asyn_frame();

// Frame thread (1624 on any other). `repeat` is the number of callbacks (-1 for ever);
// `timeout_ms` 0 calls back at once with -1 without performing anything,
// KX_NO_TIMEOUT waits for ever. 2050 without a callback; 2049 when the
// device and operation types share no bit or the kind is above 11.
int post_message(const kx_msg_info* info, kx_msg_callback callback, int32_t repeat, uint32_t timeout_ms,
                 uint32_t* msg_id);
// A timer: a message with no operation whose device id is `tag`.
int start_timer(kx_msg_callback callback, int32_t repeat, uint32_t timeout_ms, uint32_t tag, void* user_data,
                uint32_t* msg_id);
// The cancel takes effect after every message posted before it.
int cancel_message_by_msgid(uint32_t msg_id);
int cancel_timer(uint32_t msg_id);
// Cancels every operation queued on a socket; 2058 for a device type other
// than TCP (0x400) or UDP (0x800).
int cancel_message_by_device_id(uint32_t device_id, uint16_t device_type);
// The number of operations on a socket not yet handed back to their owners
// (completions waiting for the frame included); 2058 as above.
int peek_operation_count_by_device_id(uint32_t device_id, uint16_t device_type, uint32_t* count);

// Any thread but the frame thread: the frame thread later calls
// function(argument). Blocks while 16 calls are in flight. 2050 for a null
// function; refused (the critical error, else 3673) when the frame is not
// running or stops while the caller waits; 1624 on the frame thread itself.
// A call accepted before a stop still runs, before the uninit callback.
int post_message_from_other_thread(kx_frame_fn function, void* argument);

// The uninit callback only (1624 anywhere else): runs completions, timers
// and the messages they post until `done(argument)` holds (0) or `limit_ms`
// have passed (-1), so that work the callback starts, such as closing files,
// can finish before the reactors go.
int run_asyn_frame_until(bool (*done)(void* argument), void* argument, uint32_t limit_ms);

// The uninit callback only (1624 anywhere else): stops the socket thread
// ahead of the frame's teardown, running completions meanwhile. Socket
// operations left with it, and those later posts hand to it, are never
// performed nor called back; they go with the frame. For owners whose
// cancelled operations did not come back in time: once it returns, nothing
// writes into their buffers any more.
int stop_socket_operations();

// Tests: the next message id will be `last` + 1 (skipping 0).
void kx_frame_set_last_msg_id(uint32_t last);
