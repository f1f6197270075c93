/*
 * Keeps the process's set of download tasks in memory and in step with the task store. The single
 * g_set owns the task objects and holds the lookup maps beside them, by id, by content eigenvalue
 * and by file name, as well as small caches of text and full records. Changes to the 72-byte part
 * take the cheap path: a setter edits info and marks a bit, and dt_save_task_to_file later writes
 * that part in place. Changes to a variable part go through rewrite_with at once, which needs a
 * whole new record. A store_offset of 0 means the task has no record yet, which works because
 * records start far beyond the file's first byte.
 */
#include "evm/download_manager/dt_tasks.h"

#include <strings.h>

#include <cstring>
#include <functional>

#include "evm/download_manager/dt_user_data.h"
#include "evm/ev_interface/ev_interface.h"
#include "evm/scheduler/scheduler.h"
#include "evm/settings/em_settings.h"
#include "runtime/common/clock.h"
#include "runtime/interface/file.h"

namespace {

dt_task_set g_set;

dt_eigen_key key_of(const uint8_t* eigenvalue) {
  dt_eigen_key k{};
  std::memcpy(k.data(), eigenvalue, DT_EIGENVALUE_SIZE);
  return k;
}

// Used both when a task enters the map and when it leaves, so id and download_mode.mode must give
// the same answer at both times for vod_task_num to balance.
bool counts_as_vod(const dt_task* t) { return t->info.id > DT_VOD_ID_BASE && t->download_mode.mode == 0; }

// Bits 4 to 8 are compared together and must read exactly 1: 0x0012 & 0x1F0 is 0x10 and passes,
// while 0x0030 and 0x0110 do not.
bool is_running_info(const dt_task_info& info) { return (info.flags & 0x1F0) == 0x10; }

// The task's record rewritten with a changed variable part: the new copy is
// appended before the old one is disabled.
int rewrite_with(dt_task* t, const std::function<void(dt_store_record*)>& change) {
  // All edits are made on a copy. Until the store has accepted the new record, the task's info,
  // offset and caches stay as they were, so an early return leaves the task unchanged.
  dt_store_record rec;
  int rc = dt_get_task_record(t, &rec);
  if (rc != 0) return rc;
  change(&rec);
  uint16_t crc = 0;
  uint32_t length = 0;
  // Called for its side work, as crc and length are not used here: it sets the lengths in rec.info
  // from the changed parts and refuses parts over the limits before anything is written.
  if ((rc = dt_get_task_crc_value(&rec, &crc, &length)) != 0) return rc;
  if (t->store_offset != 0) {
    uint32_t offset = 0;
    if ((rc = g_set.store->rewrite(t->store_offset, &rec, &offset)) != 0) return rc;
    t->store_offset = offset;
    // The new record was built from the current t->info, so it already carries the pending
    // fixed-part changes and no separate save is due.
    t->changed = 0;
  }
  // Brings the new lengths and flags into the task. It has to come before the move below, which
  // empties rec.
  t->info = rec.info;
  if (t->full) {
    *t->full = std::move(rec);
  }
  // The cached name and directory may be the old ones; dropping them makes the next getter read
  // the new record.
  g_set.name_cache.remove(t->info.id);
  g_set.path_cache.remove(t->info.id);
  return g_set.store->flush();
}

}  // namespace

dt_task_set& dt_set() { return g_set; }

// Types that share a map also share its keys: a URL task and an ED2K task with equal eigenvalues
// count as the same task. DT_MAP_NONE is no valid index, so callers test for it before touching
// g_set.eigen.
dt_eigen_map dt_map_of_type(uint32_t type) {
  switch (type) {
    case DT_TYPE_URL:
    case DT_TYPE_ED2K:
      return DT_MAP_URL;
    case DT_TYPE_BT:
      return DT_MAP_BT;
    case DT_TYPE_VCID:
    case DT_TYPE_LAN:
      return DT_MAP_VCID;
    case DT_TYPE_MIRELO:
      return DT_MAP_MIRELO;
    case DT_TYPE_FILE:
      return DT_MAP_FILE;
    default:
      return DT_MAP_NONE;
  }
}

