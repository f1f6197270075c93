// The main frame on a launched toolkit: the catalogue's answer builds the
// tab buttons, pages change through a table of fake pages, answers for a
// frame that is gone are dropped.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "app/data/movie_data.h"
#include "app/main_wnd/app_common_msg_dialog.h"
#include "app/main_wnd/app_main_draw.h"
#include "app/main_wnd/app_main_wnd.h"
#include "runtime/common/list.h"
#include "toolkit/tests/delegate_fixture.h"
#include "toolkit/widget/image.h"

namespace main_wnd_test {

// Fake pages: every call is logged; activation fails on demand; the saved
// state a page gets and gives is visible.
struct Pages {
  std::vector<std::string> log;
  std::map<std::string, int> fail;
  int next = 0;
  uint32_t seen_view_mode = 0;
  uint32_t seen_word = 0;
};
Pages* g_pages = nullptr;

template <typename T>
int make(const char* name, T** out) {
  g_pages->log.push_back(name);
  *out = reinterpret_cast<T*>(new int(++g_pages->next));
  return 0;
}
int step(const char* name) {
  g_pages->log.push_back(name);
  auto it = g_pages->fail.find(name);
  return it == g_pages->fail.end() ? 0 : it->second;
}
template <typename T>
int destroy(const char* name, T* page) {
  g_pages->log.push_back(name);
  delete reinterpret_cast<int*>(page);
  return 0;
}

const app_main_page_calls kFakes = {
    [](page_home** o) { return make("home.create", o); },
    [](page_home*, page_home_saved_state* s) {
      g_pages->seen_word = s->words[0];
      return step("home.activate");
    },
    [](page_home*, page_home_saved_state* s) {
      s->words[0] = 77;  // what the page keeps
      return step("home.inactivate");
    },
    [](page_home* p) { return destroy("home.destroy", p); },
    [](page_category** o) { return make("category.create", o); },
    [](page_category*, page_category_saved_state* s) {
      g_pages->seen_view_mode = s->view_mode;
      return step("category.activate");
    },
    [](page_category*, page_category_saved_state* s) {
      s->view_mode = 2;
      return step("category.inactivate");
    },
    [](page_category* p) { return destroy("category.destroy", p); },
    [](page_search** o) { return make("search.create", o); },
    [](page_search*, page_search_saved_state*) { return step("search.activate"); },
    [](page_search*, page_search_saved_state*) { return step("search.deactivate"); },
    [](page_search* p) { return destroy("search.destroy", p); },
    [](page_search_result** o) { return make("result.create", o); },
    [](page_search_result*, page_search_result_saved_state*) { return step("result.activate"); },
    [](page_search_result*, page_search_result_saved_state*) { return step("result.deactivate"); },
    [](page_search_result* p) { return destroy("result.destroy", p); },
    [](page_history** o) { return make("history.create", o); },
    [](page_history*, page_history_saved_state*) { return step("history.activate"); },
    [](page_history*, page_history_saved_state*) { return step("history.deactivate"); },
    [](page_history* p) { return destroy("history.destroy", p); },
    nullptr,
    nullptr,
    nullptr,
};

struct Tab {
  uint32_t type;
  uint32_t index;
};

class MainWnd : public kxtest::DelegateTest {
 protected:
  void SetUp() override {
    DelegateTest::SetUp();
    launch();
    app_main_init_table(640, 960);
    g_pages = &pages_;
    app_main_wnd_set_calls(&kFakes);
    list_init(&model_);
    ASSERT_EQ(0, app_main_wnd_create(&wnd_));
    app_main_wnd_activate(wnd_, &states_);  // no catalogue store here: the request is refused
    ASSERT_NE(nullptr, wnd_->main_window);
  }
  void TearDown() override {
    if (wnd_) {
      app_main_wnd_inactivate(wnd_, nullptr);
      app_main_wnd_destroy(wnd_);
    }
    clear_model();
    app_main_wnd_set_calls(nullptr);
    g_pages = nullptr;
    settle();
    DelegateTest::TearDown();
  }
  void clear_model() {
    for (t_list_node* n = list_begin(&model_); n != list_end(&model_); n = n->_nxt_node) {
      auto* t = static_cast<movie_data_main_frame_tab*>(n->_data);
      vstring_destruct(&t->title);
      vstring_destruct(&t->page_url);
      delete t;
    }
    list_clear(&model_);
  }
  void set_model(const std::vector<Tab>& tabs) {
    clear_model();
    for (const Tab& t : tabs) {
      auto* tab = new movie_data_main_frame_tab{};
      tab->tab_type = t.type;
      tab->index = t.index;
      const std::string title = "tab" + std::to_string(t.index);
      vstring_construct_from_cstr(&tab->title, title.c_str(), static_cast<uint32_t>(title.size()));
      vstring_construct_from_cstr(&tab->page_url, "http://h.invalid/x", 18);
      list_push(&model_, tab);
    }
  }
  int answer(int32_t status, app_main_wnd* page = nullptr, int iid = 0) {
    movie_data_callback_param p{};
    p.status = status;
    p.iid = static_cast<uint32_t>(iid ? iid : get_widget_internal_id(&wnd_->main_window->widget));
    p.page = page ? page : wnd_;
    p.result = &model_;
    return _movie_data_main_frame_callback(&p);
  }
  // The buttons of the navigation bar: id, rectangle in the bar, order and
  // click code.
  std::vector<std::vector<int>> nav_buttons() {
    std::vector<std::vector<int>> out;
    for (t_list_node* n = list_begin(&wnd_->nav_bar->children); n != list_end(&wnd_->nav_bar->children);
         n = n->_nxt_node) {
      auto* b = static_cast<WIDGET*>(n->_data);
      auto* d = static_cast<app_main_nav_btn_data*>(get_widget_data(b));
      out.push_back({b->id, b->position.x, b->position.y, b->width, b->height,
                               static_cast<int>(d->order), b->click_data.data[0]});
    }
    return out;
  }

