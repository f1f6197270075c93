/*
 * Wraps the C string and memory functions behind int lengths and adds in-place trimming,
 * replacement and bounded copying. Both kx_replace_str forms run through replace_impl, and
 * kx_strlcat finishes in kx_strlcpy. Apart from a few null tests, pointers are used as given, so
 * callers must pass valid NUL-terminated text.
 */
#include "runtime/common/str.h"

#include <strings.h>

#include <cstring>

#include "runtime/common/errcode.h"

// Lower-case folding by table: 'A' to 'Z' and 0xC1 to 0xDA move up by 0x20 (0xC1 becomes 0xE1),
// and other bytes map to themselves. The macros expand to the 256 entries in index order.
const unsigned char g_char_map[256] = {
#define R(i) static_cast<unsigned char>(((i) >= 'A' && (i) <= 'Z') || ((i) >= 0xC1 && (i) <= 0xDA) ? (i) + 0x20 : (i))
#define R4(i) R(i), R(i + 1), R(i + 2), R(i + 3)
#define R16(i) R4(i), R4(i + 4), R4(i + 8), R4(i + 12)
#define R64(i) R16(i), R16(i + 16), R16(i + 32), R16(i + 48)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R16
#undef R4
#undef R
};

int kx_strlen(const char* s) { return s ? static_cast<int>(std::strlen(s)) : 0; }

int kx_strncpy(char* dst, const char* src, int n) {
  if (n <= 0) return 0;
  int i = 0;
  for (; i < n && src[i]; ++i) dst[i] = src[i];
  if (i < n) dst[i] = '\0';
  return 0;
}

int kx_strcat(char* dst, const char* src, int n) {
  // A negative count converted to size_t would become a huge limit.
  if (n < 0) n = 0;
  std::strncat(dst, src, static_cast<size_t>(n));
  return 0;
}

int kx_strcmp(const char* a, const char* b) { return std::strcmp(a, b); }
int kx_strncmp(const char* a, const char* b, int n) { return n <= 0 ? 0 : std::strncmp(a, b, size_t(n)); }
int kx_stricmp(const char* a, const char* b) { return strcasecmp(a, b); }

// `offset` is not tested against the length, so it must lie within the text, its NUL included.
char* kx_strchr(const char* s, int c, int offset) {
  return const_cast<char*>(std::strchr(s + offset, c));
}

char* kx_strrchr(const char* s, int c) { return const_cast<char*>(std::strrchr(s, c)); }

char* kx_strstr(const char* s, const char* pattern, int offset) {
  return const_cast<char*>(std::strstr(s + offset, pattern));
}

// Tries each start position and compares through g_char_map. An empty pattern matches at `offset`,
// except that an empty remaining text gives null, unlike strstr.
char* kx_stristr(const char* s, const char* pattern, int offset) {
  for (const char* start = s + offset; *start; ++start) {
    const unsigned char* t = reinterpret_cast<const unsigned char*>(start);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(pattern);
    while (*p && *t && g_char_map[*t] == g_char_map[*p]) {
      ++t;
      ++p;
    }
    if (!*p) return const_cast<char*>(start);
  }
  return nullptr;
}

int kx_memset(void* p, int byte, int n) {
  if (n > 0) std::memset(p, byte, size_t(n));
  return 0;
}

int kx_memcpy(void* dst, const void* src, int n) {
  // Tested before the pointers, so a zero-length copy succeeds even with null arguments.
  if (n == 0) return 0;
  if (!dst || !src || n < 0) return kx::INVALID_ARGUMENT;
  std::memcpy(dst, src, size_t(n));
  return 0;
}

int kx_memmove(void* dst, const void* src, int n) {
  if (n > 0) std::memmove(dst, src, size_t(n));
  return 0;
}

// Bytes compare as signed, so the order differs from memcmp above 0x7F: 0x80 against 0x7F returns
// -128 - 127 = -255.
int kx_memcmp(const void* a, const void* b, int n) {
  auto* x = static_cast<const signed char*>(a);
  auto* y = static_cast<const signed char*>(b);
  for (int i = 0; i < n; ++i)
    if (x[i] != y[i]) return x[i] - y[i];
  return 0;
}

