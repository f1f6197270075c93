/*
 * Builds a home page inside a host widget and keeps its scroll state across visits. Activation
 * creates the fixed frame and a spinner, then asks for a document tagged with the body's internal
 * id. The answer is matched against that id before it fills in the carousel, the link buttons and
 * the section rows, while poster queues deliver pictures through callbacks afterwards. Clicks turn
 * into state changes that are posted to the main loop, because such a change tears down the widget
 * being clicked. Inactivation has to read the carousel before teardown, and teardown drops the
 * queue first, then the widgets, then the poster items they point to.
 */
#include "app/pages/page_home.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "app/core/app_main.h"
#include "app/core/app_module.h"
#include "app/core/app_module_scheduler.h"
#include "app/core/app_work.h"
#include "app/core/stat.h"
#include "app/data/app_main_movie_poster.h"
#include "app/data/movie_data.h"
#include "app/main_wnd/app_common_msg_dialog.h"
#include "app/main_wnd/app_main_draw.h"
#include "app/main_wnd/app_main_func.h"
#include "app/main_wnd/app_main_table.h"
#include "app/pages/page_browser.h"
#include "app/pages/page_home_draw.h"
#include "platform/run_loop.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/eui/eui.h"
#include "toolkit/event/event.h"
#include "toolkit/ios_interface/paths.h"
#include "toolkit/resource/resource.h"
#include "toolkit/timer/timer.h"
#include "toolkit/widget/button.h"
#include "toolkit/widget/container.h"
#include "toolkit/widget/image.h"
#include "toolkit/widget/widget.h"

uint32_t g_big_poster_cached = 0;

// The page owns its poster items. The carousel's widgets hold plain pointers to them, so the items
// have to outlive those widgets. The host belongs to the caller and is not destroyed here.
struct page_home {
  WIDGET* host = nullptr;
  WIDGET* header = nullptr;
  WIDGET* body = nullptr;
  WIDGET* content = nullptr;
  WIDGET* spinner = nullptr;
  uint32_t reserved = 0;
  std::vector<home_big_poster_item*> items;
  app_main_poster* big_queue = nullptr;
  WIDGET* carousel = nullptr;
  // Working copy of the saved state. The open-section word is updated on each toggle and goes back
  // to the caller when page_home_inactivate copies the whole record out.
  page_home_saved_state activation{};
};

