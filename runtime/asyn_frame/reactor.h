#pragma once
// The reactor base: how the frame thread hands messages to a reactor thread
// (registration queue) and takes them back (completion queue).
//
// The frame thread pushes registrations and unregistrations; reactor threads
// pop them, perform the operation and push the message onto the completion
// queue, which never allocates (a pusher waits on the simple event while it
// is full). A message withdrawn before any reactor thread took it skips both
// queues through the immediate-completion list.
//
// Wake-ups: a thread that drains a queue announces when it is about to sleep
// on the queue's notice; a push writes the notice only then. A busy consumer
// finds the element on its next pass without a byte written or read.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "runtime/asyn_frame/msg.h"
#include "runtime/asyn_frame/notice.h"
#include "runtime/common/list.h"

struct kx_device_reactor {
  kx_notice_queue _register_queue;
  kx_notice_queue _complete_queue;
  kx_simple_event _complete_event;
  tagLIST _immediate_list;  // frame thread only
  std::mutex _lock;         // a message's move from state 1 to 2 against an immediate unregistration
  std::atomic<int32_t> _register_sleepers{0};  // reactor threads about to sleep
};

// Set by the frame thread while it is about to sleep; pushes onto a
// completion queue then write the queue's notice.
extern std::atomic<int32_t> g_frame_sleeping;

// After a push: whether the consumer sleeps, or is about to. Both sides
// change or read the word with read-modify-writes, which are ordered: either
// the consumer's announcement comes first and the pusher sees it, or the
// pusher's comes first and the consumer, which raised the word before it
// looks at its queues, sees the element.
inline bool consumer_sleeps(std::atomic<int32_t>& sleepers) { return sleepers.fetch_add(0) > 0; }

// A registration-queue element that an immediate unregistration blanked.
inline void* const KX_REACTOR_BLANK = reinterpret_cast<void*>(intptr_t{-1});

int device_reactor_init(kx_device_reactor* reactor);
int device_reactor_uninit(kx_device_reactor* reactor);

// 2148 unless the message is idle with no hand-over outstanding.
int check_register(const kx_msg* msg);
// 2148 unless the message is registered or in progress.
int check_unregister(const kx_msg* msg);

// Frame thread. `slot`, when given, receives the queue node holding the
// message, for unregister_event_immediately.
int register_event(kx_device_reactor* reactor, kx_msg* msg, kx_queue_node** slot);
// The message gets state `reason` (3 cancelled, 4 timed out) and is pushed
// again; the reactor answers with a completion.
int unregister_event(kx_device_reactor* reactor, kx_msg* msg, uint8_t reason);
// For reactors that pop with the lock: a message not yet taken is withdrawn
// from the queue and completed through the immediate list; one in progress
// only gets state `reason` and is finished by its reactor thread.
int unregister_event_immediately(kx_device_reactor* reactor, kx_msg* msg, uint8_t reason, kx_queue_node* slot);

// Reactor thread. *msg is null when the queue is empty.
int pop_register_event(kx_device_reactor* reactor, kx_msg** msg);
// Skips blanked elements and moves the message from state 1 to 2.
int pop_register_event_with_lock(kx_device_reactor* reactor, kx_msg** msg);
int notice_complete_event(kx_device_reactor* reactor, int32_t result, kx_msg* msg);
// Reactor thread: sleeps on `container` (which holds only the registration
// notice) unless a registration is queued, for at most `timeout_ms` (-1:
// no limit); the selector's wait result, 0 when it did not sleep.
int wait_for_registration(kx_device_reactor* reactor, kx_selector* container, int32_t timeout_ms);
bool has_registration(const kx_device_reactor* reactor);

// Frame thread: the next completion (immediate ones first), its hand-over
// count lowered; *msg is null when there is none.
int pop_complete_event(kx_device_reactor* reactor, kx_msg** msg);
bool has_completion(const kx_device_reactor* reactor);

// The read end of the completion queue's notice, which the frame waits on.
inline int reactor_complete_notice(const kx_device_reactor* reactor) {
  return reactor->_complete_queue._notice._read_end;
}
inline int reactor_register_notice(const kx_device_reactor* reactor) {
  return reactor->_register_queue._notice._read_end;
}
