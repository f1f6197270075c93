#include "evm/download_manager/download_manager.h"

#include "evm/em_common/em_errcode.h"

int init_download_manager_module() { return 0; }
int uninit_download_manager_module() { return 0; }
int dt_load_tasks() { return 0; }
void dt_clear() {}
int dt_clear_running_tasks_before_restart_ev() { return 0; }
int dt_restart_tasks() { return 0; }
void dt_scheduler() {}
void dt_stop_all_waiting_tasks() {}
int dt_set_max_running_task(uint32_t) { return 0; }

int dt_create_task(const evm_create_task_param*, uint32_t*) { return EM_NOT_BUILT; }
int dt_start_task(uint32_t) { return EM_NOT_BUILT; }
int dt_vod_start_task(uint32_t) { return EM_NOT_BUILT; }
int dt_stop_task(uint32_t) { return EM_NOT_BUILT; }
int dt_destroy_task(uint32_t, int32_t) { return EM_NOT_BUILT; }
int dt_get_task_info(uint32_t, evm_task_info*) { return EM_NOT_BUILT; }
int dt_get_task_download_info(uint32_t, evm_task_info*) { return EM_NOT_BUILT; }
int dt_get_task_running_status(uint32_t, evm_running_status*) { return EM_NOT_BUILT; }
int dt_get_task_url(uint32_t, char*) { return EM_NOT_BUILT; }
int dt_get_task_user_data(uint32_t, void*, uint32_t*) { return EM_NOT_BUILT; }
int dt_get_all_task_ids(uint32_t*, uint32_t*) { return EM_NOT_BUILT; }
int dt_get_task_id_by_eigenvalue(const uint8_t*, uint32_t*) { return EM_NOT_BUILT; }
int dt_set_vod_cache_path(const char*) { return EM_NOT_BUILT; }
int dt_set_vod_cache_size(uint32_t) { return EM_NOT_BUILT; }
int dt_clear_vod_cache() { return EM_NOT_BUILT; }
int dt_set_vod_buffer_time(uint32_t) { return EM_NOT_BUILT; }
int dt_set_vod_buffer_size(uint32_t) { return EM_NOT_BUILT; }
int dt_create_vod_task(const evm_vod_task_param*, uint32_t*) { return EM_NOT_BUILT; }
int dt_stop_vod_task(uint32_t) { return EM_NOT_BUILT; }
int dt_vod_read_file(uint32_t, uint64_t, uint64_t, void*, uint32_t) { return EM_NOT_BUILT; }
int dt_vod_get_buffer_percent(uint32_t, uint32_t*) { return EM_NOT_BUILT; }
int dt_vod_is_download_finished(uint32_t, uint32_t*) { return EM_NOT_BUILT; }
int dt_vod_get_bitrate(uint32_t, uint32_t, uint32_t*) { return EM_NOT_BUILT; }
int dt_vod_get_download_position(uint32_t, uint64_t*) { return EM_NOT_BUILT; }
int dt_vod_get_download_mode(uint32_t, uint32_t*, int32_t*) { return EM_NOT_BUILT; }
int dt_vod_report(uint32_t, vod_play_report*) { return EM_NOT_BUILT; }
