// UTF-8 to GBK and to BIG5 of a 16 MB text: our converters against iconv(3)
// in the same process and iconv(1), whose process start is part of its time,
// on the same text in the same run; each run's output is compared with ours. The text cycles through every character
// of the target code page in a scrambled order, with ASCII words between, so
// the reverse lookups see the whole table rather than a few hot entries.
#include <benchmark/benchmark.h>

#include <iconv.h>

#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/common/codepage.h"
#include "testing/support/temp_dir.h"

namespace {

constexpr size_t kTextBytes = 16u << 20;

using CharToUtf8 = int (*)(uint16_t, char*);

// Collects the UTF-8 form of each table entry that has one, then draws from that list at random
// until the text reaches kTextBytes. The last addition may run slightly past it, which the 64
// reserved bytes cover.
std::string make_text(CharToUtf8 to_utf8, int (*value)(int), int table_size) {
  std::vector<std::string> chars;
  for (int i = 0; i < table_size; ++i) {
    char buf[4];
    const int n = to_utf8(uint16_t(value(i)), buf);
    // Entries without a UTF-8 form are left out, so the text holds only characters that came from
    // the target code page.
    if (n > 0) chars.emplace_back(buf, size_t(n));
  }
  // The fixed seed gives the same text in each run, so figures from different runs can be
  // compared.
  std::mt19937 rng(7);
  std::string text;
  text.reserve(kTextBytes + 64);
  for (size_t i = 0; text.size() < kTextBytes; ++i) {
    text += chars[rng() % chars.size()];
    // After every eighth character comes an ASCII word, or a newline at each 64th: i = 7 adds "
    // ab12 " and i = 63 adds the newline.
    if (i % 8 == 7) text += i % 64 == 63 ? "\n" : " ab12 ";
  }
  return text;
}

// Holds the text in memory for the library calls and on disk for the iconv command. Members are
// initialised in the order declared, so dir must stay above path, which is built from it.
struct Fixture {
  kxtest::TempDir dir;
  std::string text;
  std::string path = dir.file("text");
  Fixture(CharToUtf8 to_utf8, int (*value)(int), int table_size) : text(make_text(to_utf8, value, table_size)) {
    if (!kxtest::write_file(path, text)) std::abort();
  }
};

// Built on first use and then shared. The benchmarks pass it as an argument, so it is ready before
// their timed loops begin.
Fixture& gbk_text() {
  static Fixture f(kx_gbk_2_utf8_char, kx_get_gbk_char_value, KX_GBK_TABLE_SIZE);
  return f;
}
Fixture& big5_text() {
  static Fixture f(kx_big5_2_utf8_char, kx_get_big5_char_value, KX_BIG5_TABLE_SIZE);
  return f;
}

// Our output, made once, that every peer's output is compared with.
const std::string& reference(Fixture& f, int (*convert)(const char*, int, char*, int*)) {
  static std::string gbk, big5;
  // The cache is chosen by the fixture's address. The comparison calls gbk_text(), so the GBK text
  // is also built when only BIG5 benchmarks run.
  std::string& r = &f == &gbk_text() ? gbk : big5;
  if (r.empty()) {
    // Enough room, as no character grows: ASCII stays at one byte, and the two-byte codes of GBK
    // and BIG5 replace UTF-8 sequences of two bytes or more.
    std::vector<char> out(f.text.size() + 1);
    int size = int(out.size());
    if (convert(f.text.c_str(), int(f.text.size()), out.data(), &size) != 0) std::abort();
    r.assign(out.data(), size_t(size));
  }
  return r;
}

// The reference comes from the same converter, so this check shows that the output is repeatable,
// not that it is right; the peers provide the independent comparison.
void ours(benchmark::State& state, Fixture& f, int (*convert)(const char*, int, char*, int*)) {
  std::vector<char> out(f.text.size() + 1);
  const std::string& want = reference(f, convert);
  bool same = true;
  for (auto _ : state) {
    // Carries the capacity in and the produced length out, so it has to be set again for each
    // call.
    int size = int(out.size());
    if (convert(f.text.c_str(), int(f.text.size()), out.data(), &size) != 0) state.SkipWithError("conversion failed");
    // The comparison runs inside the timed loop and is part of our figure. After a first mismatch
    // it is skipped.
    same = same && std::string_view(out.data(), size_t(size)) == want;
    benchmark::ClobberMemory();
  }
  if (!same) state.SkipWithError("output changed between runs");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.text.size()));
}

