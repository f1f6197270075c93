/*
 * Decides which download tasks run, starts and stops their engine tasks and copies the engine's
 * progress back into the task records. The order list ranks the unfinished tasks, and the running
 * table ties a started task to its engine task. A start passes through dt_start_task_impl and
 * start_bt or start_p2sp to dt_start_task_tag, which takes a slot; dt_update_running_task later
 * marks the slot finished or failed, and dt_clear_dead_task frees it and deletes the engine task.
 * The busy flag guards the table alone, not the order list or counters in g_s. Dirty flags tell
 * the save functions whether there is something to write.
 */
#include "evm/download_manager/dt_schedule.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "evm/download_manager/download_manager.h"
#include "evm/download_manager/dt_user_data.h"
#include "evm/em_torrent_parser/em_torrent_parser.h"
#include "evm/em_asyn_frame/em_asyn_frame.h"
#include "evm/ev_interface/ev_interface.h"
#include "evm/scheduler/scheduler.h"
#include "evm/settings/em_settings.h"
#include "runtime/common/clock.h"
#include "runtime/common/log.h"
#include "runtime/interface/file.h"
#include "runtime/interface/task.h"

namespace {

dt_schedule_state g_s;
dt_running_slot g_table[DT_RUNNING_SLOTS];
std::atomic_flag g_busy = ATOMIC_FLAG_INIT;

constexpr uint64_t kReserveKb = DT_DISK_RESERVE_KB;

// Sleeps 1 ms after each failed try, the last included, so three tries give up after roughly 3 ms.
// The acquire here pairs with the release in release_table; call that one only after a true
// result.
bool take_table(int tries) {
  for (int k = 0; k < tries; ++k) {
    if (!g_busy.test_and_set(std::memory_order_acquire)) return true;
    kx_sleep_real_ms(1);
  }
  return false;
}
void release_table() { g_busy.clear(std::memory_order_release); }

// Callers work on the copy so that slow engine and disk calls run without the flag held.
bool copy_table_out(dt_running_slot* out, int tries) {
  if (!take_table(tries)) return false;
  std::memcpy(static_cast<void*>(out), static_cast<const void*>(g_table), sizeof g_table);
  release_table();
  return true;
}

uint32_t state_bits(const dt_task* t) { return (t->info.flags & DT_FLAG_STATE) >> 4; }

// True when a running task is neither LAN nor VOD. With 3 running, 1 LAN and 1 VOD, 2 differs from
// 1 and an ordinary task runs; with 2 VOD, 2 equals 2 and none does.
bool normal_task_runs() { return g_s.running - g_s.running_lan != g_s.running_vod; }

// A size of 0 means the size is not known yet, so such a task is not complete even though 0 >= 0.
bool complete(const dt_task* t) { return t->info.file_size != 0 && t->info.downloaded_size >= t->info.file_size; }

// The engine's answer to a creation for a URL or file that one of its tasks has.
constexpr int kDuplicateTask = 4216;

// Takes ownership: the playback descriptor is closed first, then the task itself dies with the
// pointer at the end of the call.
void free_task(std::unique_ptr<dt_task> t) {
  if (t && t->playback_fd >= 0) kx_close_ex(t->playback_fd);
}

}  // namespace

dt_schedule_state& dt_sched() { return g_s; }

// Replaces the whole state, next_id included, without cancelling the timer it names;
// dt_cancel_next has to run first if that timer is to be cancelled.
void dt_reset_schedule(uint32_t max_running) {
  g_s = dt_schedule_state{};
  g_s.max_running = max_running;
  dt_clear_running_table();
}

// ---- order list ----

int dt_add_task_to_order_list(dt_task* t) {
  // At the cap one entry has to give way first. If none can, the error goes back and the new task
  // is not listed. Nothing here looks for an id that is already in the list.
  if (g_s.order.size() >= DT_MAX_ORDER) {
    if (int rc = dt_remove_oldest_task_from_order_list()) return rc;
  }
  g_s.order.push_back(t->info.id);
  g_s.order_dirty = true;
  return 0;
}

int dt_remove_task_from_order_list(dt_task* t) {
  auto it = std::find(g_s.order.begin(), g_s.order.end(), t->info.id);
  if (it == g_s.order.end()) return DT_NOT_LISTED;
  g_s.order.erase(it);
  g_s.order_dirty = true;
  return 0;
}

// Picks the entry nearest the front among the failed tasks, then the paused, then the waiting
// ones; a running task is not considered. The evicted task is marked removed but stays in the map
// with its record, so dt_recover_task_impl can list it again.
int dt_remove_oldest_task_from_order_list() {
  for (uint32_t wanted : {DT_STATE_FAILED, DT_STATE_PAUSED, DT_STATE_WAITING}) {
    for (auto it = g_s.order.begin(); it != g_s.order.end(); ++it) {
      dt_task* t = dt_get_task_from_map(*it);
      if (!t || dt_get_task_state(t) != wanted) continue;
      dt_set_task_state(t, DT_STATE_REMOVED);
      g_s.order.erase(it);
      g_s.order_dirty = true;
      return 0;
    }
  }
  return DT_ORDER_FULL;
}

int dt_pri_level_down_impl(uint32_t task_id, uint32_t count) {
  if (count == 0) return 0;
  auto found = std::find(g_s.order.begin(), g_s.order.end(), task_id);
  if (g_s.order.empty() || found == g_s.order.end()) return DT_NO_TASK_ID;
  if (std::next(found) == g_s.order.end()) return 0;
  // From the back: the insertion point moves one entry toward the front for
  // every entry passed after the first `count` ordinary ones.
  auto insert_at = g_s.order.end();
  uint32_t passed = 0;
  for (auto it = g_s.order.end(); it != g_s.order.begin();) {
    --it;
    if (*it == task_id) break;
    dt_task* t = dt_get_task_from_map(*it);
    if (passed >= count) {
      insert_at = it;
    } else if (!t || !dt_is_vod_task(t)) {
      // VOD entries do not use up the count, while an id whose task is gone from the map does.
      ++passed;
    }
  }
  g_s.order.insert(insert_at, task_id);
  g_s.order.erase(found);
  g_s.order_dirty = true;
  return 0;
}

