#pragma once
// The local videos: the user's download tasks, grouped so that one record
// covers every part of one episode, and the files received over Wi-Fi. The
// list lives in memory and in the record tree "local_task_info.dat" in the
// home directory; a 2-second refresh keeps stored statuses and the main
// frame's badge current. Top-level module 4 of the scheduler.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "toolkit/graphic/geometry.h"

struct WIDGET;
struct WINDOW;
struct evm_task_info;
struct evm_create_task_param;

constexpr const char* LOCAL_TASK_FILE = "local_task_info.dat";
constexpr const char* LOCAL_DOWNLOAD_NODE = "local_download_task";
constexpr const char* LOCAL_WIFI_NODE = "local_wifi_task";
constexpr uint32_t LOCAL_REFRESH_TIMER = 0x12344321;
constexpr int LOCAL_REFRESH_PERIOD_MS = 2000;
// While the task manager still loads its store at start.
constexpr uint32_t LOCAL_LOAD_TIMER = 0x12344322;
constexpr int LOCAL_LOAD_PERIOD_MS = 100;

// The user data of the download tasks: a name in any code page at 2052 (read
// no further than 2311), the movie id at 2312 and the episode index at 2316.
constexpr uint32_t LOCAL_TASK_USER_DATA_SIZE = 2324;
constexpr uint32_t LOCAL_USER_DATA_NAME = 2052;
constexpr uint32_t LOCAL_USER_DATA_MOVIE_ID = 2312;
constexpr uint32_t LOCAL_USER_DATA_EPISODE = 2316;

enum local_status : uint32_t { LOCAL_WAITING = 0, LOCAL_DOWNLOADING = 1, LOCAL_PAUSED = 2, LOCAL_FINISHED = 3,
                               LOCAL_FAILED = 4 };
enum local_item_kind : uint32_t { LOCAL_ITEM_DOWNLOAD = 1, LOCAL_ITEM_WIFI = 2 };

struct local_download_task_info {
  uint32_t id = 0;  // the first part's task id: the record's identity
  std::string name;  // UTF-8
  uint32_t movie_id = 0;
  uint32_t episode_index = 0;
  uint32_t status = 0;
  std::vector<uint32_t> part_ids;  // in part order, at least one
};

struct local_wifi_task_info {
  uint64_t size = 0;
  std::string name;  // a file in the Wi-Fi upload directory
};

struct local_task_item {
  uint32_t kind = 0;
  uint32_t node_id = 0;
  // The record; none for a node that could not be read.
  std::unique_ptr<local_download_task_info> download;
  std::unique_ptr<local_wifi_task_info> wifi;
};

// The main frame's badge: the widget and the number of unfinished records.
using local_badge_callback = int (*)(WIDGET* widget, uint32_t count);

struct local_module {
  KX_POINT list_offset{0, 0};
  local_badge_callback badge_callback = nullptr;
  WIDGET* badge_widget = nullptr;
  WIDGET* timer_widget = nullptr;
  WINDOW* window = nullptr;
  WIDGET* list_view = nullptr;
  WIDGET* empty_text = nullptr;
  uint32_t delete_mode = 0;
  uint32_t network_state = 1;  // 0 none, 1 Wi-Fi, 2 cellular
  std::vector<std::unique_ptr<local_task_item>> items;  // in insertion order
  bool listeners = false;
  bool timer_on = false;
  bool loading = false;  // the records wait for the task manager's load
  bool had_record_file = false;  // "local_task_info.dat" was there at start
};

// Scheduler entry points. activate's parameter: a uint32_t, whether the
// window's return button is enabled (1 without one).
int local_create(local_module** holder);
int local_destroy(local_module* local);
int local_init(local_module* local);
// Start-up's rebuild and clean-up of the records, once the task manager has
// loaded its store.
int local_load_records(local_module* local);
int local_uninit(local_module* local);
int local_activate(local_module* local, const void* param);
int local_inactivate(local_module* local);
int local_init_table(int width, int height);

// For other modules.
int local_add_download_task(local_module* local, const char* name, uint32_t movie_id, uint32_t episode_index,
                            const char* const* urls, uint32_t part_count);
int local_add_wifi_task(local_module* local, const char* file_name, uint32_t size_low, uint32_t size_high);
int local_get_download_task_part_count(local_module* local, uint32_t id);
int local_get_download_task_part_id_by_index(local_module* local, uint32_t id, uint32_t index, uint32_t* out);
int local_get_download_task_movieid_and_episodeindex(local_module* local, uint32_t id, uint32_t* movie_id,
                                                     uint32_t* episode_index);
int local_is_download_task_exist_ex(local_module* local, uint32_t movie_id, uint32_t episode_index, uint32_t* id);
// The recomputed status; -1 for an id that names no record.
int local_get_download_task_status(local_module* local, uint32_t id);
// 0-100; -1 for an id that names no record.
int local_get_download_task_percent(local_module* local, uint32_t id);
uint64_t local_get_all_task_space(local_module* local);
uint64_t local_get_all_task_space_have_used(local_module* local);
int local_set_unfinished_task_num_handler(local_module* local, WIDGET* widget, local_badge_callback callback);
uint32_t local_get_network_state(local_module* local);
int local_play_state_change(local_module* local, int playing);

// The module's own work (also what the window calls).
int local_func_reset_download_task_status(local_download_task_info* record);
// Percent, current and total sizes summed over the parts, in 64 bits.
int local_func_get_download_percent(const local_download_task_info* record, uint32_t* percent, uint64_t* current,
                                    uint64_t* total);
int local_func_pause_download_task(local_module* local, uint32_t id);
int local_func_resume_download_task(local_module* local, uint32_t id);
int local_func_remove_download_task(local_module* local, uint32_t id);
int local_func_remove_wifi_task(local_module* local, const char* name);
local_download_task_info* local_func_find_download_task(local_module* local, uint32_t id);
// The 2-second refresh: statuses recomputed, changed nodes rewritten, the
// badge told the number of unfinished records.
int _local_fresh_unfinished_task_num(local_module* local);
// The system-event listeners (registered by local_init).
int local_on_network(struct system_event_param* param);
int local_on_lock_screen(struct system_event_param* param);
int local_on_unlock_screen(struct system_event_param* param);

// The Wi-Fi upload directory ("<home>VDWifi/"); empty without a home path.
std::string local_wifi_directory();

// The task manager's calls the module makes, through one table so that tests
// can script task states; the real calls by default.
struct local_evm_calls {
  int32_t (*get_all_task_ids)(uint32_t* ids, uint32_t* count);
  int32_t (*get_task_user_data)(uint32_t task_id, void* buffer, uint32_t* length);
  int32_t (*get_task_download_info)(uint32_t task_id, evm_task_info* info);
  int32_t (*destroy_task)(uint32_t task_id, int32_t delete_files);
  int32_t (*pause_task)(uint32_t task_id);
  int32_t (*resume_task)(uint32_t task_id);
  int32_t (*create_task)(const evm_create_task_param* param, uint32_t* task_id);
  int32_t (*get_task_id_by_eigenvalue)(const uint8_t* eigenvalue, uint32_t* task_id);
  int32_t (*vod_get_download_mode)(uint32_t task_id, uint32_t* mode, int32_t* remaining);
};
const local_evm_calls& local_get_evm_calls();
// Test seam: null restores the task manager.
void local_set_evm_calls(const local_evm_calls* calls);
