/*
 * Builds and runs the window that lists the download tasks and the files received over Wi-Fi.
 * local_WND_create_wnd makes the widget tree with an empty list, the add functions append rows,
 * and a row's widget carries a local_wnd_item_data that its destroy handler frees. Download rows
 * keep only the task id and a name, and look the record up again whenever they paint, refresh or
 * react to a tap, so a removed record is noticed. A list timer drives repainting, the end of a
 * scroll drives poster requests and watched marks, and a confirmed deletion travels as a posted
 * event. g_parts and g_open are shared by the whole file, so it serves one open window at a time.
 */
#include "app/local/local_wnd.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/core/app_module.h"
#include "app/core/app_module_scheduler.h"
#include "app/data/history.h"
#include "app/data/movie_data.h"
#include "app/main_wnd/app_main_draw.h"
#include "app/user/user.h"
#include "app/wifi/wifi_wnd.h"
#include "evm/build_em/ev_task_manager.h"
#include "runtime/interface/file.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/eui/eui.h"
#include "toolkit/graphic/font/textenv.h"
#include "toolkit/event/event.h"
#include "toolkit/ios_interface/paths.h"
#include "toolkit/resource/resource.h"
#include "toolkit/timer/timer.h"
#include "toolkit/widget/button.h"
#include "toolkit/widget/listviewex.h"
#include "toolkit/widget/text.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"

// Left, top, right, bottom, indexed by the LOCAL_ROW_ constants, so the entries must stay in the
// order of those constants. A child's rectangle is relative to its parent: the list ends at 376
// because the body it lies in runs from 44 to 420.
KX_RECT local_table[LOCAL_ROW_COUNT] = {
    {0, 20, 320, 480},  {0, 0, 320, 44},    {5, 7, 62, 35},     {240, 8, 313, 36},  {0, 44, 320, 420},
    {0, 0, 320, 36},    {0, 36, 320, 376},  {0, 44, 320, 420},  {0, 420, 320, 460}, {25, 2, 295, 38},
    {0, 0, 320, 85},    {75, 5, 261, 25},   {75, 25, 261, 40},  {75, 45, 80, 52},   {80, 45, 246, 52},
    {246, 45, 251, 52}, {0, 0, 60, 80},     {261, 25, 305, 69}, {260, 5, 298, 26},  {5, 30, 36, 61},
    {250, 30, 314, 66},
};

