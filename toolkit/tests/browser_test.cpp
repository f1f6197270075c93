#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "toolkit/graphic/zeroed.h"
#include "toolkit/tests/eui_fixture.h"
#include "toolkit/widget/browser.h"

namespace {

class Browser : public kxtest::EuiTest {
 protected:
  // The web view is not built yet, so create_browser answers null; the
  // widget's own calls are tried on a record made the way it makes one.
  WIDGET* record() {
    BROWSER* b = graphic_alloc_zeroed<BROWSER>();
    const KX_RECT r{0, 0, 320, 400};
    construct_widget(&b->widget, 1, nullptr, &r, 1, 0, WIDGET_TYPE_BROWSER);
    return &b->widget;
  }
};

TEST_F(Browser, NoBrowserWithoutAWebView) {
  const KX_RECT r{0, 0, 320, 400};
  EXPECT_EQ(nullptr, create_browser(1, nullptr, &r, 1, 0, "http://127.0.0.1/"));
  EXPECT_EQ(0, browser_load_url(nullptr, "http://127.0.0.1/"));
  EXPECT_EQ(0, browser_set_link_handler(nullptr, 0, nullptr));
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
