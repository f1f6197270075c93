#include "app/main_wnd/app_main_table.h"

#include <cstring>

#include "app/pages/page_movie_detail_internal.h"

namespace {

KX_RECT g_table[APP_MAIN_TABLE_ROWS];

void row(int index, int left, int top, int right, int bottom) { g_table[index] = KX_RECT{left, top, right, bottom}; }

}  // namespace

int app_main_init_320_480_table() {
  std::memset(g_table, 0, sizeof g_table);
  // The main frame.
  row(0, 0, 20, 320, 480);     // main window, below the status bar
  row(1, 0, 0, 320, 44);       // header
  row(2, 10, 6, 42, 39);       // header logo
  row(3, 111, 7, 209, 45);     // category type picture in a category page's header
  row(4, 43, 6, 147, 39);      // home title logo
  row(5, 278, 6, 310, 38);     // about button
  row(6, 0, 44, 320, 102);     // navigation bar
  for (int k = 0; k < 4; ++k) row(7 + k, 80 * k, 0, 80 * k + 80, 58);  // navigation buttons, tab index 1 to 4
  row(24, 0, 0, 320, 411);     // body
  row(25, 147, 227, 172, 252); // spinner
  row(26, 0, 411, 320, 460);   // bottom bar
  for (int k = 0; k < 5; ++k) row(27 + k, 64 * k, 0, 64 * k + 64, 60);  // home, channel, local, search, history
  row(34, 32, 0, 64, 32);      // unfinished-downloads badge on the local button
  // The message windows (rows 15 to 22 relative to the window).
  row(14, 98, 86, 382, 234);   // message window, landscape
  row(15, 71, 89, 207, 130);   // the one button
  row(16, 11, 89, 135, 131);   // first of two buttons
  row(18, 8, 91, 96, 134);     // first of three buttons; OK of the network-problem window
  row(19, 98, 91, 186, 134);   // retry
  row(20, 188, 91, 276, 134);  // local videos
  row(21, 23, 22, 258, 37);    // title
  row(22, 23, 51, 258, 85);    // message
  row(23, 18, 166, 302, 314);  // message window (portrait), network-problem window
  // The category page (in its page window; row items relative to the row).
  row(APP_ROW_CATEGORY_SPINNER, 147, 190, 172, 215);
  row(APP_ROW_CATEGORY_FILTER_BAR, 0, 0, 320, 37);
  row(APP_ROW_CATEGORY_FILTER_TEXT, 0, 0, 130, 36);
  row(APP_ROW_CATEGORY_FILTER_BTN, 248, 3, 315, 36);
  row(APP_ROW_CATEGORY_SLIDE_BTN, 135, 0, 185, 36);
  row(APP_ROW_CATEGORY_NO_RESULT, 10, 130, 310, 190);
  row(APP_ROW_CATEGORY_LIST, 0, 37, 320, 367);
  row(APP_ROW_CATEGORY_ROW, 0, 0, 320, 85);
  row(APP_ROW_CATEGORY_POSTER_SIZE, 14, 0, 75, 84);
  row(APP_ROW_CATEGORY_FIRST_LOAD, 0, 0, 320, 480);
  row(APP_ROW_CATEGORY_FIRST_LOAD_TITLE, 58, 60, 262, 145);
  row(APP_ROW_CATEGORY_ITEM_POSTER_BG, 15, 0, 76, 84);
  row(APP_ROW_CATEGORY_ITEM_POSTER, 15, 2, 76, 85);
  row(APP_ROW_CATEGORY_ITEM_LOOKED, 76, 0, 96, 20);
  row(APP_ROW_CATEGORY_ITEM_CHARGEABLE, 73, 15, 96, 38);  // inside the 85-point row
  row(APP_ROW_CATEGORY_ITEM_INFO, 100, 65, 230, 85);
  row(APP_ROW_CATEGORY_ITEM_TITLE, 100, 5, 230, 25);
  row(APP_ROW_CATEGORY_ITEM_INTRO, 100, 25, 230, 45);
  row(APP_ROW_CATEGORY_ITEM_PLAY_TIP, 258, 15, 310, 67);
  row(APP_ROW_CATEGORY_ITEM_STARS, 100, 48, 160, 68);
  row(APP_ROW_CATEGORY_ITEM_SCORE, 175, 45, 230, 65);
  // Its filter window (on the screen; its parts relative to it).
  row(APP_ROW_FILTER_WND, 0, 64, 320, 297);
  row(APP_ROW_FILTER_TITLE_PANE, 0, 0, 320, 36);
  row(APP_ROW_FILTER_ORDER, 10, 42, 320, 84);
  row(APP_ROW_FILTER_TYPE, 55, 89, 300, 131);
  row(APP_ROW_FILTER_TIME, 55, 136, 300, 178);
  row(APP_ROW_FILTER_AREA, 55, 183, 300, 225);
  row(APP_ROW_FILTER_TYPE_PANE, 45, 84, 310, 128);
  row(APP_ROW_FILTER_TIME_PANE, 45, 131, 310, 175);
  row(APP_ROW_FILTER_AREA_PANE, 45, 178, 310, 222);
  row(APP_ROW_FILTER_CONFIRM, 248, 3, 320, 36);
  row(APP_ROW_FILTER_ORDER_BTN, 0, 0, 68, 32);
  row(APP_ROW_FILTER_ITEM_BTN, 0, 0, 58, 32);
  // The search result page (its window on the screen; the rest relative to
  // the window, the list or the row).
  row(APP_ROW_SEARCH_RESULT_WINDOW, 0, 20, 320, 480);
  row(APP_ROW_SEARCH_RESULT_TITLE_BAR, 0, 0, 320, 44);
  row(APP_ROW_SEARCH_RESULT_RETURN_BTN, 5, 6, 61, 38);
  row(APP_ROW_SEARCH_RESULT_LINE_BAR, 0, 44, 320, 80);
  row(APP_ROW_SEARCH_RESULT_LIST, 0, 80, 320, 460);
  row(APP_ROW_SEARCH_RESULT_LIST_NO_RESULT, 0, 44, 320, 460);
  row(APP_ROW_SEARCH_RESULT_NO_RESULT_ROW, 0, 0, 320, 120);
  row(APP_ROW_SEARCH_RESULT_SPLIT_ROW, 0, 0, 320, 36);
  row(APP_ROW_SEARCH_RESULT_ROW, 0, 0, 320, 82);
  row(APP_ROW_SEARCH_RESULT_ITEM_POSTER, 15, 0, 76, 84);
  row(APP_ROW_SEARCH_RESULT_ITEM_LOOKED, 76, 0, 96, 20);
  row(APP_ROW_SEARCH_RESULT_ITEM_CHARGEABLE, 73, 15, 96, 38);
  row(APP_ROW_SEARCH_RESULT_ITEM_TITLE, 100, 5, 230, 25);
  row(APP_ROW_SEARCH_RESULT_ITEM_INTRO, 100, 27, 270, 45);
  row(APP_ROW_SEARCH_RESULT_ITEM_STARS, 100, 48, 145, 59);
  row(APP_ROW_SEARCH_RESULT_ITEM_SCORE, 175, 45, 230, 65);
  row(APP_ROW_SEARCH_RESULT_ITEM_PLAY_TIP, 258, 19, 310, 71);
  row(APP_ROW_SEARCH_RESULT_ITEM_INFO, 100, 65, 180, 80);
  // Rows of the other screens of the main frame follow here.
  page_movie_detail_init_rows(row);  // rows 230 to 286
  // The home page (relative to its page body, its content or the named row).
  row(100, 147, 183, 172, 208);  // spinner
  row(101, 2, 1, 318, 139);      // carousel
  row(102, 0, 0, 316, 138);      // big poster size
  row(103, 0, 0, 316, 138);      // carousel item; its right edge is the step
  row(104, 2, 5, 318, 14);       // dots band, in the dots widget
  row(105, 0, 0, 12, 9);         // one dot
  row(106, 2, 118, 318, 137);    // dots widget
  row(107, 0, 0, 320, 8);        // masks: top, bottom, left, right
  row(108, 0, 133, 320, 141);
  row(109, 0, 9, 7, 133);
  row(110, 313, 9, 320, 133);
  row(111, 1, 140, 160, 203);    // category link button
  row(112, 160, 140, 318, 203);  // ranking link button
  row(113, 0, 0, 320, 41);       // section row
  row(114, 281, 15, 295, 25);    // section tag, normal and pressed
  row(115, 285, 15, 295, 29);
  row(116, 0, 0, 320, 85);       // title row
  row(117, 0, 0, 61, 84);        // title poster size
  row(118, 10, 2, 75, 86);       // in the title row: poster, title, intro,
  row(119, 82, 5, 232, 25);      // stars, score, version, play mark
  row(120, 82, 25, 232, 45);
  row(121, 82, 50, 320, 60);
  row(122, 160, 50, 270, 70);
  row(123, 82, 65, 232, 85);
  row(124, 253, 15, 305, 67);
  return 0;
}

int app_main_init_table(int width, int height) {
  if ((width == 320 && height == 480) || (width == 640 && height == 960)) return app_main_init_320_480_table();
  std::memset(g_table, 0, sizeof g_table);
  return 0;
}

const KX_RECT* app_main_get_table(int index) {
  return index >= 0 && index < APP_MAIN_TABLE_ROWS ? &g_table[index] : nullptr;
}
