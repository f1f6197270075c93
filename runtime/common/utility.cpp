/*
 * Converts addresses, numbers and hexadecimal text, computes content ids and a combined hash, and
 * recognises one kind of HTTP reply. Most functions stand alone. The hexadecimal readers share
 * hex_value, whose -1 marks a bad digit: kx_hex_2_int turns it into 0, while kx_string_to_cid
 * rejects the text. kx_calc_file_cid opens the file, lets hash_file feed all of it or three
 * sampled blocks to SHA-1, and closes it whatever the result. kx_srand and kx_rand use the C
 * library's process-wide generator, separate from kx_random_bytes.
 */
#include "runtime/common/utility.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "runtime/common/crc16.h"
#include "runtime/common/errcode.h"
#include "runtime/common/sha1.h"
#include "runtime/common/str.h"
#include "runtime/interface/file.h"
#include "runtime/interface/eintr.h"

uint32_t kx_inet_addr(const char* text) { return text ? inet_addr(text) : INADDR_NONE; }

int kx_inet_aton(const char* text, uint32_t* address) {
  const uint32_t a = kx_inet_addr(text);
  if (a == INADDR_NONE) return KX_INET_ATON_FAILED;
  if (address) *address = a;
  return 0;
}

int kx_inet_ntoa(uint32_t address, char* out, int size) {
  if (!out || size <= 0) return kx::INVALID_ARGUMENT;
  // The text is made in a full-size local buffer first, because inet_ntop fails on a short buffer
  // instead of cutting the text.
  char text[INET_ADDRSTRLEN];
  in_addr in{};
  in.s_addr = address;
  inet_ntop(AF_INET, &in, text, sizeof text);
  kx_strlcpy(out, text, size);
  return 0;
}

int kx_is_in_nat(uint32_t address) {
  // In host order the first octet is in the top bits, so each shift leaves just the network prefix
  // to compare.
  const uint32_t a = ntohl(address);
  if ((a >> 24) == 10) return 1;
  if ((a >> 20) == ((172u << 4) | 1)) return 1;  // 172.16.0.0/12
  if ((a >> 16) == ((192u << 8) | 168)) return 1;
  return 0;
}

