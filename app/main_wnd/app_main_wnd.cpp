/*
 * Builds the main frame and runs the pages in it. app_main_wnd_activate creates the window, bars
 * and spinner and requests the main frame; the answer arrives in _movie_data_main_frame_callback,
 * which adds the navigation buttons and opens the saved or default page through
 * app_main_wnd_page_change. Calls into the pages go through a replaceable table, g_calls.
 * app_main_wnd_inactivate tears the frame down and saves page states for the next activation;
 * app_main_wnd_destroy runs it if the window still exists. Late answers are matched to the window
 * by its internal id.
 */
#include "app/main_wnd/app_main_wnd.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "app/core/app_module.h"
#include "app/core/app_module_scheduler.h"
#include "app/core/stat.h"
#include "app/core/system_call.h"
#include "app/core/system_event.h"
#include "app/data/movie_data.h"
#include "app/local/local.h"
#include "app/main_wnd/app_common_msg_dialog.h"
#include "app/main_wnd/app_main_draw.h"
#include "app/main_wnd/app_main_func.h"
#include "app/pages/page_rightsinfo_feedback.h"
#include "runtime/common/list.h"
#include "toolkit/event/event.h"
#include "toolkit/ios_interface/paths.h"
#include "toolkit/resource/resource.h"
#include "toolkit/widget/button.h"
#include "toolkit/widget/image.h"
#include "toolkit/window/window.h"

