#include "engine/http_data_pipe/http_data_pipe.h"

#include "engine/http_data_pipe/http_protocol.h"
#include "engine/http_data_pipe/http_resource.h"
#include "runtime/common/mempool.h"
#include "runtime/common/settings.h"

namespace {
kx_slab* g_block_pool = nullptr;
uint32_t g_receive_ranges = 1;
}  // namespace

int init_http_pipe_module() {
  int rc = init_http_resource_module();
  if (rc == 0 && !g_block_pool) rc = mpool_create_slab(HTTP_HEADER_BLOCK, HTTP_BLOCK_POOL, 0, &g_block_pool);
  if (rc != 0) {
    uninit_http_pipe_module();
    return rc;
  }
  int units = 1;
  settings_get_int_item(HTTP_RECEIVE_RANGES_SETTING, &units);
  g_receive_ranges = units > 0 ? uint32_t(units) : 1;  // a buffer covers at least one unit
  return 0;
}

int uninit_http_pipe_module() {
  if (g_block_pool) mpool_destory_slab(g_block_pool);
  g_block_pool = nullptr;
  return uninit_http_resource_module();
}

uint32_t http_get_every_time_reveive_range_num() { return g_receive_ranges; }

// Blocks come from the pool while the module runs (the pool lends more from
// the general allocator when its 32 are out), else from the allocator.
int http_get_1024_buffer(char** block) {
  if (g_block_pool) return mpool_get_slip(g_block_pool, block);
  return kx_malloc(HTTP_HEADER_BLOCK, block);
}

int http_release_1024_buffer(char* block) {
  if (!block) return 0;
  if (g_block_pool) return mpool_free_slip(g_block_pool, block);
  return kx_free(block);
}

int http_pipe_change_ranges(data_pipe*, const kx_range*) { return -1; }
