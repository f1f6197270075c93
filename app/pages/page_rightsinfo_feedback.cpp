/*
 * Shows a modal page with version entries and an account area, and opens text pages from it.
 * Create and init pass a record on to a static copy; the pkzp pointers, null while a page is
 * closed, tell the handlers what is open. Opening a text page hides the main window, and its
 * return button shows it again. The login and logout buttons only call through the g_calls table.
 * The title, rank badge and buttons follow in ui_rights_login_callback_func, which is registered
 * as status listener and must run after the static record is filled.
 */
#include "app/pages/page_rightsinfo_feedback.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "app/core/app_module.h"
#include "app/main_wnd/app_main_draw.h"
#include "app/pages/page_movie_detail.h"
#include "app/user/user.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/event/event.h"
#include "toolkit/ios_interface/paths.h"
#include "toolkit/resource/resource.h"
#include "toolkit/widget/button.h"
#include "toolkit/widget/text.h"
#include "toolkit/widget/textboard.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"

// The widgets carry the addresses of these records as their data, so the records are static and
// stay valid after a window is gone. The plain one is the main page, the numbered ones belong to
// the child pages.
page_rightsinfo_feedback_data pkz_page_rightsinfo_feedback;
page_rightsinfo_feedback_data pkz_page_rightsinfo_feedback1;
page_rightsinfo_feedback_data pkz_page_rightsinfo_feedback2;
page_rightsinfo_feedback_data pkz_page_rightsinfo_feedback3;
page_rightsinfo_feedback_data pkz_page_rightsinfo_feedback4;
page_rightsinfo_feedback_data pkz_page_rightsinfo_feedback5;
// Null means the page is closed; otherwise each points at the static record of the same number.
// Closing clears the pointer before the window goes.
page_rightsinfo_feedback_data* pkzp_page_rightsinfo_feedback;
page_rightsinfo_feedback_data* pkzp_page_rightsinfo_feedback1;
page_rightsinfo_feedback_data* pkzp_page_rightsinfo_feedback2;
page_rightsinfo_feedback_data* pkzp_page_rightsinfo_feedback3;
page_rightsinfo_feedback_data* pkzp_page_rightsinfo_feedback4;
page_rightsinfo_feedback_data* pkzp_page_rightsinfo_feedback5;

