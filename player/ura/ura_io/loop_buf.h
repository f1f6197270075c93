#pragma once
// A byte ring for one producer and one consumer. One byte always stays free,
// so a ring of size n holds n - 1 bytes. The indices are atomic: the
// producer publishes the write index after the bytes, the consumer the read
// index after taking them.
#include <atomic>
#include <cstdint>

struct loop_buf {
  std::atomic<uint32_t> write_index{0};
  std::atomic<uint32_t> read_index{0};
  uint32_t size = 0;
  uint8_t* data = nullptr;
  bool uses_static_area = false;
};

constexpr uint32_t kLoopBufDefaultSize = 2621441;

// 0, or 1 when the ring is null or the memory cannot be had; size 0 means
// kLoopBufDefaultSize. The first ring of exactly that size takes the static
// area while it is free.
int InitLoopBuf(loop_buf* ring, uint32_t size);
uint32_t PutLoopBuf(loop_buf* ring, const void* source, uint32_t n);
uint32_t GetLoopBuf(loop_buf* ring, void* destination, uint32_t n);
uint32_t LoopBufLen(const loop_buf* ring);
uint32_t LoopBufSize(const loop_buf* ring);
void LoopBufReset(loop_buf* ring);
void ReleaseLoopBuf(loop_buf* ring);
