/*
 * Drives the task manager from one timer callback: each heartbeat polls the network, checks the
 * engine for faults, then lets the download tasks and trees advance. All of it works on g_sched,
 * whose flags carry requests from one pass to the next: a connection result only sets `notified`,
 * and an engine that has to wait for the network only sets `start_pending`. The setters called for
 * the user save to the settings store first and touch the engine only while it runs, because
 * set_ev_config reads the store again at each engine start.
 */
#include "evm/scheduler/scheduler.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "evm/download_manager/download_manager.h"
#include "evm/download_manager/mini_task.h"
#include "evm/em_asyn_frame/em_asyn_frame.h"
#include "evm/em_common/em_errcode.h"
#include "evm/em_torrent_parser/em_torrent_parser.h"
#include "evm/ev_interface/ev_interface.h"
#include "evm/roam_case/roam_case.h"
#include "evm/settings/em_settings.h"
#include "evm/tree_manager/tree_manager.h"
#include "evm/vod_task/vod_task.h"
#include "runtime/common/clock.h"
#include "runtime/common/identity.h"
#include "runtime/common/log.h"
#include "runtime/common/settings.h"
#include "runtime/interface/file.h"
#include "runtime/interface/network.h"
#include "runtime/interface/task.h"

namespace {

constexpr const char* kOwnVersion = "1.8.0";
constexpr uint32_t kHeartbeatMs = 1000;
// At or below this much free space, start-up goes on only by deleting the reserve file.
constexpr uint32_t kReserveMinKb = 1024;
constexpr const char* kReserveFile = "evm_empty_disk_file.dat";

// State of one run, put back to these defaults by em_init. That also drops both callbacks, so they
// have to be registered after start-up.
struct Scheduler {
  char system_path[256] = {};
  int net_state = 0;
  // A connection result has arrived and the next heartbeat has yet to act on it.
  bool notified = false;
  // The engine should be started as soon as the network reaches state 2.
  bool start_pending = false;
  bool ev_running = false;
  bool new_install = false;
  // A connection was requested while the one-shot slot was taken, so the step holding the slot
  // must make it.
  bool net_init_pending = false;
  uint64_t last_net_stop_s = 0;  // runtime clock, 0 never
  bool ev_started_once = false;
  uint64_t last_ev_start_ms = 0;
  uint32_t heartbeat_id = 0;
  // The single one-shot slot: 0 means free, otherwise the timer id that the running step must
  // match.
  uint32_t next_id = 0;
  bool auto_start = false;
  evm_task_state_changed_callback task_callback = nullptr;
  evm_network_cnt_notify_callback net_callback = nullptr;
  char version[64] = {};
};

Scheduler g_sched;
// Kept apart from the scheduler's state: the settings store reads it.
std::mutex g_path_lock;
std::string g_system_path;

int tp_module_init() { return em_init_tp_module(); }
int tp_module_uninit() { return em_uninit_tp_module(); }

constexpr em_module_entry kRealModules[6] = {
    {init_download_manager_module, uninit_download_manager_module},
    {init_vod_module, uninit_vod_module},
    {init_tree_manager_module, uninit_tree_manager_module},
    {init_mini_task_module, uninit_mini_task_module},
    {tp_module_init, tp_module_uninit},
    {init_roamcase_module, uninit_roamcase_module},
};
const em_module_entry* g_modules = kRealModules;

// Entries 0 to 3 start and stop as a group. The parser and the cloud client have their own indexes
// because a parser failure aborts start-up, while a cloud client failure does not.
constexpr int kSubModules = 4;
constexpr int kTorrentParser = 4;
constexpr int kCloudClient = 5;

uint64_t now_ms() { return kx_clock_ms(); }

// The store's error is ignored: `value` starts as the fallback and keeps it unless the store
// writes to it.
int read_int(const char* key, int32_t fallback) {
  int32_t value = fallback;
  em_settings_get_int_item(key, &value);
  return value;
}

void cancel_timers() {
  if (g_sched.next_id) em_cancel_timer(g_sched.next_id);
  if (g_sched.heartbeat_id) em_cancel_timer(g_sched.heartbeat_id);
  g_sched.next_id = 0;
  g_sched.heartbeat_id = 0;
}

// Fits em_notify_init_network to the runtime's callback, which passes the result before the
// network type.
int net_result(int access_point_id, int result, uint32_t network_type) {
  return em_notify_init_network(access_point_id, result, network_type);
}

// Configuration push at every engine start.
int set_ev_config() {
  iev_set_seed_switch_type(read_int("system.encoding_mode", 2));
  if (int rc = iev_set_max_tasks(static_cast<uint32_t>(read_int("system.max_running_tasks", 3)))) return rc;
  int32_t down = read_int("system.download_limit_speed", -1);
  int32_t up = read_int("system.upload_limit_speed", -1);
  iev_set_limit_speed(down, up);
  if (int rc = iev_set_max_task_connection(static_cast<uint32_t>(read_int("system.max_task_connection", 50)))) {
    return rc;
  }
  // Zero leaves the engine's own buffer size alone. Other values are multiplied by 1024, so 2048
  // is passed as 2097152. An engine without this call answers EM_NOT_SUPPORTED, which must not
  // stop the start.
  if (int32_t size = read_int("system.vod_buffer_size", 0)) {
    int rc = iev_vod_set_vod_buffer_size(size * 1024);
    if (rc && rc != EM_NOT_SUPPORTED) return rc;
  }
  if (int32_t time = read_int("system.vod_buffer_time", 0)) {
    int rc = iev_vod_set_buffer_time(time);
    if (rc && rc != EM_NOT_SUPPORTED) return rc;
  }
  read_int("system.download_piece_size", 0);
  char ui_version[256] = "";
  em_settings_get_str_item("system.ui_version", ui_version);
  int32_t product = read_int("system.ui_product", 0);
  // Without a stored UI version nothing is reported, neither the product number nor the
  // new-install flag.
  if (ui_version[0]) {
    settings_set_str_item("system.ui_version", ui_version);
    settings_set_int_item("system.ui_product", product);
    iev_reporter_set_version(ui_version, product);
    iev_reporter_new_install(g_sched.new_install ? 1 : 0);
  }
  settings_set_int_item("system.p2p_mode", read_int("system.p2p_mode", 0));
  int32_t cdn = 1;
  em_settings_get_bool_item("system.enable_cdn_mode", &cdn);
  settings_set_bool_item("system.enable_cdn_mode", cdn);
  settings_set_int_item("system.disable_cdn_speed", read_int("system.disable_cdn_speed", 20));
  settings_set_int_item("system.enable_cdn_speed", read_int("system.enable_cdn_speed", 10));
  return 0;
}

// First step after start-up, posted by em_init. It makes a connection that was requested in the
// meantime, then loads the saved tasks before the default tree.
int do_next(kx_msg_info*, int32_t code, int32_t, uint32_t, uint32_t msg_id) {
  if (code != KX_MSG_TIMEOUT || msg_id != g_sched.next_id) return 0;
  // Freeing the slot first lets work started from this step post another one.
  g_sched.next_id = 0;
  if (g_sched.net_init_pending) {
    g_sched.net_init_pending = false;
    if (!kx_is_net_ok()) em_init_network_impl(read_int("system.ui_iap_id", 0));
  }
  if (g_sched.net_state == 1) kx_check_net_connection_result();
  dt_load_tasks();
  trm_load_default_tree();
  return 0;
}

int do_net_connection(kx_msg_info*, int32_t code, int32_t, uint32_t, uint32_t msg_id) {
  if (code != KX_MSG_TIMEOUT || msg_id != g_sched.next_id) return 0;
  g_sched.next_id = 0;
  // This step makes the connection itself, so a request that piled up behind it is covered too.
  // The access point is read now, which means the latest one requested is used.
  g_sched.net_init_pending = false;
  if (!kx_is_net_ok()) em_init_network_impl(read_int("system.ui_iap_id", 0));
  return 0;
}

// One round of supervision. Network and engine come first, so the tasks and trees scheduled at the
// end see the state left by any restart made here.
void scheduler_pass() {
  if (g_sched.net_state == 1) kx_check_net_connection_result();
  if (g_sched.ev_running) {
    switch (int code = iev_check_critical_error()) {
      case 0:
        break;
      // Passing 0 keeps the waiting tasks and sets `start_pending`, so the engine comes back once
      // the new connection is up.
      case EV_NETWORK_DOWN:
        em_uninit_network_impl(0);
        em_init_network_impl(-1);
        break;
      // Passing 1 stops the waiting tasks and requests no restart. The network stays down until
      // something asks for it again.
      case EV_NETWORK_FAILED:
        em_uninit_network_impl(1);
        break;
      default:
        (void)code;
        em_restart_ev();
        break;
    }
  }
  if (g_sched.notified) {
    // Cleared before acting, so each result is handled once and a newer one arriving during the
    // work below is kept for the next pass.
    g_sched.notified = false;
    if (g_sched.net_state == 2 && g_sched.start_pending) em_start_ev_sub_step();
    if (g_sched.net_callback) {
      // The listener only learns up or not up: state 2 gives result 0 and the network type, while
      // states 0 and 3 both give -1 and type 0.
      bool up = g_sched.net_state == 2;
      g_sched.net_callback(read_int("system.ui_iap_id", 0), up ? 0 : -1, up ? kx_get_net_type() : 0);
    }
  }
  dt_scheduler();
  trm_scheduler();
}

// The id check drops a timeout that belongs to a timer other than the current heartbeat.
int heartbeat(kx_msg_info*, int32_t code, int32_t, uint32_t, uint32_t msg_id) {
  if (code == KX_MSG_TIMEOUT && msg_id == g_sched.heartbeat_id) scheduler_pass();
  return 0;
}

// Takes the number of modules that did start and stops them last to first. If entry 2 fails its
// init, `started` is 2 and entries 1 and 0 are stopped.
void stop_modules(int started) {
  for (int i = started - 1; i >= 0; --i) g_modules[i].uninit();
}

}  // namespace

