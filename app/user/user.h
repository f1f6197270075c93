#pragma once
// The account state the screens share: the signed-in account, its VIP
// values and the login status, kept in the task manager's settings under
// "ui.member." keys, the listeners told of every status change, and the
// modal login window. UI thread only.
#include <cstdint>

#include "toolkit/graphic/geometry.h"

struct WIDGET;
struct user_state;

enum user_login_status : uint32_t {
  USER_LOGGED_OUT = 0,
  USER_LOGGING_IN = 1,
  USER_LOGGED_IN = 2,
  USER_LOGIN_RETRY = 3,  // the login window shown again after a refused login
};

// A listener: (record, its user data).
typedef int (*user_status_change_callback)(user_state* user, void* user_data);

// Life cycle (the module registry's).
int user_create(user_state** slot);
int user_destroy(user_state* user);
int user_init(user_state* user);
int user_uninit(user_state* user);

// Layout rows in 320x480 points (rows 0-18).
constexpr int USER_TABLE_ROWS = 19;
int user_init_table(int width, int height);
const KX_RECT* user_get_table();
// The table the login window lays itself out by.
extern KX_RECT user_table[USER_TABLE_ROWS];

// Queries; each tolerates a null record.
const char* user_get_account(user_state* user);
const char* user_get_password(user_state* user);
uint32_t user_get_account_vip_rank(user_state* user);
uint32_t user_get_account_user_id(user_state* user);
uint32_t user_account_is_vip(user_state* user);
// The status; 3 without a record.
uint32_t user_login_status_check(user_state* user);
int user_set_owner_id(user_state* user, int internal_id);

// Changes.
int user_set_account(user_state* user, const char* text);
int user_set_password(user_state* user, const char* text);
int user_login(user_state* user);
int user_logout(user_state* user);
int user_ui_logout(user_state* user);
// -1 without a record or widget, or while logging in or logged in; else
// opens the login window owned by the widget and returns 0.
int user_ui_login(user_state* user, WIDGET* widget, const char* title);
int user_login_reset(user_state* user);

// Listeners: a second registration of a callback is ignored.
int user_register_status_change_callback_func(user_state* user, user_status_change_callback callback,
                                              void* user_data);
int user_unregister_status_change_callback_func(user_state* user, user_status_change_callback callback);
int user_status_change_scheduler(user_state* user);
int user_auto_login_scheduler(user_state* user);

// The account client's event callback.
void user_login_result(int32_t event, int32_t code);

// The account client's calls the module makes, through one table so that
// tests can script refusals; the account client by default.
struct user_member_calls {
  int (*login_by_utf8)(const char* name, uint32_t name_length, const char* password, int is_hashed);
  int (*logout)();
  int (*get_info)(struct member_info* out);
  int (*is_logined)();
  const char* (*error_info)(int code);
};
const user_member_calls& user_get_member_calls();
// Test seams: null restores the account client, and the registry's record
// as the one the account client's events change.
void user_set_member_calls(const user_member_calls* calls);
void user_set_event_record(user_state* user);
