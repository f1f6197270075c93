#pragma once
// The movie detail page's state and the calls its files share.
#include <cstdint>

#include "app/core/app_main.h"
#include "app/data/movie_data.h"
#include "app/data/movie_data_movie_info.h"
#include "app/pages/page_movie_detail.h"

struct app_main_poster;
struct TEXTENV;

// Layout rows of the page in the main frame's table (320 x 480 points).
enum page_movie_detail_row : int {
  PMD_ROW_WINDOW = 230, PMD_ROW_HEAD, PMD_ROW_BODY, PMD_ROW_RETURN_BTN, PMD_ROW_SPINNER, PMD_ROW_POSTER_WIDGET,
  PMD_ROW_POSTER, PMD_ROW_BADGE, PMD_ROW_SCORE_LABEL, PMD_ROW_SCORE_TEXT, PMD_ROW_STARS, PMD_ROW_ARTIST_LABEL,
  PMD_ROW_ARTIST, PMD_ROW_DIRECTOR_LABEL, PMD_ROW_DIRECTOR, PMD_ROW_YEAR_LABEL, PMD_ROW_YEAR, PMD_ROW_GENRE_LABEL,
  PMD_ROW_GENRE, PMD_ROW_PLAY_BTN, PMD_ROW_DOWNLOAD_BTN, PMD_ROW_COMMENT_BTN, PMD_ROW_INTRO_BTN, PMD_ROW_TABPAGE,
  PMD_ROW_TRIANGLES, PMD_ROW_REVIEW_SPINNER,
  // Actions and the pay check.
  PMD_ROW_LOGINING, PMD_ROW_LOGINING_GIF, PMD_ROW_MSG_WND, PMD_ROW_MSG_TITLE, PMD_ROW_MSG_TEXT, PMD_ROW_MSG_BTN,
  PMD_ROW_PAY_WND, PMD_ROW_PAY_INFO, PMD_ROW_PAY_HINT, PMD_ROW_PAY_CANCEL, PMD_ROW_PAY_CONFIRM, PMD_ROW_GETTING_GIF,
  PMD_ROW_GETTING_TEXT, PMD_ROW_GETTING_WND,
  // Grids and reviews.
  PMD_ROW_LIST, PMD_ROW_TILE, PMD_ROW_TILE_BG, PMD_ROW_TILE_POSTER, PMD_ROW_TILE_LOOKED, PMD_ROW_TILE_LABEL,
  PMD_ROW_TEXT_TILE, PMD_ROW_TEXT_DATE, PMD_ROW_TEXT_INTRO_PLAY, PMD_ROW_TEXT_INTRO_DOWNLOAD, PMD_ROW_TEXT_LOOKED,
  PMD_ROW_REVIEW, PMD_ROW_REVIEW_TITLE, PMD_ROW_REVIEW_CONTENT, PMD_ROW_REVIEW_AUTHOR, PMD_ROW_REVIEW_STAR,
  PMD_ROW_END
};
// Fills the page's rows of the main frame's table (called by its init).
void page_movie_detail_init_rows(void (*row)(int index, int left, int top, int right, int bottom));

struct page_movie_detail {
  WINDOW* window;
  WIDGET* head;
  WIDGET* body;  // made hidden, shown by the episode list reply
  WINDOW* msg_wnd;
  int logining;
  WIDGET* spinner;
  uint32_t source;
  uint32_t movie_id;
  char* title;
  movie_data_movie_info* movie_info;
  app_main_poster* poster_queue;
  CANVAS* poster_canvas;
  WIDGET* poster_widget;
  WIDGET* tabpage;
  WIDGET* play_page;
  WIDGET* play_list;
  app_main_poster* play_poster_queue;
  int last_vod_episode;
  WIDGET* play_btn;
  WIDGET* download_btn;
  WIDGET* download_page;
  WIDGET* download_list;
  app_main_poster* download_poster_queue;
  WIDGET* comments_spinner;
  TEXTENV* text_font;
  WIDGET* comments_page;
  WIDGET* comments_list;
  WIDGET* no_comment_text;
  movie_detail_open_param open;
  bool network_registered;
};

#include "app/data/vstring.h"
#include "app/save/save.h"
#include "app/user/user.h"
#include "app/main_wnd/app_common_msg_dialog.h"

// Saved view words of the open record.
enum : int { PMD_SAVED_RESTORED = 0, PMD_SAVED_TAB = 1, PMD_SAVED_X = 2, PMD_SAVED_Y = 3 };