namespace {

const app_main_page_calls kRealCalls = {
    page_home_create, page_home_activate, page_home_inactivate, page_home_destroy,
    page_category_create, page_category_activate, page_category_inactivate, page_category_destroy,
    page_search_create, page_search_activate, page_search_deactivate, page_search_destroy,
    page_search_result_create, page_search_result_activate, page_search_result_deactivate,
    page_search_result_destroy,
    page_history_create, page_history_activate, page_history_deactivate, page_history_destroy,
    page_rightsinfo_feedback_create, page_rightsinfo_feedback_init,
    local_set_unfinished_task_num_handler,
};
const app_main_page_calls* g_calls = &kRealCalls;
const app_main_page_calls& C() { return *g_calls; }

// Lives outside the record so that a frame left and entered again does not repeat the 3G notice;
// app_main_wnd_activate sets it whatever the network is.
bool g_activated_once = false;

const char kTitle[] = "提示";
const char kOk[] = "确定";

constexpr uint32_t kClickAbout = 0x00020101;
constexpr uint32_t kClickLocal = 0x00010102;
constexpr uint32_t kClickSearch = 0x00020102;
constexpr uint32_t kClickHistory = 0x00020103;
constexpr uint32_t kClickFirstTab = 0x00010101;
constexpr uint32_t kClickOtherTabs = 0x00010110;

void click_code(WIDGET* w, uint32_t code) {
  _CLICK_STAT_DATA d{};
  d.data[0] = static_cast<int32_t>(code);
  set_widget_click_stat(w, stat_click_callback, &d);
}

// Needs no answer, hence the null callback. If another message window is open the call fails and
// the notice is dropped.
void show_3g_warning(const char* message) {
  const char* const buttons[] = {kOk};
  app_common_show_msg_wnd(kTitle, message, 1, nullptr, buttons, nullptr, 0);
}

int on_network(system_event_param* p) {
  auto* wnd = static_cast<app_main_wnd*>(p ? p->data : nullptr);
  if (!wnd) return 0;
  // second is 0 without a network and 2 on 3G. Only the flag changes; no request is sent again
  // from here.
  wnd->no_network = p->second == 0 ? 1 : 0;
  if (p->second == 2) show_3g_warning("Wifi网络断开，当前正在使用3G网络！");
  return 0;
}

system_event* hub() {
  system_event* h = nullptr;
  app_module_get_system_event(&h);
  return h;
}

app_module_scheduler* scheduler() {
  app_module_scheduler* s = nullptr;
  app_module_get_module_scheduler(&s);
  return s;
}

WIDGET* child(WIDGET* parent, int id, int row, int visible, int type = WIDGET_TYPE_PLAIN) {
  return create_widget(id, parent, app_main_get_table(row), visible, 0, type);
}

// The request the catalogue answers; the window is checked by its
// internal id before the record is touched.
struct main_frame_request_copy {
  // The network-problem window answers after the callback has returned, so it gets its own heap
  // copy, which _movie_data_main_frame_network_error_handler deletes.
  movie_data_request request;
};

// Both callers give up r as soon as this returns: app_main_wnd_activate has it on the stack and
// the retry deletes its copy.
int request_main_frame(const movie_data_request& r) {
  return movie_data_get_main_frame(&r, _movie_data_main_frame_callback);
}

void free_tab_names(app_main_wnd* wnd) {
  for (char*& n : wnd->tab_names) {
    std::free(n);
    n = nullptr;
  }
  wnd->tab_name_count = 0;
}

// Destroys the shown page, saving its state into the block (none: nothing
// saved). False when a page refused to go (it stays shown).
bool destroy_shown_page(app_main_wnd* wnd, app_main_page_states* states) {
  if (!wnd->page) return true;
  app_main_page_states scratch{};
  // The page gets a block to write to in either case; without one from the caller its state ends
  // in scratch and is lost.
  app_main_page_states& s = states ? *states : scratch;
  const uint32_t sub = wnd->sub_index < APP_MAIN_CATEGORY_SLOTS ? wnd->sub_index : 0;
  switch (wnd->page_type) {
    case APP_MAIN_PAGE_HOME:
      C().page_home_inactivate(static_cast<page_home*>(wnd->page), &s.home);
      C().page_home_destroy(static_cast<page_home*>(wnd->page));
      break;
    case APP_MAIN_PAGE_CATEGORY:
    case APP_MAIN_PAGE_CATEGORY_2:
      C().page_category_inactivate(static_cast<page_category*>(wnd->page), &s.category[sub]);
      C().page_category_destroy(static_cast<page_category*>(wnd->page));
      break;
    case APP_MAIN_PAGE_SEARCH:
      // Search, search result and history can refuse to leave; the return comes before the
      // destroy, so wnd->page still points to a living page. Home and category pages are not
      // asked.
      if (C().page_search_deactivate(static_cast<page_search*>(wnd->page), &s.search) != 0) return false;
      C().page_search_destroy(static_cast<page_search*>(wnd->page));
      break;
    case APP_MAIN_PAGE_SEARCH_RESULT:
      if (C().page_search_result_deactivate(static_cast<page_search_result*>(wnd->page), &s.search_result) != 0)
        return false;
      C().page_search_result_destroy(static_cast<page_search_result*>(wnd->page));
      break;
    case APP_MAIN_PAGE_HISTORY:
      if (C().page_history_deactivate(static_cast<page_history*>(wnd->page), &s.history) != 0) return false;
      C().page_history_destroy(static_cast<page_history*>(wnd->page));
      break;
    default: break;
  }
  wnd->page = nullptr;
  return true;
}

void repaint_bottom(app_main_wnd* wnd) {
  for (WIDGET* b : wnd->bottom_btns)
    if (b) invalidate_widget(b, nullptr);
}

WIDGET* make_bottom_button(app_main_wnd* wnd, int id, int row, RENDER_HANDLER paint, EVENT_HANDLER click) {
  // The buttons' rows are taller than the bar; they are kept inside it.
  KX_RECT r = *app_main_get_table(row);
  const KX_RECT* bar = app_main_get_table(26);
  // The bar is 460 - 411 = 49 points high, so a button row of 0 to 60 ends at 49.
  if (r.bottom > bar->bottom - bar->top) r.bottom = bar->bottom - bar->top;
  WIDGET* b = create_button(id, wnd->bottom_bar, &r, 1, 0, "");
  if (!b) return nullptr;
  set_widget_data(b, wnd);
  set_widget_render_handler(b, paint);
  if (click) connect_event(b, EVENT_LCLICK, nullptr, click, 0);
  return b;
}

int on_unfinished_count(WIDGET* widget, uint32_t count) { return app_main_local_btn_set_unfinished_num(widget, count); }

}  // namespace

const app_main_page_calls& app_main_wnd_calls() { return C(); }
// Only the pointer is kept, so the table must outlive its use. Pages created through one table are
// destroyed through whichever is current, so swap it only while no page is shown.
void app_main_wnd_set_calls(const app_main_page_calls* calls) { g_calls = calls ? calls : &kRealCalls; }
void app_main_wnd_reset_first_activation_for_test() { g_activated_once = false; }

// Makes an empty record without a window; app_main_wnd_activate builds that. category_index starts
// at 1 so that the channel button has a category to open. Returns 1025 when memory is short.
int app_main_wnd_create(app_main_wnd** out) {
  if (!out) return -1;
  *out = new (std::nothrow) app_main_wnd{};
  if (!*out) return 1025;
  (*out)->category_index = 1;
  return 0;
}

