/*
 * Hands out blocks for messages and parameter records from one slab per kind, and changes a
 * message's state atomically. msg_alloctor_init must run first: without it, or after
 * msg_alloctor_uninit, a request for a block returns NOT_INITIALISED. The typed pairs go through
 * take and give, which find the slab in g_pools by Pool value. A block must go back through the
 * pair it came from, because the call and not the block decides which slab receives it.
 */
#include "runtime/asyn_frame/msg.h"

#include <array>
#include <new>

#include "runtime/asyn_frame/device.h"
#include "runtime/common/errcode.h"
#include "runtime/common/mempool.h"

namespace {

// These values index both kPools and g_pools, so a new kind needs its size row at the same
// position in kPools.
enum Pool { kMsg, kDns, kAccept, kConnRw, kNoConnRw, kFsOpen, kFsRw, kSockaddr, kPoolCount };

struct PoolSize {
  uint32_t block_size;
  uint32_t count;
};

constexpr std::array<PoolSize, kPoolCount> kPools{{
    {sizeof(kx_msg), 512},
    {sizeof(kx_op_dns_para), 256},
    {sizeof(kx_op_accept_para), 2},
    {sizeof(kx_op_csrw_para), 64},
    {sizeof(kx_op_ncsrw_para), 64},
    {sizeof(kx_op_fso_para), 16},
    {sizeof(kx_op_fsrw_para), 16},
    {sizeof(kx_sockaddr), 64},
}};

std::array<kx_slab*, kPoolCount> g_pools{};

int take(Pool pool, void** block) {
  if (!block) return kx::INVALID_ARGUMENT;
  *block = nullptr;
  if (!g_pools[pool]) return kx::NOT_INITIALISED;
  return kx::pass_up(mpool_get_slip(g_pools[pool], block));
}

int give(Pool pool, void* block) {
  // Null counts as already released, even when the pools are not set up.
  if (!block) return 0;
  if (!g_pools[pool]) return kx::NOT_INITIALISED;
  return kx::pass_up(mpool_free_slip(g_pools[pool], block));
}

}  // namespace

void set_msg_state(kx_msg* msg, uint8_t state) {
  uint8_t old = msg->_state.load(std::memory_order_relaxed);
  // A failed exchange reloads `old`, so a cancel flag that another thread sets meanwhile is kept:
  // 0x82 with state 3 becomes 0x83.
  while (!msg->_state.compare_exchange_weak(old, uint8_t((old & KX_MSG_CANCEL_DUE) | state),
                                            std::memory_order_acq_rel)) {
  }
}

int msg_alloctor_init() {
  msg_alloctor_uninit();
  for (int i = 0; i < kPoolCount; ++i) {
    if (int rc = mpool_create_slab(kPools[i].block_size, kPools[i].count, 0, &g_pools[i])) {
      msg_alloctor_uninit();
      return kx::pass_up(rc);
    }
  }
  return 0;
}

int msg_alloctor_uninit() {
  for (kx_slab*& pool : g_pools) {
    if (pool) mpool_destory_slab(pool);
    pool = nullptr;
  }
  return 0;
}

// The new message is zeroed, which gives it the idle state and zero hand-over count that
// check_register asks for.
int msg_alloc(kx_msg** msg) {
  void* block = nullptr;
  if (int rc = take(kMsg, &block)) return rc;
  *msg = new (block) kx_msg{};
  return 0;
}

int msg_dealloc(kx_msg* msg) {
  if (msg) msg->~kx_msg();
  return give(kMsg, msg);
}

int para_dns_alloc(void** para) { return take(kDns, para); }
int para_dns_dealloc(void* para) { return give(kDns, para); }
int para_accept_alloc(void** para) { return take(kAccept, para); }
int para_accept_dealloc(void* para) { return give(kAccept, para); }
int para_connsock_rw_alloc(void** para) { return take(kConnRw, para); }
int para_connsock_rw_dealloc(void* para) { return give(kConnRw, para); }
int para_noconnsock_rw_alloc(void** para) { return take(kNoConnRw, para); }
int para_noconnsock_rw_dealloc(void* para) { return give(kNoConnRw, para); }
int para_fsopen_alloc(void** para) { return take(kFsOpen, para); }
int para_fsopen_dealloc(void* para) { return give(kFsOpen, para); }
int para_fsrw_alloc(void** para) { return take(kFsRw, para); }
int para_fsrw_dealloc(void* para) { return give(kFsRw, para); }
int para_sockaddr_alloc(void** para) { return take(kSockaddr, para); }
int para_sockaddr_dealloc(void* para) { return give(kSockaddr, para); }
