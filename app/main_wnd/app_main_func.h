/*
 * Callbacks the toolkit runs on the main frame's widgets. Paint handlers derive what they draw
 * from the frame's record and the widget's data, click handlers ask for another page or screen,
 * and destroy handlers undo what was attached to a button when it was created.
 */
#pragma once
// The main frame's paint, click and destroy handlers.
#include <cstdint>

struct WIDGET;
struct CANVAS;
struct KX_RECT;

// Paint handlers ignore dirty and draw from the widget's client rectangle; they return 0 even when
// a picture is missing.
int app_main_window_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
int app_main_wnd_body_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
int app_main_header_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
int app_main_header_type_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
int app_main_bottom_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
int app_main_home_btn_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
int app_main_channel_btn_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
int app_main_local_btn_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
int app_main_search_btn_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
int app_main_history_btn_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
int app_main_nav_btns_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
int app_main_copyright_btn_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);

// Click handlers leave param and stop untouched and return 0 even when the page change fails;
// event_id matters only to search and history.
int app_main_home_btn_click(WIDGET* w, int event_id, void* param, int* stop);
int app_main_nav_category_btn_click(WIDGET* w, int event_id, void* param, int* stop);
int app_main_local_btn_click(WIDGET* w, int event_id, void* param, int* stop);
int app_main_search_btn_click(WIDGET* w, int event_id, void* param, int* stop);
int app_main_history_btn_click(WIDGET* w, int event_id, void* param, int* stop);
int app_main_nav_btns_click(WIDGET* w, int event_id, void* param, int* stop);
int app_main_copyright_btn_click(WIDGET* w, int event_id, void* param, int* stop);

int app_main_local_btn_destroy(WIDGET* w, int event_id, void* param, int* stop);
int app_main_nav_btns_destroy(WIDGET* w, int event_id, void* param, int* stop);

// The local-videos module's badge callback: stores the count as the local
// button's data and repaints it.
int app_main_local_btn_set_unfinished_num(WIDGET* local_btn, uint32_t count);
