#include <gtest/gtest.h>
#include <iconv.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "runtime/common/codepage.h"

namespace {

// glibc iconv(3) as the oracle, in the same run as our converters.
class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  std::optional<std::string> operator()(const std::string& in) {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    std::string out(in.size() * 4 + 8, '\0');
    char* ip = const_cast<char*>(in.data());
    char* op = out.data();
    size_t il = in.size(), ol = out.size();
    if (iconv(cd_, &ip, &il, &op, &ol) == size_t(-1) || il != 0) return std::nullopt;
    out.resize(out.size() - ol);
    return out;
  }

 private:
  iconv_t cd_;
};

using Conv = int (*)(const char*, int, char*, int*);

// Runs a converter with a roomy buffer; nullopt on failure.
std::optional<std::string> run(Conv f, const std::string& in) {
  std::vector<char> buf(in.size() * 3 + 16, 'Z');
  int size = int(buf.size());
  if (f(in.c_str(), int(in.size()), buf.data(), &size) != 0) {
    EXPECT_EQ(0, size);
    return std::nullopt;
  }
  EXPECT_EQ('\0', buf[size_t(size)]);
  return std::string(buf.data(), size_t(size));
}

std::string code_text(unsigned code) { return {char(code >> 8), char(code & 0xFF)}; }

struct Page {
  const char* iconv_name;
  Conv to_utf8;
  Conv from_utf8;
  int (*index)(uint16_t);
  int (*value)(int);
  int table_size;
  int mapped;  // slots with a character, per glibc
  unsigned first_lead;
};

void round_trip_every_code(const Page& p) {
  Iconv dec("UTF-8", p.iconv_name), enc(p.iconv_name, "UTF-8");
  ASSERT_TRUE(dec.ok() && enc.ok());
  std::vector<bool> seen(size_t(p.table_size), false);
  int mapped = 0;
  for (unsigned code = p.first_lead << 8; code <= 0xFFFF; ++code) {
    if ((code & 0xFF) < 0x40) continue;
    const std::string text = code_text(code);
    const int idx = p.index(uint16_t(code));
    const auto ours = run(p.to_utf8, text);
    if (idx < 0) {
      ASSERT_FALSE(ours) << std::hex << code;
      continue;
    }
    ASSERT_LT(idx, p.table_size);
    ASSERT_FALSE(seen[size_t(idx)]) << std::hex << code;
    seen[size_t(idx)] = true;
    ASSERT_EQ(int(code), p.value(idx)) << std::hex << code;
    const auto theirs = dec(text);
    ASSERT_EQ(theirs, ours) << std::hex << code;
    if (!ours) continue;
    ++mapped;
    // Back again: the code iconv picks for the character (the same one
    // except where two codes share a character).
    ASSERT_EQ(enc(*ours), run(p.from_utf8, *ours)) << std::hex << code;
  }
  for (int i = 0; i < p.table_size; ++i) ASSERT_TRUE(seen[size_t(i)]) << i;
  EXPECT_EQ(p.mapped, mapped);
}

TEST(CodePage, EveryGbkCodeRoundTripsLikeIconv) {
  round_trip_every_code({"GBK", kx_gbk_2_utf8, kx_utf8_2_gbk, kx_get_gbk_char_index, kx_get_gbk_char_value,
                         KX_GBK_TABLE_SIZE, 21791, 0x81});
}

TEST(CodePage, EveryBig5CodeRoundTripsLikeIconv) {
  round_trip_every_code({"BIG5", kx_big5_2_utf8, kx_utf8_2_big5, kx_get_big5_char_index,
                         kx_get_big5_char_value, KX_BIG5_TABLE_SIZE, 13712, 0xA1});
}

TEST(CodePage, KnownCharacters) {
  EXPECT_EQ(std::optional<std::string>("\xE4\xBD\xA0"), run(kx_gbk_2_utf8, "\xC4\xE3"));
  EXPECT_EQ(std::optional<std::string>("\xC4\xE3"), run(kx_utf8_2_gbk, "\xE4\xBD\xA0"));
  EXPECT_EQ(1, is_big5_char(0xA4A1));
  EXPECT_EQ(1, is_gbk_char(0xC4E3));
  EXPECT_EQ(0, is_big5_char(0xA3C0));  // reserved
  EXPECT_EQ(0, is_big5_char(0xC8A1));  // lead 0xC8 has no characters
  EXPECT_EQ(0, is_gbk_char(0xC47F));   // 0x7F is never a trail
  // BIG5 to GBK through Unicode: "中" is A4A4 in BIG5 and D6D0 in GBK.
  char gbk[8];
  int size = sizeof gbk;
  EXPECT_EQ(1, kx_big5_2_gbk_str("\xA4\xA4", 2, gbk, &size));
  EXPECT_EQ(std::string("\xD6\xD0"), std::string(gbk, size_t(size)));
}

