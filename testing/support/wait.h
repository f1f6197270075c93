#pragma once
// Bounded waits for tests: how long a test waits for something that should
// happen soon, and a poll of a condition within that bound.
#include <chrono>
#include <functional>

namespace kxtest {

// Long enough for a loaded machine; a wait that runs out is a failure.
constexpr auto kBound = std::chrono::seconds(20);

// Polls `done` every `interval` of real time until it holds or `bound` has
// passed; whether it held. A condition that holds already returns at once.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound = kBound,
                std::chrono::milliseconds interval = std::chrono::milliseconds(1));

}  // namespace kxtest