namespace {

// Returns -1 when there is no scheduler or main module, 1 when a web address is missing or too
// long, and otherwise the result of the state change. Any state other than APP_MAIN_DETAIL takes
// the web branch.
int open_state_real(uint32_t state, uint32_t movie_id, const char* title, const char* url, const char* web_title,
                    const char* shown_title) {
  app_module_scheduler* s = nullptr;
  if (app_module_get_module_scheduler(&s) != 0 || !s || !s->main) return -1;
  if (state == APP_MAIN_DETAIL) {
    movie_detail_open_param p;
    p.movie_id = movie_id;
    p.title = title ? title : "";
    p.source = 3;
    return app_main_change_state(s->main, APP_MAIN_DETAIL, &p);
  }
  browser_open_param p;
  // An address that does not fit is not opened cut.
  if (!url || std::strlen(url) >= sizeof p.url) return 1;
  // The extra byte copies the terminator; the length test above rejects an address whose
  // terminator would not fit.
  std::memcpy(p.url, url, std::strlen(url) + 1);
  app_copy_cut_utf8(p.title, sizeof p.title, web_title);
  app_copy_cut_utf8(p.shown_title, sizeof p.shown_title, shown_title);
  p.link_handler = page_browser_handle_link;
  p.type = 0;
  p.restore_flag = 0;
  return app_main_change_state(s->main, APP_MAIN_WEB, &p);
}

int switch_to_local_real() {
  app_module_scheduler* s = nullptr;
  if (app_module_get_module_scheduler(&s) != 0 || !s) return -1;
  return app_module_scheduler_switch(s, 4, 2, nullptr, nullptr, 0, 2);
}

// The entries are positional and must stay in the order of the fields of page_home_calls.
const page_home_calls kReal = {
    movie_data_get_home_page_frame,
    app_common_show_network_problem_wnd,
    open_state_real,
    switch_to_local_real,
};
// Stays non-null, since page_home_set_calls puts kReal in place of a null table; callers use it
// without a check.
const page_home_calls* g_calls = &kReal;

constexpr uint32_t kClickBigPoster = 0x01010101;
constexpr uint32_t kClickSection = 0x01020100;

const KX_RECT* row(int r) { return app_main_get_table(r); }

// A null C string becomes an empty one, because building a std::string from a null pointer is
// undefined.
std::string text_of(const vstring& v) {
  const char* c = vstring_cstr(&v);
  return c ? c : "";
}

// The state change leaves this page (and the widget being clicked): it runs
// after the click is handled, counted as outstanding work meanwhile.
void post_open(uint32_t state, uint32_t movie_id, std::string title, std::string url, std::string web_title,
               std::string shown_title) {
  // Without a main loop the state change runs at once, inside the click.
  plat::RunLoop* loop = plat::RunLoop::main();
  if (!loop) {
    g_calls->open_state(state, movie_id, title.c_str(), url.c_str(), web_title.c_str(), shown_title.c_str());
    return;
  }
  // Counted before the post, so there is no moment when the task is queued but not counted. The
  // lambda ends the count after the call.
  app_work_begin();
  // The strings are captured by value because the widget records they came from may be deleted
  // before the task runs. g_calls is a global and is not captured, so the table in force when the
  // task runs is the one used.
  loop->post([=] {
    g_calls->open_state(state, movie_id, title.c_str(), url.c_str(), web_title.c_str(), shown_title.c_str());
    app_work_end();
  });
}

// ---- widget data ----

struct home_link {
  std::string url;
  std::string title;
  std::string shown_title;
};

// The destroy handlers here share one pattern: delete the record, then clear the widget's data so
// that a later lookup gets null instead of a dangling pointer. Deleting null is harmless, so a
// record that could not be allocated needs no special case.
int free_content(WIDGET* w, int, void*, int*) {
  delete static_cast<home_content*>(get_widget_data(w));
  set_widget_data(w, nullptr);
  return 1;
}
int free_carousel(WIDGET* w, int, void*, int*) {
  delete static_cast<home_carousel*>(get_widget_data(w));
  set_widget_data(w, nullptr);
  return 1;
}
int free_link(WIDGET* w, int, void*, int*) {
  delete static_cast<home_link*>(get_widget_data(w));
  set_widget_data(w, nullptr);
  return 1;
}
int free_section_row(WIDGET* w, int, void*, int*) {
  auto* r = static_cast<home_recommend_row*>(get_widget_data(w));
  // The queue goes before the row record that holds its only pointer.
  if (r && r->queue) app_main_poster_destroy(r->queue);
  delete r;
  set_widget_data(w, nullptr);
  return 1;
}
int free_title_row(WIDGET* w, int, void*, int*) {
  auto* r = static_cast<home_recommend_movie_row*>(get_widget_data(w));
  if (r && r->canvas) destroy_canvas(r->canvas);
  delete r;
  set_widget_data(w, nullptr);
  return 1;
}

int on_link_click(WIDGET* w, int, void*, int*) {
  auto* l = static_cast<home_link*>(get_widget_data(w));
  if (l) post_open(APP_MAIN_WEB, 0, "", l->url, l->title, l->shown_title);
  return 0;
}

// The item belongs to page->items, not to the widget, which is why no destroy handler is connected
// to the poster widgets.
int on_big_poster_click(WIDGET* w, int, void*, int*) {
  auto* item = static_cast<home_big_poster_item*>(get_widget_data(w));
  if (item) post_open(APP_MAIN_DETAIL, item->movie_id, item->title, "", "", "");
  return 0;
}

// Returns 1 to pass on events other than a left click and 0 once the click is handled.
int on_title_row_event(WIDGET* w, int event_id, void*, int*) {
  if (event_id != EVENT_LCLICK) return 1;
  auto* r = static_cast<home_recommend_movie_row*>(get_widget_data(w));
  if (r) post_open(APP_MAIN_DETAIL, r->movie_id, r->title, "", "", "");
  return 0;
}

// Serves both a real click and the reopen event posted by build_sections. The row's widget id is
// the section number that page_home_show_items_with_rmb_id expects.
int on_section_toggle(WIDGET* w, int, void*, int*) {
  WIDGET* content = get_parent_widget(w);
  if (content) page_home_show_items_with_rmb_id(content, w->id);
  return 0;
}

void click_stat(WIDGET* w, uint32_t a, uint32_t b) {
  _CLICK_STAT_DATA d{};
  d.data[0] = static_cast<int32_t>(a);
  d.data[1] = static_cast<int32_t>(b);
  set_widget_click_stat(w, stat_click_callback, &d);
}

// ---- posters ----

CANVAS* canvas_sized(const char* path, const KX_RECT* size) {
  CANVAS* c = path ? create_canvas_from_file(path, 0, CANVAS_ACCESS_READ) : nullptr;
  if (!c) return nullptr;
  const int w = (size->right - size->left) * get_display_x_scale();
  const int h = (size->bottom - size->top) * get_display_y_scale();
  KX_SIZE got{};
  get_canvas_size(c, &got);
  if (w > 0 && h > 0 && (got.x != w || got.y != h)) {
    // The stretched canvas replaces the loaded one, so the loaded one is destroyed here and the
    // caller still has a single canvas to free.
    CANVAS* s = stretch_canvas(c, w, h);
    destroy_canvas(c);
    c = s;
  }
  return c;
}

// Queue callback for a big poster; the widget argument is really the home_big_poster_item given to
// the queue. If the carousel is not built yet, the canvas simply waits in the item for the first
// paint.
int on_big_poster(int32_t, void* widget, void* result) {
  auto* item = static_cast<home_big_poster_item*>(widget);
  auto* r = static_cast<movie_data_poster_result*>(result);
  if (!item || !item->page) return 1;
  page_home* page = item->page;
  // A canvas already held is kept, so a repeated answer neither leaks nor replaces it.
  if (r && !item->canvas) item->canvas = canvas_sized(vstring_cstr(&r->path), row(HOME_ROW_BIG_POSTER_SIZE));
  item->arrived = 1;
  bool all = true;
  for (home_big_poster_item* i : page->items) all = all && i->arrived;
  if (all) g_big_poster_cached = 1;
  if (page->carousel) {
    // The search goes on after a match because the first and last posters each have a second
    // widget at the opposite end of the carousel, and both copies have to be repainted.
    for (t_list_node* n = get_first_sub_widget(page->carousel); n != get_end_sub_widget(page->carousel);
         n = n->_nxt_node) {
      auto* w = static_cast<WIDGET*>(n->_data);
      if (get_widget_data(w) != item) continue;
      for (t_list_node* k = get_first_sub_widget(w); k != get_end_sub_widget(w); k = k->_nxt_node) {
        auto* kid = static_cast<WIDGET*>(k->_data);
        if (get_widget_type(kid) == WIDGET_TYPE_IMAGE) {
          destroy_widget(kid);
          // Leave the loop at once: destroying the child may take away the list node that k points
          // to.
          break;
        }
      }
      invalidate_widget(w, nullptr);
    }
  }
  return 0;
}

// Here the widget argument is a real title widget, unlike in on_big_poster. The old canvas is
// destroyed before it is replaced, and an answer without a result leaves the row with no picture.
int on_title_poster(int32_t, void* widget, void* result) {
  auto* w = static_cast<WIDGET*>(widget);
  auto* row_data = w ? static_cast<home_recommend_movie_row*>(get_widget_data(w)) : nullptr;
  auto* r = static_cast<movie_data_poster_result*>(result);
  if (!row_data) return 1;
  if (row_data->canvas) destroy_canvas(row_data->canvas);
  row_data->canvas = r ? canvas_sized(vstring_cstr(&r->path), row(HOME_ROW_TITLE_POSTER_SIZE)) : nullptr;
  invalidate_widget(w, nullptr);
  return 0;
}

// ---- building ----

void build_carousel(page_home* page) {
  if (!page->body || page->items.empty() || !page->content) return;
  const uint32_t n = static_cast<uint32_t>(page->items.size());
  WIDGET* c = create_container(0, page->content, row(HOME_ROW_CAROUSEL), 0, 1);
  if (!c) return;
  auto* data = new (std::nothrow) home_carousel{};
  if (!data) {
    destroy_widget(c);
    return;
  }
  data->step = PAGE_HOME_STEP;
  data->count = n;
  data->wrap = 1;
  data->snap = PAGE_HOME_SNAP;
  data->page = page;
  set_widget_data(c, data);
  connect_event(c, EVENT_DESTROY, nullptr, free_carousel, 0);
  connect_event(c, EVENT_TIMER, nullptr, page_home_carousel_timer, 0);
  set_container_proc_will_begin_draging(c, page_home_carousel_drag_begin);
  set_container_proc_did_end_draging(c, page_home_carousel_drag_end);
  set_container_proc_will_begin_decelerating(c, page_home_carousel_decelerate_begin);
  set_container_proc_did_end_scrolling_animation(c, page_home_carousel_animation_end);
  set_container_bounces(c, 0);
  page->carousel = c;

  // The last poster, the posters in order, the first poster.
  KX_RECT r = *row(HOME_ROW_CAROUSEL_ITEM);
  // Creates n + 2 slots, one step apart, so that the carousel can wrap. With three posters the
  // slots show items 2, 0, 1, 2, 0; the outer two are the copies that
  // page_home_carousel_animation_end jumps away from.
  for (uint32_t k = 0; k < n + 2; ++k) {
    home_big_poster_item* item = page->items[k == 0 ? n - 1 : k == n + 1 ? 0 : k - 1];
    WIDGET* w = create_widget(0, c, &r, 1, 0, WIDGET_TYPE_PLAIN);
    if (w) {
      set_widget_data(w, item);
      set_widget_render_handler(w, page_home_big_poster_paint);
      connect_event(w, EVENT_LCLICK, nullptr, on_big_poster_click, 0);
      // Each poster slides in from the left as the carousel shows.
      set_widget_animation(w, 7, 1.0f, 0);
      click_stat(w, kClickBigPoster, item->movie_id);
    }
    r.left += static_cast<int>(PAGE_HOME_STEP);
    r.right += static_cast<int>(PAGE_HOME_STEP);
  }
  // Slot 0 is the copy of the last poster, so the view starts one step in, at 316, where item 0
  // is; this matches current = 0.
  const KX_POINT first{static_cast<int>(PAGE_HOME_STEP), 0};
  set_container_content_offset(c, &first, 0);
  data->current = 0;
  const page_home_saved_state& a = page->activation;
  // Both words must be set: the first alone only says that the page was shown before, possibly
  // without a carousel. current stays 0 here and is worked out from the offset when the scroll
  // animation ends.
  if (a.words[PAGE_HOME_USE_CACHE] && a.words[PAGE_HOME_OFFSET_VALID]) {
    const KX_POINT saved{static_cast<int>(a.words[PAGE_HOME_OFFSET_X]), static_cast<int>(a.words[PAGE_HOME_OFFSET_Y])};
    set_container_content_offset(c, &saved, 1);
  }

  data->dots = create_widget(0, page->content, row(HOME_ROW_DOTS), 1, 0, WIDGET_TYPE_PLAIN);
  if (data->dots) {
    set_widget_render_handler(data->dots, page_home_dots_paint);
    // The index itself is stored in the data pointer, not an address, so there is nothing to free.
    // The animation-end handler rewrites it in the same form.
    set_widget_data(data->dots, reinterpret_cast<void*>(static_cast<uintptr_t>(data->current)));
  }
  static const char* const kMasks[] = {"top", "bottom", "left", "right"};
  for (int k = 0; k < 4; ++k) {
    // Relies on the four mask rows of the table being consecutive and in the same order as kMasks.
    // The names are static strings, so these widgets need no destroy handler.
    WIDGET* m = create_widget(31 + k, page->content, row(HOME_ROW_MASK_TOP + k), 1, 0, WIDGET_TYPE_PLAIN);
    if (!m) continue;
    set_widget_data(m, const_cast<char*>(kMasks[k]));
    set_widget_render_handler(m, page_home_mask_paint);
  }
  add_timer(c, PAGE_HOME_CAROUSEL_TIMER, 5000);
  // Must match whether the timer is really set, since the drag handlers use it to avoid removing
  // or adding the timer twice.
  data->timer_running = 1;
}

// Stacks one 41-high row per section that has titles, starting at the bottom edge of the category
// button. Title widgets are made here too but stay hidden until their section is opened.
void build_sections(page_home* page, movie_data_home_page_frame* home) {
  auto* cd = static_cast<home_content*>(get_widget_data(page->content));
  KX_RECT running = *row(HOME_ROW_SECTION);
  running.top = row(HOME_ROW_CATEGORY_BTN)->bottom;
  running.bottom = running.top + 41;
  int rows_made = 0;
  int section_place = 0;
  WIDGET* remembered = nullptr;
  const uint32_t open = page->activation.words[PAGE_HOME_OPEN_SECTION];
  for (t_list_node* n = list_begin(&home->sections); n != list_end(&home->sections); n = n->_nxt_node) {
    auto* s = static_cast<movie_data_recommend_info*>(n->_data);
    if (!s) continue;
    ++section_place;
    // Counts sections without titles as well, so it can be larger than the number of rows.
    // page_home_show_items_with_rmb_id uses it as an upper bound for row ids and skips ids that
    // have no widget.
    if (cd) ++cd->section_count;
    // A section with action 1 and an address supplies the link button. It does not stop there: if
    // it also has titles, it gets a row below like the others.
    if (s->action == 1 && vstring_cstr(&s->url)) {
      WIDGET* b = create_button(PAGE_HOME_CATEGORY_BTN_ID, page->content, row(HOME_ROW_CATEGORY_BTN), 1, 0, "");
      if (b) {
        set_widget_data(b, new (std::nothrow) home_link{text_of(s->url), text_of(s->en_title), text_of(s->ch_title)});
        connect_event(b, EVENT_DESTROY, nullptr, free_link, 0);
        connect_event(b, EVENT_LCLICK, nullptr, on_link_click, 0);
        set_widget_render_handler(b, page_home_category_btn_paint);
      }
    }
    const uint32_t titles = list_size(&s->movies);
    if (titles == 0) continue;
    // The first row uses the starting rectangle and later ones move down by one row height, so
    // rows 1, 2 and 3 begin at 0, 41 and 82 from the start.
    if (rows_made > 0) {
      running.top += 41;
      running.bottom += 41;
    }
    // Row ids start at 1 because 0 means no open section. An id is used up even when creating its
    // widget fails.
    const int id = 1 + rows_made++;
    WIDGET* r = create_widget(id, page->content, &running, 1, 0, WIDGET_TYPE_PLAIN);
    if (!r) continue;
    auto* rd = new (std::nothrow) home_recommend_row{};
    if (rd) {
      rd->section = s->index;
      rd->title = text_of(s->recommend_title);
      rd->action = s->action;
      rd->special_theatre = text_of(s->special_theater);
      rd->en_title = text_of(s->en_title);
      rd->link_title = text_of(s->ch_title);
      rd->host_parent = page->host ? get_parent_widget(page->host) : nullptr;
      rd->page = page;
    }
    set_widget_data(r, rd);
    set_widget_render_handler(r, page_home_section_row_paint);
    connect_event(r, EVENT_DESTROY, nullptr, free_section_row, 0);
    connect_event(r, EVENT_LCLICK, nullptr, on_section_toggle, 0);
    click_stat(r, kClickSection + static_cast<uint32_t>(id - 1), 0);
    if (open != 0 && static_cast<uint32_t>(section_place) == open) remembered = r;
    // Only sections with action 0 can be opened, which is the same test the toggle makes, so the
    // others need no title widgets or poster queue.
    if (s->action != 0 || !rd) continue;
    // A failed queue costs only the pictures; the titles below are still created.
    if (app_main_poster_create(&rd->queue, titles, r) != 0) rd->queue = nullptr;
    int k = 0;
    for (t_list_node* m = list_begin(&s->movies); m != list_end(&s->movies); m = m->_nxt_node, ++k) {
      auto* mi = static_cast<movie_data_recommend_movie_info*>(m->_data);
      if (!mi) continue;
      const KX_RECT none{0, 0, 0, 0};
      // The id encodes section and position: the third title of section 2 is 20002. The toggle
      // finds titles by counting up from section * 10000, so a change to this scheme must be made
      // in both places.
      WIDGET* t = create_widget(id * 10000 + k, page->content, &none, 0, 0, WIDGET_TYPE_PLAIN);
      if (!t) continue;
      auto* td = new (std::nothrow) home_recommend_movie_row{};
      if (td) {
        td->movie_id = mi->movie_id;
        td->title = text_of(mi->title);
        td->intro = text_of(mi->single_intro);
        td->score = text_of(mi->score);
        td->version = text_of(mi->version);
        td->pay_type = mi->pay_type;
      }
      set_widget_data(t, td);
      set_widget_render_handler(t, page_home_title_row_paint);
      connect_event(t, EVENT_LCLICK, nullptr, on_title_row_event, 0);
      connect_event(t, EVENT_DESTROY, nullptr, free_title_row, 0);
      if (rd->queue) {
        app_main_poster_item item{};
        item.widget = t;
        item.movie_id = mi->movie_id;
        item.episode_index = -1;
        item.use_cache = 0;
        item.kind = MOVIE_DATA_POSTER_TITLE;
        item.callback = on_title_poster;
        app_main_poster_add(rd->queue, &item);
      }
    }
    // Started only after the titles have been added to the queue.
    if (rd->queue) app_main_poster_start_download(rd->queue);
  }
  // The section saved open opens again once the page shows. The saved
  // value is the section's place in the document, which the rows' ids
  // follow only while every section has titles.
  if (open != 0 && remembered) {
    connect_event(remembered, PAGE_HOME_REOPEN_EVENT, nullptr, on_section_toggle, 0);
    if (EVENT* e = create_event(remembered, PAGE_HOME_REOPEN_EVENT, nullptr, nullptr)) {
      // When posting fails the event is still ours and has to be destroyed. When it succeeds, the
      // toggle runs later with open_section still 0, so it opens the section instead of closing
      // it.
      if (post_event(e) != 0) destroy_event(e);
    }
  }
}

// Call only once the carousel's widgets are gone, because they point at these items.
void free_items(page_home* page) {
  for (home_big_poster_item* i : page->items) {
    if (i->canvas) destroy_canvas(i->canvas);
    delete i;
  }
  page->items.clear();
}

// Can be called repeatedly: each pointer is tested and then cleared, so page_home_destroy works
// after page_home_inactivate.
void tear_down(page_home* page) {
  // The queue's answers are dropped once it is gone.
  if (page->big_queue) {
    app_main_poster_destroy(page->big_queue);
    page->big_queue = nullptr;
  }
  if (page->carousel) remove_timer(page->carousel, PAGE_HOME_CAROUSEL_TIMER);
  if (page->header) destroy_widget(page->header);
  if (page->body) destroy_widget(page->body);
  // The content, spinner and carousel sit below the body and go with it, so their pointers are
  // only cleared. The section queues are released by the rows' own destroy handlers.
  page->header = page->body = page->content = page->spinner = page->carousel = nullptr;
  free_items(page);
}

// The request is a local or soon-deleted record of the caller, so the called function has to take
// what it needs before it returns.
int request_home(const movie_data_request& r) { return g_calls->get_home_page_frame(&r, _page_home_data_callback); }

// Gives null both for a missing widget and for one whose record has already been freed; the
// carousel handlers rely on that to do nothing.
home_carousel* carousel_of(WIDGET* c) { return c ? static_cast<home_carousel*>(get_widget_data(c)) : nullptr; }

KX_POINT offset_of(WIDGET* c) {
  KX_POINT p{};
  get_container_content_offset(c, &p);
  return p;
}

void set_offset(WIDGET* c, int x, int y, int animated) {
  const KX_POINT p{x, y};
  set_container_content_offset(c, &p, animated);
}

}  // namespace

