/*
 * Keeps the connect manager's tunable limits in one struct inside the engine state and hands them
 * out through small getters. Start-up walks a table of rows, taking each value from the settings
 * store or its default, then lays fixed values chosen by network type over many of them and works
 * out whether peers are allowed. The two setters change the live limits afterwards, and uninit
 * zeroes the struct. Getters read that struct directly, so init has to run before their answers
 * mean anything; the CDN resource count is the exception and goes to the settings store at each
 * call.
 */
#include "engine/connect_manager/connect_manager_setting.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "engine/task_manager/engine_state.h"
#include "runtime/common/settings.h"
#include "runtime/interface/network.h"

namespace {

// One settings row. The pointer to member lets a single loop fill fields by table, so a new plain
// setting needs a row and a getter but no read code of its own.
struct Item {
  const char* name;
  uint32_t cm_setting::*field;
  // Picks the settings call used for the row and makes the stored result exactly 0 or 1.
  bool is_bool;
  // The default, handed to the settings call as the starting value.
  uint32_t value;
};

// Returns a reference into the shared engine state, not a copy, so a write through it shows in the
// next getter call.
cm_setting& S() { return ev_g().connect_manager.g_connect_manager_setting; }

// The items in their read order, with their defaults.
const Item kItems[] = {
    {"max_pipe_num", &cm_setting::max_pipe_num, false, 15},
    {"max_server_pipe_num", &cm_setting::max_server_pipe_num, false, 15},
    {"max_peer_pipe_num", &cm_setting::max_peer_pipe_num, false, 15},
    {"max_pipe_num_each_server", &cm_setting::max_pipe_num_each_server, false, 5},
    {"max_connecting_num", &cm_setting::max_connecting_num, false, 15},
    {"max_connecting_server_pipe_num", &cm_setting::max_connecting_server_pipe_num, false, 15},
    {"max_connecting_peer_pipe_num", &cm_setting::max_connecting_peer_pipe_num, false, 15},
    {"max_res_retry_times", &cm_setting::max_res_retry_times, false, 3},
    {"max_orgin_res_retry_times", &cm_setting::max_orgin_res_retry_times, false, 10},
    {"status_idle_ticks", &cm_setting::status_idle_ticks, false, 60},
    {"retry_res_init_score", &cm_setting::retry_res_init_score, false, 2000},
    {"retry_res_score_ratio", &cm_setting::retry_res_score_ratio, false, 2048},
    {"enable_peer_download", &cm_setting::enable_peer_download, true, 1},
    {"enable_http_download", &cm_setting::enable_http_download, true, 1},
    {"enable_ftp_download", &cm_setting::enable_ftp_download, true, 1},
    {"enable_p2p_tcp", &cm_setting::enable_p2p_tcp, true, 1},
    {"enable_p2p_same_nat", &cm_setting::enable_p2p_same_nat, true, 1},
    {"enable_p2p_tcp_broker", &cm_setting::enable_p2p_tcp_broker, true, 1},
    {"enable_p2p_udp_broker", &cm_setting::enable_p2p_udp_broker, true, 1},
    {"enable_p2p_udt", &cm_setting::enable_p2p_udt, true, 1},
    {"enable_p2p_punch_hole", &cm_setting::enable_p2p_punch_hole, true, 1},
    {"is_only_using_origin_server", &cm_setting::is_only_using_origin_server, true, 0},
    {"clear_hash_map_speed_ratio", &cm_setting::clear_hash_map_speed_ratio, false, 4},
    {"clear_hash_map_ticks", &cm_setting::clear_hash_map_ticks, false, 10},
    {"discard_res_max_use_num", &cm_setting::discard_res_max_use_num, false, 3},
    {"discard_res_use_limit", &cm_setting::discard_res_use_limit, false, 10},
    {"filt_max_speed", &cm_setting::filt_max_speed, false, 10240},
    {"filt_speed", &cm_setting::filt_speed, false, 40960},
    {"filt_max_speed_time", &cm_setting::filt_max_speed_time, false, 3},
    {"pipe_speed_test_time", &cm_setting::pipe_speed_test_time, false, 20000},
    {"pipe_retry_interval", &cm_setting::pipe_retry_interval, false, 2},
    {"task_speed_filter_ratio", &cm_setting::task_speed_filter_ratio, false, 90},
    {"pipes_num_low_limit", &cm_setting::pipes_num_low_limit, false, 5},
    {"need_idle_server_res_num", &cm_setting::need_idle_server_res_num, false, 25},
    {"need_idle_peer_res_num", &cm_setting::need_idle_peer_res_num, false, 25},
    {"need_retry_peer_res_num", &cm_setting::need_retry_peer_res_num, false, 50},
    {"refuse_more_res_speed_limit", &cm_setting::refuse_more_res_speed_limit, false, 2097152},
    {"global_normal_speed_ratio", &cm_setting::global_normal_speed_ratio, false, 20},
    {"global_task_test_time", &cm_setting::global_task_test_time, false, 60000},
    {"global_dispatch_period", &cm_setting::global_dispatch_period, false, 4},
    {"global_max_pipe_num", &cm_setting::global_max_pipe_num, false, 50},
    {"global_test_speed_pipe_num", &cm_setting::global_test_speed_pipe_num, false, 5},
    {"global_max_filter_pipe_num", &cm_setting::global_max_filter_pipe_num, false, 15},
    {"global_pipes_num_low_limit", &cm_setting::global_pipes_num_low_limit, false, 2},
    {"global_max_connecting_pipe_num", &cm_setting::global_max_connecting_pipe_num, false, 10},
    {"is_use_global_strategy", &cm_setting::is_use_global_strategy, true, 1},
    {"choke_res_level_standard", &cm_setting::choke_res_level_standard, false, 8},
    {"choke_res_time_span", &cm_setting::choke_res_time_span, false, 20000},
    {"excellent_choke_res_speed", &cm_setting::excellent_choke_res_speed, false, 30720},
    {"choke_res_speed_span", &cm_setting::choke_res_speed_span, false, 10240},
    {"max_res_num", &cm_setting::max_res_num, false, 400},
    {"min_res_num", &cm_setting::min_res_num, false, 20},
};

// Read after the network overrides, which leave both of these fields alone.
const Item kLastItems[] = {
    {"is_slow_speed_core", &cm_setting::is_slow_speed_core, true, 0},
    {"max_idle_core_ticks", &cm_setting::max_idle_core_ticks, false, 180},
};

// Settings keys are the field names behind a section prefix: max_pipe_num is stored as
// connect_manager.max_pipe_num. Renaming a row's name therefore loses the value a user has saved
// under the old key.
std::string key_of(const char* name) { return std::string("connect_manager.") + name; }

// The value goes in holding the default, so a settings call that leaves it untouched yields the
// default.
uint32_t read_item(const Item& item) {
  int value = int(item.value);
  const std::string key = key_of(item.name);
  if (item.is_bool) {
    settings_get_bool_item(key.c_str(), &value);
    return value ? 1 : 0;
  }
  settings_get_int_item(key.c_str(), &value);
  return uint32_t(value);
}

void write_item(const char* name, uint32_t value) { settings_set_int_item(key_of(name).c_str(), int(value)); }

}  // namespace

