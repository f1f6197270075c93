#pragma once
// The manager thread's start-up and shut-down, its once-a-second heartbeat,
// the network connection state and the download engine's supervision (lazy
// start, configuration push, restart on faults). Manager thread only, except
// em_get_system_path.
#include <cstdint>
#include <string>

#include "evm/build_em/ev_task_manager.h"
#include "runtime/asyn_frame/msg.h"

// Frame init and uninit: `system_path` is a NUL-terminated text.
int em_init(void* system_path);
int em_uninit(void* unused);
// The manager-side half of evm_uninit.
int em_clear();

// The engine.
int em_start_ev();
int em_restart_ev();
int em_start_ev_sub_step();
int em_stop_ev_sub_step();
int em_is_ev_running();
// "1.8.0", and " -- " with the engine's version when all of it fits.
int em_get_version(char* buffer, int length);
// Whether the engine's version text is at least 1.3.3.
bool em_is_ev_version_ok(const char* version);

// The network: state 0 down, 1 connecting, 2 connected, 3 failed with 1727.
int em_is_net_ok(int may_start);
int em_init_network_impl(int32_t access_point_id);
int em_uninit_network_impl(int stop_waiting_tasks);
int em_init_default_network();
int em_notify_init_network(int access_point_id, int result, uint32_t network_type);
int em_network_state();

// Posts a one-shot step after `delay_ms`; 102417 while one is pending.
int em_post_next(kx_msg_callback step, uint32_t delay_ms);

int em_is_task_auto_start();
// The system path given to evm_init (empty before); any thread.
std::string em_get_system_path();
void em_set_system_path(const char* path);
int em_get_download_path_imp(char* buffer);
int em_notify_task_state_changed(uint32_t task_id, const evm_task_info* info);

// Posted work of the public calls.
int em_init_network(int32_t access_point_id);
int em_set_network_cnt_notify_callback(evm_network_cnt_notify_callback callback);
int em_get_peerid(char* buffer);  // 17 bytes; 1925 when none can be made
int em_set_default_encoding_mode(int32_t mode);
int em_set_download_path(const char* path);
int em_get_download_path(char* buffer);  // 256 bytes
int em_set_task_state_changed_callback(evm_task_state_changed_callback callback);
int em_set_max_tasks(uint32_t count);
int em_set_download_limit_speed(int32_t speed);
int em_set_max_task_connection(uint32_t count);
int em_set_ui_version(const char* version, int32_t product);
int em_reporter_mobile_user_action_to_file(int32_t type, int32_t value, const void* data, uint32_t length);
int em_set_cdn_mode(int32_t enable, int32_t enable_speed, int32_t disable_speed);

// Tests: the six modules started in order at start-up (download manager, VOD
// tasks, trees, small HTTP transfers, torrent parser, cloud client); null
// restores the real ones.
struct em_module_entry {
  int (*init)();
  int (*uninit)();
};
void em_set_modules_for_test(const em_module_entry* six);
// Tests: the new-install flag.
int em_is_new_install();