namespace {

// Posted to the list view by a confirmation button, so that the item (and
// the button with it) is destroyed after the click has been handled.
constexpr int kEventConfirm = 1358;
constexpr int kShift = 36;  // item contents move right in delete mode

struct WindowParts {
  WIDGET* head = nullptr;
  WIDGET* return_button = nullptr;
  WIDGET* edit = nullptr;
  WIDGET* body = nullptr;
  WIDGET* tail = nullptr;
  WIDGET* wifi = nullptr;
};
WindowParts g_parts;
// The poster callback is handed no module pointer and finds the module through this one.
local_module* g_open = nullptr;  // the module whose window is open

KX_RECT row(int r) { return local_table[r]; }

KX_RECT shifted(KX_RECT r, int dx) {
  r.left += dx;
  r.right += dx;
  return r;
}

// Gives null for a null widget, for one already destroyed and for one without data, so callers
// need a single test.
local_wnd_item_data* data_of(WIDGET* item) {
  return item && is_widget_valid(item) ? static_cast<local_wnd_item_data*>(get_widget_data(item)) : nullptr;
}

// While set, these replace the application's objects in the three getters below. Each is
// independent of the others.
app_module_scheduler* g_scheduler_override = nullptr;
history* g_history_override = nullptr;
user_state* g_user_override = nullptr;
local_wnd_poster_call g_poster_call = nullptr;

history* history_of() {
  if (g_history_override) return g_history_override;
  void* h = nullptr;
  app_module_get_history(&h);
  return static_cast<history*>(h);
}

user_state* user_of() {
  if (g_user_override) return g_user_override;
  user_state* u = nullptr;
  app_module_get_user(&u);
  return u;
}

app_module_scheduler* scheduler_of() {
  if (g_scheduler_override) return g_scheduler_override;
  app_module_scheduler* s = nullptr;
  app_module_get_module_scheduler(&s);
  return s;
}

// The name is appended without a separator, so the directory has to end in its own slash.
std::string wifi_path(const std::string& name) {
  char dir[1024];
  wifi_get_upload_path(dir, sizeof dir);
  return std::string(dir) + name;
}

// The key of the image under "local_wnd", "body", "state". Values outside the enumeration are
// shown as failed.
const char* state_key(uint32_t status) {
  switch (status) {
    case LOCAL_WAITING: return "waiting";
    case LOCAL_DOWNLOADING: return "downloading";
    case LOCAL_PAUSED: return "pause";
    case LOCAL_FINISHED: return "finished";
    default: return "failed";
  }
}

// The width in points that the text takes in "fonts"/font.
int app_text_width(const char* font, const char* text, int length) {
  auto* env = static_cast<TEXTENV*>(get_resouece_data(get_resource2("fonts", font), nullptr));
  KX_SIZE size{0, 0};
  // Without a font or a measurement, 8 per byte stands in for the width. Length counts bytes, so a
  // three-byte UTF-8 character then counts as 24. An empty text gives 0.
  if (!env || !text || length <= 0 || get_single_line_text_extent(env, text, length, &size) != 0) return length * 8;
  return size.x;
}

// Accepts null and destroyed widgets, so the members of g_parts can be passed without a check.
void repaint(WIDGET* w) {
  if (w && is_widget_valid(w)) update_widget(w);
}

// ---- painting ----

int paint_window(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  const KX_RECT r{0, 0, w->width, w->height};
  return fill_canvas(canvas, 0xFFF9F9F9u, &r);
}

int paint_head(WIDGET*, CANVAS* canvas, KX_RECT*) {
  // The table rectangle is used as it stands although painting is relative to the widget. That
  // holds only while the head starts at 0, 0; other handlers build their rectangle from the width
  // and height.
  const KX_RECT r = row(LOCAL_ROW_HEAD);
  app_draw_resource(canvas, get_resource3("local_wnd", "head", "title_bg"), &r, 7);
  return app_draw_text(canvas, "20_white_center_bold", "本地视频", &r, false);
}

int paint_return(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  const KX_RECT r{0, 0, w->width, w->height};
  // Disabled wins over pressed.
  const char* state = !is_widget_enable(w) ? "disable" : test_widget_attribute(w, WIDGET_ATTR_PRESSED) ? "hover" : "normal";
  return app_draw_resource(canvas, get_resource4("local_wnd", "head", "return", state), &r, 8);
}

int paint_edit(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  auto* l = static_cast<local_module*>(get_widget_data(w));
  const KX_RECT r{0, 0, w->width, w->height};
  // The button keeps its pressed look for as long as delete mode is on, which shows the user that
  // a second tap leaves the mode.
  const bool hover = test_widget_attribute(w, WIDGET_ATTR_PRESSED) || (l && l->delete_mode);
  return app_draw_resource(canvas, get_resource4("local_wnd", "head", "delete_btn", hover ? "hover" : "normal"), &r, 7);
}

int paint_body(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  auto* l = static_cast<local_module*>(get_widget_data(w));
  const KX_RECT info = row(LOCAL_ROW_INFO);
  app_draw_resource(canvas, get_resource3("local_wnd", "head", "cutline"), &info, 7);
  char text[64];
  // Counts the module's items, not the rows of the list view.
  std::snprintf(text, sizeof text, "本地共%d部影片", l ? static_cast<int>(l->items.size()) : 0);
  const KX_RECT left{0, 0, 160, 36}, right{160, 0, 320, 36};
  app_draw_text(canvas, "16_gray_center", text, &left, false);
  const int64_t free_bytes = getFreeDiskSpace();
  char space[32] = "";
  // A negative answer is shown as 0. The divisor is 2 to the power of 30, so 1610612736 free bytes
  // read "1.5G".
  _get_div_float_result(space, sizeof space, static_cast<uint64_t>(free_bytes > 0 ? free_bytes : 0), 0x40000000ull, "G");
  std::snprintf(text, sizeof text, "剩余空间: %s", space);
  return app_draw_text(canvas, "16_gray_left", text, &right, false);
}

int paint_tail(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  const KX_RECT r{0, 0, w->width, w->height};
  return fill_canvas(canvas, 0xFF000000u, &r);
}

int paint_wifi_button(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  const KX_RECT r{0, 0, w->width, w->height};
  const bool pressed = test_widget_attribute(w, WIDGET_ATTR_PRESSED);
  return app_draw_resource(canvas, get_resource4("local_wnd", "head", "wifi", pressed ? "press" : "normal"), &r, 7);
}

int paint_empty(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  const KX_RECT r{0, 0, w->width, w->height};
  return app_draw_resource(canvas, get_resource3("local_wnd", "movie_is_empty", "notice"), &r, 7);
}

void paint_poster(CANVAS* canvas, local_wnd_item_data* d, int dx, bool delete_mode) {
  const KX_RECT p{5 + dx, 1, 65 + dx, 81};
  if (!delete_mode) app_draw_resource(canvas, get_resource3("common", "poster_bg", "120_168"), &p, 7);
  // The placeholder stays until on_poster has delivered a canvas. No poster is requested for
  // received files, so they keep it.
  if (d->poster) {
    blend_canvas(canvas, d->poster, &p, nullptr, 255, 7);
  } else {
    app_draw_resource(canvas, get_resource3("local_wnd", "poster", "no_pic"), &p, 7);
  }
  // watched is 0 until looked up, then 1 for not watched or 2 for watched;
  // _local_wnd_listviewex_on_stop_scroll fills it in.
  if (d->watched == 2) {
    const KX_RECT mark{55 + dx, 1, 75 + dx, 21};
    app_draw_resource(canvas, get_resource3("local_wnd", "body", "movie_looked"), &mark, 7);
  }
}

void paint_progress(CANVAS* canvas, uint64_t current, uint64_t total, int dx) {
  const KX_RECT l = shifted(row(LOCAL_ROW_PROGRESS_LEFT), dx), c = shifted(row(LOCAL_ROW_PROGRESS_CENTER), dx);
  const KX_RECT r = row(LOCAL_ROW_PROGRESS_RIGHT);  // the right cap stays
  auto img = [](const char* key) { return get_resource4("local_wnd", "body", "progress", key); };
  app_draw_resource(canvas, img("progress_left"), &l, 7);
  app_draw_resource(canvas, img("progress_center"), &c, 7);
  app_draw_resource(canvas, img("progress_right"), &r, 7);
  // The empty bar is already drawn, so unusable sizes simply leave it empty. This includes the 0
  // of 0 that paint_item passes for a missing record, and it keeps the division below from
  // dividing by zero.
  if (total == 0 || current > total) return;
  const uint64_t percent = current * 100 / total;
  // The percentage is cut, not rounded, and the right cap lights only at 100, so an unfinished
  // download never looks complete: 999 of 1000 gives 99. At 1 percent just the left cap lights,
  // and at 0 nothing does.
  if (percent >= 100) {
    app_draw_resource(canvas, img("progress_left_on"), &l, 7);
    app_draw_resource(canvas, img("progress_center_on"), &c, 7);
    app_draw_resource(canvas, img("progress_right_on"), &r, 7);
  } else if (percent >= 2) {
    app_draw_resource(canvas, img("progress_left_on"), &l, 7);
    KX_RECT part = c;
    // The fill grows from the left edge. A centre 166 wide at 50 percent gets 166 * 50 / 100 = 83.
    part.right = c.left + static_cast<int32_t>((c.right - c.left) * static_cast<int64_t>(percent) / 100);
    app_draw_resource(canvas, img("progress_center_on"), &part, 7);
  } else if (percent == 1) {
    app_draw_resource(canvas, img("progress_left_on"), &l, 7);
  }
}

// A name wider than its row keeps its tail from the last space (an episode
// label) right-aligned and fits what comes before into the room left.
void paint_name(CANVAS* canvas, const std::string& name, const KX_RECT& r) {
  const char* font = "16_black_left";
  const int width = r.right - r.left;
  const size_t space = name.rfind(' ');
  // With no space, or only a leading one, there is no tail to save, and the name is drawn in the
  // row as it is.
  if (app_text_width(font, name.c_str(), static_cast<int>(name.size())) <= width || space == std::string::npos ||
      space == 0) {
    app_draw_text(canvas, font, name.c_str(), &r, false);
    return;
  }
  // The tail begins with the space itself, which keeps the gap between the two pieces: "Some Title
  // 12" splits into "Some Title" and " 12". The tail is measured first because the head gets only
  // what it leaves.
  const std::string tail = name.substr(space);
  const int tail_width = app_text_width(font, tail.c_str(), static_cast<int>(tail.size()));
  const KX_RECT tail_rect{r.right - tail_width, r.top, r.right, r.bottom};
  app_draw_text(canvas, font, tail.c_str(), &tail_rect, false);
  const KX_RECT head_rect{r.left, r.top, r.right - tail_width, r.bottom};
  app_draw_text(canvas, font, name.substr(0, space).c_str(), &head_rect, false);
}

// The record is looked up at every paint, so status and sizes are those of the moment. A row whose
// record has gone is drawn as failed with an empty bar.
int paint_item(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  local_wnd_item_data* d = data_of(w);
  if (!d || !d->local) return 1;
  const bool del = d->local->delete_mode != 0;
  const int dx = del ? kShift : 0;
  const KX_RECT all = row(LOCAL_ROW_ITEM);
  app_draw_resource(canvas, get_resource3("local_wnd", "body", "item_bg"), &all, 7);
  paint_poster(canvas, d, dx, del);
  if (d->kind == LOCAL_ITEM_DOWNLOAD) {
    local_download_task_info* r = local_func_find_download_task(d->local, d->task_id);
    uint64_t current = 0, total = 0;
    if (r) local_func_get_download_percent(r, nullptr, &current, &total);
    const uint32_t status = r ? r->status : LOCAL_FAILED;
    paint_progress(canvas, current, total, dx);
    paint_name(canvas, d->name, shifted(row(LOCAL_ROW_NAME), dx));
    const std::string size = local_wnd_size_text(status, current, total);
    const KX_RECT sr = shifted(row(LOCAL_ROW_SIZE_TEXT), dx);
    app_draw_text(canvas, "12_gray_left", size.c_str(), &sr, false);
    // In delete mode the state image is left out, since the confirm button appears on that side of
    // the row.
    if (!del) {
      const KX_RECT st = row(LOCAL_ROW_STATE);
      app_draw_resource(canvas, get_resource4("local_wnd", "body", "state", state_key(status)), &st, 7);
    }
    return 0;
  }
  // A received file: finished, its name shortened at the last "." when too
  // wide, the Wi-Fi badge after the name, the size in MB under it.
  if (!del) {
    const KX_RECT st = row(LOCAL_ROW_STATE);
    app_draw_resource(canvas, get_resource4("local_wnd", "body", "state", "finished"), &st, 7);
  }
  const KX_RECT nr = shifted(row(LOCAL_ROW_NAME), dx);
  const char* font = "16_black_left";
  const int width = nr.right - nr.left;
  const int name_width = app_text_width(font, d->file_name.c_str(), static_cast<int>(d->file_name.size()));
  RESOURCE* badge = get_resource3("local_wnd", "body", "wifi");
  const size_t dot = d->file_name.rfind('.');
  // The badge follows the name with a gap; a name too long for both keeps
  // its extension and gives up the middle, ending before the badge's place.
  constexpr int kGap = 4, kBadge = 38;
  // The badge needs 4 + 38 = 42 beside the name. In a row from 75 to 261, a name 100 wide fits,
  // and the badge starts at 75 + 100 + 4 = 179. A 200-wide name without an extension is held to
  // 219, and its badge runs from 223 to 261.
  if (name_width + kGap + kBadge <= width || dot == std::string::npos || dot == 0) {
    KX_RECT text = nr;
    text.right = std::max(nr.left, std::min(nr.right, nr.right - kGap - kBadge));
    if (name_width + kGap + kBadge <= width) text.right = nr.right;
    app_draw_text(canvas, font, d->file_name.c_str(), &text, false);
    const int at = std::min(nr.left + name_width, static_cast<int>(text.right)) + kGap;
    const KX_RECT br{at, 5, at + kBadge, 26};
    app_draw_resource(canvas, badge, &br, 7);
  } else {
    const KX_RECT br = shifted(row(LOCAL_ROW_WIFI_BADGE), dx);
    // Here the badge has its fixed place and the text ends a gap before it. With the badge at 260
    // the limit is 256, so an extension 30 wide takes 226 to 256 and the rest of the name gets 75
    // to 226.
    const int right = std::min(nr.right, br.left - kGap);
    const std::string ext = d->file_name.substr(dot);
    const int ext_width = app_text_width(font, ext.c_str(), static_cast<int>(ext.size()));
    const KX_RECT er{right - ext_width, nr.top, right, nr.bottom};
    app_draw_text(canvas, font, ext.c_str(), &er, false);
    const KX_RECT hr{nr.left, nr.top, right - ext_width, nr.bottom};
    app_draw_text(canvas, font, d->file_name.substr(0, dot).c_str(), &hr, false);
    app_draw_resource(canvas, badge, &br, 7);
  }
  char size[32] = "";
  // Dividing in two steps goes through whole KB first: 1572864 bytes become 1536 KB and read
  // "1.5MB".
  _get_div_float_result(size, sizeof size, d->size / 1024, 1024, "MB");
  const KX_RECT sr{nr.left, nr.bottom + 4, nr.right, nr.bottom + 18};
  return app_draw_text(canvas, "12_gray_left", size, &sr, false);
}

int paint_delete_button(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  const KX_RECT r{0, 0, w->width, w->height};
  // The look follows the sibling confirm button's visibility, not this button's own pressed state,
  // so whoever shows or hides the confirm button must repaint the item as well.
  WIDGET* confirm = get_sub_widget_by_id(get_parent_widget(w), LOCAL_ITEM_CONFIRM_BUTTON);
  const bool hover = confirm && is_widget_visible(confirm);
  return app_draw_resource(canvas, get_resource4("local_wnd", "body", "item_del_btn", hover ? "hover" : "normal"), &r, 7);
}

int paint_confirm_button(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  const KX_RECT r{0, 0, w->width, w->height};
  const bool pressed = test_widget_attribute(w, WIDGET_ATTR_PRESSED);
  return app_draw_resource(canvas,
                        get_resource4("local_wnd", "body", "item_del_btn", pressed ? "confirm_hover" : "confirm_normal"),
                        &r, 7);
}

// ---- handlers ----

int on_return(WIDGET*, int, void*, int*) {
  if (app_module_scheduler* s = scheduler_of()) app_module_scheduler_close(s, APP_MODULE_LOCAL, 0);
  return 0;
}

int on_edit(WIDGET* w, int, void*, int*) {
  auto* l = static_cast<local_module*>(get_widget_data(w));
  return l ? _local_wnd_show_task_del_button(l, l->delete_mode ? 0 : 1) : 1;
}

int on_wifi(WIDGET*, int, void*, int*) {
  return wifi_main_wnd(nullptr);
}

int on_list_timer(WIDGET* w, int, void* param, int*) {
  // The event's value carries the timer id, and other timers are left alone. The module pointer
  // comes from the list's parent, the body, where local_WND_create_wnd stored it.
  if (event_value_of(param) != LOCAL_WND_LIST_TIMER) return 1;
  return local_wnd_refresh_status(static_cast<local_module*>(get_widget_data(get_parent_widget(w))));
}

int on_stop_scroll(WIDGET* w, int, void*, int*) {
  return _local_wnd_listviewex_on_stop_scroll(static_cast<local_module*>(get_widget_data(get_parent_widget(w))));
}

// Connected to press, drag, release and click alike, but only a click acts. In delete mode a tap
// on the row does nothing, which leaves the row to its two buttons.
int on_item_click(WIDGET* w, int id, void*, int*) {
  if (id != EVENT_LCLICK) return 1;
  local_wnd_item_data* d = data_of(w);
  if (!d || !d->local || d->local->delete_mode) return 1;
  return local_wnd_item_tap(w);
}

// A poster answer: taken only while the list view and the item still exist
// and the item has none yet.
int on_poster(movie_data_callback_param* p) {
  if (!p || p->status != MOVIE_DATA_STATUS_OK || !is_widget_internal_id_valid(static_cast<int>(p->iid))) return 1;
  local_module* l = g_open;
  // A valid id is not enough: it must also be the list of the window open now. An answer to a
  // request from an earlier window ends here.
  if (!l || !l->list_view || get_widget_internal_id(l->list_view) != static_cast<int>(p->iid)) return 1;
  // The page field carries the item's internal id as an integer and is never dereferenced. An item
  // destroyed while the request was under way is therefore recognised by its id instead of being
  // reached through a dangling pointer.
  const int item_iid = static_cast<int>(reinterpret_cast<uintptr_t>(p->page));
  if (!is_widget_internal_id_valid(item_iid)) return 1;
  auto* result = static_cast<movie_data_poster_result*>(p->result);
  const char* path = result ? vstring_cstr(&result->path) : nullptr;
  if (!path) return 1;
  for (int i = 0, n = local_wnd_row_count(l); i < n; ++i) {
    WIDGET* item = local_wnd_item_at(l, i);
    if (!item || get_widget_internal_id(item) != item_iid) continue;
    local_wnd_item_data* d = data_of(item);
    if (!d || d->poster) return 1;
    CANVAS* loaded = create_canvas_from_file(path, 0, CANVAS_ACCESS_READ);
    if (!loaded) return 1;
    // The rectangle starts at 0, 0, so right and bottom serve as width and height. They are
    // multiplied by the display scale: 60 by 80 at a scale of 2 makes a canvas of 120 by 160. The
    // item keeps this canvas and the loaded one is released.
    const KX_RECT size = local_table[LOCAL_ROW_POSTER_SIZE];
    d->poster = stretch_canvas(loaded, size.right * get_display_x_scale(), size.bottom * get_display_y_scale());
    destroy_canvas(loaded);
    repaint(item);
    return 0;
  }
  return 1;
}

// Frees the item's data and its poster. The pointer on the widget is cleared first, so a later
// data_of on the same widget finds null and not freed memory.
int on_item_destroy(WIDGET* w, int, void*, int*) {
  auto* d = static_cast<local_wnd_item_data*>(get_widget_data(w));
  if (!d) return 1;
  set_widget_data(w, nullptr);
  if (d->poster) destroy_canvas(d->poster);
  delete d;
  return 0;
}

int on_item_screen(WIDGET* w, int, void* param, int*) {
  local_wnd_item_data* d = data_of(w);
  // A value of 0 gives up the poster to save memory. Nothing is lost for good, because the scroll
  // handler asks again for download rows near the screen that have none. The pointer must be
  // nulled, as painting and the request both test it.
  if (d && event_value_of(param) == 0 && d->poster) {
    destroy_canvas(d->poster);
    d->poster = nullptr;
  }
  return 0;
}

// Shows the confirm button, or hides it again on a second tap. The whole item is repainted because
// both buttons change their look.
int on_delete_button(WIDGET* w, int, void*, int*) {
  WIDGET* confirm = get_sub_widget_by_id(get_parent_widget(w), LOCAL_ITEM_CONFIRM_BUTTON);
  if (!confirm) return 1;
  set_widget_visible(confirm, is_widget_visible(confirm) ? 0 : 1);
  repaint(get_parent_widget(w));
  return 0;
}

int on_confirm_button(WIDGET* w, int, void*, int*) {
  WIDGET* item = get_parent_widget(w);
  auto* l = static_cast<local_module*>(get_widget_data(w));
  if (!item || !l || !l->list_view) return 1;
  // The event carries the item's internal id, not its pointer, since the item may be gone before
  // the event is handled. An event that could not be posted still belongs to this function and is
  // destroyed here.
  EVENT* e = create_event(l->list_view, kEventConfirm, event_value(get_widget_internal_id(item)), nullptr);
  if (e && post_event(e) != 0) destroy_event(e);
  return 0;
}

// Finds the row again by internal id. If two confirmations were queued for one item, the second
// finds no row and returns 1 without touching anything.
int on_confirm_event(WIDGET* lv, int, void* param, int*) {
  const int internal = event_value_of(param);
  for (int i = 0, n = listviewex_get_row_num(lv); i < n; ++i) {
    WIDGET* item = listviewex_get_cell(lv, i, 0);
    if (item && get_widget_internal_id(item) == internal) return local_wnd_item_confirm(item);
  }
  return 1;
}

// Takes ownership of d in every case. If no widget can be made, d is deleted directly; once it is
// attached, on_item_destroy frees it, also when adding the row fails and the widget is destroyed.
// Callers must not use or delete d after a null result.
WIDGET* make_item(local_module* l, local_wnd_item_data* d, int row_kind) {
  const KX_RECT ir = row(LOCAL_ROW_ITEM);
  WIDGET* item = create_widget(0, l->list_view, &ir, 1, 0, WIDGET_TYPE_PLAIN);
  if (!item) {
    delete d;
    return nullptr;
  }
  d->local = l;
  set_widget_data(item, d);
  set_widget_can_drag(item, 1);
  set_widget_render_handler(item, paint_item);
  for (int id : {EVENT_LBUTTON_DOWN, EVENT_DRAG, EVENT_LBUTTON_UP, EVENT_LCLICK})
    connect_event(item, id, nullptr, on_item_click, 0);
  connect_event(item, EVENT_DESTROY, nullptr, on_item_destroy, 0);
  // Only downloads have a poster to give up.
  if (d->kind == LOCAL_ITEM_DOWNLOAD) connect_event(item, EVENT_LISTVIEWEX_CELL_SCREEN, nullptr, on_item_screen, 0);
  const KX_RECT dr = row(LOCAL_ROW_ITEM_DELETE), cr = row(LOCAL_ROW_ITEM_CONFIRM);
  // A row added while delete mode is on shows its delete button at once. The confirm button starts
  // hidden either way.
  if (WIDGET* del = create_button(LOCAL_ITEM_DELETE_BUTTON, item, &dr, l->delete_mode ? 1 : 0, 0, nullptr)) {
    set_widget_render_handler(del, paint_delete_button);
    set_widget_data(del, l);
    connect_event(del, EVENT_LCLICK, nullptr, on_delete_button, 0);
  }
  if (WIDGET* confirm = create_button(LOCAL_ITEM_CONFIRM_BUTTON, item, &cr, 0, 0, nullptr)) {
    set_widget_render_handler(confirm, paint_confirm_button);
    set_widget_data(confirm, l);
    connect_event(confirm, EVENT_LCLICK, nullptr, on_confirm_button, 0);
  }
  kx_crosslink_cell* cell = listviewex_add_row(l->list_view, row_kind);
  if (!cell || listviewex_add_row_cell(l->list_view, cell, item, 0, nullptr) != 0) {
    destroy_widget(item);
    return nullptr;
  }
  if (g_parts.edit) set_widget_enable(g_parts.edit, 1);
  return item;
}

// Shows either the body with the list or the notice for an empty list, and allows editing only
// when there are rows. It has to run after a change that may take the row count to or from 0.
void show_list(local_module* l) {
  const bool rows = l->list_view && listviewex_get_row_num(l->list_view) > 0;
  if (g_parts.body) set_widget_visible(g_parts.body, rows ? 1 : 0);
  if (l->empty_text) set_widget_visible(l->empty_text, rows ? 0 : 1);
  if (g_parts.edit) set_widget_enable(g_parts.edit, rows ? 1 : 0);
}

void remove_item_row(local_module* l, WIDGET* item) {
  for (int i = 0, n = listviewex_get_row_num(l->list_view); i < n; ++i)
    if (listviewex_get_cell(l->list_view, i, 0) == item) {
      // The loop must end here: the row numbers have shifted and the item may no longer exist.
      listviewex_delele_row(l->list_view, i);
      return;
    }
}

}  // namespace