void page_home_set_calls(const page_home_calls* calls) { g_calls = calls ? calls : &kReal; }

int page_home_create(page_home** out) {
  if (!out) return -1;
  *out = new (std::nothrow) page_home{};
  return *out ? 0 : 1025;
}

int page_home_activate(page_home* page, page_home_saved_state* state) {
  if (!page || !state || !state->parent) return -1;
  page->activation = *state;
  page->host = state->parent;

  page->header = create_widget(0, page->host, row(1), 1, 0, WIDGET_TYPE_PLAIN);
  if (page->header) set_widget_render_handler(page->header, app_main_header_paint);

  KX_RECT body{};
  get_widget_client_rect(page->host, &body);
  // The body takes what the header leaves: with a client top of 0 and a header row 40 high it
  // begins at 40.
  body.top += row(1)->bottom - row(1)->top;
  page->body = create_widget(PAGE_HOME_BODY_ID, page->host, &body, 1, 0, WIDGET_TYPE_PLAIN);
  // Without a body there is no id to tag the request with, so activation fails here. The header,
  // spinner and content may be missing without stopping it.
  if (!page->body) {
    tear_down(page);
    return 1025;
  }
  set_widget_render_handler(page->body, page_home_body_paint);

  // Relative to the body, hence the origin at 0, 0 although the body itself starts below the
  // header.
  const KX_RECT inner{0, 0, body.right - body.left, body.bottom - body.top};
  page->content = create_container(0, page->body, &inner, 0, 1);
  if (page->content) {
    set_container_scrollbar_enable(page->content, 1);
    set_container_bounces(page->content, 0);
    set_widget_data(page->content, new (std::nothrow) home_content{0, 0, page});
    connect_event(page->content, EVENT_DESTROY, nullptr, free_content, 0);
  }

  page->spinner = create_image(0, page->content ? page->content : page->body, row(HOME_ROW_SPINNER), 1, 0);
  if (page->spinner) {
    const char* base = get_resource_path();
    const std::string gif = std::string(base ? base : "") + "image/app_common/home_loading.gif";
    // A missing image is only recorded; the page carries on with an empty spinner.
    if (image_load_from_file(page->spinner, gif.c_str()) != 0) resource_record_miss("image:" + gif);
    image_set_gif_support_transparent(page->spinner, 0);
    image_set_blend_mode(page->spinner, 8);
  }

  movie_data_request r{};
  r.use_cache = page->activation.words[PAGE_HOME_USE_CACHE];
  // The body's internal id identifies this showing of the page. _page_home_data_callback uses it
  // to drop an answer that comes after the body is gone.
  r.iid = static_cast<uint32_t>(get_widget_internal_id(page->body));
  r.page = page;
  const int rc = request_home(r);
  if (rc != 0) {
    // The null state means nothing is saved, so the caller's record stays as it was.
    page_home_inactivate(page, nullptr);
    return rc;
  }
  return 0;
}

