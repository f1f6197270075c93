/*
 * Thin wrappers over POSIX threads that hand back the library's error numbers. A thread started
 * here is joinable, so it must end up either joined through kx_finish_task or detached by itself,
 * not both.
 */
#include "runtime/interface/task.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include "runtime/common/clock.h"

int kx_create_task(kx_task_entry entry, uint32_t stack_size, void* argument, kx_task_id* id) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc) return rc;
  long os_min = sysconf(_SC_THREAD_STACK_MIN);
  // Takes the largest of the three: a request of 16384 becomes 65536 unless the system minimum is
  // higher, while 1048576 stays. A sysconf result of -1 counts as 0.
  size_t stack = std::max<size_t>({stack_size, KX_DEFAULT_STACK, os_min > 0 ? size_t(os_min) : 0});
  rc = pthread_attr_setstacksize(&attr, stack);
  pthread_t thread;
  // Skipped when the size was refused; the attributes are destroyed either way, and *id is written
  // only on success.
  if (!rc) rc = pthread_create(&thread, &attr, entry, argument);
  pthread_attr_destroy(&attr);
  if (!rc && id) *id = thread;
  return rc;
}

int kx_finish_task(kx_task_id id) { return pthread_join(id, nullptr); }

kx_task_id kx_get_self_taskid() { return pthread_self(); }

int kx_pthread_detach() { return pthread_detach(pthread_self()); }

int kx_ignore_signal() {
  signal(SIGPIPE, SIG_IGN);
  return 0;
}

int kx_init_task_lock(kx_task_lock_t* lock) { return pthread_mutex_init(lock, nullptr); }
int kx_uninit_task_lock(kx_task_lock_t* lock) { return pthread_mutex_destroy(lock); }
int kx_task_lock(kx_task_lock_t* lock) { return pthread_mutex_lock(lock); }
int kx_task_unlock(kx_task_lock_t* lock) { return pthread_mutex_unlock(lock); }

int kx_init_task_cond(kx_task_cond_t* cond) { return pthread_cond_init(cond, nullptr); }
int kx_uninit_task_cond(kx_task_cond_t* cond) { return pthread_cond_destroy(cond); }
int kx_task_cond_signal(kx_task_cond_t* cond) { return pthread_cond_signal(cond); }
// Releases the lock while waiting and holds it again on return, so callers must recheck their
// condition in a loop.
int kx_task_cond_wait(kx_task_cond_t* cond, kx_task_lock_t* lock) { return pthread_cond_wait(cond, lock); }

int kx_sleep(uint32_t ms) {
  kx_sleep_real_ms(ms);
  return 0;
}
