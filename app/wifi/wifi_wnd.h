#pragma once
// The Wi-Fi transfer window: while it is open the upload server runs, the
// window shows the address to type into a browser and lists every transfer
// with its progress; a finished file goes to the local videos. The transfer
// records, the clean-up of unfinished files and the statistics live here.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct WIDGET;
struct WINDOW;
struct http_upload_event;
struct system_event_param;
struct local_module;
struct system_event;

constexpr int WIFI_WND_ID = 849000;
constexpr int WIFI_WND_CLOSE = 70014;
constexpr int WIFI_WND_TEXT = 849011;
constexpr int WIFI_WND_ADDRESS = 70013;
constexpr int WIFI_WND_LIST = 849020;
constexpr int WIFI_WND_ROW = 849021;
constexpr int WIFI_WND_ROW_NAME = 849022;
constexpr int WIFI_WND_ROW_STATE = 849023;
constexpr int WIFI_CONFIRM_WND = 850000;
constexpr int WIFI_CONFIRM_DIALOG = 849010;
constexpr int WIFI_CONFIRM_TEXT = 70013;
constexpr int WIFI_CONFIRM_BUTTON = 2;
constexpr int WIFI_EVENT_UPLOAD = 1360;
constexpr uint32_t WIFI_RED = 0xFFFF0000u;
constexpr uint32_t WIFI_BLACK = 0xFF000000u;

struct wifi_transfer_record {
  uint32_t file_id = 0;
  std::string file_name;
  uint64_t start_time = 0;  // seconds
  uint64_t end_time = 0;
  uint32_t kind = 0;  // 1 client upload, 2 browser upload
  uint64_t total_length = 0;
  uint64_t received = 0;
  WIDGET* state_text = nullptr;
  bool completed = false;
};

struct wifi_transfer_list {
  bool initialized = false;
  std::vector<std::unique_ptr<wifi_transfer_record>> records;
};

// Transfer records. A missing id gives 4 (null), a null list 1.
wifi_transfer_list* wifi_create();
int wifi_init(wifi_transfer_list* list);
int wifi_add_new_file(wifi_transfer_list* list, uint32_t file_id, uint32_t kind, const char* name, uint32_t total_low,
                      uint32_t total_high, WIDGET* state_text);
int wifi_set_received_data(wifi_transfer_list* list, uint32_t file_id, uint32_t received_low, uint32_t received_high);
WIDGET* wifi_get_state_by_id(wifi_transfer_list* list, uint32_t file_id);
wifi_transfer_record* wifi_get_record_by_id(wifi_transfer_list* list, uint32_t file_id);
int wifi_finish_transport_file(wifi_transfer_list* list, uint32_t file_id);
int wifi_transport_error(wifi_transfer_list* list, uint32_t file_id, uint32_t code);
// Unfinished transfers (some bytes received, not all) whose file exists.
int wifi_check_transport_exist(wifi_transfer_list* list);
// Deletes the files of unfinished transfers; 2 when a deletion failed.
int wifi_delete_unfinished_file(wifi_transfer_list* list);
int wifi_uninit(wifi_transfer_list* list);
int wifi_destroy(wifi_transfer_list* list);

// The window.
int wifi_main_wnd(WINDOW* owner);
int wifi_func_callback_4_server(http_upload_event* event);
int wifi_func_handle_callback(WIDGET* w, int event_id, void* param, int* stop);
int wifi_func_close_check(WIDGET* w, int event_id, void* param, int* stop);
int ui_wifi_close(system_event_param* param);
int wifi_func_close_main_wnd();
int wifi_func_close_confirm_wnd();
WINDOW* get_wifi_wnd();
void set_wifi_wnd_null();
wifi_transfer_list* wifi_get_transfer_list();
WINDOW* wifi_get_confirm_wnd();
// The confirmation's buttons: "停止接收" (stop) and "取消".
int wifi_confirm_stop();
int wifi_confirm_cancel();

// "<home>VDWifi/" into the cleared buffer; 0 (an empty buffer without a home
// path or when the path does not fit).
int wifi_get_upload_path(char* buffer, uint32_t size);
// Files of the upload directory by name: names that may not come from
// outside are refused, links are never followed.
bool wifi_file_exists(const char* name);
int wifi_delete_file(const char* name);
// The file an unfinished transfer of `name` is written to.
std::string wifi_unfinished_file_name(const std::string& name);

// Test seam: the local-videos module that finished files are handed to
// (null: the scheduler's).
void wifi_set_local_module(local_module* local);
// Test seam: the system-event hub the home-button listener is registered
// with (null: the registry's).
void wifi_set_system_event(system_event* hub);