// The clear comes first because it leaves the path and name caches with a limit of 8, which the
// lines below replace with cache_limit. The store pointer is not touched.
void dt_reset_task_set(uint32_t cache_limit) {
  dt_clear_task_map();
  g_set.counter = {};
  g_set.full_cache = dt_full_info_cache(cache_limit);
  g_set.path_cache = dt_text_cache(cache_limit);
  g_set.name_cache = dt_text_cache(cache_limit);
  g_set.saved = true;
  g_set.no_task_waiting = false;
}

// ---- records and maps ----

dt_task* dt_get_task_from_map(uint32_t id) {
  auto it = g_set.by_id.find(id);
  return it == g_set.by_id.end() ? nullptr : it->second;
}

// Takes ownership even when it refuses: on DT_ID_PRESENT the passed task is destroyed on return.
int dt_add_task_to_map(std::unique_ptr<dt_task> task) {
  uint32_t id = task->info.id;
  if (g_set.tasks.count(id)) return DT_ID_PRESENT;
  if (counts_as_vod(task.get())) ++g_set.vod_task_num;
  // The raw pointer must be taken before the move on the next line, after which task is null.
  // by_id owns nothing, so both maps must gain and lose an id together.
  g_set.by_id.emplace(id, task.get());
  g_set.tasks.emplace(id, std::move(task));
  return 0;
}

// Hands the task to the caller, or null for an unknown id. The eigenvalue and file name maps keep
// their entries and playback_fd stays open, so the caller has to deal with those itself.
std::unique_ptr<dt_task> dt_remove_task_from_map(uint32_t id) {
  auto it = g_set.tasks.find(id);
  if (it == g_set.tasks.end()) return nullptr;
  std::unique_ptr<dt_task> t = std::move(it->second);
  g_set.tasks.erase(it);
  g_set.by_id.erase(id);
  if (counts_as_vod(t.get()) && g_set.vod_task_num > 0) --g_set.vod_task_num;
  if (t->full) g_set.full_cache.remove(id);
  g_set.path_cache.remove(id);
  g_set.name_cache.remove(id);
  return t;
}

uint32_t dt_get_task_num_in_map() { return static_cast<uint32_t>(g_set.tasks.size()); }

// Destroys all tasks, so pointers from dt_get_task_from_map are dead afterwards. Playback files
// are closed here first, while their descriptors can still be reached.
void dt_clear_task_map() {
  for (auto& [id, t] : g_set.tasks) {
    if (t->playback_fd >= 0) kx_close_ex(t->playback_fd);
    if (t->full) g_set.full_cache.remove(id);
  }
  g_set.tasks.clear();
  g_set.by_id.clear();
  for (auto& m : g_set.eigen) m.clear();
  g_set.names.clear();
  g_set.vod_task_num = 0;
  g_set.path_cache = dt_text_cache(8);
  g_set.name_cache = dt_text_cache(8);
}

// Compares ids only after masking with DT_MAX_TASK_ID, so bits outside the mask do not affect the
// result. An empty map gives 0.
uint32_t dt_get_max_task_id() {
  uint32_t best = 0;
  for (const auto& entry : g_set.tasks) best = std::max(best, entry.first & DT_MAX_TASK_ID);
  return best;
}

// The highest id in use is passed along with the counter, and the new counter is saved at once so
// that a later run can go on from it. A failed save does not fail the call.
uint32_t dt_create_task_id() {
  uint32_t id = ::dt_create_task_id(&g_set.counter, dt_get_max_task_id());
  if (g_set.store) g_set.store->save_counter(g_set.counter.counter);
  return id;
}

