#pragma once
// The main frame's layout table: rows of rectangles in 320 x 480 points
// (left, top, right, bottom) shared by the main frame, its pages and the
// message windows. Rows no screen names stay zero.
#include "toolkit/graphic/geometry.h"

constexpr int APP_MAIN_TABLE_ROWS = 299;

// Fills the table for a 320 x 480 or 640 x 960 screen (the same points at
// either scale); other sizes leave it zero. 0.
int app_main_init_table(int width, int height);
int app_main_init_320_480_table();
// The row, or null outside the table.
const KX_RECT* app_main_get_table(int row);
