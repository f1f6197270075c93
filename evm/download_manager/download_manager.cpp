/*
 * Keeps the set of download and streaming tasks in step with a record store: it loads them,
 * creates, starts, stops and destroys them, and runs the scheduling pass. A loader thread owns the
 * task map while the busy mark is set, and handlers that need the map answer EM_CALL_BUSY until
 * then. One creation may still be accepted in that time; it is checked, copied and carried out by
 * a later pass. dt_scheduler joins the finished loader, applies postponed work, updates the
 * running tasks, starts waiting ones and saves. The order is init_download_manager_module,
 * dt_load_tasks, handlers and passes, then uninit_download_manager_module.
 */
#include "evm/download_manager/download_manager.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "evm/download_manager/dt_schedule.h"
#include "evm/download_manager/dt_tasks.h"
#include "evm/download_manager/dt_user_data.h"
#include "evm/em_asyn_frame/em_asyn_frame.h"
#include "evm/em_common/em_errcode.h"
#include "evm/em_torrent_parser/em_torrent_parser.h"
#include "evm/ev_interface/ev_interface.h"
#include "evm/scheduler/scheduler.h"
#include "evm/settings/em_settings.h"
#include "runtime/common/clock.h"
#include "runtime/common/log.h"
#include "runtime/common/utility.h"
#include "runtime/interface/file.h"
#include "runtime/interface/task.h"

