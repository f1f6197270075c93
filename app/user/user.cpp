#include "app/user/user.h"

#include <new>

// Not running yet: the record exists, every call answers "not running".
struct user_state {
  int unused = 0;
};

KX_RECT user_table[USER_TABLE_ROWS] = {};

int user_create(user_state** slot) {
  if (!slot) return -1;
  if (*slot) return 0;
  *slot = new (std::nothrow) user_state{};
  return *slot ? 0 : -1;
}
int user_destroy(user_state* user) {
  delete user;
  return 0;
}
int user_init(user_state*) { return 0; }
int user_uninit(user_state*) { return 0; }
int user_init_table(int, int) { return 0; }
const KX_RECT* user_get_table() { return user_table; }
const char* user_get_account(user_state*) { return nullptr; }
const char* user_get_password(user_state*) { return nullptr; }
uint32_t user_get_account_vip_rank(user_state*) { return 0; }
uint32_t user_get_account_user_id(user_state*) { return 0; }
uint32_t user_account_is_vip(user_state*) { return 0; }
uint32_t user_login_status_check(user_state* user) { return user ? USER_LOGGED_OUT : USER_LOGIN_RETRY; }
int user_set_owner_id(user_state*, int) { return -1; }
int user_set_account(user_state*, const char*) { return -1; }
int user_set_password(user_state*, const char*) { return -1; }
int user_login(user_state*) { return -1; }
int user_logout(user_state*) { return -1; }
int user_ui_logout(user_state*) { return -1; }
int user_ui_login(user_state*, WIDGET*, const char*) { return -1; }
int user_login_reset(user_state*) { return -1; }
int user_register_status_change_callback_func(user_state*, user_status_change_callback, void*) { return -1; }
int user_unregister_status_change_callback_func(user_state*, user_status_change_callback) { return -1; }
int user_status_change_scheduler(user_state*) { return 0; }
int user_auto_login_scheduler(user_state*) { return 0; }
void user_login_result(int32_t, int32_t) {}
