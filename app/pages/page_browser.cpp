/*
 * Shows a web page inside the app, in a window that holds either a title bar, a return button and
 * a browser widget, or the browser alone. Activation builds the widgets around a page object;
 * deactivation tears them down and hands back the current and top addresses, which a later
 * activation can restore. Two link handlers pick private schemes out of the browser's links and
 * turn them into calls through a replaceable table. Opening a title's detail and leaving by the
 * return button are posted to the main loop, because both start inside a widget callback. The
 * layout table, shared by every page, has to be filled before a page is activated.
 */
#include "app/pages/page_browser.h"

#include <strings.h>

#include <cstdlib>
#include <functional>
#include <cstring>
#include <new>
#include <string>

#include "app/core/app_main.h"
#include "app/core/app_module.h"
#include "app/core/app_module_scheduler.h"
#include "app/core/app_work.h"
#include "app/core/system_call.h"
#include "app/data/movie_data.h"
#include "app/main_wnd/app_main_draw.h"
#include "evm/build_em/ev_task_manager.h"
#include "platform/run_loop.h"
#include "runtime/common/urlcode.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/eui/eui.h"
#include "toolkit/event/event.h"
#include "toolkit/ios_interface/paths.h"
#include "toolkit/resource/resource.h"
#include "toolkit/widget/browser.h"
#include "toolkit/widget/button.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"

// The object outlives its widgets: deactivation clears the widget pointers and the browser id but
// keeps the titles and the top address, and only page_browser_destroy frees it.
struct page_browser {
  WINDOW* window = nullptr;
  WIDGET* header = nullptr;
  WIDGET* browser = nullptr;
  // Internal id of the present browser, 0 when there is none; link handling compares it before a
  // link may change the header.
  int32_t browser_id = 0;
  char title[PAGE_BROWSER_TEXT_SIZE] = {};
  char shown_title[PAGE_BROWSER_TEXT_SIZE] = {};
  // Nonzero makes the header draw sub_title in place of shown_title.
  uint32_t sub_title_flag = 0;
  char sub_title[PAGE_BROWSER_TEXT_SIZE] = {};
  // Where the return button goes back to before it leaves the page. Empty when the address did not
  // fit.
  char top_url[PAGE_BROWSER_TEXT_SIZE] = {};
};

