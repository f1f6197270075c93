#include "runtime/common/crosslink.h"

#include "runtime/common/errcode.h"
#include "runtime/common/mempool.h"

kx_slab* gp_crosslinkslab = nullptr;

int crosslink_alloctor_init() {
  if (gp_crosslinkslab) return 0;
  return kx::pass_up(mpool_create_slab(sizeof(kx_crosslink_cell), 512, 0, &gp_crosslinkslab));
}

int crosslink_alloctor_uninit() {
  int rc = gp_crosslinkslab ? mpool_destory_slab(gp_crosslinkslab) : 0;
  gp_crosslinkslab = nullptr;
  return rc;
}
