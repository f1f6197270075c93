// The account state and the login window: the stored items across a
// restart, the account client's events, the window's checks, cancel on the
// manual clock, and the password kept out of files and output.
#include <dirent.h>

#include <fstream>
#include <sstream>

#include "app/tests/user_fixture.h"
#include "platform/text_input.h"
#include "runtime/common/clock.h"
#include "runtime/common/log.h"
#include "toolkit/event/event.h"
#include "toolkit/widget/edit.h"

namespace apptest {
namespace {

struct Calls {
  std::vector<std::pair<int, uint32_t>> seen;  // (listener, status)
};
// Listeners are plain functions, so what they saw is kept globally, in call order. SetUp empties
// it for each test.
Calls g_calls;
// The registered pointer serves as a number that tells registrations apart, and null is recorded
// as 0. The status is read during the call, so an entry also proves that the status had changed
// before listeners were told.
int listener_a(user_state* u, void* data) {
  g_calls.seen.push_back({static_cast<int>(reinterpret_cast<intptr_t>(data)), user_login_status_check(u)});
  return 0;
}
// Records a fixed 100, which cannot be confused with the small numbers the tests give listener_a.
int listener_b(user_state* u, void*) {
  g_calls.seen.push_back({100, user_login_status_check(u)});
  return 0;
}

// Adds a user and an owner window for the login window. Both exist before the test body starts,
// and the window is destroyed before the base class takes down the toolkit.
class UserState : public UserTest {
 protected:
  void SetUp() override {
    UserTest::SetUp();
    g_calls = {};
    make_user();
    owner_ = window();
    ASSERT_NE(nullptr, owner_);
  }
  void TearDown() override {
    // A test may already have destroyed the owner, so both the pointer and the widget's validity
    // are checked.
    if (owner_ && is_widget_valid(&owner_->widget)) destroy_window(owner_);
    UserTest::TearDown();
  }
  void click(WIDGET* w) {
    ASSERT_NE(nullptr, w);
    send_event(create_event(w, EVENT_LCLICK, nullptr, nullptr));
    settle();
  }
  // A failed assertion here leaves only this helper, not the test that called it.
  void type(int id, const char* text) {
    WIDGET* e = login_widget(id);
    ASSERT_NE(nullptr, e);
    edit_set_content(e, text);
  }
  // Takes the same path as a person would: open the window, fill both fields, click. It needs a
  // status in which the window may open, so it cannot follow a login that is still running or
  // complete.
  void log_in_as(const char* account, const char* password) {
    ASSERT_EQ(0, user_ui_login(user_, &owner_->widget, "请登录"));
    type(USER_LOGIN_ACCOUNT, account);
    type(USER_LOGIN_PASSWORD, password);
    click(login_widget(USER_LOGIN_BUTTON));
  }
  // The event carries only a type and a code, so the client's info must be filled in first. The
  // module reads the id, grade and flag from there.
  void logged_in_event(uint64_t user_id, uint16_t grade, uint32_t vip) {
    member().info.user_id = user_id;
    member().info.vip_grade = grade;
    member().info.vip_flag = vip;
    member().logged_in = 1;
    user_login_result(MEMBER_EVENT_LOGIN, 0);
  }

