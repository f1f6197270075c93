/*
 * Feeds the image decoders from runtime files or from memory. Both kinds of source are an
 * image_source, a context pointer with read and seek functions, so a decoder never learns which
 * one it has. create_bitmap_from_file reads two bytes, closes the file and lets the chosen loader
 * open the path again, so decoding starts at byte 0.
 */
#include "toolkit/graphic/image_loader.h"

#include <algorithm>
#include <cstring>

#include "runtime/interface/file.h"
#include "toolkit/graphic/image_decode.h"

namespace {

// Relies on pos never passing size, which memory_seek keeps, or the subtraction would wrap. With
// size 10 and pos 8, a request for 4 bytes copies 2 and returns 2.
uint32_t memory_read(void* ctx, uint8_t* buffer, uint32_t n) {
  auto* m = static_cast<image_memory*>(ctx);
  const size_t count = std::min<size_t>(n, m->size - m->pos);
  if (count) std::memcpy(buffer, m->data + m->pos, count);
  m->pos += count;
  return uint32_t(count);
}

int memory_seek(void* ctx, uint64_t pos) {
  auto* m = static_cast<image_memory*>(ctx);
  // A position equal to size is accepted; the next read then returns 0.
  if (pos > m->size) return -1;
  m->pos = size_t(pos);
  return 0;
}

// kx_read may deliver less than asked; the decoders want all of it.
uint32_t file_read(void* ctx, uint8_t* buffer, uint32_t n) {
  uint32_t got = 0;
  kx_read_full(*static_cast<int*>(ctx), buffer, n, &got);
  return got;
}

int file_seek(void* ctx, uint64_t pos) { return kx_setfilepos(*static_cast<int*>(ctx), pos); }

template <class Decode>
KX_BITMAP* load_file(const char* path, Decode decode) {
  int fd = -1;
  if (!path || kx_open_ex(path, KX_OPEN_READ, &fd) != 0) return nullptr;
  uint64_t size = 0;
  KX_BITMAP* bmp = nullptr;
  if (kx_filesize(fd, &size) == 0) {
    // The source points at the local fd, so a decoder must be done with it when it returns.
    image_source src{&fd, file_read, file_seek, size};
    bmp = decode(&src);
  }
  kx_close_ex(fd);
  return bmp;
}

}  // namespace

image_source image_memory_source(image_memory* memory) {
  return image_source{memory, memory_read, memory_seek, memory->size};
}

KX_BITMAP* load_bitmap(const char* path, int) {
  return load_file(path, [path](image_source* src) { return decode_bmp(src, path); });
}

KX_BITMAP* load_png(const char* path, int) { return load_file(path, decode_png); }
KX_BITMAP* load_jpeg(const char* path, int) { return load_file(path, decode_jpeg); }

KX_BITMAP* create_bitmap_from_file(const char* path) {
  int fd = -1;
  if (!path || kx_open_ex(path, KX_OPEN_READ, &fd) != 0) return nullptr;
  uint8_t head[2];
  const uint32_t got = file_read(&fd, head, 2);
  kx_close_ex(fd);
  if (got != 2) return nullptr;
  // The first byte is the low one: 0xFF then 0xD8 gives 0xD8FF.
  switch (head[0] | head[1] << 8) {
    case 0x4D42: return load_bitmap(path, 0);
    case 0x5089: return load_png(path, 0);
    case 0xD8FF: return load_jpeg(path, 0);
    default: return nullptr;
  }
}

int gif_custom_open(const char* path) {
  int fd = -1;
  return path && kx_open_ex(path, KX_OPEN_READ, &fd) == 0 ? fd : -1;
}

// Makes a single kx_read, so unlike file_read it may deliver less than asked; a failure comes back
// as 0.
int gif_custom_read(int file, uint8_t* buffer, int count) {
  uint32_t got = 0;
  if (count <= 0 || kx_read(file, buffer, uint32_t(count), &got) != 0) return 0;
  return int(got);
}

int gif_custom_close(int file) { return kx_close_ex(file) == 0 ? 0 : -1; }

int jpeg_read_iphone(int file, uint8_t* buffer, int count) { return gif_custom_read(file, buffer, count); }

int jpeg_write_iphone(int file, const uint8_t* buffer, int count) {
  uint32_t put = 0;
  if (count <= 0 || kx_write(file, buffer, uint32_t(count), &put) != 0) return 0;
  return int(put);
}
