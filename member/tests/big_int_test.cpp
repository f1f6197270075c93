// big_int against python3's integers on vectors made in this run.
#include "member/src/big_int.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "testing/support/command.h"

namespace {

// Uses EXPECT because a fatal ASSERT cannot return from a function that yields a value.
big_int from_hex(const std::string& hex) {
  big_int r;
  EXPECT_EQ(big_int::get(r, hex.data(), int(hex.size())), 0) << hex;
  return r;
}

// 300 bytes hold the largest record: 35 words need 8 digits each and a terminator, 281 bytes.
std::string to_hex(const big_int& a) {
  char text[300];
  EXPECT_EQ(big_int::put(a, text, sizeof text), 0);
  return text;
}

// Python draws operands of the given bit sizes and prints "op a b result" in
// upper-case hex, one case a line.
constexpr const char* kVectors = R"PY(
import random
rnd = random.Random()
def h(v): return "%X" % v
def draw(bits): return rnd.getrandbits(rnd.randint(1, bits))
for _ in range(300):
    a, b = draw(1100), draw(1100)
    print("add", h(a), h(b), h(a + b))
    print("sub", h(a), h(b), h(a - b if a > b else 0))
    a, b = draw(550), draw(550)
    print("mul", h(a), h(b), h(a * b))
    k = rnd.randint(1, 2**32 - 1)
    a = draw(1110)
    print("mulk", h(a), h(k & 0x3FF), h(a * (k & 0x3FF)))
    print("divk", h(a), h(k), h(a // k))
    print("modk", h(a), h(k), h(a % k))
    n = draw(rnd.choice([32, 64, 128, 600, 1100])) or 1
    print("mod", h(a), h(n), h(a % n))
    # Moduli whose top word is all ones or just one: the worst for an
    # estimated quotient.
    top = (2**32 - 1) << 96 | draw(96)
    print("mod", h(a), h(top), h(a % top))
    small_top = 1 << 96 | draw(96)
    print("mod", h(a), h(small_top), h(a % small_top))
for _ in range(100):
    n = rnd.getrandbits(128) | 1 << 127 | 1
    m = rnd.getrandbits(96)
    print("rsa", h(m), h(n), h(pow(m, 65537, n)))
    n = draw(300) | 1
    e = draw(64) or 1
    m = draw(400)
    print("rsae", h(m) + ":" + h(e), h(n), h(pow(m, e, n)))
)PY";

// Replays each printed case through the matching operation and compares the hex text. The operands
// are unseeded and differ from run to run, so a failure message carries them in full.
TEST(BigInt, MatchesPythonIntegers) {
  const std::string script = kVectors;
  // The script travels inside single quotes in a shell command, so it must not contain a single
  // quote itself.
  const std::string lines = kxtest::run_command("/usr/bin/python3 -c '" + script + "'");
  std::istringstream in(lines);
  std::string op, a, b, want;
  int cases = 0;
  // Every line must have exactly four fields, or all later cases would be read out of step.
  while (in >> op >> a >> b >> want) {
    ++cases;
    big_int r;
    if (op == "add") {
      // Operand sizes are chosen to fit 35 words, 1120 bits: a sum takes at most 1101 bits and a
      // product 1100.
      ASSERT_EQ(big_int::add(r, from_hex(a), from_hex(b)), 0);
    } else if (op == "sub") {
      ASSERT_EQ(big_int::sub(r, from_hex(a), from_hex(b)), 0);
    } else if (op == "mul") {
      ASSERT_EQ(big_int::mul(r, from_hex(a), from_hex(b)), 0);
    } else if (op == "mulk") {
      // The factor is masked to 10 bits, so a 1110-bit operand can just reach the full 1120 bits.
      ASSERT_EQ(big_int::mul_by_u32(r, from_hex(a), uint32_t(std::stoul(b, nullptr, 16))), 0);
    } else if (op == "divk") {
      ASSERT_EQ(big_int::div_by_u32(r, from_hex(a), uint32_t(std::stoul(b, nullptr, 16))), 0);
    } else if (op == "modk") {
      // This operation returns a plain word; storing it in r lets the common comparison below
      // serve it too.
      big_int::set_u32(r, big_int::mod_by_u32(from_hex(a), uint32_t(std::stoul(b, nullptr, 16))));
    } else if (op == "mod") {
      ASSERT_EQ(big_int::mod(r, from_hex(a), from_hex(b)), 0);
    } else if (op == "rsa") {
      ASSERT_EQ(big_int::rsa(r, from_hex(a), from_hex("10001"), from_hex(b)), 0);
    } else if (op == "rsae") {
      // Message and exponent share one field, split at the colon, to keep the line at four fields.
      const size_t colon = a.find(':');
      ASSERT_EQ(big_int::rsa(r, from_hex(a.substr(0, colon)), from_hex(a.substr(colon + 1)), from_hex(b)), 0);
    } else {
      FAIL() << op;
    }
    ASSERT_EQ(to_hex(r), want) << op << " " << a << " " << b;
  }
  // A full run gives 300*9 + 100*2 = 2900 cases; without this check an absent interpreter would
  // pass with none.
  EXPECT_GT(cases, 1000) << "python3 gave no vectors";
}

TEST(BigInt, RecordInvariantsAndAliasing) {
  // Results may land in a source; lengths drop leading zero words.
  big_int a = from_hex("100000000"), b = from_hex("1");
  // Nine digits take two words; subtracting 1 leaves eight F digits, so the length must fall to
  // one.
  big_int::sub(a, a, b);
  EXPECT_EQ(a.word[0], 1u);
  EXPECT_EQ(to_hex(a), "FFFFFFFF");
  // The carry out of the only word must bring the second one back.
  big_int::add(a, a, b);
  EXPECT_EQ(a.word[0], 2u);
  EXPECT_EQ(big_int::cmp(a, from_hex("100000000")), 0);
  EXPECT_EQ(big_int::cmp(a, b), 1);
  EXPECT_EQ(big_int::cmp(b, a), -1);
}

TEST(BigInt, GetAndPutEdges) {
  // Either case, leading zeros and non-digits (as 0).
  EXPECT_EQ(big_int::cmp(from_hex("00ff"), from_hex("FF")), 0);
  EXPECT_EQ(to_hex(from_hex("1g")), "10");
  // Empty input is accepted and reads as zero.
  EXPECT_EQ(to_hex(from_hex("")), "0");
  big_int zero;
  big_int::set_u32(zero, 0);
  char text[33];
  // The room rule counts words, not digits: one word needs 9 bytes.
  EXPECT_EQ(big_int::put(zero, text, 8), -1);
  ASSERT_EQ(big_int::put(zero, text, 9), 0);
  EXPECT_STREQ(text, "0");
  // 4 words need more than 32 bytes.
  const big_int four = from_hex("80000000000000000000000000000001");
  // word[0] holds the number of words in use; 32 digits make 4.
  ASSERT_EQ(four.word[0], 4u);
  EXPECT_EQ(big_int::put(four, text, 33), 0);
  EXPECT_STREQ(text, "80000000000000000000000000000001");
  EXPECT_EQ(big_int::put(four, text, 32), -1);
  // 280 digits fit 35 words; 281 do not.
  big_int r;
  const std::string full(280, 'F');
  EXPECT_EQ(big_int::get(r, full.data(), 280), 0);
  EXPECT_EQ(r.word[0], 35u);
  // The 281st digit would need a 36th word, so get refuses it.
  EXPECT_EQ(big_int::get(r, (full + "F").data(), 281), -1);
}

TEST(BigInt, SubWithoutBorrowGivesZeroAndOverflowIsRefused) {
  big_int r;
  big_int::sub(r, from_hex("5"), from_hex("5"));
  EXPECT_TRUE(r.is_zero());
  // A smaller minuend gives zero, not a negative or wrapped value; the Python side prints 0 for
  // the same case.
  big_int::sub(r, from_hex("5"), from_hex("123456789"));
  EXPECT_TRUE(r.is_zero());
  const std::string full(280, 'F');
  EXPECT_EQ(big_int::add(r, from_hex(full), from_hex("1")), -1);
  // Multiplying by 2^32 shifts a full record up one word, past the 35 available.
  EXPECT_EQ(big_int::mul(r, from_hex(full), from_hex("100000000")), -1);
  EXPECT_EQ(big_int::mod(r, from_hex(full), from_hex("0")), -1);
  EXPECT_EQ(big_int::div_by_u32(r, from_hex(full), 0), -1);
}

}  // namespace
