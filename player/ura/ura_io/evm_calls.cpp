/*
 * Routes task-manager calls through one published table of function pointers, so a scripted table
 * can stand in for the real functions. Callers fetch the current table with ura_evm() and call
 * through it. The setter copies the given table, fills its null entries from the defaults and
 * publishes the finished copy with a single atomic store, so readers need no lock.
 */
#include "player/ura/ura_io/evm_calls.h"

#include <atomic>
#include <list>
#include <mutex>

#include "engine/reporter/reporter_file.h"
#include "evm/build_em/ev_task_manager.h"

namespace {

// Initialised by position, so the order must follow the fields of ura_evm_calls. Swapping two
// entries with the same signature, such as buffer size and buffer time, would still compile.
const ura_evm_calls kDefaults{
    evm_get_download_path,      evm_reporter_mobile_user_action_to_file,
    evm_set_vod_buffer_size,    evm_set_vod_buffer_time,
    evm_clear_vod_cache,        evm_get_task_id_by_eigenvalue,
    evm_vod_resume_task,        evm_create_vod_task,
    evm_stop_vod_task,          evm_read_vod_file,
    evm_get_task_info,          evm_get_task_running_status,
    evm_vod_get_buffer_percent, evm_vod_is_download_finished,
    evm_vod_get_bitrate,        evm_vod_get_download_position,
    evm_vod_report,             evm_settings_find_int_item,
    reporter_mobile_user_action_to_file,
};
std::atomic<const ura_evm_calls*> g_calls{&kDefaults};

template <typename F>
void fill(F& slot, F fallback) {
  if (!slot) slot = fallback;
}

}  // namespace

// The acquire load pairs with the release stores below, so a reader sees a table whose entries are
// completely filled in.
const ura_evm_calls& ura_evm() { return *g_calls.load(std::memory_order_acquire); }

void ura_set_evm_calls_for_test(const ura_evm_calls* calls) {
  // Null restores the defaults with one store; tables installed earlier stay in the list.
  if (!calls) {
    g_calls.store(&kDefaults, std::memory_order_release);
    return;
  }
  // Tables stay alive for the process: a reader may still hold the old one.
  static std::mutex mu;
  // A list, because its elements do not move when more are added; published pointers into a vector
  // would dangle once it grew.
  static std::list<ura_evm_calls> tables;
  std::lock_guard<std::mutex> lock(mu);
  ura_evm_calls* t = &tables.emplace_back(*calls);
  fill(t->get_download_path, kDefaults.get_download_path);
  fill(t->reporter_mobile_user_action_to_file, kDefaults.reporter_mobile_user_action_to_file);
  fill(t->set_vod_buffer_size, kDefaults.set_vod_buffer_size);
  fill(t->set_vod_buffer_time, kDefaults.set_vod_buffer_time);
  fill(t->clear_vod_cache, kDefaults.clear_vod_cache);
  fill(t->get_task_id_by_eigenvalue, kDefaults.get_task_id_by_eigenvalue);
  fill(t->vod_resume_task, kDefaults.vod_resume_task);
  fill(t->create_vod_task, kDefaults.create_vod_task);
  fill(t->stop_vod_task, kDefaults.stop_vod_task);
  fill(t->read_vod_file, kDefaults.read_vod_file);
  fill(t->get_task_info, kDefaults.get_task_info);
  fill(t->get_task_running_status, kDefaults.get_task_running_status);
  fill(t->vod_get_buffer_percent, kDefaults.vod_get_buffer_percent);
  fill(t->vod_is_download_finished, kDefaults.vod_is_download_finished);
  fill(t->vod_get_bitrate, kDefaults.vod_get_bitrate);
  fill(t->vod_get_download_position, kDefaults.vod_get_download_position);
  fill(t->vod_report, kDefaults.vod_report);
  fill(t->settings_find_int_item, kDefaults.settings_find_int_item);
  // Falls back to the engine's own reporter, not to the evm_ function that backs the similarly
  // named slot above.
  fill(t->engine_reporter_mobile_user_action_to_file, kDefaults.engine_reporter_mobile_user_action_to_file);
  // Publishing comes last: storing the pointer before the fills would let a reader call a null
  // entry.
  g_calls.store(t, std::memory_order_release);
}
