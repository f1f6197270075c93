#pragma once
// The parts of a download task that the other engine modules need: found
// resources entering a task, the refresh of its speeds and pipe counts, and
// small forwarders to its dispatcher and data manager.
#include <cstdint>

struct p2sp_task;
struct data_pipe;
struct res_query_report_para;

int init_download_task_module();
int uninit_download_task_module();

// The hub-query module's resource callbacks; `requester` is the task's
// res_query_requester.
int dt_add_server_resource(void* requester, const char* url, uint32_t url_len, const char* ref, uint32_t ref_len,
                           int32_t origin, uint8_t res_type);
int dt_add_peer_resource(void* requester, const char* peer_id, const uint8_t* gcid, uint64_t file_size,
                         uint8_t capability, uint32_t ip, uint16_t tcp_port, uint16_t udp_port, uint8_t level,
                         uint8_t source_kind);

int dt_update_task_info(p2sp_task* task);
int dt_dispatch_at_pipe(p2sp_task* task, data_pipe* pipe);
int dt_start_dispatcher_immediate(p2sp_task* task);
int dt_is_no_disk_task(p2sp_task* task);
int dt_is_vod_check_data_task(p2sp_task* task);
int dt_failure_exit(p2sp_task* task, uint32_t code);
int dt_get_res_query_report_para(p2sp_task* task, res_query_report_para* out);
