// The fixed replies, byte for byte (dates masked).
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "upload/http_service/server_state.h"
#include "upload/tests/server_fixture.h"

namespace uploadtest {
namespace {

using Replies = UploadServerTest;

// The dates read "*" because the replies pass through mask_dates before the comparison. The block
// stops after Connection, so each expected reply can add its own content headers and then the
// blank line.
const std::string kCommon = "Date: *\r\nServer: VellmarUpload/1.0\r\nConnection: close\r\n";
const std::string kHtml = "Content-Type: text/html; charset=ISO-8859-1\r\n\r\n";

// The title goes in twice, as page title and as heading, while the status appears only in the
// status line. The text must already be HTML-escaped, since it is joined in unchanged. There is no
// Content-Length: the end of the connection marks the end of such a page.
std::string error_reply(const std::string& status, const std::string& title, const std::string& text) {
  return "HTTP/1.0 " + status + "\r\n" + kCommon + kHtml + "<HTML><HEAD><TITLE>" + title +
         "</TITLE></HEAD>\n<BODY><H1>" + title + "</H1>\n" + text + "\n</BODY></HTML>\n";
}

TEST_F(Replies, RefusalsOverTheWire) {
  put("dir/index.html", "i");
  put("noindex/x.txt", "x");
  start();
  // start() sets port_, so the table below can only be built after it: the redirect case carries
  // the port in both its Location header and its link.
  const std::string p = std::to_string(port_);
  // The 404 case checks decoding and escaping together: %3Cb%3E is decoded to a tag, which the
  // page must then show as &lt;b&gt;. /%4 has only one hex digit after the percent sign, so it is
  // malformed rather than missing. HEAD gets the headers of the 404 and no page.
  const struct {
    const char* request;
    std::string reply;
  } cases[] = {
      {"GET /dir HTTP/1.0\r\n\r\n",
       "HTTP/1.0 301 Moved Permanently\r\n" + kCommon +
           "Content-Type: text/html; charset=ISO-8859-1\r\nLocation: http://127.0.0.1:" + p +
           "/dir/\r\n\r\n<HTML><HEAD><TITLE>301 Moved Permanently</TITLE></HEAD>\n<BODY>\n<H1>301 Moved</H1>The "
           "document has moved\n<A HREF=\"http://127.0.0.1:" +
           p + "/dir/\">here</A>.\n</BODY></HTML>\n"},
      {"GET /missing%3Cb%3E&%22.html HTTP/1.0\r\n\r\n",
       error_reply("404 Not Found", "404 Not Found",
                   "The requested URL /missing&lt;b&gt;&amp;&quot;.html was not found on this server.")},
      {"GET /noindex/ HTTP/1.0\r\n\r\n",
       error_reply("403 Forbidden", "403 Forbidden",
                   "Your client does not have permission to get URL /noindex/ from this server.")},
      {"GET /%4 HTTP/1.0\r\n\r\n",
       error_reply("400 Bad Request", "400 Bad Request", "Your client has issued a malformed or illegal request.")},
      // Before a good version is read the request counts as simple: body only.
      {"GET / HTTP/2.0\r\n\r\n",
       "<HTML><HEAD><TITLE>400 Bad Request</TITLE></HEAD>\n<BODY><H1>400 Bad Request</H1>\nYour client has issued a "
       "malformed or illegal request.\n</BODY></HTML>\n"},
      {"PUT / HTTP/1.0\r\n\r\n",
       error_reply("501 Not Implemented", "501 Not Implemented",
                   "POST to non-script is not supported by this server.")},
      {"HEAD /missing HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found\r\n" + kCommon + kHtml},
  };
  std::vector<RawRequest> requests;
  for (const auto& c : cases) requests.push_back({c.request, "", {}});
  const auto replies = exchange(requests);
  // exchange returns the replies in request order and sized to the request count, so the same
  // index finds the expected text.
  for (size_t i = 0; i < replies.size(); ++i) EXPECT_EQ(mask_dates(replies[i]), cases[i].reply) << cases[i].request;
}

TEST_F(Replies, LinkLeadingOutOfTheRootIsForbidden) {
  kxtest::TempDir outside;
  ASSERT_TRUE(kxtest::write_file(outside.file("passwd"), "root:x:0:0"));
  // The target exists and was just written by this user, so the 403 can't come from a missing or
  // unreadable file. This link is the document itself; the next one is a directory in the middle
  // of the path.
  ASSERT_EQ(0, symlink(outside.file("passwd").c_str(), (www_ + "/link.txt").c_str()));
  ASSERT_EQ(0, symlink(outside.path().c_str(), (www_ + "/out").c_str()));
  start();
  const auto replies = exchange({{"GET /link.txt HTTP/1.0\r\n\r\n", "", {}},
                                 {"GET /out/passwd HTTP/1.0\r\n\r\n", "", {}}});
  EXPECT_EQ(mask_dates(replies[0]),
            error_reply("403 Forbidden", "403 Forbidden",
                        "Your client does not have permission to get URL /link.txt from this server."));
  // 24 is the length of the status line with its line end: 9 for the version and space, 13 for
  // "403 Forbidden", 2 for CRLF.
  EXPECT_EQ(mask_dates(replies[1]).substr(0, 24), "HTTP/1.0 403 Forbidden\r\n");
}

TEST_F(Replies, UnreadableDocumentIsForbidden) {
  // Permission bits don't stop root from reading, so the document would be served and the
  // expectation below would fail.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  put("secret.txt", "s");
  start();
  // The file stays in place with no permission bits, so the server must tell a document it can't
  // open (403) from one that isn't there (404).
  ASSERT_EQ(0, chmod((www_ + "/secret.txt").c_str(), 0));
  EXPECT_EQ(mask_dates(exchange("GET /secret.txt HTTP/1.0\r\n\r\n")).substr(0, 24), "HTTP/1.0 403 Forbidden\r\n");
}

TEST_F(Replies, KeepAliveIsAnnouncedButTheConnectionStillCloses) {
  put("k.txt", "keep");
  start();
  // The raw client reads until the server closes: getting the reply at all
  // shows the close.
  EXPECT_EQ(mask_dates(exchange("GET /k.txt HTTP/1.1\r\nConnection: keep-alive\r\n\r\n")),
            "HTTP/1.0 200 OK\r\nDate: *\r\nServer: VellmarUpload/1.0\r\nConnection: Keep-Alive\r\nKeep-Alive: "
            "timeout=1, max=1000\r\nContent-Length: 4\r\nLast-Modified: *\r\nContent-Type: text/html\r\n\r\nkeep");
  // Only 200 replies announce it.
  EXPECT_NE(exchange("GET /nothing HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n").find("Connection: close\r\n"),
            std::string::npos);
}

// Replies built on a record without a connection, for those the wire rarely
// shows: 500, 503, the coded 400.
TEST(ReplyTexts, ServerErrorUnavailableAndCodedRefusal) {
  auto req = std::make_unique<upload_http::http_request>();
  upload_http::build_needs_escape();
  // One record serves several replies, so it is reset before each; otherwise text() would also
  // return what the previous reply left in the buffer.
  auto fresh = [&] {
    upload_http::reset_request(req.get());
    snprintf(req->request_uri, sizeof req->request_uri, "/x");
  };
  // The length comes from buffer_end, so the buffer needs no terminating zero.
  auto text = [&] { return mask_dates(std::string(req->buffer, size_t(req->buffer_end))); };

  fresh();
  upload_http::send_r_error(req.get());
  EXPECT_EQ(text(), error_reply("500 Server Error", "500 Server Error",
                                "The server encountered an internal error and could not complete your request."));

  fresh();
  upload_http::send_r_service_unavailable(req.get());
  // The expected Content-Length is taken from this string's size, so a change of wording here
  // needs no second edit.
  const std::string body =
      "<HTML><HEAD><TITLE>503 Service Unavailable</TITLE></HEAD>\n<BODY><H1>503 Service Unavailable</H1>\nThere are "
      "too many connections in use right now.\r\nPlease try again later.\r\n</BODY></HTML>\n";
  EXPECT_EQ(text(), "HTTP/1.0 503 Service Unavailable\r\n" + kCommon + "Content-Length: " +
                        std::to_string(body.size()) + "\r\n" + kHtml + body);

  fresh();
  // The expected length of 24 counts the code text alone: "25607," is 6 bytes, " received" 9 and "
  // bytes=12" 9. The newline sent after it is not counted.
  upload_http::send_r_bad_request_code(req.get(), "25607, received bytes=12");
  EXPECT_EQ(text(), "HTTP/1.0 400 Bad Request\r\n" + kCommon +
                        "Content-Length: 24\r\nContent-Type: HTML \r\n\r\n25607, received bytes=12\n");

  fresh();
  // A simple request gets no status line and no headers, so only the code and its newline remain.
  req->simple = 1;
  upload_http::send_r_bad_request_code(req.get(), "25603");
  EXPECT_EQ(text(), "25603\n");

  // A reply that does not fit ends the request instead of overflowing.
  fresh();
  // As the 404 case shows, an escaped quote takes six characters, so 1100 of them can grow to 6600
  // bytes from a short input.
  const std::string quotes(1100, '"');
  upload_http::send_r_moved_perm(req.get(), quotes.c_str());
  // Both checks matter: the request must be marked dead, and the fill position must not have
  // passed the end of the buffer.
  EXPECT_EQ(req->status, upload_http::DEAD);
  EXPECT_LE(req->buffer_end, upload_http::BUFFER_SIZE);
}

}  // namespace
}  // namespace uploadtest
