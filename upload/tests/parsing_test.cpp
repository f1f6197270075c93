// Request reading and parsing: targets, header limits and malformed input.
#include <cstring>
#include <memory>
#include <string>

#include "upload/http_service/server_state.h"
#include "upload/tests/server_fixture.h"

namespace uploadtest {
namespace {

using Parsing = UploadServerTest;

// If there is no line end, find returns npos and substr gives the whole reply, so an empty reply
// yields an empty string instead of an exception.
std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// A ".." between slashes is dropped without removing its parent, so "/a/../b" means "/a/b" and
// "/../../etc/passwd" stays below the root. Encoded dots must behave the same, which shows that
// decoding comes before cleaning.
TEST_F(Parsing, TargetsAreDecodedCleanedAndKeptUnderTheRoot) {
  put("a/b", "from a/b");
  put("A", "capital A");
  put("etc/passwd", "inside the root");
  start();
  const struct {
    const char* request;
    const char* status;
    const char* body;  // null: not checked
  } cases[] = {
      {"GET /a/../b HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "from a/b"},
      {"GET /a/./b HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "from a/b"},
      {"GET //a//b?x=1#f HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "from a/b"},
      {"GET /%41 HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "capital A"},
      {"GET /%4 HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request", nullptr},
      {"GET /%zz HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request", nullptr},
      {"GET a/b HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request", nullptr},
      {"GET /.. HTTP/1.0\r\n\r\n", "HTTP/1.0 403 Forbidden", nullptr},
      {"GET /a/.. HTTP/1.0\r\n\r\n", "HTTP/1.0 301 Moved Permanently", nullptr},
      {"GET /%2e%2e HTTP/1.0\r\n\r\n", "HTTP/1.0 403 Forbidden", nullptr},
      {"GET /../../etc/passwd HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "inside the root"},
      {"GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "inside the root"},
  };
  // All requests go out in one exchange, and replies are matched to cases by index, so the order
  // of both must stay the same.
  std::vector<RawRequest> requests;
  for (const auto& c : cases) requests.push_back({c.request, "", {}});
  const auto replies = exchange(requests);
  for (size_t i = 0; i < replies.size(); ++i) {
    EXPECT_EQ(status_line(replies[i]), cases[i].status) << cases[i].request;
    if (cases[i].body) {
      const size_t body = replies[i].find("\r\n\r\n");
      EXPECT_EQ(replies[i].substr(body + 4), cases[i].body) << cases[i].request;
    }
  }
}

// Covers two outcomes: a header that is too long, malformed or one too many gets no bytes at all,
// while a target that is too long gets an HTML error without a status line.
TEST_F(Parsing, OversizedOrMalformedHeadersCloseWithoutReply) {
  put("x", "x");
  start();
  std::string extra44, extra45;
  // Brackets the limit on extra headers: numbers 0 to 43 make 44 lines, which are accepted, and
  // one line more makes the server close without a reply.
  for (int i = 0; i < 44; ++i) extra44 += "X-Extra-" + std::to_string(i) + ": v\r\n";
  extra45 = extra44 + "X-Extra-44: v\r\n";
  const auto replies = exchange({
      {"GET /x HTTP/1.0\r\nX-Long: " + std::string(8200, 'a') + "\r\n\r\n", "", {}},
      {"GET /x HTTP/1.0\r\nno colon here\r\n\r\n", "", {}},
      {"GET /x HTTP/1.0\r\n" + extra44 + "\r\n", "", {}},
      {"GET /x HTTP/1.0\r\n" + extra45 + "\r\n", "", {}},
      {"GET /" + std::string(1025, 'a') + " HTTP/1.0\r\n\r\n", "", {}},
      {"", "", {"GET /x HTT", "P/1.0\r", "\nAccept: */*\n", "\n"}},
  });
  EXPECT_EQ(replies[0], "");
  EXPECT_EQ(replies[1], "");
  EXPECT_EQ(status_line(replies[2]), "HTTP/1.0 200 OK");
  EXPECT_EQ(replies[3], "");
  // The 42 characters are exactly the length of the expected opening, so the reply has to begin
  // with the HTML itself.
  EXPECT_EQ(replies[4].substr(0, 42), "<HTML><HEAD><TITLE>400 Bad Request</TITLE>");
  // The head arrived in four pieces, cut inside "HTTP" and between CR and LF, and then goes on
  // with bare LF line ends. The scanner has to keep its place across reads.
  EXPECT_EQ(status_line(replies[5]), "HTTP/1.0 200 OK");
}

// The scanner and the parsers work on bytes in the record.
struct Scanned {
  std::unique_ptr<upload_http::http_request> req = std::make_unique<upload_http::http_request>();
  upload_http::scan_result result;
  // Scans without a socket: the bytes are placed where a read would have put them. The copy is
  // unchecked, so the text must fit into client_stream.
  explicit Scanned(const std::string& bytes) {
    // The reset comes first, because the position and bytes set afterwards must survive until the
    // scan.
    upload_http::reset_request(req.get());
    memcpy(req->client_stream, bytes.data(), bytes.size());
    req->client_stream_pos = int(bytes.size());
    result = upload_http::scan_header(req.get());
  }
  // Strings attached to the record during the scan are not released by the unique_ptr, so they are
  // freed here while the record still exists.
  ~Scanned() { upload_http::free_request_strings(req.get()); }
};

TEST(Scanner, RequestLineAndHeaderRules) {
  {
    Scanned s("POST /my file.mp4 HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: 7\r\nCookie: KEY=1\r\n"
              "Content-Range: bytes 1-2/3\r\nConnection: keep-alive\r\n\r\nbody");
    ASSERT_EQ(s.result, upload_http::scan_result::complete);
    // The target reaches to the blank before the version, so a blank inside the file name is kept.
    EXPECT_STREQ(s.req->request_uri, "/my file.mp4");
    EXPECT_EQ(s.req->method, upload_http::M_POST);
    EXPECT_EQ(s.req->simple, 0);
    // The first Content-Length wins. The second, in lower case, ends up as an ordinary HTTP_
    // variable with the value 7 in slot COMMON_CGI_COUNT.
    EXPECT_STREQ(s.req->content_length, "5");
    EXPECT_STREQ(s.req->cgi_env[upload_http::COMMON_CGI_COUNT], "HTTP_CONTENT_LENGTH=7");
    EXPECT_STREQ(s.req->cookie, "KEY=1");
    EXPECT_EQ(s.req->resume, 1);
    EXPECT_EQ(s.req->keepalive, upload_http::KA_ACTIVE);
    // After a complete scan, header_line and header_end enclose the bytes that arrived behind the
    // empty line, here the four of the body.
    EXPECT_EQ(std::string(s.req->header_line, size_t(s.req->header_end - s.req->header_line)), "body");
  }
  {
    // Bare LF line ends, blanks around the target, a cookie of another form.
    Scanned s("GET   /a b   HTTP/1.0\nCookie: SID=2\n\n");
    ASSERT_EQ(s.result, upload_http::scan_result::complete);
    EXPECT_STREQ(s.req->request_uri, "/a b");
    EXPECT_EQ(s.req->cookie, nullptr);
  }
  {
    // The last header line is finished but the empty line has not come, so the scan must ask for
    // more and not take the head as complete.
    Scanned s("GET /partial HTTP/1.0\r\nHost: x\r\n");
    EXPECT_EQ(s.result, upload_http::scan_result::need_more);
  }
  {
    Scanned s("GET /x HTTP/1.0\r\nbad line\r\n\r\n");
    EXPECT_EQ(s.result, upload_http::scan_result::refused);
    EXPECT_EQ(s.req->buffer_end, 0);  // no reply
  }
}

// Both functions work in place, so each case is first copied from its literal into a writable
// buffer.
TEST(Scanner, UnescapeAndClean) {
  const struct {
    const char* in;
    int ok;
    const char* out;
  } unescape[] = {{"/%41%62", 1, "/Ab"}, {"/a?b=%zz", 1, "/a"}, {"/a#f?q", 1, "/a"},
                  {"/%4", 0, nullptr},  {"/%", 0, nullptr},    {"/%g1", 0, nullptr}};
  // The target is cut at the first "?" or "#" before the rest is judged: "/a?b=%zz" succeeds
  // although its query holds a bad escape. On failure the buffer's content is not checked.
  for (const auto& c : unescape) {
    char buffer[64];
    snprintf(buffer, sizeof buffer, "%s", c.in);
    char* query = nullptr;
    EXPECT_EQ(upload_http::unescape_uri(buffer, &query), c.ok) << c.in;
    if (c.out) {
      EXPECT_STREQ(buffer, c.out) << c.in;
    }
  }
  const struct {
    const char* in;
    const char* out;
  } clean[] = {{"/a/../b", "/a/b"}, {"//a/./b", "/a/b"}, {"/..", "/.."}, {"/../../etc", "/etc"},
               {"/a/.../b", "/a/.../b"}, {"/a/", "/a/"}};
  // A ".." at the very end stays, as "/.." shows, while "..." is an ordinary name. Doubled slashes
  // and "." parts disappear, and a trailing slash is kept.
  for (const auto& c : clean) {
    char buffer[64];
    snprintf(buffer, sizeof buffer, "%s", c.in);
    upload_http::clean_pathname(buffer);
    EXPECT_STREQ(buffer, c.out) << c.in;
  }
}

}  // namespace
}  // namespace uploadtest