// Ordinary and VOD tasks draw from one counter; only the added base sets them apart.
uint32_t dt_create_vod_task_id() { return dt_create_task_id() + DT_VOD_ID_BASE; }

int dt_decrease_task_id() {
  int rc = ::dt_decrease_task_id(&g_set.counter);
  if (rc == 0 && g_set.store) g_set.store->save_counter(g_set.counter.counter);
  return rc;
}

bool dt_is_vod_task(const dt_task* t) { return counts_as_vod(t); }
bool dt_is_vod_task_no_disk(const dt_task* t) { return (t->info.flags & DT_FLAG_NO_DISK) != 0; }
bool dt_is_lan_task(const dt_task* t) { return dt_info_type(t->info) == DT_TYPE_LAN; }
uint32_t dt_get_task_type(const dt_task* t) { return dt_info_type(t->info); }
uint32_t dt_get_task_state(const dt_task* t) { return dt_info_state(t->info); }

// A null eigenvalue or a type without a map counts as not found. id may be null, and is written
// only on a hit.
bool dt_is_task_exist(uint32_t type, const uint8_t* eigenvalue, uint32_t* id) {
  dt_eigen_map m = dt_map_of_type(type);
  if (m == DT_MAP_NONE || !eigenvalue) return false;
  auto it = g_set.eigen[m].find(key_of(eigenvalue));
  if (it == g_set.eigen[m].end()) return false;
  if (id) *id = it->second;
  return true;
}

int dt_add_task_eigenvalue(uint32_t type, const uint8_t* eigenvalue, uint32_t id) {
  dt_eigen_map m = dt_map_of_type(type);
  if (m == DT_MAP_NONE) return DT_BAD_TYPE;
  // emplace keeps an existing entry, so the first task to claim an eigenvalue stays its owner and
  // the second caller gets DT_ID_PRESENT.
  return g_set.eigen[m].emplace(key_of(eigenvalue), id).second ? 0 : DT_ID_PRESENT;
}

int dt_remove_task_eigenvalue(uint32_t type, const uint8_t* eigenvalue) {
  dt_eigen_map m = dt_map_of_type(type);
  if (m == DT_MAP_NONE) return DT_BAD_TYPE;
  return g_set.eigen[m].erase(key_of(eigenvalue)) ? 0 : DT_ID_ABSENT;
}

int dt_add_file_name_eigenvalue(uint32_t value, uint32_t id) {
  return g_set.names.emplace(value, id).second ? 0 : DT_ID_PRESENT;
}

int dt_remove_file_name_eigenvalue(uint32_t value) { return g_set.names.erase(value) ? 0 : DT_ID_ABSENT; }

bool dt_is_file_exist(uint32_t value) { return g_set.names.count(value) != 0; }

// ---- the parts of a task ----

int dt_get_task_record(dt_task* t, dt_store_record* rec) {
  if (t->full) {
    *rec = *t->full;
  } else {
    if (!g_set.store || t->store_offset == 0) return DT_NOT_ITS_RECORD;
    int rc = g_set.store->read_record(t->store_offset, t->info.id, rec);
    if (rc != 0) return rc;
  }
  // The task's own info wins over the copy just fetched, since it may hold changes not yet saved.
  rec->info = t->info;
  return 0;
}

// The pointer leads into the full record or the path cache, so it is short-lived: rewrite_with
// replaces the first and drops the entry from the second. Copy the text if it must outlast a
// change. Null means the record could not be read.
const std::string* dt_get_task_file_path(dt_task* t) {
  if (t->full) return &t->full->directory;
  if (const std::string* p = g_set.path_cache.get(t->info.id)) return p;
  dt_store_record rec;
  if (dt_get_task_record(t, &rec) != 0) return nullptr;
  g_set.path_cache.add(t->info.id, rec.directory);
  return g_set.path_cache.get(t->info.id);
}

