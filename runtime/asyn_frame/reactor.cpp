/*
 * Moves messages between the frame thread and reactor threads through two queues, and keeps each
 * message's state and hand-over count in step. A registration sets the state and count, then
 * enters the register queue; a reactor thread pops it, works, and passes it to
 * notice_complete_event; the frame thread takes it back with pop_complete_event, which lowers the
 * count. A sleeper raises its counter before it checks its queue, and a pusher queues the element
 * before it reads that counter, so one of the two notices the other. Reactors that withdraw
 * messages immediately must pop with the lock.
 */
#include "runtime/asyn_frame/reactor.h"

#include "runtime/common/errcode.h"

std::atomic<int32_t> g_frame_sleeping{0};

namespace {

constexpr int32_t kQueueCapacity = 16;

void release_queues(kx_device_reactor* reactor) {
  notice_queue_uninit(&reactor->_register_queue);
  notice_queue_uninit(&reactor->_complete_queue);
}

void wake(std::atomic<int32_t>& sleepers, const kx_notice& notice) {
  if (consumer_sleeps(sleepers)) notice_impl(notice._write_end);  // a full pipe wakes anyway
}

// Pushes on the inner queue instead of calling push_notice_node, which would write a byte for each
// element even when no thread sleeps. The push must come before the sleeper check, or a thread
// going to sleep could miss the message.
int push_registration(kx_device_reactor* reactor, kx_msg* msg) {
  if (int rc = queue_push(&reactor->_register_queue._queue, msg)) return rc;
  wake(reactor->_register_sleepers, reactor->_register_queue._notice);
  return 0;
}

}  // namespace

int device_reactor_init(kx_device_reactor* reactor) {
  if (!reactor) return kx::INVALID_ARGUMENT;
  reactor->_register_sleepers.store(0);
  if (int rc = notice_queue_init(&reactor->_register_queue, kQueueCapacity)) return rc;
  int rc = notice_queue_init(&reactor->_complete_queue, kQueueCapacity);
  if (rc) {
    notice_queue_uninit(&reactor->_register_queue);
    return rc;
  }
  // Reactor threads push completions without allocating.
  rc = queue_reserved(&reactor->_complete_queue._queue, kQueueCapacity);
  if (!rc) rc = list_init(&reactor->_immediate_list);
  if (!rc) rc = init_simple_event(&reactor->_complete_event);
  if (rc) release_queues(reactor);
  return rc;
}

int device_reactor_uninit(kx_device_reactor* reactor) {
  if (!reactor) return kx::INVALID_ARGUMENT;
  uninit_simple_event(&reactor->_complete_event);
  list_clear(&reactor->_immediate_list);
  release_queues(reactor);
  return 0;
}

int check_register(const kx_msg* msg) {
  // A count above 0 means that a queue or reactor thread may still hold the message, so
  // registering it again would mix up two operations.
  return msg_state(msg) == KX_MSG_IDLE && msg->_ref_count == 0 ? 0 : KX_REACTOR_BAD_STATE;
}

int check_unregister(const kx_msg* msg) { return msg_is_active(msg) ? 0 : KX_REACTOR_BAD_STATE; }

int register_event(kx_device_reactor* reactor, kx_msg* msg, kx_queue_node** slot) {
  if (int rc = check_register(msg)) return rc;
  // State and count are set before the push because a reactor thread may take the message the
  // moment it is queued. A failed push restores both.
  set_msg_state(msg, KX_MSG_REGISTERED);
  msg->_ref_count = 1;
  if (int rc = push_registration(reactor, msg)) {
    msg->_ref_count = 0;
    set_msg_state(msg, KX_MSG_IDLE);
    return rc;
  }
  // The frame thread is the one producer, so the tail node is still the one just pushed.
  if (slot) queue_get_tail_ptr(&reactor->_register_queue._queue, slot);
  return queue_check_empty(&reactor->_register_queue._queue);
}

int unregister_event(kx_device_reactor* reactor, kx_msg* msg, uint8_t reason) {
  if (int rc = check_unregister(msg)) return rc;
  set_msg_state(msg, reason);
  // This is a second hand-over. If the first is still outstanding the count goes from 1 to 2, and
  // two completions must be popped before the message can be registered again.
  ++msg->_ref_count;
  if (int rc = push_registration(reactor, msg)) {
    --msg->_ref_count;
    return rc;
  }
  return queue_check_empty(&reactor->_register_queue._queue);
}

