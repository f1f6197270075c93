#pragma once
// The connect manager of a task: every source the task knows (server, peer
// and CDN resources), which of them get data pipes and how many, the moves
// of sources between lists as their pipes work or fail, retries, discards,
// the task's speed figures and its connection statistics. Pipes and
// resources are made through a per-kind table (HTTP, FTP, peer), so kinds
// join when their modules land and tests use fakes. Engine thread only.
#include <cstdint>

#include "engine/data_pipe/data_pipe.h"
#include "runtime/common/list.h"
#include "runtime/common/set.h"

struct connect_manager;
struct data_manager;

enum : int {
  CM_ERR_ORIGIN_URL_TYPE = 4200,
  CM_ERR_PASSIVE_PEER_REFUSED = 7169,
  CM_ERR_PEER_ALREADY_CONNECTED = 7170,
  CM_ERR_NO_SUB_MANAGER = 7171,
  CM_ERR_SERVER_KNOWN = 7172,
  CM_ERR_PEER_KNOWN = 7173,
};

constexpr uint32_t CM_CDN_SERVER_KIND = 106;  // the kind of cm_add_server_resource that means a CDN server
constexpr uint32_t CM_CDN_LEVEL = 255;
constexpr uint32_t CM_ERR_SERVER_BUSY = 9262;
constexpr uint32_t CM_ERR_PEER_RETRY_FOREVER = 11271;
constexpr uint32_t CM_ERR_PEER_REFUSED = 11269;

// What a peer resource is made from and what it tells about itself.
struct cm_peer_info {
  char peer_id[16];
  uint8_t content_id[20];
  uint64_t file_size;
  uint8_t capability;  // bit 0 behind NAT, bit 2 behind the same NAT as us, bit 4 CDN
  uint32_t ip;         // network order
  uint16_t tcp_port;
  uint16_t udp_port;
  uint8_t level;
  uint8_t source_kind;
};

// One row per kind of source and pipe. An empty slot answers as a kind that
// is not running: no resource is made (the add is ignored), no pipe opens.
struct cm_pipe_kind {
  // Server kinds make their resources from a URL, the peer kind from its details.
  int (*server_resource_create)(const char* url, uint32_t url_len, const char* referer, uint32_t referer_len,
                                uint32_t origin, resource** out);
  int (*peer_resource_create)(const cm_peer_info* info, resource** out);
  int (*resource_destroy)(resource* res);
  // Peer resources: their details (0 when known).
  int (*peer_resource_info)(const resource* res, cm_peer_info* out);
  // Server resources: byte ranges served (HTTP) or restarts accepted (FTP).
  uint32_t (*resource_is_support_range)(const resource* res);
  // 1 and the name when the source knows its file's name.
  int (*resource_get_file_name)(resource* res, char* buffer, uint32_t size);
  // The server's host name, or null.
  const char* (*resource_host)(resource* res);
  int (*pipe_create)(resource* res, pipe_interface* pi, data_manager* owner_data, data_pipe** out);
  int (*pipe_open)(data_pipe* pipe);
  // Starts the close; the pipe frees itself when its close completes.
  int (*pipe_close)(data_pipe* pipe);
  // Refreshes the pipe's speed field.
  int (*pipe_get_speed)(data_pipe* pipe);
  int (*pipe_change_ranges)(data_pipe* pipe, const kx_range* range, int cancel);
  // Peer pipes: whether the peer ever unchoked the pipe.
  int (*pipe_is_ever_unchoke)(data_pipe* pipe);
  // Peer kind: the connect type of a capability byte.
  uint32_t (*connect_type)(uint8_t capability);
};

enum : uint32_t { CM_KIND_HTTP = 0, CM_KIND_FTP = 1, CM_KIND_PEER = 2, CM_KIND_COUNT = 3 };
// Replaces a kind's row; null restores the row the engine runs with.
void cm_set_pipe_kind(uint32_t kind, const cm_pipe_kind* row);
// The built-in row of a kind (kind below CM_KIND_COUNT).
cm_pipe_kind cm_default_pipe_kind(uint32_t kind);
const cm_pipe_kind* cm_get_pipe_kind(uint32_t kind);
// The row of a resource's or a pipe's type, or null.
const cm_pipe_kind* cm_kind_of_resource(const resource* res);
const cm_pipe_kind* cm_kind_of_pipe(const data_pipe* pipe);
// A pipe's change_ranges through its kind's row (the common table's slot 0).
int cm_pipe_change_ranges(data_pipe* pipe, const kx_range* range, int cancel);

struct cm_filter_para {
  uint32_t _task_speed;
  uint32_t _threshold_speed;
  uint32_t _filter_time;
  uint32_t _spare;  // the cross-task record counts dispatches at speed 0 here
};