// ---- start and stop ----

int em_init(void* argument) {
  const char* path = static_cast<const char*>(argument);
  em_get_version(g_sched.version, sizeof g_sched.version);
  if (!path || !*path) return EM_NO_PATH;

  uint32_t free_kb = 0;
  if (int rc = kx_get_free_disk(path, &free_kb)) return rc;
  // With exactly 1024 KB free the reserve file must exist and is deleted to make room. Without it
  // start-up ends with EM_NO_SPACE.
  if (free_kb <= kReserveMinKb) {
    std::string reserve = std::string(path) + "/" + kReserveFile;
    if (!kx_file_exist(reserve.c_str())) return EM_NO_SPACE;
    if (int rc = kx_delete_file(reserve.c_str())) return rc;
  }
  std::string dir(path);
  if (dir.back() != '/') dir += '/';
  if (int rc = kx_test_path_writable(dir.c_str())) return rc;

  // Nothing has been started yet, so the errors returned above need no undoing.
  g_sched = Scheduler{};
  std::snprintf(g_sched.system_path, sizeof g_sched.system_path, "%s", path);
  // The reset above wiped the text filled in at the top.
  em_get_version(g_sched.version, sizeof g_sched.version);
  // Has to come before em_settings_initialize, because the settings store reads this path.
  em_set_system_path(g_sched.system_path);

  if (int rc = em_settings_initialize()) return rc;
  int started = 0;
  for (; started < kSubModules; ++started) {
    if (int rc = g_modules[started].init()) {
      stop_modules(started);
      em_settings_uninitialize();
      return rc;
    }
  }
  if (int rc = g_modules[kTorrentParser].init()) {
    stop_modules(started);
    em_settings_uninitialize();
    return rc;
  }
  // Without the cloud client the rest works, the torrent parser included.
  bool cloud = g_modules[kCloudClient].init() == 0;

  int32_t auto_start = 0;
  em_settings_get_bool_item("system.task_auto_start", &auto_start);
  g_sched.auto_start = auto_start != 0;

  // A repeat count of -1 keeps the heartbeat running, whereas em_post_next passes 1 for a single
  // shot.
  int rc = em_start_timer(heartbeat, -1, kHeartbeatMs, 0, nullptr, &g_sched.heartbeat_id);
  if (!rc) rc = em_post_next(do_next, 0);
  // Undoes the start in reverse order, with the timers first so that no step fires into stopped
  // modules. The cloud client is stopped only if its init succeeded.
  if (rc) {
    cancel_timers();
    g_sched.auto_start = false;
    if (cloud) g_modules[kCloudClient].uninit();
    g_modules[kTorrentParser].uninit();
    stop_modules(kSubModules);
    em_settings_uninitialize();
  }
  return rc;
}

