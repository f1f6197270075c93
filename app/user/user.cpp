/*
 * Keeps the account record and moves it between logged out, logging in, logged in and retry.
 * user_login hands the name and password to the account client, and the answer comes back through
 * user_login_result, which updates the record and the stored settings and then tells the
 * listeners. A login that went out is counted as app work until its outcome, a logout or
 * user_uninit releases it. The calls that log in, log out and query the account go through the
 * table g_member points at, so a test can replace them. The record must be created before client
 * events can change it.
 */
#include "app/user/user.h"

#include <string.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "app/core/app_module.h"
#include "app/core/app_work.h"
#include "app/user/user_login.h"
#include "evm/build_em/ev_task_manager.h"
#include "member/src/member_interface.h"
#include "toolkit/ios_interface/paths.h"
#include "toolkit/resource/resource.h"
#include "toolkit/widget/widget.h"
#include "toolkit/eui/eui.h"

namespace {

// Limit in bytes, without the terminating zero.
constexpr size_t kTextMax = 255;

// The callback alone identifies an entry; user_data is handed back to it untouched.
struct listener {
  user_status_change_callback callback;
  void* user_data;
};

}  // namespace

// The two texts are heap copies the record owns. Replace them through set_text and release them
// through free_text, so that the old bytes are wiped before the memory goes back.
struct user_state {
  std::vector<listener> listeners;
  char* account = nullptr;
  char* password = nullptr;
  uint32_t vip_flag = 0;
  uint32_t vip_rank = 0;
  uint32_t user_id = 0;
  uint32_t status = USER_LOGGED_OUT;
  uint32_t auto_login = 0;
  // Kept as an id and not as a pointer, so that a widget destroyed in the meantime is noticed by
  // is_widget_internal_id_valid. 0 means no owner.
  int owner = 0;  // internal id of the widget that opened the login window
  // True from an accepted login start until work_done. It pairs one app_work_begin with one
  // app_work_end however many logins or outcomes overlap.
  bool awaiting = false;
  // Set once init_member_modular has been called, so that user_destroy calls uninit_member_modular
  // just for a record that started the client.
  bool member_started = false;  // a login went out and its outcome is counted as work
};

