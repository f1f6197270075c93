/*
 * Builds the modal login window and turns its input into calls on the account module. A
 * login_record hangs on the window as widget data, and the window's destroy event frees it, so
 * destroying the window is how the form is dismissed. The login button and the password field's
 * return key both end in ui_login_respone, which stores the texts, destroys the window and then
 * starts the login. Cancel slides the window out and leaves the destruction to a timer. One window
 * is open at a time, known by g_window and g_record.
 */
#include "app/user/user_login.h"

#include <string.h>

#include <cstring>
#include <new>
#include <string>

#include "app/main_wnd/app_main_draw.h"
#include "app/user/user.h"
#include "evm/build_em/ev_task_manager.h"
#include "member/src/member_interface.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/event/event.h"
#include "toolkit/resource/resource.h"
#include "toolkit/timer/timer.h"
#include "toolkit/widget/button.h"
#include "toolkit/widget/container.h"
#include "toolkit/widget/edit.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"

namespace {

constexpr int kWindowFlags = 0x1000000;
constexpr int kRegionAttr = 256;
constexpr int kPasswordAttr = 270;
constexpr int kTextMax = 255;
const KX_RECT full_rect{0, 0, 320, 480};
const char kEmptyFields[] = "密码和帐号不能为空";

// Owned by the window once that exists and freed in window_destroyed. The widget pointers are
// borrowed and end with the window.
struct login_record {
  WIDGET* owner;
  WINDOW* window;
  WIDGET* container;
  WIDGET* body;
  WIDGET* title_widget;
  WIDGET* account_edit;
  WIDGET* password_edit;
  WIDGET* error_widget;
  user_state* user;
  char title[kTextMax + 1];
  char error[kTextMax + 1];
  char hint[kTextMax + 1];
  // Set by cancel. It blocks a login or a second cancel while the window slides out.
  bool closing;
};

// Checked before g_record is used: an id can be tested after its window has gone, a pointer
// cannot.
int g_window = 0;  // internal id of the open window
login_record* g_record = nullptr;

// Finds the record through the owning window, so painters need no data on their own widget. Null
// once window_destroyed has cleared it.
login_record* record_of(WIDGET* w) {
  WIDGET* window = w ? get_owner_window(w) : nullptr;
  return window ? static_cast<login_record*>(get_widget_data(window)) : nullptr;
}

login_record* open_record() {
  if (!g_window || !is_widget_internal_id_valid(g_window)) return nullptr;
  return g_record;
}

void draw_image(CANVAS* canvas, const char* a, const char* b, const KX_RECT& r, int mode) {
  app_draw_resource(canvas, get_resource3("user_login_window", a, b), &r, mode);
}

int window_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  KX_RECT r{};
  get_widget_client_rect(w, &r);
  fill_canvas(canvas, 0, &r);
  return 0;
}

// Painted back to front: plain fill, background image, header image, header text.
int body_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  KX_RECT r{};
  get_widget_client_rect(w, &r);
  fill_canvas(canvas, 0xFF777777u, &r);
  draw_image(canvas, "body", "bg", r, 8);
  draw_image(canvas, "headbar", "bg", user_table[2], 7);
  app_draw_text(canvas, "20_white_center_bold", "登录", &user_table[2], false);
  return 0;
}

// The region's rows are relative to the container's top (row 1).
KX_RECT in_region(int row) {
  KX_RECT r = user_table[row];
  return r;
}

int region_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  login_record* rec = record_of(w);
  draw_image(canvas, "context", "bg", in_region(5), 7);
  draw_image(canvas, "context", "account_passwd_bg_left", in_region(7), 7);
  draw_image(canvas, "context", "account_passwd_bg_right", in_region(9), 7);
  if (rec && rec->hint[0]) {
    KX_RECT r = in_region(18);
    app_draw_text(canvas, "16_gray_center", rec->hint, &r, false);
  }
  return 0;
}

int title_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  login_record* rec = record_of(w);
  KX_RECT r{};
  get_widget_client_rect(w, &r);
  if (rec && rec->title[0]) app_draw_text(canvas, "14_red_center", rec->title, &r, false);
  return 0;
}

// The text is read from the record at paint time, so changing rec->error and invalidating this
// widget is enough to show it.
int error_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  login_record* rec = record_of(w);
  KX_RECT r{};
  get_widget_client_rect(w, &r);
  if (rec && rec->error[0]) app_draw_text(canvas, "14_red_left", rec->error, &r, false);
  return 0;
}

// The buttons have empty captions; their look comes from the image picked by the pressed
// attribute.
int button_paint(WIDGET* w, CANVAS* canvas, const char* group, const char* on, const char* off) {
  KX_RECT r{};
  get_widget_client_rect(w, &r);
  const bool down = test_widget_attribute(w, WIDGET_ATTR_PRESSED) != 0;
  draw_image(canvas, group, down ? on : off, r, 7);
  return 0;
}

int cancel_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  return button_paint(w, canvas, "headbar", "cancel_on", "cancel");
}
int login_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  return button_paint(w, canvas, "bottom", "login_on", "login");
}

