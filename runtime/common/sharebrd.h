#pragma once
// The read/write share board: a claim on one shared data block between one
// writer thread and its readers. Readers wait for the writer; the writer never
// waits for readers, it skips its update (1174) while any reader holds the
// board.
//
// The claim is one atomic word holding a writer bit and a reader count, so
// that readers on several threads are safe and each side tests the other's
// claim and sets its own in one step.
#include <atomic>
#include <cstdint>

struct kx_rw_sharebrd {
  std::atomic<uint32_t> _claim;  // KX_SHAREBRD_WRITER | number of readers
  std::atomic<void*> _data;
};

constexpr uint32_t KX_SHAREBRD_WRITER = 0x80000000u;

extern kx_rw_sharebrd g_default_rw_sharebrd;

// Clears the claims and attaches the data block; 0.
int init_default_rw_sharebrd(void* data);
// Clears the claims and the data pointer; 0.
int uninit_default_rw_sharebrd();

// Writer. `data` (may be null) receives null, then the data block when the
// board is claimed. 1174, claiming nothing, while a reader holds the board.
int begin_write_data(void** data);
int end_write_data();

// Reader. Waits, sleeping 1 ms between tests, while the writer holds the
// board; then claims it for reading; 0.
int begin_read_data_block(void** data);
int end_read_data();

// begin_read_data_block on a given board.
int cus_rws_begin_read_data_block(kx_rw_sharebrd* board, void** data);
