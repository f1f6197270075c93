#pragma once
// The streaming play window's memory: one arena taken from the system at the
// first VOD read and kept until the engine stops, with a size-class pool on
// top so streaming never returns memory to the system nor grows past the
// arena. Engine thread only.
#include <cstdint>

#include "engine/build/ev_codes.h"

constexpr uint32_t VDM_UNIT_SIZE = 16384;
constexpr uint32_t VDM_MIN_CLASS = 1;
constexpr uint32_t VDM_MAX_CLASS = 10;
constexpr uint32_t VDM_DEFAULT_BUFFER_UNITS = 640;
constexpr uint64_t VDM_MIN_BUFFER_BYTES = 2097152;

struct vdm_data_buffer_pool {
  void* _free_list[VDM_MAX_CLASS + 1];  // singly linked through the buffers' first bytes
  uint64_t _alloc_bytes;
  uint64_t _max_alloc_bytes;
  uint64_t _max_cache_bytes;
  uint32_t _unit_size;
  uint32_t _min_class;
  uint32_t _max_class;
};

int vdm_data_buffer_init();
int vdm_data_buffer_uninit();

int vdm_set_vod_buffer_size(uint64_t size);
uint64_t vdm_get_vod_buffer_size();
bool vdm_is_buffer_alloced();
int vdm_vod_malloc_vod_buffer();
int vdm_malloc(uint32_t size, void** mem);

int vdm_get_data_buffer(uint32_t* length, char** buffer);
int vdm_free_data_buffer(uint32_t capacity, char** buffer);
int vdm_get_buffer_from_data_buffer(uint32_t* length, char** buffer);
int vdm_free_buffer_to_data_buffer(uint32_t capacity, char** buffer);

// Diagnostics and tests.
uint64_t vdm_data_buffer_allocated_bytes();
uint64_t vdm_arena_used_bytes();