// Null for an argument brings back the application's own object for it.
void local_wnd_set_app_objects(app_module_scheduler* scheduler, history* h, user_state* user) {
  g_scheduler_override = scheduler;
  g_history_override = h;
  g_user_override = user;
}

void local_wnd_set_poster_call(local_wnd_poster_call call) { g_poster_call = call; }

// ---- window ----

int local_WND_create_wnd(local_module* l, int return_enabled) {
  if (!l) return -1;
  local_WND_destroy_wnd(l);
  const KX_RECT wr = row(LOCAL_ROW_WINDOW);
  l->window = create_window(0, &wr, 1, 0);
  if (!l->window) return 1025;
  g_open = l;
  WIDGET* win = &l->window->widget;
  set_widget_data(win, l);
  set_window_render_handler(l->window, paint_window);

  const KX_RECT hr = row(LOCAL_ROW_HEAD), rr = row(LOCAL_ROW_RETURN), er = row(LOCAL_ROW_EDIT);
  g_parts.head = create_widget(LOCAL_WND_HEAD, win, &hr, 1, 0, WIDGET_TYPE_PLAIN);
  if (g_parts.head) {
    set_widget_render_handler(g_parts.head, paint_head);
    g_parts.return_button = create_button(LOCAL_WND_RETURN, g_parts.head, &rr, 1, 0, nullptr);
    if (g_parts.return_button) {
      set_widget_render_handler(g_parts.return_button, paint_return);
      set_widget_enable(g_parts.return_button, return_enabled ? 1 : 0);
      connect_event(g_parts.return_button, EVENT_LCLICK, nullptr, on_return, 0);
    }
    g_parts.edit = create_button(LOCAL_WND_EDIT, g_parts.head, &er, 1, 0, nullptr);
    if (g_parts.edit) {
      set_widget_data(g_parts.edit, l);
      set_widget_render_handler(g_parts.edit, paint_edit);
      connect_event(g_parts.edit, EVENT_LCLICK, nullptr, on_edit, 0);
    }
  }
  const KX_RECT br = row(LOCAL_ROW_BODY);
  g_parts.body = create_widget(LOCAL_WND_BODY, win, &br, 0, 0, WIDGET_TYPE_PLAIN);
  if (g_parts.body) {
    set_widget_data(g_parts.body, l);
    set_widget_render_handler(g_parts.body, paint_body);
  }
  const KX_RECT tr = row(LOCAL_ROW_TAIL), wfr = row(LOCAL_ROW_WIFI);
  g_parts.tail = create_widget(LOCAL_WND_TAIL, win, &tr, 1, 0, WIDGET_TYPE_PLAIN);
  if (g_parts.tail) {
    set_widget_render_handler(g_parts.tail, paint_tail);
    g_parts.wifi = create_button(LOCAL_WND_WIFI, g_parts.tail, &wfr, 1, 0, nullptr);
    if (g_parts.wifi) {
      set_widget_render_handler(g_parts.wifi, paint_wifi_button);
      connect_event(g_parts.wifi, EVENT_LCLICK, nullptr, on_wifi, 0);
      set_widget_enable(g_parts.wifi, l->network_state != 0 ? 1 : 0);
    }
  }
  const KX_RECT mr = row(LOCAL_ROW_EMPTY);
  l->empty_text = create_text(LOCAL_WND_EMPTY, win, &mr, 1, 0, "");
  if (l->empty_text) set_widget_render_handler(l->empty_text, paint_empty);
  const KX_RECT lr = row(LOCAL_ROW_LIST);
  // The list lives in the body, so without a body there is no list, and the add functions then
  // return -1.
  l->list_view = g_parts.body ? create_listviewex(LOCAL_WND_LIST, g_parts.body, &lr, 1, 0, 0, 1) : nullptr;
  if (l->list_view) {
    listviewex_use_scrollbar(l->list_view);
    listviewex_set_show_style(l->list_view, 0);
    connect_event(l->list_view, EVENT_LISTVIEWEX_SCROLL_STOP, nullptr, on_stop_scroll, 0);
    connect_event(l->list_view, EVENT_TIMER, nullptr, on_list_timer, 0);
    connect_event(l->list_view, kEventConfirm, nullptr, on_confirm_event, 0);
    add_timer(l->list_view, LOCAL_WND_LIST_TIMER, LOCAL_WND_LIST_PERIOD_MS);
  }
  if (g_parts.edit) set_widget_enable(g_parts.edit, 0);
  show_list(l);
  // The account state's listeners react to the state restored at start.
  if (user_state* user = user_of()) user_auto_login_scheduler(user);
  return 0;
}

