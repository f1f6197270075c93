#pragma once
// Little-endian cursor functions. A cursor is a byte pointer and a remaining
// length that the caller keeps and passes by address; every call checks the
// room first and moves nothing when it fails (1424). 16- and 8-bit writes
// take the low bits of the value.
//
// Each function comes for char and for unsigned byte buffers.
#include <cstdint>

// An empty start step of the engine; hands its argument back.
inline void* bytebuffer_init(void* p = nullptr) { return p; }

int kx_get_int64_from_lt(char** cursor, int32_t* remaining, uint64_t* value);
int kx_get_int32_from_lt(char** cursor, int32_t* remaining, uint32_t* value);
int kx_get_int16_from_lt(char** cursor, int32_t* remaining, uint16_t* value);
int kx_get_int8(char** cursor, int32_t* remaining, uint8_t* value);
int kx_set_int64_to_lt(char** cursor, int32_t* remaining, uint64_t value);
int kx_set_int32_to_lt(char** cursor, int32_t* remaining, uint32_t value);
int kx_set_int16_to_lt(char** cursor, int32_t* remaining, uint32_t value);
int kx_set_int8(char** cursor, int32_t* remaining, uint32_t value);
// Copies n bytes out (n may be 0).
int kx_get_bytes(char** cursor, int32_t* remaining, void* destination, int32_t n);
// The same for lengths taken from the wire: 1424 when n exceeds the
// destination's capacity, nothing moved.
int kx_get_bytes(char** cursor, int32_t* remaining, void* destination, int32_t capacity, int32_t n);
// Copies n bytes in; 1624 when n is 0.
int kx_set_bytes(char** cursor, int32_t* remaining, const void* source, int32_t n);

int kx_get_int64_from_lt(uint8_t** cursor, int32_t* remaining, uint64_t* value);
int kx_get_int32_from_lt(uint8_t** cursor, int32_t* remaining, uint32_t* value);
int kx_get_int16_from_lt(uint8_t** cursor, int32_t* remaining, uint16_t* value);
int kx_get_int8(uint8_t** cursor, int32_t* remaining, uint8_t* value);
int kx_set_int64_to_lt(uint8_t** cursor, int32_t* remaining, uint64_t value);
int kx_set_int32_to_lt(uint8_t** cursor, int32_t* remaining, uint32_t value);
int kx_set_int16_to_lt(uint8_t** cursor, int32_t* remaining, uint32_t value);
int kx_set_int8(uint8_t** cursor, int32_t* remaining, uint32_t value);
int kx_get_bytes(uint8_t** cursor, int32_t* remaining, void* destination, int32_t n);
int kx_get_bytes(uint8_t** cursor, int32_t* remaining, void* destination, int32_t capacity, int32_t n);
int kx_set_bytes(uint8_t** cursor, int32_t* remaining, const void* source, int32_t n);

// A 64-bit value given as its low and high 32-bit halves.
template <class Byte>
inline int kx_set_int64_to_lt(Byte** cursor, int32_t* remaining, uint32_t low, uint32_t high) {
  return kx_set_int64_to_lt(cursor, remaining, (uint64_t(high) << 32) | low);
}
