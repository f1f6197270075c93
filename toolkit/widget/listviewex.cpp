/*
 * Lays out a grid of widgets inside a scroll container and tells each cell's widget when it comes
 * near the visible area or leaves it. A cross-linked grid owns one record per cell, holding the
 * widget, its size callback, its slot and its last reported state. Changes to cells or style go
 * through listviewex_on_show_style_change, which sizes and places the widgets; screen states are
 * worked out after that, from the new positions. Scroll callbacks repeat the state check and post
 * a stop event when motion ends. Style 0 lays out the whole grid, style 1 the main row or column,
 * wrapped into lines.
 */
#include "toolkit/widget/listviewex.h"

#include <algorithm>
#include <vector>

#include "runtime/common/errcode.h"
#include "runtime/common/mempool.h"
#include "toolkit/event/event.h"
#include "toolkit/graphic/zeroed.h"
#include "toolkit/widget/widget.h"

namespace {

constexpr int kKeyDown = 256;
constexpr int kKeyOther = 266;

LISTVIEWEX* as_lv(WIDGET* w) { return reinterpret_cast<LISTVIEWEX*>(w); }
LISTVIEWEX_CELL* data_of(const kx_crosslink_cell* c) { return static_cast<LISTVIEWEX_CELL*>(c->_data); }

// An index outside the grid, such as -1, means that no main line is chosen. In a zeroed record
// both indexes are 0, so row 0 is the main row of a list that has rows until
// listviewex_set_main_attr changes it.
bool main_row_valid(const LISTVIEWEX* lv) { return lv->main_row >= 0 && lv->main_row < lv->row_num; }
bool main_col_valid(const LISTVIEWEX* lv) { return lv->main_col >= 0 && lv->main_col < lv->col_num; }

int width_of(const KX_RECT& r) { return r.right - r.left; }
int height_of(const KX_RECT& r) { return r.bottom - r.top; }

KX_RECT rect_of(const WIDGET* w) {
  KX_RECT r{};
  get_widget_rect(w, &r);
  return r;
}

// Overlap of positive area: rows that only touch the window's edge are out.
bool overlaps(const KX_RECT& a, const KX_RECT& b) {
  // Rows from 0 to 50 and from 50 to 100 give 50 > 50, which is false, so they do not overlap.
  return std::min(a.right, b.right) > std::max(a.left, b.left) &&
         std::min(a.bottom, b.bottom) > std::max(a.top, b.top);
}

// Calls fn(cell, row, column) for every grid cell, row by row from the top,
// left to right.
template <class F>
void for_each_cell(LISTVIEWEX* lv, F fn) {
  if (!lv->grid) return;
  int r = 0;
  for (kx_crosslink_cell* row = lv->grid->_top_left; row; row = row->_down, ++r) {
    int c = 0;
    // The right link is read after fn returns, so fn must not free or unlink the cell it is given.
    for (kx_crosslink_cell* cell = row; cell; cell = cell->_right, ++c) fn(cell, r, c);
  }
}

// Whether (row, column) counts as a main cell in style 1.
bool is_main(const LISTVIEWEX* lv, int row, int column) {
  // A valid main row wins and the main column is then not looked at: with main row 0 and main
  // column 2, cell (1, 2) is not a main cell.
  if (main_row_valid(lv)) return row == lv->main_row;
  if (main_col_valid(lv)) return column == lv->main_col;
  return false;
}

// The state is stored before the event goes out, so a handler that calls
// listviewex_is_widget_on_screen gets the new value. For a widget that is gone, only the record
// changes.
void tell(LISTVIEWEX_CELL* d, int on) {
  d->on_screen = on;
  if (!is_widget_valid(d->widget)) return;  // a cell widget the program destroyed itself
  if (EVENT* e = create_event(d->widget, EVENT_LISTVIEWEX_CELL_SCREEN, event_value(on), nullptr)) send_event(e);
}

void post_stop(WIDGET* lv) {
  EVENT* e = create_event(lv, EVENT_LISTVIEWEX_SCROLL_STOP, nullptr, nullptr);
  // An event that could not be posted is still owned here and has to be destroyed.
  if (e && post_event(e) != 0) destroy_event(e);
}

KX_SIZE content_size(WIDGET* w) {
  KX_SIZE s{0, 0};
  get_container_size(w, &s);
  return s;
}

void set_content_height(WIDGET* w, int height) {
  // The present width is handed back unchanged, so only the height moves.
  const KX_RECT r{0, 0, content_size(w).x, height};
  set_container_rect(w, &r);
}

// The state of one cell against a rectangle, in the rules of the full pass
// and of the single-cell report.
void report(LISTVIEWEX* lv, LISTVIEWEX_CELL* d, int row, int column, const KX_RECT& against) {
  // The event is sent even when the state stays the same, unlike in the scroll check. In style 1
  // without a valid main line neither branch applies and the cell hears nothing.
  const bool valid_main = main_row_valid(lv) || main_col_valid(lv);
  if (lv->show_style == 0 || (lv->show_style == 1 && valid_main && is_main(lv, row, column)))
    tell(d, overlaps(rect_of(d->widget), against) ? 1 : 0);
  else if (lv->show_style == 1 && valid_main)
    tell(d, 0);
}

KX_RECT visible_rect(WIDGET* w) {
  KX_RECT v{};
  get_container_visible_rect(w, &v);
  return v;
}

// Works in two passes: the first finds the widest widget of each column and the tallest of each
// row, the second turns those sizes into slots and puts the widgets in them. The widgets must have
// their sizes by then, and the caller must have checked that the grid exists.
void default_layout(LISTVIEWEX* lv) {
  // A negative count is raised to 0 first, since as size_t it would ask for an enormous vector.
  std::vector<int> widths(size_t(std::max(lv->col_num, 0)), 0), heights(size_t(std::max(lv->row_num, 0)), 0);
  for_each_cell(lv, [&](kx_crosslink_cell* cell, int r, int c) {
    LISTVIEWEX_CELL* d = data_of(cell);
    if (!d || !d->widget || size_t(c) >= widths.size() || size_t(r) >= heights.size()) return;
    const KX_RECT w = rect_of(d->widget);
    widths[size_t(c)] = std::max(widths[size_t(c)], width_of(w));
    heights[size_t(r)] = std::max(heights[size_t(r)], height_of(w));
  });
  // Rows follow at top margin + row height + bottom margin, columns at left
  // margin + column width + right margin.
  int top = lv->top_margin, bottom_of_last = 0;
  int r = 0;
  for (kx_crosslink_cell* row = lv->grid->_top_left; row && size_t(r) < heights.size(); row = row->_down, ++r) {
    // Both margins lie between two rows. With top margin 5, bottom margin 3 and a first row 40
    // high, row 0 starts at 5 and row 1 at 5 + (5 + 40 + 3) = 53.
    if (r > 0) top = lv->top_margin + (top + heights[size_t(r - 1)] + lv->bottom_margin);
    int left = lv->left_margin, c = 0;
    for (kx_crosslink_cell* cell = row; cell && size_t(c) < widths.size(); cell = cell->_right, ++c) {
      if (c > 0) left = lv->left_margin + (left + widths[size_t(c - 1)] + lv->right_margin);
      LISTVIEWEX_CELL* d = data_of(cell);
      if (!d) continue;
      d->slot = {left, top, left + widths[size_t(c)], top + heights[size_t(r)]};
      // Taken before the widget test, so a record without a widget still counts towards the
      // content height.
      bottom_of_last = d->slot.bottom;
      if (!d->widget) continue;
      // Centred when there are 2 or more points to spare, else the slot's
      // extent.
      const KX_RECT w = rect_of(d->widget);
      KX_RECT placed = d->slot;
      // The slot has the largest size of its row and column, so room is left only around smaller
      // widgets. In a slot 40 high, a widget 30 high gets 5 above it, while one 39 high is
      // stretched to 40.
      const int dh = height_of(d->slot) - height_of(w), dw = width_of(d->slot) - width_of(w);
      if (dh >= 2) {
        placed.top = d->slot.top + dh / 2;
        placed.bottom = placed.top + height_of(w);
      }
      if (dw >= 2) {
        placed.left = d->slot.left + dw / 2;
        placed.right = placed.left + width_of(w);
      }
      set_widget_rect(d->widget, &placed);
    }
  }
  set_content_height(&lv->container.widget, bottom_of_last);
}

// Gives the main cells in grid order; that position decides where main_layout puts each one.
// Entries can be null, so callers test them.
std::vector<LISTVIEWEX_CELL*> main_cells(LISTVIEWEX* lv) {
  std::vector<LISTVIEWEX_CELL*> out;
  const bool by_row = main_row_valid(lv), by_col = !by_row && main_col_valid(lv);
  for_each_cell(lv, [&](kx_crosslink_cell* cell, int r, int c) {
    if ((by_row && r == lv->main_row) || (by_col && c == lv->main_col)) out.push_back(data_of(cell));
  });
  return out;
}

void main_layout(LISTVIEWEX* lv) {
  const std::vector<LISTVIEWEX_CELL*> cells = main_cells(lv);
  int maxw = 0, maxh = 0;
  for (LISTVIEWEX_CELL* d : cells) {
    if (!d || !d->widget) continue;
    const KX_RECT w = rect_of(d->widget);
    maxw = std::max(maxw, width_of(w));
    maxh = std::max(maxh, height_of(w));
  }
  const int pitch = lv->left_margin + maxw + lv->right_margin;
  const int width = content_size(&lv->container.widget).x;
  const int per_line = std::max(1, pitch > 0 ? width / pitch : 1);
  int last_bottom = -1;
  for (size_t k = 0; k < cells.size(); ++k) {
    LISTVIEWEX_CELL* d = cells[k];
    // The index k still advances, so a cell without a widget leaves a gap in the line instead of
    // pulling the next ones forward.
    if (!d || !d->widget) continue;
    const int i = int(k);
    KX_RECT s{};
    s.left = lv->left_margin + (i % per_line) * pitch;
    s.right = s.left + maxw;
    s.top = lv->top_margin + (i / per_line) * (lv->top_margin + maxh + lv->bottom_margin);
    s.bottom = s.top + maxh;
    d->slot = s;
    last_bottom = s.bottom;
    const KX_RECT w = rect_of(d->widget);
    KX_RECT placed = s;
    if (width_of(w) != maxw) {
      // Centres the widget by mirroring its left edge within the slot: in a slot from 10 to 110 a
      // widget 60 wide gets left 30 and right 10 + 110 - 30 = 90. When the spare width is odd, the
      // mirrored edge adds one point to the widget's width.
      placed.left = s.left + (maxw - width_of(w)) / 2;
      placed.right = s.left + s.right - placed.left;
    }
    if (height_of(w) != maxh) {
      placed.top = s.top + (maxh - height_of(w)) / 2;
      placed.bottom = s.top + s.bottom - placed.top;
    }
    set_widget_rect(d->widget, &placed);
  }
  // A value still at -1 means that no widget was placed, and the content height is then left
  // alone.
  if (last_bottom >= 0) set_content_height(&lv->container.widget, last_bottom + lv->bottom_margin);
}

int proc_did_scroll(WIDGET* w, int) { return _listviewex_check_cell_screen_status(w); }

int proc_did_end_dragging(WIDGET* w, int will_decelerate) {
  // Without deceleration the motion ends with the drag, so the stop event is posted here.
  // Otherwise it comes from proc_stopped once the deceleration is over; posting in both cases
  // would announce one scroll twice.
  if (!will_decelerate) post_stop(w);
  return _listviewex_check_cell_screen_status(w);
}

// Serves both the end of a deceleration and the end of an animated scroll.
int proc_stopped(WIDGET* w, int) {
  post_stop(w);
  return _listviewex_check_cell_screen_status(w);
}

// Runs after the program moved the content without animation. No animation end follows such a
// move, so the stop event is posted at once.
int proc_offset(WIDGET* w, int) {
  _listviewex_check_cell_screen_status(w);
  post_stop(w);
  return 0;
}

// Frees the cell records, then the links, then the grid; the cell widgets are not touched. After
// the first failed free the remaining records and the grid stay, and the error is returned. Once
// the grid is gone, a further call answers -1.
int on_destroy(WIDGET* w, int, void*, int*) {
  LISTVIEWEX* lv = as_lv(w);
  if (!lv || !lv->grid) return -1;
  int rc = 0;
  for_each_cell(lv, [&](kx_crosslink_cell* cell, int, int) {
    if (cell->_data && rc == 0) rc = kx::pass_up(kx_free(cell->_data));
    if (rc == 0) cell->_data = nullptr;
  });
  if (rc != 0) return rc;
  crosslink_destroy(lv->grid);
  rc = kx::pass_up(kx_free(lv->grid));
  lv->grid = nullptr;
  return rc;
}

int pass_on(WIDGET*, int, void*, int*) { return 1; }  // navigation climbs to the parent
int swallow(WIDGET*, int, void*, int*) { return 0; }

// Fills every cell of the grid that has no record yet; 1025 when short.
int fill_cells(LISTVIEWEX* lv) {
  int rc = 0;
  for_each_cell(lv, [&](kx_crosslink_cell* cell, int, int) {
    if (cell->_data || rc) return;
    cell->_data = graphic_alloc_zeroed<LISTVIEWEX_CELL>();
    if (!cell->_data) rc = kx::OUT_OF_MEMORY;
  });
  return rc;
}

// Counts the links upwards, so it works from a cell in any column.
int row_index_of(kx_crosslink_cell* cell) {
  int r = 0;
  for (kx_crosslink_cell* c = cell->_up; c; c = c->_up) ++r;
  return r;
}

// Counting starts at the cell given, so that must be the first of its row. Column 0 gives the cell
// itself, and a row that ends too early gives null.
kx_crosslink_cell* cell_in_row(kx_crosslink_cell* row_cell, int column) {
  kx_crosslink_cell* c = row_cell;
  for (int i = 0; c && i < column; ++i) c = c->_right;
  return c;
}

int place(WIDGET* w, kx_crosslink_cell* row_cell, WIDGET* widget, int column, LISTVIEWEX_RECT_CALC calc,
          LISTVIEWEX_CELL** out) {
  if (!w || !row_cell || !widget) return -1;
  LISTVIEWEX* lv = as_lv(w);
  if (column < 0 || column >= lv->col_num) return -1;
  kx_crosslink_cell* cell = cell_in_row(row_cell, column);
  // The record has to exist already, from construction or from listviewex_add_row. It is
  // overwritten: a widget that was there before is not destroyed, and on_screen returns to 0 so
  // that a later check can report the new widget. No layout happens here.
  if (!cell || !cell->_data) return -1;
  LISTVIEWEX_CELL* d = data_of(cell);
  d->widget = widget;
  d->calc = calc;
  d->on_screen = 0;
  *out = d;
  return 0;
}

}  // namespace

