#pragma once
// The toolkit's thread layer: thread ids, recursive mutexes, and sync objects
// on which a thread waits until another signals them.
#include <pthread.h>

#include <cstdint>

struct SYNC_OBJECT {
  int32_t reset_after_wake;  // a notification is consumed when it wakes a waiter
  int32_t signalled;
};

struct EUI_MUTEX;

int eui_thread_init();
int eui_thread_uninit();
// Compare two with pthread_equal.
pthread_t eui_get_thread_id();

EUI_MUTEX* eui_create_mutex_object();
void eui_destroy_mutex_object(EUI_MUTEX* mutex);
// The owner may lock again; each lock needs its unlock. 0 on success.
int eui_thread_lock(EUI_MUTEX* mutex);
int eui_thread_unlock(EUI_MUTEX* mutex);

SYNC_OBJECT* eui_create_sync_object(int reset_after_wake);
// Waiters left with nothing to wait for are woken.
void eui_destroy_sync_object(SYNC_OBJECT* object);
int eui_notify_sync_object(SYNC_OBJECT* object);
int eui_unnotify_sync_object(SYNC_OBJECT* object);
// 0 when one (wait_all 0) or every object is signalled, ETIMEDOUT after
// timeout_ms (no limit when it is 0 or less), on the monotonic clock.
int eui_wait_sync_objects(SYNC_OBJECT* const* objects, int count, int wait_all, int timeout_ms);

// Threads waiting on the object right now; for tests and diagnostics.
int eui_sync_object_waiters(SYNC_OBJECT* object);

// The timer pool kept for the process; the toolkit's timers take nothing
// from it. 0, or the pool's error (-1 for 0x0FFFFFFF).
int eui_init_timer();
int eui_uninit_timer();