// Passes no state block on, so whatever the shown page would save is lost; to keep it, call
// app_main_wnd_inactivate with a block first.
int app_main_wnd_destroy(app_main_wnd* wnd) {
  if (!wnd) return -1;
  // A frame freed without being left first still lets go of its window.
  if (wnd->main_window) app_main_wnd_inactivate(wnd, nullptr);
  delete wnd;
  return 0;
}

// Returns 1025 when the window, body or bottom bar cannot be made, leaving the parts already
// created in the record for app_main_wnd_inactivate to release; otherwise it returns the result of
// the main-frame request.
int app_main_wnd_activate(app_main_wnd* wnd, app_main_page_states* states) {
  if (!wnd) return -1;
  const char* base = get_resource_path();
  load_resource_from_xmlfile((std::string(base ? base : "") + "app_main_wnd_res.xml").c_str());
  if (states) wnd->page_states = *states;

  wnd->main_window = create_window(0, app_main_get_table(0), 1, 0);
  if (!wnd->main_window) return 1025;
  WIDGET* main = &wnd->main_window->widget;
  set_widget_data(main, wnd);
  set_window_render_handler(wnd->main_window, app_main_window_paint);

  wnd->body = child(main, 0, 24, 1);
  if (!wnd->body) return 1025;
  set_widget_data(wnd->body, wnd);
  set_widget_render_handler(wnd->body, app_main_wnd_body_paint);
  wnd->header = child(wnd->body, APP_MAIN_HEADER_ID, 1, 1);
  if (wnd->header) {
    set_widget_data(wnd->header, wnd);
    set_widget_render_handler(wnd->header, app_main_header_paint);
  }

  wnd->about_btn = create_button(APP_MAIN_ABOUT_ID, main, app_main_get_table(5), 1, 0, "");
  if (wnd->about_btn) {
    set_widget_data(wnd->about_btn, wnd);
    set_widget_render_handler(wnd->about_btn, app_main_copyright_btn_paint);
    connect_event(wnd->about_btn, EVENT_LCLICK, nullptr, app_main_copyright_btn_click, 0);
    click_code(wnd->about_btn, kClickAbout);
  }

  wnd->bottom_bar = child(main, 0, 26, 1);
  if (!wnd->bottom_bar) return 1025;
  set_widget_render_handler(wnd->bottom_bar, app_main_bottom_paint);
  // The channel and local buttons share id 2.
  wnd->bottom_btns[0] = make_bottom_button(wnd, 0, 27, app_main_home_btn_paint, app_main_home_btn_click);
  wnd->bottom_btns[1] = make_bottom_button(wnd, 2, 28, app_main_channel_btn_paint, app_main_nav_category_btn_click);
  wnd->bottom_btns[2] = make_bottom_button(wnd, 2, 29, app_main_local_btn_paint, app_main_local_btn_click);
  wnd->bottom_btns[3] = make_bottom_button(wnd, 3, 30, app_main_search_btn_paint, app_main_search_btn_click);
  wnd->bottom_btns[4] = make_bottom_button(wnd, 4, 31, app_main_history_btn_paint, app_main_history_btn_click);
  wnd->local_btn = wnd->bottom_btns[2];
  if (wnd->local_btn) {
    // make_bottom_button stored the record here; left in place, the badge would be painted from
    // the pointer's value.
    set_widget_data(wnd->local_btn, nullptr);  // the unfinished-download count
    connect_event(wnd->local_btn, EVENT_DESTROY, nullptr, app_main_local_btn_destroy, 0);
    click_code(wnd->local_btn, kClickLocal);
    if (C().local_set_unfinished_task_num_handler) {
      local_module* local = nullptr;
      if (app_module_scheduler* s = scheduler()) app_module_scheduler_get_local(s, &local);
      // Undone by app_main_local_btn_destroy when the button goes, so the module does not keep a
      // dead widget.
      if (local) C().local_set_unfinished_task_num_handler(local, wnd->local_btn, on_unfinished_count);
    }
  }
  if (wnd->bottom_btns[3]) click_code(wnd->bottom_btns[3], kClickSearch);
  if (wnd->bottom_btns[4]) click_code(wnd->bottom_btns[4], kClickHistory);

  // Created hidden and empty: the callback adds the buttons, and
  // app_main_wnd_set_category_btn_visible shows the bar when a category page opens.
  wnd->nav_bar = child(wnd->body, APP_MAIN_NAV_BAR_ID, 6, 0);

  if (system_event* h = hub()) {
    system_event_register_network(h, on_network, wnd);
    wnd->network_registered = 1;
  }

  wnd->loading = create_image(0, wnd->body, app_main_get_table(25), 1, 0);
  if (wnd->loading) {
    const std::string gif = std::string(base ? base : "") + "image/app_common/home_loading.gif";
    if (image_load_from_file(wnd->loading, gif.c_str()) != 0) resource_record_miss("image:" + gif);
    image_set_gif_support_transparent(wnd->loading, 0);
    image_set_blend_mode(wnd->loading, 8);
  }

  const int network = system_call_get_current_network_status();
  wnd->no_network = network == 0 ? 1 : 0;

  movie_data_request r{};
  r.use_cache = wnd->page_states.valid;
  r.offline = wnd->no_network;
  // The internal id lets the callback tell whether the window still exists before it follows the
  // raw record pointer.
  r.iid = static_cast<uint32_t>(get_widget_internal_id(main));
  r.page = wnd;
  const int rc = request_main_frame(r);

  if (!g_activated_once && network == 2) show_3g_warning("当前正在使用3G网络！");
  g_activated_once = true;
  return rc;
}

