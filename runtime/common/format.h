#pragma once
// The runtime's own bounded formatter and number-to-text helpers.
//
// kx_snprintf knows only %d %u %x %X %s %ld %lu %lld %llu. Anything else after
// a '%' (widths, %c, %f, %%) writes a single '%' and goes on with the next
// byte, so "%5d" comes out as "%5d" and consumes no value. Hexadecimal is
// upper case. Numbers that do not fit keep their lowest digits.
#include <cstdarg>
#include <cstdint>

int kx_snprintf(char* buf, int size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int kx_vsnprintf(char* buf, int size, const char* format, va_list args);

// Digits in upper case, at most size - 1 of them (the lowest ones), then a
// NUL. A negative value gets '-' only when size is above 2; otherwise the
// buffer is zeroed. 1624 unless 2 <= base <= 16.
int kx_u32toa(uint32_t value, char* out, int size, int base);
int kx_u64toa(uint64_t value, char* out, int size, int base);
int kx_i32toa(int32_t value, char* out, int size, int base);
int kx_i64toa(int64_t value, char* out, int size, int base);
