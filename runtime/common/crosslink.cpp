/*
 * Builds and edits a grid in which each cell points to its four neighbours, so a cell is reached
 * by walking from _top_left. crosslink_alloctor_init must have made the shared slab before a grid
 * gets cells, and grids must be destroyed before crosslink_alloctor_uninit, since their cells go
 * back through that slab. build_row makes a whole row and ties it to the rows above and below; its
 * callers then set the header's corners and counts. No lock is taken here, so threads sharing a
 * grid must take turns.
 */
#include "runtime/common/crosslink.h"

#include "runtime/common/errcode.h"
#include "runtime/common/mempool.h"

kx_slab* gp_crosslinkslab = nullptr;

// A second call keeps the existing slab and returns 0. Users are not counted, so a single
// crosslink_alloctor_uninit drops the slab for all grids.
int crosslink_alloctor_init() {
  if (gp_crosslinkslab) return 0;
  return kx::pass_up(mpool_create_slab(sizeof(kx_crosslink_cell), 512, 0, &gp_crosslinkslab));
}

int crosslink_alloctor_uninit() {
  int rc = gp_crosslinkslab ? mpool_destory_slab(gp_crosslinkslab) : 0;
  gp_crosslinkslab = nullptr;
  return rc;
}

namespace {

// Follows _right only and does not mend links from other rows, so it suits a row not yet linked in
// or a grid that is going away whole.
void release_row(kx_crosslink_cell* first) {
  while (first) {
    kx_crosslink_cell* next = first->_right;
    mpool_free_slip(gp_crosslinkslab, first);
    first = next;
  }
}

// Builds a row of empty cells linked left to right, each linked up to `above`
// and down to `below` in its column (either may be null). Nothing is linked
// into the neighbours until every cell exists, so a failure leaves the grid
// untouched.
int build_row(int columns, kx_crosslink_cell* above, kx_crosslink_cell* below, kx_crosslink_cell** first,
              kx_crosslink_cell** last) {
  kx_crosslink_cell* head = nullptr;
  kx_crosslink_cell* prev = nullptr;
  for (int c = 0; c < columns; ++c) {
    void* block = nullptr;
    if (int rc = mpool_get_slip(gp_crosslinkslab, &block)) {
      release_row(head);
      return kx::pass_up(rc);
    }
    auto* cell = static_cast<kx_crosslink_cell*>(block);
    *cell = kx_crosslink_cell{};
    // The cell was just cleared, so the newest cell's _right is null; that is where release_row
    // stops if a later allocation fails.
    cell->_left = prev;
    if (prev) {
      prev->_right = cell;
    } else {
      head = cell;
    }
    prev = cell;
  }
  // above and below step right together with the new cells, which pairs equal columns; once a
  // neighbour row is null, the remaining links to it are null too.
  for (kx_crosslink_cell* cell = head; cell; cell = cell->_right) {
    cell->_up = above;
    cell->_down = below;
    if (above) {
      above->_down = cell;
      above = above->_right;
    }
    if (below) {
      below->_up = cell;
      below = below->_right;
    }
  }
  *first = head;
  *last = prev;
  return 0;
}

kx_crosslink_cell* row_start(const kx_crosslink* grid, int row) {
  kx_crosslink_cell* cell = grid->_top_left;
  for (int r = 0; cell && r < row; ++r) cell = cell->_down;
  return cell;
}

bool inside(const kx_crosslink* grid, int row, int column) {
  return grid && row >= 0 && row < grid->_row_num && column >= 0 && column < grid->_col_num;
}

}  // namespace