// Order matters here: table values first, then limits derived from them, then the network values
// that overwrite both, and last the cap that fits the low limit to the new pipe limits.
int cm_init_connect_manager_setting() {
  cm_setting& s = S();
  // Clears what an earlier run left behind, including fields that no table row fills.
  s = cm_setting{};
  for (const Item& item : kItems) {
    s.*item.field = read_item(item);
    // Works only because the rows for max_pipe_num and max_connecting_num stand earlier in the
    // table; moved above them, this row would be capped by values not read yet. With the defaults
    // the result is min(5, 15 / 3, 15 / 3) = 5.
    if (item.field == &cm_setting::pipes_num_low_limit) {
      s.pipes_num_low_limit = std::min({s.pipes_num_low_limit, s.max_pipe_num / 3, s.max_connecting_num / 3});
    } else if (item.field == &cm_setting::global_max_filter_pipe_num) {
      // Needs global_max_pipe_num, read two rows earlier. The defaults give min(15, 50 / 3) =
      // min(15, 16) = 15.
      s.global_max_filter_pipe_num = std::min(s.global_max_filter_pipe_num, s.global_max_pipe_num / 3);
    }
  }

  const uint32_t net = kx_get_net_type();
  for (uint32_t cm_setting::*f : {&cm_setting::max_pipe_num, &cm_setting::max_server_pipe_num,
                                  &cm_setting::max_peer_pipe_num, &cm_setting::max_connecting_num,
                                  &cm_setting::max_connecting_server_pipe_num,
                                  &cm_setting::max_connecting_peer_pipe_num}) {
    // Replaces the table's values for these six limits on every network type. The low limit above
    // was already derived from the values as read, so a configured max_pipe_num still influences
    // it.
    s.*f = 6;
  }
  // Compares the type as a number, whereas the peer check further down tests a single bit of it.
  // Fields that a branch doesn't name keep what the table read; the faster branch, for example,
  // leaves the broker, UDT and punch hole switches as configured.
  if (net < CM_NET_TYPE_FAST) {
    s.status_idle_ticks = 9999999;
    s.enable_p2p_tcp_broker = 0;
    s.enable_p2p_udp_broker = 0;
    s.enable_p2p_udt = 0;
    s.enable_p2p_punch_hole = 0;
    s.filt_max_speed = 10240;
    s.filt_speed = 2048;
    s.pipe_speed_test_time = 200000;
    s.refuse_more_res_speed_limit = 15360;
    s.global_task_test_time = 600000;
    s.global_max_pipe_num = 10;
    s.global_test_speed_pipe_num = 1;
    // Matches a third of the pipe limit set above: 10 / 3 = 3.
    s.global_max_filter_pipe_num = 3;
    s.is_use_global_strategy = 0;
    s.excellent_choke_res_speed = 6144;
  } else {
    s.status_idle_ticks = 999999;
    s.pipe_speed_test_time = 8000;
    s.global_max_pipe_num = 50;
    s.global_test_speed_pipe_num = 1;
    // Again a third of the pipe limit, 50 / 3 = 16, and it replaces the value capped during the
    // table read.
    s.global_max_filter_pipe_num = 16;
  }
  // The pipe limits are now 6, and 6 / 3 = 2. A default of 5 drops to 2, while a value already at
  // 1 stays 1.
  s.pipes_num_low_limit = std::min(s.pipes_num_low_limit, 2u);
  for (const Item& item : kLastItems) s.*item.field = read_item(item);

  int p2p_mode = 0;
  settings_get_int_item("system.p2p_mode", &p2p_mode);
  // Mode 2 rules peers out, mode 1 admits them only when the network type has the UP bit, and
  // other modes admit them. The result is kept apart from enable_peer_download; the getter needs
  // both to be set.
  s.p2p_mode_allows_peers = !(p2p_mode == 2 || (p2p_mode == 1 && !(net & CM_NET_TYPE_UP)));
  return 0;
}