// Wipes and frees the record, then clears the widget data so that later lookups find null. The
// globals are cleared just when they name this window; one that failed during user_login_init was
// not entered there.
int window_destroyed(WIDGET* w, int, void*, int*) {
  auto* rec = static_cast<login_record*>(get_widget_data(w));
  if (rec) {
    explicit_bzero(rec, sizeof *rec);
    delete rec;
  }
  set_widget_data(w, nullptr);
  if (g_window == get_widget_internal_id(w)) {
    g_window = 0;
    g_record = nullptr;
  }
  return 0;
}

// The password edit and the login button point at the record; they let go
// of it when they go.
int clean_item_data(WIDGET* w, int, void*, int*) {
  set_widget_data(w, nullptr);
  return 0;
}

// Does nothing once clean_item_data has cleared the button's data.
int login_click(WIDGET* w, int, void*, int*) {
  if (!get_widget_data(w)) return 0;
  WIDGET* window = get_owner_window(w);
  if (window) ui_login_respone(as_window(window));
  return 0;
}

int password_return(WIDGET* edit) {
  if (!get_widget_data(edit)) return 0;
  WIDGET* window = get_owner_window(edit);
  if (window) ui_login_respone(as_window(window));
  return 0;
}

int cancel_click(WIDGET* w, int, void*, int*) {
  WIDGET* window = get_owner_window(w);
  if (window) ui_login_window_cancel_btn_onclick(as_window(window));
  return 0;
}

// Ends a cancel after the slide-out. Other timers get 1 and are left alone.
int ui_login_window_cancel_timeout(WIDGET* w, int, void* param, int*) {
  if (event_value_of(param) != USER_LOGIN_CANCEL_TIMER) return 1;
  remove_timer(w, USER_LOGIN_CANCEL_TIMER);
  auto* rec = static_cast<login_record*>(get_widget_data(w));
  // Read before destroy_window, which frees the record. The reset comes last, so the listeners it
  // calls run with the window already gone.
  user_state* user = rec ? rec->user : nullptr;
  destroy_window(as_window(w));
  if (user) user_login_reset(user);
  return 0;
}

// Fills the record and builds the widgets. On -1 the caller cleans up: rec->window tells whether a
// window already owns the record.
int user_login_init(login_record* rec, user_state* user, WIDGET* owner, int error_code, const char* title) {
  rec->user = user;
  // Without an owner the account keeps its earlier owner id, which the reopening after a refused
  // login relies on.
  if (owner) {
    user_set_owner_id(user, get_widget_internal_id(owner));
    rec->owner = owner;
  }
  app_copy_cut_utf8(rec->title, sizeof rec->title, title ? title : "");
  if (error_code != 0) app_copy_cut_utf8(rec->error, sizeof rec->error, user_get_member_calls().error_info(error_code));
  char web[kTextMax + 1] = {};
  // The hint appears just when a server name is stored: "abc" gives "您还可以到abc创建帐号".
  if (evm_settings_get_str_item("ui.server.account_web", web) == 0 && web[0]) {
    const std::string hint = std::string("您还可以到") + web + "创建帐号";
    app_copy_cut_utf8(rec->hint, sizeof rec->hint, hint.c_str());
  }

  WINDOW* window = create_window(0, &full_rect, 0, kWindowFlags);
  if (!window) return -1;
  rec->window = window;
  // Attached right after creation, together with the destroy handler, so that destroying the
  // window at a later failure also frees the record.
  set_widget_data(&window->widget, rec);
  connect_event(&window->widget, EVENT_DESTROY, nullptr, window_destroyed, 0);
  connect_event(&window->widget, EVENT_TIMER, nullptr, ui_login_window_cancel_timeout, 0);
  set_window_render_handler(window, window_paint);

  rec->body = create_widget(USER_LOGIN_BODY, &window->widget, &user_table[0], 1, 0, WIDGET_TYPE_PLAIN);
  if (!rec->body) return -1;
  set_widget_render_handler(rec->body, body_paint);
  rec->container = create_container(USER_LOGIN_CONTAINER, rec->body, &user_table[1], 0, 1);
  if (!rec->container) return -1;
  container_register_keyboard_notify(rec->container);
  // Moves row 1 to the container's origin with its size unchanged: {0, 55, 320, 380} becomes {0,
  // 0, 320, 325}.
  KX_RECT region_rect = user_table[1];
  region_rect.right -= region_rect.left;
  region_rect.bottom -= region_rect.top;
  region_rect.left = region_rect.top = 0;
  WIDGET* region = create_widget(USER_LOGIN_BODY, rec->container, &region_rect, 1, kRegionAttr, WIDGET_TYPE_PLAIN);
  if (!region) return -1;
  set_widget_render_handler(region, region_paint);

  WIDGET* cancel = create_button(USER_LOGIN_CANCEL, rec->body, &user_table[13], 1, 0, "");
  if (!cancel) return -1;
  set_widget_render_handler(cancel, cancel_paint);
  connect_event(cancel, EVENT_LCLICK, nullptr, cancel_click, 0);

  rec->title_widget = create_widget(USER_LOGIN_TITLE, region, &user_table[6], 1, 0, WIDGET_TYPE_PLAIN);
  if (!rec->title_widget) return -1;
  set_widget_render_handler(rec->title_widget, title_paint);

  const char* account = user_get_account(user);
  rec->account_edit = create_edit(USER_LOGIN_ACCOUNT, region, &user_table[14], 1, 0, account ? account : "");
  // Null after a refused login, which frees the password, so the field is then empty while the
  // account is filled in.
  const char* password = user_get_password(user);
  rec->password_edit =
      create_edit(USER_LOGIN_PASSWORD, region, &user_table[15], 1, kPasswordAttr, password ? password : "");
  if (!rec->account_edit || !rec->password_edit) return -1;
  // Non-null data is what password_return takes as permission to act; clean_item_data removes it
  // when the edit is destroyed.
  set_widget_data(rec->password_edit, rec);
  connect_event(rec->password_edit, EVENT_DESTROY, nullptr, clean_item_data, 0);
  edit_set_return_handler(rec->password_edit, password_return);

  rec->error_widget = create_widget(USER_LOGIN_ERROR, region, &user_table[16], 1, 0, WIDGET_TYPE_PLAIN);
  if (!rec->error_widget) return -1;
  set_widget_render_handler(rec->error_widget, error_paint);

  WIDGET* login = create_button(USER_LOGIN_BUTTON, region, &user_table[17], 1, 0, "");
  if (!login) return -1;
  set_widget_data(login, rec);
  set_widget_render_handler(login, login_paint);
  connect_event(login, EVENT_LCLICK, nullptr, login_click, 0);
  connect_event(login, EVENT_DESTROY, nullptr, clean_item_data, 0);

  set_widget_animation(&window->widget, USER_LOGIN_SLIDE_IN, USER_LOGIN_SLIDE_SECONDS, 0);
  show_modal_window_ex(window);
  return 0;
}

}  // namespace

