/*
 * Paints the main frame's widgets and turns presses on them into page changes. Handlers find the
 * app_main_wnd record through the owner window's data, or through the button data for navigation
 * buttons. Button pictures follow the record's page and sub_index; page clicks fill an
 * app_main_page_change_request for app_main_wnd_page_change, which updates those fields. Page
 * states are shared through the scheduler's main_block, which the navigation buttons read and
 * write back. The local button differs: its widget data is the unfinished-download count itself.
 */
#include "app/main_wnd/app_main_func.h"

#include <cstdio>
#include <cstdlib>

#include "app/core/app_module.h"
#include "app/core/app_module_scheduler.h"
#include "app/main_wnd/app_main_draw.h"
#include "app/main_wnd/app_main_table.h"
#include "app/main_wnd/app_main_wnd.h"
#include "app/pages/page_rightsinfo_feedback.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/resource/resource.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"

namespace {

app_main_wnd* record_of(WIDGET* w) {
  // Every widget of the frame reaches the record through the main window.
  WIDGET* window = get_owner_window(w);
  // The button's own data is no substitute: the local button keeps a count there and a navigation
  // button its app_main_nav_btn_data.
  return window ? static_cast<app_main_wnd*>(get_widget_data(window)) : nullptr;
}

KX_RECT client(WIDGET* w) {
  KX_RECT r{};
  get_widget_client_rect(w, &r);
  return r;
}

int draw_state_button(WIDGET* w, CANVAS* canvas, const char* name, bool down) {
  const KX_RECT r = client(w);
  app_draw_resource(canvas, get_resource3("app_main_wnd", name, down ? "down" : "normal"), &r, 7);
  return 0;
}

app_module_scheduler* scheduler() {
  app_module_scheduler* s = nullptr;
  app_module_get_module_scheduler(&s);
  return s;
}

// Finds the category tabs by widget id, which is the tab index 1 to 4 given when the buttons are
// created, so both the old and the new selection are redrawn.
void repaint_nav(app_main_wnd* wnd) {
  if (!wnd || !wnd->nav_bar) return;
  for (int id = 1; id <= 4; ++id)
    if (WIDGET* b = get_sub_widget_by_id(wnd->nav_bar, id)) invalidate_widget(b, nullptr);
}

void repaint_bottom(app_main_wnd* wnd) {
  for (WIDGET* b : wnd->bottom_btns)
    if (b) invalidate_widget(b, nullptr);
}

// Both arrays are indexed by a number from 1 to 4 less one, the button order here and the page's
// sub_index below, so their entries must stay in the same order.
const char* const kNavTabs[] = {"movie_nav_tab", "series_nav_tab", "tv_nav_tab", "comics_nav_tab"};
const char* const kHeadBars[] = {"movie", "series", "tv", "comics"};

}  // namespace

int app_main_window_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  const KX_RECT all = client(w);
  fill_canvas(canvas, 0xFFF9F9F9u, &all);
  return 0;
}

int app_main_wnd_body_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  const KX_RECT all = client(w);
  fill_canvas(canvas, 0xFFC2C2C2u, &all);
  return 0;
}

int app_main_header_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  KX_RECT all{};
  get_widget_client_rect(w, &all);
  fill_canvas(canvas, 0xFF000000u, &all);
  const KX_RECT r = client(w);
  app_draw_resource(canvas, get_resource2("app_main_wnd", "app_main_wnd_title_bg"), &r, 7);
  app_draw_resource(canvas, get_resource2("app_main_wnd", "logo"), app_main_get_table(2), 7);
  app_draw_resource(canvas, get_resource2("app_main_wnd", "logo_page_home"), app_main_get_table(4), 7);
  return 0;
}

int app_main_header_type_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  const KX_RECT r = client(w);
  app_draw_resource(canvas, get_resource2("app_main_wnd", "app_main_wnd_title_bg"), &r, 7);
  app_draw_resource(canvas, get_resource2("app_main_wnd", "logo"), app_main_get_table(2), 7);
  app_main_wnd* wnd = record_of(w);
  if (wnd && wnd->sub_index >= 1 && wnd->sub_index <= 4)
    app_draw_resource(canvas, get_resource4("app_main_wnd", "page_category", "head_bar", kHeadBars[wnd->sub_index - 1]),
                      app_main_get_table(3), 7);
  return 0;
}

