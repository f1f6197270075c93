#pragma once
// VOD tasks without a disk file. The module starts and stops; the task work is
// not built yet and answers 2058.
#include <cstdint>

#include "evm/build_em/ev_task_manager.h"

int init_vod_module();
int uninit_vod_module();

int vod_create_task(const evm_vod_task_param* param, uint32_t* task_id);
int vod_stop_task(uint32_t task_id);
int vod_read_file(uint32_t task_id, uint64_t* position, uint64_t* length, void* buffer, uint32_t block_time_ms);
int vod_get_buffer_percent(uint32_t task_id, uint32_t* percent);
int vod_is_download_finished(uint32_t task_id, uint32_t* finished);
int vod_get_bitrate(uint32_t task_id, uint32_t file_index, uint32_t* bitrate);
int vod_get_download_position(uint32_t task_id, uint64_t* position);
int vod_report(uint32_t task_id, vod_play_report* report);
int vod_get_task_info(uint32_t task_id, evm_task_info* info);
// Caller's thread.
int vod_get_task_running_status(uint32_t task_id, evm_running_status* status);