// The timer is removed while its list view still exists. Afterwards the module's pointers, g_parts
// and g_open are cleared, so refreshes and late poster answers find nothing to work on. Calling it
// with no window open is harmless and returns 0.
int local_WND_destroy_wnd(local_module* l) {
  if (!l || !l->window) return 0;
  if (l->list_view) remove_timer(l->list_view, LOCAL_WND_LIST_TIMER);
  close_window(l->window);
  destroy_window(l->window);
  l->window = nullptr;
  l->list_view = nullptr;
  l->empty_text = nullptr;
  g_parts = WindowParts{};
  if (g_open == l) g_open = nullptr;
  return 0;
}

// One row per task id: a repeated id returns 0 and leaves the existing row and its name as they
// are. The name is copied into the row.
int local_WND_add_download_task(local_module* l, uint32_t id, const char* name) {
  if (!l || !l->list_view) return -1;
  for (int i = 0, n = listviewex_get_row_num(l->list_view); i < n; ++i) {
    local_wnd_item_data* d = data_of(listviewex_get_cell(l->list_view, i, 0));
    if (d && d->kind == LOCAL_ITEM_DOWNLOAD && d->task_id == id) return 0;
  }
  auto* d = new local_wnd_item_data;
  d->kind = LOCAL_ITEM_DOWNLOAD;
  d->task_id = id;
  d->name = name ? name : "";
  if (!make_item(l, d, 2)) return -1;
  show_list(l);
  return 0;
}

