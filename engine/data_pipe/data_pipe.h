#pragma once
// Base records of every source (`resource`) and every connection that
// fetches from one (`data_pipe`), and the way a pipe reaches its owner: a
// `pipe_interface` held by the owner whose `pipe_function_table` of twelve
// callbacks fetches buffers, takes received data, learns and sets the file
// size and asks for the next range. The pipes of download tasks share one
// common table (in the engine record) whose handlers forward to the data
// manager of the pipe's task; the engine HTTP client has a table of its own.
//
// Engine thread only.
#include <cstdint>

#include "engine/data_pipe/resource.h"
#include "runtime/common/range.h"

struct data_manager;
struct data_pipe;

enum : uint32_t { PIPE_TYPE_PEER = 201, PIPE_TYPE_HTTP = 202, PIPE_TYPE_FTP = 203 };
enum : uint32_t {
  PIPE_STATE_IDLE = 0,
  PIPE_STATE_CONNECTING = 1,
  PIPE_STATE_CHOKED = 3,
  PIPE_STATE_WORKING = 4,
  PIPE_STATE_FAILED = 5,
};
constexpr uint32_t PIPE_NO_ACTIVITY = 0xFFFFFFFFu;  // last activity time while there is none
constexpr uint32_t PIPE_INTERFACE_TYPE_TASK = 0;
constexpr uint32_t PIPE_INTERFACE_TYPE_NONE = 5;  // what a pipe without an interface counts as

typedef int (*pipe_read_data_callback)(int32_t result, void* request, void* user_data);

// Twelve slots in this order; the pipe is always the first argument.
struct pipe_function_table {
  int (*change_range)(data_pipe* pipe, const kx_range* range, int cancel);
  int (*get_dispatcher_range)(data_pipe* pipe, const kx_range* stored, kx_range* out);
  int (*set_dispatcher_range)(data_pipe* pipe, const kx_range* given, kx_range* out);
  uint64_t (*get_file_size)(data_pipe* pipe);
  int (*set_file_size)(data_pipe* pipe, uint64_t size);
  int (*get_data_buffer)(data_pipe* pipe, char** buffer, uint32_t* length);
  int (*free_data_buffer)(data_pipe* pipe, char** buffer, uint32_t length);
  int (*put_data)(data_pipe* pipe, const kx_range* range, char** buffer, uint32_t data_length, uint32_t buffer_length,
                  resource* source);
  int (*read_data)(data_pipe* pipe, void* request, pipe_read_data_callback callback, void* user_data);
  int (*notify_dispatch_data_finish)(data_pipe* pipe);
  int (*get_file_type)(data_pipe* pipe);
  kx_range_list* (*get_checked_range_list)(data_pipe* pipe);
};

struct pipe_interface {
  uint32_t _interface_type;
  int32_t _file_index;
  uint32_t _reserved;
  pipe_function_table* _table;
};

struct data_pipe {
  uint32_t _type;
  uint32_t _state_time;
  uint32_t _speed;
  uint32_t _score;
  uint32_t _low_speed_count;
  uint32_t _max_speed;
  uint32_t _range_capable;
  uint32_t _seekable;
  uint32_t _state;
  kx_range_list _can_download_ranges;
  kx_range_list _uncomplete_ranges;
  kx_range _download_range;
  kx_range _correction_range;
  uint32_t _cancel_pending;
  uint32_t _global_filter_mark;
  void* _global_wrap;
  uint32_t _buffer_wait;
  uint32_t _last_activity_time;
  resource* _resource;
  pipe_interface* _interface;
  data_manager* _owner_data;
  // Two words only the HTTP pipe uses.
  uint32_t _http_word0;
  uint32_t _http_word1;
};

// The common table.
pipe_function_table* pft_get_common_pipe_function_table();
int build_globla_pipe_function_table();
int build_common_pipe_function_table(pipe_function_table* table);
int clear_globla_pipe_function_table();
int pft_clear_func_table(pipe_function_table* table);
int pft_register_change_range_handler(pipe_function_table* table, int (*handler)(data_pipe*, const kx_range*, int));
int pft_register_get_dispatcher_range_handler(pipe_function_table* table,
                                              int (*handler)(data_pipe*, const kx_range*, kx_range*));
int pft_register_set_dispatcher_range_handler(pipe_function_table* table,
                                              int (*handler)(data_pipe*, const kx_range*, kx_range*));
int pft_register_get_file_size_handler(pipe_function_table* table, uint64_t (*handler)(data_pipe*));
int pft_register_set_file_size_handler(pipe_function_table* table, int (*handler)(data_pipe*, uint64_t));
int pft_register_get_data_buffer_handler(pipe_function_table* table, int (*handler)(data_pipe*, char**, uint32_t*));
int pft_register_free_data_buffer_handler(pipe_function_table* table, int (*handler)(data_pipe*, char**, uint32_t));
int pft_register_put_data_handler(pipe_function_table* table,
                                  int (*handler)(data_pipe*, const kx_range*, char**, uint32_t, uint32_t, resource*));
