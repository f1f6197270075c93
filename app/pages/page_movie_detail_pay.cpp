// The pay check of a chargeable title: a live session first (the login
// window when there is none), then the pay service's answer, the need-pay
// window until it says the account may watch, then the action.
#include <cstring>
#include <new>
#include <string>

#include "app/core/app_module_scheduler.h"
#include "app/main_wnd/app_main_draw.h"
#include "app/main_wnd/app_main_table.h"
#include "app/pages/page_movie_detail_internal.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/event/event.h"
#include "toolkit/ios_interface/paths.h"
#include "toolkit/resource/resource.h"
#include "toolkit/widget/button.h"
#include "toolkit/widget/image.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"

namespace {

// Passed to create_window for both the getting-pay and the need-pay window; each is then shown
// through show_modal_window_ex.
constexpr int kModalStyle = 0x1000000;

const page_movie_detail_calls& calls() { return page_movie_detail_get_calls(); }
const KX_RECT* row(int index) { return app_main_get_table(index); }

// The one login wait (the listener is registered once).
page_movie_detail_pay_copy* g_login_wait = nullptr;

// Has to pass before r->page is used: the login and pay callbacks arrive later, and the clicked
// widget stands for the page it sits on. The iid stored with the pointer is checked along with it.
// A null request gives false.
bool clicked_alive(const page_movie_detail_pay_request* r) {
  return r && _page_movie_detail_check_widget_valid(r->clicked, r->clicked_iid);
}

// Plain concatenation, so the resource path must end with its own separator. A null path leaves
// the bare relative name.
std::string resource_file(const char* name) {
  const char* base = get_resource_path();
  return std::string(base ? base : "") + name;
}

// The field is cleared before destroy_window, so code that runs during the destruction finds no
// window to close a second time.
void close_getting_wnd(page_movie_detail_pay_request* r) {
  if (r && r->getting_wnd) {
    WINDOW* w = r->getting_wnd;
    r->getting_wnd = nullptr;
    destroy_window(w);
  }
}

// Can be called repeatedly. Clearing the pointer also lets show_logining_widget build a new widget
// when the login resumes after a retry.
void remove_logining_widget(page_movie_detail_pay_request* r) {
  if (r && r->logining_widget) {
    destroy_widget(r->logining_widget);
    r->logining_widget = nullptr;
  }
}

// Asks the pay service with the copy's movie and user; the copy goes with
// the request (the catalogue layer copies it at once).
int request_pay_info(page_movie_detail_pay_copy* copy) {
  movie_data_request r{};
  r.use_cache = 0;
  r.iid = static_cast<uint32_t>(copy->iid);
  // The service hands this pointer back as param->page, which is how the pay callback finds its
  // request again.
  r.page = copy->request;
  r.movie_id = copy->movie_id;
  r.user_id = copy->user_id;
  return calls().get_movie_pay_info(&r, _page_movie_detail_get_pay_info_callback);
}

// Keeps a window that is already open. If none can be created the field stays null and the check
// goes on without it.
void open_getting_wnd(page_movie_detail_pay_request* r) {
  if (!r->getting_wnd) r->getting_wnd = _page_movie_detail_getting_pay_info_widget_create(r->window);
}

// Asks again after a confirmation or a retry; the request goes on or is
// destroyed here.
void ask_again(page_movie_detail_pay_copy* copy) {
  page_movie_detail_pay_request* r = copy->request;
  if (request_pay_info(copy) != 0) {
    // The message needs r->page, so it is shown only while the clicked widget is alive; the
    // request is destroyed either way.
    if (clicked_alive(r)) _page_movie_detail_replace_msg_wnd(r->page, nullptr, "获取影片付费信息失败");
    _page_movie_detail_pay_info_request_data_destroy(r);
    return;
  }
  open_getting_wnd(r);
}

int _page_movie_detail_logining_widget_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  KX_RECT r{};
  get_widget_client_rect(w, &r);
  app_draw_text(canvas, "16_black_right", "正在登录", &r, false);
  return 0;
}