namespace {

constexpr const char* kReserveFile = "evm_empty_disk_file.dat";
// One MiB, or 1024 KB, which is why make_reserve_file refuses to start with 1023 KB free or less.
constexpr uint64_t kReserveBytes = 1048576;

// A creation accepted while the loader runs: a deep copy of the parameter.
struct urgent_param {
  // Its pointers are redirected to the strings and vectors below. The struct is held through a
  // unique_ptr and must not be copied or moved itself, or those pointers would refer to the old
  // members.
  evm_create_task_param param{};
  std::string dir, name, url, referer, seed_path, cid, gcid, user_data;
  std::vector<uint32_t> indexes;
  uint32_t id = 0;
};

struct module_state {
  // Serves two purposes: handlers read it to keep off the task map, and clearing it from the
  // manager thread tells the loader to stop at the next record.
  std::atomic<bool> loader_busy{false};
  // True from the thread's creation until join_loader has collected it, so it stays true for a
  // while after loader_busy is cleared.
  bool loader_running = false;
  kx_task_id loader{};
  // Set when the cache path changes during loading; the next pass then moves the tasks' paths,
  // since the map cannot be touched before.
  bool cache_path_changed = false;
  std::unique_ptr<urgent_param> urgent;
  // The code of an urgent creation that failed late, by its id, until the
  // next start.
  std::map<uint32_t, int> late_failures;
  bool started = false;
  // Written by the loader before it clears its busy mark.
  bool loaded_none = false;
  void (*load_hook)() = nullptr;
};

module_state g_m;

bool busy() { return g_m.loader_busy.load(); }

dt_task* find(uint32_t id) { return dt_get_task_from_map(id); }

// Brings the state down to the low bits so that it compares with the DT_STATE values: masked flags
// of 0x20 give state 2.
uint32_t state_bits(const dt_task* t) { return (t->info.flags & DT_FLAG_STATE) >> 4; }

// A size of 0 means the size is not known yet, so 0 of 0 bytes does not count as complete.
bool complete(const dt_task* t) { return t->info.file_size != 0 && t->info.downloaded_size >= t->info.file_size; }

// A negative descriptor means no open file. Resetting it makes a second call harmless and lets
// dt_vod_read_file open the file anew.
void close_playback(dt_task* t) {
  if (t->playback_fd >= 0) {
    kx_close_ex(t->playback_fd);
    t->playback_fd = -1;
  }
}

// A setting that cannot be read gives an empty string, which callers take as having no cache
// directory.
std::string vod_cache_path() {
  char path[256] = "";
  if (em_settings_get_str_item("system.vod_cache_path", path) != 0) return {};
  return path;
}

// ---- loading ----

int load_tasks_from_file() {
  // Runs on the loader's side of the busy mark. All records are read first, then turned into tasks
  // and entered in the map and in both indexes; an error of the store is returned before any task
  // is made.
  dt_task_set& set = dt_set();
  set.vod_task_num = 0;
  dt_sched().running_vod = 0;
  std::vector<dt_loaded_task> loaded;
  int rc = set.store->load(em_is_task_auto_start() != 0, &loaded);
  if (rc != 0) return rc;
  uint32_t count = 0;
  for (dt_loaded_task& l : loaded) {
    // The mark was cleared from outside: the remaining records are not wanted any more.
    if (!busy()) break;
    auto t = std::make_unique<dt_task>();
    t->info = l.record.info;
    // A task just built from its record starts without this bit, whatever the store holds. The
    // cast is needed because ~ widens the operand to int.
    t->info.flags &= static_cast<uint16_t>(~DT_FLAG_FULL_INFO);
    t->store_offset = l.offset;
    // Loading itself changed the state, so the record on disk is out of date. The marks make a
    // later save write it, and a waiting task has to be announced to the scheduler.
    if (l.state_changed) {
      t->changed |= DT_CHANGE_STATE;
      set.saved = false;
      if (state_bits(t.get()) == DT_STATE_WAITING) set.no_task_waiting = false;
    }
    // The raw pointer is taken before the move; from then on the map owns the task.
    dt_task* raw = t.get();
    if (dt_add_task_to_map(std::move(t)) != 0) continue;
    if (dt_add_task_eigenvalue(dt_get_task_type(raw), raw->info.eigenvalue, raw->info.id) != 0) {
      // Another task has the same content: the copy goes from the store too,
      // so that store and memory agree.
      dt_disable_task_in_file(raw);
      dt_remove_task_from_map(raw->info.id);
      continue;
    }
    // Zero means the task has no name value yet. The result is ignored on purpose of the flow
    // here: a clash of names does not drop a loaded task, while a clash of content does.
    if (raw->info.file_name_eigenvalue != 0) dt_add_file_name_eigenvalue(raw->info.file_name_eigenvalue, raw->info.id);
    ++count;
  }
  // The id counter belongs to the manager thread (an urgent creation may
  // reserve an id meanwhile): it is reset after the join.
  // Records left out as damaged keep their ids taken.
  if (count == 0 && set.store->left_out() == 0) {
    g_m.loaded_none = true;
    set.vod_task_num = 0;
  }
  return set.store->flush();
}

void load_task_vod_extra_mode() {
  // Restores from the user data what the task record itself does not hold: the advert mark and,
  // for ids above DT_VOD_ID_BASE, the download mode.
  for (auto& [id, t] : dt_set().tasks) {
    if (!(t->info.flags & DT_FLAG_USER_DATA)) continue;
    uint32_t advert = 0;
    dt_get_task_extra_item(t.get(), DT_ITEM_ADVERT, &advert);
    t->advert = advert;
    if (id > DT_VOD_ID_BASE) {
      // Twelve bytes: mode at 0, time at 4, duration at 8. set_download_mode writes the same
      // layout, so the two must change together.
      uint8_t mode[12] = {};
      if (dt_get_task_extra_item(t.get(), DT_ITEM_DOWNLOAD_MODE, mode) == 0) {
        std::memcpy(&t->download_mode.mode, mode, 4);
        std::memcpy(&t->download_mode.time, mode + 4, 4);
        std::memcpy(&t->download_mode.duration, mode + 8, 4);
        // A streamed task that is kept as a download does not count as a streaming task. The test
        // against 0 keeps the unsigned count from wrapping.
        if (t->download_mode.mode != 0 && dt_set().vod_task_num > 0) --dt_set().vod_task_num;
      }
    }
  }
}

// Reserve-file threads still running: the module waits for them at its stop.
std::atomic<int> g_reserve_threads{0};

// Does nothing when there is no system path, when the disk is nearly full or when the file is
// there already, so it can run after each load.
void make_reserve_file() {
  std::string path = em_get_system_path();
  if (path.empty()) return;
  uint32_t free_kb = 0;
  if (kx_get_free_disk(path.c_str(), &free_kb) != 0 || free_kb <= 1023) return;
  std::string file = path + "/" + kReserveFile;
  if (kx_file_exist(file.c_str())) return;
  int fd = -1;
  if (kx_open_ex(file.c_str(), 1, &fd) != 0) return;
  uint64_t current = 0;
  kx_enlarge_file(fd, kReserveBytes, &current);
  kx_close_ex(fd);
}

// Detached, so nobody joins it; the counter is the one sign that it has ended. The decrement must
// therefore stay the last thing it does.
void* reserve_body(void*) {
  kx_pthread_detach();
  kx_ignore_signal();
  make_reserve_file();
  g_reserve_threads.fetch_sub(1);
  return nullptr;
}

void start_reserve_thread() {
  // Counted before the thread exists, so that a stop at this moment cannot see 0 while a thread is
  // about to run. A failed start takes the count back.
  g_reserve_threads.fetch_add(1);
  kx_task_id id{};
  if (kx_create_task(reserve_body, 4096, nullptr, &id) != 0) g_reserve_threads.fetch_sub(1);
}

// Gives up after 5000 sleeps of 1 ms, about five seconds, so a stuck disk cannot hold the stop for
// ever.
void wait_reserve_threads() {
  for (int k = 0; k < 5000 && g_reserve_threads.load() > 0; ++k) kx_sleep_real_ms(1);
}

// The loader body: the manager answers 102403 while it runs.
void load_body() {
  // Runs on the loader thread, and also directly inside dt_scheduler after the store was
  // compacted. The busy mark has to be set before the call, or loading ends at the first record.
  dt_task_set& set = dt_set();
  if (g_m.load_hook) g_m.load_hook();
  int rc = load_tasks_from_file();
  // Cancelled: whoever cleared the mark joins this thread and closes the store, so nothing more is
  // done here.
  if (!busy()) return;
  if (rc == 0) rc = dt_load_order_list();
  // A store that cannot be used is moved aside whole; its backup is tried
  // once, else the tasks start from a new empty store.
  for (bool first = true; rc != 0; first = false) {
    // What was loaded so far carries offsets into the store that is being replaced, so tasks and
    // order list are dropped before start_over.
    dt_clear_task_map();
    dt_clear_order_list();
    g_m.loaded_none = false;
    // An answer of 1 means there is a store to load again. If that load fails too, the second
    // round passes false; any other answer ends the loop with rc still set, which skips the
    // extra-mode step below.
    int restored = set.store->start_over(first);
    if (restored != 1) {
      // An answer of 0 lets the id counter start again in join_loader; other results leave it as
      // it is.
      g_m.loaded_none = restored == 0;
      break;
    }
    rc = load_tasks_from_file();
    if (!busy()) return;
    if (rc == 0) rc = dt_load_order_list();
  }
  if (rc == 0) load_task_vod_extra_mode();
  // The store is closed before the mark is cleared, because from that moment the manager thread
  // may use it.
  set.store->close(true);
  g_m.loader_busy.store(false);
  start_reserve_thread();
}

void* loader_thread(void*) {
  kx_ignore_signal();
  load_body();
  return nullptr;
}

// Called by the manager thread before it relies on the task map. Without a running loader it still
// does the counter step, which the compaction in dt_scheduler needs.
void join_loader() {
  if (g_m.loader_running) {
    kx_finish_task(g_m.loader);
    g_m.loader_running = false;
  }
  if (g_m.loaded_none && !busy()) {
    g_m.loaded_none = false;
    // Nothing was loaded: the counter starts again, unless an urgent creation
    // holds an id already.
    if (!g_m.urgent) dt_set().counter.counter = 0;
    if (dt_set().store) dt_set().store->save_counter(dt_set().counter.counter);
  }
}

// An id for a creation accepted while loading, from the counter alone (the
// loader owns the task map meanwhile).
uint32_t reserve_urgent_id() {
  // Wraps to 1 after DT_MAX_TASK_ID and so does not hand out 0, which create_task_impl would read
  // as a request to draw an id. A counter of 7 gives 8.
  uint32_t& c = dt_set().counter.counter;
  c = c >= DT_MAX_TASK_ID ? 1 : c + 1;
  return c;
}

// ---- creation ----

void undo_creation(dt_task* t, bool drew_id, bool streaming) {
  // Takes back a creation that failed after the task reached the map. The task's fields are needed
  // for each removal, so the map entry, which owns the task, goes last.
  dt_remove_task_eigenvalue(dt_get_task_type(t), t->info.eigenvalue);
  auto& names = dt_set().names;
  auto it = names.find(t->info.file_name_eigenvalue);
  // The creation may have failed because another task holds this name; that task's entry must
  // stay.
  if (it != names.end() && it->second == t->info.id) names.erase(it);
  dt_remove_task_from_order_list(t);
  dt_disable_task_in_file(t);
  dt_remove_task_from_map(t->info.id);
  // Only an id drawn by this creation is given back; one reserved earlier for an urgent creation
  // was already told to the caller.
  if (drew_id) dt_decrease_task_id();
  (void)streaming;
}

// Declared ahead because create_task_impl needs it to turn a streamed task into a download.
int set_download_mode(dt_task* t, uint32_t mode, uint32_t duration);

// An incoming id of 0 asks for a new one; any other value is used as it stands, as for an urgent
// creation. Steps run in the order store, map, indexes, record cache, order list, and a failure
// undoes the earlier ones. The id is written back on success and for a duplicate, otherwise it is
// left alone.
int create_task_impl(const evm_create_task_param* param, uint32_t* id, bool streaming) {
  dt_store_record rec;
  uint32_t existing = 0;
  int rc = dt_init_task_info(param, dt_make_param_context(), &rec, &existing);
  if (rc == DT_DUPLICATE) {
    *id = existing;
    dt_task* old = find(existing);
    // A streaming request gets the duplicate code back and lets dt_create_vod_task go on with the
    // existing task. An ordinary download of the same content is a plain duplicate.
    if (streaming || existing <= DT_VOD_ID_BASE || !old) return DT_DUPLICATE;
    if (old->download_mode.mode != 0) return DT_DUPLICATE;
    // The user asks to keep what was streamed: it becomes a download.
    bool was_running_vod = old->engine_task_id != 0 && dt_is_vod_task(old);
    // Mode 1 with duration 0 is stored as a duration of 0xFFFFFFFF, so the kept download does not
    // run out.
    set_download_mode(old, 1, 0);
    if (state_bits(old) == DT_STATE_PAUSED) dt_set_task_state(old, DT_STATE_WAITING);
    if (was_running_vod && dt_sched().running_vod > 0) --dt_sched().running_vod;
    return 0;
  }
  if (rc != 0) return rc;
  auto task = std::make_unique<dt_task>();
  dt_task* t = task.get();
  t->info = rec.info;
  bool drew = *id == 0;
  t->info.id = drew ? (streaming ? dt_create_vod_task_id() : dt_create_task_id()) : *id;
  uint32_t type = dt_get_task_type(t);
  uint32_t now = dt_now_seconds();
  // The content is a file that exists already, so the task is finished at birth, with equal start
  // and finish times, and never enters the order list below.
  if (type == DT_TYPE_FILE) {
    dt_info_set_state(&t->info, DT_STATE_SUCCESS);
    t->info.start_time = now;
    t->info.finish_time = now;
  } else {
    dt_info_set_state(&t->info, param->create_paused ? DT_STATE_PAUSED : DT_STATE_WAITING);
  }
  // The store comes first: if it refuses the record, nothing in memory has to be undone but the
  // id.
  if ((rc = dt_add_task_to_file(t, &rec)) != 0) {
    if (drew) dt_decrease_task_id();
    return rc;
  }
  if ((rc = dt_add_task_to_map(std::move(task))) != 0) {
    dt_disable_task_in_file(t);
    if (drew) dt_decrease_task_id();
    return rc;
  }
  rc = dt_add_task_eigenvalue(type, t->info.eigenvalue, t->info.id);
  if (rc == 0 && t->info.file_name_eigenvalue != 0)
    rc = dt_add_file_name_eigenvalue(t->info.file_name_eigenvalue, t->info.id);
  // The cache gets a copy of its own, since rec lives on this stack frame.
  if (rc == 0) rc = dt_add_task_info_to_cache(t, std::make_unique<dt_store_record>(rec));
  if (rc == 0 && type != DT_TYPE_FILE) rc = dt_add_task_to_order_list(t);
  if (rc != 0) {
    undo_creation(t, drew, streaming);
    // Writes out the disabling of the record, so that the failed task does not come back with the
    // next load.
    dt_set().store->flush();
    return rc;
  }
  // A paused or finished task gives the scheduler nothing to start, so the waiting marks change
  // only for a task created in the waiting state.
  if (type != DT_TYPE_FILE && !param->create_paused) {
    dt_set().no_task_waiting = false;
    if (dt_is_lan_task(t)) ++dt_sched().waiting_lan;
  }
  dt_have_task_changed();
  dt_set().store->flush();
  *id = t->info.id;
  return 0;
}

// Accepts one creation while the loader owns the map, checking what can be checked without map or
// store. A duplicate cannot be seen here and is reported later by run_urgent_creation. A second
// request is answered with EM_CALL_BUSY until the first has been carried out.
int create_urgent_task(const evm_create_task_param* p, uint32_t* id) {
  if (g_m.urgent) return EM_CALL_BUSY;
  // The text must hold at least n bytes: "abc" passes with n = 2 and fails with n = 4. A length of
  // 0 fails as well.
  auto text_ok = [](const char* s, uint32_t n, uint32_t max) { return s && n >= 1 && n <= max && strlen(s) >= n; };
  dt_param_context c = dt_make_param_context();
  if (p->type == DT_TYPE_BT) {
    if (!text_ok(p->seed_path, p->seed_path_length, 503)) return DT_BAD_SEED_PATH;
    std::string seed_path(p->seed_path, p->seed_path_length);
    tp_seed_info* seed = nullptr;
    int rc = em_tp_get_seed_info(seed_path.c_str(), c.encoding_mode, &seed);
    if (rc != 0) return rc;
    // Taken from the seed now, because the seed is released before any of the results is returned.
    bool ok = seed->file_count > 0 && seed->total_size > 0;
    std::vector<uint16_t> chosen;
    // No index array at all is allowed, but an array with a count of 0 is an error. The sorted
    // list only proves the indexes valid; the creation later starts from the caller's own list.
    if (ok && p->file_indexes) {
      rc = p->file_index_count == 0
               ? DT_EMPTY_INDEX_ARRAY
               : dt_check_and_sort_bt_file_index(p->file_indexes, p->file_index_count, seed->file_count, &chosen);
    }
    em_tp_release_seed_info(seed);
    if (!ok) return DT_BAD_SEED_PATH;
    if (rc != 0) return rc;
  } else {
    // The value computed into this buffer is not kept; the calls serve to reject input from which
    // no eigenvalue can be made.
    uint8_t ev[DT_EIGENVALUE_SIZE];
    uint32_t type = p->type;
    if (type == DT_TYPE_URL || type == DT_TYPE_ED2K || type == DT_TYPE_LAN) {
      if (!text_ok(p->url, p->url_length, DT_MAX_URL)) return DT_BAD_URL;
    }
    if (type == DT_TYPE_URL || type == DT_TYPE_ED2K) {
      // The replacement edits the text in place and returns its new length, so it works on a copy
      // and leaves the caller's URL as it was.
      std::string url(p->url, p->url_length);
      url.resize(dt_replace_url_bars(url.data(), static_cast<uint32_t>(url.size())));
      if (int rc = dt_get_url_eigenvalue(url.data(), static_cast<uint32_t>(url.size()), ev)) return rc;
    } else if (type == DT_TYPE_VCID || type == DT_TYPE_LAN) {
      if (dt_get_cid_eigenvalue(p->cid, ev) != 0) return DT_BAD_EIGENVALUE;
    } else if (type == DT_TYPE_MIRELO) {
      // This type is keyed by gcid, yet it also needs a valid cid and a known size, so all three
      // are checked.
      if (dt_get_cid_eigenvalue(p->gcid, ev) != 0) return DT_BAD_EIGENVALUE;
      uint8_t vcid[DT_EIGENVALUE_SIZE];
      if (!p->cid || kx_string_to_cid(p->cid, vcid) < 0) return DT_BAD_VCID;
      if (p->file_size == 0) return DT_NO_SIZE;
    } else if (type == DT_TYPE_FILE) {
      if (!text_ok(p->dir, p->dir_length, 255) || !text_ok(p->name, p->name_length, DT_MAX_NAME))
        return DT_FILE_MISSING;
      std::string d(p->dir, p->dir_length), n(p->name, p->name_length);
      if (int rc = dt_get_file_eigenvalue(d.c_str(), n.c_str(), ev)) return rc;
    } else {
      return DT_BAD_TYPE;
    }
  }
  // A null directory passes here; one that is given must exist already, as it is not created.
  if (p->dir) {
    if (!text_ok(p->dir, p->dir_length, 255)) return DT_BAD_DIRECTORY;
    if (!kx_file_exist(std::string(p->dir, p->dir_length).c_str())) return DT_BAD_DIRECTORY;
  }
  if (p->name) {
    if (!text_ok(p->name, p->name_length, DT_MAX_NAME)) return DT_BAD_NAME;
  } else if (p->type != DT_TYPE_URL && p->type != DT_TYPE_BT && p->type != DT_TYPE_ED2K && p->type != DT_TYPE_LAN) {
    return DT_BAD_NAME;
  }
  auto u = std::make_unique<urgent_param>();
  u->param = *p;
  // Copies at most n bytes, stopping at a terminator, and points the kept parameter at the copy. A
  // null source stays null, so "not given" survives the copying.
  auto keep = [](const char* s, uint32_t n, std::string* out, const char** ptr) {
    if (!s) return;
    out->assign(s, strnlen(s, n));
    *ptr = out->c_str();
  };
  keep(p->dir, p->dir_length, &u->dir, &u->param.dir);
  keep(p->name, p->name_length, &u->name, &u->param.name);
  keep(p->url, p->url_length, &u->url, &u->param.url);
  keep(p->referer, p->referer_length, &u->referer, &u->param.referer);
  keep(p->seed_path, p->seed_path_length, &u->seed_path, &u->param.seed_path);
  keep(p->cid, 40, &u->cid, &u->param.cid);
  keep(p->gcid, 40, &u->gcid, &u->param.gcid);
  if (p->user_data && p->user_data_length) {
    // Copied by length and not as text, since user data may contain zero bytes.
    u->user_data.assign(static_cast<const char*>(p->user_data), p->user_data_length);
    u->param.user_data = u->user_data.data();
  }
  if (p->file_indexes && p->file_index_count) {
    u->indexes.assign(p->file_indexes, p->file_indexes + p->file_index_count);
    u->param.file_indexes = u->indexes.data();
  }
  // The caller learns the id now; run_urgent_creation later makes the task under this same id.
  u->id = reserve_urgent_id();
  *id = u->id;
  g_m.urgent = std::move(u);
  return 0;
}

void run_urgent_creation() {
  // Must run after join_loader, as it uses map and store. Moving the parameter out first frees the
  // slot and makes this a single attempt.
  std::unique_ptr<urgent_param> u = std::move(g_m.urgent);
  if (!u) return;
  u->param.no_disk = 0;
  uint32_t id = u->id;
  dt_task_set& set = dt_set();
  // Keeps the counter from falling behind the id already handed out, so that the next id drawn
  // does not repeat it.
  if (set.counter.counter < id) set.counter.counter = id;
  set.store->save_counter(set.counter.counter);
  int rc = create_task_impl(&u->param, &id, false);
  if (rc == 0) {
    if (!u->param.create_paused) em_is_net_ok(1);
    return;
  }
  // Nobody waits for this creation any more: the failure goes to the
  // task-state callback, and queries on the id answer it.
  g_m.late_failures[u->id] = rc;
  kx_log_warn("task %u accepted while loading could not be created (%d)\n", u->id, rc);
  evm_task_info info{};
  info.task_id = u->id;
  info.state = DT_STATE_FAILED;
  info.type = u->param.type;
  info.failure_code = static_cast<uint32_t>(rc);
  em_notify_task_state_changed(u->id, &info);
}

// ---- streaming ----

int set_download_mode(dt_task* t, uint32_t mode, uint32_t duration) {
  // Mode 0 marks a task that is merely streamed, any other mode one that is kept. The change is
  // made in memory and then written to the task's user data; ordinary downloads and tasks without
  // disk files have no mode.
  if (t->info.id <= DT_VOD_ID_BASE) return DT_UNKNOWN_TASK;
  if (dt_is_vod_task_no_disk(t)) return DT_NOT_ITS_RECORD;
  // Compared as yes or no, so that going from one nonzero mode to another leaves the streaming
  // count alone.
  if ((mode != 0) != (t->download_mode.mode != 0)) {
    if (mode != 0) {
      if (dt_set().vod_task_num > 0) --dt_set().vod_task_num;
      dt_pri_level_down_impl(t->info.id, 0xFFFFFFFF);
    } else {
      ++dt_set().vod_task_num;
    }
  }
  t->download_mode.mode = mode;
  t->download_mode.time = dt_now_seconds();
  // A kept task with no duration given gets 0xFFFFFFFF, which mode_ran_out reads as having no end.
  // With mode 0 the duration is stored as passed.
  t->download_mode.duration = (duration == 0 && mode != 0) ? 0xFFFFFFFF : duration;
  uint8_t item[12];
  std::memcpy(item, &t->download_mode.mode, 4);
  std::memcpy(item + 4, &t->download_mode.time, 4);
  std::memcpy(item + 8, &t->download_mode.duration, 4);
  return dt_set_task_extra_item(t, DT_ITEM_DOWNLOAD_MODE, item, sizeof item);
}

// Stops a streaming task according to its state. A task without disk files is destroyed at the
// end, so callers must not use t afterwards.
void stop_vod_task_impl(dt_task* t) {
  uint32_t s = dt_get_task_state(t);
  if (s == DT_STATE_WAITING) {
    dt_stop_task_impl(t);
  } else if (s == DT_STATE_RUNNING) {
    // A running task is only asked to stop. The early return keeps it from being destroyed while
    // its engine task is still at work.
    t->stop_requested = 1;
    dt_sched().stop_waiting = true;
    return;
  } else if (s == DT_STATE_SUCCESS) {
    close_playback(t);
  }
  if (dt_is_vod_task_no_disk(t)) dt_destroy_task_impl(t, true);
}

// Makes room if needed and starts the task outside the normal order. Started and no room yet both
// give 18536, so it does not return 0; the reader is expected to ask again. After any other result
// the task may be gone, because it was stopped and perhaps destroyed.
int force_start_task(dt_task* t) {
  if (dt_is_running_task_full()) dt_stop_the_latest_task();
  int rc = dt_start_task_impl(t);
  if (rc == 0 || rc == DT_NO_ROOM) return 18536;
  stop_vod_task_impl(t);
  return rc;
}

// Tells whether a streamed task may be cleared away; with mode 0 that holds at any time. For time
// 1000 and duration 60 the answer is false at 1060 and true at 1061. If the clock was set back,
// the first test avoids an unsigned wrap and keeps the task.
bool mode_ran_out(const dt_task* t, uint32_t now) {
  const dt_download_mode& m = t->download_mode;
  if (m.mode == 0) return true;
  if (m.duration == 0xFFFFFFFF) return false;
  return now >= m.time && m.duration < now - m.time;
}

// With all set, every idle candidate goes. Otherwise the one with the earliest start time goes,
// round after round, until at most one is left: four candidates take three rounds.
void clear_vod_cache_impl(bool all) {
  for (;;) {
    uint32_t now = dt_now_seconds();
    // Collected before anything is destroyed, since destroying a task changes the map being
    // walked. The loop ends because a destroyed task is no longer a candidate in the next round.
    std::vector<dt_task*> candidates;
    for (auto& [id, t] : dt_set().tasks) {
      if (id <= DT_VOD_ID_BASE) continue;
      uint32_t s = dt_get_task_state(t.get());
      if (s == DT_STATE_WAITING || s == DT_STATE_RUNNING) continue;
      // A task the engine still holds, or whose file is open for reading, is in use and stays.
      if (!mode_ran_out(t.get(), now) || t->engine_task_id != 0 || t->playback_fd >= 0) continue;
      candidates.push_back(t.get());
    }
    if (all) {
      for (dt_task* t : candidates) dt_destroy_task_impl(t, true);
      return;
    }
    if (candidates.size() < 2) return;
    dt_task* oldest = candidates.front();
    for (dt_task* t : candidates) {
      if (t->info.start_time < oldest->info.start_time) oldest = t;
    }
    dt_destroy_task_impl(oldest, true);
  }
}

// Compares as text after trimming trailing slashes, so "/data/x/" equals "/data/x". An empty path
// counts as protected too.
bool is_home_or_root(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty() || p == "/") return true;
  const char* home = std::getenv("HOME");
  if (home) {
    std::string h = home;
    while (h.size() > 1 && h.back() == '/') h.pop_back();
    if (p == h) return true;
  }
  std::string sys = em_get_system_path();
  while (sys.size() > 1 && sys.back() == '/') sys.pop_back();
  return p == sys;
}

