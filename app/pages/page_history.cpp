/*
 * Shows the recent play records as a list, starts the player from a tapped row and clears
 * everything after a confirmation. Activation builds the page widget and the list from one array
 * of records that the rows point into, so widgets are always destroyed before that array. The
 * clear button passes the page widget to the confirmation window, whose OK handler finds the page
 * through it, empties the history and drops the list. The count in the info bar is read afresh on
 * each paint. Layout comes from a shared table that must be filled before the page is activated.
 */
#include "app/pages/page_history.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "app/core/app_module.h"
#include "app/core/app_module_scheduler.h"
#include "app/data/history.h"
#include "app/main_wnd/app_main_draw.h"
#include "evm/build_em/ev_task_manager.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/event/event.h"
#include "toolkit/ios_interface/paths.h"
#include "toolkit/resource/resource.h"
#include "toolkit/widget/button.h"
#include "toolkit/widget/listviewex.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"

namespace {

constexpr int kNoArgument = 1624;
// Both the limit passed to the history and the length of each array it fills, so the two cannot
// drift apart.
constexpr uint32_t kMaxRecords = HISTORY_RECENT_MAX;
// Equals the height of table row 8, so that list items touch without gap or overlap.
constexpr int kRowHeight = 60;
constexpr char kConfirmText[] = "当前操作会删除所有观影记录，您确定要删除么？";
constexpr char kOk[] = "确定";
constexpr char kCancel[] = "取消";

// All zero until page_history_init_table fills it for a known screen size; widgets created before
// that would get empty rectangles.
KX_RECT g_table[PAGE_HISTORY_TABLE_ROWS] = {};

// Does no range check, unlike page_history_get_table, so it is meant for the fixed indexes used
// here.
const KX_RECT& row(int index) { return g_table[index]; }

int draw_res(CANVAS* canvas, RESOURCE* r, const KX_RECT& rect) { return app_draw_resource(canvas, r, &rect, 7); }

history* the_history() {
  void* h = nullptr;
  app_module_get_history(&h);
  return static_cast<history*>(h);
}

// The recent records, newest first; false when the history cannot be read.
bool read_recent(history_vod_record* out, uint32_t* count) {
  *count = 0;
  // out must have room for kMaxRecords entries. A missing history and a failed read give the same
  // false.
  history* h = the_history();
  return h && history_get_recent_vod_records(h, out, kMaxRecords, count) == 0;
}

// Removes the list but leaves the page widget. The list goes first because its rows hold pointers
// into the records; the pointers are then nulled so that a later deactivation does not release
// them twice.
void destroy_list(page_history* page) {
  if (page->record_list) destroy_widget(page->record_list);
  page->record_list = nullptr;
  delete[] page->records;
  page->records = nullptr;
}

// Returns 1025 when the array cannot be allocated and 1 for any later failure. Rows built before a
// failure stay on the page.
int build_list(page_history* page) {
  auto* records = new (std::nothrow) history_vod_record[kMaxRecords]{};
  if (!records) return 1025;
  uint32_t count = 0;
  if (!read_recent(records, &count)) {
    // The page does not own the array yet, so it is freed here. After the assignment below,
    // failures just return and leave the cleanup to page_history_deactivate.
    delete[] records;
    return 1;
  }
  page->records = records;
  page->record_list = create_listviewex(3, page->page_widget, &row(7), 1, 0, 0, 1);
  if (!page->record_list) return 1;
  WIDGET* list = page->record_list;
  listviewex_set_main_attr(list, -1, 0);
  listviewex_set_top_margin(list, 0);
  listviewex_set_bottom_margin(list, 0);
  listviewex_set_left_margin(list, 0);
  listviewex_set_right_margin(list, 0);
  listviewex_set_show_style(list, 0);
  connect_event(list, EVENT_LISTVIEWEX_SCROLL_STOP, nullptr, page_history_records_list_stop_scroll, 0);
  for (uint32_t i = 0; i < count; ++i) {
    KX_RECT r = row(8);
    // Each item is row 8 moved down by its index: item 2 spans 120 to 180.
    r.top += kRowHeight * static_cast<int>(i);
    r.bottom += kRowHeight * static_cast<int>(i);
    WIDGET* item = create_button(static_cast<int>(i) + 1, list, &r, 1, 0, "");
    if (!item) return 1;
    set_widget_render_handler(item, page_history_item_paint);
    // Points into the page's array, not to a copy, so the array must neither move nor be freed
    // while the rows exist.
    set_widget_data(item, &records[i]);
    connect_event(item, EVENT_LCLICK, nullptr, page_history_item_click, 0);
    kx_crosslink_cell* cell = listviewex_add_row(list, 3);
    if (!cell || listviewex_add_row_cell(list, cell, item, 0, page_history_listview_item_rect_calc) != 0) {
      // An item that did not get into a cell is removed at once, so the list keeps no button
      // without a row.
      destroy_widget(item);
      return 1;
    }
  }
  return 0;
}

page_history* page_of(WIDGET* page_widget) {
  return page_widget ? static_cast<page_history*>(get_widget_data(page_widget)) : nullptr;
}

// Climbs from the button to the window around it, then closes and destroys that window. The button
// goes too, so callers must fetch what they need from it beforehand.
void close_confirm(WIDGET* button) {
  WIDGET* w = button;
  while (w && !as_window(w)) w = get_parent_widget(w);
  if (WINDOW* window = w ? as_window(w) : nullptr) {
    close_window(window);
    destroy_window(window);
  }
}

}  // namespace

