#pragma once
// Counts of what this process holds, for tests that check nothing leaks.
#include <cstddef>

namespace kxtest {
size_t open_descriptors();
size_t running_threads();
}  // namespace kxtest
