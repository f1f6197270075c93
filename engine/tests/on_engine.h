#pragma once
// Runs a function on the engine thread and waits (bounded) for it, as the
// engine's own calls run there.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <utility>

#include "runtime/asyn_frame/asyn_frame.h"
#include "testing/support/wait.h"

namespace enginetest {

inline void on_engine(std::function<void()> fn) {
  struct Job {
    std::function<void()> fn;
    std::atomic<bool> done{false};
  } job{std::move(fn)};
  ASSERT_EQ(0, post_message_from_other_thread(
                   [](void* arg) {
                     auto* j = static_cast<Job*>(arg);
                     j->fn();
                     j->done.store(true);
                     return 0;
                   },
                   &job));
  ASSERT_TRUE(kxtest::wait_until([&] { return job.done.load(); }));
}

}  // namespace enginetest
