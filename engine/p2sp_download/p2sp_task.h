#pragma once
// A download task: one connect manager (sources and pipes), one range
// dispatcher and one data manager (file, buffers, checks), created from a URL
// or a content id, new or continuing an unfinished download. Engine thread
// only; the task manager holds the records, this module frees them once the
// data manager has closed the file.
#include <cstdint>

#include "engine/build/ev_codes.h"
#include "engine/connect_manager/connect_manager.h"
#include "engine/data_manager/data_manager.h"
#include "engine/dispatcher/dispatcher.h"

struct posted_call_block;

enum : uint32_t {
  P2SP_TASK_CREATED = 0,
  P2SP_TASK_RUNNING = 1,
  P2SP_TASK_VOD_COMPLETE = 2,
  P2SP_TASK_SUCCESS = 3,
  P2SP_TASK_FAILED = 4,
  P2SP_TASK_STOPPED = 5,
};

// Kinds of creation.
enum : uint32_t {
  P2SP_NEW_BY_URL = 0,
  P2SP_CONTINUE_BY_URL = 1,
  P2SP_NEW_BY_CID = 2,
  P2SP_CONTINUE_BY_CID = 3,
  P2SP_BY_CID_SIZE_GCID = 4,
};

constexpr uint32_t PT_NO_DATA_NO_SOURCE = 130;

// Hub query states.
enum : uint32_t { PT_QUERY_NONE = 0, PT_QUERY_RUNNING = 1, PT_QUERY_ANSWERED = 2, PT_QUERY_FAILED = 3,
                  PT_QUERY_NOT_ASKED = 4 };

// Answer times of one hub, in milliseconds.
struct res_query_hub_stat {
  uint32_t _max_ms;
  uint32_t _min_ms;
  uint32_t _avg_ms;  // integer running average over answers and failures
  uint32_t _answers;
  uint32_t _failures;
};

// The task's query statistics as the stop-task report sends them: 18 words.
struct res_query_report_para {
  uint32_t _shub_start_ms;
  uint32_t _phub_start_ms;
  uint32_t _tracker_start_ms;
  res_query_hub_stat _shub;
  res_query_hub_stat _phub;
  res_query_hub_stat _tracker;
};
static_assert(sizeof(res_query_report_para) == 72, "18 words");

// What every hub query carries back to its task.
struct res_query_requester {
  struct p2sp_task* _task;
  int32_t _file_index;  // -1: every sub-manager
};

extern const char* const PT_PLACEHOLDER_URL;  // "http://127.0.0.1"

struct p2sp_task {
  // Header.
  uint32_t _task_type;  // 0: P2SP; anything else is refused by every operation
  uint32_t _state;
  uint32_t _file_create_result;  // 0 none yet, 1 created, 2 failed
  uint32_t _task_id;
  uint32_t _failure_code;  // a detailed code has bit 31 set: kept unsigned

  dispatcher _dispatcher;
  connect_manager _connect_manager;
  data_manager _data_manager;

  // Information copied into the task-information table.
  uint32_t _start_time;
  uint32_t _last_update_time;
  uint32_t _speed;
  uint32_t _server_speed;
  uint32_t _peer_speed;
  uint32_t _upload_speed;
  uint32_t _percent;
  uint64_t _file_size;
  uint64_t _downloaded_size;
  uint64_t _written_size;
  uint32_t _working_server_pipes;
  uint32_t _connecting_server_pipes;
  uint32_t _working_peer_pipes;
  uint32_t _connecting_peer_pipes;

  // Report fields: set when the task reaches 3 or 4.
  uint32_t _report_one[2];
  uint32_t _report_zero[6];

  // Query part.
  res_query_requester _requester;
  uint32_t _shub_state;
  uint32_t _phub_state;
  uint32_t _tracker_state;
  uint32_t _cdn_manager_state;
  uint32_t _partner_cdn_state;
  res_query_report_para _query_para;
  uint32_t _shub_timer_id;
  uint32_t _peer_timer_id;
  uint32_t _shub_timer_armed;
  uint32_t _peer_timer_armed;
  uint32_t _query_seq;  // only grows
  uint32_t _shub_retry_count;
  uint32_t _url_stage;  // 0..5, the URL forms tried on the shub
  uint32_t _tracker_last_value;

  // Content flags.
  uint32_t _cid_known;
  uint32_t _gcid_known;
  uint32_t _size_from_shub;
  uint32_t _shub_ok;
  uint32_t _phub_ok;
  uint32_t _tracker_ok;

  uint32_t _kind;
  uint32_t _vod_style;
  uint32_t _size_after_data;
  uint32_t _lan_url;
  uint32_t _detail_err_flags;
  uint32_t _last_speed_time;
  uint32_t _vod_end_time;

  uint32_t _insert_level;
  uint32_t _insert_counters[2];
  uint32_t _insert_requested;