int pft_register_read_data_handler(pipe_function_table* table,
                                   int (*handler)(data_pipe*, void*, pipe_read_data_callback, void*));
int pft_register_notify_dispatch_data_finish_handler(pipe_function_table* table, int (*handler)(data_pipe*));
int pft_register_get_file_type_handler(pipe_function_table* table, int (*handler)(data_pipe*));
int pft_register_get_checked_range_list_handler(pipe_function_table* table, kx_range_list* (*handler)(data_pipe*));

// The common handlers: forward to the data manager of the pipe's task.
int common_pipe_change_range_handle(data_pipe* pipe, const kx_range* range, int cancel);
int common_pipe_get_dispatcher_range(data_pipe* pipe, const kx_range* stored, kx_range* out);
int common_pipe_set_dispatcher_range(data_pipe* pipe, const kx_range* given, kx_range* out);
uint64_t common_pipe_get_file_size(data_pipe* pipe);
int common_pipe_set_file_size(data_pipe* pipe, uint64_t size);
int common_pipe_get_data_buffer_handler(data_pipe* pipe, char** buffer, uint32_t* length);
int common_pipe_free_data_buffer_handler(data_pipe* pipe, char** buffer, uint32_t length);
int common_pipe_put_data_handler(data_pipe* pipe, const kx_range* range, char** buffer, uint32_t data_length,
                                 uint32_t buffer_length, resource* source);
int common_pipe_read_data_handler(data_pipe* pipe, void* request, pipe_read_data_callback callback, void* user_data);
int common_pipe_notify_dispatch_data_finish_handler(data_pipe* pipe);
int common_pipe_get_file_type_handler(data_pipe* pipe);
kx_range_list* common_pipe_get_checked_range_list_handler(data_pipe* pipe);

// Interface calls: 0 without an interface or with an empty slot, except the
// buffer calls, which fall back to the data manager's pool.
int pi_init_pipe_interface(pipe_interface* pi, uint32_t type, int32_t file_index, uint32_t reserved,
                           pipe_function_table* table);
int32_t pi_get_file_index(const pipe_interface* pi);
uint32_t pi_get_pipe_interface_type(const data_pipe* pipe);
int pi_pipe_change_range(data_pipe* pipe, const kx_range* range, int cancel);
int pi_pipe_get_dispatcher_range(data_pipe* pipe, const kx_range* stored, kx_range* out);
int pi_pipe_set_dispatcher_range(data_pipe* pipe, const kx_range* given, kx_range* out);
uint64_t pi_get_file_size(data_pipe* pipe);
int pi_set_file_size(data_pipe* pipe, uint64_t size);
int pi_get_data_buffer(data_pipe* pipe, char** buffer, uint32_t* length);
int pi_free_data_buffer(data_pipe* pipe, char** buffer, uint32_t length);
int pi_put_data(data_pipe* pipe, const kx_range* range, char** buffer, uint32_t data_length, uint32_t buffer_length,
                resource* source);
int pi_notify_dispatch_data_finish(data_pipe* pipe);
int pi_get_file_type(data_pipe* pipe);

// Data pipe calls.
int init_pipe_info(data_pipe* pipe, uint32_t type, resource* res, data_manager* owner_data);
int uninit_pipe_info(data_pipe* pipe);
int pipe_set_err_get_buffer(data_pipe* pipe, uint32_t flag);
uint32_t pipe_is_err_get_buffer(const data_pipe* pipe);
int dp_set_pipe_interface(data_pipe* pipe, pipe_interface* pi);
int32_t dp_get_pipe_file_index(const data_pipe* pipe);
int dp_get_download_range(data_pipe* pipe, kx_range* out);
int dp_set_download_range(data_pipe* pipe, const kx_range* range);
int dp_clear_download_range(data_pipe* pipe);
int dp_add_can_download_ranges(data_pipe* pipe, const kx_range* range);
uint32_t dp_get_can_download_ranges_list_size(const data_pipe* pipe);
int dp_clear_can_download_ranges_list(data_pipe* pipe);
int dp_add_uncomplete_ranges(data_pipe* pipe, const kx_range* range);
int dp_delete_uncomplete_ranges(data_pipe* pipe, const kx_range* range);
uint32_t dp_get_uncomplete_ranges_list_size(const data_pipe* pipe);
int dp_clear_uncomplete_ranges_list(data_pipe* pipe);
int dp_get_uncomplete_ranges_head_range(data_pipe* pipe, kx_range* out);
int dp_adjust_uncomplete_2_can_download_ranges(data_pipe* pipe);
void* dp_get_task_ptr(data_pipe* pipe);

// Resource calls.
int init_resource_info(resource* res, uint32_t type);
int uninit_resource_info(resource* res);
uint32_t inc_resource_error_times(resource* res);
uint32_t get_resource_type(const resource* res);
int set_resource_level(resource* res, uint32_t level);
uint32_t get_resource_level(const resource* res);
int set_resource_state(resource* res, uint32_t state);
uint32_t get_resource_state(const resource* res);
int set_resource_err_code(resource* res, uint32_t code);
int set_resource_max_retry_time(resource* res, uint32_t times);