int em_uninit(void*) {
  cancel_timers();
  g_sched.auto_start = false;
  g_modules[kCloudClient].uninit();
  g_modules[kTorrentParser].uninit();
  stop_modules(kSubModules);
  // The engine goes down after the modules that use it, and the settings store after both.
  if (g_sched.ev_running) iev_uninit();
  g_sched.ev_running = false;
  em_settings_uninitialize();
  return 0;
}

int em_clear() {
  // Timers go first, or a heartbeat could schedule trees and tasks that are being cleared.
  cancel_timers();
  trm_clear();
  dt_clear();
  mini_clear();
  return 0;
}

// ---- the engine ----

int em_start_ev() {
  g_sched.start_pending = false;
  // Not connected yet: this call may begin connecting, and scheduler_pass starts the engine later.
  // The result is 0 all the same, so callers must look at `ev_running` to know whether it is up.
  if (!em_is_net_ok(1)) {
    g_sched.start_pending = true;
    return 0;
  }
  int rc = iev_init();
  // An engine left over from before is shut down and started once more, so that it begins from a
  // fresh state.
  if (rc == EV_STARTED_ALREADY) {
    iev_uninit();
    rc = iev_init();
  }
  if (rc) return rc;
  if (g_sched.system_path[0]) {
    rc =
        iev_set_download_record_file_path(g_sched.system_path, static_cast<uint32_t>(std::strlen(g_sched.system_path)));
    if (rc && rc != EM_NOT_SUPPORTED) {
      iev_uninit();
      return rc;
    }
  }
  rc = set_ev_config();
  if (!rc) g_sched.ev_running = true;
  return rc;
}

