// The search page and the search result page against the fixture catalogue:
// the box, its clear button and the three ways to search; the hot-key rows;
// the key as typed, as requested and as shown; the result list's shapes;
// failures; leaving and coming back; the return to an empty search page.
// The main frame is a bare record whose page calls are recorded here, so a
// page change from either page is seen without the other page being built.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "app/main_wnd/app_main_table.h"
#include "app/main_wnd/app_main_wnd.h"
#include "app/pages/page_search.h"
#include "app/pages/page_search_result.h"
#include "app/tests/data_catalogue_test_fixture.h"
#include "platform/input.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/event/event.h"
#include "toolkit/resource/resource.h"
#include "toolkit/widget/button.h"
#include "toolkit/widget/edit.h"
#include "toolkit/widget/listviewex.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"
#include "toolkit/window/window_manager.h"

namespace {

using apptest::CatalogueLayerTest;

// What the recorded page calls saw.
struct Seen {
  int result_activations = 0;
  page_search_result_saved_state result_slot{};
  int search_activations = 0;
  page_search_saved_state search_slot{};
};
Seen g_seen;
char g_fake_page;  // stands for the page object the fakes hand out

const std::string kCjk = "\xE4\xB8\xAD";  // one character of 3 bytes

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

vstring text(const std::string& s) {
  vstring v{};
  vstring_construct_from_cstr(&v, s.empty() ? nullptr : s.c_str(), static_cast<uint32_t>(s.size()));
  return v;
}

movie_data_movie_info* title(uint32_t id, const std::string& name) {
  auto* m = movie_data_entry_new<movie_data_movie_info>();
  m->movie_id = id;
  m->title = text(name);
  m->score = text("7");
  return m;
}

class SearchPages : public CatalogueLayerTest {
 protected:
  void SetUp() override {
    CatalogueLayerTest::SetUp();
    if (HasFatalFailure()) return;
    plat::Config c = plat::Device::shared().config();
    ASSERT_TRUE(c.set("KX_BUNDLE_DIR", KX_APP_BUNDLE_DIR));
    plat::Device::shared().configure(c);
    uninit_resource_path();
    ASSERT_EQ(0, init_resource_path());
    own_resources_ = resourcemanager_init(1 << 20) == 0;
    ASSERT_EQ(0, load_resource_from_xmlfile((std::string(get_resource_path()) + "common_res.xml").c_str()));
    resource_clear_missed_lookups();
    app_main_init_table(640, 960);
    page_search_init_table(640, 960);
    d_->setCurNetStatus(1);
    g_seen = Seen{};
    main_ = create_window(0, app_main_get_table(0), 1, 0);
    ASSERT_NE(nullptr, main_);
    wnd_.main_window = main_;
    set_widget_data(&main_->widget, &wnd_);
    page_calls_ = app_main_wnd_calls();
    page_calls_.page_search_create = [](page_search** out) {
      *out = reinterpret_cast<page_search*>(&g_fake_page);
      return 0;
    };
    page_calls_.page_search_activate = [](page_search*, page_search_saved_state* s) {
      ++g_seen.search_activations;
      g_seen.search_slot = *s;
      return 0;
    };
    page_calls_.page_search_result_create = [](page_search_result** out) {
      *out = reinterpret_cast<page_search_result*>(&g_fake_page);
      return 0;
    };
    page_calls_.page_search_result_activate = [](page_search_result*, page_search_result_saved_state* s) {
      ++g_seen.result_activations;
      g_seen.result_slot = *s;
      return 0;
    };
    app_main_wnd_set_calls(&page_calls_);
    mark();
  }
  void TearDown() override {
    if (search_) page_search_destroy(search_);
    if (result_) page_search_result_destroy(result_);
    // Modal windows a case left open (the network-problem window).
    while (modal_count() > 0) press_modal_button(0);
    if (main_) destroy_window(main_);
    app_main_wnd_set_calls(nullptr);
    pump([] { return app_work_outstanding() == 0; });
    if (own_resources_) resourcemanager_uninit();
    CatalogueLayerTest::TearDown();
  }

