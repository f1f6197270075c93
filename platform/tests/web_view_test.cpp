// The web view against nginx on loopback: pages drawn and compared with
// reference pictures, links tapped through the delegate, redirects, history,
// cookies, and the failures a page can bring. After a deliberate change to
// the drawing, write the references anew and look at them:
//   KX_WRITE_REFERENCES=1 build/debug/platform/platform_tests --gtest_filter='WebView.Draws*'
#include "platform/web_view.h"

#include <gtest/gtest.h>
#include <png.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/compositor.h"
#include "platform/input.h"
#include "platform/run_loop.h"
#include "platform/web_view_fetch.h"
#include "platform/web_view_page.h"
#include "runtime/common/clock.h"
#include "testing/support/servers.h"
#include "testing/support/temp_dir.h"

namespace {

using plat::NavigationType;
using plat::WebLoadError;

// Reads a PNG as rows of four bytes per pixel in the order R, G, B, A, without padding. Any
// failure gives an empty vector and leaves w and h untouched, so callers must test for empty
// before they use the sizes.
std::vector<uint8_t> read_png(const std::string& path, int* w, int* h) {
  png_image img{};
  // libpng's simplified API refuses an image whose version field is not set.
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) return {};
  // Must be set before PNG_IMAGE_SIZE, which works out the buffer size from it. libpng converts
  // whatever the file holds to this layout.
  img.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> px(PNG_IMAGE_SIZE(img));
  // A row stride of 0 means tightly packed rows, which the index in compare() relies on.
  if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) return {};
  *w = int(img.width);
  *h = int(img.height);
  return px;
}

// Binary mode keeps the bytes as given, which matters for the pages in other encodings.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Keeps what the view asks and reports. Each load ends in finished or in failures, and load()
// waits for the sum of the two to grow.
struct Delegate : plat::WebViewDelegate {
  std::vector<std::pair<std::string, NavigationType>> asked;
  std::vector<int> failures;
  int finished = 0;
  // Stands for a link meant for the application: requests with this scheme are refused, all others
  // are allowed.
  std::string refuse_scheme = "vodmirelo";
  bool shouldStartLoadWithRequest(plat::WebView*, const plat::URLRequest& r, NavigationType t) override {
    // Recorded before the decision, so refused requests can be checked as well.
    asked.emplace_back(r.url.value_or(""), t);
    return plat::url_scheme(r.url.value_or("")) != refuse_scheme;
  }
  void webViewDidFinishLoad(plat::WebView*) override { ++finished; }
  void didFailLoadWithError(plat::WebView*, int code) override { failures.push_back(code); }
};

// Fetches now under way, counted by the hooks set in SetUp. It is global so that the hooks need no
// captured state.
int g_work = 0;