const std::string* dt_get_task_file_name(dt_task* t) {
  if (t->full) return &t->full->name;
  if (const std::string* p = g_set.name_cache.get(t->info.id)) return p;
  dt_store_record rec;
  if (dt_get_task_record(t, &rec) != 0) return nullptr;
  g_set.name_cache.add(t->info.id, rec.name);
  return g_set.name_cache.get(t->info.id);
}

// The name is length-counted and needs no terminating zero. An unchanged name returns 0 before any
// flag is set, which dt_get_task_file_name_from_ev allows for.
int dt_set_task_name(dt_task* t, const char* name, uint32_t length) {
  const std::string* current = dt_get_task_file_name(t);
  if (current && current->size() == length && std::memcmp(current->data(), name, length) == 0) return 0;
  const std::string* dir = dt_get_task_file_path(t);
  if (!dir) return DT_BAD_DIRECTORY;
  std::string directory = *dir;
  uint32_t value = 0;
  int rc = dt_generate_file_name_eigenvalue(directory.data(), static_cast<uint32_t>(directory.size()), name, length,
                                            &value);
  if (rc != 0) return rc;
  // The value is made from directory and name together, so equal names in different directories
  // need not clash. An entry that already belongs to this task is no conflict.
  auto owner = g_set.names.find(value);
  if (owner != g_set.names.end() && owner->second != t->info.id) return DT_NAME_TAKEN;
  std::string new_name(name, length);
  uint32_t old_value = t->info.file_name_eigenvalue;
  rc = rewrite_with(t, [&](dt_store_record* rec) {
    rec->name = new_name;
    rec->info.flags |= DT_FLAG_NAME_FINAL;
    rec->info.file_name_eigenvalue = value;
  });
  if (rc != 0) return rc;
  // The names map changes only after the record was rewritten, so a failed write keeps the old
  // claim. The old value is released only if this task still owns it.
  if (old_value != 0 && old_value != value) {
    auto it = g_set.names.find(old_value);
    if (it != g_set.names.end() && it->second == t->info.id) g_set.names.erase(it);
  }
  g_set.names[value] = t->info.id;
  return 0;
}

void dt_get_task_file_name_from_ev(dt_task* t) {
  if (dt_info_type(t->info) == DT_TYPE_BT || t->engine_task_id == 0) return;
  char buffer[256] = {};
  uint32_t length = sizeof buffer;
  if (iev_get_task_file_name(t->engine_task_id, buffer, &length) != 0) return;
  // Bounds the length by the reported size, by 255 and by the first zero byte, so that the
  // terminator written next always fits in the buffer.
  length = static_cast<uint32_t>(strnlen(buffer, std::min<uint32_t>(length, sizeof buffer - 1)));
  buffer[length] = '\0';
  // The suffix is cut in any letter case: "film.mp4.VD" has 11 characters and becomes "film.mp4"
  // with 8. A bare ".vd" shrinks to length 0 and is refused below.
  if (length >= 3 && strcasecmp(buffer + length - 3, ".vd") == 0) {
    length -= 3;
    buffer[length] = '\0';
  }
  // The engine may have taken the name from a server: it must be a plain name.
  if (length == 0 || length > DT_MAX_NAME || kx_is_file_name_valid(buffer) != 1) return;
  if (dt_set_task_name(t, buffer, length) != 0) return;
  const uint16_t both = DT_FLAG_NAME_FROM_ENGINE | DT_FLAG_NAME_FINAL;
  // dt_set_task_name sets only the final flag, or none when the name was already the same, so the
  // missing bits are added here and left for the next fixed-part save.
  if ((t->info.flags & both) != both) {
    t->info.flags |= both;
    dt_set_task_change(t, DT_CHANGE_NAME);
  }
}

