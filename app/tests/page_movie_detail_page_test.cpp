// The detail page's life cycle, replies, tabs, stars and saved state.
#include "app/tests/page_movie_detail_fixture.h"

namespace detail_test {
namespace {

// Scores run to ten, two points a star: 7.5 fills three stars and the 1.5 left over shows as a
// half. Text that is no number, empty text and a negative score all give no stars, and 99 stops at
// five.
TEST(DetailStars, FullAndHalfStarsFromTheScoreText) {
  const struct {
    const char* score;
    int full, half;
  } cases[] = {{"7.5", 3, 1}, {"10", 5, 0}, {"0", 0, 0}, {"x", 0, 0}, {"", 0, 0}, {"-3", 0, 0}, {"99", 5, 0}};
  for (const auto& c : cases) {
    // Zero is an expected count, so both start at -1 to expose an output the function never wrote.
    int full = -1, half = -1;
    page_movie_detail_star_count(c.score, &full, &half);
    EXPECT_EQ(c.full, full) << c.score;
    EXPECT_EQ(c.half, half) << c.score;
  }
}

TEST_F(DetailTest, FirstTabByEpisodeCountOrTheSavedTab) {
  // Without a restored view, fewer than two episodes open tab 3 and two episodes open tab 0. With
  // one, the saved tab wins whatever the count: the last case has a single episode and still opens
  // tab 0.
  const struct {
    uint32_t episodes;
    int restored, saved, want;
  } cases[] = {{0, 0, 0, 3}, {1, 0, 0, 3}, {2, 0, 0, 0}, {2, 1, 2, 2}, {1, 1, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.episodes << " episodes, restored " << c.restored);
    Info info(1000 + c.episodes, c.episodes, 0);
    open(info.info.movie_id, c.restored, c.saved);
    // Request type 4 is the movie detail, 5 the episode list and 8 the reviews. The tab is settled
    // by the detail alone, before the episode list arrives.
    answer(4, 0, &info.info);
    EXPECT_EQ(c.want, tab());
    // Exactly the triangle under the shown tab.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(i == c.want, is_widget_visible(body_child(300 + i)) != 0) << i;
    EXPECT_EQ(0, is_widget_visible(page_->body));  // until the episode list arrives
    Episodes eps(info.info.movie_id, static_cast<int>(c.episodes));
    answer(5, 0, &eps.list);
    EXPECT_NE(0, is_widget_visible(page_->body));
    EXPECT_EQ(nullptr, page_->spinner);
    page_movie_detail_inactivate(page_, nullptr);
  }
}

TEST_F(DetailTest, RequestsCarryTheirWidgetsAndTheCacheFlag) {
  open(42, 1, 1);
  ASSERT_EQ(1, f_.count(4));
  EXPECT_EQ(42u, f_.requests[0].request.movie_id);
  EXPECT_EQ(1u, f_.requests[0].request.use_cache);
  EXPECT_EQ(static_cast<uint32_t>(get_widget_internal_id(&page_->window->widget)), f_.requests[0].request.iid);
  Info info(42, 3, 0);
  answer(4, 0, &info.info);
  ASSERT_EQ(1, f_.count(8));
  ASSERT_EQ(1, f_.count(5));
  // The detail request carries the window's id, but those sent after its reply carry the body's.
  // Just the last recorded of the two is compared here.
  EXPECT_EQ(static_cast<uint32_t>(get_widget_internal_id(page_->body)), f_.requests.back().request.iid);
  EXPECT_STREQ("Title", page_movie_detail_get_movie_title(page_));
}

TEST_F(DetailTest, RepliesForAPageLeftAreDropped) {
  for (int stage : {4, 5, 8}) {
    SCOPED_TRACE(stage);
    f_.requests.clear();
    Info info(7, 4, 0);
    Episodes eps(7, 4);
    open(7);
    // For stage 4 the detail itself is the late reply, so it stays unanswered. The other two
    // stages need it answered first, because its reply leads to the episode and review requests.
    if (stage != 4) answer(4, 0, &info.info);
    // The copy keeps the callbacks and request data after the page is left, so each reply can be
    // delivered by hand with the ids it was sent with.
    std::vector<Captured> pending = f_.requests;
    page_movie_detail_inactivate(page_, nullptr);
    settle();
    for (auto& c : pending) {
      if (c.type != stage) continue;
      movie_data_callback_param p{};
      p.iid = c.request.iid;
      p.page = c.request.page;
      p.result = stage == 4 ? static_cast<void*>(&info.info) : stage == 5 ? static_cast<void*>(&eps.list) : nullptr;
      p.request = &c.request;
      // A dropped reply returns -1. The detail and episode replies carry valid results, so it is
      // the page having been left that stops them.
      EXPECT_EQ(-1, c.callback(&p));
    }
    EXPECT_EQ(0, modal());
  }
}

TEST_F(DetailTest, DetailFailuresDeniedSilentOthersTheNetworkWindowWhoseRetryAsksAgain) {
  open(9);
  EXPECT_EQ(0, answer(4, MOVIE_DATA_STATUS_DENIED, nullptr));
  EXPECT_EQ(0, modal());
  EXPECT_EQ(0, answer(4, MOVIE_DATA_STATUS_TRANSFER_FAILED, nullptr));
  EXPECT_EQ(1, modal());
  press("重试");
  EXPECT_EQ(0, modal());
  // One request came from opening the page and one from the retry; neither failure asked again by
  // itself.
  EXPECT_EQ(2, f_.count(4));
  EXPECT_NE(nullptr, page_->spinner);
}

TEST_F(DetailTest, InactivationSavesTabAndOffsetWithoutTheTitle) {
  Info info(11, 40, 0);
  Episodes eps(11, 40);
  open(11);
  answer(4, 0, &info.info);
  answer(5, 0, &eps.list);
  ASSERT_NE(nullptr, page_->play_list);
  page_movie_detail_select_tab(page_, PMD_TAB_DOWNLOAD);
  // The offset goes to the download grid because that is the tab being shown, and the saved offset
  // is expected to be that grid's. Forty episodes make 14 lines of three, enough to scroll by 400.
  KX_POINT off{0, 400};
  listviewex_set_offset(page_->download_list, &off, 0);
  movie_detail_open_param saved;
  // Filled with an old title so that the empty one expected below proves inactivation cleared it.
  saved.title = "old";
  saved.resources_loaded = 1;
  saved.replaced_by_detail = 1;
  ASSERT_EQ(0, page_movie_detail_inactivate(page_, &saved));
  EXPECT_EQ(11u, saved.movie_id);
  EXPECT_EQ("", saved.title);
  EXPECT_EQ(1, saved.saved_view[PMD_SAVED_RESTORED]);
  EXPECT_EQ(1, saved.saved_view[PMD_SAVED_TAB]);
  KX_POINT got{};
  EXPECT_EQ(400, saved.saved_view[PMD_SAVED_Y]);
  (void)got;

  // Restored: the same tab and offset, the title from the detail.
  f_.requests.clear();
  // Activated directly with the record that inactivation wrote, so the round trip covers exactly
  // what was saved.
  ASSERT_EQ(0, page_movie_detail_activate(page_, &saved));
  settle();
  answer(4, 0, &info.info);
  answer(5, 0, &eps.list);
  EXPECT_EQ(1, tab());
  listviewex_get_offset(page_->download_list, &got);
  EXPECT_EQ(400, got.y);
  EXPECT_STREQ("Title", page_movie_detail_get_movie_title(page_));
}

TEST_F(DetailTest, LastWatchedEpisodeIsTheTopRowUnlessAnOffsetIsRestored) {
  f_.last_watched = 20;
  Info info(12, 40, 0);
  Episodes eps(12, 40);
  show(info, &eps);
  EXPECT_EQ(20, page_movie_detail_get_last_vod_episode(page_));
  // Three tiles a line: the line of episode 20 starts with episode 18.
  EXPECT_EQ(18, listviewex_get_row_on_top_of_screen(page_->play_list));
}

// Three tiles a line at the display scale 2: the grids' margins are points,
// like the tiles' rectangles.
TEST_F(DetailTest, GridsHoldThreeTilesALineInBothStyles) {
  // In points, the tiles of a line start at 0, 105 and 210 in style 0, and at 8, 111 and 214 in
  // style 2. The second style's line pitch is a 68 point tile plus the 10 point bottom margin.
  const struct {
    uint32_t display;
    int left, pitch, line_pitch;
  } cases[] = {{0, 0, 105, 109}, {2, 8, 103, 68 + 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    Info info(30 + c.display, 6, 0, "8", c.display);
    Episodes eps(info.info.movie_id, 6);
    show(info, &eps);
    ASSERT_NE(nullptr, page_->play_list);
    KX_RECT r[4]{};
    // Cells are numbered by tile, not by line, so the column stays 0 and cell 3 is needed to
    // measure the line pitch.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(0, get_widget_rect(listviewex_get_cell(page_->play_list, i, 0), &r[i]));
    EXPECT_EQ(c.left, r[0].left);
    EXPECT_EQ(c.left + c.pitch, r[1].left);
    EXPECT_EQ(c.left + 2 * c.pitch, r[2].left);
    EXPECT_EQ(r[0].top, r[2].top);
    EXPECT_EQ(c.left, r[3].left);  // the fourth starts the second line
    EXPECT_EQ(r[0].top + c.line_pitch, r[3].top);
    page_movie_detail_inactivate(page_, nullptr);
  }
}

TEST_F(DetailTest, ReviewsOrTheNoReviewText) {
  Info info(13, 1, 0);
  show(info);
  // Here -1 does not mean that nothing happened: the page still ends the spinner and shows its
  // text for no reviews.
  EXPECT_EQ(-1, answer(8, 0, nullptr));
  EXPECT_NE(0, is_widget_visible(page_->no_comment_text));
  EXPECT_EQ(nullptr, page_->comments_spinner);
}

TEST(DetailReviews, RowHeightsAndCompactRows) {
  app_main_init_table(640, 960);
  // A row stays 75 high until its text passes the content row of 20. Text 62 high exceeds that by
  // 42, giving 75 + 42 = 117. Compact needs a single short line and no title.
  const struct {
    int w, h, has_title;
    int height, extra, compact;
  } cases[] = {
      {100, 14, 1, 75, 0, 0},   // one line with a title
      {100, 14, 0, 75, 0, 1},   // one short line, no title: compact
      {296, 14, 0, 75, 0, 0},   // a full line is not compact
      {296, 20, 0, 75, 0, 0},   // exactly the content row
      {296, 62, 1, 117, 42, 0}, // three lines: 75 plus the difference
  };
  for (const auto& c : cases) {
    int extra = -1, compact = -1;
    EXPECT_EQ(c.height, page_movie_detail_comment_layout(c.w, c.h, c.has_title, &extra, &compact));
    EXPECT_EQ(c.extra, extra);
    EXPECT_EQ(c.compact, compact);
  }
}

}  // namespace
}  // namespace detail_test
