#pragma once
// One per download task: where downloaded bytes land. Records who delivered
// what, hands data to the file layer, blames sources of failed blocks, tells
// the dispatcher what is missing and urgent, names the file and finishes it.
// Engine thread only.
#include <cstdint>

#include "engine/build/ev_codes.h"
#include "engine/data_manager/correct_manager.h"
#include "engine/data_manager/file_info.h"
#include "engine/data_manager/range_manager.h"
#include "runtime/common/list.h"
#include "runtime/common/range.h"

struct resource;
struct data_pipe;
struct p2sp_task;

enum : int32_t {
  DM_STATUS_STOPPED = 99,
  DM_STATUS_SUCCESS = 100,
  DM_STATUS_RUNNING = 101,
  DM_STATUS_CANNOT_CORRECT = 102,
  DM_STATUS_CID_FAILED = 103,
  DM_STATUS_GCID_FAILED = 104,
  DM_STATUS_CID_MISMATCH = 105,
  DM_STATUS_GCID_MISMATCH = 106,
  DM_STATUS_CREATE_FAILED = 107,
  DM_STATUS_WRITE_FAILED = 108,
  DM_STATUS_BCID_MEMORY = 110,
  DM_STATUS_CHECK_MEMORY = 111,
  DM_STATUS_NO_SPACE = 112,
  DM_STATUS_CID_READ = 113,
  DM_STATUS_CID_MEMORY = 114,
  DM_STATUS_VOD_COMPLETE = 150,
};

// What the data manager asks of its task. The task fills it; tests record.
// An empty field does nothing (0, or "no name").
struct dm_task_calls {
  void (*notify_file_create)(p2sp_task* task, int32_t result);
  void (*notify_file_close)(p2sp_task* task, int32_t result);
  // 1 and the name that a server in use suggests.
  int (*get_excellent_filename)(p2sp_task* task, char* name, uint32_t size);
  void (*set_origin_download_mode)(p2sp_task* task);
  void (*start_dispatcher_immediate)(p2sp_task* task);
  void (*dispatch_at_pipe)(p2sp_task* task, data_pipe* pipe);
  // Streaming side: drop the VOD buffers of a range; append the VOD buffers
  // overlapping a range; offer buffered nodes (those taken are moved to `taken`).
  void (*vod_drop_buffers)(p2sp_task* task, const kx_range* range);
  int (*vod_get_cache_buffers)(p2sp_task* task, const kx_range* range, tagLIST* out);
  int (*vod_take_buffers)(p2sp_task* task, tagLIST* nodes, tagLIST* taken);
  // No-disk streaming: data has just been put (a waiting read may be whole).
  void (*vod_data_arrived)(p2sp_task* task);
};

struct data_manager {
  file_info _file;  // first member: the file layer gets both as one object
  range_manager _range_record;
  correct_manager _corrector;
  kx_range_list _cid_sample_ranges;
  resource* _origin_res;
  int32_t _status;
  uint32_t _only_use_origin;
  uint32_t _hub_answered;
  uint32_t _finishing;
  uint32_t _closing;
  char _file_suffix[16];
  uint32_t _vod_mode;
  uint32_t _vod_continuation;  // 0xFFFFFFFF none
  uint32_t _vod_step;
  uint32_t _no_disk;
  uint32_t _check_data;
  uint64_t _server_bytes;
  uint64_t _peer_bytes;
  uint64_t _cdn_bytes;
  uint64_t _offline_server_bytes;
  p2sp_task* _task;
  dm_task_calls _calls;
};

// The dispatcher's view of the file.
struct ds_data_info {
  uint64_t (*get_file_size)(void* user);
  int (*is_only_using_origin_res)(void* user);
  int (*is_origin_resource)(void* user, resource* res);
  int (*get_priority_range)(void* user, kx_range_list* out);
  int (*get_uncomplete_range)(void* user, kx_range_list* out);
  int (*get_error_range_block_list)(void* user, tagLIST** out);
  int (*is_vod_mode)(void* user);
  void* _user_data;
};

int init_data_manager_module();
int uninit_data_manager_module();

int dm_init_data_manager(data_manager* dm, p2sp_task* task);
int dm_unit_data_manager(data_manager* dm);
int dm_set_task_calls(data_manager* dm, const dm_task_calls* calls);
int dm_set_file_info(data_manager* dm, const char* user_name, const char* directory, const char* url,
                     const char* ref_url);
