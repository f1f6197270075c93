/*
 * Checks the arguments and state of each public call and hands the work to the manager's modules.
 * A typical call passes a gate (started, no critical error), validates its arguments and then runs
 * a lambda on the manager thread through em_call, waiting for the result; a few setters post a
 * heap copy and return at once, while setting items and the running status are served on the
 * caller's own thread. Ids above EVM_VOD_ID_BASE go to the vod_ functions, other task ids to the
 * dt_ ones. evm_init must succeed before gated calls work, and evm_uninit undoes it.
 */
#include "evm/build_em/ev_task_manager.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "evm/build_em/em_url_name.h"
#include "evm/download_manager/download_manager.h"
#include "evm/em_asyn_frame/em_asyn_frame.h"
#include "evm/em_common/em_errcode.h"
#include "evm/ev_interface/ev_interface.h"
#include "evm/scheduler/scheduler.h"
#include "evm/settings/em_settings.h"
#include "evm/tree_manager/tree_manager.h"
#include "evm/vod_task/vod_task.h"
#include "runtime/common/mempool.h"
#include "runtime/common/url.h"
#include "runtime/interface/file.h"
#include "runtime/interface/task.h"

namespace {

// Leaves room for the terminating zero in the 256-byte path buffers.
constexpr uint32_t kMaxPath = 255;
constexpr const char* kFallbackPeerId = "000000000000000V";

// Atomic because the gates read it on arbitrary threads without taking g_life; the writes happen
// under that lock.
std::atomic<bool> g_started{false};
// True only when evm_init itself brought up the OS layer. Shutdown then takes down just what was
// started here and leaves a layer that the host had running before. Guarded by g_life.
bool g_os_started_here = false;
std::mutex g_life;
// Static storage, because the pointer is handed to the manager frame as the argument of em_init
// and must not depend on evm_init's stack.
char g_path_copy[256];

// Result buffers: one per thread, so that one caller's answer is never
// overwritten by another's before it is copied.
thread_local char t_peer_id[17];
// A returned pointer stays good until the same thread calls the same getter again. The sizes of
// the path, URL and node name buffers must match the local arrays in their getters, which are
// copied whole with memcpy.
thread_local char t_download_path[256];
thread_local char t_task_url[512];
thread_local char t_node_name[256];
thread_local char t_header_value[32];

// Rules 1 and 2: not started, then the critical error.
int gate() {
  // This test comes first, so a manager that is not running gives -1 whatever critical error is
  // stored.
  if (!g_started.load()) return -1;
  return em_get_critical_error();
}

// Turns the internal code 0x0FFFFFFF into the public -1; other codes, 0 included, pass through
// unchanged.
int map(int rc) { return rc == 0x0FFFFFFF ? -1 : rc; }

// Runs `work` on the manager thread and blocks until its result is there. That wait is what lets
// the callers' lambdas capture locals and parameters by reference.
template <class F>
int wait_call(F&& work) {
  return map(em_call(work));
}

// A posted call without waiting: the manager thread owns `copy` and frees it.
template <class Copy>
int no_wait_call(Copy* copy) {
  // The capture-free lambda converts to a plain function pointer, so the block pointer is the only
  // thing that crosses to the manager thread. The result of run() is not reported: the caller
  // learns only whether the post was accepted.
  int rc = em_post_function_unlock(
      [](void* block) {
        auto* c = static_cast<Copy*>(block);
        c->run();
        delete c;
      },
      copy);
  // When the post is refused the lambda does not run, so the block is still owned here and has to
  // be freed here.
  if (rc) delete copy;
  return map(rc);
}

// Tree ids have the top bit set, which makes them negative as signed numbers: 0x80000001 passes, 5
// does not.
bool is_tree_id(uint32_t id) { return static_cast<int32_t>(id) < 0; }

// Accepts 1 to 255 bytes and refuses a path whose first byte is zero, so path_text never returns
// an empty string for an accepted path.
bool path_ok(const char* path, uint32_t length) { return path && *path && length > 0 && length <= kMaxPath; }

// `length` is an upper bound: the text ends at an earlier zero byte if there is one, and the
// source need not be terminated. "/data\0xx" with length 8 gives "/data".
std::string path_text(const char* path, uint32_t length) { return std::string(path, strnlen(path, length)); }

}  // namespace