class WebView : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::PageFetcher::set_work_hooks([] { ++g_work; }, [] { --g_work; });
    // The limits are static and outlast a test, so they are kept here for TearDown to put back.
    limits_ = plat::PageFetcher::limits();
    // Makes one plain picture in each format, PNG, JPEG and GIF. The commands are joined with &&,
    // so one failure, or a machine without ffmpeg, stops the test here.
    ASSERT_EQ(0, std::system(("ffmpeg -loglevel error -y -f lavfi -i color=c=0x3060C0:s=48x32:d=1 -frames:v 1 '" +
                              dir_.file("blue.png") +
                              "' && ffmpeg -loglevel error -y -f lavfi -i "
                              "color=c=0xE04020:s=40x30:d=1 -frames:v 1 '" +
                              dir_.file("red.jpg") +
                              "' && ffmpeg -loglevel error -y -f lavfi -i color=c=0x20A040:s=24x24:d=1 -frames:v 1 "
                              "-pix_fmt rgb8 '" +
                              dir_.file("green.gif") + "'")
                                 .c_str()));
    // Names its pictures in different ways: relative with a given size, from the server root, and
    // relative without a size. The only link is in the last paragraph.
    write_file(dir_.file("page.html"),
               "<!DOCTYPE html><html><head><meta charset='utf-8'><title>排行榜</title><style>"
               "body{margin:8px;font-size:14px;background:#fafafa}h1{font-size:20px;color:#203060;margin:4px 0}"
               ".box{border:2px solid #c04040;background:#fff0d0;padding:4px}"
               "li{margin:2px 0}a{color:#1050c0}</style></head><body>"
               "<h1>Top titles 排行榜</h1><div class='box'>A box with a border 边框</div>"
               "<p><img src='blue.png' width='48' height='32'> <img src='/red.jpg'> <img src='green.gif'></p>"
               "<ul><li>First 第一</li><li>Second 第二</li></ul><ol><li>One</li><li>Two</li></ol>"
               "<p><a href='next.html'>Next page</a></p></body></html>");
    // The link is a block 40 pixels high at the top of the page, so a tap at (20, 20) hits it
    // without a search.
    write_file(
        dir_.file("next.html"),
        "<html><head><title>Next</title></head><body><p><a href='vodmirelo://http//x/movie/1001/1001_detail.cxml'"
        " style='display:block;height:40px'>A title</a></p></body></html>");
    // With no body margin the page is exactly 1000 + 60 = 1060 high, and the link covers y from
    // 1000 to 1060.
    std::string tall =
        "<html><head><title>Tall</title></head><body style='margin:0'>"
        "<div style='height:1000px;background:#eeeeee'>top</div>"
        "<a href='page.html' style='display:block;height:60px'>bottom link</a></body></html>";
    write_file(dir_.file("tall.html"), tall);
    // GBK: "中文页" as its title.
    write_file(
        dir_.file("gbk.html"),
        "<html><head><meta http-equiv='Content-Type' content='text/html; charset=gbk'><title>\xD6\xD0\xCE\xC4\xD2\xB3"
        "</title></head><body><p>\xD6\xD0\xCE\xC4</p></body></html>");
    // Stray and unclosed tags, bytes that are not UTF-8 in a link and in text, a style sheet cut
    // off in the middle, and a picture that is none. The page must still load without an error.
    write_file(dir_.file("broken.html"),
               "<html><body><p><div></td></tr><b><i>unclosed <table><tr><td>x<li><img src='notapicture.png'>"
               "<a href='\xFF\xFE'>\xC3</a><style>p{color:</style>");
    // The first form posts a value with a space, one unchecked and one checked box, and the
    // button's own pair. The second uses GET with an action that already has a query.
    write_file(dir_.file("form.html"),
               "<html><body><form action='/posted' method='post'><input type='hidden' name='k' value='a b'>"
               "<input type='checkbox' name='off' value='1'><input type='checkbox' name='on' value='2' checked>"
               "<button name='go' value='1' style='display:block;height:30px'>Send</button></form>"
               "<form action='/got?old=1'><input type='hidden' name='x' value='中'>"
               "<button style='display:block;height:30px'>Get</button></form></body></html>");
    write_file(dir_.file("notapicture.png"), "this is text, not a picture");
    // The nginx rule for this name labels it koi8-r, a charset that page_text_to_utf8 refuses.
    write_file(dir_.file("koi8.html"), "<html><body>\xF0\xD2\xC9\xD7\xC5\xD4</body></html>");
    kxtest::NginxOptions o;
    o.root = dir_.path();
    // The echo pages put what the server received into the title, where a test can read it with
    // page_title(). /posted goes through a proxy to /echo because nginx fills $request_body only
    // when it passes the request on; the body then travels in the X-Body header.
    o.locations =
        "location = /loop { return 302 /loop; }\n"
        "location = /moved { return 302 /next.html; }\n"
        "location = /away { return 302 vodmirelo://http//x/movie/1/1_detail.cxml; }\n"
        "location = /posted { proxy_pass http://127.0.0.1:$server_port/echo; proxy_set_header X-Body $request_body; }\n"
        "location = /echo { default_type text/html;"
        " return 200 '<html><head><title>$request_method $http_x_body</title></head></html>'; }\n"
        "location = /got { default_type text/html; return 200 '<html><head><title>$args</title></head></html>'; }\n"
        "location = /missing.html { return 404; }\n"
        "location = /koi8.html { types { } default_type 'text/html; charset=koi8-r'; }\n"
        "location = /slow.html { limit_rate 1k; }\n"
        "location = /cookie { add_header Set-Cookie 'seen=yes'; default_type text/html;"
        " return 200 '<html><head><title>c=$http_cookie ua=$http_user_agent</title></head></html>'; }\n";
    std::string err;
    ASSERT_TRUE(nginx_.start(o, &err)) << err;
    // The port is known only after the start. The base ends with a slash, so paths are given to
    // load() without one.
    base_ = "http://127.0.0.1:" + std::to_string(nginx_.port()) + "/";
  }
  void TearDown() override {
    // Undoes both static settings, since later tests share the fetcher.
    plat::PageFetcher::set_limits(limits_);
    plat::PageFetcher::set_work_hooks(nullptr, nullptr);
  }

  // The list takes its own reference and release() drops the one from new, so views_ is the owner.
  // The returned pointer stays good until the fixture goes.
  plat::WebView* make(plat::Rect frame = {0, 0, 320, 400}) {
    auto* v = new plat::WebView(frame);
    v->set_delegate(&delegate_);
    views_.emplace_back(v);
    v->release();
    return v;
  }

  // Runs the loop until cond holds and no fetch is outstanding (bounded).
  bool pump(const std::function<bool()>& cond, int seconds = 20) {
    // Uses the system's steady clock, so the limit still works while a test has the kx clock on
    // manual.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      // The loop turns at least once before cond is looked at, so a condition that is already true
      // still lets pending work run.
      plat::RunLoop::current().run_once(20);
      if (cond() && g_work == 0) return true;
    }
    return false;
  }
  // Returns true when the load has ended, whether it finished or failed, so a test that cares must
  // look at last_error() or the delegate. False means that the time ran out.
  bool load(plat::WebView* v, const std::string& path) {
    const int before = delegate_.finished + int(delegate_.failures.size());
    v->loadRequest(plat::URLRequest::with_text(base_ + path));
    return pump([&] { return delegate_.finished + int(delegate_.failures.size()) > before; });
  }

  // Counts the access log lines that contain the text anywhere. A needle such as "GET /next.html"
  // ties the match to the request itself.
  int requests(const std::string& needle) {
    int n = 0;
    for (const auto& l : nginx_.access_log_lines()) n += l.find(needle) != std::string::npos;
    return n;
  }

  // Draws the view into a buffer and compares it with the stored picture. The assertions and the
  // skip return from this function only, so the calling test goes on after them.
  void compare(plat::WebView* v, float scale, const std::string& name) {
    plat::Framebuffer fb;
    // The frame is in points and the buffer in pixels: 320 x 400 at scale 2 gives 640 x 800.
    fb.reset(int(v->frame().width * scale), int(v->frame().height * scale), 0xFF000000);
    plat::compose_tree(v, scale, fb);
    const std::string ref = std::string(KX_PLATFORM_REFERENCE_DIR) + "/" + name;
    // Any value counts, even an empty one; the picture is then written instead of compared.
    if (std::getenv("KX_WRITE_REFERENCES")) {
      ASSERT_TRUE(plat::write_png(fb, ref)) << ref;
      GTEST_SKIP() << "wrote " << ref << ": look at it before committing it";
    }
    int w = 0, h = 0;
    const std::vector<uint8_t> want = read_png(ref, &w, &h);
    ASSERT_FALSE(want.empty()) << "no reference picture " << ref;
    // Both sizes must match before the loop, which uses w and h to index the two pictures.
    ASSERT_EQ(fb.width, w);
    ASSERT_EQ(fb.height, h);
    int off = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const uint32_t p = fb.pixel(x, y);  // opaque here: straight equals premultiplied
        // Four bytes a pixel, row after row: with w = 320, the pixel at x = 2, y = 1 starts at
        // byte (320 + 2) * 4 = 1288.
        const uint8_t* q = &want[(size_t(y) * w + x) * 4];
        // The framebuffer packs a pixel as 0xAARRGGBB while the file has the bytes R, G, B, A,
        // hence the shifts.
        const int d[3] = {int((p >> 16) & 0xFF) - q[0], int((p >> 8) & 0xFF) - q[1], int(p & 0xFF) - q[2]};
        // A pixel counts once however many channels are off. A difference of 2 in a channel
        // passes, 3 does not.
        if (std::abs(d[0]) > 2 || std::abs(d[1]) > 2 || std::abs(d[2]) > 2) ++off;
      }
    EXPECT_EQ(0, off) << "pixels more than 2 away from " << ref;
  }

  kxtest::TempDir dir_;
  kxtest::Nginx nginx_;
  std::string base_;
  Delegate delegate_;
  plat::PageFetcher::Limits limits_;
  // Declared last and so destroyed first, while the delegate that the views point to still exists.
  std::vector<plat::Ref<plat::View>> views_;
};

