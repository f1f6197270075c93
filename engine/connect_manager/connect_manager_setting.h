#pragma once
// The limits, timings and switches of every connect manager and of the
// cross-task dispatch: one process-wide record filled at engine start from
// the settings store ("connect_manager.*"), then partly overridden by the
// network type. Engine thread only.
#include <cstdint>

struct cm_setting {
  uint32_t max_pipe_num;
  uint32_t max_server_pipe_num;
  uint32_t max_peer_pipe_num;
  uint32_t max_pipe_num_each_server;
  uint32_t max_connecting_num;
  uint32_t max_connecting_server_pipe_num;
  uint32_t max_connecting_peer_pipe_num;
  uint32_t max_res_retry_times;
  uint32_t max_orgin_res_retry_times;
  uint32_t status_idle_ticks;
  uint32_t retry_res_init_score;
  uint32_t retry_res_score_ratio;
  uint32_t enable_peer_download;
  uint32_t enable_http_download;
  uint32_t enable_ftp_download;
  uint32_t enable_p2p_tcp;
  uint32_t enable_p2p_same_nat;
  uint32_t enable_p2p_tcp_broker;
  uint32_t enable_p2p_udp_broker;
  uint32_t enable_p2p_udt;
  uint32_t enable_p2p_punch_hole;
  uint32_t is_only_using_origin_server;
  uint32_t clear_hash_map_speed_ratio;
  uint32_t clear_hash_map_ticks;
  uint32_t discard_res_max_use_num;
  uint32_t discard_res_use_limit;
  uint32_t filt_max_speed;
  uint32_t filt_speed;
  uint32_t filt_max_speed_time;
  uint32_t pipe_speed_test_time;
  uint32_t pipe_retry_interval;
  uint32_t task_speed_filter_ratio;
  uint32_t pipes_num_low_limit;
  uint32_t need_idle_server_res_num;
  uint32_t need_idle_peer_res_num;
  uint32_t need_retry_peer_res_num;
  uint32_t refuse_more_res_speed_limit;
  uint32_t global_normal_speed_ratio;
  uint32_t global_task_test_time;
  uint32_t global_dispatch_period;
  uint32_t global_max_pipe_num;
  uint32_t global_test_speed_pipe_num;
  uint32_t global_max_filter_pipe_num;
  uint32_t global_pipes_num_low_limit;
  uint32_t global_max_connecting_pipe_num;
  uint32_t is_use_global_strategy;
  uint32_t choke_res_level_standard;
  uint32_t choke_res_time_span;
  uint32_t excellent_choke_res_speed;
  uint32_t choke_res_speed_span;
  uint32_t max_res_num;
  uint32_t min_res_num;
  uint32_t is_slow_speed_core;
  uint32_t max_idle_core_ticks;
  // Peer downloading as "system.p2p_mode" and the network type allow it at start.
  uint32_t p2p_mode_allows_peers;
};

constexpr uint32_t CM_NET_TYPE_FAST = 0x40000;  // this type and above: the fast column
constexpr uint32_t CM_NET_TYPE_UP = 0x80000;

int cm_init_connect_manager_setting();
int cm_uninit_connect_manager_setting();
// Per-task pipe limits (written back to the store) and the share of a task
// that has not joined the cross-task dispatch (not written).
int cm_set_settings_max_pipe(uint32_t count);
int cm_set_normal_dispatch_pipe(uint32_t count);

uint32_t cm_max_pipe_num();
uint32_t cm_max_server_pipe_num();
uint32_t cm_max_peer_pipe_num();
uint32_t cm_max_pipe_num_each_server();
uint32_t cm_max_connecting_pipe_num();
uint32_t cm_max_connecting_server_pipe_num();
uint32_t cm_max_connecting_peer_pipe_num();
uint32_t cm_max_res_retry_times();
uint32_t cm_max_orgin_res_retry_times();
uint32_t cm_status_idle_ticks();
uint32_t cm_retry_res_init_score();
uint32_t cm_retry_res_score_ratio();
// Also off when "system.p2p_mode" turned peers off at start.
uint32_t cm_is_enable_peer_download();
uint32_t cm_is_enable_http_download();
uint32_t cm_is_enable_ftp_download();
uint32_t cm_is_enable_p2p_tcp();
uint32_t cm_is_enable_p2p_same_nat();
uint32_t cm_is_enable_p2p_tcp_broker();
uint32_t cm_is_enable_p2p_udp_broker();
uint32_t cm_is_enable_p2p_udt();
uint32_t cm_is_enable_punch_hole();
uint32_t cm_is_only_using_origin_server();
uint32_t cm_clear_hash_map_speed_ratio();
uint32_t cm_clear_hash_map_ticks();
uint32_t cm_discard_res_max_use_num();
uint32_t cm_discard_res_use_limit();
uint32_t cm_filt_max_speed();
uint32_t cm_filt_speed();
uint32_t cm_filt_max_speed_time();
uint32_t cm_pipe_speed_test_time();
uint32_t cm_pipe_retry_interval_time();
uint32_t cm_task_speed_filter_ratio();
uint32_t cm_pipes_num_low_limit();
uint32_t cm_need_idle_server_res_num();
uint32_t cm_need_idle_peer_res_num();
uint32_t cm_need_retry_peer_res_num();
uint32_t cm_refuse_more_res_speed_limit();
uint32_t cm_global_normal_speed_ratio();
uint32_t cm_global_task_test_time();
uint32_t cm_global_dispatch_period();
uint32_t cm_global_max_pipe_num();
uint32_t cm_global_test_speed_pipe_num();
uint32_t cm_global_max_filter_pipe_num();
uint32_t cm_global_pipes_num_low_limit();
uint32_t cm_global_max_connecting_pipe_num();
uint32_t cm_is_use_global_strategy();
uint32_t cm_choke_res_level_standard();
uint32_t cm_choke_res_time_span();
uint32_t cm_excellent_choke_res_speed();
uint32_t cm_choke_res_speed_span();
uint32_t cm_max_res_num();
uint32_t cm_min_res_num();
uint32_t cm_is_slow_speed_core();
uint32_t cm_max_idle_core_ticks();
// "connect_manager.cdn_res_num", read afresh on every call (default 6).
uint32_t cm_cdn_res_num();
