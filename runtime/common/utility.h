#pragma once
// Number, address and hexadecimal conversions, content ids (kx_cid) and small
// helpers used across the engine, the task manager and the application.
#include <cstdint>

#include "runtime/common/format.h"  // kx_u32toa, kx_u64toa, kx_i32toa, kx_i64toa

// A content id: 20 bytes (a SHA-1 digest); all zero means invalid. Its text
// form is 40 hexadecimal characters.
constexpr int KX_CID_LEN = 20;
typedef uint8_t kx_cid[KX_CID_LEN];

constexpr int KX_INET_ATON_FAILED = 1924;

// Addresses are u32 in network byte order.
uint32_t kx_inet_addr(const char* text);
// 0, or 1924 when the text is no dotted address (255.255.255.255 included).
int kx_inet_aton(const char* text, uint32_t* address);
// Dotted text, cut to fit `size` bytes with its NUL. 1624 without a buffer.
int kx_inet_ntoa(uint32_t address, char* out, int size);
// 1 for 10.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16, else 0.
int kx_is_in_nat(uint32_t address);

// Leading blanks, a sign and decimal digits, like atoi; out-of-range values
// are clamped to INT_MIN / INT_MAX instead of being undefined. 0 for null.
int kx_atoi(const char* text);
// Non-security picks only (the random range node and such). Keys, nonces
// and tokens come from kx_random_bytes.
void kx_srand(uint32_t seed);
int kx_rand();
// Fills `length` bytes from the kernel's random source (getrandom); 0, or the
// error number.
int kx_random_bytes(void* out, uint32_t length);

uint16_t kx_htons(uint16_t value);
uint16_t kx_ntohs(uint16_t value);
// Absolute value; INT_MIN gives INT_MAX.
int kx_abs(int value);

// Two upper-case digits and a NUL; -1 when size is below 3.
int char2hex(uint8_t byte, char* out, int size);
// Two upper-case digits per byte while they fit in size; no NUL. 0.
int str2hex(const uint8_t* bytes, int count, char* out, int size);
// The value of a hexadecimal digit of either case; 0 for any other character.
int kx_hex_2_int(char c);
// At most 10 characters; above 8 they need a "0x"/"0X" prefix (else 0). A
// prefix is skipped; non-digits count as 0.
uint32_t kx_hexstr_2_int(const char* text, int length);
// Decimal digits only (1624 for null, length 0 or any other character); the
// value wraps modulo 2^64.
int kx_str_to_u64(const char* text, int length, uint64_t* out);
// "%llu" / "%u" into a buffer of `size` bytes; the formatter's result.
int kx_u64_to_str(uint64_t value, char* out, int size);
inline int kx_u64_to_str(uint32_t low, uint32_t high, char* out, int size) {
  return kx_u64_to_str(uint64_t(high) << 32 | low, out, size);
}
int kx_u32_to_str(uint32_t value, char* out, int size);
// 1 when the first `count` bytes are equal, else 0.
int kx_data_cmp(const void* a, const void* b, int count);

// 1 when both are present and equal.
int kx_is_cid_equal(const uint8_t* a, const uint8_t* b);
// 1 when present and not all zero.
int kx_is_cid_valid(const uint8_t* cid);
// -1 for a null argument, fewer than 40 characters or a non-hex character
// among the first 40; else 0, or 1 when the 20 bytes are all zero.
int kx_string_to_cid(const char* text, uint8_t* cid);

// 0 for null or empty input; else the ELF hash of the bytes (started from
// 0xFFFFFFFF) in the high word, and the CRC-16/X-25 of the bytes and the
// length's low 16 bits in the low word.
uint64_t kx_generate_hash_from_size_crc_hashvalue(const uint8_t* bytes, uint32_t length);

// The content id of a file: SHA-1 of the whole file below 61,440 bytes, else
// of the three 20,480-byte blocks at offsets 0, size / 3 and size - 20,480.
// 0; -1 for a null or empty path or null out; -2 for an empty file; 253 for a
// short read of a whole file, 252, 251 and 250 for the three blocks; else the
// file layer's error.
int kx_calc_file_cid(const char* path, uint8_t* cid);

// 1 when a reply holds "HTTP/1.1 200 " and a Content-Type containing
// "vnd.wap." (a mobile operator's prompt page), else 0.
int is_cmwap_prompt_page(const char* reply, int length);