namespace {

constexpr int kModalStyle = 0x1000000;

// ---- calls into the account state and the message window ----

user_state* real_get_user() {
  // Starts as null, so a module that sets nothing yields a null user instead of a random pointer.
  user_state* u = nullptr;
  app_module_get_user(&u);
  return u;
}
int real_register(user_state* u, int (*cb)(user_state*, void*), void* data) {
  return user_register_status_change_callback_func(u, cb, data);
}
int real_status(user_state* u) { return static_cast<int>(user_login_status_check(u)); }
int real_is_vip(user_state* u) { return static_cast<int>(user_account_is_vip(u)); }
int real_rank(user_state* u) { return static_cast<int>(user_get_account_vip_rank(u)); }
void real_show_msg(const char* text) { _page_movie_detail_show_msg_wnd(nullptr, text, nullptr); }

// Filled by position, so the entries must stay in the order of the fields in
// page_rightsinfo_feedback_calls.
const page_rightsinfo_feedback_calls kRealCalls = {
    real_get_user,   real_register,   user_auto_login_scheduler, user_ui_login, user_ui_logout,
    real_status,     user_get_account, real_is_vip,              real_rank,    real_show_msg,
};
// The user and login calls of this page go through this pointer, so a replaced table takes effect
// at the next call, even while the page is open.
const page_rightsinfo_feedback_calls* g_calls = &kRealCalls;

// ---- layout (320 x 480 points) ----

const KX_RECT full_rect{0, 20, 320, 480};
// Rectangles are left, top, right, bottom within the parent widget. The return button is a child
// of the head, so its rectangle is measured inside the head.
const KX_RECT head_rect{0, 0, 320, 44};
const KX_RECT body_rect{0, 43, 320, 480};
const KX_RECT sub_body_rect{0, 44, 320, 480};
const KX_RECT return_btn_rect{10, 8, 67, 34};
const KX_RECT btns_title1_rect{30, 50, 130, 90};
// Top cap, middle and bottom cap join without a gap: 86 to 96, 96 to 326 and 326 to 333. Changing
// one edge means changing its neighbour too.
const KX_RECT btn_top1_rect{12, 86, 308, 96};
const KX_RECT btn_mid1_rect{12, 96, 308, 326};
const KX_RECT btn_bottom1_rect{12, 326, 308, 333};
// Five rows of 48 points between the group's caps, a separator between two.
const KX_RECT btn1_rect{30, 92, 308, 140};
// The third entry sits above the second: on screen the order is 1, 3, 2, 4, 5. The numbers follow
// the click handlers, not the position.
const KX_RECT btn3_rect{30, 140, 308, 188};
const KX_RECT btn2_rect{30, 188, 308, 236};
const KX_RECT btn4_rect{30, 236, 308, 284};
const KX_RECT btn5_rect{30, 284, 308, 332};
// One point high, each at the top edge of the row below it: 140, 188, 236 and 284.
const KX_RECT sep_rects[4] = {{12, 140, 308, 141}, {12, 188, 308, 189}, {12, 236, 308, 237}, {12, 284, 308, 285}};
// Indexed by screen position. Each arrow is 14 points high and centred in its row: row 92 to 140
// has its middle at 116, so the arrow runs from 109 to 123, and the next ones follow 48 points
// apart.
const KX_RECT arrows_rects[5] = {
    {280, 109, 290, 123}, {280, 157, 290, 171}, {280, 205, 290, 219}, {280, 253, 290, 267}, {280, 301, 290, 315}};
const KX_RECT btns_title2_rect{20, 340, 220, 380};
const KX_RECT vip_rank_rect{256, 350, 280, 363};
// The login row uses the same cap pattern, from 378 to 424. The logout button lies over the same
// area, so the status callback shows either the login group or the logout button.
const KX_RECT btn_top2_rect{12, 378, 308, 388};
const KX_RECT btn_mid2_rect{12, 388, 308, 417};
const KX_RECT btn_bottom2_rect{12, 417, 308, 424};
const KX_RECT btn6_rect{30, 378, 308, 424};
const KX_RECT btn_logout_rect{13, 378, 307, 414};
const KX_RECT arrows6_rect{280, 394, 290, 408};

// Rank n has its badge at index n - 1, so rank 5 is id 26. The ids jump from 20 to 26 because 21
// to 25 belong to the entry buttons.
const int kVipIds[6] = {17, 18, 19, 20, 26, 27};
constexpr int kAccountTitle = 16;
constexpr int kLogout = 28;
// The caps, middle, button and arrow of the login row, shown and hidden together. They must match
// the ids given in build_page.
constexpr int kLoginIds[5] = {30, 31, 32, 33, 34};

const char kAccountText[] = "帐号信息";

// ---- painting ----

KX_RECT client(WIDGET* w) {
  KX_RECT r{};
  get_widget_client_rect(w, &r);
  return r;
}

// A null c selects the two-part resource key, otherwise the three-part one is used.
void draw(CANVAS* canvas, const char* a, const char* b, const char* c, const KX_RECT& r) {
  app_draw_resource(canvas, c ? get_resource3(a, b, c) : get_resource2(a, b), &r, 8);
}

// Draws at a fixed size from the widget's origin instead of its client rectangle. The body widget
// is 437 points high, for example, but its background is drawn 480 high.
void fill_over(WIDGET* w, CANVAS* canvas, const char* b, const char* c, int width, int height) {
  (void)w;
  const KX_RECT r{0, 0, width, height};
  draw(canvas, "vellmar_rights_wnd", b, c, r);
}

std::string text_of(WIDGET* w) {
  // A length of zero or less gives an empty string, which also keeps the cast to size_t below from
  // seeing a negative number.
  const int n = text_get_content_leng(w);
  if (n <= 0) return {};
  std::string s(static_cast<size_t>(n), '\0');
  text_get_content(w, s.data(), n);
  return s;
}

std::string face_of(WIDGET* w) {
  char face[64];
  button_get_face(w, face, sizeof face);
  return face;
}

// Gives the last part of the resource key. Pressed is tested first, so it wins over disabled.
const char* state_face(WIDGET* w) {
  if (test_widget_attribute(w, WIDGET_ATTR_PRESSED)) return "hover";
  return is_widget_enable(w) ? "normal" : "disable";
}

int head_paint_with(WIDGET* w, CANVAS* canvas, const char* title) {
  fill_over(w, canvas, "bg", "title_bg", 320, 44);
  const KX_RECT r = client(w);
  app_draw_text(canvas, "20_white_center_bold", title, &r, false);
  return 0;
}

}  // namespace

