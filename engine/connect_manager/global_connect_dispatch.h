#pragma once
// The cross-task dispatch: one record of every connect manager; counts the
// resources and pipes of all tasks and, under the cross-task strategy,
// takes pipe creation over from tasks that have run long enough: rates
// them, splits a pipe budget, closes the slowest pipes across tasks and
// picks the sources that get the freed places. Also pauses download pipes
// while the engine HTTP client runs a request. Engine thread only, driven
// once a second by the engine task manager.
#include <cstdint>

#include "engine/connect_manager/connect_manager.h"

// An entry of the cross-task working-pipe or candidate list.
struct gcm_wrap {
  void* _target;  // data_pipe* or resource*
  uint32_t _dead;
};

struct global_connect_manager {
  uint32_t _max_pipe_num;
  uint32_t _test_speed_pipe_num;
  uint32_t _max_filter_pipe_num;
  uint32_t _pipe_num;
  uint32_t _budget;
  tagLIST _managers;
  tagLIST _working_pipes;  // gcm_wrap*
  tagLIST _candidates;     // gcm_wrap*
  uint32_t _strategy;
  cm_filter_para _filter;  // _spare: consecutive dispatches at speed sum 0
  uint32_t _joined_num;
  uint32_t _round;
  uint32_t _tick;
  uint32_t _res_num;
};

int gcm_init_struct();
int gcm_uninit_struct();
global_connect_manager* gcm_get_ptr();
uint32_t gcm_is_global_strategy();

int gcm_register_connect_manager(connect_manager* manager);
int gcm_unregister_connect_manager(connect_manager* manager);
int gcm_register_pipe(connect_manager* manager, data_pipe* pipe);
int gcm_unregister_pipe(connect_manager* manager);
int gcm_register_working_pipe(connect_manager* manager, data_pipe* pipe);
int gcm_register_candidate_res(connect_manager* manager, resource* res);
// The pipe's or resource's entry, if any, is marked dead and unlinked.
void gcm_mark_pipe_dead(data_pipe* pipe);
void gcm_mark_res_dead(resource* res);
uint32_t gcm_is_need_more_res();
int gcm_add_res_num();
int gcm_sub_res_num();
int gcm_set_max_pipe_num(uint32_t count);

int gcm_do_connect_dispatch();
int gcm_update_connect_status();
int gcm_check_cm_level();
int gcm_calc_global_connect_level();
int gcm_filter_low_speed_pipe();
int gcm_filter_pipes(connect_manager* manager);
int gcm_select_pipe_to_create();
int gcm_set_global_idle_res_num();
int gcm_set_global_retry_res_num();
int gcm_set_retry_res_assign_num(uint32_t level);
int gcm_select_candidate_res_to_create_pipe();
int gcm_create_pipes();
int gcm_create_manager_pipes(connect_manager* manager);
int gcm_create_pipes_from_idle_res(connect_manager* manager, bool peers_first);
int gcm_create_pipes_from_candidate_res(connect_manager* manager, bool peers_first);
int gcm_create_pipes_from_candidate_server_res_list(connect_manager* manager);
int gcm_create_pipes_from_candidate_peer_res_list(connect_manager* manager);
int gcm_create_pipes_from_retry_res(connect_manager* manager, bool peers_first);

int gcm_order_global_using_pipes();
int gcm_order_global_candidate_res();
int gcm_do_global_filter_dispatch();

int pause_global_pipes();
int resume_global_pipes();
uint32_t is_pause_global_pipes();

int init_pipe_wrap_slabs();
int uninit_pipe_wrap_slabs();
gcm_wrap* gcm_malloc_pipe_wrap();
void gcm_free_pipe_wrap(gcm_wrap* wrap);
int init_res_wrap_slabs();
int uninit_res_wrap_slabs();
gcm_wrap* gcm_malloc_res_wrap();
void gcm_free_res_wrap(gcm_wrap* wrap);