// The logging-in status can be reported more than once, so an existing widget is kept instead of
// stacking a second one on it.
void show_logining_widget(page_movie_detail_pay_request* r) {
  if (r->logining_widget || !r->window) return;
  r->logining_widget = create_widget(0, &r->window->widget, row(PMD_ROW_LOGINING), 1, 0, WIDGET_TYPE_PLAIN);
  if (!r->logining_widget) return;
  set_widget_render_handler(r->logining_widget, _page_movie_detail_logining_widget_paint);
  if (WIDGET* gif = create_image(0, r->logining_widget, row(PMD_ROW_LOGINING_GIF), 1, 0)) {
    const std::string path = resource_file("image/page_movie_detail/movie_detail_logining.gif");
    // A picture that fails to load is only recorded; the text painted by the parent widget still
    // shows.
    if (image_load_from_file(gif, path.c_str()) != 0) resource_record_miss("image:" + path);
    image_set_gif_support_transparent(gif, 0);
    image_set_blend_mode(gif, 8);
  }
}

int _page_movie_detail_user_callback(user_state*, void* data);

// Ends the wait but does not destroy the request. Callers that have destroyed it set copy->request
// to null first, which skips both lines that would use it. A caller that keeps the request leaves
// the field set, so the page's login flag is cleared here. The listener goes before the copy is
// deleted, because it was registered with that pointer.
void end_login_wait(page_movie_detail_pay_copy* copy) {
  if (copy->request) remove_logining_widget(copy->request);
  if (copy->request && clicked_alive(copy->request)) page_movie_detail_set_is_logining(copy->request->page, 0);
  calls().unregister_user_listener(_page_movie_detail_user_callback);
  if (g_login_wait == copy) g_login_wait = nullptr;
  delete copy;
}

// Logging in and retry keep the wait going. Logged in, any other status, or a dead clicked widget
// ends it.
int _page_movie_detail_user_callback(user_state*, void* data) {
  auto* copy = static_cast<page_movie_detail_pay_copy*>(data);
  // The pointer is compared before anything is read through it, so a call for a wait that is over
  // does nothing.
  if (!copy || copy != g_login_wait) return 0;
  page_movie_detail_pay_request* r = copy->request;
  // The page is not touched on this path, since nothing shows that r->page still exists.
  if (!clicked_alive(r)) {
    remove_logining_widget(r);
    _page_movie_detail_pay_info_request_data_destroy(r);
    copy->request = nullptr;
    end_login_wait(copy);
    return 0;
  }
  switch (calls().login_status()) {
    case USER_LOGGING_IN:
      show_logining_widget(r);
      return 0;
    case USER_LOGIN_RETRY:
      remove_logining_widget(r);
      return 0;
    case USER_LOGGED_IN: {
      // The copy was made with user id 0 because nobody was logged in then, so the id is filled in
      // now. If it is still 0 the check fails like a refused request.
      copy->user_id = calls().user_id();
      // Taken out now because the failure branch frees r and needs the page afterwards.
      page_movie_detail* page = r->page;
      remove_logining_widget(r);
      if (!calls().is_logined() || copy->user_id == 0 || request_pay_info(copy) != 0) {
        _page_movie_detail_pay_info_request_data_destroy(r);
        copy->request = nullptr;
        // With copy->request cleared, end_login_wait cannot reach the page, so its login flag is
        // reset here.
        page_movie_detail_set_is_logining(page, 0);
        _page_movie_detail_replace_msg_wnd(page, nullptr, "获取影片付费信息失败");
      } else {
        open_getting_wnd(r);
      }
      // After a successful ask only the copy goes; r lives on as the page pointer of the service
      // request until the pay callback gets it.
      end_login_wait(copy);
      return 0;
    }
    default: {  // logged out: cancelled or failed
      page_movie_detail* page = r->page;
      remove_logining_widget(r);
      _page_movie_detail_pay_info_request_data_destroy(r);
      copy->request = nullptr;
      page_movie_detail_set_is_logining(page, 0);
      end_login_wait(copy);
      return 0;
    }
  }
}