// With no tasks, the leftovers of streaming ("*.vd", "*.vd.cfg") directly in
// the cache directory go; nothing else there is touched.
void clean_cache_directory(const std::string& dir) {
  if (dir.empty() || is_home_or_root(dir)) return;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  // Names are gathered first, so that the directory does not change while it is being read.
  std::vector<std::string> victims;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    auto ends = [&](const char* suffix) {
      size_t k = std::strlen(suffix);
      // The strict comparison leaves a file named just ".vd" alone, as nothing precedes the
      // suffix.
      return n.size() > k && n.compare(n.size() - k, k, suffix) == 0;
    };
    if (ends(".vd") || ends(".vd.cfg")) victims.push_back(n);
  }
  ::closedir(d);
  std::string base = dir.back() == '/' ? dir : dir + "/";
  for (const std::string& n : victims) {
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link with a matching name stays, and so does
    // a directory.
    if (::lstat((base + n).c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink((base + n).c_str());
  }
}

// Points a task at the cache directory. The new name value is worked out and checked for a clash
// before anything changes, so an error returned here leaves store and index untouched.
int correct_task_path(dt_task* t, const std::string& cache) {
  if (cache.empty()) return DT_BAD_DIRECTORY;
  const std::string* dir = dt_get_task_file_path(t);
  if (!dir) return DT_SHORT_READ;
  if (strcasecmp(dir->c_str(), cache.c_str()) == 0) return 0;
  const std::string* name_p = dt_get_task_file_name(t);
  std::string name = name_p ? *name_p : std::string();
  uint32_t value = 0;
  // Without a name yet, value stays 0 and the name index is not touched further down.
  if (!name.empty()) {
    int rc = dt_generate_file_name_eigenvalue(cache.data(), static_cast<uint32_t>(cache.size()), name.data(),
                                              static_cast<uint32_t>(name.size()), &value);
    if (rc != 0) return rc;
    auto owner = dt_set().names.find(value);
    if (owner != dt_set().names.end() && owner->second != t->info.id) return DT_NAME_TAKEN;
  }
  // The answer is 0 although the path stays as it is; such a task is not repointed.
  if (dt_get_task_type(t) == DT_TYPE_BT) return 0;
  uint32_t old = t->info.file_name_eigenvalue;
  std::string dir_copy = cache;
  // The memory copy follows the store, so the task and its file agree.
  int rc = dt_save_task_path(t, dir_copy);
  if (rc != 0) return rc;
  if (value != 0) {
    // The old entry is removed only if it is this task's own, since another task may hold that
    // value.
    auto it = dt_set().names.find(old);
    if (it != dt_set().names.end() && it->second == t->info.id) dt_set().names.erase(it);
    dt_set().names[value] = t->info.id;
    t->info.file_name_eigenvalue = value;
    dt_set_task_change(t, DT_CHANGE_NAME);
  }
  return 0;
}

void correct_all_tasks_path() {
  std::string cache = vod_cache_path();
  if (dt_get_task_num_in_map() == 0) {
    clean_cache_directory(cache);
    return;
  }
  // Only tasks made for streaming live in the cache directory; an ordinary
  // download keeps the directory its files are in.
  std::vector<dt_task*> tasks;
  for (auto& [id, t] : dt_set().tasks) {
    if (id > DT_VOD_ID_BASE) tasks.push_back(t.get());
  }
  // Results are ignored, so one task that cannot be changed does not hold up the others.
  for (dt_task* t : tasks) correct_task_path(t, cache);
}

}  // namespace

