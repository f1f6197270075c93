#include "runtime/common/queue.h"

#include "runtime/common/errcode.h"
#include "runtime/common/mempool.h"

kx_slab* gp_queueslab = nullptr;

int queue_alloctor_init() {
  if (gp_queueslab) return 0;
  return kx::pass_up(mpool_create_slab(sizeof(kx_queue_node), 256, 0, &gp_queueslab));
}

int queue_alloctor_uninit() {
  int rc = gp_queueslab ? mpool_destory_slab(gp_queueslab) : 0;
  gp_queueslab = nullptr;
  return rc;
}
