#pragma once
// The engine's public API: plain functions any thread may call. Each checks its
// arguments on the caller's thread and carries the call onto the engine thread,
// except where a comment says otherwise. Ids are the engine's task ids (never 0).
// Codes: 4107 no such task, 4112 invalid argument, 4200 bad URL, 4201 bad
// directory, 4202 bad file name, 4205 bad content id, 2058 not supported,
// 3672 started already, -1 not started.
#include <cstdint>

#include "engine/build/ev_codes.h"

// Task information, copied out of the engine's table on the caller's thread:
// 21 32-bit words, the 64-bit values on 4-byte boundaries.
#pragma pack(push, 4)
struct ev_task_info {
  uint32_t task_id;
  uint32_t speed;         // bytes per second
  uint32_t server_speed;  // part of it from servers
  uint32_t peer_speed;
  uint32_t upload_speed;
  uint32_t percent;  // 0..100
  uint32_t working_server_pipes;
  uint32_t connecting_server_pipes;
  uint32_t working_peer_pipes;
  uint32_t connecting_peer_pipes;
  uint64_t file_size;  // 0 until known
  uint32_t state;      // 0 created, 1 running, 2 VOD data complete, 3 success, 4 failed, 5 stopped
  uint32_t failure_code;
  uint32_t start_time;     // seconds since 1970
  uint32_t last_update;    // seconds since 1970
  uint32_t file_creation;  // 0 not known yet, 1 created, 2 failed
  uint64_t downloaded_size;
  uint64_t written_size;
};
#pragma pack(pop)
static_assert(sizeof(ev_task_info) == 84, "ev_task_info is 21 words");

// The answer's header as the engine's HTTP client keeps it; valid during the
// header event only.
struct evm_http_header {
  uint32_t status_code;
  char last_modified[64];
  char cookie[256];  // a "Cookie: " line built from Set-Cookie
  char content_encoding[32];
  uint64_t content_length;  // Content-Length, else the Content-Range total, else 0
};

// Event types of a request.
constexpr uint32_t EV_HTTP_HEADER = 0;
constexpr uint32_t EV_HTTP_POST_WANTED = 1;
constexpr uint32_t EV_HTTP_POST_SENT = 2;
constexpr uint32_t EV_HTTP_BUFFER_WANTED = 3;
constexpr uint32_t EV_HTTP_DATA = 4;
constexpr uint32_t EV_HTTP_FINISHED = 5;

// What a request's callback receives; fields an event type does not use are 0.
struct ev_http_event {
  uint32_t request_id;
  uintptr_t user_data;
  uint32_t type;
  evm_http_header* header;    // type 0
  const uint8_t** post_data;  // type 1: the callback stores the next piece
  uint32_t* post_length;
  const uint8_t* sent_piece;  // type 2: the piece handed back and the bytes sent of it
  uint32_t sent_length;
  uint8_t** buffer;  // type 3: the callback stores a buffer; the wanted size is preset
  uint32_t* buffer_length;
  uint8_t* received_buffer;  // type 4: a buffer handed back and the bytes in it
  uint32_t received_length;
  int32_t result;  // type 5: 0, an error code, or -1 when none is known
};

// 0, or a code that fails the step for event types 0, 1 and 3.
typedef int32_t (*ev_http_callback)(const ev_http_event* event);

// A request as the caller gives it; copied by the engine.
struct ev_http_request {
  const char* url;
  uint32_t url_length;
  const char* referer;
  uint32_t referer_length;
  // Extra request header lines, each ending in CR LF; a "Cookie:" line's value
  // joins the engine's own Cookie line.
  const char* extra_headers;
  uint32_t extra_headers_length;
  uintptr_t reserved[4];         // the task manager's own words; not read
  uint64_t post_content_length;  // non-zero makes the request a POST
  uint32_t send_gzip;
  uint32_t accept_gzip;
  const uint8_t* post_data;  // the first body piece, optional
  uint32_t post_data_length;
  uint8_t* recv_buffer;  // the first receive buffer, optional
  uint32_t recv_buffer_length;
  ev_http_callback callback;
  uintptr_t user_data;
  uint32_t timeout_s;  // 0 means 180
};

// A proxy for the engine's connections. The credentials stay in memory.
struct ev_proxy_info {
  char host[128];
  char user[64];
  char password[64];
  int32_t port;
  int32_t type;
};
// The player's playback statistics, 18 words; word 0 is not read.
struct vod_play_report {
  uint32_t _words[18];
};

// Life cycle and state (not posted).
int32_t ev_init(ev_proxy_info* proxy);
int32_t ev_uninit();
int32_t ev_check_running();  // 1 or 0
// 0 when not started; 1726 when the runtime reports no network; else the
// critical error code.
int32_t ev_check_critical_error();
// The engine's version text; available before ev_init too.
const char* ev_get_version();