int local_WND_add_wifi_task(local_module* l, const char* file_name, uint32_t size_low, uint32_t size_high) {
  if (!l || !l->list_view || !file_name) return -1;
  for (int i = 0, n = listviewex_get_row_num(l->list_view); i < n; ++i) {
    local_wnd_item_data* d = data_of(listviewex_get_cell(l->list_view, i, 0));
    // Received files have no id, so the file name decides whether the row already exists.
    if (d && d->kind == LOCAL_ITEM_WIFI && d->file_name == file_name) return 0;
  }
  auto* d = new local_wnd_item_data;
  d->kind = LOCAL_ITEM_WIFI;
  d->file_name = std::string(file_name, strnlen(file_name, 1023));
  d->size = (static_cast<uint64_t>(size_high) << 32) | size_low;
  if (!make_item(l, d, 3)) return -1;
  show_list(l);
  repaint(g_parts.tail);
  return 0;
}

// Follows network_state in both directions: the Wi-Fi button is disabled at 0 and enabled again at
// any other value.
int local_WND_on_network_offline(local_module* l) {
  if (!l || !l->window || !g_parts.wifi) return 0;
  set_widget_enable(g_parts.wifi, l->network_state != 0 ? 1 : 0);
  repaint(g_parts.wifi);
  return 0;
}

