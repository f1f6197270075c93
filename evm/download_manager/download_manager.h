#pragma once
// The download-task side of the manager: its module, the loader thread that
// reads the task store at start, the scheduler's hooks and the posted work of
// the public task and streaming calls. While the loader runs every handler
// answers 102403 and one creation is kept for later.
#include <cstdint>

#include "evm/build_em/ev_task_manager.h"

int init_download_manager_module();
int uninit_download_manager_module();
int dt_load_tasks();
void dt_clear();
int dt_clear_running_tasks_before_restart_ev();
int dt_restart_tasks();
void dt_scheduler();
void dt_stop_all_waiting_tasks();
int dt_set_max_running_task(uint32_t count);
bool dt_is_task_locked();
// Tests: runs at the start of every load, on the loader's thread.
void dt_set_load_hook_for_test(void (*hook)());
// The engine task id of a download task; 0 while loading or when unknown.
uint32_t dt_get_task_inner_id(uint32_t task_id);

// Posted work of the public calls.
int dt_create_task(const evm_create_task_param* param, uint32_t* task_id);
int dt_start_task(uint32_t task_id);
int dt_vod_start_task(uint32_t task_id);
int dt_stop_task(uint32_t task_id);
int dt_destroy_task(uint32_t task_id, int32_t delete_files);
int dt_get_task_info(uint32_t task_id, evm_task_info* info);
int dt_get_task_download_info(uint32_t task_id, evm_task_info* info);
// Caller's thread.
int dt_get_task_running_status(uint32_t task_id, evm_running_status* status);
int dt_get_task_url(uint32_t task_id, char* url);  // 512 bytes
int dt_get_task_user_data(uint32_t task_id, void* buffer, uint32_t* length);
int dt_get_all_task_ids(uint32_t* ids, uint32_t* count);
int dt_get_task_id_by_eigenvalue(const uint8_t* eigenvalue, uint32_t* task_id);

int dt_set_vod_cache_path(const char* path);
int dt_set_vod_cache_size(uint32_t size);
int dt_clear_vod_cache();
int dt_set_vod_buffer_time(uint32_t time);
int dt_set_vod_buffer_size(uint32_t size);

int dt_create_vod_task(const evm_vod_task_param* param, uint32_t* task_id);
int dt_stop_vod_task(uint32_t task_id);
int dt_vod_read_file(uint32_t task_id, uint64_t position, uint64_t length, void* buffer, uint32_t block_time_ms);
int dt_vod_get_buffer_percent(uint32_t task_id, uint32_t* percent);
int dt_vod_is_download_finished(uint32_t task_id, uint32_t* finished);
int dt_vod_get_bitrate(uint32_t task_id, uint32_t file_index, uint32_t* bitrate);
int dt_vod_get_download_position(uint32_t task_id, uint64_t* position);
int dt_vod_get_download_mode(uint32_t task_id, uint32_t* mode, int32_t* remaining);
int dt_vod_report(uint32_t task_id, vod_play_report* report);