int ui_on_main_wnd_vellmar_rights_wnd_bg_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  const KX_RECT r = client(w);
  fill_canvas(canvas, 0, &r);
  return 0;
}
int ui_on_main_wnd_vellmar_rights_wnd_head_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  return head_paint_with(w, canvas, "关于");
}
int ui_on_main_wnd_vellmar_rights_wnd_head_return_btn_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  draw(canvas, "vellmar_rights_wnd", "return", state_face(w), client(w));
  return 0;
}
int ui_on_main_wnd_vellmar_rights_wnd_head_return_child_btn1_paint(WIDGET* w, CANVAS* canvas, KX_RECT* d) {
  return ui_on_main_wnd_vellmar_rights_wnd_head_return_btn_paint(w, canvas, d);
}
int ui_on_main_wnd_vellmar_rights_wnd_body_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  fill_over(w, canvas, "bg", "body_bg", 320, 480);
  return 0;
}
int ui_on_main_wnd_vellmar_rights_wnd_sub_body_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  draw(canvas, "vellmar_rights_wnd", "bg", "body_sub_bg", client(w));
  return 0;
}
int ui_on_main_wnd_vellmar_rights_wnd_btn_top_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  draw(canvas, "vellmar_rights_wnd", "bg", "btn_top", client(w));
  return 0;
}
int ui_on_main_wnd_vellmar_rights_wnd_btn_mid_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  draw(canvas, "vellmar_rights_wnd", "bg", "btn_mid", client(w));
  return 0;
}
int ui_on_main_wnd_vellmar_rights_wnd_btn_bottom_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  draw(canvas, "vellmar_rights_wnd", "bg", "btn_bottom", client(w));
  return 0;
}
int ui_on_main_wnd_vellmar_rights_wnd_btn_sep_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  draw(canvas, "vellmar_rights_wnd", "bg", "btn_sep", client(w));
  return 0;
}
int ui_on_main_wnd_vellmar_rights_wnd_btn_arrows_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  draw(canvas, "vellmar_rights_wnd", "bg", "btn_arrows", client(w));
  return 0;
}
int ui_on_main_wnd_vellmar_rights_wnd_btns_title1_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  const KX_RECT r = client(w);
  // Reads the text from the widget at each paint, so a title changed by the status callback shows
  // after the next invalidate.
  app_draw_text(canvas, "16_gray_left", text_of(w).c_str(), &r, false);
  return 0;
}
int ui_on_main_wnd_vellmar_rights_wnd_btns_title2_paint(WIDGET* w, CANVAS* canvas, KX_RECT* d) {
  return ui_on_main_wnd_vellmar_rights_wnd_btns_title1_paint(w, canvas, d);
}
int ui_on_main_wnd_vellmar_rights_wnd_btns_title_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  const KX_RECT r = client(w);
  app_draw_text(canvas, "14_gray_left_bold", text_of(w).c_str(), &r, true);
  return 0;
}
int pkz_tab_btn_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  const KX_RECT r = client(w);
  app_draw_text(canvas, "16_gray_left", face_of(w).c_str(), &r, false);
  return 0;
}
int pkz_tab_btn_logout_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  draw(canvas, "vellmar_rights_wnd", "btn_logout", state_face(w), client(w));
  return 0;
}

namespace {

int vip_paint(WIDGET* w, CANVAS* canvas, int n) {
  char name[8];
  // With n from 1 to 6 the name takes five bytes including its terminator, so it fits the buffer.
  std::snprintf(name, sizeof name, "vip%d", n);
  draw(canvas, "vellmar_rights_wnd", "vip_rank", name, client(w));
  return 0;
}

}  // namespace

int ui_on_main_wnd_vellmar_rights_wnd_vip1_rank_paint(WIDGET* w, CANVAS* c, KX_RECT*) { return vip_paint(w, c, 1); }
int ui_on_main_wnd_vellmar_rights_wnd_vip2_rank_paint(WIDGET* w, CANVAS* c, KX_RECT*) { return vip_paint(w, c, 2); }
int ui_on_main_wnd_vellmar_rights_wnd_vip3_rank_paint(WIDGET* w, CANVAS* c, KX_RECT*) { return vip_paint(w, c, 3); }
int ui_on_main_wnd_vellmar_rights_wnd_vip4_rank_paint(WIDGET* w, CANVAS* c, KX_RECT*) { return vip_paint(w, c, 4); }
int ui_on_main_wnd_vellmar_rights_wnd_vip5_rank_paint(WIDGET* w, CANVAS* c, KX_RECT*) { return vip_paint(w, c, 5); }
int ui_on_main_wnd_vellmar_rights_wnd_vip6_rank_paint(WIDGET* w, CANVAS* c, KX_RECT*) { return vip_paint(w, c, 6); }