// Rows 0 to 5 and 7 lay out the page, 8 is the first list item, 9 to 12 are parts inside an item,
// 13 is the confirmation window and 14 to 16 its buttons and text. Code refers to them by number,
// so a new row belongs at the end, with PAGE_HISTORY_TABLE_ROWS raised to match.
int page_history_init_320_480_table() {
  static const KX_RECT kRows[PAGE_HISTORY_TABLE_ROWS] = {
      {0, 0, 320, 411},    {0, 0, 320, 44},    {10, 6, 42, 39},    {42, 6, 146, 39},   {240, 8, 313, 36},
      {0, 44, 320, 80},    {0, 0, 0, 0},       {0, 80, 320, 411},  {0, 0, 320, 60},    {0, 59, 320, 60},
      {10, 10, 260, 30},   {10, 33, 260, 55},  {258, 4, 310, 56},  {18, 156, 302, 303}, {35, 90, 123, 134},
      {161, 90, 249, 134}, {20, 15, 264, 85},
  };
  std::memcpy(g_table, kRows, sizeof g_table);
  return 0;
}

// Both sizes share one table because it is in points. Any other size also returns 0 but leaves the
// table as it was.
int page_history_init_table(int width, int height) {
  if ((width == 640 && height == 960) || (width == 320 && height == 480)) return page_history_init_320_480_table();
  return 0;
}

const KX_RECT* page_history_get_table(int index) {
  return index >= 0 && index < PAGE_HISTORY_TABLE_ROWS ? &g_table[index] : nullptr;
}

// State 2 wins over any position. Otherwise the position is taken in seconds and rounded down to
// minutes: 59 is under a minute, 3599 gives 59 minutes and 3725 gives 1 hour 2 minutes.
void page_history_progress_text(uint32_t state, uint32_t position, char* out, uint32_t size) {
  if (!out || size == 0) return;
  if (state == 2)
    std::snprintf(out, size, "%s", "已播完");
  else if (position < 60)
    std::snprintf(out, size, "%s", "观看少于1分钟");
  else if (position < 3600)
    std::snprintf(out, size, "%s%d%s", "观看至", static_cast<int>(position / 60), "分");
  else
    std::snprintf(out, size, "%s%d%s%d%s", "观看至", static_cast<int>(position / 3600), "小时",
                  static_cast<int>(position % 3600 / 60), "分");
}

int page_history_create(page_history** out) {
  if (!out) return kNoArgument;
  *out = new (std::nothrow) page_history{};
  return *out ? 0 : 1025;
}

// Deactivates first, so a page still on screen gives up its widgets and records before its memory
// goes.
int page_history_destroy(page_history* page) {
  if (!page) return kNoArgument;
  page_history_deactivate(page);
  delete page;
  return 0;
}

