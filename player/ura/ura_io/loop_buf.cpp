/*
 * Passes bytes through a circular buffer from one writing thread to one reading thread without a
 * lock. InitLoopBuf must run first and attaches either a single static block, claimed through an
 * atomic flag, or heap memory; ReleaseLoopBuf gives back whichever it was. Put and Get each move
 * only their own index, and take fewer bytes than asked when room or data runs short. Reset and
 * release write both indices, so neither thread may be inside Put or Get at that time.
 */
#include "player/ura/ura_io/loop_buf.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

alignas(64) uint8_t g_static_area[kLoopBufDefaultSize];
std::atomic<bool> g_static_area_taken{false};

}  // namespace

int InitLoopBuf(loop_buf* ring, uint32_t size) {
  if (!ring) return 1;
  if (size == 0) size = kLoopBufDefaultSize;
  if (size < 2) return 1;
  uint8_t* data = nullptr;
  bool uses_static = false;
  bool expected = false;
  // The size test comes first, so a ring of another size never claims the static area.
  if (size == kLoopBufDefaultSize && g_static_area_taken.compare_exchange_strong(expected, true)) {
    data = g_static_area;
    uses_static = true;
  } else {
    data = static_cast<uint8_t*>(std::malloc(size));
    if (!data) return 1;
  }
  ring->data = data;
  ring->size = size;
  ring->uses_static_area = uses_static;
  ring->write_index.store(0, std::memory_order_relaxed);
  ring->read_index.store(0, std::memory_order_release);
  return 0;
}

uint32_t LoopBufLen(const loop_buf* ring) {
  if (!ring || !ring->data) return 0;
  const uint32_t w = ring->write_index.load(std::memory_order_acquire);
  const uint32_t r = ring->read_index.load(std::memory_order_acquire);
  return w >= r ? w - r : ring->size - r + w;
}

uint32_t LoopBufSize(const loop_buf* ring) { return ring && ring->size ? ring->size - 1 : 0; }

uint32_t PutLoopBuf(loop_buf* ring, const void* source, uint32_t n) {
  if (!ring || !ring->data || !source || n == 0) return 0;
  const uint32_t w = ring->write_index.load(std::memory_order_relaxed);
  const uint32_t r = ring->read_index.load(std::memory_order_acquire);
  const uint32_t used = w >= r ? w - r : ring->size - r + w;
  // used is at most size - 1, so the subtraction cannot wrap; a full ring gives 0.
  const uint32_t count = std::min(n, ring->size - 1 - used);
  const auto* src = static_cast<const uint8_t*>(source);
  // The copy splits where the area ends. With size 10, w 8 and r 3 there are 4 free bytes: two go
  // to 8 and 9, two to 0 and 1, and the write index becomes 2.
  const uint32_t first = std::min(count, ring->size - w);
  std::memcpy(ring->data + w, src, first);
  std::memcpy(ring->data, src + first, count - first);
  ring->write_index.store((w + count) % ring->size, std::memory_order_release);
  return count;
}

uint32_t GetLoopBuf(loop_buf* ring, void* destination, uint32_t n) {
  if (!ring || !ring->data || !destination || n == 0) return 0;
  const uint32_t r = ring->read_index.load(std::memory_order_relaxed);
  const uint32_t w = ring->write_index.load(std::memory_order_acquire);
  const uint32_t used = w >= r ? w - r : ring->size - r + w;
  const uint32_t count = std::min(n, used);
  auto* dst = static_cast<uint8_t*>(destination);
  const uint32_t first = std::min(count, ring->size - r);
  std::memcpy(dst, ring->data + r, first);
  std::memcpy(dst + first, ring->data, count - first);
  ring->read_index.store((r + count) % ring->size, std::memory_order_release);
  return count;
}

void LoopBufReset(loop_buf* ring) {
  if (!ring) return;
  ring->write_index.store(0, std::memory_order_release);
  ring->read_index.store(0, std::memory_order_release);
}

void ReleaseLoopBuf(loop_buf* ring) {
  if (!ring || !ring->data) return;
  if (ring->uses_static_area) {
    g_static_area_taken.store(false);
  } else {
    std::free(ring->data);
  }
  ring->data = nullptr;
  ring->size = 0;
  ring->uses_static_area = false;
  LoopBufReset(ring);
}
