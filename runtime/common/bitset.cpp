/*
 * Stores bits packed in a block that is replaced only when a larger one is needed. Resizing and
 * loading both go through reserve() and then overwrite the contents, so old bits are never carried
 * over. A set must be initialised before other calls, because they read its block pointer and
 * size.
 */
#include "runtime/common/bitset.h"

#include <cstring>

#include "runtime/common/errcode.h"
#include "runtime/common/mempool.h"

namespace {

// Widened to 64 bits so that rounding up cannot wrap near the 32-bit limit; 9 bits need 2 bytes.
uint32_t bytes_for(uint32_t n) { return static_cast<uint32_t>((uint64_t(n) + 7) / 8); }

// Makes the block hold at least `bytes`; on failure the set is left empty.
int reserve(kx_bitset* set, uint32_t bytes) {
  if (bytes <= set->_alloc_bytes) return 0;
  // Frees the old block without copying it and resets the fields, so a failed allocation leaves a
  // valid empty set.
  bitmap_uninit(set);
  void* block = nullptr;
  if (int rc = kx_malloc(bytes, &block)) return kx::pass_up(rc);
  set->_bits = static_cast<uint8_t*>(block);
  set->_alloc_bytes = bytes;
  return 0;
}

}  // namespace

int bitmap_init(kx_bitset* set) {
  if (!set) return kx::INVALID_ARGUMENT;
  *set = kx_bitset{};
  return 0;
}

int bitmap_uninit(kx_bitset* set) {
  if (!set) return kx::INVALID_ARGUMENT;
  if (set->_bits) kx_free(set->_bits);
  *set = kx_bitset{};
  return 0;
}

int bitmap_resize(kx_bitset* set, uint32_t n) {
  if (!set) return kx::INVALID_ARGUMENT;
  if (int rc = reserve(set, bytes_for(n))) return rc;
  set->_bit_count = n;
  if (set->_bits) std::memset(set->_bits, 0, set->_alloc_bytes);
  return 0;
}

int bitmap_set(kx_bitset* set, uint32_t i, int value) {
  if (!set || !set->_bits || i >= set->_bit_count) return -1;
  // Bit 10, for example, is mask 0x20 in byte 1.
  const uint8_t mask = uint8_t(0x80u >> (i % 8));
  if (value) {
    set->_bits[i / 8] |= mask;
  } else {
    set->_bits[i / 8] &= uint8_t(~mask);
  }
  return 0;
}

int bitmap_at(const kx_bitset* set, uint32_t i) {
  // Out of range reads as 0, the same as a clear bit.
  if (!set || !set->_bits || i >= set->_bit_count) return 0;
  return (set->_bits[i / 8] & (0x80u >> (i % 8))) ? 1 : 0;
}

uint32_t bitmap_bit_count(const kx_bitset* set) { return set ? set->_bit_count : 0; }

int bitmap_from_bits(kx_bitset* set, const uint8_t* bytes, uint32_t byte_length, uint32_t n) {
  if (!set || byte_length != bytes_for(n) || (byte_length && !bytes)) return -1;
  if (int rc = reserve(set, byte_length)) return rc;
  if (byte_length) std::memmove(set->_bits, bytes, byte_length);
  set->_bit_count = n;
  return 0;
}
