/*
 * Does unsigned arithmetic on fixed 35-word numbers, up to modular exponentiation. The arithmetic
 * loops compute into a local word array and hand it to store, which trims the length, rejects a
 * value that is too wide and writes a fully zeroed record. The loops lean on that form: words
 * above the length are read as zeros, and comparison trusts the lengths. rsa sits on top,
 * combining mod with mod_mul, which in turn uses mul_by_u32, add and mod.
 */
#include "member/src/big_int.h"

#include <cstring>

namespace {

using u64 = uint64_t;

// Scratch wide enough for a product of two full values before it is checked.
struct wide {
  static constexpr int kWords = 2 * big_int::kMaxLength + 2;
  uint32_t v[kWords];
};

int length_of(const uint32_t* v, int n) {
  while (n > 1 && v[n - 1] == 0) --n;
  return n;
}

// Stores the value words v[0..n) as r; -1 and zero when they do not fit.
int store(big_int& r, const uint32_t* v, int n) {
  n = length_of(v, n);
  // A fresh record zeroes the words above the length, which add reads without checking the shorter
  // operand's length. r is written last because it may be the source v was computed from.
  big_int out{};
  if (n > big_int::kMaxLength) {
    out.word[0] = 1;
    r = out;
    return -1;
  }
  out.word[0] = uint32_t(n);
  std::memcpy(out.word + 1, v, size_t(n) * 4);
  r = out;
  return 0;
}

int len(const big_int& a) {
  // Clamps the length to 1..35, so the loops stay inside word whatever the record holds.
  const int n = int(a.word[0]);
  return n < 1 ? 1 : (n > big_int::kMaxLength ? big_int::kMaxLength : n);
}

int bit_length(const big_int& a) {
  const int n = len(a);
  uint32_t top = a.word[n];
  if (n == 1 && top == 0) return 0;
  int bits = 32 * (n - 1);
  while (top) {
    ++bits;
    top >>= 1;
  }
  return bits;
}

bool bit(const big_int& a, int i) { return (a.word[1 + i / 32] >> (i % 32)) & 1u; }

}  // namespace

void big_int::set_u32(big_int& r, uint32_t value) {
  r = big_int{};
  r.word[0] = 1;
  r.word[1] = value;
}

int big_int::cmp(const big_int& a, const big_int& b) {
  const int la = len(a), lb = len(b);
  // Unequal lengths decide alone only because a stored value has no leading zero words.
  if (la != lb) return la > lb ? 1 : -1;
  for (int i = la; i >= 1; --i) {
    if (a.word[i] != b.word[i]) return a.word[i] > b.word[i] ? 1 : -1;
  }
  return 0;
}

int big_int::add(big_int& r, const big_int& a, const big_int& b) {
  uint32_t v[kMaxLength + 1] = {};
  const int n = len(a) > len(b) ? len(a) : len(b);
  u64 carry = 0;
  for (int i = 0; i < n; ++i) {
    const u64 s = u64(a.word[i + 1]) + b.word[i + 1] + carry;
    v[i] = uint32_t(s);
    carry = s >> 32;
  }
  // The final carry gets a word of its own; store drops it when zero and returns -1 when it makes
  // a 36th word.
  v[n] = uint32_t(carry);
  return store(r, v, n + 1);
}

int big_int::add_by_u32(big_int& r, const big_int& a, uint32_t k) {
  big_int b;
  set_u32(b, k);
  return add(r, a, b);
}

int big_int::sub(big_int& r, const big_int& a, const big_int& b) {
  // Past this test a > b, so b is no longer than a and the last borrow comes out 0.
  if (cmp(a, b) <= 0) {
    set_u32(r, 0);
    return 0;
  }
  uint32_t v[kMaxLength] = {};
  const int n = len(a);
  int64_t borrow = 0;
  for (int i = 0; i < n; ++i) {
    int64_t d = int64_t(a.word[i + 1]) - int64_t(b.word[i + 1]) - borrow;
    borrow = d < 0;
    if (d < 0) d += int64_t(1) << 32;
    v[i] = uint32_t(d);
  }
  return store(r, v, n);
}

