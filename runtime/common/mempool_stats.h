#pragma once
// Counts of the process memory pool, for benchmarks.
#include <cstdint>

// Small allocations so far (kx_malloc below a page and block-pool blocks,
// all under the one memory lock) and the number of threads that made any.
void kx_mpool_small_allocations(uint64_t* allocations, uint32_t* threads);
