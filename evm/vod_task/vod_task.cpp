/*
 * Runs VOD tasks as thin records on top of engine tasks. Creating one builds an engine task for
 * the given type, configures and starts it, and only then files a record in g_tasks; the other
 * calls mostly look the record up through find and pass its engine id on. The map exists between
 * init_vod_module and uninit_vod_module and has no lock, so calls that use it must stay on one
 * thread. vod_get_task_running_status avoids the map and derives the engine id from the VOD id.
 */
#include "evm/vod_task/vod_task.h"

#include <cstring>
#include <map>
#include <string>

#include "evm/em_common/em_errcode.h"
#include "evm/em_torrent_parser/em_torrent_parser.h"
#include "evm/ev_interface/ev_interface.h"
#include "evm/scheduler/scheduler.h"
#include "evm/settings/em_settings.h"
#include "runtime/common/utility.h"

namespace {

constexpr int kNetworkDown = EV_NETWORK_DOWN;
// Engine ids at or above this would wrap past 0xFFFFFFFF into the download-task range.
constexpr uint32_t kLargestEngineId = 0x5FFFFFFFu;

// check_data and no_disk are copies of the creation parameters, kept so that vod_get_task_info can
// report them. no_disk steers nothing else: vod_create_task makes every task diskless whatever its
// value.
struct vod_task {
  uint32_t vod_id;
  uint32_t type;
  uint32_t engine_id;
  uint32_t check_data;
  uint32_t no_disk;
};

// Ordered by the engine id: a key above the base compares as key - base.
struct vod_key_less {
  // With the base 0xA0000000, the keys 0xA0000005 and 5 both compare as 5, so a lookup by the bare
  // engine id finds the same record. The base itself is not reduced.
  static uint32_t norm(uint32_t k) { return k > EVM_VOD_ID_BASE ? k - EVM_VOD_ID_BASE : k; }
  bool operator()(uint32_t a, uint32_t b) const { return norm(a) < norm(b); }
};

// Null before init and after uninit; code that reaches the map has to test for that first.
std::map<uint32_t, vod_task, vod_key_less>* g_tasks = nullptr;

// Results are ignored, so a failed stop does not keep the delete from being tried.
void drop_engine_task(uint32_t engine_id) {
  iev_stop_task(engine_id);
  iev_delete_task(engine_id);
}

// Stop, read and query gate: network down (no connection started) 1726, unknown 102434.
int find(uint32_t task_id, vod_task** out) {
  // The network test comes first, so while the network is down even an unknown id yields
  // kNetworkDown. The record handed out lives in the map and is valid only until it is erased.
  if (!em_is_net_ok(0)) return kNetworkDown;
  if (!g_tasks) return EM_NO_SUCH_TASK;
  auto it = g_tasks->find(task_id);
  if (it == g_tasks->end()) return EM_NO_SUCH_TASK;
  *out = &it->second;
  return 0;
}

bool length_ok(const char* text, uint32_t length, uint32_t limit) {
  return text && length >= 1 && length <= limit;
}

int create_engine_task(const evm_vod_task_param* p, uint32_t* engine_id) {
  std::string path = em_get_system_path();
  const auto path_len = static_cast<uint32_t>(path.size());
  switch (p->type) {
    case 0:
    case 6: {
      if (!length_ok(p->url, p->url_length, 511)) return VOD_BAD_URL;
      // An unusable referer does not fail the task: an absent one, or a length of 0 or of 512 and
      // more, is passed on as null with length 0.
      const bool referer = p->referer && p->referer_length > 0 && p->referer_length < 512;
      return iev_create_new_task_by_url(p->url, p->url_length, referer ? p->referer : nullptr,
                                        referer ? p->referer_length : 0, nullptr, 0, path.c_str(), path_len, nullptr,
                                        0, engine_id);
    }
    case 2: {
      uint8_t cid[KX_CID_LEN];
      if (kx_string_to_cid(p->cid, cid) < 0) return VOD_BAD_CID;
      // The cid text goes along with the decoded bytes at a fixed length of 40, not one taken from
      // the parameters.
      return iev_create_new_task_by_vcid(cid, p->file_size, p->cid, 40, path.c_str(), path_len, engine_id);
    }
    case 3: {
      uint8_t cid[KX_CID_LEN];
      uint8_t gcid[KX_CID_LEN];
      if (kx_string_to_cid(p->cid, cid) < 0) return VOD_BAD_CID;
      if (kx_string_to_cid(p->gcid, gcid) < 0) return VOD_BAD_GCID;
      return iev_create_task_by_vcid_file_size_gcid(cid, p->file_size, gcid, p->gcid, 40, path.c_str(), path_len,
                                                    engine_id);
    }
    case 4:
      if (!length_ok(p->url, p->url_length, 511)) return VOD_BAD_URL;
      return iev_create_emule_task();
    case 1: {
      if (!length_ok(p->seed_path, p->seed_path_length, 503)) return VOD_BAD_SEED_PATH;
      if (!p->file_indexes || p->file_index_count == 0) {
        int32_t mode = 2;
        em_settings_get_int_item("system.encoding_mode", &mode);
        std::vector<uint32_t> indexes;
        std::string seed(p->seed_path, p->seed_path_length);
        if (int rc = vod_get_all_bt_file_index(seed.c_str(), static_cast<uint32_t>(mode), &indexes)) return rc;
      }
      return iev_create_bt_task();
    }
    default:
      return VOD_UNSUPPORTED_TYPE;
  }
}

// Renumbers engine states, for example 5 to 2, and merges 1 and 2. An unknown state also returns
// 0, so mapped is what tells it from a real 0.
uint32_t map_state(uint32_t engine_state, bool* mapped) {
  *mapped = true;
  switch (engine_state) {
    case 0:
      return 0;
    case 1:
    case 2:
      return 1;
    case 3:
      return 3;
    case 4:
      return 4;
    case 5:
      return 2;
    default:
      *mapped = false;
      return 0;
  }
}

}  // namespace