// After this the getters answer 0, so pipe limits are zero and the enable switches are off until
// init runs again.
int cm_uninit_connect_manager_setting() {
  std::memset(&S(), 0, sizeof S());
  return 0;
}

// Changes the three pipe limits at once and also saves them to the settings store. The connecting
// limits stay as they are.
int cm_set_settings_max_pipe(uint32_t count) {
  cm_setting& s = S();
  s.max_pipe_num = s.max_server_pipe_num = s.max_peer_pipe_num = count;
  write_item("max_pipe_num", count);
  write_item("max_server_pipe_num", count);
  write_item("max_peer_pipe_num", count);
  // Can only lower the low limit. With it at 2 and six connecting pipes allowed, a count of 3
  // gives min(2, 1, 2) = 1, and a later count of 15 leaves it at 1 until the next init.
  s.pipes_num_low_limit = std::min({s.pipes_num_low_limit, s.max_pipe_num / 3, s.max_connecting_num / 3});
  return 0;
}

// Unlike cm_set_settings_max_pipe, this also moves the connecting limits and writes nothing to the
// settings store, so the change lasts only as long as the struct's contents.
int cm_set_normal_dispatch_pipe(uint32_t count) {
  cm_setting& s = S();
  s.max_pipe_num = s.max_server_pipe_num = s.max_peer_pipe_num = count;
  s.max_connecting_num = s.max_connecting_server_pipe_num = s.max_connecting_peer_pipe_num = count;
  // One division is enough because the pipe and connecting limits both equal count now. A count
  // below 3 brings the low limit to 0.
  s.pipes_num_low_limit = std::min(s.pipes_num_low_limit, count / 3);
  return 0;
}

// Defines one getter per line below. The function and field names are given separately because
// some differ: cm_max_connecting_pipe_num reads max_connecting_num.
#define CM_GETTER(name, field) \
  uint32_t name() { return S().field; }
