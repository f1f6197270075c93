// Owned strings and the percent-encoding of search keys.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/data/vstring.h"
#include "testing/support/runtime_fixture.h"

namespace {

class DataStrings : public kxtest::RuntimeTest {};

TEST_F(DataStrings, ConstructCopyAndRefuseInconsistentStrings) {
  vstring s;
  ASSERT_EQ(0, vstring_construct_from_cstr(&s, "abc\0def", 7));
  EXPECT_EQ(3u, s.length);  // copying stops at a zero byte
  EXPECT_STREQ("abc", vstring_cstr(&s));

  vstring t;
  vstring_construct(&t);
  EXPECT_EQ(nullptr, vstring_cstr(&t));
  ASSERT_EQ(0, vstring_copy(&t, &s));
  EXPECT_STREQ("abc", vstring_cstr(&t));
  EXPECT_NE(s.data, t.data);
  ASSERT_EQ(0, vstring_copy_from_cstr(&t, "hello", 5));
  EXPECT_STREQ("hello", vstring_cstr(&t));
  // Text and length must come together.
  EXPECT_EQ(-1, vstring_copy_from_cstr(&t, "x", 0));
  EXPECT_EQ(-1, vstring_copy_from_cstr(&t, nullptr, 3));
  EXPECT_STREQ("hello", vstring_cstr(&t));
  ASSERT_EQ(0, vstring_copy_from_cstr(&t, nullptr, 0));
  EXPECT_EQ(nullptr, vstring_cstr(&t));

  vstring bad{nullptr, 4};  // length without data
  EXPECT_EQ(nullptr, vstring_cstr(&bad));
  EXPECT_EQ(-1, vstring_copy(&t, &bad));
  EXPECT_EQ(-1, vstring_copy(&bad, &s));
  EXPECT_EQ(-1, vstring_copy_from_cstr(&bad, "x", 1));
  vstring_destruct(&s);
  vstring_destruct(&t);
}

TEST_F(DataStrings, LengthLimitIs8192Bytes) {
  const std::string big(8193, 'a');
  vstring s;
  ASSERT_EQ(0, vstring_construct_from_cstr(&s, big.c_str(), 8193));
  EXPECT_EQ(nullptr, vstring_cstr(&s));
  EXPECT_EQ(0u, s.length);
  ASSERT_EQ(0, vstring_construct_from_cstr(&s, big.c_str(), 8192));
  EXPECT_EQ(8192u, s.length);
  EXPECT_EQ(-1, vstring_copy_from_cstr(&s, big.c_str(), 8193));
  EXPECT_EQ(8192u, s.length);  // a refused copy leaves the old text
  vstring_destruct(&s);
}

TEST_F(DataStrings, UrlEncoding) {
  struct Case {
    const char* in;
    uint32_t size;
    const char* out;
    int escapes;
  } cases[] = {
      {"a b%2Fc%", 64, "a%20b%2Fc%25", 2},
      {"%2f%zz%4", 64, "%2f%25zz%254", 2},
      // Characters that could add query parameters are escaped too.
      {"k&x=1+y?#", 64, "k%26x%3D1%2By%3F%23", 5},
      {"$'()*,-./:;@_~", 64, "$'()*,-./:;@_%7E", 1},
      {"\"<>[\\]^`{|}", 64, "%22%3C%3E%5B%5C%5D%5E%60%7B%7C%7D", 11},
      {"\x01\x7F\xE4\xB8\xAD", 64, "%01%7F%E4%B8%AD", 5},
      // A buffer the size of the text: the output ends before an escape
      // that would not fit with the terminator.
      {"ab cd", 5, "ab", 0},
      {"abcd", 4, "abc", 0},
      {"a%41b c", 7, "a%41b", 0},
  };
  for (const auto& c : cases) {
    char out[64];
    std::memset(out, 'Z', sizeof out);
    EXPECT_EQ(c.escapes, ui_url_object_encode(c.in, out, c.size)) << c.in;
    EXPECT_STREQ(c.out, out) << c.in;
  }
  char small[3];
  EXPECT_EQ(-1, ui_url_object_encode("abcd", small, sizeof small));
  EXPECT_EQ(-1, ui_url_object_encode(nullptr, small, sizeof small));
  EXPECT_EQ(-1, ui_url_object_encode("a", nullptr, 8));
}

}  // namespace
