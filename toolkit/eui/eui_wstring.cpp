/*
 * Compares, copies, searches and parses 16-bit strings unit by unit, with a defined answer for
 * null pointers in every function.
 */
#include "toolkit/eui/eui_wstring.h"

#include <climits>
#include <cstdint>

int kx_wcscmp(const char16_t* a, const char16_t* b) {
  // Null is unequal to everything, even to another null.
  if (!a || !b) return 1;
  for (;; ++a, ++b) {
    if (*a != *b) return *a < *b ? -1 : 1;
    if (*a == 0) return 0;
  }
}

int kx_wcsncmp(const char16_t* a, const char16_t* b, size_t n) {
  if (n == 0) return 0;
  if (!a || !b) return 1;
  for (size_t i = 0; i < n; ++i) {
    // Gives the difference of the units, not just a sign: "a" against "c" is -2.
    if (a[i] != b[i]) return int(a[i]) - int(b[i]);
    if (a[i] == 0) return 0;
  }
  return 0;
}

char16_t* kx_wcscpy(char16_t* dst, const char16_t* src) {
  if (!dst || !src) return dst;
  size_t i = 0;
  // There is no bound: dst needs room for the text and its terminator.
  for (; src[i]; ++i) dst[i] = src[i];
  dst[i] = 0;
  return dst;
}

char16_t* kx_wcsncpy(char16_t* dst, const char16_t* src, size_t n) {
  if (!dst || !src) return dst;
  size_t i = 0;
  for (; i < n && src[i]; ++i) dst[i] = src[i];
  for (; i < n; ++i) dst[i] = 0;
  return dst;
}

size_t kx_wcslen(const char16_t* s) {
  if (!s) return 0;
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

const char16_t* kx_wcsstr(const char16_t* s, const char16_t* sub) {
  if (!s || !sub) return nullptr;
  if (!*sub) return s;
  for (; *s; ++s) {
    size_t i = 0;
    while (sub[i] && s[i] == sub[i]) ++i;
    if (!sub[i]) return s;
  }
  return nullptr;
}

int kx_wtoi(const char16_t* s) {
  if (!s) return 0;
  const bool negative = *s == u'-';
  if (negative) ++s;
  int64_t value = 0;
  for (; *s >= u'0' && *s <= u'9'; ++s) {
    value = value * 10 + (*s - u'0');
    // Capping at 2147483648 after each digit keeps long inputs from overflowing the 64-bit value.
    if (value > int64_t(INT_MAX) + 1) value = int64_t(INT_MAX) + 1;  // clamped below
  }
  // INT_MIN has no positive int counterpart, so 2147483648 is handled before negating.
  if (negative) return value > int64_t(INT_MAX) ? INT_MIN : -int(value);
  return value > INT_MAX ? INT_MAX : int(value);
}
