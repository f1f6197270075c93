#pragma once
// Threads, mutexes, condition variables and sleep. The calls pass the
// platform's result up unchanged (0 or an error number).
#include <pthread.h>

#include <cstdint>

typedef pthread_t kx_task_id;
typedef pthread_mutex_t kx_task_lock_t;
typedef pthread_cond_t kx_task_cond_t;
typedef void* (*kx_task_entry)(void* argument);

constexpr uint32_t KX_DEFAULT_STACK = 65536;

// Starts a joinable thread running entry(argument). A stack size of 0 means
// 64 KB; smaller requests are raised to 64 KB (and to the system minimum),
// since 64-bit frames and the C library need more than the small sizes some
// callers ask for.
int kx_create_task(kx_task_entry entry, uint32_t stack_size, void* argument, kx_task_id* id);
int kx_finish_task(kx_task_id id);  // joins
kx_task_id kx_get_self_taskid();
int kx_pthread_detach();  // detaches the calling thread
// Ignores SIGPIPE for the whole process; always 0.
int kx_ignore_signal();

int kx_init_task_lock(kx_task_lock_t* lock);
int kx_uninit_task_lock(kx_task_lock_t* lock);
int kx_task_lock(kx_task_lock_t* lock);
int kx_task_unlock(kx_task_lock_t* lock);

int kx_init_task_cond(kx_task_cond_t* cond);
int kx_uninit_task_cond(kx_task_cond_t* cond);
int kx_task_cond_signal(kx_task_cond_t* cond);
// Waits with lock held by the caller (a wake-up may be spurious).
int kx_task_cond_wait(kx_task_cond_t* cond, kx_task_lock_t* lock);

// Sleeps for real milliseconds; always 0.
int kx_sleep(uint32_t ms);