int kx_atoi(const char* text) {
  if (!text) return 0;
  // strtol saturates at the limits of long; the comparisons below narrow that to int where long is
  // wider.
  const long v = std::strtol(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

void kx_srand(uint32_t seed) { std::srand(seed); }
int kx_rand() { return std::rand(); }

int kx_random_bytes(void* out, uint32_t length) {
  auto* p = static_cast<uint8_t*>(out);
  // getrandom may deliver fewer bytes than asked, so the loop continues behind what has arrived.
  // On an error the buffer may be partly filled.
  while (length > 0) {
    const ssize_t n = kx::retry_eintr([&] { return getrandom(p, length, 0); });
    if (n < 0) return errno;
    p += n;
    length -= static_cast<uint32_t>(n);
  }
  return 0;
}

// The cast drops the bits shifted above 16: 0x1234 becomes 0x3412. Swapping twice restores the
// value, so kx_ntohs can reuse this.
uint16_t kx_htons(uint16_t value) { return static_cast<uint16_t>(value << 8 | value >> 8); }
uint16_t kx_ntohs(uint16_t value) { return kx_htons(value); }

int kx_abs(int value) {
  // Negating INT_MIN would overflow, which is undefined.
  if (value == INT_MIN) return INT_MAX;
  return value < 0 ? -value : value;
}

namespace {
constexpr char kHexDigits[] = "0123456789ABCDEF";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

int char2hex(uint8_t byte, char* out, int size) {
  if (!out || size < 3) return -1;
  out[0] = kHexDigits[byte >> 4];
  out[1] = kHexDigits[byte & 15];
  out[2] = '\0';
  return 0;
}

int str2hex(const uint8_t* bytes, int count, char* out, int size) {
  if (!bytes || !out) return 0;
  // A byte is written only if both its digits fit: size 5 takes two bytes and leaves the fifth
  // character untouched.
  for (int i = 0, w = 0; i < count && w + 2 <= size; ++i, w += 2) {
    out[w] = kHexDigits[bytes[i] >> 4];
    out[w + 1] = kHexDigits[bytes[i] & 15];
  }
  return 0;
}

int kx_hex_2_int(char c) {
  const int v = hex_value(c);
  return v < 0 ? 0 : v;
}

uint32_t kx_hexstr_2_int(const char* text, int length) {
  if (!text || length <= 0 || length > 10) return 0;
  const bool prefixed = length >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  // Nine or ten characters pass only with a prefix, so at most eight digits are summed and 32 bits
  // suffice. "0x1F" gives 1 * 16 + 15 = 31.
  if (length > 8 && !prefixed) return 0;
  uint32_t v = 0;
  for (int i = prefixed ? 2 : 0; i < length; ++i) v = v * 16 + uint32_t(kx_hex_2_int(text[i]));
  return v;
}

int kx_str_to_u64(const char* text, int length, uint64_t* out) {
  if (!text || length <= 0 || !out) return kx::INVALID_ARGUMENT;
  uint64_t v = 0;
  // A bad character returns before the result is stored, so the caller's value is unchanged on
  // failure.
  for (int i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return kx::INVALID_ARGUMENT;
    v = v * 10 + uint64_t(text[i] - '0');
  }
  *out = v;
  return 0;
}

int kx_u64_to_str(uint64_t value, char* out, int size) {
  return kx_snprintf(out, size, "%llu", static_cast<unsigned long long>(value));
}

int kx_u32_to_str(uint32_t value, char* out, int size) { return kx_snprintf(out, size, "%u", value); }

int kx_data_cmp(const void* a, const void* b, int count) {
  // Tested before the pointers: an empty range is equal even when they are null.
  if (count <= 0) return 1;
  if (!a || !b) return 0;
  return std::memcmp(a, b, size_t(count)) == 0 ? 1 : 0;
}

int kx_is_cid_equal(const uint8_t* a, const uint8_t* b) {
  return a && b && std::memcmp(a, b, KX_CID_LEN) == 0 ? 1 : 0;
}

int kx_is_cid_valid(const uint8_t* cid) {
  if (!cid) return 0;
  for (int i = 0; i < KX_CID_LEN; ++i) {
    if (cid[i]) return 1;
  }
  return 0;
}

int kx_string_to_cid(const char* text, uint8_t* cid) {
  // strnlen looks at 40 characters at most, so a longer text is accepted and its rest ignored.
  if (!text || !cid || strnlen(text, 2 * KX_CID_LEN) < 2 * KX_CID_LEN) return -1;
  // Digits are collected locally so that a bad one leaves cid untouched. An all-zero id is still
  // copied out, with result 1.
  uint8_t bytes[KX_CID_LEN];
  for (int i = 0; i < KX_CID_LEN; ++i) {
    const int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return -1;
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  std::memcpy(cid, bytes, KX_CID_LEN);
  return kx_is_cid_valid(cid) ? 0 : 1;
}

uint64_t kx_generate_hash_from_size_crc_hashvalue(const uint8_t* bytes, uint32_t length) {
  if (!bytes || length == 0) return 0;
  uint32_t h = 0xFFFFFFFF;
  for (uint32_t i = 0; i < length; ++i) {
    h = (h << 4) + bytes[i];
    // Folds the top four bits into bits 4 to 7 and clears them, so the hash stays below 2^28 after
    // each byte.
    if (const uint32_t top = h & 0xF0000000) {
      h ^= top >> 24;
      h &= ~top;
    }
  }
  // The CRC runs over the whole input even past 2 GB, piece by piece.
  uint16_t crc = 0xFFFF;
  for (uint32_t done = 0; done < length;) {
    const uint32_t piece = length - done > 0x40000000u ? 0x40000000u : length - done;
    crc = kx_add_crc16(crc, bytes + done, static_cast<int>(piece));
    done += piece;
  }
  crc = kx_inv_crc16(crc);
  // The length's low half sits below the CRC: a length of 0x12345 contributes 0x2345.
  const uint32_t low = uint32_t(crc) << 16 | (length & 0xFFFF);
  return uint64_t(h) << 32 | low;
}

namespace {

// Three times kBlock. At exactly this size the blocks start at 0, 20480 and 40960 and cover the
// whole file; in a larger file they never overlap, and the bytes between them do not affect the
// id.
constexpr uint64_t kSampledFrom = 61440;
constexpr uint32_t kBlock = 20480;

int hash_file(int fd, uint8_t* cid) {
  uint64_t size = 0;
  if (int rc = kx_filesize(fd, &size)) return rc;
  if (size == 0) return -2;
  sha1_ctx ctx;
  sha1_initialize(&ctx);
  if (size < kSampledFrom) {
    std::vector<uint8_t> buf(size);
    uint32_t got = 0;
    if (kx_pread(fd, buf.data(), uint32_t(size), 0, &got) != 0 || got != size) return 253;
    sha1_update(&ctx, buf.data(), got);
  } else {
    std::vector<uint8_t> buf(kBlock);
    const struct {
      uint64_t offset;
      int short_read;
    } blocks[] = {{0, 252}, {size / 3, 251}, {size - kBlock, 250}};
    // The block order is part of the id, since SHA-1 depends on the sequence. A failed read gives
    // the same code as a short one.
    for (const auto& b : blocks) {
      uint32_t got = 0;
      if (kx_pread(fd, buf.data(), kBlock, b.offset, &got) != 0 || got != kBlock) return b.short_read;
      sha1_update(&ctx, buf.data(), kBlock);
    }
  }
  sha1_finish(&ctx, cid);
  return 0;
}

}  // namespace

int kx_calc_file_cid(const char* path, uint8_t* cid) {
  if (!path || !*path || !cid) return -1;
  int fd = -1;
  if (int rc = kx_open_ex(path, KX_OPEN_READ, &fd)) return rc;
  // The result is held until the descriptor is closed, so hash_file may return early anywhere.
  const int rc = hash_file(fd, cid);
  kx_close_ex(fd);
  return rc;
}

int is_cmwap_prompt_page(const char* reply, int length) {
  if (!reply || length <= 0) return 0;
  // The view carries the length, so the reply needs no terminator.
  const std::string_view text(reply, size_t(length));
  if (text.find("HTTP/1.1 200 ") == std::string_view::npos) return 0;
  const size_t header = text.find("Content-Type:");
  if (header == std::string_view::npos) return 0;
  // 13 is the length of "Content-Type:". The match is case-sensitive and takes the first
  // occurrence.
  std::string_view value = text.substr(header + 13);
  // Without a line end, find gives npos and the whole rest is kept; the next line then limits the
  // search to 63 bytes.
  value = value.substr(0, value.find("\r\n"));
  value = value.substr(0, 63);
  return value.find("vnd.wap.") != std::string_view::npos ? 1 : 0;
}