// Clearing the dirty flag as well keeps a later save from writing the emptied list over the stored
// one.
void dt_clear_order_list() {
  g_s.order.clear();
  g_s.order_dirty = false;
}

// Needs the task map filled beforehand, because ids are checked against it. A store error returns
// before the current list is touched.
int dt_load_order_list() {
  std::vector<uint32_t> stored;
  bool damaged = false;
  int rc = dt_set().store->get_order_list(&stored, &damaged);
  if (rc != 0) return rc;
  g_s.order.clear();
  if (damaged) {
    // Only the list is lost: it is rebuilt from the tasks below.
    std::fprintf(stderr, "task store %s: order list damaged, rebuilt (%d)\n", dt_set().store->path().c_str(),
                 DT_DAMAGED_RECORD);
    g_s.order_dirty = true;
  }
  // Holds finished and removed tasks too, so a repeated id is dropped whatever its state. Sorted
  // later for the binary search.
  std::vector<uint32_t> seen;
  for (uint32_t id : stored) {
    dt_task* t = dt_get_task_from_map(id);
    // An id without its task is dropped; the store stays.
    if (!t || std::find(seen.begin(), seen.end(), id) != seen.end()) {
      g_s.order_dirty = true;
      continue;
    }
    seen.push_back(id);
    uint32_t s = dt_get_task_state(t);
    if (s != DT_STATE_SUCCESS && s != DT_STATE_REMOVED) g_s.order.push_back(id);
  }
  std::sort(seen.begin(), seen.end());
  size_t open = 0;
  for (auto& [id, t] : dt_set().tasks) {
    uint32_t s = dt_get_task_state(t.get());
    if (s != DT_STATE_SUCCESS && s != DT_STATE_REMOVED) ++open;
  }
  // Entries in the list are distinct open tasks, so equal counts mean that none is missing and the
  // second walk can be skipped. Stored 5, 9, 5 with open tasks 5, 9 and 12 gives the list 5, 9; 3
  // differs from 2, so 12 is appended and the list is marked for saving.
  if (open != g_s.order.size()) {
    for (auto& [id, t] : dt_set().tasks) {
      uint32_t s = dt_get_task_state(t.get());
      if (s == DT_STATE_SUCCESS || s == DT_STATE_REMOVED) continue;
      if (std::binary_search(seen.begin(), seen.end(), id)) continue;
      g_s.order.push_back(id);
      g_s.order_dirty = true;
    }
  }
  return 0;
}

// A failed write leaves the dirty flag set, so the next call tries again.
int dt_save_order_list() {
  if (!g_s.order_dirty) return 0;
  std::vector<uint32_t> ids(g_s.order.begin(), g_s.order.end());
  int rc = dt_set().store->save_order_list(static_cast<uint32_t>(ids.size()), ids.data());
  if (rc == 0) g_s.order_dirty = false;
  return rc;
}

// ---- running table ----

void dt_clear_running_table() {
  // Waits without a limit, unlike the other users of the table, since the caller gets no result
  // that could report a busy table.
  while (!take_table(1)) {
  }
  std::memset(static_cast<void*>(g_table), 0, sizeof g_table);
  release_table();
}

// The engine task id must already be in the task, as it is copied into the slot. The slot borrows
// the task pointer, so the slot has to be cleared before the task is freed; dt_destroy_task_impl
// detaches first for that reason. A task_id of 0 marks a free slot.
int dt_add_running_task(dt_task* t) {
  if (!take_table(3)) return DT_TABLE_BUSY;
  dt_running_slot* slot = nullptr;
  for (auto& s : g_table) {
    if (s.task_id == 0) {
      slot = &s;
      break;
    }
  }
  if (!slot) {
    release_table();
    return DT_TABLE_FULL;
  }
  std::memset(static_cast<void*>(slot), 0, sizeof *slot);
  slot->task_id = t->info.id;
  slot->engine_task_id = t->engine_task_id;
  slot->task = t;
  slot->status.state = DT_STATE_RUNNING;
  slot->status.type = dt_get_task_type(t);
  slot->status.file_size = t->info.file_size;
  release_table();
  ++g_s.running;
  if (dt_is_vod_task(t)) ++g_s.running_vod;
  if (dt_is_lan_task(t)) {
    ++g_s.running_lan;
    if (g_s.waiting_lan > 0) --g_s.waiting_lan;
  }
  g_s.table_dirty = true;
  return 0;
}

// Must undo exactly what dt_add_running_task counted, so the task has to answer the VOD and LAN
// questions as it did when it was added. The guards keep the unsigned counters from wrapping below
// 0.
int dt_remove_running_task(dt_task* t) {
  if (g_s.running == 0) return 0;
  if (!take_table(3)) return DT_TABLE_BUSY;
  bool found = false;
  for (auto& s : g_table) {
    if (s.task_id == t->info.id) {
      std::memset(static_cast<void*>(&s), 0, sizeof s);
      found = true;
      break;
    }
  }
  release_table();
  if (!found) return DT_NO_TASK_ID;
  --g_s.running;
  if (dt_is_vod_task(t) && g_s.running_vod > 0) --g_s.running_vod;
  if (dt_is_lan_task(t) && g_s.running_lan > 0) --g_s.running_lan;
  g_s.table_dirty = true;
  return 0;
}

int dt_get_running_task(uint32_t task_id, evm_running_status* status) {
  if (!take_table(3)) return DT_TABLE_BUSY;
  int rc = DT_NO_TASK_ID;
  for (const auto& s : g_table) {
    // Without the test for 0, a lookup of id 0 would match a free slot and return its empty
    // status.
    if (s.task_id != 0 && s.task_id == task_id) {
      *status = s.status;
      rc = 0;
      break;
    }
  }
  release_table();
  return rc;
}