WIDGET* create_listviewex(int id, WIDGET* parent, const KX_RECT* rect, int visible, int attributes, int rows,
                          int columns) {
  if (!rect) return nullptr;
  LISTVIEWEX* lv = graphic_alloc_zeroed<LISTVIEWEX>();
  if (!lv) return nullptr;
  if (construct_listviewex(lv, id, parent, rect, visible, attributes, rows, columns) != 0) {
    // A nonzero internal_id is the sign that the base widget was constructed, so the normal
    // destruction is used. Without it there is only the bare allocation to free.
    if (lv->container.widget.internal_id) {
      destroy_widget(&lv->container.widget);  // the destroy handler frees what the grid got
    } else {
      kx_free(lv);
    }
    return nullptr;
  }
  return &lv->container.widget;
}

// Expects a zeroed record, because the margins, the style and the main line are not set here.
// After a failure the parts already built stay in the record, and cleaning up is left to the
// caller, as create_listviewex does.
int construct_listviewex(LISTVIEWEX* lv, int id, WIDGET* parent, const KX_RECT* rect, int visible, int attributes,
                         int rows, int columns) {
  if (!lv || !rect) return -1;
  WIDGET* w = &lv->container.widget;
  construct_container(&lv->container, id, parent, rect, attributes, visible);
  final_init_container(&lv->container, parent, rect, visible, attributes);
  connect_event(w, EVENT_DESTROY, nullptr, on_destroy, 1);
  set_widget_can_drag(w, 1);
  const struct {
    int key, event;
  } arrows[] = {{0x28, EVENT_NAVIGATE_DOWN}, {0x26, EVENT_NAVIGATE_UP}, {0x25, EVENT_NAVIGATE_LEFT},
                {0x27, EVENT_NAVIGATE_RIGHT}};
  // Each arrow gets a shortcut under both kKeyDown and kKeyOther but a single connection, since
  // both lead to the same event.
  for (const auto& a : arrows) {
    regist_shortcut(w, kKeyDown, 0, a.key, w, a.event);
    regist_shortcut(w, kKeyOther, 0, a.key, w, a.event);
    connect_event(w, a.event, nullptr, pass_on, 1);
  }
  for (int e : {EVENT_LCLICK, EVENT_LBUTTON_DOWN, EVENT_LBUTTON_UP, EVENT_DRAG}) connect_event(w, e, nullptr, swallow, 1);
  set_widget_need_event(w, EVENT_LCLICK);
  set_container_offset_handler(w, proc_offset);
  set_container_proc_did_end_draging(w, proc_did_end_dragging);
  set_container_proc_did_end_scrolling_animation(w, proc_stopped);
  set_container_proc_did_end_decelerating(w, proc_stopped);
  set_container_proc_did_scroll(w, proc_did_scroll);
  lv->row_on_top = 0;
  lv->col_num = columns;
  lv->row_num = rows;
  lv->grid = graphic_alloc_zeroed<kx_crosslink>();
  if (!lv->grid) return kx::OUT_OF_MEMORY;
  if (crosslink_init(lv->grid, rows, columns) != 0) return kx::OUT_OF_MEMORY;
  return fill_cells(lv);
}

