// The category page's filter window: one row of buttons per list (order,
// type, time, area); a tap changes the page's current choices at once, the
// confirm button asks for a new list only when they differ from what they
// were when the window opened.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "app/core/stat.h"
#include "app/main_wnd/app_main_draw.h"
#include "app/main_wnd/app_main_table.h"
#include "app/pages/page_category.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/event/event.h"
#include "toolkit/resource/resource.h"
#include "toolkit/widget/button.h"
#include "toolkit/widget/container.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"

namespace {

// Tells the shared helpers which array and count of category_filters to work on, so the four lists
// need only thin handlers of their own.
enum list_kind { ORDER, TYPE, TIME, AREA };

// Button data: type buttons own a copy of their label; time and area
// buttons refuse to act without the window's working block.
struct filter_btn_data {
  // Position of the button's entry in its list. It is a subscript, not an id, so it holds only
  // while the list keeps its order, and it is checked against the count before use.
  int32_t index;
  char* label;       // type buttons
  void* work;        // time and area buttons
  // Borrowed: the page state has to outlive the buttons. page_category_filter_free keeps to that
  // by destroying the window while the state still exists.
  page_category_state* page;
};

// One block is shared by the time and area buttons, which borrow it and test only that the pointer
// is not null. It stays allocated when the window closes and goes in page_category_filter_free.
struct filter_work {
  uint32_t reserved;
};

const KX_RECT& row(int index) { return *app_main_get_table(index); }

// Both the result and *count point into f itself. That lets choose edit a local copy while
// is_chosen and make_buttons look at the page's live filters. Any kind other than the first three
// falls to the area list.
category_filter_item* items_of(category_filters& f, list_kind k, uint32_t** count) {
  switch (k) {
    case ORDER: *count = &f.order_count; return f.order;
    case TYPE: *count = &f.type_count; return f.type;
    case TIME: *count = &f.time_count; return f.time;
    default: *count = &f.area_count; return f.area;
  }
}

// Returns the first selected entry, or null when none is. The pointer leads into the caller's
// array and lives no longer than that.
const category_filter_item* chosen(const category_filter_item* items, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i)
    if (items[i].selected) return &items[i];
  return nullptr;
}

filter_btn_data* data_of(WIDGET* w) { return static_cast<filter_btn_data*>(get_widget_data(w)); }

// Makes the tapped entry the single choice of its list. It edits a copy of the filters and hands
// the whole back through page_category_set_filters. Returns -1 when button data is missing or the
// index is outside the list, and 0 when the entry is chosen now or already was.
int choose(WIDGET* w, list_kind k) {
  filter_btn_data* d = data_of(w);
  if (!d || !d->page) return -1;
  if ((k == TIME || k == AREA) && !d->work) return -1;
  // Zeroed first, so if the getter fills in nothing the count is 0 and the range test below turns
  // the tap away.
  category_filters f{};
  page_category_get_filters(&f, d->page);
  uint32_t* count = nullptr;
  category_filter_item* items = items_of(f, k, &count);
  if (d->index < 0 || static_cast<uint32_t>(d->index) >= *count) return -1;
  if (items[d->index].selected) return 0;
  // Stopping at the first selected entry relies on at most one being selected per list, which this
  // function keeps up by clearing one and setting one.
  for (uint32_t i = 0; i < *count; ++i)
    if (items[i].selected) {
      items[i].selected = 0;
      break;
    }
  items[d->index].selected = 1;
  page_category_set_filters(d->page, f);
  if (k == TYPE) page_category_update_type_btns(d->page);
  // Repaints the whole row, because two buttons change their look: the one that lost the choice
  // and the one that got it.
  if (WIDGET* parent = get_parent_widget(w))
    for (t_list_node* n = get_first_sub_widget(parent); n != get_end_sub_widget(parent); n = n->_nxt_node)
      invalidate_widget(static_cast<WIDGET*>(n->_data), nullptr);
  return 0;
}

// Destroy handler body for the buttons of all four lists. The label comes from strdup and so needs
// free, which does nothing for the lists that leave it null, while the struct comes from new.
// Clearing the widget data lets a later paint or click find null instead of freed memory.
int free_data(WIDGET* w) {
  filter_btn_data* d = data_of(w);
  if (!d) return 0;
  std::free(d->label);
  delete d;
  set_widget_data(w, nullptr);
  return 0;
}