int dm_set_origin_url_info(data_manager* dm, const char* url, const char* ref_url);
int dm_get_origin_url(data_manager* dm, char** url);
int dm_get_origin_ref_url(data_manager* dm, char** url);
int dm_set_origin_resource(data_manager* dm, resource* res);
int dm_open_old_file(data_manager* dm, const char* cfg_path);
int dm_delete_tmp_file(data_manager* dm);
int dm_set_file_suffix(data_manager* dm, const char* suffix);
int dm_get_file_suffix(data_manager* dm, char suffix[16]);
int dm_get_file_type(data_manager* dm);
int dm_decide_filename(data_manager* dm);
int dm_decide_and_get_file_name(data_manager* dm, char** name);
int dm_get_filnal_file_name(data_manager* dm, char** name);
uint64_t dm_get_file_size(data_manager* dm);
int dm_set_file_size(data_manager* dm, uint64_t size);
// The origin's file changed under the same size (other validators): what
// was received goes and the download starts over from the origin, as for a
// new size.
int dm_file_changed(data_manager* dm);
uint32_t dm_get_block_size(data_manager* dm);
uint32_t dm_get_file_percent(data_manager* dm);
uint64_t dm_get_download_data_size(data_manager* dm);
uint64_t dm_get_writed_data_size(data_manager* dm);
int32_t dm_get_status_code(data_manager* dm);
int dm_handle_extra_things(data_manager* dm);
int dm_set_cid(data_manager* dm, const uint8_t cid[CID_SIZE]);
int dm_set_gcid(data_manager* dm, const uint8_t gcid[CID_SIZE]);
int dm_get_cid(data_manager* dm, uint8_t cid[CID_SIZE]);
int dm_get_shub_gcid(data_manager* dm, uint8_t gcid[CID_SIZE]);
int dm_get_calc_gcid(data_manager* dm, uint8_t gcid[CID_SIZE]);
int dm_bcid_is_valid(data_manager* dm);
int dm_get_bcids(data_manager* dm, uint32_t* count, uint8_t** table);
int dm_set_hub_return_info(data_manager* dm, uint32_t level, const uint8_t* bcids, uint32_t bcid_num,
                           uint32_t block_size, uint64_t file_size);
int dm_shub_no_result(data_manager* dm);
int dm_only_use_origin(data_manager* dm);
int dm_get_dl_bytes(data_manager* dm, uint64_t* server, uint64_t* peer, uint64_t* cdn, uint64_t* offline);
const uint64_t* dm_get_report_para(data_manager* dm);
int dm_check_mirelo_lan_file_finished(data_manager* dm);

// Reached through the pipe function table.
int dm_get_data_buffer(data_manager* dm, char** buffer, uint32_t* length);
int dm_free_data_buffer(char** buffer, uint32_t capacity);
int dm_put_data(data_manager* dm, const kx_range* range, char** buffer, uint32_t data_length, uint32_t capacity,
                resource* source);
int dm_notify_dispatch_data_finish(data_manager* dm, data_pipe* pipe);
int dm_asyn_read_data_buffer(data_manager* dm, range_data_buffer* node, fm_read_callback callback, void* user_data);
kx_range_list* dm_get_checked_range_list(data_manager* dm);
int dm_range_is_recv(data_manager* dm, const kx_range* range);
int dm_range_is_write(data_manager* dm, const kx_range* range);
int dm_range_is_check(data_manager* dm, const kx_range* range);
kx_range_list* dm_get_recved_range_list(data_manager* dm);

// For the dispatcher.
int dm_get_dispatcher_data_info(data_manager* dm, ds_data_info* info);
int dm_get_priority_range(data_manager* dm, kx_range_list* out);
int dm_get_uncomplete_range(data_manager* dm, kx_range_list* out);

// Streaming.
int dm_set_vod_mode(data_manager* dm, uint32_t on);
int dm_is_vod_mode(data_manager* dm);
int dm_vod_set_no_disk_mode(data_manager* dm);
int dm_vod_is_no_disk_mode(data_manager* dm);
int dm_vod_set_check_data_mode(data_manager* dm);
int dm_vod_is_check_data_mode(data_manager* dm);
int dm_set_emerge_rangelist(data_manager* dm, const kx_range_list* ranges);
int dm_drop_buffer_not_in_emerge_windows(data_manager* dm);
int dm_get_range_data_buffer(data_manager* dm, const kx_range* range, tagLIST* out);
int dm_vod_no_disk_notify_free_data_buffer(data_manager* dm, tagLIST* nodes);
int dm_flush_data_to_vod_cache(data_manager* dm);

int dm_abandon_resource(data_manager* dm, resource* res);
// The engine-local HTTP server module opens no socket: only its handle is reset.
int force_close_http_server_module_res();
int http_server_module_accept_socket();

// Fills the engine upcall record's data-manager fields with this module's calls.
int dm_fill_engine_upcall_hooks();
