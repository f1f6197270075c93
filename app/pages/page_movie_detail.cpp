/*
 * Runs the movie detail page from opening to teardown. Activation builds the window, title bar and
 * spinner and requests the movie's details; the reply is copied into the page, the body with its
 * four tabs is built from it, and the poster, comments and episode list are requested in turn.
 * Replies carry a widget's internal id, which has to be checked before the page pointer is used,
 * since the page may have gone meanwhile. Inactivation writes the visible tab and scroll offset
 * into the open parameter, so that a later activation can restore them, and leaves a blank record.
 * Calls to other modules go through the g_calls table, which can be replaced.
 */
#include "app/pages/page_movie_detail.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "app/core/app_module.h"
#include "app/core/app_module_scheduler.h"
#include "app/core/stat.h"
#include "app/core/system_call.h"
#include "app/core/system_event.h"
#include "app/data/app_main_movie_poster.h"
#include "app/data/history.h"
#include "app/local/local.h"
#include "app/main_wnd/app_common_msg_dialog.h"
#include "app/main_wnd/app_main_draw.h"
#include "app/main_wnd/app_main_table.h"
#include "app/pages/page_movie_detail_internal.h"
#include "member/src/member_interface.h"
#include "toolkit/ios_interface/paths.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/eui/eui.h"
#include "toolkit/event/event.h"
#include "toolkit/graphic/font/textenv.h"
#include "toolkit/resource/resource.h"
#include "toolkit/timer/timer.h"
#include "toolkit/widget/button.h"
#include "toolkit/widget/image.h"
#include "toolkit/widget/listviewex.h"
#include "toolkit/widget/tabpage.h"
#include "toolkit/widget/text.h"
#include "toolkit/widget/textboard.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"
#include "platform/run_loop.h"

#include <unistd.h>

// Passes each layout rectangle to row as index, left, top, right, bottom, in points. Rectangles
// are relative to the parent widget: the body starts at 44 in the window, so a button at 165 in
// the body lies at 209 in the window.
void page_movie_detail_init_rows(void (*row)(int, int, int, int, int)) {
  row(PMD_ROW_WINDOW, 0, 20, 320, 480);
  // The window is 460 points high (20 to 480); the head takes 0 to 44 of it and the body the rest,
  // 44 to 460.
  row(PMD_ROW_HEAD, 0, 0, 320, 44);
  row(PMD_ROW_BODY, 0, 44, 320, 460);
  row(PMD_ROW_RETURN_BTN, 0, 0, 60, 48);
  row(PMD_ROW_SPINNER, 150, 227, 175, 252);
  row(PMD_ROW_POSTER_WIDGET, 0, 12, 113, 153);
  row(PMD_ROW_POSTER, 10, 0, 113, 141);
  // Moved up inside the poster widget (141 points high), which it fell
  // below: its bottom on the poster's.
  row(PMD_ROW_BADGE, 0, 116, 23, 141);
  row(PMD_ROW_SCORE_LABEL, 125, 23, 205, 39);
  row(PMD_ROW_SCORE_TEXT, 280, 23, 310, 39);
  row(PMD_ROW_STARS, 210, 25, 270, 37);
  row(PMD_ROW_ARTIST_LABEL, 125, 47, 159, 63);
  row(PMD_ROW_ARTIST, 160, 47, 310, 63);
  row(PMD_ROW_DIRECTOR_LABEL, 125, 67, 159, 83);
  row(PMD_ROW_DIRECTOR, 160, 67, 310, 83);
  row(PMD_ROW_YEAR_LABEL, 125, 85, 159, 101);
  row(PMD_ROW_YEAR, 160, 85, 310, 101);
  row(PMD_ROW_GENRE_LABEL, 125, 106, 159, 122);
  row(PMD_ROW_GENRE, 160, 106, 310, 122);
  // The four buttons adjoin, with edges at 14, 87, 160, 233 and 307, so moving one edge means
  // moving its neighbour's too. Play is the rightmost.
  row(PMD_ROW_PLAY_BTN, 233, 165, 307, 218);
  row(PMD_ROW_DOWNLOAD_BTN, 160, 165, 233, 218);
  row(PMD_ROW_COMMENT_BTN, 87, 165, 160, 218);
  row(PMD_ROW_INTRO_BTN, 14, 165, 87, 218);
  row(PMD_ROW_TABPAGE, 0, 206, 320, 415);
  // Starts level with the tab page and covers its top 16 points. Content inside a tab has to begin
  // below that strip.
  row(PMD_ROW_TRIANGLES, 0, 206, 320, 222);
  row(PMD_ROW_REVIEW_SPINNER, 148, 92, 173, 117);
  row(PMD_ROW_LOGINING, 115, 320, 205, 345);
  row(PMD_ROW_LOGINING_GIF, 0, 0, 25, 25);
  row(PMD_ROW_MSG_WND, 18, 166, 302, 314);
  row(PMD_ROW_MSG_TITLE, 23, 22, 258, 37);
  row(PMD_ROW_MSG_TEXT, 23, 51, 258, 85);
  row(PMD_ROW_MSG_BTN, 71, 89, 207, 130);
  row(PMD_ROW_PAY_WND, 18, 156, 302, 303);
  row(PMD_ROW_PAY_INFO, 20, -100, 263, 190);
  row(PMD_ROW_PAY_HINT, 20, -65, 263, 232);
  row(PMD_ROW_PAY_CANCEL, 35, 90, 123, 134);
  row(PMD_ROW_PAY_CONFIRM, 161, 90, 249, 134);
  row(PMD_ROW_GETTING_GIF, 32, 24, 79, 72);
  row(PMD_ROW_GETTING_TEXT, 0, 76, 110, 90);
  row(PMD_ROW_GETTING_WND, 105, 190, 215, 290);
  row(PMD_ROW_LIST, 0, 20, 320, 200);
  row(PMD_ROW_TILE, 0, 0, 103, 109);
  row(PMD_ROW_TILE_BG, 3, 3, 103, 78);
  row(PMD_ROW_TILE_POSTER, 7, 6, 100, 75);
  row(PMD_ROW_TILE_LOOKED, 47, 4, 67, 26);
  row(PMD_ROW_TILE_LABEL, 0, 85, 100, 100);
  row(PMD_ROW_TEXT_TILE, 0, 0, 95, 68);
  row(PMD_ROW_TEXT_DATE, 8, 3, 95, 27);
  row(PMD_ROW_TEXT_INTRO_PLAY, 5, 28, 95, 62);
  row(PMD_ROW_TEXT_INTRO_DOWNLOAD, 8, 28, 95, 62);
  row(PMD_ROW_TEXT_LOOKED, 0, 0, 18, 22);
  row(PMD_ROW_REVIEW, 0, 0, 320, 75);
  row(PMD_ROW_REVIEW_TITLE, 14, 5, 310, 27);
  row(PMD_ROW_REVIEW_CONTENT, 14, 55, 310, 75);
  row(PMD_ROW_REVIEW_AUTHOR, 14, 36, 160, 48);
  row(PMD_ROW_REVIEW_STAR, 247, 35, 259, 47);
}

