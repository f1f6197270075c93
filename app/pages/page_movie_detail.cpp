#include "app/pages/page_movie_detail.h"

#include <cstdlib>
#include <new>

#include "app/core/app_module.h"
#include "app/core/app_module_scheduler.h"
#include "app/core/placeholder_window.h"
#include "app/pages/page_movie_detail_internal.h"

void page_movie_detail_init_rows(void (*row)(int, int, int, int, int)) {
  row(PMD_ROW_WINDOW, 0, 20, 320, 480);
  row(PMD_ROW_HEAD, 0, 0, 320, 44);
  row(PMD_ROW_BODY, 0, 44, 320, 460);
  row(PMD_ROW_RETURN_BTN, 0, 0, 60, 48);
  row(PMD_ROW_SPINNER, 150, 227, 175, 252);
  row(PMD_ROW_POSTER_WIDGET, 0, 12, 113, 153);
  row(PMD_ROW_POSTER, 10, 0, 113, 141);
  row(PMD_ROW_BADGE, 0, 152, 23, 177);
  row(PMD_ROW_SCORE_LABEL, 125, 23, 205, 39);
  row(PMD_ROW_SCORE_TEXT, 280, 23, 310, 39);
  row(PMD_ROW_STARS, 210, 25, 270, 37);
  row(PMD_ROW_ARTIST_LABEL, 125, 47, 159, 63);
  row(PMD_ROW_ARTIST, 160, 47, 310, 63);
  row(PMD_ROW_DIRECTOR_LABEL, 125, 67, 159, 83);
  row(PMD_ROW_DIRECTOR, 160, 67, 310, 83);
  row(PMD_ROW_YEAR_LABEL, 125, 85, 159, 101);
  row(PMD_ROW_YEAR, 160, 85, 310, 101);
  row(PMD_ROW_GENRE_LABEL, 125, 106, 159, 122);
  row(PMD_ROW_GENRE, 160, 106, 310, 122);
  row(PMD_ROW_PLAY_BTN, 233, 165, 307, 218);
  row(PMD_ROW_DOWNLOAD_BTN, 160, 165, 233, 218);
  row(PMD_ROW_COMMENT_BTN, 87, 165, 160, 218);
  row(PMD_ROW_INTRO_BTN, 14, 165, 87, 218);
  row(PMD_ROW_TABPAGE, 0, 206, 320, 415);
  row(PMD_ROW_TRIANGLES, 0, 206, 320, 222);
  row(PMD_ROW_REVIEW_SPINNER, 148, 92, 173, 117);
  row(PMD_ROW_LOGINING, 115, 320, 205, 345);
  row(PMD_ROW_LOGINING_GIF, 0, 0, 25, 25);
  row(PMD_ROW_MSG_WND, 18, 166, 302, 314);
  row(PMD_ROW_MSG_TITLE, 23, 22, 258, 37);
  row(PMD_ROW_MSG_TEXT, 23, 51, 258, 85);
  row(PMD_ROW_MSG_BTN, 71, 89, 207, 130);
  row(PMD_ROW_PAY_WND, 18, 156, 302, 303);
  row(PMD_ROW_PAY_INFO, 20, -100, 263, 190);
  row(PMD_ROW_PAY_HINT, 20, -65, 263, 232);
  row(PMD_ROW_PAY_CANCEL, 35, 90, 123, 134);
  row(PMD_ROW_PAY_CONFIRM, 161, 90, 249, 134);
  row(PMD_ROW_GETTING_GIF, 32, 24, 79, 72);
  row(PMD_ROW_GETTING_TEXT, 0, 76, 110, 90);
  row(PMD_ROW_GETTING_WND, 105, 190, 215, 290);
  row(PMD_ROW_LIST, 0, 20, 320, 200);
  row(PMD_ROW_TILE, 0, 0, 103, 109);
  row(PMD_ROW_TILE_BG, 3, 3, 103, 78);
  row(PMD_ROW_TILE_POSTER, 7, 6, 100, 75);
  row(PMD_ROW_TILE_LOOKED, 47, 4, 67, 26);
  row(PMD_ROW_TILE_LABEL, 0, 85, 100, 100);
  row(PMD_ROW_TEXT_TILE, 0, 0, 95, 68);
  row(PMD_ROW_TEXT_DATE, 8, 3, 95, 27);
  row(PMD_ROW_TEXT_INTRO_PLAY, 5, 28, 95, 62);
  row(PMD_ROW_TEXT_INTRO_DOWNLOAD, 8, 28, 95, 62);
  row(PMD_ROW_TEXT_LOOKED, 0, 0, 18, 22);
  row(PMD_ROW_REVIEW, 0, 0, 320, 75);
  row(PMD_ROW_REVIEW_TITLE, 14, 5, 310, 27);
  row(PMD_ROW_REVIEW_CONTENT, 14, 55, 310, 75);
  row(PMD_ROW_REVIEW_AUTHOR, 14, 36, 160, 48);
  row(PMD_ROW_REVIEW_STAR, 247, 35, 259, 47);
}

