/*
 * Shows the results of one search as a scrolling list of movies, followed by recommended ones.
 * Activation opens a loading window and sends the encoded key; the answer replaces that window by
 * the result window and builds the list. The rows own their texts and poster canvases through a
 * movie item kept as widget data and freed by the row's destroy event. Two poster queues report
 * downloaded files to the rows, while scrolling releases posters that leave the screen and reloads
 * them from their files. Window ids tie answers to the window that asked, and a failed transfer
 * can be retried with a copy of the request.
 */
#include "app/pages/page_search_result.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "app/core/app_main.h"
#include "app/core/app_module.h"
#include "app/core/app_module_scheduler.h"
#include "app/core/stat.h"
#include "app/data/app_main_movie_poster.h"
#include "app/data/history.h"
#include "app/data/movie_data.h"
#include "app/data/movie_data_movie_info.h"
#include "app/main_wnd/app_common_msg_dialog.h"
#include "app/main_wnd/app_main_draw.h"
#include "app/main_wnd/app_main_table.h"
#include "app/main_wnd/app_main_wnd.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/eui/eui.h"
#include "toolkit/event/event.h"
#include "toolkit/graphic/font/textenv.h"
#include "toolkit/ios_interface/paths.h"
#include "toolkit/resource/resource.h"
#include "toolkit/widget/button.h"
#include "toolkit/widget/listviewex.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"

