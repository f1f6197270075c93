#include "player/ura/ura_base/ura_base.h"

#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "platform/device.h"

void* ura_malloc(size_t size) { return std::malloc(size); }
void ura_free(void* p) { std::free(p); }
void* ura_memset(void* dst, int value, size_t n) { return std::memset(dst, value & 0xff, n); }
void* ura_memcpy(void* dst, const void* src, size_t n) { return std::memcpy(dst, src, n); }
int ura_memcmp(const void* a, const void* b, size_t n) { return std::memcmp(a, b, n); }
size_t ura_strlen(const char* s) { return std::strlen(s); }
char* ura_strcpy(char* dst, const char* src) { return std::strcpy(dst, src); }
int ura_strcmp(const char* a, const char* b) { return std::strcmp(a, b); }
const char* ura_strstr(const char* haystack, const char* needle) { return std::strstr(haystack, needle); }
char* ura_strdup(const char* s) { return ::strdup(s); }
unsigned long ura_strtoul(const char* s, char** end, int base) { return std::strtoul(s, end, base); }
long ura_strtol(const char* s, char** end, int base) { return std::strtol(s, end, base); }

int ura_sprintf(char* dst, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const int n = std::vsprintf(dst, format, ap);
  va_end(ap);
  return n;
}

FILE* ura_fopen(const char* path, const char* mode) { return std::fopen(path, mode); }
int ura_fclose(FILE* f) { return std::fclose(f); }
size_t ura_fread(void* dst, size_t size, size_t count, FILE* f) { return std::fread(dst, size, count, f); }
int ura_fseek(FILE* f, int64_t offset, int whence) { return ::fseeko(f, static_cast<off_t>(offset), whence); }
int64_t ura_ftell(FILE* f) { return static_cast<int64_t>(::ftello(f)); }
int64_t ura_time() { return static_cast<int64_t>(::time(nullptr)); }

void ura_sleep(uint64_t microseconds) {
  timespec ts{static_cast<time_t>(microseconds / 1000000), static_cast<long>(microseconds % 1000000) * 1000};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

namespace {

std::atomic<ura_thread_create_hook> g_create_hook{nullptr};

// No object runtime to switch into multithreaded mode here: the trampoline
// only runs the function.
void* trampoline(void* p) {
  auto* t = static_cast<ura_thread*>(p);
  return t->function(t->argument);
}

}  // namespace

void ura_set_thread_create_hook_for_test(ura_thread_create_hook hook) { g_create_hook.store(hook); }

ura_thread* ura_thread_create(void* (*function)(void*), void* argument) {
  if (!function) return nullptr;
  auto* t = new (std::nothrow) ura_thread{};
  if (!t) return nullptr;
  t->function = function;
  t->argument = argument;
  ura_thread_create_hook hook = g_create_hook.load();
  const int rc = hook ? hook(&t->thread, nullptr, trampoline, t) : pthread_create(&t->thread, nullptr, trampoline, t);
  if (rc != 0) {
    delete t;
    return nullptr;
  }
  return t;
}

int ura_thread_join(ura_thread* thread, void** result) {
  if (!thread) return EINVAL;
  const int rc = pthread_join(thread->thread, result);
  delete thread;
  return rc;
}

void ura_thread_set_priority(ura_thread*, int) {}

pthread_mutex_t* ura_mutex_create() {
  auto* m = new (std::nothrow) pthread_mutex_t;
  if (m && pthread_mutex_init(m, nullptr) != 0) {
    delete m;
    return nullptr;
  }
  return m;
}

void ura_mutex_destroy(pthread_mutex_t* mutex) {
  if (!mutex) return;
  pthread_mutex_destroy(mutex);
  delete mutex;
}

void ura_mutex_lock(pthread_mutex_t* mutex) {
  if (mutex) pthread_mutex_lock(mutex);
}
void ura_mutex_unlock(pthread_mutex_t* mutex) {
  if (mutex) pthread_mutex_unlock(mutex);
}

sem_t* ura_semaphore_create() {
  auto* s = new (std::nothrow) sem_t;
  if (s && sem_init(s, 0, 0) != 0) {
    delete s;
    return nullptr;
  }
  return s;
}

void ura_semaphore_destroy(sem_t* semaphore) {
  if (!semaphore) return;
  sem_destroy(semaphore);
  delete semaphore;
}

uint64_t ura_get_time_in_microsecond() {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

namespace {

struct DeviceFacts {
  std::mutex mu;
  bool have_version = false;
  char version[512] = {};
  bool have_screen = false;
  int width = 0;
  int height = 0;
};

DeviceFacts& facts() {
  static DeviceFacts f;
  return f;
}

void load_screen(DeviceFacts& f) {
  if (f.have_screen) return;
  plat::Device& device = plat::Device::shared();
  const plat::Rect frame = device.application_frame();
  const float scale = device.main_scale();
  f.width = static_cast<int>(frame.width * scale);
  f.height = static_cast<int>(frame.height * scale);
  f.have_screen = true;
}

}  // namespace

const char* ura_get_os_version() {
  DeviceFacts& f = facts();
  std::lock_guard<std::mutex> lock(f.mu);
  if (!f.have_version) {
    const std::string v = plat::Device::shared().os_version();
    std::snprintf(f.version, sizeof f.version, "%s", v.c_str());
    f.have_version = true;
  }
  return f.version;
}

int ura_get_screen_width() {
  DeviceFacts& f = facts();
  std::lock_guard<std::mutex> lock(f.mu);
  load_screen(f);
  return f.width;
}

int ura_get_screen_height() {
  DeviceFacts& f = facts();
  std::lock_guard<std::mutex> lock(f.mu);
  load_screen(f);
  return f.height;
}

void ura_reset_device_facts_for_test() {
  DeviceFacts& f = facts();
  std::lock_guard<std::mutex> lock(f.mu);
  f.have_version = false;
  f.have_screen = false;
}

namespace {

// The next "."-separated component as a number (atoi of at most 63
// characters); an empty or missing component is 0.
int next_component(const char*& p) {
  char part[64] = {};
  size_t n = 0;
  while (*p && *p != '.') {
    if (n < sizeof part - 1) part[n++] = *p;
    ++p;
  }
  if (*p == '.') ++p;
  return std::atoi(part);
}

}  // namespace

int ura_version_cmp(const char* a, const char* b) {
  if (a == b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  const char* pa = a;
  const char* pb = b;
  while (*pa || *pb) {
    const int x = next_component(pa);
    const int y = next_component(pb);
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}
