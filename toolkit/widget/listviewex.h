#pragma once
// The extended list view: a grid of cells on a scroll container, each cell
// holding one widget the program made as a child of the list view. It sizes
// and places the widgets, and tells each one (event 1056, sent at once with
// the integer 1 or 0) when it enters or leaves the window of two view
// heights above and below the visible area; it posts 1057 to itself when
// scrolling stops.
#include <cstdint>

#include "runtime/common/crosslink.h"
#include "toolkit/graphic/geometry.h"
#include "toolkit/widget/container.h"

constexpr int32_t EVENT_LISTVIEWEX_CELL_SCREEN = 1056;
constexpr int32_t EVENT_LISTVIEWEX_SCROLL_STOP = 1057;

// Sizes the widget for the style and writes the rectangle it shall take.
using LISTVIEWEX_RECT_CALC = int (*)(WIDGET* widget, KX_RECT* rect, int show_style);

struct LISTVIEWEX_CELL {
  WIDGET* widget;  // not owned: a child of the list view
  KX_RECT slot;    // content coordinates, from the last layout
  LISTVIEWEX_RECT_CALC calc;
  int32_t on_screen;
};

struct LISTVIEWEX {
  CONTAINER container;  // first; the widget type stays 274
  int32_t row_on_top;
  int32_t col_num;
  int32_t row_num;
  int32_t top_margin;
  int32_t bottom_margin;
  int32_t left_margin;
  int32_t right_margin;
  int32_t main_row;
  int32_t main_col;
  int32_t show_style;  // 0 table, 1 main row or column flowing in lines
  kx_crosslink* grid;  // every cell's data is an owned LISTVIEWEX_CELL
};

// Visible comes before attributes here.
WIDGET* create_listviewex(int id, WIDGET* parent, const KX_RECT* rect, int visible, int attributes, int rows,
                          int columns);
int construct_listviewex(LISTVIEWEX* lv, int id, WIDGET* parent, const KX_RECT* rect, int visible, int attributes,
                         int rows, int columns);

int listviewex_get_col_num(WIDGET* lv);
int listviewex_get_row_num(WIDGET* lv);
// 2 adds at the top, anything else at the bottom; answers the new row's
// first grid cell.
kx_crosslink_cell* listviewex_add_row(WIDGET* lv, int kind);
int listviewex_add_row_cell_ex(WIDGET* lv, kx_crosslink_cell* row_cell, WIDGET* widget, int column,
                               LISTVIEWEX_RECT_CALC calc);
int listviewex_add_cell_finish_func(WIDGET* lv);
int listviewex_add_row_cell(WIDGET* lv, kx_crosslink_cell* row_cell, WIDGET* widget, int column,
                            LISTVIEWEX_RECT_CALC calc);
int listviewex_delele_row(WIDGET* lv, int row);
WIDGET* listviewex_get_cell(WIDGET* lv, int row, int column);
int listviewex_set_top_margin(WIDGET* lv, int pixels);
int listviewex_set_bottom_margin(WIDGET* lv, int pixels);
int listviewex_set_left_margin(WIDGET* lv, int pixels);
int listviewex_set_right_margin(WIDGET* lv, int pixels);
int listviewex_set_main_attr(WIDGET* lv, int main_row, int main_column);
int listviewex_set_show_style(WIDGET* lv, int style);
int listviewex_get_row_on_top_of_screen(WIDGET* lv);
int listviewex_set_row_on_top_of_screen(WIDGET* lv, int row);
int listviewex_on_show_style_change(WIDGET* lv);
int listviewex_use_scrollbar(WIDGET* lv);
int listviewex_cancel_scrollbar(WIDGET* lv);
int listviewex_set_offset(WIDGET* lv, const KX_POINT* point, int animated);
int listviewex_get_offset(WIDGET* lv, KX_POINT* point);
int listviewex_set_always_bounce_vertical(WIDGET* lv, int flag);
int listviewex_is_widget_on_screen(WIDGET* lv, WIDGET* widget);

// The check that runs on every scroll step (exposed for the benchmark).
int _listviewex_check_cell_screen_status(WIDGET* lv);
