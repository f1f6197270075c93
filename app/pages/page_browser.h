#pragma once
// The in-app web page (app-main state 3, and the full-screen page that
// replaces a denied catalogue document): a web view with a header and a
// return button or full screen, the screen query on its address, the
// application's own link schemes, and the address saved on leaving so that
// the next opening returns to it.
#include <cstdint>

#include "toolkit/graphic/geometry.h"
#include "toolkit/ios_interface/ios_browser.h"

struct WIDGET;
struct CANVAS;
struct page_browser;
struct browser_open_param;

constexpr int PAGE_BROWSER_RETURN_ID = 11;
constexpr int PAGE_BROWSER_BROWSER_ID = 12;
constexpr uint32_t PAGE_BROWSER_TEXT_SIZE = 256;

// 0; 1624 without an out pointer; 1025 on no memory.
int page_browser_create(page_browser** out);
int page_browser_destroy(page_browser* page);
// 0; 1 for a missing page or URL; 1025 when the window cannot be made.
int page_browser_activate(page_browser* page, const char* url, const char* title, const char* shown_title,
                          uint32_t type, browser_link_handler handler, uint32_t restore, const char* top_url);
int page_browser_deactivate(page_browser* page, browser_open_param* param);

// The layout table: rows 0 page, 1 browser, 2 return button, 3 header, 4.
int page_browser_init_table(int width, int height);
int page_browser_init_320_480_table();
const KX_RECT* page_browser_get_table(int row);

// Link handlers: 1 when the application took the link, 0 to let the web
// view follow it.
int page_browser_handle_link(WIDGET* browser, const char* url, int length, int flag);
int page_browser_rights_callback(WIDGET* browser, const char* url, int length, int flag);

int page_browser_get_browser_internal_id(page_browser* page);
const char* page_browser_get_top_url(page_browser* page);
int page_browser_set_top_url(page_browser* page, const char* url);
const char* page_browser_get_sub_dir_title(page_browser* page);
int page_browser_set_sub_dir_title(page_browser* page, const char* title);
uint32_t page_browser_get_sub_dir_flag(page_browser* page);
int page_browser_set_sub_dir_flag(page_browser* page, uint32_t flag);
const char* page_browser_get_cn_title(page_browser* page);
WIDGET* page_browser_get_browser(page_browser* page);
WIDGET* page_browser_get_header(page_browser* page);

int page_browser_hot_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
int page_browser_head_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
int page_browser_exit_btn_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
int page_browser_exit_btn_click(WIDGET* w, int event_id, void* param, int* stop);

// The calls the page makes outward; the real ones by default. Each state
// change and page release runs after the callback that asked for it.
struct page_browser_calls {
  int (*open_detail)(uint32_t movie_id);  // app-main state 2, source 5
  int (*leave)();                         // app-main state 1
  int (*open_in_browser)(const char* url);
  int (*open_store)();
  int (*switch_to_local)();  // unless the local videos are shown
  int (*set_ranking_movie_info)(uint32_t movie_id, const char* url, uint32_t length);
};
// Test seam: null restores the real calls.
void page_browser_set_calls(const page_browser_calls* calls);