namespace {

// Rows are left, top, right, bottom. Row 0 places the window on the screen, and the rows used for
// widgets are relative to that window: 1 the browser, 2 the return button, 3 the header.
KX_RECT g_table[5];

constexpr size_t kMaxDetailAddress = 512;
constexpr float kSlideSeconds = 0.8f;

app_module_scheduler* scheduler() {
  app_module_scheduler* s = nullptr;
  app_module_get_module_scheduler(&s);
  return s;
}

// Work that leaves the page runs after the callback that asked for it,
// counted as outstanding meanwhile.
void later(std::function<void()> fn) {
  // Without a main loop the work runs at once, inside the caller, so callers must not touch the
  // page after calling this.
  plat::RunLoop* loop = plat::RunLoop::main();
  if (!loop) {
    fn();
    return;
  }
  // Counted before posting, so there is no gap in which the work is queued but not yet
  // outstanding; the matching end comes after fn has run.
  app_work_begin();
  loop->post([fn = std::move(fn)] {
    fn();
    app_work_end();
  });
}

int open_detail_real(uint32_t movie_id) {
  app_module_scheduler* s = scheduler();
  if (!s || !s->main) return -1;
  movie_detail_open_param p;
  p.movie_id = movie_id;
  p.source = 5;
  return app_main_change_state(s->main, APP_MAIN_DETAIL, &p);
}

int leave_real() {
  app_module_scheduler* s = scheduler();
  return s && s->main ? app_main_change_state(s->main, APP_MAIN_FRAME, nullptr) : -1;
}

int open_store_real() { return system_call_open_url_on_app_store(nullptr); }

int switch_to_local_real() {
  app_module_scheduler* s = scheduler();
  uint32_t current = 0;
  // Does nothing and reports 0 when module 4 is already current, or when the current module cannot
  // be read.
  if (!s || app_module_scheduler_get_current_module(s, &current) != 0 || current == 4) return 0;
  uint32_t zero = 0;
  return app_module_scheduler_switch(s, 4, current, &zero, nullptr, 0, 2);
}

const page_browser_calls kReal = {
    open_detail_real, leave_real, system_call_open_url_in_browser, open_store_real, switch_to_local_real,
    movie_data_set_ranking_movie_info,
};
// Holds the caller's table by pointer, not a copy, so a replacement must stay alive while it is
// set. Posted work reads this pointer when it runs, not when it is queued.
const page_browser_calls* g_calls = &kReal;

const char* screen_query() { return get_display_x_scale() >= 2 ? "?if=iphone&r=640" : "?if=iphone&r=320"; }

// Case-insensitive search; the position or npos.
size_t find_nocase(const std::string& text, const char* what) {
  const size_t n = std::strlen(what);
  // Writing the bound as i + n avoids the unsigned wrap that size() - n would give for a text
  // shorter than the pattern.
  for (size_t i = 0; i + n <= text.size(); ++i)
    if (strncasecmp(text.c_str() + i, what, n) == 0) return i;
  return std::string::npos;
}

bool starts_nocase(const std::string& text, const char* what) { return strncasecmp(text.c_str(), what, std::strlen(what)) == 0; }

// Copies a URL that fits whole; an address is never kept cut.
bool copy_url(char* out, size_t size, const std::string& url) {
  // The size includes the terminator, so a 16-byte buffer takes at most 15 characters. A longer
  // address leaves the buffer empty, and whatever it held before is lost.
  if (url.size() >= size) {
    out[0] = 0;
    return false;
  }
  std::memcpy(out, url.c_str(), url.size() + 1);
  return true;
}

page_browser* page_of(WIDGET* browser) {
  // Validity is tested before the widget's data is read. The data is the page that activation
  // attached to the browser.
  return browser && is_widget_valid(browser) ? static_cast<page_browser*>(get_widget_data(browser)) : nullptr;
}

void repaint_header(page_browser* page) {
  if (page && page->header) invalidate_widget(page->header, nullptr);
}

// The movie id of a title's download address: the decimal number the file
// name starts with (cut at its first "_", else its first "."); 0 when none.
uint32_t movie_id_of(const std::string& address) {
  char name[256] = {};
  uint32_t name_length = sizeof name;
  if (evm_get_file_name_and_size_from_url(address.c_str(), static_cast<uint32_t>(address.size()), name, &name_length,
                                          nullptr) != 0)
    return 0;
  name[sizeof name - 1] = 0;
  std::string n = name;
  // The underscore is looked for first: "1234_5.mp4" gives 1234, and "1234.mp4" falls back to the
  // dot and gives the same.
  size_t cut = n.find('_');
  if (cut == std::string::npos) cut = n.find('.');
  if (cut != std::string::npos) n.resize(cut);
  // Nine digits at most keeps the value, up to 999999999, within 32 bits. Requiring digits
  // throughout rejects names such as "12a_3.mp4", which strtoul would otherwise read as 12.
  if (n.empty() || n.size() > 9 || n.find_first_not_of("0123456789") != std::string::npos) return 0;
  return static_cast<uint32_t>(std::strtoul(n.c_str(), nullptr, 10));
}

}  // namespace

void page_browser_set_calls(const page_browser_calls* calls) { g_calls = calls ? calls : &kReal; }

int page_browser_init_320_480_table() {
  g_table[0] = {0, 20, 320, 480};
  // Kept inside the page's window (460 high).
  g_table[1] = {0, 44, 320, 460};
  g_table[2] = {0, 0, 60, 44};
  g_table[3] = {0, 0, 320, 44};
  g_table[4] = {0, 0, 320, 460};
  return 0;
}

int page_browser_init_table(int width, int height) {
  // Both sizes share one layout, which is written in 320 by 480 units. Any other size zeroes the
  // whole table, so widgets placed from it get empty rectangles.
  if ((width == 320 && height == 480) || (width == 640 && height == 960)) return page_browser_init_320_480_table();
  std::memset(g_table, 0, sizeof g_table);
  return 0;
}

