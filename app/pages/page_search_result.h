#pragma once
// The search result page of the main frame: a full-screen window that asks
// the catalogue for the titles matching the key and lists them, with the key
// and the number found above, and yesterday's most searched titles after a
// split row when the reply carries them. A title opens the detail page; the
// return button goes back to an empty search page. The key and scroll
// position stay in the page's slot, so the page comes back unchanged.
#include <cstdint>

#include "app/data/vstring.h"

struct WIDGET;
struct WINDOW;
struct CANVAS;
struct KX_RECT;
struct app_main_poster;
struct movie_data_callback_param;
struct movie_data_movie_list;
struct movie_data_search_result_movie_list;

constexpr uint32_t PAGE_SEARCH_RESULT_KEY_SIZE = 256;  // the key and its terminator

// What the page keeps while another page is shown (in the main frame's
// page states).
struct page_search_result_saved_state {
  WIDGET* parent;  // the main frame's window (not drawn in: the page has its own)
  char key[PAGE_SEARCH_RESULT_KEY_SIZE];  // UTF-8, as typed
  int32_t view_mode;                      // 1: the list
  int32_t offset[2];                      // not used by the list
  int32_t list_offset[2];                 // the list's content offset {x, y}
};

struct page_search_result_state {
  WIDGET* body;  // the main frame's window, for the return
  WINDOW* window;
  char key[PAGE_SEARCH_RESULT_KEY_SIZE];
  vstring key_text;  // shown in the result line
  WIDGET* list_view;
  app_main_poster* results_posters;
  app_main_poster* recommends_posters;
  int32_t offset[2];
  int32_t list_offset[2];
  int32_t view_mode;
  movie_data_search_result_movie_list* result;  // the store's, while the page is shown
  uint32_t result_count;
  uint32_t recommend_count;
};

// The main frame's name for the page object.
struct page_search_result : page_search_result_state {};

struct page_search_result_movie_item {
  uint32_t movie_id;
  char* title;
  char* intro;
  char* score;
  char* play_time;
  char* version;
  uint32_t movie_type;
  uint32_t pay_type;
  int32_t watched;
  CANVAS* poster;
  vstring poster_path;
  page_search_result_state* page;
};

// 0; -1 without an out pointer; 1025 when memory runs out.
int page_search_result_create(page_search_result** out);
int page_search_result_destroy(page_search_result* page);
// 0 or a code (-1 without a page or slot); a request that cannot start takes
// the page down again and answers its code.
int page_search_result_activate(page_search_result* page, page_search_result_saved_state* slot);
int page_search_result_deactivate(page_search_result* page, page_search_result_saved_state* slot);

int _movie_data_get_search_result_callback(movie_data_callback_param* param);
int _movie_data_search_result_page_frame_network_error_handler(int choice, void* request_copy);
int _page_search_result_build_list_view_mode(page_search_result_state* state);
int page_search_result_add_movie_listviewex(const KX_RECT* row, app_main_poster* queue, page_search_result_state* state,
                                            const movie_data_movie_list* list, WIDGET* list_view);
int page_search_result_add_split_row(page_search_result_state* state);
int page_search_result_add_no_result_row(page_search_result_state* state);

int search_result_loading_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
int _page_search_result_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
int page_search_result_return_btn_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
int page_search_result_return_btn_click(WIDGET* w, int event_id, void* param, int* stop);
int _page_search_result_movie_list_stop_scroll(WIDGET* w, int event_id, void* param, int* stop);
int page_search_result_list_mode_movie_item_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
int page_search_result_movie_item_click(WIDGET* w, int event_id, void* param, int* stop);
int page_search_result_movie_item_destroy(WIDGET* w, int event_id, void* param, int* stop);
int page_search_result_movie_item_visible_area_change(WIDGET* w, int event_id, void* param, int* stop);
int page_search_result_list_move_split_row_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
int page_search_result_no_result_row_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
int _page_search_result_get_movie_poster_callback(int32_t status, void* widget, void* result);
