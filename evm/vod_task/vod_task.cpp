#include "evm/vod_task/vod_task.h"

#include "evm/em_common/em_errcode.h"

int init_vod_module() { return 0; }
int uninit_vod_module() { return 0; }
int vod_create_task(const evm_vod_task_param*, uint32_t*) { return EM_NOT_BUILT; }
int vod_stop_task(uint32_t) { return EM_NOT_BUILT; }
int vod_read_file(uint32_t, uint64_t*, uint64_t*, void*, uint32_t) { return EM_NOT_BUILT; }
int vod_get_buffer_percent(uint32_t, uint32_t*) { return EM_NOT_BUILT; }
int vod_is_download_finished(uint32_t, uint32_t*) { return EM_NOT_BUILT; }
int vod_get_bitrate(uint32_t, uint32_t, uint32_t*) { return EM_NOT_BUILT; }
int vod_get_download_position(uint32_t, uint64_t*) { return EM_NOT_BUILT; }
int vod_report(uint32_t, vod_play_report*) { return EM_NOT_BUILT; }
int vod_get_task_info(uint32_t, evm_task_info*) { return EM_NOT_BUILT; }
int vod_get_task_running_status(uint32_t, evm_running_status*) { return EM_NOT_BUILT; }
