#pragma once
// Which download tasks run: the order list, the running table shared with the
// status reader, the scheduler pass, the save pass, and the operations on one
// task through the engine (start, stop, background delete, recovery,
// destroy). Manager thread only, except dt_get_running_task.
#include <cstdint>
#include <list>

#include "evm/build_em/ev_task_manager.h"
#include "evm/download_manager/dt_tasks.h"

constexpr uint32_t DT_RUNNING_SLOTS = 16;
constexpr uint32_t DT_MAX_ORDER = 65535;
constexpr int DT_NO_ROOM = 1729;
constexpr int DT_TABLE_BUSY = 102410;
constexpr int DT_TABLE_FULL = 102408;
constexpr int DT_ORDER_FULL = 102407;
constexpr int DT_NOT_LISTED = 102433;
constexpr int DT_WRONG_STATE = 102436;
constexpr int DT_PAUSE_CURRENT_VOD = 102418;
constexpr uint32_t DT_FAILED_NO_SPACE = 112;

struct dt_running_slot {
  evm_running_status status;
  uint32_t task_id;
  uint32_t engine_task_id;
  uint32_t counter;
  dt_task* task;
};

struct dt_schedule_state {
  std::list<uint32_t> order;
  bool order_dirty = false;
  bool table_dirty = false;
  uint32_t running = 0;
  uint32_t max_running = 3;
  uint32_t running_lan = 0;
  uint32_t waiting_lan = 0;
  uint32_t running_vod = 0;
  int32_t failed_restart = 0;
  bool state_changed = false;
  bool stop_waiting = false;
  bool running_loaded = false;
  bool need_notify = false;
  bool disk_checked = false;
  uint64_t disk_check_s = 0;
  uint32_t disk_interval_s = 1;
  uint32_t current_vod = 0;
  uint32_t next_id = 0;
  bool in_pass = false;
};

dt_schedule_state& dt_sched();
void dt_reset_schedule(uint32_t max_running);

// Order list.
int dt_add_task_to_order_list(dt_task* task);
int dt_remove_task_from_order_list(dt_task* task);
int dt_remove_oldest_task_from_order_list();
int dt_pri_level_down_impl(uint32_t task_id, uint32_t count);
void dt_clear_order_list();
int dt_load_order_list();
int dt_save_order_list();

// Running table.
int dt_add_running_task(dt_task* task);
int dt_remove_running_task(dt_task* task);
int dt_get_running_task(uint32_t task_id, evm_running_status* status);
int dt_update_running_task();
bool dt_is_running_task_full();
int dt_save_running_tasks(bool clear_loaded);
int dt_load_running_tasks();
void dt_clear_running_table();

// Scheduling.
int dt_post_next();
void dt_cancel_next();
void dt_start_next_task();
int dt_clear_dead_task();
int dt_stop_the_latest_task();
void dt_stop_over_running_task();
void dt_stop_all_waiting_tasks_impl();
bool dt_can_failed_task_restart(dt_task* task);
void dt_have_task_failed();
int dt_save_tasks();
int dt_check_free_disk_when_running_task();

// Engine operations.
int dt_start_task_impl(dt_task* task);
int dt_start_task_tag(dt_task* task, int result);
// Offers the resource items of a user data block to the engine task, items
// 0, 1, 2 ... until one is missing; the engine's answers are not used.
int dt_add_resource_to_task(dt_task* task, const uint8_t* block, uint32_t length);
// 1624 for no record, 102435 for a peer on a LAN task, else 0.
int dt_add_resource_to_task_impl(dt_task* task, const struct dt_resource* resource);
int dt_check_task_free_disk(dt_task* task, const char* directory);
void dt_stop_task_impl(dt_task* task);
int dt_asyn_delete_task(uint32_t engine_task_id);
void dt_wait_background_delete();
int dt_recover_task_impl(dt_task* task);
void dt_destroy_task_impl(dt_task* task, bool delete_files);
// Deletes a torrent's files: only paths strictly inside `directory`, links
// removed and never followed, the directory itself kept.
void dt_delete_torrent_files(const std::string& directory, const std::string& title);
// Pauses every running task (shut-down and engine restarts).
void dt_stop_tasks();
