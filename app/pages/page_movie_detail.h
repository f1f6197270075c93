#pragma once
// The movie detail page (app-main state 2): one title of the catalogue with
// its poster, stars, credits and four tabs (play grid, download grid,
// reviews, introduction); its taps play, download or first run the pay
// check of a chargeable title. Its small message window is shared with the
// feedback form.
#include <cstdint>

struct page_movie_detail;
struct movie_detail_open_param;
struct movie_data_movie_info;
struct player_activate_param;
struct WINDOW;
struct WIDGET;
struct CANVAS;

// The page's state record; the scheduler knows it by the shorter name.
using page_movie_detail_state = page_movie_detail;

// Life cycle, called by the app-main module.
// 0; 1624 without an out pointer; 1025 when memory is short.
int page_movie_detail_create(page_movie_detail** out);
// 0; 1624 for a null argument or a zero movie id; 1025 when the window or
// head cannot be made; the detail request's code when it cannot start.
int page_movie_detail_activate(page_movie_detail* page, movie_detail_open_param* param);
// Writes the page back into param (may be null) for a later restore; 0;
// 1624 for a null page.
int page_movie_detail_inactivate(page_movie_detail* page, movie_detail_open_param* param);
int page_movie_detail_destroy(page_movie_detail* page);

// Fields of the state, for the handlers.
CANVAS* page_movie_detail_get_poster(page_movie_detail* page);
const movie_data_movie_info* page_movie_detail_get_movie_info(page_movie_detail* page);
const char* page_movie_detail_get_movie_title(page_movie_detail* page);
WIDGET* page_movie_detail_get_tabpage(page_movie_detail* page);
WINDOW* page_movie_detail_get_window(page_movie_detail* page);
WIDGET* page_movie_detail_get_head_widget(page_movie_detail* page);
WINDOW* page_movie_detail_get_msg_wnd(page_movie_detail* page);
int page_movie_detail_set_msg_wnd(page_movie_detail* page, WINDOW* window);
// -1 for a null page or when nothing of the title was watched.
int page_movie_detail_get_last_vod_episode(page_movie_detail* page);
int page_movie_detail_is_logining(page_movie_detail* page);
int page_movie_detail_set_is_logining(page_movie_detail* page, int flag);

// The page's small message window: a title (may be null), a text and one
// "确定" button; it closes itself after 5 s. With a page, it becomes that
// page's message window and is forgotten by the page when it closes. The
// window, or null when the title or text has 256 bytes or more or memory is
// short.
WINDOW* _page_movie_detail_show_msg_wnd(const char* title, const char* text, page_movie_detail* page);

// Switches the scheduler to the player (module 3, from 2, back to 2) with
// {kind, movie id, episode, part}; the switch's code.
int _page_movie_detail_play_movie(uint32_t kind, uint32_t movie_id, int32_t episode, int32_t part);

// Non-zero when the internal id is valid and the widget exists and shows.
int _page_movie_detail_check_widget_valid(WIDGET* widget, int internal_id);
// Repaints every child of the body.
int _page_movie_detail_update_tab_titles(WIDGET* body);
