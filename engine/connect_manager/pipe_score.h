#pragma once
// Speed and score refresh of pipe lists, the choke and retry scores, the
// ordering of pipes and sources by score, and the slow-pipe filters of one
// task and of the cross-task dispatch. Engine thread only.
#include <cstdint>

#include "engine/connect_manager/connect_manager.h"

int cm_init_filter_manager(cm_filter_para* filter);
int cm_init_filter_para(cm_filter_para* filter, uint32_t task_speed);

uint32_t cm_update_data_pipe_speed(data_pipe* pipe);
int cm_update_list_pipe_speed(tagLIST* pipes, uint32_t* sum, uint32_t* all_wait);
int cm_update_server_pipe_speed(connect_manager* manager, uint32_t* all_wait);
int cm_update_peer_pipe_speed(connect_manager* manager, uint32_t* all_wait);
int cm_update_list_pipe_score(tagLIST* pipes, uint32_t* sum);
uint32_t cm_get_choke_pipe_score(data_pipe* pipe, uint32_t now);

uint32_t cm_calc_res_retry_score(tagLIST* retry_list, resource* res);
int cm_move_res_to_order_list(tagLIST* from, tagLIST* retry_list, resource* res);

typedef uint32_t (*cm_score_fn)(void* element);
typedef bool (*cm_valid_fn)(void* element);
typedef void (*cm_invalid_fn)(void* element);
// Consumes `source` from its head into `target` in descending score order.
int cm_get_order_list(tagLIST* source, tagLIST* target, cm_score_fn score, cm_valid_fn valid, cm_invalid_fn invalid);
uint32_t cm_get_normal_dispatch_pipe_score(void* pipe);
bool cm_is_normal_iter_valid(void* element);
int cm_order_using_server_pipes(connect_manager* manager);
int cm_order_using_peer_pipes(connect_manager* manager);
int cm_order_using_pipes(connect_manager* manager);

int cm_filter_pipes(connect_manager* manager);
int cm_do_filter_dispatch(connect_manager* manager);
int cm_filter_speed_list(connect_manager* manager, tagLIST* pipes, tagLIST* using_list, tagLIST* candidate_list,
                         bool is_server);
bool cm_is_lower_speed_pipe(const cm_filter_para* filter, data_pipe* pipe);