int listviewex_get_col_num(WIDGET* w) { return w ? as_lv(w)->col_num : 0; }
int listviewex_get_row_num(WIDGET* w) { return w ? as_lv(w)->row_num : 0; }

// Returns the first cell of the new row, which is the row_cell that the add-cell calls take. A
// kind other than the two constants appends at the bottom. Adding at the top raises the index of
// each existing row by one.
kx_crosslink_cell* listviewex_add_row(WIDGET* w, int kind) {
  if (!w || !as_lv(w)->grid) return nullptr;
  LISTVIEWEX* lv = as_lv(w);
  if (kind != KX_CROSSLINK_FIRST_ROW && kind != KX_CROSSLINK_LAST_ROW) kind = KX_CROSSLINK_LAST_ROW;
  if (crosslink_add_row(lv->grid, kind) != 0) return nullptr;
  // Deleting the last row sets the column count to 0, so a list that was emptied starts again with
  // one column.
  if (lv->col_num == 0) lv->col_num = 1;
  ++lv->row_num;
  kx_crosslink_cell* first = lv->grid->_top_left;
  if (kind == KX_CROSSLINK_LAST_ROW)
    while (first && first->_down) first = first->_down;
  for (kx_crosslink_cell* c = first; c; c = c->_right) {
    c->_data = graphic_alloc_zeroed<LISTVIEWEX_CELL>();
    if (!c->_data) return nullptr;  // the rest stay empty records; the row exists
  }
  return first;
}

