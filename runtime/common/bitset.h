#pragma once
// A growable array of bits, most significant bit first in each byte: bit i is
// byte i / 8 under the mask 0x80 >> (i % 8). The block never shrinks.
#include <cstdint>

struct kx_bitset {
  uint8_t* _bits;         // a kx_malloc block, or null
  uint32_t _bit_count;
  uint32_t _alloc_bytes;
};

int bitmap_init(kx_bitset* set);
int bitmap_uninit(kx_bitset* set);
// Sets the bit count and clears every allocated byte.
int bitmap_resize(kx_bitset* set, uint32_t n);
// -1 when there is no block or i is not below the bit count.
int bitmap_set(kx_bitset* set, uint32_t i, int value);
int bitmap_at(const kx_bitset* set, uint32_t i);
uint32_t bitmap_bit_count(const kx_bitset* set);
// Loads n bits from packed bytes; -1 unless byte_length is (n + 7) / 8.
int bitmap_from_bits(kx_bitset* set, const uint8_t* bytes, uint32_t byte_length, uint32_t n);