// ---- module ----

int init_download_manager_module() {
  g_m.cache_path_changed = false;
  g_m.late_failures.clear();
  int32_t cache = 8;
  em_settings_get_int_item("download_task.max_cache_num", &cache);
  int32_t max_running = 3;
  em_settings_get_int_item("system.max_running_tasks", &max_running);
  // Set to 0 at each start, so values from an earlier run do not carry over; the streaming
  // handlers set them again.
  for (const char* key : {"system.download_piece_size", "system.vod_cache_size", "system.vod_buffer_size",
                          "system.vod_buffer_time"})
    em_settings_set_int_item(key, 0);
  em_settings_set_str_item("system.vod_cache_path", "");
  // Zero or a negative number falls back to the default; cast to unsigned, a negative one would
  // become a huge limit.
  dt_reset_task_set(cache > 0 ? static_cast<uint32_t>(cache) : 8);
  dt_reset_schedule(max_running > 0 ? static_cast<uint32_t>(max_running) : 3);
  dt_task_set& set = dt_set();
  set.store = std::make_unique<dt_task_store>(em_get_system_path());
  set.store->set_clock(kx_clock_ms);
  int rc = set.store->create();
  if (rc == 0) rc = set.store->get_counter(&set.counter.counter);
  if (rc != 0) {
    // Without its store the module stays unstarted, and passes and loading return at once.
    set.store.reset();
    return rc == 0x0FFFFFFF ? -1 : rc;
  }
  g_m.loader_busy.store(false);
  g_m.started = true;
  return 0;
}

