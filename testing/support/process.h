#pragma once
// Counts of what this process holds, for tests that check nothing leaks.
#include <cstddef>
#include <functional>

namespace kxtest {
size_t open_descriptors();
size_t running_threads();
// Runs fn in a forked child whose files cannot grow past `limit` bytes: the
// write that passes it kills the child (SIGXFSZ), as a kill mid-write would.
// The signal that ended the child, or 0 when it exited.
int run_killed_past_file_size(size_t limit, const std::function<void()>& fn);
}  // namespace kxtest
