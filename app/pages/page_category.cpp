/*
 * Shows one channel as a filtered list of titles and rebuilds it when the page is entered again.
 * Activation either takes the filters from the saved slot or first asks for the page frame, whose
 * reply supplies them; both ways meet in construct, which requests the movie list. The list reply
 * makes one button per title, with an item record hung on it, and queues the posters, whose file
 * paths come back into the items. Replies carry the page window's internal id and are dropped when
 * that window is gone or replaced. Leaving fills the slot and resets the page state.
 */
#include "app/pages/page_category.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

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
#include "app/main_wnd/app_main_func.h"
#include "app/main_wnd/app_main_table.h"
#include "evm/build_em/ev_task_manager.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/eui/eui.h"
#include "toolkit/event/event.h"
#include "toolkit/ios_interface/paths.h"
#include "toolkit/resource/resource.h"
#include "toolkit/widget/button.h"
#include "toolkit/widget/image.h"
#include "toolkit/widget/listviewex.h"
#include "toolkit/widget/text.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"

namespace {

// Compared with the stored "ui.version" setting in construct; a change within its eight characters
// brings the first-load hint up once more.
constexpr char kUiVersion[] = "1.1.1.35";
constexpr char kNoResult[] = "暂无符合条件的影片!";
// The page window's top is at one of two resting places, this one under the header or kNavBottom.
// The paint and slide handlers compare against both exactly, so a top set elsewhere has to use
// these values.
constexpr int kHeaderHeight = 44;
constexpr int kNavBottom = 102;

// Gives a reference to the table's own entry, so code that adjusts a rectangle copies it first,
// and the index must name an existing row.
const KX_RECT& row(int index) { return *app_main_get_table(index); }

// A request copy handed to the network-problem window; the list request's
// filter record travels with it.
struct request_copy {
  // Its filters pointer refers to the member below once copy_request has run, so the struct must
  // stay where it was allocated and not be copied by value.
  movie_data_request request;
  category_filters filters;
};

// Returns null when memory runs out and a blank copy for a null request. The caller owns the
// result until a problem window accepts it.
request_copy* copy_request(const movie_data_request* r) {
  auto* c = new (std::nothrow) request_copy{};
  if (!c || !r) return c;
  c->request = *r;
  // The keyword is emptied, so the copy does not carry the source's string.
  c->request.keyword = vstring{};
  if (r->filters) {
    c->filters = *r->filters;
    // Points at the copy's own record, because change_movie_list passes a local variable as
    // filters and that is gone by the time the user answers the window.
    c->request.filters = &c->filters;
  } else {
    c->request.filters = nullptr;
  }
  return c;
}

// A null string becomes an empty one, so the item's text is null only when strdup fails. The item
// frees it with free.
char* dup_text(const vstring& s) {
  const char* t = vstring_cstr(&s);
  return strdup(t ? t : "");
}

// Null and empty paths count as missing, and so do directories, since a regular file is required.
bool file_exists(const char* path) {
  struct stat st{};
  return path && *path && ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Stays null when the module hands out no scheduler; callers test for that.
app_module_scheduler* scheduler() {
  app_module_scheduler* s = nullptr;
  app_module_get_module_scheduler(&s);
  return s;
}

void destroy_spinner(page_category_state* st) {
  if (st->spinner) destroy_widget(st->spinner);
  st->spinner = nullptr;
}

void show_spinner(page_category_state* st) {
  // A second call keeps the running spinner, so a retry or a new list request can call this
  // without stacking images.
  if (st->spinner || !st->page_window) return;
  st->spinner = create_image(0, st->page_window, &row(APP_ROW_CATEGORY_SPINNER), 1, 0);
  if (!st->spinner) return;
  const char* base = get_resource_path();
  const std::string gif = std::string(base ? base : "") + "image/app_common/common_loading.gif";
  if (image_load_from_file(st->spinner, gif.c_str()) != 0) resource_record_miss("image:" + gif);
  image_set_gif_support_transparent(st->spinner, 0);
  image_set_blend_mode(st->spinner, 8);
}

// Safe to repeat, as both pointers are cleared. The view goes before the queue, the same order as
// in page_category_inactivate.
void destroy_list(page_category_state* st) {
  if (st->list_view) destroy_widget(st->list_view);
  st->list_view = nullptr;
  if (st->poster_queue) app_main_poster_destroy(st->poster_queue);
  st->poster_queue = nullptr;
}

void show_no_result(page_category_state* st, int visible) {
  if (st->no_result_text) set_widget_visible(st->no_result_text, visible);
}

uint32_t iid_of(WIDGET* w) { return static_cast<uint32_t>(get_widget_internal_id(w)); }

int request_page_frame(page_category_state* st, uint32_t use_cache) {
  movie_data_request r{};
  r.use_cache = use_cache;
  // The window's id travels with the request so that the reply can be checked before the page
  // pointer is touched.
  r.iid = iid_of(st->page_window);
  r.page = st;
  r.tab_index = st->channel_id;
  r.episode_index = -1;
  return movie_data_get_query_result_page_frame(&r, _movie_data_query_result_page_frame_callback);
}

// The poster stretched to the row's poster size at the display scale.
void fit_poster(CANVAS*& canvas) {
  // The canvas is passed by reference because a stretched one takes its place. For example, a size
  // row 60 wide and 84 high at a display scale of 2 asks for 120 by 168 pixels.
  if (!canvas) return;
  const KX_RECT& p = row(APP_ROW_CATEGORY_POSTER_SIZE);
  const int w = (p.right - p.left) * get_display_x_scale();
  const int h = (p.bottom - p.top) * get_display_y_scale();
  KX_SIZE size{};
  get_canvas_size(canvas, &size);
  // Paint calls this for each drawn row, so a poster that already fits must return here without
  // new work.
  if (size.x == w && size.y == h) return;
  // The old canvas is released only after stretching succeeded; on failure the poster keeps its
  // former size.
  if (CANVAS* s = stretch_canvas(canvas, w, h)) {
    destroy_canvas(canvas);
    canvas = s;
  }
}

// With no file on disk the current poster stays. Otherwise it is released before the new one is
// read, and a null result makes the row paint the placeholder.
void load_poster(page_category_movie_item* item) {
  const char* path = vstring_cstr(&item->poster_path);
  if (!file_exists(path)) return;
  if (item->poster) destroy_canvas(item->poster);
  item->poster = create_canvas_from_file(path, 0, CANVAS_ACCESS_READ | CANVAS_ACCESS_WRITE);
  fit_poster(item->poster);
}

// Called with the saved filters on re-entry or with those of the page frame reply. The return
// value is that of the list request; widgets that could not be made are skipped.
int construct(page_category_state* st, const category_filters* filters) {
  if (!st || !filters) return -1;
  st->current_filters = *filters;
  st->filters_valid = 1;

  WIDGET* text_btn = create_button(2, st->page_window, &row(APP_ROW_CATEGORY_FILTER_TEXT), 1, 0, "");
  if (text_btn) {
    set_widget_render_handler(text_btn, page_category_text_btn_paint);
    set_widget_data(text_btn, st);
  }
  WIDGET* filter_btn = create_button(0, st->page_window, &row(APP_ROW_CATEGORY_FILTER_BTN), 1, 0, "筛选");
  if (filter_btn) {
    set_widget_render_handler(filter_btn, page_category_popup_filter_wnd_btn_paint);
    set_widget_data(filter_btn, st);
    connect_event(filter_btn, EVENT_LCLICK, nullptr, page_category_popup_philters_wnd_click, 0);
  }
  // Draws nothing: the bar's middle slides the page like the header.
  WIDGET* slide = create_button(0, st->page_window, &row(APP_ROW_CATEGORY_SLIDE_BTN), 1, 0, "");
  if (slide) {
    set_widget_data(slide, st);
    set_widget_render_handler(slide, [](WIDGET*, CANVAS*, KX_RECT*) { return 0; });
    connect_event(slide, EVENT_LCLICK, nullptr, page_category_show_nav_btn_pane_click, 0);
  }
  // Created with empty text because its render handler draws the message; show_no_result switches
  // its visibility when a list reply or a failed request decides.
  st->no_result_text = create_text(0, st->page_window, &row(APP_ROW_CATEGORY_NO_RESULT), 0, 0, "");
  if (st->no_result_text) set_widget_render_handler(st->no_result_text, page_category_no_spec_movie_text_paint);

  // Passes the page's own filter record, which change_movie_list copies before it does anything
  // else.
  const int rc = page_category_change_movie_list(st, &st->current_filters, 1);

  // The hint comes once per installation of this interface version.
  char version[256] = {};
  evm_settings_get_str_item("ui.version", version);
  if (std::strncmp(version, kUiVersion, 8) != 0) {
    if (WINDOW* hint = create_window(0, &row(APP_ROW_CATEGORY_FIRST_LOAD), 1, WINDOW_FLAG_BOTTOM)) {
      set_window_render_handler(hint, page_category_first_load_window_paint);
      connect_event(&hint->widget, EVENT_LCLICK, nullptr, page_category_first_load_btn_click, 0);
      show_window(hint, 1);
    }
    // Written even if the hint window could not be made, so the hint is not tried again at the
    // next construct.
    evm_settings_set_str_item("ui.version", kUiVersion);
  }
  return rc;
}

int draw_res(CANVAS* canvas, RESOURCE* r, const KX_RECT& rect) { return app_draw_resource(canvas, r, &rect, 7); }

// Takes ownership of the copy and deletes it after any choice. Choice 1 repeats the request that
// failed, choice 2 switches the scheduler's module, and other values just drop the copy.
void network_error(int choice, request_copy* c, bool list) {
  if (!c) return;
  if (choice == 2) {
    if (app_module_scheduler* s = scheduler()) app_module_scheduler_switch(s, 4, 2, nullptr, nullptr, 0, 2);
  } else if (choice == 1) {
    if (list)
      movie_data_get_movie_list(&c->request, _movie_data_get_movie_list_callback);
    else
      movie_data_get_query_result_page_frame(&c->request, _movie_data_query_result_page_frame_callback);
  }
  delete c;
}

}  // namespace

// The index is merged with a bitwise or. Type 1 at row 5 gives 0x02020400 | 5 = 0x02020405. The
// low ten bits of the codes are zero, so rows 0 to 1023 stay distinct.
uint32_t page_category_row_stat_code(uint32_t movie_type, uint32_t index) {
  static const uint32_t kCodes[] = {0x02010400u, 0x02020400u, 0x02030400u, 0x02040400u};
  return movie_type < 4 ? (kCodes[movie_type] | index) : 0;
}

// Returns 1025 when memory runs out, with null stored in out. The new record is zeroed, which the
// later null tests on its widgets rely on.
int page_category_create(page_category** out) {
  if (!out) return -1;
  *out = new (std::nothrow) page_category{};
  return *out ? 0 : 1025;
}

// Frees only the record, so page_category_inactivate has to run first to release the widgets and
// the poster queue.
int page_category_destroy(page_category* page) {
  delete page;
  return 0;
}

// The slot must carry a parent, because page_category_inactivate clears that field when it saves;
// whoever reopens the page has to fill it in again.
int page_category_activate(page_category* page, page_category_saved_state* slot) {
  if (!page || !slot || !slot->parent) return -1;
  page_category_state* st = page;
  // Kept until the first list reply: its saved mark becomes use_cache in the list request, and its
  // offset restores the scroll position.
  st->saved_copy = *slot;
  st->body = slot->parent;
  st->channel_id = slot->channel_id;
  st->view_mode = slot->view_mode;

  st->header = create_widget(0, st->body, &row(1), 1, 0, WIDGET_TYPE_PLAIN);
  if (st->header) {
    set_widget_data(st->header, st);
    set_widget_render_handler(st->header, app_main_header_type_paint);
    connect_event(st->header, EVENT_LCLICK, nullptr, page_category_show_nav_btn_pane_click, 0);
  }
  KX_RECT body{};
  get_widget_client_rect(st->body, &body);
  // The page window starts below the header and so begins in the kHeaderHeight position.
  body.top += kHeaderHeight;
  st->page_window = create_widget(1, st->body, &body, 1, 0, WIDGET_TYPE_PLAIN);
  if (!st->page_window) {
    // A null slot means tear down without saving, so a failed start leaves the caller's slot as it
    // was.
    page_category_inactivate(page, nullptr);
    return 1025;
  }
  set_widget_data(st->page_window, st);
  set_widget_render_handler(st->page_window, page_category_paint);

  int rc = 0;
  // Both marks are needed: a page left before its frame reply arrived is saved but has no valid
  // filters, and must ask for the frame again.
  if (slot->saved && slot->filters_valid) {
    rc = construct(st, &slot->filters);
  } else {
    show_spinner(st);
    rc = request_page_frame(st, 0);
  }
  // A request that could not be started undoes the whole page, so the caller sees either an active
  // page or an empty record.
  if (rc != 0) page_category_inactivate(page, nullptr);
  return rc;
}

int page_category_inactivate(page_category* page, page_category_saved_state* slot) {
  if (!page) return -1;
  page_category_state* st = page;
  if (slot) {
    *slot = page_category_saved_state{};
    slot->saved = 1;
    slot->filters_valid = st->filters_valid;
    slot->channel_id = st->channel_id;
    slot->filters = st->current_filters;
    slot->view_mode = st->view_mode;
    // Without a list the offset stays at the zeros of the freshly cleared slot.
    if (st->list_view) {
      KX_POINT p{};
      listviewex_get_offset(st->list_view, &p);
      slot->list_offset[0] = p.x;
      slot->list_offset[1] = p.y;
    }
  }
  // The filter window and its working block go first, while the page state they belong to is still
  // filled in.
  page_category_filter_free(st);
  // The spinner, the list and the no-result text were created inside this window and get no
  // separate release here.
  if (st->page_window) destroy_widget(st->page_window);
  if (st->header) destroy_widget(st->header);
  // Follows the window as in destroy_list. The reset after it clears the pointers, so a second
  // call finds nothing to destroy.
  if (st->poster_queue) app_main_poster_destroy(st->poster_queue);
  *st = page_category_state{};
  return 0;
}

int page_category_get_filters(category_filters* destination, const page_category_state* state) {
  if (!destination || !state) return -1;
  *destination = state->current_filters;
  return 0;
}

// Only records the choices and requests nothing. From then on, a list reply made for different
// filters is dropped by the list callback.
int page_category_set_filters(page_category_state* state, category_filters filters) {
  if (!state) return -1;
  state->current_filters = filters;
  return 0;
}

// Returns 1624 for missing arguments, otherwise the result of the request. The old list disappears
// at once and the new one is built by the callback.
int page_category_change_movie_list(page_category_state* st, const category_filters* filters, uint32_t page_number) {
  if (!st || !filters) return 1624;
  const category_filters record = *filters;  // may be the current filters themselves
  destroy_list(st);
  show_spinner(st);
  movie_data_request r{};
  // Nonzero only until the first list reply after re-entry, which clears the mark; later filter
  // changes therefore send 0.
  r.use_cache = st->saved_copy.saved;
  r.iid = iid_of(st->page_window);
  r.page = st;
  r.tab_index = st->channel_id;
  r.filters = const_cast<category_filters*>(&record);
  r.page_number = page_number;
  r.episode_index = -1;
  const int rc = movie_data_get_movie_list(&r, _movie_data_get_movie_list_callback);
  // No reply will come for a request that did not start, so the spinner is removed here and the
  // message shown instead.
  if (rc != 0) {
    destroy_spinner(st);
    show_no_result(st, 1);
  }
  // Stored even after a failed request. The reply is matched byte for byte against this record, so
  // it must equal what was sent.
  st->current_filters = record;
  return rc;
}

// Needs an existing list. The attributes set are the same for every mode; the number itself is
// only stored and later saved in the slot. The return value is the sum of the setters' results.
int page_category_set_view_mode(page_category_state* st, int mode) {
  if (!st || !st->list_view) return -1;
  int rc = listviewex_set_main_attr(st->list_view, -1, 0);
  rc += listviewex_set_top_margin(st->list_view, 0);
  rc += listviewex_set_bottom_margin(st->list_view, 0);
  rc += listviewex_set_left_margin(st->list_view, 0);
  rc += listviewex_set_right_margin(st->list_view, 0);
  rc += listviewex_set_show_style(st->list_view, 0);
  st->view_mode = static_cast<uint32_t>(mode);
  return rc;
}

int _movie_data_query_result_page_frame_callback(movie_data_callback_param* p) {
  // The id first: the page record may be gone.
  if (!p || !is_widget_internal_id_valid(static_cast<int>(p->iid)) || !p->page) return -1;
  auto* st = static_cast<page_category_state*>(p->page);
  // A valid id is not enough: the same page record may have been left and activated again with
  // another window, and then this reply belongs to the earlier visit.
  if (!st->page_window || iid_of(st->page_window) != p->iid) return -1;
  int rc = 0;
  // A denied frame brings no problem window. The spinner still goes, and the page stays without a
  // filter bar.
  if (p->status != MOVIE_DATA_STATUS_OK && p->status != MOVIE_DATA_STATUS_DENIED) {
    request_copy* c = copy_request(p->request);
    if (!c) {
      rc = 1025;
    } else if ((rc = app_common_show_network_problem_wnd(_movie_data_query_result_page_frame_network_error_handler,
                                                         c)) != 0) {
      // The window was not shown, so its handler will not run and the copy has to be freed here.
      // Once shown, the handler frees it.
      delete c;
    }
  }
  destroy_spinner(st);
  // Only now are the filter controls built, and construct goes straight on to request the list
  // with the filters from the frame.
  if (p->status == MOVIE_DATA_STATUS_OK) {
    if (!p->result) return -1;
    return construct(st, &static_cast<movie_data_query_result_page_frame*>(p->result)->filters);
  }
  return rc;
}

int _movie_data_query_result_page_frame_network_error_handler(int choice, void* copy) {
  network_error(choice, static_cast<request_copy*>(copy), false);
  return 0;
}

int _movie_data_get_movie_list_network_error_handler(int choice, void* copy) {
  network_error(choice, static_cast<request_copy*>(copy), true);
  return 0;
}

// Builds the rows from a list reply. Of the failures, only a broken transfer offers a retry; the
// others end in the no-result text.
int _movie_data_get_movie_list_callback(movie_data_callback_param* p) {
  if (!p || !is_widget_internal_id_valid(static_cast<int>(p->iid)) || !p->page) return -1;
  auto* st = static_cast<page_category_state*>(p->page);
  if (!st->page_window || iid_of(st->page_window) != p->iid) return -1;
  // A reply for older choices: a newer request is in flight and its reply
  // builds the list (the spinner turns until then). Replies may come back
  // in either order.
  if (!p->request || !p->request->filters ||
      std::memcmp(&st->current_filters, p->request->filters, sizeof(category_filters)) != 0)
    return 0;
  int rc = 0;
  if (p->status == MOVIE_DATA_STATUS_TRANSFER_FAILED) {
    request_copy* c = copy_request(p->request);
    if (c && app_common_show_network_problem_wnd(_movie_data_get_movie_list_network_error_handler, c) == 0)
      return 0;  // the spinner stays until the repeated request answers
    // Reached when no problem window is up: -1 if it could not be shown, 1025 if the copy could
    // not be made. Deleting a null copy does nothing.
    rc = c ? -1 : 1025;
    delete c;
  }
  destroy_spinner(st);
  if (p->status != MOVIE_DATA_STATUS_OK || !p->result) {
    show_no_result(st, 1);
    // The saved offset belonged to a list that did not come, so a later list must start at its
    // top.
    st->saved_copy.saved = 0;
    return rc;
  }
  show_no_result(st, 0);
  // A second reply for the same filters passes the comparison above, so a list already built has
  // to go before the new one is made.
  destroy_list(st);
  auto* list = static_cast<movie_data_movie_list*>(p->result);
  KX_RECT lr = row(APP_ROW_CATEGORY_LIST);
  KX_SIZE page_size{};
  get_widget_size(st->page_window, &page_size);
  // The list reaches down to the page window's current bottom, whose height depends on whether the
  // page has been slid.
  lr.bottom = page_size.y;
  st->list_view = create_listviewex(31, st->page_window, &lr, 1, 0, 0, 1);
  if (!st->list_view) {
    st->saved_copy.saved = 0;
    return 1025;
  }
  listviewex_use_scrollbar(st->list_view);
  set_widget_data(st->list_view, st);
  connect_event(st->list_view, EVENT_LISTVIEWEX_SCROLL_STOP, nullptr, _page_category_movie_list_stop_scroll, 0);
  page_category_set_view_mode(st, 1);
  const uint32_t count = movie_data_list_size(&list->movies);
  // The queue may remain null; the rows are then built without poster downloads, and the uses
  // below test for it.
  app_main_poster_create(&st->poster_queue, count, st->list_view);

  void* hist = nullptr;
  app_module_get_history(&hist);
  uint32_t index = 0;
  movie_data_list_each(&list->movies, [&](void* entry) {
    // The walk over the entries cannot be stopped from here, so after a failure the remaining ones
    // are skipped. Rows already added stay in the list.
    if (rc != 0) return;
    auto* info = static_cast<movie_data_movie_info*>(entry);
    auto* item = new (std::nothrow) page_category_movie_item{};
    if (!item) {
      rc = 1025;
      return;
    }
    item->movie_id = info->movie_id;
    item->movie_type = info->movie_type;
    // The texts are duplicated so that the rows do not depend on the reply's result after this
    // callback returns.
    item->version = dup_text(info->version_info);
    item->title = dup_text(info->title);
    item->intro = dup_text(info->single_intro);
    item->score = dup_text(info->score);
    item->play_time = dup_text(info->play_time);
    item->pay_type = info->pay_type;
    item->page = st;
    if (hist) {
      history_record_key key{info->movie_id, -1};
      history_vod_record rec{};
      if (history_get_vod_record(static_cast<history*>(hist), &key, &rec) == 0 && rec.state != 0) item->watched = 1;
    }
    KX_RECT rr = row(APP_ROW_CATEGORY_ROW);
    WIDGET* b = create_button(0, st->list_view, &rr, 1, 0, "");
    if (!b) {
      // No widget exists yet to carry the item, so it is handed over directly as the parameter to
      // be freed.
      page_category_movie_item_destroy(nullptr, EVENT_DESTROY, item, nullptr);
      rc = 1025;
      return;
    }
    set_widget_render_handler(b, page_category_movie_item_paint);
    set_widget_can_drag(b, 1);
    // The press, drag, release and click events share one handler, which acts on the click alone
    // but returns 1 for all four.
    for (int e : {EVENT_LBUTTON_DOWN, EVENT_DRAG, EVENT_LBUTTON_UP, EVENT_LCLICK})
      connect_event(b, e, nullptr, page_category_movie_item_click, 0);
    connect_event(b, EVENT_DESTROY, nullptr, page_category_movie_item_destroy, 0);
    connect_event(b, EVENT_VISIBLE_AREA, nullptr, page_category_movie_item_visible_area_change, 0);
    _CLICK_STAT_DATA d{};
    d.data[0] = static_cast<int32_t>(page_category_row_stat_code(info->movie_type, index));
    d.data[1] = static_cast<int32_t>(info->movie_id);
    set_widget_click_stat(b, stat_click_callback, &d);
    // From here the row owns the item and its destroy event frees it. The failure branch below
    // therefore destroys only the button.
    set_widget_data(b, item);
    kx_crosslink_cell* cell = listviewex_add_row(st->list_view, 3);
    if (!cell || listviewex_add_row_cell_ex(st->list_view, cell, b, 0, _page_category_movie_item_rect_calc) != 0) {
      destroy_widget(b);
      rc = 1025;
      return;
    }
    // One entry is added per row, in row order, because a list row number is later used as the
    // queue's index.
    if (st->poster_queue) {
      app_main_poster_item pi{};
      pi.widget = b;
      pi.movie_id = info->movie_id;
      pi.episode_index = -1;
      pi.use_cache = 0;
      pi.kind = MOVIE_DATA_POSTER_TITLE;
      pi.callback = _page_category_get_movie_poster_callback;
      app_main_poster_add(st->poster_queue, &pi);
    }
    // Counts only completed rows; the statistics code above uses it as the row number.
    ++index;
  });
  listviewex_add_cell_finish_func(st->list_view);
  if (st->poster_queue) {
    app_main_poster_set_max_loading_count(st->poster_queue, 3);
    app_main_poster_start_download(st->poster_queue);
  }
  // Done after the rows exist, since the offset refers to their content. The queue is then pointed
  // at the row now on top, so downloads follow the restored position.
  if (st->saved_copy.saved) {
    const KX_POINT offset{st->saved_copy.list_offset[0], st->saved_copy.list_offset[1]};
    listviewex_set_offset(st->list_view, &offset, 0);
    const int top = listviewex_get_row_on_top_of_screen(st->list_view);
    if (st->poster_queue && top >= 0) app_main_poster_set_index(st->poster_queue, static_cast<uint32_t>(top));
  }
  // The restore happens once; a list requested later by a filter change starts at the top.
  st->saved_copy.saved = 0;
  return rc;
}

int _page_category_movie_item_rect_calc(WIDGET* w, KX_RECT* rect, int) {
  if (!rect) return -1;
  const KX_RECT& r = row(APP_ROW_CATEGORY_ROW);
  *rect = KX_RECT{0, 0, r.right - r.left, r.bottom - r.top};
  if (w) {
    // The rectangle starts at 0,0, so its right and bottom are the width and height.
    const KX_SIZE size{rect->right, rect->bottom};
    set_widget_size(w, &size);
  }
  return 0;
}

int page_category_movie_item_destroy(WIDGET* w, int, void* param, int*) {
  // Called by the toolkit with the row, or directly with the item when the
  // row could not be made.
  auto* item = w ? static_cast<page_category_movie_item*>(get_widget_data(w))
                 : static_cast<page_category_movie_item*>(param);
  if (!item) return 0;
  std::free(item->version);
  std::free(item->title);
  std::free(item->intro);
  std::free(item->score);
  std::free(item->play_time);
  if (item->poster) destroy_canvas(item->poster);
  vstring_destruct(&item->poster_path);
  delete item;
  // Cleared so that a handler called later on this widget finds no item instead of a freed one.
  if (w) set_widget_data(w, nullptr);
  return 0;
}

int page_category_movie_item_visible_area_change(WIDGET* w, int, void* param, int*) {
  auto* item = static_cast<page_category_movie_item*>(get_widget_data(w));
  // An event value of 0 drops the canvas to save memory. The path is kept, so the poster can be
  // read from disk again when scrolling stops.
  if (item && event_value_of(param) == 0 && item->poster) {
    destroy_canvas(item->poster);
    item->poster = nullptr;
  }
  return 0;
}

int _page_category_get_movie_poster_callback(int32_t, void* widget, void* result) {
  auto* w = static_cast<WIDGET*>(widget);
  auto* r = static_cast<movie_data_poster_result*>(result);
  auto* item = w ? static_cast<page_category_movie_item*>(get_widget_data(w)) : nullptr;
  if (!w || !r || !item) return -1;
  // The path is stored even for a row off screen; the canvas is then loaded by the scroll-stop
  // handler once the row comes near.
  vstring_copy(&item->poster_path, &r->path);
  if (!item->page || !item->page->list_view || !listviewex_is_widget_on_screen(item->page->list_view, w)) return 0;
  load_poster(item);
  invalidate_widget(w, nullptr);
  return 0;
}

int _page_category_movie_list_stop_scroll(WIDGET* lv, int, void*, int*) {
  auto* st = static_cast<page_category_state*>(get_widget_data(lv));
  if (!st) return 0;
  const int top = listviewex_get_row_on_top_of_screen(lv);
  if (top < 0) return 0;
  if (st->poster_queue) app_main_poster_set_index(st->poster_queue, static_cast<uint32_t>(top));
  // Covers three rows above the top one to five below it: top 10 gives 7 to 15, and top 2 is held
  // at 0 and gives 0 to 7. The first missing cell ends the loop.
  for (int i = top > 3 ? top - 3 : 0; i <= top + 5; ++i) {
    WIDGET* cell = listviewex_get_cell(lv, i, 0);
    auto* item = cell ? static_cast<page_category_movie_item*>(get_widget_data(cell)) : nullptr;
    if (!item) break;
    if (!item->poster) load_poster(item);
    else fit_poster(item->poster);
    invalidate_widget(cell, nullptr);
  }
  return 0;
}

int page_category_movie_item_click(WIDGET* w, int event_id, void*, int*) {
  auto* item = static_cast<page_category_movie_item*>(get_widget_data(w));
  if (!item) return -1;
  if (event_id == EVENT_LCLICK) {
    // Opens the detail page through app-main state 2. Without a scheduler or main frame the click
    // is swallowed.
    movie_detail_open_param open;
    open.movie_id = item->movie_id;
    open.title = item->title ? item->title : "";
    open.source = 0;
    app_main* main = nullptr;
    if (app_module_scheduler* s = scheduler()) app_module_scheduler_get_app_main(s, &main);
    if (main) app_main_change_state(main, 2, &open);
  }
  return 1;
}

static void page_category_draw_stars(CANVAS* canvas, const KX_RECT& area, const char* score) {
  RESOURCE* star = get_resource2("common", "star");
  int type = 0;
  auto* c = static_cast<CANVAS*>(get_resouece_data(star, &type));
  KX_SIZE size{24, 24};
  if (c && type == RESOURCE_TYPE_CANVAS) get_canvas_size(c, &size);
  // The star's pixel size is turned back into layout units: 48 pixels at a scale of 2 give 24.
  // Without a usable canvas, 24 pixels are assumed.
  const int w = size.x / get_display_x_scale();
  const int h = size.y / get_display_y_scale();
  // Only the leading whole number counts, so "8.6" is 8, and a null score is 0.
  const int value = score ? std::atoi(score) : 0;
  for (int k = 0; k < 5; ++k)
    draw_res(canvas, star, KX_RECT{area.left + k * w, area.top, area.left + (k + 1) * w, area.top + h});
  // Two points make one star over the five empty ones. Score 7 gives three full stars and a half
  // in the fourth place; 10 fills all five, and higher scores add nothing.
  int k = 0;
  for (; k < value / 2 && k < 5; ++k)
    draw_res(canvas, get_resource2("common", "star_on"),
             KX_RECT{area.left + k * w, area.top, area.left + (k + 1) * w, area.top + h});
  if (value % 2 == 1 && k < 5)
    draw_res(canvas, get_resource2("common", "star_half_on"),
             KX_RECT{area.left + k * w, area.top, area.left + (k + 1) * w, area.top + h});
}

int page_category_movie_item_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  auto* item = static_cast<page_category_movie_item*>(get_widget_data(w));
  if (!item) return 0;
  KX_RECT all{};
  get_widget_client_rect(w, &all);
  draw_res(canvas, get_resource3("common", "poster_bg", "120_168"), row(APP_ROW_CATEGORY_ITEM_POSTER_BG));
  const bool down = test_widget_attribute(w, WIDGET_ATTR_PRESSED) != 0;
  draw_res(canvas, get_resource4("app_main_wnd", "tree", "sub_item", down ? "down_bg" : "bg"), all);
  // Catches posters whose size no longer matches the display scale; otherwise it returns at once.
  fit_poster(item->poster);
  if (item->poster) {
    blend_canvas(canvas, item->poster, &row(APP_ROW_CATEGORY_ITEM_POSTER), nullptr, 255, 8);
  } else {
    draw_res(canvas, get_resource2("common", "movie_prev_poster_120_168"), row(APP_ROW_CATEGORY_ITEM_POSTER));
  }
  if (item->watched)
    draw_res(canvas, get_resource3("app_main_wnd", "page_category", "movie_looked"), row(APP_ROW_CATEGORY_ITEM_LOOKED));
  if (item->pay_type)
    draw_res(canvas, get_resource2("common", "movie_chargeable"), row(APP_ROW_CATEGORY_ITEM_CHARGEABLE));
  // The info row: the version, then (a film's) playing time beside it, each
  // in its own part of the row.
  KX_RECT info = row(APP_ROW_CATEGORY_ITEM_INFO);
  if (item->version && *item->version) {
    const KX_RECT left{info.left, info.top, info.left + 60, info.bottom};
    app_draw_text(canvas, "12_black_left", item->version, &left, false);
    // Moves the left edge past the version's 60 units, so the playing time drawn further down does
    // not overlap it.
    info.left += 60;
  }
  app_draw_text(canvas, "16_black_left", item->title, &row(APP_ROW_CATEGORY_ITEM_TITLE), false);
  app_draw_text(canvas, "12_gray_left", item->intro, &row(APP_ROW_CATEGORY_ITEM_INTRO), false);
  draw_res(canvas, get_resource3("app_main_wnd", "page_category", "list_play_tip"), row(APP_ROW_CATEGORY_ITEM_PLAY_TIP));
  page_category_draw_stars(canvas, row(APP_ROW_CATEGORY_ITEM_STARS), item->score);
  app_draw_text(canvas, "12_blue_left_bold", item->score, &row(APP_ROW_CATEGORY_ITEM_SCORE), false);
  // Type 0 shows its playing time here, after the version if there is one. Other types with a
  // version have already drawn it and skip this.
  if (item->movie_type == 0 || !item->version || !*item->version)
    app_draw_text(canvas, "12_gray_left", item->movie_type != 0 ? item->version : item->play_time, &info, false);
  return 0;
}