int page_home_inactivate(page_home* page, page_home_saved_state* state) {
  if (!page) return -1;
  if (state) {
    *state = page->activation;
    // The next activation passes this on as the request's use_cache.
    state->words[PAGE_HOME_USE_CACHE] = 1;
    if (home_carousel* c = carousel_of(page->carousel)) {
      // Rounded down to a whole poster: a drag or turn in flight is not kept
      // half-way.
      const KX_POINT o = offset_of(page->carousel);
      // With a step of 316, an offset of 700 is saved as 700 - 68 = 632, the start of slot 2.
      // Negative offsets are saved as 0.
      const int32_t x = o.x > 0 ? o.x - o.x % static_cast<int32_t>(c->step) : 0;
      state->words[PAGE_HOME_OFFSET_VALID] = 1;
      state->words[PAGE_HOME_OFFSET_X] = static_cast<uint32_t>(x);
      state->words[PAGE_HOME_OFFSET_Y] = 0;
    }
  }
  // Comes last because it frees the carousel record that was just read.
  tear_down(page);
  return 0;
}

int page_home_destroy(page_home* page) {
  if (!page) return -1;
  tear_down(page);
  delete page;
  return 0;
}

// Only records the section for the next activation; it does not open or close a row.
int page_home_set_tab_index(page_home* page, uint32_t section_id) {
  if (!page) return -1;
  page->activation.words[PAGE_HOME_OPEN_SECTION] = section_id;
  return 0;
}