int big_int::mul(big_int& r, const big_int& a, const big_int& b) {
  if (len(b) == 1) return mul_by_u32(r, a, b.word[1]);
  wide w{};
  const int la = len(a), lb = len(b);
  // Column by column: a 64-bit accumulator and a carry word above it.
  u64 acc = 0;
  uint32_t high = 0;
  for (int col = 0; col < la + lb - 1; ++col) {
    // Limits i so that both i and col - i are valid indexes: with la = 3, lb = 2 and col = 3 only
    // i = 2 is left, paired with index 1 of b.
    const int lo = col - lb + 1 > 0 ? col - lb + 1 : 0;
    const int hi = col < la - 1 ? col : la - 1;
    for (int i = lo; i <= hi; ++i) {
      const u64 p = u64(a.word[i + 1]) * b.word[col - i + 1];
      const u64 s = acc + p;
      // A sum smaller than acc has wrapped past 2^64. Each wrap is worth 2^32 in the next column,
      // which is why high returns in the upper half of acc.
      if (s < acc) ++high;
      acc = s;
    }
    w.v[col] = uint32_t(acc);
    acc = (acc >> 32) | (u64(high) << 32);
    high = 0;
  }
  w.v[la + lb - 1] = uint32_t(acc);
  return store(r, w.v, la + lb);
}

int big_int::mul_by_u32(big_int& r, const big_int& a, uint32_t k) {
  uint32_t v[kMaxLength + 1] = {};
  const int n = len(a);
  u64 carry = 0;
  for (int i = 0; i < n; ++i) {
    // Cannot overflow: (2^32 - 1)^2 + (2^32 - 1) is below 2^64.
    const u64 p = u64(a.word[i + 1]) * k + carry;
    v[i] = uint32_t(p);
    carry = p >> 32;
  }
  v[n] = uint32_t(carry);
  return store(r, v, n + 1);
}

int big_int::div_by_u32(big_int& r, const big_int& a, uint32_t k) {
  if (k == 0) {
    set_u32(r, 0);
    return -1;
  }
  uint32_t v[kMaxLength] = {};
  const int n = len(a);
  u64 rest = 0;
  for (int i = n - 1; i >= 0; --i) {
    // rest stays below k, so each quotient fits in one word. The final rest is dropped; mod_by_u32
    // returns it.
    const u64 cur = (rest << 32) | a.word[i + 1];
    v[i] = uint32_t(cur / k);
    rest = cur % k;
  }
  return store(r, v, n);
}

uint32_t big_int::mod_by_u32(const big_int& a, uint32_t k) {
  if (k == 0) return 0;
  u64 rest = 0;
  for (int i = len(a); i >= 1; --i) rest = ((rest << 32) | a.word[i]) % k;
  return uint32_t(rest);
}

// Shift-and-subtract long division: the remainder takes the dividend's bits
// from the top, and n is subtracted whenever it fits. Exact for every input,
// unlike a quotient estimated from the top words.
int big_int::mod(big_int& r, const big_int& a, const big_int& n) {
  if (n.is_zero()) {
    set_u32(r, 0);
    return -1;
  }
  if (cmp(a, n) < 0) {
    r = a;
    return 0;
  }
  // One word more than a value holds, since rem * 2 + 1 can pass 35 words.
  constexpr int W = kMaxLength + 1;
  uint32_t rem[W] = {};
  const int nl = len(n);
  const uint32_t* nv = n.word + 1;
  // Before each step rem < n, so 2 * rem + bit is below 2n and one subtraction is enough. For 13
  // mod 5 the bits 1, 1, 0, 1 take rem through 1, 3, 6 - 5 = 1 and 3.
  for (int i = bit_length(a) - 1; i >= 0; --i) {
    uint32_t carry = bit(a, i) ? 1u : 0u;
    for (int j = 0; j <= nl && j < W; ++j) {
      const uint32_t w = rem[j];
      rem[j] = (w << 1) | carry;
      carry = w >> 31;
    }
    // rem >= n?
    int c = 0;
    for (int j = (nl < W - 1 ? nl : W - 1); j >= 0 && c == 0; --j) {
      const uint32_t nw = j < nl ? nv[j] : 0;
      if (rem[j] != nw) c = rem[j] > nw ? 1 : -1;
    }
    if (c >= 0) {
      int64_t borrow = 0;
      for (int j = 0; j <= nl && j < W; ++j) {
        int64_t d = int64_t(rem[j]) - int64_t(j < nl ? nv[j] : 0) - borrow;
        borrow = d < 0;
        if (d < 0) d += int64_t(1) << 32;
        rem[j] = uint32_t(d);
      }
    }
  }
  return store(r, rem, nl);
}

