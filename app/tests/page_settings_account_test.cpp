// The settings and about page on a launched toolkit, over a fake account
// state: the account area for each status and VIP rank, the login entry, the
// logout, the information children and their return, and the listener once
// the page has closed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/pages/page_rightsinfo_feedback.h"
#include "toolkit/tests/delegate_fixture.h"
#include "toolkit/widget/button.h"
#include "toolkit/widget/text.h"

namespace {

// Account state the page sees through the fake calls. Tests write its fields directly, which the
// page does not notice until run() calls the listeners or the page is opened again.
struct FakeAccount {
  int status = 0;
  std::string name;
  int vip = 0;
  int rank = 0;
  std::vector<int (*)(user_state*, void*)> listeners;
  std::vector<int> login_owner_ids;  // windows opened, by owner id
  int schedules = 0;
  int logouts = 0;
  std::vector<std::string> messages;

  void run() {
    ++schedules;
    // A callback must not register a new function during this walk, since that would grow the
    // vector being iterated. Registering one already listed leaves it unchanged.
    for (auto cb : listeners) cb(nullptr, nullptr);
  }
};
// The call table holds plain function pointers, so its lambdas cannot capture the fixture and
// reach the current test's account through this pointer. SetUp sets it before installing the
// table.
FakeAccount* g = nullptr;

// Entries are matched by position, so their order must follow the fields of
// page_rightsinfo_feedback_calls.
const page_rightsinfo_feedback_calls kFake = {
    [] { return static_cast<user_state*>(nullptr); },
    [](user_state*, int (*cb)(user_state*, void*), void*) {
      // A function already present is not added twice. Repeated openings therefore leave one entry
      // as long as the page passes the same function; a different one would make the list grow.
      for (auto have : g->listeners)
        if (have == cb) return 0;
      g->listeners.push_back(cb);
      return 0;
    },
    [](user_state*) {
      g->run();
      return 0;
    },
    [](user_state*, WIDGET* owner, const char* title) {
      EXPECT_EQ(nullptr, title);
      // Refuses without an owner, while a login runs (1) and when logged in (2). Statuses 0 and 3
      // get past this check.
      if (!owner || g->status == 1 || g->status == 2) return -1;
      g->login_owner_ids.push_back(get_widget_id(owner));
      return 0;
    },
    [](user_state*) {
      ++g->logouts;
      g->status = 0;
      g->name.clear();
      g->vip = g->rank = 0;
      // The account is cleared before the listeners run, so a page that reads it from its callback
      // already sees the logged-out state within the same tap.
      g->run();
      return 0;
    },
    [](user_state*) { return g->status; },
    [](user_state*) { return g->name.c_str(); },
    [](user_state*) { return g->vip; },
    [](user_state*) { return g->rank; },
    [](const char* text) { g->messages.emplace_back(text); },
};

std::string text_of(WIDGET* w) {
  char buf[256] = {};
  // The buffer starts zeroed and its last byte is withheld from the call, so the result stays
  // terminated at up to 255 bytes of text.
  text_get_content(w, buf, sizeof buf - 1);
  return buf;
}

class SettingsPage : public kxtest::DelegateTest {
 protected:
  void SetUp() override {
    DelegateTest::SetUp();
    launch();
    g = &account_;
    page_rightsinfo_feedback_set_calls(&kFake);
    owner_ = window();
  }
  void TearDown() override {
    // The page closes through its own return button, so this has to happen while the owner window,
    // the call table and g are still in place.
    close_page();
    if (owner_) destroy_window(owner_);
    page_rightsinfo_feedback_set_calls(nullptr);
    g = nullptr;
    settle();
    DelegateTest::TearDown();
  }
  // A failed ASSERT here returns from this helper only; the calling test carries on.
  void open_page() {
    page_rightsinfo_feedback* p = nullptr;
    ASSERT_EQ(0, page_rightsinfo_feedback_create(&p));
    ASSERT_EQ(0, page_rightsinfo_feedback_init(p, owner_));
    settle();
    ASSERT_NE(nullptr, pkzp_page_rightsinfo_feedback);
  }
  void close_page() {
    // Does nothing when the test has already closed the page, which lets TearDown call it
    // unconditionally.
    if (!pkzp_page_rightsinfo_feedback) return;
    click(get_sub_widget_by_id(get_sub_widget_by_id(page(), 0), 1));
  }
  WIDGET* page() { return &pkzp_page_rightsinfo_feedback->window->widget; }
  WIDGET* widget(int id) { return get_sub_widget_by_id(page(), id); }
  void click(WIDGET* w) {
    ASSERT_NE(nullptr, w);
    send_event(create_event(w, EVENT_LCLICK, nullptr, nullptr));
    settle();
  }
  // The badge shown (1 to 6), 0 for none, -1 for more than one.
  int badge() {
    // Rank n maps to ids[n - 1], and the ids are not contiguous: rank 4 is widget 20, rank 5 is
    // widget 26. Once two badges are visible the result stays -1, because -1 also counts as shown.
    const int ids[6] = {17, 18, 19, 20, 26, 27};
    int shown = 0;
    for (int n = 1; n <= 6; ++n)
      if (is_widget_visible(widget(ids[n - 1]))) shown = shown ? -1 : n;
    return shown;
  }
  bool login_entry_shown() {
    for (int id : {30, 31, 32, 33, 34})
      if (!is_widget_visible(widget(id))) return false;
    return true;
  }
  // Not the negation of login_entry_shown(): if only some of the five widgets are visible, both
  // return false. Tests can thus tell a half-switched entry from either proper state.
  bool login_entry_hidden() {
    for (int id : {30, 31, 32, 33, 34})
      if (is_widget_visible(widget(id))) return false;
    return true;
  }

