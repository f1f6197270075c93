/*
 * Shows a start-up picture for a minimum time, then switches to the main module, while HTTP
 * transfers refresh the picture files for a later start. page_loading_activate builds the window
 * from files already on disk, sets the timers and starts the transfers; the minimum timer posts
 * the switch to the main run loop. A transfer's record passes from the HTTP callback to the UI
 * handler as the parameter of an event, whose free function deletes it. Those events go to a
 * hidden window that does not belong to the page, so a reply can arrive after the page has gone.
 * Calls to app_work_begin and app_work_end have to stay paired on each path.
 */
#include "app/pages/page_loading.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "app/core/app_module.h"
#include "app/core/app_module_scheduler.h"
#include "app/core/app_work.h"
#include "app/core/system_call.h"
#include "app/data/app_setting.h"
#include "app/data/last_modify.h"
#include "evm/build_em/ev_task_manager.h"
#include "platform/run_loop.h"
#include "runtime/common/utility.h"
#include "runtime/interface/file.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/event/event.h"
#include "toolkit/ios_interface/paths.h"
#include "toolkit/resource/resource.h"
#include "toolkit/timer/timer.h"
#include "toolkit/widget/image.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"

const char* const PAGE_LOADING_BG_FILE = "main_enter_loading_wnd_bg.png";
const char* const PAGE_LOADING_GIF_FILE = "main_enter_loading_wnd_buffer.gif";
WIDGET* widget_for_receive_event = nullptr;

struct page_loading {
  WINDOW* window = nullptr;
  WIDGET* animation = nullptr;
};

namespace {

constexpr uint32_t kFetchTimeoutS = 60;
const app_setting* g_test_setting = nullptr;
// Stays at -1 until the first fetch event has been handled on the UI side.
int32_t g_last_status = -1;
// Lets activation test whether the widget behind widget_for_receive_event still exists, which the
// pointer alone cannot tell.
int g_receiver_iid = 0;

const app_setting* setting() {
  if (g_test_setting) return g_test_setting;
  void* s = nullptr;
  app_module_get_setting(&s);
  return static_cast<const app_setting*>(s);
}

// A time from the configuration outside 1..60 s takes the default.
int clamped_ms(int seconds, int fallback) { return (seconds >= 1 && seconds <= 60 ? seconds : fallback) * 1000; }

// Returns an empty string when the temporary directory is unknown, and canvas_of treats that as no
// picture. A slash is added only if missing, so "/tmp" and "/tmp/" give the same path.
std::string temp_file(const char* name) {
  const char* t = get_temporary_path();
  if (!t || !*t) return {};
  std::string p = t;
  if (p.back() != '/') p += '/';
  return p + name;
}

std::string builtin(const char* name) {
  const char* base = get_resource_path();
  char path[1024];
  std::snprintf(path, sizeof path, "%s%s%s%s", base ? base : "", "image/loading_wnd", "/", name);
  return path;
}

int ui_enter_loading_wnd_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  // The window's data is the background canvas itself, not the page, and it is null when no
  // picture could be loaded.
  auto* bg = static_cast<CANVAS*>(get_widget_data(w));
  KX_RECT r{};
  get_widget_client_rect(w, &r);
  if (bg) blend_canvas(canvas, bg, &r, nullptr, 255, 8);
  return 0;
}

// The window owns the background canvas, and it is released here. Clearing the data keeps the
// paint and destroy handlers from reaching the freed canvas again.
int ui_enter_loading_wnd_on_destroy(WIDGET* w, int, void*, int*) {
  if (auto* bg = static_cast<CANVAS*>(get_widget_data(w))) destroy_canvas(bg);
  set_widget_data(w, nullptr);
  return 1;
}

// Runs later from the run loop, when another switch may already have happened, so it acts only if
// the loading module is still the current one.
void leave_loading() {
  app_module_scheduler* s = nullptr;
  if (app_module_get_module_scheduler(&s) == 0 && s && s->current == APP_MODULE_LOADING)
    app_module_scheduler_switch(s, APP_MODULE_MAIN, APP_MODULE_LOADING, nullptr, nullptr, 1, APP_MODULE_MAIN);
}

// Both timeout handlers are connected to the same timer event, so each has to check the timer's id
// and leave the other's alone.
int ui_enter_loading_wnd_min_timeout(WIDGET* w, int, void* param, int*) {
  if (event_value_of(param) != PAGE_LOADING_MIN_TIMER) return 1;
  // Removing the timer makes it fire once; otherwise a further switch would be posted at each
  // interval.
  remove_timer(w, PAGE_LOADING_MIN_TIMER);
  // The switch frees this page and its window: not from inside its handler.
  plat::RunLoop* loop = plat::RunLoop::main();
  if (!loop) return 0;
  // The work is counted from before the post until the task has run, which covers the gap in
  // between.
  app_work_begin();
  loop->post([] {
    leave_loading();
    app_work_end();
  });
  return 0;
}