int unregister_event_immediately(kx_device_reactor* reactor, kx_msg* msg, uint8_t reason, kx_queue_node* slot) {
  if (int rc = check_unregister(msg)) return rc;
  // The lock keeps pop_register_event_with_lock from taking the message between the state check
  // and the blanking. While the state is still registered, the node is still queued and `slot` is
  // valid.
  std::lock_guard<std::mutex> hold(reactor->_lock);
  if (msg_state(msg) == KX_MSG_REGISTERED && slot) {
    // The node stays in the queue and is skipped when popped. The count stays at 1, and
    // pop_complete_event lowers it when the message leaves the immediate list.
    slot->_data.store(KX_REACTOR_BLANK, std::memory_order_relaxed);
    if (int rc = list_push(&reactor->_immediate_list, msg)) return rc;
  }
  set_msg_state(msg, reason);
  return 0;
}

int pop_register_event(kx_device_reactor* reactor, kx_msg** msg) {
  void* element = nullptr;
  int rc = queue_pop_without_dealloc(&reactor->_register_queue._queue, &element);
  *msg = static_cast<kx_msg*>(element);
  return rc;
}

int pop_register_event_with_lock(kx_device_reactor* reactor, kx_msg** msg) {
  std::lock_guard<std::mutex> hold(reactor->_lock);
  for (;;) {
    void* element = nullptr;
    if (int rc = queue_pop_without_dealloc(&reactor->_register_queue._queue, &element)) return rc;
    if (element == KX_REACTOR_BLANK) continue;
    *msg = static_cast<kx_msg*>(element);
    // A message already marked cancelled or timed out keeps that state, so the reactor thread can
    // tell it from one to perform. Null, meaning an empty queue, also passes through here.
    if (*msg && msg_state(*msg) == KX_MSG_REGISTERED) set_msg_state(*msg, KX_MSG_IN_PROGRESS);
    return 0;
  }
}

bool has_registration(const kx_device_reactor* reactor) {
  return queue_consumer_count(&reactor->_register_queue._queue) > 0;
}

int wait_for_registration(kx_device_reactor* reactor, kx_selector* container, int32_t timeout_ms) {
  // The counter goes up before the queue is checked. In the opposite order, a push between the
  // check and the announcement would write no byte and the thread would sleep with work queued.
  reactor->_register_sleepers.fetch_add(1);
  int rc = 0;
  if (!has_registration(reactor)) rc = selector_wait(container, timeout_ms);
  reactor->_register_sleepers.fetch_sub(1);
  // A byte that a push wrote without waking anyone wakes a later wait once.
  if (rc > 0) reset_notice(reactor_register_notice(reactor));
  return rc;
}

int notice_complete_event(kx_device_reactor* reactor, int32_t result, kx_msg* msg) {
  // The result is stored before the push, since the frame thread may read the message as soon as
  // it is queued.
  msg->_result = static_cast<int16_t>(result);
  for (;;) {
    int rc = queue_push_without_alloc(&reactor->_complete_queue._queue, msg);
    if (rc == 0) {
      wake(g_frame_sleeping, reactor->_complete_queue._notice);
      return 0;
    }
    if (rc != kx::QUEUE_FULL) return rc;
    // The event remembers one signal, so a pop between the failed push and this wait still wakes
    // the thread. A signal left from an earlier pop merely causes another attempt, hence the loop.
    if (int w = wait_sevent_handle(&reactor->_complete_event)) return w;
  }
}

bool has_completion(const kx_device_reactor* reactor) {
  return list_size(&reactor->_immediate_list) > 0 || queue_consumer_count(&reactor->_complete_queue._queue) > 0;
}

int pop_complete_event(kx_device_reactor* reactor, kx_msg** msg) {
  *msg = nullptr;
  void* element = nullptr;
  if (list_size(&reactor->_immediate_list) > 0) {
    if (int rc = list_pop(&reactor->_immediate_list, &element)) return rc;
  } else {
    if (int rc = queue_pop(&reactor->_complete_queue._queue, &element)) return rc;
    if (element) queue_check_full(&reactor->_complete_queue._queue);
  }
  if (!element) return 0;
  *msg = static_cast<kx_msg*>(element);
  --(*msg)->_ref_count;
  // Signals after each pop whether or not a pusher waits; signals already pending merge into one.
  return signal_sevent_handle(&reactor->_complete_event);
}
