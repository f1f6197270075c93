#pragma once
// The task manager's public API: the only entry for the application, the
// player library and the account client. Before evm_init (and after
// evm_uninit) every call gives -1 (null, or 0 for evm_tree_exist); while the
// manager's critical error is set, calls give it; argument errors give 1624.
// Calls that wait run one at a time on the manager thread and are refused
// with 102403 when made on that thread. Buffers with an in/out length: too
// small or null gives 102411 and the needed length.
#include <cstdint>

#include "evm/download_manager/mini_task.h"

struct vod_play_report;

// Ids: download tasks at or below 0xA0000000 (above 0x80000000: streaming
// download tasks); VOD tasks above 0xA0000000; tree ids from 0x80000001.
constexpr uint32_t EVM_VOD_ID_BASE = 0xA0000000u;

struct evm_task_info {
  uint32_t task_id;
  uint32_t state;  // 0 waiting, 1 running, 2 paused, 3 success, 4 failed, 5 removed
  uint32_t type;
  char file_name[256];
  char dir[256];  // with a backslash appended when it does not end in one
  uint64_t file_size;
  uint64_t downloaded_size;
  uint32_t start_time;
  uint32_t finish_time;
  uint32_t failure_code;
  uint32_t extra;
  uint32_t removed;
  uint32_t check_data;
  uint32_t no_disk;
};

struct evm_running_status {
  uint32_t type;
  uint32_t state;
  uint64_t file_size;
  uint64_t downloaded_size;
  uint32_t download_speed;
  uint32_t upload_speed;
  uint32_t working_pipes;
  uint32_t connecting_pipes;
};

struct evm_create_task_param {
  uint32_t type;  // 0 URL, 1 torrent, 2 vcid, 3 vcid + size + gcid, 4 ed2k, 5 finished file, 6 LAN URL
  const char* dir;
  uint32_t dir_length;
  const char* name;
  uint32_t name_length;
  const char* url;
  uint32_t url_length;
  const char* referer;
  uint32_t referer_length;
  const char* seed_path;
  uint32_t seed_path_length;
  const uint32_t* file_indexes;
  uint32_t file_index_count;
  const char* cid;  // 40 hex characters (types 2, 3; a LAN URL task keeps its vcid here too)
  uint64_t file_size;
  const char* gcid;
  uint32_t no_disk;
  uint32_t create_paused;
  const void* user_data;
  uint32_t user_data_length;
};

struct evm_vod_task_param {
  uint32_t type;
  const char* url;
  uint32_t url_length;
  const char* referer;
  uint32_t referer_length;
  const char* seed_path;
  uint32_t seed_path_length;
  const uint32_t* file_indexes;
  uint32_t file_index_count;
  const char* cid;
  uint64_t file_size;
  uint32_t reserved;
  const char* gcid;
  uint32_t check_data;
  uint32_t no_disk;
  const void* user_data;
  uint32_t user_data_length;
};

// The identifying value that evm_get_task_id_by_eigenvalue looks up (its
// bytes are passed as the `eigenvalue` argument): types 0 and 4 by the URL,
// types 1, 2, 3 and 6 by 40 hexadecimal digits.
struct evm_eigenvalue {
  uint32_t type;
  const char* url;
  uint32_t url_length;
  char hex[40];
};

typedef int32_t (*evm_task_state_changed_callback)(uint32_t task_id, const evm_task_info* info);
typedef void (*evm_network_cnt_notify_callback)(int32_t access_point_id, int32_t status, uint32_t network_type);

// Life cycle and network.
int32_t evm_init(const char* system_path, uint32_t length);
int32_t evm_uninit();
int32_t evm_init_network(int32_t access_point_id);
int32_t evm_set_network_cnt_notify_callback(evm_network_cnt_notify_callback callback);
const char* evm_get_peerid();

// Settings kept by the manager.
int32_t evm_set_default_encoding_mode(int32_t mode);
int32_t evm_set_download_path(const char* path, uint32_t length);
const char* evm_get_download_path();
int32_t evm_set_task_state_changed_callback(evm_task_state_changed_callback callback);
int32_t evm_set_vod_cache_path(const char* path, uint32_t length);
int32_t evm_set_vod_cache_size(uint32_t size);
int32_t evm_clear_vod_cache();
int32_t evm_set_vod_buffer_time(uint32_t time);
int32_t evm_set_vod_buffer_size(uint32_t size);
int32_t evm_set_max_tasks(uint32_t count);
int32_t evm_set_download_limit_speed(int32_t speed);
int32_t evm_set_max_task_connection(uint32_t count);
int32_t evm_set_ui_version(const char* version, int32_t product);
int32_t evm_reporter_mobile_user_action_to_file(int32_t type, int32_t value, const void* data, uint32_t length);
int32_t evm_set_cdn_mode(int32_t enable, int32_t enable_speed, int32_t disable_speed);

