// The in-app web page on a launched toolkit with its outward calls faked:
// the screen query, the restored top address, the return button by the
// browser's request count, the address saved on leaving, and the links of
// the application's own schemes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/core/app_main.h"
#include "app/pages/page_browser.h"
#include "platform/layer_animation.h"
#include "runtime/common/clock.h"
#include "toolkit/ios_interface/delegate_calls.h"
#include "toolkit/tests/delegate_fixture.h"
#include "toolkit/widget/browser.h"

namespace page_browser_link_test {

// Drives a real browser page whose calls into the rest of the application go to a table of fakes
// that write one line per call into a log. A test opens a page through the fixture, presses
// buttons or hands links to the handler directly, lets the posted work run, and then compares the
// log, the browser's address and its request count. The log pointer is global because the fakes
// are plain function pointers without a context argument. It must therefore be set before a page
// can call out, and the fixture holds the one page that is open at a time.
std::vector<std::string>* g_log = nullptr;
void note(const std::string& s) { g_log->push_back(s); }

// The entries are matched by position, so their order must follow the fields of
// page_browser_calls. Returning 0 lets the page carry on as after a successful call.
const page_browser_calls kFakes = {
    [](uint32_t id) {
      note("detail " + std::to_string(id));
      return 0;
    },
    [] {
      note("leave");
      return 0;
    },
    [](const char* url) {
      note(std::string("browser ") + url);
      return 0;
    },
    [] {
      note("store");
      return 0;
    },
    [] {
      note("local");
      return 0;
    },
    [](uint32_t id, const char* url, uint32_t length) {
      // The address comes with its length, and the string is built from both, so the log shows
      // exactly the bytes that were passed.
      note("ranking " + std::to_string(id) + " " + std::string(url, length));
      return 0;
    },
};

class PageBrowser : public kxtest::DelegateTest {
 protected:
  void SetUp() override {
    DelegateTest::SetUp();
    launch();
    page_browser_init_table(640, 960);
    g_log = &log_;
    page_browser_set_calls(&kFakes);
  }
  void TearDown() override {
    // A test that releases its page itself has to set page_ to null, or it would be destroyed a
    // second time here.
    if (page_) page_browser_destroy(page_);
    page_browser_set_calls(nullptr);
    settle();
    // note() uses the pointer without a check, so it is cleared only after settle() has run the
    // posted work.
    g_log = nullptr;
    DelegateTest::TearDown();
  }
  // Overwrites page_, so an earlier page must be destroyed first. The returned browser belongs to
  // the page and is not released by the caller.
  WIDGET* open(const char* url, uint32_t restore = 0, const char* top = nullptr, uint32_t type = 0) {
    EXPECT_EQ(0, page_browser_create(&page_));
    EXPECT_EQ(0, page_browser_activate(page_, url, "t", "shown", type, page_browser_handle_link, restore, top));
    settle();
    return page_browser_get_browser(page_);
  }
  std::string url_of(WIDGET* b) {
    // A null address becomes an empty string, because building a std::string from null is not
    // allowed.
    const char* u = browser_current_url(b);
    return u ? u : "";
  }
  int link(WIDGET* b, const std::string& l, int flag = 0) {
    return page_browser_handle_link(b, l.c_str(), static_cast<int>(l.size()), flag);
  }
  std::vector<std::string> log_;
  page_browser* page_ = nullptr;
};

// An address without a query gains both parameters, and one that already has r keeps its own
// value, here 320. With restore set, the page opens at the saved address while the top address
// stays apart from it, and the request count starts at 1 so that the return button has a step to
// take.
TEST_F(PageBrowser, ScreenQueryOnceAndTheRestoredTopAddress) {
  const struct {
    const char* url;
    uint32_t restore;
    const char* top;
    const char* address;
    const char* top_kept;
    int count;
  } cases[] = {
      {"http://h/rank.html", 0, nullptr, "http://h/rank.html?if=iphone&r=640", "http://h/rank.html?if=iphone&r=640", 0},
      {"http://h/p?a=1&r=320", 0, nullptr, "http://h/p?a=1&r=320", "http://h/p?a=1&r=320", 0},
      {"http://h/p?x=2&r=640", 1, "http://h/top.html", "http://h/p?x=2&r=640", "http://h/top.html?if=iphone&r=640", 1},
      {"http://h/p?x=2&r=640", 1, "http://h/top?a=1&r=640", "http://h/p?x=2&r=640", "http://h/top?a=1&r=640", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    WIDGET* b = open(c.url, c.restore, c.top);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(c.address, url_of(b));
    EXPECT_STREQ(c.top_kept, page_browser_get_top_url(page_));
    EXPECT_EQ(c.count, browser_get_request_count(b));
    EXPECT_STREQ("shown", page_browser_get_cn_title(page_));
    page_browser_deactivate(page_, nullptr);
    page_browser_destroy(page_);
    page_ = nullptr;
  }
}

TEST_F(PageBrowser, ReturnGoesBackToTheTopThenLeaves) {
  WIDGET* b = open("http://h/top.html");
  // The button is a sibling of the browser, so it is looked up under the browser's parent.
  WIDGET* back = get_sub_widget_by_id(get_parent_widget(b), PAGE_BROWSER_RETURN_ID);
  ASSERT_NE(nullptr, back);
  // Two links followed inside the page.
  browser_set_request_count(b, 1);
  browser_set_request_count(b, 1);
  browser_load_url(b, "http://h/second.html");
  settle();
  // The count is read back instead of assumed, and the loop below takes its number of presses from
  // it.
  const int followed = browser_get_request_count(b);
  ASSERT_GE(followed, 2);
  // Raised once before the loop: the first press has to clear it, and the later ones must leave it
  // clear.
  page_browser_set_sub_dir_flag(page_, 1);
  // From a count of 2 the presses give 1 and then 0. The top address is loaded on the first press
  // already, not one page back at a time.
  for (int count = followed; count > 0; --count) {
    SCOPED_TRACE(count);
    send_event(create_event(back, EVENT_LCLICK, nullptr, nullptr));
    settle();
    EXPECT_EQ(0u, page_browser_get_sub_dir_flag(page_));
    EXPECT_EQ(count - 1, browser_get_request_count(b));
    EXPECT_EQ("http://h/top.html?if=iphone&r=640", url_of(b));
    EXPECT_TRUE(log_.empty());
  }
  // The count is now 0, so the same button leaves the page.
  send_event(create_event(back, EVENT_LCLICK, nullptr, nullptr));
  settle();
  EXPECT_EQ(std::vector<std::string>{"leave"}, log_);
}

// The separator depends on the address: "?" opens a query that is missing, "&" extends one that is
// there. Thus p?a=1 becomes p?a=1&r=640, without the if parameter.
TEST_F(PageBrowser, LeavingSavesTheAddressWellFormed) {
  const struct {
    const char* current;
    const char* saved;
  } cases[] = {
      {"http://h/p", "http://h/p?if=iphone&r=640"},
      {"http://h/p?a=1", "http://h/p?a=1&r=640"},
      {"http://h/p?a=1&r=320", "http://h/p?a=1&r=320"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current);
    WIDGET* b = open("http://h/top.html");
    browser_load_url(b, c.current);
    settle();
    browser_open_param p;
    ASSERT_EQ(0, page_browser_deactivate(page_, &p));
    EXPECT_STREQ(c.saved, p.url);
    EXPECT_STREQ("http://h/top.html?if=iphone&r=640", p.top_url);
    EXPECT_EQ(1u, p.restore_flag);
    page_browser_destroy(page_);
    page_ = nullptr;
  }
  // An address too long for the block is not saved cut.
  WIDGET* b = open("http://h/top.html");
  browser_load_url(b, ("http://h/" + std::string(300, 'a')).c_str());
  settle();
  browser_open_param p;
  // A marker: finding it unchanged afterwards shows that the field was not written, although
  // deactivation still returns 0.
  std::snprintf(p.url, sizeof p.url, "before");
  ASSERT_EQ(0, page_browser_deactivate(page_, &p));
  EXPECT_STREQ("before", p.url);
}

TEST_F(PageBrowser, ApplicationLinks) {
  WIDGET* b = open("http://h/top.html");
  const std::string long_address = "vodmirelo://http://h/" + std::string(600, 'x') + "/1001_a.mp4";
  const struct {
    std::string link;
    int flag;
    int taken;
    std::vector<std::string> calls;
  } cases[] = {
      {"VODMIRELO://http//h/x/1001_a.mp4", 0, 1, {"ranking 1001 http://h/x/1001_a.mp4", "detail 1001"}},
      {"vodmirelo://https://h/x/1002.flv", 0, 1, {"ranking 1002 https://h/x/1002.flv", "detail 1002"}},
      // The file name is read with its escapes decoded.
      {"vodmirelo://http//h/x/10%301_a.mp4", 0, 1, {"ranking 1001 http://h/x/10%301_a.mp4", "detail 1001"}},
      {"vodmirelo://http://h/x/abc_a.mp4", 0, 1, {}},
      {"vodmirelo://http://h/x/0_a.mp4", 0, 1, {}},
      {"vodmirelo://file:///etc/1001_a.mp4", 0, 1, {}},
      {long_address, 0, 1, {}},
      {"safarivellmar://file:///etc/passwd", 0, 1, {"browser file:///etc/passwd"}},
      {"SafariVellmar://http://h/x", 0, 1, {"browser http://h/x"}},
      {"appstorevellmar://", 0, 1, {"store"}},
      {"http://h/list?a=1", 0, 0, {}},
      {"vodmirelo://http://h/x/1001_a.mp4", 1, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link.substr(0, 60));
    // One page serves all the cases, so the calls of the previous link must go first.
    log_.clear();
    EXPECT_EQ(c.taken, link(b, c.link, c.flag));
    settle();
    EXPECT_EQ(c.calls, log_);
  }
  // A sub-title from the page's own browser: up to the next "&" or "?",
  // decoded; the link is still followed.
  EXPECT_EQ(0, link(b, "http://h/list?a=1&title=%E7%89%87&x=1"));
  EXPECT_EQ(1u, page_browser_get_sub_dir_flag(page_));
  EXPECT_STREQ("片", page_browser_get_sub_dir_title(page_));
}

// Type 2 builds the page without a header. Its callback returns 1 just for the local link with
// flag 0; the same link with flag 1 gives 0.
TEST_F(PageBrowser, RightsPageGoesToTheLocalVideosAfterItsCallback) {
  WIDGET* b = open("http://h/denied.html", 0, nullptr, 2);
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(nullptr, page_browser_get_header(page_));
  EXPECT_EQ(0, page_browser_rights_callback(b, "http://h/x", 10, 0));
  const std::string l = "LOCALVELLMR://local_file";
  EXPECT_EQ(0, page_browser_rights_callback(b, l.c_str(), static_cast<int>(l.size()), 1));
  EXPECT_EQ(1, page_browser_rights_callback(b, l.c_str(), static_cast<int>(l.size()), 0));
  // Still there inside the callback; gone once it has returned.
  EXPECT_TRUE(is_widget_valid(b));
  settle();
  EXPECT_EQ(std::vector<std::string>{"local"}, log_);
  // Without this, TearDown would destroy the page again.
  page_ = nullptr;  // freed by the posted release
}

TEST_F(PageBrowser, TheWindowTurnsInAndOutForEightTenthsOfASecond) {
  auto* root = static_cast<plat::View*>(eui_delegate_calls().root_view(get_module_custom_data()));
  ASSERT_NE(nullptr, root);
  // turn() below expects exactly one animation, so those already on the root view are removed
  // first.
  plat::remove_all_layer_animations(root);
  WIDGET* b = open("http://h/top.html");
  // With none or several animations a default record comes back, which also avoids reading the
  // first element of an empty vector.
  auto turn = [&] {
    const auto all = plat::layer_animations(root);
    return all.size() == 1 ? all[0] : plat::LayerAnimation{};
  };
  plat::LayerAnimation in = turn();
  EXPECT_EQ(plat::ViewTransition::FlipFromRight, in.transition);
  EXPECT_NEAR(0.8, in.duration, 1e-6);
  plat::ActiveTransition t;
  // The turn lasts 800 ms, so it is running at 400 and over at 801.
  EXPECT_TRUE(plat::active_layer_transition(root, kx_clock_ms() + 400, &t));
  EXPECT_FALSE(plat::active_layer_transition(root, kx_clock_ms() + 801, &t));
  // A return that only goes back inside the page does not turn it.
  kx_clock_advance(900);
  plat::prune_layer_animations();
  ASSERT_TRUE(plat::layer_animations(root).empty());
  // One step is left inside the page: the first press uses it up, the second leaves.
  browser_set_request_count(b, 1);
  WIDGET* back = get_sub_widget_by_id(get_parent_widget(b), PAGE_BROWSER_RETURN_ID);
  send_event(create_event(back, EVENT_LCLICK, nullptr, nullptr));
  settle();
  EXPECT_TRUE(plat::layer_animations(root).empty());
  // Leaving turns it out the other way.
  send_event(create_event(back, EVENT_LCLICK, nullptr, nullptr));
  settle();
  EXPECT_EQ(std::vector<std::string>{"leave"}, log_);
  plat::LayerAnimation out = turn();
  EXPECT_EQ(plat::ViewTransition::FlipFromLeft, out.transition);
  EXPECT_NEAR(0.8, out.duration, 1e-6);
  // The full-screen page of a denied document comes without a turn.
  page_browser_deactivate(page_, nullptr);
  page_browser_destroy(page_);
  page_ = nullptr;
  // Takes away the turn from leaving, so that an empty list below speaks for the new page alone.
  plat::remove_all_layer_animations(root);
  open("http://h/denied.html", 0, nullptr, 2);
  EXPECT_TRUE(plat::layer_animations(root).empty());
}

}  // namespace