// The form for adding many cells: it stores the widget and reports it as off screen without a
// layout. After the last one, listviewex_add_cell_finish_func has to run to place the widgets and
// report their real states.
int listviewex_add_row_cell_ex(WIDGET* w, kx_crosslink_cell* row_cell, WIDGET* widget, int column,
                               LISTVIEWEX_RECT_CALC calc) {
  LISTVIEWEX_CELL* d = nullptr;
  if (place(w, row_cell, widget, column, calc, &d) != 0) return -1;
  tell(d, 0);
  return 0;
}

int listviewex_add_cell_finish_func(WIDGET* w) {
  if (!w) return -1;
  LISTVIEWEX* lv = as_lv(w);
  listviewex_on_show_style_change(w);
  // Read after the layout, which may have changed the content height, so that states are judged on
  // the new geometry.
  const KX_RECT v = visible_rect(w);
  for_each_cell(lv, [&](kx_crosslink_cell* cell, int r, int c) {
    LISTVIEWEX_CELL* d = data_of(cell);
    if (d && d->widget) report(lv, d, r, c, v);
  });
  return 0;
}

// The form for a single cell: each call lays out the whole list and then reports only the new
// cell. Ten cells added this way cost ten layouts, against one for the batch form.
int listviewex_add_row_cell(WIDGET* w, kx_crosslink_cell* row_cell, WIDGET* widget, int column,
                            LISTVIEWEX_RECT_CALC calc) {
  LISTVIEWEX_CELL* d = nullptr;
  if (place(w, row_cell, widget, column, calc, &d) != 0) return -1;
  listviewex_on_show_style_change(w);
  report(as_lv(w), d, row_index_of(row_cell), column, visible_rect(w));
  update_widget(w);
  return 0;
}

