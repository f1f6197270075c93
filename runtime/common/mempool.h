#pragma once
// The process memory pool behind kx_malloc/kx_free, fixed-size block pools
// (kx_slab), memory from the OS, and the process-wide critical error code.
//
// 64-bit layout of the pool (the size classes and preset counts are those of
// the 32-bit design; only word-dependent figures move):
// - A header word (before every chunk of small blocks, every large preset
//   block and every carved block) is KX_MPOOL_WORD = 16 bytes, so that every
//   block of 16 bytes or more is 16-byte aligned and smaller ones 8-aligned.
//   A small-class chunk is therefore 16 + 4096 bytes.
// - Free-list links are full pointers, so no block can be smaller than a
//   pointer: class 0 ("4-byte blocks") is served by 8-byte blocks. Its preset
//   1024 blocks take two chunks instead of one.
// - The pool header and the array of class heads take as many 4096-byte
//   header pages as they need (two for the default 522 classes); the first
//   block starts after them.
// - A carved block advances the carving pointer by its header word and its
//   size rounded up to 16.
#include <cstddef>
#include <cstdint>

constexpr uint32_t KX_MPOOL_PAGE = 4096;
constexpr uint32_t KX_MPOOL_WORD = 16;
constexpr uint32_t KX_MPOOL_CHUNK = KX_MPOOL_WORD + KX_MPOOL_PAGE;
constexpr uint32_t KX_DEFAULT_MPOOL_PAGES = 1280;
constexpr uint32_t KX_DEFAULT_MPOOL_CLASSES = 522;
constexpr uint32_t KX_MPOOL_SMALL_CLASSES = 10;  // classes 0..9: blocks below 4096 bytes
constexpr uint32_t KX_MPOOL_LAST_SCAN_CLASS = 10;

struct kx_mpool {
  uint8_t* first_block;   // start of the first page after the header pages
  uint8_t* large_area;    // first header word of the first large class
  uint8_t* preset_end;    // end of the preset blocks = start of the carving area
  uint8_t* carve;         // next free byte of the carving area
  uint8_t* region_end;
  void** heads;           // one free-list head per class
  void** heads_end;
  uint32_t class_count;
  uint32_t header_pages;
};

// Size of the blocks of class i (8 for class 0 on 64-bit, see above).
uint32_t kx_mpool_class_size(uint32_t class_index);
// The class a request of `size` bytes (1..4095) asks for.
uint32_t kx_mpool_class_of_size(uint32_t size);

extern kx_mpool* g_mpool;

// Start and stop of the runtime as a whole.
int ev_os_init(const char* log_conf_path);
int ev_os_uninit();
int ev_os_is_initialized();
int kx_log_init(const char* path);
int kx_log_uninit();

int kx_malloc(uint32_t size, void** block);
template <class T>
inline int kx_malloc(uint32_t size, T** block) {
  return kx_malloc(size, reinterpret_cast<void**>(block));
}
int kx_free(void* block);

int mpool_init(uint32_t page_count, uint32_t class_count, const uint16_t* preset_counts);
int default_mpool_init();
int default_mpool_uninit();
extern const uint16_t g_default_mpool_counts[KX_DEFAULT_MPOOL_CLASSES];

// Pool operations without the memory lock (their callers hold it).
int create_custom_mpool(uint32_t page_count, uint32_t class_count, const uint16_t* preset_counts,
                        kx_mpool** pool);
int kx_custom_mpool_malloc(kx_mpool* pool, uint32_t size, void** block);
int kx_custom_mpool_free(kx_mpool* pool, void* block);
// Unmaps a pool made by create_custom_mpool.
int destroy_custom_mpool(kx_mpool* pool);

// The class a pool block belongs to, or -1 for a block outside the pool
// region (an OS heap block). Read-only, for tests and diagnostics.
int kx_mpool_block_class(const kx_mpool* pool, const void* block);

// Fixed-size block pools.
struct kx_slab {
  uint32_t block_size;  // rounded up to a multiple of 8 so a block holds a link
  void* free_head;
  uint8_t* blocks;      // first block
  uint8_t* end;         // end of the block area
};
int mpool_create_slab(uint32_t block_size, uint32_t block_count, int reserved, kx_slab** slab);
int mpool_get_slip(kx_slab* slab, void** block);
template <class T>
inline int mpool_get_slip(kx_slab* slab, T** block) {
  return mpool_get_slip(slab, reinterpret_cast<void**>(block));
}
int mpool_free_slip(kx_slab* slab, void* block);
int mpool_destory_slab(kx_slab* slab);

// Memory straight from the operating system.
int kx_get_mem_from_os(size_t length, void** mem);
int kx_free_mem_to_os(void* mem, size_t length);
int kx_get_extent_mem_from_os(size_t size, void** mem);
int kx_free_extent_mem_to_os(void* mem, size_t length);

// Process-wide critical error: set by failing worker threads, read first by
// the engine's public calls.
int set_critical_error(int code);
int get_critical_error();