// Reaching the maximum time only stops this timer. Leaving the page depends on the minimum timer
// alone.
int ui_enter_loading_wnd_max_timeout(WIDGET* w, int, void* param, int*) {
  if (event_value_of(param) != PAGE_LOADING_MAX_TIMER) return 1;
  remove_timer(w, PAGE_LOADING_MAX_TIMER);
  return 1;
}

// The fetch record: the transfer's user data, then the event's parameter.
struct fetch_record {
  // Atomic because the transfer's callback writes it and the UI handler reads it. It starts as OK,
  // so a failure has to be recorded explicitly.
  std::atomic<int32_t> status{PAGE_LOADING_FETCH_OK};
  WIDGET* receiver = nullptr;
  char target[256] = {};
  last_modify_record record{};
  // Created before the transfer starts, so that the callback only has to attach the record and
  // post it.
  EVENT* event = nullptr;  // made on the UI thread
  // The request's extra_headers points into this string, so the text lives as long as the record.
  std::string header;
};

// The event's free function for the record. It also closes the unit of work that
// paeg_loading_update opened.
void free_fetch(void* p) {
  delete static_cast<fetch_record*>(p);
  app_work_end();
}

// Type 0 brings the response header, from which the status is mapped. Type 5 hands the record to
// the UI side through its event, after which this callback no longer owns it.
int32_t _page_loading_get_file_notify(const evm_http_event* e) {
  auto* f = reinterpret_cast<fetch_record*>(e->user_data);
  if (!f) return 0;
  if (e->type == 0 && e->header) {
    const char* code = evm_get_http_header_value(e->header, 0);
    const int status = code ? kx_atoi(code) : 0;
    int32_t mapped = PAGE_LOADING_FETCH_OTHER;
    if (status == 200) {
      mapped = PAGE_LOADING_FETCH_OK;
      const char* value = evm_get_http_header_value(e->header, 1);
      // A missing value is kept as an empty string, and paeg_loading_update then sends no
      // If-Modified-Since line next time.
      std::snprintf(f->record.last_modify, sizeof f->record.last_modify, "%s", value ? value : "");
    } else if (status == 304) {
      mapped = PAGE_LOADING_FETCH_NOT_MODIFIED;
    } else if (status == 403 || status == 404) {
      mapped = PAGE_LOADING_FETCH_REFUSED;  // a refusal is no picture
    } else if (status == 9244) {
      mapped = PAGE_LOADING_FETCH_TIMED_OUT;
    }
    f->status.store(mapped);
  } else if (e->type == 5) {
    // A body cut short brought no picture (the cached one stays).
    if (e->result != 0 && f->status.load() == PAGE_LOADING_FETCH_OK)
      f->status.store(e->result == 9244 ? PAGE_LOADING_FETCH_TIMED_OUT : PAGE_LOADING_FETCH_FAILED);
    // Take the event out of the record first: once the record is the event's parameter, posting or
    // destroying the event may free it, so f must not be touched after that.
    EVENT* event = f->event;
    f->event = nullptr;
    set_event_param(event, f, free_fetch);
    if (post_event(event) != 0) destroy_event(event);  // frees the record
  }
  return 0;
}

int _page_loading_ui_get_file_notify(WIDGET*, int, void* param, int*) {
  auto* f = static_cast<fetch_record*>(param);
  if (!f) return 0;
  // The modification time is saved only when the file is really there. Otherwise the next request
  // could be answered with 304 while there is no picture to show.
  if (f->status.load() == PAGE_LOADING_FETCH_OK) {
    if (kx_file_exist(f->target))
      last_modify_set_modify_time(&f->record);
    else
      f->status.store(PAGE_LOADING_FETCH_NO_FILE);
  }
  g_last_status = f->status.load();
  return 0;
}

// The picture's canvas, or null when it is missing or does not decode.
CANVAS* canvas_of(const std::string& path) {
  if (path.empty() || !kx_file_exist(path.c_str())) return nullptr;
  return create_canvas_from_file(path.c_str(), 0, CANVAS_ACCESS_READ);  // a blend source
}