// Writes value / divisor with up to two decimals and the unit. Decimals are cut, not rounded, and
// zeros at the end are dropped: with a divisor of 1024, 2048 gives "2", 1536 gives "1.5" and 2047
// gives "1.99". Returns 1 when the text does not fit. A divisor of 0 returns 0 and leaves the
// buffer untouched, so a caller should set it to an empty string first.
int _get_div_float_result(char* buffer, size_t size, uint64_t value, uint64_t divisor, const char* unit) {
  if (!buffer || size == 0) return 1;
  if (divisor == 0) return 0;
  const uint64_t q = value / divisor;
  const uint64_t rest = value % divisor;
  const unsigned t = static_cast<unsigned>(rest * 10 / divisor);
  // The second decimal, found by taking the hundredths modulo 10. For 1084 / 1024 the rest is 60,
  // the tenths are 600 / 1024 = 0 and the hundredths 6000 / 1024 = 5, which gives "1.05".
  const unsigned h = static_cast<unsigned>(rest * 100 / divisor % 10);
  const char* u = unit ? unit : "";
  int n;
  if (t == 0 && h == 0)
    n = std::snprintf(buffer, size, "%" PRIu64 "%s", q, u);
  else if (h == 0)
    n = std::snprintf(buffer, size, "%" PRIu64 ".%u%s", q, t, u);
  else
    n = std::snprintf(buffer, size, "%" PRIu64 ".%u%u%s", q, t, h, u);
  return n >= 0 && static_cast<size_t>(n) < size ? 0 : 1;
}