// Reads the page's live filters, not a state kept in the button, so a repaint is enough to show a
// new choice. Missing data or an index past the count counts as not chosen.
bool is_chosen(const filter_btn_data* d, list_kind k) {
  if (!d || !d->page) return false;
  category_filters& f = d->page->current_filters;
  uint32_t* count = nullptr;
  const category_filter_item* items = items_of(f, k, &count);
  return d->index >= 0 && static_cast<uint32_t>(d->index) < *count && items[d->index].selected;
}

// Returns a string by value. Callers may pass face_of(w).c_str() straight into a call, since the
// temporary lives until that full expression ends.
std::string face_of(WIDGET* w) {
  char face[64] = {};
  button_get_face(w, face, sizeof face);
  return face;
}

// Buttons of one list in their container; false when an allocation failed.
bool make_buttons(page_category_state* st, WINDOW* window, int container_id, int container_row, list_kind k,
                  int width, int gap, RENDER_HANDLER paint, EVENT_HANDLER click, EVENT_HANDLER destroy, bool stats) {
  // The buttons are placed relative to this container, which is why their rectangles start at 0.
  // If a later step fails, the buttons already made stay in it.
  WIDGET* c = create_container(container_id, &window->widget, &row(container_row), 0, 1);
  if (!c) return false;
  uint32_t* count = nullptr;
  category_filter_item* items = items_of(st->current_filters, k, &count);
  for (uint32_t i = 0; i < *count; ++i) {
    auto* d = new (std::nothrow) filter_btn_data{};
    if (!d) return false;
    d->index = static_cast<int32_t>(i);
    d->page = st;
    // Only type buttons get a label copy, as their paint handler draws from it; the other lists
    // draw the button's face.
    if (k == TYPE && !(d->label = strdup(items[i].label))) {
      delete d;
      return false;
    }
    // Copies the pointer as it is now, so the block must exist before the time and area rows are
    // built. Otherwise choose would refuse every tap on them.
    if (k == TIME || k == AREA) d->work = st->filter_work;
    // Buttons lie side by side with the gap after each. With width 58 and gap 3, entry 2 starts at
    // 2 * 61 = 122 and ends at 180.
    const int left = static_cast<int>(i) * (width + gap);
    const KX_RECT r{left, 0, left + width, 32};
    WIDGET* b = create_button(0, c, &r, 1, 0, items[i].label);
    // Until the data is attached to a button no destroy handler knows of it, so it is freed by
    // hand here. From set_widget_data and the EVENT_DESTROY connection on, the button's
    // destruction frees it.
    if (!b) {
      std::free(d->label);
      delete d;
      return false;
    }
    set_widget_data(b, d);
    set_widget_render_handler(b, paint);
    connect_event(b, EVENT_LCLICK, nullptr, click, 0);
    connect_event(b, EVENT_DESTROY, nullptr, destroy, 0);
    if (stats) {
      const _CLICK_STAT_DATA none{};
      set_widget_click_stat(b, stat_click_callback, &none);
    }
  }
  return true;
}

int draw(CANVAS* canvas, RESOURCE* r, const KX_RECT& rect) { return app_draw_resource(canvas, r, &rect, 7); }

// Common look of type, time and area buttons: the chosen one gets a background and the caller's
// font, the others only gray text on whatever the window painted beneath.
int paint_item(WIDGET* w, CANVAS* canvas, list_kind k, const char* chosen_font, const char* text) {
  const filter_btn_data* d = data_of(w);
  KX_RECT all{};
  get_widget_client_rect(w, &all);
  const bool on = is_chosen(d, k);
  if (on) draw(canvas, get_resource4("app_main_wnd", "page_category", "type_btn", "selected"), all);
  app_draw_text(canvas, on ? chosen_font : "16_gray_center", text, &all, false);
  return 0;
}

