// Documents served by the upload server to real clients.
#include <string>

#include "testing/support/command.h"
#include "upload/tests/server_fixture.h"

namespace uploadtest {
namespace documents_test {

using Documents = UploadServerTest;

// Repeatable bytes: the same seed gives the same string. The byte is taken from bit 16 upward
// because the low bits of such a generator repeat after very short cycles; unsigned overflow
// simply wraps.
std::string random_bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = char(x >> 16);
  }
  return s;
}

TEST_F(Documents, RootGivesTheIndexAsHtmlAndHeadGivesItsLength) {
  const std::string index = "<html><body>upload page</body></html>\n";
  put("index.html", index);
  start();
  EXPECT_EQ(mask_dates(exchange("GET / HTTP/1.0\r\n\r\n")),
            "HTTP/1.0 200 OK\r\nDate: *\r\nServer: VellmarUpload/1.0\r\nConnection: close\r\nContent-Length: " +
                std::to_string(index.size()) +
                "\r\nLast-Modified: *\r\nContent-Type: text/html\r\n\r\n" + index);
  // HEAD must announce the same length as GET, 38 bytes here, and stop after the empty line. The
  // request says HTTP/1.1, yet the reply is expected to stay at 1.0.
  EXPECT_EQ(mask_dates(exchange("HEAD /index.html HTTP/1.1\r\nHost: x\r\n\r\n")),
            "HTTP/1.0 200 OK\r\nDate: *\r\nServer: VellmarUpload/1.0\r\nConnection: close\r\nContent-Length: " +
                std::to_string(index.size()) + "\r\nLast-Modified: *\r\nContent-Type: text/html\r\n\r\n");
  // curl sees the same document.
  EXPECT_EQ(kxtest::run_command("curl -s " + url("/")), index);
}

// The rows after a.xml all expect the text/html default: the match is case-sensitive, an empty or
// unknown ending does not count, and in "d.png/x" the text after the last dot is "png/x".
TEST_F(Documents, ContentTypeFollowsTheLastDotOfTheTarget) {
  const struct {
    const char* name;
    const char* type;
  } cases[] = {{"a.js", "application/x-javascript"},
               {"a.swf", "application/x-shockwave-flash"},
               {"a.css", "text/css"},
               {"a.png", "image/png"},
               {"a.gif", "image/gif"},
               {"a.xml", "text/xml"},
               {"a.JS", "text/html"},
               {"a.txt", "text/html"},
               {"plain", "text/html"},
               {"dot.", "text/html"},
               {"d.png/x", "text/html"}};
  std::vector<RawRequest> requests;
  for (const auto& c : cases) {
    put(c.name, "x");
    requests.push_back({std::string("HEAD /") + c.name + " HTTP/1.0\r\n\r\n", "", {}});
  }
  start();
  const auto replies = exchange(requests);
  for (size_t i = 0; i < replies.size(); ++i)
    EXPECT_NE(replies[i].find(std::string("\r\nContent-Type: ") + cases[i].type + "\r\n\r\n"), std::string::npos)
        << cases[i].name << ": " << replies[i];
}

// 102400 and 102401 sit on both sides of the limit in the test's name. The empty file and the one
// of 3145735 bytes cover the two extremes.
TEST_F(Documents, FilesAroundTheMappingLimitArriveWhole) {
  // The size is also the seed, so the files differ in content as well as in length, and a mix-up
  // between them would show in the checksum.
  for (size_t size : {size_t(0), size_t(8000), size_t(102400), size_t(102401), size_t(3 * 1048576 + 7)})
    put("f" + std::to_string(size) + ".bin", random_bytes(size, unsigned(size)));
  start();
  for (size_t size : {size_t(0), size_t(8000), size_t(102400), size_t(102401), size_t(3 * 1048576 + 7)}) {
    const std::string name = "f" + std::to_string(size) + ".bin";
    const std::string got = scratch_.file("got-" + name);
    int status = 0;
    const std::string code = kxtest::run_command(
        "curl -s -w '%{http_code} %{size_download}' -o " + got + " " + url("/" + name), &status);
    EXPECT_EQ(code, "200 " + std::to_string(size)) << name;
    const std::string sums = kxtest::run_command("sha256sum " + got + " " + www_ + "/" + name + " | cut -c1-64");
    // Two lines of 64 hex digits with a line feed each make 130 characters, so the second sum
    // starts at 65. The assertion stops the test before substr could go past the end of a shorter
    // output.
    ASSERT_EQ(sums.size(), 130u) << sums;
    EXPECT_EQ(sums.substr(0, 64), sums.substr(65, 64)) << name;
  }
}

TEST_F(Documents, SimpleRequestGetsTheBodyOnlyAndSimpleHeadIsRefused) {
  put("s.txt", "simple body");
  start();
  // The third request names a version but, like the first, sends no empty line after it. It still
  // has to be answered with the bare body.
  const auto replies = exchange({{"GET /s.txt\r\n", "", {}}, {"HEAD /s.txt\r\n", "", {}},
                                 {"GET /s.txt HTTP/0.9\r\n", "", {}}});
  EXPECT_EQ(replies[0], "simple body");
  EXPECT_EQ(replies[1], "");  // 400 without status line, and HEAD has no body
  EXPECT_EQ(replies[2], "simple body");
}

TEST_F(Documents, GzipFormOfAMissingDocumentIsSentCompressed) {
  // Only the compressed names are stored, so a request for page.html has no plain file to find.
  // The length 13 is two marker bytes plus the 11 of " compressed"; the content need not be valid
  // gzip, as it is only compared.
  put("page.html.gz", std::string("\x1f\x8b compressed", 13));
  put("zipped/index.html.gz", "zz");
  start();
  const auto replies = exchange({{"GET /page.html HTTP/1.0\r\n\r\n", "", {}},
                                 {"HEAD /page.html HTTP/1.0\r\n\r\n", "", {}},
                                 {"GET /zipped/ HTTP/1.0\r\n\r\n", "", {}}});
  // The reply for a gzip form carries no Content-Length, so the client finds the end by the close.
  // The directory request below differs in its type, text/plain.
  const std::string head =
      "HTTP/1.0 200 OK-GUNZIP\r\nDate: *\r\nServer: VellmarUpload/1.0\r\nConnection: close\r\nContent-Type: "
      "text/html\r\nLast-Modified: *\r\nContent-Encoding: gzip\r\n\r\n";
  EXPECT_EQ(mask_dates(replies[0]), head + std::string("\x1f\x8b compressed", 13));
  EXPECT_EQ(mask_dates(replies[1]), head);
  EXPECT_EQ(mask_dates(replies[2]),
            "HTTP/1.0 200 OK-GUNZIP\r\nDate: *\r\nServer: VellmarUpload/1.0\r\nConnection: close\r\nContent-Type: "
            "text/plain\r\nLast-Modified: *\r\nContent-Encoding: gzip\r\n\r\nzz");
}

}  // namespace
}  // namespace uploadtest