TEST_F(WebView, DrawsTextPicturesListsAndBordersAtBothScales) {
  plat::WebView* v = make();
  ASSERT_TRUE(load(v, "page.html"));
  // The three pictures come after the page.
  ASSERT_TRUE(pump([&] { return requests("green.gif") == 1 && requests("red.jpg") == 1; }));
  EXPECT_EQ("排行榜", v->page_title());
  EXPECT_EQ(WebLoadError::None, v->last_error());
  compare(v, 2, "web_page_2x.png");
  // The same page at one pixel a point.
  plat::WebView* one = make();
  ASSERT_TRUE(load(one, "page.html"));
  // The log still has the first view's requests, so two of each means that the second view has
  // asked for its pictures as well.
  ASSERT_TRUE(pump([&] { return requests("GET /green.gif") == 2 && requests("GET /red.jpg") == 2; }));
  compare(one, 1, "web_page_1x.png");
}

TEST_F(WebView, TappedLinkPassesTheDelegateThenLoadsAndHistoryWalksBack) {
  plat::WebView* v = make();
  ASSERT_TRUE(load(v, "page.html"));
  // Find the link on the page by its text's place: the last paragraph.
  plat::Point at{};
  // Tries every second point down the column x = 20 and keeps the first hit. A y of 0 means
  // nothing found yet, which the assertion after the loop relies on.
  for (int y = 0; y < 400 && at.y == 0; y += 2)
    if (!v->link_at({20, float(y)}).empty()) at = {20, float(y)};
  ASSERT_GT(at.y, 0) << "no link on the page";
  EXPECT_EQ(base_ + "next.html", v->link_at(at));
  // Drops the entry from the first load, so asked[0] is the tap's own request.
  delegate_.asked.clear();
  v->tap(at);
  // Checked without running the loop: the delegate must be asked during tap() itself.
  ASSERT_FALSE(delegate_.asked.empty());
  EXPECT_EQ(base_ + "next.html", delegate_.asked[0].first);
  EXPECT_EQ(NavigationType::LinkClicked, delegate_.asked[0].second);
  ASSERT_TRUE(pump([&] { return v->page_title() == "Next"; }));
  EXPECT_EQ(base_ + "next.html", v->current_url());

  // The application's own scheme is the delegate's: refused, the page stays.
  delegate_.asked.clear();
  v->tap({20, 20});
  // The refusal happens before anything is fetched, so there is one question and no page change to
  // wait for.
  ASSERT_EQ(1u, delegate_.asked.size());
  EXPECT_EQ("vodmirelo://http//x/movie/1001/1001_detail.cxml", delegate_.asked[0].first);
  EXPECT_EQ(base_ + "next.html", v->current_url());

  // The refused link must not have entered the history: one step back leads from next.html to
  // page.html.
  ASSERT_TRUE(v->canGoBack());
  v->goBack();
  EXPECT_EQ(NavigationType::BackForward, delegate_.asked.back().second);
  ASSERT_TRUE(pump([&] { return v->page_title() == "排行榜"; }));
  EXPECT_TRUE(v->canGoForward());
  // A reload fetches the page again, past the cache.
  const int before = requests("GET /page.html");
  v->reload();
  EXPECT_EQ(NavigationType::Reload, delegate_.asked.back().second);
  // One more request than before proves that the page came from the server. Waiting for loading()
  // to end keeps goForward() from cutting into the reload.
  ASSERT_TRUE(pump([&] { return requests("GET /page.html") == before + 1 && !v->loading(); }));
  // Going back to a page reads it from the cache.
  v->goForward();
  ASSERT_TRUE(pump([&] { return v->page_title() == "Next"; }));
  // The single request is the one from the tapped link, so going forward has added none.
  EXPECT_EQ(1, requests("GET /next.html"));
}

