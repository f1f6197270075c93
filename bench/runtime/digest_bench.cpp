// MD5 and SHA-1 of one 256 MB file: ours (read in 1 MB pieces and hashed)
// against `openssl dgst` on the same file, both from the page cache.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runtime/common/md5.h"
#include "runtime/common/sha1.h"
#include "testing/support/temp_dir.h"

namespace {

// An exact multiple of kPiece, so the file is written as 256 full pieces with no remainder.
constexpr size_t kFileBytes = 256u << 20;
constexpr size_t kPiece = 1u << 20;

// Creates the file once, on the first call, and returns the same path afterwards. dir is declared
// before path because the initialiser uses it, and it lives until the program exits.
const std::string& data_file() {
  static kxtest::TempDir dir;
  static const std::string path = [] {
    const std::string p = dir.file("digest.bin");
    // The piece is made of 32-bit words: 262,144 of them fill 1 MB.
    std::vector<uint32_t> piece(kPiece / 4);
    std::mt19937 rng(1);
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (size_t done = 0; done < kFileBytes; done += kPiece) {
      for (auto& w : piece) w = rng();
      // This also catches a failed open, since writing to descriptor -1 fails. A short write
      // aborts too, so the benchmarks never run on a partial file.
      if (::write(fd, piece.data(), kPiece) != ssize_t(kPiece)) std::abort();
    }
    ::close(fd);
    return p;
  }();
  return path;
}

// One loop serves both digests: the context type and its three functions are template arguments.
// Opening and reading the file are inside the timed part.
template <class Ctx, void (*Init)(Ctx*), void (*Update)(Ctx*, const void*, uint32_t), void (*Finish)(Ctx*, uint8_t*)>
void ours(benchmark::State& state) {
  const std::string& path = data_file();
  std::vector<uint8_t> buf(kPiece);
  for (auto _ : state) {
    Ctx ctx;
    Init(&ctx);
    const int fd = ::open(path.c_str(), O_RDONLY);
    // A read may return less than a full piece, so the hash is given n bytes rather than the
    // buffer size. Zero at the end of the file ends the loop.
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) Update(&ctx, buf.data(), uint32_t(n));
    ::close(fd);
    // Sized for SHA-1's 20 bytes; MD5 fills the first 16.
    uint8_t digest[20];
    Finish(&ctx, digest);
    // Makes the digest count as used, so the compiler cannot drop the hashing.
    benchmark::DoNotOptimize(static_cast<const uint8_t*>(digest));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileBytes));
}

// Building the command calls data_file(), so the file exists before timing begins. Starting the
// shell and openssl is part of each iteration.
void openssl(benchmark::State& state, const char* algorithm) {
  const std::string cmd = std::string("openssl dgst -") + algorithm + " " + data_file() + " > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("openssl failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileBytes));
}

void md5_ours(benchmark::State& s) { ours<md5_ctx, md5_initialize, md5_update, md5_finish>(s); }
void sha1_ours(benchmark::State& s) { ours<sha1_ctx, sha1_initialize, sha1_update, sha1_finish>(s); }
void md5_openssl(benchmark::State& s) { openssl(s, "md5"); }
void sha1_openssl(benchmark::State& s) { openssl(s, "sha1"); }

// Five fixed iterations give both sides the same amount of work, and wall time is needed because
// openssl runs in a child process.
BENCHMARK(md5_ours)->Name("md5_256mb/ours")->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(md5_openssl)->Name("md5_256mb/peer-openssl")->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(sha1_ours)->Name("sha1_256mb/ours")->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(sha1_openssl)->Name("sha1_256mb/peer-openssl")->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