  int manager_windows_modal() { return static_cast<int>(get_module_window_manager()->modal_windows._list_size); }
  // Presses a button of the topmost modal window (by its place from 0).
  void press_modal_button(int place) {
    WINDOW_MANAGER* m = get_module_window_manager();
    ASSERT_GT(m->modal_windows._list_size, 0u);
    auto* w = static_cast<WINDOW*>(list_end(&m->modal_windows)->_pre_node->_data);
    std::vector<WIDGET*> buttons;
    for (t_list_node* n = list_begin(&w->widget.children); n != list_end(&w->widget.children); n = n->_nxt_node)
      buttons.insert(buttons.begin(), static_cast<WIDGET*>(n->_data));
    ASSERT_LT(static_cast<size_t>(place), buttons.size());
    send_event(create_event(buttons[static_cast<size_t>(place)], EVENT_LCLICK, nullptr, nullptr));
    settle();
  }

  Pages pages_;
  app_main_page_states states_{};
  app_main_wnd* wnd_ = nullptr;
  tagLIST model_{};
};

TEST_F(MainWnd, TabWalk) {
  const struct {
    const char* what;
    std::vector<Tab> tabs;
    std::vector<std::vector<int>> buttons;  // id, x, y, w, h, order, click code
  } cases[] = {
      {"the catalogue's: home counted without a button, four channels, search skipped",
       {{0, 0}, {1, 1}, {1, 2}, {1, 3}, {1, 4}, {4, 5}},
       {{1, 0, 0, 80, 58, 1, 0x00010110}, {2, 80, 0, 80, 58, 2, 0x00010111},
        {3, 160, 0, 80, 58, 3, 0x00010112}, {4, 240, 0, 80, 58, 4, 0x00010113}}},
      {"search not counted; a tab past index 4 inherits the last placement; the fifth counted is the last",
       {{4, 0}, {1, 1}, {1, 2}, {2, 7}, {1, 3}, {1, 4}, {1, 5}},
       {{1, 0, 0, 80, 58, 0, 0x00010101}, {2, 80, 0, 80, 58, 1, 0x00010110},
        {7, 80, 0, 80, 58, 2, 0x00010111}, {3, 160, 0, 80, 58, 3, 0x00010112},
        {4, 240, 0, 80, 58, 4, 0x00010113}}},
      {"a tab before any placement gets no button but is counted",
       {{2, 0}, {1, 2}},
       {{2, 80, 0, 80, 58, 1, 0x00010110}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    app_main_wnd_inactivate(wnd_, nullptr);
    app_main_wnd_activate(wnd_, &states_);
    set_model(c.tabs);
    EXPECT_EQ(0, answer(0));
    EXPECT_EQ(c.buttons, nav_buttons());
    EXPECT_EQ(nullptr, wnd_->loading);
  }
}

TEST_F(MainWnd, PageChanges) {
  set_model({{0, 0}, {1, 1}});
  ASSERT_EQ(0, answer(0));
  EXPECT_EQ((std::vector<std::string>{"home.create", "home.activate"}), pages_.log);

  // The same type and sub index again: nothing at all.
  pages_.log.clear();
  app_main_page_change_request same{};
  EXPECT_EQ(0, app_main_wnd_page_change(wnd_, &same));
  EXPECT_TRUE(pages_.log.empty());

  // A page that fails to activate is released; the home page stays.
  pages_.fail["category.activate"] = 5;
  app_main_page_change_request cat{};
  cat.page_type = 1;
  cat.sub_index = cat.extra = 1;
  EXPECT_EQ(5, app_main_wnd_page_change(wnd_, &cat));
  EXPECT_EQ((std::vector<std::string>{"category.create", "category.activate", "category.destroy"}), pages_.log);
  uint32_t type = 9, sub = 9;
  app_main_wnd_get_page_info(wnd_, &type, &sub);
  EXPECT_EQ(0u, type);
  EXPECT_EQ(0u, sub);

  // Bad types are refused.
  for (uint32_t bad : {3u, 7u, 100u}) {
    app_main_page_change_request r{};
    r.page_type = bad;
    EXPECT_EQ(-1, app_main_wnd_page_change(wnd_, &r)) << bad;
  }

  // The new page comes up before the old one goes, which saves its state
  // into the request; a fresh category page starts in view mode 1.
  pages_.fail.clear();
  pages_.log.clear();
  cat = {};
  cat.page_type = 1;
  cat.sub_index = cat.extra = 2;
  ASSERT_EQ(0, app_main_wnd_page_change(wnd_, &cat));
  EXPECT_EQ((std::vector<std::string>{"category.create", "category.activate", "home.inactivate", "home.destroy"}),
            pages_.log);
  EXPECT_EQ(1u, pages_.seen_view_mode);
  EXPECT_EQ(77u, cat.states.home.words[0]);
  EXPECT_EQ(2u, app_main_wnd_get_category_index(wnd_));
  EXPECT_TRUE(is_widget_visible(wnd_->nav_bar));

  // Back home with the states kept: the home page gets what it saved, and
  // the category page's state survives for its next showing.
  app_main_page_change_request home{};
  home.states = wnd_->page_states;
  ASSERT_EQ(0, app_main_wnd_page_change(wnd_, &home));
  EXPECT_EQ(77u, pages_.seen_word);
  EXPECT_EQ(2u, home.states.category[2].view_mode);
  app_main_page_change_request again{};
  again.page_type = 1;
  again.sub_index = again.extra = 2;
  again.states = home.states;
  again.states.valid = 1;
  ASSERT_EQ(0, app_main_wnd_page_change(wnd_, &again));
  EXPECT_EQ(2u, pages_.seen_view_mode);

  // Leaving the frame records the shown page.
  app_main_page_states out{};
  app_main_wnd_inactivate(wnd_, &out);
  EXPECT_EQ(1u, out.valid);
  EXPECT_EQ(1u, out.page_type);
  EXPECT_EQ(2u, out.sub_index);
  EXPECT_EQ(2u, out.extra);
  EXPECT_EQ(nullptr, out.category[2].parent) << "parents die with the window";
}

TEST_F(MainWnd, StatusSevenOnlyRemovesTheSpinner) {
  set_model({{0, 0}, {1, 1}});
  ASSERT_NE(nullptr, wnd_->loading);
  EXPECT_NE(0, answer(7));
  EXPECT_EQ(nullptr, wnd_->loading);
  EXPECT_EQ(0, manager_windows_modal());
  EXPECT_TRUE(pages_.log.empty());
  EXPECT_EQ(nullptr, wnd_->main_frame_model);
}

TEST_F(MainWnd, FailedAnswerKeepsTheSpinnerAndShowsTheNetworkProblem) {
  set_model({{0, 0}});
  EXPECT_NE(0, answer(6));
  EXPECT_NE(nullptr, wnd_->loading);
  EXPECT_EQ(1, manager_windows_modal());
  EXPECT_TRUE(pages_.log.empty());
  // OK closes it and frees the request copy it carried.
  press_modal_button(0);
  EXPECT_EQ(0, manager_windows_modal());
  EXPECT_NE(nullptr, wnd_->loading);
}

TEST_F(MainWnd, NetworkProblemWindowClosedWithoutAPressAnswersOnce) {
  static std::vector<int> pressed;
  pressed.clear();
  const app_common_msg_callback record = [](int button, void*) {
    pressed.push_back(button);
    return 0;
  };
  // Pressed: one answer, none more when the window goes.
  ASSERT_EQ(0, app_common_show_network_problem_wnd(record, nullptr));
  press_modal_button(1);
  EXPECT_EQ(std::vector<int>{1}, pressed);
  // Taken away by someone else: answered as OK, so the caller's data is freed.
  ASSERT_EQ(0, app_common_show_network_problem_wnd(record, nullptr));
  WINDOW_MANAGER* m = get_module_window_manager();
  ASSERT_EQ(1u, m->modal_windows._list_size);
  destroy_window(static_cast<WINDOW*>(list_end(&m->modal_windows)->_pre_node->_data));
  settle();
  EXPECT_EQ((std::vector<int>{1, 0}), pressed);
  EXPECT_EQ(0, manager_windows_modal());
}

TEST_F(MainWnd, AnswerAfterTheFrameWasLeftIsDropped) {
  set_model({{0, 0}, {1, 1}});
  const int iid = get_widget_internal_id(&wnd_->main_window->widget);
  app_main_wnd* gone = wnd_;
  app_main_wnd_inactivate(wnd_, nullptr);
  app_main_wnd_destroy(wnd_);
  wnd_ = nullptr;
  // The record is freed: the answer must not touch it (ASan watches).
  movie_data_callback_param p{};
  p.status = 0;
  p.iid = static_cast<uint32_t>(iid);
  p.page = gone;
  p.result = &model_;
  EXPECT_EQ(-1, _movie_data_main_frame_callback(&p));
  EXPECT_TRUE(pages_.log.empty());
}

}  // namespace

namespace main_wnd_test {

// Texts at fixed limits are cut after the last whole UTF-8 character.
TEST(AppTextCut, CutsAfterTheLastWholeCharacter) {
  std::string cjk;
  for (int i = 0; i < 100; ++i) cjk += "长";  // 3 bytes each
  const struct {
    std::string text;
    size_t size;
    size_t kept;
  } cases[] = {
      {cjk, 256, 255},        // 85 whole characters fill 255 bytes
      {"a" + cjk, 256, 253},  // the 86th would end at byte 256: left out
      {"ab" + cjk, 256, 254},
      {"short", 256, 5},
      {"长", 3, 0},           // no room for the one character
      {"", 32, 0},
  };
  for (const auto& c : cases) {
    char out[256];
    app_copy_cut_utf8(out, c.size, c.text.c_str());
    EXPECT_EQ(c.kept, std::strlen(out)) << c.text.size() << " into " << c.size;
    EXPECT_EQ(0, std::memcmp(out, c.text.data(), c.kept));
  }
}

}  // namespace