// ---- the need-pay window ----

struct need_pay_record {
  app_common_msg_callback handler;
  char info[256];
  // Null while the window is being built and again once a button was clicked. In between, the
  // window owns the copy and its request.
  page_movie_detail_pay_copy* copy;
};

int _page_movie_detail_get_pay_info_need_pay_wnd_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  KX_RECT r{};
  get_widget_client_rect(w, &r);
  app_draw_resource(canvas, get_resource2("msg_wnd", "bg"), &r, 8);
  // The destroy handler clears the widget data, so a paint without a record leaves the info text
  // out.
  if (auto* rec = static_cast<need_pay_record*>(get_widget_data(w)))
    app_draw_text(canvas, "14_white_left", rec->info, row(PMD_ROW_PAY_INFO), true);
  app_draw_text(canvas, "12_white_center", "支付完成后点击以下按钮确认支付", row(PMD_ROW_PAY_HINT), false);
  return 0;
}

int need_pay_btn_paint(WIDGET* w, CANVAS* canvas) {
  KX_RECT r{};
  get_widget_client_rect(w, &r);
  const bool down = test_widget_attribute(w, WIDGET_ATTR_PRESSED) != 0;
  app_draw_resource(canvas, get_resource3("msg_wnd", "three_btns", down ? "down" : "normal"), &r, 8);
  char face[32] = {};
  button_get_face(w, face, sizeof face);
  app_draw_text(canvas, "14_white_center", face, &r, false);
  return 0;
}
int _page_movie_detail_get_pay_info_need_pay_wnd_cancel_btn_paint(WIDGET* w, CANVAS* c, KX_RECT*) {
  return need_pay_btn_paint(w, c);
}
int _page_movie_detail_get_pay_info_need_pay_wnd_confirm_btn_paint(WIDGET* w, CANVAS* c, KX_RECT*) {
  return need_pay_btn_paint(w, c);
}

// Frees the record on each way out. The copy and its request go too only if they are still
// attached: after a click or a failed build the field is null and they belong to someone else.
int _page_movie_detail_get_pay_info_need_pay_wnd_destroy(WIDGET* w, int, void*, int*) {
  auto* rec = static_cast<need_pay_record*>(get_widget_data(w));
  if (rec && rec->copy) {  // closed without a choice
    _page_movie_detail_pay_info_request_data_destroy(rec->copy->request);
    delete rec->copy;
  }
  delete rec;
  set_widget_data(w, nullptr);
  return 0;
}

int _page_movie_detail_get_pay_info_need_pay_wnd_btn_click(WIDGET* w, int, void*, int*) {
  WIDGET* window = get_owner_window(w);
  auto* rec = window ? static_cast<need_pay_record*>(get_widget_data(window)) : nullptr;
  if (!rec) return 0;
  // The widget data of a button is not a pointer but its value, stored there when the window was
  // built.
  const int value = static_cast<int>(reinterpret_cast<intptr_t>(get_widget_data(w)));
  page_movie_detail_pay_copy* copy = rec->copy;
  // Detached before the handler runs: the handler deletes the copy, and destroy_window below would
  // otherwise make the destroy handler free it again.
  rec->copy = nullptr;
  if (rec->handler) rec->handler(value, copy);
  destroy_window(as_window(window));
  return 0;
}

// Takes over the copy. 0 is the value of the paid button and asks the service again; any other
// value drops the request.
int _page_movie_detail_get_pay_info_need_pay_handler(int button, void* data) {
  auto* copy = static_cast<page_movie_detail_pay_copy*>(data);
  if (!copy) return 0;
  if (button == 0) ask_again(copy);
  else _page_movie_detail_pay_info_request_data_destroy(copy->request);
  delete copy;
  return 0;
}

