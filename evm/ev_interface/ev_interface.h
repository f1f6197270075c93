/*
 * Couples a table of function pointers with a set of plain calls. Every field has an iev_ call of
 * the same name, and all but init and stop_vod share its parameter list; those two fix one
 * argument themselves. A few further calls have no field and give a set refusal instead.
 * Registration comes first, then a create call yields the task id that the start, query, playback
 * and delete calls take. A new engine function needs a field here, a wrapper, and an entry in the
 * real engine's table.
 */
#pragma once
// The task manager's only way to the download engine: one table of the
// engine's API functions, registered by whoever links the engine (the
// application, the end-to-end tests) or by tests with a scripted fake. The
// iev_ calls forward to it; with no table (or an empty field) they answer -1,
// the engine's "not started". The calls marked "engine first" start the
// engine when it does not run.
#include <cstdint>

#include "engine/build/ev_api.h"

// A plain aggregate, so a table built with an initializer list gets null in the fields it leaves
// out, and the matching calls treat these like a missing engine. A scripted fake therefore fills
// in only what it uses. Field order matters, because C++ wants designated initializers in
// declaration order.
struct iev_table {
  // Receives null from iev_init.
  int32_t (*init)(ev_proxy_info* proxy);
  int32_t (*uninit)();
  int32_t (*check_running)();
  int32_t (*check_critical_error)();
  const char* (*get_version)();
  // Pointer and length pairs for url, referer, cookie, path and name, then the place for the new
  // task id.
  int32_t (*create_new_task_by_url)(const char*, uint32_t, const char*, uint32_t, const char*, uint32_t, const char*,
                                    uint32_t, const char*, uint32_t, uint32_t*);
  int32_t (*create_continue_task_by_url)(const char*, uint32_t, const char*, uint32_t, const char*, uint32_t,
                                         const char*, uint32_t, const char*, uint32_t, uint32_t*);
  // The vcid, the file size, the name pair, the path pair, then the place for the task id.
  int32_t (*create_new_task_by_vcid)(const uint8_t*, uint64_t, const char*, uint32_t, const char*, uint32_t, uint32_t*);
  int32_t (*create_continue_task_by_vcid)(const uint8_t*, const char*, uint32_t, const char*, uint32_t, uint32_t*);
  // The gcid stands between the file size and the name pair; neither id carries a length.
  int32_t (*create_task_by_vcid_file_size_gcid)(const uint8_t*, uint64_t, const uint8_t*, const char*, uint32_t,
                                                const char*, uint32_t, uint32_t*);
  int32_t (*set_task_no_disk)(uint32_t);
  int32_t (*vod_set_task_check_data)(uint32_t);
  int32_t (*start_task)(uint32_t);
  int32_t (*stop_task)(uint32_t);
  int32_t (*delete_task)(uint32_t);
  int32_t (*get_task_info)(uint32_t, ev_task_info*);
  int32_t (*get_task_file_name)(uint32_t, char*, uint32_t*);
  int32_t (*get_task_vcid)(uint32_t, uint8_t*);
  int32_t (*remove_tmp_file)(const char*, const char*);
  int32_t (*set_seed_switch_type)(int32_t);
  int32_t (*set_download_record_file_path)(const char*, uint32_t);
  int32_t (*set_max_tasks)(uint32_t);
  int32_t (*set_limit_speed)(int32_t, int32_t);
  int32_t (*set_max_task_connection)(uint32_t);
  // Task id, start, length, buffer and block time in milliseconds.
  int32_t (*vod_read_file)(uint32_t, uint64_t, uint64_t, uint8_t*, int32_t);
  int32_t (*vod_set_buffer_time)(int32_t);
  int32_t (*vod_get_buffer_percent)(uint32_t, int32_t*);
  int32_t (*vod_get_download_position)(uint32_t, uint64_t*);
  int32_t (*vod_set_vod_buffer_size)(int32_t);
  // The middle integer is the one iev_vod_get_bitrate calls unused.
  int32_t (*vod_get_bitrate)(uint32_t, int32_t, uint32_t*);
  int32_t (*vod_is_download_finished)(uint32_t, int32_t*);
  int32_t (*vod_report)(uint32_t, vod_play_report*);
  // iev_stop_vod passes 0 as the second argument.
  int32_t (*stop_vod)(uint32_t, int32_t);
  int32_t (*reporter_set_version)(const char*, int32_t);
  int32_t (*reporter_new_install)(int32_t);
  int32_t (*reporter_mobile_user_action_to_file)(int32_t, int32_t, const void*, uint32_t);
  int32_t (*reporter_init)(const char*, uint32_t);
  int32_t (*reporter_uninit)();
  int32_t (*http_get)(const ev_http_request*, uint32_t*);
  int32_t (*http_post)(const ev_http_request*, uint32_t*);
  int32_t (*http_close)(uint32_t);
  // Stands last, apart from the other task fields, so a designated initializer has to name it last
  // as well.
  int32_t (*set_task_write_mode)(uint32_t, int32_t);
};