// Compares with >= because the maximum can be lowered below the number already running.
bool dt_is_running_task_full() { return g_s.running >= g_s.max_running; }

// Measures at most once per interval. A call in between answers 0, so a full disk is reported only
// by a call that really measured.
int dt_check_free_disk_when_running_task() {
  uint64_t now = kx_clock_ms() / 1000;
  if (g_s.disk_checked && (now < g_s.disk_check_s || now - g_s.disk_check_s < g_s.disk_interval_s)) return 0;
  g_s.disk_checked = true;
  g_s.disk_check_s = now;
  // Each running task's own directory decides.
  uint64_t lowest = UINT64_MAX;
  int rc = 0;
  for (uint32_t id : g_s.order) {
    dt_task* t = dt_get_task_from_map(id);
    // The order list also holds waiting and paused tasks; those have no engine task and are passed
    // over.
    if (!t || t->engine_task_id == 0 || dt_is_vod_task_no_disk(t)) continue;
    const std::string* dir = dt_get_task_file_path(t);
    if (!dir || dir->empty()) continue;
    uint64_t kb = dt_free_disk_kb(dir->c_str());
    lowest = std::min(lowest, kb);
    if (kb < kReserveKb) rc = DT_DISK_FULL;
  }
  // Little space left shortens the interval: a lowest value of 800000 KB means a new check after 1
  // s, 2000000 KB after 5 s. UINT64_MAX means that no directory was measured, and the interval
  // stays as it was.
  if (lowest != UINT64_MAX) g_s.disk_interval_s = lowest < 1024000 ? 1 : 5;
  return rc;
}

namespace {

// Sets the failure in the slot and in the task: the slot's state keeps the same failure from being
// handled again next round, and state_changed makes dt_clear_dead_task look for slots to free. A
// name known by now is marked final.
void fail_task(dt_task* t, dt_running_slot* slot, uint32_t code) {
  g_s.state_changed = true;
  const std::string* name = dt_get_task_file_name(t);
  if (!(t->info.flags & DT_FLAG_NAME_FINAL) && name && !name->empty()) {
    t->info.flags |= DT_FLAG_NAME_FINAL;
    dt_set_task_change(t, DT_CHANGE_NAME);
  }
  slot->status.state = DT_STATE_FAILED;
  dt_set_task_failed_code(t, code);
  dt_set_task_state(t, DT_STATE_FAILED);
}

}  // namespace

// Works in three steps: copy the table, query the engine for each copied slot without holding the
// flag, then write the copies back. It marks tasks finished or failed but does not free their
// slots; that is left to dt_clear_dead_task.
int dt_update_running_task() {
  if (g_s.running == 0) return 0;
  dt_running_slot local[DT_RUNNING_SLOTS];
  if (!copy_table_out(local, 1)) return DT_TABLE_BUSY;
  int disk = dt_check_free_disk_when_running_task();
  for (auto& slot : local) {
    if (slot.engine_task_id == 0 || !slot.task) continue;
    dt_task* t = slot.task;
    ev_task_info ev{};
    // When the engine gives no answer, the slot keeps its last values and its state for this
    // round.
    if (iev_get_task_info(slot.engine_task_id, &ev) != 0) continue;
    slot.status.download_speed = ev.speed;
    slot.status.upload_speed = ev.upload_speed;
    slot.status.working_pipes = ev.working_server_pipes + ev.working_peer_pipes;
    slot.status.connecting_pipes = ev.connecting_server_pipes + ev.connecting_peer_pipes;
    if (ev.downloaded_size != slot.status.downloaded_size) {
      // Growth is always taken, a fall only if it is larger than 0x200000 (2097152) bytes and not
      // to 0. From 10000000, a report of 9000000 is ignored and one of 7000000 is accepted, so
      // small steps back do not make the progress jump.
      bool take = ev.downloaded_size > slot.status.downloaded_size ||
                  (ev.downloaded_size != 0 && slot.status.downloaded_size - ev.downloaded_size > 0x200000);
      if (take) {
        slot.status.downloaded_size = ev.downloaded_size;
        // Runs from 0 to 14 and wraps, so the last argument below is true for one in 15 accepted
        // changes; starting from 0, that is the fifteenth.
        slot.counter = slot.counter >= 14 ? 0 : slot.counter + 1;
        dt_set_task_downloaded_size(t, slot.status.downloaded_size, slot.counter == 0);
      }
    }
    if (ev.file_size != 0 && ev.file_size != t->info.file_size) {
      slot.status.file_size = ev.file_size;
      dt_set_task_file_size(t, ev.file_size);
    }
    if (ev.file_creation == 1) {
      if (!(t->info.flags & DT_FLAG_NAME_FROM_ENGINE)) dt_get_task_file_name_from_ev(t);
      dt_get_task_vcid_from_ev(t);
    }
    auto succeed = [&] {
      g_s.state_changed = true;
      slot.status.state = DT_STATE_SUCCESS;
      dt_set_task_state(t, DT_STATE_SUCCESS);
    };
    // Engine state 4 is a failure and 3 a success; 1 and 2 are still in progress. The tests of the
    // slot's state make each outcome count once, although the engine repeats it every round until
    // the slot is freed.
    switch (ev.state) {
      case 4:
        if (slot.status.state != DT_STATE_FAILED) fail_task(t, &slot, ev.failure_code);
        break;
      case 3:
        if (slot.status.state != DT_STATE_SUCCESS) succeed();
        break;
      case 1:
      case 2:
        // All bytes being present counts as success before the engine says so, except for the
        // current VOD task, which has to reach state 3.
        if (ev.downloaded_size != 0 && ev.downloaded_size == ev.file_size && t->info.id != g_s.current_vod) {
          if (slot.status.state != DT_STATE_SUCCESS) succeed();
        } else if (disk != 0 && !dt_is_vod_task_no_disk(t) && t->info.file_size != t->info.downloaded_size &&
                   slot.status.state != DT_STATE_FAILED) {
          // Reached only with data still to fetch: a task that has all its bytes, or that keeps
          // nothing on disk, is not failed for lack of space.
          fail_task(t, &slot, DT_FAILED_NO_SPACE);
        }
        break;
      default:
        break;
    }
  }
  // Waits longer than for the copy, because giving up here drops the slot values gathered in this
  // round.
  if (!take_table(11)) return DT_TABLE_BUSY;
  // Slots freed meanwhile stay free.
  for (uint32_t k = 0; k < DT_RUNNING_SLOTS; ++k) {
    // The id is compared because the slot may have been cleared or given to another task since the
    // copy; writing the old copy back would bring a dead task pointer to life again.
    if (g_table[k].task_id == local[k].task_id) g_table[k] = local[k];
  }
  release_table();
  return 0;
}

