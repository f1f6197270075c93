/*
 * Tests the bitset and the byte cursor functions. The bitset tests resize, load and read one
 * bitset and look into its fields to pin down bit order and block reuse. The cursor tests pass a
 * pointer and a remaining count by address: a successful call advances the first and lowers the
 * second by the same amount, and a refused call must leave both alone. Reads must therefore follow
 * the order and sizes of the writes.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "runtime/common/bitset.h"
#include "runtime/common/bytebuffer.h"
#include "runtime/common/errcode.h"
#include "testing/support/runtime_fixture.h"

namespace {

using kxtest::RuntimeTest;

TEST_F(RuntimeTest, BitsetIsMostSignificantBitFirst) {
  kx_bitset s;
  ASSERT_EQ(0, bitmap_init(&s));
  EXPECT_EQ(-1, bitmap_set(&s, 0, 1));  // no block yet
  ASSERT_EQ(0, bitmap_resize(&s, 9));
  EXPECT_EQ(2u, s._alloc_bytes);
  EXPECT_EQ(9u, bitmap_bit_count(&s));
  // Bit i lives in byte i / 8 under the mask 0x80 >> (i % 8). Bits 0 and 3 give 0x80 + 0x10 =
  // 0x90, and bit 8 opens the second byte. A nonzero value such as 7 sets just the one bit.
  ASSERT_EQ(0, bitmap_set(&s, 0, 1));
  ASSERT_EQ(0, bitmap_set(&s, 8, 7));
  ASSERT_EQ(0, bitmap_set(&s, 3, 1));
  EXPECT_EQ(0x90, s._bits[0]);
  EXPECT_EQ(0x80, s._bits[1]);
  EXPECT_EQ(-1, bitmap_set(&s, 9, 1));
  // Reading out of range yields 0, the same as a clear bit, whereas setting out of range is an
  // error.
  EXPECT_EQ(0, bitmap_at(&s, 9));
  EXPECT_EQ(1, bitmap_at(&s, 8));
  ASSERT_EQ(0, bitmap_set(&s, 3, 0));
  EXPECT_EQ(0, bitmap_at(&s, 3));
  EXPECT_EQ(0x80, s._bits[0]);

  // Shrinking keeps the block but clears all of it; growing reallocates.
  ASSERT_EQ(0, bitmap_resize(&s, 3));
  EXPECT_EQ(2u, s._alloc_bytes);
  EXPECT_EQ(0, s._bits[0] | s._bits[1]);
  EXPECT_EQ(0, bitmap_at(&s, 0));
  ASSERT_EQ(0, bitmap_resize(&s, 100000));
  // 100000 / 8 = 12500 bytes; bit 99999 is the lowest bit of the last one, since 99999 % 8 = 7.
  EXPECT_EQ(12500u, s._alloc_bytes);
  ASSERT_EQ(0, bitmap_set(&s, 99999, 1));
  EXPECT_EQ(0x01, s._bits[12499]);
  ASSERT_EQ(0, bitmap_uninit(&s));
  EXPECT_EQ(nullptr, s._bits);
  EXPECT_EQ(0u, bitmap_bit_count(&s));
}

TEST_F(RuntimeTest, BitsetFromPackedBytes) {
  kx_bitset s;
  bitmap_init(&s);
  const uint8_t packed[3] = {0xA0, 0x01, 0x80};
  // The byte count must match the bit count rounded up: 17 bits need 3 bytes, so 2 are too few,
  // and 16 bits need 2, so 3 are too many.
  EXPECT_EQ(-1, bitmap_from_bits(&s, packed, 2, 17));
  EXPECT_EQ(-1, bitmap_from_bits(&s, packed, 3, 16));
  ASSERT_EQ(0, bitmap_from_bits(&s, packed, 3, 17));
  EXPECT_EQ(17u, bitmap_bit_count(&s));
  std::vector<uint32_t> set_bits;
  // Runs past bit 16 so that out-of-range reads are shown to add nothing. 0xA0 supplies bits 0 and
  // 2, 0x01 bit 15 and 0x80 bit 16.
  for (uint32_t i = 0; i < 20; ++i) {
    if (bitmap_at(&s, i)) set_bits.push_back(i);
  }
  EXPECT_EQ((std::vector<uint32_t>{0, 2, 15, 16}), set_bits);
  // A smaller load reuses the block.
  ASSERT_EQ(0, bitmap_from_bits(&s, packed, 1, 8));
  EXPECT_EQ(3u, s._alloc_bytes);
  // Bit 15 was set by the earlier load and now lies beyond the 8 valid bits, so it must read as
  // clear even though the block is still 3 bytes long.
  EXPECT_EQ(0, bitmap_at(&s, 15));
  ASSERT_EQ(0, bitmap_from_bits(&s, nullptr, 0, 0));
  EXPECT_EQ(0u, bitmap_bit_count(&s));
  bitmap_uninit(&s);
}

TEST(Cursor, WritesLittleEndianAndRefusesWhenShort) {
  std::array<uint8_t, 32> buf{};
  uint8_t* p = buf.data();
  int32_t left = 4;
  ASSERT_EQ(0, kx_set_int32_to_lt(&p, &left, 0x01020304u));
  EXPECT_EQ((std::array<uint8_t, 4>{4, 3, 2, 1}), (std::array<uint8_t, 4>{buf[0], buf[1], buf[2], buf[3]}));
  EXPECT_EQ(buf.data() + 4, p);
  EXPECT_EQ(0, left);

  // Each size with one byte too few: 1424 and nothing moves.
  struct Short {
    // Lambdas without captures convert to plain function pointers, which gives the calls one
    // signature despite their different value types.
    const char* name;
    int (*call)(uint8_t**, int32_t*);
    int32_t size;
  };
  const Short shorts[] = {
      {"i64", [](uint8_t** c, int32_t* r) { return kx_set_int64_to_lt(c, r, uint64_t(1)); }, 8},
      {"i32", [](uint8_t** c, int32_t* r) { return kx_set_int32_to_lt(c, r, 1u); }, 4},
      {"i16", [](uint8_t** c, int32_t* r) { return kx_set_int16_to_lt(c, r, 1u); }, 2},
      {"i8", [](uint8_t** c, int32_t* r) { return kx_set_int8(c, r, 1u); }, 1},
      {"g64", [](uint8_t** c, int32_t* r) { uint64_t v; return kx_get_int64_from_lt(c, r, &v); }, 8},
      {"g32", [](uint8_t** c, int32_t* r) { uint32_t v; return kx_get_int32_from_lt(c, r, &v); }, 4},
      {"g16", [](uint8_t** c, int32_t* r) { uint16_t v; return kx_get_int16_from_lt(c, r, &v); }, 2},
      {"g8", [](uint8_t** c, int32_t* r) { uint8_t v; return kx_get_int8(c, r, &v); }, 1},
  };
  for (const Short& s : shorts) {
    SCOPED_TRACE(s.name);
    // The fill value reveals a setter that writes before it checks the remaining count.
    buf.fill(0xEE);
    p = buf.data();
    left = s.size - 1;
    EXPECT_EQ(kx::BUFFER_TOO_SMALL, s.call(&p, &left));
    EXPECT_EQ(buf.data(), p);
    EXPECT_EQ(s.size - 1, left);
    EXPECT_EQ(0xEE, buf[0]);
    left = -5;  // a count already overdrawn by the caller
    EXPECT_EQ(kx::BUFFER_TOO_SMALL, s.call(&p, &left));
    // The cursor is still at the start because both refusals left it there, so an exact fit must
    // end at size with nothing left.
    left = s.size;
    EXPECT_EQ(0, s.call(&p, &left));
    EXPECT_EQ(buf.data() + s.size, p);
    EXPECT_EQ(0, left);
  }
}

TEST(Cursor, RoundTripOfARecord) {
  char buf[40];
  char* p = buf;
  int32_t left = sizeof buf;
  ASSERT_EQ(0, kx_set_int64_to_lt(&p, &left, 0x1122334455667788ull));
  ASSERT_EQ(0, kx_set_int64_to_lt(&p, &left, 0x9ABCDEF0u, 0x12345678u));  // low and high halves
  ASSERT_EQ(0, kx_set_int16_to_lt(&p, &left, 0xABCD1234u));              // low 16 bits
  ASSERT_EQ(0, kx_set_int8(&p, &left, 0x1FFu));                          // low 8 bits
  ASSERT_EQ(0, kx_set_bytes(&p, &left, "peer", 4));
  EXPECT_EQ(kx::INVALID_ARGUMENT, kx_set_bytes(&p, &left, "x", 0));
  // 8 + 8 + 2 + 1 + 4 = 23; the refused zero-length write added nothing.
  EXPECT_EQ(23, p - buf);
  EXPECT_EQ(0x88, uint8_t(buf[0]));
  EXPECT_EQ(0x11, uint8_t(buf[7]));
  EXPECT_EQ(0xF0, uint8_t(buf[8]));
  EXPECT_EQ(0x12, uint8_t(buf[15]));

  char* q = buf;
  // Limits reading to the bytes written, not the 40 of the buffer, so the final one-byte read must
  // fail.
  int32_t in = 23;
  uint64_t a = 0, b = 0;
  uint16_t c = 0;
  uint8_t d = 0;
  char name[8] = {};
  ASSERT_EQ(0, kx_get_int64_from_lt(&q, &in, &a));
  ASSERT_EQ(0, kx_get_int64_from_lt(&q, &in, &b));
  ASSERT_EQ(0, kx_get_int16_from_lt(&q, &in, &c));
  ASSERT_EQ(0, kx_get_int8(&q, &in, &d));
  // Unlike kx_set_bytes, reading zero bytes succeeds and moves nothing.
  EXPECT_EQ(0, kx_get_bytes(&q, &in, name, 0));
  ASSERT_EQ(0, kx_get_bytes(&q, &in, name, 4));
  EXPECT_EQ(0x1122334455667788ull, a);
  EXPECT_EQ(0x123456789ABCDEF0ull, b);
  EXPECT_EQ(0x1234, c);
  EXPECT_EQ(0xFF, d);
  EXPECT_STREQ("peer", name);
  EXPECT_EQ(0, in);
  EXPECT_EQ(kx::BUFFER_TOO_SMALL, kx_get_bytes(&q, &in, name, 1));
}

TEST(Cursor, WireLengthsAreBoundedByTheDestination) {
  char wire[64];
  std::memset(wire, 'A', sizeof wire);
  char* p = wire;
  int32_t left = sizeof wire;
  char dst[8] = {};
  // A length from the wire that would overflow the destination.
  EXPECT_EQ(kx::BUFFER_TOO_SMALL, kx_get_bytes(&p, &left, dst, int32_t(sizeof dst), 40));
  EXPECT_EQ(wire, p);
  EXPECT_EQ(64, left);
  EXPECT_EQ(kx::INVALID_ARGUMENT, kx_get_bytes(&p, &left, dst, int32_t(sizeof dst), -1));
  // Fills the destination completely and leaves no terminator, hence memcmp below instead of a
  // string comparison.
  ASSERT_EQ(0, kx_get_bytes(&p, &left, dst, int32_t(sizeof dst), 8));
  EXPECT_EQ(56, left);
  EXPECT_EQ(0, std::memcmp(dst, "AAAAAAAA", 8));
}

}  // namespace
