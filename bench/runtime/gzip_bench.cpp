// gzip decode of one 48 MB text-like file: ours (the .gz read into memory and
// unpacked into a growing buffer from 64 KB) against `zcat` of the same file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "runtime/common/mempool.h"
#include "runtime/gz/gzip.h"
#include "testing/support/temp_dir.h"

namespace {

constexpr size_t kPlainBytes = 48u << 20;

struct Fixture {
  kxtest::TempDir dir;
  std::string gz_path;
  Fixture() {
    static const char* const kWords[] = {"movie", "episode", "<item id=\"", "\"/>", "catalogue", "season",
                                         "http://", "poster", "0", "1", "2", "\n", " ", "title", "actor"};
    std::mt19937 rng(3);
    std::string plain;
    plain.reserve(kPlainBytes + 32);
    while (plain.size() < kPlainBytes) {
      plain += kWords[rng() % std::size(kWords)];
      if (rng() % 4 == 0) plain += std::to_string(rng() % 100000);
    }
    plain.resize(kPlainBytes);
    const std::string plain_path = dir.file("plain");
    kxtest::write_file(plain_path, plain);
    gz_path = plain_path + ".gz";
    if (std::system(("gzip -n -c " + plain_path + " > " + gz_path).c_str()) != 0) std::abort();
    ev_os_init("log.conf");
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void decode_ours(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<uint8_t> gz;
  for (auto _ : state) {
    const int fd = ::open(f.gz_path.c_str(), O_RDONLY);
    struct stat st {};
    ::fstat(fd, &st);
    gz.resize(size_t(st.st_size));
    const bool read_all = ::read(fd, gz.data(), gz.size()) == ssize_t(gz.size());
    ::close(fd);
    uint32_t capacity = 65536, unpacked = 0;
    uint8_t* out = nullptr;
    kx_malloc(capacity, &out);
    const int rc = kx_gz_decode_buffer(gz.data(), uint32_t(gz.size()), &out, &capacity, &unpacked);
    if (!read_all || rc != 0 || unpacked != kPlainBytes) state.SkipWithError("decode failed");
    kx_free(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPlainBytes));
}

void decode_zcat(benchmark::State& state) {
  const std::string cmd = "zcat " + fixture().gz_path + " > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("zcat failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPlainBytes));
}

BENCHMARK(decode_ours)->Name("gunzip_48mb/ours")->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(decode_zcat)->Name("gunzip_48mb/peer-zcat")->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