std::string local_wnd_size_text(uint32_t status, uint64_t current, uint64_t total) {
  const uint64_t total_mb = total >> 20;
  char text[96];
  if (status == LOCAL_FINISHED) {
    std::snprintf(text, sizeof text, "%" PRIu64 "MB", total_mb);
  } else if ((current >> 20) < total_mb) {
    char cur[32] = "";
    _get_div_float_result(cur, sizeof cur, current >> 10, 1024, nullptr);
    std::snprintf(text, sizeof text, "%sMB%s%" PRIu64 "MB", cur, "/", total_mb);
  } else {
    std::snprintf(text, sizeof text, "%" PRIu64 "MB%s%" PRIu64 "MB", total_mb, "/", total_mb);
  }
  return text;
}

// ---- list ----

int local_wnd_row_count(local_module* l) { return l && l->list_view ? listviewex_get_row_num(l->list_view) : 0; }

WIDGET* local_wnd_item_at(local_module* l, int r) {
  return l && l->list_view ? listviewex_get_cell(l->list_view, r, 0) : nullptr;
}

int _local_wnd_show_task_del_button(local_module* l, int on) {
  if (!l) return -1;
  // Set before the repaints, because painting an item or the edit button reads it.
  l->delete_mode = on ? 1 : 0;
  const int n = local_wnd_row_count(l);
  for (int i = 0; i < n; ++i) {
    WIDGET* item = local_wnd_item_at(l, i);
    if (!item) continue;
    if (WIDGET* del = get_sub_widget_by_id(item, LOCAL_ITEM_DELETE_BUTTON)) set_widget_visible(del, on ? 1 : 0);
    // Leaving the mode also hides confirm buttons the user had opened, so none is still showing
    // when the mode is entered again.
    if (!on)
      if (WIDGET* confirm = get_sub_widget_by_id(item, LOCAL_ITEM_CONFIRM_BUTTON)) set_widget_visible(confirm, 0);
    repaint(item);
  }
  repaint(g_parts.edit);
  return 0;
}

// Called from the list timer. The body is repainted for its count and free space. A downloading
// row is repainted each time, while a finished or failed one is repainted once and then marked by
// finished_noticed, which saves work on long lists. Waiting and paused rows are not repainted one
// by one here.
int local_wnd_refresh_status(local_module* l) {
  if (!l || !l->list_view) return -1;
  repaint(g_parts.body);
  for (int i = 0, n = local_wnd_row_count(l); i < n; ++i) {
    WIDGET* item = local_wnd_item_at(l, i);
    local_wnd_item_data* d = data_of(item);
    if (!d || d->kind != LOCAL_ITEM_DOWNLOAD) continue;
    const int status = local_get_download_task_status(l, d->task_id);
    if (status == LOCAL_DOWNLOADING) {
      repaint(item);
    } else if ((status == LOCAL_FINISHED || status == LOCAL_FAILED) && !d->finished_noticed) {
      d->finished_noticed = 1;
      repaint(item);
    }
  }
  return 0;
}

int _local_wnd_listviewex_on_stop_scroll(local_module* l) {
  if (!l || !l->list_view) return -1;
  int top = listviewex_get_row_on_top_of_screen(l->list_view);
  // Covers 15 rows above the top one to 25 below it, so that a short scroll finds its posters
  // ready. Top row 20 gives rows 5 to 45, and top row 3 gives 0 to 28; the loop also stops at the
  // last row.
  const int first = top - 15 < 0 ? 0 : top - 15;
  const int last = top + 25;
  history* h = history_of();
  for (int i = first; i <= last && i < local_wnd_row_count(l); ++i) {
    WIDGET* item = local_wnd_item_at(l, i);
    local_wnd_item_data* d = data_of(item);
    if (!d) continue;
    // A row without a poster asks again at each scroll stop until an answer has been taken. Movie
    // id 0 names no movie and is skipped. The request carries the ids of the list view and the
    // item, which on_poster checks before it uses the answer.
    if (d->kind == LOCAL_ITEM_DOWNLOAD && !d->poster) {
      local_download_task_info* r = local_func_find_download_task(l, d->task_id);
      if (r && r->movie_id) {
        movie_data_request req{};
        req.use_cache = 1;
        req.iid = static_cast<uint32_t>(get_widget_internal_id(l->list_view));
        req.page = reinterpret_cast<void*>(static_cast<uintptr_t>(get_widget_internal_id(item)));
        req.movie_id = r->movie_id;
        req.episode_index = -1;
        req.kind = MOVIE_DATA_POSTER_TITLE;
        (g_poster_call ? g_poster_call : movie_data_get_movie_poster)(&req, on_poster);
      }
    }
    // Looked up once per row and then kept. Without a history it stays 0 and is tried again at the
    // next scroll stop.
    if (d->watched != 0 || !h) continue;
    if (d->kind == LOCAL_ITEM_DOWNLOAD) {
      local_download_task_info* r = local_func_find_download_task(l, d->task_id);
      if (!r) continue;
      history_record_key key{r->movie_id, static_cast<int32_t>(r->episode_index)};
      history_local_record rec{};
      // A stored position other than 0 counts as watched. No record, or a record at position 0,
      // gives 1.
      d->watched = history_get_local_record(h, &key, &rec) == 0 && rec.position != 0 ? 2 : 1;
    } else {
      history_wifi_record rec{};
      const std::string path = wifi_path(d->file_name);
      d->watched = history_get_wifi_movie_record(h, path.c_str(), &rec) == 0 && rec.position != 0 ? 2 : 1;
      if (d->watched == 2) repaint(item);
    }
  }
  return 0;
}

