#pragma once
// The player library's own base layer: thin wrappers over the C library and
// POSIX threads, a monotonic microsecond clock, and the device facts the
// player needs (OS version, screen size).
#include <pthread.h>
#include <semaphore.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

void* ura_malloc(size_t size);
void ura_free(void* p);
void* ura_memset(void* dst, int value, size_t n);  // value taken modulo 256
void* ura_memcpy(void* dst, const void* src, size_t n);
int ura_memcmp(const void* a, const void* b, size_t n);
size_t ura_strlen(const char* s);
char* ura_strcpy(char* dst, const char* src);
int ura_strcmp(const char* a, const char* b);
const char* ura_strstr(const char* haystack, const char* needle);
char* ura_strdup(const char* s);
unsigned long ura_strtoul(const char* s, char** end, int base);
long ura_strtol(const char* s, char** end, int base);
int ura_sprintf(char* dst, const char* format, ...) __attribute__((format(printf, 2, 3)));
FILE* ura_fopen(const char* path, const char* mode);
int ura_fclose(FILE* f);
size_t ura_fread(void* dst, size_t size, size_t count, FILE* f);
// 64-bit offsets: media files may exceed 2 GiB.
int ura_fseek(FILE* f, int64_t offset, int whence);
int64_t ura_ftell(FILE* f);
int64_t ura_time();                // seconds since the epoch
void ura_sleep(uint64_t microseconds);

struct ura_thread {
  pthread_t thread;
  void* (*function)(void*);
  void* argument;
};

// Null when the record cannot be allocated or the thread cannot be started.
ura_thread* ura_thread_create(void* (*function)(void*), void* argument);
// Waits for the thread and frees the record; 0, or the pthread error.
int ura_thread_join(ura_thread* thread, void** result);
void ura_thread_set_priority(ura_thread* thread, int priority);

using ura_thread_create_hook = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
// Test only: replaces pthread_create (null restores it), so that a thread
// that cannot start can be staged.
void ura_set_thread_create_hook_for_test(ura_thread_create_hook hook);

pthread_mutex_t* ura_mutex_create();
void ura_mutex_destroy(pthread_mutex_t* mutex);
void ura_mutex_lock(pthread_mutex_t* mutex);
void ura_mutex_unlock(pthread_mutex_t* mutex);

sem_t* ura_semaphore_create();
void ura_semaphore_destroy(sem_t* semaphore);

// Monotonic microseconds: a step of the wall clock must neither freeze nor
// rush the picture. The origin is arbitrary; compare differences only.
uint64_t ura_get_time_in_microsecond();

// The device's OS version text, read once.
const char* ura_get_os_version();
// The application frame in pixels (points x scale), computed once.
int ura_get_screen_width();
int ura_get_screen_height();
// Test only: forget the kept OS version and screen, so that the next call
// reads the device again.
void ura_reset_device_facts_for_test();

// 1 when a is the later version, -1 when the earlier, 0 when equal.
int ura_version_cmp(const char* a, const char* b);