// Task creation; the new id goes to *task_id.
int32_t ev_create_new_task_by_url(const char* url, uint32_t url_length, const char* referer, uint32_t referer_length,
                                  const char* cookie, uint32_t cookie_length, const char* path, uint32_t path_length,
                                  const char* name, uint32_t name_length, uint32_t* task_id);
int32_t ev_create_continue_task_by_url(const char* url, uint32_t url_length, const char* referer,
                                       uint32_t referer_length, const char* cookie, uint32_t cookie_length,
                                       const char* path, uint32_t path_length, const char* name, uint32_t name_length,
                                       uint32_t* task_id);
int32_t ev_create_new_task_by_vcid(const uint8_t* vcid, uint64_t file_size, const char* name, uint32_t name_length,
                                   const char* path, uint32_t path_length, uint32_t* task_id);
int32_t ev_create_continue_task_by_vcid(const uint8_t* vcid, const char* name, uint32_t name_length, const char* path,
                                        uint32_t path_length, uint32_t* task_id);
int32_t ev_create_task_by_vcid_file_size_gcid(const uint8_t* vcid, uint64_t file_size, const uint8_t* gcid,
                                              const char* name, uint32_t name_length, const char* path,
                                              uint32_t path_length, uint32_t* task_id);
// Always 2058.
int32_t ev_create_bt_task(...);
int32_t ev_create_emule_task(...);

// Task modes and control.
int32_t ev_set_task_no_disk(uint32_t task_id);
int32_t ev_vod_set_task_check_data(uint32_t task_id);
int32_t ev_set_task_write_mode(uint32_t task_id, int32_t mode);
int32_t ev_start_task(uint32_t task_id);
int32_t ev_stop_task(uint32_t task_id);
int32_t ev_delete_task(uint32_t task_id);  // returns once the task's file is closed
int32_t ev_get_task_file_name(uint32_t task_id, char* buffer, uint32_t* length);
int32_t ev_get_task_vcid(uint32_t task_id, uint8_t* vcid);
int32_t ev_get_all_task_id(uint32_t* count, uint32_t* ids);
// Not posted: read under the table's read lock.
int32_t ev_get_task_info(uint32_t task_id, ev_task_info* info);

// Engine settings.
int32_t ev_set_max_tasks(uint32_t count);
int32_t ev_set_max_task_connection(uint32_t connections);
int32_t ev_set_limit_speed(int32_t download_limit, int32_t upload_limit);  // not waiting

// Always 2058.
int32_t ev_add_task_resource(...);
int32_t ev_get_bt_file_info(...);
int32_t ev_set_download_record_file_path(const char* path, uint32_t length);
int32_t ev_set_seed_switch_type(int32_t type);

// Deletes a task's unfinished file (or its ".vd" and ".vd.cfg") on a worker.
int32_t ev_remove_tmp_file(const char* dir, const char* name);

// Streaming reads and queries.
int32_t ev_vod_read_file(uint32_t task_id, uint64_t start, uint64_t length, uint8_t* buffer, int32_t block_time_ms);
int32_t ev_stop_vod(uint32_t task_id, int32_t unused);
int32_t ev_vod_get_buffer_percent(uint32_t task_id, int32_t* percent);
int32_t ev_vod_get_download_position(uint32_t task_id, uint64_t* position);
int32_t ev_vod_get_bitrate(uint32_t task_id, int32_t unused, uint32_t* bitrate);
int32_t ev_vod_is_download_finished(uint32_t task_id, int32_t* finished);
int32_t ev_vod_report(uint32_t task_id, vod_play_report* report);
int32_t ev_vod_set_buffer_time(int32_t buffer_time);      // not waiting
int32_t ev_vod_set_vod_buffer_size(int32_t buffer_size);  // not waiting

// Reporter.
int32_t ev_reporter_set_version(const char* version, int32_t number);
int32_t ev_reporter_new_install(int32_t flag);
int32_t ev_reporter_mobile_user_action_to_file(int32_t category, int32_t type, const void* data, uint32_t length);
// The reporter's start and end, called by the task manager around its own life
// (not posted). Directories above 236 characters give -1.
int32_t reporter_init(const char* dir, uint32_t length);
int32_t reporter_uninit();

// Small HTTP requests on the engine's HTTP client.
int32_t ev_http_get(const ev_http_request* request, uint32_t* request_id);
int32_t ev_http_post(const ev_http_request* request, uint32_t* request_id);
int32_t ev_http_close(uint32_t request_id);

// The engine's in-memory settings (the runtime's store), into which the task
// manager copies its configuration.