// The globals are set after the window is complete, so the accessors do not see a half-built one.
int user_login_open(user_state* user, WIDGET* owner, const char* title, int error_code) {
  if (!user) return -1;
  user_login_close_all();
  auto* rec = new (std::nothrow) login_record{};
  if (!rec) return -1;
  if (user_login_init(rec, user, owner, error_code, title) != 0) {
    if (rec->window) destroy_window(rec->window);  // frees the record
    else delete rec;
    return -1;
  }
  g_window = get_widget_internal_id(&rec->window->widget);
  g_record = rec;
  return 0;
}

WINDOW* user_login_get_window() {
  login_record* rec = open_record();
  return rec ? rec->window : nullptr;
}

// Points into the record and ends with the window, as do the error and the hint.
const char* user_login_get_title() {
  login_record* rec = open_record();
  return rec ? rec->title : nullptr;
}
const char* user_login_get_error() {
  login_record* rec = open_record();
  return rec ? rec->error : nullptr;
}
const char* user_login_get_hint() {
  login_record* rec = open_record();
  return rec ? rec->hint : nullptr;
}

// Neither the owner nor the status changes and no listener is called, unlike a cancel.
void user_login_close_all() {
  if (login_record* rec = open_record()) destroy_window(rec->window);
  g_window = 0;
  g_record = nullptr;
}

// Takes the input and starts the login. -1 means no record or a cancel under way; empty fields
// give 0 with the window left open and an error text.
int ui_login_respone(WINDOW* window) {
  auto* rec = window ? static_cast<login_record*>(get_widget_data(&window->widget)) : nullptr;
  if (!rec || rec->closing) return -1;
  char account[kTextMax + 1] = {};
  char password[kTextMax + 1] = {};
  edit_get_content(rec->account_edit, account, kTextMax);
  edit_get_content(rec->password_edit, password, kTextMax);
  if (!account[0] || !password[0]) {
    explicit_bzero(password, sizeof password);
    app_copy_cut_utf8(rec->error, sizeof rec->error, kEmptyFields);
    invalidate_widget(rec->error_widget, nullptr);
    return 0;
  }
  // Taken before destroy_window frees the record.
  user_state* user = rec->user;
  user_set_account(user, account);
  user_set_password(user, password);
  explicit_bzero(password, sizeof password);
  // The typed password is cleared from the edit as well as from the local buffer.
  edit_set_content(rec->password_edit, "");
  // Goes before user_login, because a refused start opens a new login window from inside that
  // call.
  destroy_window(window);
  user_login(user);
  return 0;
}

int ui_login_window_cancel_btn_onclick(WINDOW* window) {
  auto* rec = window ? static_cast<login_record*>(get_widget_data(&window->widget)) : nullptr;
  if (!rec || rec->closing) return -1;
  rec->closing = true;
  // The timer runs 1000 ms and the slide 600 ms, so the animation has 400 ms to spare before the
  // window is destroyed.
  add_timer(&window->widget, USER_LOGIN_CANCEL_TIMER, USER_LOGIN_CANCEL_DELAY_MS);
  set_widget_animation(&window->widget, USER_LOGIN_SLIDE_OUT, USER_LOGIN_SLIDE_SECONDS, 0);
  return 0;
}