// The rectangle is taken by value, so the 5 point indent does not reach the caller's copy. Three
// labels of up to 16 bytes, two slashes and the terminator make 51 bytes, which fits the buffer.
void labels_at(CANVAS* canvas, const category_filters* f, KX_RECT r) {
  char text[64] = {};
  page_category_chosen_labels(f, text, sizeof text);
  r.left += 5;
  app_draw_text(canvas, "16_gray_left", text, &r, false);
}

}  // namespace

// Writes the chosen type, time and area separated by slashes. A list without a choice leaves its
// place empty, so no choice at all gives "//", while a null filter gives an empty string. A small
// buffer cuts the text but still ends it with NUL.
void page_category_chosen_labels(const category_filters* f, char* out, uint32_t size) {
  if (!out || size == 0) return;
  out[0] = 0;
  if (!f) return;
  // This can run on filters whose counts the popup has not limited yet, so each count is capped
  // here for the search without changing the filters.
  const category_filter_item* t = chosen(f->type, f->type_count < CATEGORY_TYPE_MAX ? f->type_count : CATEGORY_TYPE_MAX);
  const category_filter_item* m = chosen(f->time, f->time_count < CATEGORY_TIME_MAX ? f->time_count : CATEGORY_TIME_MAX);
  const category_filter_item* a = chosen(f->area, f->area_count < CATEGORY_AREA_MAX ? f->area_count : CATEGORY_AREA_MAX);
  // Labels are NUL-terminated within their 16 bytes.
  std::snprintf(out, size, "%.16s/%.16s/%.16s", t ? t->label : "", m ? m->label : "", a ? a->label : "");
}

// Opens the window, or returns 0 at once if it is already open. Failing to create the window gives
// 1025. If a row fails, the steps after it are skipped, but the window is still shown with what
// was built, and the result is 0.
int page_category_popup_philters_wnd_click(WIDGET* w, int, void*, int*) {
  auto* st = static_cast<page_category_state*>(get_widget_data(w));
  if (!st || !st->body) return -1;
  if (st->filter_window) return 0;
  WINDOW* window = create_window(0, &row(APP_ROW_FILTER_WND), 0, WINDOW_FLAG_BOTTOM);
  if (!window) return 1025;
  set_window_render_handler(window, page_filter_wnd_paint);
  set_widget_data(&window->widget, st);
  connect_event(&window->widget, EVENT_CLOSE, nullptr, page_category_filter_wnd_close, 0);
  st->filter_window = window;

  // A reference, so the count limits below are written into the page's own state and hold for
  // later taps and paints too.
  category_filters& f = st->current_filters;
  if (f.type_count > CATEGORY_TYPE_MAX) f.type_count = CATEGORY_TYPE_MAX;
  bool ok = make_buttons(st, window, 0, APP_ROW_FILTER_TYPE, TYPE, 58, 0, page_category_type_btns_paint,
                         page_category_type_btns_click, page_category_type_btns_destroy, true);
  // Has to come before the time and area rows, which copy this pointer into their buttons. A block
  // left from an earlier opening is used again.
  if (ok && !st->filter_work) {
    st->filter_work = new (std::nothrow) filter_work{};
    ok = st->filter_work != nullptr;
  }
  if (ok) {
    if (f.order_count > CATEGORY_ORDER_MAX) f.order_count = CATEGORY_ORDER_MAX;
    ok = make_buttons(st, window, 1, APP_ROW_FILTER_ORDER, ORDER, 68, 0, page_category_order_btns_paint,
                      page_category_order_btns_click, page_category_order_btns_destroy, true);
  }
  if (ok) {
    if (f.time_count > CATEGORY_TIME_MAX) f.time_count = CATEGORY_TIME_MAX;
    ok = make_buttons(st, window, 2, APP_ROW_FILTER_TIME, TIME, 58, 3, page_category_time_btns_paint,
                      page_category_time_btns_click, page_category_time_btns_destroy, false);
  }
  if (ok) {
    if (f.area_count > CATEGORY_AREA_MAX) f.area_count = CATEGORY_AREA_MAX;
    ok = make_buttons(st, window, 3, APP_ROW_FILTER_AREA, AREA, 58, 3, page_category_area_btns_paint,
                      page_category_area_btns_click, page_category_area_btns_destroy, false);
  }
  if (ok) {
    if (WIDGET* confirm = create_button(0, &window->widget, &row(APP_ROW_FILTER_CONFIRM), 1, 0, "确定")) {
      set_widget_data(confirm, st);
      set_widget_render_handler(confirm, page_category_time_area_wnd_ok_btn_paint);
      connect_event(confirm, EVENT_LCLICK, nullptr, page_category_time_area_wnd_ok_btn_click, 0);
    }
  }
  st->filter_snapshot = category_filters{};
  // Taken after the counts were limited. Taken earlier, a lowered count would look like a change
  // and make the confirm button ask for a list although nobody chose anything.
  st->filter_snapshot = st->current_filters;
  WIDGET* main = get_owner_window(st->body);
  show_tooltip_window(window, main ? as_window(main) : nullptr);
  return 0;
}

