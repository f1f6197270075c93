/*
 * Serves small requests from one mapped region and larger ones from the C heap. The region holds
 * preset blocks on one free list per size class, then an area from which further blocks are
 * carved. A header word records the list a block belongs to, so a free needs just the address.
 * kx_malloc, kx_free and the slab calls take the memory lock and then use the kx_custom_mpool
 * functions, which do not lock. Slabs add fixed-size lists that fall back to the pool or the heap
 * when used up. Pool blocks must be given back before default_mpool_uninit unmaps the region.
 */
#include "runtime/common/mempool.h"

#include <malloc.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/common/errcode.h"
#include "runtime/common/futex_lock.h"
#include "runtime/common/mempool_stats.h"

kx_mpool* g_mpool = nullptr;

namespace {

// The memory lock guards the pool and every slab. It lives for the whole
// process: a lock object that is created and destroyed with the pool would
// race with a late free from another thread.
kx::FutexLock g_global_mem_lock;

std::atomic<int32_t> g_critical_error{0};

// Small allocations taken under the memory lock, and the threads that took
// any: whether one lock for all threads is a cost shows in these.
std::atomic<uint64_t> g_small_allocations{0};
std::atomic<uint32_t> g_allocating_threads{0};
thread_local bool t_allocated = false;

inline void count_small_allocation() {
  g_small_allocations.fetch_add(1, std::memory_order_relaxed);
  if (!t_allocated) {
    t_allocated = true;
    g_allocating_threads.fetch_add(1, std::memory_order_relaxed);
  }
}

constexpr uint32_t round_up(uint32_t v, uint32_t to) { return (v + to - 1) / to * to; }

// Bytes a carved block of class k takes, header word included.
inline uint32_t carved_span(uint32_t k) {
  // Class 1 takes 16 + 16 = 32 bytes, class 5 takes 16 + 128 = 144. The rounding keeps the next
  // carved block 16-byte aligned.
  return KX_MPOOL_WORD + round_up(kx_mpool_class_size(k), KX_MPOOL_WORD);
}

// The link is stored in the block's own first bytes, so a freed block's contents are overwritten
// at once.
inline void push_block(void** head_slot, void* block) {
  *static_cast<void**>(block) = *head_slot;
  *head_slot = block;
}

// The list must not be empty: the head is followed without a check.
inline void* pop_block(void** head_slot) {
  void* block = *head_slot;
  *head_slot = *static_cast<void**>(block);
  return block;
}

inline void** header_slot(const uint8_t* header_word) {
  void** slot;
  std::memcpy(&slot, header_word, sizeof slot);
  return slot;
}

inline void write_header(uint8_t* header_word, void** slot) {
  std::memset(header_word, 0, KX_MPOOL_WORD);
  std::memcpy(header_word, &slot, sizeof slot);
}

// Links n blocks of size s starting at first, in address order, last link null.
void link_run(uint8_t* first, uint32_t n, uint32_t s, void* tail_link) {
  for (uint32_t j = 0; j < n; ++j) {
    // tail_link lets the run of one chunk continue into the next chunk's.
    void* next = j + 1 < n ? first + (j + 1) * s : tail_link;
    std::memcpy(first + j * s, &next, sizeof next);
  }
}

// Small blocks share one header per chunk, found by the distance from first_block: a block 80
// bytes into a 4112-byte chunk steps back 80. Large and carved blocks have their own header word
// just before them.
void** find_slot_of(const kx_mpool* pool, const void* block) {
  auto* p = static_cast<const uint8_t*>(block);
  if (p < pool->large_area) {
    size_t off = static_cast<size_t>(p - pool->first_block) % KX_MPOOL_CHUNK;
    return header_slot(p - off);
  }
  return header_slot(p - KX_MPOOL_WORD);
}

}  // namespace

uint32_t kx_mpool_class_size(uint32_t i) {
  if (i <= 10) {
    uint32_t s = 4u << i;
    return s < sizeof(void*) ? static_cast<uint32_t>(sizeof(void*)) : s;
  }
  return KX_MPOOL_PAGE * (i - 9);
}

// size must not be 0, which would wrap. 1 to 4 give class 0, handled apart because clz of 0 is
// undefined; 100 gives 99 >> 2 = 24, a five-bit number, so class 5 (128 bytes).
uint32_t kx_mpool_class_of_size(uint32_t size) {
  uint32_t v = (size - 1) >> 2;
  return v == 0 ? 0 : 32 - static_cast<uint32_t>(__builtin_clz(v));
}