  FakeAccount account_;
  WINDOW* owner_ = nullptr;
};

TEST_F(SettingsPage, AccountAreaAtOpeningFollowsStatusAndRank) {
  // Only status 2 puts the name in the title. A badge also needs vip set and a rank from 1 to 6,
  // so ranks 0 and 7, and rank 3 without vip, all expect 0.
  const struct {
    int status, vip, rank;
    const char* title;
    int badge;
  } cases[] = {
      {2, 1, 3, "帐号信息:demo", 3}, {2, 1, 1, "帐号信息:demo", 1}, {2, 1, 6, "帐号信息:demo", 6},
      {2, 1, 0, "帐号信息:demo", 0}, {2, 1, 7, "帐号信息:demo", 0}, {2, 0, 3, "帐号信息:demo", 0},
      {0, 0, 0, "帐号信息", 0},       {1, 1, 3, "帐号信息", 0},       {3, 1, 3, "帐号信息", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " vip " + std::to_string(c.vip) + " rank " + std::to_string(c.rank));
    account_.status = c.status;
    account_.name = "demo";
    account_.vip = c.vip;
    account_.rank = c.rank;
    open_page();
    EXPECT_EQ(c.title, text_of(widget(16)));
    EXPECT_EQ(c.badge, badge());
    const bool in = c.status == 2;
    EXPECT_EQ(in, is_widget_visible(widget(28)) != 0);
    EXPECT_EQ(in, login_entry_hidden());
    EXPECT_EQ(!in, login_entry_shown());
    close_page();
    EXPECT_EQ(nullptr, pkzp_page_rightsinfo_feedback);
  }
  // Every opening registered the same listener once.
  EXPECT_EQ(1u, account_.listeners.size());
}

TEST_F(SettingsPage, LoginEntryOpensTheWindowOnlyWhenNoLoginRuns) {
  open_page();
  // Taken after opening, so schedule calls made by the opening itself do not count towards the
  // tap.
  const int before = account_.schedules;
  click(widget(33));
  EXPECT_EQ(before + 1, account_.schedules);  // the listeners ran first
  EXPECT_EQ(std::vector<int>{33}, account_.login_owner_ids);
  // A login running: the status listener hides the entry; a tap that still
  // reaches it opens nothing.
  account_.status = 1;
  // With status 1 the five entry widgets are still expected to be visible. The second tap gets -1
  // from the fake, so the list of opened windows keeps its single item.
  account_.run();
  EXPECT_TRUE(login_entry_shown());
  click(widget(33));
  EXPECT_EQ(1u, account_.login_owner_ids.size());
  // The login succeeds: the area changes without reopening the page.
  account_.status = 2;
  account_.name = "demo";
  account_.vip = 1;
  account_.rank = 4;
  account_.run();
  EXPECT_EQ("帐号信息:demo", text_of(widget(16)));
  EXPECT_EQ(4, badge());
  EXPECT_TRUE(login_entry_hidden());
}

TEST_F(SettingsPage, LogoutSwitchesBackToTheLoginEntry) {
  // Assigned before the page opens, because replacing the whole account also empties the listener
  // list. The values are status 2, name, vip 1 and rank 2.
  account_ = {2, "demo", 1, 2, {}, {}, 0, 0, {}};
  open_page();
  ASSERT_EQ(2, badge());
  click(widget(28));
  EXPECT_EQ(1, account_.logouts);
  EXPECT_EQ("帐号信息", text_of(widget(16)));
  EXPECT_EQ(0, badge());
  EXPECT_FALSE(is_widget_visible(widget(28)));
  EXPECT_TRUE(login_entry_shown());
}

TEST_F(SettingsPage, ListenerAfterThePageClosedTouchesNothing) {
  account_.status = 2;
  open_page();
  WIDGET* title = widget(16);
  // The internal id is saved while the widget lives. After closing, validity is asked by this
  // number, without touching the dead pointer.
  const int iid = get_widget_internal_id(title);
  close_page();
  ASSERT_FALSE(is_widget_internal_id_valid(iid));
  account_.status = 0;
  // The fake never drops a listener, so the callback registered by the closed page is still called
  // here.
  account_.run();  // must not reach the destroyed widgets (ASan)
  EXPECT_EQ(nullptr, pkzp_page_rightsinfo_feedback);
  // A new page lays itself out again.
  open_page();
  EXPECT_EQ("帐号信息", text_of(widget(16)));
}

TEST_F(SettingsPage, EachChildHidesThePageAndReturnShowsItAgain) {
  const struct {
    int button;
    // Address of the global rather than its value, since the child does not exist when the table
    // is built and the click fills it in.
    page_rightsinfo_feedback_data** pointer;
    std::vector<std::string> heading;
  } cases[] = {
      {21, &pkzp_page_rightsinfo_feedback1, {"", "1.1.1.35", "\n\t平台：iPhone"}},
      {22, &pkzp_page_rightsinfo_feedback2, {"版本新特征"}},
      {23, &pkzp_page_rightsinfo_feedback3, {"使用帮助"}},
      {25, &pkzp_page_rightsinfo_feedback5, {"免责声明"}},
  };
  open_page();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    click(widget(c.button));
    ASSERT_NE(nullptr, *c.pointer);
    EXPECT_FALSE(is_widget_visible(page()));
    WIDGET* child = &(*c.pointer)->window->widget;
    EXPECT_EQ(555, get_widget_id(child));
    EXPECT_TRUE(is_widget_visible(child));
    // The heading lines (id 16) in order; the about window's first line is
    // the product's own and only has to end in its version label.
    std::vector<std::string> heading;
    // Walks the children by hand because several can share id 16, and a lookup by id yields one
    // widget only. The end node is a sentinel and carries no heading.
    for (t_list_node* n = get_first_sub_widget(child); n != get_end_sub_widget(child); n = n->_nxt_node) {
      auto* w = static_cast<WIDGET*>(n->_data);
      if (get_widget_id(w) == 16) heading.push_back(text_of(w));
    }
    // Has to stop the test on a mismatch: the loop below indexes c.heading by the position in the
    // other vector.
    ASSERT_EQ(c.heading.size(), heading.size());
    for (size_t i = 0; i < heading.size(); ++i) {
      if (c.heading[i].empty())
        EXPECT_NE(std::string::npos, heading[i].find("版本号：")) << heading[i];
      else
        EXPECT_EQ(c.heading[i], heading[i]);
    }
    WIDGET* board = get_sub_widget_by_id(child, 0);
    ASSERT_NE(nullptr, board);
    EXPECT_EQ(WIDGET_TYPE_CONTAINER, get_widget_type(board));
    // Back.
    const int iid = get_widget_internal_id(child);
    // In a child window the return button sits under sub-widget 1, while 0 is the board; on the
    // main page it sits under 0.
    click(get_sub_widget_by_id(get_sub_widget_by_id(child, 1), 1));
    EXPECT_EQ(nullptr, *c.pointer);
    EXPECT_FALSE(is_widget_internal_id_valid(iid));
    EXPECT_TRUE(is_widget_visible(page()));
  }
}

