/*
 * Folds each byte into the running CRC with one lookup in a 256-entry table that is worked out at
 * compile time, lowest bit first, so no start-up step is needed before the first call.
 */
#include "runtime/common/crc16.h"

#include <array>

namespace {

constexpr std::array<uint16_t, 256> make_table() {
  std::array<uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0x8408 : crc >> 1;
    table[i] = static_cast<uint16_t>(crc);
  }
  return table;
}

constexpr std::array<uint16_t, 256> kTable = make_table();

}  // namespace

uint16_t kx_add_crc16(uint16_t crc, const void* data, int length) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (int i = 0; i < length; ++i) crc = kTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

uint16_t kx_inv_crc16(uint16_t crc) { return crc ^ 0xFFFF; }