// The order matters: the pending pass is cancelled and the loader ended before the map it writes
// is cleared, and background deletions are waited for before the store goes.
int uninit_download_manager_module() {
  dt_cancel_next();
  g_m.loader_busy.store(false);
  join_loader();
  g_m.urgent.reset();
  dt_wait_background_delete();
  wait_reserve_threads();
  dt_clear_task_map();
  dt_clear_order_list();
  if (dt_set().store) dt_set().store->close(true);
  dt_set().store.reset();
  g_m.started = false;
  return 0;
}

int dt_load_tasks() {
  // A loader that has finished but was not joined also blocks a new one, because its handle would
  // be overwritten. These cases return 0, as nothing went wrong.
  if (!g_m.started || busy() || g_m.loader_running) return 0;
  dt_set().store->close(true);
  // Set before the thread starts. Set afterwards, it could follow the loader's own clearing and
  // leave the module busy for ever.
  g_m.loader_busy.store(true);
  int rc = kx_create_task(loader_thread, 4096, nullptr, &g_m.loader);
  if (rc != 0) {
    g_m.loader_busy.store(false);
    return rc;
  }
  g_m.loader_running = true;
  return 0;
}

bool dt_is_task_locked() { return busy(); }

void dt_set_load_hook_for_test(void (*hook)()) { g_m.load_hook = hook; }

// Saves everything and empties the memory, ending a running load first. The store object stays, so
// the tasks can be loaded again.
void dt_clear() {
  if (!g_m.started) return;
  g_m.loader_busy.store(false);
  join_loader();
  g_m.urgent.reset();
  dt_task_set& set = dt_set();
  set.store->save_counter(set.counter.counter);
  // The list of running tasks is saved while they still run; after dt_stop_tasks there would be
  // nothing to list. The tasks are saved after the stop, so that their final state is what gets
  // written.
  dt_save_running_tasks(true);
  dt_save_order_list();
  dt_stop_tasks();
  dt_save_tasks();
  dt_wait_background_delete();
  set.store->close(true);
  dt_clear_order_list();
  dt_clear_task_map();
  dt_clear_running_table();
  dt_sched().running = dt_sched().running_lan = dt_sched().running_vod = 0;
}

// Like dt_clear, it saves the running list and stops the tasks, but they stay in memory for
// dt_restart_tasks to start again from that list.
int dt_clear_running_tasks_before_restart_ev() {
  if (!g_m.started || busy()) return 0;
  dt_save_running_tasks(true);
  dt_save_order_list();
  dt_stop_tasks();
  dt_sched().need_notify = false;
  dt_save_tasks();
  return 0;
}

int dt_restart_tasks() {
  if (!g_m.started) return 0;
  if (busy()) return EM_CALL_BUSY;
  dt_load_running_tasks();
  return dt_save_tasks();
}

// One scheduling pass. Work postponed during loading comes first, then running tasks are brought
// up to date, new ones are started, and the results are saved.
void dt_scheduler() {
  if (!g_m.started || busy()) return;
  dt_schedule_state& s = dt_sched();
  if (s.in_pass) return;
  // Guards against a pass started from within a pass. There is no return between here and the
  // reset at the end, and a new one would have to clear the mark.
  s.in_pass = true;
  join_loader();
  if (g_m.cache_path_changed) {
    g_m.cache_path_changed = false;
    correct_all_tasks_path();
  }
  // Done before tasks are picked, so that the new task can be started in this same pass.
  run_urgent_creation();
  dt_update_running_task();
  dt_clear_dead_task();
  if (em_is_net_ok(0)) {
    // The list saved by the previous run is loaded once, and only if tasks are to start by
    // themselves.
    if (em_is_task_auto_start() && !s.running_loaded) dt_load_running_tasks();
    s.need_notify = true;
    dt_start_next_task();
  }
  dt_save_running_tasks(false);
  dt_save_order_list();
  dt_save_tasks();
  dt_task_set& set = dt_set();
  set.store->close(false);
  // Compacting rewrites the store, so the tasks in memory, which carry offsets into it, are saved
  // and dropped first and then loaded afresh.
  if (set.store->clear_up_due(s.running != 0)) {
    dt_clear();
    g_m.started = true;
    if (set.store->compact() == 0) {
      set.store->close(true);
      // Here the load runs on this thread. The mark is needed because the loader's body takes a
      // cleared mark as a cancellation; join_loader then finds no thread and just settles the id
      // counter.
      g_m.loader_busy.store(true);
      load_body();
      join_loader();
    }
  }
  s.in_pass = false;
}

