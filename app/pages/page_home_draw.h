#pragma once
// The home page's records and paint handlers (shared by page_home.cpp and
// page_home_draw.cpp).
#include <cstdint>
#include <string>

struct WIDGET;
struct CANVAS;
struct KX_RECT;
struct page_home;
struct app_main_poster;

// Rows of the main frame's layout table the home page uses.
enum : int {
  HOME_ROW_SPINNER = 240,
  HOME_ROW_CAROUSEL = 241,
  HOME_ROW_BIG_POSTER_SIZE = 242,
  HOME_ROW_CAROUSEL_ITEM = 243,
  HOME_ROW_DOTS_BAND = 244,
  HOME_ROW_DOT = 245,
  HOME_ROW_DOTS = 246,
  HOME_ROW_MASK_TOP = 247,  // then bottom, left, right
  HOME_ROW_CATEGORY_BTN = 251,
  HOME_ROW_RANKING_BTN = 252,
  HOME_ROW_SECTION = 253,
  HOME_ROW_SECTION_TAG = 254,
  HOME_ROW_SECTION_TAG_PRESSED = 255,
  HOME_ROW_TITLE = 256,
  HOME_ROW_TITLE_POSTER_SIZE = 257,
  HOME_ROW_TITLE_POSTER = 258,
  HOME_ROW_TITLE_TITLE = 259,
  HOME_ROW_TITLE_INTRO = 260,
  HOME_ROW_TITLE_STARS = 261,
  HOME_ROW_TITLE_SCORE = 262,
  HOME_ROW_TITLE_VERSION = 263,
  HOME_ROW_TITLE_PLAY = 264,
};

struct home_big_poster_item {
  uint32_t movie_id = 0;
  std::string title;
  std::string short_intro;
  uint32_t arrived = 0;  // 1 once the poster callback ran
  CANVAS* canvas = nullptr;
  page_home* page = nullptr;
};

struct home_carousel {
  uint32_t step = 0;
  uint32_t count = 0;  // posters N
  uint32_t wrap = 0;   // wrap copies at each end
  uint32_t snap = 0;
  int32_t drag_start_x = 0;
  uint32_t current = 0;
  WIDGET* dots = nullptr;
  uint32_t timer_running = 0;
  uint32_t snapping = 0;  // an animated turn or snap is under way
  page_home* page = nullptr;
};

// The content container's data.
struct home_content {
  uint32_t open_section = 0;
  uint32_t section_count = 0;
  page_home* page = nullptr;
};

struct home_recommend_row {
  uint32_t section = 0;
  std::string title;
  uint32_t action = 0;
  uint32_t reserved = 0;
  std::string special_theatre;
  std::string en_title;
  std::string link_title;
  app_main_poster* queue = nullptr;
  WIDGET* host_parent = nullptr;
  page_home* page = nullptr;
};

struct home_recommend_movie_row {
  uint32_t movie_id = 0;
  std::string title;
  std::string intro;
  std::string score;
  std::string version;
  CANVAS* canvas = nullptr;
  uint32_t pay_type = 0;
};

int page_home_body_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
int page_home_big_poster_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
// The dots widget's data is the current index; its carousel is found through
// the page.
int page_home_dots_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
int page_home_mask_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
int page_home_category_btn_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
int page_home_ranking_btn_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
int page_home_section_row_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
int page_home_title_row_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
// Poster count of the page's carousel (0 without one).
uint32_t page_home_poster_count(page_home* page);