  bool pump(const std::function<bool()>& done) {
    return apptest::clock_passes_until(done, [this] {
      for (int i = 0; i < 20; ++i) loop().run_once(i == 0 ? 5 : 0);
    });
  }
  bool idle() {
    const bool ok = pump([] { return app_work_outstanding() == 0; });
    if (!ok) ADD_FAILURE() << "outstanding " << app_work_outstanding();
    return ok;
  }
  void load_main_frame() { ASSERT_EQ(0, fetch(movie_data_get_main_frame, req()).status); }
  // The search page's document in the store (a search needs its address).
  void load_search_page() {
    load_main_frame();
    ASSERT_EQ(0, fetch(movie_data_get_search_page_info, req()).status);
    mark();
  }
  void point_search_at(const std::string& url_query) {
    auto* page = const_cast<movie_data_search_page_info*>(movie_data_get_store()->search_page);
    ASSERT_NE(nullptr, page);
    ASSERT_EQ(0, vstring_copy_from_cstr(&page->url_query, url_query.c_str(), uint32_t(url_query.size())));
  }

  void open_search(const std::string& key = "") {
    ASSERT_EQ(0, page_search_create(&search_));
    page_search_saved_state slot{};
    slot.parent = &main_->widget;
    std::memcpy(slot.key, key.data(), key.size());
    ASSERT_EQ(0, page_search_activate(search_, &slot));
  }
  void open_result(const std::string& key, page_search_result_saved_state slot = {}) {
    if (!result_) {
      ASSERT_EQ(0, page_search_result_create(&result_));
    }
    slot.parent = &main_->widget;
    slot.view_mode = 1;
    std::memset(slot.key, 0, sizeof slot.key);
    std::memcpy(slot.key, key.data(), key.size());
    ASSERT_EQ(0, page_search_result_activate(result_, &slot));
  }
  WIDGET* edit() { return page_search_get_search_edit(search_); }
  bool clear_shown() { return is_widget_visible(page_search_get_search_clean_btn(search_)) != 0; }
  std::string box() {
    char b[512] = {};
    edit_get_content(edit(), b, 500);
    return b;
  }
  void click(WIDGET* w, int event = EVENT_LCLICK) { send_event(create_event(w, event, nullptr, nullptr)); }
  // A page change the main frame accepted leaves it showing that page:
  // forget it so that the next one is not taken for a repeat.
  void forget_page() { wnd_.page = nullptr; }

  WIDGET* row_cell(int r) { return result_->list_view ? listviewex_get_cell(result_->list_view, r, 0) : nullptr; }
  int rows() { return result_->list_view ? listviewex_get_row_num(result_->list_view) : -1; }
  std::string row_kind(int r) {
    WIDGET* w = row_cell(r);
    if (!w) return "none";
    if (w->render_handler == page_search_result_no_result_row_paint) return "hint";
    if (w->render_handler == page_search_result_list_move_split_row_paint) return "split";
    auto* item = static_cast<page_search_result_movie_item*>(get_widget_data(w));
    return item ? item->title : "?";
  }
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (int r = 0; r < rows(); ++r) out.push_back(row_kind(r));
    return out;
  }
  int list_top() {
    KX_RECT r{};
    get_widget_rect(result_->list_view, &r);
    return r.top;
  }
  bool loading() {
    return result_->window && result_->window->widget.render_handler == search_result_loading_paint &&
           !result_->list_view && get_sub_widget_by_id(&result_->window->widget, 0);
  }
  std::vector<std::string> searches(const std::vector<std::string>& reqs) {
    std::vector<std::string> out;
    for (const auto& r : reqs)
      if (r.find("search?key=") != std::string::npos || r.find("/fault/") != std::string::npos) out.push_back(r);
    return out;
  }
  static int modal_count() { return static_cast<int>(get_module_window_manager()->modal_windows._list_size); }
  void press_modal_button(int place) {
    WINDOW_MANAGER* m = get_module_window_manager();
    ASSERT_GT(m->modal_windows._list_size, 0u);
    auto* w = static_cast<WINDOW*>(list_end(&m->modal_windows)->_pre_node->_data);
    std::vector<WIDGET*> buttons;
    for (t_list_node* n = list_begin(&w->widget.children); n != list_end(&w->widget.children); n = n->_nxt_node)
      buttons.insert(buttons.begin(), static_cast<WIDGET*>(n->_data));
    ASSERT_LT(static_cast<size_t>(place), buttons.size());
    click(buttons[static_cast<size_t>(place)]);
    pump([] { return true; });
  }