void peer_library(benchmark::State& state, Fixture& f, const char* to,
                  int (*convert)(const char*, int, char*, int*)) {
  const std::string& want = reference(f, convert);
  std::vector<char> out(f.text.size() + 1);
  size_t produced = 0;
  for (auto _ : state) {
    // Opened anew in each iteration, so every conversion begins in the initial state and the
    // opening is timed too. iconv moves the pointers and counts it is given, so those are reset
    // here as well.
    iconv_t cd = iconv_open(to, "UTF-8");
    char* in = f.text.data();
    size_t in_left = f.text.size();
    char* at = out.data();
    size_t out_left = out.size();
    // The short circuit keeps iconv from being called with a descriptor that failed to open.
    if (cd == iconv_t(-1) || iconv(cd, &in, &in_left, &at, &out_left) == size_t(-1)) state.SkipWithError("iconv(3) failed");
    if (cd != iconv_t(-1)) iconv_close(cd);
    produced = out.size() - out_left;
    benchmark::ClobberMemory();
  }
  // Checks the output of the last iteration, outside the timed loop.
  state.counters["same_output"] = std::string_view(out.data(), produced) == want ? 1 : 0;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.text.size()));
}

void peer(benchmark::State& state, Fixture& f, const char* to, int (*convert)(const char*, int, char*, int*)) {
  const std::string out_path = f.path + ".out";
  // The quotes keep the shell from splitting the path, and the redirection truncates the output
  // file, so each iteration replaces the previous result.
  const std::string cmd = std::string("iconv -f UTF-8 -t ") + to + " '" + f.path + "' > '" + out_path + "'";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("iconv failed");
  }
  state.counters["same_output"] = kxtest::read_file(out_path) == reference(f, convert) ? 1 : 0;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.text.size()));
}

void utf8_to_gbk_ours(benchmark::State& s) { ours(s, gbk_text(), kx_utf8_2_gbk); }
void utf8_to_gbk_libiconv(benchmark::State& s) { peer_library(s, gbk_text(), "GBK", kx_utf8_2_gbk); }
void utf8_to_gbk_iconv(benchmark::State& s) { peer(s, gbk_text(), "GBK", kx_utf8_2_gbk); }
void utf8_to_big5_ours(benchmark::State& s) { ours(s, big5_text(), kx_utf8_2_big5); }
void utf8_to_big5_libiconv(benchmark::State& s) { peer_library(s, big5_text(), "BIG5", kx_utf8_2_big5); }
void utf8_to_big5_iconv(benchmark::State& s) { peer(s, big5_text(), "BIG5", kx_utf8_2_big5); }

// Wall time is used because the work of the iconv command happens in a child process, which this
// process's own CPU time would not show.
BENCHMARK(utf8_to_gbk_ours)->Name("utf8_to_gbk_16mb/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(utf8_to_gbk_libiconv)->Name("utf8_to_gbk_16mb/peer-iconv3")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(utf8_to_gbk_iconv)->Name("utf8_to_gbk_16mb/peer-iconv")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(utf8_to_big5_ours)->Name("utf8_to_big5_16mb/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(utf8_to_big5_libiconv)->Name("utf8_to_big5_16mb/peer-iconv3")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(utf8_to_big5_iconv)->Name("utf8_to_big5_16mb/peer-iconv")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