int page_movie_detail_create(page_movie_detail** out) {
  if (!out) return 1624;
  *out = static_cast<page_movie_detail*>(std::calloc(1, sizeof(page_movie_detail)));
  if (!*out) return 1025;
  new (&(*out)->open) movie_detail_open_param{};
  (*out)->last_vod_episode = -1;
  return 0;
}

int page_movie_detail_activate(page_movie_detail* p, movie_detail_open_param* param) {
  if (!p || !param || !param->movie_id) return 1624;
  if (!p->window) p->window = app_placeholder_window_create(13000, "movie detail", false);
  return 0;
}

int page_movie_detail_inactivate(page_movie_detail* p, movie_detail_open_param*) {
  if (!p) return 1624;
  app_placeholder_window_destroy(p->window);
  p->window = nullptr;
  return 0;
}

int page_movie_detail_destroy(page_movie_detail* p) {
  if (!p) return 1624;
  app_placeholder_window_destroy(p->window);
  p->open.~movie_detail_open_param();
  std::free(p);
  return 0;
}

CANVAS* page_movie_detail_get_poster(page_movie_detail* p) { return p ? p->poster_canvas : nullptr; }
const movie_data_movie_info* page_movie_detail_get_movie_info(page_movie_detail* p) {
  return p ? p->movie_info : nullptr;
}
const char* page_movie_detail_get_movie_title(page_movie_detail* p) { return p ? p->title : nullptr; }
WIDGET* page_movie_detail_get_tabpage(page_movie_detail* p) { return p ? p->tabpage : nullptr; }
WINDOW* page_movie_detail_get_window(page_movie_detail* p) { return p ? p->window : nullptr; }
WIDGET* page_movie_detail_get_head_widget(page_movie_detail* p) { return p ? p->head : nullptr; }
int page_movie_detail_get_last_vod_episode(page_movie_detail* p) { return p ? p->last_vod_episode : -1; }
int page_movie_detail_is_logining(page_movie_detail* p) { return p ? p->logining : 0; }
int page_movie_detail_set_is_logining(page_movie_detail* p, int flag) {
  if (!p) return 1624;
  p->logining = flag;
  return 0;
}

int _page_movie_detail_play_movie(uint32_t kind, uint32_t movie_id, int32_t episode, int32_t part) {
  app_module_scheduler* s = nullptr;
  if (app_module_get_module_scheduler(&s) != 0 || !s) return -1;
  player_activate_param p;
  p.kind = kind;
  p.id = movie_id;
  p.episode = episode;
  p.part = part;
  return app_module_scheduler_switch(s, APP_MODULE_PLAYER, APP_MODULE_MAIN, nullptr, &p, 0, APP_MODULE_MAIN);
}
