/*
 * Hands out streaming buffers from one contiguous arena. A bump pointer supplies fresh memory, and
 * a freed buffer goes onto the free list of its size class, where a later request for exactly that
 * class finds it. Pool set-up and taking the arena are separate steps, and buffers can be had only
 * once both are done. The setter refuses a new arena size while an arena is held, because the
 * release computes the length it passes from that same global.
 */
#include "engine/vod_data_manager/vdm_buffer_pool.h"

#include <cstring>

#include "engine/task_manager/engine_state.h"
#include "runtime/common/mempool.h"

// Process-wide, across engine starts: the application sets it.
uint32_t g_vdm_buffer_size = VDM_DEFAULT_BUFFER_UNITS;  // units

namespace {

ev_vdm_buffer_pool_state& S() { return ev_g().vdm_buffer_pool; }

uint64_t arena_bytes() { return uint64_t(g_vdm_buffer_size) * VDM_UNIT_SIZE; }

void reset_pool(vdm_data_buffer_pool* pool) {
  // The zeroed free lists matter as much as the limits: an entry left from an earlier arena would
  // point into memory that has been given back.
  std::memset(pool, 0, sizeof(*pool));
  pool->_unit_size = VDM_UNIT_SIZE;
  pool->_min_class = VDM_MIN_CLASS;
  pool->_max_class = VDM_MAX_CLASS;
  pool->_max_alloc_bytes = arena_bytes();
  pool->_max_cache_bytes = arena_bytes();
}

}  // namespace

int vdm_data_buffer_init() {
  S().pool = &S().pool_storage;
  reset_pool(S().pool);
  return 0;
}

int vdm_data_buffer_uninit() {
  S().pool = nullptr;
  if (S().g_vdm_mem) kx_free_extent_mem_to_os(S().g_vdm_mem, arena_bytes());
  S().g_vdm_mem = nullptr;
  S().g_vdm_current_pos_mem = nullptr;
  return 0;
}

int vdm_set_vod_buffer_size(uint64_t size) {
  if (S().g_vdm_mem) return VDM_ERR_ARENA_ALLOCATED;
  if (size < VDM_MIN_BUFFER_BYTES) return VDM_ERR_ARENA_TOO_SMALL;
  // The unit count is a u32; anything past that is not memory we could map.
  const uint64_t units = size / VDM_UNIT_SIZE;
  g_vdm_buffer_size = units > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(units);
  if (S().pool) {
    S().pool->_max_alloc_bytes = arena_bytes();
    S().pool->_max_cache_bytes = arena_bytes();
  }
  return 0;
}

uint64_t vdm_get_vod_buffer_size() { return arena_bytes(); }

bool vdm_is_buffer_alloced() { return S().g_vdm_mem != nullptr; }

int vdm_vod_malloc_vod_buffer() {
  if (S().g_vdm_mem) return VDM_ERR_ARENA_ALLOCATED;
  if (!S().pool) vdm_data_buffer_init();
  reset_pool(S().pool);
  void* mem = nullptr;
  const int ret = kx_get_extent_mem_from_os(arena_bytes(), &mem);
  if (ret != 0 || !mem) return ret != 0 ? ret : VDM_ERR_NO_MEMORY;
  S().g_vdm_mem = static_cast<char*>(mem);
  S().g_vdm_current_pos_mem = S().g_vdm_mem;
  return 0;
}

int vdm_malloc(uint32_t size, void** mem) {
  if (!S().g_vdm_mem) return VDM_ERR_NO_MEMORY;
  const uint64_t used = uint64_t(S().g_vdm_current_pos_mem - S().g_vdm_mem);
  // With `>=` a request that would exactly fill the arena is refused: at the default 640 units,
  // 639 one-unit buffers fit and the next request fails.
  if (used + size >= arena_bytes()) return VDM_ERR_NO_MEMORY;
  *mem = S().g_vdm_current_pos_mem;
  S().g_vdm_current_pos_mem += size;
  return 0;
}

int vdm_get_data_buffer(uint32_t* length, char** buffer) {
  if (!length || !buffer || !S().pool) return VDM_ERR_BUFFER_SIZE;
  // Rounds up to whole units: 16385 bytes become 2 units, and the caller gets 32768 back in
  // `*length`. That capacity, not the length asked for, is what the free call needs to find the
  // class.
  const uint64_t units = (uint64_t(*length) + VDM_UNIT_SIZE - 1) / VDM_UNIT_SIZE;
  if (units < S().pool->_min_class || units > S().pool->_max_class) return VDM_ERR_BUFFER_SIZE;
  const uint32_t bytes = uint32_t(units) * VDM_UNIT_SIZE;
  void*& head = S().pool->_free_list[units];
  if (head) {
    void* node = head;
    // Pops the head: a free buffer's first bytes hold the pointer to the next one, so the list
    // needs no memory of its own.
    std::memcpy(&head, node, sizeof(void*));
    *buffer = static_cast<char*>(node);
  } else {
    if (S().pool->_alloc_bytes >= S().pool->_max_alloc_bytes) return VDM_ERR_BUFFER_LIMIT;
    void* mem = nullptr;
    const int ret = vdm_malloc(bytes, &mem);
    if (ret != 0) return ret;
    *buffer = static_cast<char*>(mem);
  }
  S().pool->_alloc_bytes += bytes;
  *length = bytes;
  return 0;
}

int vdm_free_data_buffer(uint32_t capacity, char** buffer) {
  if (!buffer || !*buffer || !S().pool) return VDM_ERR_BUFFER_SIZE;
  const uint32_t units = capacity / VDM_UNIT_SIZE;
  if (capacity % VDM_UNIT_SIZE != 0 || units < S().pool->_min_class || units > S().pool->_max_class)
    return VDM_ERR_BUFFER_SIZE;
  // A buffer's bytes stay in the arena either way; only a buffer freed while
  // the pool is under its cache limit can be handed out again.
  if (S().pool->_alloc_bytes < S().pool->_max_cache_bytes) {
    void* node = *buffer;
    std::memcpy(node, &S().pool->_free_list[units], sizeof(void*));
    S().pool->_free_list[units] = node;
  }
  // Stops at zero, since the unsigned counter would otherwise wrap to a huge value and block every
  // fresh allocation.
  S().pool->_alloc_bytes -= S().pool->_alloc_bytes >= capacity ? capacity : S().pool->_alloc_bytes;
  *buffer = nullptr;
  return 0;
}

int vdm_get_buffer_from_data_buffer(uint32_t* length, char** buffer) { return vdm_get_data_buffer(length, buffer); }

int vdm_free_buffer_to_data_buffer(uint32_t capacity, char** buffer) {
  return vdm_free_data_buffer(capacity, buffer);
}

uint64_t vdm_data_buffer_allocated_bytes() { return S().pool ? S().pool->_alloc_bytes : 0; }

uint64_t vdm_arena_used_bytes() { return S().g_vdm_mem ? uint64_t(S().g_vdm_current_pos_mem - S().g_vdm_mem) : 0; }
