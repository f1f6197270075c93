#pragma once
// Zero-terminated strings of 16-bit code units.
#include <cstddef>

int kx_wcscmp(const char16_t* a, const char16_t* b);
int kx_wcsncmp(const char16_t* a, const char16_t* b, size_t n);
char16_t* kx_wcscpy(char16_t* dst, const char16_t* src);
// At most n units; the rest of the n units is zero-filled when the text is
// shorter, and no terminator is added when it holds n units or more.
char16_t* kx_wcsncpy(char16_t* dst, const char16_t* src, size_t n);
size_t kx_wcslen(const char16_t* s);
const char16_t* kx_wcsstr(const char16_t* s, const char16_t* sub);
// An optional minus sign and decimal digits, stopping at the first unit that
// is not a digit; values beyond int are clamped.
int kx_wtoi(const char16_t* s);