  app_main_page_calls page_calls_{};
  app_main_wnd wnd_{};
  WINDOW* main_ = nullptr;
  page_search* search_ = nullptr;
  page_search_result* result_ = nullptr;
  bool own_resources_ = false;
  plat::InputHarness keys_;
};

TEST_F(SearchPages, ClearButtonFollowsTheBoxAndASearchNeedsTextAndANetwork) {
  open_search();
  ASSERT_NE(nullptr, edit());
  EXPECT_FALSE(clear_shown());
  edit_set_auto_show_keyborad(edit(), 1);
  keys_.type_text("a");
  EXPECT_TRUE(clear_shown());
  keys_.type_text(" b");
  click(page_search_get_search_clean_btn(search_));
  EXPECT_EQ("", box());
  EXPECT_FALSE(clear_shown());
  keys_.type_text("x");
  EXPECT_TRUE(clear_shown());
  keys_.backspace();
  EXPECT_FALSE(clear_shown());

  // An empty box: nothing; no network: nothing either.
  EXPECT_EQ(0, page_search_with_hot_key(edit()));
  keys_.type_text("a b");
  d_->setCurNetStatus(0);
  EXPECT_EQ(-1, page_search_with_hot_key(edit()));
  click(search_->search_btn);
  EXPECT_EQ(0, g_seen.result_activations);
  d_->setCurNetStatus(1);

  // The keyboard's search key, then the search button: page type 5 with the
  // key in the result page's slot.
  keys_.press_return();
  ASSERT_EQ(1, g_seen.result_activations);
  EXPECT_STREQ("a b", g_seen.result_slot.key);
  EXPECT_EQ(1, g_seen.result_slot.view_mode);
  EXPECT_EQ(&main_->widget, g_seen.result_slot.parent);
  EXPECT_EQ((std::vector<uint32_t>{5, 6, 6}), (std::vector<uint32_t>{wnd_.page_type, wnd_.sub_index, wnd_.extra}));
  EXPECT_EQ(nullptr, plat::TextInput::first_responder()) << "the keyboard is put away";
  forget_page();
  click(search_->search_btn);
  EXPECT_EQ(2, g_seen.result_activations);
  ASSERT_TRUE(idle());
  EXPECT_TRUE(resource_missed_lookups().empty()) << ::testing::PrintToString(resource_missed_lookups());
}