TEST_F(WebView, RedirectsPassTheDelegateAndTheApplicationSchemeStopsThere) {
  plat::WebView* v = make();
  ASSERT_TRUE(load(v, "moved"));
  EXPECT_EQ("Next", v->page_title());
  // The delegate is asked twice for one load: first for the address given, then for the redirect's
  // target.
  ASSERT_EQ(2u, delegate_.asked.size());
  EXPECT_EQ(base_ + "next.html", delegate_.asked[1].first);
  delegate_.asked.clear();
  ASSERT_TRUE(load(v, "away"));
  ASSERT_EQ(2u, delegate_.asked.size());
  EXPECT_EQ("vodmirelo://http//x/movie/1/1_detail.cxml", delegate_.asked[1].first);
  // load() returned and no failure was noted, so a redirect refused by the delegate ends as a
  // finished load and not as an error.
  EXPECT_TRUE(delegate_.failures.empty());
}

TEST_F(WebView, CookiesComeBackAndTheUserAgentIsSent) {
  plat::WebView* v = make();
  ASSERT_TRUE(load(v, "cookie"));
  // The title repeats the Cookie header and the user agent the server got. The first request
  // carries no cookie, so nothing stands between "c=" and " ua=".
  EXPECT_EQ(std::string("c= ua=") + plat::PageFetcher::user_agent(), v->page_title());
  v->reload();
  // rfind with position 0 tests for a prefix. The space at its end makes sure that the cookie is
  // exactly seen=yes.
  ASSERT_TRUE(pump([&] { return v->page_title().rfind("c=seen=yes ", 0) == 0; }));
}