void dt_get_task_vcid_from_ev(dt_task* t) {
  // Asks the engine only for URL tasks that it is handling and that have no vcid yet, so a known
  // vcid is not fetched or rewritten again.
  if (dt_info_type(t->info) != DT_TYPE_URL || (t->info.flags & DT_FLAG_VCID) || t->engine_task_id == 0) return;
  uint8_t vcid[DT_EIGENVALUE_SIZE] = {};
  if (iev_get_task_vcid(t->engine_task_id, vcid) == 0) dt_set_p2sp_task_vcid(t, vcid);
}

int dt_set_p2sp_task_vcid(dt_task* t, const uint8_t vcid[DT_EIGENVALUE_SIZE]) {
  // Bytes and flag go out in one record, so a stored flag comes with its vcid.
  return rewrite_with(t, [&](dt_store_record* rec) {
    std::memcpy(rec->vcid, vcid, DT_EIGENVALUE_SIZE);
    rec->info.flags |= DT_FLAG_VCID;
  });
}

int dt_save_task_path(dt_task* t, const std::string& directory) {
  return rewrite_with(t, [&](dt_store_record* rec) { rec->directory = directory; });
}

int dt_add_task_info_to_cache(dt_task* task, std::unique_ptr<dt_store_record> record) {
  auto running = [](uint32_t id) {
    dt_task* t = dt_get_task_from_map(id);
    return t && is_running_info(t->info);
  };
  // Turns a cached task back into a light one. Pending changes are saved first, and if that fails
  // the full record stays and the error goes back to the cache. An id no longer in the map has
  // nothing to give up and counts as done.
  auto demote = [](uint32_t id) {
    dt_task* t = dt_get_task_from_map(id);
    if (!t) return 0;
    if (t->changed) {
      if (int rc = dt_save_task_to_file(t)) return rc;
    }
    t->full.reset();
    t->info.flags &= static_cast<uint16_t>(~DT_FLAG_FULL_INFO);
    return 0;
  };
  int rc = g_set.full_cache.add(task->info.id, running, demote);
  if (rc != 0) return rc;
  // Attached only once the cache has accepted the id. If add fails, the passed record is freed and
  // the task stays as it was.
  task->full = std::move(record);
  task->info.flags |= DT_FLAG_FULL_INFO;
  return 0;
}

// ---- setters ----

void dt_have_task_changed() { g_set.saved = false; }

// The bits pile up until a save clears them. dt_save_task_to_file looks only at whether changed is
// nonzero and then writes the whole fixed part.
void dt_set_task_change(dt_task* t, uint32_t bits) {
  t->changed |= bits;
  dt_have_task_changed();
}

void dt_set_task_state(dt_task* t, uint32_t state) {
  // Removal is a flag beside the state, not a state of its own: dt_get_task_state still gives the
  // state the task had before.
  if (state == DT_STATE_REMOVED) {
    t->info.flags |= DT_FLAG_REMOVED;
    dt_set_task_change(t, DT_CHANGE_REMOVED);
    return;
  }
  dt_info_set_state(&t->info, state);
  // A waiting task now exists, so a remembered "none waiting" no longer holds.
  if (state == DT_STATE_WAITING) g_set.no_task_waiting = false;
  dt_set_task_change(t, DT_CHANGE_STATE);
}

void dt_set_task_file_size(dt_task* t, uint64_t size) {
  t->info.file_size = size;
  dt_set_task_change(t, DT_CHANGE_FILE_SIZE);
}

void dt_set_task_downloaded_size(dt_task* t, uint64_t size, bool save) {
  t->info.downloaded_size = size;
  // Without save the new size lives in memory only, but it still reaches the file with the next
  // save that any other change brings about.
  if (save) dt_set_task_change(t, DT_CHANGE_DOWNLOADED);
}

void dt_set_task_start_time(dt_task* t, uint32_t time) {
  t->info.start_time = time;
  dt_set_task_change(t, DT_CHANGE_START_TIME);
}

