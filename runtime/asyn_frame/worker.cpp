/*
 * Runs a reactor thread's life through one shared atomic state: the starter polls until the thread
 * moves it on, and the stopper requests a stop, then drains completions until the thread has
 * finished.
 */
#include "runtime/asyn_frame/worker.h"

#include "runtime/common/mempool.h"

int start_reactor_thread(kx_task_entry entry, uint32_t stack_size, void* argument, kx_thread_state* state,
                         kx_task_id* id, bool* started) {
  // Set before the task exists, so it cannot overwrite the state the new thread writes.
  state->store(KX_THREAD_STARTING);
  if (int rc = kx_create_task(entry, stack_size, argument, id)) return rc;
  *started = true;
  while (state->load() == KX_THREAD_STARTING) kx_sleep(20);
  return 0;
}

void end_reactor_thread(kx_thread_state* state, std::atomic<int32_t>* exit_code, int rc) {
  if (rc) {
    exit_code->store(rc);
    set_critical_error(rc);
  } else {
    state->store(KX_THREAD_STOPPING);
  }
  finished_thread(state);
}

void request_stop(kx_thread_state* state) {
  int32_t running = KX_THREAD_RUNNING;
  // Swaps only from running, so a thread already stopping or finished keeps its state.
  state->compare_exchange_strong(running, KX_THREAD_STOP_REQUESTED);
}

void stop_reactor_thread(kx_thread_state* state, kx_task_id id, kx_device_reactor* reactor) {
  request_stop(state);
  for (;;) {
    kx_msg* m = nullptr;
    while (pop_complete_event(reactor, &m) == 0 && m) {
    }
    if (state->load() == KX_THREAD_FINISHED) break;
    wait_thread_polls(state, reactor->_register_queue._notice._write_end, 1, 20);
  }
  kx_finish_task(id);
}
