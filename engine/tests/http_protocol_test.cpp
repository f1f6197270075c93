/*
 * Checks the text side of the HTTP engine without any network: the requests it builds, the
 * response heads it parses and the resource objects that hold a URL with its cookies, redirect
 * target and file name. The first fixture starts settings and the pipe module, then offers one
 * helper that builds a request into a buffer kept between calls and one that runs raw bytes
 * through the trimming and parsing steps. The second fixture adds resources on top and destroys
 * them before the module stops. Expected requests are compared byte for byte, so a change in
 * header order or line ends fails here.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/http_data_pipe/http_data_pipe.h"
#include "engine/http_data_pipe/http_protocol.h"
#include "engine/http_data_pipe/http_resource.h"
#include "runtime/common/identity.h"
#include "runtime/common/mempool.h"
#include "runtime/common/settings.h"
#include "testing/support/runtime_fixture.h"

namespace {

class HttpProtocol : public kxtest::RuntimeTest {
 protected:
  // Order matters: the settings store must be up before items go in, and both items go in before
  // the pipe module starts. The last check reads the range count back as 4 to prove that the
  // setting was taken up.
  void SetUp() override {
    RuntimeTest::SetUp();
    ASSERT_EQ(0, settings_initialize());
    // The engine tag test expects this id at the end of its cookie line, so the two must change
    // together.
    ASSERT_EQ(0, settings_set_str_item(KX_PEERID_SETTING, "0123456789AB003V"));
    ASSERT_EQ(0, settings_set_int_item(HTTP_RECEIVE_RANGES_SETTING, 4));
    ASSERT_EQ(0, init_http_pipe_module());
    ASSERT_EQ(4u, http_get_every_time_reveive_range_num());
  }
  void TearDown() override {
    // The buffer outlives the single requests, so it is freed once here, while the runtime under
    // it is still up.
    if (buffer_) kx_free(buffer_);
    uninit_http_pipe_module();
    settings_uninitialize();
    RuntimeTest::TearDown();
  }

  // A GET (or POST) for host:port/path; the request text, or "" and *rc.
  std::string request(const char* path, const char* host, uint32_t port, uint64_t start, uint64_t end,
                      const char* extra = nullptr, int engine_tag = 0, int post = 0, const char* user = nullptr,
                      const char* password = nullptr, const char* referer = nullptr, int* rc_out = nullptr) {
    // The length of the text, kept apart from size_, which is the capacity of the buffer and can
    // be larger.
    uint32_t len = 0;
    // The four body bytes account for both the "Content-Length: 4" and the trailing "BODY" that
    // the POST tests expect.
    const char* body = post ? "BODY" : nullptr;
    const int rc = http_create_request(&buffer_, &size_, path, referer, host, port, user, password, extra, start, end,
                                       engine_tag, post, body, post ? 4 : 0, &len, 0, 0, post ? 4 : 0);
    if (rc_out) *rc_out = rc;
    // On failure the buffer is not read; callers that care about the reason pass rc_out, which is
    // written either way.
    if (rc != 0) return "";
    return std::string(buffer_, len);
  }

  // A response header record over the given bytes.
  int parse(const std::string& bytes, http_response_header* h) {
    // Starting from a reset lets one record take several parses in a row, as the size test does;
    // flags set by an earlier response must not show up in the next.
    http_reset_respn_header(h);
    EXPECT_EQ(0, http_get_1024_buffer(&h->_buffer));
    h->_buffer_size = HTTP_HEADER_BLOCK;
    // Input longer than the block is cut to one byte less than its size, which leaves room for the
    // closing zero below.
    const size_t n = bytes.size() < HTTP_HEADER_BLOCK - 1 ? bytes.size() : HTTP_HEADER_BLOCK - 1;
    std::memcpy(h->_buffer, bytes.data(), n);
    h->_buffer[n] = 0;
    h->_buffer_len = uint32_t(n);
    // Trimming comes before parsing, the same order as in the split read of the Set-Cookie test.
    http_header_discard_excrescent(h);
    return http_parse_header(h);
  }
  // A field is a position and length inside the record's own buffer, with a negative position
  // meaning the header was absent. Read it before the record is reset or parsed into again.
  std::string field(const http_response_header& h, const http_field_ref& f) {
    return f._pos < 0 ? "<none>" : std::string(h._buffer + f._pos, f._len);
  }

  // Passed by address to each request, which may replace it with a larger one; null with size 0 is
  // a valid start.
  char* buffer_ = nullptr;
  uint32_t size_ = 0;
};

// The closing lines of a request without the engine tag. It includes the blank line that ends the
// head, so a POST body follows it directly.
const std::string kTail = "User-Agent: Mozilla/4.0\r\nConnection: Keep-Alive\r\nAccept: */*\r\n\r\n";

