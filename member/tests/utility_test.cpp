// Password digests, their RSA form, and the level tables.
#include "member/src/member_utility.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "member/src/big_int.h"
#include "member/tests/stand_in.h"

namespace {

TEST(MemberDigest, FirstAndSecondDigests) {
  struct Case {
    const char* password;
    const char* first;
    const char* second;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e", "74be16979710d4c4e7c6647856088456"},
      {"secret", "5eb65d433a752f20d1da4eb86c784c8a", "70b69b6578b4cb9ded21e699f76721a8"},
  };
  // The second digest is made from the first one's 32 characters of text, so its expected value
  // depends on the exact hex form, lower case included.
  for (const Case& c : cases) {
    char first[33], second[33];
    ASSERT_EQ(encode_password_by_md5(c.password, int(std::strlen(c.password)), first), 0);
    EXPECT_STREQ(first, c.first);
    ASSERT_EQ(member_double_md5(second, first, 32), 0);
    EXPECT_STREQ(second, c.second);
  }
  // A null output buffer is refused with 1624, the same code member_rsa gives for bad arguments.
  EXPECT_EQ(encode_password_by_md5("x", 1, nullptr), 1624);
}

// An empty string passes too, which is why the caller checks the length separately.
bool upper_hex(const std::string& s) {
  return s.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

TEST(MemberRsa, FormAndFreshPaddingEachTime) {
  const std::string modulus = member_test::test_modulus();
  ASSERT_EQ(modulus.size(), 32u);
  const char* digest = "70b69b6578b4cb9ded21e699f76721a8";
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    char out[65];
    // 'z' is not a hex digit, so a position among the 64 that member_rsa left unwritten makes
    // upper_hex fail.
    std::memset(out, 'z', sizeof out);
    ASSERT_EQ(member_rsa(out, digest, modulus.c_str()), 0);
    const std::string s(out);
    EXPECT_EQ(s.size(), 64u);
    EXPECT_TRUE(upper_hex(s)) << s;
    // Each block is below the modulus.
    big_int n, block;
    big_int::get(n, modulus.data(), 32);
    big_int::get(block, out, 32);
    EXPECT_EQ(big_int::cmp(block, n), -1);
    seen.insert(s);
  }
  // The digest and modulus stay the same across the eight calls, so a repeated result would
  // collapse in the set and leave fewer than eight entries.
  EXPECT_EQ(seen.size(), 8u);
}

TEST(MemberRsa, ShortBlocksAreLeftPaddedToThirtyTwo) {
  // A modulus just above 2^96 keeps every block to 25 digits.
  const char* modulus = "00000001000000000000000000000007";
  char out[65];
  ASSERT_EQ(member_rsa(out, "70b69b6578b4cb9ded21e699f76721a8", modulus), 0);
  const std::string s(out);
  ASSERT_EQ(s.size(), 64u);
  // The modulus is seven zeros, a 1 and 24 more digits. A block below it has at most 25
  // significant digits, so 32 - 25 = 7 leading zeros must show; the second block starts at offset
  // 32.
  EXPECT_EQ(s.substr(0, 7), "0000000");
  EXPECT_EQ(s.substr(32, 7), "0000000");
}

TEST(MemberRsa, RefusesMalformedArguments) {
  const std::string modulus = member_test::test_modulus();
  // A sentinel: the last check proves that none of the refused calls wrote to the buffer.
  char out[65] = "untouched";
  const char* digest = "70b69b6578b4cb9ded21e699f76721a8";
  EXPECT_EQ(member_rsa(out, "short", modulus.c_str()), 1624);
  EXPECT_EQ(member_rsa(out, digest, ""), 1624);
  // This modulus has the required 32 characters, but its last one, G, is not hex.
  EXPECT_EQ(member_rsa(out, digest, "0000000012345678123456781234567G"), 1624);
  // Below 2^96 a block could exceed the modulus.
  EXPECT_EQ(member_rsa(out, digest, "00000000FFFFFFFFFFFFFFFFFFFFFFFF"), 1624);
  EXPECT_EQ(member_rsa(out, digest, nullptr), 1624);
  EXPECT_STREQ(out, "untouched");
}

TEST(MemberLevels, PointsTitlesAndDays) {
  EXPECT_EQ(get_member_account(1), 200u);
  EXPECT_EQ(get_member_account(2), 500u);
  EXPECT_EQ(get_member_account(6), 2700u);
  EXPECT_EQ(get_member_account(54), 153900u);
  EXPECT_EQ(get_member_account(55), 159500u);
  // Level 55 is the last with a real threshold; 56 and 0 both give the ceiling 99999999, which the
  // day counts below also use.
  EXPECT_EQ(get_member_account(56), 99999999u);
  EXPECT_EQ(get_member_account(0), 99999999u);

  struct Title {
    uint32_t level;
    const char* title;
  } titles[] = {{0, ""},         {1, "列兵"},     {7, "上校"},   {8, "大校"},  {11, "大校"},
                {12, "少将"},    {16, "中将"},    {31, "中将"},  {32, "上将"}, {36, "大将"},
                {42, "元帅"},    {48, "大元帅"},  {54, "大元帅"}, {55, "全球联军"}, {200, "全球联军"}};
  for (const Title& t : titles) {
    char out[16];
    std::memset(out, 'z', sizeof out);
    ASSERT_EQ(get_member_military_title(t.level, out), 0);
    EXPECT_STREQ(out, t.title) << t.level;
  }

  // Days are the points still missing, divided by the daily gain and rounded up. Grade 0 gains 70
  // a day, so from 0 points (200 + 69) / 70 = 3; grade 9 gains 140, so (200 + 139) / 140 = 2. At
  // or above the ceiling the answer is 0.
  struct Days {
    uint32_t points, grade, days;
  } days[] = {
      {0, 0, 3},         {199, 0, 1},      {200, 3, 3},        {201, 3, 3},
      {499, 6, 1},       {0, 7, 2},        {0, 9, 2},          {159499, 0, 1},
      {159500, 0, (99999999 - 159500 + 69) / 70},                {200000, 9, (99999999 - 200000 + 139) / 140},
      {99999999, 0, 0},  {0xFFFFFFFF, 0, 0},
  };
  for (const Days& d : days) EXPECT_EQ(get_update_days(d.points, d.grade), d.days) << d.points << "/" << d.grade;
}

}  // namespace