int ui_on_main_wnd_vellmar_rights_wnd_child_head1_paint(WIDGET* w, CANVAS* c, KX_RECT*) {
  return head_paint_with(w, c, "关于");
}
int ui_on_main_wnd_vellmar_rights_wnd_child_head2_paint(WIDGET* w, CANVAS* c, KX_RECT*) {
  return head_paint_with(w, c, "版本特征");
}
int ui_on_main_wnd_vellmar_rights_wnd_child_head3_paint(WIDGET* w, CANVAS* c, KX_RECT*) {
  return head_paint_with(w, c, "帮助");
}
int ui_on_main_wnd_vellmar_rights_wnd_child_head5_paint(WIDGET* w, CANVAS* c, KX_RECT*) {
  return head_paint_with(w, c, "免责声明");
}

// ---- the account area ----

int ui_rights_login_callback_func(user_state* user, void*) {
  // The listener is registered without data, so the page comes from the global pointer. Closing
  // the page does not unregister the listener; a later call finds null here and leaves.
  page_rightsinfo_feedback_data* page = pkzp_page_rightsinfo_feedback;
  if (!page || !page->window) return 0;
  WIDGET* win = &page->window->widget;
  const page_rightsinfo_feedback_calls& c = *g_calls;
  // 2 is the value taken as logged in; any other status shows the page as logged out.
  const bool in = c.status(user) == 2;
  WIDGET* title = get_sub_widget_by_id(win, kAccountTitle);
  if (title) {
    // Built from the bare title each time instead of being appended to, so repeated calls do not
    // pile up names. Logged out, the title is the bare text again.
    std::string s = kAccountText;
    if (in) {
      const char* name = c.account(user);
      s += ":";
      s += name ? name : "";
    }
    text_set_content(title, s.c_str());
    invalidate_widget(title, nullptr);
  }
  // 0 stands for no badge. Rank 3 shows id 19 and hides the other five; a logged-out user, a user
  // without VIP or a rank outside 1 to 6 hides all six.
  const int rank = in && c.is_vip(user) ? c.vip_rank(user) : 0;
  for (int n = 1; n <= 6; ++n) {
    if (WIDGET* b = get_sub_widget_by_id(win, kVipIds[n - 1])) {
      set_widget_visible(b, rank == n ? 1 : 0);
      invalidate_widget(b, nullptr);
    }
  }
  if (WIDGET* b = get_sub_widget_by_id(win, kLogout)) {
    set_widget_visible(b, in ? 1 : 0);
    invalidate_widget(b, nullptr);
  }
  // Opposite of the logout button, which occupies the same place: exactly one of the two is made
  // visible.
  for (int id : kLoginIds) {
    if (WIDGET* b = get_sub_widget_by_id(win, id)) {
      set_widget_visible(b, in ? 0 : 1);
      invalidate_widget(b, nullptr);
    }
  }
  return 0;
}

// The page is not updated here; a status change reaches it through the registered listener.
int pkz_btn_6_click(WIDGET* w, int, void*, int*) {
  const page_rightsinfo_feedback_calls& c = *g_calls;
  user_state* user = c.get_user();
  c.auto_login_scheduler(user);
  // Refused while a login runs or a user is logged in.
  c.ui_login(user, w, nullptr);
  return 0;
}

int pkz_btn_logout_click(WIDGET*, int, void*, int*) {
  const page_rightsinfo_feedback_calls& c = *g_calls;
  // As with the login, the account area changes only when the listener reports the new status.
  c.ui_logout(c.get_user());
  return 0;
}

// ---- the page ----

