// The cost of durable file writes: kx_write (a write and a flush to storage
// each) against a plain write with fsync, and growing a file to 64 MB in 1 MB kx_enlarge_file
// steps against one posix_fallocate. Files go to $TMPDIR (or the current
// directory), which should be a real disk for the figures to mean anything.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/interface/file.h"

namespace {

std::string bench_path(const char* name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : ".") + "/" + name + "." + std::to_string(getpid());
}

void durable_write_ours(benchmark::State& state) {
  const std::string path = bench_path("kx_write_bench");
  int fd = -1;
  kx_open_ex(path.c_str(), 1, &fd);
  const std::vector<char> block(16384, 'w');
  for (auto _ : state) {
    uint32_t n = 0;
    if (kx_write(fd, block.data(), uint32_t(block.size()), &n) != 0) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(block.size()));
  close(fd);
  unlink(path.c_str());
}

void durable_write_fsync(benchmark::State& state) {
  const std::string path = bench_path("fsync_bench");
  int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
  const std::vector<char> block(16384, 'w');
  for (auto _ : state) {
    if (write(fd, block.data(), block.size()) != ssize_t(block.size()) || fsync(fd) != 0)
      state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(block.size()));
  close(fd);
  unlink(path.c_str());
}

constexpr uint64_t kPresize = 64ull << 20;

void presize_ours(benchmark::State& state) {
  const std::string path = bench_path("kx_enlarge_bench");
  for (auto _ : state) {
    int fd = -1;
    kx_open_ex(path.c_str(), 1, &fd);
    uint64_t size = 0;
    while (size < kPresize)
      if (kx_enlarge_file(fd, kPresize, &size) != 0) state.SkipWithError("enlarge failed");
    close(fd);
    unlink(path.c_str());
  }
}

void presize_fallocate(benchmark::State& state) {
  const std::string path = bench_path("fallocate_bench");
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
    if (posix_fallocate(fd, 0, off_t(kPresize)) != 0 || fsync(fd) != 0) state.SkipWithError("fallocate failed");
    close(fd);
    unlink(path.c_str());
  }
}

BENCHMARK(durable_write_ours)->Name("durable_write_16k/ours")->UseRealTime();
BENCHMARK(durable_write_fsync)->Name("durable_write_16k/peer-fsync")->UseRealTime();
BENCHMARK(presize_ours)->Name("presize_64m/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(presize_fallocate)->Name("presize_64m/peer-fallocate")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