// Button 1 asks again with the same movie and user. Other values drop the request, and 2 also
// switches to the local module. The copy can be deleted in each case, since request_pay_info has
// already read its values.
int _page_movie_detail_get_pay_info_network_error_handler(int button, void* data) {
  auto* copy = static_cast<page_movie_detail_pay_copy*>(data);
  if (!copy) return 0;
  if (button == 1) {
    ask_again(copy);
  } else {
    _page_movie_detail_pay_info_request_data_destroy(copy->request);
    if (button == 2) calls().switch_module(APP_MODULE_LOCAL, nullptr);
  }
  delete copy;
  return 0;
}

// ---- the getting-pay window ----

int _page_movie_detail_getting_pay_info_widget_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  KX_RECT r{};
  get_widget_client_rect(w, &r);
  app_draw_resource(canvas, get_resource2("page_movie_detail", "getting_pay_info_bg"), &r, 8);
  app_draw_text(canvas, "12_white_center", "正在获取付费信息", row(PMD_ROW_GETTING_TEXT), false);
  return 0;
}

// The copy points at r, and deleting the copy does not destroy r. Null when memory runs out.
page_movie_detail_pay_copy* make_copy(page_movie_detail_pay_request* r, uint32_t movie_id, uint32_t user_id) {
  auto* c = new (std::nothrow) page_movie_detail_pay_copy{};
  if (!c) return nullptr;
  c->iid = r->clicked_iid;
  c->request = r;
  c->movie_id = movie_id;
  c->user_id = user_id;
  return c;
}

// params is untyped, so action tells which type to read: 0 means player parameters, anything else
// a download.
uint32_t movie_of(const page_movie_detail_pay_request* r) {
  if (!r || !r->params) return 0;
  if (r->action == 0) return static_cast<const player_activate_param*>(r->params)->id;
  return static_cast<const page_movie_detail_download_param*>(r->params)->movie_id;
}

}  // namespace

// Closes what the request has on screen, then deletes params by the type that action implies, so
// action must not change once params is set. Copies that point at r are not touched; their holders
// must clear or delete them.
void _page_movie_detail_pay_info_request_data_destroy(page_movie_detail_pay_request* r) {
  if (!r) return;
  close_getting_wnd(r);
  remove_logining_widget(r);
  if (r->action == 0) delete static_cast<player_activate_param*>(r->params);
  else delete static_cast<page_movie_detail_download_param*>(r->params);
  delete r;
}

// Does nothing unless the current wait belongs to this page. The request is cleared from the copy
// first, so end_login_wait unregisters the listener without touching the page's login flag.
void _page_movie_detail_end_login_wait_of(page_movie_detail* page) {
  if (!g_login_wait || !g_login_wait->request || g_login_wait->request->page != page) return;
  page_movie_detail_pay_copy* copy = g_login_wait;
  page_movie_detail_pay_request* r = copy->request;
  copy->request = nullptr;
  remove_logining_widget(r);
  _page_movie_detail_pay_info_request_data_destroy(r);
  end_login_wait(copy);
}

WINDOW* _page_movie_detail_getting_pay_info_widget_create(WINDOW* page_window) {
  if (!page_window) return nullptr;
  WINDOW* w = create_window(0, row(PMD_ROW_GETTING_WND), 0, kModalStyle);
  if (!w) return nullptr;
  set_window_render_handler(w, _page_movie_detail_getting_pay_info_widget_paint);
  if (WIDGET* gif = create_image(0, &w->widget, row(PMD_ROW_GETTING_GIF), 1, 0)) {
    const std::string path = resource_file("image/player_wnd/buffer_bar_buffering.gif");
    if (image_load_from_file(gif, path.c_str()) != 0) resource_record_miss("image:" + path);
    image_set_gif_support_transparent(gif, 1);
  }
  show_modal_window_ex(w);
  return w;
}

