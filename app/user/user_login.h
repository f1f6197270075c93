#pragma once
// The modal login window the account module opens.
#include <cstdint>

struct WIDGET;
struct WINDOW;
struct user_state;

constexpr int USER_LOGIN_CANCEL_TIMER = 9001;
constexpr int USER_LOGIN_CANCEL_DELAY_MS = 1000;
constexpr int USER_LOGIN_SLIDE_IN = 6;
constexpr int USER_LOGIN_SLIDE_OUT = 5;
constexpr float USER_LOGIN_SLIDE_SECONDS = 0.6f;

// Widget ids inside the window.
enum user_login_widget_id {
  USER_LOGIN_CONTAINER = 1,
  USER_LOGIN_BODY = 2,  // also the region inside the container
  USER_LOGIN_CANCEL = 3,
  USER_LOGIN_TITLE = 4,
  USER_LOGIN_ACCOUNT = 5,
  USER_LOGIN_PASSWORD = 6,
  USER_LOGIN_ERROR = 7,
  USER_LOGIN_BUTTON = 8,
};

// Opens the login window: owned by the widget when one is given (the
// account's owner becomes its internal id), with the title and the text of
// the account client's error code (none for 0). A window already open is
// closed first. 0, or -1 when the window cannot be made.
int user_login_open(user_state* user, WIDGET* owner, const char* title, int error_code);
// The open login window, or null.
WINDOW* user_login_get_window();
// The texts it shows (for tests and dumps); null without a window.
const char* user_login_get_title();
const char* user_login_get_error();
const char* user_login_get_hint();
// Closes the window without touching the account state.
void user_login_close_all();
// What the login button and the password's return key do.
int ui_login_respone(WINDOW* window);
// What the cancel button does: the slide-out and the 1,000 ms timer.
int ui_login_window_cancel_btn_onclick(WINDOW* window);
int user_get_owner_id(user_state* user);
