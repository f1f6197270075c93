// The fixture catalogue on loopback, as the screens and the data layer will
// meet it: documents for the service address, Range on the clips, the VOD
// link form with the clips' real ids, the dynamic services and the faults.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "runtime/common/sha1.h"
#include "testing/support/catalogue.h"
#include "testing/support/http_client.h"

namespace {

// Both numbers start at -1, so a call that never reached the header callback cannot pass for an
// answer.
struct Got {
  int status = -1;
  std::string body;
  std::map<std::string, std::string> headers;
  int rc = -1;
};

// Runs one request to its end: the callbacks write into the local result by reference, so they
// must be done before it is returned. The body may arrive in pieces and is appended. The extra
// headers are raw lines, and the caller supplies the closing \r\n of each.
Got get(const std::string& url, const std::string& headers = "") {
  Got g;
  kxtest::HttpCall c;
  c.url = url;
  c.extra_headers = headers;
  c.on_header = [&](const kxtest::HttpAnswer& a) {
    g.status = a.status;
    g.headers = a.headers;
  };
  c.on_body = [&](const char* d, size_t n) { g.body.append(d, n); };
  g.rc = kxtest::http_call(c);
  return g;
}

class CatalogueFixtureTest : public ::testing::Test {
 protected:
  // One catalogue serves the whole suite, so state it keeps between requests is shared by the
  // tests. The script lists the pay types for movie 1004: 1 on the first request, then 0. A failed
  // start is stored in ok_ and printed here; SetUp then fails each test before it sends anything.
  static void SetUpTestSuite() {
    cat_ = new kxtest::Catalogue();
    std::string error;
    ok_ = cat_->start(R"({"1004": [1, 0]})", &error);
    if (!ok_) std::fprintf(stderr, "%s\n", error.c_str());
  }
  static void TearDownTestSuite() {
    delete cat_;
    cat_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(ok_); }
  static kxtest::Catalogue* cat_;
  static bool ok_;
};
kxtest::Catalogue* CatalogueFixtureTest::cat_ = nullptr;
bool CatalogueFixtureTest::ok_ = false;

TEST_F(CatalogueFixtureTest, DocumentsPointAtTheServiceAddress) {
  const Got frame = get(cat_->base() + "/xml_mobile/main_frame.cxml?ver=1.1.1.35&peerid=0&ios=4.0");
  ASSERT_EQ(200, frame.status);
  EXPECT_NE(std::string::npos, frame.body.find(cat_->base() + "/xml_mobile/home_page_frame.cxml"));
  EXPECT_NE(std::string::npos, frame.body.find("tab_type=\"4\""));
  const Got list = get(cat_->base() + "/list/movie_list_all_all_all_movie_h_1.cxml?ver=1.1.1.35");
  EXPECT_EQ(200, list.status);
  const Got page2 = get(cat_->base() + "/movie/1003/episodes_2.cxml");
  EXPECT_NE(std::string::npos, page2.body.find("start_index=\"20\" return_count=\"10\""));
  // The inner request runs first and its Last-Modified value is sent back unchanged, which must
  // give 304 and not the document again. The lookup uses the lower-case header name.
  const Got again = get(cat_->base() + "/app_config.xml",
                        "If-Modified-Since: " + get(cat_->base() + "/app_config.xml").headers["last-modified"] + "\r\n");
  EXPECT_EQ(304, again.status);
}

TEST_F(CatalogueFixtureTest, ClipsServeRangesAndTheVodLinkCarriesTheirIds) {
  // Both ends of a byte range are included, so 0-99 is 100 bytes.
  const Got part = get(cat_->base() + "/media/clip.mp4", "Range: bytes=0-99\r\n");
  EXPECT_EQ(206, part.status);
  EXPECT_EQ(100u, part.body.size());
  const Got detail = get(cat_->base() + "/movie/1001/episodes_1.cxml");
  const size_t at = detail.body.find("/part/");
  ASSERT_NE(std::string::npos, at);
  const std::string link = detail.body.substr(detail.body.rfind("http://", at), detail.body.find('<', at) -
                                                                                    detail.body.rfind("http://", at));
  const Got whole = get(link);
  ASSERT_EQ(200, whole.status);
  // The link's size field is the file's size in hex, its cid the SHA-1 of the
  // three 20,480-byte pieces.
  char size_hex[32];
  // The slashes are part of the search, so the size must fill a whole path field; 61440 bytes
  // would be looked for as "/F000/", not as digits inside a longer number.
  std::snprintf(size_hex, sizeof size_hex, "/%zX/", whole.body.size());
  EXPECT_NE(std::string::npos, link.find(size_hex)) << link;
  const size_t n = whole.body.size();
  // 61440 is three times 20480. At exactly that size the pieces start at 0, 20480 and 40960 and
  // cover the file once; in a smaller file they would overlap, and below 20480 the last offset
  // would wrap around.
  ASSERT_GE(n, 61440u);
  std::string pieces = whole.body.substr(0, 20480) + whole.body.substr(n / 3, 20480) + whole.body.substr(n - 20480);
  uint8_t digest[20];
  sha1_ctx ctx;
  sha1_initialize(&ctx);
  sha1_update(&ctx, pieces.data(), static_cast<uint32_t>(pieces.size()));
  sha1_finish(&ctx, digest);
  char cid[41];
  // Each step writes two digits and a terminator that the next step overwrites. The last
  // terminator lands in cid[40], hence 41 bytes.
  for (int i = 0; i < 20; ++i) std::snprintf(cid + 2 * i, 3, "%02X", digest[i]);
  EXPECT_NE(std::string::npos, link.find(std::string("/part/") + cid + "/")) << link;
}

TEST_F(CatalogueFixtureTest, DynamicServicesAndFaults) {
  const std::string pay = cat_->base() + "/ipad/vod?userId=42&peerId=P&movieId=1004&ver=1.1.1.35&ios=4.0";
  // The order of these requests matters: each one for movie 1004 takes a step in the script given
  // at start, so the first sees 1 and the second 0. A request for this movie added before them
  // would shift both answers.
  EXPECT_NE(std::string::npos, get(pay).body.find("pay_type=\"1\""));
  EXPECT_NE(std::string::npos, get(pay).body.find("pay_type=\"0\"")) << "the scripted pay type moves on";
  EXPECT_NE(std::string::npos, get(pay).body.find("user_id=\"42\""));
  // This query has a second question mark and gives qf twice; the service must still find the
  // movie id in it.
  const Got loc = get(cat_->base() + "/mid_location?mid=1002&ver=3&qf=nb?ver=1.1.1.35&peerid=P&ios=4.0&qf=mb");
  EXPECT_EQ(200, loc.status);
  EXPECT_NE(std::string::npos, loc.body.find("movie_id=\"1002\""));
  const Got found = get(cat_->base() + "/search?key=%E5%8A%A8%E7%94%BB&x=2&qf=mb&ver=1.1.1.35");
  EXPECT_NE(std::string::npos, found.body.find("<query_result_movie_list total_count=\"2\""));
  // The two refusals take different forms: this one is a document to be recognised by its body,
  // the next one an HTTP status.
  EXPECT_NE(std::string::npos, get(cat_->base() + "/denied/x.cxml").body.find("<request_denied>"));
  EXPECT_EQ(403, get(cat_->base() + "/deny/secret.cxml").status);
  const std::string doc = "/xml_mobile/main_frame.cxml";
  // The fault name goes in front of a normal document path, so the same document can be requested
  // under each fault.
  EXPECT_EQ(403, get(cat_->base() + "/fault/403" + doc).status);
  EXPECT_EQ(404, get(cat_->base() + "/fault/404" + doc).status);
  EXPECT_EQ("gzip", get(cat_->base() + "/fault/encoding" + doc).headers["content-encoding"]);
  // The transfer result is checked and not the status, because the headers can arrive intact
  // before the body breaks off.
  const Got dropped = get(cat_->base() + "/fault/drop" + doc);
  EXPECT_EQ(-1, dropped.rc) << "the body ends early";
  EXPECT_EQ(200, get(cat_->base() + "/fault/sleep-200" + doc).status);
}

}  // namespace