// ---- life cycle and network ----

int32_t evm_init(const char* system_path, uint32_t length) {
  // Held for the whole start, so that a second evm_init or an evm_uninit on another thread cannot
  // see it half done.
  std::lock_guard<std::mutex> hold(g_life);
  if (g_started.load()) return EM_ALREADY_STARTED;
  if (!em_is_ev_version_ok(iev_get_version())) return EM_VERSION_TOO_OLD;
  if (!system_path || !*system_path || length == 0 || length > kMaxPath) return EM_INVALID_ARGUMENT;
  std::string path = path_text(system_path, length);
  g_os_started_here = false;
  if (!ev_os_is_initialized()) {
    // back() needs a non-empty path, which the argument check has ensured. Both "/em" and "/em/"
    // lead to "/em/log.conf".
    std::string conf = path + (path.back() == '/' ? "" : "/") + "log.conf";
    // Returns directly instead of through `fail`, because nothing has been started yet that would
    // need undoing.
    if (int rc = ev_os_init(conf.c_str())) return map(rc);
    g_os_started_here = true;
  }
  // Shared exit for the steps after the OS layer is up: it takes the layer down again only if this
  // call started it, then maps the code.
  auto fail = [](int rc) {
    if (g_os_started_here) ev_os_uninit();
    g_os_started_here = false;
    return map(rc);
  };
  // Checked only after the OS layer is ready; a missing directory therefore has to leave through
  // `fail`.
  if (!kx_dir_exist(path.c_str())) return fail(EM_NO_PATH);
  std::snprintf(g_path_copy, sizeof g_path_copy, "%s", path.c_str());
  // Clears an error left from an earlier run, which would otherwise make the gates refuse calls
  // after a fresh start. It has to precede the frame start, so that an error raised by em_init is
  // not wiped.
  em_set_critical_error(0);
  // A reporter that refuses a long path only stays off; the manager runs.
  iev_reporter_init(g_path_copy, static_cast<uint32_t>(path.size()));
  // The frame gets em_init with the path as its argument and em_uninit with none. If the start
  // fails, the reporter is taken down before the OS layer, the reverse of the order they came up
  // in.
  if (int rc = em_start_asyn_frame(em_init, g_path_copy, em_uninit, nullptr)) {
    iev_reporter_uninit();
    return fail(rc);
  }
  // Set only once the frame has started, since from here on the gates let calls through to the
  // manager thread.
  g_started.store(true);
  kx_sleep(10);
  return 0;
}

int32_t evm_uninit() {
  std::lock_guard<std::mutex> hold(g_life);
  if (!g_started.load()) return -1;
  // em_clear goes through em_call and so needs the manager thread; it must run before the frame is
  // stopped. Its result is ignored, and shutdown goes on regardless.
  em_call([] { return em_clear(); });
  em_stop_asyn_frame();
  iev_reporter_uninit();
  if (g_os_started_here) ev_os_uninit();
  g_os_started_here = false;
  g_started.store(false);
  return 0;
}

int32_t evm_init_network(int32_t access_point_id) {
  if (int rc = gate()) return rc;
  return wait_call([&] { return em_init_network(access_point_id); });
}

int32_t evm_set_network_cnt_notify_callback(evm_network_cnt_notify_callback callback) {
  if (int rc = gate()) return rc;
  if (!callback) return EM_INVALID_ARGUMENT;
  // The callback travels in a heap block because this function may return before the manager
  // thread gets to it. A return of 0 means that the request was queued, not that it has been
  // carried out.
  struct Copy {
    evm_network_cnt_notify_callback callback;
    void run() { em_set_network_cnt_notify_callback(callback); }
  };
  return no_wait_call(new Copy{callback});
}

