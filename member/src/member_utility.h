#pragma once
// Password digests and their RSA block encryption for the login command, and
// the level tables behind the account's title, next-level points and days.
#include <cstddef>
#include <cstdint>

// Clears a buffer that held a secret in a way the compiler cannot drop.
void member_wipe(void* buffer, size_t length);

// MD5 of the password bytes as 32 lower-case hexadecimal characters and a NUL
// (out holds 33 bytes); 0, or 1624 without a buffer.
int encode_password_by_md5(const char* password, int length, char* out);
// MD5 of the first digest's text, the same way; 0 or 1624.
int member_double_md5(char* out, const char* digest_text, int length);

// The 64-character encrypted form of the second digest, zero-terminated in a
// 65-byte out. The modulus is the account service's public key, 32
// hexadecimal digits; its top 32 bits must not all be zero so that every
// 96-bit block lies below it. 0; 1624 for missing or malformed arguments
// (nothing written); -1 when a block cannot be written.
int member_rsa(char* out, const char* second_digest, const char* modulus_hex);

constexpr int MEMBER_LEVEL_COUNT = 55;
constexpr uint32_t MEMBER_TOP_POINTS = 99999999;
// Points at which level n ends, n from 1 to 55; 99999999 above 55 (and for 0).
uint32_t get_member_account(uint32_t n);
// The title of a level, UTF-8 with its NUL, into out (16 bytes); 0, or 1624
// without a buffer.
int get_member_military_title(uint32_t level, char* out);
// Days to reach the next level at the daily rate of the VIP grade, rounded up.
uint32_t get_update_days(uint32_t points, uint32_t vip_grade);
