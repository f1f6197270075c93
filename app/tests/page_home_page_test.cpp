// The home page on a launched toolkit with its outward calls faked: the
// document's answer builds the carousel and the sections; the carousel
// snaps, turns on its timer and wraps; sections open and close; the page
// is left and found again; answers for a page that is gone are dropped.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/data/movie_data.h"
#include "app/main_wnd/app_main_table.h"
#include "app/pages/page_home.h"
#include "app/pages/page_home_draw.h"
#include "runtime/common/clock.h"
#include "runtime/common/list.h"
#include "platform/layer_animation.h"
#include "toolkit/tests/delegate_fixture.h"
#include "toolkit/widget/container.h"

namespace page_home_page_test {

struct Calls {
  std::vector<movie_data_request> requests;
  std::vector<std::string> opened;
  int network_windows = 0;
  int network_answer = 0;  // what the fake window answers
  void* network_copy = nullptr;
};
Calls* g_calls = nullptr;

const page_home_calls kFakes = {
    [](const movie_data_request* r, int (*)(movie_data_callback_param*)) {
      g_calls->requests.push_back(*r);
      return 0;
    },
    [](int (*)(int, void*), void* data) {
      ++g_calls->network_windows;
      if (g_calls->network_answer == 0) g_calls->network_copy = data;
      return g_calls->network_answer;
    },
    [](uint32_t state, uint32_t id, const char* title, const char* url, const char*, const char*) {
      g_calls->opened.push_back(std::to_string(state) + " " + std::to_string(id) + " " + (title ? title : "") + " " +
                                (url ? url : ""));
      return 0;
    },
    [] {
      g_calls->opened.push_back("local");
      return 0;
    },
};

void set(vstring& v, const std::string& s) { vstring_construct_from_cstr(&v, s.c_str(), static_cast<uint32_t>(s.size())); }

// A home-page record: big posters with ids 100.., sections with the given
// title counts (-1: an action-1 link section).
struct Doc {
  movie_data_home_page_frame home{};
  Doc(int posters, const std::vector<int>& sections, bool ranking = true) {
    list_init(&home.big_posters);
    list_init(&home.sections);
    list_init(&home.ranking);
    for (int k = 0; k < posters; ++k) {
      auto* b = new movie_data_big_poster_info{};
      b->movie_id = 100 + static_cast<uint32_t>(k);
      set(b->title, "poster" + std::to_string(k));
      list_push(&home.big_posters, b);
    }
    int index = 0;
    for (int count : sections) {
      auto* s = new movie_data_recommend_info{};
      s->index = static_cast<uint32_t>(++index);
      list_init(&s->movies);
      set(s->recommend_title, "section" + std::to_string(index));
      if (count < 0) {
        s->action = 1;
        set(s->url, "http://h.invalid/topic.html");
      }
      for (int k = 0; k < count; ++k) {
        auto* m = new movie_data_recommend_movie_info{};
        m->movie_id = 1000u * static_cast<uint32_t>(index) + static_cast<uint32_t>(k);
        set(m->title, "t" + std::to_string(m->movie_id));
        set(m->score, "7.5");
        list_push(&s->movies, m);
      }
      list_push(&home.sections, s);
    }
    if (ranking) set(home.ranking_url, "http://h.invalid/rank.html");
  }
  ~Doc() {
    for (t_list_node* n = list_begin(&home.big_posters); n != list_end(&home.big_posters); n = n->_nxt_node) {
      auto* b = static_cast<movie_data_big_poster_info*>(n->_data);
      vstring_destruct(&b->title);
      delete b;
    }
    for (t_list_node* n = list_begin(&home.sections); n != list_end(&home.sections); n = n->_nxt_node) {
      auto* s = static_cast<movie_data_recommend_info*>(n->_data);
      for (t_list_node* m = list_begin(&s->movies); m != list_end(&s->movies); m = m->_nxt_node) {
        auto* mi = static_cast<movie_data_recommend_movie_info*>(m->_data);
        vstring_destruct(&mi->title);
        vstring_destruct(&mi->score);
        delete mi;
      }
      list_clear(&s->movies);
      vstring_destruct(&s->recommend_title);
      vstring_destruct(&s->url);
      delete s;
    }
    list_clear(&home.big_posters);
    list_clear(&home.sections);
    vstring_destruct(&home.ranking_url);
  }
};

class PageHome : public kxtest::DelegateTest {
 protected:
  void SetUp() override {
    DelegateTest::SetUp();
    launch();
    app_main_init_table(640, 960);
    g_calls = &calls_;
    page_home_set_calls(&kFakes);
    host_window_ = window();
    const KX_RECT body{0, 0, 320, 411};
    host_ = create_widget(0, &host_window_->widget, &body, 1, 0, WIDGET_TYPE_PLAIN);
    g_big_poster_cached = 0;
  }
  void TearDown() override {
    if (page_) page_home_destroy(page_);
    delete static_cast<movie_data_request*>(calls_.network_copy);
    page_home_set_calls(nullptr);
    g_calls = nullptr;
    settle();
    DelegateTest::TearDown();
  }
  // A page activated with the saved state and answered with the record.
  void open(Doc& doc, page_home_saved_state state = {}, int32_t status = 0) {
    ASSERT_EQ(0, page_home_create(&page_));
    state.parent = host_;
    ASSERT_EQ(0, page_home_activate(page_, &state));
    ASSERT_FALSE(calls_.requests.empty());
    EXPECT_EQ(0, answer(doc, status));
    settle();
  }
  int answer(Doc& doc, int32_t status, page_home* page = nullptr) {
    const movie_data_request& r = calls_.requests.back();
    movie_data_callback_param p{};
    p.status = status;
    p.iid = r.iid;
    p.page = page ? page : static_cast<page_home*>(r.page);
    p.result = &doc.home;
    p.request = const_cast<movie_data_request*>(&r);
    return _page_home_data_callback(&p);
  }
  WIDGET* content() { return page_home_get_content(page_); }
  WIDGET* carousel() { return page_home_get_carousel(page_); }
  int offset_x() {
    KX_POINT p{};
    get_container_content_offset(carousel(), &p);
    return p.x;
  }
  void set_offset(int x) {
    const KX_POINT p{x, 0};
    set_container_content_offset(carousel(), &p, 0);
  }
  uint32_t current() {
    uint32_t n = 0, c = 0;
    EXPECT_EQ(0, page_home_get_big_pst_info(page_, &n, &c));
    return c;
  }
  // Ids of the poster items shown by the carousel, left to right.
  std::vector<uint32_t> carousel_ids() {
    std::vector<std::pair<int, uint32_t>> items;
    for (t_list_node* n = get_first_sub_widget(carousel()); n != get_end_sub_widget(carousel()); n = n->_nxt_node) {
      auto* w = static_cast<WIDGET*>(n->_data);
      items.push_back({w->position.x, static_cast<home_big_poster_item*>(get_widget_data(w))->movie_id});
    }
    std::sort(items.begin(), items.end());
    std::vector<uint32_t> out;
    for (auto& i : items) out.push_back(i.second);
    return out;
  }
  // Lets the carousel's animations run on the manual clock.
  void run_ms(int ms) {
    for (int t = 0; t < ms; t += 20) {
      kx_clock_advance(20);
      settle();
    }
  }
  KX_RECT rect(int id) {
    KX_RECT r{};
    WIDGET* w = get_sub_widget_by_id(content(), id);
    if (w) get_widget_rect(w, &r);
    return r;
  }
  bool visible(int id) {
    WIDGET* w = get_sub_widget_by_id(content(), id);
    return w && is_widget_visible(w);
  }

