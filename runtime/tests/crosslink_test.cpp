/*
 * Tests a grid whose cells are linked to their neighbours on four sides, with row and column
 * counts and pointers to the first and last cell. The tests push values, add rows at either end
 * and delete rows, then call cells(), which verifies the links against the counts and returns the
 * values for comparison. Cells without data read as 0, so the expected tables show new rows as
 * zeros. Each grid is initialised first and destroyed at the end of its test.
 */
#include <gtest/gtest.h>

#include <vector>

#include "runtime/common/crosslink.h"
#include "testing/support/runtime_fixture.h"

namespace {

using kxtest::RuntimeTest;

void* tag(intptr_t v) { return reinterpret_cast<void*>(v); }

// Checks every link of the grid against its counts and returns the data of
// each cell, row by row.
std::vector<std::vector<intptr_t>> cells(kx_crosslink* g) {
  std::vector<std::vector<intptr_t>> out;
  kx_crosslink_cell* above = nullptr;
  int r = 0;
  for (kx_crosslink_cell* row = g->_top_left; row; row = row->_down, ++r) {
    std::vector<intptr_t> line;
    kx_crosslink_cell* left = nullptr;
    // Moves along the row above in step with c, so each vertical link is checked from both ends.
    // In the first row it stays null, and the cells there must have no _up.
    kx_crosslink_cell* up = above;
    for (kx_crosslink_cell* c = row; c; c = c->_right) {
      EXPECT_EQ(left, c->_left);
      EXPECT_EQ(up, c->_up);
      if (up) {
        EXPECT_EQ(c, up->_down);
      }
      // The length of the line so far is the column of c, because c is appended only afterwards.
      EXPECT_EQ(c, get_crosslink_cell(g, r, int(line.size())));
      line.push_back(reinterpret_cast<intptr_t>(c->_data));
      left = c;
      if (up) up = up->_right;
    }
    EXPECT_EQ(g->_col_num, int(line.size()));
    if (!row->_down) {
      // After the inner loop left is the last cell of this row, which in the bottom row has to be
      // the grid's _last_cell.
      EXPECT_EQ(g->_last_cell, left);
      for (kx_crosslink_cell* c = row; c; c = c->_right) EXPECT_EQ(nullptr, c->_down);
    }
    out.push_back(line);
    above = row;
  }
  EXPECT_EQ(g->_row_num, int(out.size()));
  if (out.empty()) {
    EXPECT_EQ(nullptr, g->_last_cell);
  }
  return out;
}

TEST_F(RuntimeTest, GridPushLookupAndRowDeletions) {
  kx_crosslink g;
  ASSERT_EQ(0, crosslink_init(&g, 3, 2));
  for (int r = 0; r < 3; ++r) {
    // The value encodes the position, so row 2, column 1 holds 22; adding 1 keeps pushed cells
    // apart from the 0 of an empty one.
    for (int c = 0; c < 2; ++c) ASSERT_EQ(0, crosslink_push(&g, tag(10 * r + c + 1), r, c));
  }
  // Valid rows are 0 to 2 and valid columns 0 to 1; these three pushes are just outside, and the
  // table below shows that they changed nothing.
  EXPECT_EQ(-1, crosslink_push(&g, tag(99), 3, 0));
  EXPECT_EQ(-1, crosslink_push(&g, tag(99), 0, 2));
  EXPECT_EQ(-1, crosslink_push(&g, tag(99), -1, 0));
  EXPECT_EQ(nullptr, get_crosslink_cell(&g, 0, 2));
  EXPECT_EQ(g._last_cell, get_crosslink_cell(&g, 2, 1));
  EXPECT_EQ((std::vector<std::vector<intptr_t>>{{1, 2}, {11, 12}, {21, 22}}), cells(&g));

  // Removing the bottom row has to move _last_cell up to the end of the row above.
  ASSERT_EQ(0, crosslink_delete_row(&g, 2));
  EXPECT_EQ(g._last_cell, get_crosslink_cell(&g, 1, 1));
  ASSERT_EQ(0, crosslink_add_row(&g, KX_CROSSLINK_LAST_ROW));
  ASSERT_EQ(0, crosslink_add_row(&g, KX_CROSSLINK_FIRST_ROW));
  EXPECT_EQ((std::vector<std::vector<intptr_t>>{{0, 0}, {1, 2}, {11, 12}, {0, 0}}), cells(&g));
  ASSERT_EQ(0, crosslink_delete_row(&g, 1));  // a middle row
  EXPECT_EQ((std::vector<std::vector<intptr_t>>{{0, 0}, {11, 12}, {0, 0}}), cells(&g));
  ASSERT_EQ(0, crosslink_delete_row(&g, 0));
  EXPECT_EQ((std::vector<std::vector<intptr_t>>{{11, 12}, {0, 0}}), cells(&g));
  // Two rows are left, so index 2 is one past the end.
  EXPECT_EQ(-1, crosslink_delete_row(&g, 2));
  // Rows can be added only at the two named positions, not at an arbitrary index.
  EXPECT_EQ(-1, crosslink_add_row(&g, 1));

  ASSERT_EQ(0, crosslink_delete_row(&g, 1));
  ASSERT_EQ(0, crosslink_delete_row(&g, 0));
  // Deleting the last remaining row also resets the column count, so the former width of 2 is
  // forgotten.
  EXPECT_EQ(0, g._row_num);
  EXPECT_EQ(0, g._col_num);
  EXPECT_EQ(nullptr, g._top_left);
  EXPECT_EQ(-1, crosslink_delete_row(&g, 0));

  // An emptied grid grows back one column wide.
  ASSERT_EQ(0, crosslink_add_row(&g, KX_CROSSLINK_LAST_ROW));
  EXPECT_EQ(1, g._col_num);
  EXPECT_EQ(g._top_left, g._last_cell);
  EXPECT_EQ((std::vector<std::vector<intptr_t>>{{0}}), cells(&g));
  crosslink_destroy(&g);
}

TEST_F(RuntimeTest, GridRowsAddedToAnEmptyGrid) {
  // On an empty grid both positions must give the same first row. Unlike a grid emptied by
  // deletions, one initialised with no rows keeps its width of 4.
  for (int where : {KX_CROSSLINK_FIRST_ROW, KX_CROSSLINK_LAST_ROW}) {
    kx_crosslink g;
    ASSERT_EQ(0, crosslink_init(&g, 0, 4));
    EXPECT_EQ(nullptr, g._top_left);
    ASSERT_EQ(0, crosslink_add_row(&g, where));
    EXPECT_EQ(get_crosslink_cell(&g, 0, 0), g._top_left);
    EXPECT_EQ(get_crosslink_cell(&g, 0, 3), g._last_cell);
    ASSERT_EQ(0, crosslink_add_row(&g, where));
    EXPECT_EQ(2u, cells(&g).size());
    crosslink_destroy(&g);
  }
}

TEST_F(RuntimeTest, GridOutlivesThePoolsFirstBlocks) {
  // More cells than the pool holds: the rest come from the general pool.
  kx_crosslink g;
  ASSERT_EQ(0, crosslink_init(&g, 40, 20));
  ASSERT_EQ(0, crosslink_push(&g, tag(7), 39, 19));
  EXPECT_EQ(tag(7), g._last_cell->_data);
  // Deletes rows 39, 37 and so on down to 1. Going from the bottom up keeps the smaller indices
  // valid, and 20 of the 40 rows remain.
  for (int r = 39; r >= 0; r -= 2) ASSERT_EQ(0, crosslink_delete_row(&g, r));
  EXPECT_EQ(20u, cells(&g).size());
  crosslink_destroy(&g);
}

}  // namespace