// Tasks are detached before the engine goes away. If that fails, the engine is left running and
// the flag stays set.
int em_stop_ev_sub_step() {
  if (int rc = dt_clear_running_tasks_before_restart_ev()) return rc;
  if (g_sched.ev_running) iev_uninit();
  g_sched.ev_running = false;
  return 0;
}

int em_restart_ev() {
  // Read before the stop, since the code decides below whether the network has to be rebuilt as
  // well.
  int code = iev_check_critical_error();
  em_stop_ev_sub_step();
  if (code == EV_NETWORK_RESET) {
    em_uninit_network_impl(0);
    // Connecting takes time, so this only sets `start_pending`; the engine starts from a later
    // heartbeat.
    return em_init_default_network();
  }
  return em_start_ev_sub_step();
}

int em_start_ev_sub_step() {
  uint64_t now = now_ms();
  // Allows one attempt per second, failed ones included. After a start at 5000 ms, a call at 5999
  // is refused and one at 6000 goes through. A clock that moved backwards also refuses, as the
  // unsigned difference would be meaningless.
  if (g_sched.ev_started_once && (now < g_sched.last_ev_start_ms || now - g_sched.last_ev_start_ms < 1000)) {
    return EM_ENGINE_START_TOO_SOON;
  }
  g_sched.ev_started_once = true;
  g_sched.last_ev_start_ms = now;
  kx_sleep(50);
  int rc = em_start_ev();
  // Runs whatever em_start_ev returned, so tasks are handed back even when the engine is still
  // waiting for the network.
  dt_restart_tasks();
  return rc;
}

