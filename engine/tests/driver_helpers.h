#pragma once
// Shared by the tests that run the driver program as a process of its own:
// where it is, a file's digest, and reproducible content to serve.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "testing/support/command.h"

namespace enginetest {

// The directory of the running test binary, where the driver is built too.
inline std::string self_dir() {
  char self[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  const std::string path(self, n > 0 ? size_t(n) : 0);
  return path.substr(0, path.rfind('/') + 1);
}

inline std::string sha256(const std::string& path) {
  return kxtest::run_command("sha256sum '" + path + "'").substr(0, 64);
}

inline std::string random_bytes(size_t size, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string bytes(size, 0);
  for (size_t i = 0; i < size; i += 8) {
    const uint64_t v = gen();
    std::memcpy(&bytes[i], &v, std::min<size_t>(8, size - i));
  }
  return bytes;
}

}  // namespace enginetest