// The count is the number of real posters, without the two copies at the ends.
int page_home_get_big_pst_info(page_home* page, uint32_t* count, uint32_t* current) {
  home_carousel* c = page ? carousel_of(page->carousel) : nullptr;
  if (!c) return -1;
  if (count) *count = c->count;
  if (current) *current = c->current;
  return 0;
}

uint32_t page_home_poster_count(page_home* page) {
  home_carousel* c = page ? carousel_of(page->carousel) : nullptr;
  return c ? c->count : 0;
}

WIDGET* page_home_get_content(page_home* page) { return page ? page->content : nullptr; }
WIDGET* page_home_get_carousel(page_home* page) { return page ? page->carousel : nullptr; }

int _page_home_data_callback(movie_data_callback_param* param) {
  if (!param) return -1;
  // The page body is checked before the record: the record goes with it.
  if (!is_widget_internal_id_valid(static_cast<int>(param->iid))) return -1;
  auto* page = static_cast<page_home*>(param->page);
  // The page pointer may be used only after the id test above. This second test makes sure that
  // the living body is this page's own.
  if (!page || !page->body || get_widget_internal_id(page->body) != static_cast<int>(param->iid)) return -1;
  auto* home = static_cast<movie_data_home_page_frame*>(param->result);
  // A denied request is not offered for retry: it removes the spinner and returns 0 below.
  if (param->status != MOVIE_DATA_STATUS_OK && param->status != MOVIE_DATA_STATUS_DENIED) {
    auto* copy = new (std::nothrow) movie_data_request{};
    if (copy) {
      // The retry keeps the same cache choice, id and page, so its answer goes through the same
      // checks as the first.
      copy->use_cache = param->request ? param->request->use_cache : page->activation.words[PAGE_HOME_USE_CACHE];
      copy->iid = param->iid;
      copy->page = page;
      // The spinner stays until the retry's answer.
      if (g_calls->show_network_problem_wnd(_page_home_network_error_handler, copy) == 0) return 0;
      delete copy;
    }
  }
  if (page->spinner) {
    destroy_widget(page->spinner);
    page->spinner = nullptr;
  }
  if (param->status != MOVIE_DATA_STATUS_OK) return param->status == MOVIE_DATA_STATUS_DENIED ? 0 : -1;
  if (!home) return -1;

  // The empty test keeps a second answer from building a second queue and carousel.
  if (list_size(&home->big_posters) > 0 && page->items.empty()) {
    const uint32_t n = list_size(&home->big_posters);
    bool ok = app_main_poster_create(&page->big_queue, n, page->body) == 0;
    for (t_list_node* it = list_begin(&home->big_posters); ok && it != list_end(&home->big_posters);
         it = it->_nxt_node) {
      auto* b = static_cast<movie_data_big_poster_info*>(it->_data);
      if (!b) continue;
      auto* item = new (std::nothrow) home_big_poster_item{};
      if (!item) {
        ok = false;
        break;
      }
      item->movie_id = b->movie_id;
      item->title = text_of(b->title);
      item->short_intro = text_of(b->short_intro);
      item->page = page;
      app_main_poster_item req{};
      // The queue hands this pointer back to on_big_poster. It stays valid while the vector grows,
      // because the vector holds pointers and not the items themselves.
      req.widget = item;
      req.movie_id = b->movie_id;
      req.episode_index = -1;
      req.use_cache = g_big_poster_cached;
      req.kind = MOVIE_DATA_POSTER_BIG;
      req.callback = on_big_poster;
      app_main_poster_add(page->big_queue, &req);
      page->items.push_back(item);
    }
    // After a failure part way, the items made so far stay in page->items without a carousel, and
    // tear_down frees them.
    if (ok) {
      app_main_poster_start_download(page->big_queue);
      build_carousel(page);
    }
  }

  build_sections(page, home);
  if (vstring_cstr(&home->ranking_url)) {
    WIDGET* b = create_button(0, page->content, row(HOME_ROW_RANKING_BTN), 1, 0, "");
    if (b) {
      set_widget_data(b, new (std::nothrow) home_link{text_of(home->ranking_url), text_of(home->ranking_en_title),
                                                      text_of(home->ranking_ch_title)});
      connect_event(b, EVENT_DESTROY, nullptr, free_link, 0);
      connect_event(b, EVENT_LCLICK, nullptr, on_link_click, 0);
      set_widget_render_handler(b, page_home_ranking_btn_paint);
    }
  }
  return 0;
}