// With the engine not running nothing is written, so the stored set stays as it was. The dirty
// flag is dropped only after a successful write.
int dt_save_running_tasks(bool clear_loaded) {
  if (clear_loaded) g_s.running_loaded = false;
  if (!iev_check_running() || !g_s.table_dirty) return 0;
  dt_running_slot local[DT_RUNNING_SLOTS];
  if (!copy_table_out(local, 3)) return DT_TABLE_BUSY;
  uint32_t ids[DT_STORE_RUNNING] = {};
  for (uint32_t k = 0; k < DT_RUNNING_SLOTS; ++k) {
    // Ids above DT_VOD_ID_BASE are stored as 0, so those tasks are not started again by
    // dt_load_running_tasks.
    ids[k] = local[k].task_id > DT_VOD_ID_BASE ? 0 : local[k].task_id;
  }
  int rc = dt_set().store->save_running(ids);
  if (rc == 0) g_s.table_dirty = false;
  return rc;
}

// Starts again the tasks stored as running, leaving out finished and removed ones and those that
// already have an engine task. running_loaded is set even when the read fails.
int dt_load_running_tasks() {
  uint32_t ids[DT_STORE_RUNNING] = {};
  int rc = dt_set().store->get_running(ids);
  g_s.running_loaded = true;
  if (rc != 0) return rc;
  for (uint32_t id : ids) {
    dt_task* t = id ? dt_get_task_from_map(id) : nullptr;
    if (t && t->engine_task_id == 0 && state_bits(t) != DT_STATE_SUCCESS && !(t->info.flags & DT_FLAG_REMOVED))
      dt_start_task_impl(t);
  }
  return 0;
}

// ---- scheduling ----

namespace {

// A timer whose id is no longer the expected one is ignored. next_id is cleared before
// dt_scheduler runs, since otherwise a dt_post_next made from there would be refused as already
// pending.
int do_next(kx_msg_info*, int32_t code, int32_t, uint32_t, uint32_t msg_id) {
  if (code != KX_MSG_TIMEOUT || msg_id != g_s.next_id) return 0;
  g_s.next_id = 0;
  dt_scheduler();
  return 0;
}

}  // namespace

int dt_post_next() {
  if (g_s.next_id != 0) return -1;
  return em_start_timer(do_next, 1, 0, 0, nullptr, &g_s.next_id);
}

void dt_cancel_next() {
  if (g_s.next_id != 0) em_cancel_timer(g_s.next_id);
  g_s.next_id = 0;
}

// Allows one automatic restart when the setting is on. Further failures before it is used up do
// not add to it.
void dt_have_task_failed() {
  if (g_s.failed_restart != 0) return;
  int32_t on = 0;
  em_settings_get_bool_item("ui.failed_auto_restart", &on);
  if (on) g_s.failed_restart = 1;
}

// The stored code is unsigned and read as signed here, so 0xFFFFFFFF counts as -1 and allows a
// restart. For a BT task with 15400 the sub-files decide, and one with a listed code is enough.
// VOD and removed tasks never qualify.
bool dt_can_failed_task_restart(dt_task* t) {
  if (state_bits(t) != DT_STATE_FAILED || (t->info.flags & DT_FLAG_REMOVED) || dt_is_vod_task(t)) return false;
  int32_t code = static_cast<int32_t>(t->info.failed_code);
  if (code == 102 || code == 130 || code < 0) return true;
  if (dt_get_task_type(t) == DT_TYPE_BT && code == 15400) {
    dt_store_record rec;
    if (dt_get_task_record(t, &rec) != 0) return false;
    for (const dt_bt_sub_file& f : rec.sub_files) {
      if (f.failed_code == 102 || f.failed_code == 131 || f.failed_code == 15383 || f.failed_code == 15389)
        return true;
    }
  }
  return false;
}

