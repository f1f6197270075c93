#pragma once
// The loading page (top-level module 1): a full-screen background, perhaps an
// animation, for the configured minimum time; then the main frame. While it
// shows it refreshes the remote configuration and its own two pictures,
// which are used from the temporary directory at the next start.
#include <cstdint>

struct WIDGET;
struct page_loading;
struct app_setting;

constexpr int PAGE_LOADING_WINDOW_ID = 511;
constexpr int PAGE_LOADING_MIN_TIMER = 33333;
constexpr int PAGE_LOADING_MAX_TIMER = 22222;
constexpr int PAGE_LOADING_FILE_EVENT = 9059;

// Fetch statuses as event 9059 carries them.
enum : int32_t {
  PAGE_LOADING_FETCH_OK = 0,
  PAGE_LOADING_FETCH_NOT_MODIFIED = 1,
  PAGE_LOADING_FETCH_TIMED_OUT = 2,
  PAGE_LOADING_FETCH_NO_FILE = 3,
  PAGE_LOADING_FETCH_FAILED = 6,   // the transfer did not finish
  PAGE_LOADING_FETCH_REFUSED = 8,  // 403 or 404
  PAGE_LOADING_FETCH_OTHER = 999,
};

extern const char* const PAGE_LOADING_BG_FILE;   // "main_enter_loading_wnd_bg.png"
extern const char* const PAGE_LOADING_GIF_FILE;  // "main_enter_loading_wnd_buffer.gif"

// The process-wide hidden window that receives the fetch events.
extern WIDGET* widget_for_receive_event;

int page_loading_create(page_loading** out);
int page_loading_init(page_loading* page);
int page_loading_activate(page_loading* page);
int page_loading_inactivate(page_loading* page);
int page_loading_uninit(page_loading* page);
int page_loading_destroy(page_loading* page);
// Refreshes one cached picture: 0, -1 for an empty URL or an unknown
// temporary path. The outcome arrives as event 9059 on the receiver.
int paeg_loading_update(WIDGET* receiver, const char* url, const char* file_name);

// For tests: the loading window (null when none) and its image widget.
WIDGET* page_loading_get_window(page_loading* page);
WIDGET* page_loading_get_animation(page_loading* page);
// For tests: the configuration read instead of the registry's (null: the
// registry's); the last status event 9059 handled.
void page_loading_set_setting_for_test(const app_setting* setting);
int32_t page_loading_last_fetch_status();