namespace {

// Identifies the wait of one second between the click on the return button and leaving the page.
constexpr int kReturnTimer = 7001;

const KX_RECT* row(int index) { return app_main_get_table(index); }

// Gives null when the module cannot be had, as user() and hub() below do, so the result needs a
// check before use.
app_module_scheduler* scheduler() {
  app_module_scheduler* s = nullptr;
  return app_module_get_module_scheduler(&s) == 0 ? s : nullptr;
}

user_state* user() {
  user_state* u = nullptr;
  return app_module_get_user(&u) == 0 ? u : nullptr;
}

system_event* hub() {
  system_event* h = nullptr;
  return app_module_get_system_event(&h) == 0 ? h : nullptr;
}

// The switch is always made on behalf of the main module. Without a scheduler the result is -1.
int real_switch_module(uint32_t to, const void* param) {
  app_module_scheduler* s = scheduler();
  return s ? app_module_scheduler_switch(s, to, APP_MODULE_MAIN, nullptr, param, 0, APP_MODULE_MAIN) : -1;
}

// Leaves the page by setting the main frame's state to none, which inactivates and destroys the
// page. It must therefore not run inside a handler of the page's own widgets.
int real_go_back() {
  app_module_scheduler* s = scheduler();
  app_main* m = nullptr;
  if (!s || app_module_scheduler_get_app_main(s, &m) != 0 || !m) return -1;
  return app_main_change_state(m, APP_MAIN_NONE, nullptr);
}

// A task counts as existing only if the lookup succeeds and yields a nonzero id. If the local
// module is unavailable the answer is 0.
int real_task_exists(uint32_t movie_id, uint32_t episode_index) {
  app_module_scheduler* s = scheduler();
  local_module* l = nullptr;
  if (!s || app_module_scheduler_get_local(s, &l) != 0 || !l) return 0;
  uint32_t id = 0;
  return local_is_download_task_exist_ex(l, movie_id, episode_index, &id) == 0 && id != 0;
}

// Writes *episode only on success. A record whose movie id or state is 0 counts as not watched and
// gives -1, the same as a failed lookup.
int real_last_watched(uint32_t movie_id, int* episode) {
  void* h = nullptr;
  if (app_module_get_history(&h) != 0 || !h) return -1;
  history_record_key key{movie_id, -1};
  history_vod_record rec{};
  if (history_get_vod_record(static_cast<history*>(h), &key, &rec) != 0 || rec.movie_id == 0 || rec.state == 0)
    return -1;
  *episode = rec.episode_index;
  return 0;
}

// The initialisers are matched by position, so their order must follow the fields of
// page_movie_detail_calls. The lambdas look the user up at each call instead of keeping a pointer
// from start-up.
const page_movie_detail_calls kReal = {
    movie_data_get_movie_detail,
    movie_data_get_movie_comments,
    movie_data_get_movie_episode_list,
    movie_data_get_movie_pay_info,
    movie_data_get_movie_poster,
    [] { return user_login_status_check(user()); },
    [] { return user_get_account_user_id(user()); },
    [] { return is_member_logined() ? 1 : 0; },
    [](WIDGET* owner, const char* title) { return user_ui_login(user(), owner, title); },
    [](user_status_change_callback cb, void* data) {
      return user_register_status_change_callback_func(user(), cb, data);
    },
    [](user_status_change_callback cb) { return user_unregister_status_change_callback_func(user(), cb); },
    save_add_download_task,
    real_switch_module,
    real_go_back,
    real_task_exists,
    real_last_watched,
};
// Not null: page_movie_detail_set_calls puts kReal back when given null, so the page calls through
// it without checking.
const page_movie_detail_calls* g_calls = &kReal;

void set_click_stat(WIDGET* w, int32_t code, int32_t a, int32_t b = 0) {
  _CLICK_STAT_DATA d{{code, a, b}};
  set_widget_click_stat(w, stat_click_callback, &d);
}

std::string resource_file(const char* name) {
  const char* base = get_resource_path();
  return std::string(base ? base : "") + name;
}

WIDGET* make_spinner(WIDGET* parent, const KX_RECT* rect) {
  WIDGET* img = create_image(0, parent, rect, 1, 0);
  if (!img) return nullptr;
  const std::string gif = resource_file("image/app_common/common_loading.gif");
  // A missing file is recorded, but the widget is returned all the same, so callers handle it like
  // a working spinner.
  if (image_load_from_file(img, gif.c_str()) != 0) resource_record_miss("image:" + gif);
  image_set_gif_support_transparent(img, 0);
  image_set_blend_mode(img, 8);
  return img;
}

// Takes the pointer by reference so that the caller's field is cleared too, which makes a second
// call do nothing.
void destroy_widget_ptr(WIDGET*& w) {
  if (w) destroy_widget(w);
  w = nullptr;
}

// ---- painting ----

// The size of an image resource in points; {0, 0} without one.
KX_SIZE resource_points(RESOURCE* res) {
  int type = 0;
  void* object = get_resouece_data(res, &type);
  KX_SIZE size{0, 0};
  if (type == RESOURCE_TYPE_CANVAS && object) get_canvas_size(static_cast<CANVAS*>(object), &size);
  if (type == RESOURCE_TYPE_BITMAP && object) {
    const auto* b = static_cast<KX_BITMAP*>(object);
    size = KX_SIZE{b->width, b->height};
  }
  // A scale of zero or less is read as 1 to avoid dividing by zero. An image 48 pixels wide is 24
  // points wide at a scale of 2.
  const int sx = get_display_x_scale() > 0 ? get_display_x_scale() : 1;
  const int sy = get_display_y_scale() > 0 ? get_display_y_scale() : 1;
  if (size.x <= 0 || size.y <= 0) return KX_SIZE{0, 0};
  return KX_SIZE{size.x / sx, size.y / sy};
}

// Tiles an image resource over rect (points) from its top-left.
int fill_resource(CANVAS* canvas, RESOURCE* res, const KX_RECT* rect) {
  int type = 0;
  void* object = get_resouece_data(res, &type);
  // A result of 1 means that nothing was tiled, either because something is missing or because the
  // resource is neither a canvas nor a bitmap.
  if (!object || !canvas || !rect) return 1;
  if (type == RESOURCE_TYPE_CANVAS)
    return blend_fill_canvas(canvas, static_cast<CANVAS*>(object), rect, nullptr, 255, 8);
  if (type == RESOURCE_TYPE_BITMAP)
    return blend_fill_bitmap_to_canvas(canvas, static_cast<KX_BITMAP*>(object), rect, nullptr, 255, 8);
  return 1;
}

int page_movie_detail_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  KX_RECT r{};
  get_widget_client_rect(w, &r);
  fill_canvas(canvas, 0xFFF9F9F9u, &r);
  return 0;
}