// Goes through the waiting tasks first and the restartable failed ones second. no_task_waiting
// saves the first walk when an earlier one left nothing waiting.
void dt_start_next_task() {
  bool& no_wait = dt_set().no_task_waiting;
  if (no_wait && g_s.failed_restart <= 0) return;
  if (g_s.running >= g_s.max_running) return;
  // With an ordinary task running, the one thing left to start is a LAN task, and only if one
  // waits and none runs.
  if (normal_task_runs() && !(g_s.waiting_lan > 0 && g_s.running_lan == 0)) return;
  // Asked again for each task because every start changes the counters. VOD tasks use up the
  // maximum but not the ordinary place: with a maximum of 3 and one VOD and one LAN task running,
  // an ordinary task may still start, and after it nothing more.
  auto room = [](dt_task* t) {
    if (g_s.running >= g_s.max_running) return false;
    return dt_is_lan_task(t) ? g_s.running_lan == 0 : !normal_task_runs();
  };
  // A start may take a task off the list (a finished file): walk a copy.
  std::vector<uint32_t> ids(g_s.order.begin(), g_s.order.end());
  if (!no_wait) {
    bool still_waiting = false;
    for (uint32_t id : ids) {
      dt_task* t = dt_get_task_from_map(id);
      if (!t) {
        kx_log_warn("\n dt_start_next_task:get a NULL task!order_list_size=%u\n", static_cast<unsigned>(ids.size()));
        continue;
      }
      if (dt_get_task_state(t) != DT_STATE_WAITING) continue;
      if (room(t)) {
        // No room means that the network is down or the maximum is reached, which would stop the
        // following tasks too. Returning here leaves no_task_waiting false, so the next call tries
        // again.
        if (dt_start_task_impl(t) == DT_NO_ROOM) return;
      } else {
        still_waiting = true;
      }
    }
    if (!still_waiting) no_wait = true;
  }
  if (g_s.failed_restart > 0) {
    bool any = false;
    for (uint32_t id : ids) {
      dt_task* t = dt_get_task_from_map(id);
      if (!t || !dt_can_failed_task_restart(t)) continue;
      any = true;
      if (!room(t)) continue;
      if (dt_start_task_impl(t) == DT_NO_ROOM) return;
      --g_s.failed_restart;
    }
    if (!any) g_s.failed_restart = 0;
  }
}

namespace {

// The engine task is gone; the task keeps its record.
void detach_engine_task(dt_task* t, bool background) {
  uint32_t eid = t->engine_task_id;
  dt_remove_running_task(t);
  iev_stop_task(eid);
  if (background) {
    dt_asyn_delete_task(eid);
  } else {
    iev_delete_task(eid);
  }
  t->engine_task_id = 0;
  dt_set_task_finish_time(t, dt_now_seconds());
}

}  // namespace

int dt_clear_dead_task() {
  if (!g_s.state_changed && !g_s.stop_waiting) return 0;
  dt_running_slot local[DT_RUNNING_SLOTS];
  // On a busy table both flags stay set, so the next call does the work.
  if (!copy_table_out(local, 1)) return DT_TABLE_BUSY;
  for (auto& slot : local) {
    if (slot.engine_task_id == 0 || !slot.task) continue;
    dt_task* t = slot.task;
    uint32_t seen = slot.status.state;
    if (seen != DT_STATE_SUCCESS && seen != DT_STATE_FAILED && !t->stop_requested) continue;
    detach_engine_task(t, true);
    if (t->stop_requested) {
      // Applies to a task that was asked to stop while it was still downloading; one that finished
      // or failed by itself already has its final state. A resumed task goes back to paused if it
      // was paused before streaming, otherwise to waiting.
      if (seen == DT_STATE_RUNNING) {
        if (complete(t)) {
          dt_set_task_state(t, DT_STATE_SUCCESS);
          dt_remove_task_from_order_list(t);
        } else if (t->resume_after_stop) {
          dt_set_task_state(t, t->paused_before_streaming ? DT_STATE_PAUSED : DT_STATE_WAITING);
          t->paused_before_streaming = 0;
          t->resume_after_stop = 0;
        } else {
          dt_set_task_state(t, DT_STATE_PAUSED);
        }
      }
      t->stop_requested = 0;
    }
    if (seen == DT_STATE_FAILED && dt_can_failed_task_restart(t)) dt_have_task_failed();
    if (seen == DT_STATE_SUCCESS) dt_remove_task_from_order_list(t);
    // Has to come last: it frees the task, and nothing may use the pointer afterwards.
    if (dt_is_vod_task_no_disk(t)) dt_destroy_task_impl(t, true);
  }
  g_s.state_changed = false;
  g_s.stop_waiting = false;
  return 0;
}

int dt_stop_the_latest_task() {
  dt_running_slot local[DT_RUNNING_SLOTS];
  if (!copy_table_out(local, 3)) return DT_TABLE_BUSY;
  dt_task* latest = nullptr;
  for (auto& slot : local) {
    if (slot.engine_task_id == 0 || !slot.task) continue;
    // The latest is the one with the greatest start time; on a tie the lower slot wins.
    if (!latest || slot.task->info.start_time > latest->info.start_time) latest = slot.task;
  }
  if (!latest) return 0;
  dt_task* t = latest;
  detach_engine_task(t, false);
  uint32_t s = state_bits(t);
  // Waiting rather than paused, so that dt_start_next_task can pick the task up again.
  if (s == DT_STATE_RUNNING) dt_set_task_state(t, DT_STATE_WAITING);
  if (s == DT_STATE_SUCCESS) dt_remove_task_from_order_list(t);
  t->stop_requested = 0;
  // The same restartable codes as everywhere else: 102, 130 or negative.
  int32_t code = static_cast<int32_t>(t->info.failed_code);
  if (s == DT_STATE_FAILED && (code == 102 || code == 130 || code < 0)) dt_have_task_failed();
  if (dt_is_vod_task_no_disk(t)) dt_destroy_task_impl(t, true);
  return 0;
}

void dt_stop_over_running_task() {
  // Until fewer than the new maximum run, as the limit has always worked.
  std::vector<uint32_t> ids(g_s.order.rbegin(), g_s.order.rend());
  for (uint32_t id : ids) {
    if (g_s.running < g_s.max_running) break;
    dt_task* t = dt_get_task_from_map(id);
    if (!t || dt_get_task_state(t) != DT_STATE_RUNNING || dt_is_vod_task(t) || t->engine_task_id == 0) continue;
    detach_engine_task(t, false);
    dt_set_task_state(t, DT_STATE_WAITING);
    t->stop_requested = 0;
  }
}

void dt_stop_all_waiting_tasks_impl() {
  bool& no_wait = dt_set().no_task_waiting;
  if (no_wait) return;
  // Walks a copy, because destroying a task, or stopping one that is complete, takes its id off
  // the list.
  std::vector<uint32_t> ids(g_s.order.begin(), g_s.order.end());
  for (uint32_t id : ids) {
    dt_task* t = dt_get_task_from_map(id);
    if (!t || dt_get_task_state(t) != DT_STATE_WAITING) continue;
    if (dt_is_vod_task(t) && dt_is_vod_task_no_disk(t)) {
      dt_destroy_task_impl(t, true);
      continue;
    }
    dt_stop_task_impl(t);
  }
  no_wait = true;
}