int crosslink_init(kx_crosslink* grid, int rows, int columns) {
  if (!grid) return -1;
  *grid = kx_crosslink{};
  grid->_row_num = rows > 0 ? rows : 0;
  grid->_col_num = columns > 0 ? columns : 0;
  if (grid->_row_num == 0 || grid->_col_num == 0) return 0;
  kx_crosslink_cell* above = nullptr;
  for (int r = 0; r < grid->_row_num; ++r) {
    kx_crosslink_cell *first = nullptr, *last = nullptr;
    if (int rc = build_row(grid->_col_num, above, nullptr, &first, &last)) {
      // The failed row has already freed itself, so only the complete rows before it hang from
      // _top_left. The header is cleared afterwards because crosslink_destroy leaves it pointing
      // at released cells.
      crosslink_destroy(grid);
      *grid = kx_crosslink{};
      return rc;
    }
    if (r == 0) grid->_top_left = first;
    grid->_last_cell = last;
    above = first;
  }
  return 0;
}

int crosslink_destroy(kx_crosslink* grid) {
  if (!grid) return -1;
  for (kx_crosslink_cell* row = grid->_top_left; row;) {
    kx_crosslink_cell* next = row->_down;
    release_row(row);
    row = next;
  }
  return 0;
}

int crosslink_push(kx_crosslink* grid, void* data, int row, int column) {
  if (!inside(grid, row, column)) return -1;
  kx_crosslink_cell* cell = row_start(grid, row);
  for (int c = 0; cell && c < column; ++c) cell = cell->_right;
  if (!cell) return -1;
  cell->_data = data;
  return 0;
}

kx_crosslink_cell* get_crosslink_cell(kx_crosslink* grid, int row, int column) {
  if (!inside(grid, row, column)) return nullptr;
  kx_crosslink_cell* cell = grid->_top_left;
  for (int c = 0; cell && c < column; ++c) cell = cell->_right;
  for (int r = 0; cell && r < row; ++r) cell = cell->_down;
  return cell;
}

int crosslink_add_row(kx_crosslink* grid, int where) {
  if (!grid || (where != KX_CROSSLINK_FIRST_ROW && where != KX_CROSSLINK_LAST_ROW)) return -1;
  // A grid without columns gets one, so adding a row to an empty grid makes it 1 x 1.
  const int columns = grid->_col_num > 0 ? grid->_col_num : 1;
  const bool empty = !grid->_top_left;
  kx_crosslink_cell *first = nullptr, *last = nullptr;
  if (where == KX_CROSSLINK_FIRST_ROW) {
    if (int rc = build_row(columns, nullptr, grid->_top_left, &first, &last)) return rc;
    grid->_top_left = first;
    if (empty) grid->_last_cell = last;
  } else {
    kx_crosslink_cell* old_last_row = grid->_top_left;
    while (old_last_row && old_last_row->_down) old_last_row = old_last_row->_down;
    if (int rc = build_row(columns, old_last_row, nullptr, &first, &last)) return rc;
    grid->_last_cell = last;
    if (empty) grid->_top_left = first;
  }
  grid->_col_num = columns;
  ++grid->_row_num;
  return 0;
}

int crosslink_delete_row(kx_crosslink* grid, int row) {
  if (!grid || !grid->_top_left || row < 0 || row >= grid->_row_num) return -1;
  kx_crosslink_cell* first = row_start(grid, row);
  if (!first) return -1;
  if (row == 0) grid->_top_left = first->_down;
  // Must run before the loop frees the row: the new bottom-right cell is the one above the old, or
  // null when this was the only row.
  if (row == grid->_row_num - 1) grid->_last_cell = grid->_last_cell ? grid->_last_cell->_up : nullptr;
  for (kx_crosslink_cell* cell = first; cell;) {
    kx_crosslink_cell* next = cell->_right;
    if (cell->_up) cell->_up->_down = cell->_down;
    if (cell->_down) cell->_down->_up = cell->_up;
    mpool_free_slip(gp_crosslinkslab, cell);
    cell = next;
  }
  if (--grid->_row_num == 0) {
    grid->_col_num = 0;
    grid->_top_left = grid->_last_cell = nullptr;
  }
  return 0;
}
