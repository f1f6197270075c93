#pragma once
// The task-manager calls the player library makes (and the engine reporter's
// one direct call), through one table so that tests can put a scripted task
// manager in. The defaults are the real functions, which answer -1 (or null)
// while the task manager is not running.
#include <cstdint>

#include "evm/build_em/ev_task_manager.h"

struct evm_task_info;
struct evm_running_status;
struct evm_vod_task_param;
struct vod_play_report;

// The identifying-value record of a task looked up by URL (kind 0): the task
// manager's own record.
using ura_evm_eigenvalue = evm_eigenvalue;

struct ura_evm_calls {
  // The download directory, or null while the task manager has none.
  const char* (*get_download_path)();
  // Appends one user action to the report file; 0, or an error code.
  int (*reporter_mobile_user_action_to_file)(int32_t type, int32_t value, const void* data, uint32_t length);
  int32_t (*set_vod_buffer_size)(uint32_t kib);
  int32_t (*set_vod_buffer_time)(uint32_t seconds);
  int32_t (*clear_vod_cache)();
  int32_t (*get_task_id_by_eigenvalue)(const uint8_t* eigenvalue, uint32_t* task_id);
  int32_t (*vod_resume_task)(uint32_t task_id);
  int32_t (*create_vod_task)(const evm_vod_task_param* param, uint32_t* task_id);
  int32_t (*stop_vod_task)(uint32_t task_id);
  int32_t (*read_vod_file)(uint32_t task_id, uint64_t position, uint64_t length, void* buffer, uint32_t wait_ms);
  int32_t (*get_task_info)(uint32_t task_id, evm_task_info* info);
  int32_t (*get_task_running_status)(uint32_t task_id, evm_running_status* status);
  int32_t (*vod_get_buffer_percent)(uint32_t task_id, uint32_t* percent);
  int32_t (*vod_is_download_finished)(uint32_t task_id, uint32_t* finished);
  int32_t (*vod_get_bitrate)(uint32_t task_id, uint32_t file_index, uint32_t* bitrate);
  int32_t (*vod_get_download_position)(uint32_t task_id, uint64_t* position);
  int32_t (*vod_report)(uint32_t task_id, vod_play_report* report);
  // Reads a setting without adding it when missing; non-zero then.
  int32_t (*settings_find_int_item)(const char* key, int32_t* value);
  // The engine's reporter itself, on the caller's thread: a stream's open
  // and close records (category 1) are kept even before the engine runs,
  // when the task manager's call above still answers -1.
  int (*engine_reporter_mobile_user_action_to_file)(int32_t category, int32_t type, const void* data,
                                                    uint32_t length);
};

const ura_evm_calls& ura_evm();
// Test only: replaces the table (null restores the defaults). Entries left
// null keep the default call.
void ura_set_evm_calls_for_test(const ura_evm_calls* calls);
