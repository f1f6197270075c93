/*
 * Passes task, playback, report and HTTP calls on through one shared atomic table pointer. A
 * forwarding call loads the pointer once into a local, tests the table and then the one field it
 * needs, and calls through that same local, so a table swapped in between cannot split the test
 * from the call. The calls that create a task or open an HTTP request go through engine_first
 * beforehand and hand back its nonzero code without looking at the table. Results of the table's
 * functions return unchanged, and when there is nothing to call the out-parameters stay as the
 * caller left them.
 */
#include "evm/ev_interface/ev_interface.h"

#include <atomic>

#include "evm/scheduler/scheduler.h"

namespace {

// Points at a table owned elsewhere; null until one is registered, so earlier calls take the
// fallback answers. The atomic guards the pointer alone, not the fields behind it.
std::atomic<const iev_table*> g_table{nullptr};

// -1 when no engine is linked: the engine's "not started".
constexpr int32_t kNoEngine = -1;

// Starts the engine when it does not run; 0 when it runs or is pending.
int32_t engine_first() {
  // Any nonzero answer skips the start. Otherwise the code of em_start_ev goes back as it is, and
  // a nonzero one ends the calling iev_ function.
  if (em_is_ev_running()) return 0;
  return em_start_ev();
}

}  // namespace

// Keeps the pointer and copies nothing, so the table must outlive its registration. A call that
// has already loaded the old pointer still finishes on the old table, even after null is stored
// here.
void iev_register_table(const iev_table* table) { g_table.store(table); }

// Hands the engine a null proxy, so callers of this layer have no way to supply one.
int32_t iev_init() {
  const iev_table* t = g_table.load();
  return t && t->init ? t->init(nullptr) : kNoEngine;
}

// Leaves the table registered, so a later iev_init reaches the same engine without a new
// registration.
int32_t iev_uninit() {
  const iev_table* t = g_table.load();
  return t && t->uninit ? t->uninit() : kNoEngine;
}

// Falls back to 0 instead of kNoEngine: -1 is nonzero, and a caller that tests for nonzero would
// take a missing engine for a running one.
int32_t iev_check_running() {
  const iev_table* t = g_table.load();
  return t && t->check_running ? t->check_running() : 0;
}

// The fallback is 0 here too, so that a missing engine does not read as an error code.
int32_t iev_check_critical_error() {
  const iev_table* t = g_table.load();
  return t && t->check_critical_error ? t->check_critical_error() : 0;
}

// The string belongs to the table's function; it is neither copied nor freed here, and a caller
// must test for null before using it as text.
const char* iev_get_version() {
  const iev_table* t = g_table.load();
  return t && t->get_version ? t->get_version() : nullptr;
}

// Each text travels as a pointer with its own length, in the order url, referer, cookie, path,
// name. The vcid calls put name before path; since both pairs have the same types, a swap compiles
// without complaint.
int32_t iev_create_new_task_by_url(const char* url, uint32_t url_length, const char* referer, uint32_t referer_length,
                                   const char* cookie, uint32_t cookie_length, const char* path, uint32_t path_length,
                                   const char* name, uint32_t name_length, uint32_t* task_id) {
  if (int32_t rc = engine_first()) return rc;
  // Loaded after engine_first, so a table registered in the course of the start is the one used.
  const iev_table* t = g_table.load();
  return t && t->create_new_task_by_url
             ? t->create_new_task_by_url(url, url_length, referer, referer_length, cookie, cookie_length, path,
                                         path_length, name, name_length, task_id)
             : kNoEngine;
}

// Takes the same arguments as iev_create_new_task_by_url but depends on its own field, so a table
// may fill one and leave the other to answer -1.
int32_t iev_create_continue_task_by_url(const char* url, uint32_t url_length, const char* referer,
                                        uint32_t referer_length, const char* cookie, uint32_t cookie_length,
                                        const char* path, uint32_t path_length, const char* name, uint32_t name_length,
                                        uint32_t* task_id) {
  if (int32_t rc = engine_first()) return rc;
  const iev_table* t = g_table.load();
  return t && t->create_continue_task_by_url
             ? t->create_continue_task_by_url(url, url_length, referer, referer_length, cookie, cookie_length, path,
                                              path_length, name, name_length, task_id)
             : kNoEngine;
}

// Here name comes before path, the reverse of the url calls.
int32_t iev_create_new_task_by_vcid(const uint8_t* vcid, uint64_t file_size, const char* name, uint32_t name_length,
                                    const char* path, uint32_t path_length, uint32_t* task_id) {
  if (int32_t rc = engine_first()) return rc;
  const iev_table* t = g_table.load();
  return t && t->create_new_task_by_vcid
             ? t->create_new_task_by_vcid(vcid, file_size, name, name_length, path, path_length, task_id)
             : kNoEngine;
}

