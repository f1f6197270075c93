/*
 * Runs the data side of one download: it accepts units from the pipes, hands them to the file
 * layer, reacts to block checks, and names and finishes the file. Data enters through dm_put_data,
 * which records its source; the file layer answers through the callbacks set in
 * dm_init_data_manager, and a failed block is judged against those recorded sources. When all data
 * is in place, run_completion verifies the hashes and starts the close, and on_file_close settles
 * the final status. The dispatcher learns what to fetch next from the priority, uncompleted and
 * error ranges. The _status, _finishing and _closing fields tie these asynchronous steps together.
 */
#include "engine/data_manager/data_manager.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "engine/connect_manager/engine_hooks.h"
#include "engine/data_manager/write_hasher.h"
#include "engine/data_pipe/data_pipe.h"
#include "engine/data_pipe/resource.h"
#include "engine/ftp_data_pipe/ftp_data_pipe.h"
#include "engine/http_data_pipe/http_data_pipe.h"
#include "engine/p2p_data_pipe/p2p_socket_device.h"
#include "engine/task_manager/engine_state.h"
#include "runtime/common/url.h"
#include "runtime/interface/file.h"

namespace {

constexpr uint32_t kUnit = 16384;
constexpr uint32_t kMaxName = 248;
constexpr uint32_t kMaxPath = 504;
// As _vod_continuation this value means that the play windows are used up and the whole file is
// wanted.
constexpr uint32_t kNone = 0xFFFFFFFFu;
// A first size below this is accepted only once the hub has answered.
constexpr uint64_t kReliableSize = 16384;
// When the known size is above this, a new size below kReliableSize is refused.
constexpr uint64_t kKeepKnownSize = 0xFFFFF;
// In units, so one window is 128 * 16384 bytes, or 2 MiB.
constexpr uint32_t kVodWindow = 128;
constexpr uint32_t kCdnLevel = 255;

ev_data_manager_state& S() { return ev_g().data_manager; }

// Entries must be lower case, because known_extension lowers the name's extension before
// comparing.
const char* const kKnownExtensions[] = {
    "exe", "mp3", "avi", "rmvb", "rm",  "rar", "zip",     "iso", "wma", "wmv", "msi", "asf", "mpeg", "mpga",
    "mpg", "gif", "wmp", "torrent", "jpg", "bz2", "bmp", "ra",  "gz",  "3gp", "dat", "arj", "cab",  "pdf",
    "jar", "bin", "lzh", "swf", "chm", "flv", "mov", "mpq", "csf",     "zup", "doc", "tar"};

// Returns the text after the last dot, without the dot: "a.tar.gz" gives "gz". A name without a
// dot or with a dot at its end gives an empty string.
std::string extension_of(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

bool known_extension(const std::string& name) {
  std::string ext = extension_of(name);
  if (ext.empty()) return false;
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  for (const char* known : kKnownExtensions) {
    if (ext == known) return true;
  }
  return false;
}

// A hub suffix is used only when it is 1 to 15 letters and digits.
bool suffix_usable(const char* suffix) {
  const size_t n = std::strlen(suffix);
  if (n == 0 || n > 15) return false;
  for (size_t i = 0; i < n; ++i) {
    if (!std::isalnum(static_cast<unsigned char>(suffix[i]))) return false;
  }
  return true;
}

// A name from outside that may be joined to the task directory.
bool name_usable(const std::string& name) { return !name.empty() && kx_is_file_name_valid(name.c_str()) == 1; }

bool exists(const std::string& path) { return kx_file_exist(path.c_str()) == 1; }

void free_buffer(char** buffer, uint32_t capacity) {
  if (buffer && *buffer) dm_free_buffer_to_data_buffer(capacity, buffer);
  if (buffer) *buffer = nullptr;
}

// Has to run again after every size change, because the sample positions are computed from the
// file size.
void compute_cid_samples(data_manager* dm) {
  range_list_clear(&dm->_cid_sample_ranges);
  compute_3part_range_list(dm->_file._file_size, &dm->_cid_sample_ranges);
}

// Once a cid is known there is no need to hurry the samples. Without one they are fetched first,
// so that dm_get_cid can compute it long before the file is complete.
void add_cid_samples_as_priority(data_manager* dm) {
  if (!file_info_cid_is_valid(&dm->_file)) {
    correct_manager_add_prority_range_list(&dm->_corrector, &dm->_cid_sample_ranges);
  }
}

void switch_to_origin(data_manager* dm) {
  if (dm->_calls.set_origin_download_mode) dm->_calls.set_origin_download_mode(dm->_task);
}

// A close is under way while the closing file still has its handle.
bool close_under_way(data_manager* dm) { return dm->_file._is_closing && dm->_file._file_handle; }

// A second request while a close is running does nothing; the callback of the running close reads
// _finishing and _closing as they stand then.
void close_file(data_manager* dm) {
  if (close_under_way(dm)) return;
  file_info_close_tmp_file(&dm->_file);
}

bool is_peer_source(resource* res) { return res && res->_type == RESOURCE_TYPE_PEER; }

// File callbacks.
void on_file_create(file_info*, void* user, int32_t result) {
  auto* dm = static_cast<data_manager*>(user);
  // A failed create becomes the status of the download, and the task hears the result in both
  // cases.
  if (result != 0) dm->_status = result;
  if (dm->_calls.notify_file_create) dm->_calls.notify_file_create(dm->_task, result);
}

void run_completion(data_manager* dm);

// Success leads to the hash checks in run_completion; a failure code from the file layer is taken
// over as the status unchanged.
void on_file_result(file_info*, void* user, int32_t result) {
  auto* dm = static_cast<data_manager*>(user);
  if (result == 0) {
    run_completion(dm);
  } else {
    dm->_status = result;
  }
}

void check_block_failure(data_manager* dm, const kx_range* block);

void on_block_checked(file_info* info, void* user, const kx_range* units, int32_t passed) {
  auto* dm = static_cast<data_manager*>(user);
  // A result that arrives during the close is ignored, so it can neither blame a source nor
  // request data again.
  if (info->_is_closing) return;
  if (passed) {
    correct_manager_erase_error_block(&dm->_corrector, units);
    // The origin is passed here, unlike in the failure paths, which pass null. keep_origin_data
    // later depends on the record of what the origin delivered.
    range_manager_erase_range(&dm->_range_record, units, dm->_origin_res);
  } else {
    check_block_failure(dm, units);
  }
}

void on_file_close(file_info* info, void* user, int32_t result) {
  // Settles a close in up to two steps: first the result of a finishing download, then the
  // teardown if the manager is being shut down. Both apply when a shutdown meets a finishing file.
  auto* dm = static_cast<data_manager*>(user);
  if (dm->_finishing && result != 0) {
    // The last bytes may not be on storage: the record stays, the file
    // keeps its download name and the task fails.
    dm->_finishing = 0;
    if (dm->_status != DM_STATUS_STOPPED) dm->_status = DM_STATUS_WRITE_FAILED;
    file_info_close_cfg_file(info);
  } else if (dm->_finishing) {
    if (info->_write_mode == 0) {
      // The finished file takes a free name; nothing of the user's is
      // replaced. The record goes once the data is under that name.
      char cfg[512];
      // The record's path is fetched before the rename, and the record is deleted only if the
      // rename succeeded or was not needed. A failed rename therefore leaves a record that can be
      // resumed.
      const bool has_cfg = file_info_get_cfg_path(info, cfg, sizeof cfg) == 0;
      const int moved = info->_has_postfix ? file_info_change_vd_name(info) : 0;
      if (moved == 0 && has_cfg) kx_delete_file(cfg);
    } else {
      file_info_close_cfg_file(info);
    }
    dm->_finishing = 0;
    // A stopped download keeps that status even if its file was finished. In block form the
    // completion is noted in the file info instead of in the status.
    if (dm->_status != DM_STATUS_STOPPED) {
      if (info->_write_mode == 1) {
        info->_complete_in_block_mode = 1;
      } else {
        dm->_status = DM_STATUS_SUCCESS;
      }
    }
  }
  if (dm->_closing) {
    // The file info is torn down before the task is told, so nothing after this line may use info.
    unit_file_info(info);
    if (dm->_calls.notify_file_close) dm->_calls.notify_file_close(dm->_task, result);
  }
}

// Serves blocks that live only in the VOD cache. With a disk file, during shutdown or without the
// task's callback it answers -1.
int on_buffers_from_cache(file_info*, void* user, const kx_range* range, tagLIST* out) {
  auto* dm = static_cast<data_manager*>(user);
  if (!dm->_no_disk || dm->_closing || !dm->_calls.vod_get_cache_buffers) return -1;
  return dm->_calls.vod_get_cache_buffers(dm->_task, range, out);
}

// Checks the cid first and then the gcid; each is computed and stored when it is not known, and
// compared with the file when it is. The first failure sets the status and ends the run without
// closing the file. DM_STATUS_CID_MEMORY is the one result that dm_handle_extra_things answers by
// running all of this again.
void run_completion(data_manager* dm) {
  file_info* info = &dm->_file;
  int error = 0;
  const std::string path = std::string(info->_path) + info->_file_name;
  if (!file_info_cid_is_valid(info)) {
    uint8_t cid[CID_SIZE];
    if (!get_file_3_part_cid(path.c_str(), info->_file_size, cid, &error)) {
      dm->_status = error == FI_ERR_CID_READ ? DM_STATUS_CID_READ
                    : error == FI_ERR_CID_MEMORY ? DM_STATUS_CID_MEMORY
                                                 : DM_STATUS_CID_FAILED;
      return;
    }
    file_info_set_cid(info, cid);
  } else if (!file_info_check_cid(info, &error)) {
    dm->_status = error == FI_ERR_CID_READ ? DM_STATUS_CID_READ
                  : error == FI_ERR_CID_MEMORY ? DM_STATUS_CID_MEMORY
                                               : DM_STATUS_CID_MISMATCH;
    return;
  }
  if (!file_info_gcid_is_valid(info)) {
    uint8_t gcid[CID_SIZE];
    if (!get_file_gcid(info, gcid)) {
      dm->_status = DM_STATUS_GCID_FAILED;
      return;
    }
    file_info_set_gcid(info, gcid);
  } else if (!file_info_check_gcid(info)) {
    dm->_status = DM_STATUS_GCID_MISMATCH;
    return;
  }
  // In VOD mode the file stays open for reading. The close follows from dm_handle_extra_things
  // once the mode is off, or from dm_unit_data_manager.
  if (dm->_vod_mode) {
    dm->_status = DM_STATUS_VOD_COMPLETE;
    return;
  }
  // Must be set before the close, because on_file_close uses it to tell a finished file from an
  // interrupted one.
  dm->_finishing = 1;
  close_file(dm);
}

// Keeps only what the origin delivered.
void keep_origin_data(data_manager* dm) {
  file_info* info = &dm->_file;
  kx_range_list origin;
  range_list_init(&origin);
  if (dm->_origin_res) get_range_from_res(&dm->_range_record, dm->_origin_res, &origin);
  kx_range_list drop;
  range_list_init(&drop);
  // What goes is the received data minus the origin's share: with units 0 to 99 received and 0 to
  // 39 from the origin, 40 to 99 are dropped.
  range_list_cp_range_list(&info->_data_receiver._total_receive_range, &drop);
  range_list_delete_range_list(&drop, &origin);
  for (kx_range_node* n = drop._head_node; n; n = n->_next_node) file_info_delete_buffer_by_range(info, n);
  range_list_clear(&info->_data_receiver._total_receive_range);
  range_list_cp_range_list(&origin, &info->_data_receiver._total_receive_range);
  range_list_clear(&info->_writed_range_list);
  range_list_cp_range_list(&origin, &info->_writed_range_list);
  // Earlier check results may rest on units that were just dropped, so they cannot be kept.
  file_info_forget_checks(info);
  list_clear(&info->_block_caculator);
  range_list_clear(&drop);
  range_list_clear(&origin);
}

// Finds who delivered the failed block, lets the corrector decide, and carries out its answer. The
// order matters: the sources are read from the range record first, since each outcome may erase
// the block from it.
void check_block_failure(data_manager* dm, const kx_range* block) {
  file_info* info = &dm->_file;
  tagLIST sources;
  list_init(&sources);
  get_res_from_range(&dm->_range_record, block, &sources);
  if (dm->_no_disk && dm->_calls.vod_drop_buffers) dm->_calls.vod_drop_buffers(dm->_task, block);
  // Worked out before the source list may be emptied below, because the give-up branch needs to
  // know about peers even when nobody is blamed.
  bool from_peer = false;
  for (t_list_node* n = list_begin(&sources); n != list_end(&sources); n = n->_nxt_node) {
    if (is_peer_source(static_cast<resource*>(n->_data))) from_peer = true;
  }
  // A lone source is blamed only if it delivered the whole block. When the record covers just a
  // part, the rest is of unknown origin and the block is reported with no source.
  if (list_size(&sources) == 1) {
    auto* res = static_cast<resource*>(list_begin(&sources)->_data);
    if (!range_is_all_from_res(&dm->_range_record, res, block)) list_clear(&sources);
  }
  const int answer = correct_manager_add_error_block(&dm->_corrector, block, &sources);
  list_clear(&sources);
  if (answer == CM_ANSWER_USE_ORIGIN) {
    // The hashes go too, because from here on the origin's data decides and these values may
    // describe a different file.
    file_info_invalid_bcid(info);
    file_info_invalid_cid(info);
    file_info_invalid_gcid(info);
    // Must come before keep_origin_data, which keeps whatever the record still credits to the
    // origin. Erasing an unwritten failed block here makes it count as data to drop.
    if (!file_info_range_is_write(info, block)) range_manager_erase_range(&dm->_range_record, block, nullptr);
    keep_origin_data(dm);
    dm->_only_use_origin = 1;
    clear_error_block_list(&dm->_corrector);
    correct_manager_clear_prority_range_list(&dm->_corrector);
    switch_to_origin(dm);
  } else if (answer == CM_ANSWER_GIVE_UP) {
    // Peer data is always checked: no allowance for blocks that peers delivered.
    if (!from_peer && file_info_add_no_need_check_range(info, block) == 1) {
      // The file layer agreed to accept the block unchecked, so its sources no longer matter.
      range_manager_erase_range(&dm->_range_record, block, nullptr);
    } else {
      dm->_status = DM_STATUS_CANNOT_CORRECT;
    }
  } else {
    // The block will be fetched again, and the old sources must not be blamed for the new data.
    range_manager_erase_range(&dm->_range_record, block, nullptr);
  }
}

// Pipe-table shims for the upcall record.
uint64_t hook_size(data_manager* dm) { return dm ? dm_get_file_size(dm) : 0; }
int hook_set_size(data_manager* dm, uint64_t size) { return dm ? dm_set_file_size(dm, size) : -1; }
// Pipes read back through the upcall record with a callback of their own form.
struct hook_read_call {
  dm_read_data_callback callback;
  void* user_data;
};

// Passes the result on in the pipe's own argument order and then frees the record that hook_read
// allocated for this one read.
void on_hook_read(fm_handle*, void* user, range_data_buffer* node, int32_t result, uint32_t) {
  auto* call = static_cast<hook_read_call*>(user);
  call->callback(result, node, call->user_data);
  delete call;
}

int hook_read(data_manager* dm, void* request, dm_read_data_callback callback, void* user_data) {
  if (!callback) return -1;
  auto* call = new (std::nothrow) hook_read_call{callback, user_data};
  if (!call) return -1;
  const int rc = dm_asyn_read_data_buffer(dm, static_cast<range_data_buffer*>(request), on_hook_read, call);
  // A refused read never reaches on_hook_read, so the record is freed here; after an accepted read
  // that callback owns it.
  if (rc != 0) delete call;
  return rc;
}

void* hook_task(data_manager* dm) { return dm ? dm->_task : nullptr; }

// Every kind of pipe that may wait for a buffer hears that one came back.
void buffers_released() {
  http_pipe_notify_buffer_released();
  ftp_pipe_notify_buffer_released();
  p2p_socket_device_notify_buffer_released();
}

}  // namespace

// Buffers come first because nodes and files are built on them, and the release notice is set
// last, once every part is ready. A failing step returns its code at once and leaves the earlier
// steps initialised.
int init_data_manager_module() {
  if (int rc = init_data_buffer_pool()) return rc;
  if (int rc = init_data_receiver_module()) return rc;
  if (int rc = init_correct_manager_module()) return rc;
  if (int rc = init_file_manager_module()) return rc;
  file_info_set_check_read_length(kUnit);
  data_buffer_set_release_notice(buffers_released);
  return 0;
}

int uninit_data_manager_module() {
  // Removed first, so that buffers freed during the teardown no longer call into the pipes. The
  // buffer pool goes last because the steps before it may still give buffers back.
  data_buffer_set_release_notice(nullptr);
  write_hasher_stop();
  uninit_file_manager_module();
  uninit_correct_manager_module();
  uninit_data_receiver_module();
  uninit_data_buffer_pool();
  return 0;
}

// Wipes the whole structure without freeing anything, so it must not be used on a manager that
// still holds data. The callbacks keep the address of dm, which therefore must not move while the
// file is in use.
int dm_init_data_manager(data_manager* dm, p2sp_task* task) {
  std::memset(static_cast<void*>(dm), 0, sizeof *dm);
  if (int rc = init_file_info(&dm->_file)) return rc;
  file_info_callbacks callbacks{};
  callbacks._file_create = on_file_create;
  callbacks._file_close = on_file_close;
  callbacks._block_checked = on_block_checked;
  callbacks._file_result = on_file_result;
  callbacks._buffers_from_cache = on_buffers_from_cache;
  callbacks._user_data = dm;
  file_info_register_callbacks(&dm->_file, &callbacks);
  init_correct_manager(&dm->_corrector);
  init_range_manager(&dm->_range_record);
  range_list_init(&dm->_cid_sample_ranges);
  dm->_status = DM_STATUS_RUNNING;
  dm->_task = task;
  return 0;
}

// Passing null removes all calls. Each call is tested before use, so a task may leave out those it
// does not need.
int dm_set_task_calls(data_manager* dm, const dm_task_calls* calls) {
  dm->_calls = calls ? *calls : dm_task_calls{};
  return 0;
}

// Stops the download and starts the close; the file info itself is torn down later, in
// on_file_close. The corrector and the range record are initialised again after being freed, so
// that late calls find empty lists.
int dm_unit_data_manager(data_manager* dm) {
  unit_correct_manager(&dm->_corrector);
  init_correct_manager(&dm->_corrector);
  unit_range_manager(&dm->_range_record);
  init_range_manager(&dm->_range_record);
  range_list_clear(&dm->_cid_sample_ranges);
  dm->_only_use_origin = 1;
  dm->_hub_answered = 0;
  dm->_file_suffix[0] = 0;
  dm->_vod_continuation = 0;
  dm->_vod_step = 0;
  // Read before the status is overwritten below: a VOD file that passed its checks is still
  // finished and renamed, although the task is stopping.
  if (dm->_status == DM_STATUS_VOD_COMPLETE) dm->_finishing = 1;
  const bool close = !close_under_way(dm);
  // Set before close_file so that on_file_close does the teardown and tells the task. If a close
  // was already running, its callback does the same.
  dm->_closing = 1;
  dm->_status = DM_STATUS_STOPPED;
  dm->_no_disk = 0;
  dm->_check_data = 0;
  if (close) close_file(dm);
  return 0;
}

int dm_set_file_info(data_manager* dm, const char* user_name, const char* directory, const char* url,
                     const char* ref_url) {
  file_info* info = &dm->_file;
  // All lengths are tested before anything is stored, so a refused call changes nothing.
  if ((user_name && std::strlen(user_name) > 255) || (directory && std::strlen(directory) > 255) ||
      (url && std::strlen(url) > 511) || (ref_url && std::strlen(ref_url) > 511)) {
    return FI_ERR_TOO_LONG;
  }
  if (user_name || directory) {
    // A null argument keeps the stored value. The strings are copied first because the setter
    // receives them while it replaces the very fields they may come from.
    const std::string name = user_name ? user_name : info->_user_file_name;
    std::string dir = directory ? directory : info->_path;
    if (int rc = file_info_set_user_name(info, name.c_str(), dir.c_str())) return rc;
  }
  if (url || ref_url) {
    const std::string u = url ? url : info->_origin_url;
    const std::string r = ref_url ? ref_url : info->_ref_url;
    if (int rc = file_info_set_origin_url(info, u.c_str(), r.c_str())) return rc;
  }
  return 0;
}

int dm_set_origin_url_info(data_manager* dm, const char* url, const char* ref_url) {
  return dm_set_file_info(dm, nullptr, nullptr, url, ref_url);
}
int dm_get_origin_url(data_manager* dm, char** url) { return file_info_get_origin_url(&dm->_file, url); }
int dm_get_origin_ref_url(data_manager* dm, char** url) { return file_info_get_origin_ref_url(&dm->_file, url); }

// The manager and its corrector each keep this pointer and must agree: one filters and keeps data
// by it, the other decides about blame with it.
int dm_set_origin_resource(data_manager* dm, resource* res) {
  dm->_origin_res = res;
  return correct_manager_set_origin_res(&dm->_corrector, res);
}

// Resumes from a record such as "movie.avi.vd.cfg", whose data file is the same path without
// ".cfg", here "movie.avi.vd". Every failure gives DM_ERR_NOTHING_TO_RESUME, so the caller can
// simply start afresh.
int dm_open_old_file(data_manager* dm, const char* cfg_path) {
  if (!cfg_path) return DM_ERR_NOTHING_TO_RESUME;
  const std::string cfg = cfg_path;
  if (cfg.size() > kMaxPath || cfg.size() < 5 || cfg.compare(cfg.size() - 4, 4, ".cfg") != 0) {
    return DM_ERR_NOTHING_TO_RESUME;
  }
  const std::string data = cfg.substr(0, cfg.size() - 4);
  if (!exists(cfg)) {
    // Without its record nobody can tell which parts of the data file are filled, so the data file
    // is removed.
    kx_delete_file(data.c_str());
    return DM_ERR_NOTHING_TO_RESUME;
  }
  if (!exists(data)) return DM_ERR_NOTHING_TO_RESUME;
  if (file_info_load_from_cfg_file(&dm->_file, cfg.c_str()) == 0) return 0;
  // A damaged record is kept aside, never deleted.
  const std::string aside = cfg + ".old";
  // An older copy set aside earlier is removed first to make room for the rename.
  kx_delete_file(aside.c_str());
  kx_rename_file(cfg.c_str(), aside.c_str());
  kx_delete_file(data.c_str());
  return DM_ERR_NOTHING_TO_RESUME;
}

int dm_delete_tmp_file(data_manager* dm) {
  file_info_delete_cfg_file(&dm->_file);
  file_info_delete_tmp_file(&dm->_file);
  return 0;
}

int dm_set_file_suffix(data_manager* dm, const char* suffix) {
  if (!suffix) return -1;
  // A suffix that does not fit is not cut into another one: it is dropped.
  if (std::strlen(suffix) >= sizeof dm->_file_suffix) {
    dm->_file_suffix[0] = 0;
    return 0;
  }
  std::snprintf(dm->_file_suffix, sizeof dm->_file_suffix, "%s", suffix);
  return 0;
}

int dm_get_file_suffix(data_manager* dm, char suffix[16]) {
  std::memcpy(suffix, dm->_file_suffix, sizeof dm->_file_suffix);
  return 0;
}

// Returns 0 while no suffix is known, 1 for a binary type and 2 for any other. The dot is added
// because the lookup is given an extension: "exe" is passed as ".exe".
int dm_get_file_type(data_manager* dm) {
  if (!dm->_file_suffix[0]) return 0;
  char text[20];
  std::snprintf(text, sizeof text, ".%s", dm->_file_suffix);
  return kx_is_binary_file(text, nullptr) ? 1 : 2;
}

// Picks the base name from the user's name, then the task's suggestion, then the URL, and after
// that settles the extension and avoids names already taken. Names that are not valid file names
// are skipped as if absent. Nothing is stored until a free name that fits the limits is found.
int dm_decide_filename(data_manager* dm) {
  file_info* info = &dm->_file;
  const std::string dir = info->_path;
  const bool suffix = suffix_usable(dm->_file_suffix);
  std::string suggested;
  {
    char buf[512] = {0};
    if (dm->_calls.get_excellent_filename && dm->_calls.get_excellent_filename(dm->_task, buf, sizeof buf) == 1) {
      suggested = buf;
      if (!name_usable(suggested)) suggested.clear();
    }
  }
  std::string user = info->_user_file_name;
  if (!user.empty() && !name_usable(user)) user.clear();
  std::string name;
  if (user.empty()) {
    if (!suggested.empty()) {
      user = suggested;
    } else {
      char from_url[1024] = {0};
      const size_t url_length = std::strlen(info->_origin_url);
      if (url_length == 0 || kx_get_file_name_from_url(info->_origin_url, int(url_length), from_url) != 0 ||
          !name_usable(from_url)) {
        return DM_ERR_NO_NAME;
      }
      user = from_url;
      // With suffix "zip" a URL name "get.php" becomes "get.zip", since "php" is not in the table
      // of known extensions.
      if (!known_extension(user) && suffix) {
        const size_t dot = user.rfind('.');
        if (dot != std::string::npos) user.resize(dot);
        user += std::string(".") + dm->_file_suffix;
      }
    }
  }
  if (known_extension(user)) {
    name = user.size() > 247 ? user.substr(0, 244) : user;
  } else if (!suggested.empty() && known_extension(suggested)) {
    // The user's stem is joined to the suggested extension: "movie.tmp" with the suggestion
    // "film.avi" gives "movie.avi".
    const size_t dot = user.rfind('.');
    name = user.substr(0, std::min<size_t>(dot == std::string::npos ? user.size() : dot, 244)) + "." +
           extension_of(suggested);
  } else {
    name = user;
    if (suffix) {
      const size_t dot = name.rfind('.');
      if (dot != std::string::npos) name.resize(dot);
      name += std::string(".") + dm->_file_suffix;
    }
  }
  if (name.size() > 244) {
    // Long names keep their extension.
    const std::string ext = extension_of(name);
    // For a name of 246 characters ending in ".avi" the stem is cut to 240, and with the dot and
    // three letters the result is 244 long.
    name = ext.size() < 16 ? name.substr(0, 243 - ext.size()) + "." + ext : name.substr(0, 244);
  }
  if (!name_usable(name)) return DM_ERR_NO_NAME;
  // A name counts as taken if either the finished file or a download in progress uses it. "a.avi"
  // is then followed by "a_1.avi", "a_2.avi" and so on.
  if (exists(dir + name) || exists(dir + name + ".vd")) {
    const size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
    for (uint32_t n = 1;; ++n) {
      char number[16];
      std::snprintf(number, sizeof number, "%u", n);
      // These length tests also end the loop, which has no other bound when every candidate
      // exists.
      if (dir.size() + stem.size() + 1 + std::strlen(number) >= kMaxPath) return DM_ERR_NO_NAME;
      const std::string candidate = stem + "_" + number + ext;
      if (candidate.size() > kMaxName) return DM_ERR_NO_NAME;
      if (!exists(dir + candidate) && !exists(dir + candidate + ".vd")) {
        name = candidate;
        break;
      }
    }
  }
  // The 3 leaves room for the ".vd" added next.
  if (dir.size() + name.size() + 3 > kMaxPath) return DM_ERR_NO_NAME;
  const std::string stored = name + ".vd";
  if (int rc = file_info_set_final_file_name(info, stored.c_str())) return rc;
  file_info_set_vd_flag(info, 1);
  return 0;
}

// Returns 1 with a pointer into the file info, or 0 when no name can be found yet. A name once
// decided is kept and not worked out again.
int dm_decide_and_get_file_name(data_manager* dm, char** name) {
  if (!dm->_file._file_name[0] && dm_decide_filename(dm) != 0) return 0;
  if (name) *name = dm->_file._file_name;
  return 1;
}

int dm_get_filnal_file_name(data_manager* dm, char** name) { return file_info_get_file_name(&dm->_file, name); }

uint64_t dm_get_file_size(data_manager* dm) { return file_info_get_filesize(&dm->_file); }

namespace {
// Everything received so far belongs to a file that is no more: it goes,
// and the download starts over from the origin alone.
void start_over(data_manager* dm) {
  file_info* info = &dm->_file;
  // The hashes describe the old contents and would make every new block or the finished file fail
  // its check.
  file_info_invalid_bcid(info);
  file_info_invalid_cid(info);
  file_info_invalid_gcid(info);
  file_info_clear_all_recv_data(info);
  // Frees the buffered nodes and empties both range lists, so nothing received earlier is taken
  // for present.
  data_receiver_unit(&info->_data_receiver);
  data_receiver_init(&info->_data_receiver);
  range_list_clear(&info->_writed_range_list);
  unit_range_manager(&dm->_range_record);
  init_range_manager(&dm->_range_record);
  // From now on dm_put_data discards whatever other sources still deliver, since they may hold the
  // old file.
  dm->_only_use_origin = 1;
  clear_error_block_list(&dm->_corrector);
  switch_to_origin(dm);
}
}  // namespace

// Handles contents that changed while the size stayed the same. It does nothing before a size is
// known or once the download is finishing, closing or no longer running.
int dm_file_changed(data_manager* dm) {
  file_info* info = &dm->_file;
  if (dm->_status != DM_STATUS_RUNNING || info->_is_closing || dm->_finishing || dm->_closing) return 0;
  if (info->_file_size == 0) return 0;
  start_over(dm);
  compute_cid_samples(dm);
  correct_manager_clear_prority_range_list(&dm->_corrector);
  // Works only after start_over, which has invalidated the cid; with a valid one no samples would
  // be added.
  add_cid_samples_as_priority(dm);
  return 0;
}

// Accepts a first size, ignores a repeated one and treats a different one as a new file. A call
// outside a running download returns 0 without storing anything, so a result of 0 does not prove
// that the size was taken.
int dm_set_file_size(data_manager* dm, uint64_t size) {
  file_info* info = &dm->_file;
  if (size == 0) return DM_ERR_SIZE_ZERO;
  if (dm->_status != DM_STATUS_RUNNING || info->_is_closing || dm->_finishing || dm->_closing) return 0;
  const bool reliable = size >= kReliableSize;
  const uint64_t known = info->_file_size;
  if (known == 0) {
    // A server's error page can look like a small file: 10000 bytes are refused until the hub has
    // answered, 16384 are taken at once.
    if (!reliable && !dm->_hub_answered) return DM_ERR_UNRELIABLE_SIZE;
    if (int rc = file_info_set_filesize(info, size)) return rc;
    compute_cid_samples(dm);
    add_cid_samples_as_priority(dm);
    return 0;
  }
  if (known == size) return 0;
  // With 5000000 bytes known, a new size of 500 is refused and the received data survives. With
  // 900000 known, the same 500 would be accepted and the download would start over.
  if (known > kKeepKnownSize && !reliable) return DM_ERR_SIZE_REFUSED;
  // Comes before start_over, so that a size the file layer refuses costs no data.
  if (int rc = file_info_set_filesize(info, size)) return rc;
  start_over(dm);
  file_info_filesize_change(info, size);
  compute_cid_samples(dm);
  correct_manager_clear_prority_range_list(&dm->_corrector);
  add_cid_samples_as_priority(dm);
  return 0;
}

uint32_t dm_get_block_size(data_manager* dm) { return file_info_get_blocksize(&dm->_file); }
uint32_t dm_get_file_percent(data_manager* dm) { return file_info_get_file_percent(&dm->_file); }
uint64_t dm_get_download_data_size(data_manager* dm) { return file_info_get_download_data_size(&dm->_file); }
uint64_t dm_get_writed_data_size(data_manager* dm) { return file_info_get_writed_data_size(&dm->_file); }

// A shortage of memory during a check is shown as running, because dm_handle_extra_things will try
// the step again.
int32_t dm_get_status_code(data_manager* dm) {
  if (dm->_status == DM_STATUS_CHECK_MEMORY || dm->_status == DM_STATUS_CID_MEMORY) return DM_STATUS_RUNNING;
  return dm->_status;
}

// Needs to be called repeatedly by the task, as nothing here schedules itself. The status returns
// to running before each retry, so a retry that fails can set it anew.
int dm_handle_extra_things(data_manager* dm) {
  if (dm->_status == DM_STATUS_CID_MEMORY) {
    dm->_status = DM_STATUS_RUNNING;
    run_completion(dm);
  } else if (dm->_status == DM_STATUS_CHECK_MEMORY) {
    dm->_status = DM_STATUS_RUNNING;
    // Only the block checks are started again; unlike the cid case, the completion steps are not
    // run here.
    start_check_blocks(&dm->_file);
  } else if (dm->_status == DM_STATUS_VOD_COMPLETE && !dm->_vod_mode) {
    dm->_finishing = 1;
    close_file(dm);
  }
  return 0;
}

int dm_set_cid(data_manager* dm, const uint8_t cid[CID_SIZE]) { return file_info_set_cid(&dm->_file, cid); }
int dm_set_gcid(data_manager* dm, const uint8_t gcid[CID_SIZE]) { return file_info_set_gcid(&dm->_file, gcid); }

int dm_get_cid(data_manager* dm, uint8_t cid[CID_SIZE]) {
  file_info* info = &dm->_file;
  // A known cid is returned at once. Otherwise it is computed from the three sample parts and
  // stored, so the file is read for it only once.
  if (file_info_get_shub_cid(info, cid)) return 1;
  if (!info->_file_size || range_list_size(&dm->_cid_sample_ranges) == 0) return 0;
  // Received is not enough: the hash is read from the file by path, so the samples must already be
  // written.
  if (!file_info_rangelist_is_write(info, &dm->_cid_sample_ranges)) return 0;
  int error = 0;
  const std::string path = std::string(info->_path) + info->_file_name;
  if (!get_file_3_part_cid(path.c_str(), info->_file_size, cid, &error)) return 0;
  file_info_set_cid(info, cid);
  return 1;
}

int dm_get_shub_gcid(data_manager* dm, uint8_t gcid[CID_SIZE]) { return file_info_get_shub_gcid(&dm->_file, gcid); }
int dm_get_calc_gcid(data_manager* dm, uint8_t gcid[CID_SIZE]) { return get_file_gcid(&dm->_file, gcid); }
int dm_bcid_is_valid(data_manager* dm) { return file_info_bcid_valid(&dm->_file); }

int dm_get_bcids(data_manager* dm, uint32_t* count, uint8_t** table) {
  file_info* info = &dm->_file;
  // The table is offered when it is marked valid, or when the size is known and every block has
  // been checked. Otherwise the outputs are 0 and null.
  if (file_info_bcid_valid(info) || (info->_file_size && file_info_is_all_checked(info))) {
    *count = file_info_get_bcid_num(info);
    *table = file_info_get_bcid_buffer(info);
    return 1;
  }
  *count = 0;
  *table = nullptr;
  return 0;
}

int dm_set_hub_return_info(data_manager* dm, uint32_t level, const uint8_t* bcids, uint32_t bcid_num,
                           uint32_t block_size, uint64_t file_size) {
  file_info* info = &dm->_file;
  // Set before the size is handed on, because dm_set_file_size takes a size below 16384 only after
  // a hub answer.
  dm->_hub_answered = 1;
  if (file_size == 0) return DM_ERR_SIZE_ZERO;
  // The hub describes a file of another size, so its hashes cannot be used. The known size stays
  // and the download goes on from the origin alone.
  if (info->_file_size && info->_file_size != file_size) {
    dm->_only_use_origin = 1;
    file_info_invalid_cid(info);
    file_info_invalid_gcid(info);
    switch_to_origin(dm);
    return DM_ERR_SIZE_ZERO;
  }
  if (!info->_file_size) {
    if (int rc = dm_set_file_size(dm, file_size)) return rc;
    compute_cid_samples(dm);
  }
  // The samples queued as priority are no longer urgent after a hub answer. In VOD mode the same
  // list holds the play windows, so it must stay.
  if (!dm->_vod_mode) correct_manager_clear_prority_range_list(&dm->_corrector);
  const int rc = file_info_set_hub_return_info(info, file_size, block_size, level, bcids, bcid_num);
  // Only a lack of memory is reported as a failure; with any other result the download goes on.
  if (rc == DM_ERR_NO_MEMORY) {
    dm->_status = DM_STATUS_BCID_MEMORY;
    return DM_ERR_NO_MEMORY;
  }
  return 0;
}

// With no hub data to expect, the samples are queued so that the cid can be computed from the file
// itself.
int dm_shub_no_result(data_manager* dm) {
  dm->_hub_answered = 1;
  if (dm->_file._file_size) {
    compute_cid_samples(dm);
    add_cid_samples_as_priority(dm);
  }
  return 0;
}

int dm_only_use_origin(data_manager* dm) { return int(dm->_only_use_origin); }

int dm_get_dl_bytes(data_manager* dm, uint64_t* server, uint64_t* peer, uint64_t* cdn, uint64_t* offline) {
  if (server) *server = dm->_server_bytes;
  if (peer) *peer = dm->_peer_bytes;
  if (cdn) *cdn = dm->_cdn_bytes;
  if (offline) *offline = dm->_offline_server_bytes;
  return 0;
}

const uint64_t* dm_get_report_para(data_manager* dm) { return dm->_file._report_para.data(); }

// A finished file: in block form once its last flush and close are done;
// by offset once it is under its final name without a record (before the
// data file exists there is no record either).
int dm_check_mirelo_lan_file_finished(data_manager* dm) {
  file_info* info = &dm->_file;
  if (info->_write_mode != 0) return info->_complete_in_block_mode ? 1 : 0;
  if (!info->_file_name[0] || info->_has_postfix) return 0;
  // The record is looked up under the download name: for a final name "a.avi" it is
  // "a.avi.vd.cfg". A name that still ends in ".vd" is stripped first, so the ending is not
  // doubled.
  std::string name = info->_file_name;
  if (name.size() > 3 && name.compare(name.size() - 3, 3, ".vd") == 0) name.resize(name.size() - 3);
  const std::string cfg = std::string(info->_path) + "/" + name + ".vd.cfg";
  if (cfg.size() > 511) return 0;
  return !exists(cfg) && exists(std::string(info->_path) + "/" + info->_file_name) ? 1 : 0;
}

// When memory is short it also tries to free some. Without a disk the VOD cache takes over buffers
// and the request is repeated at once. With a disk a forced flush is started and the error is
// still returned, so the caller must ask again later; the release notice tells waiting pipes when.
int dm_get_data_buffer(data_manager* dm, char** buffer, uint32_t* length) {
  const int rc = dm_get_buffer_from_data_buffer(length, buffer);
  if ((rc == DM_ERR_NO_MEMORY || rc == DM_ERR_BUFFER_LIMIT) && dm) {
    if (dm->_no_disk) {
      dm_flush_data_to_vod_cache(dm);
      return dm_get_buffer_from_data_buffer(length, buffer);
    }
    file_info_flush_data_to_file(&dm->_file, true);
  }
  return rc;
}

int dm_free_data_buffer(char** buffer, uint32_t capacity) { return dm_free_buffer_to_data_buffer(capacity, buffer); }

int dm_put_data(data_manager* dm, const kx_range* range_in, char** buffer, uint32_t data_length, uint32_t capacity,
                resource* source) {
  file_info* info = &dm->_file;
  // Data that is not wanted counts as overlap and yields 0, so the pipe carries on as after a
  // normal delivery.
  auto waste = [&](uint64_t bytes) {
    free_buffer(buffer, capacity);
    file_info_add_overloap_date(info, bytes);
    return 0;
  };
  // This is the only exit that leaves the buffer with the caller. On every later path it is either
  // stored or freed, and the caller's pointer is null.
  if (!range_in || !buffer || !*buffer) return -1;
  if (dm->_status == DM_STATUS_STOPPED) return waste(data_length);
  kx_range range = *range_in;
  uint32_t length = data_length;
  const uint64_t size = info->_file_size;
  // Cuts a partial delivery to whole units. In a file of 40000 bytes, 20000 bytes at unit 0 shrink
  // to 16384 and one unit, while 7232 bytes at unit 2 end exactly at 40000 and stay whole. Less
  // than one unit before the end of the file, or data past that end, is discarded.
  if (size && uint64_t(range._num) * kUnit != length) {
    const uint64_t end = uint64_t(range._index) * kUnit + length;
    if (end < size) {
      length = length / kUnit * kUnit;
      range._num = length / kUnit;
    }
    if (length == 0 || range._index == kNone || uint64_t(range._index) * kUnit + length > size) {
      return waste(data_length);
    }
  }
  if (range._num == 0 || length == 0) return waste(data_length);
  // Only a range received in full is discarded here; one that is partly new goes on to the file
  // layer.
  if ((dm->_only_use_origin && source != dm->_origin_res) || file_info_range_is_recv(info, &range)) {
    return waste(data_length);
  }
  // The name is put off until the first data arrives, which gives the task, the URL and the suffix
  // time to become known.
  if (!info->_file_name[0] && !dm->_no_disk) {
    if (int rc = dm_decide_filename(dm)) {
      free_buffer(buffer, capacity);
      file_info_add_overloap_date(info, data_length);
      return rc;
    }
  }
  // Recorded before the data is handed over, so that a failed check of the block can find its
  // source.
  if (source) put_range_record(&dm->_range_record, source, &range);
  // Passes the shortened length but the full capacity, which is needed to return the buffer to the
  // right free list.
  if (int rc = file_info_put_safe_data(info, &range, *buffer, length, capacity)) {
    free_buffer(buffer, capacity);
    file_info_add_overloap_date(info, data_length);
    return rc;
  }
  *buffer = nullptr;
  if (dm->_no_disk && dm->_vod_mode && dm->_calls.vod_data_arrived) dm->_calls.vod_data_arrived(dm->_task);
  if (source) {
    // Only accepted bytes are counted, after the cut to whole units. Peers at kCdnLevel go to the
    // CDN counter, other peers to the peer counter, and HTTP and FTP to the server counter.
    info->_report_para[0] += length;
    if (source->_type == RESOURCE_TYPE_PEER) {
      if (source->_level == kCdnLevel) {
        dm->_cdn_bytes += length;
      } else {
        dm->_peer_bytes += length;
      }
    } else if (source->_type == RESOURCE_TYPE_HTTP || source->_type == RESOURCE_TYPE_FTP) {
      dm->_server_bytes += length;
    }
  }
  return 0;
}

int dm_notify_dispatch_data_finish(data_manager* dm, data_pipe* pipe) {
  if (dm && dm->_calls.dispatch_at_pipe) dm->_calls.dispatch_at_pipe(dm->_task, pipe);
  return 0;
}

// Reads only ranges that are completely written, and never without a disk file. After -1 the read
// was not started and the node stays with the caller.
int dm_asyn_read_data_buffer(data_manager* dm, range_data_buffer* node, fm_read_callback callback, void* user_data) {
  if (!dm || !node || dm->_no_disk || !dm->_file._file_handle) return -1;
  if (!file_info_range_is_write(&dm->_file, &node->_range)) return -1;
  return file_info_asyn_read_data_buffer(&dm->_file, node, callback, user_data) == 0 ? 0 : -1;
}

kx_range_list* dm_get_checked_range_list(data_manager* dm) { return file_info_get_checked_range_list(&dm->_file); }
int dm_range_is_recv(data_manager* dm, const kx_range* r) { return file_info_range_is_recv(&dm->_file, r); }
int dm_range_is_write(data_manager* dm, const kx_range* r) { return file_info_range_is_write(&dm->_file, r); }
int dm_range_is_check(data_manager* dm, const kx_range* r) { return file_info_range_is_check(&dm->_file, r); }
kx_range_list* dm_get_recved_range_list(data_manager* dm) { return file_info_get_recved_range_list(&dm->_file); }

// Gives the priority ranges minus what has been received. When nothing is left the list is cleared
// and 1 is returned; the next call finds it empty and returns 0, so the completion is reported
// once.
int dm_get_priority_range(data_manager* dm, kx_range_list* out) {
  range_list_clear(out);
  if (range_list_size(&dm->_corrector._prority_range_list) == 0) return 0;
  range_list_cp_range_list(&dm->_corrector._prority_range_list, out);
  range_list_delete_range_list(out, file_info_get_recved_range_list(&dm->_file));
  if (range_list_size(out) == 0) {
    correct_manager_clear_prority_range_list(&dm->_corrector);
    return 1;
  }
  return 0;
}

int dm_get_uncomplete_range(data_manager* dm, kx_range_list* out) {
  range_list_clear(out);
  const uint64_t size = dm->_file._file_size;
  if (!size) return 0;
  const uint32_t units = compute_unit_num(size);
  const kx_range_list* received = file_info_get_recved_range_list(&dm->_file);
  auto whole_minus_received = [&] {
    const kx_range all{0, units};
    range_list_add_range(out, &all, nullptr, nullptr);
    range_list_delete_range_list(out, received);
  };
  // Outside VOD mode, or after the last window, the answer is simply every unit not yet received.
  if (!dm->_vod_mode || dm->_vod_continuation == kNone) {
    whole_minus_received();
    return 0;
  }
  int moved = 0;
  // Moves forward over windows that are already complete and stops at the first with a gap. With a
  // disk the windows grow: if units 0 to 127 are present, step becomes 1 and the next window is
  // 128 to 383. Without a disk each window stays at 128 units. The result is 1 when the position
  // has moved.
  while (uint64_t(dm->_vod_continuation) < units) {
    const uint64_t n = dm->_no_disk ? kVodWindow : uint64_t(kVodWindow) * (dm->_vod_step + 1);
    const uint64_t end = std::min<uint64_t>(uint64_t(dm->_vod_continuation) + n, units);
    const kx_range window{dm->_vod_continuation, uint32_t(end - dm->_vod_continuation)};
    range_list_add_range(out, &window, nullptr, nullptr);
    range_list_delete_range_list(out, received);
    if (range_list_size(out) != 0) return moved;
    dm->_vod_continuation = uint32_t(end);
    dm->_vod_step += 1;
    moved = 1;
  }
  if (dm->_no_disk) return moved;
  // With a disk the gaps before the play position still have to be filled, so the whole file is
  // searched from now on. The no-disk case has returned above with an empty list.
  dm->_vod_continuation = kNone;
  whole_minus_received();
  return 1;
}

namespace {
uint64_t ds_size(void* u) { return dm_get_file_size(static_cast<data_manager*>(u)); }
int ds_only_origin(void* u) { return dm_only_use_origin(static_cast<data_manager*>(u)); }
int ds_is_origin(void* u, resource* r) {
  auto* dm = static_cast<data_manager*>(u);
  return r && dm->_origin_res == r ? 1 : 0;
}
int ds_priority(void* u, kx_range_list* out) { return dm_get_priority_range(static_cast<data_manager*>(u), out); }
int ds_uncomplete(void* u, kx_range_list* out) {
  return dm_get_uncomplete_range(static_cast<data_manager*>(u), out);
}
// Hands out the corrector's own list, not a copy, and null when it is empty. The dispatcher must
// not keep it across calls that change the error blocks.
int ds_errors(void* u, tagLIST** out) {
  auto* dm = static_cast<data_manager*>(u);
  *out = list_size(&dm->_corrector._error_block_list) ? &dm->_corrector._error_block_list : nullptr;
  return 0;
}
int ds_vod(void* u) { return dm_is_vod_mode(static_cast<data_manager*>(u)); }
}  // namespace

// Lets the dispatcher query this manager through plain functions; each receives dm back as its
// user data, so dm must outlive the use of info.
int dm_get_dispatcher_data_info(data_manager* dm, ds_data_info* info) {
  info->get_file_size = ds_size;
  info->is_only_using_origin_res = ds_only_origin;
  info->is_origin_resource = ds_is_origin;
  info->get_priority_range = ds_priority;
  info->get_uncomplete_range = ds_uncomplete;
  info->get_error_range_block_list = ds_errors;
  info->is_vod_mode = ds_vod;
  info->_user_data = dm;
  return 0;
}

int dm_set_vod_mode(data_manager* dm, uint32_t on) {
  dm->_vod_mode = on ? 1 : 0;
  return 0;
}
int dm_is_vod_mode(data_manager* dm) { return int(dm->_vod_mode); }
int dm_vod_set_no_disk_mode(data_manager* dm) {
  dm->_no_disk = 1;
  return file_info_vod_set_no_disk_mode(&dm->_file);
}
int dm_vod_is_no_disk_mode(data_manager* dm) { return int(dm->_no_disk); }
int dm_vod_set_check_data_mode(data_manager* dm) {
  dm->_check_data = 1;
  return 0;
}
int dm_vod_is_check_data_mode(data_manager* dm) { return int(dm->_check_data); }

// Replaces the play windows and turns VOD mode on, even when ranges is null. Reading ahead then
// continues behind the first window: {40,20} sets the position to 60.
int dm_set_emerge_rangelist(data_manager* dm, const kx_range_list* ranges) {
  correct_manager_clear_prority_range_list(&dm->_corrector);
  if (ranges) correct_manager_add_prority_range_list(&dm->_corrector, ranges);
  dm->_vod_mode = 1;
  if (ranges && ranges->_head_node) {
    const uint64_t end = uint64_t(ranges->_head_node->_index) + ranges->_head_node->_num;
    // Capped one below kNone, so a huge range cannot be mistaken for the mark that the windows are
    // used up.
    dm->_vod_continuation = uint32_t(std::min<uint64_t>(end, kNone - 1));
    if (dm->_calls.start_dispatcher_immediate) dm->_calls.start_dispatcher_immediate(dm->_task);
  }
  dm->_vod_step = 0;
  return 0;
}

// Frees memory by dropping buffered units outside the play windows. Without windows or a known
// size it does nothing, since everything would then look droppable.
int dm_drop_buffer_not_in_emerge_windows(data_manager* dm) {
  file_info* info = &dm->_file;
  kx_range_list* emerge = &dm->_corrector._prority_range_list;
  if (!emerge->_head_node || emerge->_head_node->_num == 0 || !info->_file_size) return 0;
  const uint32_t first = emerge->_head_node->_index;
  kx_range_list keep;
  range_list_init(&keep);
  for (kx_range_node* n = emerge->_head_node; n; n = n->_next_node) {
    kx_range r = *n;
    // A block can only be checked whole, so the window grows to block borders: with 16 units per
    // block, {20,10} becomes {16,16}.
    if (dm->_check_data && info->_unit_num_per_block) {
      const uint64_t per = info->_unit_num_per_block;
      const uint64_t start = r._index / per * per;
      const uint64_t end = (uint64_t(r._index) + r._num + per - 1) / per * per;
      r = kx_range{uint32_t(start), uint32_t(std::min<uint64_t>(end - start, kNone - start))};
    }
    range_list_add_range(&keep, &r, nullptr, nullptr);
  }
  kx_range_list drop;
  range_list_init(&drop);
  const kx_range all{0, compute_unit_num(info->_file_size)};
  range_list_add_range(&drop, &all, nullptr, nullptr);
  range_list_delete_range_list(&drop, &keep);
  kx_range_list buffered;
  range_list_init(&buffered);
  // Only units still in memory are dropped; anything outside the windows that is no longer
  // buffered keeps its received mark.
  get_range_list_overlap_list(&drop, &info->_data_receiver._buffer_range_list, &buffered);
  for (kx_range_node* n = buffered._head_node; n; n = n->_next_node) file_info_delete_buffer_by_range(info, n);
  // The dropped units must lose their received mark, or the dispatcher would never fetch them
  // again when playback returns there.
  range_list_delete_range_list(&info->_data_receiver._total_receive_range, &buffered);
  correct_manager_del_prority_range_list(&dm->_corrector, &drop);
  // The position only moves forward here, so reading ahead does not fall back behind the first
  // window.
  if (first > dm->_vod_continuation) dm->_vod_continuation = first;
  range_list_clear(&keep);
  range_list_clear(&drop);
  range_list_clear(&buffered);
  return 0;
}

int dm_get_range_data_buffer(data_manager* dm, const kx_range* range, tagLIST* out) {
  if (!dm || !range || !out) return -1;
  file_info_get_range_data_buffer(&dm->_file, range, out);
  return list_size(out) ? 0 : -1;
}

int dm_vod_no_disk_notify_free_data_buffer(data_manager* dm, tagLIST* nodes) {
  kx_range_list ranges;
  range_list_init(&ranges);
  // The ranges are copied out first, because the loop below deletes the receiver's nodes for them
  // and the list may refer to those same nodes.
  get_range_list_from_buffer_list(nodes, &ranges);
  for (kx_range_node* n = ranges._head_node; n; n = n->_next_node) {
    data_receiver_del_buffer(&dm->_file._data_receiver, n);
  }
  // The VOD side holds these bytes now: they stay received, or the
  // dispatcher would fetch them again.
  range_list_add_range_list(&dm->_file._data_receiver._total_receive_range, &ranges);
  correct_manager_del_prority_range_list(&dm->_corrector, &ranges);
  range_list_clear(&ranges);
  return 0;
}

// Offers the buffered nodes to the task, which reports in taken the ones it accepted; only those
// leave the receiver. Both lists merely refer to nodes, so they are cleared and their nodes are
// not freed here.
int dm_flush_data_to_vod_cache(data_manager* dm) {
  if (!dm->_calls.vod_take_buffers) return 0;
  tagLIST nodes;
  list_init(&nodes);
  const kx_range all{0, 0xFFFFFFFFu};
  data_receiver_get_releate_data_buffer(&dm->_file._data_receiver, &all, &nodes);
  tagLIST taken;
  list_init(&taken);
  dm->_calls.vod_take_buffers(dm->_task, &nodes, &taken);
  list_clear(&nodes);
  if (list_size(&taken)) dm_vod_no_disk_notify_free_data_buffer(dm, &taken);
  list_clear(&taken);
  return 0;
}

// The corrector's blame lists and the range record both hold resource pointers, so this has to run
// before the resource is freed.
int dm_abandon_resource(data_manager* dm, resource* res) {
  correct_manager_erase_abandon_res(&dm->_corrector, res);
  range_manager_erase_resource(&dm->_range_record, res);
  return 1;
}

int force_close_http_server_module_res() {
  S().http_server_accept_socket = -1;
  return 0;
}
int http_server_module_accept_socket() { return S().http_server_accept_socket; }

int dm_fill_engine_upcall_hooks() {
  // Starts from the table in force, so hooks installed by other modules survive and only the
  // entries set below are replaced.
  engine_upcall_hooks hooks = get_engine_upcall_hooks();
  hooks.dm_get_file_size = hook_size;
  hooks.dm_set_file_size = hook_set_size;
  hooks.dm_file_changed = dm_file_changed;
  hooks.dm_get_data_buffer = dm_get_data_buffer;
  hooks.dm_free_data_buffer = dm_free_data_buffer;
  hooks.dm_put_data = dm_put_data;
  hooks.dm_asyn_read_data_buffer = hook_read;
  hooks.dm_notify_dispatch_data_finish = dm_notify_dispatch_data_finish;
  hooks.dm_get_file_type = dm_get_file_type;
  hooks.dm_get_checked_range_list = dm_get_checked_range_list;
  hooks.dm_get_buffer_from_data_buffer = dm_get_buffer_from_data_buffer;
  hooks.dm_free_buffer_to_data_buffer = dm_free_buffer_to_data_buffer;
  hooks.dm_get_task_ptr = hook_task;
  hooks.dm_bcid_is_valid = dm_bcid_is_valid;
  set_engine_upcall_hooks(&hooks);
  return 0;
}
