/*
 * Runs the detail page's small message window and its tab buttons, and turns clicks into playback
 * or downloads. A click handler reads the record stored as widget data and either switches tab or
 * calls play() or download(). Those two build a heap parameter record and pass it to act(), which
 * carries it out at once or parks it in a pay request. The page's msg_wnd field and the window's
 * own record point at each other, so closing or replacing a window must keep both in step.
 * Download results come back later through a callback, which trusts a tile pointer only while it
 * is in g_download_tiles.
 */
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

// Lives as the window's widget data and is freed by the destroy handler. The page pointer is
// borrowed and may be null; a page given here must outlive the window, because the destroy handler
// reads it.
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
  // Without a record only the background is drawn. A null title or text was stored as an empty
  // string, so both fields can be drawn unconditionally.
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
  // Destroying the window runs its destroy handler, which frees the record and clears the page's
  // pointer, so nothing else is released here and w is not touched afterwards.
  if (WIDGET* window = get_owner_window(w)) destroy_window(as_window(window));
  return 0;
}

int _page_movie_detail_wnd_timeout(WIDGET* w, int, void* param, int*) {
  // The event parameter carries the timer id, not a pointer; ticks of other timers are ignored.
  if (static_cast<int>(reinterpret_cast<intptr_t>(param)) != kMsgTimer) return 0;
  remove_timer(w, kMsgTimer);
  destroy_window(as_window(w));
  return 0;
}

int _page_movie_detail_wnd_destroy(WIDGET* w, int, void*, int*) {
  remove_timer(w, kMsgTimer);
  auto* rec = static_cast<msg_wnd_record*>(get_widget_data(w));
  // The page forgets the window only if it still points to this one. If it already holds another
  // window, that newer pointer must survive the old one's destruction.
  if (rec && rec->page && rec->page->msg_wnd == as_window(w)) rec->page->msg_wnd = nullptr;
  delete rec;
  // The widget must not keep pointing at the freed record.
  set_widget_data(w, nullptr);
  return 0;
}

}  // namespace