namespace {
inline bool is_lws(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
}  // namespace

int kx_trim_prefix_lws(char* s) {
  if (!s) return 0;
  char* p = s;
  while (is_lws(*p)) ++p;
  // The regions overlap, hence memmove; the extra byte carries the NUL along.
  if (p != s) std::memmove(s, p, std::strlen(p) + 1);
  return 0;
}

int kx_trim_postfix_lws(char* s) {
  if (!s) return 0;
  size_t n = std::strlen(s);
  while (n > 0 && is_lws(s[n - 1])) --n;
  s[n] = '\0';
  return 0;
}

namespace {

constexpr size_t kScratch = 1024;

// A negative `capacity` means no size limit. Matches are taken left to right without overlap, and
// inserted text is not searched again.
int replace_impl(char* s, long capacity, const char* pattern, const char* replacement) {
  if (!s || !pattern || !*pattern || !replacement) return kx::INVALID_ARGUMENT;
  const size_t pl = std::strlen(pattern);
  const size_t rl = std::strlen(replacement);
  const char* hit = std::strstr(s, pattern);
  if (!hit) return 0;
  const size_t len = std::strlen(s);

  if (rl <= pl) {
    // Shrinking or equal: one left-to-right pass, writing behind the reader.
    char* out = s;
    const char* in = s;
    // Because rl <= pl, `out` cannot overtake `in`, so the text still to be searched stays intact.
    // "a--b--c" with "--" to "-" becomes "a-b-c".
    while (hit) {
      size_t keep = size_t(hit - in);
      std::memmove(out, in, keep);
      out += keep;
      std::memcpy(out, replacement, rl);
      out += rl;
      in = hit + pl;
      hit = std::strstr(in, pattern);
    }
    std::memmove(out, in, std::strlen(in) + 1);
    return 0;
  }

  // The text and its NUL must fit in the scratch copy.
  if (len >= kScratch) return -1;
  size_t count = 0;
  for (const char* p = hit; p; p = std::strstr(p + pl, pattern)) ++count;
  // Decided before anything is written, so a refusal leaves `s` as it was. "aXb" with "X" to "YYY"
  // needs 3 + 1 * 2 + 1 = 6 bytes.
  if (capacity >= 0 && len + count * (rl - pl) + 1 > size_t(capacity)) return -1;
  char scratch[kScratch];
  // Growing output would overrun the unread text, so the loop reads from this copy and writes into
  // `s`.
  std::memcpy(scratch, s, len + 1);
  char* out = s;
  const char* in = scratch;
  for (const char* h = scratch + (hit - s); h; h = std::strstr(in, pattern)) {
    size_t keep = size_t(h - in);
    std::memcpy(out, in, keep);
    out += keep;
    std::memcpy(out, replacement, rl);
    out += rl;
    in = h + pl;
  }
  std::memcpy(out, in, std::strlen(in) + 1);
  return 0;
}

}  // namespace

int kx_replace_str(char* s, const char* pattern, const char* replacement) {
  return replace_impl(s, -1, pattern, replacement);
}

int kx_replace_str(char* s, int capacity, const char* pattern, const char* replacement) {
  // A negative capacity must not get through, since replace_impl would take it as unlimited.
  if (capacity <= 0) return kx::INVALID_ARGUMENT;
  return replace_impl(s, capacity, pattern, replacement);
}

int kx_strlcpy(char* dst, const char* src, int capacity) {
  if (capacity <= 0) return kx::BUFFER_TOO_SMALL;
  size_t n = std::strlen(src);
  size_t room = size_t(capacity) - 1;
  size_t copy = n < room ? n : room;
  std::memcpy(dst, src, copy);
  dst[copy] = '\0';
  // The return tells of a cut: "abcdef" into 4 bytes stores "abc" and reports BUFFER_TOO_SMALL.
  return n > room ? kx::BUFFER_TOO_SMALL : 0;
}

int kx_strlcat(char* dst, const char* src, int capacity) {
  if (capacity <= 0) return kx::BUFFER_TOO_SMALL;
  size_t used = strnlen(dst, size_t(capacity));
  // No NUL within the capacity: there is no end to append at, so `dst` is left untouched.
  if (used == size_t(capacity)) return kx::BUFFER_TOO_SMALL;
  return kx_strlcpy(dst + used, src, capacity - static_cast<int>(used));
}

int test_cpu_frq(int value) { return value; }
const char* time_str_to_int() { return nullptr; }