// Owns the request copy and deletes it whichever button was pressed. Button 1 sends the request
// again, button 2 switches to the local pages, and any other value just closes the matter.
int _page_home_network_error_handler(int button, void* request_copy) {
  auto* copy = static_cast<movie_data_request*>(request_copy);
  if (button == 1 && copy) {
    // A page gone meanwhile drops the answer by the body's internal id.
    if (is_widget_internal_id_valid(static_cast<int>(copy->iid))) request_home(*copy);
  } else if (button == 2) {
    g_calls->switch_to_local();
  }
  delete copy;
  return 0;
}

// ---- sections ----

int page_home_show_items_with_rmb_id(WIDGET* content, int s) {
  auto* cd = content ? static_cast<home_content*>(get_widget_data(content)) : nullptr;
  if (!cd || s <= 0) return -1;
  WIDGET* srow = get_sub_widget_by_id(content, s);
  auto* sd = srow ? static_cast<home_recommend_row*>(get_widget_data(srow)) : nullptr;
  const uint32_t o = cd->open_section;
  if (sd && sd->action == 0) {
    int shrink = 0, growth = 0;
    const int rows = static_cast<int>(cd->section_count);
    if (o != 0) {
      for (int k = 0; k < 10000; ++k) {
        WIDGET* t = get_sub_widget_by_id(content, static_cast<int>(o) * 10000 + k);
        if (!t) break;
        set_widget_visible(t, 0);
        shrink += 85;
      }
      WIDGET* first = get_sub_widget_by_id(content, 1);
      KX_RECT r{};
      if (first) get_widget_rect(first, &r);
      // Row 1 does not move, so its rectangle is the anchor from which the others are stacked
      // again without gaps. An id without a widget leaves the anchor unchanged and takes up no
      // space.
      for (int id = 2; id <= rows; ++id) {
        WIDGET* w = get_sub_widget_by_id(content, id);
        if (!w) continue;
        r.top = r.bottom;
        r.bottom = r.top + 41;
        set_widget_rect(w, &r);
        invalidate_widget(w, nullptr);
      }
    }
    KX_RECT srect{};
    // Read after the rows were stacked again; the earlier position would still include the titles
    // of the section just closed.
    get_widget_rect(srow, &srect);
    if (static_cast<uint32_t>(s) != o) {
      int y = srect.bottom;
      for (int k = 0; k < 10000; ++k) {
        WIDGET* t = get_sub_widget_by_id(content, s * 10000 + k);
        if (!t) break;
        const KX_RECT tr{0, y, 320, y + 85};
        set_widget_rect(t, &tr);
        set_widget_visible(t, 1);
        invalidate_widget(t, nullptr);
        y += 85;
        growth += 85;
      }
      // Rows below the opened section continue from where its last title ended.
      for (int id = s + 1; id <= rows; ++id) {
        WIDGET* w = get_sub_widget_by_id(content, id);
        if (!w) continue;
        const KX_RECT rr{srect.left, y, srect.right, y + 41};
        set_widget_rect(w, &rr);
        invalidate_widget(w, nullptr);
        y += 41;
      }
    }
    KX_SIZE size{};
    get_container_size(content, &size);
    KX_RECT client{};
    get_widget_client_rect(content, &client);
    const KX_RECT cr{0, 0, size.x, size.y + growth - shrink};
    set_container_rect(content, &cr);
    if (static_cast<uint32_t>(s) != o) {
      // Not past the end of the content: a short section scrolls only as
      // far as there is content below it.
      int top = srect.top;
      const int max = cr.bottom - (client.bottom - client.top);
      // With content 900 high and a view of 400, a row at 600 scrolls only to 500. If the content
      // is shorter than the view, max is negative and the offset becomes 0.
      if (top > max) top = max > 0 ? max : 0;
      set_offset(content, 0, top, 1);
    }
    invalidate_widget(content, nullptr);
    set_container_vertical_scrollbar_visible(content, 1);
    set_container_show_scrollbar_on_drag(content, 1);
  }
  cd->open_section = static_cast<uint32_t>(s) == o ? 0 : static_cast<uint32_t>(s);
  if (srow) invalidate_widget(srow, nullptr);
  // Keeps the page's saved state in step, so leaving the page at any time remembers the right
  // section.
  if (cd->page) page_home_set_tab_index(cd->page, cd->open_section);
  return 0;
}