// Ends any earlier activation, then loads the resources and builds the widgets. If building fails,
// the error is returned and the page stays active with what exists, to be released by the next
// deactivation.
int page_history_activate(page_history* page, page_history_saved_state* state) {
  if (!page || !state || !state->parent) return kNoArgument;
  page_history_deactivate(page);
  // Set before anything is created, because page_history_deactivate takes a null parent to mean
  // there is nothing to release.
  page->parent = state->parent;
  const char* base = get_resource_path();
  // The file name is joined on directly, so the resource path has to end with its separator.
  load_resource_from_xmlfile((std::string(base ? base : "") + "history_res.xml").c_str());
  page->page_widget = create_widget(0, page->parent, &row(0), 1, 0, WIDGET_TYPE_PLAIN);
  if (!page->page_widget) return 1025;
  set_widget_data(page->page_widget, page);
  set_widget_render_handler(page->page_widget, page_history_paint);
  if (WIDGET* clear = create_button(1, page->page_widget, &row(4), 1, 0, "")) {
    set_widget_render_handler(clear, page_history_clean_btn_paint);
    // The button carries the page widget rather than the page, as that is what
    // page_history_confirm_wnd expects.
    set_widget_data(clear, page->page_widget);
    connect_event(clear, EVENT_LCLICK, nullptr, page_history_clear_btn_click, 0);
  }
  return build_list(page);
}

int page_history_deactivate(page_history* page, page_history_saved_state*) {
  if (!page) return kNoArgument;
  if (!page->parent) return 0;  // not active: nothing to release
  page->parent = nullptr;
  if (page->page_widget) destroy_widget(page->page_widget);  // the list and rows go with it
  page->page_widget = nullptr;
  page->record_list = nullptr;
  // Only after the widgets are gone, since the row buttons point into this array.
  delete[] page->records;
  page->records = nullptr;
  // Last, as the page's paint handlers draw from this group; the next activation loads it again
  // from the file.
  if (RESOURCE* group = get_resource1("history")) resourcemanager_destroy_resource(group);
  return 0;
}

int page_history_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  KX_RECT all{};
  get_widget_client_rect(w, &all);
  fill_canvas(canvas, 0xFFF9F9F9u, &all);
  draw_res(canvas, get_resource3("history", "head", "history_title_bg"), row(1));
  draw_res(canvas, get_resource3("history", "head", "logo"), row(2));
  draw_res(canvas, get_resource3("history", "context", "logo_content"), row(3));
  draw_res(canvas, get_resource3("history", "context", "info_bg"), row(5));
  history_vod_record records[kMaxRecords];
  uint32_t count = 0;
  // Reading again here keeps the count right after a clear, when all that happens to the page is a
  // repaint. If the read fails, the bar stays without text.
  if (!read_recent(records, &count)) return 0;
  char text[64];
  std::snprintf(text, sizeof text, "共 %d 条播放记录", static_cast<int>(count));
  KX_RECT half = row(5);
  // Centres the text in the left half of the bar: 0 to 320 becomes 0 to 160.
  half.right = half.left + (half.right - half.left) / 2;
  app_draw_text(canvas, "16_gray_center", text, &half, false);
  return 0;
}

int page_history_clean_btn_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  KX_RECT all{};
  get_widget_client_rect(w, &all);
  const bool down = test_widget_attribute(w, WIDGET_ATTR_PRESSED) != 0;
  draw_res(canvas, get_resource3("history", "head", down ? "history_clean_btn_on" : "history_clean_btn"), all);
  return 0;
}

int page_history_item_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  auto* record = static_cast<const history_vod_record*>(get_widget_data(w));
  KX_RECT all{};
  get_widget_client_rect(w, &all);
  fill_canvas(canvas, 0xFFFFFFFFu, &all);
  if (is_widget_focus(w)) draw_res(canvas, get_resource3("history", "context", "item_bg"), all);
  draw_res(canvas, get_resource3("history", "context", "cutline"), row(9));
  if (!record) return 0;
  char title[HISTORY_TITLE_SIZE + 1] = {};
  // A stored title may fill its whole field without a terminator. The buffer is one byte longer
  // and zeroed, so the copy always ends with NUL.
  std::memcpy(title, record->title, HISTORY_TITLE_SIZE);
  app_draw_text(canvas, "18_black_left", title, &row(10), false);
  char progress[64];
  page_history_progress_text(record->state, record->position, progress, sizeof progress);
  app_draw_text(canvas, "14_gray_left", progress, &row(11), false);
  draw_res(canvas, get_resource3("history", "context", "play"), row(12));
  return 0;
}

// Gives the list the item's own client rectangle as its cell size. Without an item the caller's
// rectangle is left untouched.
int page_history_listview_item_rect_calc(WIDGET* w, KX_RECT* rect, int) {
  if (!rect) return -1;
  if (w) get_widget_client_rect(w, rect);
  return 0;
}

