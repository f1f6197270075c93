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
