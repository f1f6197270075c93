/*
 * Gives account tests a launched toolkit, a task manager whose settings live in a temporary home,
 * and an account client that records calls instead of making them. SetUp builds these layers from
 * the bottom up and TearDown takes them down. The account module reaches the fake through a table
 * of plain functions, so the script and the log sit in one shared object that tests edit directly.
 * Client events are delivered by calling user_login_result, which finds its user through the event
 * record set in make_user.
 */
#pragma once
// The account module on a launched toolkit with the task manager's settings
// on a temporary home, and a scripted account client.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/user/user.h"
#include "app/user/user_login.h"
#include "evm/build_em/ev_task_manager.h"
#include "evm/tests/fake_engine.h"
#include "member/src/member_interface.h"
#include "platform/device.h"
#include "runtime/common/settings.h"
#include "runtime/interface/network.h"
#include "testing/support/temp_dir.h"
#include "toolkit/ios_interface/paths.h"
#include "toolkit/tests/delegate_fixture.h"

namespace apptest {

struct FakeMember {
  std::vector<std::string> log;  // "login NAME", "logout"
  std::string last_password;
  int login_result = 0;
  int logged_in = 0;
  member_info info{};
};

// One object serves the whole process, because captureless callbacks have nowhere else to keep
// state. SetUp replaces it so that no log or result carries over between tests.
inline FakeMember& member() {
  static FakeMember m;
  return m;
}

inline const user_member_calls& fake_member_calls() {
  static const user_member_calls c = {
      [](const char* name, uint32_t length, const char* password, int is_hashed) {
        // The name is built from its given length. The suffix shows whether the module passed a
        // hashed password.
        member().log.push_back("login " + std::string(name, length) + (is_hashed ? " hashed" : ""));
        member().last_password = password ? password : "";
        return member().login_result;
      },
      [] {
        member().log.push_back("logout");
        return 0;
      },
      [](member_info* out) {
        *out = member().info;
        return 0;
      },
      [] { return member().logged_in; },
      [](int code) {
        // The text must outlive the call because only a pointer is returned. The next call
        // overwrites it.
        static std::string text;
        text = "error " + std::to_string(code);
        return text.c_str();
      },
  };
  return c;
}

class UserTest : public kxtest::DelegateTest {
 protected:
  void SetUp() override {
    DelegateTest::SetUp();
    // The device is shared by the process, so its configuration is kept here and put back in
    // TearDown.
    saved_ = plat::Device::shared().config();
    plat::Config c = saved_;
    ASSERT_TRUE(c.set("KX_DOCUMENTS_DIR", docs_.path()));
    plat::Device::shared().configure(c);
    ASSERT_EQ(0, init_resource_path());
    settings_initialize();
    kx_uninit_network();
    fake::install();
    start_evm();
    launch();
    user_init_table(320, 480);
    member() = FakeMember{};
    user_set_member_calls(&fake_member_calls());
  }
  void TearDown() override {
    user_login_close_all();
    destroy_user();
    uninit_member_modular();
    user_set_member_calls(nullptr);
    settle();
    destroy();
    evm_uninit();
    fake::http_join();
    fake::uninstall();
    kx_uninit_network();
    settings_uninitialize();
    uninit_resource_path();
    plat::Device::shared().configure(saved_);
    DelegateTest::TearDown();
  }
  void start_evm() {
    const std::string h = get_home_path();
    ASSERT_EQ(0, evm_init(h.c_str(), static_cast<uint32_t>(h.size())));
  }
  // Uses EXPECT because a fatal assertion cannot be used in a function that returns a value.
  user_state* make_user() {
    EXPECT_EQ(0, user_create(&user_));
    user_set_event_record(user_);
    return user_;
  }
  // The event record is cleared before the user is destroyed, so it never points at a destroyed
  // user. Clearing user_ makes a second call harmless, as when TearDown follows a test that
  // already destroyed it.
  void destroy_user() {
    user_set_event_record(nullptr);
    if (user_) user_destroy(user_);
    user_ = nullptr;
  }
  // The process ends and starts again: settings written out and read back.
  void restart() {
    destroy_user();
    evm_uninit();
    start_evm();
    make_user();
  }
  // The buffer starts zeroed, so an item that is not written reads as an empty string.
  std::string setting(const char* key) {
    char value[256] = {};
    evm_settings_get_str_item(key, value);
    return value;
  }
  int int_setting(const char* key) {
    // Starting at -1 keeps an item that was not written apart from a stored 0.
    int32_t v = -1;
    evm_settings_get_int_item(key, &v);
    return v;
  }

  kxtest::TempDir docs_;
  plat::Config saved_;
  user_state* user_ = nullptr;
};

// The login window's widgets.
inline WIDGET* login_widget(int id) {
  WINDOW* w = user_login_get_window();
  if (!w) return nullptr;
  WIDGET* body = get_sub_widget_by_id(&w->widget, USER_LOGIN_BODY);
  if (!body) return nullptr;
  if (id == USER_LOGIN_CANCEL) return get_sub_widget_by_id(body, USER_LOGIN_CANCEL);
  WIDGET* container = get_sub_widget_by_id(body, USER_LOGIN_CONTAINER);
  WIDGET* region = container ? get_sub_widget_by_id(container, USER_LOGIN_BODY) : nullptr;
  return region ? get_sub_widget_by_id(region, id) : nullptr;
}

}  // namespace apptest
