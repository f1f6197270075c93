/*
 * Runs a detail page against a scripted outside world. The page calls out through a table of
 * captureless lambdas, which reach one Fakes object through the fakes() pointer; DetailTest aims
 * that pointer at its own member before it installs the table and clears it after removing the
 * table. A test opens the page, then plays the server by handing a record to the callback captured
 * with a request, or plays the account by calling the listener the page registered. What the page
 * did in return is read from the recorded vectors and the log.
 */
#pragma once
// The detail page on a launched toolkit with its outside calls faked: the
// catalogue requests are captured and answered by the test, the account's
// status and the login window are scripted, plays, downloads and module
// switches are recorded.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/core/app_module_scheduler.h"
#include "app/main_wnd/app_main_table.h"
#include "app/pages/page_movie_detail_internal.h"
#include "runtime/common/clock.h"
#include "toolkit/tests/delegate_fixture.h"
#include "toolkit/widget/button.h"
#include "toolkit/widget/listviewex.h"
#include "toolkit/widget/tabpage.h"

namespace detail_test {

// The callback is kept beside its request so that the test decides when, with what status and how
// often the answer arrives.
struct Captured {
  int type;  // 4 detail, 5 episodes, 8 comments, 13 pay
  movie_data_request request;
  movie_data_result_callback callback;
};

// The vectors fill up as the page calls out, while the plain values are set by a test and returned
// as they stand. The defaults describe a logged-out user with no download task and nothing
// watched.
struct Fakes {
  std::vector<Captured> requests;
  std::vector<std::string> log;
  std::vector<player_activate_param> plays;
  std::vector<std::string> downloads;  // task names
  std::vector<WIDGET*> download_notify;
  uint32_t status = USER_LOGGED_OUT;
  uint32_t uid = 0;
  int live = 0;
  int login_result = 0;
  user_status_change_callback listener = nullptr;
  void* listener_data = nullptr;
  int refuse_request = 0;
  int task_exists = 0;
  int last_watched = -1;

