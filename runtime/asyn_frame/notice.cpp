#include "runtime/asyn_frame/notice.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>

#include "runtime/common/errcode.h"
#include "runtime/common/format.h"
#include "runtime/common/str.h"
#include "runtime/interface/eintr.h"

namespace {

// Selectors skip descriptor 0, so a notice end that lands there (stdin was
// closed) is moved up.
int move_off_zero(int* fd) {
  if (*fd != 0) return 0;
  int moved = fcntl(0, F_DUPFD_CLOEXEC, 1);
  if (moved < 0) return errno;
  close(0);
  *fd = moved;
  return 0;
}

}  // namespace

int create_notice_handle(int* write_end, int* read_end) {
  if (!write_end || !read_end) return kx::INVALID_ARGUMENT;
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return errno;
  int rc = move_off_zero(&fds[0]);
  if (!rc) rc = move_off_zero(&fds[1]);
  if (rc) {
    close(fds[0]);
    close(fds[1]);
    return rc;
  }
  *read_end = fds[0];
  *write_end = fds[1];
  return 0;
}

int notice_impl(int write_end) {
  char byte = 1;
  const ssize_t n = kx::retry_eintr([&] { return write(write_end, &byte, 1); });
  if (n == 1) return 0;
  return n < 0 ? errno : EIO;
}

int reset_notice(int read_end) {
  char byte;
  kx::retry_eintr([&] { return read(read_end, &byte, 1); });
  return 0;
}

int destory_notice_handle(int write_end, int read_end) {
  if (write_end >= 0) close(write_end);
  if (read_end >= 0 && read_end != write_end) close(read_end);
  return 0;
}

int create_waitable_container(kx_selector** container) {
  return create_selector(KX_WAITABLE_CHANNELS, container);
}

int add_notice_handle(kx_selector* container, int read_end) {
  return add_a_channel(container, read_end, KX_SELECT_READ, reinterpret_cast<void*>(static_cast<intptr_t>(read_end)));
}

int wait_for_notice(kx_selector* container, int32_t maximum, int* values, int32_t timeout_ms) {
  if (selector_wait(container, timeout_ms) <= 0) return 0;
  int32_t position = -1;
  for (int32_t written = 0; written < maximum && get_next_channel(container, &position) == 0; ++written) {
    void* user = nullptr;
    get_channel_data(container, position, &user);
    values[written] = static_cast<int>(reinterpret_cast<intptr_t>(user));
  }
  return 0;
}

int destory_waitable_container(kx_selector* container) { return destory_selector(container); }

// Simple events: a mutex, a condition and a pending flag in place of a named
// semaphore, so no other process can open or disturb an event and a signal
// given before the wait is never lost.
struct kx_sevent_state {
  std::mutex lock;
  std::condition_variable cond;
  bool pending = false;
};

namespace {
std::mutex g_event_create_lock;
uint32_t g_event_name_counter = 0;  // guarded by g_event_create_lock
}  // namespace

// The creation lock is a static mutex and needs no set-up; the counter runs
// on for the life of the process so names are never reused.
int init_event_module() { return 0; }
int uninit_event_module() { return 0; }

int init_simple_event(kx_simple_event* event) {
  if (!event) return kx::INVALID_ARGUMENT;
  std::lock_guard<std::mutex> guard(g_event_create_lock);
  auto* state = new (std::nothrow) kx_sevent_state;
  if (!state) return kx::OUT_OF_MEMORY;
  event->_name_counter = g_event_name_counter++;
  event->_handle = state;
  return 0;
}

int wait_sevent_handle(kx_simple_event* event) {
  if (!event || !event->_handle) return kx::INVALID_ARGUMENT;
  kx_sevent_state* s = event->_handle;
  std::unique_lock<std::mutex> hold(s->lock);
  s->cond.wait(hold, [s] { return s->pending; });
  s->pending = false;
  return 0;
}

int signal_sevent_handle(kx_simple_event* event) {
  if (!event || !event->_handle) return kx::INVALID_ARGUMENT;
  kx_sevent_state* s = event->_handle;
  {
    std::lock_guard<std::mutex> guard(s->lock);
    if (s->pending) return 0;
    s->pending = true;
  }
  s->cond.notify_one();
  return 0;
}

int uninit_simple_event(kx_simple_event* event) {
  if (!event) return kx::INVALID_ARGUMENT;
  delete event->_handle;
  event->_handle = nullptr;
  return 0;
}

int get_simple_event_name(const kx_simple_event* event, char* name, int size) {
  if (!event || !name || size < 1) return kx::INVALID_ARGUMENT;
  char full[32];
  kx_snprintf(full, sizeof full, "kx_%X_%u", static_cast<unsigned>(getpid()), event->_name_counter);
  return kx_strlcpy(name, full, size);
}

int notice_queue_init(kx_notice_queue* queue, int32_t capacity) {
  if (!queue) return kx::INVALID_ARGUMENT;
  if (int rc = queue_init(&queue->_queue, capacity)) return rc;
  if (int rc = create_notice_handle(&queue->_notice._write_end, &queue->_notice._read_end)) {
    queue_uninit(&queue->_queue);
    return rc;
  }
  return 0;
}

int notice_queue_uninit(kx_notice_queue* queue) {
  if (!queue) return kx::INVALID_ARGUMENT;
  destory_notice_handle(queue->_notice._write_end, queue->_notice._read_end);
  queue->_notice = kx_notice{-1, -1};
  return queue_uninit(&queue->_queue);
}

namespace {

// A full pipe already holds wake-ups the consumer has not taken, and it
// drains the whole queue on each one: the element is queued, so the push
// succeeded.
int wake(kx_notice_queue* queue) {
  int rc = notice_impl(queue->_notice._write_end);
  return rc == EAGAIN ? 0 : rc;
}

}  // namespace

int push_notice_node(kx_notice_queue* queue, void* element) {
  if (int rc = queue_push(&queue->_queue, element)) return rc;
  return wake(queue);
}

int push_notice_node_without_alloc(kx_notice_queue* queue, void* element) {
  if (int rc = queue_push_without_alloc(&queue->_queue, element)) return rc;
  return wake(queue);
}

namespace {

// Consumes one wake-up when an element came out (a null element included).
template <class Pop>
int pop_and_reset(kx_notice_queue* queue, void** element, Pop pop) {
  uint16_t before = queue->_queue._pop_count.load(std::memory_order_relaxed);
  int rc = pop(&queue->_queue, element);
  if (queue->_queue._pop_count.load(std::memory_order_relaxed) != before) reset_notice(queue->_notice._read_end);
  return rc;
}

}  // namespace

int pop_notice_node(kx_notice_queue* queue, void** element) { return pop_and_reset(queue, element, queue_pop); }

int pop_notice_node_without_dealloc(kx_notice_queue* queue, void** element) {
  return pop_and_reset(queue, element, queue_pop_without_dealloc);
}
