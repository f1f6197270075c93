#pragma once
// The calls of the connections-and-transports half of the engine into the
// tasks-and-data half (data manager, P2SP task, download task, engine task
// manager, VOD data manager) go through this one record of function
// pointers, so the lower half links and tests without the upper one. The
// upper half fills it at engine start, before the transport modules start,
// and clears it at stop; tests fill it with fakes. An empty field answers as
// if there were no task: no size, no buffer (1025), nothing accepted.
//
// Set and read on the engine thread.
#include <cstdint>

#include "engine/build/ev_codes.h"

struct connect_manager;
struct data_manager;
struct data_pipe;
struct resource;
struct kx_range;
struct kx_range_list;

typedef int (*dm_read_data_callback)(int32_t result, void* request, void* user_data);

struct engine_upcall_hooks {
  uint64_t (*dm_get_file_size)(data_manager* dm);
  int (*dm_set_file_size)(data_manager* dm, uint64_t size);
  // The origin's file changed under the same size.
  int (*dm_file_changed)(data_manager* dm);
  int (*dm_get_data_buffer)(data_manager* dm, char** buffer, uint32_t* length);
  int (*dm_free_data_buffer)(char** buffer, uint32_t capacity);
  int (*dm_put_data)(data_manager* dm, const kx_range* range, char** buffer, uint32_t data_length,
                     uint32_t capacity, resource* source);
  int (*dm_asyn_read_data_buffer)(data_manager* dm, void* request, dm_read_data_callback callback, void* user_data);
  int (*dm_notify_dispatch_data_finish)(data_manager* dm, data_pipe* pipe);
  int (*dm_get_file_type)(data_manager* dm);
  kx_range_list* (*dm_get_checked_range_list)(data_manager* dm);
  // The data manager's buffer pool, used by pipes without an interface.
  int (*dm_get_buffer_from_data_buffer)(uint32_t* length, char** buffer);
  int (*dm_free_buffer_to_data_buffer)(uint32_t capacity, char** buffer);
  // The task record a data manager belongs to (its back pointer).
  void* (*dm_get_task_ptr)(data_manager* dm);
  // The task of a pipe (dp_get_task_ptr) as the HTTP pipe asks it.
  int (*pt_set_origin_mode)(void* task, int on);
  int (*pt_get_file_size_after_data)(void* task);
  int (*pt_is_shub_ok)(void* task);
  int (*dt_add_server_resource)(void* task, const char* url, uint32_t url_len, const char* referer,
                                uint32_t referer_len, int origin);
  // Whether the task's block ids came from the hub, so peer data can be checked.
  int (*dm_bcid_is_valid)(data_manager* dm);
  // Streaming tasks running now.
  uint32_t (*vdm_get_vod_task_num)();
  // The engine task manager resumes the download pipes once the engine HTTP
  // client's last request has closed.
  int (*tm_resume_global_pipes_after_close_mini_http)();
  // Peer pipes: whether a running task has this GCID, and its connect manager.
  int (*tm_is_task_exist)(const uint8_t* gcid);
  connect_manager* (*tm_get_task_connect_manager)(const uint8_t* gcid, int32_t* file_index);
};

// Copies the record (null clears every field).
void set_engine_upcall_hooks(const engine_upcall_hooks* hooks);
const engine_upcall_hooks& get_engine_upcall_hooks();

// Each answers through its field, or as "no task" when the field is empty.
uint64_t hook_dm_get_file_size(data_manager* dm);
int hook_dm_set_file_size(data_manager* dm, uint64_t size);
int hook_dm_file_changed(data_manager* dm);
int hook_dm_get_data_buffer(data_manager* dm, char** buffer, uint32_t* length);
int hook_dm_free_data_buffer(char** buffer, uint32_t capacity);
int hook_dm_put_data(data_manager* dm, const kx_range* range, char** buffer, uint32_t data_length, uint32_t capacity,
                     resource* source);
int hook_dm_asyn_read_data_buffer(data_manager* dm, void* request, dm_read_data_callback callback, void* user_data);
int hook_dm_notify_dispatch_data_finish(data_manager* dm, data_pipe* pipe);
int hook_dm_get_file_type(data_manager* dm);
kx_range_list* hook_dm_get_checked_range_list(data_manager* dm);
int hook_dm_get_buffer_from_data_buffer(uint32_t* length, char** buffer);
int hook_dm_free_buffer_to_data_buffer(uint32_t capacity, char** buffer);
void* hook_dm_get_task_ptr(data_manager* dm);
// No task: origin mode and the after-data size are not kept, the hub has
// answered (1), and a new server resource is refused (1).
int hook_pt_set_origin_mode(void* task, int on);
int hook_pt_get_file_size_after_data(void* task);
int hook_pt_is_shub_ok(void* task);
int hook_dt_add_server_resource(void* task, const char* url, uint32_t url_len, const char* referer,
                                uint32_t referer_len, int origin);
// No task: no block ids (0), no streaming task (0).
int hook_dm_bcid_is_valid(data_manager* dm);
uint32_t hook_vdm_get_vod_task_num();
int hook_tm_resume_global_pipes_after_close_mini_http();
// No task: 0 and null.
int hook_tm_is_task_exist(const uint8_t* gcid);
connect_manager* hook_tm_get_task_connect_manager(const uint8_t* gcid, int32_t* file_index);
