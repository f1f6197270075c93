#pragma once
// Fixed-size unsigned integers for the login's RSA block encryption: 36 u32
// words, word 0 the number of words in use (at least 1), words 1..35 the value
// least significant first, every word above the length zero. Results go to a
// separate record; sources are never modified, and a result may share its
// record with a source.
#include <cstdint>

struct big_int {
  static constexpr int kWords = 36;
  static constexpr int kMaxLength = kWords - 1;  // 1,120 bits

  uint32_t word[kWords];

  // 1 when a > b, -1 when a < b, 0 when equal.
  static int cmp(const big_int& a, const big_int& b);
  // The arithmetic returns 0, or -1 when the result would not fit in 35 words
  // (r is then zero) or a divisor is zero.
  static int add(big_int& r, const big_int& a, const big_int& b);
  static int add_by_u32(big_int& r, const big_int& a, uint32_t k);
  // a - b when a > b, otherwise zero.
  static int sub(big_int& r, const big_int& a, const big_int& b);
  static int mul(big_int& r, const big_int& a, const big_int& b);
  static int mul_by_u32(big_int& r, const big_int& a, uint32_t k);
  static int div_by_u32(big_int& r, const big_int& a, uint32_t k);
  // a mod k; 0 for k = 0.
  static uint32_t mod_by_u32(const big_int& a, uint32_t k);
  static int mod(big_int& r, const big_int& a, const big_int& n);
  // The value of `length` hexadecimal characters of either case; any other
  // character counts as a 0 digit. -1 when more than 280 digits are given.
  static int get(big_int& r, const char* text, int length);
  // Upper-case hexadecimal without leading zeros ("0" for zero) and a NUL;
  // -1 unless size > 8 x the length of a.
  static int put(const big_int& a, char* text, int size);
  // base ^ exponent mod modulus.
  static int rsa(big_int& r, const big_int& base, const big_int& exponent, const big_int& modulus);

  static void set_u32(big_int& r, uint32_t value);
  bool is_zero() const { return word[0] == 1 && word[1] == 0; }
};