// ---- the carousel ----

int32_t page_home_carousel_snap(int32_t start_x, int32_t x, uint32_t step_u, uint32_t snap_u) {
  const int32_t step = static_cast<int32_t>(step_u), snap = static_cast<int32_t>(snap_u);
  if (step <= 0) return x;
  int32_t r = x % step;
  // The remainder in C++ takes the sign of x, so it is moved into 0 to step - 1: for x = -20 it
  // becomes 296, and the result is 0.
  if (r < 0) r += step;
  if (x > start_x) return r > snap ? x + (step - r) : x - r;
  return step - r <= snap ? x + (step - r) : x - r;
}

int page_home_carousel_timer(WIDGET* w, int, void* param, int*) {
  if (event_value_of(param) != PAGE_HOME_CAROUSEL_TIMER) return 1;
  home_carousel* c = carousel_of(w);
  if (!c) return 1;
  const KX_POINT o = offset_of(w);
  // Marks the scroll as a deliberate move, so that page_home_carousel_decelerate_begin does not
  // stop it.
  c->snapping = 1;
  set_offset(w, o.x + static_cast<int>(c->step), o.y, 1);
  return 0;
}

int page_home_carousel_drag_begin(WIDGET* w, int) {
  home_carousel* c = carousel_of(w);
  if (!c) return 0;
  // page_home_carousel_snap needs this starting offset to tell the direction of the drag.
  c->drag_start_x = offset_of(w).x;
  c->snapping = 0;
  // The automatic turn is held while the user drags, and page_home_carousel_drag_end starts a full
  // interval again.
  if (c->timer_running) {
    remove_timer(w, PAGE_HOME_CAROUSEL_TIMER);
    c->timer_running = 0;
  }
  return 0;
}

