#pragma once
// The account client: one user logged in at a time, kept alive by a ping,
// with its VIP state, profile and avatar. Every call and every report is on
// the UI thread; outcomes reach the application through one callback.
#include <cstdint>

struct WINDOW;

// Events of member_event_callback(event, code).
constexpr int32_t MEMBER_EVENT_LOGIN = 0;         // code 0
constexpr int32_t MEMBER_EVENT_LOGIN_FAILED = 1;  // the failure code
constexpr int32_t MEMBER_EVENT_AVATAR = 2;        // code 0
constexpr int32_t MEMBER_EVENT_KICKED = 3;        // -107
constexpr int32_t MEMBER_EVENT_LOST = 4;          // -108
constexpr int32_t MEMBER_EVENT_LOGOUT = 5;        // code 0

// Account states.
constexpr uint32_t MEMBER_STATE_IDLE = 0;
constexpr uint32_t MEMBER_STATE_LOGGING_IN = 1;
constexpr uint32_t MEMBER_STATE_LOGGED_IN = 2;
constexpr uint32_t MEMBER_STATE_LOGGED_OUT = 3;
constexpr uint32_t MEMBER_STATE_ERROR = 4;

constexpr uint32_t MEMBER_LOGIN_TYPE_NO_PING = 9;
constexpr int MEMBER_PING_PERIOD_MS = 300000;
constexpr int MEMBER_PING_TIMER_ID = 1;

typedef void (*member_event_callback)(int32_t event, int32_t code);

struct member_info {
  uint32_t vip_flag;
  uint64_t user_id;
  char user_name[32];  // GBK; the decimal user number when the account has no display name
  char nickname[32];   // GBK
  char title[16];      // UTF-8
  uint16_t level;
  uint16_t vip_grade;
  uint32_t points;
  uint32_t next_level_points;
  uint32_t extra_value;
  uint32_t days_to_next_level;
  char avatar_path[256];
};

// Clears the module, makes the hidden window that carries the ping timer and
// transfer completions, and prepares the protocol layer on the storage
// directory. Always 0.
int init_member_modular(member_event_callback callback, const char* directory, uint32_t directory_length,
                        uint32_t login_type, const char* version);
// Stops the ping timer, destroys the hidden window and forgets the session;
// the application never calls it (the client lives as long as the process).
int uninit_member_modular();

// The password is hashed first unless is_hashed. 0 when the login went out
// (state 1; the outcome comes as event 0 or 1); -106 while logging in or
// logged in; otherwise the failure of sending, with no event.
int member_login_by_utf8(const char* user_name, uint32_t user_name_length, const char* password, int is_hashed);
// In state 2: tells the server, reports event 5 at once; else -106.
int member_logout();
// In state 2 copies the account information; else -106.
int get_member_info(member_info* out);
int is_member_logined();
const char* get_member_error_info(int code);
const char* member_get_version();
WINDOW* member_get_wnd();
