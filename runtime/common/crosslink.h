#pragma once
// A two-dimensional grid of linked cells (rows x columns, every row equally
// long). Cells come from a process-wide pool; their data is the caller's.
// Indices count from 0.

struct kx_slab;

struct kx_crosslink_cell {
  void* _data;
  kx_crosslink_cell* _left;
  kx_crosslink_cell* _right;
  kx_crosslink_cell* _up;
  kx_crosslink_cell* _down;
};

struct kx_crosslink {
  kx_crosslink_cell* _top_left;
  kx_crosslink_cell* _last_cell;  // bottom-right
  int _row_num;
  int _col_num;
};

// Where crosslink_add_row puts the new row.
constexpr int KX_CROSSLINK_FIRST_ROW = 2;
constexpr int KX_CROSSLINK_LAST_ROW = 3;

extern kx_slab* gp_crosslinkslab;

int crosslink_alloctor_init();
int crosslink_alloctor_uninit();

int crosslink_init(kx_crosslink* grid, int rows, int columns);
// Releases every cell; the header is left as it was.
int crosslink_destroy(kx_crosslink* grid);
int crosslink_push(kx_crosslink* grid, void* data, int row, int column);
kx_crosslink_cell* get_crosslink_cell(kx_crosslink* grid, int row, int column);
int crosslink_add_row(kx_crosslink* grid, int where);
int crosslink_delete_row(kx_crosslink* grid, int row);
