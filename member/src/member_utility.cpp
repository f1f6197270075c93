/*
 * Produces the digest and encrypted fields of a login, and answers questions about account levels
 * from a points table built at compile time. The digest side is a chain: the password is hashed to
 * text, that text is hashed again, and member_rsa encrypts the second text in two blocks with
 * fresh padding. The level side shares one ascending table, indexed from 0 while levels count from
 * 1. The functions keep no state between calls.
 */
#include "member/src/member_utility.h"

#include <array>
#include <cstring>
#include <string.h>

#include "member/src/big_int.h"
#include "runtime/common/errcode.h"
#include "runtime/common/md5.h"
#include "runtime/common/url.h"
#include "runtime/common/utility.h"

void member_wipe(void* buffer, size_t length) {
  if (buffer && length) explicit_bzero(buffer, length);
}

namespace {

constexpr char hex_str[] = "0123456789ABCDEF";
constexpr char strE[] = "10001";

// Null data passes only with length 0, and out needs room for 33 bytes.
int md5_text(const char* data, int length, char* out) {
  if (!out || length < 0 || (!data && length > 0)) return kx::INVALID_ARGUMENT;
  md5_ctx ctx;
  md5_initialize(&ctx);
  md5_update(&ctx, data, uint32_t(length));
  uint8_t digest[16];
  md5_finish(&ctx, digest);
  str2hex(digest, 16, out, 32);
  // The terminator goes in before the lower-casing, which is given no length.
  out[32] = '\0';
  kx_string_to_low_case(out);
  member_wipe(digest, sizeof digest);
  member_wipe(&ctx, sizeof ctx);
  return 0;
}

bool all_hex(const char* text, int length) {
  for (int i = 0; i < length; ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

int encode_password_by_md5(const char* password, int length, char* out) {
  return md5_text(password, length, out);
}

int member_double_md5(char* out, const char* digest_text, int length) {
  return md5_text(digest_text, length, out);
}

int member_rsa(char* out, const char* second_digest, const char* modulus_hex) {
  if (!out || !second_digest || !modulus_hex) return kx::INVALID_ARGUMENT;
  // Reading at most 33 characters tells exactly 32 from longer text. Eight leading zeros would
  // mean an empty top word; without them the modulus is at least 2^96, above any 24-digit block.
  if (strnlen(second_digest, 33) != 32 || strnlen(modulus_hex, 33) != 32 || !all_hex(modulus_hex, 32) ||
      std::strspn(modulus_hex, "0") >= 8)
    return kx::INVALID_ARGUMENT;

  // Padding digits from the system's random source: they are all that keeps
  // two encryptions of one digest apart.
  uint8_t random[16];
  if (kx_random_bytes(random, sizeof random) != 0) return -1;
  char pad[16];
  // 256 is a multiple of 16, so the remainder favours no digit.
  for (int i = 0; i < 16; ++i) pad[i] = hex_str[random[i] % 16];
  member_wipe(random, sizeof random);

  big_int n, e;
  big_int::get(n, modulus_hex, 32);
  big_int::get(e, strE, int(sizeof strE) - 1);

  int rc = 0;
  char result[65];
  // Block k joins 16 digest digits and 8 padding digits, 24 in all: block 1 takes digest
  // characters 16 to 31 and padding 8 to 15.
  for (int k = 0; k < 2 && rc == 0; ++k) {
    char block[24];
    std::memcpy(block, second_digest + 16 * k, 16);
    std::memcpy(block + 16, pad + 8 * k, 8);
    big_int m, c;
    big_int::get(m, block, 24);
    char text[33];
    if (big_int::rsa(c, m, e, n) != 0 || big_int::put(c, text, sizeof text) != 0) {
      rc = -1;
    } else {
      const size_t have = std::strlen(text);
      // The number's text has no leading zeros, so a 30-character result gets two in front; each
      // block must fill exactly 32 places.
      std::memset(result + 32 * k, '0', 32 - have);
      std::memcpy(result + 32 * k + (32 - have), text, have);
    }
    member_wipe(block, sizeof block);
    member_wipe(&m, sizeof m);
    member_wipe(text, sizeof text);
  }
  member_wipe(pad, sizeof pad);
  if (rc == 0) {
    result[64] = '\0';
    // Copied only after both blocks succeed, so a failure leaves out untouched.
    std::memcpy(out, result, 65);
  }
  member_wipe(result, sizeof result);
  return rc;
}

namespace {

constexpr std::array<uint32_t, MEMBER_LEVEL_COUNT> make_levels() {
  std::array<uint32_t, MEMBER_LEVEL_COUNT> t{};
  // Level 1 ends at 50*1*4 = 200, level 8 at 50*8*11 = 4400.
  for (uint32_t k = 0; k < MEMBER_LEVEL_COUNT; ++k) t[k] = 50 * (k + 1) * (k + 4);
  return t;
}

constexpr auto g_level_account = make_levels();

constexpr char g_military_title[15][13] = {
    "列兵", "少尉", "中尉", "上尉", "少校", "中校", "上校", "大校",
    "少将", "中将", "上将", "大将", "元帅", "大元帅", "全球联军",
};

int title_index(uint32_t level) {
  if (level == 0) return -1;
  if (level <= 7) return int(level) - 1;
  if (level <= 11) return 7;
  if (level <= 15) return 8;
  if (level <= 31) return 9;
  if (level <= 35) return 10;
  if (level <= 41) return 11;
  if (level <= 47) return 12;
  if (level <= 54) return 13;
  return 14;
}

}  // namespace

uint32_t get_member_account(uint32_t n) {
  if (n >= 1 && n <= MEMBER_LEVEL_COUNT) return g_level_account[n - 1];
  return MEMBER_TOP_POINTS;
}

int get_member_military_title(uint32_t level, char* out) {
  if (!out) return kx::INVALID_ARGUMENT;
  const int i = title_index(level);
  if (i < 0) {
    out[0] = '\0';
    return 0;
  }
  std::memcpy(out, g_military_title[i], std::strlen(g_military_title[i]) + 1);
  return 0;
}

uint32_t get_update_days(uint32_t points, uint32_t vip_grade) {
  uint32_t target = MEMBER_TOP_POINTS;
  // The table ascends, so the first entry above points is the next threshold; points equal to an
  // entry move on to the following one.
  for (uint32_t level : g_level_account) {
    if (level > points) {
      target = level;
      break;
    }
  }
  const uint32_t rate = vip_grade <= 6 ? 70 + 10 * vip_grade : 140;
  // Points past the top target need nothing more.
  if (points >= target) return 0;
  // With 1234 points and grade 3 the target is 1400 and the rate 100: (166 + 99) / 100 gives 2
  // days.
  return (target - points + rate - 1) / rate;
}