int dt_save_tasks() {
  dt_task_set& set = dt_set();
  if (set.saved) return 0;
  if (dt_check_task_file() != 0) {
    em_set_critical_error(DT_STORE_FATAL);
    return DT_STORE_FATAL;
  }
  set.store->backup_pass();
  std::vector<dt_task*> notify;
  bool durable = false;
  for (auto& [id, t] : set.tasks) {
    if (t->changed == 0) continue;
    bool state = (t->changed & DT_CHANGE_STATE) != 0;
    // Set by any change other than download progress; it decides on the flush below.
    if (t->changed & ~DT_CHANGE_DOWNLOADED) durable = true;
    dt_save_task_to_file(t.get());
    // Success is queued even when need_notify is off; other state changes are queued only when it
    // is on.
    if (state && (g_s.need_notify || state_bits(t.get()) == DT_STATE_SUCCESS)) notify.push_back(t.get());
  }
  set.saved = true;
  // Progress alone is not worth a disk flush every second: after a power cut
  // the engine's own record of the data decides and the rest is fetched
  // again. Every other change is flushed; the next flush or close takes the
  // progress along.
  if (durable) set.store->flush();
  for (dt_task* t : notify) {
    evm_task_info info{};
    dt_fill_task_info(t, DT_FILL_NOTIFY, g_s.current_vod, &info);
  }
  return 0;
}

// ---- engine operations ----

int dt_check_task_free_disk(dt_task* t, const char* directory) {
  if (dt_is_vod_task_no_disk(t)) return 0;
  uint64_t size = t->info.file_size;
  uint64_t done = t->info.downloaded_size;
  uint64_t amount = 0;
  // A LAN task is checked once, for its full size, before its first byte; other tasks are checked
  // for what is still missing. With 100 MB in total and 40 MB done, an ordinary task needs 60 MB
  // and a LAN task is not checked. An unknown size passes.
  if (dt_is_lan_task(t)) {
    if (done != 0) return 0;
    amount = size;
  } else {
    amount = size > done ? size - done : 0;
  }
  if (size == 0 || amount == 0) return 0;
  return dt_check_free_disk(directory, amount);
}

namespace {

// The caller data as a cookie when it is one: up to its first CR, LF or NUL.
std::string cookie_of(dt_task* t) {
  std::string block;
  if (!(t->info.flags & DT_FLAG_USER_DATA) || dt_get_task_user_data_impl(t, &block) != 0) return {};
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  if (dt_get_task_common_user_data(reinterpret_cast<const uint8_t*>(block.data()), static_cast<uint32_t>(block.size()),
                                   &data, &length) != 0)
    return {};
  std::string text(reinterpret_cast<const char*>(data), length);
  if (text.compare(0, 7, "Cookie:") != 0) return {};
  // The length 3 keeps the NUL in the set of end characters; without it the literal would end
  // before it. "Cookie: a=1" followed by CR LF and more text gives just "Cookie: a=1", prefix
  // included, so only one line is passed on.
  return text.substr(0, text.find_first_of(std::string("\r\n\0", 3)));
}

int start_p2sp(dt_task* t) {
  dt_store_record rec;
  int rc = dt_get_task_record(t, &rec);
  if (rc != 0) return rc;
  uint32_t type = dt_get_task_type(t);
  if (type == DT_TYPE_FILE || type > DT_TYPE_LAN) return DT_BAD_TYPE;
  auto len = [](const std::string& s) { return static_cast<uint32_t>(s.size()); };
  // A lack of space is not returned at once but passed to dt_start_task_tag, which records it as
  // the task's failure.
  int result = dt_check_task_free_disk(t, rec.directory.c_str());
  uint32_t eid = 0;
  if (result == 0) {
    switch (type) {
      case DT_TYPE_URL:
      case DT_TYPE_LAN: {
        std::string cookie = cookie_of(t);
        const char* ref = (t->info.flags & DT_FLAG_REFERRER) ? rec.referrer.c_str() : nullptr;
        uint32_t ref_len = ref ? len(rec.referrer) : 0;
        result = iev_create_continue_task_by_url(rec.url.c_str(), len(rec.url), ref, ref_len,
                                                 cookie.empty() ? nullptr : cookie.c_str(), len(cookie),
                                                 rec.directory.c_str(), len(rec.directory), rec.name.c_str(),
                                                 len(rec.name), &eid);
        // Continuing is tried first so that data already fetched is used. These two answers lead
        // to a fresh creation; any other error becomes the task's failure code.
        if (result == 4199 || result == 6159)
          result = iev_create_new_task_by_url(rec.url.c_str(), len(rec.url), ref, ref_len,
                                              cookie.empty() ? nullptr : cookie.c_str(), len(cookie),
                                              rec.directory.c_str(), len(rec.directory), rec.name.c_str(),
                                              len(rec.name), &eid);
        break;
      }
      case DT_TYPE_VCID:
        result = iev_create_continue_task_by_vcid(t->info.eigenvalue, rec.name.c_str(), len(rec.name),
                                                  rec.directory.c_str(), len(rec.directory), &eid);
        if (result == 4199 || result == 6159)
          result = iev_create_new_task_by_vcid(t->info.eigenvalue, t->info.file_size, rec.name.c_str(), len(rec.name),
                                               rec.directory.c_str(), len(rec.directory), &eid);
        break;
      case DT_TYPE_MIRELO:
        result = iev_create_task_by_vcid_file_size_gcid(rec.vcid, t->info.file_size, t->info.eigenvalue,
                                                        rec.name.c_str(), len(rec.name), rec.directory.c_str(),
                                                        len(rec.directory), &eid);
        break;
      default:
        result = iev_create_emule_task();
        break;
    }
  }
  // Must be set before the next call, which takes the engine task id from the task.
  if (result == 0) t->engine_task_id = eid;
  return dt_start_task_tag(t, result);
}

int start_bt(dt_task* t) {
  dt_store_record rec;
  int rc = dt_get_task_record(t, &rec);
  if (rc != 0) return rc;
  if (rec.directory.empty()) return DT_BAD_DIRECTORY;
  // For a BT task the referrer field holds the path of the torrent file; dt_destroy_task_impl
  // reads it from there too.
  if (rec.referrer.empty()) return DT_BAD_SEED_PATH;
  if (rec.indexes.empty()) return 102446;
  return dt_start_task_tag(t, iev_create_bt_task());
}

}  // namespace