void dt_stop_all_waiting_tasks() {
  if (g_m.started && !busy()) dt_stop_all_waiting_tasks_impl();
}

int dt_set_max_running_task(uint32_t count) {
  // The limit is taken even while tasks are loading; only stopping the surplus has to wait for the
  // map.
  dt_sched().max_running = count;
  if (g_m.started && !busy() && dt_sched().running >= count) dt_stop_over_running_task();
  return 0;
}

// ---- handlers ----

int dt_create_task(const evm_create_task_param* param, uint32_t* task_id) {
  // Works on a copy so that no_disk can be overruled without changing the caller's parameter.
  evm_create_task_param copy = *param;
  *task_id = 0;
  if (busy()) return create_urgent_task(&copy, task_id);
  join_loader();
  copy.no_disk = 0;
  uint32_t id = 0;
  int rc = create_task_impl(&copy, &id, false);
  *task_id = id;
  // The id is passed on before this test, so with DT_DUPLICATE the caller learns which task
  // already exists. After other failures it is 0.
  if (rc != 0) return rc;
  if (!copy.create_paused) em_is_net_ok(1);
  dt_post_next();
  return 0;
}

int dt_start_task(uint32_t task_id) {
  if (busy()) return EM_CALL_BUSY;
  dt_task* t = find(task_id);
  if (!t) return DT_NO_TASK_ID;
  uint32_t s = dt_get_task_state(t);
  if (s != DT_STATE_PAUSED && s != DT_STATE_FAILED) return DT_WRONG_STATE;
  // With all bytes already there, the task goes straight to success, without a disk check, and
  // leaves the order list. Otherwise free space is checked before the state changes, so a refusal
  // leaves the task as it was.
  if (!complete(t)) {
    const std::string* dir = dt_get_task_file_path(t);
    if (!dir) return DT_BAD_DIRECTORY;
    if (int rc = dt_check_task_free_disk(t, dir->c_str())) return rc;
    dt_set_task_state(t, DT_STATE_WAITING);
    if (dt_is_lan_task(t)) ++dt_sched().waiting_lan;
  } else {
    dt_set_task_state(t, DT_STATE_SUCCESS);
    dt_remove_task_from_order_list(t);
  }
  dt_post_next();
  return 0;
}

int dt_stop_task(uint32_t task_id) {
  if (busy()) return EM_CALL_BUSY;
  dt_task* t = find(task_id);
  if (!t) return DT_NO_TASK_ID;
  // The task being watched cannot be paused from here; dt_stop_vod_task has to release it first.
  if (task_id == dt_sched().current_vod) return DT_PAUSE_CURRENT_VOD;
  if (dt_is_vod_task(t)) {
    stop_vod_task_impl(t);
    dt_post_next();
    return 0;
  }
  // A running task is only marked, so 0 means the stop was accepted, not that it has happened. A
  // finished task lets its file go but still answers DT_WRONG_STATE.
  switch (dt_get_task_state(t)) {
    case DT_STATE_SUCCESS:
      close_playback(t);
      return DT_WRONG_STATE;
    case DT_STATE_RUNNING:
      t->stop_requested = 1;
      dt_sched().stop_waiting = true;
      break;
    case DT_STATE_WAITING:
      dt_stop_task_impl(t);
      break;
    default:
      return DT_WRONG_STATE;
  }
  dt_post_next();
  return 0;
}

int dt_destroy_task(uint32_t task_id, int32_t delete_files) {
  if (busy()) return EM_CALL_BUSY;
  dt_task* t = find(task_id);
  if (!t) return DT_NO_TASK_ID;
  // The engine and the playback descriptor let go of the files before they may be deleted. A
  // streaming task loses its files whatever delete_files says.
  if (t->engine_task_id != 0) dt_stop_task_impl(t);
  close_playback(t);
  dt_destroy_task_impl(t, dt_is_vod_task(t) || delete_files != 0);
  dt_post_next();
  return 0;
}

namespace {

int task_info(uint32_t task_id, evm_task_info* info, dt_fill_mode mode) {
  if (busy()) return EM_CALL_BUSY;
  dt_task* t = find(task_id);
  if (!t) {
    // An urgent creation that failed has no task in the map; its stored code is the answer for the
    // id the caller was given.
    auto late = g_m.late_failures.find(task_id);
    return late != g_m.late_failures.end() ? late->second : DT_NO_TASK_ID;
  }
  return dt_fill_task_info(t, mode, dt_sched().current_vod, info);
}

}  // namespace

int dt_get_task_info(uint32_t task_id, evm_task_info* info) { return task_info(task_id, info, DT_FILL_INFO); }

int dt_get_task_download_info(uint32_t task_id, evm_task_info* info) {
  return task_info(task_id, info, DT_FILL_DOWNLOAD_INFO);
}

int dt_get_task_running_status(uint32_t task_id, evm_running_status* status) {
  if (busy()) return EM_CALL_BUSY;
  return dt_get_running_task(task_id, status);
}

int dt_get_task_url(uint32_t task_id, char* url) {
  if (busy()) return EM_CALL_BUSY;
  dt_task* t = find(task_id);
  if (!t) return DT_NO_TASK_ID;
  uint32_t type = dt_get_task_type(t);
  if (type != DT_TYPE_URL && type != DT_TYPE_ED2K && type != DT_TYPE_LAN) return DT_BAD_TYPE;
  dt_store_record rec;
  if (dt_get_task_record(t, &rec) != 0 || rec.url.empty()) return DT_BAD_URL;
  // The caller's buffer must hold 512 bytes: at most 511 of the URL and the terminator. A longer
  // URL is cut.
  size_t n = std::min<size_t>(rec.url.size(), 511);
  std::memcpy(url, rec.url.data(), n);
  url[n] = '\0';
  return 0;
}

int dt_get_task_user_data(uint32_t task_id, void* buffer, uint32_t* length) {
  if (busy()) return EM_CALL_BUSY;
  dt_task* t = find(task_id);
  if (!t) return DT_NO_TASK_ID;
  // data will point into this block, so it has to live until the copy is done.
  std::string block;
  if (int rc = dt_get_task_user_data_impl(t, &block)) return rc;
  const uint8_t* data = nullptr;
  uint32_t n = 0;
  if (int rc = dt_get_task_common_user_data(reinterpret_cast<const uint8_t*>(block.data()),
                                            static_cast<uint32_t>(block.size()), &data, &n))
    return rc;
  // On success the length is left unchanged. With a null or short buffer it receives the size
  // needed: 100 bytes of data and a length of 64 give EM_BUFFER_TOO_SMALL and 100.
  if (buffer && *length >= n) {
    std::memcpy(buffer, data, n);
    return 0;
  }
  *length = n;
  return EM_BUFFER_TOO_SMALL;
}

int dt_get_all_task_ids(uint32_t* ids, uint32_t* count) {
  if (busy()) return EM_CALL_BUSY;
  std::vector<uint32_t> listed;
  for (auto& [id, t] : dt_set().tasks) {
    if (!dt_is_vod_task(t.get())) listed.push_back(id);
  }
  // The count is set to the full number in either case, so a first call with null ids asks for the
  // size. Such a call answers EM_BUFFER_TOO_SMALL even if the list is empty.
  uint32_t n = static_cast<uint32_t>(listed.size());
  int rc = EM_BUFFER_TOO_SMALL;
  if (ids && *count >= n) {
    std::copy(listed.begin(), listed.end(), ids);
    rc = 0;
  }
  *count = n;
  return rc;
}

