#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "runtime/common/urlcode.h"

namespace {

using Coder = int (*)(const char*, char*, int);

struct Coded {
  int result;
  std::string text;
};

Coded code(Coder f, const std::string& in, int size) {
  std::vector<char> buf(size_t(size) + 8, 'Z');
  const int r = f(in.c_str(), buf.data(), size);
  EXPECT_EQ('Z', buf[size_t(size)]) << "wrote past the buffer";
  return {r, r < 0 ? "" : std::string(buf.data())};
}

TEST(UrlCode, DecodeAndEncode) {
  struct Case {
    Coder f;
    std::string in;
    int count;
    std::string out;
  };
  const Case cases[] = {
      {url_object_decode, "a%2Fb%20x", 1, "a%2Fb x"},
      {url_object_decode_ex, "a%2Fb%20x", 2, "a/b x"},
      {url_object_decode, "%24%26%2B%2C%3A%3B%3D%3F%40%41", 1, "%24%26%2B%2C%3A%3B%3D%3F%40A"},
      {url_object_decode_ex, "%e4%BD%a0", 3, "\xE4\xBD\xA0"},
      {url_object_decode_ex, "ab%4", 0, "ab%4"},  // an escape cut by the end
      {url_object_decode_ex, "%4G%", 0, "%4G%"},
      {url_object_decode_ex, "x.exe%00.mp4", 0, "x.exe%00.mp4"},  // never a NUL inside
      {url_object_decode, "x%00y", 0, "x%00y"},
      {url_object_encode, "a b%zz~", 3, "a%20b%25zz%7E"},
      {url_object_encode, "%41", 0, "%41"},
      {url_object_encode, "/a?b=c&d", 0, "/a?b=c&d"},
      {url_object_encode, "\"#<>[\\]^`{|}\t\x7F\xE4", 15, "%22%23%3C%3E%5B%5C%5D%5E%60%7B%7C%7D%09%7F%E4"},
  };
  for (const auto& c : cases) {
    const Coded got = code(c.f, c.in, 64);
    EXPECT_EQ(c.count, got.result) << c.in;
    EXPECT_EQ(c.out, got.text) << c.in;
  }
}

TEST(UrlCode, OutputThatDoesNotFitFails) {
  // A buffer below the text's length is refused outright.
  EXPECT_EQ(-1, code(url_object_decode_ex, "abcdef", 5).result);
  // As long as the text: fits only when an escape shortened it.
  EXPECT_EQ(-1, code(url_object_decode_ex, "abcdef", 6).result);
  EXPECT_EQ(1, code(url_object_decode_ex, "ab%20c", 6).result);
  // Encoding grows the text: exactly full fails, one more byte fits.
  EXPECT_EQ(-1, code(url_object_encode, "a b", 5).result);
  const Coded fits = code(url_object_encode, "a b", 6);
  EXPECT_EQ(1, fits.result);
  EXPECT_EQ("a%20b", fits.text);
  EXPECT_EQ(-1, url_object_encode(nullptr, nullptr, 8));
}

// "你好" in the three code pages, plain and escaped.
const std::string kUtf8 = "\xE4\xBD\xA0\xE5\xA5\xBD";
const std::string kUtf8Esc = "%E4%BD%A0%E5%A5%BD";
const std::string kGbk = "\xC4\xE3\xBA\xC3";
const std::string kGbkEsc = "%C4%E3%BA%C3";
const std::string kBig5 = "\xA7\x41\xA6\x6E";

TEST(UrlCode, EncodeMode) {
  const std::pair<std::string, int> cases[] = {
      {"/dir/a.mp4", 0},       {"/dir/a%20b.mp4", 1},   {"/" + kGbk, 2}, {"/" + kGbkEsc, 3},
      {"/" + kBig5, 4},        {"/%A7%41%A6%6E", 5},    {"/" + kUtf8, 6}, {"/" + kUtf8Esc, 7},
  };
  for (const auto& [part, mode] : cases) EXPECT_EQ(mode, url_get_encode_mode(part.c_str(), int(part.size()))) << part;
  EXPECT_EQ(-1, url_get_encode_mode("x", 512));
}

// Every form url_convert_format walks through from step 0, and its last step.
std::vector<std::pair<int, std::string>> chain(const std::string& part, int out_size = 512) {
  std::vector<std::pair<int, std::string>> forms;
  int step = 0;
  for (int guard = 0; guard < 12; ++guard) {
    std::vector<char> out(static_cast<size_t>(out_size));
    if (url_convert_format(part.c_str(), int(part.size()), out.data(), out_size, &step) != 0) break;
    forms.emplace_back(step, std::string(out.data()));
  }
  EXPECT_EQ(KX_URL_STEP_NONE, step);
  return forms;
}

TEST(UrlCode, AlternativeFormChains) {
  using Forms = std::vector<std::pair<int, std::string>>;
  // An escaped GBK path: decoded, then to UTF-8 escaped and plain, then the
  // BIG5 reading of the same bytes ("斕疑"); they are no UTF-8, so no GBK
  // form follows.
  EXPECT_EQ(Forms({{1, "/v/" + kGbk + ".mp4"},
                   {3, "/v/" + kUtf8Esc + ".mp4"},
                   {4, "/v/" + kUtf8 + ".mp4"},
                   {7, "/v/%E6%96%95%E7%96%91.mp4"},
                   {8, "/v/\xE6\x96\x95\xE7\x96\x91.mp4"}}),
            chain("/v/" + kGbkEsc + ".mp4"));
  // A plain UTF-8 path: escaped, then GBK escaped and plain.
  EXPECT_EQ(Forms({{2, "/v/" + kUtf8Esc + ".mp4"}, {5, "/v/" + kGbkEsc + ".mp4"}, {6, "/v/" + kGbk + ".mp4"}}),
            chain("/v/" + kUtf8 + ".mp4"));
  // Nothing to try for plain ASCII.
  EXPECT_EQ(Forms(), chain("/v/a.mp4"));
  // A form that does not fit is a failure, not a cut path.
  EXPECT_EQ(Forms(), chain("/v/" + kUtf8 + ".mp4", 10));

  char out[64];
  int step = 6;
  EXPECT_EQ(-1, url_convert_format("/a", 2, out, sizeof out, &step));
  EXPECT_EQ(KX_URL_STEP_NONE, step);
}

TEST(UrlCode, DirectSteps) {
  const std::string part = "/v/" + kGbkEsc;
  struct Case {
    int step;
    int result;
    std::string out;
  };
  const Case cases[] = {
      {1, 0, "/v/" + kGbk},
      {2, 0, part},
      {3, 0, "/v/" + kUtf8Esc},
      {4, 0, "/v/" + kUtf8},
      {6, -1, ""},  // GBK bytes are no UTF-8
      {0, -1, ""},
      {9, -1, ""},
  };
  for (const auto& c : cases) {
    char out[64] = {};
    EXPECT_EQ(c.result, url_convert_format_to_step(part.c_str(), int(part.size()), out, sizeof out, c.step))
        << c.step;
    if (c.result == 0) {
      EXPECT_EQ(c.out, out) << c.step;
    }
  }
}

}  // namespace
