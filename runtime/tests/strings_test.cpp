/*
 * Pins down the text helpers: the small formatter, number conversion, copying, searching, trimming
 * and replacing. Many cases fix behaviour that differs from the C library, such as uppercase hex
 * for %x, numbers that lose their leading digits when cut, and bytes compared as signed. Output
 * buffers are often filled with other characters first, so that an unwritten byte shows.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "runtime/common/errcode.h"
#include "runtime/common/format.h"
#include "runtime/common/str.h"

namespace {

// The quirky cases on purpose use formats that printf reads differently.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#pragma GCC diagnostic ignored "-Wformat-zero-length"
#pragma GCC diagnostic ignored "-Wformat-overflow"
TEST(Format, RestrictedFormatterCases) {
  char buf[64];
  // Every row shares buf, so the text is copied out before the next call overwrites it. size is
  // only the limit given to the formatter; buf itself always has 64 bytes.
  auto run = [&](int size, auto... args) {
    std::fill(std::begin(buf), std::end(buf), 'Z');
    int n = kx_snprintf(buf, size, args...);
    return std::pair<std::string, int>(std::string(buf), n);
  };
  // Strings are cut at the end but numbers at the front: with size 4 there is room for three
  // characters, so 12345 gives 345. Unsupported conversions such as %5d and %c are copied as they
  // stand, and in %%d the first percent sign is copied before %d takes the argument.
  const std::pair<std::pair<std::string, int>, std::string> cases[] = {
      {run(8, "%s", "abcdefghij"), "abcdefg"},
      {run(64, "%u", 0xFFFFFFFFu), "4294967295"},
      {run(4, "%u", 12345u), "345"},
      {run(64, "%x", 255u), "FF"},
      {run(64, "%X", 0xabcu), "ABC"},
      {run(64, "%d", -5), "-5"},
      {run(64, "%lld", -1LL), "-1"},
      {run(64, "%llu", 1ULL << 40), "1099511627776"},
      {run(64, "%ld|%lu", -7L, 4000000000UL), "-7|4000000000"},
      {run(64, "%%d", 7), "%7"},
      {run(64, "%5d", 3), "%5d"},
      {run(64, "a%cb", 'x'), "a%cb"},
      {run(64, "%s|%s", static_cast<const char*>(nullptr), "x"), "|x"},
      {run(64, "end%"), "end%"},
      {run(2, "%d", -45), ""},     // no room for the sign and a digit
      {run(3, "%d", -45), "-5"},   // sign first, then the lowest digits
      {run(4, "%d", -45), "-45"},
      {run(6, "ab%dcd", 123), "ab123"},
      {run(1, "abc"), ""},
  };
  for (auto& [got, want] : cases) {
    EXPECT_EQ(want, got.first);
    // The count is what was written, not what was needed as with snprintf: ten letters into size 8
    // return 7.
    EXPECT_EQ(int(want.size()), got.second) << want;
  }
}

TEST(Format, AgreesWithPrintfWhenThereIsRoom) {
  // The fixed seed repeats the same values on every run.
  std::mt19937 rng(3);
  // The longest line takes 11 + 10 + 8 + 20 + 20 characters, four spaces and a NUL, 74 bytes in
  // all, so nothing is cut.
  char ours[128], ref[128];
  for (int i = 0; i < 2000; ++i) {
    int32_t d = int32_t(rng());
    uint32_t u = rng();
    long long ll = (long long)(uint64_t(rng()) << 32 | rng());
    kx_snprintf(ours, sizeof ours, "%d %u %X %lld %llu", d, u, u, ll, (unsigned long long)ll);
    std::snprintf(ref, sizeof ref, "%d %u %X %lld %llu", d, u, u, ll, (unsigned long long)ll);
    ASSERT_STREQ(ref, ours);
  }
}
#pragma GCC diagnostic pop

TEST(Format, NumberToText) {
  char b[32];
  EXPECT_EQ(0, kx_u32toa(0, b, 32, 10));
  EXPECT_STREQ("0", b);
  EXPECT_EQ(0, kx_u32toa(255, b, 32, 16));
  EXPECT_STREQ("FF", b);
  EXPECT_EQ(0, kx_u64toa(UINT64_MAX, b, 32, 10));
  EXPECT_STREQ("18446744073709551615", b);
  // The smallest value has no positive counterpart in its own type, so plain negation would
  // overflow.
  EXPECT_EQ(0, kx_i32toa(INT32_MIN, b, 32, 10));
  EXPECT_STREQ("-2147483648", b);
  // Negative hex is a sign and a magnitude, not the two's complement bits.
  EXPECT_EQ(0, kx_i64toa(INT64_MIN, b, 32, 16));
  EXPECT_STREQ("-8000000000000000", b);
  EXPECT_EQ(0, kx_u32toa(5, b, 32, 2));
  EXPECT_STREQ("101", b);
  // Non-zero bytes make the zeroing visible. "-1" needs three bytes with its NUL, but the call
  // gets two and still returns 0.
  b[0] = 'x';
  b[1] = 'y';
  EXPECT_EQ(0, kx_i32toa(-1, b, 2, 10));
  EXPECT_EQ(0, b[0]);
  EXPECT_EQ(0, b[1]) << "too small for a negative number: zeroed";
  for (int base : {0, 1, 17}) EXPECT_EQ(kx::INVALID_ARGUMENT, kx_u32toa(1, b, 32, base)) << base;
}

TEST(Strings, CopiesAndCompares) {
  char d[8] = "zzzzzzz";
  kx_strncpy(d, "abc", 3);
  EXPECT_EQ('z', d[3]) << "n equal to the length copies no NUL";
  kx_strncpy(d, "ab", 7);
  EXPECT_STREQ("ab", d);
  // Null pointers are accepted when the length is zero and refused otherwise.
  EXPECT_EQ(0, kx_memcpy(nullptr, nullptr, 0));
  EXPECT_EQ(kx::INVALID_ARGUMENT, kx_memcpy(d, nullptr, 1));
  // As signed bytes these are -128 and 1, so the result is negative, where the standard memcmp
  // gives a positive one.
  const unsigned char hi = 0x80, lo = 0x01;
  EXPECT_LT(kx_memcmp(&hi, &lo, 1), 0) << "bytes compare as signed";
  EXPECT_EQ(0, kx_memcmp("abc", "abd", 2));
  EXPECT_EQ(0, kx_strlen(nullptr));
  char m[] = "abcdef";
  // The ranges overlap: a plain forward copy would reread bytes it had just written and give
  // "ababab".
  kx_memmove(m + 2, m, 4);
  EXPECT_STREQ("ababcd", m);

  char small[4];
  // The error still leaves a usable result: as much as fits, then a NUL.
  EXPECT_EQ(kx::BUFFER_TOO_SMALL, kx_strlcpy(small, "hello", sizeof small));
  EXPECT_STREQ("hel", small);
  EXPECT_EQ(0, kx_strlcpy(small, "hi", sizeof small));
  EXPECT_EQ(kx::BUFFER_TOO_SMALL, kx_strlcat(small, "!!", sizeof small));
  EXPECT_STREQ("hi!", small);
}

TEST(Strings, SearchAndCaseFolding) {
  const char* s = "Hello World";
  // The last argument is the index where the search starts, while the result points into the whole
  // string.
  EXPECT_EQ(s + 4, kx_strchr(s, 'o', 0));
  EXPECT_EQ(s + 7, kx_strchr(s, 'o', 5));
  EXPECT_EQ(s + 7, kx_strrchr(s, 'o'));
  EXPECT_EQ(s + 6, kx_strstr(s, "Wor", 2));
  EXPECT_EQ(nullptr, kx_strstr(s, "Hello", 1));
  EXPECT_EQ(s + 6, kx_stristr(s, "wORLD", 0));
  EXPECT_EQ(s + 2, kx_stristr(s, "", 2)) << "an empty pattern matches at the first byte";
  EXPECT_EQ(nullptr, kx_stristr(s, "worlds", 0));
  // Folding adds 0x20 here: 0xDA is still folded, while 0xDB maps to itself.
  EXPECT_EQ(0xE1, g_char_map[0xC1]);
  EXPECT_EQ(0xFA, g_char_map[0xDA]);
  EXPECT_EQ(0xDB, g_char_map[0xDB]);
  EXPECT_EQ('a', g_char_map['A']);
  EXPECT_EQ(0, kx_stricmp("ABC", "abc"));
}

TEST(Strings, TrimBlanks) {
  // With nothing but blanks, trimming from the end must stop at the start of the buffer.
  char a[] = " \t\r\n";
  kx_trim_postfix_lws(a);
  EXPECT_STREQ("", a);
  char b[] = "\t x y \n";
  kx_trim_prefix_lws(b);
  EXPECT_STREQ("x y \n", b);
  kx_trim_postfix_lws(b);
  EXPECT_STREQ("x y", b);
}

TEST(Strings, ReplaceInPlace) {
  struct {
    std::string text, pattern, replacement, want;
  } cases[] = {
      {"a.b.c", ".", "::", "a::b::c"},
      {"aaa", "a", "", ""},
      {"abcabc", "bc", "X", "aXaX"},
      {"no match", "zz", "y", "no match"},
      {"xx", "x", "xx", "xxxx"},  // the next search starts after the replacement
  };
  for (auto& c : cases) {
    char buf[64];
    kx_strlcpy(buf, c.text.c_str(), sizeof buf);
    EXPECT_EQ(0, kx_replace_str(buf, c.pattern.c_str(), c.replacement.c_str()));
    EXPECT_EQ(c.want, buf);
  }
  // Doubling 1024 letters is refused even without a capacity argument, and the text must stay
  // untouched. The NUL is appended explicitly so that the comparison covers it too.
  std::string big(1024, 'a');
  big += '\0';
  std::string copy = big;
  EXPECT_EQ(-1, kx_replace_str(big.data(), "a", "bb"));
  EXPECT_EQ(copy, big);
  char e[] = "abc";
  EXPECT_EQ(kx::INVALID_ARGUMENT, kx_replace_str(e, "", "x")) << "an empty pattern would never end";

  char cap[8] = "a.b.c";
  // The refusal must come before any change, since the next call retries on the same text with one
  // byte more.
  EXPECT_EQ(-1, kx_replace_str(cap, 7, ".", "::")) << "a::b::c and its NUL need 8 bytes";
  EXPECT_STREQ("a.b.c", cap);
  EXPECT_EQ(0, kx_replace_str(cap, 8, ".", "::"));
  EXPECT_STREQ("a::b::c", cap);
}

}  // namespace
