#include "toolkit/graphic/image_loader.h"

#include <algorithm>
#include <cstring>

#include "toolkit/graphic/image_decode.h"

namespace {

uint32_t memory_read(void* ctx, uint8_t* buffer, uint32_t n) {
  auto* m = static_cast<image_memory*>(ctx);
  const size_t count = std::min<size_t>(n, m->size - m->pos);
  if (count) std::memcpy(buffer, m->data + m->pos, count);
  m->pos += count;
  return uint32_t(count);
}

int memory_seek(void* ctx, uint64_t pos) {
  auto* m = static_cast<image_memory*>(ctx);
  if (pos > m->size) return -1;
  m->pos = size_t(pos);
  return 0;
}

}  // namespace

image_source image_memory_source(image_memory* memory) {
  return image_source{memory, memory_read, memory_seek, memory->size};
}