// One character at a time, both ways, and the helpers the string forms use.
TEST(CodePage, CharacterFunctions) {
  char out[4] = {};
  const auto bytes = [&](int n) { return n < 0 ? std::string("(fails)") : std::string(out, size_t(n)); };
  EXPECT_EQ("\xE4\xBD\xA0", bytes(kx_gbk_2_utf8_char(0xC4E3, out)));
  EXPECT_EQ("(fails)", bytes(kx_gbk_2_utf8_char(0xD7FA, out)));  // an empty slot
  EXPECT_EQ("\xE4\xB8\xAD", bytes(kx_big5_2_utf8_char(0xA4A4, out)));
  EXPECT_EQ("(fails)", bytes(kx_big5_2_utf8_char(0xA3C0, out)));
  EXPECT_EQ("\xC3\xA9", bytes(kx_unicode_to_uft8(u'\u00E9', out)));
  EXPECT_EQ("\xE4\xBD\xA0", bytes(kx_unicode_to_uft8(u'\u4F60', out)));

  const struct {
    int (*f)(const char*, int, char*);
    std::string utf8;
    std::string code;  // "(fails)" for -1
  } to_code[] = {
      {kx_utf8_2_gbk_char, "\xE4\xBD\xA0", "\xC4\xE3"},
      {kx_utf8_2_big5_char, "\xE4\xBD\xA0", "\xA7\x41"},
      {kx_utf8_2_gbk_char, "\xE4\xBD", "(fails)"},              // cut short
      {kx_utf8_2_gbk_char, "\xF0\x9F\x98\x80", "(fails)"},      // 4 bytes
      {kx_utf8_2_gbk_char, "a", "(fails)"},                      // no double-byte code
      {kx_utf8_2_big5_char, "\xED\x95\x9C", "(fails)"},         // Hangul
  };
  for (const auto& c : to_code) {
    const int rc = c.f(c.utf8.c_str(), int(c.utf8.size()), out);
    EXPECT_EQ(c.code, rc == 0 ? std::string(out, 2) : "(fails)") << c.utf8;
  }
  EXPECT_EQ(0, kx_big5_2_gbk_char(0xA4A4, out));
  EXPECT_EQ("\xD6\xD0", std::string(out, 2));

  char16_t unit = 0;
  EXPECT_EQ(0, kx_gbk_2_unicode_char(0xC4E3, &unit));
  EXPECT_EQ(u'\u4F60', unit);
  EXPECT_EQ(-1, kx_gbk_2_unicode_char(0xD7FA, &unit));
  const struct {
    std::string utf8;
    int took;
    char16_t unit;
  } from_utf8[] = {{"a", 1, u'a'}, {"\xC3\xA9", 2, u'\u00E9'}, {"\xE4\xBD\xA0", 3, u'\u4F60'},
                   {"\xE4\xBD", -1, 0}, {"\xF0\x9F\x98\x80", -1, 0}, {"\xBD", -1, 0}};
  for (const auto& c : from_utf8) {
    unit = 0;
    EXPECT_EQ(c.took, kx_uft8_to_unicode(c.utf8.c_str(), int(c.utf8.size()), &unit)) << c.utf8;
    if (c.took > 0) {
      EXPECT_EQ(c.unit, unit) << c.utf8;
    }
  }

  EXPECT_EQ(kx_get_gbk_char_index(0xC4E3), kx_get_gbk_unicode_char_index(u'\u4F60'));
  EXPECT_EQ(-1, kx_get_gbk_unicode_char_index(u'\uAC00'));

  // The classes are tried in order: 0xB0A0 fits both 0 and 2.
  const std::pair<uint16_t, int> types[] = {{0xB0A1, 0}, {0xB0A0, 0}, {0x8140, 1}, {0xAA40, 2}, {0xB040, 2},
                                            {0xA1A1, 3}, {0xA840, 4}, {0xA1FF, 255}, {0xFF41, 255}};
  for (auto [code, type] : types) EXPECT_EQ(type, kx_get_gbk_type(code)) << std::hex << code;

  const uint16_t sorted[] = {1, 3, 5, 7};
  EXPECT_EQ(2, kx_binary_search_partial(sorted, 0, 4, 5));
  EXPECT_EQ(-1, kx_binary_search_partial(sorted, 0, 4, 4));
  EXPECT_EQ(-1, kx_binary_search_partial(sorted, 2, 4, 1));  // outside the range searched
  EXPECT_EQ(-1, kx_binary_search_partial(sorted, 2, 2, 5));
  EXPECT_EQ(-1, kx_binary_search_partial(nullptr, 0, 4, 5));
}