int page_history_records_list_stop_scroll(WIDGET*, int, void*, int*) { return 0; }

// Turns the row's record into player parameters. Unless the record is played to the end, it
// returns to the stored episode and part; the position in seconds is not handed over.
int page_history_item_click(WIDGET* w, int, void*, int*) {
  auto* record = static_cast<const history_vod_record*>(get_widget_data(w));
  if (!record) return 0;
  player_activate_param param;
  param.kind = 1;
  param.id = record->movie_id;
  if (record->state == 2) {
    param.episode = record->episode_index + 1;  // played to the end: the next episode from its start
    param.part = 0;
  } else {
    param.episode = record->episode_index;
    param.part = static_cast<int32_t>(record->part_index);
  }
  app_module_scheduler* s = nullptr;
  app_module_get_module_scheduler(&s);
  if (s) app_module_scheduler_switch(s, APP_MODULE_PLAYER, APP_MODULE_MAIN, nullptr, &param, 0, APP_MODULE_MAIN);
  return 1;
}

int page_history_clear_btn_click(WIDGET* w, int, void*, int*) {
  history_vod_record records[kMaxRecords];
  uint32_t count = 0;
  // The records are read only to learn whether there are any; with an empty or unreadable history
  // no question is asked.
  if (!read_recent(records, &count) || count == 0) return 0;
  page_history_confirm_wnd(static_cast<WIDGET*>(get_widget_data(w)));
  return 0;
}

int page_history_confirm_wnd(WIDGET* page_widget) {
  if (!page_widget) return kNoArgument;
  WINDOW* window = create_window(0, &row(13), 0, 0x1000000);
  if (!window) return 1025;
  // Keeps the page widget in the window, where the OK handler picks it up after climbing from its
  // button.
  set_widget_data(&window->widget, page_widget);
  set_window_render_handler(window, page_history_confirm_wnd_paint);
  if (WIDGET* ok = create_button(1, &window->widget, &row(14), 1, 0, kOk)) {
    set_widget_render_handler(ok, page_history_confirm_wnd_button_paint);
    connect_event(ok, EVENT_LCLICK, nullptr, page_history_clean_mesg_wnd_ok_click, 0);
  }
  if (WIDGET* cancel = create_button(2, &window->widget, &row(15), 1, 0, kCancel)) {
    set_widget_render_handler(cancel, page_history_confirm_wnd_button_paint);
    connect_event(cancel, EVENT_LCLICK, nullptr, page_history_clean_mesg_wnd_cancel_click, 0);
  }
  show_modal_window(window, 0);
  return 0;
}

int page_history_confirm_wnd_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  KX_RECT all{};
  get_widget_client_rect(w, &all);
  fill_canvas(canvas, 0xFF000000u, &all);
  draw_res(canvas, get_resource2("msg_wnd", "bg"), all);
  app_draw_text(canvas, "14_white_left", kConfirmText, &row(16), true);
  return 0;
}

int page_history_confirm_wnd_button_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  KX_RECT all{};
  get_widget_client_rect(w, &all);
  const bool down = test_widget_attribute(w, WIDGET_ATTR_PRESSED) != 0;
  draw_res(canvas, get_resource3("msg_wnd", "three_btns", down ? "down" : "normal"), all);
  char face[32] = {};
  button_get_face(w, face, sizeof face);
  app_draw_text(canvas, "14_white_center", face, &all, false);
  return 0;
}

int page_history_clean_mesg_wnd_cancel_click(WIDGET* w, int, void*, int*) {
  close_confirm(w);
  return 1;
}

// Clears the stored history and the VOD cache first, then the page. The list is not built again
// before the next activation; the repaint brings the count up to date.
int page_history_clean_mesg_wnd_ok_click(WIDGET* w, int, void*, int*) {
  WIDGET* win = w;
  while (win && !as_window(win)) win = get_parent_widget(win);
  // Must be read before close_confirm, which destroys the window that holds it. The page widget is
  // not part of that window and remains.
  WIDGET* page_widget = win ? static_cast<WIDGET*>(get_widget_data(win)) : nullptr;
  close_confirm(w);
  if (history* h = the_history()) history_remove_recent_vod_records(h);
  evm_clear_vod_cache();
  if (page_history* page = page_of(page_widget)) {
    destroy_list(page);
    invalidate_widget(page->page_widget, nullptr);
  }
  return 1;
}
