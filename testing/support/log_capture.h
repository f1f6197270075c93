#pragma once
// Runs work with the log at debug level into a temporary file and returns
// what was logged; the level and stream are put back afterwards.
#include <cstdio>
#include <string>

#include "runtime/common/log.h"

namespace kxtest {

template <class Work>
std::string logged_at_debug(Work&& work) {
  FILE* f = std::tmpfile();
  kx_log_set_stream(f);
  kx_log_set_level(kx_log_level::debug);
  work();
  kx_log_set_stream(nullptr);
  kx_log_reload_level();
  std::string text;
  if (f) {
    std::rewind(f);
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

}  // namespace kxtest