// Tears down in order of dependence: the network handler first, so it cannot reach a record being
// emptied, then the page while its parent window lives, then the window, then the resources its
// paint handlers look up. states may be null.
int app_main_wnd_inactivate(app_main_wnd* wnd, app_main_page_states* states) {
  if (!wnd) return -1;
  // valid makes the next activation's callback reopen this page type and sub_index instead of the
  // default page.
  if (states) {
    states->valid = 1;
    states->page_type = wnd->page_type;
    states->sub_index = wnd->sub_index;
    states->extra = wnd->extra;
  }
  if (wnd->network_registered) {
    if (system_event* h = hub()) system_event_unregister_network(h, on_network);
    wnd->network_registered = 0;
  }
  free_tab_names(wnd);
  destroy_shown_page(wnd, states);
  if (states) {
    // The parents named in the saved states die with the window.
    states->home.parent = nullptr;
    for (page_category_saved_state& c : states->category) c.parent = nullptr;
    // app_main_wnd_page_change keeps a parent already set for these three, so an old pointer would
    // be used in the next window; home and category parents are overwritten there.
    states->search.parent = nullptr;
    states->search_result.parent = nullptr;
    states->history.parent = nullptr;
  }
  if (wnd->main_window) {
    close_window(wnd->main_window);
    destroy_window(wnd->main_window);
  }
  if (RESOURCE* group = get_resource1("app_main_wnd")) resourcemanager_destroy_resource(group);
  *wnd = app_main_wnd{};
  return 0;
}