int page_movie_detail_head_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  KX_RECT r{};
  get_widget_client_rect(w, &r);
  app_draw_resource(canvas, get_resource2("page_movie_detail", "title_bg"), &r, 8);
  auto* page = static_cast<page_movie_detail*>(get_widget_data(w));
  // The title may be unknown until the details arrive; their callback then sets it and repaints
  // the head.
  if (page && page->title) {
    // Leaving out 70 points on both sides keeps the title centred and clear of the 60-point return
    // button: in a head 320 wide it runs from 70 to 250.
    KX_RECT t{r.left + 70, r.top, r.right - 70, r.bottom};
    app_draw_text(canvas, "22_gray_center_bold", page->title, &t, false);
  }
  return 0;
}

int page_movie_detail_return_btn_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  const bool down = test_widget_attribute(w, WIDGET_ATTR_PRESSED) != 0;
  RESOURCE* res = get_resource3("page_movie_detail", "return_btn", down ? "down" : "normal");
  int type = 0;
  void* object = get_resouece_data(res, &type);
  KX_SIZE size{};
  if (type == RESOURCE_TYPE_CANVAS && object) get_canvas_size(static_cast<CANVAS*>(object), &size);
  const int scale = get_display_x_scale() > 0 ? get_display_x_scale() : 1;
  // Uses the image's own size in points at a fixed offset, so the picture is not stretched over
  // the whole touch area of the button.
  KX_RECT r{5, 8, 5 + size.x / scale, 8 + size.y / scale};
  app_draw_resource(canvas, res, &r, 8);
  return 0;
}

int page_movie_detail_body_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  KX_RECT r{};
  get_widget_client_rect(w, &r);
  fill_canvas(canvas, 0xFFF9F9F9u, &r);
  auto* page = static_cast<page_movie_detail*>(get_widget_data(w));
  const movie_data_movie_info* info = page ? page->movie_info : nullptr;
  if (!info) return 0;
  app_draw_text(canvas, "16_gray_left_bold", "网友评分 :", row(PMD_ROW_SCORE_LABEL), false);
  const KX_RECT* stars = row(PMD_ROW_STARS);
  // The empty stars are tiled along the row; the full and half stars are
  // drawn over them from the left, each as wide as the half star image.
  fill_resource(canvas, get_resource2("common", "star"), stars);
  int full = 0, half = 0;
  page_movie_detail_star_count(vstring_cstr(&info->score), &full, &half);
  RESOURCE* half_on = get_resource2("common", "star_half_on");
  // Zero when the half star image is missing, in which case the loop draws nothing and only the
  // empty stars remain.
  const int star_w = resource_points(half_on).x;
  // For a score of "7", full is 3 and half is 1: positions 0 to 2 get full stars, position 3 the
  // half one, and the tiled empty star shows through at position 4.
  for (int i = 0; star_w > 0 && i < full + half; ++i) {
    KX_RECT s{stars->left + star_w * i, stars->top, stars->left + star_w * (i + 1), stars->bottom};
    app_draw_resource(canvas, i < full ? get_resource2("common", "star_on") : half_on, &s, 8);
  }
  app_draw_text(canvas, "16_blue_left", vstring_cstr(&info->score), row(PMD_ROW_SCORE_TEXT), false);
  app_draw_text(canvas, "12_gray_left", "主演 :", row(PMD_ROW_ARTIST_LABEL), false);
  app_draw_text(canvas, "12_gray_center_top", vstring_cstr(&info->artist), row(PMD_ROW_ARTIST), false);
  app_draw_text(canvas, "12_gray_left", "导演 :", row(PMD_ROW_DIRECTOR_LABEL), false);
  app_draw_text(canvas, "12_gray_left", vstring_cstr(&info->director), row(PMD_ROW_DIRECTOR), false);
  app_draw_text(canvas, "12_gray_left", "年份 :", row(PMD_ROW_YEAR_LABEL), false);
  // An unknown year (none in the document) shows as nothing, not as 0.
  if (info->year > 0)
    app_draw_text(canvas, "12_gray_left", std::to_string(info->year).c_str(), row(PMD_ROW_YEAR), false);
  app_draw_text(canvas, "12_gray_left", "类型 :", row(PMD_ROW_GENRE_LABEL), false);
  app_draw_text(canvas, "12_gray_left", vstring_cstr(&info->tags), row(PMD_ROW_GENRE), false);
  return 0;
}