const char* evm_get_peerid() {
  if (gate()) return nullptr;
  // The lambda runs on the manager thread, where the name t_peer_id would mean that thread's own
  // buffer. The id is therefore fetched into a local and copied to the thread-local only after
  // returning to the caller's thread; the other text getters do the same.
  char id[17] = "";
  int rc = wait_call([&] { return em_get_peerid(id); });
  // A failed call or an empty id yields the fallback, so null comes back only when the gate
  // refuses.
  std::snprintf(t_peer_id, sizeof t_peer_id, "%s", rc == 0 && id[0] ? id : kFallbackPeerId);
  return t_peer_id;
}

// ---- settings kept by the manager ----

int32_t evm_set_default_encoding_mode(int32_t mode) {
  if (int rc = gate()) return rc;
  // Posted like the network callback: the mode is copied, and the caller does not wait for it to
  // take effect.
  struct Copy {
    int32_t mode;
    void run() { em_set_default_encoding_mode(mode); }
  };
  return no_wait_call(new Copy{mode});
}

int32_t evm_set_download_path(const char* path, uint32_t length) {
  if (int rc = gate()) return rc;
  if (!path_ok(path, length)) return EM_INVALID_ARGUMENT;
  std::string dir = path_text(path, length);
  // The directory test runs on the caller's thread, so a missing directory is refused without
  // occupying the manager thread.
  if (!kx_dir_exist(dir.c_str())) return EM_NO_PATH;
  return wait_call([&] { return em_set_download_path(dir.c_str()); });
}

const char* evm_get_download_path() {
  if (gate()) return nullptr;
  char path[256] = "";
  if (wait_call([&] { return em_get_download_path(path); }) != 0) return nullptr;
  // Copies the whole array, terminator included; this relies on both buffers having 256 bytes.
  std::memcpy(t_download_path, path, sizeof path);
  return t_download_path;
}

int32_t evm_set_task_state_changed_callback(evm_task_state_changed_callback callback) {
  if (int rc = gate()) return rc;
  // Null is refused, so this call cannot be used to remove a callback that was set earlier.
  if (!callback) return EM_INVALID_ARGUMENT;
  return wait_call([&] { return em_set_task_state_changed_callback(callback); });
}

int32_t evm_set_vod_cache_path(const char* path, uint32_t length) {
  if (int rc = gate()) return rc;
  if (!path_ok(path, length)) return EM_INVALID_ARGUMENT;
  std::string dir = path_text(path, length);
  if (!kx_dir_exist(dir.c_str())) return EM_NO_PATH;
  return wait_call([&] { return dt_set_vod_cache_path(dir.c_str()); });
}

int32_t evm_set_vod_cache_size(uint32_t size) {
  if (int rc = gate()) return rc;
  // Zero is refused in this and the two buffer setters, so it cannot serve as a way to say
  // "default" or "unlimited".
  if (size == 0) return EM_INVALID_ARGUMENT;
  return wait_call([&] { return dt_set_vod_cache_size(size); });
}

int32_t evm_clear_vod_cache() {
  if (int rc = gate()) return rc;
  return wait_call([] { return dt_clear_vod_cache(); });
}

int32_t evm_set_vod_buffer_time(uint32_t time) {
  if (int rc = gate()) return rc;
  if (time == 0) return EM_INVALID_ARGUMENT;
  return wait_call([&] { return dt_set_vod_buffer_time(time); });
}

int32_t evm_set_vod_buffer_size(uint32_t size) {
  if (int rc = gate()) return rc;
  if (size == 0) return EM_INVALID_ARGUMENT;
  return wait_call([&] { return dt_set_vod_buffer_size(size); });
}

int32_t evm_set_max_tasks(uint32_t count) {
  if (int rc = gate()) return rc;
  // Accepts 1 to 15; 0 and 16 are both refused.
  if (count == 0 || count > 15) return EM_INVALID_ARGUMENT;
  return wait_call([&] { return em_set_max_tasks(count); });
}

int32_t evm_set_download_limit_speed(int32_t speed) {
  if (int rc = gate()) return rc;
  // Only zero is refused; negative values are passed on to the manager unchanged.
  if (speed == 0) return EM_INVALID_ARGUMENT;
  struct Copy {
    int32_t speed;
    void run() { em_set_download_limit_speed(speed); }
  };
  return no_wait_call(new Copy{speed});
}