TEST_F(SearchPages, TheKeyIsKeptWithin255BytesCutAfterItsLastWholeCharacter) {
  const struct {
    std::string typed, kept;
  } cases[] = {
      {repeat(kCjk, 86), repeat(kCjk, 85)},             // 258 bytes: 255 kept
      {"a" + repeat(kCjk, 85), "a" + repeat(kCjk, 84)},  // 256 bytes: the cut falls inside a character
      {"ab" + repeat(kCjk, 84), "ab" + repeat(kCjk, 84)},  // 254 bytes: whole
  };
  for (const auto& k : cases) {
    open_search();
    edit_set_content(edit(), k.typed.c_str());
    page_search_saved_state left{};
    std::memset(left.key, 'x', sizeof left.key);
    ASSERT_EQ(0, page_search_deactivate(search_, &left));
    EXPECT_EQ(k.kept, std::string(left.key)) << k.typed.size();
    // Coming back shows it again, and it is what a search carries.
    left.parent = &main_->widget;
    ASSERT_EQ(0, page_search_activate(search_, &left));
    EXPECT_EQ(k.kept, box());
    EXPECT_TRUE(clear_shown());
    forget_page();
    EXPECT_EQ(0, page_search_with_hot_key(search_->search_btn));
    EXPECT_EQ(k.kept, std::string(g_seen.result_slot.key));
    page_search_destroy(search_);
    search_ = nullptr;
  }
}

TEST_F(SearchPages, HotKeyRowsEndEachSectionAtTheFirstTitleThatDoesNotFit) {
  // No main frame in the store: the page's own request is refused, and the
  // reply is the one made here.
  open_search();
  movie_data_search_page_info info{};
  auto section = [](const std::string& name, const std::vector<std::string>& titles) {
    auto* a = movie_data_entry_new<movie_data_search_area>();
    a->sec_title = text(name);
    uint32_t id = 2001;
    for (const std::string& t : titles) {
      auto* m = movie_data_entry_new<movie_data_search_hot_movie>();
      m->movie_id = id++;
      m->title = text(t);
      movie_data_list_push(&a->movies, m);
    }
    return a;
  };
  auto* first = movie_data_entry_new<movie_data_search_filter>();
  // The second title is wider than the row: it and the short one after it
  // stay out.
  movie_data_list_push(&first->areas, section("二", {"一", "二", "三"}));
  movie_data_list_push(&first->areas, section("短", {"甲乙", repeat("长", 20), "丙"}));
  auto* second = movie_data_entry_new<movie_data_search_filter>();
  movie_data_list_push(&second->areas, section(repeat(kCjk, 60), {"四"}));
  movie_data_list_push(&info.filters, first);
  movie_data_list_push(&info.filters, second);
  movie_data_callback_param p{};
  p.status = MOVIE_DATA_STATUS_OK;
  p.iid = static_cast<uint32_t>(get_widget_internal_id(search_->page_window));
  p.page = search_;
  p.result = &info;
  EXPECT_EQ(0, page_search_get_hotkeys_callback(&p));

  WIDGET* body = search_->hot_key_body;
  ASSERT_EQ(3, get_sub_widget_count(body));  // each filter's sections after the previous ones
  std::vector<std::vector<std::string>> faces;
  for (int k = 0; k < 3; ++k) {
    WIDGET* line = get_sub_widget_by_id(body, k);
    ASSERT_NE(nullptr, line) << k;
    KX_RECT r{};
    get_widget_rect(line, &r);
    EXPECT_EQ((std::vector<int>{0, 10 + 30 * k, 260, 40 + 30 * k}), (std::vector<int>{r.left, r.top, r.right, r.bottom}));
    // Left to right: the section title at 0, 0, 70, 30, then the titles
    // 20 points apart (the first at 90).
    std::vector<WIDGET*> kids;
    for (t_list_node* n = list_begin(&line->children); n != list_end(&line->children); n = n->_nxt_node)
      kids.push_back(static_cast<WIDGET*>(n->_data));
    std::sort(kids.begin(), kids.end(), [](WIDGET* a, WIDGET* b) { return a->position.x < b->position.x; });
    std::vector<std::string> row_faces;
    int right = -20;
    for (WIDGET* b : kids) {
      EXPECT_EQ(right + 20, b->position.x) << k;
      EXPECT_EQ(30, b->height);
      EXPECT_LE(b->position.x + b->width, 260);
      right = b->position.x + b->width;
      char face[256];
      button_get_face(b, face, sizeof face);
      row_faces.push_back(face);
    }
    ASSERT_FALSE(kids.empty());
    EXPECT_EQ(70, kids[0]->width) << "the section title";
    faces.push_back(row_faces);
  }
  // The long title and the short one after it stay out; a section title
  // keeps 127 bytes in whole characters.
  EXPECT_EQ((std::vector<std::vector<std::string>>{
                {"二", "一", "二", "三"}, {"短", "甲乙"}, {repeat(kCjk, 42), "四"}}),
            faces);

  // A tap on a hot key, or a finger moved over one, fills the box and searches.
  WIDGET* row0 = get_sub_widget_by_id(body, 0);
  click(get_sub_widget_by_id(row0, 2));
  EXPECT_EQ("二", box());
  ASSERT_EQ(1, g_seen.result_activations);
  EXPECT_STREQ("二", g_seen.result_slot.key);
  forget_page();
  click(get_sub_widget_by_id(row0, 3), EVENT_DRAG);
  EXPECT_EQ(2, g_seen.result_activations);
  EXPECT_STREQ("三", g_seen.result_slot.key);

  // A failed reply shows nothing; a reply for a page that went is dropped.
  p.status = MOVIE_DATA_STATUS_NOT_FOUND;
  EXPECT_EQ(0, page_search_get_hotkeys_callback(&p));
  p.status = MOVIE_DATA_STATUS_OK;
  ASSERT_EQ(0, page_search_deactivate(search_, nullptr));
  EXPECT_EQ(-1, page_search_get_hotkeys_callback(&p));
  movie_data_search_page_info_clean(&info);
}

