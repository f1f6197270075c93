#pragma once
// One byte-stream interface over local files and network streams, the list
// of open handles by URL, and the movie-info pseudo URL.
#include <cstdint>
#include <cstdio>

#include "player/ura/ura_io/netdownload.h"

// The record the player core hands over for a stored task: a u32, the URL at
// byte 4, the download task id at byte 2308. It is kept with the task as
// bytes, so its layout is fixed.
struct ura_movie_info {
  uint32_t head;
  char url[1024];
  uint8_t reserved1[1280];
  uint32_t task_id;
  uint8_t reserved2[12];
};
static_assert(sizeof(ura_movie_info) == 2324, "stored record layout");
static_assert(__builtin_offsetof(ura_movie_info, url) == 4, "stored record layout");
static_assert(__builtin_offsetof(ura_movie_info, task_id) == 2308, "stored record layout");

struct ura_io_handle;
using ura_io_blocked_callback = void (*)(ura_io_handle* handle, void* user);

struct ura_io_handle {
  bool is_network = false;
  FILE* file = nullptr;
  ura_net_download* stream = nullptr;
  ura_io_blocked_callback blocked_start = nullptr;
  void* blocked_start_user = nullptr;
  ura_io_blocked_callback blocked_end = nullptr;
  void* blocked_end_user = nullptr;
};

// The VOD reader's calls as the proxy makes them; tests put a scripted
// stream in.
struct ura_netdownload_ops {
  int (*init)(const char* path);
  ura_net_download* (*open)(const char* url);
  ura_net_download* (*open_with_user_data)(const char* url, ura_movie_info* info);
  void (*close)(ura_net_download* stream);
  int (*read)(void* buffer, int* length, ura_net_download* stream);
  int64_t (*seek)(int64_t offset, ura_net_download* stream);
  int64_t (*get_file_size)(ura_net_download* stream);
  int64_t (*get_file_read_pos)(ura_net_download* stream);
  int64_t (*havedownloaded_file_offset)(ura_net_download* stream);
  uint32_t (*get_movie_bitrate)(ura_net_download* stream);
  int (*get_rate)(ura_net_download* stream);
  int (*get_buffered_percents)(ura_net_download* stream);
  void (*interrupt_all)(ura_net_download* stream);
  void (*interrupt_read)(ura_net_download* stream);
  void (*resume_read)(ura_net_download* stream);
  void (*do_block)(ura_net_download* stream, int target);
  bool (*report_user_data)(ura_net_download* stream, const void* data, int length);
  bool (*is_download_finished)(ura_net_download* stream);
  const char* (*get_default_path)();
  void (*set_download_interrupted_callback)(netdownload_interrupted_callback callback, void* user);
  void (*set_transloading_callback)(netdownload_transloading_callback callback, void* user);
};

// Test only: replaces the VOD reader's calls (null restores the real ones).
void io_set_netdownload_ops_for_test(const ura_netdownload_ops* ops);

int io_init(const char* path);
ura_io_handle* io_open(const char* url);
void io_close(ura_io_handle* handle);
// Bytes read, 0 at the end, -1 all reads interrupted, -2 this read interrupted.
int io_read(void* buffer, int length, ura_io_handle* handle);
// The offset reached, or -1 when the seek failed.
int64_t io_seek(int64_t offset, ura_io_handle* handle);
int64_t io_get_length(ura_io_handle* handle);
int64_t io_get_havedownloaded_file_offset(ura_io_handle* handle);
int64_t io_get_file_read_pos(ura_io_handle* handle);
uint32_t io_get_movie_bitrate(ura_io_handle* handle);
int io_get_rate(ura_io_handle* handle);
int io_get_buffered_percents(ura_io_handle* handle);
void io_interrupt_all(ura_io_handle* handle);
void io_interrupt_read(ura_io_handle* handle);
void io_resume_read(ura_io_handle* handle);
void io_do_block(ura_io_handle* handle, int target);
int io_report_user_data(ura_io_handle* handle, const void* data, int length);
int io_is_download_finished(ura_io_handle* handle);
// The task manager's download path; the path given to io_init while the
// task manager has none.
const char* io_get_default_path();
ura_io_handle* get_io_handle(const char* url);
void set_io_blocked_start_func(ura_io_handle* handle, ura_io_blocked_callback callback, void* user);
void set_io_blocked_end_func(ura_io_handle* handle, ura_io_blocked_callback callback, void* user);

using io_transloading_callback = void (*)(ura_io_handle* handle, int marker, void* user);
using io_download_interrupted_callback = void (*)(ura_io_handle* handle, void* user);
void io_set_transloading_callback(io_transloading_callback callback, void* user);
void io_set_download_interrupted_callback(io_download_interrupted_callback callback, void* user);

// Writes the pseudo URL of `record` into buffer: 1, or 0 when the buffer is
// smaller than its current text + the format + 64. Only the one record
// registered last is accepted back by io_open; the URL carries a token, not
// an address.
int io_pack_user_data_to_url(char* buffer, int buffer_size, ura_movie_info* record, int record_length);
// Whether a URL is a movie-info pseudo URL.
bool io_is_movie_info_url(const char* url);

// Whether a local media path, resolved, lies under the download, upload or
// temporary directory.
bool io_is_local_path_allowed(const char* path);