int32_t evm_set_max_task_connection(uint32_t count) {
  if (int rc = gate()) return rc;
  if (count == 0 || count > 200) return EM_INVALID_ARGUMENT;
  return wait_call([&] { return em_set_max_task_connection(count); });
}

int32_t evm_set_ui_version(const char* version, int32_t product) {
  if (int rc = gate()) return rc;
  if (!version || !*version) return EM_INVALID_ARGUMENT;
  // The store refuses what it cannot keep on one line.
  if (std::strpbrk(version, "\r\n") || std::strlen(version) > EM_SETTINGS_MAX_TEXT) return EM_INVALID_ARGUMENT;
  return wait_call([&] { return em_set_ui_version(version, product); });
}

int32_t evm_reporter_mobile_user_action_to_file(int32_t type, int32_t value, const void* data, uint32_t length) {
  if (int rc = gate()) return rc;
  // A null pointer is accepted only together with length 0, as an action without extra data.
  if (!data && length) return EM_INVALID_ARGUMENT;
  return wait_call([&] { return em_reporter_mobile_user_action_to_file(type, value, data, length); });
}

int32_t evm_set_cdn_mode(int32_t enable, int32_t enable_speed, int32_t disable_speed) {
  if (int rc = gate()) return rc;
  return wait_call([&] { return em_set_cdn_mode(enable, enable_speed, disable_speed); });
}

// ---- setting items: caller's thread, arguments first ----

namespace {
// Differs from gate() in order: a null argument is reported before the critical error. With that
// error set, a null key still gives EM_INVALID_ARGUMENT, while a valid key gives the error itself.
int settings_gate(const void* key, const void* value) {
  if (!g_started.load()) return -1;
  if (!key || !value) return EM_INVALID_ARGUMENT;
  return em_get_critical_error();
}
}  // namespace

int32_t evm_settings_set_str_item(const char* key, const char* value) {
  if (int rc = settings_gate(key, value)) return rc;
  // Setting items bypass em_call and run on the calling thread, so they also work from code that
  // is already on the manager thread, where a waiting call is refused. Their codes are returned
  // without map().
  return em_settings_set_str_item(key, value);
}
int32_t evm_settings_get_str_item(const char* key, char* value) {
  if (int rc = settings_gate(key, value)) return rc;
  return em_settings_get_str_item(key, value);
}
int32_t evm_settings_set_int_item(const char* key, int32_t value) {
  // There is no value pointer to test here, so the key is passed twice to satisfy the second
  // check.
  if (int rc = settings_gate(key, key)) return rc;
  return em_settings_set_int_item(key, value);
}
int32_t evm_settings_get_int_item(const char* key, int32_t* value) {
  if (int rc = settings_gate(key, value)) return rc;
  return em_settings_get_int_item(key, value);
}
int32_t evm_settings_find_int_item(const char* key, int32_t* value) {
  if (int rc = settings_gate(key, value)) return rc;
  return em_settings_find_int_item(key, value);
}
int32_t evm_settings_set_bool_item(const char* key, int32_t value) {
  if (int rc = settings_gate(key, key)) return rc;
  return em_settings_set_bool_item(key, value);
}
int32_t evm_settings_get_bool_item(const char* key, int32_t* value) {
  if (int rc = settings_gate(key, value)) return rc;
  return em_settings_get_bool_item(key, value);
}
int32_t evm_settings_remove_item(const char* key) {
  if (int rc = settings_gate(key, key)) return rc;
  return em_settings_remove_item(key);
}

// ---- download tasks ----

int32_t evm_create_task(const evm_create_task_param* param, uint32_t* task_id) {
  // The checks are written out instead of using gate() so that bad arguments are reported ahead of
  // the critical error.
  if (!g_started.load()) return -1;
  if (!param || !task_id) return EM_INVALID_ARGUMENT;
  if (int rc = em_get_critical_error()) return rc;
  return wait_call([&] { return dt_create_task(param, task_id); });
}

int32_t evm_resume_task(uint32_t task_id) {
  if (int rc = gate()) return rc;
  // Task id 0 is refused here and in the other task controls before the manager thread is
  // involved.
  if (task_id == 0) return EM_INVALID_ARGUMENT;
  return wait_call([&] { return dt_start_task(task_id); });
}

