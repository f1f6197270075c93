/*
 * Reads the process's own /proc entries to count descriptors and threads, and forks to test writes
 * cut off by a file size limit. The descriptor count includes the one opened for the listing, so
 * compare counts.
 */
#include "testing/support/process.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <iterator>

namespace kxtest {

namespace {
size_t entries(const char* dir) {
  std::error_code ec;
  return size_t(std::distance(std::filesystem::directory_iterator(dir, ec), std::filesystem::directory_iterator()));
}
}  // namespace

size_t open_descriptors() { return entries("/proc/self/fd"); }
size_t running_threads() { return entries("/proc/self/task"); }

int run_killed_past_file_size(size_t limit, const std::function<void()>& fn) {
  const pid_t child = fork();
  if (child == 0) {
    signal(SIGXFSZ, SIG_DFL);
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    rlimit r{};
    getrlimit(RLIMIT_FSIZE, &r);
    r.rlim_cur = limit;
    setrlimit(RLIMIT_FSIZE, &r);
    fn();
    // _exit() skips the exit handlers and stdio buffers inherited from the parent.
    _exit(0);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

}  // namespace kxtest