namespace {

// Runs for the main page and again for each child that is opened. A null resource path leaves the
// bare file name, and the result of the load is not looked at.
void load_resources() {
  const char* base = get_resource_path();
  load_resource_from_xmlfile((std::string(base ? base : "") + "rights_wnd.xml").c_str());
}

// Like text and button below, returns null if the widget cannot be created, which the builders
// chain into their ok flag. The data should be a static record, because the widget keeps the
// pointer.
WIDGET* plain(int id, WIDGET* parent, const KX_RECT& r, RENDER_HANDLER paint, page_rightsinfo_feedback_data* data) {
  WIDGET* w = create_widget(id, parent, &r, 1, 0, WIDGET_TYPE_PLAIN);
  if (!w) return nullptr;
  set_widget_render_handler(w, paint);
  set_widget_data(w, data);
  return w;
}

WIDGET* text(int id, WIDGET* parent, const KX_RECT& r, const char* content, RENDER_HANDLER paint,
             page_rightsinfo_feedback_data* data) {
  WIDGET* w = create_text(id, parent, &r, 1, 0, content);
  if (!w) return nullptr;
  set_widget_render_handler(w, paint);
  set_widget_data(w, data);
  return w;
}

WIDGET* button(int id, WIDGET* parent, const KX_RECT& r, const char* face, RENDER_HANDLER paint, EVENT_HANDLER click,
               page_rightsinfo_feedback_data* data) {
  WIDGET* w = create_button(id, parent, &r, 1, 0, face);
  if (!w) return nullptr;
  set_widget_render_handler(w, paint);
  set_widget_data(w, data);
  // A null click handler is allowed and leaves the button without an action.
  if (click) connect_event(w, EVENT_LCLICK, nullptr, click, 0);
  return w;
}

// Builds the window into d, while the widgets get the address of the static record, which the
// caller fills afterwards. Nothing may read that record through a widget before then. Returns
// false with d->window null when a part is missing.
bool build_page(page_rightsinfo_feedback_data* d) {
  WINDOW* window = create_window(555, &full_rect, 1, kModalStyle);
  if (!window) return false;
  d->window = window;
  WIDGET* win = &window->widget;
  set_widget_data(win, &pkz_page_rightsinfo_feedback);
  set_window_render_handler(window, ui_on_main_wnd_vellmar_rights_wnd_bg_paint);
  page_rightsinfo_feedback_data* s = &pkz_page_rightsinfo_feedback;
  bool ok = true;
  WIDGET* head = plain(0, win, head_rect, ui_on_main_wnd_vellmar_rights_wnd_head_paint, s);
  // ok short-circuits the whole chain: once one widget fails nothing more is created, and the
  // return button is never given a null head as parent.
  ok = ok && head;
  ok = ok && button(1, head, return_btn_rect, "", ui_on_main_wnd_vellmar_rights_wnd_head_return_btn_paint,
                    ui_on_main_wnd_vellmar_rights_wnd_head_return_btn_click, s);
  ok = ok && plain(2, win, body_rect, ui_on_main_wnd_vellmar_rights_wnd_body_paint, s);
  ok = ok && plain(3, win, btn_top1_rect, ui_on_main_wnd_vellmar_rights_wnd_btn_top_paint, s);
  ok = ok && plain(4, win, btn_mid1_rect, ui_on_main_wnd_vellmar_rights_wnd_btn_mid_paint, s);
  ok = ok && plain(5, win, btn_bottom1_rect, ui_on_main_wnd_vellmar_rights_wnd_btn_bottom_paint, s);
  ok = ok && text(6, win, btns_title1_rect, "版本信息", ui_on_main_wnd_vellmar_rights_wnd_btns_title1_paint, s);
  for (int i = 0; i < 4 && ok; ++i)
    ok = plain(7 + i, win, sep_rects[i], ui_on_main_wnd_vellmar_rights_wnd_btn_sep_paint, s) != nullptr;
  for (int i = 0; i < 5 && ok; ++i)
    ok = plain(11 + i, win, arrows_rects[i], ui_on_main_wnd_vellmar_rights_wnd_btn_arrows_paint, s) != nullptr;
  // Ties each entry's id, rectangle, face and click handler together. The rectangles decide the
  // screen order, so 帮助 appears above 版本特征 although it comes later here.
  const struct {
    int id;
    const KX_RECT* rect;
    const char* face;
    EVENT_HANDLER click;
  } entries[5] = {{21, &btn1_rect, "关于", pkz_btn_1_click},
                  {22, &btn2_rect, "版本特征", pkz_btn_2_click},
                  {23, &btn3_rect, "帮助", pkz_btn_3_click},
                  {24, &btn4_rect, "意见反馈", pkz_btn_4_click},
                  {25, &btn5_rect, "免责声明", pkz_btn_5_click}};
  for (int i = 0; i < 5 && ok; ++i) {
    d->entries[i] = button(entries[i].id, win, *entries[i].rect, entries[i].face, pkz_tab_btn_paint, entries[i].click, s);
    ok = d->entries[i] != nullptr;
  }
  ok = ok && text(kAccountTitle, win, btns_title2_rect, kAccountText, ui_on_main_wnd_vellmar_rights_wnd_btns_title2_paint, s);
  const RENDER_HANDLER vip[6] = {
      ui_on_main_wnd_vellmar_rights_wnd_vip1_rank_paint, ui_on_main_wnd_vellmar_rights_wnd_vip2_rank_paint,
      ui_on_main_wnd_vellmar_rights_wnd_vip3_rank_paint, ui_on_main_wnd_vellmar_rights_wnd_vip4_rank_paint,
      ui_on_main_wnd_vellmar_rights_wnd_vip5_rank_paint, ui_on_main_wnd_vellmar_rights_wnd_vip6_rank_paint};
  // The six badges share one rectangle, so no more than one may be visible; the status callback
  // sees to that before the page is shown.
  for (int i = 0; i < 6 && ok; ++i) ok = plain(kVipIds[i], win, vip_rank_rect, vip[i], s) != nullptr;
  ok = ok && button(kLogout, win, btn_logout_rect, "", pkz_tab_btn_logout_paint, pkz_btn_logout_click, s);
  ok = ok && plain(30, win, btn_top2_rect, ui_on_main_wnd_vellmar_rights_wnd_btn_top_paint, s);
  ok = ok && plain(31, win, btn_mid2_rect, ui_on_main_wnd_vellmar_rights_wnd_btn_mid_paint, s);
  ok = ok && plain(32, win, btn_bottom2_rect, ui_on_main_wnd_vellmar_rights_wnd_btn_bottom_paint, s);
  ok = ok && button(33, win, btn6_rect, "用户登录", pkz_tab_btn_paint, pkz_btn_6_click, s);
  ok = ok && plain(34, win, arrows6_rect, ui_on_main_wnd_vellmar_rights_wnd_btn_arrows_paint, s);
  if (!ok) {
    // Drops the half-built window. The static record has not been written yet, so a failed attempt
    // leaves it as it was.
    destroy_window(window);
    d->window = nullptr;
  }
  return ok;
}

}  // namespace