int listviewex_delele_row(WIDGET* w, int row) {
  if (!w) return -1;
  LISTVIEWEX* lv = as_lv(w);
  if (row < 0 || row >= lv->row_num) return -1;
  if (!lv->grid || !lv->grid->_top_left) return 0;
  // The row's widgets and records go first, because this walk needs the links that
  // crosslink_delete_row removes. A failed free returns early, with the row still linked and
  // row_num not yet lowered.
  kx_crosslink_cell* first = get_crosslink_cell(lv->grid, row, 0);
  for (kx_crosslink_cell* c = first; c; c = c->_right) {
    if (!c->_data) continue;
    LISTVIEWEX_CELL* d = data_of(c);
    if (d->widget) destroy_widget(d->widget);
    if (int rc = kx_free(d); rc != 0) return kx::pass_up(rc);
    c->_data = nullptr;
  }
  if (--lv->row_num == 0) lv->col_num = 0;
  crosslink_delete_row(lv->grid, row);
  // The remaining rows have moved, so they are placed anew before their screen states are checked
  // against the visible area.
  listviewex_on_show_style_change(w);
  _listviewex_check_cell_screen_status(w);
  return 0;
}

WIDGET* listviewex_get_cell(WIDGET* w, int row, int column) {
  if (!w) return nullptr;
  LISTVIEWEX* lv = as_lv(w);
  // A position outside the grid and a cell without a widget both give null, so the caller cannot
  // tell them apart.
  if (row < 0 || row >= lv->row_num || column < 0 || column >= lv->col_num) return nullptr;
  kx_crosslink_cell* c = get_crosslink_cell(lv->grid, row, column);
  return c && c->_data ? data_of(c)->widget : nullptr;
}