// Takes ownership of copy only when it returns 0. On -1 the caller still has to delete the copy
// and destroy the request.
int _page_movie_detail_get_pay_info_need_pay_wnd(app_common_msg_callback handler, const char* info,
                                                 page_movie_detail_pay_copy* copy) {
  auto* rec = new (std::nothrow) need_pay_record{};
  if (!rec) return -1;
  rec->handler = handler;
  app_copy_cut_utf8(rec->info, sizeof rec->info, info ? info : "");
  WINDOW* w = create_window(0, row(PMD_ROW_PAY_WND), 0, kModalStyle);
  if (!w) {
    delete rec;
    return -1;
  }
  set_widget_data(&w->widget, rec);
  // Connected before the buttons are made, so that the destroy_window after a failed button also
  // frees rec.
  connect_event(&w->widget, EVENT_DESTROY, nullptr, _page_movie_detail_get_pay_info_need_pay_wnd_destroy, 0);
  set_window_render_handler(w, _page_movie_detail_get_pay_info_need_pay_wnd_paint);
  // The value is what the handler receives: 完成支付 stores 0, the click reads 0 back and the need-pay
  // handler asks again, while 取消 stores 1 and the request is dropped.
  struct {
    int row_index;
    const char* face;
    int value;
    RENDER_HANDLER paint;
  } const buttons[] = {{PMD_ROW_PAY_CANCEL, "取消", 1, _page_movie_detail_get_pay_info_need_pay_wnd_cancel_btn_paint},
                       {PMD_ROW_PAY_CONFIRM, "完成支付", 0,
                        _page_movie_detail_get_pay_info_need_pay_wnd_confirm_btn_paint}};
  for (const auto& b : buttons) {
    WIDGET* btn = create_button(0, &w->widget, row(b.row_index), 1, 0, b.face);
    if (!btn) {
      destroy_window(w);
      return -1;
    }
    set_widget_data(btn, reinterpret_cast<void*>(static_cast<intptr_t>(b.value)));
    set_widget_render_handler(btn, b.paint);
    connect_event(btn, EVENT_LCLICK, nullptr, _page_movie_detail_get_pay_info_need_pay_wnd_btn_click, 0);
  }
  rec->copy = copy;  // owned from here
  show_modal_window_ex(w);
  return 0;
}

// Returns 0 when the check is under way, which then owns r. Any other value means that no check
// goes on and that r was not destroyed here.
int _page_movie_detail_get_pay_info(WIDGET* clicked, page_movie_detail_pay_request* r, uint32_t movie_id) {
  if (!clicked) return 1624;
  if (!r) return 1624;
  page_movie_detail* page = r->page;
  uint32_t status = calls().login_status();
  // Only a live session is trusted: a status restored from the settings
  // alone goes through the login window.
  if (status == USER_LOGGED_IN && !calls().is_logined()) status = USER_LOGGED_OUT;
  switch (status) {
    case USER_LOGGED_IN: {
      // A login wait is still marked on this page, so a second check is refused.
      if (page_movie_detail_is_logining(page)) return 1;
      const uint32_t uid = calls().user_id();
      if (uid == 0) return 1;
      // A copy on the stack is enough, because request_pay_info only reads its fields; what
      // travels with the service request is r itself.
      page_movie_detail_pay_copy c{0, r->clicked_iid, r, movie_id, uid};
      if (request_pay_info(&c) != 0) return 1;
      open_getting_wnd(r);
      return 0;
    }
    case USER_LOGGING_IN:
      _page_movie_detail_replace_msg_wnd(page, "正在登录", "该片需要登录后才能继续操作");
      return 1;
    case USER_LOGGED_OUT: {
      page_movie_detail_pay_copy* copy = make_copy(r, movie_id, 0);
      if (!copy) return 1;
      // One login wait at a time: an earlier one is dropped.
      if (g_login_wait) {
        page_movie_detail_pay_copy* old = g_login_wait;
        page_movie_detail_pay_request* old_r = old->request;
        // Cleared before the old request is destroyed, so end_login_wait does not read freed
        // memory.
        old->request = nullptr;
        _page_movie_detail_pay_info_request_data_destroy(old_r);
        end_login_wait(old);
      }
      calls().unregister_user_listener(_page_movie_detail_user_callback);
      // A status reported during the registration itself is ignored, since g_login_wait does not
      // name this copy yet. It is set before ui_login, so that changes caused by the login are
      // handled.
      calls().register_user_listener(_page_movie_detail_user_callback, copy);
      g_login_wait = copy;
      if (calls().ui_login(clicked, "该影片需求付费观看，先登录您的Ostrel账号。") != 0) {
        calls().unregister_user_listener(_page_movie_detail_user_callback);
        g_login_wait = nullptr;
        delete copy;
        _page_movie_detail_replace_msg_wnd(page, nullptr, "登录失败");
        return 1;
      }
      page_movie_detail_set_is_logining(page, 1);
      return 0;
    }
    default:
      return 1;
  }
}