int page_category_type_btns_click(WIDGET* w, int, void*, int*) { return choose(w, TYPE); }
int page_category_time_btns_click(WIDGET* w, int, void*, int*) { return choose(w, TIME); }
int page_category_area_btns_click(WIDGET* w, int, void*, int*) { return choose(w, AREA); }
int page_category_order_btns_click(WIDGET* w, int, void*, int*) { return choose(w, ORDER); }
int page_category_type_btns_destroy(WIDGET* w, int, void*, int*) { return free_data(w); }
int page_category_time_btns_destroy(WIDGET* w, int, void*, int*) { return free_data(w); }
int page_category_area_btns_destroy(WIDGET* w, int, void*, int*) { return free_data(w); }
int page_category_order_btns_destroy(WIDGET* w, int, void*, int*) { return free_data(w); }

// Asks for a new list only when the filters differ from the snapshot, then closes the window in
// either case. The result is that of the request, or 0 when none was made.
int page_category_time_area_wnd_ok_btn_click(WIDGET* w, int, void*, int*) {
  auto* st = static_cast<page_category_state*>(get_widget_data(w));
  if (!st) return -1;
  int rc = 0;
  // Compares every byte, counts and labels included, not just the selected flags.
  if (std::memcmp(&st->current_filters, &st->filter_snapshot, sizeof(category_filters)) != 0) {
    // The request gets its own copy, so its argument does not change if the call alters the page's
    // filters while it works.
    const category_filters copy = st->current_filters;
    rc = page_category_change_movie_list(st, &copy, 1);
  }
  if (st->page_window)
    if (WIDGET* text = get_sub_widget_by_id(st->page_window, 2)) invalidate_widget(text, nullptr);
  // Kept last: the close handler destroys the window and this button with it, so w must not be
  // used afterwards.
  if (st->filter_window) close_window(st->filter_window);
  return rc;
}

// Runs on EVENT_CLOSE and destroys the window. The page state is read first because the pointer to
// it is stored in that window. Clearing filter_window is what allows the popup to open again.
int page_category_filter_wnd_close(WIDGET* w, int, void*, int*) {
  auto* st = static_cast<page_category_state*>(get_widget_data(w));
  WINDOW* window = as_window(w);
  if (window) destroy_window(window);
  if (st) {
    st->filter_snapshot = category_filters{};
    st->filter_window = nullptr;
  }
  return 0;
}

// Teardown for the page itself. The window is cut loose from the state in both directions before
// it is destroyed, so handlers run on the window during destruction find no page.
void page_category_filter_free(page_category_state* st) {
  if (!st) return;
  if (st->filter_window) {
    WINDOW* window = st->filter_window;
    st->filter_window = nullptr;
    set_widget_data(&window->widget, nullptr);
    destroy_window(window);
  }
  // Freed after the window, whose time and area buttons still point to it. The cast gives delete
  // the real type, as the state holds only a void pointer.
  delete static_cast<filter_work*>(st->filter_work);
  st->filter_work = nullptr;
}

// Marks the window's direct children, the four containers and the confirm button, for repainting.
// It builds nothing anew, and without an open window there is nothing to do.
int page_category_update_type_btns(page_category_state* st) {
  if (!st) return 1624;
  if (st->filter_window) {
    WIDGET* wnd = &st->filter_window->widget;
    for (t_list_node* n = get_first_sub_widget(wnd); n != get_end_sub_widget(wnd); n = n->_nxt_node)
      invalidate_widget(static_cast<WIDGET*>(n->_data), nullptr);
  }
  return 0;
}

