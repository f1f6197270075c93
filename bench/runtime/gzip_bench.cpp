// gzip decode of one 48 MB text-like file: ours (the .gz read into memory and
// unpacked into a growing buffer from 64 KB) against zlib's own gzip inflate
// in the same process, and against `zcat` of the same file, whose process
// start is part of its time. Every output is checked against the original.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/common/mempool.h"
#include "runtime/gz/gzip.h"
#include "testing/support/temp_dir.h"

namespace {

// Times three ways of unpacking the same gzip file, each producing 48 MiB (50,331,648 bytes) of
// generated text. The three benchmarks share one fixture, built on first use and before any timed
// loop starts: it generates the text, packs it with the gzip command and starts the runtime. The
// two in-process decoders read the file again on every pass, so file reading counts in their time
// as it does for zcat.
constexpr size_t kPlainBytes = 48u << 20;

struct Fixture {
  kxtest::TempDir dir;
  std::string plain;
  // Members are initialised in the order they are declared, so dir must stay above the two paths
  // built from it.
  std::string plain_path = dir.file("plain");
  std::string gz_path = plain_path + ".gz";
  std::vector<uint8_t> gz;
  Fixture() {
    static const char* const kWords[] = {"movie", "episode", "<item id=\"", "\"/>", "catalogue", "season",
                                         "http://", "poster", "0", "1", "2", "\n", " ", "title", "actor"};
    // The fixed seed gives the same text, and so the same work, on every run.
    std::mt19937 rng(3);
    plain.reserve(kPlainBytes + 32);
    // The last round can overshoot by at most 14 bytes (a 10-character word and 5 digits added to
    // a string one byte short), so the 32 spare bytes reserved above rule out a reallocation and
    // resize() only trims.
    while (plain.size() < kPlainBytes) {
      plain += kWords[rng() % std::size(kWords)];
      if (rng() % 4 == 0) plain += std::to_string(rng() % 100000);
    }
    plain.resize(kPlainBytes);
    kxtest::write_file(plain_path, plain);
    if (std::system(("gzip -n -c " + plain_path + " > " + gz_path).c_str()) != 0) std::abort();
    const std::string bytes = kxtest::read_file(gz_path);
    gz.assign(bytes.begin(), bytes.end());
    ev_os_init("log.conf");
  }
  bool matches(const uint8_t* out, size_t n) const { return n == plain.size() && std::memcmp(out, plain.data(), n) == 0; }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::vector<uint8_t> read_gz(const std::string& path) {
  std::vector<uint8_t> gz;
  const int fd = ::open(path.c_str(), O_RDONLY);
  struct stat st {};
  ::fstat(fd, &st);
  gz.resize(size_t(st.st_size));
  // A short or failed read leaves the vector empty instead of partly filled.
  if (::read(fd, gz.data(), gz.size()) != ssize_t(gz.size())) gz.clear();
  ::close(fd);
  return gz;
}

void decode_ours(benchmark::State& state) {
  Fixture& f = fixture();
  bool right = true;
  for (auto _ : state) {
    const std::vector<uint8_t> gz = read_gz(f.gz_path);
    uint32_t capacity = 65536, unpacked = 0;
    uint8_t* out = nullptr;
    kx_malloc(capacity, &out);
    const int rc = kx_gz_decode_buffer(gz.data(), uint32_t(gz.size()), &out, &capacity, &unpacked);
    // One bad pass keeps the flag false to the end. The comparison runs inside the timed loop here
    // and in decode_zlib, so both carry the same cost.
    right = right && rc == 0 && f.matches(out, unpacked);
    kx_free(out);
  }
  if (!right) state.SkipWithError("our output differs from the original");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPlainBytes));
}

// zlib's gzip mode, into a buffer grown the same way.
void decode_zlib(benchmark::State& state) {
  Fixture& f = fixture();
  bool right = true;
  for (auto _ : state) {
    std::vector<uint8_t> gz = read_gz(f.gz_path);
    size_t capacity = 65536, unpacked = 0;
    auto* out = static_cast<uint8_t*>(std::malloc(capacity));
    z_stream z{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of a zlib
    // one.
    inflateInit2(&z, 16 + MAX_WBITS);
    z.next_in = gz.data();
    z.avail_in = uInt(gz.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
      // Doubling from 64 KiB takes ten steps to 64 MiB, the first size that holds the 48 MiB of
      // output. realloc may move the block, so next_out is worked out again from out on every
      // round.
      if (unpacked == capacity) {
        capacity *= 2;
        out = static_cast<uint8_t*>(std::realloc(out, capacity));
      }
      z.next_out = out + unpacked;
      z.avail_out = uInt(capacity - unpacked);
      rc = inflate(&z, Z_NO_FLUSH);
      // avail_out is what inflate left unused, so the difference is the total unpacked so far, not
      // this round's share.
      unpacked = capacity - z.avail_out;
    }
    inflateEnd(&z);
    right = right && rc == Z_STREAM_END && f.matches(out, unpacked);
    std::free(out);
  }
  if (!right) state.SkipWithError("zlib's output differs from the original");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPlainBytes));
}

void decode_zcat(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string out_path = f.dir.file("zcat_out");
  const std::string cmd = "zcat " + f.gz_path + " > " + out_path;
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("zcat failed");
  }
  // Each pass overwrites the same file, so this compares the output of the last one, outside the
  // timed loop.
  if (kxtest::read_file(out_path) != f.plain) state.SkipWithError("zcat's output differs from the original");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPlainBytes));
}

// Wall time is needed for a fair comparison: zcat works in a child process, whose CPU time is not
// counted as this process's own.
BENCHMARK(decode_ours)->Name("gunzip_48mb/ours")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(decode_zlib)->Name("gunzip_48mb/peer-zlib-inflate")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(decode_zcat)->Name("gunzip_48mb/peer-zcat")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