int _page_rightsinfo_feedback_construct(page_rightsinfo_feedback_data* d) {
  load_resources();
  if (!build_page(d)) return -1;
  // Record and pointer are set before the listener is registered, because the callback reads the
  // window through them and would otherwise do nothing.
  pkz_page_rightsinfo_feedback = *d;
  pkzp_page_rightsinfo_feedback = &pkz_page_rightsinfo_feedback;
  const page_rightsinfo_feedback_calls& c = *g_calls;
  user_state* user = c.get_user();
  // Registered before the automatic login is scheduled, so that a status change it causes already
  // finds the listener.
  c.register_listener(user, ui_rights_login_callback_func, nullptr);
  c.auto_login_scheduler(user);
  // A listener list that did not reach this page still gets the area right.
  ui_rights_login_callback_func(user, nullptr);
  show_modal_window_ex(pkz_page_rightsinfo_feedback.window);
  return 0;
}

// Only allocates an empty record; no window exists until init. Returns 1025 when memory runs out
// and -1 without an out pointer.
int page_rightsinfo_feedback_create(page_rightsinfo_feedback** out) {
  if (!out) return -1;
  *out = new (std::nothrow) page_rightsinfo_feedback{};
  return *out ? 0 : 1025;
}

// Consumes the handle: page is copied and then deleted whether the construction succeeds or not,
// so the caller must not use it afterwards. Only a null page returns before that.
int page_rightsinfo_feedback_init(page_rightsinfo_feedback* page, WINDOW* main_window) {
  if (!page) return -1;
  page_rightsinfo_feedback_data d = *page;
  // The record lives on in its static copy.
  delete page;
  d.owner = main_window;
  d.feedback_type = 0;
  return _page_rightsinfo_feedback_construct(&d) == 0 ? 0 : -1;
}

int ui_on_main_wnd_vellmar_rights_wnd_head_return_btn_click(WIDGET*, int, void*, int*) {
  page_rightsinfo_feedback_data* page = pkzp_page_rightsinfo_feedback;
  if (!page) return 0;
  // Cleared before the window is closed, so a status callback or second click during the teardown
  // finds no page. The local pointer stays usable because it names a static record.
  pkzp_page_rightsinfo_feedback = nullptr;
  if (page->window) {
    close_window(page->window);
    destroy_window(page->window);
  }
  page->window = nullptr;
  return 0;
}

// ---- the information children ----