  uint32_t _releasing;  // delete or failed creation: the file close frees the record
  uint32_t _origin_mode;
};

int init_p2sp_task_module();
int uninit_p2sp_task_module();

// Creators: 0 with *task set; or a code, with *task set when the record must
// wait for its file to close (the caller keeps its call open until then).
int pt_create_new_task_by_url(posted_call_block* block, p2sp_task** task);
int pt_create_continue_task_by_url(posted_call_block* block, p2sp_task** task);
int pt_create_new_task_by_vcid(posted_call_block* block, p2sp_task** task);
int pt_create_continue_task_by_vcid(posted_call_block* block, p2sp_task** task);
int pt_create_task_by_vcid_file_size_gcid(posted_call_block* block, p2sp_task** task);

int pt_check_if_para_vaild(uint32_t* kind, const char* path, uint32_t path_len, const char* name, uint32_t name_len,
                           const char* url, uint32_t url_len, uint32_t ref_len, const uint8_t* cid);
int pt_create_task(p2sp_task** out, uint32_t kind, const char* path, uint32_t path_len, const char* name,
                   uint32_t name_len, const char* url, uint32_t url_len, const char* ref, uint32_t ref_len,
                   const char* cookie, uint32_t cookie_len, const uint8_t* cid, uint64_t file_size,
                   const uint8_t* gcid);

int pt_start_task(p2sp_task* task);
int pt_stop_task(p2sp_task* task);
int pt_delete_task(p2sp_task* task);
int pt_update_task_info(p2sp_task* task);
uint32_t pt_get_detail_err_code(p2sp_task* task);

int pt_is_task_exist_by_gcid(p2sp_task* task, const uint8_t* gcid);
int pt_is_task_exist_by_url(p2sp_task* task, const char* url);
int pt_is_task_exist_by_cid(p2sp_task* task, const uint8_t* cid);
int pt_get_task_file_name(p2sp_task* task, char* buffer, uint32_t* length);
int pt_get_task_vcid(p2sp_task* task, uint8_t* cid);

int pt_set_cdn_mode(p2sp_task* task, int on);
uint32_t pt_get_cdn_speed(p2sp_task* task);
int pt_set_origin_mode(p2sp_task* task, int on);
int pt_is_shub_ok(p2sp_task* task);
int pt_get_file_size_after_data(p2sp_task* task);
int pt_get_excellent_filename(p2sp_task* task, char* name, uint32_t size);
int pt_set_origin_download_mode(p2sp_task* task);
int pt_notify_file_creating_result_event(p2sp_task* task, int32_t result);
int pt_notify_file_closing_result_event(p2sp_task* task, int32_t result);

// The data manager's streaming calls, forwarded to the VOD data manager.
struct range_data_buffer;
int pt_dm_notify_buffer_recved(p2sp_task* task, range_data_buffer* node);
int pt_dm_get_data_buffer_by_range(p2sp_task* task, const kx_range* range, tagLIST* out);
int pt_dm_notify_check_error_by_range(p2sp_task* task, const kx_range* range);

// Hub queries of a task (p2sp_query.cpp).
constexpr uint32_t PT_QUERY_RETRY_MS = 120000;
constexpr uint32_t PT_URL_FORM_SIZE = 512;

int pt_start_query(p2sp_task* task);
int pt_start_query_phub_tracker_cdn(p2sp_task* task, const uint8_t* cid, const uint8_t* gcid, uint64_t file_size,
                                    uint32_t bonus);
int pt_stop_query(p2sp_task* task);
// Answer callbacks of the hub-query module; `requester` is the task's
// res_query_requester.
int pt_notify_res_query_shub(void* requester, int32_t error, uint8_t empty, uint64_t file_size, const uint8_t* cid,
                             const uint8_t* gcid, uint32_t gcid_level, const uint8_t* bcid, uint32_t bcid_len,
                             uint32_t block_size, uint8_t control_flag, const char* suffix, uint32_t reserved);
int pt_notify_res_query_phub(void* requester, int32_t error, uint8_t empty, uint32_t reserved, uint32_t value);
int pt_notify_res_query_tracker(void* requester, int32_t error, uint8_t empty, uint32_t reserved, uint32_t value);
int pt_notify_res_query_cdn(int32_t errcode, void* requester, uint8_t failed, uint8_t end, const char* host,
                            uint16_t port);
int pt_handle_query_shub_timeout(p2sp_task* task, uint32_t msg_id);
int pt_handle_query_peer_timeout(p2sp_task* task, uint32_t msg_id);
// The next form of `url` to ask the shub by: 0 with the form in `out`
// (`size` >= 512) and *stage advanced; -1 with *stage 5 when none is left;
// 4221 when the URL cannot be decoded. A form holding a control byte is
// never given.
int pt_convert_url_format(uint32_t* stage, const char* url, char* out, uint32_t size);

// Fills the P2SP fields of the engine upcall record.
int pt_fill_engine_upcall_hooks();