namespace {

// Frees an owned text; a password is wiped first with a wipe the compiler
// keeps.
void free_text(char*& text) {
  if (!text) return;
  explicit_bzero(text, std::strlen(text));
  delete[] text;
  text = nullptr;
}

// A copy cut after the last whole UTF-8 character within 255 bytes.
char* copy_text(const char* text) {
  // Reading at most 256 bytes is enough to tell a text that fits from one that is too long.
  size_t n = strnlen(text, kTextMax + 1);
  if (n > kTextMax) {
    // text[n] is the first byte to be dropped. While it is a continuation byte (10xxxxxx) the cut
    // would split a character, so it moves back. With a three-byte character at 254 to 256, n goes
    // from 255 to 254 and the whole character is left out.
    n = kTextMax;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  auto* out = new (std::nothrow) char[n + 1];
  if (!out) return nullptr;
  std::memcpy(out, text, n);
  out[n] = 0;
  return out;
}

// The copy is made before the old text is freed: a failed allocation (-1) keeps the old value, and
// passing the slot's own text works. A null text changes nothing and returns 0.
int set_text(user_state* user, char*& slot, const char* text) {
  if (!user || !text) return 0;
  char* copy = copy_text(text);
  if (!copy) return -1;
  free_text(slot);
  slot = copy;
  return 0;
}

// ui.member.auto_login is not among the items reset, so that setting outlives a logout.
void clear_stored_items() {
  evm_settings_set_str_item("ui.member.name", "");
  evm_settings_set_int_item("ui.member.loginstatus", 0);
  evm_settings_set_int_item("ui.member.viprank", 0);
  evm_settings_set_bool_item("ui.member.isvip", 0);
  evm_settings_set_int_item("ui.member.userid", 0);
}

// The initialisers are matched by position and must keep the field order of user_member_calls.
const user_member_calls kMember = {member_login_by_utf8, member_logout, get_member_info, is_member_logined,
                                   get_member_error_info};
const user_member_calls* g_member = &kMember;
// Takes precedence over the registry's record when set; null means the registry is asked.
user_state* g_event_record = nullptr;

// May be called more than once for a login: the flag is dropped before the work ends, and later
// calls return at once.
void work_done(user_state* user) {
  if (!user->awaiting) return;
  user->awaiting = false;
  app_work_end();
}

user_state* registry_user() {
  if (g_event_record) return g_event_record;
  user_state* user = nullptr;
  app_module_get_user(&user);
  return user;
}

}  // namespace

KX_RECT user_table[USER_TABLE_ROWS] = {};

const user_member_calls& user_get_member_calls() { return *g_member; }
void user_set_member_calls(const user_member_calls* calls) { g_member = calls ? calls : &kMember; }
void user_set_event_record(user_state* user) { g_event_record = user; }

// A slot that is already filled is left as it is and counts as success. The slot is written last,
// after the record has been loaded.
int user_create(user_state** slot) {
  if (!slot) return -1;
  if (*slot) return 0;
  auto* user = new (std::nothrow) user_state{};
  if (!user) return -1;
  if (const char* base = get_resource_path())
    load_resource_from_xmlfile((std::string(base) + "login_window_res.xml").c_str());
  // The account client's hidden window needs the toolkit: without one
  // (a registry started headless in tests) there is no account client.
  if (get_module_window_manager()) {
    const char* tmp = get_temporary_path();
    // The callback receives no record, so user_login_result has to look one up through
    // registry_user. A missing temporary path is passed as an empty text of length 0.
    init_member_modular(user_login_result, tmp ? tmp : "", tmp ? static_cast<uint32_t>(std::strlen(tmp)) : 0,
                        MEMBER_LOGIN_TYPE_NO_PING, "1.1.1.35");
    user->member_started = true;
  }
  // Runs after the client's start because it asks the client whether a stored login still holds.
  user_init(user);
  *slot = user;
  return 0;
}

// The login window goes first, since its record points at this user and its buttons would use it.
int user_destroy(user_state* user) {
  if (!user) return 0;
  user_login_close_all();
  user_uninit(user);
  // The account client's hidden window goes while the toolkit still runs.
  if (user->member_started) uninit_member_modular();
  delete user;
  return 0;
}

// Loads the record from the settings. A value is taken when its getter returns 0; otherwise the
// field keeps what it had, which is zero in a new or uninitialised record.
int user_init(user_state* user) {
  if (!user) return -1;
  user->listeners.clear();
  int32_t value = 0;
  if (evm_settings_get_bool_item("ui.member.auto_login", &value) == 0) user->auto_login = value ? 1 : 0;
  char name[kTextMax + 1] = {};
  if (evm_settings_get_str_item("ui.member.name", name) == 0 && name[0]) set_text(user, user->account, name);
  value = 0;
  if (evm_settings_get_int_item("ui.member.loginstatus", &value) == 0)
    user->status = value == USER_LOGIN_RETRY ? USER_LOGGED_OUT : static_cast<uint32_t>(value);
  value = 0;
  if (evm_settings_get_int_item("ui.member.userid", &value) == 0) user->user_id = static_cast<uint32_t>(value);
  value = 0;
  if (evm_settings_get_int_item("ui.member.viprank", &value) == 0) user->vip_rank = static_cast<uint32_t>(value);
  value = 0;
  if (evm_settings_get_bool_item("ui.member.isvip", &value) == 0) user->vip_flag = value ? 1 : 0;
  // Only the states a stored run can end in; anything else reads as logged out.
  if (user->status != USER_LOGGED_IN) user->status = USER_LOGGED_OUT;
  // The password is never stored, so a new run's account client is logged
  // out: the state shown is the client's, the name kept for the login form.
  if (user->status == USER_LOGGED_IN && !g_member->is_logined()) {
    // A stored status 2 with a client that is not logged in ends here as 0, and the stored status
    // is corrected too.
    user->status = USER_LOGGED_OUT;
    user->vip_flag = user->vip_rank = user->user_id = 0;
    evm_settings_set_int_item("ui.member.loginstatus", USER_LOGGED_OUT);
  }
  return 0;
}

// Empties the record but does not free it, so user_init can fill it again. An outstanding login's
// work is released first, since its outcome may find no record later.
int user_uninit(user_state* user) {
  if (!user) return -1;
  work_done(user);
  user->listeners.clear();
  free_text(user->account);
  free_text(user->password);
  user->vip_flag = user->vip_rank = user->user_id = user->status = user->auto_login = 0;
  user->owner = 0;
  return 0;
}

// Both accepted sizes get the same rows, which are in points. For another size the table stays
// zeroed and the result is still 0. Each row is left, top, right, bottom: row 13 is 57 wide and 26
// high.
int user_init_table(int width, int height) {
  std::memset(user_table, 0, sizeof user_table);
  if (!((width == 640 && height == 960) || (width == 320 && height == 480))) return 0;
  user_table[0] = {0, 20, 320, 480};
  user_table[1] = {0, 55, 320, 380};
  user_table[2] = {0, 0, 320, 44};
  user_table[5] = {51, -1, 269, 71};
  user_table[6] = {15, 67, 305, 109};
  user_table[7] = {25, 100, 101, 175};
  user_table[9] = {101, 100, 294, 175};
  user_table[13] = {10, 8, 67, 34};
  user_table[14] = {111, 106, 284, 128};
  user_table[15] = {111, 141, 284, 169};
  user_table[16] = {35, 185, 285, 205};
  user_table[17] = {25, 205, 295, 239};
  user_table[18] = {10, 245, 310, 265};
  return 0;
}

const KX_RECT* user_get_table() { return user_table; }

// Points into the record, so it holds until the account is set again or freed; null when no name
// is set.
const char* user_get_account(user_state* user) { return user ? user->account : nullptr; }
const char* user_get_password(user_state* user) { return user ? user->password : nullptr; }
uint32_t user_get_account_vip_rank(user_state* user) { return user ? user->vip_rank : 0; }
uint32_t user_get_account_user_id(user_state* user) { return user ? user->user_id : 0; }
uint32_t user_account_is_vip(user_state* user) { return user ? user->vip_flag : 0; }
uint32_t user_login_status_check(user_state* user) { return user ? user->status : USER_LOGIN_RETRY; }

int user_set_owner_id(user_state* user, int internal_id) {
  if (!user) return -1;
  user->owner = internal_id;
  return 0;
}

int user_get_owner_id(user_state* user) { return user ? user->owner : 0; }

int user_set_account(user_state* user, const char* text) { return user ? set_text(user, user->account, text) : 0; }
int user_set_password(user_state* user, const char* text) { return user ? set_text(user, user->password, text) : 0; }

// Saves the name and the auto-login flag, then starts the login. 0 means that it was started, not
// that the account is signed in.
int user_login(user_state* user) {
  if (!user) return -1;
  evm_settings_set_bool_item("ui.member.auto_login", static_cast<int32_t>(user->auto_login));
  evm_settings_set_str_item("ui.member.name", user->account ? user->account : "");
  const char* account = user->account ? user->account : "";
  // The length is in bytes. The final 0 says that the password is passed as it was typed.
  const int rc = g_member->login_by_utf8(account, static_cast<uint32_t>(std::strlen(account)),
                                      user->password ? user->password : "", 0);
  if (rc != 0) {
    // No event follows a refused start: back to logged out, and the window
    // again (when its owner is still there) with the reason.
    user->status = USER_LOGGED_OUT;
    // Freed before the window opens again, so the password field of the new window starts empty.
    free_text(user->password);
    user_status_change_scheduler(user);
    // The owner is read after the listeners have run, so one that reset the login keeps the window
    // closed. The null owner leaves the stored owner id in place.
    if (user->owner && is_widget_internal_id_valid(user->owner)) user_login_open(user, nullptr, nullptr, rc);
    return rc;
  }
  user->status = USER_LOGGING_IN;
  // A second start before the first outcome is not counted again, because one outcome ends the
  // work.
  if (!user->awaiting) {
    user->awaiting = true;
    app_work_begin();
  }
  user_status_change_scheduler(user);
  return 0;
}

// The record and settings are cleared before the client is told and the listeners run, so whoever
// reads the account from there finds it logged out.
int user_logout(user_state* user) {
  if (!user) return -1;
  clear_stored_items();
  free_text(user->account);
  free_text(user->password);
  user->owner = 0;
  user->vip_flag = user->vip_rank = user->user_id = 0;
  user->status = USER_LOGGED_OUT;
  work_done(user);
  if (g_member->is_logined()) g_member->logout();
  user_status_change_scheduler(user);
  return 0;
}

int user_ui_logout(user_state* user) { return user_logout(user); }

// Statuses 0 and 3 pass, so a window shown after a refusal can be opened anew.
int user_ui_login(user_state* user, WIDGET* widget, const char* title) {
  if (!user || !widget) return -1;
  if (user->status == USER_LOGGING_IN || user->status == USER_LOGGED_IN) return -1;
  return user_login_open(user, widget, title, 0);
}

// Used when the login window is cancelled. Without an owner, a later refusal does not bring the
// window back; the name and password are kept.
int user_login_reset(user_state* user) {
  if (!user) return -1;
  user->status = USER_LOGGED_OUT;
  user->owner = 0;
  user_status_change_scheduler(user);
  return 0;
}

// The same callback with other user_data is also ignored and the first user_data stays. An
// allocation failure is returned as -1 and does not leave as an exception.
int user_register_status_change_callback_func(user_state* user, user_status_change_callback callback,
                                              void* user_data) {
  if (!user || !callback) return -1;
  for (const listener& l : user->listeners)
    if (l.callback == callback) return 0;
  try {
    user->listeners.push_back({callback, user_data});
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return 0;
}

// A callback that is not registered is not an error and gives 0.
int user_unregister_status_change_callback_func(user_state* user, user_status_change_callback callback) {
  if (!user) return -1;
  for (auto it = user->listeners.begin(); it != user->listeners.end(); ++it) {
    if (it->callback == callback) {
      user->listeners.erase(it);
      return 0;
    }
  }
  return 0;
}

// With A and B registered, if A removes B then B is not called in this round; a listener that A
// adds waits for the next change. The listeners' results are ignored.
int user_status_change_scheduler(user_state* user) {
  if (!user) return -1;
  // A listener may unregister itself (or others) while the list runs: walk
  // a copy, and skip entries no longer registered.
  const std::vector<listener> snapshot = user->listeners;
  for (const listener& l : snapshot) {
    bool still = false;
    for (const listener& now : user->listeners) still = still || now.callback == l.callback;
    if (still) l.callback(user, l.user_data);
  }
  return 0;
}

// Starts no login; it just tells the listeners the current status.
int user_auto_login_scheduler(user_state* user) { return user_status_change_scheduler(user); }

// Both login outcomes release the counted work before the listeners hear of them. Without a record
// the event is dropped.
void user_login_result(int32_t event, int32_t code) {
  user_state* user = registry_user();
  if (!user) return;
  if (event == MEMBER_EVENT_LOGIN || event == MEMBER_EVENT_LOGIN_FAILED) work_done(user);
  switch (event) {
    case MEMBER_EVENT_LOGIN: {
      member_info info{};
      g_member->get_info(&info);
      // Keeps the low 32 bits of the client's id: 4294967301 becomes 5.
      const auto user_id = static_cast<uint32_t>(info.user_id & 0xFFFFFFFFu);
      evm_settings_set_int_item("ui.member.viprank", info.vip_grade);
      evm_settings_set_bool_item("ui.member.isvip", info.vip_flag ? 1 : 0);
      evm_settings_set_int_item("ui.member.loginstatus", USER_LOGGED_IN);
      // Ids above the signed range are stored as negative numbers, and user_init's cast restores
      // them: 4000000000 is stored as -294967296.
      evm_settings_set_int_item("ui.member.userid", static_cast<int32_t>(user_id));
      user->user_id = user_id;
      user->vip_rank = info.vip_grade;
      user->vip_flag = info.vip_flag;
      user->status = USER_LOGGED_IN;
      explicit_bzero(&info, sizeof info);
      user_status_change_scheduler(user);
      break;
    }
    case MEMBER_EVENT_LOGIN_FAILED:
      free_text(user->password);
      // The window is opened before the status is chosen: retry means it is really on screen, and
      // a missing owner or a failed window gives logged out.
      if (user->owner && is_widget_internal_id_valid(user->owner) &&
          user_login_open(user, nullptr, nullptr, code) == 0) {
        user->status = USER_LOGIN_RETRY;
      } else {
        user->status = USER_LOGGED_OUT;
      }
      user_status_change_scheduler(user);
      break;
    case MEMBER_EVENT_LOGOUT:
      user->status = USER_LOGGED_OUT;
      user_status_change_scheduler(user);
      break;
    default:  // avatar, kicked, connection lost
      break;
  }
}