namespace {

// The contents of one child page; open_child turns an entry into widgets.
struct child_text {
  const char* title;
  RENDER_HANDLER head_paint;
  // Up to three lines; the first null ends the list.
  const char* heading[3];
  // Place of the first heading line. Each further line is moved 20 points down, so the three lines
  // of 关于 start at 55, 75 and 95.
  KX_RECT heading_rect;
  KX_RECT board_rect;
  const char* text;
};

const char kAboutText[] =
    "本软件是一款为iPhone打造的高清视频播放器，由本公司开发和运营，让您随时随地享受流畅清晰的观影体验。\n\n"
    "我们提供海量正版影视内容，涵盖电影、电视剧、综艺节目和动漫，片源丰富，更新及时，热门新片第一时间上线。\n\n"
    "除在线观看外，您还可以把喜欢的视频下载到手机上离线观看，并可通过电脑把视频传输到iPhone中播放。";

const char kFeaturesText[] =
    "1. 海量高清影视内容，画质清晰流畅；\n"
    "2. 本地播放器支持各种常见视频格式；\n"
    "3. 编辑精选推荐与影视排行榜，好片不错过；\n"
    "4. 全新界面设计，配以流畅的动画效果；\n"
    "5. 通过网页从电脑向手机传输视频；\n"
    "6. 锁屏后下载任务继续进行；\n"
    "7. 支持HDMI输出，在电视上观看；\n"
    "8. 播放过的文件自动记录书签，下次接着看。";

const char kHelpText[] =
    "问：本软件可以在哪些网络下使用？\n"
    "答：支持Wi-Fi和3G网络。在Wi-Fi和3G网络下均可在线观看、传输和下载视频；已下载的视频无需网络也能播放。\n\n"
    "问：使用本软件收费吗？\n"
    "答：本软件免费使用。在3G网络下观看会产生数据流量，流量费用由运营商收取，建议您在Wi-Fi环境下使用。\n\n"
    "问：播放时画面卡顿或提示网络错误怎么办？\n"
    "答：请先检查网络连接是否正常；也可以先暂停播放，缓冲一段时间后再继续观看，或者先把视频下载到本地再播放。";

const char kDisclaimerText[] =
    "本软件所展示的内容均来自合作方及互联网，本公司不对其准确性、完整性及持续可用性作任何保证。\n\n"
    "用户下载和使用任何内容所产生的风险由用户自行承担，请在下载前确认内容的合法性与安全性。\n\n"
    "对于因使用或无法使用本服务而导致的任何直接或间接损失，本公司不承担任何责任。\n\n"
    "用户发表的评论仅代表其个人观点，不代表本公司的立场和观点。";

// Indexed by child number, in step with kChildRecords and kChildPointers. Slots 0 and 4 are empty;
// the handlers here open 1, 2, 3 and 5.
const child_text kChildren[6] = {
    {},
    {"关于",
     ui_on_main_wnd_vellmar_rights_wnd_child_head1_paint,
     {"高清视频播放器 iPhone版 版本号：", "1.1.1.35", "\n\t平台：iPhone"},
     {14, 55, 306, 110},
     {14, 145, 306, 440},
     kAboutText},
    {"版本特征", ui_on_main_wnd_vellmar_rights_wnd_child_head2_paint, {"版本新特征"}, {14, 80, 306, 100},
     {14, 110, 306, 440}, kFeaturesText},
    {"帮助", ui_on_main_wnd_vellmar_rights_wnd_child_head3_paint, {"使用帮助"}, {14, 80, 306, 100},
     {14, 110, 306, 440}, kHelpText},
    {},
    {"免责声明", ui_on_main_wnd_vellmar_rights_wnd_child_head5_paint, {"免责声明"}, {14, 80, 306, 100},
     {14, 110, 306, 480}, kDisclaimerText},
};

// Index 0 is the main page in both tables, so child numbers can be used without an offset. The
// child functions are not called with 0.
page_rightsinfo_feedback_data* const kChildRecords[6] = {
    &pkz_page_rightsinfo_feedback,  &pkz_page_rightsinfo_feedback1, &pkz_page_rightsinfo_feedback2,
    &pkz_page_rightsinfo_feedback3, &pkz_page_rightsinfo_feedback4, &pkz_page_rightsinfo_feedback5};
page_rightsinfo_feedback_data** const kChildPointers[6] = {
    &pkzp_page_rightsinfo_feedback,  &pkzp_page_rightsinfo_feedback1, &pkzp_page_rightsinfo_feedback2,
    &pkzp_page_rightsinfo_feedback3, &pkzp_page_rightsinfo_feedback4, &pkzp_page_rightsinfo_feedback5};

// A child that is not open is left alone. The pointer is cleared first, so a second return click
// during the teardown does nothing and the child can be opened again later.
void close_child(int n) {
  page_rightsinfo_feedback_data* child = *kChildPointers[n];
  if (!child) return;
  *kChildPointers[n] = nullptr;
  if (child->window) {
    close_window(child->window);
    destroy_window(child->window);
  }
  child->window = nullptr;
  // Undoes the hiding done by open_child, but only if the main page still has its window.
  if (page_rightsinfo_feedback_data* page = pkzp_page_rightsinfo_feedback)
    if (page->window) show_window(page->window, 1);
}

int return_child(int n) {
  close_child(n);
  return 0;
}

// Builds everything into a local record and publishes it only at the end, so a failure at any step
// leaves the child closed and the main window visible.
void open_child(int n, EVENT_HANDLER back, RENDER_HANDLER back_paint) {
  page_rightsinfo_feedback_data* page = pkzp_page_rightsinfo_feedback;
  // Needs an open main page, and refuses a child that is already open, whose window would
  // otherwise be lost when its record is overwritten.
  if (!page || *kChildPointers[n]) return;
  load_resources();
  const child_text& t = kChildren[n];
  page_rightsinfo_feedback_data d{};
  d.owner = page->owner;
  page_rightsinfo_feedback_data* s = kChildRecords[n];
  WINDOW* window = create_window(555, &full_rect, 1, kModalStyle);
  if (!window) return;
  d.window = window;
  WIDGET* win = &window->widget;
  // The widgets get the static record, not the local d, which is gone when this function returns.
  set_widget_data(win, s);
  set_window_render_handler(window, ui_on_main_wnd_vellmar_rights_wnd_bg_paint);
  bool ok = true;
  WIDGET* head = plain(1, win, head_rect, t.head_paint, s);
  ok = ok && head && button(1, head, return_btn_rect, "", back_paint, back, s);
  ok = ok && plain(2, win, sub_body_rect, ui_on_main_wnd_vellmar_rights_wnd_sub_body_paint, s);
  KX_RECT line = t.heading_rect;
  for (const char* h : t.heading) {
    // Stops at the end of the list or at the first heading that could not be created; ok tells the
    // two apart below.
    if (!h || !ok) break;
    ok = text(16, win, line, h, ui_on_main_wnd_vellmar_rights_wnd_btns_title_paint, s) != nullptr;
    line.top += 20;
    line.bottom += 20;
  }
  WIDGET* board = ok ? create_textboard(0, win, &t.board_rect, 0, 1) : nullptr;
  if (board) {
    set_widget_data(board, s);
    set_textboard_vertical_scrollbar_visible(board, 0);
    set_textboard_horizon_scrollbar_visible(board, 0);
    // Without the font the board stays empty, but the page still opens.
    auto* env = static_cast<TEXTENV*>(get_resouece_data(get_resource2("fonts", "14_gray_left"), nullptr));
    if (env) set_textboard_content(board, t.text, env);
  }
  if (!ok || !board) {
    destroy_window(window);
    return;
  }
  *s = d;
  *kChildPointers[n] = s;
  // The main window is hidden only now that the child is complete, since the return button of the
  // child is what brings it back.
  show_window(page->window, 0);
  show_modal_window_ex(window);
}

}  // namespace