int32_t evm_vod_resume_task(uint32_t task_id) {
  if (int rc = gate()) return rc;
  if (task_id == 0) return EM_INVALID_ARGUMENT;
  return wait_call([&] { return dt_vod_start_task(task_id); });
}

int32_t evm_pause_task(uint32_t task_id) {
  if (int rc = gate()) return rc;
  if (task_id == 0) return EM_INVALID_ARGUMENT;
  return wait_call([&] { return dt_stop_task(task_id); });
}

int32_t evm_destroy_task(uint32_t task_id, int32_t delete_files) {
  if (int rc = gate()) return rc;
  if (task_id == 0) return EM_INVALID_ARGUMENT;
  return wait_call([&] { return dt_destroy_task(task_id, delete_files); });
}

int32_t evm_get_task_info(uint32_t task_id, evm_task_info* info) {
  if (int rc = gate()) return rc;
  if (!info) return EM_INVALID_ARGUMENT;
  *info = evm_task_info{};
  // Zeroing `info` beforehand means a failed lookup does not leave the caller with old contents.
  // The comparison is strict: 0xA0000000 itself still goes to the download side, 0xA0000001 is the
  // first id for the VOD side.
  return wait_call(
      [&] { return task_id > EVM_VOD_ID_BASE ? vod_get_task_info(task_id, info) : dt_get_task_info(task_id, info); });
}

int32_t evm_get_task_download_info(uint32_t task_id, evm_task_info* info) {
  if (int rc = gate()) return rc;
  if (!info) return EM_INVALID_ARGUMENT;
  *info = evm_task_info{};
  return wait_call([&] {
    return task_id > EVM_VOD_ID_BASE ? vod_get_task_info(task_id, info) : dt_get_task_download_info(task_id, info);
  });
}

int32_t evm_get_task_running_status(uint32_t task_id, evm_running_status* status) {
  if (int rc = gate()) return rc;
  if (!status) return EM_INVALID_ARGUMENT;
  *status = evm_running_status{};
  // Called directly on the caller's thread, without em_call, so a status poll does not queue
  // behind work on the manager thread.
  return map(task_id > EVM_VOD_ID_BASE ? vod_get_task_running_status(task_id, status)
                                       : dt_get_task_running_status(task_id, status));
}

const char* evm_get_task_url(uint32_t task_id) {
  if (gate() || task_id == 0) return nullptr;
  char url[512] = "";
  if (wait_call([&] { return dt_get_task_url(task_id, url); }) != 0) return nullptr;
  std::memcpy(t_task_url, url, sizeof url);
  return t_task_url;
}

int32_t evm_get_task_user_data(uint32_t task_id, void* buffer, uint32_t* length) {
  if (int rc = gate()) return rc;
  if (task_id == 0 || !length) return EM_INVALID_ARGUMENT;
  // *length must hold the real capacity in bytes on entry, since that many bytes are cleared
  // before the lookup. A null buffer skips the clearing and can be used to ask for the needed
  // length.
  if (buffer && *length) std::memset(buffer, 0, *length);
  return wait_call([&] { return dt_get_task_user_data(task_id, buffer, length); });
}

int32_t evm_get_all_task_ids(uint32_t* ids, uint32_t* count) {
  if (int rc = gate()) return rc;
  if (!count) return EM_INVALID_ARGUMENT;
  // Here the in/out value counts ids, not bytes: a count of 8 clears 32 bytes.
  if (ids && *count) std::memset(ids, 0, *count * sizeof(uint32_t));
  return wait_call([&] { return dt_get_all_task_ids(ids, count); });
}

int32_t evm_get_task_id_by_eigenvalue(const uint8_t* eigenvalue, uint32_t* task_id) {
  if (int rc = gate()) return rc;
  if (!eigenvalue || !task_id) return EM_INVALID_ARGUMENT;
  return wait_call([&] { return dt_get_task_id_by_eigenvalue(eigenvalue, task_id); });
}

// ---- trees ----

