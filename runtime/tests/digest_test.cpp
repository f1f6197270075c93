/*
 * Checks MD5, SHA-1 and CRC-16 against published values, against the system's own tools and
 * against themselves when the input arrives in pieces. The two hex helpers run initialise, update
 * and finish in one go and serve as the reference for the piecewise test. SHA-1 tests are
 * parameterised so that each runs with both transforms; MD5 is checked along the way in two of
 * them.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "runtime/common/crc16.h"
#include "runtime/common/md5.h"
#include "runtime/common/sha1.h"
#include "testing/support/command.h"
#include "testing/support/temp_dir.h"

namespace {

using kxtest::to_hex;

std::string md5_hex(const std::string& s) {
  md5_ctx ctx;
  md5_initialize(&ctx);
  md5_update(&ctx, s.data(), uint32_t(s.size()));
  uint8_t d[16];
  md5_finish(&ctx, d);
  return to_hex(d, 16);
}

std::string sha1_hex(const std::string& s) {
  sha1_ctx ctx;
  sha1_initialize(&ctx);
  sha1_update(&ctx, s.data(), uint32_t(s.size()));
  uint8_t d[20];
  sha1_finish(&ctx, d);
  return to_hex(d, 20);
}

// Runs every SHA-1 test with the processor's SHA instructions (when present)
// and with the portable transform.
class Sha1 : public ::testing::TestWithParam<bool> {
 protected:
  // The choice of transform is global, so it is set before each test and put back afterwards;
  // otherwise later tests would keep running the portable code.
  void SetUp() override { kx::detail::sha1_force_portable(GetParam()); }
  void TearDown() override { kx::detail::sha1_force_portable(false); }
};
INSTANTIATE_TEST_SUITE_P(Transforms, Sha1, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "portable" : "native"; });

TEST(Md5, Rfc1321Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(want, md5_hex(in)) << '"' << in << '"';
}

TEST_P(Sha1, Fips180Vectors) {
  EXPECT_EQ("da39a3ee5e6b4b0d3255bfef95601890afd80709", sha1_hex(""));
  EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", sha1_hex("abc"));
  EXPECT_EQ("84983e441c3bd26ebaae4aa1f95129e5e54670f1",
            sha1_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"));
  // A million bytes are exactly 15625 blocks of 64, so the padding falls into a block of its own.
  EXPECT_EQ("34aa973cd4c4daa4f61eeb2bdbad27316534016f", sha1_hex(std::string(1000000, 'a')));
}

// Every split of a message into pieces of 1, 63 and 64 bytes, and a reuse of
// the context after finish without a new initialise.
TEST_P(Sha1, PiecesAndReuseMatchOneShot) {
  std::string msg(1000, '\0');
  std::mt19937 rng(5);
  for (auto& c : msg) c = char(rng());
  const std::string whole_md5 = md5_hex(msg), whole_sha1 = sha1_hex(msg);
  md5_ctx m;
  sha1_ctx s;
  md5_initialize(&m);
  sha1_initialize(&s);
  for (int round = 0; round < 2; ++round) {  // the second round reuses the finished contexts
    // Single bytes fill the block buffer slowly, 63 bytes make updates straddle block borders, and
    // 64 bytes hand over whole blocks. The last piece is shorter where 1000 does not divide
    // evenly, for example 40 bytes after fifteen pieces of 64.
    for (uint32_t piece : {1u, 63u, 64u}) {
      for (size_t at = 0; at < msg.size(); at += piece) {
        const uint32_t n = uint32_t(std::min<size_t>(piece, msg.size() - at));
        md5_update(&m, msg.data() + at, n);
        sha1_update(&s, msg.data() + at, n);
        sha1_update(&s, msg.data(), 0);  // nothing
      }
      uint8_t dm[16], ds[20];
      // Finish has to leave the context as if newly initialised. The next piece size starts on it
      // directly, so any leftover state would change that digest.
      md5_finish(&m, dm);
      sha1_finish(&s, ds);
      EXPECT_EQ(whole_md5, to_hex(dm, 16)) << piece;
      EXPECT_EQ(whole_sha1, to_hex(ds, 20)) << piece;
    }
  }
}

// Lengths around the padding boundaries, checked against md5sum and sha1sum.
TEST_P(Sha1, AgreesWithCoreutilsAcrossPaddingBoundaries) {
  kxtest::TempDir dir;
  std::mt19937 rng(9);
  std::string list;
  std::vector<std::string> md5s, sha1s;
  // Padding takes at least 9 bytes, one marker and an 8-byte length. So 55 bytes still fit one
  // 64-byte block, while 56 need a second; 119 and 120 are the same border one block later.
  const size_t lengths[] = {55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 4095, 70001};
  for (size_t len : lengths) {
    std::string data(len, '\0');
    for (auto& c : data) c = char(rng());
    const std::string path = dir.file("m" + std::to_string(len));
    ASSERT_TRUE(kxtest::write_file(path, data));
    list += " " + path;
    md5s.push_back(md5_hex(data));
    sha1s.push_back(sha1_hex(data));
  }
  const std::string md5_out = kxtest::run_command("md5sum" + list);
  const std::string sha1_out = kxtest::run_command("sha1sum" + list);
  for (size_t i = 0; i < std::size(lengths); ++i) {
    // The output holds one line per file, so finding the digest anywhere in it is enough; the
    // random contents make an accidental match practically impossible.
    EXPECT_NE(std::string::npos, md5_out.find(md5s[i])) << lengths[i];
    EXPECT_NE(std::string::npos, sha1_out.find(sha1s[i])) << lengths[i];
  }
}

TEST(Crc16, X25CheckValueAndChaining) {
  const std::string s = "123456789";
  EXPECT_EQ(0x906E, kx_inv_crc16(kx_add_crc16(0xFFFF, s.data(), int(s.size()))));
  // The running value is not inverted between calls, so 4 bytes followed by 5 give the same result
  // as 9 at once. The inversion is a separate last step.
  uint16_t crc = kx_add_crc16(0xFFFF, s.data(), 4);
  crc = kx_add_crc16(crc, s.data() + 4, 5);
  EXPECT_EQ(0x906E, kx_inv_crc16(crc));
  EXPECT_EQ(0x1234, kx_add_crc16(0x1234, s.data(), 0));
  // A zero or negative length leaves the running value as it was.
  EXPECT_EQ(0x1234, kx_add_crc16(0x1234, s.data(), -3));
  EXPECT_EQ(0xEDCB, kx_inv_crc16(0x1234));
}

}  // namespace
