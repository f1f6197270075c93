#pragma once
// The download tasks in memory: one dt_task per task, the task map ordered by
// dt_id_comp, the five eigenvalue maps and the file name map, the id counter,
// the full-information cache and the path and name caches, the field setters
// that mark what the save pass must write, and the task store behind them.
// Manager thread only (the loader thread while the manager answers 102403),
// except the running table of dt_schedule.h.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "evm/build_em/ev_task_manager.h"
#include "evm/download_manager/dt_task_cache.h"
#include "evm/download_manager/dt_task_info.h"
#include "evm/download_manager/dt_task_param.h"
#include "evm/download_manager/dt_task_store.h"

struct dt_download_mode {
  uint32_t mode = 0;
  uint32_t time = 0;      // seconds since 1970 when it was set
  uint32_t duration = 0;  // seconds, 0xFFFFFFFF unlimited
};

struct dt_task {
  dt_task_info info;
  // The variable parts while the task is in the full-information cache
  // (flag 0x4000); `full->info` is not used, `info` is the truth.
  std::unique_ptr<dt_store_record> full;
  uint32_t engine_task_id = 0;
  uint32_t store_offset = 0;
  uint32_t changed = 0;
  uint32_t stop_requested = 0;
  uint32_t resume_after_stop = 0;
  uint32_t paused_before_streaming = 0;
  dt_download_mode download_mode;
  uint32_t advert = 0;
  // A finished advert file opened for playback; -1 when none.
  int playback_fd = -1;
};

struct dt_id_less {
  bool operator()(uint32_t a, uint32_t b) const { return dt_id_comp(a, b) < 0; }
};

using dt_eigen_key = std::array<uint8_t, DT_EIGENVALUE_SIZE>;

enum dt_eigen_map : uint32_t { DT_MAP_URL, DT_MAP_VCID, DT_MAP_MIRELO, DT_MAP_BT, DT_MAP_FILE, DT_MAP_NONE };
dt_eigen_map dt_map_of_type(uint32_t type);

struct dt_task_set {
  std::map<uint32_t, std::unique_ptr<dt_task>, dt_id_less> tasks;
  // The same tasks by id for look-ups (the save pass checks every record).
  std::unordered_map<uint32_t, dt_task*> by_id;
  std::map<dt_eigen_key, uint32_t> eigen[5];
  std::map<uint32_t, uint32_t> names;  // file name eigenvalue -> id
  dt_id_counter counter;
  uint32_t vod_task_num = 0;
  dt_full_info_cache full_cache{8};
  dt_text_cache path_cache{8};
  dt_text_cache name_cache{8};
  std::unique_ptr<dt_task_store> store;
  // Cleared by every setter: the save pass has something to write.
  bool saved = true;
  bool no_task_waiting = false;
};

dt_task_set& dt_set();

// ---- records and maps ----
void dt_reset_task_set(uint32_t cache_limit);
dt_task* dt_get_task_from_map(uint32_t id);
int dt_add_task_to_map(std::unique_ptr<dt_task> task);
// Takes the task out of the map and hands it back.
std::unique_ptr<dt_task> dt_remove_task_from_map(uint32_t id);
uint32_t dt_get_task_num_in_map();
void dt_clear_task_map();
uint32_t dt_get_max_task_id();
uint32_t dt_create_task_id();
uint32_t dt_create_vod_task_id();
int dt_decrease_task_id();

bool dt_is_vod_task(const dt_task* task);
bool dt_is_vod_task_no_disk(const dt_task* task);
bool dt_is_lan_task(const dt_task* task);
uint32_t dt_get_task_type(const dt_task* task);
uint32_t dt_get_task_state(const dt_task* task);

bool dt_is_task_exist(uint32_t type, const uint8_t* eigenvalue, uint32_t* id);
int dt_add_task_eigenvalue(uint32_t type, const uint8_t* eigenvalue, uint32_t id);
int dt_remove_task_eigenvalue(uint32_t type, const uint8_t* eigenvalue);
int dt_add_file_name_eigenvalue(uint32_t value, uint32_t id);
int dt_remove_file_name_eigenvalue(uint32_t value);
bool dt_is_file_exist(uint32_t value);

// ---- the parts of a task ----
// The record with every variable part: from memory or from the store.
int dt_get_task_record(dt_task* task, dt_store_record* record);
// Null when the store cannot be read.
const std::string* dt_get_task_file_path(dt_task* task);
const std::string* dt_get_task_file_name(dt_task* task);
int dt_set_task_name(dt_task* task, const char* name, uint32_t length);
void dt_get_task_file_name_from_ev(dt_task* task);
void dt_get_task_vcid_from_ev(dt_task* task);
int dt_set_p2sp_task_vcid(dt_task* task, const uint8_t vcid[DT_EIGENVALUE_SIZE]);
// Rewrites a task's store record with a new directory (cache path moves).
int dt_save_task_path(dt_task* task, const std::string& directory);
// Puts a task into the full-information cache with `record`'s parts.
int dt_add_task_info_to_cache(dt_task* task, std::unique_ptr<dt_store_record> record);

// ---- setters: each ORs its changed bit and clears the saved mark ----
void dt_have_task_changed();
void dt_set_task_state(dt_task* task, uint32_t state);
void dt_set_task_file_size(dt_task* task, uint64_t size);
void dt_set_task_downloaded_size(dt_task* task, uint64_t size, bool save);
void dt_set_task_start_time(dt_task* task, uint32_t time);
void dt_set_task_finish_time(dt_task* task, uint32_t time);
void dt_set_task_failed_code(dt_task* task, uint32_t code);
void dt_set_task_change(dt_task* task, uint32_t bits);
uint32_t dt_now_seconds();

// ---- user data at task level ----
int dt_get_task_user_data_impl(dt_task* task, std::string* block);
int dt_save_task_user_data_to_file(dt_task* task, const std::string& block);
// 0 and `out` untouched when the item is missing; 102447 without user data.
int dt_get_task_extra_item(dt_task* task, uint32_t kind, void* out);
int dt_set_task_extra_item(dt_task* task, uint32_t kind, const void* data, uint32_t length);

// ---- the API record ----
enum dt_fill_mode { DT_FILL_NOTIFY, DT_FILL_INFO, DT_FILL_DOWNLOAD_INFO };
// `current_vod` is the current streaming task's id.
int dt_fill_task_info(dt_task* task, dt_fill_mode mode, uint32_t current_vod, evm_task_info* out);

// ---- the store ----
// Writes the fixed part of a changed task (or appends a task not stored yet).
int dt_save_task_to_file(dt_task* task);
// Appends a new task's record; on success the task has its store offset.
int dt_add_task_to_file(dt_task* task, dt_store_record* record);
int dt_disable_task_in_file(dt_task* task);
// Every valid store record must belong to a task of the map at its offset.
int dt_check_task_file();
// The context that new-task checks see.
dt_param_context dt_make_param_context();