// Registers the engine (null forgets it). Not while the manager runs.
void iev_register_table(const iev_table* table);
// The real engine's table (in a file of its own, so that only programs that
// link the engine pull it in).
const iev_table* iev_engine_table();

int32_t iev_init();
int32_t iev_uninit();
// Answers 0, not -1, when there is no engine, so nonzero can be tested directly.
int32_t iev_check_running();
// Also 0 without an engine.
int32_t iev_check_critical_error();
const char* iev_get_version();  // null without an engine

// Engine first.
int32_t iev_create_new_task_by_url(const char* url, uint32_t url_length, const char* referer, uint32_t referer_length,
                                   const char* cookie, uint32_t cookie_length, const char* path, uint32_t path_length,
                                   const char* name, uint32_t name_length, uint32_t* task_id);
int32_t iev_create_continue_task_by_url(const char* url, uint32_t url_length, const char* referer,
                                        uint32_t referer_length, const char* cookie, uint32_t cookie_length,
                                        const char* path, uint32_t path_length, const char* name, uint32_t name_length,
                                        uint32_t* task_id);
// Engine first, as are all the task creation calls. Name goes before path here and in the other
// vcid calls, while the url calls take path before name.
int32_t iev_create_new_task_by_vcid(const uint8_t* vcid, uint64_t file_size, const char* name, uint32_t name_length,
                                    const char* path, uint32_t path_length, uint32_t* task_id);
int32_t iev_create_continue_task_by_vcid(const uint8_t* vcid, const char* name, uint32_t name_length, const char* path,
                                         uint32_t path_length, uint32_t* task_id);
int32_t iev_create_task_by_vcid_file_size_gcid(const uint8_t* vcid, uint64_t file_size, const uint8_t* gcid,
                                               const char* name, uint32_t name_length, const char* path,
                                               uint32_t path_length, uint32_t* task_id);
// The engine answers 2058 to both.
int32_t iev_create_bt_task();
// The start comes before the refusal, so a failed start shows its own code instead of 2058.
int32_t iev_create_emule_task();
// The engine serves no extra resources for a task: always 2058.
int32_t iev_add_task_resource(uint32_t task_id, const void* resource);

// The calls on an existing task never start the engine; with no table they answer -1.
int32_t iev_set_task_no_disk(uint32_t task_id);
// 1: the data file is written in block order.
int32_t iev_set_task_write_mode(uint32_t task_id, int32_t mode);
int32_t iev_vod_set_task_check_data(uint32_t task_id);
int32_t iev_start_task(uint32_t task_id);
int32_t iev_stop_task(uint32_t task_id);
int32_t iev_delete_task(uint32_t task_id);
int32_t iev_get_task_info(uint32_t task_id, ev_task_info* info);
int32_t iev_get_task_file_name(uint32_t task_id, char* buffer, uint32_t* length);
int32_t iev_get_task_vcid(uint32_t task_id, uint8_t* vcid);
// A fixed refusal that needs neither a table nor a running engine.
int32_t iev_get_bt_file_info();
int32_t iev_remove_tmp_file(const char* dir, const char* name);
// This and the other setters store nothing on this side, so a value refused with -1 must be sent
// again once a table is registered.
int32_t iev_set_seed_switch_type(int32_t type);
int32_t iev_set_download_record_file_path(const char* path, uint32_t length);
int32_t iev_set_max_tasks(uint32_t count);
int32_t iev_set_limit_speed(int32_t download_limit, int32_t upload_limit);
int32_t iev_set_max_task_connection(uint32_t connections);
int32_t iev_vod_read_file(uint32_t task_id, uint64_t start, uint64_t length, uint8_t* buffer, int32_t block_time_ms);
int32_t iev_vod_set_buffer_time(int32_t buffer_time);
int32_t iev_vod_get_buffer_percent(uint32_t task_id, int32_t* percent);
int32_t iev_vod_get_download_position(uint32_t task_id, uint64_t* position);
int32_t iev_vod_set_vod_buffer_size(int32_t buffer_size);
int32_t iev_vod_get_bitrate(uint32_t task_id, int32_t unused, uint32_t* bitrate);
int32_t iev_vod_is_download_finished(uint32_t task_id, int32_t* finished);
int32_t iev_vod_report(uint32_t task_id, vod_play_report* report);
int32_t iev_stop_vod(uint32_t task_id);
int32_t iev_reporter_set_version(const char* version, int32_t number);
int32_t iev_reporter_new_install(int32_t flag);
int32_t iev_reporter_mobile_user_action_to_file(int32_t category, int32_t type, const void* data, uint32_t length);
int32_t iev_reporter_init(const char* dir, uint32_t length);
int32_t iev_reporter_uninit();
// Engine first.
int32_t iev_http_get(const ev_http_request* request, uint32_t* request_id);
int32_t iev_http_post(const ev_http_request* request, uint32_t* request_id);
// Not engine first: it only takes ids that a get or post has handed out.
int32_t iev_http_close(uint32_t request_id);