// DT_NO_ROOM tells callers that the task was put back to waiting. A result of 0 does not prove
// that it runs: dt_start_task_tag also returns 0 after marking it failed or finished.
int dt_start_task_impl(dt_task* t) {
  if (!em_is_net_ok(1) || dt_is_running_task_full()) {
    dt_set_task_state(t, DT_STATE_WAITING);
    return DT_NO_ROOM;
  }
  return dt_get_task_type(t) == DT_TYPE_BT ? start_bt(t) : start_p2sp(t);
}

// Turns the result of a creation into the task's state, times and failure code. With a result of 0
// the engine task id must be set in the task. The return value is 0 in every case, so the state
// has to be read to learn the outcome.
int dt_start_task_tag(dt_task* t, int result) {
  uint32_t now = dt_now_seconds();
  dt_set_task_start_time(t, now);
  if (result != 0) {
    t->engine_task_id = 0;
    dt_set_task_finish_time(t, now);
    // 4216: the engine still holds this task's previous engine task, whose
    // deletion runs in the background. With all its data here the task is
    // finished, not failed: failing it left a player reading it waiting for
    // ever.
    if (result == 4222 || (result == kDuplicateTask && complete(t))) {
      dt_set_task_failed_code(t, 0);
      dt_remove_task_from_order_list(t);
      dt_set_task_state(t, DT_STATE_SUCCESS);
      return 0;
    }
    dt_set_task_failed_code(t, result == DT_DISK_FULL ? DT_FAILED_NO_SPACE : static_cast<uint32_t>(result));
    dt_set_task_state(t, DT_STATE_FAILED);
    return 0;
  }
  uint32_t eid = t->engine_task_id;
  int rc = 0;
  if (dt_is_vod_task_no_disk(t)) rc = iev_set_task_no_disk(eid);
  // Block order keeps the file playable from its start while it downloads.
  if (rc == 0 && !dt_is_lan_task(t) && !t->advert) iev_set_task_write_mode(eid, 1);
  // Comes after the no-disk call, and only if that was accepted; otherwise a task meant to leave
  // nothing on disk would be started as one that writes.
  if (rc == 0) rc = iev_start_task(eid);
  if (rc == 0) {
    // A task without a slot would run without being counted or watched, so the engine task is
    // stopped again and then deleted below.
    rc = dt_add_running_task(t);
    if (rc != 0) iev_stop_task(eid);
  }
  if (rc == 0) {
    dt_set_task_finish_time(t, 0);
    dt_set_task_failed_code(t, 0);
    dt_set_task_state(t, DT_STATE_RUNNING);
    // Extra resources from the caller's data are added only now, with the engine task running and
    // its id still in the task.
    std::string block;
    if ((t->info.flags & DT_FLAG_USER_DATA) && dt_get_task_user_data_impl(t, &block) == 0)
      dt_add_resource_to_task(t, reinterpret_cast<const uint8_t*>(block.data()), static_cast<uint32_t>(block.size()));
    return 0;
  }
  iev_delete_task(eid);
  dt_set_task_failed_code(t, static_cast<uint32_t>(rc));
  t->engine_task_id = 0;
  dt_set_task_finish_time(t, now);
  dt_set_task_state(t, DT_STATE_FAILED);
  return 0;
}

int dt_add_resource_to_task(dt_task* t, const uint8_t* block, uint32_t length) {
  dt_resource r;
  // Entries are read by number until none is left. One that is refused, such as a resource of
  // another kind for a LAN task, does not stop the rest.
  for (uint32_t n = 0; dt_get_resource_from_user_data(block, length, n, &r); ++n) dt_add_resource_to_task_impl(t, &r);
  return 0;
}

int dt_add_resource_to_task_impl(dt_task* t, const dt_resource* r) {
  if (!r) return 1624;
  if (r->kind != 0 && dt_is_lan_task(t)) return 102435;
  iev_add_task_resource(t->engine_task_id, r);
  return 0;
}

// Also used for tasks that never started, which have no engine task to detach. An incomplete task
// stays in the order list as paused, while a complete one leaves it as a success.
void dt_stop_task_impl(dt_task* t) {
  if (t->engine_task_id != 0) detach_engine_task(t, false);
  if (!complete(t)) {
    dt_set_task_state(t, DT_STATE_PAUSED);
  } else {
    dt_set_task_state(t, DT_STATE_SUCCESS);
    dt_remove_task_from_order_list(t);
  }
  t->stop_requested = 0;
}

namespace {

// Deletions started and not yet over. New deletions and the removal of files wait for it to reach
// 0.
std::atomic<int> g_deletions{0};

void* delete_body(void* argument) {
  // Nobody joins this thread, so it detaches itself. The count goes down after the engine call, so
  // that a waiter seeing 0 knows the deletion is over.
  kx_pthread_detach();
  kx_ignore_signal();
  iev_delete_task(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(argument)));
  g_deletions.fetch_sub(1);
  return nullptr;
}

}  // namespace