// On failure *mem holds MAP_FAILED, not null, so callers must go by the return code.
int kx_get_mem_from_os(size_t length, void** mem) {
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *mem = p;
  return p == MAP_FAILED ? errno : 0;
}

int kx_free_mem_to_os(void* mem, size_t length) { return munmap(mem, length) == 0 ? 0 : errno; }

int kx_get_extent_mem_from_os(size_t size, void** mem) {
  *mem = std::malloc(size);
  return *mem ? 0 : kx::OUT_OF_MEMORY;
}

int kx_free_extent_mem_to_os(void* mem, size_t) {
  std::free(mem);
  return 0;
}

// Lays out header pages, small chunks, large preset blocks and the carving area, in that order.
// The pool object and its heads live inside the mapping, so one unmap undoes everything, and
// *pool_out is written just on success.
int create_custom_mpool(uint32_t page_count, uint32_t class_count, const uint16_t* counts,
                        kx_mpool** pool_out) {
  if (page_count < 2) return kx::TOO_FEW_PAGES;
  if (!pool_out || (class_count && !counts)) return kx::INVALID_ARGUMENT;
  const size_t header_bytes = sizeof(kx_mpool) + size_t(class_count) * sizeof(void*);
  const uint32_t header_pages = static_cast<uint32_t>((header_bytes + KX_MPOOL_PAGE - 1) / KX_MPOOL_PAGE);
  if (header_pages >= page_count) return kx::OUT_OF_MEMORY;

  const size_t region_bytes = size_t(page_count) * KX_MPOOL_PAGE;
  void* mem = nullptr;
  if (int rc = kx_get_mem_from_os(region_bytes, &mem)) return kx::pass_up(rc);
  auto* base = static_cast<uint8_t*>(mem);
  auto* pool = new (base) kx_mpool{};
  pool->first_block = base + size_t(header_pages) * KX_MPOOL_PAGE;
  pool->region_end = base + region_bytes;
  pool->heads = reinterpret_cast<void**>(base + sizeof(kx_mpool));
  pool->heads_end = pool->heads + class_count;
  pool->class_count = class_count;
  pool->header_pages = header_pages;
  pool->large_area = nullptr;

  uint8_t* pos = pool->first_block;
  int rc = 0;
  for (uint32_t i = 0; i < class_count && rc == 0; ++i) {
    const uint32_t n = counts[i];
    const uint32_t s = kx_mpool_class_size(i);
    void** slot = pool->heads + i;
    *slot = nullptr;
    // Set even when class 10 has no preset blocks, as find_slot_of uses this border to choose
    // between the two header layouts.
    if (i == KX_MPOOL_SMALL_CLASSES && !pool->large_area) pool->large_area = pos;
    if (n == 0) continue;
    const uint64_t bytes = uint64_t(n) * s;
    if (bytes < KX_MPOOL_PAGE) { rc = kx::CLASS_TOO_SMALL; break; }
    if (i < KX_MPOOL_SMALL_CLASSES) {
      // Every small block must lie in a whole chunk counted from the first
      // block, or kx_free would find the wrong header word.
      if (bytes % KX_MPOOL_PAGE) { rc = kx::CLASS_TOO_SMALL; break; }
      // For example, 2048 blocks of 32 bytes are 65536 bytes: 16 chunks of 128 blocks, each chunk
      // behind one header word.
      const uint64_t chunks = bytes / KX_MPOOL_PAGE;
      if (uint64_t(pool->region_end - pos) < chunks * KX_MPOOL_CHUNK) { rc = kx::OUT_OF_MEMORY; break; }
      const uint32_t per_chunk = KX_MPOOL_PAGE / s;
      for (uint64_t c = 0; c < chunks; ++c) {
        write_header(pos, slot);
        uint8_t* first = pos + KX_MPOOL_WORD;
        void* tail = c + 1 < chunks ? pos + KX_MPOOL_CHUNK + KX_MPOOL_WORD : nullptr;
        link_run(first, per_chunk, s, tail);
        pos += KX_MPOOL_CHUNK;
      }
      *slot = pos - chunks * KX_MPOOL_CHUNK + KX_MPOOL_WORD;
    } else {
      const uint64_t span = uint64_t(KX_MPOOL_WORD) + s;
      if (uint64_t(pool->region_end - pos) < n * span) { rc = kx::OUT_OF_MEMORY; break; }
      uint8_t* first = pos;
      for (uint32_t j = 0; j < n; ++j) {
        write_header(pos, slot);
        void* next = j + 1 < n ? pos + span + KX_MPOOL_WORD : nullptr;
        std::memcpy(pos + KX_MPOOL_WORD, &next, sizeof next);
        pos += span;
      }
      *slot = first + KX_MPOOL_WORD;
    }
  }
  if (rc) {
    kx_free_mem_to_os(base, region_bytes);
    return rc;
  }
  // With ten classes or fewer there are no large preset blocks, so the border falls where carving
  // starts.
  if (!pool->large_area) pool->large_area = pos;
  pool->preset_end = pos;
  pool->carve = pos;
  *pool_out = pool;
  return 0;
}

