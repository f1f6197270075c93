#include <cstring>
#include <new>

#include "app/main_wnd/app_main_draw.h"
#include "app/main_wnd/app_main_table.h"
#include "app/pages/page_movie_detail_internal.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/event/event.h"
#include "toolkit/resource/resource.h"
#include "toolkit/timer/timer.h"
#include "toolkit/widget/button.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"

namespace {

constexpr int kModalStyle = 0x1000000;
constexpr int kMsgTimer = 1;
constexpr int kMsgTimeoutMs = 5000;

struct msg_wnd_record {
  char title[256];
  char text[256];
  page_movie_detail* page;
};

const KX_RECT* row(int index) { return app_main_get_table(index); }

int _page_movie_detail_msg_wnd_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  KX_RECT r{};
  get_widget_client_rect(w, &r);
  app_draw_resource(canvas, get_resource2("msg_wnd", "bg"), &r, 7);
  if (auto* rec = static_cast<msg_wnd_record*>(get_widget_data(w))) {
    app_draw_text(canvas, "14_white_center", rec->title, row(PMD_ROW_MSG_TITLE), false);
    app_draw_text(canvas, "12_white_center", rec->text, row(PMD_ROW_MSG_TEXT), true);
  }
  return 0;
}

int _page_movie_detail_msg_wnd_btn_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  KX_RECT r{};
  get_widget_client_rect(w, &r);
  const bool down = test_widget_attribute(w, WIDGET_ATTR_PRESSED) != 0;
  app_draw_resource(canvas, get_resource3("msg_wnd", "one_btn", down ? "down" : "normal"), &r, 8);
  app_draw_text(canvas, "14_white_center", "确定", &r, false);
  return 0;
}

int _page_movie_detail_msg_wnd_btn_click(WIDGET* w, int, void*, int*) {
  if (WIDGET* window = get_owner_window(w)) destroy_window(as_window(window));
  return 0;
}

int _page_movie_detail_wnd_timeout(WIDGET* w, int, void* param, int*) {
  if (static_cast<int>(reinterpret_cast<intptr_t>(param)) != kMsgTimer) return 0;
  remove_timer(w, kMsgTimer);
  destroy_window(as_window(w));
  return 0;
}

int _page_movie_detail_wnd_destroy(WIDGET* w, int, void*, int*) {
  remove_timer(w, kMsgTimer);
  auto* rec = static_cast<msg_wnd_record*>(get_widget_data(w));
  if (rec && rec->page && rec->page->msg_wnd == as_window(w)) rec->page->msg_wnd = nullptr;
  delete rec;
  set_widget_data(w, nullptr);
  return 0;
}

}  // namespace

WINDOW* _page_movie_detail_show_msg_wnd(const char* title, const char* text, page_movie_detail* page) {
  if ((title && std::strlen(title) >= 256) || (text && std::strlen(text) >= 256)) return nullptr;
  auto* rec = new (std::nothrow) msg_wnd_record{};
  if (!rec) return nullptr;
  if (title) std::strcpy(rec->title, title);
  if (text) std::strcpy(rec->text, text);
  rec->page = page;
  WINDOW* window = create_window(0, row(PMD_ROW_MSG_WND), 0, kModalStyle);
  if (!window) {
    delete rec;
    return nullptr;
  }
  set_widget_data(&window->widget, rec);
  connect_event(&window->widget, EVENT_DESTROY, nullptr, _page_movie_detail_wnd_destroy, 0);
  connect_event(&window->widget, EVENT_TIMER, nullptr, _page_movie_detail_wnd_timeout, 0);
  set_window_render_handler(window, _page_movie_detail_msg_wnd_paint);
  WIDGET* button = create_button(0, &window->widget, row(PMD_ROW_MSG_BTN), 1, 0, "确定");
  if (!button) {
    destroy_window(window);  // frees the record
    return nullptr;
  }
  set_widget_render_handler(button, _page_movie_detail_msg_wnd_btn_paint);
  connect_event(button, EVENT_LCLICK, nullptr, _page_movie_detail_msg_wnd_btn_click, 0);
  add_timer(&window->widget, kMsgTimer, kMsgTimeoutMs);
  show_modal_window_ex(window);
  return window;
}

WINDOW* page_movie_detail_get_msg_wnd(page_movie_detail* page) { return page ? page->msg_wnd : nullptr; }

int page_movie_detail_set_msg_wnd(page_movie_detail* page, WINDOW* window) {
  if (!page) return 1624;
  page->msg_wnd = window;
  return 0;
}

// Destroys the page's message window and shows a new one in its place.
WINDOW* _page_movie_detail_replace_msg_wnd(page_movie_detail* page, const char* title, const char* text) {
  if (page && page->msg_wnd) {
    WINDOW* old = page->msg_wnd;
    page->msg_wnd = nullptr;
    destroy_window(old);
  }
  WINDOW* w = _page_movie_detail_show_msg_wnd(title, text, page);
  if (page) page_movie_detail_set_msg_wnd(page, w);
  return w;
}

int _page_movie_detail_check_widget_valid(WIDGET* widget, int internal_id) {
  return widget && is_widget_internal_id_valid(internal_id) && is_widget_valid(widget) && is_widget_visible(widget);
}

int _page_movie_detail_update_tab_titles(WIDGET* body) {
  if (!body) return 1624;
  invalidate_widget(body, nullptr);
  for (t_list_node* n = get_first_sub_widget(body); n && n != get_end_sub_widget(body); n = n->_nxt_node)
    if (auto* child = static_cast<WIDGET*>(n->_data)) invalidate_widget(child, nullptr);
  return 0;
}
