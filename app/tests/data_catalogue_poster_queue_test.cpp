// The poster queue over the catalogue layer and the fixture catalogue: the
// visible slot first, wrapping, the number in flight, failures and an owner
// that goes away.
#include "app/data/app_main_movie_poster.h"
#include "app/tests/data_catalogue_test_fixture.h"

namespace apptest {
namespace {

class PosterQueue : public CatalogueLayerTest {
 protected:
  void SetUp() override {
    CatalogueLayerTest::SetUp();
    if (HasFatalFailure()) return;
    load_frames();
    requests();
    answered.clear();
    KX_RECT r{0, 0, 10, 10};
    owner_ = create_widget(0, nullptr, &r, 0, 0, 0);
    ASSERT_NE(nullptr, owner_);
  }
  void TearDown() override {
    if (q_) app_main_poster_destroy(q_);
    if (owner_) destroy_widget(owner_);
    CatalogueLayerTest::TearDown();
  }
  static inline std::vector<std::pair<uintptr_t, int32_t>> answered;  // slot tag, status
  static inline int poster_answer = 0;
  static int on_slot(int32_t status, void* widget, void* result) {
    EXPECT_NE(nullptr, result);
    answered.emplace_back(reinterpret_cast<uintptr_t>(widget), status);
    return poster_answer;
  }
  void add(uint32_t movie_id, uintptr_t tag) {
    app_main_poster_item item{};
    item.widget = reinterpret_cast<void*>(tag);
    item.movie_id = movie_id;
    item.episode_index = -1;
    item.kind = MOVIE_DATA_POSTER_TITLE;
    item.callback = on_slot;
    item.load_state = 7;  // set by the queue
    ASSERT_EQ(0, app_main_poster_add(q_, &item));
  }
  // The posters asked of nginx, in order.
  std::vector<std::string> fetched() {
    std::vector<std::string> out;
    for (const std::string& l : requests()) out.push_back(l.substr(l.rfind('/') + 1));
    return out;
  }

  WIDGET* owner_ = nullptr;
  app_main_poster* q_ = nullptr;
};

TEST_F(PosterQueue, OneAtATimeFromTheVisibleSlotRoundTheRing) {
  ASSERT_EQ(0, app_main_poster_create(&q_, 5, owner_));
  add(1001, 10);
  add(1002, 11);
  add(1003, 12);
  EXPECT_EQ(0u, q_->items[0].load_state);
  ASSERT_EQ(0, app_main_poster_set_index(q_, 1));
  ASSERT_EQ(0, app_main_poster_start_download(q_));
  EXPECT_EQ(1u, q_->loading);
  EXPECT_EQ(1u, q_->items[1].load_state);
  EXPECT_TRUE(pump_until([] { return answered.size() == 3 && app_work_outstanding() == 0; }));
  using P = std::pair<uintptr_t, int32_t>;
  EXPECT_EQ((std::vector<P>{{11, 0}, {12, 0}, {10, 0}}), answered);
  // Slots 3 and 4 were never added: nothing is asked for them.
  EXPECT_EQ((std::vector<std::string>{"1002.jpg", "1003.jpg", "1001.jpg"}), fetched());
  EXPECT_EQ(3u, q_->done_count);
  EXPECT_EQ(0u, q_->loading);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(2u, q_->items[i].load_state);
  EXPECT_EQ(0u, q_->items[3].load_state);
}

TEST_F(PosterQueue, SeveralInFlightAndFailedSlotsStayFailed) {
  ASSERT_EQ(0, app_main_poster_create(&q_, 4, owner_));
  add(1001, 1);
  add(4242, 2);  // no poster address anywhere: cannot start
  add(1002, 3);
  add(1003, 4);
  poster_answer = 0;
  ASSERT_EQ(0, app_main_poster_set_max_loading_count(q_, 3));
  EXPECT_EQ(1, app_main_poster_start_download(q_)) << "the first failing request's code";
  EXPECT_EQ(3u, q_->loading);
  EXPECT_EQ(3u, q_->items[1].load_state);
  EXPECT_TRUE(pump_until([] { return answered.size() == 3 && app_work_outstanding() == 0; }));
  EXPECT_EQ(3u, q_->done_count);
  EXPECT_EQ(3u, q_->items[1].load_state) << "never retried";
  // A callback that answers non-zero marks its slot failed.
  app_main_poster* q2 = nullptr;
  ASSERT_EQ(0, app_main_poster_create(&q2, 1, owner_));
  std::swap(q_, q2);
  add(1001, 9);
  poster_answer = 1;
  ASSERT_EQ(0, app_main_poster_start_download(q_));
  EXPECT_TRUE(pump_until([] { return answered.size() == 4 && app_work_outstanding() == 0; }));
  EXPECT_EQ(3u, q_->items[0].load_state);
  EXPECT_EQ(0u, q_->done_count);
  poster_answer = 0;
  app_main_poster_destroy(q2);
}

TEST_F(PosterQueue, LimitsAndArguments) {
  app_main_poster* none = nullptr;
  EXPECT_EQ(1624, app_main_poster_create(nullptr, 2, owner_));
  ASSERT_EQ(0, app_main_poster_create(&q_, 2, owner_));
  EXPECT_EQ(1u, q_->max_loading);
  add(1001, 1);
  add(1002, 2);
  app_main_poster_item item{};
  EXPECT_EQ(-1, app_main_poster_add(q_, &item)) << "full";
  EXPECT_EQ(1624, app_main_poster_add(q_, nullptr));
  EXPECT_EQ(1624, app_main_poster_add(none, &item));
  EXPECT_EQ(1624, app_main_poster_set_index(q_, 2));
  EXPECT_EQ(0, app_main_poster_set_index(q_, 1));
  EXPECT_EQ(1624, app_main_poster_start_download(nullptr));
  EXPECT_EQ(1624, app_main_poster_destroy(nullptr));
}

// Answers that arrive after the page went are dropped: no callback, no
// further request, nothing used after it was freed.
TEST_F(PosterQueue, AnswersForAGoneOwnerOrQueueAreDropped) {
  ASSERT_EQ(0, app_main_poster_create(&q_, 3, owner_));
  add(1001, 1);
  add(1002, 2);
  add(1003, 3);
  ASSERT_EQ(0, app_main_poster_start_download(q_));
  destroy_widget(owner_);
  owner_ = nullptr;
  EXPECT_TRUE(pump_until([] { return app_work_outstanding() == 0; }));
  EXPECT_TRUE(answered.empty());
  EXPECT_EQ(1u, fetched().size()) << "nothing more was started";

  KX_RECT r{0, 0, 10, 10};
  owner_ = create_widget(0, nullptr, &r, 0, 0, 0);
  app_main_poster_destroy(q_);
  ASSERT_EQ(0, app_main_poster_create(&q_, 2, owner_));
  add(1001, 1);
  add(1002, 2);
  ASSERT_EQ(0, app_main_poster_start_download(q_));
  app_main_poster_destroy(q_);  // the page keeps its widget but drops the queue
  q_ = nullptr;
  EXPECT_TRUE(pump_until([] { return app_work_outstanding() == 0; }));
  EXPECT_TRUE(answered.empty());
}

}  // namespace
}  // namespace apptest