int destroy_custom_mpool(kx_mpool* pool) {
  if (!pool) return 0;
  return kx_free_mem_to_os(pool, size_t(pool->region_end - reinterpret_cast<uint8_t*>(pool)));
}

// Tries the free lists from the fitting class up to class 10, then the carving area, then the
// larger preset classes and last the heap, so big blocks are spent late. A bigger block lent out
// returns to its own class, since its header still names it: 100 bytes may get a 256-byte block of
// class 6.
int kx_custom_mpool_malloc(kx_mpool* pool, uint32_t size, void** block) {
  *block = nullptr;
  if (size == 0) return 0;
  if (!pool || size >= KX_MPOOL_PAGE) return kx_get_extent_mem_from_os(size, block);
  const uint32_t k = kx_mpool_class_of_size(size);
  if (k >= pool->class_count) return kx_get_extent_mem_from_os(size, block);

  const uint32_t scan_end = pool->class_count <= KX_MPOOL_LAST_SCAN_CLASS ? pool->class_count - 1
                                                                           : KX_MPOOL_LAST_SCAN_CLASS;
  for (uint32_t c = k; c <= scan_end; ++c) {
    if (pool->heads[c]) {
      *block = pop_block(pool->heads + c);
      return 0;
    }
  }
  const uint32_t span = carved_span(k);
  if (size_t(pool->region_end - pool->carve) > span) {
    write_header(pool->carve, pool->heads + k);
    *block = pool->carve + KX_MPOOL_WORD;
    pool->carve += span;
    return 0;
  }
  for (uint32_t c = KX_MPOOL_LAST_SCAN_CLASS + 1; c < pool->class_count; ++c) {
    if (pool->heads[c]) {
      *block = pop_block(pool->heads + c);
      return 0;
    }
  }
  return kx_get_extent_mem_from_os(size, block);
}

int kx_custom_mpool_free(kx_mpool* pool, void* block) {
  if (!block) return 0;
  auto* p = static_cast<uint8_t*>(block);
  // Heap blocks lie outside the region, so the address alone tells where a block came from.
  if (!pool || p < pool->first_block || p >= pool->region_end) return kx_free_extent_mem_to_os(block, 0);
  void** slot = find_slot_of(pool, p);
  if (p >= pool->preset_end) {
    const uint32_t k = static_cast<uint32_t>(slot - pool->heads);
    // The topmost carved block is given back by moving carve down over it; others go on their free
    // list, so no listed block lies above carve. With two 144-byte carvings in use, freeing the
    // second lowers carve by 144, while freeing the first just lists it.
    if (p - KX_MPOOL_WORD + carved_span(k) == pool->carve) {
      pool->carve = p - KX_MPOOL_WORD;
      return 0;
    }
  }
  push_block(slot, p);
  return 0;
}

int kx_mpool_block_class(const kx_mpool* pool, const void* block) {
  auto* p = static_cast<const uint8_t*>(block);
  if (!pool || p < pool->first_block || p >= pool->region_end) return -1;
  return static_cast<int>(find_slot_of(pool, p) - pool->heads);
}

int kx_malloc(uint32_t size, void** block) {
  if (!block) return kx::INVALID_ARGUMENT;
  *block = nullptr;
  // Zero bytes is a success with a null block, which kx_free accepts.
  if (size == 0) return 0;
  if (size >= KX_MPOOL_PAGE) return kx_get_extent_mem_from_os(size, block);
  count_small_allocation();
  g_global_mem_lock.lock();
  int rc = kx_custom_mpool_malloc(g_mpool, size, block);
  g_global_mem_lock.unlock();
  return rc;
}

int kx_free(void* block) {
  if (!block) return 0;
  // Taken for heap blocks too, since g_mpool and its range decide where the block goes.
  g_global_mem_lock.lock();
  int rc = kx_custom_mpool_free(g_mpool, block);
  g_global_mem_lock.unlock();
  return rc;
}

// clang-format off
const uint16_t g_default_mpool_counts[KX_DEFAULT_MPOOL_CLASSES] = {
  1024, 512, 1024, 2048, 64, 128, 128, 128, 32, 32,  // classes 0..9
  32, 8, 0, 96,                                      // classes 10..13
};
// clang-format on

