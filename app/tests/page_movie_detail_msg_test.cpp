// The detail page's small message window: closed by its button or after
// 5 s, forgotten by the page that owns it, refused for texts too long.
#include <gtest/gtest.h>

#include <string>

#include "app/main_wnd/app_main_table.h"
#include "app/pages/page_movie_detail_internal.h"
#include "runtime/common/clock.h"
#include "toolkit/tests/delegate_fixture.h"

namespace {

// The page is created but never activated, and no calls are faked; it serves only as a possible
// owner of the message window.
class DetailMsg : public kxtest::DelegateTest {
 protected:
  void SetUp() override {
    DelegateTest::SetUp();
    launch();
    app_main_init_table(640, 960);
    ASSERT_EQ(0, page_movie_detail_create(&page_));
  }
  void TearDown() override {
    page_movie_detail_destroy(page_);
    settle();
    DelegateTest::TearDown();
  }
  // Time moves in steps of 100 ms with the queue drained after each, so timers fire near their due
  // time. Other values round up: 250 advances 300.
  void advance(uint64_t ms) {
    for (uint64_t t = 0; t < ms; t += 100) {
      kx_clock_advance(100);
      settle();
    }
  }
  int modal() { return static_cast<int>(get_module_window_manager()->modal_windows._list_size); }
  page_movie_detail* page_ = nullptr;
};

TEST_F(DetailMsg, ClosesAfterFiveSecondsAndThePageForgetsIt) {
  WINDOW* w = _page_movie_detail_show_msg_wnd("提示", "正在登录", page_);
  ASSERT_NE(nullptr, w);
  // The test itself records the window in the page, so the null checked at the end shows that
  // closing cleared it.
  page_movie_detail_set_msg_wnd(page_, w);
  settle();
  EXPECT_EQ(1, modal());
  advance(4800);
  EXPECT_EQ(1, modal());
  EXPECT_EQ(w, page_movie_detail_get_msg_wnd(page_));
  // 4800 + 400 = 5200 ms, just past the 5 s limit.
  advance(400);
  EXPECT_EQ(0, modal());
  EXPECT_EQ(nullptr, page_movie_detail_get_msg_wnd(page_));
}

TEST_F(DetailMsg, ButtonClosesIt) {
  // Neither a title nor an owning page is required.
  WINDOW* w = _page_movie_detail_show_msg_wnd(nullptr, "登录失败", nullptr);
  ASSERT_NE(nullptr, w);
  settle();
  // Relies on the button being the window's first child.
  auto* button = static_cast<WIDGET*>(list_begin(&w->widget.children)->_data);
  send_event(create_event(button, EVENT_LCLICK, nullptr, nullptr));
  settle();
  EXPECT_EQ(0, modal());
  advance(6000);  // its timer went with it
}

TEST_F(DetailMsg, TextsOf256BytesAreRefused) {
  // 255 bytes is the longest text accepted; title and message are each tried one byte over.
  const std::string fits(255, 'a'), too_long(256, 'a');
  EXPECT_EQ(nullptr, _page_movie_detail_show_msg_wnd(too_long.c_str(), "x", nullptr));
  EXPECT_EQ(nullptr, _page_movie_detail_show_msg_wnd("x", too_long.c_str(), nullptr));
  EXPECT_EQ(0, modal());
  WINDOW* w = _page_movie_detail_show_msg_wnd(fits.c_str(), fits.c_str(), nullptr);
  ASSERT_NE(nullptr, w);
  destroy_window(w);
  settle();
  EXPECT_EQ(0, modal());
}

}  // namespace