const KX_RECT* page_browser_get_table(int row) { return row >= 0 && row < 5 ? &g_table[row] : nullptr; }

int page_browser_create(page_browser** out) {
  if (!out) return 1624;
  *out = new (std::nothrow) page_browser{};
  return *out ? 0 : 1025;
}

int page_browser_destroy(page_browser* page) {
  if (!page) return -1;
  // The window is still set only if the page was not deactivated first; deactivation nulls it, so
  // it is not destroyed twice.
  if (page->window) destroy_window(page->window);
  delete page;
  return 0;
}

int page_browser_hot_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  KX_RECT r{};
  get_widget_client_rect(w, &r);
  fill_canvas(canvas, 0xFFF9F9F9u, &r);
  const KX_RECT bar{0, 0, 320, 20};
  fill_canvas(canvas, 0xFF000000u, &bar);
  return 0;
}

int page_browser_head_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  KX_RECT r{};
  get_widget_client_rect(w, &r);
  app_draw_resource(canvas, get_resource2("browser_wnd", "title_bg"), &r, 7);
  auto* page = static_cast<page_browser*>(get_widget_data(w));
  // The text is chosen at each paint, so changing the flag or a title shows only once the header
  // is invalidated.
  if (page) app_draw_text(canvas, "20_white_center_bold", page->sub_title_flag ? page->sub_title : page->shown_title, &r, false);
  return 0;
}

int page_browser_exit_btn_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  KX_RECT r{};
  get_widget_client_rect(w, &r);
  r.top += 8;
  const bool down = test_widget_attribute(w, WIDGET_ATTR_PRESSED) != 0;
  app_draw_resource(canvas, get_resource3("browser_wnd", "return_btn", down ? "down" : "normal"), &r, 7);
  return 0;
}

int page_browser_exit_btn_click(WIDGET* w, int, void*, int*) {
  auto* page = static_cast<page_browser*>(get_widget_data(w));
  if (!page) return 0;
  // The header goes back to the page's own title on every click, whether the click leaves the page
  // or only returns to its top address.
  page->sub_title_flag = 0;
  repaint_header(page);
  // Two-step return: with a positive request count the click goes back to the top address and
  // zeroes the count, so that a following click can leave. Activation with restore sets the count
  // to 1, which makes the first click on a restored page go to the top address.
  if (!page->browser || browser_get_request_count(page->browser) <= 0) {
    if (page->window) set_widget_animation_to_view(&page->window->widget, nullptr, 1, kSlideSeconds);
    later([] { g_calls->leave(); });
    return 0;
  }
  char current[PAGE_BROWSER_TEXT_SIZE] = {};
  browser_get_url(page->browser, current, sizeof current);
  // The reload is skipped when the current address is contained in the top one, which is taken as
  // already being there.
  if (page->top_url[0] && !std::strstr(page->top_url, current)) browser_load_url(page->browser, page->top_url);
  browser_set_request_count(page->browser, 0);
  return 0;
}

