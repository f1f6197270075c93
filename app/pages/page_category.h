#pragma once
// The category page of the main frame: one channel of the catalogue as a
// scrolling list of titles, filtered and sorted by the channel's choices (the
// filter window, page_category_filter.cpp), with the posters loaded through
// the page's poster queue. Left and re-entered, it comes back with the same
// choices and scroll position without asking for the channel's frame again.
#include <cstdint>

#include "app/data/movie_data_xml.h"
#include "app/data/vstring.h"

struct WIDGET;
struct WINDOW;
struct CANVAS;
struct KX_RECT;
struct app_main_poster;
struct movie_data_callback_param;

// What the page keeps while another page is shown (in the main frame's
// page states).
struct page_category_saved_state {
  WIDGET* parent;       // the main frame's body
  uint32_t channel_id;  // the page-change request's extra (the tab index)
  uint32_t view_mode;
  uint32_t saved;          // 1 in a slot the page wrote when left
  uint32_t filters_valid;
  category_filters filters;
  int32_t list_offset[2];  // content offset of the list {x, y}
};

struct page_category_state {
  WIDGET* body;
  uint32_t channel_id;
  WIDGET* header;
  WIDGET* page_window;
  WIDGET* spinner;
  WINDOW* filter_window;
  WIDGET* no_result_text;
  WIDGET* list_view;
  app_main_poster* poster_queue;
  uint32_t view_mode;
  uint32_t filters_valid;
  category_filters current_filters;
  category_filters filter_snapshot;
  page_category_saved_state saved_copy;
  void* filter_work;  // the filter window's working block
};
static_assert(sizeof(category_filters) == 1748);

// The main frame's name for the page object.
struct page_category : page_category_state {};

struct page_category_movie_item {
  uint32_t movie_id;
  uint32_t movie_type;
  char* version;
  char* title;
  char* intro;
  char* score;
  char* play_time;
  uint32_t pay_type;
  uint32_t watched;
  CANVAS* poster;
  vstring poster_path;
  page_category_state* page;
};

int page_category_create(page_category** out);
int page_category_activate(page_category* page, page_category_saved_state* state);
int page_category_inactivate(page_category* page, page_category_saved_state* state);
int page_category_destroy(page_category* page);

int page_category_get_filters(category_filters* destination, const page_category_state* state);
int page_category_set_filters(page_category_state* state, category_filters filters);
int page_category_change_movie_list(page_category_state* state, const category_filters* filters,
                                    uint32_t page_number);
int page_category_set_view_mode(page_category_state* state, int mode);

int _movie_data_query_result_page_frame_callback(movie_data_callback_param* param);
int _movie_data_get_movie_list_callback(movie_data_callback_param* param);
int _movie_data_query_result_page_frame_network_error_handler(int choice, void* request_copy);
int _movie_data_get_movie_list_network_error_handler(int choice, void* request_copy);

int page_category_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
int page_category_show_nav_btn_pane_click(WIDGET* w, int event_id, void* param, int* stop);
int _page_category_movie_list_stop_scroll(WIDGET* w, int event_id, void* param, int* stop);
int page_category_movie_item_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
int page_category_movie_item_click(WIDGET* w, int event_id, void* param, int* stop);
int page_category_movie_item_destroy(WIDGET* w, int event_id, void* param, int* stop);
int page_category_movie_item_visible_area_change(WIDGET* w, int event_id, void* param, int* stop);
int _page_category_movie_item_rect_calc(WIDGET* w, KX_RECT* rect, int show_style);
int _page_category_get_movie_poster_callback(int32_t status, void* widget, void* result);
int page_category_no_spec_movie_text_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
int page_category_first_load_window_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
int page_category_first_load_btn_click(WIDGET* w, int event_id, void* param, int* stop);

// The statistics code of a row: the channel's code with the row index for
// movie types 0 to 3, else 0.
uint32_t page_category_row_stat_code(uint32_t movie_type, uint32_t index);

// The filter window (page_category_filter.cpp).
int page_category_popup_philters_wnd_click(WIDGET* w, int event_id, void* param, int* stop);
int page_category_type_btns_click(WIDGET* w, int event_id, void* param, int* stop);
int page_category_time_btns_click(WIDGET* w, int event_id, void* param, int* stop);
int page_category_area_btns_click(WIDGET* w, int event_id, void* param, int* stop);
int page_category_order_btns_click(WIDGET* w, int event_id, void* param, int* stop);
int page_category_type_btns_destroy(WIDGET* w, int event_id, void* param, int* stop);
int page_category_time_btns_destroy(WIDGET* w, int event_id, void* param, int* stop);
int page_category_area_btns_destroy(WIDGET* w, int event_id, void* param, int* stop);
int page_category_order_btns_destroy(WIDGET* w, int event_id, void* param, int* stop);
int page_category_time_area_wnd_ok_btn_click(WIDGET* w, int event_id, void* param, int* stop);
int page_category_filter_wnd_close(WIDGET* w, int event_id, void* param, int* stop);
int page_category_update_type_btns(page_category_state* state);
int page_filter_wnd_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
int page_category_type_btns_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
int page_category_time_btns_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
int page_category_area_btns_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
int page_category_order_btns_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
int page_category_time_area_wnd_ok_btn_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
int page_category_text_btn_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
int page_category_popup_filter_wnd_btn_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
// The chosen labels of type, time and area joined by "/" (a list without a
// choice gives an empty label).
void page_category_chosen_labels(const category_filters* filters, char* out, uint32_t size);
// The filter window's teardown when the page is left.
void page_category_filter_free(page_category_state* state);
