#pragma once
// Decides which part of the file each pipe of a task fetches: a periodic
// dispatch over all pipes, an immediate one on request, and the next range
// for one pipe when it finishes. Ranges are in units of 16384 bytes. Engine
// thread only.
#include <cstdint>

#include "engine/data_manager/data_manager.h"
#include "runtime/common/list.h"
#include "runtime/common/range.h"

struct connect_manager;
struct data_pipe;

struct dispatcher_cfg {
  uint32_t dispatcher_time_interval_s;
  uint32_t min_dispatch_block_num;
  uint32_t min_alloc_dispatch_item_num;
  uint32_t vod_once_alloc_time;
  uint32_t vod_first_wait_time;
  uint32_t max_wait_time;
};

struct dispatcher {
  ds_data_info _data_info;
  connect_manager* _connect_manager;
  kx_range_list _alloc_list;       // A: ranges handed out, or their first units
  kx_range_list _shared_head_list; // B: first units that more than two pipes start at
  kx_range_list _dup_unit_list;    // U: single units handed out twice (streaming)
  kx_range_list _vod_head_list;    // D: first units of streaming ranges
  int32_t _head_index;             // -1 none
  int64_t _head_time;              // runtime clock ms, -1 none
  uint32_t _timer_id;
  uint32_t _immediate_timer_id;
};

// The connect manager as the dispatcher sees it; tests swap in fakes.
struct ds_connect_ops {
  int (*create_pipes)(connect_manager* manager);
  int (*get_connect_manager_list)(connect_manager* manager, tagLIST* out);
  int (*get_connecting_server_pipe_list)(connect_manager* manager, tagLIST** out);
  int (*get_working_server_pipe_list)(connect_manager* manager, tagLIST** out);
  int (*get_connecting_peer_pipe_list)(connect_manager* manager, tagLIST** out);
  int (*get_working_peer_pipe_list)(connect_manager* manager, tagLIST** out);
  int (*get_cdn_pipe_list)(connect_manager* manager, tagLIST** out);
  int (*p2p_change_ranges)(data_pipe* pipe, const kx_range* range, int force);
};

int init_dispatcher_module();
int uninit_dispatcher_module();
int init_dispatch_item_slab();
int get_dispatcher_cfg_parameter(dispatcher_cfg* cfg);
const dispatcher_cfg& ds_get_cfg();

int ds_init_dispatcher(dispatcher* ds, const ds_data_info* info, connect_manager* manager);
int ds_unit_dispatcher(dispatcher* ds);
int ds_start_dispatcher(dispatcher* ds);
int ds_stop_dispatcher(dispatcher* ds);
int ds_start_dispatcher_immediate(dispatcher* ds);
int ds_do_dispatch(dispatcher* ds);
int ds_dispatch_at_pipe(dispatcher* ds, data_pipe* pipe);
int ds_dispatch_at_pipe_normal(dispatcher* ds, data_pipe* pipe);
int ds_dispatch_at_pipe_vod(dispatcher* ds, data_pipe* pipe);
int ds_assigned_range_to_pipe(data_pipe* pipe, const kx_range* range);

int ds_dispatch_at_no_filesize(dispatcher* ds);
int ds_dispatch_at_origin_res(dispatcher* ds);
int ds_dispatch_at_muti_res_nomal(dispatcher* ds);
int ds_dispatch_at_muti_res_vod(dispatcher* ds);

// The connect manager calls the dispatcher makes: the default of the engine
// record's seam, which tests fill with fakes.
ds_connect_ops ds_real_connect_ops();
// Tests: seeds the generator of the random single-unit duplicates.
void ds_seed_random(uint64_t seed);