// These setters only store the margin. Nothing moves until the next layout, so set the margins
// before adding cells or call listviewex_on_show_style_change afterwards.
#define LISTVIEWEX_SETTER(name, field) \
  int name(WIDGET* w, int value) {     \
    if (!w) return -1;                 \
    as_lv(w)->field = value;           \
    return 0;                          \
  }
LISTVIEWEX_SETTER(listviewex_set_top_margin, top_margin)
LISTVIEWEX_SETTER(listviewex_set_bottom_margin, bottom_margin)
LISTVIEWEX_SETTER(listviewex_set_left_margin, left_margin)
LISTVIEWEX_SETTER(listviewex_set_right_margin, right_margin)
#undef LISTVIEWEX_SETTER

int listviewex_set_main_attr(WIDGET* w, int main_row, int main_column) {
  // The indexes are stored unchecked, and one outside the grid counts as unset. To use a main
  // column, pass an invalid row such as -1, since a valid row takes precedence. The list is not
  // laid out again here.
  if (!w) return -1;
  as_lv(w)->main_row = main_row;
  as_lv(w)->main_col = main_column;
  return 0;
}

int listviewex_set_show_style(WIDGET* w, int style) {
  if (!w) return -1;
  LISTVIEWEX* lv = as_lv(w);
  if (style != 0 && style != 1) style = 0;
  if (style == lv->show_style) return 0;
  // Saved before the layout, because the screen check rewrites row_on_top; the same row is then
  // brought back to the top in the new style. A saved -1 moves nothing.
  const int row = lv->row_on_top;
  lv->show_style = style;
  listviewex_on_show_style_change(w);
  listviewex_set_row_on_top_of_screen(w, row);
  return 0;
}

