// The detail page's episode grids and review list: built from the catalogue's
// replies, posters decoded only for tiles on or near the screen.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "app/core/app_module_scheduler.h"
#include "app/core/stat.h"
#include "app/data/app_main_movie_poster.h"
#include "app/main_wnd/app_common_msg_dialog.h"
#include "app/main_wnd/app_main_draw.h"
#include "app/main_wnd/app_main_table.h"
#include "app/pages/page_movie_detail_internal.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/eui/eui.h"
#include "toolkit/event/event.h"
#include "toolkit/graphic/font/textenv.h"
#include "toolkit/resource/resource.h"
#include "toolkit/widget/listviewex.h"
#include "toolkit/widget/widget.h"

namespace {

// Turns the catalogue's episode and comment replies into scrolling lists on the detail page. A
// reply callback first checks that the page's widget id is still valid, then removes its spinner,
// builds a list widget with one tile per entry and finally puts back a saved scroll position if
// there is one. Each tile's widget data owns its item: the paint and size handlers read it, and
// the destroy handler frees it. In poster grids a queue hands tiles the path of a poster file, and
// the decoded canvas comes and goes with scrolling while the path stays in the item.
const page_movie_detail_calls& calls() { return page_movie_detail_get_calls(); }
const KX_RECT* row(int index) { return app_main_get_table(index); }
// Falls back to 1 when the display reports no positive scale, so pixel sizes computed from table
// points never collapse to zero through the factor.
int scale() { return get_display_x_scale() > 0 ? get_display_x_scale() : 1; }

// Makes a heap copy, so a tile does not depend on the reply's list after the callback returns. The
// copy comes from strdup and must be released with free, as destroy_item does.
char* dup_text(const vstring& v) { return strdup(vstring_cstr(&v)); }

// Frees an item whether or not it ever reached a tile: build_grid also calls it when the widget
// could not be created. A text tile leaves label null and a poster tile leaves short_intro and
// date null, which free accepts.
void destroy_item(page_movie_detail_episode_item* item) {
  if (!item) return;
  std::free(item->label);
  std::free(item->short_intro);
  std::free(item->date);
  if (item->poster) destroy_canvas(item->poster);
  vstring_destruct(&item->poster_path);
  delete item;
}

// Runs on the tile's destroy event and serves both grids. The tile is reported as gone before its
// item is freed, and the widget data is cleared so that a later handler finds null and not a
// dangling item.
int page_movie_detail_play_episode_item_destroy(WIDGET* w, int, void*, int*) {
  page_movie_detail_forget_download_tile(w);
  destroy_item(static_cast<page_movie_detail_episode_item*>(get_widget_data(w)));
  set_widget_data(w, nullptr);
  return 0;
}
int page_movie_detail_download_episode_item_destroy(WIDGET* w, int i, void* p, int* s) {
  return page_movie_detail_play_episode_item_destroy(w, i, p, s);
}

// Loads the tile's poster file, stretched to the poster rectangle (in
// pixels) when its size differs.
void load_tile_poster(page_movie_detail_episode_item* item) {
  // An empty path means no poster reply has reached this tile yet. That case and an unreadable
  // file leave the item as it is, so painting keeps using the placeholder.
  const char* path = vstring_cstr(&item->poster_path);
  if (!path || !*path || access(path, R_OK) != 0) return;
  // Read-only: a blend source.
  CANVAS* c = create_canvas_from_file(path, 0, CANVAS_ACCESS_READ);
  if (!c) return;
  const KX_RECT* pr = row(PMD_ROW_TILE_POSTER);
  // The table holds points while canvases are measured in pixels. A rectangle 90 points wide at
  // scale 2, for example, needs a canvas 180 pixels wide.
  const int w = (pr->right - pr->left) * scale(), h = (pr->bottom - pr->top) * scale();
  KX_SIZE size{};
  get_canvas_size(c, &size);
  // Stretching once here spares the paint handler from scaling on each draw. The stretched result
  // is a separate canvas, so the source is destroyed straight away.
  if (size.x != w || size.y != h) {
    CANVAS* s = stretch_canvas(c, w, h);
    destroy_canvas(c);
    c = s;
  }
  if (!c) return;
  // The old poster is released only after the new one is ready, so a failed decode or stretch
  // keeps the previous picture.
  if (item->poster) destroy_canvas(item->poster);
  item->poster = c;
}

// Receives the queue's result for one tile. A failed status returns before the item is touched, so
// its earlier path and poster survive.
int episode_poster_callback(int32_t status, void* widget, void* result) {
  auto* tile = static_cast<WIDGET*>(widget);
  auto* r = static_cast<movie_data_poster_result*>(result);
  if (!tile || status != 0 || !r) return -1;
  auto* item = static_cast<page_movie_detail_episode_item*>(get_widget_data(tile));
  if (!item) return -1;
  vstring_destruct(&item->poster_path);
  vstring_copy(&item->poster_path, &r->path);
  WIDGET* list = get_parent_widget(tile);
  // The path is stored in either case, but decoding waits for tiles that are off screen.
  // stop_scroll picks them up from the stored path once they come near.
  if (list && listviewex_is_widget_on_screen(list, tile)) {
    load_tile_poster(item);
    invalidate_widget(tile, nullptr);
  }
  return 0;
}
int _page_movie_detail_get_play_episode_poster_callback(int32_t s, void* w, void* r) {
  return episode_poster_callback(s, w, r);
}
int _page_movie_detail_get_download_episode_poster_callback(int32_t s, void* w, void* r) {
  return episode_poster_callback(s, w, r);
}

int visible_area_change(WIDGET* w, int, void* param, int*) {
  // The event passes a plain integer in the pointer argument. Zero is the value that releases the
  // decoded canvas; other values need no work here, as loading is done by the poster callback and
  // stop_scroll.
  if (static_cast<int>(reinterpret_cast<intptr_t>(param)) != 0) return 0;
  auto* item = static_cast<page_movie_detail_episode_item*>(get_widget_data(w));
  if (item && item->poster) {
    destroy_canvas(item->poster);
    item->poster = nullptr;  // the path stays: a stop scroll near it reloads
  }
  return 0;
}
int page_movie_detail_play_episode_item_visible_area_change(WIDGET* w, int i, void* p, int* s) {
  return visible_area_change(w, i, p, s);
}
int page_movie_detail_download_episode_item_visible_area_change(WIDGET* w, int i, void* p, int* s) {
  return visible_area_change(w, i, p, s);
}

// Runs when scrolling comes to rest: it moves the queue to the new position, then decodes missing
// posters around it. The queue may be null if its creation failed, and the tiles are still walked.
int stop_scroll(WIDGET* list, app_main_poster* queue) {
  const int top = listviewex_get_row_on_top_of_screen(list);
  if (queue && top >= 0) app_main_poster_set_index(queue, static_cast<uint32_t>(top));
  // Covers 6 tiles before the top one and 29 after it. With three tiles a line, that is two lines
  // above and ten from the top line on: top 10 gives rows 4 to 39, and top 2 gives rows 0 to 31.
  for (int r = std::max(0, top - 6); r <= top + 29; ++r) {
    WIDGET* tile = listviewex_get_cell(list, r, 0);
    // Rows are filled without gaps, so the first missing cell marks the end of the grid.
    if (!tile) break;
    auto* item = static_cast<page_movie_detail_episode_item*>(get_widget_data(tile));
    // Tiles that still hold a canvas are skipped, so short scrolls do not read the same files
    // again.
    if (item && !item->poster) load_tile_poster(item);
    invalidate_widget(tile, nullptr);
  }
  return 0;
}
int _page_movie_detail_play_episode_list_stop_scroll(WIDGET* w, int, void*, int*) {
  auto* page = static_cast<page_movie_detail*>(get_widget_data(w));
  return page ? stop_scroll(w, page->play_poster_queue) : 0;
}
int _page_movie_detail_download_episode_list_stop_scroll(WIDGET* w, int, void*, int*) {
  auto* page = static_cast<page_movie_detail*>(get_widget_data(w));
  return page ? stop_scroll(w, page->download_poster_queue) : 0;
}

int tile_rect(WIDGET* w, KX_RECT* rect, int style) {
  // build_grid selects show style 1, and this answers for that style alone. For other styles the
  // rectangle is left untouched.
  if (style != 1 || !rect) return 0;
  auto* item = static_cast<page_movie_detail_episode_item*>(get_widget_data(w));
  const KX_RECT* r = row(item && item->text_style ? PMD_ROW_TEXT_TILE : PMD_ROW_TILE);
  *rect = KX_RECT{0, 0, r->right - r->left, r->bottom - r->top};
  return 0;
}
int _page_movie_detail_play_episode_item_rect_calc(WIDGET* w, KX_RECT* r, int s) { return tile_rect(w, r, s); }
int _page_movie_detail_download_episode_item_rect_calc(WIDGET* w, KX_RECT* r, int s) { return tile_rect(w, r, s); }

void draw_overlay(CANVAS* canvas, RESOURCE* res, const KX_RECT* r) { app_draw_resource(canvas, res, r, 8); }

// Paints both grids from one item. Text tiles show a date and short intro and return early; the
// rest show poster, markers and label. Drawing order matters, because the markers go on top of the
// background or poster.
int draw_tile(WIDGET* w, CANVAS* canvas, bool download) {
  auto* item = static_cast<page_movie_detail_episode_item*>(get_widget_data(w));
  if (!item) return 0;
  // Compares episode numbers, not row positions, so the mark stays right when the list does not
  // start at the first episode.
  const bool looked = item->page && item->episode_index == item->page->last_vod_episode;
  if (item->text_style) {
    KX_RECT all{};
    get_widget_client_rect(w, &all);
    app_draw_resource(canvas, get_resource3("page_movie_detail", "episode_single_intro", "bg"), &all, 8);
    app_draw_text(canvas, download ? "14_white_left" : "14_white_center", item->date, row(PMD_ROW_TEXT_DATE), false);
    app_draw_text(canvas, download ? "12_black_left" : "12_black_center", item->short_intro,
                  row(download ? PMD_ROW_TEXT_INTRO_DOWNLOAD : PMD_ROW_TEXT_INTRO_PLAY), true);
    // Download tiles without a local task get the overlay, while the watched mark belongs to the
    // play grid alone.
    if (download && !item->downloaded)
      draw_overlay(canvas, get_resource3("page_movie_detail", "episode_single_intro", "undownload"), &all);
    if (!download && looked)
      app_draw_resource(canvas, get_resource3("page_movie_detail", "episode", "looked"), row(PMD_ROW_TEXT_LOOKED), 8);
    return 0;
  }
  app_draw_resource(canvas, get_resource3("page_movie_detail", "episode", "bg"), row(PMD_ROW_TILE_BG), 8);
  const KX_RECT* pr = row(PMD_ROW_TILE_POSTER);
  // The canvas already has the pixel size of this rectangle, as load_tile_poster made it so. Until
  // it is loaded, or after it was released, the shared placeholder stands in.
  if (item->poster) blend_canvas(canvas, item->poster, pr, nullptr, 255, 8);
  else app_draw_resource(canvas, get_resource2("common", "episode_prev_poster"), pr, 8);
  if (download && !item->downloaded)
    draw_overlay(canvas, get_resource3("page_movie_detail", "episode", "undownload"), pr);
  if (!download && looked)
    app_draw_resource(canvas, get_resource3("page_movie_detail", "episode", "looked"), row(PMD_ROW_TILE_LOOKED), 8);
  app_draw_text(canvas, "12_black_center", item->label, row(PMD_ROW_TILE_LABEL), false);
  return 0;
}
int page_movie_detail_play_episode_item_paint(WIDGET* w, CANVAS* c, KX_RECT*) { return draw_tile(w, c, false); }
int page_movie_detail_download_episode_item_paint(WIDGET* w, CANVAS* c, KX_RECT*) { return draw_tile(w, c, true); }

int _page_movie_detail_get_episode_list_network_error_handler(int button, void* data) {
  // This handler owns the request copy and deletes it for any button, including those that start
  // neither a retry nor a module switch.
  auto* copy = static_cast<movie_data_request*>(data);
  if (button == 1 && copy) calls().get_movie_episode_list(copy, _page_movie_detail_get_episode_list_callback);
  else if (button == 2) calls().switch_module(APP_MODULE_LOCAL, nullptr);
  delete copy;
  return 0;
}

// Builds one grid; -1 when an allocation or insertion failed (the tiles so
// far stay).
int build_grid(page_movie_detail* page, bool download, const movie_data_movie_episode_list* list) {
  WIDGET* tab = download ? page->download_page : page->play_page;
  // These are references to the page's own pointers, so creating or clearing a grid or queue here
  // updates the page directly, also on early returns.
  WIDGET*& grid = download ? page->download_list : page->play_list;
  app_main_poster*& queue = download ? page->download_poster_queue : page->play_poster_queue;
  if (!tab) return -1;
  // The queue goes before the grid because it was given the grid and its tiles. In the opposite
  // order it would briefly hold pointers to destroyed widgets.
  if (queue) {
    app_main_poster_destroy(queue);
    queue = nullptr;
  }
  if (grid) {
    destroy_widget(grid);
    grid = nullptr;
  }
  // Needs movie_info to be set, which the episode list callback checks before calling. Display
  // type 2 selects text tiles, which have no posters and therefore no queue or scroll handler.
  const bool text_style = page->movie_info->display_type == 2;
  grid = create_listviewex(0, tab, row(PMD_ROW_LIST), 1, 0, 0, 0);
  if (!grid) return -1;
  listviewex_use_scrollbar(grid);
  set_widget_data(grid, page);
  listviewex_set_main_attr(grid, -1, 0);
  listviewex_set_show_style(grid, 1);
  // Margins are points, as the tiles' rectangles: three tiles a line.
  if (text_style) {
    listviewex_set_left_margin(grid, 8);
    listviewex_set_right_margin(grid, 0);
    listviewex_set_top_margin(grid, 0);
    listviewex_set_bottom_margin(grid, download ? 18 : 10);
  } else {
    // A failed queue does not fail the grid: the tiles are still built and show the placeholder
    // poster.
    if (app_main_poster_create(&queue, movie_data_list_size(&list->episodes), grid) != 0) queue = nullptr;
    connect_event(grid, EVENT_LISTVIEWEX_SCROLL_STOP, nullptr,
                  download ? _page_movie_detail_download_episode_list_stop_scroll
                           : _page_movie_detail_play_episode_list_stop_scroll,
                  0);
    listviewex_set_left_margin(grid, 0);
    listviewex_set_right_margin(grid, 2);
    listviewex_set_top_margin(grid, 0);
    listviewex_set_bottom_margin(grid, 0);
  }
  int n = 0, rc = 0;
  for (t_list_node* node = list_begin(const_cast<tagLIST*>(&list->episodes)); node != list_end(const_cast<tagLIST*>(&list->episodes)); node = node->_nxt_node, ++n) {
    auto* ep = static_cast<const movie_data_movie_episode_info*>(node->_data);
    auto* item = new (std::nothrow) page_movie_detail_episode_item{};
    if (!item) {
      rc = -1;
      break;
    }
    item->movie_id = ep->movie_id;
    item->episode_index = static_cast<int32_t>(ep->episode_index);
    item->total_count = list->total_count;
    item->pay_type = page->movie_info->pay_type;
    item->text_style = text_style ? 1 : 0;
    item->page = page;
    item->download = download;
    vstring_construct(&item->poster_path);
    if (text_style) {
      item->short_intro = dup_text(ep->short_intro);
      item->date = dup_text(ep->date);
    } else {
      item->label = dup_text(ep->episode_title);
    }
    // Looked up while building, so a task added later does not change this value by itself.
    if (download) item->downloaded = calls().download_task_exists(ep->movie_id, ep->episode_index) ? 1 : 0;
    WIDGET* tile = create_widget(0, grid, row(text_style ? PMD_ROW_TEXT_TILE : PMD_ROW_TILE), 1, 0, WIDGET_TYPE_PLAIN);
    if (!tile) {
      // No widget owns the item yet, so it must be freed by hand here.
      destroy_item(item);
      rc = -1;
      break;
    }
    // From here on the tile carries the item, and the destroy handler connected below is what
    // frees it.
    set_widget_data(tile, item);
    set_widget_can_drag(tile, 1);
    set_widget_render_handler(tile, download ? page_movie_detail_download_episode_item_paint
                                             : page_movie_detail_play_episode_item_paint);
    EVENT_HANDLER click = download ? page_movie_detail_download_episode_item_click
                                   : page_movie_detail_play_episode_item_click;
    for (int id : {513, 529, 514, 527}) connect_event(tile, id, nullptr, click, 0);
    connect_event(tile, EVENT_DESTROY, nullptr,
                  download ? page_movie_detail_download_episode_item_destroy : page_movie_detail_play_episode_item_destroy,
                  0);
    // Without a queue no poster path arrives, so there is no canvas to release when the tile moves
    // off screen.
    if (queue)
      connect_event(tile, EVENT_LISTVIEWEX_CELL_SCREEN, nullptr,
                    download ? page_movie_detail_download_episode_item_visible_area_change
                             : page_movie_detail_play_episode_item_visible_area_change,
                    0);
    // The tile's position is added to a base that differs by grid, so the third play tile (n = 2)
    // reports 0x03020002 and the third download tile 0x03030002.
    _CLICK_STAT_DATA stat{{(download ? 0x03030000 : 0x03020000) + n, static_cast<int32_t>(ep->movie_id),
                           static_cast<int32_t>(ep->episode_index)}};
    set_widget_click_stat(tile, stat_click_callback, &stat);
    kx_crosslink_cell* cell = listviewex_add_row(grid, 0);
    if (!cell || listviewex_add_row_cell(grid, cell, tile, 0,
                                         download ? _page_movie_detail_download_episode_item_rect_calc
                                                  : _page_movie_detail_play_episode_item_rect_calc) != 0) {
      // Destroying the tile also frees the item through its destroy handler; a call to
      // destroy_item here would free it twice.
      destroy_widget(tile);
      rc = -1;
      break;
    }
    if (queue) {
      app_main_poster_item pi{tile, ep->movie_id, static_cast<int32_t>(ep->episode_index), 1, MOVIE_DATA_POSTER_TITLE,
                              download ? _page_movie_detail_get_download_episode_poster_callback
                                       : _page_movie_detail_get_play_episode_poster_callback,
                              0};
      app_main_poster_add(queue, &pi);
    }
  }
  // Reached after a break as well, so a partly filled grid is still completed and usable.
  listviewex_add_cell_finish_func(grid);
  return rc;
}

// Must follow build_grid, since it scrolls to rows that have to exist. A saved position for this
// tab wins over the last watched episode, and the download grid uses the saved position alone.
void place_grid(page_movie_detail* page, bool download, int start_index) {
  WIDGET* grid = download ? page->download_list : page->play_list;
  app_main_poster* queue = download ? page->download_poster_queue : page->play_poster_queue;
  if (!grid) return;
  const int tab = download ? PMD_TAB_DOWNLOAD : PMD_TAB_PLAY;
  if (page->open.saved_view[PMD_SAVED_RESTORED] && page->open.saved_view[PMD_SAVED_TAB] == tab) {
    KX_POINT off{page->open.saved_view[PMD_SAVED_X], page->open.saved_view[PMD_SAVED_Y]};
    listviewex_set_offset(grid, &off, 0);
  } else if (!download && page->last_vod_episode >= 0) {
    // Converts an episode number to a row by taking off the list's first number: with a start of
    // 1, episode 5 is row 4. This relies on the reply listing episodes consecutively.
    listviewex_set_row_on_top_of_screen(grid, page->last_vod_episode - start_index);
  }
  const int top = listviewex_get_row_on_top_of_screen(grid);
  if (queue) {
    // The queue learns the top row before downloading starts, so it does not begin from a stale
    // position.
    if (top >= 0) app_main_poster_set_index(queue, static_cast<uint32_t>(top));
    app_main_poster_start_download(queue);
  }
}

}  // namespace