int init_vod_module() {
  // A second init keeps the existing map and its tasks.
  if (!g_tasks) g_tasks = new std::map<uint32_t, vod_task, vod_key_less>();
  // Read so that a missing item is created with its default.
  char cache_path[256] = "";
  em_settings_get_str_item("system.vod_cache_path", cache_path);
  int32_t cache_size = 0;
  em_settings_get_int_item("system.vod_cache_size", &cache_size);
  return 0;
}

int uninit_vod_module() {
  if (!g_tasks) return 0;
  // Uses the records directly instead of find, so engine tasks are dropped even when the network
  // is down.
  for (auto& [id, task] : *g_tasks) drop_engine_task(task.engine_id);
  delete g_tasks;
  g_tasks = nullptr;
  return 0;
}

int vod_get_all_bt_file_index(const char* seed_path, uint32_t encoding_mode, std::vector<uint32_t>* indexes) {
  tp_seed_info* info = nullptr;
  if (int rc = em_tp_get_seed_info(seed_path, encoding_mode, &info)) return rc;
  indexes->clear();
  for (uint32_t i = 0; i < info->file_count && indexes->size() < 65535; ++i) {
    const tp_file_info& f = info->files[i];
    // An index this high ends the list instead of being skipped, so later files are not looked at
    // either.
    if (f.index >= 65535) break;
    // A file of exactly 5120 bytes is left out. Only the first 17 characters of the name are
    // compared, so padding files with a suffix match too.
    if (f.size > 5120 && std::strncmp(f.name, "_____padding_file", 17) != 0) indexes->push_back(f.index);
  }
  // Taken before the release, after which info must not be read. It looks at the raw file count: a
  // seed holding only small or padding files returns 0 with an empty list.
  const bool none = info->file_count == 0;
  em_tp_release_seed_info(info);
  return none ? VOD_NO_BT_FILES : 0;
}

int vod_create_task(const evm_vod_task_param* param, uint32_t* task_id) {
  if (!em_is_net_ok(1)) return kNetworkDown;
  if (param->type == 5) return VOD_UNSUPPORTED_TYPE;
  if (!g_tasks) return -1;
  uint32_t engine_id = 0;
  if (int rc = create_engine_task(param, &engine_id)) return rc;
  // A VOD id must stay above the base; an engine id this large would wrap.
  if (engine_id > kLargestEngineId) {
    // The engine task already exists here and has to be removed. The largest accepted id,
    // 0x5FFFFFFF, gives 0xFFFFFFFF after adding the base; 0x60000000 would wrap to 0.
    drop_engine_task(engine_id);
    return VOD_UNSUPPORTED_TYPE;
  }
  // These settings are made before the start, and the first failure skips the remaining steps. The
  // engine task is then dropped, as no record refers to it yet.
  int rc = iev_set_task_no_disk(engine_id);
  if (!rc && param->check_data) rc = iev_vod_set_task_check_data(engine_id);
  if (!rc) rc = iev_start_task(engine_id);
  if (rc) {
    drop_engine_task(engine_id);
    return rc;
  }
  // Engine id 7 becomes VOD id 0xA0000007. The caller's task_id is written only once the record is
  // in the map.
  vod_task task{engine_id + EVM_VOD_ID_BASE, param->type, engine_id, param->check_data, param->no_disk};
  if (!g_tasks->emplace(task.vod_id, task).second) {
    drop_engine_task(engine_id);
    return -1;
  }
  *task_id = task.vod_id;
  return 0;
}

