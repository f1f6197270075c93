#include "runtime/gz/gzip.h"

#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "runtime/common/bytebuffer.h"
#include "runtime/common/mempool.h"
#include "runtime/interface/file.h"

namespace {

constexpr uint8_t kFlagHcrc = 0x02, kFlagExtra = 0x04, kFlagName = 0x08, kFlagComment = 0x10;
constexpr uint32_t kTrailer = 8;

// The 8 bytes after the deflate data: CRC-32 and length, little-endian.
struct Trailer {
  uint32_t crc = 0, length = 0;
};

Trailer read_trailer(const uint8_t* p) {
  auto* cursor = const_cast<uint8_t*>(p);  // only read through
  int32_t left = kTrailer;
  Trailer t;
  kx_get_int32_from_lt(&cursor, &left, &t.crc);
  kx_get_int32_from_lt(&cursor, &left, &t.length);
  return t;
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
  if (max_output > KX_GZ_MAX_DECODE) max_output = KX_GZ_MAX_DECODE;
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
  const uint64_t announced = length - uint32_t(header) >= kTrailer ? read_trailer(data + length - kTrailer).length : 0;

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
  const Trailer trailer = read_trailer(z.next_in);
  if (trailer.crc != uint32_t(crc) || trailer.length != *unpacked) return Z_DATA_ERROR;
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
  int32_t left = kTrailer;
  kx_set_int32_to_lt(&trailer, &left, uint32_t(crc32(crc32(0, nullptr, 0), data, length)));
  kx_set_int32_to_lt(&trailer, &left, length);
  *packed = uint32_t(sizeof kHeader) + body + kTrailer;
  return end == Z_OK ? 0 : -1;
}

namespace {

constexpr uint32_t kReadPiece = 4096;
// Output is written in large pieces: every write is flushed to storage.
constexpr uint32_t kWritePiece = 256u << 10;

// Both files, always closed.
struct FilePair {
  int in = -1, out = -1;
  ~FilePair() {
    if (in >= 0) kx_close_ex(in);
    if (out >= 0) kx_close_ex(out);
  }
};

int unpack_file(const char* gz_path, const char* plain_path, bool announce_end) {
  FilePair files;
  uint64_t size = 0;
  if (kx_open_ex(gz_path, KX_OPEN_READ, &files.in) != 0 || kx_filesize(files.in, &size) != 0) return -1;
  if (kx_open_ex(plain_path, KX_OPEN_CREATE | KX_OPEN_WRITE, &files.out) != 0) return -1;
  // Unpacking over an older, longer file must not leave its tail behind.
  if (ftruncate(files.out, 0) != 0) return -1;

  std::vector<uint8_t> in(kReadPiece), out(kWritePiece);
  uint32_t got = 0;
  if (kx_read(files.in, in.data(), kReadPiece, &got) != 0) return -1;
  const int header = check_header(in.data(), got);
  if (header < 0) return -1;
  Inflater inf;
  if (!inf.ok()) return -4;
  z_stream& z = inf.z();

  // The last 8 bytes of the file are the trailer, never given to inflate.
  const uint64_t body_end = size >= kTrailer ? size - kTrailer : 0;
  uint64_t total_read = got, chunk_start = 0;
  uint32_t chunk_skip = uint32_t(header);
  uint32_t staged = 0;
  uLong crc = crc32(0, nullptr, 0);
  uint64_t written = 0;
  int result = 0;
  bool ended = false;
  auto flush = [&]() {
    uint32_t n = 0;
    if (staged && (kx_write(files.out, out.data(), staged, &n) != 0 || n != staged)) return false;
    crc = crc32(crc, out.data(), staged);
    written += staged;
    staged = 0;
    return true;
  };

  for (;;) {
    const uint64_t usable_end = total_read < body_end ? total_read : body_end;
    const uint64_t from = chunk_start + chunk_skip;
    z.next_in = in.data() + chunk_skip;
    z.avail_in = usable_end > from ? uint32_t(usable_end - from) : 0;
    // Inflate again while input is left or the last call filled the output,
    // which may leave a match still to be copied.
    bool filled = false;
    while ((z.avail_in > 0 || filled) && !ended) {
      z.next_out = out.data() + staged;
      z.avail_out = kWritePiece - staged;
      const int rc = inflate(&z, Z_SYNC_FLUSH);
      staged = kWritePiece - z.avail_out;
      filled = z.avail_out == 0;
      if (rc == Z_STREAM_END) {
        ended = true;
      } else if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR) {
        result = -3;
      } else if (rc == Z_MEM_ERROR) {
        result = -4;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        result = -3;
      }
      if (result) break;
      if (staged == kWritePiece && !flush()) return -1;
    }
    if (result || ended || total_read >= body_end) break;
    chunk_start = total_read;
    chunk_skip = 0;
    if (kx_read(files.in, in.data(), kReadPiece, &got) != 0) {
      flush();
      return -1;
    }
    if (got == 0) break;  // the file shrank under us
    total_read += got;
  }
  if (!flush()) return -1;
  if (result) return result;
  if (announce_end && total_read >= body_end) std::fputs("@@@@####$$$$$total_read_size >= file_size -8 and break", stdout);

  // Only a complete stream whose trailer matches what was written is a success.
  uint8_t trailer[kTrailer];
  uint32_t n = 0;
  if (!ended || size < kTrailer || kx_pread(files.in, trailer, kTrailer, size - kTrailer, &n) != 0 ||
      n != kTrailer) {
    return -3;
  }
  const Trailer t = read_trailer(trailer);
  return t.crc == uint32_t(crc) && t.length == uint32_t(written) ? 0 : -3;
}

}  // namespace

int kx_uncompress_file(const char* gz_path, const char* plain_path) { return unpack_file(gz_path, plain_path, true); }

int kx_gz_uncompress_file(const char* gz_path, const char* plain_path) {
  return unpack_file(gz_path, plain_path, false);
}