TEST_F(SearchPages, HotKeysOfTheCatalogue) {
  load_main_frame();
  mark();
  open_search();
  ASSERT_TRUE(idle());
  const std::vector<std::string> seen = requests();
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(0u, seen[0].find("200 /xml_mobile/search_page_info.cxml?ver=1.1.1.35&peerid=")) << seen[0];
  // One row per channel; the film row holds the titles that fit.
  ASSERT_EQ(4, get_sub_widget_count(search_->hot_key_body));
  WIDGET* films = get_sub_widget_by_id(search_->hot_key_body, 0);
  char face[64];
  button_get_face(get_sub_widget_by_id(films, 0), face, sizeof face);
  EXPECT_STREQ("电影", face);
  button_get_face(get_sub_widget_by_id(films, 1), face, sizeof face);
  EXPECT_STREQ("测试影片一", face);
  for (int k = 0; k < 4; ++k) {
    WIDGET* line = get_sub_widget_by_id(search_->hot_key_body, k);
    for (t_list_node* n = list_begin(&line->children); n != list_end(&line->children); n = n->_nxt_node) {
      auto* b = static_cast<WIDGET*>(n->_data);
      EXPECT_LE(b->position.x + b->width, 260) << k;
    }
  }
}

TEST_F(SearchPages, AKeyIsRequestedEncodedAndShownAsTyped) {
  load_search_page();
  open_result("a b&c");
  EXPECT_TRUE(loading());
  ASSERT_TRUE(idle());
  const std::vector<std::string> seen = searches(requests());
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(0u, seen[0].find("200 /search?key=a%20b%26c&x=2&qf=mb&ver=1.1.1.35&peerid=")) << seen[0];
  EXPECT_STREQ("a b&c", vstring_cstr(&result_->key_text));
  EXPECT_EQ(result_->window->widget.render_handler, _page_search_result_paint);
  // Nothing found: the hint right under the title bar, then yesterday's titles.
  EXPECT_EQ(0u, result_->result_count);
  EXPECT_EQ(44, list_top());
  EXPECT_EQ(33, result_->list_view->id);
  EXPECT_EQ((std::vector<std::string>{"hint", "split", "测试影片一", "测试影片二", "三十集连续剧", "付费影片"}), kinds());
  auto* paid = static_cast<page_search_result_movie_item*>(get_widget_data(row_cell(5)));
  ASSERT_NE(nullptr, paid);
  EXPECT_EQ(1004u, paid->movie_id);
  // The posters came one at a time and fit the poster rectangle.
  for (int r = 2; r < 6; ++r) {
    auto* item = static_cast<page_search_result_movie_item*>(get_widget_data(row_cell(r)));
    ASSERT_NE(nullptr, item->poster) << r;
    KX_SIZE size{};
    get_canvas_size(item->poster, &size);
    EXPECT_EQ((std::vector<int>{61 * 2, 84 * 2}), (std::vector<int>{size.x, size.y}));
  }
  KX_RECT all{0, 0, 320, 460};
  render_widget(&result_->window->widget, &all);
  EXPECT_TRUE(resource_missed_lookups().empty()) << ::testing::PrintToString(resource_missed_lookups());
}