CM_GETTER(cm_max_pipe_num, max_pipe_num)
CM_GETTER(cm_max_server_pipe_num, max_server_pipe_num)
CM_GETTER(cm_max_peer_pipe_num, max_peer_pipe_num)
CM_GETTER(cm_max_pipe_num_each_server, max_pipe_num_each_server)
CM_GETTER(cm_max_connecting_pipe_num, max_connecting_num)
CM_GETTER(cm_max_connecting_server_pipe_num, max_connecting_server_pipe_num)
CM_GETTER(cm_max_connecting_peer_pipe_num, max_connecting_peer_pipe_num)
CM_GETTER(cm_max_res_retry_times, max_res_retry_times)
CM_GETTER(cm_max_orgin_res_retry_times, max_orgin_res_retry_times)
CM_GETTER(cm_status_idle_ticks, status_idle_ticks)
CM_GETTER(cm_retry_res_init_score, retry_res_init_score)
CM_GETTER(cm_retry_res_score_ratio, retry_res_score_ratio)
CM_GETTER(cm_is_enable_http_download, enable_http_download)
CM_GETTER(cm_is_enable_ftp_download, enable_ftp_download)
CM_GETTER(cm_is_enable_p2p_tcp, enable_p2p_tcp)
CM_GETTER(cm_is_enable_p2p_same_nat, enable_p2p_same_nat)
CM_GETTER(cm_is_enable_p2p_tcp_broker, enable_p2p_tcp_broker)
CM_GETTER(cm_is_enable_p2p_udp_broker, enable_p2p_udp_broker)
CM_GETTER(cm_is_enable_p2p_udt, enable_p2p_udt)
CM_GETTER(cm_is_enable_punch_hole, enable_p2p_punch_hole)
CM_GETTER(cm_is_only_using_origin_server, is_only_using_origin_server)
CM_GETTER(cm_clear_hash_map_speed_ratio, clear_hash_map_speed_ratio)
CM_GETTER(cm_clear_hash_map_ticks, clear_hash_map_ticks)
CM_GETTER(cm_discard_res_max_use_num, discard_res_max_use_num)
CM_GETTER(cm_discard_res_use_limit, discard_res_use_limit)
CM_GETTER(cm_filt_max_speed, filt_max_speed)
CM_GETTER(cm_filt_speed, filt_speed)
CM_GETTER(cm_filt_max_speed_time, filt_max_speed_time)
CM_GETTER(cm_pipe_speed_test_time, pipe_speed_test_time)
CM_GETTER(cm_pipe_retry_interval_time, pipe_retry_interval)
CM_GETTER(cm_task_speed_filter_ratio, task_speed_filter_ratio)
CM_GETTER(cm_pipes_num_low_limit, pipes_num_low_limit)
CM_GETTER(cm_need_idle_server_res_num, need_idle_server_res_num)
CM_GETTER(cm_need_idle_peer_res_num, need_idle_peer_res_num)
CM_GETTER(cm_need_retry_peer_res_num, need_retry_peer_res_num)
CM_GETTER(cm_refuse_more_res_speed_limit, refuse_more_res_speed_limit)
CM_GETTER(cm_global_normal_speed_ratio, global_normal_speed_ratio)
CM_GETTER(cm_global_task_test_time, global_task_test_time)
CM_GETTER(cm_global_dispatch_period, global_dispatch_period)
CM_GETTER(cm_global_max_pipe_num, global_max_pipe_num)
CM_GETTER(cm_global_test_speed_pipe_num, global_test_speed_pipe_num)
CM_GETTER(cm_global_max_filter_pipe_num, global_max_filter_pipe_num)
CM_GETTER(cm_global_pipes_num_low_limit, global_pipes_num_low_limit)
CM_GETTER(cm_global_max_connecting_pipe_num, global_max_connecting_pipe_num)
CM_GETTER(cm_is_use_global_strategy, is_use_global_strategy)
CM_GETTER(cm_choke_res_level_standard, choke_res_level_standard)
CM_GETTER(cm_choke_res_time_span, choke_res_time_span)
CM_GETTER(cm_excellent_choke_res_speed, excellent_choke_res_speed)
CM_GETTER(cm_choke_res_speed_span, choke_res_speed_span)
CM_GETTER(cm_max_res_num, max_res_num)
CM_GETTER(cm_min_res_num, min_res_num)
CM_GETTER(cm_is_slow_speed_core, is_slow_speed_core)
CM_GETTER(cm_max_idle_core_ticks, max_idle_core_ticks)
#undef CM_GETTER

uint32_t cm_is_enable_peer_download() { return S().enable_peer_download && S().p2p_mode_allows_peers ? 1 : 0; }

// Reads the store on each call with 6 as the starting value, so a changed setting counts at once,
// without another init.
uint32_t cm_cdn_res_num() {
  int value = 6;
  settings_get_int_item("connect_manager.cdn_res_num", &value);
  return uint32_t(value);
}
