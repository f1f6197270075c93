#include "runtime/gz/gzip.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "runtime/common/bytebuffer.h"
#include "runtime/common/log.h"
#include "runtime/common/mempool.h"
#include "runtime/interface/eintr.h"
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

constexpr uint32_t kHeaderWindow = 4096;  // a file's headers must fit in this many bytes

// Results of the member loop besides zlib's codes.
constexpr int kReadFailed = -100, kWriteFailed = -101, kTooLarge = -102, kBadFirstHeader = -103;

// The gzip data not used yet, as a window that can be topped up.
class Source {
 public:
  virtual ~Source() = default;
  // Makes at least `want` bytes visible unless the data ends first; false
  // on a read error.
  virtual bool fill(uint32_t want) = 0;
  void take(uint32_t n) {
    data += n;
    avail -= n;
  }
  const uint8_t* data = nullptr;
  uint32_t avail = 0;
  uint32_t header_window = UINT32_MAX;  // a header must fit in this many bytes
};

// Where unpacked bytes go: room to inflate into, then what was put there.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool room(uint8_t** at, uint32_t* size) = 0;
  virtual bool put(uint32_t produced) = 0;
};

// Unpacks every member, as gzip(1) does: after a member's trailer either the
// data ends or the next member starts; anything else is damage. The first
// member's fixed header bytes are not checked (only its flags), later ones
// must start with the gzip magic and method. More than max_output bytes in
// all gives kTooLarge.
int inflate_members(Source& in, Sink& out, uint64_t max_output) {
  Inflater inf;
  if (!inf.ok()) return Z_MEM_ERROR;
  z_stream& z = inf.z();
  uint64_t total = 0;
  for (bool first = true;; first = false) {
    if (!in.fill(kHeaderWindow)) return kReadFailed;
    if (!first) {
      if (in.avail == 0) return 0;
      if (in.avail < 3 || in.data[0] != 0x1F || in.data[1] != 0x8B || in.data[2] != 0x08) return Z_DATA_ERROR;
      if (inflateReset(&z) != Z_OK) return Z_STREAM_ERROR;
    }
    const int header = check_header(in.data, in.avail < in.header_window ? in.avail : in.header_window);
    if (header < 0) return first ? kBadFirstHeader : Z_DATA_ERROR;
    in.take(uint32_t(header));
    uLong crc = crc32(0, nullptr, 0);
    uint32_t length = 0;  // modulo 2^32, as the trailer holds it
    for (;;) {
      if (in.avail == 0) {
        if (!in.fill(1)) return kReadFailed;
        if (in.avail == 0) return Z_BUF_ERROR;  // the data ends inside the member
      }
      uint8_t* at = nullptr;
      uint32_t size = 0;
      if (!out.room(&at, &size)) return kWriteFailed;
      z.next_in = const_cast<uint8_t*>(in.data);
      z.avail_in = in.avail;
      z.next_out = at;
      z.avail_out = size;
      const int rc = inflate(&z, Z_NO_FLUSH);
      in.take(in.avail - z.avail_in);
      const uint32_t produced = size - z.avail_out;
      crc = crc32(crc, at, produced);
      length += produced;
      total += produced;
      if (total > max_output) return kTooLarge;
      if (!out.put(produced)) return kWriteFailed;
      if (rc == Z_STREAM_END) break;
      // Z_BUF_ERROR: no progress for want of input or room, both refilled above.
      if (rc != Z_OK && rc != Z_BUF_ERROR) return rc;
    }
    if (!in.fill(kTrailer)) return kReadFailed;
    if (in.avail < kTrailer) return Z_BUF_ERROR;
    const Trailer t = read_trailer(in.data);
    if (t.crc != uint32_t(crc) || t.length != length) return Z_DATA_ERROR;
    in.take(kTrailer);
  }
}

class BufferSource : public Source {
 public:
  BufferSource(const uint8_t* bytes, uint32_t length) {
    data = bytes;
    avail = length;
  }
  bool fill(uint32_t) override { return true; }
};

// The caller's kx_malloc buffer, doubled while the output does not fit: it
// grows with what actually arrives, never with what a trailer claims.
class BufferSink : public Sink {
 public:
  BufferSink(uint8_t** buffer, uint32_t* capacity, uint32_t* unpacked, uint32_t max_output)
      : buffer_(buffer), capacity_(capacity), unpacked_(unpacked), max_output_(max_output) {}
  bool room(uint8_t** at, uint32_t* size) override {
    if (*unpacked_ == *capacity_ || !*buffer_) {
      // One byte past the cap at most, so that output beyond it is seen.
      const uint64_t want = *capacity_ ? uint64_t(*capacity_) * 2 : 4096;
      const uint32_t grown = uint32_t(want < uint64_t(max_output_) + 1 ? want : uint64_t(max_output_) + 1);
      if (grown <= *capacity_ && *buffer_) return false;
      uint8_t* bigger = nullptr;
      if (kx_malloc(grown, &bigger)) return false;
      prefer_huge_pages(bigger, grown);
      if (*unpacked_) std::memcpy(bigger, *buffer_, *unpacked_);
      kx_free(*buffer_);
      *buffer_ = bigger;
      *capacity_ = grown;
    }
    *at = *buffer_ + *unpacked_;
    *size = *capacity_ - *unpacked_;
    return true;
  }
  bool put(uint32_t produced) override {
    *unpacked_ += produced;
    return true;
  }

