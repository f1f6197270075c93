/*
 * Carries calls from the transport code up to the data and task code through one record of
 * function pointers kept in the engine state. A wrapper looks its field up at call time, so
 * filling or clearing the record takes effect at the next call. With an empty field it returns a
 * fixed answer chosen for that call: 0 or null for most questions, an error code where a buffer or
 * a read was expected. Wrappers that also test their task or data manager pointer give the same
 * answer for null. Nothing here locks, so setting and calling must stay on one thread.
 */
#include "engine/connect_manager/engine_hooks.h"

#include "engine/task_manager/engine_state.h"

namespace {
ev_engine_hooks_state& S() { return ev_g().engine_hooks; }
}

// The caller's record may go away after this call, but the functions it points to must stay
// callable until the record is replaced or cleared.
void set_engine_upcall_hooks(const engine_upcall_hooks* hooks) { S().hooks = hooks ? *hooks : engine_upcall_hooks{}; }

// Refers to the live record, so a reference held across a later set shows the new fields.
const engine_upcall_hooks& get_engine_upcall_hooks() { return S().hooks; }

uint64_t hook_dm_get_file_size(data_manager* dm) {
  return S().hooks.dm_get_file_size ? S().hooks.dm_get_file_size(dm) : 0;
}

int hook_dm_set_file_size(data_manager* dm, uint64_t size) {
  return S().hooks.dm_set_file_size ? S().hooks.dm_set_file_size(dm, size) : 0;
}

int hook_dm_file_changed(data_manager* dm) {
  return dm && S().hooks.dm_file_changed ? S().hooks.dm_file_changed(dm) : 0;
}

int hook_dm_get_data_buffer(data_manager* dm, char** buffer, uint32_t* length) {
  return S().hooks.dm_get_data_buffer ? S().hooks.dm_get_data_buffer(dm, buffer, length) : ENGINE_HOOK_NO_MEMORY;
}

// Without the hook this reports 0 and leaves *buffer as it was, whereas
// hook_dm_free_buffer_to_data_buffer reports ENGINE_HOOK_NO_MEMORY in the same case and takes its
// arguments in the other order.
int hook_dm_free_data_buffer(char** buffer, uint32_t capacity) {
  return S().hooks.dm_free_data_buffer ? S().hooks.dm_free_data_buffer(buffer, capacity) : 0;
}

int hook_dm_put_data(data_manager* dm, const kx_range* range, char** buffer, uint32_t data_length, uint32_t capacity,
                     resource* source) {
  return S().hooks.dm_put_data ? S().hooks.dm_put_data(dm, range, buffer, data_length, capacity, source)
                               : ENGINE_HOOK_NO_MEMORY;
}

// On the -1 fallback the callback is not called, so a caller must not wait for it.
int hook_dm_asyn_read_data_buffer(data_manager* dm, void* request, dm_read_data_callback callback, void* user_data) {
  return S().hooks.dm_asyn_read_data_buffer ? S().hooks.dm_asyn_read_data_buffer(dm, request, callback, user_data) : -1;
}

int hook_dm_notify_dispatch_data_finish(data_manager* dm, data_pipe* pipe) {
  return S().hooks.dm_notify_dispatch_data_finish ? S().hooks.dm_notify_dispatch_data_finish(dm, pipe) : 0;
}

int hook_dm_get_file_type(data_manager* dm) { return S().hooks.dm_get_file_type ? S().hooks.dm_get_file_type(dm) : 0; }

kx_range_list* hook_dm_get_checked_range_list(data_manager* dm) {
  return S().hooks.dm_get_checked_range_list ? S().hooks.dm_get_checked_range_list(dm) : nullptr;
}

int hook_dm_get_buffer_from_data_buffer(uint32_t* length, char** buffer) {
  return S().hooks.dm_get_buffer_from_data_buffer ? S().hooks.dm_get_buffer_from_data_buffer(length, buffer)
                                                  : ENGINE_HOOK_NO_MEMORY;
}

int hook_dm_free_buffer_to_data_buffer(uint32_t capacity, char** buffer) {
  return S().hooks.dm_free_buffer_to_data_buffer ? S().hooks.dm_free_buffer_to_data_buffer(capacity, buffer)
                                                 : ENGINE_HOOK_NO_MEMORY;
}

void* hook_dm_get_task_ptr(data_manager* dm) {
  return S().hooks.dm_get_task_ptr ? S().hooks.dm_get_task_ptr(dm) : nullptr;
}

int hook_pt_set_origin_mode(void* task, int on) {
  return task && S().hooks.pt_set_origin_mode ? S().hooks.pt_set_origin_mode(task, on) : 0;
}

int hook_pt_get_file_size_after_data(void* task) {
  return task && S().hooks.pt_get_file_size_after_data ? S().hooks.pt_get_file_size_after_data(task) : 0;
}

int hook_pt_is_shub_ok(void* task) { return task && S().hooks.pt_is_shub_ok ? S().hooks.pt_is_shub_ok(task) : 1; }

int hook_dt_add_server_resource(void* task, const char* url, uint32_t url_len, const char* referer,
                                uint32_t referer_len, int origin) {
  // 1 means refused; 0 here would tell the caller that a resource had been added.
  if (!task || !S().hooks.dt_add_server_resource) return 1;
  return S().hooks.dt_add_server_resource(task, url, url_len, referer, referer_len, origin);
}

int hook_dm_bcid_is_valid(data_manager* dm) {
  return dm && S().hooks.dm_bcid_is_valid ? S().hooks.dm_bcid_is_valid(dm) : 0;
}

uint32_t hook_vdm_get_vod_task_num() { return S().hooks.vdm_get_vod_task_num ? S().hooks.vdm_get_vod_task_num() : 0; }
int hook_tm_resume_global_pipes_after_close_mini_http() {
  return S().hooks.tm_resume_global_pipes_after_close_mini_http
             ? S().hooks.tm_resume_global_pipes_after_close_mini_http()
             : 0;
}

int hook_tm_is_task_exist(const uint8_t* gcid) {
  return S().hooks.tm_is_task_exist ? S().hooks.tm_is_task_exist(gcid) : 0;
}

// The fallback does not write *file_index, so it has a meaning only when the result is not null.
connect_manager* hook_tm_get_task_connect_manager(const uint8_t* gcid, int32_t* file_index) {
  return S().hooks.tm_get_task_connect_manager ? S().hooks.tm_get_task_connect_manager(gcid, file_index) : nullptr;
}
