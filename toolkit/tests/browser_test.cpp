#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/web_view.h"
#include "toolkit/graphic/zeroed.h"
#include "toolkit/ios_interface/ios_browser.h"
#include "toolkit/tests/eui_fixture.h"
#include "toolkit/widget/browser.h"

namespace {

class Browser : public kxtest::EuiTest {
 protected:
  // The widget's own calls tried on a record made the way create_browser
  // makes one, without a web view.
  WIDGET* record() {
    BROWSER* b = graphic_alloc_zeroed<BROWSER>();
    const KX_RECT r{0, 0, 320, 400};
    construct_widget(&b->widget, 1, nullptr, &r, 1, 0, WIDGET_TYPE_BROWSER);
    return &b->widget;
  }
  static IOSBrowser* web_view(WIDGET* b) { return static_cast<IOSBrowser*>(b->view); }
};

// What the application's handler saw: each URL with the count at that time.
struct Seen {
  std::string url;
  int count;
};
std::vector<Seen>* g_seen = nullptr;

int app_links(WIDGET* b, const char* url, int length, int) {
  const std::string u(url, size_t(length));
  g_seen->push_back({u, browser_get_request_count(b)});
  return u.rfind("vodmirelo:", 0) == 0 ? 1 : 0;
}

TEST_F(Browser, NullArguments) {
  EXPECT_EQ(nullptr, create_browser(1, nullptr, nullptr, 1, 0, "http://127.0.0.1/"));
  EXPECT_EQ(0, browser_load_url(nullptr, "http://127.0.0.1/"));
  EXPECT_EQ(0, browser_set_link_handler(nullptr, 0, nullptr));
}

TEST_F(Browser, ProgramLoadsAndFollowedLinksOverTheWebView) {
  std::vector<Seen> seen;
  g_seen = &seen;
  const KX_RECT r{0, 20, 320, 460};
  WIDGET* b = create_browser(7, nullptr, &r, 1, 0, "http://127.0.0.1/start");
  ASSERT_NE(nullptr, b);
  ASSERT_NE(nullptr, web_view(b));
  EXPECT_EQ(delegate_.root, web_view(b)->superview());
  EXPECT_EQ(b, web_view(b)->getiBrowser());
  // Lowered to -1 by the program's load, back to 0 when the web view started it.
  EXPECT_EQ(0, browser_get_request_count(b));
  EXPECT_STREQ("http://127.0.0.1/start", browser_current_url(b));
  EXPECT_EQ("http://127.0.0.1/start", web_view(b)->current_url());
  EXPECT_EQ(0, browser_set_link_handler(b, 99, app_links));

  // A program load of a new page: the handler sees the count at -1, the
  // page then counts and the count is back at 0.
  EXPECT_EQ(0, browser_load_url(b, "http://127.0.0.1/home"));
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(-1, seen.back().count);
  EXPECT_EQ(0, browser_get_request_count(b));
  // Two links followed inside the page count two.
  web_view(b)->navigate("http://127.0.0.1/film/1", plat::NavigationType::LinkClicked);
  web_view(b)->navigate("https://127.0.0.1/film/2", plat::NavigationType::LinkClicked);
  EXPECT_EQ(2, browser_get_request_count(b));
  char url[256];
  EXPECT_EQ(0, browser_get_url(b, url, int(sizeof url)));
  EXPECT_STREQ("https://127.0.0.1/film/2", url);
  // The application's own scheme: taken by its handler, the page stays.
  web_view(b)->navigate("vodmirelo://movie?id=3", plat::NavigationType::LinkClicked);
  EXPECT_EQ("vodmirelo://movie?id=3", seen.back().url);
  EXPECT_EQ(2, browser_get_request_count(b));
  EXPECT_STREQ("https://127.0.0.1/film/2", browser_current_url(b));
  EXPECT_EQ("https://127.0.0.1/film/2", web_view(b)->current_url());
  // The back button: the start page again, one step lowered.
  EXPECT_EQ(0, browser_load_url(b, "http://127.0.0.1/home"));
  browser_set_request_count(b, 0);
  EXPECT_EQ(1, browser_get_request_count(b));
  EXPECT_STREQ("http://127.0.0.1/home", browser_current_url(b));
  // Loading the current URL again: no new page, one lower.
  EXPECT_EQ(0, browser_load_url(b, "http://127.0.0.1/home"));
  EXPECT_EQ(0, browser_get_request_count(b));
  // A scheme the web view never loads: refused, nothing stored or counted
  // back.
  EXPECT_EQ(1, browser_load_url(b, "file:///etc/passwd"));
  EXPECT_EQ(-1, browser_get_request_count(b));
  EXPECT_STREQ("http://127.0.0.1/home", browser_current_url(b));

  destroy_widget(b);  // the web view goes with it
  EXPECT_TRUE(delegate_.root->subviews().empty());
  g_seen = nullptr;
}

TEST_F(Browser, CreatedWithoutURLOrWithARefusedOne) {
  const KX_RECT r{0, 0, 320, 400};
  WIDGET* plain = create_browser(1, nullptr, &r, 0, 0, nullptr);
  ASSERT_NE(nullptr, plain);
  EXPECT_EQ(0, browser_get_request_count(plain));
  EXPECT_EQ(nullptr, browser_current_url(plain));
  EXPECT_TRUE(web_view(plain)->hidden());
  EXPECT_EQ(0, web_view(plain)->load_requests());
  WIDGET* refused = create_browser(2, nullptr, &r, 1, 0, "data:text/html,<b>x</b>");
  ASSERT_NE(nullptr, refused);
  EXPECT_EQ(-1, browser_get_request_count(refused));
  EXPECT_EQ(nullptr, browser_current_url(refused));
  EXPECT_EQ(0, web_view(refused)->load_requests());
  destroy_widget(plain);
  destroy_widget(refused);
}

TEST_F(Browser, UrlsAndCounts) {
  WIDGET* b = record();
  char buf[16] = "untouched";
  EXPECT_EQ(0, browser_get_url(b, buf));
  EXPECT_STREQ("", buf);  // before any load
  EXPECT_EQ(1, browser_get_url(b, nullptr));
  EXPECT_EQ(0, browser_set_url(b, "http://a/1"));
  EXPECT_EQ(0, browser_get_url(b, buf));
  EXPECT_STREQ("http://a/1", buf);
  EXPECT_STREQ("http://a/1", browser_current_url(b));
  // A page URL longer than the caller's buffer: cut and terminated.
  const std::string long_url = "http://a/" + std::string(600, 'x');
  browser_set_url(b, long_url.c_str());
  std::vector<char> small(256, '#');
  EXPECT_EQ(0, browser_get_url(b, small.data(), int(small.size())));
  EXPECT_EQ(long_url.substr(0, 255), std::string(small.data()));
  EXPECT_EQ(1, browser_get_url(b, small.data(), 0));
  // A null URL leaves none.
  EXPECT_EQ(1, browser_set_url(b, nullptr));
  EXPECT_EQ(nullptr, browser_current_url(b));
  EXPECT_EQ(0, browser_get_url(b, buf, 16));
  EXPECT_STREQ("", buf);
  // The count: -1 for a program load, +1 per new page.
  EXPECT_EQ(0, browser_get_request_count(b));
  browser_set_request_count(b, 1);
  browser_set_request_count(b, 7);
  browser_set_request_count(b, 0);
  EXPECT_EQ(1, browser_get_request_count(b));
  EXPECT_EQ(0, browser_get_request_count(nullptr));
  browser_set_url(b, "http://a/2");
  destroy_widget(b);  // frees the stored URL
}

}  // namespace