// Owns r from here on: each path with a request hands it to a window or destroys it. Returns 0
// when a window took over or the action was started.
int _page_movie_detail_get_pay_info_callback(movie_data_callback_param* param) {
  if (!param) return -1;
  auto* r = static_cast<page_movie_detail_pay_request*>(param->page);
  if (!r) return -1;
  close_getting_wnd(r);
  if (!clicked_alive(r)) {
    _page_movie_detail_pay_info_request_data_destroy(r);
    return -1;
  }
  auto* reply = static_cast<const movie_data_movie_pay_info*>(param->result);
  // Without the original request the movie comes from the parameters and the expected user is 0.
  const uint32_t want_movie = param->request ? param->request->movie_id : movie_of(r);
  const uint32_t want_user = param->request ? param->request->user_id : 0;
  // A reply about another title or account is no answer for this check.
  const bool ok = param->status == 0 && reply && reply->movie_id == want_movie && reply->user_id == want_user;
  if (!ok) {
    page_movie_detail_pay_copy* copy = make_copy(r, want_movie, want_user);
    // A nonzero result means the window did not take the copy, so it is deleted here along with
    // the request.
    if (!copy || app_common_show_network_problem_wnd(_page_movie_detail_get_pay_info_network_error_handler, copy)) {
      delete copy;
      _page_movie_detail_pay_info_request_data_destroy(r);
      return -1;
    }
    return 0;
  }
  // Only 1 leads to the need-pay window; a matching reply with another value goes straight to the
  // action.
  if (reply->pay_type == 1) {
    page_movie_detail_pay_copy* copy = make_copy(r, want_movie, want_user);
    if (!copy || _page_movie_detail_get_pay_info_need_pay_wnd(_page_movie_detail_get_pay_info_need_pay_handler,
                                                               vstring_cstr(&reply->info), copy) != 0) {
      delete copy;
      _page_movie_detail_pay_info_request_data_destroy(r);
      return -1;
    }
    return 0;
  }
  const int action = r->action;
  void* params = r->params;
  // Detached so that destroying the request does not delete the parameters; each branch below
  // deletes them after its call.
  r->params = nullptr;
  _page_movie_detail_pay_info_request_data_destroy(r);
  if (action == 0) {
    auto* p = static_cast<player_activate_param*>(params);
    calls().switch_module(APP_MODULE_PLAYER, p);
    delete p;
  } else {
    auto* d = static_cast<page_movie_detail_download_param*>(params);
    calls().save_add_download_task(d->name, d->owner, d->movie_id, d->episode_index, d->caller_data, d->notify,
                                   d->flag, d->callback);
    delete d;
  }
  return 0;
}