int32_t evm_open_tree(const char* path, int32_t mode, uint32_t* tree_id) {
  if (int rc = gate()) return rc;
  if (!path || !*path || !tree_id) return EM_INVALID_ARGUMENT;
  return wait_call([&] { return trm_open_tree(path, mode, tree_id); });
}

int32_t evm_close_tree(uint32_t tree_id) {
  if (int rc = gate()) return rc;
  // An ordinary task id passed by mistake is caught here, because its top bit is clear.
  if (!is_tree_id(tree_id)) return EM_INVALID_ARGUMENT;
  return wait_call([&] { return trm_close_tree(tree_id); });
}

int32_t evm_destroy_tree(const char* path) {
  if (int rc = gate()) return rc;
  if (!path || !*path) return EM_INVALID_ARGUMENT;
  return wait_call([&] { return trm_destroy_tree(path); });
}

int32_t evm_tree_exist(const char* path) {
  // The answer is a plain yes or no: a refused gate and bad arguments both read as "does not
  // exist", and so does any result other than 1 from the manager. A caller cannot tell an error
  // from an absent tree.
  if (gate() || !path || !*path) return 0;
  int rc = wait_call([&] { return trm_tree_exist(path); });
  return rc == 1 ? 1 : 0;
}

int32_t evm_create_node(uint32_t tree_id, uint32_t parent_id, const char* name, uint32_t name_length, const void* data,
                        uint32_t data_length, uint32_t* node_id) {
  if (int rc = gate()) return rc;
  // Only the ids and the output pointer are checked at this level; name and data go on to
  // trm_create_node with their lengths as given.
  if (!is_tree_id(tree_id) || parent_id == 0 || !node_id) return EM_INVALID_ARGUMENT;
  return wait_call([&] { return trm_create_node(tree_id, parent_id, name, name_length, data, data_length, node_id); });
}

int32_t evm_delete_node(uint32_t tree_id, uint32_t node_id) {
  if (int rc = gate()) return rc;
  // Ids 0 and 1 are refused, and so is the tree's own id, so this call cannot be aimed at the tree
  // itself.
  if (!is_tree_id(tree_id) || node_id < 2 || node_id == tree_id) return EM_INVALID_ARGUMENT;
  return wait_call([&] { return trm_delete_node(tree_id, node_id); });
}

const char* evm_get_node_name(uint32_t tree_id, uint32_t node_id) {
  if (gate() || !is_tree_id(tree_id) || node_id < 2) return nullptr;
  char name[256] = "";
  // An empty name counts as no name and gives null, so a non-null result has at least one
  // character.
  if (wait_call([&] { return trm_get_name(tree_id, node_id, name); }) != 0 || !name[0]) return nullptr;
  std::memcpy(t_node_name, name, sizeof name);
  return t_node_name;
}

int32_t evm_set_node_data(uint32_t tree_id, uint32_t node_id, const void* data, uint32_t length) {
  if (int rc = gate()) return rc;
  if (!is_tree_id(tree_id) || node_id < 2) return EM_INVALID_ARGUMENT;
  return wait_call([&] { return trm_set_data(tree_id, node_id, data, length); });
}

int32_t evm_get_node_data(uint32_t tree_id, uint32_t node_id, void* buffer, uint32_t* length) {
  if (int rc = gate()) return rc;
  if (!is_tree_id(tree_id) || node_id < 2 || !length) return EM_INVALID_ARGUMENT;
  if (buffer && *length) std::memset(buffer, 0, *length);
  return wait_call([&] { return trm_get_data(tree_id, node_id, buffer, length); });
}

int32_t evm_get_node_children(uint32_t tree_id, uint32_t node_id, uint32_t* ids, uint32_t* count) {
  if (int rc = gate()) return rc;
  // Looser than the other node calls: only 0 is refused, so node id 1 may be asked for its
  // children although its name and data may not be read.
  if (!is_tree_id(tree_id) || node_id == 0 || !count) return EM_INVALID_ARGUMENT;
  if (ids && *count) std::memset(ids, 0, *count * sizeof(uint32_t));
  return wait_call([&] { return trm_get_children(tree_id, node_id, ids, count); });
}

// ---- streaming ----

