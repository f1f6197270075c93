// Actions of the detail page and the pay check of a chargeable title.
#include "app/tests/page_movie_detail_fixture.h"

#include "app/data/app_main_movie_poster.h"
#include "toolkit/canvas/canvas.h"

namespace detail_test {
namespace {

// The returned record owns its info string, so whoever keeps it must destruct it. In the cases
// below, type 0 lets the action go ahead and type 1 asks for payment.
movie_data_movie_pay_info pay_reply(uint32_t movie, uint32_t user, uint32_t type) {
  movie_data_movie_pay_info p{};
  p.movie_id = movie;
  p.user_id = user;
  p.pay_type = type;
  set(&p.info, "请支付");
  return p;
}

// Each case starts with title 77 already shown: one episode, and chargeable through the last
// argument of Info. Cases start logged out unless they change the user's state.
struct PayDetail : DetailTest {
  void SetUp() override {
    DetailTest::SetUp();
    info_ = std::make_unique<Info>(77, 1, 1);
    show(*info_);
  }
  void TearDown() override {
    // The page is left and its pending events are run before the detail record it was shown from
    // is released. A case without a reply destructs the zero-initialised string.
    vstring_destruct(&reply_.info);
    if (page_) {
      page_movie_detail_inactivate(page_, nullptr);
      settle();
    }
    info_.reset();  // while the runtime's allocator lives
    DetailTest::TearDown();
  }
  int reply(uint32_t movie, uint32_t user, uint32_t type) {
    // The assignment below overwrites the record, so the string of an earlier reply has to be
    // released first.
    vstring_destruct(&reply_.info);
    reply_ = pay_reply(movie, user, type);
    return answer(13, 0, &reply_);
  }
  // All three values matter: a logged-in status without a live session still opens the login
  // window, and the user id must match the one in the pay reply.
  void logged_in() {
    f_.status = USER_LOGGED_IN;
    f_.live = 1;
    f_.uid = 5;
  }
  WIDGET* play_btn() { return body_child(200); }
  std::unique_ptr<Info> info_;
  movie_data_movie_pay_info reply_{};
};

TEST_F(DetailTest, FreeTitlePlaysAndDownloadsAtOnceWithoutAPayRequest) {
  Info info(31, 1, 0);
  show(info);
  tap(body_child(200));
  ASSERT_EQ(1u, f_.plays.size());
  EXPECT_EQ(1u, f_.plays[0].kind);
  EXPECT_EQ(31u, f_.plays[0].id);
  // A title with a single episode plays and downloads with -1 in place of an episode number.
  EXPECT_EQ(-1, f_.plays[0].episode);
  EXPECT_EQ(0, f_.plays[0].part);
  tap(body_child(201));
  ASSERT_EQ(1u, f_.downloads.size());
  EXPECT_EQ("Title|31|-1", f_.downloads[0]);
  EXPECT_EQ(0, f_.count(13));
}

TEST_F(DetailTest, NotDownloadableShowsTheMessage) {
  Info info(32, 1, 0);
  // Changed before the page is shown, so the detail reply already carries it.
  info.info.can_be_downloaded = 0;
  show(info);
  tap(body_child(201));
  EXPECT_TRUE(f_.downloads.empty());
  EXPECT_EQ(1, modal());
}

// Follows one tap through the whole check: the action waits for the login, then for the pay reply,
// then for the payment to be confirmed, and runs once at the end.
TEST_F(PayDetail, LoggedOutLoginThenOnePayRequestThenNeedPayConfirmThenPlay) {
  tap(play_btn());
  ASSERT_EQ(1u, f_.log.size());
  EXPECT_EQ("login window: 该影片需求付费观看，先登录您的Ostrel账号。", f_.log[0]);
  EXPECT_EQ(1, page_movie_detail_is_logining(page_));
  login_event(USER_LOGGING_IN);
  EXPECT_EQ(0, f_.count(13));
  // The session and user id must be in place before the event, because the page sends the pay
  // request, with user 5 in it, while handling that event.
  f_.live = 1;
  f_.uid = 5;
  login_event(USER_LOGGED_IN);  // no second tap
  ASSERT_EQ(1, f_.count(13));
  EXPECT_EQ(5u, f_.requests.back().request.user_id);
  EXPECT_EQ(77u, f_.requests.back().request.movie_id);
  EXPECT_EQ(nullptr, f_.listener);
  EXPECT_EQ(0, page_movie_detail_is_logining(page_));
  EXPECT_EQ(1, modal());  // getting-pay window
  EXPECT_EQ(0, reply(77, 5, 1));
  // Still one window: the need-pay window took the place of the getting-pay window instead of
  // stacking on it.
  EXPECT_EQ(1, modal());  // need-pay window
  press("完成支付");
  // Saying that payment is complete does not start playback; it sends a second pay request, and
  // only a reply of type 0 plays the title.
  EXPECT_EQ(2, f_.count(13));
  EXPECT_TRUE(f_.plays.empty());
  EXPECT_EQ(0, reply(77, 5, 0));
  EXPECT_EQ(0, modal());
  ASSERT_EQ(1u, f_.plays.size());
  EXPECT_EQ(77u, f_.plays[0].id);
  EXPECT_EQ(-1, f_.plays[0].episode);
}

TEST_F(PayDetail, CancelledLoginDropsTheActionAndATapAsksAgain) {
  tap(play_btn());
  login_event(USER_LOGGED_OUT);
  EXPECT_EQ(nullptr, f_.listener);
  EXPECT_EQ(0, page_movie_detail_is_logining(page_));
  EXPECT_EQ(0, f_.count(13));
  tap(play_btn());
  // The second entry is a second login window, so the cancelled login left no state that blocks a
  // new tap.
  EXPECT_EQ(2u, f_.log.size());
  EXPECT_NE(nullptr, f_.listener);
}

TEST_F(PayDetail, CancelOnTheNeedPayWindowDropsTheAction) {
  logged_in();
  tap(play_btn());
  ASSERT_EQ(1, f_.count(13));
  reply(77, 5, 1);
  press("取消");
  EXPECT_EQ(0, modal());
  // Still the first request: cancelling does not ask the server again.
  EXPECT_EQ(1, f_.count(13));
  EXPECT_TRUE(f_.plays.empty());
}

TEST_F(PayDetail, AReplyForAnotherTitleOrAccountIsAFailure) {
  logged_in();
  // The first pair has the wrong title, the second the wrong user. Both replies say type 0, which
  // would play if the ids matched, so the mismatch alone stops playback.
  for (auto [movie, user] : {std::pair<uint32_t, uint32_t>{78, 5}, {77, 6}}) {
    tap(play_btn());
    EXPECT_EQ(0, reply(movie, user, 0));
    EXPECT_TRUE(f_.plays.empty());
    EXPECT_EQ(1, modal());  // the network-problem window
    press("确定");
    EXPECT_EQ(0, modal());
  }
}

TEST_F(PayDetail, ARestoredStatusWithoutASessionOpensTheLoginWindow) {
  f_.status = USER_LOGGED_IN;
  f_.live = 0;
  f_.uid = 5;
  tap(play_btn());
  EXPECT_EQ(0, f_.count(13));
  ASSERT_EQ(1u, f_.log.size());
  // Position 0 means that the log entry begins with this text; the message after it is not
  // compared.
  EXPECT_EQ(0u, f_.log[0].find("login window"));
}

TEST_F(PayDetail, LeavingBeforeTheReplyDropsTheCheck) {
  logged_in();
  tap(play_btn());
  ASSERT_EQ(1, f_.count(13));
  page_movie_detail_inactivate(page_, nullptr);
  settle();
  // This reply would have started playback on the open page. It is dropped with -1, unlike a
  // mismatched reply, which returns 0 and shows a window.
  EXPECT_EQ(-1, reply(77, 5, 0));
  EXPECT_TRUE(f_.plays.empty());
  EXPECT_EQ(0, modal());
}

TEST_F(PayDetail, LeavingDuringTheLoginEndsTheWait) {
  tap(play_btn());
  ASSERT_NE(nullptr, f_.listener);
  page_movie_detail_inactivate(page_, nullptr);
  // A listener left behind would pass a later login event to a page that is no longer shown.
  EXPECT_EQ(nullptr, f_.listener);
}

TEST_F(PayDetail, LoginRunningRefusesWithAMessage) {
  // With a login already under way the tap neither sends a pay request nor waits for the result;
  // the user gets a message.
  f_.status = USER_LOGGING_IN;
  tap(play_btn());
  EXPECT_EQ(0, f_.count(13));
  EXPECT_NE(nullptr, page_movie_detail_get_msg_wnd(page_));
}

TEST_F(DetailTest, DownloadTilesNameAndMarkTheirTasks) {
  // The expected text is name, movie id and episode. Tile 1 is named ep2 because names count from
  // one and episodes from zero. In style 2 the episode name is missing but the two spaces after
  // the title remain.
  const struct {
    uint32_t display;
    const char* name;
  } cases[] = {{0, "Title  ep2|33|1"}, {2, "Title  |33|1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f_.downloads.clear();
    f_.download_notify.clear();
    Info info(33, 3, 0, "5", c.display);
    Episodes eps(33, 3);
    show(info, &eps);
    ASSERT_NE(nullptr, page_->download_list);
    WIDGET* tile = listviewex_get_cell(page_->download_list, 1, 0);
    ASSERT_NE(nullptr, tile);
    send_event(create_event(tile, 513, nullptr, nullptr));  // a press alone does nothing
    settle();
    EXPECT_TRUE(f_.downloads.empty());
    tap(tile);
    ASSERT_EQ(1u, f_.downloads.size());
    EXPECT_EQ(c.name, f_.downloads[0]);
    EXPECT_EQ(tile, f_.download_notify[0]);
    auto* item = static_cast<page_movie_detail_episode_item*>(get_widget_data(tile));
    EXPECT_EQ(0, item->downloaded);
    // A last argument of 0 marks the tile as downloaded, which the tap alone did not do. The later
    // call with 2 leads to a recorded switch instead.
    _page_movie_detail_save_add_task_callback(tile, 0, 0);
    EXPECT_EQ(1, item->downloaded);
    _page_movie_detail_save_add_task_callback(tile, 0, 2);
    EXPECT_EQ("switch 4", f_.log.back());
    page_movie_detail_inactivate(page_, nullptr);
  }
}

TEST_F(DetailTest, NoGridsBelowTwoEpisodesAndTextStyleHasNoPosterQueue) {
  Info single(34, 1, 0);
  Episodes one(34, 1);
  show(single, &one);
  // The episode list did arrive, so it is the count of one that keeps the grid from being built.
  EXPECT_EQ(nullptr, page_->play_list);
  page_movie_detail_inactivate(page_, nullptr);
  Info text(35, 4, 0, "5", 2);
  Episodes four(35, 4);
  show(text, &four);
  ASSERT_NE(nullptr, page_->play_list);
  EXPECT_EQ(nullptr, page_->play_poster_queue);
  // The margins have no getter here, so the widget is viewed as the list structure it belongs to.
  auto* lv = reinterpret_cast<LISTVIEWEX*>(page_->play_list);
  EXPECT_EQ(8, lv->left_margin);  // points
  EXPECT_EQ(10, lv->bottom_margin);
  EXPECT_EQ(18, reinterpret_cast<LISTVIEWEX*>(page_->download_list)->bottom_margin);
}

}  // namespace
}  // namespace detail_test

namespace detail_test {
namespace {

TEST_F(DetailTest, AfterAScrollOnlyTilesNearTheScreenHoldPosters) {
  Info info(36, 40, 0);
  Episodes eps(36, 40);
  show(info, &eps);
  ASSERT_NE(nullptr, page_->play_poster_queue);
  app_main_poster* q = page_->play_poster_queue;
  ASSERT_EQ(40u, q->count);
  const std::string png = std::string(KX_APP_BUNDLE_DIR) + "/Resource/640/common/episode_prev_poster.png";
  auto item_of = [&](int r) {
    return static_cast<page_movie_detail_episode_item*>(get_widget_data(listviewex_get_cell(page_->play_list, r, 0)));
  };
  // Stands in for the finished downloads by calling each queue entry's callback. The path is
  // destructed right after the call, so a tile that needs it later must hold its own copy.
  for (uint32_t i = 0; i < q->count; ++i) {
    movie_data_poster_result res{36, static_cast<int32_t>(i), {}};
    set(&res.path, png);
    q->items[i].callback(0, q->items[i].widget, &res);
    vstring_destruct(&res.path);
  }
  settle();
  EXPECT_NE(nullptr, item_of(0)->poster);    // on the screen: decoded at once
  {
    // The tile shows the decoded picture in its poster rectangle.
    const KX_RECT* pr = app_main_get_table(PMD_ROW_TILE_POSTER);
    CANVAS* file = create_canvas_from_file(png.c_str(), 0, CANVAS_ACCESS_READ);
    ASSERT_NE(nullptr, file);
    // The table's rectangle is in points and the canvas in pixels, two to a point, hence the
    // doubling here and in the offsets below.
    CANVAS* src = stretch_canvas(file, (pr->right - pr->left) * 2, (pr->bottom - pr->top) * 2);
    destroy_canvas(file);
    ASSERT_NE(nullptr, src);
    KX_SIZE size{};
    get_canvas_size(src, &size);
    const KX_SIZE tile{206, 218};
    CANVAS* out = create_custom_canvas(&tile, 32, CANVAS_ACCESS_READ | CANVAS_ACCESS_WRITE);
    ASSERT_NE(nullptr, out);
    WIDGET* w = listviewex_get_cell(page_->play_list, 0, 0);
    // Called directly with a private canvas, so the pixels can be read without a screen.
    w->render_handler(w, out, nullptr);
    const int x = size.x / 2, y = size.y / 2;
    const uint8_t* want = get_canvas_bitmap(src)->buffer + y * get_canvas_bitmap(src)->pitch + x * 4;
    const KX_BITMAP* ob = get_canvas_bitmap(out);
    // The middle of the picture is compared: the row offset uses the bitmap's pitch, each pixel
    // takes 4 bytes, and the poster's corner is added because this canvas holds the whole tile.
    const uint8_t* got = ob->buffer + (pr->top * 2 + y) * ob->pitch + (pr->left * 2 + x) * 4;
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(want[c], got[c], 2) << c;
    destroy_canvas(out);
    destroy_canvas(src);
  }
  EXPECT_EQ(nullptr, item_of(39)->poster);   // far below: the path only
  EXPECT_STRNE("", vstring_cstr(&item_of(39)->poster_path));
  listviewex_set_row_on_top_of_screen(page_->play_list, 30);
  settle();
  send_event(create_event(page_->play_list, EVENT_LISTVIEWEX_SCROLL_STOP, nullptr, nullptr));
  settle();
  // Read back instead of assuming 30, since the list may stop earlier at its end. The check that
  // follows makes sure it moved well away from tile 0.
  const int top = listviewex_get_row_on_top_of_screen(page_->play_list);
  ASSERT_GT(top, 10);
  EXPECT_EQ(nullptr, item_of(0)->poster);  // left the screen: canvas dropped
  EXPECT_NE(nullptr, item_of(top)->poster);
  EXPECT_NE(nullptr, item_of(39)->poster);
}

}  // namespace
}  // namespace detail_test