// What the page calls outside itself; the real modules by default, fakes in
// tests.
struct page_movie_detail_calls {
  int (*get_movie_detail)(const movie_data_request* request, movie_data_result_callback callback);
  int (*get_movie_comments)(const movie_data_request* request, movie_data_result_callback callback);
  int (*get_movie_episode_list)(const movie_data_request* request, movie_data_result_callback callback);
  int (*get_movie_pay_info)(const movie_data_request* request, movie_data_result_callback callback);
  int (*get_movie_poster)(const movie_data_request* request, movie_data_result_callback callback);
  uint32_t (*login_status)();
  uint32_t (*user_id)();
  int (*is_logined)();  // a live session
  int (*ui_login)(WIDGET* owner, const char* title);
  int (*register_user_listener)(user_status_change_callback callback, void* data);
  int (*unregister_user_listener)(user_status_change_callback callback);
  int (*save_add_download_task)(const char* title, WIDGET* owner, uint32_t movie_id, int episode_index,
                                void* caller_data, WIDGET* notify, int flag, save_callback callback);
  int (*switch_module)(uint32_t to, const void* param);  // from 2, return target 2
  int (*go_back)();                                       // app-main state 0
  int (*download_task_exists)(uint32_t movie_id, uint32_t episode_index);
  int (*last_watched)(uint32_t movie_id, int* episode);  // 0 and the episode when there is one
};
const page_movie_detail_calls& page_movie_detail_get_calls();
// Null restores the real calls.
void page_movie_detail_set_calls(const page_movie_detail_calls* calls);

// A tile of the play or download grid.
struct page_movie_detail_episode_item {
  uint32_t movie_id;
  int32_t episode_index;
  uint32_t total_count;
  uint32_t pay_type;
  char* label;
  int downloaded;  // download tiles: a local task exists
  int text_style;
  char* short_intro;
  char* date;
  CANVAS* poster;
  vstring poster_path;
  page_movie_detail* page;
  bool download;  // a download tile
};

struct page_movie_detail_comment_item {
  int index;
  int compact;
  int extra_height;
  TEXTENV* font;
  movie_data_movie_comment_content content;
};

// Shared between the page's files.
int page_movie_detail_star_count(const char* score, int* full, int* half);
// The tab shown first: introduction below 2 episodes, else play; a
// restored page its saved tab.
int page_movie_detail_first_tab(uint32_t episode_count, int restored, int saved_tab);
int page_movie_detail_select_tab(page_movie_detail* page, int tab);
WINDOW* _page_movie_detail_replace_msg_wnd(page_movie_detail* page, const char* title, const char* text);
int _page_movie_detail_get_episode_list_callback(movie_data_callback_param* param);
int _page_movie_detail_get_comments_callback(movie_data_callback_param* param);
int _page_movie_detail_get_pay_info_callback(movie_data_callback_param* param);
int _page_movie_detail_save_add_task_callback(WIDGET* notify, int result, int mode);
int _page_movie_detail_get_pay_info(WIDGET* clicked, struct page_movie_detail_pay_request* request, uint32_t movie_id);
// The comment row's height for a content of this measured size.
int page_movie_detail_comment_layout(int measured_width, int measured_height, int has_title, int* extra, int* compact);

// Handlers the page's widgets use.
int page_movie_detail_play_btn_click(WIDGET* w, int id, void* param, int* stop);
int page_movie_detail_download_btn_click(WIDGET* w, int id, void* param, int* stop);
int page_movie_detail_comment_btn_click(WIDGET* w, int id, void* param, int* stop);
int page_movie_detail_intro_btn_click(WIDGET* w, int id, void* param, int* stop);
int page_movie_detail_pst_click(WIDGET* w, int id, void* param, int* stop);
int page_movie_detail_play_episode_item_click(WIDGET* w, int id, void* param, int* stop);
int page_movie_detail_download_episode_item_click(WIDGET* w, int id, void* param, int* stop);
int page_movie_detail_play_btn_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
int page_movie_detail_download_btn_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
int page_movie_detail_comment_btn_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
int page_movie_detail_intro_btn_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);

// Tab buttons carry {page, tab index}.
struct page_movie_detail_tab_data {
  page_movie_detail* page;
  int tab;
};
constexpr int PMD_TAB_PLAY = 0, PMD_TAB_DOWNLOAD = 1, PMD_TAB_COMMENTS = 2, PMD_TAB_INTRO = 3;
// Ends the login wait a pay check of this page started, if any.
void _page_movie_detail_end_login_wait_of(page_movie_detail* page);

// One pending pay check.
struct page_movie_detail_download_param {
  char name[256];
  WIDGET* owner;
  uint32_t movie_id;
  int episode_index;
  void* caller_data;
  WIDGET* notify;
  int flag;
  save_callback callback;
};
struct page_movie_detail_pay_request {
  int action;  // 0 play, 1 download
  void* params;  // player_activate_param or page_movie_detail_download_param
  WIDGET* clicked;
  int clicked_iid;
  WIDGET* logining_widget;
  WINDOW* window;
  WINDOW* getting_wnd;
  page_movie_detail* page;
};
// The pay request copy the login wait, the catalogue request and the shared
// windows carry.
struct page_movie_detail_pay_copy {
  uint32_t use_cache;
  int iid;
  page_movie_detail_pay_request* request;
  uint32_t movie_id;
  uint32_t user_id;
};
void _page_movie_detail_pay_info_request_data_destroy(page_movie_detail_pay_request* request);
WINDOW* _page_movie_detail_getting_pay_info_widget_create(WINDOW* page_window);
int _page_movie_detail_get_pay_info_need_pay_wnd(app_common_msg_callback handler, const char* info,
                                                 page_movie_detail_pay_copy* copy);
void page_movie_detail_forget_download_tile(WIDGET* tile);