int dt_asyn_delete_task(uint32_t engine_task_id) {
  // One deletion at a time: the next waits for the last, at most 5 s.
  for (int k = 0; k < 5000 && g_deletions.load() > 0; ++k) kx_sleep_real_ms(1);
  // Counted before the thread exists, so a waiter cannot miss it, and taken back if the thread
  // cannot be created. After a wait that timed out the count can exceed 1.
  g_deletions.fetch_add(1);
  kx_task_id id{};
  int rc = kx_create_task(delete_body, 1024, reinterpret_cast<void*>(uintptr_t{engine_task_id}), &id);
  if (rc != 0) g_deletions.fetch_sub(1);
  return rc;
}

// Returns after about 5 s even if a deletion is still running, and does not tell the caller so.
void dt_wait_background_delete() {
  for (int k = 0; k < 5000 && g_deletions.load() > 0; ++k) kx_sleep_real_ms(1);
}

int dt_recover_task_impl(dt_task* t) {
  // Listing comes before the removed flag is cleared, so if the list has no place the task simply
  // stays removed. A finished task needs no place in it.
  if (state_bits(t) != DT_STATE_SUCCESS) {
    if (int rc = dt_add_task_to_order_list(t)) return rc;
  }
  t->info.flags &= static_cast<uint16_t>(~DT_FLAG_REMOVED);
  dt_set_task_change(t, DT_CHANGE_REMOVED);
  return 0;
}

namespace {

// Accepts a single path component only. With a title such as "../x" the paths built from it would
// lead out of the task's directory and delete something else.
bool plain_title(const std::string& title) {
  if (title.empty() || title == "." || title == "..") return false;
  return title.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// Removes a path without following links: a link or file is unlinked, a
// directory emptied depth first and removed.
void remove_tree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  // Names are collected first and the directory is closed before going deeper, so depth costs no
  // open descriptors and nothing is deleted while the directory is being read. closedir also
  // closes the descriptor; it is closed directly only when fdopendir failed.
  std::vector<std::string> children;
  if (int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); fd >= 0) {
    if (DIR* d = ::fdopendir(fd)) {
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") children.push_back(n);
      }
      ::closedir(d);
    } else {
      ::close(fd);
    }
  }
  for (const std::string& c : children) remove_tree(path + "/" + c);
  ::rmdir(path.c_str());
}

}  // namespace

void dt_delete_torrent_files(const std::string& directory, const std::string& title) {
  // An empty directory has no last character to look at, and the path would not lie in any task's
  // directory.
  if (directory.empty() || !plain_title(title)) return;
  std::string base = directory;
  if (base.back() != '/') base += '/';
  remove_tree(base + title);
}

void dt_destroy_task_impl(dt_task* t, bool delete_files) {
  uint32_t type = dt_get_task_type(t);
  dt_store_record rec;
  // The record is read before anything is taken apart. If that fails the files stay, but the task
  // is still destroyed.
  const bool remove_files = delete_files && dt_get_task_record(t, &rec) == 0;
  uint32_t s = dt_get_task_state(t);
  if (s != DT_STATE_SUCCESS && s != DT_STATE_REMOVED) dt_remove_task_from_order_list(t);
  if (t->engine_task_id != 0) detach_engine_task(t, false);
  // The engine writes a task's files until its task is deleted (a stopping
  // task saves its config record), so they go after it, and after any
  // deletion still running in the background.
  if (remove_files) {
    dt_wait_background_delete();
    if (type != DT_TYPE_BT) {
      if (!rec.directory.empty() && !rec.name.empty()) iev_remove_tmp_file(rec.directory.c_str(), rec.name.c_str());
    } else {
      dt_param_context c = dt_make_param_context();
      tp_seed_info* seed = nullptr;
      if (em_tp_get_seed_info(rec.referrer.c_str(), c.encoding_mode, &seed) == 0 && seed) {
        std::string title(seed->title, seed->title_length);
        dt_delete_torrent_files(rec.directory, title);
        if (plain_title(title) && seed->file_count > 0 && seed->files[0].path_length == 0) {
          dt_delete_torrent_files(rec.directory, title + ".vd");
          dt_delete_torrent_files(rec.directory, title + ".vd.cfg");
        }
        char hex[41] = {};
        // Each round writes two digits and a NUL that the next round overwrites; 20 bytes give 40
        // digits, hence the 41 characters. A byte of 10 becomes "0A".
        for (int k = 0; k < 20; ++k) std::snprintf(hex + 2 * k, 3, "%02X", seed->info_hash[k]);
        dt_delete_torrent_files(rec.directory, std::string(hex) + ".tmp");
        dt_delete_torrent_files(rec.directory, std::string(hex) + ".tmp.cfg");
        em_tp_release_seed_info(seed);
      }
    }
  }
  dt_remove_task_eigenvalue(type, t->info.eigenvalue);
  if (t->info.file_name_eigenvalue != 0) {
    auto it = dt_set().names.find(t->info.file_name_eigenvalue);
    // The name entry may by now belong to another task with the same key, so it is erased only if
    // it still points to this one.
    if (it != dt_set().names.end() && it->second == t->info.id) dt_set().names.erase(it);
  }
  dt_disable_task_in_file(t);
  dt_set().store->flush();
  if (g_s.current_vod == t->info.id) g_s.current_vod = 0;
  // Frees the task, so whatever needs its id or record has to be done above this line.
  free_task(dt_remove_task_from_map(t->info.id));
  dt_have_task_changed();
}

void dt_stop_tasks() {
  // Collected first because destroying a task erases it from the map, which would invalidate the
  // iterator of a loop over that map.
  std::vector<dt_task*> running;
  for (auto& [id, t] : dt_set().tasks) {
    if (t->engine_task_id != 0) running.push_back(t.get());
  }
  for (dt_task* t : running) {
    if (dt_is_vod_task(t) && dt_is_vod_task_no_disk(t)) {
      dt_destroy_task_impl(t, true);
    } else {
      dt_stop_task_impl(t);
    }
  }
}