int dt_get_task_id_by_eigenvalue(const uint8_t* eigenvalue, uint32_t* task_id) {
  if (busy()) return EM_CALL_BUSY;
  evm_eigenvalue key;
  // Copied out because a byte pointer need not be aligned for the struct.
  std::memcpy(&key, eigenvalue, sizeof key);
  uint8_t ev[DT_EIGENVALUE_SIZE] = {};
  switch (key.type) {
    case DT_TYPE_BT:
    case DT_TYPE_VCID:
    case DT_TYPE_MIRELO:
    case DT_TYPE_LAN: {
      // The key holds 40 characters without a terminator; the zeroed 41st byte supplies it.
      char hex[41] = {};
      std::memcpy(hex, key.hex, 40);
      dt_get_cid_eigenvalue(hex, ev);
      break;
    }
    case DT_TYPE_URL:
    case DT_TYPE_ED2K:
      if (!key.url) return DT_NOT_ITS_RECORD;
      dt_get_url_eigenvalue(key.url, key.url_length, ev);
      break;
    default:
      return DT_BAD_TYPE;
  }
  uint32_t id = 0;
  if (!dt_is_task_exist(key.type, ev, &id)) return DT_NOT_ITS_RECORD;
  *task_id = id;
  return 0;
}

// Zero stands for busy, unknown and not held by the engine alike.
uint32_t dt_get_task_inner_id(uint32_t task_id) {
  if (busy()) return 0;
  dt_task* t = find(task_id);
  return t ? t->engine_task_id : 0;
}

// ---- streaming handlers ----

int dt_set_vod_cache_path(const char* path) {
  // The probe names a file inside the directory.
  std::string dir = path;
  if (dir.empty() || dir.back() != '/') dir += '/';
  int rc = kx_test_path_writable(dir.c_str());
  if (rc == 0) rc = em_settings_set_str_item("system.vod_cache_path", path);
  // The correction reads the stored setting, so after a failed probe it works with the earlier
  // path. During loading it is left to the next pass.
  if (busy()) {
    g_m.cache_path_changed = true;
  } else {
    correct_all_tasks_path();
  }
  return rc;
}

int dt_set_vod_cache_size(uint32_t size) {
  em_settings_set_int_item("system.vod_cache_size", static_cast<int32_t>(size));
  return 0;
}

int dt_clear_vod_cache() {
  if (busy()) return EM_CALL_BUSY;
  clear_vod_cache_impl(true);
  return 0;
}

int dt_set_vod_buffer_time(uint32_t time) {
  int rc = em_settings_set_int_item("system.vod_buffer_time", static_cast<int32_t>(time));
  // The setting is kept in any case; a running engine has to be told separately.
  if (rc == 0 && em_is_ev_running()) iev_vod_set_buffer_time(static_cast<int32_t>(time));
  return rc;
}

int dt_set_vod_buffer_size(uint32_t size) {
  int rc = em_settings_set_int_item("system.vod_buffer_size", static_cast<int32_t>(size));
  // The engine receives 1024 times the stored number: a setting of 2048 becomes 2097152.
  if (rc == 0 && em_is_ev_running()) iev_vod_set_vod_buffer_size(static_cast<int32_t>(size * 1024));
  return rc;
}

int dt_create_vod_task(const evm_vod_task_param* v, uint32_t* task_id) {
  *task_id = 0;
  if (busy()) return EM_CALL_BUSY;
  join_loader();
  // Old streamed tasks go before the new one is made, which frees their space for it.
  clear_vod_cache_impl(false);
  std::string cache = vod_cache_path();
  if (cache.empty()) return DT_BAD_DIRECTORY;
  evm_create_task_param p{};
  p.type = v->type;
  p.url = v->url;
  p.url_length = v->url_length;
  p.referer = v->referer;
  p.referer_length = v->referer_length;
  p.seed_path = v->seed_path;
  p.seed_path_length = v->seed_path_length;
  p.file_indexes = v->file_indexes;
  p.file_index_count = v->file_index_count;
  p.cid = v->cid;
  p.file_size = v->file_size;
  p.gcid = v->gcid;
  p.user_data = v->user_data;
  p.user_data_length = v->user_data_length;
  // Points into the local string, which outlives the creation call.
  p.dir = cache.c_str();
  p.dir_length = static_cast<uint32_t>(cache.size());
  uint32_t id = 0;
  int rc = create_task_impl(&p, &id, true);
  dt_task* t = nullptr;
  // Content that is known already is no error here: the existing task is streamed, provided its
  // directory is known and the disk has room.
  if (rc == DT_DUPLICATE) {
    t = find(id);
    const std::string* dir = t ? dt_get_task_file_path(t) : nullptr;
    rc = !t ? DT_NO_TASK_ID : (dir ? dt_check_task_free_disk(t, dir->c_str()) : DT_BAD_DIRECTORY);
  } else if (rc == 0) {
    t = find(id);
  }
  // A task found in the removed state is brought back before its id is given out.
  if (rc == 0 && t && dt_get_task_state(t) == DT_STATE_REMOVED) rc = dt_recover_task_impl(t);
  if (rc != 0) return rc;
  *task_id = id;
  em_is_net_ok(1);
  dt_post_next();
  return 0;
}

int dt_vod_start_task(uint32_t task_id) {
  if (busy()) return EM_CALL_BUSY;
  dt_task* t = find(task_id);
  if (!t) return DT_NO_TASK_ID;
  uint32_t s = dt_get_task_state(t);
  if (s != DT_STATE_PAUSED && s != DT_STATE_FAILED) return DT_WRONG_STATE;
  int rc = 0;
  if (complete(t)) {
    dt_set_task_state(t, DT_STATE_SUCCESS);
    dt_remove_task_from_order_list(t);
  } else {
    const std::string* dir = dt_get_task_file_path(t);
    rc = dir ? dt_check_task_free_disk(t, dir->c_str()) : DT_BAD_DIRECTORY;
    if (rc == 0) {
      // Remembered so that dt_stop_vod_task stops this download again after the streaming instead
      // of letting it run on.
      if (!dt_is_vod_task(t) && s == DT_STATE_PAUSED) t->paused_before_streaming = 1;
      dt_set_task_state(t, DT_STATE_WAITING);
      if (dt_is_lan_task(t)) ++dt_sched().waiting_lan;
      // An advert does not wait for its turn in a pass. The forced start answers 18536 when it
      // went well, and that code is passed on to the caller.
      if (t->advert) rc = force_start_task(t);
    }
  }
  if (rc == DT_NO_ROOM) rc = 0;
  if (rc == 0) dt_post_next();
  return rc;
}