int page_movie_detail_comment_layout(int measured_width, int measured_height, int has_title, int* extra,
                                     int* compact) {
  // Text taller than the content box makes the row grow by the difference: in a box 60 high, text
  // of 100 gives an extra of 40. Text that fits is compact only if it is also narrower than the
  // box and has no title, so a wrapped or titled review keeps the normal layout.
  const KX_RECT* content = row(PMD_ROW_REVIEW_CONTENT);
  const int limit_w = content->right - content->left, limit_h = content->bottom - content->top;
  *extra = 0;
  *compact = 0;
  if (measured_height > limit_h) *extra = measured_height - limit_h;
  else if (measured_width < limit_w && !has_title) *compact = 1;
  const KX_RECT* r = row(PMD_ROW_REVIEW);
  return (r->bottom - r->top) + *extra;
}

int _page_movie_detail_get_episode_list_callback(movie_data_callback_param* param) {
  // The page is a raw pointer that may outlive its window, so the widget id is checked before the
  // page is used at all.
  if (!param || !param->page || !is_widget_internal_id_valid(static_cast<int>(param->iid))) return -1;
  auto* page = static_cast<page_movie_detail*>(param->page);
  auto* list = static_cast<const movie_data_movie_episode_list*>(param->result);
  if (param->status == 0 && !list) return -1;
  if (param->status == MOVIE_DATA_STATUS_TRANSFER_FAILED) {
    // The dialog stays open after this callback has returned, so it gets its own copy of the
    // request fields for a retry.
    auto* copy = new (std::nothrow) movie_data_request{};
    if (copy && param->request) {
      copy->use_cache = param->request->use_cache;
      copy->iid = param->request->iid;
      copy->page = param->request->page;
      copy->movie_id = param->request->movie_id;
      copy->episode_index = param->request->episode_index;
    }
    // A zero result leaves the copy to the dialog's handler. On a nonzero result it is deleted
    // here, since the handler will not take it over.
    if (!copy || app_common_show_network_problem_wnd(_page_movie_detail_get_episode_list_network_error_handler, copy))
      delete copy;
  }
  // Done for failed replies too, so the page becomes usable even when no grid can be built.
  if (page->spinner) {
    destroy_widget(page->spinner);
    page->spinner = nullptr;
  }
  if (page->body) set_widget_visible(page->body, 1);
  // A movie with fewer than two episodes gets no grid. The movie_info check also protects
  // build_grid, which reads it without testing.
  if (param->status != 0 || !page->movie_info || page->movie_info->episode_count < 2) return -1;

  int watched = -1;
  // Set before the grids are placed and painted, because place_grid scrolls to this episode and
  // draw_tile marks it. If nothing was watched, the earlier value stays.
  if (calls().last_watched(page->movie_id, &watched) == 0) page->last_vod_episode = watched;
  int rc = build_grid(page, false, list);
  place_grid(page, false, static_cast<int>(list->start_index));
  // The download grid follows the visibility of its button. A failure in the play grid does not
  // stop it, but is still returned.
  if (page->download_btn && is_widget_visible(page->download_btn)) {
    if (build_grid(page, true, list) != 0) rc = -1;
    place_grid(page, true, static_cast<int>(list->start_index));
  }
  return rc;
}