// More than a query: when the engine has died behind the flag, this restarts it and may rebuild
// the network. Callers must expect tasks to be detached and restarted during the call.
int em_is_ev_running() {
  if (g_sched.ev_running && !iev_check_running()) {
    kx_log_error("\n\n ***** em_is_ev_running:critical error !!! **** \n");
    if (em_restart_ev() != 0) g_sched.ev_running = false;
  }
  return g_sched.ev_running ? 1 : 0;
}

int em_get_version(char* buffer, int length) {
  if (!buffer || length <= 0) return EM_INVALID_ARGUMENT;
  std::snprintf(buffer, static_cast<size_t>(length), "%s", kOwnVersion);
  const char* engine = iev_get_version();
  if (engine) {
    std::string whole = std::string(kOwnVersion) + " -- " + engine;
    // The engine's part is added whole or not at all. "1.8.0 -- 1.3.3" has 14 characters and needs
    // a buffer of 15; a smaller one keeps just the first part.
    if (whole.size() < static_cast<size_t>(length)) std::memcpy(buffer, whole.c_str(), whole.size() + 1);
  }
  return 0;
}

bool em_is_ev_version_ok(const char* version) {
  if (!version) return false;
  std::string text(version);
  // The number between the n-th and the next "."; false when that "." is missing.
  auto field = [&](int n, long* value) {
    size_t start = 0;
    for (int i = 0; i < n; ++i) {
      size_t dot = text.find('.', start);
      if (dot == std::string::npos) return false;
      start = dot + 1;
    }
    size_t end = text.find('.', start);
    if (end == std::string::npos) return false;
    *value = std::strtol(text.substr(start, end - start).c_str(), nullptr, 10);
    return true;
  };
  long major = 0;
  if (!field(0, &major) || major <= 0) return false;
  if (major > 1) return true;
  long minor = 0;
  if (!field(1, &minor) || minor <= 2) return false;
  if (minor > 3) return true;
  long patch = 0;
  return field(2, &patch) && patch > 2;
}

// ---- the network ----

int em_network_state() { return g_sched.net_state; }

// Returns 1 only in state 2. From state 0 or 3 a nonzero `may_start` begins a connection, yet the
// answer is still 0 because the result arrives later.
int em_is_net_ok(int may_start) {
  if (g_sched.net_state == 1) return 0;
  if (g_sched.net_state == 2) return 1;
  if (may_start && kx_init_network(read_int("system.ui_iap_id", -1), net_result) == 0) g_sched.net_state = 1;
  return 0;
}

int em_init_network_impl(int32_t access_point_id) {
  mini_clear();
  // The engine must not outlive the connection it uses, so it is stopped first and marked to start
  // again on the new one.
  if (g_sched.ev_running) {
    em_stop_ev_sub_step();
    g_sched.start_pending = true;
  }
  if (kx_is_net_ok()) kx_uninit_network();
  // Drops a result of the previous connection that no heartbeat has handled yet.
  g_sched.notified = false;
  int rc = kx_init_network(access_point_id, net_result);
  if (!rc) g_sched.net_state = 1;
  return rc;
}

// Records the outcome only. Starting the engine and telling the listener are left to the next
// heartbeat, outside the runtime's callback.
int em_notify_init_network(int access_point_id, int result, uint32_t) {
  g_sched.notified = true;
  if (result == 0) {
    g_sched.net_state = 2;
    em_settings_set_int_item("system.iap_id", access_point_id);
  } else if (result == EV_NETWORK_FAILED) {
    g_sched.net_state = 3;
  } else {
    g_sched.net_state = 0;
  }
  return 0;
}