namespace {

constexpr uint32_t kBackground = 0xFFF9F9F9u;
constexpr uint32_t kClickReturn = 0x01040400;
constexpr int kListViewId = 33;
// Rows refreshed around the top row after a scroll: with row 10 on top, rows 4 to 27.
constexpr int kRowsAbove = 6;
constexpr int kRowsBelow = 17;
constexpr char kTitle[] = "搜索结果";

const KX_RECT& row(int index) { return *app_main_get_table(index); }

int draw(CANVAS* canvas, RESOURCE* r, const KX_RECT& rect) { return app_draw_resource(canvas, r, &rect, 7); }

KX_RECT client_of(WIDGET* w) {
  KX_RECT r{};
  get_widget_client_rect(w, &r);
  return r;
}

uint32_t iid_of(WIDGET* w) { return static_cast<uint32_t>(get_widget_internal_id(w)); }
WIDGET* widget_of(WINDOW* w) { return w ? &w->widget : nullptr; }

// A missing text becomes an empty string, so the item's fields are null just when memory runs out.
// Released with free, not delete.
char* dup_text(const vstring& s) {
  const char* t = vstring_cstr(&s);
  return strdup(t ? t : "");
}

// Null and empty paths count as missing, and so does a directory: the test asks for a regular
// file.
bool file_exists(const char* path) {
  struct stat st{};
  return path && *path && ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Stays null when the module has no scheduler to give, so callers test it.
app_module_scheduler* scheduler() {
  app_module_scheduler* s = nullptr;
  app_module_get_module_scheduler(&s);
  return s;
}

// A request handed to the network-problem window, its key with it.
struct request_copy {
  movie_data_request request;
};

// The struct assignment copies the keyword's insides as they stand. They are blanked without being
// destructed, since the original still owns them, and then a real copy is made. If that copy fails
// the keyword stays empty, which free_copy can still destruct.
request_copy* copy_request(const movie_data_request* r) {
  auto* c = new (std::nothrow) request_copy{};
  if (!c || !r) return c;
  c->request = *r;
  c->request.filters = nullptr;
  c->request.keyword = vstring{};
  if (vstring_copy(&c->request.keyword, &r->keyword) != 0) c->request.keyword = vstring{};
  return c;
}

// Accepts null, which the answer callback relies on when the copy itself could not be made.
void free_copy(request_copy* c) {
  if (!c) return;
  vstring_destruct(&c->request.keyword);
  delete c;
}

// The poster stretched to the row's poster rectangle at the display scale.
void fit_poster(CANVAS*& canvas) {
  if (!canvas) return;
  const KX_RECT& p = row(APP_ROW_SEARCH_RESULT_ITEM_POSTER);
  // Layout rows are in points and canvases in pixels: a rectangle 60 by 84 points at a scale of 2
  // asks for 120 by 168 pixels.
  const int w = (p.right - p.left) * get_display_x_scale();
  const int h = (p.bottom - p.top) * get_display_y_scale();
  KX_SIZE size{};
  get_canvas_size(canvas, &size);
  // Makes repeated calls cheap: the paint handler calls this each time, and after the first fit
  // there is nothing left to do.
  if (size.x == w && size.y == h) return;
  // The old canvas is destroyed once its replacement exists; if stretching fails the caller keeps
  // the unfitted one. The parameter is a reference so that the item's pointer follows the swap.
  if (CANVAS* s = stretch_canvas(canvas, w, h)) {
    destroy_canvas(canvas);
    canvas = s;
  }
}

// Without a file on disk the item is left untouched, including a poster it already holds. An
// unreadable file leaves the poster null, and the row then paints the placeholder.
void load_poster(page_search_result_movie_item* item) {
  const char* path = vstring_cstr(&item->poster_path);
  if (!file_exists(path)) return;
  if (item->poster) destroy_canvas(item->poster);
  item->poster = create_canvas_from_file(path, 0, CANVAS_ACCESS_READ | CANVAS_ACCESS_WRITE);
  fit_poster(item->poster);
}

// Used for the loading window and again for the result window, because the first button is
// destroyed together with the loading window.
WIDGET* make_return_button(page_search_result_state* st) {
  WIDGET* b = create_button(0, widget_of(st->window), &row(APP_ROW_SEARCH_RESULT_RETURN_BTN), 1, 0, "");
  if (!b) return nullptr;
  set_widget_data(b, st);
  set_widget_render_handler(b, page_search_result_return_btn_paint);
  connect_event(b, EVENT_LCLICK, nullptr, page_search_result_return_btn_click, 0);
  return b;
}

int request(const movie_data_request& r) { return movie_data_get_search_result(&r, _movie_data_get_search_result_callback); }

// A plain row of the list (the hint or the split row).
int add_plain_row(page_search_result_state* st, int table_row, RENDER_HANDLER paint) {
  WIDGET* w = create_widget(0, st->list_view, &row(table_row), 1, 0, WIDGET_TYPE_PLAIN);
  if (!w) return 1025;
  set_widget_render_handler(w, paint);
  set_widget_can_drag(w, 1);
  kx_crosslink_cell* cell = listviewex_add_row(st->list_view, 3);
  if (!cell || listviewex_add_row_cell(st->list_view, cell, w, 0, nullptr) != 0) {
    destroy_widget(w);
    return -1;
  }
  return 0;
}


void draw_stars(CANVAS* canvas, const char* score) {
  const KX_RECT& field = row(APP_ROW_SEARCH_RESULT_ITEM_STARS);
  RESOURCE* star = get_resource2("common", "star");
  // Each star at its own size in its own place (the empty star stretched
  // over the whole field would show through between them).
  int type = 0;
  auto* c = static_cast<CANVAS*>(get_resouece_data(star, &type));
  // The fallback size in pixels, used when the star resource is not a canvas.
  KX_SIZE size{24, 24};
  if (c && type == RESOURCE_TYPE_CANVAS) get_canvas_size(c, &size);
  // Back from pixels to points: an image 24 pixels wide at a scale of 2 takes 12 points, so star 3
  // starts 36 points from the field's left edge.
  const int w = size.x / get_display_x_scale();
  const int h = size.y / get_display_y_scale();
  auto at = [&](int k) { return KX_RECT{field.left + k * w, field.top, field.left + (k + 1) * w, field.top + h}; };
  // Five empty stars first; the full and half ones are then painted over them.
  for (int k = 0; k < 5; ++k) draw(canvas, star, at(k));
  // The fraction is dropped and two score points make a star: "7.8" gives 7, so three full stars
  // and a half one; "10" gives five full stars and no half. A missing score gives 0.
  const int value = score ? std::atoi(score) : 0;
  int k = 0;
  for (; k < value / 2 && k < 5; ++k) draw(canvas, get_resource2("common", "star_on"), at(k));
  // The loop leaves k at the place after the last full star, and the bound keeps a score above 10
  // from adding a sixth.
  if (value % 2 == 1 && k < 5) draw(canvas, get_resource2("common", "star_half_on"), at(k));
}

}  // namespace

int page_search_result_create(page_search_result** out) {
  if (!out) return -1;
  *out = new (std::nothrow) page_search_result{};
  return *out ? 0 : 1025;
}

int page_search_result_destroy(page_search_result* page) {
  if (!page) return -1;
  // With a null slot nothing is saved; window, rows and poster queues are released before the
  // object.
  page_search_result_deactivate(page, nullptr);
  delete page;
  return 0;
}

int page_search_result_activate(page_search_result* page, page_search_result_saved_state* slot) {
  if (!page || !slot) return -1;
  page_search_result_state* st = page;
  st->body = slot->parent;
  // The offsets are kept in the state until the list exists, which is not before the answer
  // arrives; the builder then scrolls to them.
  st->offset[0] = slot->offset[0];
  st->offset[1] = slot->offset[1];
  st->list_offset[0] = slot->list_offset[0];
  st->list_offset[1] = slot->list_offset[1];
  st->view_mode = slot->view_mode;
  // Bounded by the slot's size, with one byte held back for the terminator.
  const size_t n = strnlen(slot->key, sizeof slot->key - 1);
  std::memset(st->key, 0, sizeof st->key);
  std::memcpy(st->key, slot->key, n);

  const char* base = get_resource_path();
  load_resource_from_xmlfile((std::string(base ? base : "") + "page_search_result_res.xml").c_str());
  st->window = create_window(0, &row(APP_ROW_SEARCH_RESULT_WINDOW), 1, 0);
  if (!st->window) return 1025;
  set_widget_data(widget_of(st->window), st);
  // The loading paint serves until the answer comes, when this window is replaced by one with the
  // result paint.
  set_window_render_handler(st->window, search_result_loading_paint);
  show_window(st->window, 1);
  // Made before the request goes out, so the user can leave while loading or after a failure.
  make_return_button(st);

  // The unencoded key, kept for the result line; the encoded form below goes into the request.
  vstring_construct_from_cstr(&st->key_text, st->key, static_cast<uint32_t>(n));
  // Every byte may become an escape: the buffer holds the whole key so.
  std::vector<char> encoded(3 * n + 1, '\0');
  movie_data_request r{};
  r.use_cache = 0;
  r.iid = iid_of(widget_of(st->window));
  r.page = st;
  r.episode_index = -1;
  // The buffer allows three characters per byte and a terminator: a single three-byte character
  // can grow to 9 and gets 10. A negative answer becomes 1624 and no request is sent.
  int rc = ui_url_object_encode(st->key, encoded.data(), static_cast<uint32_t>(encoded.size())) < 0 ? 1624 : 0;
  if (rc == 0) {
    const uint32_t length = static_cast<uint32_t>(std::strlen(encoded.data()));
    vstring_construct_from_cstr(&r.keyword, length ? encoded.data() : nullptr, length);
    rc = request(r);
    // The keyword is released right after the request call, whether or not the request was
    // accepted.
    vstring_destruct(&r.keyword);
  }
  // No answer will come, so the loading window is taken down at once. There is no list yet, and
  // the slot gets back the list offset it came with.
  if (rc != 0) page_search_result_deactivate(page, slot);
  return rc;
}

int page_search_result_deactivate(page_search_result* page, page_search_result_saved_state* slot) {
  if (!page) return -1;
  page_search_result_state* st = page;
  if (slot) {
    // Without a list, as when the page is left while loading, the offset taken over at activation
    // is saved again, so the earlier position is not lost.
    if (st->list_view) {
      KX_POINT at{};
      listviewex_get_offset(st->list_view, &at);
      st->list_offset[0] = at.x;
      st->list_offset[1] = at.y;
    }
    slot->list_offset[0] = st->list_offset[0];
    slot->list_offset[1] = st->list_offset[1];
    std::memset(slot->key, 0, sizeof slot->key);
    std::memcpy(slot->key, st->key, strnlen(st->key, sizeof st->key - 1));
    slot->view_mode = st->view_mode;
  }
  // Noted before the state is cleared below. The resource group is destroyed only for a page that
  // had a window, so a second call leaves it alone.
  const bool active = st->window != nullptr;
  if (st->window) {
    close_window(st->window);
    destroy_window(st->window);  // the list, its rows and the return button go with it
  }
  vstring_destruct(&st->key_text);
  if (st->results_posters) app_main_poster_destroy(st->results_posters);
  if (st->recommends_posters) app_main_poster_destroy(st->recommends_posters);
  *st = page_search_result_state{};
  if (active)
    if (RESOURCE* group = get_resource1("search_result_wnd")) resourcemanager_destroy_resource(group);
  return 0;
}

// Handles first answers and retried ones alike. Returns 0 when the list is shown or the
// network-problem window has taken over, 1025 when no window can be made, and -1 for an answer it
// drops.
int _movie_data_get_search_result_callback(movie_data_callback_param* p) {
  // The id first: the page record may be gone.
  if (!p || !p->page || !is_widget_internal_id_valid(static_cast<int>(p->iid))) return -1;
  auto* st = static_cast<page_search_result_state*>(p->page);
  // The page object may have been activated again or may already show results; its window then has
  // another id, and the late answer must not replace it.
  if (!st->window || iid_of(widget_of(st->window)) != p->iid) return -1;
  if (p->status == MOVIE_DATA_STATUS_TRANSFER_FAILED) {
    request_copy* c = copy_request(p->request);
    // The copy passes to the handler when the problem window is shown; otherwise it is still owned
    // here and freed below. The callback's own request is not handed over, because the user's
    // choice comes later.
    if (c && app_common_show_network_problem_wnd(_movie_data_search_result_page_frame_network_error_handler, c) == 0)
      return 0;  // the loading window stays until a retry answers
    free_copy(c);
  } else if (p->status != MOVIE_DATA_STATUS_OK) {
    return -1;  // the loading window stays with its return button
  }
  if (!p->result) return -1;

  KX_RECT rect{};
  // Position and visibility are taken from the loading window before it goes, so the result window
  // appears in the same place, and stays hidden if the old one was hidden.
  get_widget_rect(widget_of(st->window), &rect);
  const int visible = is_widget_visible(widget_of(st->window)) ? 1 : 0;
  close_window(st->window);
  destroy_window(st->window);
  st->window = create_window(0, &rect, visible, 0);
  if (!st->window) return 1025;
  // A new window starts without the page, and both its paint and the list builder depend on it.
  set_widget_data(widget_of(st->window), st);
  set_window_render_handler(st->window, _page_search_result_paint);
  if (visible) show_window(st->window, 1);
  // The destroyed window took its button along. This one also reports clicks, which the loading
  // window's button did not.
  if (WIDGET* back = make_return_button(st)) {
    _CLICK_STAT_DATA d{};
    d.data[0] = static_cast<int32_t>(kClickReturn);
    set_widget_click_stat(back, stat_click_callback, &d);
  }
  // Stored for the builder that runs next, which counts the two lists and copies each movie's
  // texts into its row's item.
  st->result = static_cast<movie_data_search_result_movie_list*>(p->result);
  _page_search_result_build_list_view_mode(st);
  return 0;
}

// Owns the copy and frees it for any choice. Choice 1 sends the same request again, with the id of
// the loading window that is still waiting.
int _movie_data_search_result_page_frame_network_error_handler(int choice, void* copy) {
  auto* c = static_cast<request_copy*>(copy);
  if (choice == 2) {
    if (app_module_scheduler* s = scheduler()) app_module_scheduler_switch(s, 4, 2, nullptr, nullptr, 0, 2);
  } else if (choice == 1 && c) {
    // A page that went meanwhile drops the answer by its window's id.
    request(c->request);
  }
  free_copy(c);
  return 0;
}

// Fills the list in a fixed order: the hint when nothing was found, the results, then the split
// row and the recommendations. The scroll handler counts on results coming first, since it uses
// the row number as an index into their poster queue.
int _page_search_result_build_list_view_mode(page_search_result_state* st) {
  if (!st || !st->window) return -1;
  const movie_data_movie_list* results = st->result ? &st->result->result : nullptr;
  const movie_data_movie_list* recommends = st->result ? &st->result->recommend : nullptr;
  st->result_count = results ? movie_data_list_size(&results->movies) : 0;
  st->recommend_count = recommends ? movie_data_list_size(&recommends->movies) : 0;
  // The list has another rectangle when there are no results, in which case the window paint
  // leaves out the line with the result count.
  const int at = st->result_count ? APP_ROW_SEARCH_RESULT_LIST : APP_ROW_SEARCH_RESULT_LIST_NO_RESULT;
  st->list_view = create_listviewex(kListViewId, widget_of(st->window), &row(at), 1, 0, 0, 1);
  if (!st->list_view) return 1025;
  listviewex_set_main_attr(st->list_view, -1, 0);
  listviewex_set_show_style(st->list_view, 0);
  if (!st->result_count) page_search_result_add_no_result_row(st);
  listviewex_use_scrollbar(st->list_view);
  set_widget_data(st->list_view, st);
  connect_event(st->list_view, EVENT_LISTVIEWEX_SCROLL_STOP, nullptr, _page_search_result_movie_list_stop_scroll, 0);
  // The queues are made before the rows because adding a row also enters its poster in the queue.
  // A queue that could not be made is passed on as null, and the rows are then built without
  // downloads.
  app_main_poster_create(&st->results_posters, st->result_count, st->list_view);
  app_main_poster_create(&st->recommends_posters, st->recommend_count, st->list_view);
  page_search_result_add_movie_listviewex(&row(APP_ROW_SEARCH_RESULT_ROW), st->results_posters, st, results,
                                          st->list_view);
  if (st->recommend_count) {
    page_search_result_add_split_row(st);
    page_search_result_add_movie_listviewex(&row(APP_ROW_SEARCH_RESULT_ROW), st->recommends_posters, st, recommends,
                                            st->list_view);
  }
  const KX_POINT offset{st->list_offset[0], st->list_offset[1]};
  // Comes after the rows have been added, so that there is content to scroll to the saved
  // position.
  listviewex_set_offset(st->list_view, &offset, 0);
  if (st->results_posters) {
    app_main_poster_set_max_loading_count(st->results_posters, 3);
    // Read after the offset is restored: a user coming back to row 12 gets posters from there on
    // and not from row 0. A negative number means no row is on top.
    const int top = listviewex_get_row_on_top_of_screen(st->list_view);
    if (top >= 0) app_main_poster_set_index(st->results_posters, static_cast<uint32_t>(top));
    app_main_poster_start_download(st->results_posters);
  }
  if (st->recommends_posters) app_main_poster_start_download(st->recommends_posters);
  return 0;
}

// Adds one row for each movie of the list. Ownership of an item moves once: until the button
// exists it is freed directly here, afterwards by the row's destroy handler. On an error the rows
// already added stay and the code of the first failure is returned.
int page_search_result_add_movie_listviewex(const KX_RECT* rr, app_main_poster* queue, page_search_result_state* st,
                                            const movie_data_movie_list* list, WIDGET* lv) {
  if (!rr || !st || !list || !lv) return -1;
  history* h = nullptr;
  {
    void* hist = nullptr;
    app_module_get_history(&hist);
    h = static_cast<history*>(hist);
  }
  int rc = 0;
  movie_data_list_each(&list->movies, [&](void* entry) {
    // The walk cannot be broken off, so after a failure the remaining entries are passed over.
    if (rc != 0) return;
    auto* info = static_cast<movie_data_movie_info*>(entry);
    auto* item = new (std::nothrow) page_search_result_movie_item{};
    if (!item) {
      rc = 1025;
      return;
    }
    item->movie_id = info->movie_id;
    // The texts are copied because the row paints them long after this walk over the answer has
    // ended.
    item->title = dup_text(info->title);
    item->intro = dup_text(info->single_intro);
    item->score = dup_text(info->score);
    item->play_time = dup_text(info->play_time);
    item->version = dup_text(info->version_info);
    item->movie_type = info->movie_type;
    item->pay_type = info->pay_type;
    item->page = st;
    // Without a history the movies show as not watched. The mark needs both a record for the movie
    // and a nonzero state in it.
    if (h) {
      history_record_key key{info->movie_id, -1};
      history_vod_record rec{};
      if (history_get_vod_record(h, &key, &rec) == 0 && rec.state != 0) item->watched = 1;
    }
    WIDGET* w = create_button(0, lv, rr, 1, 0, "");
    if (!w) {
      page_search_result_movie_item_destroy(nullptr, EVENT_DESTROY, item, nullptr);
      rc = 1025;
      return;
    }
    set_widget_render_handler(w, page_search_result_list_mode_movie_item_paint);
    set_widget_can_drag(w, 1);
    // One handler takes all four events; it opens the movie on the click and does nothing for the
    // others beyond its return value.
    for (int e : {EVENT_LBUTTON_DOWN, EVENT_DRAG, EVENT_LBUTTON_UP, EVENT_LCLICK})
      connect_event(w, e, nullptr, page_search_result_movie_item_click, 0);
    connect_event(w, EVENT_DESTROY, nullptr, page_search_result_movie_item_destroy, 0);
    connect_event(w, EVENT_VISIBLE_AREA, nullptr, page_search_result_movie_item_visible_area_change, 0);
    _CLICK_STAT_DATA d{};
    d.data[1] = static_cast<int32_t>(info->movie_id);
    set_widget_click_stat(w, stat_click_callback, &d);
    // From here on the row owns the item, so a failure below destroys the widget and must not free
    // the item as well.
    set_widget_data(w, item);
    kx_crosslink_cell* cell = listviewex_add_row(lv, 3);
    if (!cell || listviewex_add_row_cell(lv, cell, w, 0, nullptr) != 0) {
      destroy_widget(w);  // its destroy handler frees the item
      rc = -1;
      return;
    }
    // Queued after the list has accepted the row, so the queue does not get a widget that the
    // failure path has destroyed.
    if (queue) {
      app_main_poster_item pi{};
      pi.widget = w;
      pi.movie_id = info->movie_id;
      pi.episode_index = -1;
      pi.use_cache = 0;
      pi.kind = MOVIE_DATA_POSTER_TITLE;
      pi.callback = _page_search_result_get_movie_poster_callback;
      app_main_poster_add(queue, &pi);
    }
  });
  return rc;
}

int page_search_result_add_split_row(page_search_result_state* st) {
  if (!st || !st->list_view) return -1;
  return add_plain_row(st, APP_ROW_SEARCH_RESULT_SPLIT_ROW, page_search_result_list_move_split_row_paint);
}

int page_search_result_add_no_result_row(page_search_result_state* st) {
  if (!st || !st->list_view) return -1;
  return add_plain_row(st, APP_ROW_SEARCH_RESULT_NO_RESULT_ROW, page_search_result_no_result_row_paint);
}

// Frees the item with what it owns: the five copied texts, the poster canvas and the stored path.
// An item that was only partly filled is fine, as free accepts null.
int page_search_result_movie_item_destroy(WIDGET* w, int, void* param, int*) {
  // Called by the toolkit with the row, or directly with the item when the
  // row could not be made.
  auto* item = w ? static_cast<page_search_result_movie_item*>(get_widget_data(w))
                 : static_cast<page_search_result_movie_item*>(param);
  if (!item) return 0;
  std::free(item->title);
  std::free(item->intro);
  std::free(item->score);
  std::free(item->play_time);
  std::free(item->version);
  if (item->poster) destroy_canvas(item->poster);
  vstring_destruct(&item->poster_path);
  delete item;
  // Clears the pointer to the freed item, so a handler that still runs for this widget finds null
  // and returns.
  if (w) set_widget_data(w, nullptr);
  return 0;
}

// A visible area of 0 means the row has left the screen. Its canvas is freed to save memory, but
// the path stays, so the scroll handler can load the poster again without a download.
int page_search_result_movie_item_visible_area_change(WIDGET* w, int, void* param, int*) {
  auto* item = static_cast<page_search_result_movie_item*>(get_widget_data(w));
  if (item && event_value_of(param) == 0 && item->poster) {
    destroy_canvas(item->poster);
    item->poster = nullptr;
  }
  return 0;
}

int _page_search_result_get_movie_poster_callback(int32_t, void* widget, void* result) {
  auto* w = static_cast<WIDGET*>(widget);
  auto* r = static_cast<movie_data_poster_result*>(result);
  auto* item = w ? static_cast<page_search_result_movie_item*>(get_widget_data(w)) : nullptr;
  if (!w || !r || !item) return -1;
  // The path is stored first because load_poster reads it from the item, and it is needed again
  // after the row has been scrolled away.
  vstring_copy(&item->poster_path, &r->path);
  if (item->poster) destroy_canvas(item->poster);
  // The old poster goes even when the new file turns out to be missing; the row then falls back to
  // the placeholder.
  item->poster = nullptr;
  load_poster(item);
  invalidate_widget(w, nullptr);
  return 0;
}

// Runs when scrolling stops. It points the results queue at the row now on top and reloads posters
// near the screen that were released while their rows were out of sight.
int _page_search_result_movie_list_stop_scroll(WIDGET* lv, int, void*, int*) {
  auto* st = static_cast<page_search_result_state*>(get_widget_data(lv));
  if (!st) return 0;
  const int top = listviewex_get_row_on_top_of_screen(lv);
  if (top < 0) return 0;
  // Row numbers match the results queue just for the results: with 10 of them, row 10 is the split
  // row and the recommendations start at 11, so the queue is left as it is from there on.
  if (st->results_posters && static_cast<uint32_t>(top) < st->result_count)
    app_main_poster_set_index(st->results_posters, static_cast<uint32_t>(top));
  // The start is held at 0: with row 3 on top the loop covers rows 0 to 20, and a missing cell
  // marks the end of the list.
  for (int i = top > kRowsAbove ? top - kRowsAbove : 0; i <= top + kRowsBelow; ++i) {
    WIDGET* cell = listviewex_get_cell(lv, i, 0);
    if (!cell) break;
    // The hint and the split row carry no title: the rows after them still do.
    auto* item = static_cast<page_search_result_movie_item*>(get_widget_data(cell));
    if (!item) continue;
    // A row whose file has not arrived stays without a poster here and gets it later through the
    // download callback.
    if (!item->poster) load_poster(item);
    invalidate_widget(cell, nullptr);
  }
  return 0;
}

int page_search_result_movie_item_click(WIDGET* w, int event_id, void*, int*) {
  auto* item = static_cast<page_search_result_movie_item*>(get_widget_data(w));
  if (!item) return -1;
  if (event_id == EVENT_LCLICK) {
    movie_detail_open_param open;
    open.movie_id = item->movie_id;
    // Points into the item's own text, so the request is valid only while the row exists.
    open.title = item->title ? item->title : "";
    open.source = 4;
    app_main* main = nullptr;
    if (app_module_scheduler* s = scheduler()) app_module_scheduler_get_app_main(s, &main);
    if (main) app_main_change_state(main, 2, &open);
  }
  return 1;
}

// Asks the main frame to show the search page under the same body. Returns 1 without a widget, 0
// without a page, else the frame's answer.
int page_search_result_return_btn_click(WIDGET* w, int, void*, int*) {
  if (!w) return 1;
  auto* st = static_cast<page_search_result_state*>(get_widget_data(w));
  if (!st) return 0;
  app_main_page_change_request req{};
  req.page_type = APP_MAIN_PAGE_SEARCH;
  req.sub_index = 5;
  req.extra = 5;
  req.states.search.parent = st->body;  // and an empty key
  WIDGET* frame = st->body ? get_owner_window(st->body) : nullptr;
  auto* wnd = frame ? static_cast<app_main_wnd*>(get_widget_data(frame)) : nullptr;
  return app_main_wnd_page_change(wnd, &req);
}

int page_search_result_return_btn_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  // The pressed state decides between the two images, as on the search page's button.
  const bool down = test_widget_attribute(w, WIDGET_ATTR_PRESSED) != 0;
  draw(canvas, get_resource3("search_result_wnd", "return_btn", down ? "down" : "normal"), client_of(w));
  return 0;
}