int page_category_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  KX_RECT all{};
  get_widget_client_rect(w, &all);
  fill_canvas(canvas, 0xFFF9F9F9u, &all);
  KX_RECT r{};
  get_widget_rect(w, &r);
  // The bar is drawn only in the two resting positions, with the "up" picture at 102 and "down" at
  // 44.
  if (r.top == kNavBottom || r.top == kHeaderHeight)
    draw_res(canvas,
             get_resource5("app_main_wnd", "page_category", "filter_wnd", "popup_btn_pane_bg",
                           r.top == kNavBottom ? "up" : "down"),
             row(APP_ROW_CATEGORY_FILTER_BAR));
  return 0;
}

int page_category_show_nav_btn_pane_click(WIDGET* w, int, void*, int*) {
  auto* st = static_cast<page_category_state*>(get_widget_data(w));
  if (!st || !st->page_window) return 0;
  KX_RECT r{};
  get_widget_rect(st->page_window, &r);
  // Swaps the two resting tops and leaves any other position alone. The bottom stays fixed, so the
  // height changes by 58.
  if (r.top == kNavBottom)
    r.top = kHeaderHeight;
  else if (r.top == kHeaderHeight)
    r.top = kNavBottom;
  set_widget_rect(st->page_window, &r);
  if (st->list_view) {
    KX_RECT lr = row(APP_ROW_CATEGORY_LIST);
    // The list must follow the new height: a page from 44 to 480 gives a bottom of 436, and after
    // sliding to 102 it is 378.
    lr.bottom = r.bottom - r.top;
    set_widget_rect(st->list_view, &lr);
  }
  invalidate_widget(st->page_window, nullptr);
  if (st->header) invalidate_widget(st->header, nullptr);
  return 0;
}

int page_category_no_spec_movie_text_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  KX_RECT all{};
  get_widget_client_rect(w, &all);
  app_draw_text(canvas, "16_gray_center", kNoResult, &all, false);
  return 0;
}

int page_category_first_load_window_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  KX_RECT all{};
  get_widget_client_rect(w, &all);
  draw_res(canvas, get_resource4("app_main_wnd", "page_category", "first_load", "bg"), all);
  draw_res(canvas, get_resource4("app_main_wnd", "page_category", "first_load", "title"),
           row(APP_ROW_CATEGORY_FIRST_LOAD_TITLE));
  return 0;
}

int page_category_first_load_btn_click(WIDGET* w, int, void*, int*) {
  // The handler is connected to the window's own widget, so the widget converts back to the window
  // that has to be closed and then destroyed.
  WINDOW* window = as_window(w);
  if (!window) return 0;
  close_window(window);
  destroy_window(window);
  return 0;
}