// The end given by the caller is exclusive while the Range header is inclusive, so 16384 to 49152
// is sent as 16384-49151. The port appears in both the URL and Host, except for 80, which is left
// out.
TEST_F(HttpProtocol, RangeRequestsAreByteExact) {
  EXPECT_EQ("GET http://127.0.0.1:8080/d/f.bin HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nRange: bytes=16384-49151\r\n" + kTail,
            request("/d/f.bin", "127.0.0.1", 8080, 16384, 49152));
  EXPECT_EQ("GET http://h.test/a HTTP/1.1\r\nHost: h.test\r\nRange: bytes=0-1048575\r\n" + kTail,
            request("/a", "h.test", 80, 0, 1048576));
  // An end of 0 and HTTP_NO_RANGE both mean "to the end of the file". HTTP_NO_RANGE as the start
  // is different: it drops the Range line altogether.
  for (uint64_t end : {uint64_t{0}, HTTP_NO_RANGE}) {
    EXPECT_EQ("GET http://h.test/a HTTP/1.1\r\nHost: h.test\r\nRange: bytes=100-\r\n" + kTail,
              request("/a", "h.test", 80, 100, end));
  }
  EXPECT_EQ("GET http://h.test/a HTTP/1.1\r\nHost: h.test\r\n" + kTail, request("/a", "h.test", 80, HTTP_NO_RANGE, 0));
  EXPECT_GE(size_, HTTP_MIN_REQUEST_BUFFER);
}

// A POST carries no Range line even though start and end are 0 here, values that give a GET
// "bytes=0-". Basic credentials are the user and password joined by a colon and encoded in Base64.
TEST_F(HttpProtocol, PostsAuthorizationAndReferer) {
  EXPECT_EQ("POST http://h.test:8080/up HTTP/1.1\r\nHost: h.test:8080\r\nAuthorization: Basic dTpw\r\n"
            "Content-Length: 4\r\nContent-Type: application/octet-stream\r\nReferer: http://r.test/\r\n" +
                kTail + "BODY",
            request("/up", "h.test", 8080, 0, 0, nullptr, 0, 1, "u", "p", "http://r.test/"));
  EXPECT_EQ("POST http://h.test/up HTTP/1.1\r\nHost: h.test\r\n"
            "Content-Length: 4\r\nContent-Type: application/octet-stream\r\n" + kTail + "BODY",
            request("/up", "h.test", 80, 0, 0, nullptr, 0, 1, "u", ""))
      << "an empty password: no Authorization";
}

