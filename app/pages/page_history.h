#pragma once
// The history page of the main frame: the recently played online titles,
// newest first, with how far each was watched; a row plays the title again,
// the clear button (after a confirmation) empties the list and the VOD cache.
#include <cstdint>

struct WIDGET;
struct CANVAS;
struct KX_RECT;
struct history_vod_record;

// What the page keeps while another page is shown (in the main frame's
// page states).
struct page_history_saved_state {
  WIDGET* parent;  // the main frame's window
};

struct page_history {
  WIDGET* parent;
  WIDGET* page_widget;
  WIDGET* record_list;
  history_vod_record* records;  // what the rows point into; owned while the list lives
};

constexpr int PAGE_HISTORY_TABLE_ROWS = 17;

int page_history_create(page_history** out);
int page_history_activate(page_history* page, page_history_saved_state* state);
int page_history_deactivate(page_history* page, page_history_saved_state* state = nullptr);
int page_history_destroy(page_history* page);

// Layout rows in points, filled for 640 x 960 and 320 x 480 screens only.
int page_history_init_320_480_table();
int page_history_init_table(int width, int height);
const KX_RECT* page_history_get_table(int index);

// The row's progress text ("已播完", "观看少于1分钟", "观看至…").
void page_history_progress_text(uint32_t state, uint32_t position, char* out, uint32_t size);

int page_history_paint(WIDGET* w, CANVAS* canvas, KX_RECT* rect);
int page_history_clean_btn_paint(WIDGET* w, CANVAS* canvas, KX_RECT* rect);
int page_history_item_paint(WIDGET* w, CANVAS* canvas, KX_RECT* rect);
int page_history_listview_item_rect_calc(WIDGET* w, KX_RECT* rect, int show_style);
int page_history_records_list_stop_scroll(WIDGET* w, int id, void* param, int* stop);
int page_history_clear_btn_click(WIDGET* w, int id, void* param, int* stop);
int page_history_item_click(WIDGET* w, int id, void* param, int* stop);
int page_history_confirm_wnd(WIDGET* page_widget);
int page_history_confirm_wnd_paint(WIDGET* w, CANVAS* canvas, KX_RECT* rect);
int page_history_confirm_wnd_button_paint(WIDGET* w, CANVAS* canvas, KX_RECT* rect);
int page_history_clean_mesg_wnd_ok_click(WIDGET* w, int id, void* param, int* stop);
int page_history_clean_mesg_wnd_cancel_click(WIDGET* w, int id, void* param, int* stop);
