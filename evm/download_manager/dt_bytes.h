/*
 * Stores and reads unsigned 16-, 32- and 64-bit numbers byte by byte with the low byte first, so
 * neither the host's byte order nor the pointer's alignment matters; the caller must supply 2, 4
 * or 8 bytes.
 */
#pragma once
// Little-endian field access for the task store's records.
#include <cstdint>

inline void dt_put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void dt_put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void dt_put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t dt_get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t dt_get32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint64_t dt_get64(const uint8_t* p) { return uint64_t{dt_get32(p)} | uint64_t{dt_get32(p + 4)} << 32; }
