/*
 * Exercises the memory pool, the slabs built beside it and the start and stop of the runtime that
 * owns g_mpool. Fixture tests allocate from the general pool; the Mpool tests without the fixture
 * build small private pools whose preset counts force one path at a time: a class list, a larger
 * class, carving from unused space, or the OS heap. They then read the pool's own fields, such as
 * heads and carve, to see which path ran. kx_mpool_block_class tells the paths apart, giving -1
 * for a block from the heap.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "runtime/common/errcode.h"
#include "runtime/common/mempool.h"
#include "testing/support/runtime_fixture.h"

namespace {

using kxtest::RuntimeTest;

// A private pool, unmapped at the end of the test.
struct CustomPool {
  // Must stay declared before rc: members are initialized in this order, so the null is set first
  // and the creation call in rc's initializer then stores the pool. The other way round, the null
  // would overwrite it.
  kx_mpool* pool = nullptr;
  int rc;
  // The result is kept for the test to check, because ASSERT macros cannot be used in a
  // constructor.
  CustomPool(uint32_t pages, std::vector<uint16_t> counts)
      : rc(create_custom_mpool(pages, uint32_t(counts.size()), counts.data(), &pool)) {}
  ~CustomPool() { destroy_custom_mpool(pool); }
  // A failed request is recorded but does not stop the test; the caller then gets whatever was
  // stored, null if nothing was.
  void* get(uint32_t size) {
    void* p = nullptr;
    EXPECT_EQ(0, kx_custom_mpool_malloc(pool, size, &p));
    return p;
  }
};

// Builds a preset table from {class, count} pairs, with 0 for the rest: 12 classes with {1, 512}
// means 512 blocks of 8 bytes and nothing else.
std::vector<uint16_t> counts_with(uint32_t classes, std::initializer_list<std::pair<int, uint16_t>> set) {
  std::vector<uint16_t> c(classes, 0);
  for (auto [i, n] : set) c[size_t(i)] = n;
  return c;
}

// The classes tried here hold 4 << klass bytes, so sizes on both sides of a limit are used: 8 fits
// class 1 and 9 moves to class 2 with 16 bytes. Class 10 serves up to 4095; from 4096 on the
// request goes past the pool.
TEST_F(RuntimeTest, MpoolServesEachSizeFromItsClass) {
  const struct {
    uint32_t size;
    int klass;
  } cases[] = {{1, 0}, {4, 0}, {5, 1}, {8, 1}, {9, 2}, {2048, 9}, {2049, 10}, {4095, 10}, {4096, -1}, {100000, -1}};
  for (auto c : cases) {
    void* p = nullptr;
    ASSERT_EQ(0, kx_malloc(c.size, &p)) << c.size;
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(c.klass, kx_mpool_block_class(g_mpool, p)) << "size " << c.size;
    std::memset(p, 0xAB, c.size);  // the whole request is usable
    EXPECT_EQ(0, kx_free(p));
  }
}

TEST_F(RuntimeTest, MpoolZeroSizeAndNullFree) {
  // A non-null start value proves that the call itself stores the null.
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(0, kx_malloc(0, &p));
  EXPECT_EQ(nullptr, p);
  EXPECT_EQ(0, kx_free(nullptr));
}

// Blocks are held until the end so that each request gets a different one; freeing at once could
// test the same address again and again. Below 16 bytes only 8-byte alignment is required.
TEST_F(RuntimeTest, MpoolBlocksAreAlignedForTheirSize) {
  std::vector<void*> blocks;
  for (uint32_t size = 1; size < 4096; size += 7) {
    void* p = nullptr;
    ASSERT_EQ(0, kx_malloc(size, &p));
    uintptr_t need = size >= 16 ? 16 : 8;
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % need) << "size " << size;
    blocks.push_back(p);
  }
  for (void* p : blocks) kx_free(p);
}

TEST(MpoolLayout, DefaultPoolPresetsAreAllReachableAndAligned) {
  CustomPool cp(KX_DEFAULT_MPOOL_PAGES,
                std::vector<uint16_t>(g_default_mpool_counts, g_default_mpool_counts + KX_DEFAULT_MPOOL_CLASSES));
  ASSERT_EQ(0, cp.rc);
  kx_mpool* pool = cp.pool;
  // The class heads of 522 classes do not fit one page next to the header on
  // a 64-bit host; the first block follows the header pages.
  const size_t header = sizeof(kx_mpool) + KX_DEFAULT_MPOOL_CLASSES * sizeof(void*);
  // Rounds up to whole pages. With 8-byte pointers the heads alone take 522 * 8 = 4176 bytes.
  EXPECT_EQ((header + KX_MPOOL_PAGE - 1) / KX_MPOOL_PAGE, pool->header_pages);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(pool) + pool->header_pages * KX_MPOOL_PAGE, pool->first_block);

  // Adds up the expected layout separately from the pool. Small classes are counted in chunks, one
  // for each page's worth of blocks, while every large block has a KX_MPOOL_WORD in front of it.
  size_t small_chunks = 0, large_bytes = 0;
  for (uint32_t i = 0; i < KX_DEFAULT_MPOOL_CLASSES; ++i) {
    const uint32_t s = kx_mpool_class_size(i);
    const uint32_t n = g_default_mpool_counts[i];
    if (i < KX_MPOOL_SMALL_CLASSES)
      small_chunks += size_t(n) * s / KX_MPOOL_PAGE;
    else
      large_bytes += size_t(n) * (KX_MPOOL_WORD + s);
    size_t seen = 0;
    uint8_t* prev = nullptr;
    // A free block holds the link to the next one in its first bytes. The walk depends on nothing
    // having been allocated yet. Strictly rising addresses also rule out a block listed twice, so
    // the count below is a count of distinct blocks.
    for (void* b = pool->heads[i]; b; b = *static_cast<void**>(b)) {
      auto* p = static_cast<uint8_t*>(b);
      EXPECT_GT(p, prev) << "class " << i << " links in address order";
      EXPECT_EQ(int(i), kx_mpool_block_class(pool, p));
      EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % (s >= 16 ? 16 : 8));
      prev = p;
      ++seen;
    }
    EXPECT_EQ(n, seen) << "class " << i;
  }
  // The regions must follow each other without gaps: header pages, small chunks, large blocks,
  // then the space for carving, which is still untouched and runs to region_end.
  EXPECT_EQ(pool->first_block + small_chunks * KX_MPOOL_CHUNK, pool->large_area);
  EXPECT_EQ(pool->large_area + large_bytes, pool->preset_end);
  EXPECT_EQ(pool->preset_end, pool->carve);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(pool) + size_t(KX_DEFAULT_MPOOL_PAGES) * KX_MPOOL_PAGE, pool->region_end);
}

// Class 3 holds 32-byte blocks. 100 of them make 3200 bytes, and 129 make 4128, which is more than
// a page but not a multiple of it. No refusal may store a pool, which the last line checks for all
// four.
TEST(MpoolCreate, RefusesBadTables) {
  kx_mpool* pool = nullptr;
  std::vector<uint16_t> counts(4, 0);
  EXPECT_EQ(kx::TOO_FEW_PAGES, create_custom_mpool(1, 4, counts.data(), &pool));
  counts[3] = 100;  // 100 blocks of 32 bytes: less than a page of blocks
  EXPECT_EQ(kx::CLASS_TOO_SMALL, create_custom_mpool(16, 4, counts.data(), &pool));
  counts[3] = 129;  // a small class must fill whole chunks
  EXPECT_EQ(kx::CLASS_TOO_SMALL, create_custom_mpool(16, 4, counts.data(), &pool));
  counts[3] = 2048;  // 64 KB of blocks in a 3-page region
  EXPECT_EQ(kx::OUT_OF_MEMORY, create_custom_mpool(3, 4, counts.data(), &pool));
  EXPECT_EQ(nullptr, pool);
}

// Class 0 is empty, so 4 bytes are served from class 1. Freeing goes by the block's class, not by
// the size once asked for, otherwise an 8-byte block would end up in the 4-byte list.
TEST(MpoolCustom, SmallRequestTakesALargerClassBeforeCarving) {
  CustomPool cp(4, counts_with(12, {{1, 512}}));
  ASSERT_EQ(0, cp.rc);
  void* p = cp.get(4);
  EXPECT_EQ(1, kx_mpool_block_class(cp.pool, p));
  EXPECT_EQ(cp.pool->preset_end, cp.pool->carve) << "nothing carved";
  ASSERT_EQ(0, kx_custom_mpool_free(cp.pool, p));
  EXPECT_EQ(p, cp.pool->heads[1]) << "the block goes back to its own class";
  EXPECT_EQ(nullptr, cp.pool->heads[0]);
}

// With no presets both blocks are carved, each behind its own KX_MPOOL_WORD. Only the block that
// ends at the carving pointer can be given back by moving the pointer; moving it for the older one
// would hand out memory that b still occupies.
TEST(MpoolCustom, CarvingPointerMovesBackForTheNewestBlockOnly) {
  CustomPool cp(4, counts_with(12, {}));
  ASSERT_EQ(0, cp.rc);
  uint8_t* start = cp.pool->carve;
  void* a = cp.get(16);
  void* b = cp.get(16);
  EXPECT_EQ(2, kx_mpool_block_class(cp.pool, a));
  EXPECT_EQ(static_cast<uint8_t*>(a) + 16 + KX_MPOOL_WORD, b);
  uint8_t* after_two = cp.pool->carve;

  ASSERT_EQ(0, kx_custom_mpool_free(cp.pool, a));  // older: to its class list
  EXPECT_EQ(a, cp.pool->heads[2]);
  EXPECT_EQ(after_two, cp.pool->carve);

  ASSERT_EQ(0, kx_custom_mpool_free(cp.pool, b));  // newest: back to the carving area
  EXPECT_EQ(static_cast<uint8_t*>(b) - KX_MPOOL_WORD, cp.pool->carve);
  EXPECT_NE(b, cp.pool->heads[2]);
  // The pointer does not return to the start, because a stays carved and sits in its class list.
  EXPECT_GT(cp.pool->carve, start);
}

TEST(MpoolCustom, LargeClassesServeAfterCarvingRunsOutThenTheHeap) {
  // One 8 KB block; the 4080 bytes left cannot carve a 4096-byte block.
  CustomPool cp(4, counts_with(12, {{11, 1}}));
  ASSERT_EQ(0, cp.rc);
  // 4000 bytes belong to class 10, which is empty and cannot be carved, so the 8 KB block of class
  // 11 is used. That was the only one, so the same request next goes to the heap.
  void* a = cp.get(4000);
  EXPECT_EQ(11, kx_mpool_block_class(cp.pool, a));
  void* b = cp.get(4000);
  EXPECT_EQ(-1, kx_mpool_block_class(cp.pool, b)) << "OS heap";
  kx_custom_mpool_free(cp.pool, b);
  kx_custom_mpool_free(cp.pool, a);
  EXPECT_EQ(a, cp.pool->heads[11]);
}

// The slab has a single block, so the second request has to come from elsewhere. The sizes 100 and
// 200 lie on either side of the 128-byte limit that decides between pool and heap.
TEST_F(RuntimeTest, SlabFallsBackToThePoolOrTheHeapByBlockSize) {
  for (uint32_t size : {100u, 200u}) {
    kx_slab* slab = nullptr;
    ASSERT_EQ(0, mpool_create_slab(size, 1, 0, &slab));
    void *own = nullptr, *spill = nullptr;
    ASSERT_EQ(0, mpool_get_slip(slab, &own));
    ASSERT_EQ(0, mpool_get_slip(slab, &spill));
    EXPECT_EQ(slab->blocks, own);
    if (size < 128) {
      EXPECT_GE(kx_mpool_block_class(g_mpool, spill), 0) << "general pool";
    } else {
      EXPECT_EQ(-1, kx_mpool_block_class(g_mpool, spill)) << "OS heap";
    }
    std::memset(spill, 0x5A, size);
    // Read before the free, while the block is still allocated; it decides afterwards whether a
    // pool list can be checked.
    int klass = kx_mpool_block_class(g_mpool, spill);
    EXPECT_EQ(0, mpool_free_slip(slab, spill));
    if (klass >= 0) {
      EXPECT_EQ(spill, g_mpool->heads[klass]);
    }
    EXPECT_EQ(0, mpool_free_slip(slab, own));
    EXPECT_EQ(own, slab->free_head);
    EXPECT_EQ(0, mpool_destory_slab(slab));
  }
}

TEST_F(RuntimeTest, SlabHandsOutEveryBlockOnceInAddressOrder) {
  kx_slab* slab = nullptr;
  ASSERT_EQ(0, mpool_create_slab(4, 64, 0, &slab));  // 4-byte records still hold a link
  std::vector<uint8_t*> got;
  for (int i = 0; i < 64; ++i) {
    void* p = nullptr;
    ASSERT_EQ(0, mpool_get_slip(slab, &p));
    got.push_back(static_cast<uint8_t*>(p));
  }
  // Steps of exactly block_size prove order, no gaps and no repeats together. block_size is used
  // instead of 4 because a free block must have room for a link.
  for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i - 1] + slab->block_size, got[i]);
  for (auto* p : got) mpool_free_slip(slab, p);
  mpool_destory_slab(slab);
}

// Uses no fixture, since it starts and stops the runtime itself. Starts are not counted: after two
// of them a single ev_os_uninit releases the pool.
TEST(RuntimeStart, InitIsIdempotentAndUninitWithoutInitIsHarmless) {
  EXPECT_EQ(0, ev_os_uninit());
  EXPECT_EQ(0, ev_os_is_initialized());
  ASSERT_EQ(0, ev_os_init("log.conf"));
  kx_mpool* pool = g_mpool;
  EXPECT_EQ(0, ev_os_init("log.conf"));
  EXPECT_EQ(pool, g_mpool) << "a second start changes nothing";
  EXPECT_EQ(1, ev_os_is_initialized());
  EXPECT_EQ(0, ev_os_uninit());
  EXPECT_EQ(nullptr, g_mpool);
  EXPECT_EQ(0, ev_os_is_initialized());
  ASSERT_EQ(0, ev_os_init("log.conf")) << "it can start again";
  EXPECT_EQ(0, ev_os_uninit());
}

TEST(RuntimeStart, CriticalErrorIsProcessWide) {
  set_critical_error(2150);
  int seen = 0;
  // The join both waits for the value and makes it visible here. A value held per thread would
  // read differently in the new thread.
  std::thread([&] { seen = get_critical_error(); }).join();
  EXPECT_EQ(2150, seen);
  // Cleared because the value would otherwise remain for later tests.
  set_critical_error(0);
}

// Each thread fills its blocks with its own seed, 1 to 4, and checks every byte before freeing, so
// a block handed to two threads shows up as a foreign value. Fixed seeds repeat the same requests
// in each run, though not the same interleaving.
TEST_F(RuntimeTest, MpoolSurvivesConcurrentMixedUse) {
  auto worker = [](unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::pair<uint8_t*, uint32_t>> live;
    for (int i = 0; i < 20000; ++i) {
      // An empty list must allocate, or the modulo below would divide by zero. Otherwise about two
      // steps in three allocate, up to 200 live blocks.
      if (live.size() < 200 && (live.empty() || rng() % 3)) {
        uint32_t size = 1 + rng() % 2048;
        void* p = nullptr;
        ASSERT_EQ(0, kx_malloc(size, &p));
        std::memset(p, int(seed), size);
        live.emplace_back(static_cast<uint8_t*>(p), size);
      } else {
        size_t k = rng() % live.size();
        auto [p, size] = live[k];
        for (uint32_t j = 0; j < size; ++j) ASSERT_EQ(uint8_t(seed), p[j]) << "block overwritten";
        kx_free(p);
        // Fills the gap with the last entry. p and size are copies, so overwriting the slot does
        // not affect them.
        live[k] = live.back();
        live.pop_back();
      }
    }
    for (auto [p, size] : live) kx_free(p);
  };
  std::vector<std::thread> threads;
  for (unsigned t = 1; t <= 4; ++t) threads.emplace_back(worker, t);
  for (auto& t : threads) t.join();
}

}  // namespace