TEST(CodePage, CapacityMustLeaveRoomForTerminator) {
  struct Case {
    Conv f;
    std::string in;
    int needed;
  };
  const Case cases[] = {
      {kx_gbk_2_utf8, "\xC4\xE3\xBA\xC3" "abc", 9},  // two hanzi and three letters
      {kx_utf8_2_gbk, "\xE4\xBD\xA0" "ab", 4},
      {kx_big5_2_utf8, "a\xA4\xA4", 4},
      {kx_utf8_2_big5, "\xE4\xB8\xAD", 2},
      {kx_gbk_2_utf8, "plain", 5},
  };
  for (const auto& c : cases) {
    int size = 0;
    ASSERT_EQ(0, c.f(c.in.c_str(), int(c.in.size()), nullptr, &size)) << c.in;
    EXPECT_EQ(c.needed, size) << c.in;

    std::vector<char> buf(size_t(c.needed) + 4, 'Z');
    size = c.needed;  // exactly full: no room for the terminator
    EXPECT_EQ(-1, c.f(c.in.c_str(), int(c.in.size()), buf.data(), &size)) << c.in;
    EXPECT_EQ(0, size);
    EXPECT_EQ('Z', buf[size_t(c.needed)]) << "wrote past the capacity";

    size = c.needed + 1;
    EXPECT_EQ(0, c.f(c.in.c_str(), int(c.in.size()), buf.data(), &size)) << c.in;
    EXPECT_EQ(c.needed, size);
    EXPECT_EQ('\0', buf[size_t(c.needed)]);
  }
  // The same rule in 16-bit units.
  char16_t units[3] = {u'Z', u'Z', u'Z'};
  int size = 2;
  EXPECT_EQ(-1, kx_gbk_2_unicode("\xC4\xE3z", 3, units, &size));
  size = 3;
  EXPECT_EQ(0, kx_gbk_2_unicode("\xC4\xE3z", 3, units, &size));
  EXPECT_EQ(2, size);
  EXPECT_EQ(std::u16string(u"\u4F60z"), std::u16string(units, 2));
}

TEST(CodePage, BadInputAndOddBytes) {
  // A length that is not the text's length.
  int size = 16;
  char buf[16];
  EXPECT_EQ(-1, kx_gbk_2_utf8("abc", 2, buf, &size));
  EXPECT_EQ(0, size);

  struct Case {
    Conv f;
    std::string in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {kx_gbk_2_utf8, "ab\xC4", "ab\xC4"},           // a lone lead at the end is a byte
      {kx_gbk_2_utf8, "\x80" "a", "\x80" "a"},       // 0x80 is no lead
      {kx_gbk_2_utf8, "\xFF" "A", std::nullopt},     // a pair that is no character
      {kx_gbk_2_utf8, "\xD7\xFA", std::nullopt},     // a slot glibc leaves empty
      {kx_big5_2_utf8, "\x95" "a", "\x95" "a"},      // BIG5 leads start above 0xA0
      {kx_utf8_2_gbk, "\xF0\x9F\x98\x80", std::nullopt},  // 4-byte sequence
      {kx_utf8_2_gbk, "\xE4\xBD", std::nullopt},     // sequence cut short
      {kx_utf8_2_gbk, "a\xBD" "b\xC4", "a\xBD" "b\xC4"},  // stray bytes are copied
      {kx_utf8_2_gbk, "\xED\x95\x9C", std::nullopt}, // Hangul has no GBK code
      {kx_utf8_2_big5, "\xE4\xBD\xA0", "\xA7\x41"},  // 你
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, run(c.f, c.in)) << c.in;
}