int page_movie_detail_pst_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  auto* page = static_cast<page_movie_detail*>(get_widget_data(w));
  const KX_RECT* pr = row(PMD_ROW_POSTER);
  app_draw_resource(canvas, get_resource3("common", "poster_bg", "120_168"), pr, 8);
  if (page && page->poster_canvas) {
    const int sx = get_display_x_scale() > 0 ? get_display_x_scale() : 1;
    KX_SIZE size{};
    get_canvas_size(page->poster_canvas, &size);
    const int pw = (pr->right - pr->left) * sx, ph = (pr->bottom - pr->top) * sx;
    // A poster already at the right pixel size is blended directly. Otherwise a stretched copy is
    // made for this paint and freed at once; at a scale of 2 the 103 by 141 point area needs 206
    // by 282 pixels.
    if (size.x == pw && size.y == ph) {
      blend_canvas(canvas, page->poster_canvas, pr, nullptr, 255, 8);
    } else if (CANVAS* s = stretch_canvas(page->poster_canvas, pw, ph)) {
      blend_canvas(canvas, s, pr, nullptr, 255, 8);
      destroy_canvas(s);
    }
  } else {
    // Shown until the poster callback has stored a canvas, and also when the downloaded file did
    // not decode.
    app_draw_resource(canvas, get_resource2("common", "movie_prev_poster_120_168"), pr, 8);
  }
  if (page && page->movie_info && page->movie_info->pay_type != 0)
    app_draw_resource(canvas, get_resource2("common", "movie_chargeable"), row(PMD_ROW_BADGE), 8);
  return 0;
}

// Draws the top image at its own height and stretches the centre image over what is left. In a tab
// 209 points high with a top image of 20, the centre covers 189.
int tab_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  KX_RECT r{};
  get_widget_client_rect(w, &r);
  fill_canvas(canvas, 0xFFFFFFFFu, &r);
  RESOURCE* top = get_resource3("page_movie_detail", "episode_list", "bg_top");
  int type = 0;
  void* object = get_resouece_data(top, &type);
  KX_SIZE size{};
  if (type == RESOURCE_TYPE_CANVAS && object) get_canvas_size(static_cast<CANVAS*>(object), &size);
  const int scale = get_display_y_scale() > 0 ? get_display_y_scale() : 1;
  int h = size.y / scale;
  // Without this limit the top image would reach past the bottom of a low widget.
  if (h > r.bottom - r.top) h = r.bottom - r.top;
  KX_RECT t{r.left, r.top, r.right, r.top + h};
  app_draw_resource(canvas, top, &t, 8);
  KX_RECT c{r.left, r.top + h, r.right, r.bottom};
  if (c.bottom > c.top) app_draw_resource(canvas, get_resource3("page_movie_detail", "episode_list", "bg_center"), &c, 8);
  return 0;
}
int page_movie_detail_play_tab_paint(WIDGET* w, CANVAS* c, KX_RECT* d) { return tab_paint(w, c, d); }
int page_movie_detail_download_tab_paint(WIDGET* w, CANVAS* c, KX_RECT* d) { return tab_paint(w, c, d); }
// Serves the introduction tab as well as the comments tab.
int page_movie_detail_comment_tab_paint(WIDGET* w, CANVAS* c, KX_RECT* d) { return tab_paint(w, c, d); }

int triangle_paint(WIDGET* w, CANVAS* canvas, const char* name) {
  KX_RECT r{};
  get_widget_client_rect(w, &r);
  app_draw_resource(canvas, get_resource3("page_movie_detail", "episode_list", name), &r, 8);
  return 0;
}
// The image numbers run against the handler numbers: 0 draws triangle4 and 3 draws triangle1. Tab
// indexes run against the screen in the same way, as tab 0, play, has the rightmost button.
int page_movie_detail_triangle0_paint(WIDGET* w, CANVAS* c, KX_RECT*) { return triangle_paint(w, c, "bg_top_triangle4"); }
int page_movie_detail_triangle1_paint(WIDGET* w, CANVAS* c, KX_RECT*) { return triangle_paint(w, c, "bg_top_triangle3"); }
int page_movie_detail_triangle2_paint(WIDGET* w, CANVAS* c, KX_RECT*) { return triangle_paint(w, c, "bg_top_triangle2"); }
int page_movie_detail_triangle3_paint(WIDGET* w, CANVAS* c, KX_RECT*) { return triangle_paint(w, c, "bg_top_triangle1"); }

int page_movie_detail_commnent_no_text_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  KX_RECT r{};
  get_widget_client_rect(w, &r);
  app_draw_text(canvas, "14_gray_center", "暂无影评", &r, false);
  return 0;
}

// ---- handlers ----

int page_movie_detail_return_timeout(WIDGET* w, int, void* param, int*) {
  // The window's timer event can carry other ids, so those are left alone.
  if (static_cast<int>(reinterpret_cast<intptr_t>(param)) != kReturnTimer) return 0;
  remove_timer(w, kReturnTimer);
  // The main frame inactivates and destroys this page: after this handler.
  const int iid = get_widget_internal_id(w);
  if (plat::RunLoop* loop = plat::RunLoop::main()) {
    loop->post([iid] {
      if (is_widget_internal_id_valid(iid)) g_calls->go_back();
    });
  } else {
    g_calls->go_back();
  }
  return 0;
}