// Returns null if the image does not load, having destroyed the widget it made. A width and height
// of 0 are meant for a caller that sets the size after loading.
WIDGET* animation_at(WIDGET* parent, const std::string& path, int left, int top, int width, int height) {
  const KX_RECT r{left, top, left + width, top + height};
  WIDGET* image = create_image(0, parent, &r, 1, 0);
  if (!image) return nullptr;
  image_set_gif_support_transparent(image, 0);
  image_set_blend_mode(image, 8);
  if (image_load_from_file(image, path.c_str()) != 0) {
    destroy_widget(image);
    return nullptr;
  }
  return image;
}

}  // namespace

void page_loading_set_setting_for_test(const app_setting* s) { g_test_setting = s; }
int32_t page_loading_last_fetch_status() { return g_last_status; }
WIDGET* page_loading_get_window(page_loading* page) { return page && page->window ? &page->window->widget : nullptr; }
WIDGET* page_loading_get_animation(page_loading* page) { return page ? page->animation : nullptr; }

int page_loading_create(page_loading** out) {
  if (!out) return -1;
  *out = new (std::nothrow) page_loading{};
  return *out ? 0 : 1025;
}

int page_loading_init(page_loading* page) { return page ? 0 : -1; }

int page_loading_activate(page_loading* page) {
  if (!page) return -1;
  system_call_show_title_bar(1);
  const app_setting* conf = setting();

  const KX_RECT rect{0, 20, 320, 480};
  page->window = create_window(PAGE_LOADING_WINDOW_ID, &rect, 1, 0);
  if (!page->window) return 0;
  WIDGET* w = &page->window->widget;
  set_window_render_handler(page->window, ui_enter_loading_wnd_paint);
  connect_event(w, EVENT_DESTROY, nullptr, ui_enter_loading_wnd_on_destroy, 0);
  connect_event(w, EVENT_TIMER, nullptr, ui_enter_loading_wnd_min_timeout, 0);
  connect_event(w, EVENT_TIMER, nullptr, ui_enter_loading_wnd_max_timeout, 0);
  // Values out of range take the fallback and are not cut to the nearest limit: 0 and 61 both give
  // 2000 ms here.
  add_timer(w, PAGE_LOADING_MIN_TIMER, clamped_ms(get_load_min_timeout(conf), 2));
  add_timer(w, PAGE_LOADING_MAX_TIMER, clamped_ms(get_load_max_timeout(conf), 5));

  // The fetched pictures go together: the configured animation only over
  // the configured background.
  CANVAS* bg = nullptr;
  const char* bg_url = get_loading_bg_url(conf);
  const char* gif_url = get_loading_gif_url(conf);
  // The URL decides whether the cached file may be used: a picture left in the temporary directory
  // is ignored once the configuration names none.
  if (bg_url && *bg_url) bg = canvas_of(temp_file(PAGE_LOADING_BG_FILE));
  if (bg && get_loading_gif_visible(conf) && gif_url && *gif_url) {
    const std::string gif = temp_file(PAGE_LOADING_GIF_FILE);
    if (kx_file_exist(gif.c_str())) {
      const int left = get_loading_gif_left(conf), top = get_loading_gif_top(conf);
      // The animation's size is known only after loading, so it is created empty and resized. A
      // 100 by 40 image at (110, 300) ends up as {110, 300, 210, 340}.
      page->animation = animation_at(w, gif, left, top, 0, 0);
      if (page->animation) {
        const KX_RECT sized{left, top, left + image_get_width(page->animation),
                            top + image_get_height(page->animation)};
        set_widget_rect(page->animation, &sized);
      }
    }
  }
  if (!bg) {
    bg = canvas_of(builtin(PAGE_LOADING_BG_FILE));
    if (!bg) resource_record_miss("image:" + builtin(PAGE_LOADING_BG_FILE));
    if (page->animation) destroy_widget(page->animation);
    // Spans 147 to 174 across, which is the middle of the 320-point window.
    page->animation = animation_at(w, builtin(PAGE_LOADING_GIF_FILE), 147, 306, 27, 27);
    if (!page->animation) resource_record_miss("image:" + builtin(PAGE_LOADING_GIF_FILE));
  }
  // From here the window owns the canvas, and its destroy handler frees it.
  set_widget_data(w, bg);
  set_widget_visible(w, 1);
  invalidate_widget(w, nullptr);

  // Kept by its internal id: a toolkit started again has none of the old
  // widgets.
  if (!widget_for_receive_event || !is_widget_internal_id_valid(g_receiver_iid)) {
    const KX_RECT none{0, 0, 0, 0};
    WINDOW* receiver = create_window(0, &none, 0, 0);
    widget_for_receive_event = receiver ? &receiver->widget : nullptr;
    g_receiver_iid = receiver ? get_widget_internal_id(&receiver->widget) : 0;
  }
  app_setting_update(widget_for_receive_event);
  // The result is ignored on purpose of continuing: with an empty URL the call returns -1 and that
  // picture is simply not refreshed.
  paeg_loading_update(widget_for_receive_event, bg_url, PAGE_LOADING_BG_FILE);
  paeg_loading_update(widget_for_receive_event, gif_url, PAGE_LOADING_GIF_FILE);
  return 0;
}