// Has no file size parameter, unlike iev_create_new_task_by_vcid.
int32_t iev_create_continue_task_by_vcid(const uint8_t* vcid, const char* name, uint32_t name_length, const char* path,
                                         uint32_t path_length, uint32_t* task_id) {
  if (int32_t rc = engine_first()) return rc;
  const iev_table* t = g_table.load();
  return t && t->create_continue_task_by_vcid
             ? t->create_continue_task_by_vcid(vcid, name, name_length, path, path_length, task_id)
             : kNoEngine;
}

// Both ids are bare byte pointers without a length, so the caller must supply as many bytes as the
// table's function reads; nothing here can check it.
int32_t iev_create_task_by_vcid_file_size_gcid(const uint8_t* vcid, uint64_t file_size, const uint8_t* gcid,
                                               const char* name, uint32_t name_length, const char* path,
                                               uint32_t path_length, uint32_t* task_id) {
  if (int32_t rc = engine_first()) return rc;
  const iev_table* t = g_table.load();
  return t && t->create_task_by_vcid_file_size_gcid
             ? t->create_task_by_vcid_file_size_gcid(vcid, file_size, gcid, name, name_length, path, path_length,
                                                     task_id)
             : kNoEngine;
}

// The refusal is fixed, yet the engine is started first: a failed start returns its own code, and
// only a start that returns 0 leads to EV_NOT_SUPPORTED.
int32_t iev_create_bt_task() {
  if (int32_t rc = engine_first()) return rc;
  return EV_NOT_SUPPORTED;
}

int32_t iev_create_emule_task() {
  if (int32_t rc = engine_first()) return rc;
  return EV_NOT_SUPPORTED;
}

// Refuses at once, without starting the engine or loading the table.
int32_t iev_add_task_resource(uint32_t, const void*) { return EV_NOT_SUPPORTED; }

// The calls that take a task id do not start the engine, because the id comes from a create call
// that has already gone through engine_first.
int32_t iev_set_task_write_mode(uint32_t task_id, int32_t mode) {
  const iev_table* t = g_table.load();
  return t && t->set_task_write_mode ? t->set_task_write_mode(task_id, mode) : kNoEngine;
}

int32_t iev_set_task_no_disk(uint32_t task_id) {
  const iev_table* t = g_table.load();
  return t && t->set_task_no_disk ? t->set_task_no_disk(task_id) : kNoEngine;
}

int32_t iev_vod_set_task_check_data(uint32_t task_id) {
  const iev_table* t = g_table.load();
  return t && t->vod_set_task_check_data ? t->vod_set_task_check_data(task_id) : kNoEngine;
}

int32_t iev_start_task(uint32_t task_id) {
  const iev_table* t = g_table.load();
  return t && t->start_task ? t->start_task(task_id) : kNoEngine;
}

int32_t iev_stop_task(uint32_t task_id) {
  const iev_table* t = g_table.load();
  return t && t->stop_task ? t->stop_task(task_id) : kNoEngine;
}

int32_t iev_delete_task(uint32_t task_id) {
  const iev_table* t = g_table.load();
  return t && t->delete_task ? t->delete_task(task_id) : kNoEngine;
}

int32_t iev_get_task_info(uint32_t task_id, ev_task_info* info) {
  const iev_table* t = g_table.load();
  return t && t->get_task_info ? t->get_task_info(task_id, info) : kNoEngine;
}

// The length goes on as a pointer and is not read here, so its meaning on entry and on return is
// set by the table's function.
int32_t iev_get_task_file_name(uint32_t task_id, char* buffer, uint32_t* length) {
  const iev_table* t = g_table.load();
  return t && t->get_task_file_name ? t->get_task_file_name(task_id, buffer, length) : kNoEngine;
}

int32_t iev_get_task_vcid(uint32_t task_id, uint8_t* vcid) {
  const iev_table* t = g_table.load();
  return t && t->get_task_vcid ? t->get_task_vcid(task_id, vcid) : kNoEngine;
}

// Needs no table, so it gives the same answer with and without an engine.
int32_t iev_get_bt_file_info() { return EV_NOT_SUPPORTED; }

int32_t iev_remove_tmp_file(const char* dir, const char* name) {
  const iev_table* t = g_table.load();
  return t && t->remove_tmp_file ? t->remove_tmp_file(dir, name) : kNoEngine;
}

// Settings are not remembered in this layer. One sent while no table is registered returns -1 and
// is lost; registering a table later does not replay it.
int32_t iev_set_seed_switch_type(int32_t type) {
  const iev_table* t = g_table.load();
  return t && t->set_seed_switch_type ? t->set_seed_switch_type(type) : kNoEngine;
}

int32_t iev_set_download_record_file_path(const char* path, uint32_t length) {
  const iev_table* t = g_table.load();
  return t && t->set_download_record_file_path ? t->set_download_record_file_path(path, length) : kNoEngine;
}

int32_t iev_set_max_tasks(uint32_t count) {
  const iev_table* t = g_table.load();
  return t && t->set_max_tasks ? t->set_max_tasks(count) : kNoEngine;
}