// The action depends on the row: a received file plays by its path, a waiting or running download
// pauses, a paused or failed one resumes, and otherwise the download plays by its task id. The
// decision uses the status stored in the record, without recomputing it.
int local_wnd_item_tap(WIDGET* item) {
  local_wnd_item_data* d = data_of(item);
  if (!d || !d->local) return -1;
  local_module* l = d->local;
  app_module_scheduler* s = scheduler_of();
  if (d->kind == LOCAL_ITEM_WIFI) {
    player_activate_param p;
    p.kind = 3;
    p.path = wifi_path(d->file_name);
    p.name = d->file_name;
    return s ? app_module_scheduler_switch(s, APP_MODULE_PLAYER, APP_MODULE_LOCAL, nullptr, &p, 0, APP_MODULE_LOCAL) : -1;
  }
  local_download_task_info* r = local_func_find_download_task(l, d->task_id);
  if (!r) return -1;
  char key[64];
  // The setting that remembers a pause made by the user, for example "17(task_is_paused_by_user)".
  // local_wnd_item_confirm builds the same text to remove it, so the two formats must stay equal.
  std::snprintf(key, sizeof key, "%u(task_is_paused_by_user)", d->task_id);
  switch (r->status) {
    case LOCAL_WAITING:
    case LOCAL_DOWNLOADING:
      local_func_pause_download_task(l, d->task_id);
      repaint(item);
      return evm_settings_set_bool_item(key, 1);
    case LOCAL_PAUSED:
    case LOCAL_FAILED: {
      // Lets local_wnd_refresh_status repaint the row once more when the resumed task finishes or
      // fails.
      d->finished_noticed = 0;
      const int rc = local_func_resume_download_task(l, d->task_id);
      repaint(item);
      // The setting is cleared only after a successful resume. Otherwise the error is returned and
      // the task still counts as paused by the user.
      return rc == 0 ? evm_settings_set_bool_item(key, 0) : rc;
    }
    default: {
      player_activate_param p;
      p.kind = 2;
      p.id = d->task_id;
      p.name = r->name;
      return s ? app_module_scheduler_switch(s, APP_MODULE_PLAYER, APP_MODULE_LOCAL, nullptr, &p, 0, APP_MODULE_LOCAL)
               : -1;
    }
  }
}

// Deletes the record behind a row, then the row, then what else was stored for it. Ids, names and
// the history key are copied beforehand, because the record goes with the first step and the
// item's data with the second; neither may be read afterwards.
int local_wnd_item_confirm(WIDGET* item) {
  local_wnd_item_data* d = data_of(item);
  if (!d || !d->local) return -1;
  local_module* l = d->local;
  history* h = history_of();
  if (d->kind == LOCAL_ITEM_DOWNLOAD) {
    const uint32_t id = d->task_id;
    local_download_task_info* r = local_func_find_download_task(l, id);
    // The player keeps the history of a download under its movie and episode.
    history_record_key key{r ? r->movie_id : 0, r ? static_cast<int32_t>(r->episode_index) : 0};
    const bool had = r != nullptr;
    const int rc = local_func_remove_download_task(l, id);
    remove_item_row(l, item);
    // History, setting and temporary files are cleared only if there was a record and it is really
    // gone, so a failed removal keeps them.
    if (rc == 0 && had && !local_func_find_download_task(l, id)) {
      if (h && key.movie_id) history_remove_local_record(h, &key);
      char setting[64];
      std::snprintf(setting, sizeof setting, "%u(task_is_paused_by_user)", id);
      evm_settings_remove_item(setting);
      const char* tmp = get_temporary_path();
      char dir[1024];
      // The temporary path must end in a slash, since the id follows it directly: "/tmp/" and id
      // 17 give "/tmp/17/". Without a temporary path nothing is deleted.
      std::snprintf(dir, sizeof dir, "%s%d%s", tmp ? tmp : "", static_cast<int>(id), "/");
      if (tmp && kx_dir_exist(dir) == 1) kx_delete_dir(dir);
    }
  } else {
    // A copy, because d is freed together with the row below.
    const std::string name = d->file_name;
    const int rc = local_func_remove_wifi_task(l, name.c_str());
    remove_item_row(l, item);
    if (rc == 0 && h) history_remove_wifi_movie_record(h, wifi_path(name).c_str());
  }
  if (l->window) update_widget(&l->window->widget);
  repaint(g_parts.body);
  repaint(g_parts.tail);
  // With the last row gone there is nothing left to delete, so delete mode ends and the notice for
  // an empty list takes the body's place.
  if (local_wnd_row_count(l) == 0) {
    _local_wnd_show_task_del_button(l, 0);
    show_list(l);
  }
  return 0;
}