TEST_F(SearchPages, ALongCjkKeyIsEncodedWhole) {
  load_search_page();
  const std::string key = repeat(kCjk, 85);  // 255 bytes
  open_result(key);
  ASSERT_TRUE(idle());
  const std::vector<std::string> seen = searches(requests());
  ASSERT_EQ(1u, seen.size());
  const std::string encoded = repeat("%E4%B8%AD", 85);
  ASSERT_EQ(765u, encoded.size());
  EXPECT_EQ(0u, seen[0].find("200 /search?key=" + encoded + "&x=2&qf=mb&ver=")) << seen[0];
  EXPECT_EQ(key, vstring_cstr(&result_->key_text));
}

TEST_F(SearchPages, ResultsThenRecommendsAndPostersNearTheScreenComeBack) {
  load_search_page();
  open_result("测试影片");
  ASSERT_TRUE(idle());
  EXPECT_EQ(2u, result_->result_count);
  EXPECT_EQ(80, list_top());
  EXPECT_EQ((std::vector<std::string>{"测试影片一", "测试影片二", "split", "测试影片一", "测试影片二", "三十集连续剧",
                                      "付费影片"}),
            kinds());
  // A row that leaves the visible window lets its canvas go; when scrolling
  // stops, rows near the top load theirs again, past the split row too.
  for (int r : {0, 6}) {
    page_search_result_movie_item_visible_area_change(row_cell(r), EVENT_VISIBLE_AREA, event_value(0), nullptr);
    auto* item = static_cast<page_search_result_movie_item*>(get_widget_data(row_cell(r)));
    EXPECT_EQ(nullptr, item->poster);
    EXPECT_NE(nullptr, vstring_cstr(&item->poster_path));
  }
  _page_search_result_movie_list_stop_scroll(result_->list_view, EVENT_LISTVIEWEX_SCROLL_STOP, nullptr, nullptr);
  for (int r : {0, 6}) {
    auto* item = static_cast<page_search_result_movie_item*>(get_widget_data(row_cell(r)));
    ASSERT_NE(nullptr, item->poster) << r;
    KX_SIZE size{};
    get_canvas_size(item->poster, &size);
    EXPECT_EQ((std::vector<int>{61 * 2, 84 * 2}), (std::vector<int>{size.x, size.y}));
  }
}

TEST_F(SearchPages, TheListsThreeShapes) {
  const struct {
    int results, recommends, top;
    std::vector<std::string> kinds;
  } cases[] = {
      {0, 0, 44, {"hint"}},
      {0, 2, 44, {"hint", "split", "r1", "r2"}},
      {2, 0, 80, {"f1", "f2"}},
  };
  for (const auto& k : cases) {
    movie_data_search_result_movie_list record{};
    for (int i = 1; i <= k.results; ++i)
      movie_data_list_push(&record.result.movies, title(1000 + i, "f" + std::to_string(i)));
    for (int i = 1; i <= k.recommends; ++i)
      movie_data_list_push(&record.recommend.movies, title(1000 + i, "r" + std::to_string(i)));
    ASSERT_EQ(0, page_search_result_create(&result_));
    result_->window = create_window(0, app_main_get_table(APP_ROW_SEARCH_RESULT_WINDOW), 1, 0);
    result_->result = &record;
    ASSERT_EQ(0, _page_search_result_build_list_view_mode(result_));
    EXPECT_EQ(k.top, list_top()) << k.results << "/" << k.recommends;
    EXPECT_EQ(k.kinds, kinds()) << k.results << "/" << k.recommends;
    page_search_result_destroy(result_);
    result_ = nullptr;
    ASSERT_TRUE(idle());
    movie_data_search_result_movie_list_clean(&record);
  }
}

