#pragma once
// Zeroed blocks from the runtime's pool, for the graphic records and their
// pixel buffers and tables.
#include <cstdint>
#include <cstring>

#include "runtime/common/mempool.h"

// Null for 0 bytes, a size beyond the pool's 32-bit sizes, or memory short.
template <class T>
T* graphic_alloc_zeroed(uint64_t bytes = sizeof(T)) {
  if (bytes == 0 || bytes > UINT32_MAX) return nullptr;
  void* p = nullptr;
  if (kx_malloc(static_cast<uint32_t>(bytes), &p) != 0 || !p) return nullptr;
  std::memset(p, 0, bytes);
  return static_cast<T*>(p);
}