// Creates and activates the new page before the old one is destroyed, so a failed create or
// activate returns its code with the old page still in place. Type 3 and types above 6 are
// refused. req->states is both input and output: the new page starts from it and the old page
// saves into it.
int app_main_wnd_page_change(app_main_wnd* wnd, app_main_page_change_request* req) {
  if (!wnd || !req) return -1;
  const uint32_t type = req->page_type;
  if (type == 3 || type > 6) return -1;
  // The page test matters at the start, when a zeroed record equals a zeroed request and nothing
  // is shown. sub_index is compared too, so going from category 1 to 2 builds a new page though
  // the type is the same.
  if (wnd->page && type == wnd->page_type && req->sub_index == wnd->sub_index) return 0;
  app_main_page_states& s = req->states;
  WIDGET* main = wnd->main_window ? &wnd->main_window->widget : nullptr;
  void* page = nullptr;
  int rc = 0;
  switch (type) {
    case APP_MAIN_PAGE_HOME: {
      page_home* p = nullptr;
      if ((rc = C().page_home_create(&p)) != 0) return rc;
      s.home.parent = wnd->body;
      if ((rc = C().page_home_activate(p, &s.home)) != 0) {
        C().page_home_destroy(p);
        return rc;
      }
      page = p;
      break;
    }
    case APP_MAIN_PAGE_CATEGORY:
    case APP_MAIN_PAGE_CATEGORY_2: {
      if (req->sub_index >= APP_MAIN_CATEGORY_SLOTS) return -1;
      page_category* p = nullptr;
      if ((rc = C().page_category_create(&p)) != 0) return rc;
      page_category_saved_state& cs = s.category[req->sub_index];
      if (!s.valid) cs.view_mode = 1;
      cs.parent = wnd->body;
      cs.channel_id = req->extra;
      wnd->category_index = req->extra;
      app_main_wnd_set_category_btn_visible(wnd, 1);
      if ((rc = C().page_category_activate(p, &cs)) != 0) {
        C().page_category_destroy(p);
        return rc;
      }
      page = p;
      break;
    }
    case APP_MAIN_PAGE_SEARCH: {
      page_search* p = nullptr;
      if ((rc = C().page_search_create(&p)) != 0) return rc;
      if (!s.search.parent) s.search.parent = main;
      if ((rc = C().page_search_activate(p, &s.search)) != 0) {
        C().page_search_destroy(p);
        return rc;
      }
      page = p;
      break;
    }
    case APP_MAIN_PAGE_SEARCH_RESULT: {
      page_search_result* p = nullptr;
      if ((rc = C().page_search_result_create(&p)) != 0) return rc;
      if (!s.search_result.parent) s.search_result.parent = main;
      if ((rc = C().page_search_result_activate(p, &s.search_result)) != 0) {
        C().page_search_result_destroy(p);
        return rc;
      }
      page = p;
      break;
    }
    case APP_MAIN_PAGE_HISTORY: {
      page_history* p = nullptr;
      if ((rc = C().page_history_create(&p)) != 0) return rc;
      if (!s.history.parent) s.history.parent = main;
      if ((rc = C().page_history_activate(p, &s.history)) != 0) {
        C().page_history_destroy(p);
        return rc;
      }
      page = p;
      break;
    }
    default: return -1;
  }
  // page_type and sub_index must still describe the old page here, since destroy_shown_page picks
  // the calls and the category slot by them. Going from category 1 to 2 saves into category[1]
  // while the new page uses category[2].
  if (wnd->page) destroy_shown_page(wnd, &s);
  wnd->page = page;
  wnd->page_type = type;
  wnd->sub_index = req->sub_index;
  wnd->extra = req->extra;
  wnd->page_states = s;
  repaint_bottom(wnd);
  return 0;
}

// Returns the main window, as the two functions below do, and not wnd->body.
WINDOW* app_main_wnd_get_body(app_main_wnd* wnd) { return wnd ? wnd->main_window : nullptr; }
WINDOW* app_main_wnd_get_main_window(app_main_wnd* wnd) { return wnd ? wnd->main_window : nullptr; }
WINDOW* app_main_wnd_get_window(app_main_wnd* wnd) { return app_main_wnd_get_main_window(wnd); }
uint32_t app_main_wnd_get_category_index(app_main_wnd* wnd) { return wnd ? wnd->category_index : 1; }

int app_main_wnd_get_page_info(app_main_wnd* wnd, uint32_t* page_type, uint32_t* sub_index) {
  if (!wnd) return -1;
  if (page_type) *page_type = wnd->page_type;
  if (sub_index) *sub_index = wnd->sub_index;
  return 0;
}

int app_main_wnd_set_category_btn_visible(app_main_wnd* wnd, int visible) {
  if (!wnd || !wnd->nav_bar) return 0;
  set_widget_visible(wnd->nav_bar, visible);
  invalidate_widget(wnd->nav_bar, nullptr);
  for (int id = 1; id <= 4; ++id)
    if (WIDGET* b = get_sub_widget_by_id(wnd->nav_bar, id)) invalidate_widget(b, nullptr);
  // Hidden whatever visible says; app_main_home_btn_click shows it again.
  if (wnd->main_window)
    if (WIDGET* about = get_sub_widget_by_id(&wnd->main_window->widget, APP_MAIN_ABOUT_ID))
      set_widget_visible(about, 0);
  return 0;
}