int page_filter_wnd_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  auto* st = static_cast<page_category_state*>(get_widget_data(w));
  KX_RECT all{};
  get_widget_client_rect(w, &all);
  draw(canvas, get_resource4("app_main_wnd", "page_category", "filter_wnd", "bg"), all);
  // The title pane shows the choices as they stand, so it follows taps before they are confirmed.
  const KX_RECT pane = row(APP_ROW_FILTER_TITLE_PANE);
  draw(canvas, get_resource4("app_main_wnd", "page_category", "filter_wnd", "top_title_pane"), pane);
  if (st) labels_at(canvas, &st->current_filters, pane);
  static const char* const kLabels[] = {"类型：", "时间：", "地点："};
  for (int k = 0; k < 3; ++k) {
    // Relies on the type, time and area pane rows being consecutive in the table, in the same
    // order as kLabels. The row is copied because its left edge is moved for the text after the
    // pane is drawn.
    KX_RECT r = row(APP_ROW_FILTER_TYPE_PANE + k);
    draw(canvas, get_resource4("app_main_wnd", "page_category", "filter_wnd", "sub_little_pane"), r);
    r.left = 6;
    app_draw_text(canvas, "16_gray_left", kLabels[k], &r, false);
  }
  return 0;
}

int page_category_type_btns_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  const filter_btn_data* d = data_of(w);
  return paint_item(w, canvas, TYPE, "14_white_center", d && d->label ? d->label : "");
}

int page_category_time_btns_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  return paint_item(w, canvas, TIME, "16_white_center", face_of(w).c_str());
}

int page_category_area_btns_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  return paint_item(w, canvas, AREA, "16_white_center", face_of(w).c_str());
}

// Unlike the other lists, an order button has a background in both states, shaped by its place in
// the row. With three entries, index 0 is left, 1 is middle and 2 is right; a single entry counts
// as left.
int page_category_order_btns_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  const filter_btn_data* d = data_of(w);
  KX_RECT all{};
  get_widget_client_rect(w, &all);
  const bool on = is_chosen(d, ORDER);
  const uint32_t count = d && d->page ? d->page->current_filters.order_count : 0;
  const char* shape = "order_mid_btn";
  if (d && d->index == 0) shape = "order_left_btn";
  else if (d && static_cast<uint32_t>(d->index) + 1 == count) shape = "order_right_btn";
  draw(canvas, get_resource4("app_main_wnd", "page_category", shape, on ? "selected" : "normal"), all);
  app_draw_text(canvas, on ? "16_white_center" : "16_gray_center", face_of(w).c_str(), &all, false);
  return 0;
}

int page_category_time_area_wnd_ok_btn_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  KX_RECT r{};
  get_widget_client_rect(w, &r);
  // Moving top and bottom by the same amount shifts the picture down without changing its height.
  // This applies pressed or not; the pressed state only picks the image.
  r.top += 2;
  r.bottom += 2;
  const bool down = test_widget_attribute(w, WIDGET_ATTR_PRESSED) != 0;
  draw(canvas, get_resource5("app_main_wnd", "page_category", "filter_wnd", "confirm_btn", down ? "down" : "normal"),
       r);
  return 0;
}

int page_category_popup_filter_wnd_btn_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  KX_RECT r{};
  get_widget_client_rect(w, &r);
  r.top += 3;
  r.bottom += 3;
  const bool down = test_widget_attribute(w, WIDGET_ATTR_PRESSED) != 0;
  draw(canvas, get_resource5("app_main_wnd", "page_category", "filter_wnd", "popup_btn", down ? "down" : "normal"), r);
  return 0;
}

// Draws the same slash-separated text as the window's title pane, from the live filters, so the
// button needs a repaint after they change.
int page_category_text_btn_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  auto* st = static_cast<page_category_state*>(get_widget_data(w));
  if (!st) return 0;
  KX_RECT r{};
  get_widget_client_rect(w, &r);
  labels_at(canvas, &st->current_filters, r);
  return 0;
}
