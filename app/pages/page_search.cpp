/*
 * Builds and takes down the search page, and fills its hot-key rows when the catalogue's reply
 * arrives. Activation makes the widgets under the slot's parent, restores the typed key and sends
 * a request that carries the page pointer and the page window's internal id; the reply callback
 * compares that id with the live window before it adds sections. The box and the buttons reach one
 * shared page_search_state through their widget data. Deactivation saves the key, destroys the
 * widgets and clears the state, so the same object can be activated again.
 */
#include "app/pages/page_search.h"

#include <cstring>
#include <new>
#include <string>

#include "app/core/stat.h"
#include "app/data/movie_data.h"
#include "app/data/movie_data_movie_info.h"
#include "app/main_wnd/app_main_draw.h"
#include "toolkit/event/event.h"
#include "toolkit/graphic/font/textenv.h"
#include "toolkit/ios_interface/paths.h"
#include "toolkit/resource/resource.h"
#include "toolkit/widget/button.h"
#include "toolkit/widget/edit.h"
#include "toolkit/widget/widget.h"

namespace {

constexpr int kNoArgument = 1624;
constexpr int kReturnKeySearch = 6;
constexpr int kButtonGap = 20;
// In bytes, without the terminator; a longer section title is cut.
constexpr uint32_t kSectionTitleMax = 127;
constexpr uint32_t kClickSearch = 0x01030100;
constexpr uint32_t kClickHotKey = 0x01030200;

const KX_RECT& row(int index) { return *page_search_get_table(index); }

void click_stat(WIDGET* w, uint32_t code, uint32_t movie_id) {
  _CLICK_STAT_DATA d{};
  d.data[0] = static_cast<int32_t>(code);
  d.data[1] = static_cast<int32_t>(movie_id);
  set_widget_click_stat(w, stat_click_callback, &d);
}


// Handlers receive just the widget, so the page travels as its data. A null click leaves the
// button unconnected for a caller that connects its own events.
WIDGET* child_button(int id, WIDGET* parent, const KX_RECT& r, int visible, const char* face,
                     page_search_state* page, RENDER_HANDLER paint, EVENT_HANDLER click) {
  WIDGET* b = create_button(id, parent, &r, visible, 0, face);
  if (!b) return nullptr;
  set_widget_data(b, page);
  set_widget_render_handler(b, paint);
  if (click) connect_event(b, EVENT_LCLICK, nullptr, click, 0);
  return b;
}

// One section: its row, the title button and as many titles as fit the
// row; the first that does not fit ends the section.
void add_section(page_search_state* page, int k, int width, const movie_data_search_area& area) {
  const int height = row(9).bottom - row(9).top;
  // Sections stack downwards from 10: with a row(9) height of 30, section 2 spans 10 + 60 = 70 to
  // 100.
  const KX_RECT rr{0, 10 + height * k, width, 10 + height * (k + 1)};
  WIDGET* line = create_widget(k, page->hot_key_body, &rr, 1, 0, WIDGET_TYPE_PLAIN);
  if (!line) return;
  set_widget_render_handler(line, page_search_list_paint);
  char title[kSectionTitleMax + 1];
  const char* t = vstring_cstr(&area.sec_title);
  app_copy_cut_utf8(title, sizeof title, t ? t : "");
  WIDGET* head = create_button(k, line, &row(9), 1, 0, title);
  if (!head) return;
  set_widget_render_handler(head, page_search_hotkey_type_paint);
  KX_RECT last = row(9);
  int index = 1;
  bool ended = false;
  // The list walk offers no way to stop, so after the first title that does not fit, the flag
  // turns the remaining calls into no-ops.
  movie_data_list_each(&area.movies, [&](void* entry) {
    if (ended) return;
    auto* movie = static_cast<movie_data_search_hot_movie*>(entry);
    const char* name = vstring_cstr(&movie->title);
    const int w = app_text_width("14_black_left", name);
    const KX_RECT r{last.right + kButtonGap, last.top, last.right + kButtonGap + w, last.bottom};
    // With a width of 320, a previous right edge of 280 and a text 30 wide, the button would span
    // 300 to 330 and ends the section; one ending at exactly 320 still fits.
    if (r.right > width) {
      ended = true;
      return;
    }
    WIDGET* b = child_button(index++, line, r, 1, name ? name : "", page, page_search_hotkey_item_paint, nullptr);
    last = r;  // a button that cannot be made is skipped, its place kept
    if (!b) return;
    connect_event(b, EVENT_LCLICK, nullptr, page_serch_hot_key_onclick, 0);
    // A finger moved over a hot key searches too: the move must reach it.
    set_widget_can_drag(b, 1);
    connect_event(b, EVENT_DRAG, nullptr, page_serch_hot_key_onclick, 0);
    click_stat(b, kClickHotKey, movie->movie_id);
  });
}

}  // namespace

int page_search_create(page_search** out) {
  if (!out) return kNoArgument;
  *out = new (std::nothrow) page_search{};
  return *out ? 0 : 1025;
}

int page_search_destroy(page_search* page) {
  if (!page) return kNoArgument;
  // A null slot: the typed key is dropped, while widgets and resources still go before the object
  // does.
  page_search_deactivate(page, nullptr);
  delete page;
  return 0;
}