// Peers means peer resources; "added" counts accepted adds, "worked" the
// resources whose first pipe started working.
struct cm_report_para {
  uint32_t _server_res_added;
  uint32_t _server_res_worked;
  uint32_t _peer_kind2_added;
  uint32_t _peer_kind2_worked;
  uint32_t _peer_kind3_added;
  uint32_t _peer_kind3_worked;
  uint32_t _max_cdn_res_num;
  uint32_t _cdn_pipe_failures;
  uint32_t _peer_we_nat_added;  // this host behind NAT, the peer not
  uint32_t _peer_we_nat_worked;
  uint32_t _peer_both_nat_added;
  uint32_t _peer_both_nat_worked;
  uint32_t _peer_same_nat_added;
  uint32_t _peer_same_nat_worked;
  uint32_t _peer_no_nat_added;
  uint32_t _peer_no_nat_worked;
  uint32_t _peer_they_nat_added;  // the peer behind NAT, this host not
  uint32_t _peer_they_nat_worked;
  uint32_t _peer_kind1_added;
  uint32_t _peer_kind1_worked;
  uint32_t _peer_kind0_added;
  uint32_t _peer_kind0_worked;
};

// Asked before a discarded resource is destroyed; 0 keeps it.
typedef int (*cm_abandon_callback)(data_manager* owner_data, resource* res);

struct connect_manager {
  data_manager* _owner_data;
  tagLIST _idle_server_res_list;
  tagLIST _idle_peer_res_list;
  tagLIST _using_server_res_list;
  tagLIST _using_peer_res_list;
  tagLIST _candidate_server_res_list;
  tagLIST _candidate_peer_res_list;
  tagLIST _retry_server_res_list;
  tagLIST _retry_peer_res_list;
  tagLIST _discard_server_res_list;
  tagLIST _discard_peer_res_list;
  tagLIST _connecting_server_pipe_list;
  tagLIST _connecting_peer_pipe_list;
  tagLIST _working_server_pipe_list;
  tagLIST _working_peer_pipe_list;
  cm_filter_para _filter;
  uint32_t _res_num;
  uint32_t _pipe_num;
  uint32_t _origin_only;
  uint32_t _idle;
  resource* _origin_res;
  uint32_t _idle_ticks;
  uint32_t _round;
  kx_map _server_hash_map;
  kx_map _peer_hash_map;
  kx_map _destroy_server_hash_map;
  kx_map _destroy_peer_hash_map;
  uint32_t _global_level;
  uint32_t _need_more_server_res;
  uint32_t _need_more_peer_res;
  uint32_t _refuse_more_res;
  uint32_t _server_speed;
  uint32_t _peer_speed;
  uint32_t _upload_speed;
  uint32_t _max_server_speed;
  uint32_t _max_peer_speed;
  uint32_t _server_forget_ticks;
  uint32_t _peer_forget_ticks;
  uint32_t _global_idle_res_num;   // idle allowance of the cross-task dispatch
  uint32_t _global_retry_res_num;  // retry allowance
  uint32_t _start_time;
  uint32_t _all_pipes_wait;
  kx_map _sub_connect_manager_map;
  pipe_interface _pipe_interface;
  cm_abandon_callback _abandon_callback;
  tagLIST _cdn_res_list;
  tagLIST _cdn_pipe_list;
  uint32_t _cdn_mode;
  uint32_t _max_cdn_speed;
  uint32_t _cdn_only;
  cm_report_para _report_para;
  uint32_t _pause;
};

// Engine start and stop: the common pipe table, the settings, the cross-task record.
int init_connect_manager_module();
int uninit_connect_manager_module();

int cm_init_connect_manager(connect_manager* manager, data_manager* owner_data, cm_abandon_callback callback);
int cm_uninit_connect_manager(connect_manager* manager);

int cm_add_server_resource(connect_manager* manager, int32_t file_index, const char* url, uint32_t url_len,
                           const char* referer, uint32_t referer_len, uint32_t kind);
int cm_add_origin_server_resource(connect_manager* manager, int32_t file_index, const char* url, uint32_t url_len,
                                  const char* referer, uint32_t referer_len, resource** out);
int cm_add_cdn_server_resource(connect_manager* manager, int32_t file_index, const char* url, uint32_t url_len,
                               const char* referer, uint32_t referer_len);
int cm_add_active_peer_resource(connect_manager* manager, int32_t file_index, const char* peer_id,
                                const uint8_t* content_id, uint64_t file_size, uint8_t capability, uint32_t ip,
                                uint16_t tcp_port, uint16_t udp_port, uint8_t level, uint8_t source_kind);
int cm_add_cdn_peer_resource(connect_manager* manager, int32_t file_index, const char* peer_id,
                             const uint8_t* content_id, uint64_t file_size, uint8_t capability, uint32_t ip,
                             uint16_t tcp_port, uint16_t udp_port, uint8_t level, uint8_t source_kind);
