#pragma once
// The engine's task manager: starts and stops the engine modules with the
// frame, keeps the tasks, their ids and the limit, answers the calls the
// bridge carries onto the engine thread, keeps the task-information table
// that other threads read without posting, and drives the one-second tick.
#include <cstdint>

#include "engine/build/ev_api.h"
#include "engine/build/ev_codes.h"
#include "runtime/common/list.h"

struct p2sp_task;
struct call_completion;

// The parameter block of one posted call, owned by its caller. The handler
// reads the arguments and writes the result and the outputs, then signals
// the call's own completion object; after that it never touches the block.
struct posted_call_block {
  call_completion* _event;
  int32_t _result;
  const char* _url;
  uint32_t _url_len;
  const char* _ref;
  uint32_t _ref_len;
  const char* _cookie;
  uint32_t _cookie_len;
  const char* _path;
  uint32_t _path_len;
  const char* _name;
  uint32_t _name_len;
  const uint8_t* _cid;
  const uint8_t* _gcid;
  uint64_t _file_size;
  uint32_t _task_id;
  uint32_t* _out_task_id;
  int32_t _mode;
  char* _buffer;
  uint32_t* _length;
  uint8_t* _vcid;
  uint32_t* _count;
  uint32_t* _ids;
  uint32_t _number;
  int32_t _download_limit;
  int32_t _upload_limit;
  const ev_http_request* _request;
  uint32_t* _request_id;
  // Streaming calls.
  uint64_t _position;
  uint64_t _read_length;
  uint8_t* _read_buffer;
  int32_t _block_time;
  vod_play_report* _report;
  int32_t _out_value;      // percent, bitrate or finished flag
  uint64_t _out_position;  // download position
};

typedef int (*tm_handler)(void* block);

constexpr uint32_t TM_TABLE_SLOTS = 64;
constexpr int32_t TM_MAX_TASKS = 64;

struct task_manager {
  int32_t _task_count;
  uint32_t _id_counter;
  uint32_t _info_timer;  // 0: not armed
  tagLIST _task_list;    // p2sp_task*, creation order; not owned
  int32_t _task_limit;
  posted_call_block* _operation;  // the create or delete still to complete
  uint32_t _table_dirty;          // a rebuild was skipped for a reader
};

// Bridge. tm_post_function: one caller at a time, waits for the handler's
// result however long it takes. tm_post_function_unblock: posts and returns.
// tm_post_function_urgent: waits like tm_post_function but does not queue
// behind a call that is still completing (stops reach the engine while a
// delete or a read waits).
int tm_post_function(tm_handler handler, posted_call_block* block);
int tm_post_function_unblock(tm_handler handler, posted_call_block* block);
int tm_post_function_urgent(tm_handler handler, posted_call_block* block);
// Engine thread: completes a block's call with its stored result.
void tm_signal_block(posted_call_block* block);

// Frame callbacks. The argument of tm_init is the ev_proxy_info or null.
int tm_init(void* proxy);
int tm_uninit(void* unused);
int tm_force_close_resource();

// Handlers (argument: the posted_call_block).
int tm_create_new_task_by_url(void* block);
int tm_create_continue_task_by_url(void* block);
int tm_create_new_task_by_vcid(void* block);
int tm_create_continue_task_by_vcid(void* block);
int tm_create_task_by_vcid_file_size_gcid(void* block);
int tm_set_task_no_disk(void* block);
int tm_set_task_check_data(void* block);
int tm_set_task_write_mode(void* block);
int tm_start_task(void* block);
int tm_stop_task(void* block);
int tm_delete_task(void* block);
int tm_get_all_task_id(void* block);
int tm_get_task_file_name(void* block);
int tm_get_task_vcid(void* block);
int tm_set_task_num(void* block);
int tm_set_task_connection_limit(void* block);
int tm_logout(void* block);
int tm_http_clear(void* block);
int tm_http_get(void* block);
int tm_http_post(void* block);
int tm_http_close(void* block);
int tm_set_speed_limit(void* block);  // posted without waiting

// Any thread: copies a task's record out of the table.
int tm_get_task_info(uint32_t task_id, ev_task_info* info);

// Engine-internal.
task_manager* tm_get_task_manager();
int tm_get_task_by_id(uint32_t task_id, p2sp_task** task);
int tm_is_task_exist(const uint8_t* gcid);
struct connect_manager;
connect_manager* tm_get_task_connect_manager(const uint8_t* gcid, int32_t* file_index);
int tm_is_task_exist_by_url(const char* url);
int tm_is_task_exist_by_cid(const uint8_t* cid);
int tm_pause_download_except_task(p2sp_task* task, int flag);
int tm_signal_sevent_handle();
int tm_resume_global_pipes_after_close_mini_http();
int tm_update_task_info();
int tm_handle_update_info_timeout(uint32_t msg_id);

// Application HTTP requests through the engine's client (kx_http_* by
// default; tests fill the engine record's seam with others).
struct tm_http_calls {
  int (*http_get)(const ev_http_request* request, uint32_t* id);
  int (*http_post)(const ev_http_request* request, uint32_t* id);
  int (*http_close)(uint32_t id);
  int (*http_clear)();
};
tm_http_calls tm_engine_http_calls();
int32_t tm_open_request_count();
// Tests: every later start binds these peer ports (0: any free one) in place
// of the "ptl_setting." ones, so no test takes a fixed port; -1 ends it.
void tm_use_peer_ports(int tcp_port, int udp_port);