// Shares its title bar with the result paint, so the top of the page looks the same when the
// windows are exchanged; the loading text is centred over the whole window.
int search_result_loading_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  const KX_RECT all = client_of(w);
  fill_canvas(canvas, kBackground, &all);
  const KX_RECT& bar = row(APP_ROW_SEARCH_RESULT_TITLE_BAR);
  draw(canvas, get_resource2("search_result_wnd", "cutline"), bar);
  app_draw_text(canvas, "20_white_center_bold", kTitle, &bar, false);
  app_draw_text(canvas, "16_gray_center_bold", "加载中...", &all, false);
  return 0;
}

int _page_search_result_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  const KX_RECT all = client_of(w);
  fill_canvas(canvas, kBackground, &all);
  const KX_RECT& bar = row(APP_ROW_SEARCH_RESULT_TITLE_BAR);
  draw(canvas, get_resource2("search_result_wnd", "cutline"), bar);
  app_draw_text(canvas, "20_white_center_bold", kTitle, &bar, false);
  auto* st = static_cast<page_search_result_state*>(get_widget_data(w));
  // Without results the line below the title is left out; the list then holds the hint row. The
  // count is 0 until the builder has run.
  if (!st || !st->result_count) return 0;
  const KX_RECT& line = row(APP_ROW_SEARCH_RESULT_LINE_BAR);
  draw(canvas, get_resource3("search_result_wnd", "pane_bg", "bar_bg"), line);
  char count[8];
  std::snprintf(count, sizeof count, "%d", static_cast<int>(st->result_count));
  const char* key = vstring_cstr(&st->key_text);
  // One sentence in five pieces, so that the key and the count can have their own colours. The
  // count is drawn in the red font but measured in the black one.
  const struct {
    const char* text;
    const char* font;
    const char* measured_in;
  } pieces[] = {{"关键字“", "16_black_left", "16_black_left"},
                {key ? key : "", "16_blue_left", "16_blue_left"},
                {"”搜索到 ", "16_black_left", "16_black_left"},
                {count, "16_red_left", "16_black_left"},
                {"条结果", "16_black_left", "16_black_left"}};
  // Each piece starts where the previous one ended: from a left edge of 0, a first piece 60 wide
  // spans 20 to 80 and the key starts at 80.
  int x = line.left + 20;
  for (const auto& p : pieces) {
    const int width = app_text_width(p.measured_in, p.text);
    // An empty key takes no room, so the quotation marks on both sides close up.
    if (width <= 0) continue;
    const KX_RECT r{x, line.top, x + width, line.bottom};
    app_draw_text(canvas, p.font, p.text, &r, false);
    x += width;
  }
  return 0;
}

