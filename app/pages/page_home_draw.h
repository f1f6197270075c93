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
  HOME_ROW_SPINNER = 100,
  HOME_ROW_CAROUSEL = 101,
  HOME_ROW_BIG_POSTER_SIZE = 102,
  HOME_ROW_CAROUSEL_ITEM = 103,
  HOME_ROW_DOTS_BAND = 104,
  HOME_ROW_DOT = 105,
  HOME_ROW_DOTS = 106,
  HOME_ROW_MASK_TOP = 107,  // then bottom, left, right
  HOME_ROW_CATEGORY_BTN = 111,
  HOME_ROW_RANKING_BTN = 112,
  HOME_ROW_SECTION = 113,
  HOME_ROW_SECTION_TAG = 114,
  HOME_ROW_SECTION_TAG_PRESSED = 115,
  HOME_ROW_TITLE = 116,
  HOME_ROW_TITLE_POSTER_SIZE = 117,
  HOME_ROW_TITLE_POSTER = 118,
  HOME_ROW_TITLE_TITLE = 119,
  HOME_ROW_TITLE_INTRO = 120,
  HOME_ROW_TITLE_STARS = 121,
  HOME_ROW_TITLE_SCORE = 122,
  HOME_ROW_TITLE_VERSION = 123,
  HOME_ROW_TITLE_PLAY = 124,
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