WINDOW* _page_movie_detail_show_msg_wnd(const char* title, const char* text, page_movie_detail* page) {
  // 255 bytes is the longest string that fits, as the terminating zero takes the 256th. The
  // lengths are bytes, so UTF-8 Chinese text reaches the limit at about 85 characters. Checking
  // here is what makes the strcpy calls below fit.
  if ((title && std::strlen(title) >= 256) || (text && std::strlen(text) >= 256)) return nullptr;
  auto* rec = new (std::nothrow) msg_wnd_record{};
  if (!rec) return nullptr;
  if (title) std::strcpy(rec->title, title);
  if (text) std::strcpy(rec->text, text);
  // Only the record learns of the page here; page->msg_wnd is written by
  // _page_movie_detail_replace_msg_wnd once the window is returned.
  rec->page = page;
  WINDOW* window = create_window(0, row(PMD_ROW_MSG_WND), 0, kModalStyle);
  if (!window) {
    delete rec;
    return nullptr;
  }
  // From here the window owns the record. Data and destroy handler are attached before the button
  // is made, so a failed button needs only destroy_window; before this point the record has to be
  // deleted by hand.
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

// A null window is accepted and means the page has no message window.
int page_movie_detail_set_msg_wnd(page_movie_detail* page, WINDOW* window) {
  if (!page) return 1624;
  page->msg_wnd = window;
  return 0;
}

// Destroys the page's message window and shows a new one in its place.
WINDOW* _page_movie_detail_replace_msg_wnd(page_movie_detail* page, const char* title, const char* text) {
  if (page && page->msg_wnd) {
    WINDOW* old = page->msg_wnd;
    // The field is cleared before the destroy call, so the old window's destroy handler finds no
    // match and the page never holds a pointer to a window being torn down.
    page->msg_wnd = nullptr;
    destroy_window(old);
  }
  WINDOW* w = _page_movie_detail_show_msg_wnd(title, text, page);
  // If the new window could not be made, w is null and the page is left with none, since the old
  // one is already gone.
  if (page) page_movie_detail_set_msg_wnd(page, w);
  return w;
}

int _page_movie_detail_check_widget_valid(WIDGET* widget, int internal_id) {
  // The order matters: the id is tested first, so for a widget whose id has expired the pointer is
  // not passed on to the later checks.
  return widget && is_widget_internal_id_valid(internal_id) && is_widget_valid(widget) && is_widget_visible(widget);
}

int _page_movie_detail_update_tab_titles(WIDGET* body) {
  if (!body) return 1624;
  invalidate_widget(body, nullptr);
  // The walk stops at the list's end node, which is not a child, or at null; nodes without data
  // are skipped.
  for (t_list_node* n = get_first_sub_widget(body); n && n != get_end_sub_widget(body); n = n->_nxt_node)
    if (auto* child = static_cast<WIDGET*>(n->_data)) invalidate_widget(child, nullptr);
  return 0;
}

// ---- tabs ----

#include <set>
#include <string>

#include "app/core/app_module_scheduler.h"
#include "toolkit/widget/image.h"
#include "toolkit/widget/tabpage.h"

namespace {

// The cast is unchecked, so use it only on the tab buttons. The poster start button stores the
// page itself and the episode tiles store an episode item.
page_movie_detail_tab_data* tab_data(WIDGET* w) { return static_cast<page_movie_detail_tab_data*>(get_widget_data(w)); }

// Returns -1 without a page or tab page, which equals no tab index, so no button is drawn as
// selected.
int visible_tab(page_movie_detail* page) {
  return page && page->tabpage ? tabpage_get_visible_body_index(page->tabpage) : -1;
}

int draw_tab_button(WIDGET* w, CANVAS* canvas, const char* name, bool play_like) {
  page_movie_detail_tab_data* d = tab_data(w);
  if (!d) return 0;
  const bool pressed = test_widget_attribute(w, WIDGET_ATTR_PRESSED) != 0;
  const bool selected = visible_tab(d->page) == d->tab;
  // The two button styles differ only when a button is both pressed and selected: a play_like one
  // shows "hover", the others stay "selected".
  const char* face = play_like ? (pressed ? "hover" : selected ? "selected" : "normal")
                               : (selected ? "selected" : pressed ? "hover" : "normal");
  // Overrides the face chosen above, even when pressed or selected. Until the movie info has
  // arrived the button keeps its ordinary face.
  if (d->tab == PMD_TAB_DOWNLOAD && d->page->movie_info && !d->page->movie_info->can_be_downloaded) face = "unable";
  KX_RECT r{};
  get_widget_client_rect(w, &r);
  app_draw_resource(canvas, get_resource3("page_movie_detail", name, face), &r, 7);
  return 0;
}

}  // namespace

int page_movie_detail_play_btn_paint(WIDGET* w, CANVAS* c, KX_RECT*) { return draw_tab_button(w, c, "play_btn", true); }
int page_movie_detail_download_btn_paint(WIDGET* w, CANVAS* c, KX_RECT*) {
  return draw_tab_button(w, c, "download_btn", true);
}
int page_movie_detail_comment_btn_paint(WIDGET* w, CANVAS* c, KX_RECT*) {
  return draw_tab_button(w, c, "comment_btn", false);
}
int page_movie_detail_intro_btn_paint(WIDGET* w, CANVAS* c, KX_RECT*) {
  return draw_tab_button(w, c, "introduct_btn", false);
}

int page_movie_detail_select_tab(page_movie_detail* page, int tab) {
  if (!page || !page->tabpage || tab < 0 || tab > 3) return 1624;
  // The switch comes before the repaint because the buttons read the visible index when they
  // paint. For tab 2, triangle 302 is then shown and 300, 301 and 303 are hidden.
  tabpage_set_item_visible(page->tabpage, tab);
  // Exactly the triangle under the selected tab shows.
  for (int i = 0; i < 4; ++i)
    if (WIDGET* t = get_sub_widget_by_id(page->body, 300 + i)) set_widget_visible(t, i == tab ? 1 : 0);
  _page_movie_detail_update_tab_titles(page->body);
  return 0;
}

// ---- actions ----

namespace {

// A tile enters when its download is clicked and leaves through
// page_movie_detail_forget_download_tile, which must be called before the tile is freed.
std::set<WIDGET*> g_download_tiles;  // live download tiles, for the save flow's answer

bool chargeable(uint32_t pay_type) { return pay_type != 0; }

void destroy_download_param(page_movie_detail_download_param* p) { delete p; }

// Action 0 takes a player_activate_param, any other value a page_movie_detail_download_param; a
// mismatch would be cast blindly. The params are only used here, and freeing them stays with the
// caller.
int carry_out(int action, void* params) {
  if (action == 0) return page_movie_detail_get_calls().switch_module(APP_MODULE_PLAYER, params);
  auto* d = static_cast<page_movie_detail_download_param*>(params);
  return page_movie_detail_get_calls().save_add_download_task(d->name, d->owner, d->movie_id, d->episode_index,
                                                              d->caller_data, d->notify, d->flag, d->callback);
}

// Plays or downloads at once for a free title, else through a pay check.
int act(page_movie_detail* page, WIDGET* clicked, uint32_t pay_type, int action, void* params) {
  // act() owns params on every path. For a free title they are deleted as soon as carry_out
  // returns, so the called module must not keep the pointer.
  if (!chargeable(pay_type)) {
    const int rc = carry_out(action, params);
    if (action == 0) delete static_cast<player_activate_param*>(params);
    else destroy_download_param(static_cast<page_movie_detail_download_param*>(params));
    return rc;
  }
  auto* req = new (std::nothrow) page_movie_detail_pay_request{};
  if (!req) {
    if (action == 0) delete static_cast<player_activate_param*>(params);
    else destroy_download_param(static_cast<page_movie_detail_download_param*>(params));
    return -1;
  }
  req->action = action;
  // The request now holds params, so the failure path below destroys only the request and must not
  // delete them as well.
  req->params = params;
  req->clicked = clicked;
  // The internal id is kept beside the pointer because the widget may be gone when the answer
  // arrives; _page_movie_detail_check_widget_valid takes this pair.
  req->clicked_iid = get_widget_internal_id(clicked);
  req->window = page->window;
  req->page = page;
  // On 0 the request is left to the pay flow and must not be touched here again; on any other code
  // it is still ours to destroy.
  const int rc = _page_movie_detail_get_pay_info(clicked, req, page->movie_id);
  if (rc != 0) _page_movie_detail_pay_info_request_data_destroy(req);
  return rc;
}

// Episode is a zero-based index, or -1 for a title with fewer than two episodes. The record passes
// to act(), so it is not freed here.
int play(page_movie_detail* page, WIDGET* clicked, uint32_t pay_type, int32_t episode) {
  auto* p = new (std::nothrow) player_activate_param{};
  if (!p) return -1;
  p->kind = 1;
  p->id = page->movie_id;
  p->episode = episode;
  p->part = 0;
  return act(page, clicked, pay_type, 0, p);
}

int download(page_movie_detail* page, WIDGET* clicked, uint32_t pay_type, const std::string& name, WIDGET* notify,
             int32_t episode) {
  auto* d = new (std::nothrow) page_movie_detail_download_param{};
  if (!d) return -1;
  // The name is cut to the fixed buffer, so a long title is shortened instead of failing the
  // download.
  app_copy_cut_utf8(d->name, sizeof d->name, name.c_str());
  d->owner = notify;
  d->movie_id = page->movie_id;
  d->episode_index = episode;
  d->notify = notify;
  d->flag = 0;
  d->callback = _page_movie_detail_save_add_task_callback;
  return act(page, clicked, pay_type, 1, d);
}

}  // namespace

// Goes straight to the player without the pay check that play() makes, so any charge must be
// settled before the call. The parameter record lives on the stack and is valid only during the
// switch.
int _page_movie_detail_play_movie(uint32_t kind, uint32_t movie_id, int32_t episode, int32_t part) {
  player_activate_param p;
  p.kind = kind;
  p.id = movie_id;
  p.episode = episode;
  p.part = part;
  return page_movie_detail_get_calls().switch_module(APP_MODULE_PLAYER, &p);
}

int page_movie_detail_play_btn_click(WIDGET* w, int, void*, int*) {
  page_movie_detail_tab_data* d = tab_data(w);
  if (!d || !d->page->movie_info) return 0;
  page_movie_detail* page = d->page;
  // A count of 0 or 1 plays at once with episode -1; with 12 episodes the click only opens the
  // play grid, where a tile picks the episode.
  if (page->movie_info->episode_count < 2) play(page, w, page->movie_info->pay_type, -1);
  else page_movie_detail_select_tab(page, PMD_TAB_PLAY);
  return 0;
}

int page_movie_detail_download_btn_click(WIDGET* w, int, void*, int*) {
  page_movie_detail_tab_data* d = tab_data(w);
  if (!d || !d->page->movie_info) return 0;
  page_movie_detail* page = d->page;
  // Tested before the episode count, so a series that cannot be downloaded gets the message
  // instead of an open download grid.
  if (!page->movie_info->can_be_downloaded) {
    static const char* const kOk[] = {"确定"};
    app_common_show_msg_wnd("下载失败", "抱歉，影片现在不支持下载", 1, nullptr, kOk, nullptr, 0);
  } else if (page->movie_info->episode_count >= 2) {
    page_movie_detail_select_tab(page, PMD_TAB_DOWNLOAD);
  } else {
    // The page's window stands in as the notify widget. It is not in g_download_tiles, so the
    // callback marks no tile for it.
    download(page, w, page->movie_info->pay_type, page->title ? page->title : "", &page->window->widget, -1);
  }
  return 0;
}

int page_movie_detail_comment_btn_click(WIDGET* w, int, void*, int*) {
  if (page_movie_detail_tab_data* d = tab_data(w)) page_movie_detail_select_tab(d->page, PMD_TAB_COMMENTS);
  return 0;
}

int page_movie_detail_intro_btn_click(WIDGET* w, int, void*, int*) {
  if (page_movie_detail_tab_data* d = tab_data(w)) page_movie_detail_select_tab(d->page, PMD_TAB_INTRO);
  return 0;
}

int page_movie_detail_pst_click(WIDGET* w, int, void*, int*) {
  auto* page = static_cast<page_movie_detail*>(get_widget_data(w));
  if (!page || !page->movie_info) return 0;
  int episode = page_movie_detail_get_last_vod_episode(page);
  // Resumes at the last watched episode, for example 4. With nothing watched, a 12-episode title
  // starts at 0 and a single one gets -1.
  if (episode < 0) episode = page->movie_info->episode_count >= 2 ? 0 : -1;
  play(page, w, page->movie_info->pay_type, episode);
  return 0;
}

int page_movie_detail_play_episode_item_click(WIDGET* w, int id, void*, int*) {
  if (id != EVENT_LCLICK) return 0;
  auto* item = static_cast<page_movie_detail_episode_item*>(get_widget_data(w));
  if (!item || !item->page) return 0;
  // The charge is decided by the tile's own pay_type, not the title's, so episodes of one title
  // can differ.
  play(item->page, w, item->pay_type, item->episode_index);
  return 0;
}

int page_movie_detail_download_episode_item_click(WIDGET* w, int id, void*, int*) {
  if (id != EVENT_LCLICK) return 0;
  auto* item = static_cast<page_movie_detail_episode_item*>(get_widget_data(w));
  if (!item || !item->page) return 0;
  std::string name = item->page->title ? item->page->title : "";
  name += "  ";
  if (item->label) name += item->label;
  // Registered before the download starts, so the callback finds the tile however early it comes.
  g_download_tiles.insert(w);
  download(item->page, w, item->pay_type, name, w, item->episode_index);
  return 0;
}

void page_movie_detail_forget_download_tile(WIDGET* w) { g_download_tiles.erase(w); }

int _page_movie_detail_save_add_task_callback(WIDGET* notify, int result, int mode) {
  // The set is searched by pointer value before anything is read through notify, so a tile that
  // has been forgotten is skipped without being dereferenced.
  if (result == 0 && notify && g_download_tiles.count(notify)) {
    auto* item = static_cast<page_movie_detail_episode_item*>(get_widget_data(notify));
    if (item && item->download) {
      item->downloaded = 1;
      invalidate_widget(notify, nullptr);
    }
  }
  // Depends on mode alone: the switch happens whatever the result and whether or not a tile was
  // marked.
  if (mode == 2) page_movie_detail_get_calls().switch_module(APP_MODULE_LOCAL, nullptr);
  return 0;
}