TEST_F(WebView, ScrollsByTheScrollViewAndTapsHitTheScrolledPage) {
  plat::WebView* v = make();
  ASSERT_TRUE(load(v, "tall.html"));
  EXPECT_EQ(1060, int(v->scroll_view()->content_size().height));
  // Unscrolled, y = 380 falls in the tall block above the link.
  EXPECT_EQ("", v->link_at({50, 380}));
  // 660 is the furthest offset, 1060 - 400. The same view point is now page y = 380 + 660 = 1040,
  // inside the link.
  v->scroll_view()->set_content_offset({0, 660}, false);
  EXPECT_EQ(base_ + "page.html", v->link_at({50, 380}));
  compare(v, 1, "web_page_scrolled_1x.png");
}

TEST_F(WebView, AFingerDragScrollsThePageAndATapFollowsTheLinkUnderIt) {
  auto window = plat::Ref<plat::Window>::adopt(new plat::Window({0, 0, 320, 480}));
  window->make_key_and_visible();
  // The view starts 40 points down the window, so screen and view coordinates differ and a missed
  // conversion would show.
  plat::WebView* v = make({0, 40, 320, 400});
  window->add_subview(v);
  ASSERT_TRUE(load(v, "tall.html"));
  // Switched after the load; from here on, time passes for the touches only where finger()
  // advances it.
  kx_clock_use_manual(10000);
  auto& router = plat::TouchRouter::shared();
  int id = 0;
  // One whole touch: down, the given number of moves 50 ms apart, a rest of 300 ms and up. Each
  // touch gets a new id. With no moves it is a tap. The loop turn at the end lets work queued by
  // the touch run before the checks.
  auto finger = [&](plat::Point from, float dy, int moves) {
    plat::TouchPoint t{++id, from};
    router.begin({&t, 1});
    for (int i = 0; i < moves; ++i) {
      kx_clock_advance(50);
      t.location.y += dy;
      router.move({&t, 1});
    }
    kx_clock_advance(300);
    router.end({&t, 1});
    plat::RunLoop::current().run_once(0);
  };
  delegate_.asked.clear();
  // Upwards 5 points at a time, slow enough not to fling: no link is followed.
  finger({160, 400}, -5, 80);
  // The finger travels 80 * 5 = 400 points. The check asks for more than 300, which leaves room
  // for movement used up before the drag is recognised.
  EXPECT_GT(v->scroll_view()->content_offset().y, 300);
  EXPECT_TRUE(delegate_.asked.empty());
  v->scroll_view()->set_content_offset({0, 660}, false);
  // The bottom link sits at view y 340-400, screen y 380-440.
  finger({50, 420}, 0, 0);
  // Put back before the assertions that can leave the test early, so that a failure does not leave
  // later tests on the manual clock.
  kx_clock_use_system();
  ASSERT_EQ(1u, delegate_.asked.size());
  EXPECT_EQ(base_ + "page.html", delegate_.asked[0].first);
  EXPECT_EQ(NavigationType::LinkClicked, delegate_.asked[0].second);
  // The window dies with this test while views_ still holds the web view, so the view is taken out
  // of it first.
  router.cancel_all();
  v->remove_from_superview();
}