// Needs a page that has no window, since the window pointer is overwritten. Returns 1 for a
// missing page or address, 1025 when the window cannot be made, and 0 otherwise, even if a child
// widget could not be created.
int page_browser_activate(page_browser* page, const char* url, const char* title, const char* shown_title,
                          uint32_t type, browser_link_handler handler, uint32_t restore, const char* top_url) {
  if (!page || !url) return 1;
  const char* base = get_resource_path();
  load_resource_from_xmlfile((std::string(base ? base : "") + "browser_wnd_res.xml").c_str());
  page->window = create_window(0, page_browser_get_table(0), 1, 0);
  if (!page->window) return 1025;
  WIDGET* win = &page->window->widget;
  set_widget_data(win, page);

  std::string address = url;
  // An address without a width gets the screen query: "list" becomes "list?if=iphone&r=640" at
  // scale 2 and ends in r=320 below that.
  if (address.find("&r=") == std::string::npos) address += screen_query();
  if (title && shown_title) {
    app_copy_cut_utf8(page->title, sizeof page->title, title);
    app_copy_cut_utf8(page->shown_title, sizeof page->shown_title, shown_title);
  }
  // A restored page may have been left deep inside the site, so its saved top address is kept
  // apart from the one being opened. In other cases the opened address is itself the top.
  if (top_url && *top_url && restore) {
    std::string top = top_url;
    if (top.find("&r=") == std::string::npos) top += screen_query();
    copy_url(page->top_url, sizeof page->top_url, top);
  } else {
    copy_url(page->top_url, sizeof page->top_url, address);
  }

  // Types 0 and 1 get the header and return button; type 2 gives the browser the whole client
  // area, so page->header stays null. Another type leaves an empty window.
  if (type == 0 || type == 1) {
    set_widget_animation_to_view(win, nullptr, 2, kSlideSeconds);
    set_window_render_handler(page->window, page_browser_hot_paint);
    page->header = create_widget(0, win, page_browser_get_table(3), 1, 0, WIDGET_TYPE_PLAIN);
    if (page->header) {
      set_widget_data(page->header, page);
      set_widget_render_handler(page->header, page_browser_head_paint);
    }
    if (WIDGET* b = create_button(PAGE_BROWSER_RETURN_ID, win, page_browser_get_table(2), 1, 0, "")) {
      set_widget_data(b, page);
      set_widget_render_handler(b, page_browser_exit_btn_paint);
      connect_event(b, EVENT_LCLICK, nullptr, page_browser_exit_btn_click, 0);
    }
    page->browser = create_browser(PAGE_BROWSER_BROWSER_ID, win, page_browser_get_table(1), 1, 0, address.c_str());
  } else if (type == 2) {
    KX_RECT all{};
    get_widget_client_rect(win, &all);
    page->browser = create_browser(PAGE_BROWSER_BROWSER_ID, win, &all, 1, 0, address.c_str());
  }
  if (page->browser) {
    if (restore) browser_set_request_count(page->browser, 1);
    browser_set_link_handler(page->browser, 0, handler);
    // This link from widget to page is what page_of reads when a link handler is called.
    set_widget_data(page->browser, page);
    page->browser_id = get_widget_internal_id(page->browser);
  }
  return 0;
}

// Saves the state if a param is given and a browser exists, then removes the window and the
// resource group that activation loaded. The page object itself is left for page_browser_destroy.
int page_browser_deactivate(page_browser* page, browser_open_param* param) {
  if (!page) return -1;
  if (param && page->browser) {
    char current[PAGE_BROWSER_TEXT_SIZE] = {};
    browser_get_url(page->browser, current, sizeof current);
    const char* now = browser_current_url(page->browser);
    // An address too long for the block is not kept cut.
    if (now && std::strlen(now) < sizeof current) {
      std::string saved = current;
      if (saved.find("&r=320") == std::string::npos && saved.find("&r=640") == std::string::npos) {
        const std::string query = screen_query();
        // Without a query of its own the address takes the whole screen
        // query, so that it stays well formed.
        saved += saved.find('?') == std::string::npos ? query : query.substr(10);
      }
      copy_url(param->url, sizeof param->url, saved);
    }
    std::memcpy(param->top_url, page->top_url, sizeof page->top_url);
    // Marks the block as saved state, for the restore argument of a later activation.
    param->restore_flag = 1;
  }
  if (page->window) destroy_window(page->window);
  page->window = nullptr;
  page->header = page->browser = nullptr;
  page->browser_id = 0;
  if (RESOURCE* group = get_child_resource(resourcemanager_root(), "browser_wnd")) resourcemanager_destroy_resource(group);
  return 0;
}

