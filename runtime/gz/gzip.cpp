#include "runtime/gz/gzip.h"

#include <sys/mman.h>
#include <zlib.h>

#include <cstring>
#include <initializer_list>

#include "runtime/common/mempool.h"

namespace {

constexpr uint8_t kFlagHcrc = 0x02, kFlagExtra = 0x04, kFlagName = 0x08, kFlagComment = 0x10;
constexpr uint32_t kTrailer = 8;

uint32_t load_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void store_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// A large output buffer is written from end to end: huge pages save most of
// the page faults, which cost more than the inflating on some hosts.
void prefer_huge_pages(uint8_t* p, uint32_t size) {
  constexpr uintptr_t kHuge = 2u << 20;
  if (size < 2 * kHuge) return;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + size) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// A raw inflate stream that is always ended.
class Inflater {
 public:
  Inflater() { ok_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK; }
  ~Inflater() { end(); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  bool ok() const { return ok_; }
  z_stream& z() { return z_; }
  int end() {
    if (!ok_) return Z_OK;
    ok_ = false;
    return inflateEnd(&z_);
  }

 private:
  z_stream z_{};
  bool ok_ = false;
};

}  // namespace

int check_header(const uint8_t* data, uint32_t length) {
  if (!data || length <= 10) return -1;
  const uint8_t flags = data[3];
  uint32_t at = 10;
  if (flags & kFlagExtra) {
    if (length - at < 2) return -1;
    const uint32_t extra = uint32_t(data[at]) | uint32_t(data[at + 1]) << 8;
    at += 2;
    if (length - at < extra) return -1;
    at += extra;
  }
  for (uint8_t flag : {kFlagName, kFlagComment}) {
    if (!(flags & flag)) continue;
    const void* nul = std::memchr(data + at, 0, length - at);
    if (!nul) return -1;
    at = uint32_t(static_cast<const uint8_t*>(nul) - data) + 1;
  }
  if (flags & kFlagHcrc) {
    if (length - at < 2) return -1;
    at += 2;
  }
  return static_cast<int>(at);
}

int kx_gz_decode_buffer(const uint8_t* data, uint32_t length, uint8_t** buffer, uint32_t* capacity,
                        uint32_t* unpacked, uint32_t max_output) {
  if (!buffer || !capacity || !unpacked) return -1;
  *unpacked = 0;
  const int header = check_header(data, length);
  if (header < 0) return -1;
  Inflater inf;
  if (!inf.ok()) return -1;
  z_stream& z = inf.z();
  z.next_in = const_cast<uint8_t*>(data + header);
  z.avail_in = length - uint32_t(header);
  uLong crc = crc32(0, nullptr, 0);
  // The length the trailer announces lets the buffer double straight to the
  // size it will reach, instead of copying at every step on the way.
  const uint64_t announced = length - uint32_t(header) >= kTrailer ? load_le32(data + length - 4) : 0;

  for (;;) {
    if (*unpacked == *capacity || !*buffer) {
      // Full: grow by doubling, one byte past the cap at most, so that output
      // beyond the cap is seen.
      if (*unpacked > max_output) return -1;
      uint64_t want = *capacity ? uint64_t(*capacity) * 2 : 4096;
      while (want < announced && want <= max_output) want *= 2;
      const uint32_t grown = uint32_t(want < uint64_t(max_output) + 1 ? want : uint64_t(max_output) + 1);
      if (grown <= *capacity) return -1;
      uint8_t* bigger = nullptr;
      if (kx_malloc(grown, &bigger)) return -1;
      prefer_huge_pages(bigger, grown);
      if (*unpacked) std::memcpy(bigger, *buffer, *unpacked);
      kx_free(*buffer);
      *buffer = bigger;
      *capacity = grown;
    }
    uint8_t* out = *buffer + *unpacked;
    z.next_out = out;
    z.avail_out = *capacity - *unpacked;
    const int rc = inflate(&z, Z_SYNC_FLUSH);
    const uint32_t produced = uint32_t(z.next_out - out);
    crc = crc32(crc, out, produced);
    *unpacked += produced;
    if (*unpacked > max_output) return -1;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR) return Z_BUF_ERROR;  // no progress: the data ended early
    if (rc != Z_OK) return rc;
    if (z.avail_out != 0 && z.avail_in == 0) return Z_BUF_ERROR;
  }
  if (z.avail_in < kTrailer) return Z_BUF_ERROR;
  if (load_le32(z.next_in) != uint32_t(crc) || load_le32(z.next_in + 4) != *unpacked) return Z_DATA_ERROR;
  return inf.end() == Z_OK ? 0 : -1;
}

int kx_gz_encode_buffer(const uint8_t* data, uint32_t length, uint8_t* out, uint32_t out_size, uint32_t* packed) {
  if ((!data && length) || !out || !packed) return -1;
  *packed = 0;
  if (uint64_t(out_size) < uint64_t(length) + 18) return -1;
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return -1;
  static const uint8_t kHeader[10] = {0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0x03};
  std::memcpy(out, kHeader, sizeof kHeader);
  z.next_in = const_cast<uint8_t*>(data);
  z.avail_in = length;
  z.next_out = out + sizeof kHeader;
  z.avail_out = out_size - sizeof kHeader;
  const int rc = deflate(&z, Z_FINISH);
  const uint32_t room = z.avail_out;
  const uint32_t body = uint32_t(z.total_out);
  const int end = deflateEnd(&z);
  if (rc != Z_STREAM_END || room < kTrailer) return -1;
  uint8_t* trailer = out + sizeof kHeader + body;
  store_le32(trailer, uint32_t(crc32(crc32(0, nullptr, 0), data, length)));
  store_le32(trailer + 4, length);
  *packed = uint32_t(sizeof kHeader) + body + kTrailer;
  return end == Z_OK ? 0 : -1;
}