int em_uninit_network_impl(int stop_waiting_tasks) {
  mini_clear();
  if (g_sched.ev_running) {
    em_stop_ev_sub_step();
    // Either the waiting tasks are given up or the engine is marked to return with the network,
    // never both. An engine that was not running gets neither.
    if (stop_waiting_tasks) {
      dt_stop_all_waiting_tasks();
    } else {
      g_sched.start_pending = true;
    }
  }
  if (kx_is_net_ok()) g_sched.last_net_stop_s = now_ms() / 1000 + 1;
  kx_uninit_network();
  g_sched.notified = false;
  g_sched.net_state = 0;
  return 0;
}

int em_init_default_network() {
  if (g_sched.net_state == 1) return 0;
  // Uses the access point saved by the last successful connection or request, not the
  // "system.ui_iap_id" that the other paths read.
  int rc = em_init_network_impl(read_int("system.iap_id", 0));
  if (!rc) g_sched.start_pending = true;
  return rc;
}

// One step at a time: the step must compare its `msg_id` with `next_id` and zero it, otherwise
// each later post is refused.
int em_post_next(kx_msg_callback step, uint32_t delay_ms) {
  if (g_sched.next_id) return EM_NEXT_PENDING;
  return em_start_timer(step, 1, delay_ms, 0, nullptr, &g_sched.next_id);
}

// ---- state read by other modules ----

int em_is_task_auto_start() { return g_sched.auto_start ? 1 : 0; }

std::string em_get_system_path() {
  std::lock_guard<std::mutex> hold(g_path_lock);
  return g_system_path;
}

void em_set_system_path(const char* path) {
  std::lock_guard<std::mutex> hold(g_path_lock);
  g_system_path = path ? path : "";
}

int em_get_download_path_imp(char* buffer) {
  buffer[0] = '\0';
  return em_settings_get_str_item("system.download_path", buffer) == 0 ? 0 : 0;
}

int em_notify_task_state_changed(uint32_t task_id, const evm_task_info* info) {
  return g_sched.task_callback ? g_sched.task_callback(task_id, info) : 0;
}

// ---- posted work of the public calls ----

int em_init_network(int32_t access_point_id) {
  if (kx_is_net_ok()) return -1;
  em_settings_set_int_item("system.iap_id", access_point_id);
  em_settings_set_int_item("system.ui_iap_id", access_point_id);
  uint32_t delay = 0;
  if (g_sched.last_net_stop_s) {
    // Stored one above the real second so that 0 means "never".
    uint64_t stopped = g_sched.last_net_stop_s - 1;
    uint64_t now = now_ms() / 1000;
    if (now < stopped || now - stopped < 1000) delay = 1000;
  }
  int rc = em_post_next(do_net_connection, delay);
  // Still a success for the caller, since whichever step holds the slot connects when it runs.
  if (rc == EM_NEXT_PENDING) {
    g_sched.net_init_pending = true;
    return 0;
  }
  return rc;
}

int em_set_network_cnt_notify_callback(evm_network_cnt_notify_callback callback) {
  g_sched.net_callback = callback;
  return 0;
}

int em_get_peerid(char* buffer) {
  buffer[0] = '\0';
  char stored[256] = "";
  em_settings_get_str_item("system.peer_id", stored);
  if (stored[0]) {
    // Cuts a longer stored text to 16 characters, so exactly 17 bytes with the NUL are copied.
    stored[16] = '\0';
    std::memcpy(buffer, stored, 17);
    return 0;
  }
  char made[17] = "";
  if (get_peerid(made, sizeof made) != 0 || !made[0]) return EM_NO_PEER_ID;
  // Saved so that later calls return the same id.
  em_settings_set_str_item("system.peer_id", made);
  std::memcpy(buffer, made, sizeof made);
  return 0;
}

