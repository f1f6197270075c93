// The engine behind the task manager, for the application. The engine's VOD
// and user-action reporter entries are bound weakly: while a build of the
// engine lacks them they stay empty and the task manager answers "no engine"
// for those calls only; once the engine has them this table is the same as
// iev_engine_table(), which should then replace it.
#include "app/core/app_engine_table.h"

#include "engine/build/ev_api.h"
#include "evm/ev_interface/ev_interface.h"

// Weak linkage turns an undefined function into a null address instead of a link error. The
// signatures here must match the engine's exactly: in C++ a different parameter list can name
// another overload, and the entry would then quietly stay null.
int32_t ev_vod_read_file(uint32_t, uint64_t, uint64_t, uint8_t*, int32_t) __attribute__((weak));
int32_t ev_vod_set_buffer_time(int32_t) __attribute__((weak));
int32_t ev_vod_get_buffer_percent(uint32_t, int32_t*) __attribute__((weak));
int32_t ev_vod_get_download_position(uint32_t, uint64_t*) __attribute__((weak));
int32_t ev_vod_set_vod_buffer_size(int32_t) __attribute__((weak));
int32_t ev_vod_get_bitrate(uint32_t, int32_t, uint32_t*) __attribute__((weak));
int32_t ev_vod_is_download_finished(uint32_t, int32_t*) __attribute__((weak));
int32_t ev_vod_report(uint32_t, vod_play_report*) __attribute__((weak));
int32_t ev_stop_vod(uint32_t, int32_t) __attribute__((weak));
int32_t ev_reporter_set_version(const char*, int32_t) __attribute__((weak));
int32_t ev_reporter_new_install(int32_t) __attribute__((weak));
int32_t ev_reporter_mobile_user_action_to_file(int32_t, int32_t, const void*, uint32_t) __attribute__((weak));
int32_t reporter_init(const char*, uint32_t) __attribute__((weak));
int32_t reporter_uninit() __attribute__((weak));

namespace {

iev_table make() {
  // Value initialisation nulls every entry first, so a table field without an assignment below
  // reads as absent, just like a missing weak function, and not as garbage.
  iev_table t{};
  t.init = ev_init;
  t.uninit = ev_uninit;
  t.check_running = ev_check_running;
  t.check_critical_error = ev_check_critical_error;
  t.get_version = ev_get_version;
  t.create_new_task_by_url = ev_create_new_task_by_url;
  t.create_continue_task_by_url = ev_create_continue_task_by_url;
  t.create_new_task_by_vcid = ev_create_new_task_by_vcid;
  t.create_continue_task_by_vcid = ev_create_continue_task_by_vcid;
  t.create_task_by_vcid_file_size_gcid = ev_create_task_by_vcid_file_size_gcid;
  t.set_task_no_disk = ev_set_task_no_disk;
  // This one is not in the weak list above although its name resembles that group, so the engine
  // has to provide it for the program to link.
  t.vod_set_task_check_data = ev_vod_set_task_check_data;
  t.start_task = ev_start_task;
  t.stop_task = ev_stop_task;
  t.delete_task = ev_delete_task;
  t.get_task_info = ev_get_task_info;
  t.get_task_file_name = ev_get_task_file_name;
  t.get_task_vcid = ev_get_task_vcid;
  t.remove_tmp_file = ev_remove_tmp_file;
  t.set_seed_switch_type = ev_set_seed_switch_type;
  t.set_download_record_file_path = ev_set_download_record_file_path;
  t.set_max_tasks = ev_set_max_tasks;
  t.set_limit_speed = ev_set_limit_speed;
  t.set_max_task_connection = ev_set_max_task_connection;
  // From here down to reporter_uninit the fourteen addresses come from the weak declarations. Each
  // can be null independently of the others, so a caller has to test the very entry it is about to
  // use.
  t.vod_read_file = ev_vod_read_file;
  t.vod_set_buffer_time = ev_vod_set_buffer_time;
  t.vod_get_buffer_percent = ev_vod_get_buffer_percent;
  t.vod_get_download_position = ev_vod_get_download_position;
  t.vod_set_vod_buffer_size = ev_vod_set_vod_buffer_size;
  t.vod_get_bitrate = ev_vod_get_bitrate;
  t.vod_is_download_finished = ev_vod_is_download_finished;
  t.vod_report = ev_vod_report;
  t.stop_vod = ev_stop_vod;
  t.reporter_set_version = ev_reporter_set_version;
  t.reporter_new_install = ev_reporter_new_install;
  t.reporter_mobile_user_action_to_file = ev_reporter_mobile_user_action_to_file;
  t.reporter_init = reporter_init;
  t.reporter_uninit = reporter_uninit;
  t.http_get = ev_http_get;
  t.http_post = ev_http_post;
  t.http_close = ev_http_close;
  t.set_task_write_mode = ev_set_task_write_mode;
  return t;
}

// Filled by a run-time initialiser, so code in another file's static initialisers may still see a
// zeroed table. Ask for it from main onwards.
const iev_table kTable = make();

}  // namespace

// The table lives as long as the process, so the pointer may be kept and must not be freed.
const iev_table* app_engine_table() { return &kTable; }

// Compares the address without calling anything. reporter_init alone stands for the whole reporter
// here.
bool app_engine_has_reporter() { return reporter_init != nullptr; }
