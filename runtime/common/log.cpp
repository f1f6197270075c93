/*
 * Filters printf-style messages by level and writes those that pass to one stream under a mutex.
 * The level is found on first use and kept in an atomic, so later checks cost one relaxed load.
 * The text is written as given, so a line break must come from the format.
 */
#include "runtime/common/log.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/common/settings.h"

namespace {

constexpr int kUnknown = -1;
std::atomic<int> g_level{kUnknown};
std::atomic<FILE*> g_stream{nullptr};
std::mutex g_write_lock;  // whole lines, even from several threads

int read_level() {
  kx_log_level level = kx_log_level::warn;
  // An unusable value such as "verbose" falls through to the setting. A failed parse leaves level
  // alone, so warn stays if both fail.
  if (const char* env = std::getenv("KX_LOG_LEVEL"); env && kx_log_parse_level(env, &level)) return int(level);
  char text[KX_SETTINGS_TEXT_MAX + 1] = "";
  if (settings_get_str_item("system.log_level", text, sizeof text) == 0 && text[0]) {
    kx_log_parse_level(text, &level);
  }
  return int(level);
}

}  // namespace

bool kx_log_parse_level(const char* text, kx_log_level* level) {
  static constexpr const char* kNames[] = {"error", "warn", "info", "debug"};
  if (!text) return false;
  for (int i = 0; i < 4; ++i) {
    // "2" gives info, while "02" and "4" are refused.
    if (strcasecmp(text, kNames[i]) == 0 || (text[0] == '0' + i && text[1] == 0)) {
      *level = kx_log_level(i);
      return true;
    }
  }
  return false;
}

void kx_log_reload_level() { g_level.store(read_level()); }

void kx_log_set_level(kx_log_level level) { g_level.store(int(level)); }

void kx_log_set_stream(FILE* stream) { g_stream.store(stream); }

bool kx_log_enabled(kx_log_level level) {
  int current = g_level.load(std::memory_order_relaxed);
  if (current == kUnknown) {
    current = read_level();
    g_level.store(current);
  }
  // Lower is more severe: at warn (1), error (0) passes and info (2) does not.
  return int(level) <= current;
}

void kx_log(kx_log_level level, const char* format, ...) {
  if (!kx_log_enabled(level)) return;
  // Writing may change errno, so its value is put back afterwards.
  const int saved = errno;
  FILE* out = g_stream.load();
  if (!out) out = stderr;
  {
    std::lock_guard guard(g_write_lock);
    va_list ap;
    va_start(ap, format);
    std::vfprintf(out, format, ap);
    va_end(ap);
    std::fflush(out);
  }
  errno = saved;
}