int big_int::get(big_int& r, const char* text, int length) {
  if (!text || length < 0 || length > 8 * kMaxLength) {
    set_u32(r, 0);
    return -1;
  }
  uint32_t v[kMaxLength] = {};
  for (int i = 0; i < length; ++i) {
    const char c = text[length - 1 - i];
    uint32_t d = 0;
    if (c >= '0' && c <= '9') d = uint32_t(c - '0');
    else if (c >= 'A' && c <= 'F') d = uint32_t(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f') d = uint32_t(c - 'a' + 10);
    v[i / 8] |= d << (4 * (i % 8));
  }
  return store(r, v, kMaxLength);
}

int big_int::put(const big_int& a, char* text, int size) {
  static const char digits[] = "0123456789ABCDEF";
  const int n = len(a);
  if (!text || size <= 8 * n) return -1;
  int out = 0;
  bool started = false;
  for (int i = n; i >= 1; --i) {
    for (int s = 28; s >= 0; s -= 4) {
      const uint32_t d = (a.word[i] >> s) & 15u;
      if (!started && d == 0) continue;
      started = true;
      text[out++] = digits[d];
    }
  }
  if (!started) text[out++] = '0';
  text[out] = '\0';
  return 0;
}

namespace {

// x * y mod n, y taken a word at a time from its top: the partial result is
// shifted up one word, x times the word added, and the sum reduced.
int mod_mul(big_int& r, const big_int& x, const big_int& y, const big_int& n) {
  // Built apart from r because x and y may be the same record as r, as in rsa's squaring.
  big_int acc, part;
  big_int::set_u32(acc, 0);
  for (int i = len(y); i >= 1; --i) {
    if (!acc.is_zero()) {
      const int al = len(acc);
      // The shift multiplies acc by 2^32. An acc that already fills 35 words has no room for it,
      // and the call fails.
      if (al + 1 > big_int::kMaxLength) return -1;
      std::memmove(acc.word + 2, acc.word + 1, size_t(al) * 4);
      acc.word[1] = 0;
      acc.word[0] = uint32_t(al + 1);
    }
    if (big_int::mul_by_u32(part, x, y.word[i]) || big_int::add(acc, acc, part) ||
        big_int::mod(acc, acc, n))
      return -1;
  }
  r = acc;
  return 0;
}

}  // namespace

int big_int::rsa(big_int& r, const big_int& base, const big_int& exponent, const big_int& modulus) {
  if (modulus.is_zero()) {
    set_u32(r, 0);
    return -1;
  }
  big_int b, acc;
  if (mod(b, base, modulus)) return -1;
  const int top = bit_length(exponent);
  if (top == 0) {
    big_int one;
    set_u32(one, 1);
    return mod(r, one, modulus);
  }
  acc = b;
  // Left-to-right square and multiply; the top bit is already covered by acc = b. Exponent 5
  // (binary 101) squares to b^2, squares again to b^4, then multiplies to b^5.
  for (int i = top - 2; i >= 0; --i) {
    if (mod_mul(acc, acc, acc, modulus)) return -1;
    if (bit(exponent, i) && mod_mul(acc, acc, b, modulus)) return -1;
  }
  r = acc;
  return 0;
}