// Stops the timers and closes the window but does not destroy it; page->window stays set for
// page_loading_uninit.
int page_loading_inactivate(page_loading* page) {
  if (!page) return -1;
  if (page->window) {
    remove_timer(&page->window->widget, PAGE_LOADING_MIN_TIMER);
    remove_timer(&page->window->widget, PAGE_LOADING_MAX_TIMER);
    close_window(page->window);
  }
  return 0;
}

int page_loading_uninit(page_loading* page) {
  if (!page) return -1;
  if (page->window) destroy_window(page->window);
  // Cleared so that page_loading_destroy does not destroy the same window again. The animation is
  // a child of the window and went with it.
  page->window = nullptr;
  page->animation = nullptr;
  // The group is let go when something loaded it; its absence is no miss.
  if (RESOURCE* group = get_child_resource(resourcemanager_root(), "loading_wnd")) resourcemanager_destroy_resource(group);
  return 0;
}

int page_loading_destroy(page_loading* page) {
  if (!page) return -1;
  // Covers a page that is destroyed without page_loading_uninit having run.
  if (page->window) destroy_window(page->window);
  delete page;
  return 0;
}

// Prepares the record, the event and its handler before sending the request, because the callback
// relies on all of them. Unusable arguments give -1, while a failed allocation or a request that
// does not start gives 0 and leaves the cached picture as it was.
int paeg_loading_update(WIDGET* receiver, const char* url, const char* file_name) {
  if (!url || !*url || !file_name || !*file_name) return -1;
  const char* t = get_temporary_path();
  if (!t || !*t) return -1;
  if (!receiver) return -1;
  auto* f = new (std::nothrow) fetch_record();
  if (!f) return 0;
  f->receiver = receiver;
  // This has to be the path the transfer writes to, the temporary directory plus file_name, since
  // the UI handler looks for the result here.
  const std::string target = temp_file(file_name);
  std::snprintf(f->target, sizeof f->target, "%s", target.c_str());
  std::snprintf(f->record.name, sizeof f->record.name, "tmp/%s", file_name);
  last_modify_record stored{};
  // With a stored time the request becomes conditional, and a 304 answer means the cached file is
  // still current.
  if (last_modify_get_modify_time(f->record.name, &stored) == 0 && stored.last_modify[0])
    f->header = std::string("If-Modified-Since: ") + stored.last_modify + "\r\n";
  f->event = create_event(receiver, PAGE_LOADING_FILE_EVENT, nullptr, nullptr);
  if (!f->event) {
    delete f;
    return 0;
  }
  // Activation calls this twice with the same receiver. Without disconnecting first, the handler
  // would be connected twice and handle each event twice.
  disconnect_event(receiver, PAGE_LOADING_FILE_EVENT, nullptr);
  connect_event(receiver, PAGE_LOADING_FILE_EVENT, nullptr, _page_loading_ui_get_file_notify, 0);

  evm_http_get_file_param p{};
  p.url = url;
  p.url_length = static_cast<uint32_t>(std::strlen(url));
  p.extra_headers = f->header.empty() ? nullptr : f->header.c_str();
  p.extra_headers_length = static_cast<uint32_t>(f->header.size());
  p.accept_gzip = 0;
  std::snprintf(p.dir, sizeof p.dir, "%s", t);
  p.dir_length = static_cast<uint32_t>(std::strlen(p.dir));
  std::snprintf(p.name, sizeof p.name, "%s", file_name);
  p.name_length = static_cast<uint32_t>(std::strlen(p.name));
  p.callback = _page_loading_get_file_notify;
  p.user_data = reinterpret_cast<uintptr_t>(f);
  p.timeout_s = kFetchTimeoutS;
  // Must come before the request, because free_fetch may run app_work_end as soon as the transfer
  // is under way.
  app_work_begin();
  uint32_t id = 0;
  if (evm_http_get_file(&p, &id) != 0) {
    // The record is not attached to the event yet, so destroying the event does not delete it.
    // Both are released here and the unit of work is closed.
    destroy_event(f->event);
    delete f;
    app_work_end();
  }
  return 0;
}