void dt_set_task_finish_time(dt_task* t, uint32_t time) {
  t->info.finish_time = time;
  dt_set_task_change(t, DT_CHANGE_FINISH_TIME);
}

void dt_set_task_failed_code(dt_task* t, uint32_t code) {
  t->info.failed_code = code;
  dt_set_task_change(t, DT_CHANGE_FAILED_CODE);
}

uint32_t dt_now_seconds() {
  uint32_t now = 0;
  kx_time(&now);
  return now;
}

// ---- user data at task level ----

int dt_get_task_user_data_impl(dt_task* t, std::string* block) {
  // The flag answers for tasks without user data, sparing a read of the record.
  if (!(t->info.flags & DT_FLAG_USER_DATA)) return DT_NO_USER_DATA;
  if (t->full) {
    *block = t->full->user_data;
    return 0;
  }
  dt_store_record rec;
  int rc = dt_get_task_record(t, &rec);
  if (rc != 0) return rc;
  *block = std::move(rec.user_data);
  return 0;
}

// Replaces the whole block; to change one item, use dt_set_task_extra_item, which reads and merges
// first.
int dt_save_task_user_data_to_file(dt_task* t, const std::string& block) {
  return rewrite_with(t, [&](dt_store_record* rec) {
    rec->user_data = block;
    rec->info.flags |= DT_FLAG_USER_DATA;
  });
}

int dt_get_task_extra_item(dt_task* t, uint32_t kind, void* out) {
  std::string block;
  int rc = dt_get_task_user_data_impl(t, &block);
  if (rc != 0) return rc;
  return dt_read_extra_item(reinterpret_cast<const uint8_t*>(block.data()), static_cast<uint32_t>(block.size()), kind,
                            out);
}

int dt_set_task_extra_item(dt_task* t, uint32_t kind, const void* data, uint32_t length) {
  std::string block;
  if (t->info.flags & DT_FLAG_USER_DATA) {
    int rc = dt_get_task_user_data_impl(t, &block);
    if (rc != 0) return rc;
  }
  std::string before = block;
  int rc = dt_set_extra_item(&block, kind, data, length, dt_is_lan_task(t));
  if (rc != 0) return rc;
  // Setting an item to the value it already has must not cost a rewrite, which would append a new
  // record and leave a disabled one behind.
  if (block == before) return 0;
  return dt_save_task_user_data_to_file(t, block);
}

// ---- the API record ----

int dt_fill_task_info(dt_task* t, dt_fill_mode mode, uint32_t current_vod, evm_task_info* out) {
  const dt_task_info& i = t->info;
  uint32_t state = dt_info_state(i);
  // For the current VOD task, running with all its bytes present, no notification is sent: the
  // call returns 0 and leaves out untouched.
  if (mode == DT_FILL_NOTIFY && state == DT_STATE_RUNNING && i.id == current_vod &&
      i.downloaded_size >= i.file_size)
    return 0;
  std::memset(out, 0, sizeof *out);
  out->task_id = i.id;
  if (mode == DT_FILL_DOWNLOAD_INFO && t->paused_before_streaming) state = DT_STATE_PAUSED;
  // Comes after the pause test, so a task with all its bytes reports success even if it was paused
  // before streaming. A file size of 0 is taken as unknown and never as complete.
  if (mode != DT_FILL_NOTIFY && i.file_size != 0 && i.downloaded_size >= i.file_size) state = DT_STATE_SUCCESS;
  out->state = state;
  out->type = dt_info_type(i);
  out->removed = (i.flags & DT_FLAG_REMOVED) ? 1 : 0;
  out->file_size = i.file_size;
  out->downloaded_size = i.downloaded_size;
  out->start_time = i.start_time;
  out->finish_time = i.finish_time;
  out->failure_code = i.failed_code;
  out->extra = i.bt_file_count;
  out->no_disk = (i.flags & DT_FLAG_NO_DISK) ? 1 : 0;
  // Outside notifications, tasks with ids from the VOD base upward get no directory or name; both
  // stay empty from the memset.
  if (mode == DT_FILL_NOTIFY || i.id < DT_VOD_ID_BASE) {
    const std::string* dir = dt_get_task_file_path(t);
    if (!dir) return DT_BAD_DIRECTORY;
    // Two bytes are held back, for a closing backslash and the zero that memset left. "C:\dl"
    // gives n = 5 and ends in 'l', so dir[5] becomes the backslash; "C:\" stays as it is.
    size_t n = std::min(dir->size(), sizeof out->dir - 2);
    std::memcpy(out->dir, dir->data(), n);
    if (n == 0 || out->dir[n - 1] != '\\') out->dir[n] = '\\';
    const std::string* name = dt_get_task_file_name(t);
    if (name && !name->empty()) {
      std::memcpy(out->file_name, name->data(), std::min(name->size(), sizeof out->file_name - 1));
    } else if (i.flags & DT_FLAG_NAME_FINAL) {
      return DT_BAD_NAME;
    }
  }
  // Sent last, so a task whose directory or final name cannot be had is not announced half filled.
  if (mode == DT_FILL_NOTIFY) em_notify_task_state_changed(i.id, out);
  return 0;
}