namespace {

int page_movie_detail_comments_item_destroy(WIDGET* w, int, void*, int*) {
  if (auto* item = static_cast<page_movie_detail_comment_item*>(get_widget_data(w))) {
    // The item holds its own copy of the comment, whose strings have to be released before the
    // item itself.
    movie_data_movie_comment_content_clean(&item->content);
    delete item;
  }
  set_widget_data(w, nullptr);
  return 0;
}

int _page_movie_detail_comments_item_rect_calc(WIDGET* w, KX_RECT* rect, int style) {
  // Answers for style 0, unlike the episode tiles, because the review list never selects a show
  // style. The height matches what page_movie_detail_comment_layout returns, as both add the same
  // extra to the review row.
  if (style != 0 || !rect) return 0;
  auto* item = static_cast<page_movie_detail_comment_item*>(get_widget_data(w));
  const KX_RECT* r = row(PMD_ROW_REVIEW);
  *rect = KX_RECT{0, 0, r->right - r->left, r->bottom - r->top + (item ? item->extra_height : 0)};
  return 0;
}

int page_movie_detail_comments_item_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  auto* item = static_cast<page_movie_detail_comment_item*>(get_widget_data(w));
  if (!item) return 0;
  // A compact row has no title by definition, so nothing is lost by leaving it out.
  if (!item->compact) app_draw_text(canvas, "14_black_left", vstring_cstr(&item->content.review_title), row(PMD_ROW_REVIEW_TITLE), false);
  app_draw_text(canvas, "12_black_left_bold", vstring_cstr(&item->content.author), row(PMD_ROW_REVIEW_AUTHOR), false);
  KX_RECT star = *row(PMD_ROW_REVIEW_STAR);
  const int sw = star.right - star.left;
  // Caps the rating at the five stars drawn, so a value of 7 lights all five and a value of 3
  // lights three and leaves two plain.
  const uint32_t on = std::min<uint32_t>(item->content.star, 5);
  for (uint32_t i = 0; i < 5; ++i) {
    // The table gives the first star's rectangle, and the others are shifted by its width: with
    // left 200 and width 12, the third star spans 224 to 236.
    KX_RECT s{star.left + sw * static_cast<int>(i), star.top, star.left + sw * static_cast<int>(i + 1), star.bottom};
    app_draw_resource(canvas, get_resource2("common", i < on ? "star_on" : "star"), &s, 8);
  }
  KX_RECT content = *row(PMD_ROW_REVIEW_CONTENT);
  // Grows the text box by the same amount as the row, so long reviews are not cut off at the
  // table's height.
  content.bottom += item->extra_height;
  const char* text = vstring_cstr(&item->content.review_content);
  if (item->font && text && *text)
    draw_multi_line_text(canvas, item->font, text, static_cast<int>(std::strlen(text)), &content);
  return 0;
}

}  // namespace