TEST_F(SettingsPage, FeedbackFormOpensWithTheFirstBoxCheckedAndChosen) {
  open_page();
  click(widget(24));
  ASSERT_NE(nullptr, pkzp_page_rightsinfo_feedback4);
  EXPECT_FALSE(is_widget_visible(page()));
  EXPECT_EQ(owner_, pkzp_page_rightsinfo_feedback4->owner);
  WIDGET* form = pkzp_page_rightsinfo_feedback4->form;
  ASSERT_NE(nullptr, form);
  EXPECT_EQ(557, get_widget_id(form));
  EXPECT_EQ(556, get_widget_id(get_parent_widget(form)));
  const int values[4] = {1, 0, 0, 0};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(values[i], checkbox_get_value(get_sub_widget_by_id(form, 4000 + i)));
  EXPECT_EQ(4000, pkzp_page_rightsinfo_feedback4->feedback_type);
  // Tapping another box: only it is checked, and it is the type.
  click(get_sub_widget_by_id(form, 4002));
  // The boxes behave as a radio group: after tapping 4002 the expected values are 0, 0, 1, 0, so
  // 4000 must have been cleared by the same tap.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(i == 2 ? 1 : 0, checkbox_get_value(get_sub_widget_by_id(form, 4000 + i)));
  EXPECT_EQ(4002, pkzp_page_rightsinfo_feedback4->feedback_type);
  click(get_sub_widget_by_id(form, 4002));  // tapped again: stays checked
  EXPECT_EQ(1, checkbox_get_value(get_sub_widget_by_id(form, 4002)));
  // Back to the page.
  click(get_sub_widget_by_id(get_sub_widget_by_id(form, 11), 1));
  EXPECT_EQ(nullptr, pkzp_page_rightsinfo_feedback4);
  EXPECT_TRUE(is_widget_visible(page()));
}

}  // namespace