// Serves a read from the engine or from the finished file, depending on the state. 18536 means the
// task was set going and the caller should try again.
int dt_vod_read_file(uint32_t task_id, uint64_t position, uint64_t length, void* buffer, uint32_t block_time_ms) {
  if (busy()) return EM_CALL_BUSY;
  dt_task* t = find(task_id);
  if (!t) return DT_NO_TASK_ID;
  if (t->stop_requested) return DT_WRONG_STATE;
  // A position equal to the size is allowed; for 100 bytes, 100 passes and 101 does not. While the
  // size is unknown only position 0 is accepted.
  if (position > t->info.file_size || (t->info.file_size == 0 && position > 0)) return EM_INVALID_ARGUMENT;
  dt_schedule_state& s = dt_sched();
  int rc = 0;
  switch (dt_get_task_state(t)) {
    case DT_STATE_RUNNING:
      rc = iev_vod_read_file(t->engine_task_id, position, length, static_cast<uint8_t*>(buffer),
                             static_cast<int32_t>(block_time_ms));
      break;
    case DT_STATE_SUCCESS: {
      // A finished task is read from its file, whatever its kind: starting
      // it again would race the deletion of its engine task (4216), and the
      // reader would wait for ever on "not yet". Only a file that cannot be
      // opened starts it again.
      bool opened = t->playback_fd >= 0;
      if (!opened) {
        const std::string* dir = dt_get_task_file_path(t);
        const std::string* name = dir ? dt_get_task_file_name(t) : nullptr;
        if (dir && name) {
          std::string path = *dir;
          if (path.empty() || path.back() != '/') path += '/';
          path += *name;
          int fd = -1;
          if (kx_open_ex(path.c_str(), 2, &fd) == 0) {
            // Kept open for the reads that follow; stopping or destroying the task closes it.
            t->playback_fd = fd;
            opened = true;
          }
        }
      }
      if (opened) {
        // The whole length, in 64 bits.
        ssize_t got = ::pread(t->playback_fd, buffer, static_cast<size_t>(length), static_cast<off_t>(position));
        rc = got < 0 ? errno : 0;
      } else {
        // A finished task has left the order list, so it must be put back before it can wait for a
        // start.
        dt_info_set_state(&t->info, DT_STATE_WAITING);
        dt_add_task_to_order_list(t);
        rc = force_start_task(t);
      }
      break;
    }
    case DT_STATE_FAILED:
      // A read does not start a failed task again: the reader would take
      // the forced start's 18536 for "not yet" and wait for data that no
      // source serves; it learns of the failure from the task's state. A
      // resume (a new load) still restarts it.
      return DT_WRONG_STATE;
    case DT_STATE_WAITING:
    case DT_STATE_PAUSED: {
      const std::string* dir = dt_get_task_file_path(t);
      // Without room on the disk a start would be pointless, so the task also gives up its place
      // as the current streaming task.
      rc = dir ? dt_check_task_free_disk(t, dir->c_str()) : DT_BAD_DIRECTORY;
      if (rc != 0) {
        if (s.current_vod == task_id) s.current_vod = 0;
      } else {
        rc = force_start_task(t);
      }
      break;
    }
    default:
      return DT_WRONG_STATE;
  }
  // Both codes mean that streaming goes on, and with any other the task may be gone, so t is used
  // only inside this branch.
  if (rc == 0 || rc == 18536) {
    s.current_vod = task_id;
    // A finished ordinary download needs no engine, but while it is watched it counts as one
    // streaming task. dt_stop_vod_task takes this back under the matching condition.
    if (complete(t) && !dt_is_vod_task(t) && !t->advert && s.running_vod == 0) s.running_vod = 1;
  }
  return rc;
}

int dt_stop_vod_task(uint32_t task_id) {
  if (busy()) return EM_CALL_BUSY;
  dt_task* t = find(task_id);
  if (!t) return DT_NO_TASK_ID;
  dt_schedule_state& s = dt_sched();
  if (s.current_vod == task_id) {
    s.current_vod = 0;
    if (complete(t) && !dt_is_vod_task(t) && !t->advert && s.running_vod != 0) --s.running_vod;
  }
  int rc = 0;
  if (dt_is_vod_task(t)) {
    stop_vod_task_impl(t);
  } else if (t->advert || t->paused_before_streaming || s.running > 1) {
    switch (dt_get_task_state(t)) {
      case DT_STATE_SUCCESS:
        close_playback(t);
        rc = DT_WRONG_STATE;
        break;
      case DT_STATE_RUNNING:
        t->stop_requested = 1;
        t->resume_after_stop = 1;
        s.stop_waiting = true;
        break;
      case DT_STATE_WAITING:
        dt_stop_task_impl(t);
        break;
      default:
        rc = DT_WRONG_STATE;
    }
  } else {
    // A finished task read from its file lets the file go.
    if (dt_get_task_state(t) == DT_STATE_SUCCESS) close_playback(t);
    rc = iev_stop_vod(t->engine_task_id);
  }
  if (rc == 0) dt_post_next();
  return rc;
}

int dt_vod_get_buffer_percent(uint32_t task_id, uint32_t* percent) {
  if (busy()) return EM_CALL_BUSY;
  dt_task* t = find(task_id);
  if (!t) return DT_NO_TASK_ID;
  switch (dt_get_task_state(t)) {
    case DT_STATE_SUCCESS:
      *percent = 100;
      return 0;
    case DT_STATE_RUNNING: {
      int32_t p = 0;
      int rc = iev_vod_get_buffer_percent(t->engine_task_id, &p);
      // The caller's value is written only on success; after an engine error it keeps what it had.
      if (rc == 0) *percent = static_cast<uint32_t>(p);
      return rc;
    }
    default:
      return DT_WRONG_STATE;
  }
}

int dt_vod_is_download_finished(uint32_t task_id, uint32_t* finished) {
  if (busy()) return EM_CALL_BUSY;
  dt_task* t = find(task_id);
  if (!t) return DT_NO_TASK_ID;
  switch (dt_get_task_state(t)) {
    case DT_STATE_SUCCESS:
      *finished = 1;
      return 0;
    // While the task runs, the engine is asked, since the stored state turns to success only
    // later.
    case DT_STATE_RUNNING: {
      int32_t f = 0;
      int rc = iev_vod_is_download_finished(t->engine_task_id, &f);
      if (rc == 0) *finished = static_cast<uint32_t>(f);
      return rc;
    }
    default:
      return DT_WRONG_STATE;
  }
}

int dt_vod_get_bitrate(uint32_t task_id, uint32_t file_index, uint32_t* bitrate) {
  if (busy()) return EM_CALL_BUSY;
  dt_task* t = find(task_id);
  if (!t) return DT_NO_TASK_ID;
  if (dt_get_task_state(t) != DT_STATE_RUNNING) return DT_WRONG_STATE;
  return iev_vod_get_bitrate(t->engine_task_id, static_cast<int32_t>(file_index), bitrate);
}

int dt_vod_get_download_position(uint32_t task_id, uint64_t* position) {
  if (busy()) return EM_CALL_BUSY;
  dt_task* t = find(task_id);
  if (!t) return DT_NO_TASK_ID;
  switch (dt_get_task_state(t)) {
    case DT_STATE_SUCCESS:
      *position = t->info.file_size;
      return 0;
    // Only the engine knows how far a running task has come; for a finished one the position is
    // the whole size.
    case DT_STATE_RUNNING:
      return iev_vod_get_download_position(t->engine_task_id, position);
    default:
      return DT_WRONG_STATE;
  }
}

int dt_vod_get_download_mode(uint32_t task_id, uint32_t* mode, int32_t* remaining) {
  if (busy()) return EM_CALL_BUSY;
  dt_task* t = find(task_id);
  if (!t) return DT_NO_TASK_ID;
  // An ordinary download is always kept, so it reports mode 1 and -1 for the remaining time.
  if (task_id <= DT_VOD_ID_BASE) {
    *mode = 1;
    *remaining = -1;
    return 0;
  }
  if (dt_is_vod_task_no_disk(t)) return DT_NOT_ITS_RECORD;
  const dt_download_mode& m = t->download_mode;
  *mode = m.mode;
  // Zero covers both no mode and no end. Otherwise, with time 1000 and duration 60, 20 seconds
  // remain at 1040; at 1070 the unsigned difference wraps and the cast turns it into -10.
  if (m.mode == 0 || m.duration == 0xFFFFFFFF) {
    *remaining = 0;
  } else {
    *remaining = static_cast<int32_t>(m.duration + m.time - dt_now_seconds());
  }
  return 0;
}

int dt_vod_report(uint32_t task_id, vod_play_report* report) {
  if (busy()) return EM_CALL_BUSY;
  dt_task* t = find(task_id);
  if (!t) return DT_NO_TASK_ID;
  // Word 17 (offset 68) carries the advert mark.
  if (report) report->_words[17] = t->advert;
  // Without an engine task there is nothing more to ask, and the answer is still 0 with the advert
  // mark filled in.
  if (dt_get_task_state(t) != DT_STATE_RUNNING) return 0;
  return iev_vod_report(t->engine_task_id, report);
}