// Draws back to front: the poster's background, then the poster or its placeholder, then the
// marks, which would be hidden if they came earlier.
int page_search_result_list_mode_movie_item_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  auto* item = static_cast<page_search_result_movie_item*>(get_widget_data(w));
  if (!item) return 0;
  const KX_RECT& poster = row(APP_ROW_SEARCH_RESULT_ITEM_POSTER);
  draw(canvas, get_resource3("common", "poster_bg", "120_168"), poster);
  // Fits a canvas that is not yet at display size, for instance because stretching failed when it
  // was loaded.
  fit_poster(item->poster);
  if (item->poster)
    blend_canvas(canvas, item->poster, &poster, nullptr, 255, 8);
  else
    draw(canvas, get_resource2("common", "movie_prev_poster_120_168"), poster);
  if (item->watched) draw(canvas, get_resource2("search_result_wnd", "movie_looked"), row(APP_ROW_SEARCH_RESULT_ITEM_LOOKED));
  if (item->pay_type)
    draw(canvas, get_resource2("search_result_wnd", "movie_chargeable"), row(APP_ROW_SEARCH_RESULT_ITEM_CHARGEABLE));
  app_draw_text(canvas, "16_black_left", item->title, &row(APP_ROW_SEARCH_RESULT_ITEM_TITLE), false);
  app_draw_text(canvas, "12_gray_left", item->intro, &row(APP_ROW_SEARCH_RESULT_ITEM_INTRO), false);
  // The same score text is used twice: parsed into stars here and printed unchanged on the next
  // line.
  draw_stars(canvas, item->score);
  app_draw_text(canvas, "12_blue_left", item->score, &row(APP_ROW_SEARCH_RESULT_ITEM_SCORE), false);
  draw(canvas, get_resource2("search_result_wnd", "list_play_tip"), row(APP_ROW_SEARCH_RESULT_ITEM_PLAY_TIP));
  const KX_RECT all = client_of(w);
  // The line takes the lowest 2 points of the row, so it separates this row from the next without
  // needing a row of its own.
  draw(canvas, get_resource2("search_result_wnd", "split_line"), KX_RECT{all.left, all.bottom - 2, all.right, all.bottom});
  // Type 0 shows the play time; other types show the version text in the same place.
  app_draw_text(canvas, "12_gray_left", item->movie_type != 0 ? item->version : item->play_time,
                &row(APP_ROW_SEARCH_RESULT_ITEM_INFO), false);
  return 0;
}

int page_search_result_list_move_split_row_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  const KX_RECT all = client_of(w);
  draw(canvas, get_resource3("search_result_wnd", "pane_bg", "bar_bg"), all);
  // The same inset of 20 as the result line in the window paint, so the two headings line up when
  // their left edges agree.
  const KX_RECT text{all.left + 20, all.top, all.right, all.bottom};
  app_draw_text(canvas, "16_black_left", "昨天热搜影片", &text, false);
  return 0;
}

// The hint is a single image over the whole row, so its wording lives in the resource group and
// not here.
int page_search_result_no_result_row_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  draw(canvas, get_resource2("search_result_wnd", "result_none_hint"), client_of(w));
  return 0;
}
