/*
 * Translates tree records between the in-memory trm_record and their 92 stored bytes, and supplies
 * the hashes, length check and file access that go with them. Values are moved byte by byte, so
 * the stored form depends neither on the host's byte order nor on struct padding. Encoding and
 * decoding use the same offsets and must be changed together. Decoding checks nothing;
 * trm_record_lengths_ok is the separate test for what was read. No state is kept here: callers
 * hold the descriptor and the offsets.
 */
#include "evm/tree_manager/tree_store.h"

#include <cstring>

#include "runtime/common/crc16.h"
#include "runtime/interface/file.h"

namespace {

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t* p) {
  // Each byte is widened to uint32_t before the shift; as a plain int, a top byte of 0x80 or more
  // would be shifted into the sign bit.
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint64_t get64(const uint8_t* p) { return uint64_t{get32(p)} | uint64_t{get32(p + 4)} << 32; }

}  // namespace

uint64_t trm_hash(const void* bytes, uint32_t length) {
  if (length == 0 || !bytes) return 0;
  const auto* p = static_cast<const uint8_t*>(bytes);
  uint32_t h = 0xFFFFFFFFu;
  for (uint32_t i = 0; i < length; ++i) {
    // The start value only affects the low bits here: for the single byte 0x61, 0xFFFFFFF0 + 0x61
    // wraps to 0x51, which becomes the high half of the result.
    h = (h << 4) + p[i];
    if (uint32_t g = h & 0xF0000000u) {
      // The top four bits are folded into bits 4 to 7 and then cleared, so h is below 0x10000000
      // after each round and the next shift by four loses nothing.
      h ^= g >> 24;
      h &= ~g;
    }
  }
  uint16_t crc = kx_inv_crc16(kx_add_crc16(0xFFFF, p, static_cast<int>(length)));
  return uint64_t{h} << 32 | uint64_t{crc} << 16 | (length & 0xFFFFu);
}

void trm_encode_record(const trm_record& r, uint8_t out[TRM_RECORD_BASE]) {
  put16(out + 0, r.valid);
  // Bytes 2 and 3 are written as a constant and skipped by trm_decode_record, so whatever a file
  // held there does not survive decoding and encoding again.
  put16(out + 2, 0xFFFF);
  put32(out + 4, r.length);
  put32(out + 8, r.id);
  put32(out + 12, r.parent);
  put32(out + 16, r.prev);
  put32(out + 20, r.next);
  put32(out + 24, r.first_child);
  put32(out + 28, r.last_child);
  put32(out + 32, r.child_count);
  put32(out + 36, r.data_length);
  put32(out + 40, r.name_length);
  put32(out + 44, r.root_flag);
  put64(out + 48, r.data_hash);
  put64(out + 56, r.name_hash);
  put32(out + 64, r.created);
  put32(out + 68, r.saved);
  put32(out + 72, r.reserved72);
  // Offset 76 is not a multiple of eight, which is fine only because put64 and get64 work on
  // single bytes.
  put64(out + 76, r.reserved76);
  put32(out + 84, r.reserved84);
  put32(out + 88, r.extra_length);
}

void trm_decode_record(const uint8_t in[TRM_RECORD_BASE], trm_record* r) {
  r->valid = get16(in + 0);
  r->length = get32(in + 4);
  r->id = get32(in + 8);
  r->parent = get32(in + 12);
  r->prev = get32(in + 16);
  r->next = get32(in + 20);
  r->first_child = get32(in + 24);
  r->last_child = get32(in + 28);
  r->child_count = get32(in + 32);
  r->data_length = get32(in + 36);
  r->name_length = get32(in + 40);
  r->root_flag = get32(in + 44);
  r->data_hash = get64(in + 48);
  r->name_hash = get64(in + 56);
  r->created = get32(in + 64);
  r->saved = get32(in + 68);
  r->reserved72 = get32(in + 72);
  r->reserved76 = get64(in + 76);
  r->reserved84 = get32(in + 84);
  r->extra_length = get32(in + 88);
}

bool trm_record_lengths_ok(const trm_record& r) {
  if (r.name_length > TRM_MAX_NAME) return false;
  // Summed in 64 bits so that huge stored lengths cannot wrap round to a matching value. With 100
  // data bytes, a 5-byte name and no extra bytes, length must be 84 + 100 + 5 = 189.
  uint64_t sum = uint64_t{TRM_FIXED_SIZE} + r.data_length + r.name_length + r.extra_length;
  return sum == r.length;
}

std::string trm_new_file_bytes() {
  std::string bytes(TRM_HEADER_SIZE + 1, '\0');
  auto* p = reinterpret_cast<uint8_t*>(bytes.data());
  put16(p + 2, 2);
  put32(p + 8, 1);
  return bytes;
}

bool trm_pread(int fd, void* buffer, uint32_t length, uint64_t offset) {
  uint32_t got = 0;
  // Both tests are needed: a read that ends early at the end of the file may report no error, and
  // only the count shows it.
  return kx_pread_full(fd, buffer, length, offset, &got) == 0 && got == length;
}

bool trm_pwrite(int fd, const void* buffer, uint32_t length, uint64_t offset) {
  uint32_t done = 0;
  return kx_pwrite_unflushed(fd, buffer, length, offset, &done) == 0;
}

uint64_t trm_file_size(int fd) {
  // A size query that fails without setting the variable comes back as 0, the same as an empty
  // file.
  uint64_t size = 0;
  kx_filesize(fd, &size);
  return size;
}

int trm_replace_file(const std::string& path, const std::string& bytes) {
  // Any failure becomes TRM_SHORT_WRITE, so the caller does not learn the underlying code.
  return kx_replace_file(path.c_str(), "trmstore", bytes.data(), static_cast<uint32_t>(bytes.size())) ? TRM_SHORT_WRITE
                                                                                                       : 0;
}