namespace {
// Takes the argument test as a finished bool, so it is evaluated before the started check. The
// expression passed in may look at pointers but must not read through one that could be null. Like
// settings_gate, it reports bad arguments ahead of the critical error.
int vod_gate(bool args_ok) {
  if (!g_started.load()) return -1;
  if (!args_ok) return EM_INVALID_ARGUMENT;
  return em_get_critical_error();
}
bool is_vod(uint32_t id) { return id > EVM_VOD_ID_BASE; }
}  // namespace

int32_t evm_create_vod_task(const evm_vod_task_param* param, uint32_t* task_id) {
  if (int rc = vod_gate(param && task_id)) return rc;
  // The choice made here settles which module serves the task later, since the other calls pick it
  // from the id. Only no_disk equal to 1 selects the VOD side; 0 and any other value create a
  // download task.
  return wait_call(
      [&] { return param->no_disk == 1 ? vod_create_task(param, task_id) : dt_create_vod_task(param, task_id); });
}

int32_t evm_stop_vod_task(uint32_t task_id) {
  if (int rc = gate()) return rc;
  if (task_id == 0) return EM_INVALID_ARGUMENT;
  return wait_call([&] { return is_vod(task_id) ? vod_stop_task(task_id) : dt_stop_vod_task(task_id); });
}

int32_t evm_read_vod_file(uint32_t task_id, uint64_t position, uint64_t length, void* buffer, uint32_t block_time_ms) {
  if (int rc = vod_gate(task_id != 0 && length != 0 && buffer)) return rc;
  return wait_call([&] {
    // The VOD reader takes position and length by pointer, but these are this function's own
    // copies, so a change made to them does not reach the caller.
    return is_vod(task_id) ? vod_read_file(task_id, &position, &length, buffer, block_time_ms)
                           : dt_vod_read_file(task_id, position, length, buffer, block_time_ms);
  });
}

int32_t evm_vod_get_buffer_percent(uint32_t task_id, uint32_t* percent) {
  // Only the output pointer is checked here. A task id of 0 is not above the base and therefore
  // goes to the download side, which decides the result.
  if (int rc = vod_gate(percent != nullptr)) return rc;
  return wait_call([&] {
    return is_vod(task_id) ? vod_get_buffer_percent(task_id, percent) : dt_vod_get_buffer_percent(task_id, percent);
  });
}

int32_t evm_vod_is_download_finished(uint32_t task_id, uint32_t* finished) {
  if (int rc = vod_gate(finished != nullptr)) return rc;
  return wait_call([&] {
    return is_vod(task_id) ? vod_is_download_finished(task_id, finished)
                           : dt_vod_is_download_finished(task_id, finished);
  });
}

int32_t evm_vod_get_bitrate(uint32_t task_id, uint32_t file_index, uint32_t* bitrate) {
  if (int rc = vod_gate(bitrate != nullptr)) return rc;
  return wait_call([&] {
    return is_vod(task_id) ? vod_get_bitrate(task_id, file_index, bitrate)
                           : dt_vod_get_bitrate(task_id, file_index, bitrate);
  });
}

int32_t evm_vod_get_download_position(uint32_t task_id, uint64_t* position) {
  if (int rc = vod_gate(position != nullptr)) return rc;
  return wait_call([&] {
    return is_vod(task_id) ? vod_get_download_position(task_id, position)
                           : dt_vod_get_download_position(task_id, position);
  });
}

int32_t evm_vod_get_download_mode(uint32_t task_id, uint32_t* mode, int32_t* remaining) {
  if (int rc = gate()) return rc;
  // Only download tasks have a mode to report, so an id from the VOD range counts as an invalid
  // argument instead of being routed.
  if (task_id == 0 || task_id > EVM_VOD_ID_BASE || !mode || !remaining) return EM_INVALID_ARGUMENT;
  return wait_call([&] { return dt_vod_get_download_mode(task_id, mode, remaining); });
}

int32_t evm_vod_report(uint32_t task_id, vod_play_report* report) {
  if (int rc = gate()) return rc;
  if (task_id == 0) return EM_INVALID_ARGUMENT;
  return wait_call([&] { return is_vod(task_id) ? vod_report(task_id, report) : dt_vod_report(task_id, report); });
}

