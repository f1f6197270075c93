#pragma once
// Little-endian cursor functions. A cursor is a byte pointer and a remaining
// length that the caller keeps and passes by address; every call checks the
// room first and moves nothing when it fails (1424). 16- and 8-bit writes
// take the low bits of the value. Cursors run over char or unsigned byte
// buffers alike.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/common/errcode.h"

template <class B>
concept kx_cursor_byte = std::same_as<B, char> || std::same_as<B, uint8_t>;

namespace kx::cursor_detail {

inline int room(const void* cursor, const int32_t* remaining, const void* target, int64_t n) {
  if (!cursor || !remaining || !target) return INVALID_ARGUMENT;
  return *remaining < n ? BUFFER_TOO_SMALL : 0;
}

template <kx_cursor_byte B, class T>
int get_lt(B** cursor, int32_t* remaining, T* value) {
  if (int rc = room(cursor, remaining, value, sizeof(T))) return rc;
  const auto* p = reinterpret_cast<const uint8_t*>(*cursor);
  uint64_t v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= uint64_t(p[i]) << (8 * i);
  *value = static_cast<T>(v);
  *cursor += sizeof(T);
  *remaining -= int32_t(sizeof(T));
  return 0;
}

template <kx_cursor_byte B>
int set_lt(B** cursor, int32_t* remaining, uint64_t value, int32_t size) {
  if (int rc = room(cursor, remaining, cursor ? *cursor : nullptr, size)) return rc;
  auto* p = reinterpret_cast<uint8_t*>(*cursor);
  for (int32_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
  *cursor += size;
  *remaining -= size;
  return 0;
}

}  // namespace kx::cursor_detail

// An empty start step of the engine; hands its argument back.
inline void* bytebuffer_init(void* p = nullptr) { return p; }

template <kx_cursor_byte B>
int kx_get_int64_from_lt(B** cursor, int32_t* remaining, uint64_t* value) {
  return kx::cursor_detail::get_lt(cursor, remaining, value);
}
template <kx_cursor_byte B>
int kx_get_int32_from_lt(B** cursor, int32_t* remaining, uint32_t* value) {
  return kx::cursor_detail::get_lt(cursor, remaining, value);
}
template <kx_cursor_byte B>
int kx_get_int16_from_lt(B** cursor, int32_t* remaining, uint16_t* value) {
  return kx::cursor_detail::get_lt(cursor, remaining, value);
}
template <kx_cursor_byte B>
int kx_get_int8(B** cursor, int32_t* remaining, uint8_t* value) {
  return kx::cursor_detail::get_lt(cursor, remaining, value);
}

template <kx_cursor_byte B>
int kx_set_int64_to_lt(B** cursor, int32_t* remaining, uint64_t value) {
  return kx::cursor_detail::set_lt(cursor, remaining, value, 8);
}
// A 64-bit value given as its low and high 32-bit halves.
template <kx_cursor_byte B>
int kx_set_int64_to_lt(B** cursor, int32_t* remaining, uint32_t low, uint32_t high) {
  return kx::cursor_detail::set_lt(cursor, remaining, (uint64_t(high) << 32) | low, 8);
}
template <kx_cursor_byte B>
int kx_set_int32_to_lt(B** cursor, int32_t* remaining, uint32_t value) {
  return kx::cursor_detail::set_lt(cursor, remaining, value, 4);
}
template <kx_cursor_byte B>
int kx_set_int16_to_lt(B** cursor, int32_t* remaining, uint32_t value) {
  return kx::cursor_detail::set_lt(cursor, remaining, value, 2);
}
template <kx_cursor_byte B>
int kx_set_int8(B** cursor, int32_t* remaining, uint32_t value) {
  return kx::cursor_detail::set_lt(cursor, remaining, value, 1);
}

// Copies n bytes out (n may be 0).
template <kx_cursor_byte B>
int kx_get_bytes(B** cursor, int32_t* remaining, void* destination, int32_t n) {
  if (n < 0) return kx::INVALID_ARGUMENT;
  if (n == 0) return 0;
  if (int rc = kx::cursor_detail::room(cursor, remaining, destination, n)) return rc;
  std::memcpy(destination, *cursor, size_t(n));
  *cursor += n;
  *remaining -= n;
  return 0;
}

// The same for lengths taken from the wire: 1424 when n exceeds the
// destination's capacity, nothing moved.
template <kx_cursor_byte B>
int kx_get_bytes(B** cursor, int32_t* remaining, void* destination, int32_t capacity, int32_t n) {
  if (n > capacity) return kx::BUFFER_TOO_SMALL;
  return kx_get_bytes(cursor, remaining, destination, n);
}

// Copies n bytes in; 1624 when n is 0.
template <kx_cursor_byte B>
int kx_set_bytes(B** cursor, int32_t* remaining, const void* source, int32_t n) {
  if (n <= 0) return kx::INVALID_ARGUMENT;
  if (int rc = kx::cursor_detail::room(cursor, remaining, source, n)) return rc;
  std::memcpy(*cursor, source, size_t(n));
  *cursor += n;
  *remaining -= n;
  return 0;
}

// A cursor that remembers its first failure: after one, every further call
// does nothing, so a message is written or read in a row and checked once.
struct kx_lt_writer {
  char* cur = nullptr;
  int32_t left = 0;
  int rc = 0;

  void u8(uint32_t v) { if (!rc) rc = kx_set_int8(&cur, &left, v); }
  void u16(uint32_t v) { if (!rc) rc = kx_set_int16_to_lt(&cur, &left, v); }
  void u32(uint32_t v) { if (!rc) rc = kx_set_int32_to_lt(&cur, &left, v); }
  void u64(uint64_t v) { if (!rc) rc = kx_set_int64_to_lt(&cur, &left, v); }
  void bytes(const void* p, uint32_t n) {
    if (!rc && n) rc = kx_set_bytes(&cur, &left, p, int32_t(n));
  }
};

struct kx_lt_reader {
  char* cur;
  int32_t left;
  int rc = 0;

  kx_lt_reader(const char* b, uint32_t n)
      : cur(const_cast<char*>(b)), left(n > uint32_t(INT32_MAX) ? INT32_MAX : int32_t(n)) {}
  uint8_t u8() { uint8_t v = 0; if (!rc) rc = kx_get_int8(&cur, &left, &v); return v; }
  uint16_t u16() { uint16_t v = 0; if (!rc) rc = kx_get_int16_from_lt(&cur, &left, &v); return v; }
  uint32_t u32() { uint32_t v = 0; if (!rc) rc = kx_get_int32_from_lt(&cur, &left, &v); return v; }
  uint64_t u64() { uint64_t v = 0; if (!rc) rc = kx_get_int64_from_lt(&cur, &left, &v); return v; }
  void bytes(void* p, uint32_t n) { if (!rc) rc = kx_get_bytes(&cur, &left, p, int32_t(n)); }
  void skip(uint32_t n) {
    if (rc) return;
    if (int64_t(n) > left) { rc = kx::BUFFER_TOO_SMALL; return; }
    cur += n;
    left -= int32_t(n);
  }
};
