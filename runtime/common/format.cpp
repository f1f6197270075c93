/*
 * Turns integers into digits and expands a small printf-like format within the size given. The
 * number functions all end in write_unsigned, with write_signed putting the sign in front first;
 * kx_vsnprintf uses the 64-bit ones for its numeric conversions and passes them the room left in
 * its buffer. It returns the characters written, not the length the full text would have had, so
 * the result does not reveal truncation.
 */
#include "runtime/common/format.h"

#include <cstring>

#include "runtime/common/errcode.h"

namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

int write_unsigned(uint64_t value, char* out, int size, int base) {
  if (base < 2 || base > 16) return kx::INVALID_ARGUMENT;
  if (!out || size <= 0) return 0;
  // 64 characters hold the longest case, a 64-bit value in base 2.
  char tmp[64];
  int n = 0;
  do {
    tmp[n++] = kDigits[value % unsigned(base)];
    value /= unsigned(base);
  } while (value);
  // Digits sit in tmp lowest first: 12345 with size 4 gives keep 3 and copies tmp[2], tmp[1],
  // tmp[0], so out becomes "345".
  int keep = n < size - 1 ? n : size - 1;  // lowest digits win
  for (int i = 0; i < keep; ++i) out[i] = tmp[keep - 1 - i];
  out[keep] = '\0';
  return 0;
}

int write_signed(int64_t value, char* out, int size, int base) {
  if (base < 2 || base > 16) return kx::INVALID_ARGUMENT;
  if (value >= 0) return write_unsigned(uint64_t(value), out, size, base);
  if (!out || size <= 0) return 0;
  if (size <= 2) {
    std::memset(out, 0, size_t(size));
    return 0;
  }
  out[0] = '-';
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose positive
  // counterpart does not fit the signed type. With size 4, -123 becomes "-23".
  return write_unsigned(0 - uint64_t(value), out + 1, size - 1, base);
}

}  // namespace

int kx_u32toa(uint32_t value, char* out, int size, int base) { return write_unsigned(value, out, size, base); }
int kx_u64toa(uint64_t value, char* out, int size, int base) { return write_unsigned(value, out, size, base); }
int kx_i32toa(int32_t value, char* out, int size, int base) { return write_signed(value, out, size, base); }
int kx_i64toa(int64_t value, char* out, int size, int base) { return write_signed(value, out, size, base); }

int kx_vsnprintf(char* buf, int size, const char* format, va_list args) {
  if (!buf || size <= 0) return 0;
  buf[size - 1] = '\0';
  if (!format) {
    buf[0] = '\0';
    return 0;
  }
  int w = 0;
  const char* f = format;
  while (*f && w < size - 1) {
    if (*f != '%') {
      buf[w++] = *f++;
      continue;
    }
    const char* c = f + 1;
    // The loop condition keeps room at 2 or more, enough for one digit and the NUL.
    const int room = size - w;
    char* at = buf + w;
    bool converted = true;
    switch (*c) {
      case 'd':
        kx_i64toa(va_arg(args, int), at, room, 10);
        f = c + 1;
        break;
      case 'u':
        kx_u64toa(va_arg(args, unsigned), at, room, 10);
        f = c + 1;
        break;
      case 'x':
      case 'X':
        kx_u64toa(va_arg(args, unsigned), at, room, 16);
        f = c + 1;
        break;
      case 's': {
        const char* s = va_arg(args, const char*);
        if (s)
          while (*s && w < size - 1) buf[w++] = *s++;
        buf[w] = '\0';
        f = c + 1;
        break;
      }
      case 'l':
        // On this host long is 64-bit: read it as long and print all of it.
        if (c[1] == 'd') {
          kx_i64toa(va_arg(args, long), at, room, 10);
          f = c + 2;
        } else if (c[1] == 'u') {
          kx_u64toa(va_arg(args, unsigned long), at, room, 10);
          f = c + 2;
        } else if (c[1] == 'l' && c[2] == 'd') {
          kx_i64toa(va_arg(args, long long), at, room, 10);
          f = c + 3;
        } else if (c[1] == 'l' && c[2] == 'u') {
          kx_u64toa(va_arg(args, unsigned long long), at, room, 10);
          f = c + 3;
        } else {
          converted = false;
        }
        break;
      default:
        converted = false;
        break;
    }
    if (!converted) {
      buf[w++] = '%';
      // Resuming at the byte after '%' rather than past it lets the loop see the NUL when the
      // format ends in a lone '%'.
      f = c;
    } else if (*c != 's') {
      // %s has advanced w itself; the number functions report no length, so it is measured here.
      w += static_cast<int>(std::strlen(at));
    }
  }
  buf[w] = '\0';
  return w;
}

int kx_snprintf(char* buf, int size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = kx_vsnprintf(buf, size, format, args);
  va_end(args);
  return n;
}
