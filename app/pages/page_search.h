#pragma once
// The search page of the main frame: a search box with its clear and search
// buttons, and under it the catalogue's hot keys, one row per section. The
// search button, the keyboard's search key and a hot key replace the page by
// the search result page with the key; the typed key is kept in the page's
// slot while another page is shown.
#include <cstdint>

struct WIDGET;
struct CANVAS;
struct KX_RECT;
struct movie_data_callback_param;

constexpr uint32_t PAGE_SEARCH_KEY_SIZE = 256;  // the key and its terminator

// What the page keeps while another page is shown (in the main frame's
// page states).
struct page_search_saved_state {
  WIDGET* parent;                  // the main frame's window: the page's body
  char key[PAGE_SEARCH_KEY_SIZE];  // UTF-8, the box's text when the page was left
};

struct page_search_state {
  WIDGET* body;
  WIDGET* page_window;   // id 0 in the body
  WIDGET* hot_key_body;  // id 5, holds the hot-key rows
  WIDGET* edit;          // id 2
  WIDGET* clear_btn;     // id 3, shown only while the box holds text
  WIDGET* search_btn;    // id 4
};

// The main frame's name for the page object.
struct page_search : page_search_state {};

constexpr int PAGE_SEARCH_TABLE_ROWS = 11;

// 0; 1624 without an out pointer; 1025 when memory runs out.
int page_search_create(page_search** out);
int page_search_destroy(page_search* page);
// 0; 1624 without a page, slot or slot body; 1025 when the page window or
// the hot-key body cannot be made. The hot keys are asked for; their reply
// fills the page later.
int page_search_activate(page_search* page, page_search_saved_state* slot);
// Saves the box's text into the slot (when given) and takes the page down.
int page_search_deactivate(page_search* page, page_search_saved_state* slot);

WIDGET* page_search_get_search_edit(page_search_state* state);
WIDGET* page_search_get_search_clean_btn(page_search_state* state);
// The box's text, at most size - 1 bytes cut after the last whole
// character, and a terminator. 0, or 1 without a state, buffer or room.
int page_search_get_search_key(page_search_state* state, char* buffer, uint32_t size);
// Starts a search with the box's text (the widget's data is the page):
// -1 without a network, 0 for an empty box, else the main frame's answer to
// the page change.
int page_search_with_hot_key(WIDGET* widget);

// Layout rows in points, the same for 320 x 480 and 640 x 960 screens.
int page_search_init_320_480_table();
int page_search_init_table(int width, int height);
const KX_RECT* page_search_get_table(int index);

int page_search_get_hotkeys_callback(movie_data_callback_param* param);

int page_search_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
int page_search_head_btn_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
int page_search_rect_bg_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
int page_search_btn_bg_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
int page_search_cancel_btn_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
int page_search_body_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
int page_search_list_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
int page_search_hotkey_type_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
int page_search_hotkey_item_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
int page_search_cancel_btn_click(WIDGET* w, int event_id, void* param, int* stop);
int page_search_btn_click(WIDGET* w, int event_id, void* param, int* stop);
int page_serch_hot_key_onclick(WIDGET* w, int event_id, void* param, int* stop);
// The box's change handler: the clear button follows whether it holds text.
// 1 without a widget.
int page_search_clean_up(WIDGET* edit);
