/*
 * Pins the exact results of the runtime's text, number, address and content-id helpers, with the
 * weight on limits: clamping, short buffers, null pointers and lengths that cut the input. Most
 * expected values are written out by hand, so a changed return code or rounding at an edge shows
 * up here. File content ids are instead compared with a second implementation in Python, which
 * reads the same temporary file. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <climits>
#include <cstring>
#include <string>

#include "runtime/common/errcode.h"
#include "runtime/common/utility.h"
#include "testing/support/command.h"
#include "testing/support/temp_dir.h"

namespace {

// inet_addr yields network byte order, so the address tests compare and pass values in that form.
uint32_t addr(const char* dotted) { return inet_addr(dotted); }

TEST(Utility, AtoiLikeAtoiButClamped) {
  const std::pair<const char*, int> cases[] = {
      {"42", 42},          {"  -17xyz", -17},     {"+8", 8},
      {"abc", 0},          {"", 0},               {nullptr, 0},
      {"2147483647", INT_MAX}, {"2147483648", INT_MAX}, {"99999999999999999999", INT_MAX},
      {"-2147483648", INT_MIN}, {"-2147483649", INT_MIN},
  };
  // One case passes a null text, so the failure message puts a word in its place.
  for (auto [text, want] : cases) EXPECT_EQ(want, kx_atoi(text)) << (text ? text : "null");
}

TEST(Utility, HexConversions) {
  EXPECT_EQ(31u, kx_hexstr_2_int("0x1F", 4));
  EXPECT_EQ(31u, kx_hexstr_2_int("1f", 2));
  EXPECT_EQ(0u, kx_hexstr_2_int("123456789", 9));      // above 8 without a prefix
  // The length counts the prefix: 10 is "0X" plus eight digits, the most that 32 bits hold.
  EXPECT_EQ(0x12345678u, kx_hexstr_2_int("0X12345678", 10));
  EXPECT_EQ(0u, kx_hexstr_2_int("0x123456789", 11));   // longer than 10
  // The bad digit still takes up its place: 1 * 256 + 0 * 16 + 2 = 0x102.
  EXPECT_EQ(0x102u, kx_hexstr_2_int("1g2", 3));        // a non-digit counts 0
  EXPECT_EQ(11, kx_hex_2_int('b'));
  EXPECT_EQ(11, kx_hex_2_int('B'));
  EXPECT_EQ(0, kx_hex_2_int('g'));

  char two[3];
  // Two digits and the NUL need three bytes, so a size of 2 is refused.
  EXPECT_EQ(-1, char2hex(0xAB, two, 2));
  EXPECT_EQ(0, char2hex(0xAB, two, 3));
  EXPECT_STREQ("AB", two);

  const uint8_t bytes[] = {0x01, 0xFE, 0x7A};
  char out[8];
  // The filler shows which bytes get written. With a size of 5, the third pair would need indexes
  // 4 and 5, so index 4 keeps its '#'.
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(0, str2hex(bytes, 3, out, 5));  // room for two bytes only, no NUL
  EXPECT_EQ("01FE#", std::string(out, 5));
}

TEST(Utility, DecimalTextAndBack) {
  uint64_t v = 0;
  EXPECT_EQ(0, kx_str_to_u64("18446744073709551615", 20, &v));
  EXPECT_EQ(UINT64_MAX, v);
  EXPECT_EQ(0, kx_str_to_u64("18446744073709551616", 20, &v));  // wraps
  EXPECT_EQ(0u, v);
  EXPECT_EQ(0, kx_str_to_u64("123x", 3, &v));  // only the given length is read
  EXPECT_EQ(123u, v);
  EXPECT_EQ(kx::INVALID_ARGUMENT, kx_str_to_u64("12a", 3, &v));
  EXPECT_EQ(kx::INVALID_ARGUMENT, kx_str_to_u64("1", 0, &v));
  EXPECT_EQ(kx::INVALID_ARGUMENT, kx_str_to_u64(nullptr, 1, &v));

  char buf[32];
  // 5 * 4294967296 + 7 = 21474836487; swapped halves would give another number.
  kx_u64_to_str(uint64_t(5) << 32 | 7, buf, sizeof buf);
  EXPECT_STREQ("21474836487", buf);
  kx_u64_to_str(7u, 5u, buf, sizeof buf);  // (low, high) halves
  EXPECT_STREQ("21474836487", buf);
  kx_u32_to_str(4000000000u, buf, sizeof buf);
  EXPECT_STREQ("4000000000", buf);
}

TEST(Utility, Addresses) {
  uint32_t a = 0;
  EXPECT_EQ(0, kx_inet_aton("192.168.1.20", &a));
  EXPECT_EQ(addr("192.168.1.20"), a);
  // The broadcast address is all ones, the value inet_addr also returns for bad text; both are
  // expected to fail alike.
  EXPECT_EQ(KX_INET_ATON_FAILED, kx_inet_aton("255.255.255.255", &a));
  EXPECT_EQ(KX_INET_ATON_FAILED, kx_inet_aton("not an address", &a));
  char text[16];
  EXPECT_EQ(0, kx_inet_ntoa(addr("10.1.2.3"), text, sizeof text));
  EXPECT_STREQ("10.1.2.3", text);
  // Five bytes hold four characters and the NUL; the cut text still counts as success.
  EXPECT_EQ(0, kx_inet_ntoa(addr("10.1.2.3"), text, 5));
  EXPECT_STREQ("10.1", text);

  // Addresses on both sides of the private ranges' edges: 172.16 to 172.31 is inside, 172.15 and
  // 172.32 are not.
  const std::pair<const char*, int> nat[] = {
      {"10.0.0.1", 1},      {"11.0.0.1", 0},        {"172.15.255.255", 0}, {"172.16.0.0", 1},
      {"172.31.255.255", 1}, {"172.32.0.1", 0},     {"192.168.0.1", 1},    {"192.169.0.1", 0},
      {"8.8.8.8", 0},
  };
  for (auto [dotted, want] : nat) EXPECT_EQ(want, kx_is_in_nat(addr(dotted))) << dotted;
  EXPECT_EQ(0x3412, kx_htons(0x1234));
  EXPECT_EQ(0x1234, kx_ntohs(0x3412));
}

TEST(Utility, SmallHelpers) {
  EXPECT_EQ(5, kx_abs(-5));
  // INT_MIN has no positive counterpart in int, so the result is clamped.
  EXPECT_EQ(INT_MAX, kx_abs(INT_MIN));
  // Here 1 means equal, unlike memcmp; the texts first differ at the fourth byte.
  EXPECT_EQ(1, kx_data_cmp("abcd", "abcx", 3));
  EXPECT_EQ(0, kx_data_cmp("abcd", "abcx", 4));

  uint8_t key[32] = {}, nonce[32] = {};
  ASSERT_EQ(0, kx_random_bytes(key, sizeof key));
  ASSERT_EQ(0, kx_random_bytes(nonce, sizeof nonce));
  // Both buffers start zeroed, so a generator that reported success without writing would be
  // caught here.
  EXPECT_NE(0, std::memcmp(key, nonce, sizeof key));
}

TEST(Cid, TextAndChecks) {
  uint8_t cid[KX_CID_LEN];
  EXPECT_EQ(1, kx_string_to_cid(std::string(40, '0').c_str(), cid));
  EXPECT_EQ(0, kx_is_cid_valid(cid));
  EXPECT_EQ(-1, kx_string_to_cid(std::string(39, 'a').c_str(), cid));
  EXPECT_EQ(-1, kx_string_to_cid((std::string(39, 'a') + "g").c_str(), cid));
  EXPECT_EQ(-1, kx_string_to_cid(nullptr, cid));
  // The first 40 digits make the 20 bytes and "extra" is ignored. Byte 9 comes from digits 18 and
  // 19, "CD", which covers upper case.
  const std::string text = "0123456789abcdefABCDEF0123456789abcdef01extra";
  ASSERT_EQ(0, kx_string_to_cid(text.c_str(), cid));
  EXPECT_EQ(0x01, cid[0]);
  EXPECT_EQ(0xEF, cid[7]);
  EXPECT_EQ(0xCD, cid[9]);
  EXPECT_EQ(0x01, cid[19]);
  EXPECT_EQ(1, kx_is_cid_valid(cid));
  EXPECT_EQ(0, kx_is_cid_valid(nullptr));

  uint8_t same[KX_CID_LEN];
  std::memcpy(same, cid, sizeof same);
  EXPECT_EQ(1, kx_is_cid_equal(cid, same));
  // A single bit in the last byte must be enough to make the ids differ.
  same[19] ^= 1;
  EXPECT_EQ(0, kx_is_cid_equal(cid, same));
  EXPECT_EQ(0, kx_is_cid_equal(cid, nullptr));
}

TEST(Cid, SizeCrcHash) {
  auto hash = [](const char* s) {
    return kx_generate_hash_from_size_crc_hashvalue(reinterpret_cast<const uint8_t*>(s), uint32_t(strlen(s)));
  };
  // In both values the low 16 bits are the text's length, 3 and 9.
  EXPECT_EQ(0x000057839E250003ull, hash("abc"));
  EXPECT_EQ(0x0678BEE9906E0009ull, hash("123456789"));
  EXPECT_EQ(0u, hash(""));
  EXPECT_EQ(0u, kx_generate_hash_from_size_crc_hashvalue(nullptr, 3));
}

TEST(Utility, WapPromptPage) {
  const std::string wap = "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.wap.xhtml+xml\r\n\r\n<html/>";
  EXPECT_EQ(1, is_cmwap_prompt_page(wap.c_str(), int(wap.size())));
  // Forty bytes end inside "application", before the "vnd.wap." marker.
  EXPECT_EQ(0, is_cmwap_prompt_page(wap.c_str(), 40));  // the header is past the length
  // Each reply breaks one condition: the marker sits in another header, the status is not 200, or
  // the marker comes too late in the value.
  const std::string cases[] = {
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nX: vnd.wap.\r\n\r\n",
      "HTTP/1.1 302 Found\r\nContent-Type: text/vnd.wap.wml\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(60, ' ') + "vnd.wap.wml\r\n\r\n",  // past 63
  };
  for (const auto& reply : cases) EXPECT_EQ(0, is_cmwap_prompt_page(reply.c_str(), int(reply.size()))) << reply;
  EXPECT_EQ(0, is_cmwap_prompt_page(nullptr, 10));
}

// The sampling rule written out again in Python, with hashlib's SHA-1.
std::string python_cid(const std::string& path) {
  // The limit 61440 is three samples of 20480 bytes. At exactly that size the offsets 0, 20480 and
  // 40960 cover the whole file without overlap; larger files leave gaps unread.
  const std::string script =
      "import hashlib,os,sys\n"
      "p=sys.argv[1]; n=os.path.getsize(p); f=open(p,'rb'); h=hashlib.sha1()\n"
      "if n<61440: h.update(f.read())\n"
      "else:\n"
      "  for o in (0, n//3, n-20480): f.seek(o); h.update(f.read(20480))\n"
      "print(h.hexdigest())\n";
  std::string out = kxtest::run_command("/usr/bin/python3 -c \"" + script + "\" " + path);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(Cid, FileContentIdMatchesTheSamplingRule) {
  kxtest::TempDir dir;
  // 61439 is the last size hashed whole and 61440 the first one sampled. For 1000003 the samples
  // start at 0, 333334 and 979523.
  for (size_t n : {size_t(1), size_t(61439), size_t(61440), size_t(1000003)}) {
    std::string data(n, '\0');
    // The bytes vary with their position, so a sample read from a wrong offset changes the digest.
    for (size_t i = 0; i < n; ++i) data[i] = char((i * 2654435761u) >> 13);
    const std::string path = dir.file("f" + std::to_string(n));
    ASSERT_TRUE(kxtest::write_file(path, data));
    uint8_t cid[KX_CID_LEN];
    ASSERT_EQ(0, kx_calc_file_cid(path.c_str(), cid)) << n;
    EXPECT_EQ(python_cid(path), kxtest::to_hex(cid, KX_CID_LEN)) << n;
  }
  uint8_t cid[KX_CID_LEN];
  ASSERT_TRUE(kxtest::write_file(dir.file("empty"), ""));
  // Failures stay distinct: -2 for an empty file, the errno value for one that cannot be opened,
  // -1 for bad arguments.
  EXPECT_EQ(-2, kx_calc_file_cid(dir.file("empty").c_str(), cid));
  EXPECT_EQ(ENOENT, kx_calc_file_cid(dir.file("missing").c_str(), cid));
  EXPECT_EQ(-1, kx_calc_file_cid("", cid));
  EXPECT_EQ(-1, kx_calc_file_cid(nullptr, cid));
  // The file is empty too, yet -1 is expected: the null output has to win over the empty-file
  // result.
  EXPECT_EQ(-1, kx_calc_file_cid(dir.file("empty").c_str(), nullptr));
}

}  // namespace