int vod_stop_task(uint32_t task_id) {
  // Ids up to 0x80000000 count as nothing to stop and succeed, even with the network down or no
  // map.
  if (task_id <= 0x80000000u) return 0;
  vod_task* task = nullptr;
  if (int rc = find(task_id, &task)) return rc;
  // The engine id must be read before the erase, which destroys the record that task points to.
  drop_engine_task(task->engine_id);
  g_tasks->erase(task_id);
  return 0;
}

int vod_read_file(uint32_t task_id, uint64_t* position, uint64_t* length, void* buffer, uint32_t block_time_ms) {
  vod_task* task = nullptr;
  if (int rc = find(task_id, &task)) return rc;
  // Position and length are only read through their pointers; neither is updated for the caller.
  return iev_vod_read_file(task->engine_id, *position, *length, static_cast<uint8_t*>(buffer),
                           static_cast<int32_t>(block_time_ms));
}

int vod_get_buffer_percent(uint32_t task_id, uint32_t* percent) {
  vod_task* task = nullptr;
  if (int rc = find(task_id, &task)) return rc;
  int32_t value = 0;
  // The engine call fills a signed local, which is copied out even when the call fails; it is then
  // 0 unless the engine wrote to it.
  int rc = iev_vod_get_buffer_percent(task->engine_id, &value);
  *percent = static_cast<uint32_t>(value);
  return rc;
}

int vod_is_download_finished(uint32_t task_id, uint32_t* finished) {
  vod_task* task = nullptr;
  if (int rc = find(task_id, &task)) return rc;
  int32_t value = 0;
  int rc = iev_vod_is_download_finished(task->engine_id, &value);
  *finished = static_cast<uint32_t>(value);
  return rc;
}

int vod_get_bitrate(uint32_t task_id, uint32_t file_index, uint32_t* bitrate) {
  vod_task* task = nullptr;
  if (int rc = find(task_id, &task)) return rc;
  return iev_vod_get_bitrate(task->engine_id, static_cast<int32_t>(file_index), bitrate);
}

int vod_get_download_position(uint32_t task_id, uint64_t* position) {
  vod_task* task = nullptr;
  if (int rc = find(task_id, &task)) return rc;
  return iev_vod_get_download_position(task->engine_id, position);
}

int vod_report(uint32_t task_id, vod_play_report* report) {
  vod_task* task = nullptr;
  if (int rc = find(task_id, &task)) return rc;
  return iev_vod_report(task->engine_id, report);
}

int vod_get_task_info(uint32_t task_id, evm_task_info* info) {
  // Does not use find, because the order differs: an unknown id is reported as EM_NO_SUCH_TASK
  // here even while the network is down.
  if (!g_tasks) return EM_NO_SUCH_TASK;
  auto it = g_tasks->find(task_id);
  if (it == g_tasks->end()) return EM_NO_SUCH_TASK;
  if (!em_is_net_ok(0)) return kNetworkDown;
  const vod_task& task = it->second;
  ev_task_info ev{};
  if (int rc = iev_get_task_info(task.engine_id, &ev)) return rc;
  bool mapped = false;
  info->task_id = task_id;
  // mapped is not consulted, so an unknown engine state is reported as 0.
  info->state = map_state(ev.state, &mapped);
  info->type = task.type;
  info->file_size = ev.file_size;
  info->downloaded_size = ev.downloaded_size;
  info->start_time = ev.start_time;
  // Holds the engine's last update time whatever the state, so a value here does not prove that
  // the task has finished.
  info->finish_time = ev.last_update;
  info->failure_code = ev.failure_code;
  info->removed = 0;
  info->check_data = task.check_data;
  info->no_disk = task.no_disk;
  return 0;
}

int vod_get_task_running_status(uint32_t task_id, evm_running_status* status) {
  ev_task_info ev{};
  // Subtracting the base replaces the map lookup, which would not be safe on the caller's thread:
  // 0xA0000007 gives engine id 7. An id below the base wraps to 0x60000000 or more, above any
  // engine id that vod_create_task accepts.
  if (int rc = iev_get_task_info(task_id - EVM_VOD_ID_BASE, &ev)) return rc;
  bool mapped = false;
  uint32_t state = map_state(ev.state, &mapped);
  // An unknown engine state leaves the caller's status->state as it was, unlike vod_get_task_info.
  if (mapped) status->state = state;
  status->file_size = ev.file_size;
  status->downloaded_size = ev.downloaded_size;
  status->download_speed = ev.speed;
  status->upload_speed = ev.upload_speed;
  status->working_pipes = ev.working_server_pipes + ev.working_peer_pipes;
  status->connecting_pipes = ev.connecting_server_pipes + ev.connecting_peer_pipes;
  return 0;
}