// The handlers ignore their arguments, so each one fixes the child number itself. It must match
// the number used by the click handler that opened the page.
int ui_on_main_wnd_vellmar_rights_wnd_head_return_child_btn1_click(WIDGET*, int, void*, int*) { return return_child(1); }
int ui_on_main_wnd_vellmar_rights_wnd_head_return_child_btn2_click(WIDGET*, int, void*, int*) { return return_child(2); }
int ui_on_main_wnd_vellmar_rights_wnd_head_return_child_btn3_click(WIDGET*, int, void*, int*) { return return_child(3); }
int ui_on_main_wnd_vellmar_rights_wnd_head_return_child_btn5_click(WIDGET*, int, void*, int*) { return return_child(5); }
int ui_on_main_wnd_vellmar_rights_wnd_head_return_child_btn4_click(WIDGET*, int, void*, int*) { return return_child(4); }

// The number picks the text, record and pointer slot, and the return handler passed with it has to
// close that same slot.
int pkz_btn_1_click(WIDGET*, int, void*, int*) {
  open_child(1, ui_on_main_wnd_vellmar_rights_wnd_head_return_child_btn1_click,
             ui_on_main_wnd_vellmar_rights_wnd_head_return_child_btn1_paint);
  return 0;
}
int pkz_btn_2_click(WIDGET*, int, void*, int*) {
  open_child(2, ui_on_main_wnd_vellmar_rights_wnd_head_return_child_btn2_click,
             ui_on_main_wnd_vellmar_rights_wnd_head_return_btn_paint);
  return 0;
}
int pkz_btn_3_click(WIDGET*, int, void*, int*) {
  open_child(3, ui_on_main_wnd_vellmar_rights_wnd_head_return_child_btn3_click,
             ui_on_main_wnd_vellmar_rights_wnd_head_return_btn_paint);
  return 0;
}
int pkz_btn_5_click(WIDGET*, int, void*, int*) {
  open_child(5, ui_on_main_wnd_vellmar_rights_wnd_head_return_child_btn5_click,
             ui_on_main_wnd_vellmar_rights_wnd_head_return_btn_paint);
  return 0;
}

// Stores the pointer without copying the table, so the table must outlive its use here. Null goes
// back to the real calls.
void page_rightsinfo_feedback_set_calls(const page_rightsinfo_feedback_calls* calls) {
  g_calls = calls ? calls : &kRealCalls;
}
const page_rightsinfo_feedback_calls& page_rightsinfo_feedback_get_calls() { return *g_calls; }