int app_main_bottom_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  const KX_RECT all = client(w);
  fill_canvas(canvas, 0xFF000000u, &all);
  return 0;
}

int app_main_home_btn_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  app_main_wnd* wnd = record_of(w);
  // A new record has sub_index 0 before any page is shown, so the page test keeps the home button
  // from looking pressed while the frame loads.
  return draw_state_button(w, canvas, "home_btn", wnd && wnd->page && wnd->sub_index == 0);
}

int app_main_channel_btn_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  app_main_wnd* wnd = record_of(w);
  return draw_state_button(w, canvas, "channel_btn", wnd && wnd->page && wnd->sub_index >= 1 && wnd->sub_index <= 4);
}

int app_main_search_btn_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  app_main_wnd* wnd = record_of(w);
  return draw_state_button(w, canvas, "search_btn", wnd && wnd->page && wnd->sub_index == 5);
}

int app_main_history_btn_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  app_main_wnd* wnd = record_of(w);
  return draw_state_button(w, canvas, "history_btn", wnd && wnd->page && wnd->sub_index == 6);
}

int app_main_local_btn_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  const KX_RECT r = client(w);
  app_draw_resource(canvas, get_resource3("app_main_wnd", "local_btn", "normal"), &r, 7);
  const auto count = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(get_widget_data(w)));
  if (count == 0) return 0;
  char text[8];
  // A count of 9 shows as 9 on the circle, 12 as 12 and 150 as 99, the last two on the eclipse
  // picture.
  std::snprintf(text, sizeof text, "%d", static_cast<int>(count > 99 ? 99 : count));
  KX_RECT badge = *app_main_get_table(34);
  app_draw_resource(canvas, get_resource4("app_main_wnd", "local_btn", "count", count < 10 ? "circle" : "eclipse"),
                    &badge, 7);
  // Moved only after the picture is drawn, so the 5 points lift a two-digit number and not its
  // background: the text rectangle goes from 0..32 to -5..27.
  if (count >= 10) {
    badge.top -= 5;
    badge.bottom -= 5;
  }
  app_draw_text(canvas, "10_white_center_bold", text, &badge, false);
  return 0;
}

int app_main_nav_btns_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  auto* data = static_cast<app_main_nav_btn_data*>(get_widget_data(w));
  if (!data || data->order < 1 || data->order > 4) return 0;
  // The click handler sends order as sub_index, so the two match for the tab whose page is shown.
  const bool selected = data->wnd && data->order == data->wnd->sub_index;
  const KX_RECT r = client(w);
  app_draw_resource(canvas,
                    get_resource4("app_main_wnd", "nav", kNavTabs[data->order - 1], selected ? "selected" : "unselected"),
                    &r, 7);
  return 0;
}

int app_main_copyright_btn_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  return draw_state_button(w, canvas, "copyright_btn", test_widget_attribute(w, WIDGET_ATTR_PRESSED) != 0);
}

int app_main_home_btn_click(WIDGET* w, int, void*, int*) {
  app_main_wnd* wnd = record_of(w);
  app_module_scheduler* s = scheduler();
  if (!wnd) return 0;
  app_main_page_change_request req{};
  if (s) req.states.home = s->main_block.page_states.home;
  app_main_wnd_page_change(wnd, &req);
  repaint_bottom(wnd);
  // Opening a category page hides this button, so going home has to bring it back.
  if (wnd->about_btn) set_widget_visible(wnd->about_btn, 1);
  return 0;
}

int app_main_nav_category_btn_click(WIDGET* w, int, void*, int*) {
  app_main_wnd* wnd = record_of(w);
  if (!wnd) return 0;
  app_main_page_change_request req{};
  req.page_type = APP_MAIN_PAGE_CATEGORY;
  // category_index remembers the last category opened, 1 at first, so this button returns there.
  req.sub_index = req.extra = wnd->category_index;
  app_main_wnd_page_change(wnd, &req);
  invalidate_widget(w, nullptr);
  return 0;
}