// ---- the store ----

int dt_save_task_to_file(dt_task* t) {
  if (t->changed == 0) return 0;
  if (!g_set.store || t->store_offset == 0) return DT_NOT_ITS_RECORD;
  int rc = g_set.store->save_fixed(t->store_offset, t->info);
  if (rc != 0) return rc;
  // Cleared only after a successful write, so a failed save is tried again at the next call.
  t->changed = 0;
  return 0;
}

int dt_add_task_to_file(dt_task* t, dt_store_record* rec) {
  if (t->store_offset != 0) {
    t->changed = 0;
    return 0;
  }
  rec->info = t->info;
  uint32_t offset = 0;
  // info goes into the record before the append and comes back after it, so the task and its
  // stored copy agree on the fixed part. The count lets the store refuse a file that does not
  // belong to the loaded tasks.
  int rc = g_set.store->append(rec, dt_get_task_num_in_map(), &offset);
  if (rc != 0) return rc;
  t->info = rec->info;
  t->store_offset = offset;
  t->changed = 0;
  return 0;
}

// Marks the record only. The task stays in the maps and keeps its store_offset, so taking it out
// of memory is a separate step.
int dt_disable_task_in_file(dt_task* t) {
  if (!g_set.store || t->store_offset == 0) return DT_NOT_ITS_RECORD;
  return g_set.store->disable(t->store_offset, t->info.id);
}

// The lookup answers with the offset held in memory, so a record passes only if its task is known
// and points at that very place.
int dt_check_task_file() {
  return g_set.store->check(dt_get_task_num_in_map(), [](uint32_t id, uint32_t* offset) {
    auto it = g_set.by_id.find(id);
    if (it == g_set.by_id.end()) return false;
    *offset = it->second->store_offset;
    return true;
  });
}

dt_param_context dt_make_param_context() {
  dt_param_context c;
  // Both callbacks search g_set when they are called, so they see tasks added after the context
  // was made.
  c.find_task = [](uint32_t type, const uint8_t* eigenvalue, uint32_t* id) {
    return dt_is_task_exist(type, eigenvalue, id);
  };
  c.name_taken = [](uint32_t value) { return dt_is_file_exist(value); };
  char path[256] = "./";
  // The buffer is set again on failure because the settings call was given it to write to; an
  // empty setting also falls back to the current directory.
  if (em_settings_get_str_item("system.download_path", path) != 0 || path[0] == '\0') std::strcpy(path, "./");
  c.download_path = path;
  int32_t mode = 2;
  em_settings_get_int_item("system.encoding_mode", &mode);
  c.encoding_mode = static_cast<uint32_t>(mode);
  return c;
}
