#pragma once
// Repeats a system call for as long as a signal interrupts it (a negative
// result with EINTR); any other result comes back as it is.
#include <cerrno>

namespace kx {

template <class Call>
auto retry_eintr(Call call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result < 0 && errno == EINTR);
  return result;
}

}  // namespace kx