int listviewex_get_row_on_top_of_screen(WIDGET* w) { return w ? as_lv(w)->row_on_top : -1; }

int listviewex_set_row_on_top_of_screen(WIDGET* w, int row) {
  if (!w) return -1;
  LISTVIEWEX* lv = as_lv(w);
  const KX_RECT own = rect_of(w);
  const int content_h = content_size(w).y;
  // Content no taller than the list has nowhere to scroll, so this answers 0 without moving, as it
  // does for a negative row.
  if (height_of(own) >= content_h || row < 0 || !lv->grid) return 0;
  kx_crosslink_cell* first = lv->grid->_top_left;
  for (int i = 0; first && i < row; ++i) first = first->_down;
  if (!first) return 0;
  int y = 0;
  if (main_col_valid(lv)) {
    kx_crosslink_cell* c = cell_in_row(first, lv->main_col);
    if (!c || !c->_data || !data_of(c)->widget) return 0;
    // Stops at the last full screen: in a list 400 high with content of 1000, y is at most 600,
    // even for a row that starts at 900.
    y = std::min(rect_of(data_of(c)->widget).top, content_h - height_of(own));
  } else {
    if (!first->_data || !data_of(first)->widget) return 0;
    y = rect_of(data_of(first)->widget).top;
  }
  const KX_POINT at{0, y};
  // The move is not animated, so the container's offset handler follows it and refreshes the
  // screen states.
  return set_container_content_offset(w, &at, 0);
}

// Runs in a fixed order: callbacks size the main cells and the others are shown or hidden, then
// one of the two layouts places the widgets, then each is repainted. Sizing must come first
// because both layouts read the widgets' current rectangles.
int listviewex_on_show_style_change(WIDGET* w) {
  if (!w) return -1;
  LISTVIEWEX* lv = as_lv(w);
  // Nothing is laid out until cell (0, 0) has a widget, so that cell should be filled first.
  if (!lv->grid || !lv->grid->_top_left || !lv->grid->_top_left->_data ||
      !data_of(lv->grid->_top_left)->widget)
    return 0;
  if (lv->show_style != 0 && lv->show_style != 1) lv->show_style = 0;
  // The main line's cells are sized by their callbacks; the others show
  // in style 0 and hide in style 1.
  KX_RECT rect{};  // one buffer for every callback
  // The shared rectangle is not cleared between cells, so a callback has to set all four edges or
  // it hands on those left by the one before. A main cell without a callback keeps its size.
  auto visit = [&](LISTVIEWEX_CELL* d, bool on_main) {
    if (!d || !d->widget) return;
    if (!on_main) {
      set_widget_visible(d->widget, lv->show_style == 0 ? 1 : 0);
    } else if (d->calc) {
      d->calc(d->widget, &rect, lv->show_style);
      set_widget_rect(d->widget, &rect);
    }
  };
  // Without a valid main line neither walk runs: no callback is called and visibility stays as it
  // was.
  if (main_row_valid(lv)) {
    int r = 0;
    for (kx_crosslink_cell* row = lv->grid->_top_left; row; row = row->_down, ++r)
      for (kx_crosslink_cell* cell = row; cell; cell = cell->_right) visit(data_of(cell), r == lv->main_row);
  } else if (main_col_valid(lv)) {
    int c = 0;
    for (kx_crosslink_cell* col = lv->grid->_top_left; col; col = col->_right, ++c)
      for (kx_crosslink_cell* cell = col; cell; cell = cell->_down) visit(data_of(cell), c == lv->main_col);
  }
  if (lv->show_style == 1)
    main_layout(lv);
  else
    default_layout(lv);
  for_each_cell(lv, [](kx_crosslink_cell* cell, int, int) {
    if (cell->_data && data_of(cell)->widget) update_widget(data_of(cell)->widget);
  });
  return 0;
}