int page_movie_detail_return_btn_click(WIDGET* w, int, void*, int*) {
  // The timer belongs to the window, not to the button, and page_movie_detail_return_timeout does
  // the actual leaving when it fires.
  WIDGET* window = get_owner_window(w);
  if (!window) return 0;
  add_timer(window, kReturnTimer, 1000);
  connect_event(window, EVENT_TIMER, nullptr, page_movie_detail_return_timeout, 0);
  return 0;
}

// Releases the record that make_tab_button allocated for the button. Clearing the data keeps later
// handlers from reading freed memory.
int page_movie_detail_tab_title_destroy(WIDGET* w, int, void*, int*) {
  delete static_cast<page_movie_detail_tab_data*>(get_widget_data(w));
  set_widget_data(w, nullptr);
  return 0;
}

// The page is handed over when the handler is registered in activation, so inactivation must
// unregister it before the page is cleared. The head is repainted for each event, while the
// message appears only when second is 2.
int _page_movie_detail_network_event_handler(system_event_param* p) {
  auto* page = p ? static_cast<page_movie_detail*>(p->data) : nullptr;
  if (!page) return 0;
  if (page->head) invalidate_widget(page->head, nullptr);
  if (p->second == 2) {
    static const char* const kOk[] = {"确定"};
    app_common_show_msg_wnd("提示", "Wifi网络断开，当前正在使用3G网络！", 1, nullptr, kOk, nullptr, 0);
  }
  return 0;
}

// The widget argument carries the page, as set in the poster queue's item. A failed status or an
// unreadable file returns -1 and leaves the present poster in place.
int _page_movie_detail_get_movie_poster_callback(int32_t status, void* widget, void* result) {
  auto* page = static_cast<page_movie_detail*>(widget);
  auto* r = static_cast<movie_data_poster_result*>(result);
  if (!page) return -1;
  if (status != 0 || !r) return -1;
  const char* path = vstring_cstr(&r->path);
  if (!path || !*path || access(path, R_OK) != 0) return -1;
  // The old canvas is released first, so a further reply replaces the poster without leaking it.
  // If the new file does not decode, the pointer is null and the default picture is drawn.
  if (page->poster_canvas) destroy_canvas(page->poster_canvas);
  page->poster_canvas = create_canvas_from_file(path, 0, CANVAS_ACCESS_READ);  // a blend source
  if (page->poster_widget) invalidate_widget(page->poster_widget, nullptr);
  return 0;
}

// Holds a copy of the request that outlives the reply, for as long as the network problem dialog
// is open.
struct detail_retry {
  movie_data_request request;
};

// Declared ahead because the callback and the error handler refer to each other: a failed reply
// opens the dialog, and its retry button sends the request with the same callback.
int _page_movie_detail_get_detail_callback(movie_data_callback_param* param);

// Owns data and deletes it whichever button was pressed. Button 1 repeats the request with the
// original internal id, so the callback can still tell whether the window exists; button 2
// switches to the local module.
int _page_movie_detail_get_detail_network_error_handler(int button, void* data) {
  auto* copy = static_cast<detail_retry*>(data);
  if (button == 1 && copy) {
    g_calls->get_movie_detail(&copy->request, _page_movie_detail_get_detail_callback);
  } else if (button == 2) {
    g_calls->switch_module(APP_MODULE_LOCAL, nullptr);
  }
  delete copy;
  return 0;
}

// Gives the button a record of its own with the page and tab index, which the click and paint
// handlers get through the widget data. The button's destroy handler frees that record. Returns
// null if either the button or the record cannot be made.
WIDGET* make_tab_button(page_movie_detail* page, int id, int tab, int row_index, RENDER_HANDLER paint,
                        EVENT_HANDLER click, int32_t stat) {
  WIDGET* b = create_button(id, page->body, row(row_index), 1, 0, "");
  if (!b) return nullptr;
  auto* d = new (std::nothrow) page_movie_detail_tab_data{page, tab};
  if (!d) {
    destroy_widget(b);
    return nullptr;
  }
  set_widget_data(b, d);
  set_widget_render_handler(b, paint);
  connect_event(b, EVENT_LCLICK, nullptr, click, 0);
  connect_event(b, EVENT_DESTROY, nullptr, page_movie_detail_tab_title_destroy, 0);
  set_click_stat(b, stat, static_cast<int32_t>(page->movie_id));
  return b;
}

