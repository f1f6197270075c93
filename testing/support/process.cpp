#include "testing/support/process.h"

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

}  // namespace kxtest
