#pragma once
// The main frame's layout table: rows of rectangles in 320 x 480 points
// (left, top, right, bottom) shared by the main frame, its pages and the
// message windows. Rows no screen names stay zero.
#include "toolkit/graphic/geometry.h"

constexpr int APP_MAIN_TABLE_ROWS = 299;

// Rows of the category page and its filter window (rectangles relative to
// the page window, the row or the filter window).
enum : int {
  APP_ROW_CATEGORY_SPINNER = 150,
  APP_ROW_CATEGORY_FILTER_BAR,
  APP_ROW_CATEGORY_FILTER_TEXT,
  APP_ROW_CATEGORY_FILTER_BTN,
  APP_ROW_CATEGORY_SLIDE_BTN,
  APP_ROW_CATEGORY_NO_RESULT,
  APP_ROW_CATEGORY_LIST,
  APP_ROW_CATEGORY_ROW,
  APP_ROW_CATEGORY_POSTER_SIZE,
  APP_ROW_CATEGORY_FIRST_LOAD,
  APP_ROW_CATEGORY_FIRST_LOAD_TITLE,
  APP_ROW_CATEGORY_ITEM_POSTER_BG,
  APP_ROW_CATEGORY_ITEM_POSTER,
  APP_ROW_CATEGORY_ITEM_LOOKED,
  APP_ROW_CATEGORY_ITEM_CHARGEABLE,
  APP_ROW_CATEGORY_ITEM_INFO,
  APP_ROW_CATEGORY_ITEM_TITLE,
  APP_ROW_CATEGORY_ITEM_INTRO,
  APP_ROW_CATEGORY_ITEM_PLAY_TIP,
  APP_ROW_CATEGORY_ITEM_STARS,
  APP_ROW_CATEGORY_ITEM_SCORE,
  APP_ROW_FILTER_WND = 175,
  APP_ROW_FILTER_TITLE_PANE,
  APP_ROW_FILTER_ORDER,
  APP_ROW_FILTER_TYPE,
  APP_ROW_FILTER_TIME,
  APP_ROW_FILTER_AREA,
  APP_ROW_FILTER_TYPE_PANE,
  APP_ROW_FILTER_TIME_PANE,
  APP_ROW_FILTER_AREA_PANE,
  APP_ROW_FILTER_CONFIRM,
  APP_ROW_FILTER_ORDER_BTN,
  APP_ROW_FILTER_ITEM_BTN,
};

// Fills the table for a 320 x 480 or 640 x 960 screen (the same points at
// either scale); other sizes leave it zero. 0.
int app_main_init_table(int width, int height);
int app_main_init_320_480_table();
// The row, or null outside the table.
const KX_RECT* app_main_get_table(int row);