int32_t iev_set_limit_speed(int32_t download_limit, int32_t upload_limit) {
  const iev_table* t = g_table.load();
  return t && t->set_limit_speed ? t->set_limit_speed(download_limit, upload_limit) : kNoEngine;
}

int32_t iev_set_max_task_connection(uint32_t connections) {
  const iev_table* t = g_table.load();
  return t && t->set_max_task_connection ? t->set_max_task_connection(connections) : kNoEngine;
}

// Runs on the caller's thread and checks no range: start, length and block time reach the table's
// function exactly as given.
int32_t iev_vod_read_file(uint32_t task_id, uint64_t start, uint64_t length, uint8_t* buffer, int32_t block_time_ms) {
  const iev_table* t = g_table.load();
  return t && t->vod_read_file ? t->vod_read_file(task_id, start, length, buffer, block_time_ms) : kNoEngine;
}

int32_t iev_vod_set_buffer_time(int32_t buffer_time) {
  const iev_table* t = g_table.load();
  return t && t->vod_set_buffer_time ? t->vod_set_buffer_time(buffer_time) : kNoEngine;
}

int32_t iev_vod_get_buffer_percent(uint32_t task_id, int32_t* percent) {
  const iev_table* t = g_table.load();
  return t && t->vod_get_buffer_percent ? t->vod_get_buffer_percent(task_id, percent) : kNoEngine;
}

int32_t iev_vod_get_download_position(uint32_t task_id, uint64_t* position) {
  const iev_table* t = g_table.load();
  return t && t->vod_get_download_position ? t->vod_get_download_position(task_id, position) : kNoEngine;
}

int32_t iev_vod_set_vod_buffer_size(int32_t buffer_size) {
  const iev_table* t = g_table.load();
  return t && t->vod_set_vod_buffer_size ? t->vod_set_vod_buffer_size(buffer_size) : kNoEngine;
}

// Despite its name, the middle argument is still forwarded, because the field's signature has a
// place for it.
int32_t iev_vod_get_bitrate(uint32_t task_id, int32_t unused, uint32_t* bitrate) {
  const iev_table* t = g_table.load();
  return t && t->vod_get_bitrate ? t->vod_get_bitrate(task_id, unused, bitrate) : kNoEngine;
}

int32_t iev_vod_is_download_finished(uint32_t task_id, int32_t* finished) {
  const iev_table* t = g_table.load();
  return t && t->vod_is_download_finished ? t->vod_is_download_finished(task_id, finished) : kNoEngine;
}

int32_t iev_vod_report(uint32_t task_id, vod_play_report* report) {
  const iev_table* t = g_table.load();
  return t && t->vod_report ? t->vod_report(task_id, report) : kNoEngine;
}

// The field takes a second argument that callers of this layer cannot choose; it is always 0.
int32_t iev_stop_vod(uint32_t task_id) {
  const iev_table* t = g_table.load();
  return t && t->stop_vod ? t->stop_vod(task_id, 0) : kNoEngine;
}

int32_t iev_reporter_set_version(const char* version, int32_t number) {
  const iev_table* t = g_table.load();
  return t && t->reporter_set_version ? t->reporter_set_version(version, number) : kNoEngine;
}

int32_t iev_reporter_new_install(int32_t flag) {
  const iev_table* t = g_table.load();
  return t && t->reporter_new_install ? t->reporter_new_install(flag) : kNoEngine;
}

int32_t iev_reporter_mobile_user_action_to_file(int32_t category, int32_t type, const void* data, uint32_t length) {
  const iev_table* t = g_table.load();
  return t && t->reporter_mobile_user_action_to_file
             ? t->reporter_mobile_user_action_to_file(category, type, data, length)
             : kNoEngine;
}

int32_t iev_reporter_init(const char* dir, uint32_t length) {
  const iev_table* t = g_table.load();
  return t && t->reporter_init ? t->reporter_init(dir, length) : kNoEngine;
}

int32_t iev_reporter_uninit() {
  const iev_table* t = g_table.load();
  return t && t->reporter_uninit ? t->reporter_uninit() : kNoEngine;
}

// Forwards the request's address without copying the structure. The request id is left unset by
// this layer when the start fails or the field is empty.
int32_t iev_http_get(const ev_http_request* request, uint32_t* request_id) {
  if (int32_t rc = engine_first()) return rc;
  const iev_table* t = g_table.load();
  return t && t->http_get ? t->http_get(request, request_id) : kNoEngine;
}

int32_t iev_http_post(const ev_http_request* request, uint32_t* request_id) {
  if (int32_t rc = engine_first()) return rc;
  const iev_table* t = g_table.load();
  return t && t->http_post ? t->http_post(request, request_id) : kNoEngine;
}

// Does not start the engine: an id to close comes from an earlier get or post, which has already
// done so.
int32_t iev_http_close(uint32_t request_id) {
  const iev_table* t = g_table.load();
  return t && t->http_close ? t->http_close(request_id) : kNoEngine;
}