int page_home_carousel_drag_end(WIDGET* w, int) {
  home_carousel* c = carousel_of(w);
  if (!c) return 0;
  const KX_POINT o = offset_of(w);
  const int32_t x = page_home_carousel_snap(c->drag_start_x, o.x, c->step, c->snap);
  // Must be set before the scroll starts, since the deceleration handler reads it. If the offset
  // is already on a slot there is no snap to protect.
  c->snapping = x != o.x ? 1 : 0;
  set_offset(w, x, o.y, 1);
  if (!c->timer_running) {
    add_timer(w, PAGE_HOME_CAROUSEL_TIMER, 5000);
    c->timer_running = 1;
  }
  return 0;
}

int page_home_carousel_decelerate_begin(WIDGET* w, int) {
  home_carousel* c = carousel_of(w);
  if (!c) return 0;
  // The fling stops where it is; a snap the drag's end started goes on (it
  // would otherwise be stopped half-way between two posters).
  if (c->snapping) return 0;
  const KX_POINT o = offset_of(w);
  set_offset(w, o.x, o.y, 0);
  return 0;
}

// Runs after each animated scroll to work out the current poster and to make the wrap. With three
// posters, slots 0 to 4 give the indexes 2, 0, 1, 2, 0.
int page_home_carousel_animation_end(WIDGET* w, int) {
  home_carousel* c = carousel_of(w);
  if (!c || c->count == 0) return 0;
  c->snapping = 0;
  const KX_POINT o = offset_of(w);
  const int32_t step = static_cast<int32_t>(c->step);
  const int32_t n = static_cast<int32_t>(c->count);
  int32_t x = o.x < 0 ? 0 : o.x;
  if (x > step * (n + 1)) x = step * (n + 1);
  const int32_t k = x / step;
  c->current = static_cast<uint32_t>(k == 0 ? n - 1 : k <= n ? k - 1 : 0);
  if (c->dots) {
    set_widget_data(c->dots, reinterpret_cast<void*>(static_cast<uintptr_t>(c->current)));
    invalidate_widget(c->dots, nullptr);
  }
  // The jump from an end copy to the real poster is not animated, and since both show the same
  // picture the turn looks endless. With three posters, offset 0 becomes 948 and 1264 becomes 316.
  if (x <= 0) set_offset(w, step * n, o.y, 0);
  else if (x >= step * (n + 1)) set_offset(w, step, o.y, 0);
  return 0;
}