int page_search_activate(page_search* page, page_search_saved_state* slot) {
  if (!page || !slot || !slot->parent) return kNoArgument;
  page_search_state* st = page;
  // Deactivation takes a null body to mean an inactive page, so the body is set before anything
  // that may need taking down.
  st->body = slot->parent;
  const char* base = get_resource_path();
  load_resource_from_xmlfile((std::string(base ? base : "") + "search_window_res.xml").c_str());

  const KX_RECT window{0, 0, 320, 411};
  st->page_window = create_widget(0, st->body, &window, 1, 0, WIDGET_TYPE_PLAIN);
  if (!st->page_window) return 1025;
  set_widget_data(st->page_window, st);
  set_widget_render_handler(st->page_window, page_search_paint);

  if (WIDGET* bg = create_widget(1, st->page_window, &row(2), 1, 0, WIDGET_TYPE_PLAIN))
    set_widget_render_handler(bg, page_search_head_btn_paint);
  // Made hidden, and before the box: the page_search_clean_up call further down looks for this
  // button to show or hide it.
  st->clear_btn =
      child_button(3, st->page_window, row(3), 0, "", st, page_search_cancel_btn_paint, page_search_cancel_btn_click);
  st->edit = create_edit(2, st->page_window, &row(5), 1, 0, nullptr);
  if (st->edit) {
    set_widget_data(st->edit, st);
    set_widget_render_handler(st->edit, page_search_rect_bg_paint);
    // The slot's key is read up to its terminator or its size.
    char key[PAGE_SEARCH_KEY_SIZE];
    // Stops at 255 bytes, which leaves room for the terminator even when the slot's key has none.
    const size_t n = strnlen(slot->key, PAGE_SEARCH_KEY_SIZE - 1);
    std::memcpy(key, slot->key, n);
    key[n] = 0;
    if (n) edit_set_content(st->edit, key);
    edit_set_return_handler(st->edit, page_search_with_hot_key);
    // Runs on every change while editing (and as editing begins).
    edit_set_begin_handler(st->edit, page_search_clean_up);
    edit_set_keyborad_return_type(st->edit, kReturnKeySearch);
    // Called by hand once so that the clear button matches a key restored from the slot.
    page_search_clean_up(st->edit);
  }
  st->search_btn =
      child_button(4, st->page_window, row(6), 1, "搜索", st, page_search_btn_bg_paint, page_search_btn_click);
  if (st->search_btn) click_stat(st->search_btn, kClickSearch, 0);
  st->hot_key_body = create_widget(5, st->page_window, &row(8), 1, 0, WIDGET_TYPE_PLAIN);
  if (!st->hot_key_body) {
    // The null slot leaves the caller's saved key as it was.
    page_search_deactivate(page, nullptr);
    return 1025;
  }
  set_widget_render_handler(st->hot_key_body, page_search_body_paint);

  movie_data_request r{};
  r.use_cache = 0;
  // The reply brings this id back, and the callback uses it to tell whether the window that asked
  // still exists.
  r.iid = static_cast<uint32_t>(get_widget_internal_id(st->page_window));
  r.page = st;
  r.episode_index = -1;
  movie_data_get_search_page_info(&r, page_search_get_hotkeys_callback);  // a refusal leaves no hot keys
  return 0;
}

int page_search_deactivate(page_search* page, page_search_saved_state* slot) {
  if (!page) return kNoArgument;
  page_search_state* st = page;
  // Comes before the active test, so an inactive page, which has no box, leaves an empty key in
  // the slot. The box must still exist here for its text to be read.
  if (slot) {
    std::memset(slot->key, 0, sizeof slot->key);
    page_search_get_search_key(st, slot->key, sizeof slot->key);
  }
  if (!st->body) return 0;  // not active: nothing to take down
  // The page window goes last, after the widgets made inside it. Null entries are ones that could
  // not be made, as after a partly failed activation.
  for (WIDGET* w : {st->edit, st->clear_btn, st->search_btn, st->hot_key_body, st->page_window})
    if (w) destroy_widget(w);
  *st = page_search_state{};
  if (RESOURCE* group = get_resource1("search_window")) resourcemanager_destroy_resource(group);
  return 0;
}

WIDGET* page_search_get_search_edit(page_search_state* st) { return st ? st->edit : nullptr; }
WIDGET* page_search_get_search_clean_btn(page_search_state* st) { return st ? st->clear_btn : nullptr; }

int page_search_get_search_key(page_search_state* st, char* buffer, uint32_t size) {
  if (!st || !buffer || size == 0) return 1;
  buffer[0] = 0;
  if (st->edit) edit_get_content(st->edit, buffer, static_cast<int>(size - 1));
  return 0;
}

int page_search_get_hotkeys_callback(movie_data_callback_param* p) {
  // A failed or empty reply is dropped quietly: the page stays usable, without hot-key rows.
  if (!p || p->status != MOVIE_DATA_STATUS_OK || !p->page || !p->result) return 0;
  // The id first: the page record may be gone.
  if (!is_widget_internal_id_valid(static_cast<int>(p->iid))) return -1;
  auto* st = static_cast<page_search_state*>(p->page);
  // A valid id alone is not enough: the page may have been taken down and activated again, and
  // then its window has a different id from the one that asked.
  if (!st->page_window || get_widget_internal_id(st->page_window) != static_cast<int>(p->iid) || !st->hot_key_body)
    return -1;
  KX_RECT body{};
  get_widget_client_rect(st->hot_key_body, &body);
  const int width = body.right - body.left;
  auto* info = static_cast<movie_data_search_page_info*>(p->result);
  // Each filter's sections follow the previous filter's, so none overlap.
  int k = 0;
  // One counter runs through both loops: filters with 2 and 3 areas give rows 0, 1 and then 2, 3,
  // 4. The number serves as widget id and as vertical position.
  movie_data_list_each(&info->filters, [&](void* f) {
    movie_data_list_each(&static_cast<movie_data_search_filter*>(f)->areas, [&](void* area) {
      add_section(st, k++, width, *static_cast<movie_data_search_area*>(area));
    });
  });
  invalidate_widget(st->hot_key_body, nullptr);
  return 0;
}