// Needs page->movie_info to be set, since the tabs are filled from it. A missing body or tab page
// ends the build with 1025, while the other widgets are optional and skipped when they cannot be
// made.
int build_body(page_movie_detail* page) {
  page->body = create_widget(0, &page->window->widget, row(PMD_ROW_BODY), 0, 0, WIDGET_TYPE_PLAIN);
  if (!page->body) return 1025;
  set_widget_data(page->body, page);
  set_widget_render_handler(page->body, page_movie_detail_body_paint);

  page->poster_widget = create_widget(0, page->body, row(PMD_ROW_POSTER_WIDGET), 1, 0, WIDGET_TYPE_PLAIN);
  if (page->poster_widget) {
    set_widget_data(page->poster_widget, page);
    set_widget_render_handler(page->poster_widget, page_movie_detail_pst_paint);
    connect_event(page->poster_widget, EVENT_LCLICK, nullptr, page_movie_detail_pst_click, 0);
  }
  const int32_t id = static_cast<int32_t>(page->movie_id);
  (void)id;
  page->play_btn = make_tab_button(page, 200, PMD_TAB_PLAY, PMD_ROW_PLAY_BTN, page_movie_detail_play_btn_paint,
                                   page_movie_detail_play_btn_click, 0x03010001);
  page->download_btn = make_tab_button(page, 201, PMD_TAB_DOWNLOAD, PMD_ROW_DOWNLOAD_BTN,
                                       page_movie_detail_download_btn_paint, page_movie_detail_download_btn_click,
                                       0x03010002);
  // The comment and introduction buttons are not kept in the page; they are children of the body
  // and go with it.
  make_tab_button(page, 202, PMD_TAB_COMMENTS, PMD_ROW_COMMENT_BTN, page_movie_detail_comment_btn_paint,
                  page_movie_detail_comment_btn_click, 0x03010003);
  make_tab_button(page, 203, PMD_TAB_INTRO, PMD_ROW_INTRO_BTN, page_movie_detail_intro_btn_paint,
                  page_movie_detail_intro_btn_click, 0x03010004);

  // The page's own tab buttons stand for the tab titles.
  KX_RECT none{0, 0, 0, 0};
  WIDGET* titles = create_widget(0, page->body, &none, 0, 0, WIDGET_TYPE_PLAIN);
  page->tabpage = create_tabpage_with_titles(0, page->body, row(PMD_ROW_TABPAGE), 1, 0, titles);
  if (!page->tabpage) {
    // Without a tab page to hold it, the titles widget is destroyed here.
    if (titles) destroy_widget(titles);
    return 1025;
  }
  KX_SIZE zero{0, 0};
  // The order of creation sets the tab indexes: play 0, download 1, comments 2, introduction 3.
  // The saved tab and the choice of list in page_movie_detail_inactivate rely on it.
  page->play_page = tabpage_create_new_page(page->tabpage, "", &zero);
  page->download_page = tabpage_create_new_page(page->tabpage, "", &zero);
  page->comments_page = tabpage_create_new_page(page->tabpage, "", &zero);
  WIDGET* intro_page = tabpage_create_new_page(page->tabpage, "", &zero);
  if (page->play_page) set_widget_render_handler(page->play_page, page_movie_detail_play_tab_paint);
  if (page->download_page) set_widget_render_handler(page->download_page, page_movie_detail_download_tab_paint);
  if (page->comments_page) set_widget_render_handler(page->comments_page, page_movie_detail_comment_tab_paint);
  if (intro_page) {
    set_widget_render_handler(intro_page, page_movie_detail_comment_tab_paint);
    KX_RECT r{};
    get_widget_client_rect(intro_page, &r);
    // Starts the text below the 16-point triangle strip at the top of the tab page.
    r.top += 20;
    r.left += 4;
    r.right -= 3;
    if (WIDGET* board = create_textboard(0, intro_page, &r, 0, 1)) {
      set_textboard_vertical_scrollbar_visible(board, 1);
      set_textboard_always_bounce_vertical(board, 1);
      // The spaces indent the first line of the introduction.
      const std::string text = std::string("      ") + vstring_cstr(&page->movie_info->intro);
      set_textboard_content(board, text.c_str(), page->text_font);
    }
  }
  static const RENDER_HANDLER kTriangles[] = {page_movie_detail_triangle0_paint, page_movie_detail_triangle1_paint,
                                              page_movie_detail_triangle2_paint, page_movie_detail_triangle3_paint};
  for (int i = 0; i < 4; ++i) {
    if (WIDGET* t = create_widget(300 + i, page->body, row(PMD_ROW_TRIANGLES), 0, 0, WIDGET_TYPE_PLAIN))
      set_widget_render_handler(t, kTriangles[i]);
  }
  // Done once the pages and triangles exist, because selecting a tab works on widgets that must
  // already be there.
  page_movie_detail_select_tab(page, page_movie_detail_first_tab(page->movie_info->episode_count,
                                                                  page->open.saved_view[PMD_SAVED_RESTORED],
                                                                  page->open.saved_view[PMD_SAVED_TAB]));
  if (page->comments_page) {
    KX_RECT r{};
    get_widget_client_rect(page->comments_page, &r);
    // Stays hidden at first; it is made visible when the comments request cannot be started.
    page->no_comment_text = create_widget(0, page->comments_page, &r, 0, 0, WIDGET_TYPE_PLAIN);
    if (page->no_comment_text) set_widget_render_handler(page->no_comment_text, page_movie_detail_commnent_no_text_paint);
    page->comments_spinner = make_spinner(page->comments_page, row(PMD_ROW_REVIEW_SPINNER));
  }
  return 0;
}

