/*
 * Checks the AES block cipher and the base64 codec against fixed vectors and against the openssl
 * and base64 command-line tools. The AES tests set up a context, encrypt a block, compare it and
 * decrypt it again. The base64 tests go through the encode and decode helpers, whose buffers are
 * filled with '#' so that unwritten bytes show up. Comparisons with the tools pass data through
 * files in a temporary directory, so both commands must be installed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/common/aes.h"
#include "runtime/common/base64.h"
#include "testing/support/command.h"
#include "testing/support/temp_dir.h"

namespace {

using kxtest::to_hex;

// Takes two digits at a time; an odd last digit is dropped, so "abc" gives the single byte 0xAB.
std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Bytes 0, 1, 2 and so on up to n - 1, the key pattern that the FIPS 197 example vectors use.
std::vector<uint8_t> counting_key(int n) {
  std::vector<uint8_t> key(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) key[size_t(i)] = uint8_t(i);
  return key;
}

TEST(Aes, Fips197AppendixC) {
  const auto plain = from_hex("00112233445566778899aabbccddeeff");
  const std::pair<int, std::string> cases[] = {
      {16, "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {24, "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {32, "8ea2b7ca516745bfeafc49904b496089"},
  };
  for (const auto& [len, want] : cases) {
    aes_ctx ctx;
    const auto key = counting_key(len);
    ASSERT_EQ(0, aes_init(&ctx, len, key.data()));
    uint8_t block[16];
    EXPECT_EQ(16, aes_cipher(&ctx, plain.data(), block));
    EXPECT_EQ(want, to_hex(block, 16)) << len;
    EXPECT_EQ(16, aes_invcipher(&ctx, block, block));  // in place
    EXPECT_EQ(to_hex(plain.data(), 16), to_hex(block, 16)) << len;
  }
}

// A refused aes_init must still leave the context in a state that both cipher calls reject. The
// key holds only 32 bytes, so lengths 33 and 64 have to be refused before that many are read.
TEST(Aes, OtherKeyLengthsAreRefused) {
  const auto key = counting_key(32);
  uint8_t block[16] = {};
  for (int len : {0, 8, 15, 17, 20, 31, 33, 64}) {
    aes_ctx ctx;
    EXPECT_EQ(-1, aes_init(&ctx, len, key.data())) << len;
    EXPECT_EQ(-1, aes_cipher(&ctx, block, block)) << len;
    EXPECT_EQ(-1, aes_invcipher(&ctx, block, block)) << len;
  }
  aes_ctx ctx;
  EXPECT_EQ(-1, aes_init(&ctx, 16, nullptr));
}

// Random keys and blocks against openssl's AES in ECB mode without padding.
TEST(Aes, AgreesWithOpenssl) {
  kxtest::TempDir dir;
  // The fixed seed repeats the same keys and blocks on each run, so a failure can be reproduced.
  std::mt19937 rng(17);
  for (int len : {16, 24, 32}) {
    std::vector<uint8_t> key(static_cast<size_t>(len)), plain(64);
    for (auto& b : key) b = uint8_t(rng());
    for (auto& b : plain) b = uint8_t(rng());
    ASSERT_TRUE(kxtest::write_file(dir.file("plain"), std::string(plain.begin(), plain.end())));
    // Without -nopad openssl would append a whole padding block to the 64 bytes and the size check
    // below would see 80.
    const std::string cmd = "openssl enc -aes-" + std::to_string(len * 8) + "-ecb -nopad -K " +
                            to_hex(key.data(), key.size()) + " -in " + dir.file("plain") + " -out " +
                            dir.file("cipher");
    int status = -1;
    kxtest::run_command(cmd, &status);
    ASSERT_EQ(0, status) << cmd;
    const std::string theirs = kxtest::read_file(dir.file("cipher"));
    ASSERT_EQ(64u, theirs.size());

    aes_ctx ctx;
    ASSERT_EQ(0, aes_init(&ctx, len, key.data()));
    for (size_t at = 0; at < plain.size(); at += 16) {  // one context, many blocks
      uint8_t block[16];
      aes_cipher(&ctx, plain.data() + at, block);
      EXPECT_EQ(0, std::memcmp(block, theirs.data() + at, 16)) << len << " block " << at / 16;
      // Decrypting between encryptions also shows that neither direction disturbs the key material
      // held in the shared context.
      aes_invcipher(&ctx, block, block);
      EXPECT_EQ(0, std::memcmp(block, plain.data() + at, 16));
    }
  }
}

std::string encode(const std::string& s) {
  // Four characters per started group of three bytes, plus the terminator: "ab" needs 4 * 1 + 1 =
  // 5. The last '#' must have become a zero, which is then removed.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '#');
  EXPECT_EQ(0, kx_base64_encode(s.data(), int(s.size()), out.data()));
  EXPECT_EQ('\0', out.back());
  out.pop_back();
  return out;
}

struct Decoded {
  int rc;
  std::string bytes;  // out length bytes of the buffer ('#' where nothing was written)
  int out_length;
};

// The real buffer is 1024 bytes whatever capacity is claimed. The odd start value of n makes a
// length that was never set noticeable, and bytes stays empty on failure.
Decoded decode(const std::string& text, int capacity = 1024) {
  std::vector<char> out(1024, '#');
  int n = -7;
  const int rc = kx_base64_decode(text.c_str(), out.data(), capacity, &n);
  return {rc, rc == 0 ? std::string(out.data(), size_t(n)) : "", n};
}

TEST(Base64, EncodeCases) {
  EXPECT_EQ("YWJj", encode("abc"));
  EXPECT_EQ("YWI=", encode("ab"));
  EXPECT_EQ("YQ==", encode("a"));
  EXPECT_EQ("", encode(""));
  EXPECT_EQ("dXNlcjpwYXNz", encode("user:pass"));
  // 00 FF FE splits into the six-bit values 0, 15, 63 and 62, reaching the last two characters of
  // the alphabet. The explicit length keeps the leading zero byte in the string.
  EXPECT_EQ("AP/+", encode(std::string("\x00\xff\xfe", 3)));
  char out[8];
  EXPECT_EQ(-1, kx_base64_encode(nullptr, 1, out));
  EXPECT_EQ(-1, kx_base64_encode("a", 1, nullptr));
}

// For unpadded text the reported length is one more than the decoded bytes: "YWJj" gives 3 + 1 =
// 4, and the '#' shows that the fourth byte was counted but not written.
TEST(Base64, DecodeCases) {
  const struct {
    std::string text;
    std::string bytes;
    int out_length;
  } cases[] = {
      {"YWJj", "abc#", 4},
      {"YWJj/", "abc#", 4},                      // a final "/" is dropped
      {"YWI=", std::string("ab\0", 3), 3},       // two bytes and a written zero
      {"YWI", std::string("ab\0", 3), 3},        // padded to "YWI="
      {"YQ==", std::string("a\0\0", 3), 3},
      {"YWJjZA==", std::string("abcd\0\0", 6), 6},
      {"", "#", 1},
      {"Y!Jj", std::string("`\x02", 2) + "c#", 4},  // '!' counts as 0
  };
  for (const auto& c : cases) {
    const Decoded d = decode(c.text);
    EXPECT_EQ(0, d.rc) << c.text;
    EXPECT_EQ(c.out_length, d.out_length) << c.text;
    EXPECT_EQ(c.bytes, d.bytes) << c.text;
  }
  // The legacy form without a capacity.
  char out[8] = {};
  int n = 0;
  EXPECT_EQ(0, kx_base64_decode("YWJj", out, &n));
  EXPECT_STREQ("abc", out);
  EXPECT_EQ(4, n);
  EXPECT_EQ(-1, kx_base64_decode(nullptr, out, &n));
  EXPECT_EQ(-1, kx_base64_decode("YQ==", nullptr, &n));
  EXPECT_EQ(0, kx_base64_decode("YQ==", out, nullptr));
}

// Texts near the 512-character limit, whose padding fills the working buffer.
TEST(Base64, LengthsAroundTheLimit) {
  for (int len = 505; len <= 515; ++len) {
    const std::string text(size_t(len), 'Q');
    const Decoded d = decode(text);
    if (len >= 512) {
      EXPECT_EQ(-1, d.rc) << len;
      continue;
    }
    ASSERT_EQ(0, d.rc) << len;
    // Rounds up to whole groups of four: 505 becomes 508, or 127 groups, and the expected length
    // is 3 * 126 + 2 + 1 = 381. Length 508 has the same groups but no padding, giving 3 * 127 + 1
    // = 382.
    const int padded = (len + 3) / 4 * 4;
    const int groups = padded / 4;
    // Unpadded texts decode whole groups; a padded tail group yields 2.
    EXPECT_EQ(len % 4 ? 3 * (groups - 1) + 2 + 1 : 3 * groups + 1, d.out_length) << len;
  }
  // A 511-character text with a final "/" is a 510-character one.
  EXPECT_EQ(decode(std::string(510, 'A')).out_length, decode(std::string(510, 'A') + "/").out_length);
}

TEST(Base64, BoundedDecodeNeverWritesPastTheBuffer) {
  std::vector<char> out(10, '#');
  int n = 0;
  EXPECT_EQ(-1, kx_base64_decode("YWJjZGVmZ2hp", out.data(), 8, &n));  // needs 9
  // The vector is larger than the claimed capacity, so a write one byte too far lands here instead
  // of outside the allocation.
  EXPECT_EQ('#', out[8]);
  EXPECT_EQ(0, kx_base64_decode("YWJjZGVmZ2hp", out.data(), 9, &n));
  EXPECT_EQ("abcdefghi", std::string(out.data(), 9));
  // A padded tail group writes its third byte too.
  EXPECT_EQ(-1, kx_base64_decode("YWI=", out.data(), 2, &n));
  EXPECT_EQ(0, kx_base64_decode("YWI=", out.data(), 3, &n));
  EXPECT_EQ(-1, kx_base64_decode("YWI=", out.data(), -1, &n));
}

// Round trips of random bytes through coreutils base64.
TEST(Base64, AgreesWithCoreutils) {
  kxtest::TempDir dir;
  std::mt19937 rng(23);
  // The lengths cover all three remainders modulo 3, and 381 bytes encode to a text still under
  // the 512-character limit.
  for (int len : {1, 2, 3, 4, 5, 57, 100, 380, 381}) {  // 381 bytes: 508 characters
    std::string data(size_t(len), '\0');
    for (auto& c : data) c = char(rng());
    ASSERT_TRUE(kxtest::write_file(dir.file("raw"), data));
    // By default base64 wraps its output into lines; -w0 turns that off so the texts can be
    // compared directly.
    std::string theirs = kxtest::run_command("base64 -w0 " + dir.file("raw"));
    const std::string ours = encode(data);
    EXPECT_EQ(theirs, ours) << len;
    const Decoded d = decode(ours);
    ASSERT_EQ(0, d.rc);
    // The decoded length can exceed the data by padding zeros or the extra counted byte, so only
    // the leading part is compared.
    EXPECT_EQ(data, d.bytes.substr(0, data.size())) << len;
  }
}

}  // namespace