 private:
  uint8_t** buffer_;
  uint32_t* capacity_;
  uint32_t* unpacked_;
  uint32_t max_output_;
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
  if (check_header(data, length) < 0) return -1;
  BufferSource in(data, length);
  BufferSink out(buffer, capacity, unpacked, max_output);
  const int rc = inflate_members(in, out, max_output);
  switch (rc) {
    case kTooLarge:
    case kWriteFailed:  // no memory
    case kBadFirstHeader:
      return -1;
    default:
      return rc;
  }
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

constexpr uint32_t kReadPiece = 64u << 10;
constexpr uint32_t kWritePiece = 256u << 10;

class FileSource : public Source {
 public:
  explicit FileSource(int fd) : fd_(fd), buf_(kReadPiece) { header_window = kHeaderWindow; }
  bool fill(uint32_t want) override {
    if (avail >= want || ended_) return true;
    if (avail) std::memmove(buf_.data(), data, avail);
    data = buf_.data();
    while (avail < want && !ended_) {
      uint32_t got = 0;
      if (kx_read(fd_, buf_.data() + avail, uint32_t(buf_.size()) - avail, &got) != 0) return false;
      if (got == 0) ended_ = true;
      avail += got;
    }
    return true;
  }
  bool ended() const { return ended_; }

 private:
  int fd_;
  std::vector<uint8_t> buf_;
  bool ended_ = false;
};

// Output staged in large pieces; the temporary file is flushed once, when
// it takes the target's place.
class FileSink : public Sink {
 public:
  explicit FileSink(int fd) : fd_(fd), buf_(kWritePiece) {}
  bool room(uint8_t** at, uint32_t* size) override {
    if (staged_ == buf_.size() && !flush()) return false;
    *at = buf_.data() + staged_;
    *size = uint32_t(buf_.size()) - staged_;
    return true;
  }
  bool put(uint32_t produced) override {
    staged_ += produced;
    return true;
  }
  bool flush() {
    for (uint32_t done = 0; done < staged_;) {
      const ssize_t w = kx::retry_eintr([&] { return write(fd_, buf_.data() + done, staged_ - done); });
      if (w <= 0) return false;
      done += uint32_t(w);
    }
    staged_ = 0;
    return true;
  }

 private:
  int fd_;
  std::vector<uint8_t> buf_;
  uint32_t staged_ = 0;
};

// Unpacks into a temporary file beside the target, which replaces the
// target only when everything was unpacked and verified: a failure, a full
// disk or a kill leaves the old file as it was.
int unpack_file(const char* gz_path, const char* plain_path, bool announce_end, uint64_t max_output) {
  int in_fd = -1;
  if (kx_open_ex(gz_path, KX_OPEN_READ, &in_fd) != 0) return -1;
  struct stat st;
  const uint32_t mode = plain_path && stat(plain_path, &st) == 0 ? st.st_mode & 0777 : 0644;
  kx_temp_file tmp;
  if (kx_temp_file_open(plain_path, "kxgz", mode, &tmp) != 0) {
    kx_close_ex(in_fd);
    return -1;
  }
  FileSource in(in_fd);
  FileSink out(tmp.fd);
  int rc = inflate_members(in, out, max_output);
  if (rc == 0 && !out.flush()) rc = kWriteFailed;
  kx_close_ex(in_fd);
  if (rc != 0) {
    kx_temp_file_discard(&tmp);
    switch (rc) {
      case kReadFailed:
      case kWriteFailed:
      case kBadFirstHeader:
        return -1;
      case Z_MEM_ERROR:
        return -4;
      default:  // damage, a dictionary, an early end, too much output
        return -3;
    }
  }
  if (kx_temp_file_commit(&tmp) != 0) return -1;
  if (announce_end) kx_log_debug("@@@@####$$$$$total_read_size >= file_size -8 and break\n");
  return 0;
}

}  // namespace

int kx_uncompress_file(const char* gz_path, const char* plain_path, uint64_t max_output) {
  return unpack_file(gz_path, plain_path, true, max_output);
}

int kx_gz_uncompress_file(const char* gz_path, const char* plain_path, uint64_t max_output) {
  return unpack_file(gz_path, plain_path, false, max_output);
}