int _page_movie_detail_get_detail_callback(movie_data_callback_param* param) {
  // The id check comes before the page is read: the window may have been destroyed while the
  // request was under way, and param->page would then point at freed memory.
  if (!param || !param->page || !is_widget_internal_id_valid(static_cast<int>(param->iid))) return -1;
  auto* page = static_cast<page_movie_detail*>(param->page);
  if (param->status == MOVIE_DATA_STATUS_DENIED) return 0;
  if (param->status != 0 || !param->result) {
    auto* copy = new (std::nothrow) detail_retry{};
    if (!copy) return -1;
    // Copies just the fields that activation filled in, because the retry can come long after this
    // callback has returned.
    if (param->request) {
      copy->request.use_cache = param->request->use_cache;
      copy->request.iid = param->request->iid;
      copy->request.page = param->request->page;
      copy->request.movie_id = param->request->movie_id;
      copy->request.source = param->request->source;
    }
    // The dialog's handler takes over the copy only if the dialog opened. On a nonzero result the
    // copy is still owned here and is deleted.
    if (int rc = app_common_show_network_problem_wnd(_page_movie_detail_get_detail_network_error_handler, copy)) {
      delete copy;
      return rc;
    }
    return 0;
  }
  if (page->movie_info) return -1;  // a repeated reply: the page is built
  auto* info = static_cast<const movie_data_movie_info*>(param->result);
  // The page keeps its own copy, because the result belongs to the caller. It is allocated with
  // calloc and later released by movie_data_movie_info_clean followed by free.
  page->movie_info = static_cast<movie_data_movie_info*>(std::calloc(1, sizeof(movie_data_movie_info)));
  if (!page->movie_info || movie_data_movie_info_copy(page->movie_info, info) != 0) {
    std::free(page->movie_info);
    // Set back to null so that a later reply is not taken for a repeated one.
    page->movie_info = nullptr;
    return -1;
  }
  // A title given at opening is kept; the one from the details is used only when there was none.
  if (!page->title) page->title = strdup(vstring_cstr(&info->title));
  if (page->head) invalidate_widget(page->head, nullptr);
  if (int rc = build_body(page)) return rc;

  // A queue that cannot be created is no reason to stop: the page goes on with the default
  // picture.
  if (app_main_poster_create(&page->poster_queue, 1, &page->window->widget) == 0) {
    app_main_poster_item item{page, page->movie_id, -1, static_cast<uint32_t>(page->open.saved_view[PMD_SAVED_RESTORED]),
                              MOVIE_DATA_POSTER_TITLE, _page_movie_detail_get_movie_poster_callback, 0};
    app_main_poster_add(page->poster_queue, &item);
    app_main_poster_start_download(page->poster_queue);
  }
  movie_data_request r{};
  // A restored page asks for cached data, so returning to it need not fetch everything again.
  r.use_cache = static_cast<uint32_t>(page->open.saved_view[PMD_SAVED_RESTORED]);
  // These replies fill widgets inside the body, so they are tied to the body's id and not to the
  // window's as the detail request was.
  r.iid = static_cast<uint32_t>(get_widget_internal_id(page->body));
  r.page = page;
  r.movie_id = page->movie_id;
  // If the request does not start, no reply will remove the spinner, so the page shows the text
  // for no comments straight away.
  if (g_calls->get_movie_comments(&r, _page_movie_detail_get_comments_callback) != 0) {
    if (page->no_comment_text) set_widget_visible(page->no_comment_text, 1);
    destroy_widget_ptr(page->comments_spinner);
  }
  r.episode_index = 0;
  return g_calls->get_movie_episode_list(&r, _page_movie_detail_get_episode_list_callback);
}

}  // namespace

const page_movie_detail_calls& page_movie_detail_get_calls() { return *g_calls; }
// Passing null restores the real calls.
void page_movie_detail_set_calls(const page_movie_detail_calls* calls) { g_calls = calls ? calls : &kReal; }

// Reads the whole part of the score and splits it into full and half stars: "7.8" is read as 7,
// giving 3 full and 1 half. Null or text that is no number counts as 0, and values are held within
// 0 to 10. Either output pointer may be null.
int page_movie_detail_star_count(const char* score, int* full, int* half) {
  long s = score ? std::strtol(score, nullptr, 10) : 0;
  if (s < 0) s = 0;
  if (s > 10) s = 10;  // five stars fill the row
  if (full) *full = static_cast<int>(s / 2);
  if (half) *half = static_cast<int>(s % 2);
  return 0;
}

// A restored page returns to its saved tab if that lies in 0 to 3. Otherwise a movie with fewer
// than two episodes opens on the introduction and a series on the play tab, so a count of 1 gives
// the introduction.
int page_movie_detail_first_tab(uint32_t episode_count, int restored, int saved_tab) {
  if (restored && saved_tab >= 0 && saved_tab <= 3) return saved_tab;
  return episode_count < 2 ? PMD_TAB_INTRO : PMD_TAB_PLAY;
}

int page_movie_detail_create(page_movie_detail** out) {
  if (!out) return 1624;
  *out = static_cast<page_movie_detail*>(std::calloc(1, sizeof(page_movie_detail)));
  if (!*out) return 1025;
  // calloc runs no constructors, and open contains a std::string, so it is constructed in place.
  // Its destructor has to be called by hand before the record is freed or overwritten.
  new (&(*out)->open) movie_detail_open_param{};
  (*out)->last_vod_episode = -1;
  return 0;
}

// Needs a nonzero movie id. An error after the window was created leaves the parts built so far in
// the page, and page_movie_detail_destroy takes them down.
int page_movie_detail_activate(page_movie_detail* p, movie_detail_open_param* param) {
  if (!p || !param || !param->movie_id) return 1624;
  // The caller sets resources_loaded when the resource group is already present, which saves
  // reading the file again.
  if (!param->resources_loaded) load_resource_from_xmlfile(resource_file("page_movie_detail_res.xml").c_str());
  p->open = *param;
  // The page keeps the title as a C string of its own, so the copy in open is not needed.
  p->open.title.clear();
  p->movie_id = param->movie_id;
  p->source = param->source;
  if (!param->title.empty()) {
    p->title = strdup(param->title.c_str());
    if (!p->title) return -1;
  }
  p->window = create_window(0, row(PMD_ROW_WINDOW), 1, 0);
  if (!p->window) return 1025;
  set_widget_data(&p->window->widget, p);
  set_window_render_handler(p->window, page_movie_detail_paint);
  // Kept for build_body, which sets the introduction text in this font.
  p->text_font = static_cast<TEXTENV*>(get_resouece_data(get_resource2("fonts", "12_gray_center_top"), nullptr));
  p->head = create_widget(0, &p->window->widget, row(PMD_ROW_HEAD), 1, 0, WIDGET_TYPE_PLAIN);
  if (!p->head) return 1025;
  set_widget_data(p->head, p);
  set_widget_render_handler(p->head, page_movie_detail_head_paint);
  if (WIDGET* back = create_button(0, p->head, row(PMD_ROW_RETURN_BTN), 1, 0, "")) {
    set_widget_render_handler(back, page_movie_detail_return_btn_paint);
    connect_event(back, EVENT_LCLICK, nullptr, page_movie_detail_return_btn_click, 0);
    set_click_stat(back, 0x03010005, static_cast<int32_t>(p->movie_id));
  }
  p->spinner = make_spinner(&p->window->widget, row(PMD_ROW_SPINNER));
  show_window(p->window, 1);

  movie_data_request r{};
  r.use_cache = static_cast<uint32_t>(p->open.saved_view[PMD_SAVED_RESTORED]);
  // The body does not exist yet, so the request is tied to the window's id. The window must
  // therefore be created before the request is sent.
  r.iid = static_cast<uint32_t>(get_widget_internal_id(&p->window->widget));
  r.page = p;
  r.movie_id = p->movie_id;
  r.source = p->source;
  if (int rc = g_calls->get_movie_detail(&r, _page_movie_detail_get_detail_callback)) return rc;
  if (system_event* h = hub()) {
    system_event_register_network(h, _page_movie_detail_network_event_handler, p);
    // Remembered so that inactivation unregisters the handler only if it was registered; the early
    // returns above skip this.
    p->network_registered = true;
  }
  return 0;
}