TEST_F(WebView, FormButtonsPostOrGetTheirFormsFields) {
  plat::WebView* v = make();
  // The expected titles. The space is sent as "+", the unchecked box is left out and the pressed
  // button adds go=1. For GET the form's fields replace the old=1 in the action, and the character
  // goes out as its UTF-8 bytes in percent form.
  for (const char* want : {"POST k=a+b&on=2&go=1", "x=%E4%B8%AD"}) {
    SCOPED_TRACE(want);
    ASSERT_TRUE(load(v, "form.html"));
    // Tap down the page (up it for the second form) until a button sends its form.
    delegate_.asked.clear();
    const bool first = want[0] == 'P';
    // Goes down from y = 0 to 207 for the first form and up from 210 to 3 for the second, so that
    // each search meets its own button first. It stops at the first request, as a further tap
    // could send another.
    for (int i = 0; i < 70 && delegate_.asked.empty(); ++i) v->tap({20, float(first ? i * 3 : 210 - i * 3)});
    ASSERT_EQ(1u, delegate_.asked.size());
    EXPECT_EQ(NavigationType::FormSubmitted, delegate_.asked[0].second);
    ASSERT_TRUE(pump([&] { return v->page_title() == want; })) << v->page_title();
  }
}

TEST_F(WebView, GbkPageReadsThroughTheCodePages) {
  plat::WebView* v = make();
  ASSERT_TRUE(load(v, "gbk.html"));
  // Six GBK bytes must come out as three characters in UTF-8. The charset stands only in the
  // page's meta tag.
  EXPECT_EQ("中文页", v->page_title());
}

