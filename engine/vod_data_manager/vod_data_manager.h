#pragma once
// Streaming reads of a task's file while it downloads: per played task a
// play window of data held in VOD buffers (vdm_buffer_pool.h), the urgent
// ranges handed to the task's data manager, the media index and bitrate
// learnt from the file head, CDN use, and reads answered as soon as their
// bytes are held, or failed when their block time runs out or a newer read
// supersedes them. A complete task is read straight from its data file.
// Engine thread only.
#include <cstdint>

#include "engine/build/ev_api.h"
#include "engine/build/ev_codes.h"
#include "runtime/common/list.h"
#include "runtime/common/range.h"

struct p2sp_task;
struct data_manager;
struct range_data_buffer;

constexpr uint32_t VDM_DISPATCH_MS = 300;

// Completes one read: `call` is the posted call it answers.
typedef void (*vdm_read_callback)(void* call, int32_t result);

struct vdm_buffer_node {
  kx_range _range;
  uint32_t _data_length;
  uint32_t _buffer_length;
  char* _buffer;
  uint32_t _kind;  // 1 holds the data, 2 waits for a read from the data file
  uint32_t _serial;  // tells a finished file read whether its node is still the one it filled
};

struct vdm_read_request {
  uint32_t _pending;
  uint64_t _position;
  uint64_t _length;
  uint8_t* _buffer;
  vdm_read_callback _callback;
  int32_t _block_time_ms;  // 0 or less: no limit
  void* _call;
  uint64_t _request_ms;
  uint64_t _first_request_ms;
};

enum : uint32_t { VDM_PLAY_STARTUP = 1, VDM_PLAY_PLAYING = 4 };

struct vod_data_manager {
  uint32_t _timer;
  uint32_t _forced_timer;  // a forced dispatch after a failed block, 0 when none
  tagLIST _buffer_list;  // vdm_buffer_node*, ascending by range index
  kx_range_list _buffered_ranges;
  kx_range_list _index_ranges;
  kx_range_list _waiting_ranges;
  kx_range_list _emergency_ranges;
  kx_range _last_emergency_range;
  kx_range _buffering_window;
  uint64_t _play_position;
  uint64_t _last_read_length;
  p2sp_task* _task;
  uint32_t _task_id;
  vdm_read_request _read;
  uint32_t _start_up_buffering;
  uint32_t _bitrate;
  int32_t _cdn_mode;  // -1 before the first choice
  uint32_t _dispatch_count;
  uint32_t _play_state;
  uint64_t _play_state_time_s;
  uint64_t _start_time_s;
  uint64_t _start_up_time_s;
  uint32_t _report[18];  // the player's words as last handed in
  uint32_t _cdn_switches;
  tagLIST _lent;  // range_data_buffer* lent for a block check, freed at the next call
};

int init_vod_data_manager_module();
int uninit_vod_data_manager_module();

// Handlers of the posted streaming calls (argument: the posted_call_block).
int vdm_vod_read_file_handle(void* block);
int vdm_stop_vod_handle(void* block);
int vdm_set_vod_buffer_time_handle(void* block);  // posted without waiting
int vdm_set_vod_buffer_size_handle(void* block);  // posted without waiting
int vdm_get_vod_buffer_percent_handle(void* block);
int vdm_get_vod_download_position_handle(void* block);
int vdm_get_vod_bitrate_handle(void* block);
int vdm_vod_is_download_finished_handle(void* block);
int vdm_vod_report_handle(void* block);

// A read: 0 when it completed through the callback or waits; any other value
// is its result and the callback is not called.
int vdm_vod_async_read_file(uint32_t task_id, uint64_t position, uint64_t length, uint8_t* buffer,
                            int32_t block_time_ms, void* call, vdm_read_callback callback);
int vdm_vod_stop_task(p2sp_task* task);
int vdm_vod_get_buffer_percent(p2sp_task* task, int32_t* percent);
int vdm_vod_get_download_position(p2sp_task* task, uint64_t* position);
int vdm_vod_get_bitrate(p2sp_task* task, uint32_t* bitrate);
int vdm_vod_is_download_finished(p2sp_task* task, int32_t* finished);
int vdm_vod_report(p2sp_task* task, const vod_play_report* report);
uint32_t vdm_get_vod_task_num();

// From the data manager, through the task.
int vdm_dm_notify_buffer_recved(p2sp_task* task, range_data_buffer* node);
int vdm_dm_get_data_buffer_by_range(p2sp_task* task, const kx_range* range, tagLIST* out);
int vdm_dm_notify_check_error_by_range(p2sp_task* task, const kx_range* range);
// No-disk: data reached the data manager; a waiting read whose units are all
// received is answered now rather than at the next dispatch.
int vdm_dm_notify_data_arrived(p2sp_task* task);

// Engine thread: the task's VOD data manager, or null.
vod_data_manager* vdm_get_vod_data_manager(p2sp_task* task);
// Tests: the head length the index parser reads next, in units.
uint32_t vdm_get_index_head_units();
// Tests: the buffer time in seconds.
int32_t vdm_get_vod_buffer_time();
// The 18 stop-report words for the task's VOD (also in direct-read mode).
int vdm_build_stop_report(p2sp_task* task, uint32_t words[18]);
