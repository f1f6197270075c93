/*
 * Drives the web view behind a browser widget, both through the ios_ functions and through
 * simulated page navigations, and checks what loads, what the link handler sees and what the
 * widget record remembers. The fixture joins a widget record, a parent view and a web view anew
 * for each test. ios_browser_load_url stands for the program's own loads, navigate for what a page
 * or a tap sets off. Results are read back from two places: the widget gives the URL and the
 * request count, the view gives its current URL and the list of navigations.
 */
#include "toolkit/ios_interface/ios_browser.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "platform/view.h"
#include "toolkit/ios_interface/widget_view.h"
#include "toolkit/graphic/zeroed.h"
#include "toolkit/tests/eui_fixture.h"
#include "toolkit/widget/browser.h"
#include "toolkit/widget/widget.h"

namespace {

// The handler is a plain function and cannot capture the fixture, so it reaches the running test's
// list through this pointer. SetUp points it at handled_ and TearDown clears it; a handler call
// outside that span would write through null.
std::vector<std::string>* g_handled = nullptr;

// Takes the application's own scheme; answers 256 (low byte 0) for "x256:".
int handler(WIDGET*, const char* url, int length, int flag) {
  std::string u(url, size_t(length));
  EXPECT_EQ(0, flag);
  g_handled->push_back(u);
  if (u.rfind("vodmirelo://", 0) == 0) return 1;
  if (u.rfind("x256:", 0) == 0) return 256;
  return 0;
}

// A browser widget record, made the way create_browser makes one, over a
// web view under a plain parent view.
class BrowserView : public kxtest::EuiTest {
 protected:
  void SetUp() override {
    kxtest::EuiTest::SetUp();
    g_handled = &handled_;
    parent_ = new plat::View({0, 0, 320, 480});
    browser_ = graphic_alloc_zeroed<BROWSER>();
    const KX_RECT whole{0, 0, 320, 480};
    construct_widget(&browser_->widget, 1, nullptr, &whole, 1, 0, WIDGET_TYPE_BROWSER);
    widget_ = &browser_->widget;
    KX_RECT r{0, 20, 320, 460};
    // The rectangle holds edges, not a size: top 20 and bottom 460 give the height of 440 that
    // CreationSettings expects. The last argument comes back as iAttr.
    attach(static_cast<IOSBrowser*>(ios_create_browser(widget_, parent_, &r, 1, 0x40)));
    ASSERT_NE(nullptr, view_);
  }
  void TearDown() override {
    // The record has no destroy handler of its own: the URL is released here.
    browser_set_url(widget_, nullptr);
    destroy_widget(widget_);  // destroys the web view too
    parent_->release();
    g_handled = nullptr;
    kxtest::EuiTest::TearDown();
  }
  // Keeps all three pointers to the view equal. TearDown relies on them, as it is the widget's
  // destruction that takes the view along, so a test that replaces the view must call this again.
  void attach(IOSBrowser* view) {
    view_ = view;
    browser_->web_view = view;
    widget_->view = view;
  }
  // No URL is a null pointer in the record; it becomes an empty string here because a std::string
  // must not be built from null.
  std::string url() const {
    const char* u = browser_current_url(widget_);
    return u ? u : "";
  }
  int count() const { return browser_get_request_count(widget_); }

