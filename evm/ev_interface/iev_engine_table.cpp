// The real engine behind the task manager. Only programs that link the engine
// reference this table; the task manager's own tests run on a fake.
#include "evm/ev_interface/ev_interface.h"

namespace {

// The designated initializers tie each engine function to its field by name, and they must follow
// the declaration order of iev_table or the file does not compile. Leaving one out is not an error
// to the language: the field becomes null and its iev_ call answers -1 at run time, so a new field
// needs its line here too. There are no casts, so a changed engine signature shows up at compile
// time.
const iev_table kEngine = {
    .init = ev_init,
    .uninit = ev_uninit,
    .check_running = ev_check_running,
    .check_critical_error = ev_check_critical_error,
    .get_version = ev_get_version,
    .create_new_task_by_url = ev_create_new_task_by_url,
    .create_continue_task_by_url = ev_create_continue_task_by_url,
    .create_new_task_by_vcid = ev_create_new_task_by_vcid,
    .create_continue_task_by_vcid = ev_create_continue_task_by_vcid,
    .create_task_by_vcid_file_size_gcid = ev_create_task_by_vcid_file_size_gcid,
    .set_task_no_disk = ev_set_task_no_disk,
    .vod_set_task_check_data = ev_vod_set_task_check_data,
    .start_task = ev_start_task,
    .stop_task = ev_stop_task,
    .delete_task = ev_delete_task,
    .get_task_info = ev_get_task_info,
    .get_task_file_name = ev_get_task_file_name,
    .get_task_vcid = ev_get_task_vcid,
    .remove_tmp_file = ev_remove_tmp_file,
    .set_seed_switch_type = ev_set_seed_switch_type,
    .set_download_record_file_path = ev_set_download_record_file_path,
    .set_max_tasks = ev_set_max_tasks,
    .set_limit_speed = ev_set_limit_speed,
    .set_max_task_connection = ev_set_max_task_connection,
    .vod_read_file = ev_vod_read_file,
    .vod_set_buffer_time = ev_vod_set_buffer_time,
    .vod_get_buffer_percent = ev_vod_get_buffer_percent,
    .vod_get_download_position = ev_vod_get_download_position,
    .vod_set_vod_buffer_size = ev_vod_set_vod_buffer_size,
    .vod_get_bitrate = ev_vod_get_bitrate,
    .vod_is_download_finished = ev_vod_is_download_finished,
    .vod_report = ev_vod_report,
    .stop_vod = ev_stop_vod,
    .reporter_set_version = ev_reporter_set_version,
    .reporter_new_install = ev_reporter_new_install,
    .reporter_mobile_user_action_to_file = ev_reporter_mobile_user_action_to_file,
    .reporter_init = reporter_init,
    .reporter_uninit = reporter_uninit,
    .http_get = ev_http_get,
    .http_post = ev_http_post,
    .http_close = ev_http_close,
    .set_task_write_mode = ev_set_task_write_mode,
};

}  // namespace

// The table is constant and has static storage, so the pointer stays valid for the whole run, as
// iev_register_table needs. Fetching it registers nothing; the caller still has to pass it on.
const iev_table* iev_engine_table() { return &kEngine; }