// Setting items (caller's thread).
int32_t evm_settings_set_str_item(const char* key, const char* value);
int32_t evm_settings_get_str_item(const char* key, char* value);
int32_t evm_settings_set_int_item(const char* key, int32_t value);
int32_t evm_settings_get_int_item(const char* key, int32_t* value);
// A read that adds nothing: non-zero, `value` untouched, for a missing key.
int32_t evm_settings_find_int_item(const char* key, int32_t* value);
int32_t evm_settings_set_bool_item(const char* key, int32_t value);
int32_t evm_settings_get_bool_item(const char* key, int32_t* value);
// Drops a setting item (a per-task item whose task is gone); 0 also when absent.
int32_t evm_settings_remove_item(const char* key);

// Download tasks.
int32_t evm_create_task(const evm_create_task_param* param, uint32_t* task_id);
int32_t evm_resume_task(uint32_t task_id);
int32_t evm_vod_resume_task(uint32_t task_id);
int32_t evm_pause_task(uint32_t task_id);
int32_t evm_destroy_task(uint32_t task_id, int32_t delete_files);
int32_t evm_get_task_info(uint32_t task_id, evm_task_info* info);
int32_t evm_get_task_download_info(uint32_t task_id, evm_task_info* info);
int32_t evm_get_task_running_status(uint32_t task_id, evm_running_status* status);
const char* evm_get_task_url(uint32_t task_id);
int32_t evm_get_task_user_data(uint32_t task_id, void* buffer, uint32_t* length);
int32_t evm_get_all_task_ids(uint32_t* ids, uint32_t* count);
int32_t evm_get_task_id_by_eigenvalue(const uint8_t* eigenvalue, uint32_t* task_id);

// Trees.
int32_t evm_open_tree(const char* path, int32_t mode, uint32_t* tree_id);
int32_t evm_close_tree(uint32_t tree_id);
int32_t evm_destroy_tree(const char* path);
int32_t evm_tree_exist(const char* path);
int32_t evm_create_node(uint32_t tree_id, uint32_t parent_id, const char* name, uint32_t name_length, const void* data,
                        uint32_t data_length, uint32_t* node_id);
int32_t evm_delete_node(uint32_t tree_id, uint32_t node_id);
const char* evm_get_node_name(uint32_t tree_id, uint32_t node_id);
int32_t evm_set_node_data(uint32_t tree_id, uint32_t node_id, const void* data, uint32_t length);
int32_t evm_get_node_data(uint32_t tree_id, uint32_t node_id, void* buffer, uint32_t* length);
int32_t evm_get_node_children(uint32_t tree_id, uint32_t node_id, uint32_t* ids, uint32_t* count);

// Streaming.
int32_t evm_create_vod_task(const evm_vod_task_param* param, uint32_t* task_id);
int32_t evm_stop_vod_task(uint32_t task_id);
int32_t evm_read_vod_file(uint32_t task_id, uint64_t position, uint64_t length, void* buffer, uint32_t block_time_ms);
int32_t evm_vod_get_buffer_percent(uint32_t task_id, uint32_t* percent);
int32_t evm_vod_is_download_finished(uint32_t task_id, uint32_t* finished);
int32_t evm_vod_get_bitrate(uint32_t task_id, uint32_t file_index, uint32_t* bitrate);
int32_t evm_vod_get_download_position(uint32_t task_id, uint64_t* position);
int32_t evm_vod_get_download_mode(uint32_t task_id, uint32_t* mode, int32_t* remaining);
int32_t evm_vod_report(uint32_t task_id, vod_play_report* report);

// HTTP and URL utilities.
int32_t evm_get_file_name_and_size_from_url(const char* url, uint32_t url_length, char* name, uint32_t* name_length,
                                            uint64_t* size);
int32_t evm_get_mini_file_from_url(evm_mini_http_param* param);
int32_t evm_post_mini_file_to_url(evm_mini_http_param* param);
// 0 status, 1 Last-Modified, 2 cookie line, 3 Content-Encoding, 4 content length.
const char* evm_get_http_header_value(const evm_http_header* header, uint32_t field);
int32_t evm_http_get_file(const evm_http_get_file_param* param, uint32_t* http_id);
int32_t evm_http_post(const evm_http_post_param* param, uint32_t* http_id);