TEST_F(WebView, BadInputFailsClearlyWithoutCrashing) {
  write_file(dir_.file("big.html"), std::string(size_t(50) << 20, 'a'));
  // Under the size limit, but at 1 KB a second it would take days.
  write_file(dir_.file("slow.html"), "<html><body>" + std::string(size_t(1) << 20, 'a'));
  auto l = plat::PageFetcher::limits();
  // At nginx's rate of 1k a second, slow.html needs far longer than this, so it must end in
  // Timeout.
  l.timeout_ms = 1500;
  plat::PageFetcher::set_limits(l);
  struct Case {
    const char* path;
    WebLoadError error;
  } cases[] = {
      {"loop", WebLoadError::TooManyRedirects}, {"slow.html", WebLoadError::Timeout},
      {"big.html", WebLoadError::TooLarge},     {"missing.html", WebLoadError::Status},
      {"koi8.html", WebLoadError::Charset},     {"broken.html", WebLoadError::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A new view for each case, so last_error() cannot be left over from the one before.
    plat::WebView* v = make();
    delegate_.failures.clear();
    ASSERT_TRUE(load(v, c.path));
    EXPECT_EQ(c.error, v->last_error());
    if (c.error != WebLoadError::None) {
      // One bad load is reported exactly once, with the same code that last_error() gives.
      ASSERT_EQ(1u, delegate_.failures.size());
      EXPECT_EQ(int(c.error), delegate_.failures[0]);
    }
    // Something is drawn either way: the page or its error text.
    plat::Framebuffer fb;
    fb.reset(320, 400, 0xFF000000);
    plat::compose_tree(v, 1, fb);
    bool ink = false;
    for (int y = 0; y < 400 && !ink; ++y)
      for (int x = 0; x < 320 && !ink; ++x) ink = (fb.pixel(x, y) & 0xFFFFFF) < 0x808080;
    EXPECT_TRUE(ink);
  }
  // The first request plus one for each redirect followed.
  EXPECT_LE(requests("GET /loop"), plat::WebView::kMaxRedirects + 1);
  // The not-a-picture was asked for once and left out.
  EXPECT_EQ(1, requests("GET /notapicture.png"));
}

TEST_F(WebView, ErrorPageDrawsItsText) {
  plat::WebView* v = make();
  ASSERT_TRUE(load(v, "missing.html"));
  // The server answers 404 here, and the view draws its own text in place of the page.
  compare(v, 1, "web_page_error_1x.png");
}

// An empty input, a bare GIF signature, and PNG and JPEG openings followed by junk. Knowing a
// format by its first bytes is not enough; the decoder must return no picture when the rest cannot
// be read.
TEST(WebPageImage, DecodesThePictureKindsAndRefusesTheRest) {
  EXPECT_FALSE(plat::decode_page_image(""));
  EXPECT_FALSE(plat::decode_page_image("GIF89a"));
  EXPECT_FALSE(plat::decode_page_image(std::string("\x89PNG\r\n\x1a\n", 8) + "broken"));
  EXPECT_FALSE(plat::decode_page_image("\xFF\xD8\xFF\xE0 broken"));
}

TEST(WebPageCharset, HeaderFirstThenMeta) {
  // The header wins over the meta tag, and the name comes back in lower case whatever its
  // spelling.
  EXPECT_EQ("gbk", plat::page_charset("text/html; charset=GBK", "<meta charset='big5'>"));
  EXPECT_EQ("big5", plat::page_charset("text/html", "<html><meta charset=\"Big5\">"));
  // With no charset in either place the result is an empty string, not a guess.
  EXPECT_EQ("", plat::page_charset("", "<html>"));
  // An unsupported charset gives no value at all, so a caller can tell it from an empty page.
  EXPECT_FALSE(plat::page_text_to_utf8("x", "koi8-r"));
  EXPECT_EQ("中", plat::page_text_to_utf8("\xA4\xA4", "big5").value_or(""));
  // In ISO-8859-1 the single byte E9 is é, which takes the two bytes C3 A9 in UTF-8.
  EXPECT_EQ("caf\xC3\xA9", plat::page_text_to_utf8("caf\xE9", "ISO-8859-1").value_or(""));
}

}  // namespace