// Returns 1 for a link that was taken here, including one that was dropped, and 0 for the rest. A
// title link returns 0 even though it has updated the header.
int page_browser_handle_link(WIDGET* browser, const char* url, int length, int flag) {
  if (flag != 0 || !url || length <= 0) return 0;
  // Stops at the given length or at an earlier terminator, so the text need not be terminated.
  const std::string link(url, strnlen(url, static_cast<size_t>(length)));
  if (find_nocase(link, "vodmirelo://") != std::string::npos) {
    std::string address = link.size() > 12 ? link.substr(12) : std::string();
    const size_t slashes = address.find("//");
    if (slashes != std::string::npos && (slashes == 0 || address[slashes - 1] != ':')) address.insert(slashes, ":");
    // Only a web address of a title is followed; anything else is taken and
    // dropped.
    const bool web = starts_nocase(address, "http://") || starts_nocase(address, "https://");
    const uint32_t id = web && address.size() <= kMaxDetailAddress ? movie_id_of(address) : 0;
    if (id == 0) return 1;
    // The title's address is recorded before the detail page is queued, and the posted work
    // carries only the id, so it needs neither the link text nor this page.
    g_calls->set_ranking_movie_info(id, address.c_str(), static_cast<uint32_t>(address.size()));
    later([id] { g_calls->open_detail(id); });
    return 1;
  }
  if (find_nocase(link, "safarivellmar://") != std::string::npos) {
    g_calls->open_in_browser(link.size() > 16 ? link.c_str() + 16 : "");
    return 1;
  }
  if (find_nocase(link, "appstorevellmar://") != std::string::npos) {
    g_calls->open_store();
    return 1;
  }
  const size_t at = link.find("&title=");
  if (at != std::string::npos) {
    page_browser* page = page_of(browser);
    // Only the page's present browser may change the title; after deactivation the stored id is 0.
    if (page && page->browser_id == get_widget_internal_id(browser)) {
      std::string raw = link.substr(at + 7);
      // The title ends at the next separator: "&title=Drama&p=2" gives "Drama". If decoding fails,
      // the old title and flag stay.
      const size_t end = raw.find_first_of("?&");
      if (end != std::string::npos) raw.resize(end);
      std::string decoded(raw.size() + 1, '\0');
      if (url_object_decode_ex(raw.c_str(), decoded.data(), static_cast<int>(decoded.size())) >= 0) {
        page_browser_set_sub_dir_title(page, decoded.c_str());
        page->sub_title_flag = 1;
        repaint_header(page);
      }
    }
    return 0;
  }
  return 0;
}

int page_browser_rights_callback(WIDGET* browser, const char* url, int length, int flag) {
  if (flag != 0 || !url || length <= 0) return 0;
  const std::string link(url, strnlen(url, static_cast<size_t>(length)));
  if (find_nocase(link, "localvellmr://local_file") == std::string::npos) return 0;
  g_calls->switch_to_local();
  // The page goes after its browser's callback has returned.
  if (page_browser* page = page_of(browser)) {
    const int iid = get_widget_internal_id(browser);
    // The internal id is captured with the page because the page may be gone before this runs. A
    // dead id means the pointer must not be used, so the check comes before the first access to
    // it.
    later([page, iid] {
      if (!is_widget_internal_id_valid(iid)) return;
      // Null means no address is saved, as the page is destroyed right after.
      page_browser_deactivate(page, nullptr);
      page_browser_destroy(page);
    });
  }
  return 1;
}

int page_browser_get_browser_internal_id(page_browser* p) { return p ? p->browser_id : 0; }
const char* page_browser_get_top_url(page_browser* p) { return p ? p->top_url : nullptr; }
int page_browser_set_top_url(page_browser* p, const char* url) {
  if (!p || !url) return -1;
  // An address that does not fit returns -1 and also clears the stored one.
  return copy_url(p->top_url, sizeof p->top_url, url) ? 0 : -1;
}
const char* page_browser_get_sub_dir_title(page_browser* p) { return p ? p->sub_title : nullptr; }
// Only stores the text. The header shows it once the flag is set and the header is repainted,
// which this call does not do.
int page_browser_set_sub_dir_title(page_browser* p, const char* title) {
  if (!p || !title) return -1;
  app_copy_cut_utf8(p->sub_title, sizeof p->sub_title, title);
  return 0;
}
uint32_t page_browser_get_sub_dir_flag(page_browser* p) { return p ? p->sub_title_flag : 0; }
int page_browser_set_sub_dir_flag(page_browser* p, uint32_t flag) {
  if (!p) return -1;
  p->sub_title_flag = flag;
  return 0;
}
const char* page_browser_get_cn_title(page_browser* p) { return p ? p->shown_title : nullptr; }
WIDGET* page_browser_get_browser(page_browser* p) { return p ? p->browser : nullptr; }
WIDGET* page_browser_get_header(page_browser* p) { return p ? p->header : nullptr; }
