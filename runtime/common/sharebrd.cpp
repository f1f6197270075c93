/*
 * Hands out one data pointer under a reader count and a writer bit that share a single atomic
 * word. Each begin takes its claim by compare-and-swap and reads the pointer after that; the
 * matching end gives the claim back with release ordering, so the next side to acquire sees what
 * was done to the block.
 */
#include "runtime/common/sharebrd.h"

#include "runtime/common/errcode.h"
#include "runtime/interface/task.h"

kx_rw_sharebrd g_default_rw_sharebrd;

int init_default_rw_sharebrd(void* data) {
  // Stored before the release store of the claim, so a thread that acquires that zero also sees
  // the new pointer.
  g_default_rw_sharebrd._data.store(data, std::memory_order_relaxed);
  g_default_rw_sharebrd._claim.store(0, std::memory_order_release);
  return 0;
}

int uninit_default_rw_sharebrd() {
  g_default_rw_sharebrd._claim.store(0, std::memory_order_release);
  g_default_rw_sharebrd._data.store(nullptr, std::memory_order_relaxed);
  return 0;
}

int begin_write_data(void** data) {
  if (data) *data = nullptr;
  auto& claim = g_default_rw_sharebrd._claim;
  uint32_t seen = claim.load(std::memory_order_relaxed);
  do {
    // A count such as 2 is refused at once. A failed exchange reloads `seen`, so a reader arriving
    // in between is caught here on the next turn.
    if (seen & ~KX_SHAREBRD_WRITER) return kx::SHARE_BOARD_BUSY;
  } while (!claim.compare_exchange_weak(seen, seen | KX_SHAREBRD_WRITER, std::memory_order_acquire,
                                        std::memory_order_relaxed));
  if (data) *data = g_default_rw_sharebrd._data.load(std::memory_order_relaxed);
  return 0;
}

int end_write_data() {
  g_default_rw_sharebrd._claim.fetch_and(~KX_SHAREBRD_WRITER, std::memory_order_release);
  return 0;
}

int cus_rws_begin_read_data_block(kx_rw_sharebrd* board, void** data) {
  if (data) *data = nullptr;
  if (!board) return kx::INVALID_ARGUMENT;
  uint32_t seen = board->_claim.load(std::memory_order_relaxed);
  for (;;) {
    if (seen & KX_SHAREBRD_WRITER) {
      kx_sleep(1);
      // No exchange ran on this path to refresh `seen`, so without this load the loop would spin
      // on the old writer bit.
      seen = board->_claim.load(std::memory_order_relaxed);
    } else if (board->_claim.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                                   std::memory_order_relaxed)) {
      break;
    }
  }
  if (data) *data = board->_data.load(std::memory_order_relaxed);
  return 0;
}

int begin_read_data_block(void** data) { return cus_rws_begin_read_data_block(&g_default_rw_sharebrd, data); }

int end_read_data() {
  auto& claim = g_default_rw_sharebrd._claim;
  uint32_t seen = claim.load(std::memory_order_relaxed);
  // An end without a begin leaves the count alone rather than wrapping it.
  while ((seen & ~KX_SHAREBRD_WRITER) &&
         !claim.compare_exchange_weak(seen, seen - 1, std::memory_order_release, std::memory_order_relaxed)) {
  }
  return 0;
}