  WINDOW* owner_ = nullptr;
};

// Follows one account from the form through the client's event to a new run, checking memory,
// stored items and listeners at each stage. Output is captured from before the login until after
// the restart, so a password printed at any point between would be found.
TEST_F(UserState, LoginThroughTheWindowThenRestartRestoresTheDisplayState) {
  user_register_status_change_callback_func(user_, listener_a, reinterpret_cast<void*>(1));
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  kx_log_set_level(kx_log_level::debug);  // not even a debug line may carry it
  log_in_as("demo", "s3cret-pass");
  EXPECT_EQ(nullptr, user_login_get_window());
  EXPECT_EQ((std::vector<std::string>{"login demo"}), member().log);  // the client hashes it
  EXPECT_EQ("s3cret-pass", member().last_password);
  EXPECT_EQ(USER_LOGGING_IN, user_login_status_check(user_));
  // The name is stored as soon as the login starts, before the client has answered.
  EXPECT_EQ("demo", setting("ui.member.name"));

  // Only the low 32 bits of the id are kept: 0x1234500000007 ends in 00000007, so 7 is expected
  // both in memory and in the settings.
  logged_in_event(0x1234500000007ull, 3, 1);
  EXPECT_EQ(USER_LOGGED_IN, user_login_status_check(user_));
  EXPECT_EQ(7u, user_get_account_user_id(user_));
  EXPECT_EQ(3u, user_get_account_vip_rank(user_));
  EXPECT_EQ(1u, user_account_is_vip(user_));
  EXPECT_EQ(2, int_setting("ui.member.loginstatus"));
  EXPECT_EQ(7, int_setting("ui.member.userid"));
  EXPECT_EQ(3, int_setting("ui.member.viprank"));
  EXPECT_EQ((std::vector<std::pair<int, uint32_t>>{{1, USER_LOGGING_IN}, {1, USER_LOGGED_IN}}), g_calls.seen);

  // A new run's account client is logged out (nothing stores the password):
  // the state shown is the client's, the name kept for the login form.
  member().logged_in = 0;
  // The restart leaves the fake client as it is, which is why logged_in had to be lowered first.
  // With it still at 1, the stored 2 would read back as logged in.
  restart();
  kx_log_reload_level();
  const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::string::npos, out.find("s3cret-pass"));
  EXPECT_EQ(USER_LOGGED_OUT, user_login_status_check(user_));
  EXPECT_STREQ("demo", user_get_account(user_));
  EXPECT_EQ(0u, user_get_account_user_id(user_));
  EXPECT_EQ(0u, user_account_is_vip(user_));
  EXPECT_EQ(nullptr, user_get_password(user_));
  // The stored status was 2 before the restart, so reading it back also corrects the stored item.
  EXPECT_EQ(0, int_setting("ui.member.loginstatus"));
  EXPECT_EQ(0, user_ui_login(user_, &owner_->widget, "请登录")) << "the login window opens again";
  // Nothing in the home directory holds the password.
  DIR* d = opendir(get_home_path());
  ASSERT_NE(nullptr, d);
  int files = 0;
  while (dirent* e = readdir(d)) {
    // The file name is appended directly, so the home path has to end with a separator.
    std::ifstream in(std::string(get_home_path()) + e->d_name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    // Counting the files that hold a known key guards the password check, which would also pass if
    // no file could be read.
    if (s.str().find("ui.member.name") != std::string::npos) ++files;
    EXPECT_EQ(std::string::npos, s.str().find("s3cret")) << e->d_name;
  }
  closedir(d);
  EXPECT_GE(files, 1);  // the settings file was among them
}

// A stored 2 with the client logged in is the only row that reads as logged in. The same 2 with
// the client logged out reads as logged out.
TEST_F(UserState, StoredStatusesReadBack) {
  // A stored login reads back only while the account client is logged in.
  const struct {
    int stored;
    int client;
    uint32_t read;
  } cases[] = {{0, 0, USER_LOGGED_OUT}, {2, 1, USER_LOGGED_IN}, {2, 0, USER_LOGGED_OUT}, {3, 0, USER_LOGGED_OUT}};
  for (const auto& c : cases) {
    // The item is written before the restart, so the value passes through the settings file and is
    // judged when the new user is created.
    evm_settings_set_int_item("ui.member.loginstatus", c.stored);
    member().logged_in = c.client;
    restart();
    EXPECT_EQ(c.read, user_login_status_check(user_)) << c.stored << " " << c.client;
  }
  member().logged_in = 0;
  // A null user reads as the retry status, not as logged out.
  EXPECT_EQ(USER_LOGIN_RETRY, user_login_status_check(nullptr));
  EXPECT_EQ(nullptr, user_get_account(nullptr));
}

// A missing widget, a missing user, a login in progress and a finished login each give -1, and no
// window is left open.
TEST_F(UserState, LoginWindowRefusedWhileLoggingInOrLoggedInOrWithoutWidget) {
  EXPECT_EQ(-1, user_ui_login(user_, nullptr, "t"));
  EXPECT_EQ(-1, user_ui_login(nullptr, &owner_->widget, "t"));
  log_in_as("demo", "pw");
  EXPECT_EQ(-1, user_ui_login(user_, &owner_->widget, "t"));  // status 1
  EXPECT_EQ(nullptr, user_login_get_window());
  // Moves the same user from status 1 to status 2, so the second refusal has a different cause
  // from the first.
  logged_in_event(1, 0, 0);
  EXPECT_EQ(-1, user_ui_login(user_, &owner_->widget, "t"));  // status 2
  EXPECT_EQ(nullptr, user_login_get_window());
}

// One empty field is enough to stop the login. The check comes before the client is called, so its
// log stays empty and the status does not move.
TEST_F(UserState, EmptyFieldsKeepTheWindowAndSendNothing) {
  const struct {
    const char* account;
    const char* password;
  } cases[] = {{"", "pw"}, {"demo", ""}, {"", ""}};
  for (const auto& c : cases) {
    ASSERT_EQ(0, user_ui_login(user_, &owner_->widget, "请登录"));
    EXPECT_STREQ("请登录", user_login_get_title());
    // From the second round on, this also shows that the error of the previous window is not
    // carried into a new one.
    EXPECT_STREQ("", user_login_get_error());
    type(USER_LOGIN_ACCOUNT, c.account);
    type(USER_LOGIN_PASSWORD, c.password);
    click(login_widget(USER_LOGIN_BUTTON));
    ASSERT_NE(nullptr, user_login_get_window());
    EXPECT_STREQ("密码和帐号不能为空", user_login_get_error());
    user_login_close_all();
  }
  EXPECT_TRUE(member().log.empty());
  EXPECT_EQ(USER_LOGGED_OUT, user_login_status_check(user_));
}

TEST_F(UserState, ReturnKeyInThePasswordLogsIn) {
  ASSERT_EQ(0, user_ui_login(user_, &owner_->widget, ""));
  type(USER_LOGIN_ACCOUNT, "demo");
  type(USER_LOGIN_PASSWORD, "pw");
  WIDGET* pw = login_widget(USER_LOGIN_PASSWORD);
  // The cast gives null if the widget is not backed by a text field, and the assertion then stops
  // the test.
  auto* field = dynamic_cast<plat::TextField*>(static_cast<plat::View*>(pw->view));
  ASSERT_NE(nullptr, field);
  EXPECT_TRUE(field->secure_text_entry());
  // Two typed characters show as two bullets, so the length is visible but the text is not.
  EXPECT_EQ("••", field->display_text());
  field->insert_return();
  settle();
  EXPECT_EQ(nullptr, user_login_get_window());
  EXPECT_EQ((std::vector<std::string>{"login demo"}), member().log);
}

// The owner decides the outcome. While it lives, a failure sets the retry status and opens the
// window again with the client's reason. Once it is gone, there is nothing to open the window on
// and the status returns to logged out.
TEST_F(UserState, FailedLoginReopensTheWindowWhileItsOwnerLives) {
  user_register_status_change_callback_func(user_, listener_a, nullptr);
  log_in_as("demo", "wrong");
  // The client's code 5 goes through the fake's error text, which is where "error 5" comes from.
  user_login_result(MEMBER_EVENT_LOGIN_FAILED, 5);
  EXPECT_EQ(USER_LOGIN_RETRY, user_login_status_check(user_));
  ASSERT_NE(nullptr, user_login_get_window());
  EXPECT_STREQ("error 5", user_login_get_error());
  // The reopened window does not take over the title given to the first one.
  EXPECT_STREQ("", user_login_get_title());
  EXPECT_EQ(nullptr, user_get_password(user_));  // wiped after the failure
  user_login_close_all();

  // Again, with the owner gone: only the status.
  user_login_reset(user_);
  log_in_as("demo", "wrong");
  // The owner goes away between the start of the login and its failure, while no login window is
  // open.
  destroy_window(owner_);
  owner_ = nullptr;
  settle();
  // Drops the earlier notifications, so the check below covers the failure event alone.
  g_calls.seen.clear();
  user_login_result(MEMBER_EVENT_LOGIN_FAILED, 5);
  EXPECT_EQ(USER_LOGGED_OUT, user_login_status_check(user_));
  EXPECT_EQ(nullptr, user_login_get_window());
  EXPECT_EQ((std::vector<std::pair<int, uint32_t>>{{0, USER_LOGGED_OUT}}), g_calls.seen);
}

// Here the client refuses at once through its return value, with no event. Listeners get a single
// call with the logged out status and never see a login in progress.
TEST_F(UserState, RefusedLoginStartReturnsToLoggedOutWithTheReason) {
  member().login_result = -106;
  user_register_status_change_callback_func(user_, listener_a, nullptr);
  log_in_as("demo", "pw");
  EXPECT_EQ(USER_LOGGED_OUT, user_login_status_check(user_));
  ASSERT_NE(nullptr, user_login_get_window());
  EXPECT_STREQ("error -106", user_login_get_error());
  EXPECT_EQ((std::vector<std::pair<int, uint32_t>>{{0, USER_LOGGED_OUT}}), g_calls.seen);
  EXPECT_EQ(nullptr, user_get_password(user_));
  member().login_result = 0;
  // Only the password is typed again. The login is accepted, so the account field must still hold
  // its text, as an empty one would have been refused.
  type(USER_LOGIN_PASSWORD, "pw2");
  click(login_widget(USER_LOGIN_BUTTON));
  EXPECT_EQ(USER_LOGGING_IN, user_login_status_check(user_));
}

// Avatar, kicked and lost events change neither the status nor call listeners, even with error
// codes. The logout event does both, once.
TEST_F(UserState, OtherEventsLeaveTheSessionAlone) {
  log_in_as("demo", "pw");
  logged_in_event(9, 1, 1);
  // Registered after the login, so the changes made by the login itself are not recorded.
  user_register_status_change_callback_func(user_, listener_a, nullptr);
  for (int32_t event : {MEMBER_EVENT_AVATAR, MEMBER_EVENT_KICKED, MEMBER_EVENT_LOST}) {
    user_login_result(event, event == MEMBER_EVENT_KICKED ? -107 : event == MEMBER_EVENT_LOST ? -108 : 0);
    EXPECT_EQ(USER_LOGGED_IN, user_login_status_check(user_)) << event;
  }
  EXPECT_TRUE(g_calls.seen.empty());
  user_login_result(MEMBER_EVENT_LOGOUT, 0);
  EXPECT_EQ(USER_LOGGED_OUT, user_login_status_check(user_));
  EXPECT_EQ(1u, g_calls.seen.size());
}

// The stored items are cleared in both rounds. Only the client call differs: it is made when the
// client reports a live session and left out when it does not.
TEST_F(UserState, LogoutClearsTheStoredItemsAndTellsTheClientOnlyWhenLoggedIn) {
  for (int live : {1, 0}) {
    member() = FakeMember{};
    member().info.user_id = 5;
    user_login_reset(user_);
    log_in_as("demo", "pw");
    logged_in_event(5, 2, 1);
    // Must come after the login event, since that helper sets the flag to 1.
    member().logged_in = live;
    // Removes the login entry, so what remains in the log comes from the logout.
    member().log.clear();
    EXPECT_EQ(0, user_ui_logout(user_));
    EXPECT_EQ(live ? std::vector<std::string>{"logout"} : std::vector<std::string>{}, member().log);
    EXPECT_EQ(USER_LOGGED_OUT, user_login_status_check(user_));
    EXPECT_EQ(nullptr, user_get_account(user_));
    EXPECT_EQ(nullptr, user_get_password(user_));
    EXPECT_EQ(0u, user_get_account_user_id(user_) + user_get_account_vip_rank(user_) + user_account_is_vip(user_));
    EXPECT_EQ("", setting("ui.member.name"));
    EXPECT_EQ(0, int_setting("ui.member.loginstatus"));
    EXPECT_EQ(0, int_setting("ui.member.userid"));
    EXPECT_EQ(0, int_setting("ui.member.viprank"));
  }
}

// At 999 the window is still open and no listener has run. One more step reaches 1000 and closes
// it. Closing tells listeners although the status was logged out all along, and the client is not
// called.
TEST_F(UserState, CancelClosesAfterTheTimerOnTheManualClock) {
  user_register_status_change_callback_func(user_, listener_a, nullptr);
  ASSERT_EQ(0, user_ui_login(user_, &owner_->widget, "t"));
  click(login_widget(USER_LOGIN_CANCEL));
  kx_clock_advance(999);
  settle();
  EXPECT_NE(nullptr, user_login_get_window());
  EXPECT_TRUE(g_calls.seen.empty());
  kx_clock_advance(1);
  settle();
  EXPECT_EQ(nullptr, user_login_get_window());
  EXPECT_EQ((std::vector<std::pair<int, uint32_t>>{{0, USER_LOGGED_OUT}}), g_calls.seen);
  EXPECT_TRUE(member().log.empty());
}

// Registering the same function again returns 0 but adds nothing, and the first data stays: the
// record shows 1, not 2. Listeners run in the order they were registered.
TEST_F(UserState, ListenersRegisterOncePerCallback) {
  EXPECT_EQ(0, user_register_status_change_callback_func(user_, listener_a, reinterpret_cast<void*>(1)));
  EXPECT_EQ(0, user_register_status_change_callback_func(user_, listener_a, reinterpret_cast<void*>(2)));
  EXPECT_EQ(0, user_register_status_change_callback_func(user_, listener_b, nullptr));
  user_auto_login_scheduler(user_);
  EXPECT_EQ((std::vector<std::pair<int, uint32_t>>{{1, 0}, {100, 0}}), g_calls.seen);
  // Removal goes by function alone, so the data given at registration is not needed.
  user_unregister_status_change_callback_func(user_, listener_a);
  g_calls.seen.clear();
  user_status_change_scheduler(user_);
  EXPECT_EQ((std::vector<std::pair<int, uint32_t>>{{100, 0}}), g_calls.seen);
}

// The address is read from the settings. The window is closed and opened again after the item is
// set, because the hint is checked on a newly opened window.
TEST_F(UserState, HintLineNamesTheAccountPage) {
  ASSERT_EQ(0, user_ui_login(user_, &owner_->widget, ""));
  EXPECT_STREQ("", user_login_get_hint());  // no address set: no hint
  user_login_close_all();
  evm_settings_set_str_item("ui.server.account_web", "http://127.0.0.1:8080/reg");
  ASSERT_EQ(0, user_ui_login(user_, &owner_->widget, ""));
  EXPECT_STREQ("您还可以到http://127.0.0.1:8080/reg创建帐号", user_login_get_hint());
}

}  // namespace
}  // namespace apptest