int em_set_default_encoding_mode(int32_t mode) {
  // A stopped engine is skipped here and picks the mode up from the store at its next start. The
  // torrent parser is told in either case.
  if (em_settings_set_int_item("system.encoding_mode", mode) == 0 && em_is_ev_running()) {
    iev_set_seed_switch_type(mode);
  }
  em_tp_set_default_switch_mode(static_cast<uint32_t>(mode));
  return 0;
}

int em_set_download_path(const char* path) { return em_settings_set_str_item("system.download_path", path); }

int em_get_download_path(char* buffer) {
  buffer[0] = '\0';
  return em_settings_get_str_item("system.download_path", buffer);
}

int em_set_task_state_changed_callback(evm_task_state_changed_callback callback) {
  g_sched.task_callback = callback;
  return 0;
}

int em_set_max_tasks(uint32_t count) {
  if (int rc = em_settings_set_int_item("system.max_running_tasks", static_cast<int32_t>(count))) return rc;
  // The task manager applies the limit even while the engine is down.
  dt_set_max_running_task(count);
  if (em_is_ev_running()) return iev_set_max_tasks(count);
  return 0;
}

int em_set_download_limit_speed(int32_t speed) {
  if (em_settings_set_int_item("system.download_limit_speed", speed) == 0 && em_is_ev_running()) {
    // The engine takes both limits in one call, so the stored upload limit is passed along
    // unchanged.
    iev_set_limit_speed(speed, read_int("system.upload_limit_speed", -1));
  }
  return 0;
}

int em_set_max_task_connection(uint32_t count) {
  if (int rc = em_settings_set_int_item("system.max_task_connection", static_cast<int32_t>(count))) return rc;
  if (em_is_ev_running()) return iev_set_max_task_connection(count);
  return 0;
}

int em_set_ui_version(const char* version, int32_t product) {
  char stored[256] = "";
  int32_t stored_product = 0;
  int read = em_settings_get_str_item("system.ui_version", stored);
  if (!read) read = em_settings_get_int_item("system.ui_product", &stored_product);
  // Must be compared before the new version overwrites the stored one. Only the version text
  // counts: a different product number does not set the flag, and a failed read leaves it as it
  // was.
  if (!read && std::strcmp(stored, version) != 0) g_sched.new_install = true;
  int rc = em_settings_set_str_item("system.ui_version", version);
  if (!rc) rc = em_settings_set_int_item("system.ui_product", product);
  if (rc) return rc;
  if (em_is_ev_running()) {
    settings_set_str_item("system.ui_version", version);
    settings_set_int_item("system.ui_product", product);
    iev_reporter_set_version(version, product);
    iev_reporter_new_install(g_sched.new_install ? 1 : 0);
  }
  return 0;
}

int em_reporter_mobile_user_action_to_file(int32_t type, int32_t value, const void* data, uint32_t length) {
  if (!em_is_ev_running()) return -1;
  return iev_reporter_mobile_user_action_to_file(type, value, data, length);
}

int em_set_cdn_mode(int32_t enable, int32_t enable_speed, int32_t disable_speed) {
  em_settings_set_bool_item("system.enable_cdn_mode", enable);
  em_settings_set_int_item("system.disable_cdn_speed", disable_speed);
  em_settings_set_int_item("system.enable_cdn_speed", enable_speed);
  // The running engine has its own settings, so the values are written there as well.
  if (em_is_ev_running()) {
    settings_set_bool_item("system.enable_cdn_mode", enable);
    settings_set_int_item("system.disable_cdn_speed", disable_speed);
    settings_set_int_item("system.enable_cdn_speed", enable_speed);
  }
  return 0;
}

// The pointer is kept, not the entries, so the table must outlive its use. Swap it only while the
// modules are stopped, or one table's init gets paired with another's uninit.
void em_set_modules_for_test(const em_module_entry* six) { g_modules = six ? six : kRealModules; }
int em_is_new_install() { return g_sched.new_install ? 1 : 0; }