int app_main_local_btn_click(WIDGET*, int, void*, int*) {
  // The same switch arguments as button 2 of the network-problem window in app_main_wnd.cpp;
  // change both together.
  if (app_module_scheduler* s = scheduler()) app_module_scheduler_switch(s, 4, 2, nullptr, nullptr, 0, 2);
  return 0;
}

namespace {

int page_with_parent(WIDGET* w, int id, uint32_t type, uint32_t sub) {
  if (id != 527) return 0;
  app_main_wnd* wnd = record_of(w);
  if (!wnd) return 0;
  app_main_page_change_request req{};
  req.page_type = type;
  req.sub_index = req.extra = sub;
  WINDOW* main = app_main_wnd_get_body(wnd);
  WIDGET* parent = main ? &main->widget : nullptr;
  // Only the state of the page being opened gets the parent; app_main_wnd_page_change keeps a
  // parent that is already set.
  if (type == APP_MAIN_PAGE_SEARCH)
    req.states.search.parent = parent;
  else
    req.states.history.parent = parent;
  app_main_wnd_page_change(wnd, &req);
  return 0;
}

}  // namespace

int app_main_search_btn_click(WIDGET* w, int id, void*, int*) {
  return page_with_parent(w, id, APP_MAIN_PAGE_SEARCH, 5);
}

int app_main_history_btn_click(WIDGET* w, int id, void*, int*) {
  return page_with_parent(w, id, APP_MAIN_PAGE_HISTORY, 6);
}

int app_main_nav_btns_click(WIDGET* w, int, void*, int*) {
  auto* data = static_cast<app_main_nav_btn_data*>(get_widget_data(w));
  app_module_scheduler* s = scheduler();
  if (!data || !data->wnd) return 0;
  app_main_page_change_request req{};
  req.page_type = data->tab_type;
  req.sub_index = data->order;
  req.extra = data->tab_index;
  // The page being left writes its state into req.states during the change, and the block is
  // updated only on success, so a failed change leaves the shared states as they were.
  if (s) req.states = s->main_block.page_states;
  if (app_main_wnd_page_change(data->wnd, &req) == 0 && s) s->main_block.page_states = req.states;
  repaint_nav(data->wnd);
  return 0;
}

int app_main_copyright_btn_click(WIDGET* w, int, void*, int*) {
  app_main_wnd* wnd = record_of(w);
  const app_main_page_calls& c = app_main_wnd_calls();
  page_rightsinfo_feedback* page = nullptr;
  if (!wnd || c.page_rightsinfo_feedback_create(&page) != 0 || !page) return 0;
  // This page stays outside app_main_wnd_page_change: the shown page, sub_index and the button
  // pictures do not change.
  c.page_rightsinfo_feedback_init(page, wnd->main_window);
  return 0;
}

int app_main_local_btn_destroy(WIDGET*, int, void*, int*) {
  const app_main_page_calls& c = app_main_wnd_calls();
  if (c.local_set_unfinished_task_num_handler) {
    local_module* local = nullptr;
    if (app_module_scheduler* s = scheduler()) local = s->local;
    // Unhooks the badge callback, so the module does not report a count to a button that no longer
    // exists.
    if (local) c.local_set_unfinished_task_num_handler(local, nullptr, nullptr);
  }
  return 0;
}

int app_main_nav_btns_destroy(WIDGET* w, int, void*, int*) {
  auto* data = static_cast<app_main_nav_btn_data*>(get_widget_data(w));
  // page_url comes from strdup and data from new, hence free for one and delete for the other; the
  // button owns both.
  if (data) std::free(data->page_url);
  delete data;
  set_widget_data(w, nullptr);
  return 0;
}

int app_main_local_btn_set_unfinished_num(WIDGET* local_btn, uint32_t count) {
  if (!local_btn || !is_widget_valid(local_btn)) return -1;
  set_widget_data(local_btn, reinterpret_cast<void*>(static_cast<uintptr_t>(count)));
  invalidate_widget(local_btn, nullptr);
  return 0;
}