// ---- HTTP and URL utilities ----

int32_t evm_get_file_name_and_size_from_url(const char* url, uint32_t url_length, char* name, uint32_t* name_length,
                                            uint64_t* size) {
  // The name and size halves are independent, and a null output pointer skips its half. There is
  // no gate, so the function also works before evm_init. A name error returns at once and leaves
  // *size untouched.
  if (name_length) {
    std::string found;
    if (!em_get_file_name_from_url(url, url_length, &found) || found.empty()) return EM_NO_NAME;
    // One byte more than the name is needed for the terminating zero: a 10-character name fits a
    // capacity of 11, not 10. The length written back is 10 in both cases, without the zero.
    if (!name || found.size() >= *name_length) {
      *name_length = static_cast<uint32_t>(found.size());
      return EM_BUFFER_TOO_SMALL;
    }
    std::memset(name, 0, *name_length);
    std::memcpy(name, found.data(), found.size());
    *name_length = static_cast<uint32_t>(found.size());
  }
  if (size) {
    uint8_t cid[20];
    uint8_t gcid[20];
    char link_name[1024];
    uint64_t file_size = 0;
    // The URL is checked again because the name half, which has its own check, may have been
    // skipped. The parser also fills both hashes and the link name; only the size is used here.
    if (!url || url_length == 0 || url_length > 512 ||
        kx_parse_mirelo_vod_url(url, static_cast<int>(url_length), cid, gcid, &file_size, link_name) != 0) {
      *size = 0;
      return EM_NO_SIZE_IN_URL;
    }
    *size = file_size;
  }
  return 0;
}

int32_t evm_get_mini_file_from_url(evm_mini_http_param* param) {
  if (int rc = gate()) return rc;
  if (!param) return EM_INVALID_ARGUMENT;
  // `param` is passed on as a pointer, and the caller is held until em_get_mini_file_from_url has
  // returned.
  return wait_call([&] { return em_get_mini_file_from_url(param); });
}

int32_t evm_post_mini_file_to_url(evm_mini_http_param* param) {
  if (int rc = gate()) return rc;
  if (!param) return EM_INVALID_ARGUMENT;
  return wait_call([&] { return em_post_mini_file_to_url(param); });
}

// Needs no running manager. The two numbers are printed into one thread-local buffer, so asking
// for the second overwrites the first on the same thread. The text fields are returned as pointers
// to the header's own text and are good only as long as that text.
const char* evm_get_http_header_value(const evm_http_header* header, uint32_t field) {
  if (!header) return nullptr;
  const char* text = nullptr;
  switch (field) {
    case 0:
      std::snprintf(t_header_value, sizeof t_header_value, "%u", header->status_code);
      return t_header_value;
    case 1:
      text = header->last_modified;
      break;
    case 2:
      text = header->cookie;
      break;
    case 3:
      text = header->content_encoding;
      break;
    case 4:
      std::snprintf(t_header_value, sizeof t_header_value, "%llu",
                    static_cast<unsigned long long>(header->content_length));
      return t_header_value;
    default:
      return nullptr;
  }
  // An empty text field gives null, whereas the numeric fields give text even for zero, as "0".
  return text[0] ? text : nullptr;
}

int32_t evm_http_get_file(const evm_http_get_file_param* param, uint32_t* http_id) {
  if (!g_started.load()) return -1;
  // Everything that can be judged without the manager is tested here, ahead of the critical error.
  // A callback is required, as it is for evm_http_post.
  if (!param || !http_id || !param->url || param->url_length == 0 || param->dir_length == 0 ||
      param->name_length == 0 || !param->callback) {
    return EM_INVALID_ARGUMENT;
  }
  if (int rc = em_get_critical_error()) return rc;
  return wait_call([&] { return em_http_get_file(param, http_id); });
}

int32_t evm_http_post(const evm_http_post_param* param, uint32_t* http_id) {
  if (!g_started.load()) return -1;
  if (!param || !http_id || !param->url || param->url_length == 0 || !param->callback) return EM_INVALID_ARGUMENT;
  if (int rc = em_get_critical_error()) return rc;
  return wait_call([&] { return em_http_post(param, http_id); });
}