  int count(int type) const {
    int n = 0;
    for (const auto& r : requests) n += r.type == type;
    return n;
  }
};

// Returns a reference so that the fixture can assign the pointer. It is null outside a running
// DetailTest, and the fakes use it without a check.
inline Fakes*& fakes() {
  static Fakes* f = nullptr;
  return f;
}

// A refused request returns 1 and is not recorded, so count() does not see it.
inline int capture(int type, const movie_data_request* r, movie_data_result_callback cb) {
  if (fakes()->refuse_request) return 1;
  Captured c{type, *r, cb};
  // The record outlives the call, so the copy drops its keyword instead of sharing the caller's
  // characters.
  c.request.keyword = vstring{nullptr, 0};
  fakes()->requests.push_back(c);
  return 0;
}

// The entries are matched to the members of page_movie_detail_calls by position, so their order
// must follow that struct.
inline const page_movie_detail_calls kFakeCalls = {
    [](const movie_data_request* r, movie_data_result_callback cb) { return capture(4, r, cb); },
    [](const movie_data_request* r, movie_data_result_callback cb) { return capture(8, r, cb); },
    [](const movie_data_request* r, movie_data_result_callback cb) { return capture(5, r, cb); },
    [](const movie_data_request* r, movie_data_result_callback cb) { return capture(13, r, cb); },
    [](const movie_data_request* r, movie_data_result_callback cb) { return capture(10, r, cb); },
    [] { return fakes()->status; },
    [] { return fakes()->uid; },
    [] { return fakes()->live; },
    [](WIDGET*, const char* title) {
      fakes()->log.push_back(std::string("login window: ") + title);
      return fakes()->login_result;
    },
    [](user_status_change_callback cb, void* data) {
      fakes()->listener = cb;
      fakes()->listener_data = data;
      return 0;
    },
    [](user_status_change_callback cb) {
      // Only the callback that is currently registered can clear the listener; removing another
      // one changes nothing.
      if (fakes()->listener == cb) fakes()->listener = nullptr, fakes()->listener_data = nullptr;
      return 0;
    },
    [](const char* title, WIDGET*, uint32_t movie_id, int episode, void*, WIDGET* notify, int, save_callback) {
      // Task name and notify widget are pushed together, so the same index in both vectors belongs
      // to one download.
      fakes()->downloads.push_back(std::string(title) + "|" + std::to_string(movie_id) + "|" + std::to_string(episode));
      fakes()->download_notify.push_back(notify);
      return 0;
    },
    [](uint32_t to, const void* param) {
      fakes()->log.push_back("switch " + std::to_string(to));
      // The parameter is read as a player parameter only for target 3; other switches leave just
      // their log line.
      if (to == 3 && param) fakes()->plays.push_back(*static_cast<const player_activate_param*>(param));
      return 0;
    },
    [] {
      fakes()->log.push_back("back");
      return 0;
    },
    [](uint32_t, uint32_t) { return fakes()->task_exists; },
    [](uint32_t, int* episode) {
      // With the default of -1 the call fails and leaves *episode untouched.
      if (fakes()->last_watched < 0) return -1;
      *episode = fakes()->last_watched;
      return 0;
    },
};

inline void set(vstring* v, const std::string& s) {
  vstring_construct_from_cstr(v, s.c_str(), static_cast<uint32_t>(s.size()));
}

// A detail record owned by the test.
struct Info {
  movie_data_movie_info info{};
  Info(uint32_t id, uint32_t episodes, uint32_t pay, const char* score = "7.5", uint32_t display = 0) {
    info.movie_id = id;
    info.episode_count = episodes;
    info.pay_type = pay;
    info.can_be_downloaded = 1;
    info.display_type = display;
    info.year = 2010;
    set(&info.title, "Title");
    set(&info.score, score);
    set(&info.intro, "An introduction.");
    set(&info.artist, "A");
    set(&info.director, "D");
    set(&info.tags, "T");
  }
  ~Info() { movie_data_movie_info_clean(&info); }
};

// Indexes count from 0 and titles from 1: the first episode has index 0, "ep1" and "intro 0".
// Dates repeat after nine, so i = 9 gives 2010-01-01 again. With n = 0 the list is valid but
// empty.
struct Episodes {
  movie_data_movie_episode_list list{};
  explicit Episodes(uint32_t id, int n) {
    list_init(&list.episodes);
    list.movie_id = id;
    list.total_count = static_cast<uint32_t>(n);
    for (int i = 0; i < n; ++i) {
      auto* e = new movie_data_movie_episode_info{};
      e->movie_id = id;
      e->episode_index = static_cast<uint32_t>(i);
      set(&e->episode_title, "ep" + std::to_string(i + 1));
      set(&e->short_intro, "intro " + std::to_string(i));
      set(&e->date, "2010-01-0" + std::to_string(i % 9 + 1));
      list_init(&e->parts);
      list_push(&list.episodes, e);
    }
  }
  ~Episodes() {
    for (t_list_node* n = list_begin(&list.episodes); n != list_end(&list.episodes); n = n->_nxt_node) {
      auto* e = static_cast<movie_data_movie_episode_info*>(n->_data);
      vstring_destruct(&e->episode_title);
      vstring_destruct(&e->short_intro);
      vstring_destruct(&e->date);
      delete e;
    }
    // The nodes go last, because the loop above still walks them while it deletes the records they
    // point to.
    list_clear(&list.episodes);
  }
};

class DetailTest : public kxtest::DelegateTest {
 protected:
  void SetUp() override {
    DelegateTest::SetUp();
    launch();
    app_main_init_table(640, 960);
    fakes() = &f_;
    page_movie_detail_set_calls(&kFakeCalls);
    ASSERT_EQ(0, page_movie_detail_create(&page_));
  }
  void TearDown() override {
    // A test may destroy the page itself if it then sets page_ to null.
    if (page_) {
      page_movie_detail_inactivate(page_, nullptr);
      page_movie_detail_destroy(page_);
    }
    // Work still queued by the page runs here, while the fakes are still in place to receive it.
    settle();
    page_movie_detail_set_calls(nullptr);
    fakes() = nullptr;
    DelegateTest::TearDown();
  }
  void open(uint32_t id, int restored = 0, int tab = 0) {
    movie_detail_open_param p;
    p.movie_id = id;
    p.title = "";
    p.resources_loaded = 1;
    p.replaced_by_detail = 1;  // the tests load no resource file
    p.saved_view[PMD_SAVED_RESTORED] = restored;
    p.saved_view[PMD_SAVED_TAB] = tab;
    ASSERT_EQ(0, page_movie_detail_activate(page_, &p));
    settle();
  }
  // Answers the last request of the type.
  int answer(int type, int32_t status, void* result) {
    // The search runs from the newest request backwards. Requests are not removed, so one can be
    // answered twice, and the iid is copied from the request as a real answer would carry it.
    for (auto it = f_.requests.rbegin(); it != f_.requests.rend(); ++it) {
      if (it->type != type) continue;
      movie_data_callback_param p{};
      p.status = status;
      p.iid = it->request.iid;
      p.page = it->request.page;
      p.result = result;
      p.request = &it->request;
      const int rc = it->callback(&p);
      settle();
      return rc;
    }
    ADD_FAILURE() << "no request of type " << type;
    return -99;
  }
  // Opens a title: detail, then episodes.
  void show(Info& info, Episodes* episodes = nullptr) {
    open(info.info.movie_id);
    answer(4, 0, &info.info);
    Episodes none(info.info.movie_id, 0);
    answer(5, 0, episodes ? &episodes->list : &none.list);
  }
  void tap(WIDGET* w) {
    ASSERT_NE(nullptr, w);
    send_event(create_event(w, EVENT_LCLICK, nullptr, nullptr));
    settle();
  }
  WIDGET* body_child(int id) { return get_sub_widget_by_id(page_->body, id); }
  int modal() { return static_cast<int>(get_module_window_manager()->modal_windows._list_size); }
  WINDOW* top_modal() {
    WINDOW_MANAGER* m = get_module_window_manager();
    // The list end is a sentinel whose predecessor is the last window, hence the size check first.
    return m->modal_windows._list_size ? static_cast<WINDOW*>(list_end(&m->modal_windows)->_pre_node->_data)
                                       : nullptr;
  }
  // A button of the topmost modal window by its face.
  void press(const char* face) {
    WINDOW* w = top_modal();
    ASSERT_NE(nullptr, w);
    for (t_list_node* n = list_begin(&w->widget.children); n != list_end(&w->widget.children); n = n->_nxt_node) {
      auto* b = static_cast<WIDGET*>(n->_data);
      char text[64] = {};
      if (get_widget_type(b) == get_widget_type(b) && button_get_face(b, text, sizeof text) == 0 &&
          std::strcmp(text, face) == 0) {
        // The search ends with the tap, since the click may destroy the window whose children are
        // being walked.
        tap(b);
        return;
      }
    }
    ADD_FAILURE() << "no button " << face;
  }
  void login_event(uint32_t status) {
    // The status changes before the listener runs, so a page that asks for it from there gets the
    // new value.
    f_.status = status;
    ASSERT_NE(nullptr, f_.listener);
    f_.listener(nullptr, f_.listener_data);
    settle();
  }
  int tab() { return tabpage_get_visible_body_index(page_->tabpage); }

  Fakes f_;
  page_movie_detail* page_ = nullptr;
};

}  // namespace detail_test
