#pragma once
// VOD tasks without a disk file: each lives only as an engine task and a
// record in this module's map, keyed by its VOD id (engine id + 0xA0000000).
// Everything runs on the manager thread except vod_get_task_running_status.
#include <cstdint>
#include <vector>

#include "evm/build_em/ev_task_manager.h"

constexpr int VOD_UNSUPPORTED_TYPE = 102435;
constexpr int VOD_BAD_URL = 102439;
constexpr int VOD_BAD_SEED_PATH = 102440;
constexpr int VOD_BAD_CID = 102442;
constexpr int VOD_BAD_GCID = 102443;
constexpr int VOD_NO_BT_FILES = 102445;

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
// Caller's thread: reads the engine's table only.
int vod_get_task_running_status(uint32_t task_id, evm_running_status* status);

// The usable sub-files of a seed (above 5120 bytes, not padding), in order.
int vod_get_all_bt_file_index(const char* seed_path, uint32_t encoding_mode, std::vector<uint32_t>* indexes);