  std::vector<std::string> handled_;
  BROWSER* browser_ = nullptr;
  WIDGET* widget_ = nullptr;
  plat::View* parent_ = nullptr;
  IOSBrowser* view_ = nullptr;
};

TEST_F(BrowserView, CreationSettings) {
  EXPECT_EQ(nullptr, ios_create_browser(widget_, parent_, nullptr, 1, 0));
  EXPECT_EQ(parent_, view_->superview());
  EXPECT_EQ(20.0f, view_->frame().y);
  EXPECT_EQ(440.0f, view_->frame().height);
  EXPECT_FALSE(view_->scales_pages_to_fit());
  EXPECT_FALSE(view_->bounces());
  EXPECT_EQ(0u, view_->background_color());
  EXPECT_FALSE(view_->opaque());
  EXPECT_TRUE(view_->multiple_touch_enabled());
  EXPECT_EQ(view_, view_->delegate());
  EXPECT_EQ(widget_, view_->widget_pointer());
  EXPECT_EQ(0x40, view_->iAttr());
  view_->setiBrowser(nullptr);  // ignored
  EXPECT_EQ(widget_, view_->getiBrowser());
}

TEST_F(BrowserView, LoadsCountNewURLsOnce) {
  EXPECT_EQ(0, ios_browser_load_url(view_, "http://127.0.0.1/a"));
  EXPECT_EQ("http://127.0.0.1/a", url());
  EXPECT_EQ(1, count());
  EXPECT_EQ("http://127.0.0.1/a", view_->current_url());
  // The same URL again (a reload) counts nothing; a link to a new one counts.
  view_->reload();
  EXPECT_EQ(1, count());
  view_->navigate("HTTPS://127.0.0.1/b", plat::NavigationType::LinkClicked);
  view_->navigate("https://127.0.0.1/c", plat::NavigationType::FormSubmitted);
  view_->navigate("about:blank", plat::NavigationType::Other);
  // Four new URLs by now: /a from the load call, then /b, /c and about:blank from navigations. The
  // upper-case scheme of /b passes as well.
  EXPECT_EQ(4, count());
  EXPECT_EQ("about:blank", url());
  // Just the one ios_browser_load_url call raises this number; the reload and the three
  // navigations leave it alone.
  EXPECT_EQ(1, view_->load_requests());
}

TEST_F(BrowserView, TheLinkHandlerComesFirst) {
  EXPECT_EQ(0, ios_set_browser_url_handler(view_, 0, handler));
  // The handler answers 0 for this URL, so the load goes on as usual and sets the count the later
  // checks build on.
  ios_browser_load_url(view_, "http://127.0.0.1/start");
  ASSERT_EQ(1, count());
  // The application's scheme: taken by the handler, nothing loads or counts.
  view_->navigate("vodmirelo://movie?id=3", plat::NavigationType::LinkClicked);
  EXPECT_EQ("http://127.0.0.1/start", view_->current_url());
  EXPECT_EQ(1, count());
  EXPECT_EQ("vodmirelo://movie?id=3", handled_.back());
  // 256 is 0 as a signed byte: the handler did not take it.
  view_->navigate("http://127.0.0.1/x256", plat::NavigationType::LinkClicked);
  EXPECT_EQ(2, count());
  view_->navigate("x256://whatever", plat::NavigationType::LinkClicked);
  EXPECT_EQ("http://127.0.0.1/x256", view_->current_url());  // not a web scheme: refused after the check
  EXPECT_EQ("x256://whatever", handled_.back());
  EXPECT_EQ(2, count());
}

TEST_F(BrowserView, OnlyWebSchemesEverLoad) {
  for (const char* url : {"file:///etc/passwd", "data:text/html,<b>x</b>", "javascript:alert(1)", "ftp://h/x",
                          "about:config", "vodmirelo://x", "no scheme"}) {
    SCOPED_TRACE(url);
    // A refused scheme is reported at once with 1, and the same URL must also fail as a clicked
    // link. about:config is in the list because about:blank does load: the scheme alone is not
    // enough.
    EXPECT_EQ(1, ios_browser_load_url(view_, url));
    view_->navigate(url, plat::NavigationType::LinkClicked);
  }
  EXPECT_EQ("", view_->current_url());
  EXPECT_EQ(0, count());
  for (auto& n : view_->navigations()) EXPECT_FALSE(n.loaded);
  // A text that is no URL makes a request without one: nothing loads.
  EXPECT_EQ(0, ios_browser_load_url(view_, "http://127.0.0.1/a b"));
  EXPECT_EQ("", view_->current_url());
}

TEST_F(BrowserView, ALongURLIsComparedAndStoredWhole) {
  // Both URLs share 17 + 102400 characters and differ in the last one. A comparison cut off at 100
  // KB would take the second for a repeat and leave the count at 1.
  std::string base = "http://127.0.0.1/" + std::string(100 * 1024, 'a');
  ios_browser_load_url(view_, (base + "1").c_str());
  ios_browser_load_url(view_, (base + "2").c_str());  // differs only past 100 KB
  EXPECT_EQ(base + "2", url());
  EXPECT_EQ(2, count());
  ios_browser_load_url(view_, (base + "2").c_str());
  EXPECT_EQ(2, count());
}

TEST_F(BrowserView, CallsOnNullAndTheirSwitches) {
  EXPECT_EQ(1, ios_browser_load_url(nullptr, "http://x/"));
  EXPECT_EQ(1, ios_browser_load_url(view_, nullptr));
  EXPECT_EQ(1, ios_set_browser_visible(nullptr, 1));
  EXPECT_EQ(1, ios_set_browser_enable(nullptr, 1));
  EXPECT_EQ(1, ios_set_browser_focus(parent_, nullptr, 1));
  EXPECT_EQ(1, ios_set_browser_url_handler(nullptr, 0, handler));
  EXPECT_EQ(0, ios_set_browser_visible(view_, 0));
  EXPECT_TRUE(view_->hidden());
  EXPECT_EQ(0, ios_set_browser_enable(view_, 0));
  // Disabling reports success, yet touches stay enabled on the view.
  EXPECT_TRUE(view_->user_interaction_enabled());
  auto* other = new plat::View({0, 0, 5, 5});
  parent_->add_subview(other);
  other->release();
  EXPECT_EQ(0, ios_set_browser_focus(parent_, view_, 0));
  // Focus 0 leaves the order alone, so the view added last is still at the end; focus 1 moves the
  // browser there, in front of its sibling.
  EXPECT_EQ(other, parent_->subviews().back());
  EXPECT_EQ(0, ios_set_browser_focus(parent_, view_, 1));
  EXPECT_EQ(view_, parent_->subviews().back());
}

TEST_F(BrowserView, WithoutWidgetNothingIsCountedOrHandled) {
  ios_set_browser_url_handler(view_, 0, handler);
  // The extra reference keeps the view object alive past its destruction as a widget view, so that
  // it can still be navigated below.
  plat::Ref<plat::View> held(view_);
  destroy_widget_view(view_);
  EXPECT_EQ(nullptr, view_->getiBrowser());
  // TearDown needs a live view on the widget, hence the replacement. The array supplies an
  // all-zero rectangle with a real address, as a null rectangle would create nothing.
  attach(static_cast<IOSBrowser*>(ios_create_browser(widget_, parent_, std::array<KX_RECT, 1>{}.data(), 1, 0)));
  auto* orphan = static_cast<IOSBrowser*>(held.get());
  orphan->navigate("vodmirelo://x", plat::NavigationType::LinkClicked);
  EXPECT_TRUE(handled_.empty());
  EXPECT_EQ(0, count());
}

}  // namespace