int _page_movie_detail_get_comments_callback(movie_data_callback_param* param) {
  if (!param || !param->page || !is_widget_internal_id_valid(static_cast<int>(param->iid))) return -1;
  auto* page = static_cast<page_movie_detail*>(param->page);
  if (page->comments_spinner) {
    destroy_widget(page->comments_spinner);
    page->comments_spinner = nullptr;
  }
  // A failed request and an empty list are treated alike: the "no comment" text appears and an
  // existing list is left alone.
  auto* comments = param->status == 0 ? static_cast<const movie_data_movie_comments*>(param->result) : nullptr;
  if (!comments || movie_data_list_size(&comments->comments) == 0) {
    if (page->no_comment_text) set_widget_visible(page->no_comment_text, 1);
    return -1;
  }
  if (page->comments_list) {
    destroy_widget(page->comments_list);
    page->comments_list = nullptr;
  }
  if (!page->comments_page) return -1;
  WIDGET* list = create_listviewex(0, page->comments_page, row(PMD_ROW_LIST), 1, 0, 0, 0);
  if (!list) return -1;
  page->comments_list = list;
  listviewex_use_scrollbar(list);
  listviewex_set_always_bounce_vertical(list, 1);
  listviewex_set_main_attr(list, -1, 0);
  listviewex_set_left_margin(list, 0);
  listviewex_set_right_margin(list, 0);
  listviewex_set_top_margin(list, 0);
  listviewex_set_bottom_margin(list, 0);
  const KX_RECT* content = row(PMD_ROW_REVIEW_CONTENT);
  int index = 0;
  for (t_list_node* n = list_begin(const_cast<tagLIST*>(&comments->comments)); n != list_end(const_cast<tagLIST*>(&comments->comments)); n = n->_nxt_node) {
    auto* c = static_cast<const movie_data_movie_comment_content*>(n->_data);
    auto* item = new (std::nothrow) page_movie_detail_comment_item{};
    if (!item) break;
    // The reply's comment is copied in full because painting happens long after this callback
    // ends.
    if (movie_data_movie_comment_content_copy(&item->content, c) != 0) {
      delete item;
      break;
    }
    item->index = index++;
    item->font = page->text_font;
    // The size goes in with the content box's width and is then read as the measured extent.
    // Without a font or text it is zero, which makes an untitled review compact.
    KX_SIZE size{content->right - content->left, 0};
    const char* text = vstring_cstr(&c->review_content);
    if (page->text_font && text && *text)
      get_multi_line_text_extent(page->text_font, text, static_cast<int>(std::strlen(text)), &size);
    else
      size = KX_SIZE{0, 0};
    page_movie_detail_comment_layout(size.x, size.y, c->review_title.length > 0, &item->extra_height, &item->compact);
    WIDGET* w = create_widget(0, list, row(PMD_ROW_REVIEW), 1, 0, WIDGET_TYPE_PLAIN);
    if (!w) {
      movie_data_movie_comment_content_clean(&item->content);
      delete item;
      break;
    }
    set_widget_data(w, item);
    set_widget_can_drag(w, 1);
    set_widget_render_handler(w, page_movie_detail_comments_item_paint);
    connect_event(w, EVENT_DESTROY, nullptr, page_movie_detail_comments_item_destroy, 0);
    kx_crosslink_cell* cell = listviewex_add_row(list, 0);
    if (!cell || listviewex_add_row_cell(list, cell, w, 0, _page_movie_detail_comments_item_rect_calc) != 0) {
      // The destroy handler connected above frees the item. The rows added so far stay, and the
      // function still returns 0.
      destroy_widget(w);
      break;
    }
  }
  listviewex_add_cell_finish_func(list);
  // The offset is applied after the list is completed, since it refers to the full set of rows
  // with their final heights.
  if (page->open.saved_view[PMD_SAVED_RESTORED] && page->open.saved_view[PMD_SAVED_TAB] == PMD_TAB_COMMENTS) {
    KX_POINT off{page->open.saved_view[PMD_SAVED_X], page->open.saved_view[PMD_SAVED_Y]};
    listviewex_set_offset(list, &off, 0);
  }
  return 0;
}
