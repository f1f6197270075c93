#pragma once
// The local videos window: head with return and edit buttons, the count and
// free-space line, the list of records and received files, and the tail
// with the Wi-Fi transfer button.
#include <cstddef>
#include <cstdint>

#include "app/local/local.h"

struct CANVAS;
struct movie_data_callback_param;
struct movie_data_request;
struct app_module_scheduler;
struct history;
struct user_state;

// Rows of the portrait layout, in points.
enum local_table_row {
  LOCAL_ROW_WINDOW, LOCAL_ROW_HEAD, LOCAL_ROW_RETURN, LOCAL_ROW_EDIT, LOCAL_ROW_BODY, LOCAL_ROW_INFO,
  LOCAL_ROW_LIST, LOCAL_ROW_EMPTY, LOCAL_ROW_TAIL, LOCAL_ROW_WIFI, LOCAL_ROW_ITEM, LOCAL_ROW_NAME,
  LOCAL_ROW_SIZE_TEXT, LOCAL_ROW_PROGRESS_LEFT, LOCAL_ROW_PROGRESS_CENTER, LOCAL_ROW_PROGRESS_RIGHT,
  LOCAL_ROW_POSTER_SIZE, LOCAL_ROW_STATE, LOCAL_ROW_WIFI_BADGE, LOCAL_ROW_ITEM_DELETE, LOCAL_ROW_ITEM_CONFIRM,
  LOCAL_ROW_COUNT
};
extern KX_RECT local_table[LOCAL_ROW_COUNT];

// Widget ids.
constexpr int LOCAL_WND_HEAD = 1, LOCAL_WND_RETURN = 0, LOCAL_WND_EDIT = 1, LOCAL_WND_BODY = 2, LOCAL_WND_TAIL = 3,
              LOCAL_WND_WIFI = 32, LOCAL_WND_EMPTY = 4, LOCAL_WND_LIST = 5, LOCAL_ITEM_DELETE_BUTTON = 1,
              LOCAL_ITEM_CONFIRM_BUTTON = 2;
constexpr int LOCAL_WND_LIST_TIMER = 1;
constexpr int LOCAL_WND_LIST_PERIOD_MS = 500;

// One list item's data.
struct local_wnd_item_data {
  WIDGET* cell = nullptr;
  uint32_t task_id = 0;
  uint32_t kind = 0;
  CANVAS* poster = nullptr;
  uint32_t finished_noticed = 0;
  uint32_t watched = 0;  // 0 not looked up, 1 not watched, 2 watched
  std::string name;
  uint64_t size = 0;
  std::string file_name;
  local_module* local = nullptr;
  uint32_t last_status = 0xFFFFFFFFu;
};

int local_WND_create_wnd(local_module* local, int return_enabled);
int local_WND_destroy_wnd(local_module* local);
int local_WND_add_download_task(local_module* local, uint32_t id, const char* name);
int local_WND_add_wifi_task(local_module* local, const char* file_name, uint32_t size_low, uint32_t size_high);
int local_WND_on_network_offline(local_module* local);
// "%u", "%u.%u" or "%u.%u%u" of value / divisor with two truncated decimals,
// the unit after it; nothing for a zero divisor. 0, or 1 when nothing fits.
int _get_div_float_result(char* buffer, size_t size, uint64_t value, uint64_t divisor, const char* unit);

// Window internals the tests drive.
int _local_wnd_show_task_del_button(local_module* local, int on);
int local_wnd_refresh_status(local_module* local);  // the 500 ms list timer
int _local_wnd_listviewex_on_stop_scroll(local_module* local);
// The size text of a download record from its current and total bytes.
std::string local_wnd_size_text(uint32_t status, uint64_t current, uint64_t total);
// The item's tap (event 527) and its confirmed deletion.
int local_wnd_item_tap(WIDGET* item);
int local_wnd_item_confirm(WIDGET* item);
// Rows in the list view.
int local_wnd_row_count(local_module* local);
WIDGET* local_wnd_item_at(local_module* local, int row);
// Test seam: the scheduler, play history and account state the window uses
// (null: the registry's).
void local_wnd_set_app_objects(app_module_scheduler* scheduler, history* h, user_state* user = nullptr);
// Test seam: the poster request of the rows around the top one (null: the
// catalogue layer's).
using local_wnd_poster_call = int (*)(const movie_data_request* request,
                                      int (*callback)(movie_data_callback_param* param));
void local_wnd_set_poster_call(local_wnd_poster_call call);