int mpool_init(uint32_t page_count, uint32_t class_count, const uint16_t* counts) {
  g_global_mem_lock.lock();
  int rc = 0;
  // A second call keeps the existing pool and returns 0, whatever its arguments.
  if (!g_mpool) rc = create_custom_mpool(page_count, class_count, counts, &g_mpool);
  g_global_mem_lock.unlock();
  return kx::pass_up(rc);
}

int default_mpool_init() {
  // Extents (pixel buffers, data blocks) are freed and made again in bursts;
  // with glibc's default 128 KiB trim threshold the heap top went back to the
  // system after each burst and every new buffer paid its page faults again.
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  return mpool_init(KX_DEFAULT_MPOOL_PAGES, KX_DEFAULT_MPOOL_CLASSES, g_default_mpool_counts);
}

int default_mpool_uninit() {
  g_global_mem_lock.lock();
  kx_mpool* pool = g_mpool;
  // Detached under the lock, so later small requests go to the heap and the unmap can run outside
  // the lock.
  g_mpool = nullptr;
  g_global_mem_lock.unlock();
  destroy_custom_mpool(pool);
  return 0;
}

// ---- block pools ----

namespace {
constexpr uint32_t kSlabHeader = round_up(sizeof(kx_slab), 16);
}

// The slab header and its blocks are one allocation. On 64-bit, 4096 blocks of 24 bytes need 32 +
// 98304 = 98336 bytes, which kx_malloc takes from the heap.
int mpool_create_slab(uint32_t block_size, uint32_t block_count, int /*reserved*/, kx_slab** slab_out) {
  if (!slab_out || block_size == 0 || block_count == 0) return kx::INVALID_ARGUMENT;
  *slab_out = nullptr;
  const uint32_t s = round_up(block_size < sizeof(void*) ? sizeof(void*) : block_size, 8);
  const uint64_t total = kSlabHeader + uint64_t(s) * block_count;
  if (total > UINT32_MAX) return kx::INVALID_ARGUMENT;
  void* mem = nullptr;
  if (int rc = kx_malloc(static_cast<uint32_t>(total), &mem)) return kx::pass_up(rc);
  auto* slab = new (mem) kx_slab{};
  slab->block_size = s;
  slab->blocks = static_cast<uint8_t*>(mem) + kSlabHeader;
  slab->end = slab->blocks + uint64_t(s) * block_count;
  slab->free_head = slab->blocks;
  link_run(slab->blocks, block_count, s, nullptr);
  *slab_out = slab;
  return 0;
}

int mpool_get_slip(kx_slab* slab, void** block) {
  if (!slab || !block) return kx::INVALID_ARGUMENT;
  count_small_allocation();
  g_global_mem_lock.lock();
  int rc = 0;
  if (slab->free_head) {
    *block = pop_block(&slab->free_head);
  } else if (slab->block_size < 128) {
    // The lock is already held, so this must be the function that does not lock; kx_malloc would
    // take it again.
    rc = kx_custom_mpool_malloc(g_mpool, slab->block_size, block);
  } else {
    rc = kx_get_extent_mem_from_os(slab->block_size, block);
  }
  g_global_mem_lock.unlock();
  return kx::pass_up(rc);
}

int mpool_free_slip(kx_slab* slab, void* block) {
  if (!slab) return kx::INVALID_ARGUMENT;
  if (!block) return 0;
  auto* p = static_cast<uint8_t*>(block);
  g_global_mem_lock.lock();
  int rc = 0;
  // Blocks handed out after the slab ran dry lie outside this range; the pool's free sorts them
  // into its own and heap blocks.
  if (p >= reinterpret_cast<uint8_t*>(slab) && p < slab->end) {
    push_block(&slab->free_head, p);
  } else {
    rc = kx_custom_mpool_free(g_mpool, p);
  }
  g_global_mem_lock.unlock();
  return rc;
}

// Frees the header and the slab's own blocks together. Blocks obtained beyond those are separate
// and must be returned first.
int mpool_destory_slab(kx_slab* slab) { return kx_free(slab); }

int set_critical_error(int code) {
  // The latest code replaces an earlier one, and 0 clears it.
  g_critical_error.store(code, std::memory_order_relaxed);
  return 0;
}

int get_critical_error() { return g_critical_error.load(std::memory_order_relaxed); }

void kx_mpool_small_allocations(uint64_t* allocations, uint32_t* threads) {
  if (allocations) *allocations = g_small_allocations.load(std::memory_order_relaxed);
  if (threads) *threads = g_allocating_threads.load(std::memory_order_relaxed);
}