TEST(CodePage, SixteenBitUnits) {
  char16_t units[8];
  int size = 8;
  ASSERT_EQ(0, kx_utf8_2_unicode("a\xC3\xA9\xE4\xBD\xA0", 6, units, &size));
  EXPECT_EQ(std::u16string(u"a\u00E9\u4F60"), std::u16string(units, size_t(size)));
  // Stops at a 4-byte lead and while two units of room are left.
  size = 8;
  ASSERT_EQ(0, kx_utf8_2_unicode("ab\xF0\x9F\x98\x80" "c", 7, units, &size));
  EXPECT_EQ(2, size);
  size = 3;
  ASSERT_EQ(0, kx_utf8_2_unicode("abcdef", 6, units, &size));
  EXPECT_EQ(2, size);
  EXPECT_EQ(u'\0', units[2]);
  size = 8;
  EXPECT_EQ(-1, kx_utf8_2_unicode("a\xBD", 2, units, &size));
  size = 8;
  EXPECT_EQ(-1, kx_utf8_2_unicode("\xE4\xBD" "a", 3, units, &size));
  // Measuring counts a lead from 0xE0 with one continuation as two bytes.
  EXPECT_EQ(0, kx_utf8_2_unicode("\xE4\xBD" "a", 3, nullptr, &size));
  EXPECT_EQ(2, size);

  const char16_t in[] = {u'a', u'\u00E9', u'\u4F60', u'\uFFE6', u'b'};
  char out[16];
  size = sizeof out;
  ASSERT_EQ(0, kx_unicode_2_utf8(in, 5, out, &size));
  EXPECT_EQ(std::string("a\xC3\xA9\xE4\xBD\xA0"), std::string(out, size_t(size)));
  size = 5;  // fewer than 4 bytes left after "a\xC3\xA9"... stops early
  ASSERT_EQ(0, kx_unicode_2_utf8(in, 3, out, &size));
  EXPECT_EQ(3, size);
  EXPECT_EQ(0, kx_unicode_2_utf8(in, 3, nullptr, &size));
  EXPECT_EQ(6, size);
}

// Sentences made by iconv, as a server would send them.
TEST(CodePage, GuessesRealTexts) {
  Iconv to_gbk("GBK", "UTF-8"), to_big5("BIG5", "UTF-8");
  const std::string simplified = "\xE7\x94\xB5\xE5\xBD\xB1\xE5\x92\x8C\xE7\x94\xB5\xE8\xA7\x86\xE5\x89\xA7"
                                 "\xE9\x83\xBD\xE5\x9C\xA8\xE8\xBF\x99\xE9\x87\x8C";  // 电影和电视剧都在这里
  const std::string traditional = "\xE9\x9B\xBB\xE5\xBD\xB1\xE5\x92\x8C\xE9\x9B\xBB\xE8\xA6\x96\xE5\x8A\x87"
                                  "\xE9\x83\xBD\xE5\x9C\xA8\xE9\x80\x99\xE8\xA3\xA1";  // 電影和電視劇都在這裡
  struct Case {
    std::string text;
    int guess;
  };
  const Case cases[] = {
      {"", KX_CP_ASCII},
      {"plain ascii / 123", KX_CP_ASCII},
      {simplified, KX_CP_UTF8},
      {"Movie: " + simplified + ".mp4", KX_CP_UTF8},
      {*to_gbk(simplified), KX_CP_GBK},
      {"Movie: " + *to_gbk(simplified) + ".mp4", KX_CP_GBK},
      {*to_big5(traditional), KX_CP_BIG5},
      {"ab\xF0\x9F\x98\x80", KX_CP_GBK},   // a 4-byte sequence is never UTF-8
      {"\xFF" "a", KX_CP_ASCII},            // 0xFF is skipped
      {"\xC4", KX_CP_ASCII},                // a pair cut short counts nothing
      {"\xA4\xA4\xA4\xA4", KX_CP_GBK},      // valid GBK and BIG5, no UTF-8: GBK wins ties
  };
  for (const auto& c : cases) EXPECT_EQ(c.guess, kx_conjecture_code_page(c.text.c_str())) << c.text;
}

TEST(CodePage, AnyFormat) {
  const std::string utf8 = "\xE4\xBD\xA0\xE5\xA5\xBD";  // 你好
  const std::string gbk = "\xC4\xE3\xBA\xC3";
  const std::string big5 = "\xA7\x41\xA6\x6E";
  EXPECT_EQ(std::optional<std::string>(gbk), run(kx_any_format_to_gbk, utf8));
  EXPECT_EQ(std::optional<std::string>(gbk), run(kx_any_format_to_gbk, gbk));
  EXPECT_EQ(std::optional<std::string>(gbk), run(kx_any_format_to_gbk, big5));
  EXPECT_EQ(std::optional<std::string>(utf8), run(kx_any_format_to_utf8, big5));
  EXPECT_EQ(std::optional<std::string>(utf8), run(kx_any_format_to_utf8, gbk));
  EXPECT_EQ(std::optional<std::string>(utf8), run(kx_any_format_to_utf8, utf8));
  EXPECT_EQ(std::optional<std::string>("abc"), run(kx_any_format_to_utf8, "abc"));
  EXPECT_EQ(-1, kx_any_format_to_gbk("", 0, nullptr, nullptr));
  int size = 0;
  EXPECT_EQ(0, kx_any_format_to_utf8("abc", 3, nullptr, &size));
  EXPECT_EQ(3, size);
  // A copy that would not fit with its terminator fails like a conversion.
  char buf[3];
  size = 3;
  EXPECT_EQ(-1, kx_any_format_to_utf8("abc", 3, buf, &size));
  EXPECT_EQ(0, size);
}

}  // namespace