TEST_F(SearchPages, FailuresKeepTheLoadingWindow) {
  load_search_page();
  // Not found: no message, the loading window and its return button stay.
  point_search_at(base() + "/fault/404/search?key=");
  open_result("x");
  ASSERT_TRUE(idle());
  EXPECT_TRUE(loading());
  EXPECT_EQ(0, modal_count());
  page_search_result_destroy(result_);
  result_ = nullptr;
  // A transfer failure: the network-problem window over the loading window;
  // its retry asks again.
  point_search_at(base() + "/fault/drop/xml_mobile/search_page_info.cxml?key=");
  mark();
  open_result("x");
  ASSERT_TRUE(idle());
  EXPECT_TRUE(loading());
  EXPECT_EQ(1, modal_count());
  EXPECT_FALSE(searches(requests()).empty());
  press_modal_button(1);
  ASSERT_TRUE(idle());
  EXPECT_FALSE(searches(requests()).empty()) << "asked again";
  EXPECT_EQ(1, modal_count());
  EXPECT_TRUE(loading());
  press_modal_button(0);
  EXPECT_EQ(0, modal_count());
  EXPECT_TRUE(loading());
}

TEST_F(SearchPages, LeavingKeepsKeyAndOffsetAndReturnOpensAnEmptySearchPage) {
  load_search_page();
  open_result("测试影片");
  ASSERT_TRUE(idle());
  const KX_POINT scrolled{0, 100};
  listviewex_set_offset(result_->list_view, &scrolled, 0);
  page_search_result_saved_state left{};
  left.offset[0] = 7;
  ASSERT_EQ(0, page_search_result_deactivate(result_, &left));
  EXPECT_STREQ("测试影片", left.key);
  EXPECT_EQ(100, left.list_offset[1]);
  EXPECT_EQ(1, left.view_mode);
  EXPECT_EQ(7, left.offset[0]) << "list mode leaves the other pair alone";
  EXPECT_EQ(nullptr, result_->window);
  // Back from the detail page: the same list at the same place.
  open_result("测试影片", left);
  ASSERT_TRUE(idle());
  KX_POINT at{};
  listviewex_get_offset(result_->list_view, &at);
  EXPECT_EQ(100, at.y);
  // A reply for a page that went meanwhile is dropped.
  ASSERT_EQ(0, page_search_result_deactivate(result_, nullptr));
  open_result("测试影片");
  ASSERT_EQ(0, page_search_result_deactivate(result_, nullptr));
  ASSERT_TRUE(idle());
  EXPECT_EQ(nullptr, result_->list_view);

  open_result("测试影片");
  ASSERT_TRUE(idle());
  WIDGET* back = get_sub_widget_by_id(&result_->window->widget, 0);
  ASSERT_NE(nullptr, back);
  click(back);
  ASSERT_EQ(1, g_seen.search_activations);
  EXPECT_STREQ("", g_seen.search_slot.key);
  EXPECT_EQ(&main_->widget, g_seen.search_slot.parent);
  EXPECT_EQ((std::vector<uint32_t>{4, 5, 5}), (std::vector<uint32_t>{wnd_.page_type, wnd_.sub_index, wnd_.extra}));
}

}  // namespace