// Saves the view into param if one is given, then releases everything and leaves a blank record
// that can be activated again. Passing null skips the saving.
int page_movie_detail_inactivate(page_movie_detail* p, movie_detail_open_param* param) {
  if (!p) return 1624;
  if (param) {
    // Both flags are set by the caller and have to survive the reset of the parameter in the next
    // statement.
    const uint32_t loaded = param->resources_loaded, replaced = param->replaced_by_detail;
    *param = movie_detail_open_param{};
    param->movie_id = p->movie_id;
    param->source = p->source;
    param->resources_loaded = loaded;
    param->replaced_by_detail = replaced;
    param->saved_view[PMD_SAVED_RESTORED] = 1;
    // Tab and offset must be read while the widgets still exist, before the window is destroyed.
    // The result is -1 when the body was never built, and then only the movie and the restored
    // flag are saved.
    const int tab = p->tabpage ? tabpage_get_visible_body_index(p->tabpage) : -1;
    if (tab >= 0) {
      param->saved_view[PMD_SAVED_TAB] = tab;
      // The introduction, tab 3, has no list, so its scroll offset is not saved.
      WIDGET* list = tab == 0 ? p->play_list : tab == 1 ? p->download_list : tab == 2 ? p->comments_list : nullptr;
      KX_POINT off{};
      if (list && listviewex_get_offset(list, &off) == 0) {
        param->saved_view[PMD_SAVED_X] = off.x;
        param->saved_view[PMD_SAVED_Y] = off.y;
      }
    }
  }
  // The resource group is shared between detail pages, so it stays loaded when another one
  // replaces this page. Worked out here because p->open is reset further down.
  const bool keep_group = p->open.replaced_by_detail != 0 || (param && param->replaced_by_detail);
  if (p->network_registered) {
    if (system_event* h = hub()) system_event_unregister_network(h, _page_movie_detail_network_event_handler);
  }
  _page_movie_detail_end_login_wait_of(p);
  if (p->msg_wnd) {
    // The field is cleared before the window is destroyed, so code that runs during the
    // destruction no longer finds it.
    WINDOW* m = p->msg_wnd;
    p->msg_wnd = nullptr;
    destroy_window(m);
  }
  if (p->window) {
    // The window goes before the data below: its widgets hold the page pointer, and their paint
    // handlers read the title, movie info and poster.
    close_window(p->window);
    destroy_window(p->window);
  }
  std::free(p->title);
  if (p->movie_info) {
    movie_data_movie_info_clean(p->movie_info);
    std::free(p->movie_info);
  }
  if (p->poster_queue) app_main_poster_destroy(p->poster_queue);
  if (p->play_poster_queue) app_main_poster_destroy(p->play_poster_queue);
  if (p->download_poster_queue) app_main_poster_destroy(p->download_poster_queue);
  if (p->poster_canvas) destroy_canvas(p->poster_canvas);
  if (!keep_group) {
    if (RESOURCE* group = get_resource1("page_movie_detail")) resourcemanager_destroy_resource(group);
  }
  // The string inside open must be destroyed before memset overwrites it, or its memory would be
  // lost. A new object is then built in place, so that the record is valid for another activation
  // or for page_movie_detail_destroy.
  p->open.~movie_detail_open_param();
  std::memset(static_cast<void*>(p), 0, sizeof *p);
  new (&p->open) movie_detail_open_param{};
  p->last_vod_episode = -1;
  return 0;
}

int page_movie_detail_destroy(page_movie_detail* p) {
  if (!p) return 1624;
  // A window still present means the page was not inactivated, so that is done first, without
  // saving the view.
  if (p->window) page_movie_detail_inactivate(p, nullptr);
  // Inactivation leaves a constructed open behind, and free does not run destructors.
  p->open.~movie_detail_open_param();
  std::free(p);
  return 0;
}

CANVAS* page_movie_detail_get_poster(page_movie_detail* p) { return p ? p->poster_canvas : nullptr; }
const movie_data_movie_info* page_movie_detail_get_movie_info(page_movie_detail* p) {
  return p ? p->movie_info : nullptr;
}
const char* page_movie_detail_get_movie_title(page_movie_detail* p) { return p ? p->title : nullptr; }
WIDGET* page_movie_detail_get_tabpage(page_movie_detail* p) { return p ? p->tabpage : nullptr; }
WINDOW* page_movie_detail_get_window(page_movie_detail* p) { return p ? p->window : nullptr; }
WIDGET* page_movie_detail_get_head_widget(page_movie_detail* p) { return p ? p->head : nullptr; }
// Gives -1 for a null page, the same value a new or inactivated page holds.
int page_movie_detail_get_last_vod_episode(page_movie_detail* p) { return p ? p->last_vod_episode : -1; }
int page_movie_detail_is_logining(page_movie_detail* p) { return p ? p->logining : 0; }
int page_movie_detail_set_is_logining(page_movie_detail* p, int flag) {
  if (!p) return 1624;
  p->logining = flag;
  return 0;
}