int _movie_data_main_frame_callback(movie_data_callback_param* param) {
  if (!param) return -1;
  // The window is checked before the record: the record is gone with it.
  if (!is_widget_internal_id_valid(static_cast<int>(param->iid))) return -1;
  auto* wnd = static_cast<app_main_wnd*>(param->page);
  // A record that was left and activated again has a window with another id, so an answer to its
  // earlier request is dropped.
  if (!wnd || !wnd->main_window || get_widget_internal_id(&wnd->main_window->widget) != static_cast<int>(param->iid))
    return -1;
  auto* model = static_cast<tagLIST*>(param->result);
  const int32_t status = param->status;
  // A denied answer is not treated as a network problem: it opens no window, and the spinner is
  // removed before the -1 return.
  if (status != MOVIE_DATA_STATUS_OK && status != MOVIE_DATA_STATUS_DENIED) {
    auto* copy = new (std::nothrow) main_frame_request_copy{};
    if (copy) {
      if (param->request) {
        copy->request = *param->request;
        copy->request.keyword = vstring{};  // a main-frame request carries none
        // The copy outlives this call, so it must not point into the request it came from.
        copy->request.filters = nullptr;
      }
      // The spinner keeps turning until an answer with status 0.
      if (app_common_show_network_problem_wnd(_movie_data_main_frame_network_error_handler, copy) == 0) return -1;
      // No window opened, so no handler will delete the copy.
      delete copy;
    }
  }
  if (wnd->loading) {
    destroy_widget(wnd->loading);
    wnd->loading = nullptr;
  }
  if (status != MOVIE_DATA_STATUS_OK) return -1;

  free_tab_names(wnd);
  uint32_t order = 0;
  WIDGET* parent = nullptr;
  const KX_RECT* place = nullptr;
  RENDER_HANDLER paint = nullptr;
  uint32_t slot = 0;
  if (model) {
    for (t_list_node* n = list_begin(model); n != list_end(model) && order < 5; n = n->_nxt_node) {
      auto* tab = static_cast<movie_data_main_frame_tab*>(n->_data);
      // Skipped entries take no number: types 0, 1, 4, 1 get orders 0, 1, none, 2.
      if (!tab || tab->tab_type == 4) continue;
      if (tab->tab_type == 1 && tab->index >= 1 && tab->index <= 4) {
        parent = wnd->nav_bar;
        // Index 3 gives row 9, the button from x 160 to 240.
        place = app_main_get_table(7 + static_cast<int>(tab->index) - 1);
        paint = app_main_nav_btns_paint;
      }
      // An entry of type 0 gets no button but still uses up an order and a name slot, so with it
      // first in the list the first category has order 1, the lowest the paint handler accepts.
      // Its name slot stays null inside tab_name_count.
      if (tab->tab_type != 0 && parent && place) {
        const char* title = vstring_cstr(&tab->title);
        if (slot < APP_MAIN_TAB_NAMES) {
          wnd->tab_names[slot] = strdup(title ? title : "");
          wnd->tab_name_count = slot + 1;
        }
        auto* data = new (std::nothrow) app_main_nav_btn_data{wnd, tab->tab_type, order, tab->index, nullptr};
        WIDGET* b = data ? create_button(static_cast<int>(tab->index), parent, place, 1, 0, title ? title : "")
                         : nullptr;
        if (b) {
          const char* url = vstring_cstr(&tab->page_url);
          data->page_url = strdup(url ? url : "");
          // From here the button owns data and its destroy handler frees it; without a button it
          // is deleted below.
          set_widget_data(b, data);
          connect_event(b, EVENT_DESTROY, nullptr, app_main_nav_btns_destroy, 0);
          connect_event(b, EVENT_LCLICK, nullptr, app_main_nav_btns_click, 0);
          set_widget_render_handler(b, paint);
          click_code(b, order == 0 ? kClickFirstTab : kClickOtherTabs + order - 1);
        } else {
          delete data;
        }
      }
      ++slot;
      ++order;
    }
  }

  app_main_page_change_request req{};
  if (wnd->page_states.valid) {
    req.page_type = wnd->page_states.page_type;
    req.sub_index = wnd->page_states.sub_index;
    req.extra = wnd->page_states.extra;
  }
  req.states = wnd->page_states;
  const int rc = app_main_wnd_page_change(wnd, &req);
  // The store keeps the model only for an accepted answer.
  if (rc == 0) wnd->main_frame_model = model;
  return rc;
}

int _movie_data_main_frame_network_error_handler(int button, void* request_copy) {
  auto* copy = static_cast<main_frame_request_copy*>(request_copy);
  // Button 0 changes nothing in the frame. The copy is deleted for each answer, since the window
  // reports once and then destroys itself.
  if (button == 2) {
    if (app_module_scheduler* s = scheduler()) app_module_scheduler_switch(s, 4, 2, nullptr, nullptr, 0, 2);
  } else if (button == 1 && copy) {
    // A window that went meanwhile drops the answer by its internal id.
    request_main_frame(copy->request);
  }
  delete copy;
  return 0;
}