  Calls calls_;
  WINDOW* host_window_ = nullptr;
  WIDGET* host_ = nullptr;
  page_home* page_ = nullptr;
};

TEST_F(PageHome, CarouselItemsWrapCopiesAndDots) {
  const struct {
    int posters;
    std::vector<uint32_t> ids;
  } cases[] = {
      {1, {100, 100, 100}},
      {3, {102, 100, 101, 102, 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.posters);
    Doc doc(c.posters, {2});
    open(doc);
    EXPECT_EQ(c.ids, carousel_ids());
    EXPECT_EQ(316, offset_x());
    uint32_t n = 0, cur = 9;
    EXPECT_EQ(0, page_home_get_big_pst_info(page_, &n, &cur));
    EXPECT_EQ(static_cast<uint32_t>(c.posters), n);
    EXPECT_EQ(0u, cur);
    // Big-poster requests: one in flight, in document order.
    page_home_destroy(page_);
    page_ = nullptr;
    calls_.requests.clear();
  }
}

TEST_F(PageHome, SnapRule) {
  // start, end, where it settles: 50 points springs back, 51 turns, both ways.
  const struct {
    int32_t start, end, want;
  } cases[] = {
      {316, 366, 316}, {316, 367, 632}, {316, 266, 316}, {316, 265, 0},
      {632, 682, 632}, {632, 683, 948}, {0, 0, 0},       {948, 897, 632},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.want, page_home_carousel_snap(c.start, c.end, 316, 50)) << c.start << " -> " << c.end;
}

TEST_F(PageHome, DragsTurnWrapAndKeepTheTimerOff) {
  Doc doc(3, {2});
  open(doc);
  WIDGET* c = carousel();
  // A drag of 51 points left of the first poster lands on the wrap copy of
  // the last, which jumps to the real last one.
  const struct {
    int from, to, offset;
    uint32_t index;
  } drags[] = {
      {316, 265, 948, 2},  // 51 left of the first: the wrap copy of the last, then the last itself
      {948, 999, 316, 0},  // 51 right of the last: the wrap copy of the first, then the first
      {316, 366, 316, 0},  // 50 points springs back
      {316, 367, 632, 1},  // 51 turns
      {632, 582, 632, 1},
      {632, 581, 316, 0},
  };
  for (const auto& d : drags) {
    SCOPED_TRACE(std::to_string(d.from) + " -> " + std::to_string(d.to));
    set_offset(d.from);
    page_home_carousel_drag_begin(c, 0);
    set_offset(d.to);
    page_home_carousel_drag_end(c, 0);
    run_ms(400);
    EXPECT_EQ(d.offset, offset_x());
    EXPECT_EQ(d.index, current());
  }
}

TEST_F(PageHome, TimerTurnsEveryFiveSecondsOnTheManualClock) {
  Doc doc(3, {});
  open(doc);
  run_ms(4900);
  EXPECT_EQ(316, offset_x());
  run_ms(500);
  EXPECT_EQ(632, offset_x());
  EXPECT_EQ(1u, current());
  // While dragging the timer is off.
  page_home_carousel_drag_begin(carousel(), 0);
  run_ms(6000);
  EXPECT_EQ(632, offset_x());
  page_home_carousel_drag_end(carousel(), 0);
  run_ms(5400);
  EXPECT_EQ(948, offset_x());
  // From the last poster the timer turns onto the wrap copy and jumps back.
  run_ms(5000);
  EXPECT_EQ(316, offset_x());
  EXPECT_EQ(0u, current());
}

TEST_F(PageHome, SectionsOpenCloseAndRelayout) {
  // Sections: 2 titles, a link section (no row), 3 titles, 1 title.
  Doc doc(1, {2, -1, 3, 1});
  open(doc);
  EXPECT_NE(nullptr, get_sub_widget_by_id(content(), PAGE_HOME_CATEGORY_BTN_ID));
  // Rows 1..3 from top 203, 41 high; title rows hidden and empty.
  EXPECT_EQ(203, rect(1).top);
  EXPECT_EQ(244, rect(2).top);
  EXPECT_EQ(285, rect(3).top);
  EXPECT_EQ(nullptr, get_sub_widget_by_id(content(), 4));
  EXPECT_FALSE(visible(20000));
  page_home_show_items_with_rmb_id(content(), 2);
  EXPECT_TRUE(visible(20000) && visible(20001) && visible(20002));
  EXPECT_EQ(285, rect(20000).top);
  EXPECT_EQ(370, rect(20001).top);
  EXPECT_EQ(320, rect(20002).right);
  EXPECT_EQ(285 + 3 * 85, rect(3).top);
  KX_SIZE size{};
  get_container_size(content(), &size);
  const int opened_height = size.y;
  // Another section: the first closes, rows follow under row 1.
  page_home_show_items_with_rmb_id(content(), 1);
  EXPECT_FALSE(visible(20000));
  EXPECT_TRUE(visible(10000) && visible(10001));
  EXPECT_EQ(244, rect(10000).top);
  EXPECT_EQ(244 + 170, rect(2).top);
  EXPECT_EQ(244 + 170 + 41, rect(3).top);
  get_container_size(content(), &size);
  EXPECT_EQ(opened_height - 85, size.y);
  // The same again closes it.
  page_home_show_items_with_rmb_id(content(), 1);
  EXPECT_FALSE(visible(10000));
  EXPECT_EQ(244, rect(2).top);
  EXPECT_EQ(285, rect(3).top);
  // Title rows open the detail page (source 3) after the click.
  page_home_show_items_with_rmb_id(content(), 3);
  send_event(create_event(get_sub_widget_by_id(content(), 30000), EVENT_LCLICK, nullptr, nullptr));
  settle();
  ASSERT_EQ(1u, calls_.opened.size());
  EXPECT_EQ("2 4000 t4000 ", calls_.opened[0]);
}

TEST_F(PageHome, LeaveAndReturnKeepsPosterAndSection) {
  Doc doc(3, {2, 2});
  open(doc);
  set_offset(632 + 40);  // half-way through a turn
  page_home_show_items_with_rmb_id(content(), 2);
  page_home_saved_state saved{};
  ASSERT_EQ(0, page_home_inactivate(page_, &saved));
  EXPECT_EQ(1u, saved.words[PAGE_HOME_USE_CACHE]);
  EXPECT_EQ(1u, saved.words[PAGE_HOME_OFFSET_VALID]);
  EXPECT_EQ(632u, saved.words[PAGE_HOME_OFFSET_X]);
  EXPECT_EQ(2u, saved.words[PAGE_HOME_OPEN_SECTION]);
  page_home_destroy(page_);
  page_ = nullptr;
  calls_.requests.clear();
  open(doc, saved);
  EXPECT_EQ(1u, calls_.requests.back().use_cache);
  run_ms(400);
  EXPECT_EQ(632, offset_x());
  EXPECT_EQ(1u, current());
  // Event 4280 opened the saved section once the page showed.
  EXPECT_TRUE(visible(20000));
  EXPECT_FALSE(visible(10000));
}

TEST_F(PageHome, AnswersForAPageGoneAreDropped) {
  Doc doc(2, {1});
  ASSERT_EQ(0, page_home_create(&page_));
  page_home_saved_state s{};
  s.parent = host_;
  ASSERT_EQ(0, page_home_activate(page_, &s));
  const movie_data_request first = calls_.requests.back();
  ASSERT_EQ(0, page_home_inactivate(page_, nullptr));
  page_home_destroy(page_);
  page_ = nullptr;
  // The record is freed: the internal id is checked before it is touched.
  movie_data_callback_param p{};
  p.iid = first.iid;
  p.page = reinterpret_cast<page_home*>(0x10);
  p.result = &doc.home;
  EXPECT_EQ(-1, _page_home_data_callback(&p));
  EXPECT_EQ(0, calls_.network_windows);
}

TEST_F(PageHome, FailuresOpenTheNetworkWindowDenialLeavesThePageEmpty) {
  Doc doc(2, {1});
  ASSERT_EQ(0, page_home_create(&page_));
  page_home_saved_state s{};
  s.parent = host_;
  ASSERT_EQ(0, page_home_activate(page_, &s));
  EXPECT_EQ(0, answer(doc, 6));
  EXPECT_EQ(1, calls_.network_windows);
  EXPECT_EQ(nullptr, carousel());
  // Retry asks again with the copied request.
  const size_t before = calls_.requests.size();
  _page_home_network_error_handler(1, calls_.network_copy);
  calls_.network_copy = nullptr;
  ASSERT_EQ(before + 1, calls_.requests.size());
  EXPECT_EQ(0, answer(doc, 7));
  EXPECT_EQ(nullptr, carousel());
  EXPECT_EQ(nullptr, get_sub_widget_by_id(content(), 1));
  // The local-videos button of the window switches modules.
  calls_.network_answer = -1;
  EXPECT_EQ(-1, answer(doc, 6));
  EXPECT_EQ(2, calls_.network_windows);
  auto* copy = new movie_data_request{};
  _page_home_network_error_handler(2, copy);
  EXPECT_EQ("local", calls_.opened.back());
}

TEST_F(PageHome, PostersSlideInFromTheLeftForOneSecond) {
  Doc doc(3, {});
  open(doc);
  std::vector<plat::View*> views;
  for (t_list_node* n = get_first_sub_widget(carousel()); n != get_end_sub_widget(carousel()); n = n->_nxt_node)
    views.push_back(static_cast<plat::View*>(static_cast<WIDGET*>(n->_data)->view));
  ASSERT_EQ(5u, views.size());
  const uint64_t start = kx_clock_ms();
  for (plat::View* v : views) {
    const auto all = plat::layer_animations(v);
    ASSERT_EQ(1u, all.size());
    EXPECT_EQ(plat::TransitionType::MoveIn, all[0].type);
    EXPECT_EQ(plat::TransitionSubtype::FromLeft, all[0].subtype);
    EXPECT_DOUBLE_EQ(1.0, all[0].duration);
  }
  // Half-way the picture is still moving; after a second it is gone.
  plat::ActiveTransition t;
  ASSERT_TRUE(plat::active_layer_transition(views[1], start + 500, &t));
  EXPECT_GT(t.progress, 0.3f);
  EXPECT_LT(t.progress, 1.0f);
  run_ms(1000);
  plat::prune_layer_animations();
  for (plat::View* v : views) EXPECT_TRUE(plat::layer_animations(v).empty());
  EXPECT_FALSE(plat::active_layer_transition(views[1], kx_clock_ms(), &t));
}

}  // namespace
