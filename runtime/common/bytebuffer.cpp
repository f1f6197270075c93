/*
 * Reads and writes little-endian integers and raw byte runs through a cursor that the caller owns.
 * The order of work is fixed: check the arguments and the remaining length, touch the buffer, then
 * move pointer and length together, so a failed call leaves both as they were. The macro at the
 * end turns the local templates into ordinary overloads for char and uint8_t buffers.
 */
#include "runtime/common/bytebuffer.h"

#include <cstring>

#include "runtime/common/errcode.h"

namespace {

// Checks the arguments and the room for n bytes.
int room(const void* cursor, const int32_t* remaining, const void* target, int64_t n) {
  if (!cursor || !remaining || !target) return kx::INVALID_ARGUMENT;
  // Exactly n bytes left is enough; a negative remaining length fails for any positive n.
  return *remaining < n ? kx::BUFFER_TOO_SMALL : 0;
}

template <class Byte>
void advance(Byte** cursor, int32_t* remaining, int32_t n) {
  *cursor += n;
  *remaining -= n;
}

template <class Byte, class T>
int get_lt(Byte** cursor, int32_t* remaining, T* value) {
  if (int rc = room(cursor, remaining, value, sizeof(T))) return rc;
  const auto* p = reinterpret_cast<const uint8_t*>(*cursor);
  uint64_t v = 0;
  // Built byte by byte, so the host's byte order and alignment do not matter: the bytes 34 12 give
  // 0x34 | 0x12 << 8 = 0x1234.
  for (size_t i = 0; i < sizeof(T); ++i) v |= uint64_t(p[i]) << (8 * i);
  *value = static_cast<T>(v);
  advance(cursor, remaining, sizeof(T));
  return 0;
}

template <class Byte>
int set_lt(Byte** cursor, int32_t* remaining, uint64_t value, int32_t size) {
  // Here the buffer pointer itself is the target to check; the conditional keeps a null cursor
  // from being dereferenced before room() can refuse it.
  if (int rc = room(cursor, remaining, cursor ? *cursor : nullptr, size)) return rc;
  auto* p = reinterpret_cast<uint8_t*>(*cursor);
  for (int32_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
  advance(cursor, remaining, size);
  return 0;
}

template <class Byte>
int get_bytes(Byte** cursor, int32_t* remaining, void* destination, int32_t n) {
  if (n < 0) return kx::INVALID_ARGUMENT;
  // Succeeds before room() runs, so null pointers are accepted with a zero length.
  if (n == 0) return 0;
  if (int rc = room(cursor, remaining, destination, n)) return rc;
  std::memcpy(destination, *cursor, size_t(n));
  advance(cursor, remaining, n);
  return 0;
}

template <class Byte>
int get_bytes(Byte** cursor, int32_t* remaining, void* destination, int32_t capacity, int32_t n) {
  // A negative n gets past this test when capacity is not negative; the shorter overload then
  // refuses it.
  if (n > capacity) return kx::BUFFER_TOO_SMALL;
  return get_bytes(cursor, remaining, destination, n);
}

template <class Byte>
int set_bytes(Byte** cursor, int32_t* remaining, const void* source, int32_t n) {
  // Zero is refused although get_bytes accepts it, so callers with optional data must skip the
  // call, as kx_lt_writer::bytes does.
  if (n <= 0) return kx::INVALID_ARGUMENT;
  if (int rc = room(cursor, remaining, source, n)) return rc;
  std::memcpy(*cursor, source, size_t(n));
  advance(cursor, remaining, n);
  return 0;
}

}  // namespace

#define KX_CURSOR_FUNCTIONS(Byte)                                                                       \
  int kx_get_int64_from_lt(Byte** c, int32_t* r, uint64_t* v) { return get_lt(c, r, v); }              \
  int kx_get_int32_from_lt(Byte** c, int32_t* r, uint32_t* v) { return get_lt(c, r, v); }              \
  int kx_get_int16_from_lt(Byte** c, int32_t* r, uint16_t* v) { return get_lt(c, r, v); }              \
  int kx_get_int8(Byte** c, int32_t* r, uint8_t* v) { return get_lt(c, r, v); }                        \
  int kx_set_int64_to_lt(Byte** c, int32_t* r, uint64_t v) { return set_lt(c, r, v, 8); }               \
  int kx_set_int32_to_lt(Byte** c, int32_t* r, uint32_t v) { return set_lt(c, r, v, 4); }               \
  int kx_set_int16_to_lt(Byte** c, int32_t* r, uint32_t v) { return set_lt(c, r, v, 2); }               \
  int kx_set_int8(Byte** c, int32_t* r, uint32_t v) { return set_lt(c, r, v, 1); }                      \
  int kx_get_bytes(Byte** c, int32_t* r, void* d, int32_t n) { return get_bytes(c, r, d, n); }          \
  int kx_get_bytes(Byte** c, int32_t* r, void* d, int32_t cap, int32_t n) {                             \
    return get_bytes(c, r, d, cap, n);                                                                  \
  }                                                                                                     \
  int kx_set_bytes(Byte** c, int32_t* r, const void* s, int32_t n) { return set_bytes(c, r, s, n); }

KX_CURSOR_FUNCTIONS(char)
KX_CURSOR_FUNCTIONS(uint8_t)