int cm_add_passive_peer(connect_manager* manager, int32_t file_index, resource* res, data_pipe* pipe);

int cm_create_pipes(connect_manager* manager);
int cm_pause_pipes(connect_manager* manager);
int cm_resume_pipes(connect_manager* manager);
uint32_t cm_is_pause_pipes(connect_manager* manager);
int cm_set_origin_download_mode(connect_manager* manager, resource* origin);
int cm_set_origin_mode(connect_manager* manager, int on);
uint32_t cm_get_origin_mode(connect_manager* manager);
int cm_set_cdn_mode(connect_manager* manager, int32_t file_index, int on);

// Appends the manager and then each sub manager.
int cm_get_connect_manager_list(connect_manager* manager, tagLIST* out);
// Give the list itself (tagLIST of data_pipe*).
int cm_get_connecting_server_pipe_list(connect_manager* manager, tagLIST** out);
int cm_get_working_server_pipe_list(connect_manager* manager, tagLIST** out);
int cm_get_connecting_peer_pipe_list(connect_manager* manager, tagLIST** out);
int cm_get_working_peer_pipe_list(connect_manager* manager, tagLIST** out);
int cm_get_cdn_pipe_list(connect_manager* manager, tagLIST** out);
uint32_t cm_get_connecting_server_pipe_num(connect_manager* manager);
uint32_t cm_get_working_server_pipe_num(connect_manager* manager);
uint32_t cm_get_connecting_peer_pipe_num(connect_manager* manager);
uint32_t cm_get_working_peer_pipe_num(connect_manager* manager);
uint32_t cm_get_working_cdn_pipe_num(connect_manager* manager);
uint32_t cm_get_current_task_speed(connect_manager* manager);
uint32_t cm_get_current_task_server_speed(connect_manager* manager);
uint32_t cm_get_current_task_peer_speed(connect_manager* manager);
uint32_t cm_get_cdn_speed(connect_manager* manager);
uint32_t cm_get_current_connect_manager_cdn_speed(connect_manager* manager);
uint32_t cm_get_upload_speed(connect_manager* manager);
int cm_get_excellent_filename(connect_manager* manager, char* buffer, uint32_t length);
uint32_t cm_is_need_more_server_res(connect_manager* manager, int32_t file_index);
uint32_t cm_is_need_more_peer_res(connect_manager* manager, int32_t file_index);
int cm_is_need_more_cdn_res(connect_manager* manager, int32_t file_index);
uint32_t cm_is_global_need_more_res();
uint32_t cm_is_idle_status(connect_manager* manager, int32_t file_index);
int cm_set_not_idle_status(connect_manager* manager);
cm_report_para* cm_get_report_para(connect_manager* manager, int32_t file_index);
int cm_set_task_max_pipe(uint32_t count);

// The cross-task dispatch (global_connect_dispatch.h).
int cm_do_global_connect_dispatch();
int cm_pause_global_pipes();
int cm_resume_global_pipes();

// Inner steps, open for the cross-task dispatch and the tests.
int cm_update_connect_status(connect_manager* manager);
int cm_update_cdn_pipes(connect_manager* manager);
int cm_create_cdn_pipes(connect_manager* manager);
uint32_t cm_get_new_server_pipe_num(connect_manager* manager);
uint32_t cm_get_new_peer_pipe_num(connect_manager* manager);
int cm_create_server_pipes(connect_manager* manager, uint32_t count, uint32_t* created);
int cm_create_active_peer_pipes(connect_manager* manager, uint32_t count, uint32_t* created);
// Opens pipes on resources of `list` (moved to using on success, to discard
// on failure) until `count` opened; peers only once their retry wait passed
// when `wait_retry` is set.
int cm_create_pipes_from_list(connect_manager* manager, tagLIST* list, bool is_server, uint32_t count,
                              bool wait_retry, uint32_t* created);
int cm_create_single_server_pipe(connect_manager* manager, resource* res);
int cm_create_single_active_peer_pipe(connect_manager* manager, resource* res);
int cm_destroy_single_pipe(connect_manager* manager, data_pipe* pipe);
int cm_destroy_res(connect_manager* manager, resource* res);
int cm_destroy_all_pipes(connect_manager* manager);
// The manager for a file index: itself for -1, else its sub manager (7171).
int cm_get_sub_connect_manager(connect_manager* manager, int32_t file_index, connect_manager** out);
int cm_value_compare(const void* a, const void* b);
// Hashes of a source's identity; equal sources give equal values.
uint32_t get_peer_hash_value(const char* peer_id, uint32_t ip, uint16_t tcp_port);
int cm_update_idle_status(connect_manager* manager);
// Removes an element from a list; 0, or -1 when it was not there.
int cm_list_remove(tagLIST* list, void* element);