int listviewex_use_scrollbar(WIDGET* w) { return set_container_scrollbar_enable(w, 1); }
int listviewex_cancel_scrollbar(WIDGET* w) { return set_container_scrollbar_enable(w, 0); }
int listviewex_set_offset(WIDGET* w, const KX_POINT* point, int animated) {
  return set_container_content_offset(w, point, animated);
}
int listviewex_get_offset(WIDGET* w, KX_POINT* point) { return get_container_content_offset(w, point); }
int listviewex_set_always_bounce_vertical(WIDGET* w, int flag) { return set_container_always_bounce_vertical(w, flag); }

// Answers with the state last reported to the cell, not a fresh measurement. Since the scroll
// check uses an enlarged area, 1 can also mean close to the visible part. A widget that is not in
// the grid gives 0.
int listviewex_is_widget_on_screen(WIDGET* w, WIDGET* widget) {
  if (!w || !widget) return 0;
  int on = 0;
  bool found = false;
  for_each_cell(as_lv(w), [&](kx_crosslink_cell* cell, int, int) {
    if (!found && cell->_data && data_of(cell)->widget == widget) {
      on = data_of(cell)->on_screen;
      found = true;
    }
  });
  return on;
}

int _listviewex_check_cell_screen_status(WIDGET* w) {
  if (!w) return -1;
  LISTVIEWEX* lv = as_lv(w);
  lv->row_on_top = -1;
  const KX_RECT v = visible_rect(w);
  const int h = height_of(v);
  // The visible area enlarged by two of its heights above and below, cut to the content. With 1000
  // to 1400 visible and content of 1600, h is 400 and the area runs from 200 to 1600.
  const KX_RECT e{v.left, std::max(0, v.top - 2 * h), v.right, std::min(content_size(w).y, v.bottom + 2 * h)};
  const bool valid_main = main_row_valid(lv) || main_col_valid(lv);
  for_each_cell(lv, [&](kx_crosslink_cell* cell, int r, int c) {
    LISTVIEWEX_CELL* d = data_of(cell);
    if (!d || !d->widget) return;
    const KX_RECT wr = rect_of(d->widget);
    if (lv->show_style == 0 || (lv->show_style == 1 && valid_main && is_main(lv, r, c))) {
      const bool in = overlaps(wr, e);
      // Events go out only on a change, so the many calls during a scroll stay silent for cells
      // whose state holds.
      if (!in && d->on_screen == 1) tell(d, 0);
      else if (in && d->on_screen == 0) tell(d, 1);
    } else if (lv->show_style == 1 && valid_main && d->on_screen == 1) {
      tell(d, 0);
    }
    // Uses the visible area itself, not the enlarged one. Cells come row by row from the top, so
    // the first hit is the topmost row in view; when none is, the value stays -1.
    if (lv->row_on_top == -1 && overlaps(wr, v)) lv->row_on_top = r;
  });
  return 0;
}
