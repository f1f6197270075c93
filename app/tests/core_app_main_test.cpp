// The app-main state machine: state changes over the main frame, the detail
// page and the web page, and the saved block.
#include "app/tests/core_fixture.h"

namespace apptest {
namespace {

using Log = std::vector<std::string>;

// Each test starts on the main frame with an empty log, so the expected logs hold only the calls
// of the change under test.
class AppMainTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    s_ = start_registry();
    ASSERT_NE(nullptr, s_);
    ASSERT_EQ(0, app_module_scheduler_switch(s_, 2, 0, nullptr, nullptr, 0, 2));
    main_ = s_->main;
    // Drops the entries made by the start and the first switch.
    take_log();
  }
  // Fills top_url with a marker, so a test can show that it does not reach the saved block.
  static browser_open_param web(const char* url, const char* title = "") {
    browser_open_param p;
    std::strcpy(p.url, url);
    std::strcpy(p.title, title);
    std::strcpy(p.top_url, "http://ignored/");
    p.type = 1;
    return p;
  }
  app_module_scheduler* s_ = nullptr;
  app_main* main_ = nullptr;
};

TEST_F(AppMainTest, BackOverADetailPageGoesToTheMainFrame) {
  movie_detail_open_param d;
  d.movie_id = 1001;
  d.title = "T";
  ASSERT_EQ(0, app_main_change_state(main_, 2, &d));
  // The new page is created and activated before the old one is inactivated and destroyed. That
  // order lets a failed change keep the old screen.
  EXPECT_EQ((Log{"detail_create", "detail_activate", "wnd_inactivate", "wnd_destroy"}), take_log());
  EXPECT_EQ(1u, s_->main_block.page_states.valid) << "the main frame saved its state";
  const browser_open_param w = web("http://h/page.html", "Title");
  ASSERT_EQ(0, app_main_change_state(main_, 3, &w));
  EXPECT_EQ((Log{"browser_create", "browser_activate", "detail_inactivate", "detail_destroy"}), take_log());
  EXPECT_STREQ("http://h/page.html", s_->main_block.web.url);
  EXPECT_STREQ("", s_->main_block.web.top_url) << "the top URL is never taken from the caller";
  EXPECT_EQ(2u, s_->main_block.previous_state);
  // State 0 asks to go back. The previous state is 2 here, yet the main frame opens, and the block
  // records state 1.
  ASSERT_EQ(0, app_main_change_state(main_, 0, nullptr));
  EXPECT_EQ((Log{"wnd_create", "wnd_activate", "update_check", "browser_deactivate", "browser_destroy"}), take_log());
  EXPECT_EQ(1u, s_->main_block.state);
  EXPECT_EQ(3u, s_->main_block.previous_state);
}

TEST_F(AppMainTest, AFailedChangeLeavesTheOldScreenAndTheBlock) {
  // A copy, because the block itself is what the failed change could alter.
  const app_main_param_data before = s_->main_block;
  void* old_object = main_->object;
  // Makes the fake activation return 41, which the state change has to pass on unchanged.
  fakes().fail["browser_activate"] = 41;
  const browser_open_param w = web("http://h/x");
  EXPECT_EQ(41, app_main_change_state(main_, 3, &w));
  EXPECT_EQ((Log{"browser_create", "browser_activate", "browser_deactivate", "browser_destroy"}), take_log())
      << "what the failed activation made is dropped";
  EXPECT_EQ(old_object, main_->object);
  EXPECT_EQ(before.state, s_->main_block.state);
  EXPECT_STREQ(before.web.url, s_->main_block.web.url);
}

TEST_F(AppMainTest, DetailOverDetailMarksBothPages) {
  movie_detail_open_param a;
  a.movie_id = 1;
  ASSERT_EQ(0, app_main_change_state(main_, 2, &a));
  // No detail page came before this one, so the mark stays 0; the second page gets 1, and the page
  // it replaces is told so through replaced_by_detail.
  EXPECT_EQ(0u, s_->main_block.detail.resources_loaded);
  movie_detail_open_param b;
  b.movie_id = 2;
  ASSERT_EQ(0, app_main_change_state(main_, 2, &b));
  ASSERT_EQ(1u, fakes().detail_inactivated.size());
  EXPECT_EQ(1u, fakes().detail_inactivated[0].replaced_by_detail);
  EXPECT_EQ(1u, s_->main_block.detail.resources_loaded);
  EXPECT_EQ(2u, s_->main_block.detail.movie_id);
}

TEST_F(AppMainTest, WebParametersCopyOnlyWhatIsGiven) {
  const browser_open_param first = web("http://h/1", "One");
  ASSERT_EQ(0, app_main_change_state(main_, 3, &first));
  // Both strings are empty, so only the type may change in the block: from 1 to 2.
  browser_open_param second = web("", "");
  second.type = 2;
  ASSERT_EQ(0, app_main_change_state(main_, 3, &second));
  EXPECT_STREQ("http://h/1", s_->main_block.web.url) << "an empty URL keeps the old one";
  EXPECT_STREQ("One", s_->main_block.web.title);
  EXPECT_EQ(2u, s_->main_block.web.type);
  // A null app_main is refused with its own code.
  EXPECT_EQ(1624, app_main_change_state(nullptr, 1, nullptr));
}

}  // namespace
}  // namespace apptest