TEST_F(HttpProtocol, OutsideTextCannotChangeTheRequestsShape) {
  struct Case {
    const char* path;
    const char* host;
    const char* referer;
    int rc;
  };
  // The slash and 512 letters make 513 characters, one over the longest path accepted below. The
  // string must stay alive as long as the table, which keeps only a pointer to it.
  const std::string long_path = "/" + std::string(512, 'a');
  // Control characters are refused wherever they could end a line early. In a path they share the
  // error code of an overlong one, while a bad host or referer is reported as a bad URL.
  const std::vector<Case> cases = {
      {long_path.c_str(), "h.test", nullptr, HTTP_ERR_PATH_TOO_LONG},
      {"/a\r\nX-Evil: 1", "h.test", nullptr, HTTP_ERR_PATH_TOO_LONG},
      {"/a\nb", "h.test", nullptr, HTTP_ERR_PATH_TOO_LONG},
      {"/a\x7f", "h.test", nullptr, HTTP_ERR_PATH_TOO_LONG},
      {"/a", "h.test\r\nX: 1", nullptr, HTTP_ERR_BAD_URL},
      {"/a", "h.test", "http://r/\r\nX: 1", HTTP_ERR_BAD_URL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    int rc = 0;
    request(c.path, c.host, 80, 0, 0, nullptr, 0, 0, nullptr, nullptr, c.referer, &rc);
    EXPECT_EQ(c.rc, rc);
  }
  // A space does not fail the request; it is escaped as %20, so the request line keeps its three
  // parts.
  EXPECT_EQ("GET http://h.test/a%20b HTTP/1.1\r\nHost: h.test\r\nRange: bytes=0-\r\n" + kTail,
            request("/a b", "h.test", 80, 0, 0));
  EXPECT_EQ("GET http://h.test/" + std::string(511, 'a') + " HTTP/1.1\r\nHost: h.test\r\nRange: bytes=0-\r\n" + kTail,
            request(("/" + std::string(511, 'a')).c_str(), "h.test", 80, 0, 0))
      << "512 characters still go";
  int rc = 0;
  // Extra header text is copied into the head, so each of its lines must end in CR LF. Here the
  // last line lacks it; in the next request the first line ends in a bare LF.
  request("/a", "h.test", 80, 0, 0, "X-A: 1\r\nX-B: 2", 0, 0, nullptr, nullptr, nullptr, &rc);
  EXPECT_EQ(HTTP_ERR_BAD_EXTRA_HEADER, rc) << "a line without its CR LF";
  request("/a", "h.test", 80, 0, 0, "X-A: 1\nX-B: 2\r\n", 0, 0, nullptr, nullptr, nullptr, &rc);
  EXPECT_EQ(HTTP_ERR_BAD_EXTRA_HEADER, rc);
}

TEST_F(HttpProtocol, TheEngineTagMergesTheExtraCookieIntoItsOwnLine) {
  // The cookie holds details of the machine the test runs on, so the expected text is put together
  // from the same runtime calls instead of being fixed.
  char os[64];
  ASSERT_EQ(0, kx_get_os(os, sizeof os));
  int w = 0, h = 0;
  ASSERT_EQ(0, kx_get_screen_size(&w, &h));
  char device[128], hardware[128];
  kx_get_device_name(device, sizeof device);
  kx_get_hardware_version(hardware, sizeof hardware);
  const std::string ve = "Cookie: VE=" + std::string(os) + "," + std::to_string(w) + "x" + std::to_string(h) + "&0&" +
                         device + "&" + hardware + "&peerid=0123456789AB003V";
  // The extra text is split: X-Trace stays ahead of User-Agent, while the value of its Cookie line
  // moves behind the engine's own cookie after "; ". The request thus has a single Cookie line,
  // placed last.
  const std::string got = request("/q", "h.test", 80, HTTP_NO_RANGE, 0, "X-Trace: 7\r\nCookie: a=b\r\n", 1);
  EXPECT_EQ("GET http://h.test/q HTTP/1.1\r\nHost: h.test\r\nX-Trace: 7\r\n"
            "User-Agent: Mozilla/4.0\r\nConnection: Keep-Alive\r\nAccept: */*\r\n" +
                ve + "; a=b\r\n\r\n",
            got);
  EXPECT_EQ("GET http://h.test/q HTTP/1.1\r\nHost: h.test\r\nUser-Agent: Mozilla/4.0\r\nConnection: Keep-Alive\r\n"
            "Accept: */*\r\n" + ve + "\r\n\r\n",
            request("/q", "h.test", 80, HTTP_NO_RANGE, 0, "Cookie:\r\n", 1))
      << "an empty cookie adds nothing";
  // Without the tag the extra text goes as it stands.
  EXPECT_EQ("GET http://h.test/q HTTP/1.1\r\nHost: h.test\r\nCookie: a=b\r\n" + kTail,
            request("/q", "h.test", 80, HTTP_NO_RANGE, 0, "Cookie: a=b\r\n", 0));
}

TEST_F(HttpProtocol, AToSmallBufferIsReplacedAndALargeOneReused) {
  // Taken from kx_malloc because TearDown releases whatever buffer is left with kx_free. Sixteen
  // bytes cannot hold even the request line.
  ASSERT_EQ(0, kx_malloc(16u, &buffer_));
  size_ = 16;
  const std::string r = request("/a", "h.test", 80, 0, 0);
  // The new capacity is the length of the text plus one byte. The request for /b is just as long,
  // so it fits and the pointer must not change.
  EXPECT_EQ(r.size() + 1, size_) << "exactly the size needed";
  char* kept = buffer_;
  request("/b", "h.test", 80, 0, 0);
  EXPECT_EQ(kept, buffer_);
}

// One head with many fields at once. The junk line before the status line is skipped, header names
// match without case, the total 20000 comes from behind the slash in Content-Range, and quotes and
// outer spaces are stripped from the file name and the location.
TEST_F(HttpProtocol, HeadersAreParsedFromTheirStatusLine) {
  http_response_header h{};
  const std::string head =
      "junk\r\nHTTP/1.1 206 Partial Content\r\ncontent-length: 100\r\nContent-Range: bytes 0-99/20000 \r\n"
      "Content-Type: text/html; charset=x\r\nAccept-Ranges: none\r\nConnection: close\r\n"
      "Content-Disposition: attachment; filename=\"movie.mp4\"\r\nLast-Modified: Mon, 1 Jan 2024\r\n"
      "Location:  /next \r\nTransfer-Encoding: chunked\r\nContent-Encoding: gzip\r\n"
      "X-Folded: a\r\n b\r\n\r\nBODY";
  ASSERT_EQ(0, parse(head, &h));
  EXPECT_EQ(206u, h._status_code);
  EXPECT_EQ(1u, h._has_content_length);
  EXPECT_EQ(100u, h._content_length);
  EXPECT_EQ(1u, h._has_total_size);
  EXPECT_EQ(20000u, h._total_size);
  // The flag is inverted: 0 means the content is HTML, recognised here despite the charset
  // parameter.
  EXPECT_EQ(0u, h._not_html);
  EXPECT_EQ(0u, h._accept_ranges);
  EXPECT_EQ(0u, h._keep_alive);
  EXPECT_EQ(1u, h._chunked);
  EXPECT_EQ("movie.mp4", field(h, h._file_name));
  EXPECT_EQ("/next", field(h, h._location));
  EXPECT_EQ("Mon, 1 Jan 2024", field(h, h._last_modified));
  EXPECT_EQ("gzip", field(h, h._content_encoding));
  // Bytes behind the blank line are already body. They stay in the header buffer, and the record
  // only notes where they start and how many there are.
  EXPECT_EQ(4u, h._body_len);
  EXPECT_EQ("BODY", std::string(h._buffer + h._body_start, h._body_len));
  http_reset_respn_header(&h);
}

TEST_F(HttpProtocol, BadAndIncompleteHeaders) {
  struct Case {
    std::string bytes;
    int rc;
  };
  // A missing status line or a missing blank line counts as incomplete. Once the head is complete,
  // a status line without a space or without a code is malformed, and a code that is not a number
  // has its own error. Bare LF line ends and a missing reason phrase are accepted, as the last row
  // shows.
  const std::vector<Case> cases = {
      {"no status here\r\n\r\n", HTTP_ERR_HEADER_INCOMPLETE},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n", HTTP_ERR_HEADER_INCOMPLETE},
      {"HTTP/1.1200\r\n\r\n", HTTP_ERR_BAD_STATUS_LINE},
      {"HTTP/1.1 \r\n\r\n", HTTP_ERR_BAD_STATUS_LINE},
      {"HTTP/1.1 abc OK\r\n\r\n", HTTP_ERR_STATUS_ZERO},
      {"HTTP/1.0 404\n\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    http_response_header h{};
    EXPECT_EQ(c.rc, parse(c.bytes, &h));
    http_reset_respn_header(&h);
  }
}

// The first length is 2 to the power of 64, one more than fits, so it is marked and not reported
// as a length. The third is the largest 64-bit value and is still valid; it also shows that the
// overflow mark from the earlier parses is gone.
TEST_F(HttpProtocol, SizesBeyondSixtyFourBitsAreMarked) {
  http_response_header h{};
  ASSERT_EQ(0, parse("HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n", &h));
  EXPECT_EQ(1u, h._size_overflow);
  EXPECT_EQ(0u, h._has_content_length);
  ASSERT_EQ(0, parse("HTTP/1.1 206 OK\r\nContent-Range: bytes 0-1/99999999999999999999\r\n\r\n", &h));
  EXPECT_EQ(1u, h._size_overflow);
  ASSERT_EQ(0, parse("HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n", &h));
  EXPECT_EQ(0u, h._size_overflow);
  EXPECT_EQ(~uint64_t{0}, h._content_length);
  http_reset_respn_header(&h);
}

TEST_F(HttpProtocol, EachSetCookieIsCapturedAsNameAndValueBeforeItsLineIsCut) {
  http_response_header h{};
  http_reset_respn_header(&h);
  ASSERT_EQ(0, http_get_1024_buffer(&h._buffer));
  h._buffer_size = HTTP_HEADER_BLOCK;
  // The first read ends inside the head: its complete Set-Cookie lines go.
  std::string part = "HTTP/1.1 302 Found\r\nSet-Cookie: a=1; Path=/\r\nSet-Cookie: b=2\r\nSet-Cook";
  std::memcpy(h._buffer, part.data(), part.size());
  h._buffer_len = uint32_t(part.size());
  // Both complete cookie lines are cut out and their name and value kept, while the unfinished
  // "Set-Cook" has to stay for the next read to complete.
  http_header_discard_excrescent(&h);
  EXPECT_EQ(std::string("HTTP/1.1 302 Found\r\nSet-Cook"), std::string(h._buffer, h._buffer_len));
  part = "ie: a=3; Expires=x\r\nLocation: /x\r\n\r\n";
  // Appended at the shortened length, so "Set-Cook" and "ie: a=3" join into one line. Using the
  // length from before the trimming would leave a gap of old bytes.
  std::memcpy(h._buffer + h._buffer_len, part.data(), part.size());
  h._buffer_len += uint32_t(part.size());
  http_header_discard_excrescent(&h);
  ASSERT_EQ(0, http_parse_header(&h));
  // The later a=3 replaces a=1 and goes to the end, hence b first. Attributes such as Path and
  // Expires are dropped.
  EXPECT_EQ("b=2; a=3", std::string(h._cookies, h._cookies_len));
  EXPECT_EQ("/x", field(h, h._location));
  http_reset_respn_header(&h);
}

class HttpResource : public HttpProtocol {
 protected:
  // Only resources that were created are kept for TearDown. The origin argument is fixed at 0, so
  // a test that needs an origin resource creates and destroys it itself.
  http_resource* make(const std::string& url, int* rc = nullptr, const char* referer = nullptr) {
    http_resource* res = nullptr;
    const int r = http_resource_create(url.data(), uint32_t(url.size()), referer,
                                       referer ? uint32_t(std::strlen(referer)) : 0, 0, &res);
    if (rc) *rc = r;
    if (r == 0) made_.push_back(res);
    return res;
  }
  // The resources go first, while the module, the settings and the runtime they were made under
  // are still up.
  void TearDown() override {
    for (http_resource* r : made_) http_resource_destroy(&r);
    HttpProtocol::TearDown();
  }
  std::vector<http_resource*> made_;
};

TEST_F(HttpResource, CreationChecksTheUrl) {
  int rc = 0;
  http_resource* res = make("http://h.test/a/b.zip", &rc, "http://r.test/page");
  ASSERT_EQ(0, rc);
  EXPECT_EQ(RESOURCE_TYPE_HTTP, res->_base._type);
  EXPECT_EQ(1u, http_resource_is_support_range(res));
  EXPECT_STREQ("http://r.test/page", http_resource_get_ref_url(res));
  EXPECT_EQ(0u, get_resource_level(&res->_base));
  http_resource* origin = nullptr;
  ASSERT_EQ(0, http_resource_create("http://h.test/x", 15, nullptr, 0, 1, &origin));
  // The origin flag alone decides the difference: 255 with it, 0 for the resource above without
  // it.
  EXPECT_EQ(255u, get_resource_level(&origin->_base));
  http_resource_destroy(&origin);
  EXPECT_EQ(nullptr, origin);
  // Only plain http is taken. The other two rows are a line break inside the URL and a URL of 514
  // characters.
  for (const std::string& bad : {std::string("https://h.test/a"), std::string("ftp://h.test/a"),
                                 std::string("http://h.test/a\r\nX: y"), "http://h.test/" + std::string(500, 'a')}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(nullptr, make(bad, &rc));
    EXPECT_EQ(HTTP_ERR_BAD_URL, rc);
  }
  EXPECT_EQ(nullptr, make("http://h.test/a", &rc, "http://r.test/\r\nX: 1"));
  EXPECT_EQ(HTTP_ERR_BAD_URL, rc);
}

TEST_F(HttpResource, CookiesEndWithALineEnd) {
  http_resource* res = make("http://h.test/a");
  // The length 11 covers the text without a line end, so CR LF is added; with 13 it is already
  // there and not doubled. Null with length 0 removes the cookies.
  ASSERT_EQ(0, http_resource_set_cookies(res, "Cookie: a=b", 11));
  EXPECT_STREQ("Cookie: a=b\r\n", http_resource_get_cookies(res));
  ASSERT_EQ(0, http_resource_set_cookies(res, "Cookie: c=d\r\n", 13));
  EXPECT_STREQ("Cookie: c=d\r\n", http_resource_get_cookies(res));
  ASSERT_EQ(0, http_resource_set_cookies(res, nullptr, 0));
  EXPECT_EQ(nullptr, http_resource_get_cookies(res));
  // The post flag follows the content length: 0 clears it and any other length tested here sets
  // it.
  http_resource_set_post_content_len(res, 0);
  EXPECT_EQ(0u, res->_post);
  http_resource_set_post_content_len(res, 9);
  EXPECT_EQ(1u, res->_post);
}

TEST_F(HttpResource, RedirectTargets) {
  struct Case {
    const char* url;
    const char* location;
    int rc;
    const char* host;
    const char* path;
  };
  // A location that starts with a slash replaces the whole path. A relative one is put in the
  // folder of the first URL when that URL has a query, and at the root when it has none. In
  // "host:81/p/q" the part before the slash is dropped and the old host stays. A location without
  // a slash, or with a scheme other than http, is refused.
  const std::vector<Case> cases = {
      {"http://h.test/a/b?x=1", "sub/file.zip", 0, "h.test", "/a/sub/file.zip"},
      {"http://h.test/a/b", "sub/file.zip", 0, "h.test", "/sub/file.zip"},
      {"http://h.test/a/b", "/abs/f.bin", 0, "h.test", "/abs/f.bin"},
      {"http://h.test/a/b", "http://other.test:81/z.bin", 0, "other.test", "/z.bin"},
      {"http://h.test/a/b", "host:81/p/q", 0, "h.test", "/p/q"},
      {"http://h.test/a/b", "x://y/z", HTTP_ERR_BAD_LOCATION, nullptr, nullptr},
      {"http://h.test/a/b", "nofolder", HTTP_ERR_BAD_LOCATION, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    http_resource* res = make(c.url);
    ASSERT_NE(nullptr, res);
    EXPECT_EQ(c.rc, http_resource_set_redirect_url(res, c.location, uint32_t(std::strlen(c.location))));
    // The failing rows have null for host and path, so the target is compared only after success.
    if (c.rc == 0) {
      ASSERT_NE(nullptr, http_resource_get_redirect_url_object(res));
      EXPECT_STREQ(c.host, http_resource_get_redirect_url_object(res)->host);
      EXPECT_STREQ(c.path, http_resource_get_redirect_url_object(res)->path);
    }
  }
  // The first '/' beyond the given length.
  http_resource* res = make("http://h.test/a");
  // Length 2 covers just "ab". The slash sits right behind it and must not be found, although the
  // string goes on.
  EXPECT_EQ(HTTP_ERR_BAD_LOCATION, http_resource_set_redirect_url(res, "ab/c", 2));
  // A later redirect reuses the target.
  ASSERT_EQ(0, http_resource_set_redirect_url(res, "/1", 2));
  kx_url_object* first = http_resource_get_redirect_url_object(res);
  ASSERT_EQ(0, http_resource_set_redirect_url(res, "/2", 2));
  // The object is updated in place: the pointer taken after the first redirect now shows the
  // second path.
  EXPECT_EQ(first, http_resource_get_redirect_url_object(res));
  EXPECT_STREQ("/2", first->path);
}

// The steps build on each other, since the resource keeps the server's name and redirect target
// between calls. A usable server name wins; otherwise the name comes from a URL, without its
// query.
TEST_F(HttpResource, FileNamesComeInTheirOrderAndUnsafeOnesAreSkipped) {
  char name[248];
  http_resource* res = make("http://h.test/dir/page.zip?id=3");
  http_resource_set_server_return_file_name(res, "movie.mp4", 9);  // not a known binary extension
  ASSERT_EQ(1, http_resource_get_file_name(res, name, sizeof name, 0));
  EXPECT_STREQ("page.zip", name);
  http_resource_set_server_return_file_name(res, "film.avi", 8);
  ASSERT_EQ(1, http_resource_get_file_name(res, name, sizeof name, 0));
  EXPECT_STREQ("film.avi", name);
  http_resource_set_server_return_file_name(res, ".hidden.avi", 11);
  ASSERT_EQ(1, http_resource_get_file_name(res, name, sizeof name, 0));
  EXPECT_STREQ("page.zip", name) << "a hidden name is skipped";
  // The server name is still the hidden one from above, so it is passed over and the choice falls
  // to the URLs.
  ASSERT_EQ(0, http_resource_set_redirect_url(res, "/dl/real.rar", 12));
  ASSERT_EQ(1, http_resource_get_file_name(res, name, sizeof name, 0));
  EXPECT_STREQ("real.rar", name) << "the target's name when only the first URL had a query";

  http_resource* bare = make("http://h.test/");
  EXPECT_EQ(0, http_resource_get_file_name(bare, name, sizeof name, 0));
  // The last argument allows a made-up name when the URL has none: the host followed by .html.
  // With 0 the call reports 0 instead.
  ASSERT_EQ(1, http_resource_get_file_name(bare, name, sizeof name, 1));
  EXPECT_STREQ("h.test.html", name);
  for (const char* unsafe : {".", "..", ".x", "a\x01"}) {
    EXPECT_FALSE(http_is_safe_file_name(unsafe)) << unsafe;
  }
  EXPECT_TRUE(http_is_safe_file_name("a.b"));
}

}  // namespace
