/*
 * Carries a P2SP download task from its creation parameters to the release of its record. Creation
 * checks the parameters, turns special URLs into cid kinds, refuses duplicates and then sets up
 * the connect manager, data manager and dispatcher that the task owns. Starting runs the
 * dispatcher and the hub queries, and pt_update_task_info, called repeatedly, copies progress from
 * the managers and decides between running, success and failure. Stopping sends the reports for
 * the state reached. Deleting only takes the parts down: the record itself is freed when the data
 * manager reports its file closed, with _releasing telling that close from the one of a finished
 * download.
 */
#include "engine/p2sp_download/p2sp_task.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "engine/connect_manager/engine_hooks.h"
#include "engine/download_task/download_task.h"
#include "engine/http_data_pipe/http_resource.h"
#include "engine/reporter/reporter.h"
#include "engine/task_manager/engine_state.h"
#include "engine/task_manager/task_manager.h"
#include "engine/vod_data_manager/vod_data_manager.h"
#include "runtime/common/base64.h"
#include "runtime/common/clock.h"
#include "runtime/common/settings.h"
#include "runtime/common/url.h"
#include "runtime/common/utility.h"
#include "runtime/interface/file.h"

// Stands in the data manager where a task has no origin URL. A continued task compares its
// recorded URL with this text to tell whether there is a real origin, so changing it would make
// older records look as if they had one.
const char* const PT_PLACEHOLDER_URL = "http://127.0.0.1";

namespace {

constexpr char kPackedScheme[] = "vellmar://";
ev_p2sp_task_state& S() { return ev_g().p2sp_task; }

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

uint32_t now_s() {
  uint32_t s = 0;
  kx_time(&s);
  return s;
}

bool setting_bool(const char* key, bool fallback) {
  int v = fallback ? 1 : 0;
  if (settings_get_bool_item(key, &v) != 0) return fallback;
  return v != 0;
}

int setting_int(const char* key, int fallback) {
  int v = fallback;
  if (settings_get_int_item(key, &v) != 0) return fallback;
  return v;
}

// The directory with a final "/"; 4201 when that does not fit 255 bytes.
int dir_with_slash(const char* path, uint32_t len, std::string* out) {
  out->assign(path, len);
  if (out->empty() || out->back() != '/') {
    // The limit applies only when a slash has to be added: 254 bytes without one grow to 255 and
    // pass, 255 bytes without one are refused.
    if (out->size() >= 255) return PT_ERR_BAD_PATH;
    out->push_back('/');
  }
  return 0;
}

// Same mapping as fail_task in the query code: 0x0FFFFFFF is passed on as -1.
int as_code(int rc) { return rc == 0x0FFFFFFF ? -1 : rc; }

// Data manager calls into its task.
void on_file_create(p2sp_task* t, int32_t result) { pt_notify_file_creating_result_event(t, result); }
void on_file_close(p2sp_task* t, int32_t result) { pt_notify_file_closing_result_event(t, result); }
int on_excellent_name(p2sp_task* t, char* name, uint32_t size) { return pt_get_excellent_filename(t, name, size); }
void on_origin_download_mode(p2sp_task* t) { pt_set_origin_download_mode(t); }
void on_start_immediate(p2sp_task* t) { ds_start_dispatcher_immediate(&t->_dispatcher); }
void on_dispatch_at_pipe(p2sp_task* t, data_pipe* pipe) { ds_dispatch_at_pipe(&t->_dispatcher, pipe); }

void on_vod_drop(p2sp_task* t, const kx_range* range) { pt_dm_notify_check_error_by_range(t, range); }
int on_vod_cache(p2sp_task* t, const kx_range* range, tagLIST* out) {
  return pt_dm_get_data_buffer_by_range(t, range, out);
}
// Only buffers the vod side accepts, with result 0, are put on taken. The nodes list is left as it
// is, so the data manager can compare the two to see which buffers are still its own.
int on_vod_take(p2sp_task* t, tagLIST* nodes, tagLIST* taken) {
  for (t_list_node* n = list_begin(nodes); n != list_end(nodes); n = n->_nxt_node) {
    if (pt_dm_notify_buffer_recved(t, static_cast<range_data_buffer*>(n->_data)) == 0) list_push(taken, n->_data);
  }
  return 0;
}

void on_vod_data_arrived(p2sp_task* t) { vdm_dm_notify_data_arrived(t); }

int abandon_resource(data_manager* dm, resource* res) { return dm_abandon_resource(dm, res); }

// Builds the parts in order of need: the dispatcher takes its data from the data manager and its
// pipes from the connect manager. On failure the parts already built are taken down again, and
// _releasing tells pt_create_task whether the record may be deleted at once.
int pt_init_task(p2sp_task* t) {
  t->_requester._task = t;
  t->_requester._file_index = -1;
  if (int rc = cm_init_connect_manager(&t->_connect_manager, &t->_data_manager, abandon_resource)) return rc;
  if (int rc = dm_init_data_manager(&t->_data_manager, t)) {
    cm_uninit_connect_manager(&t->_connect_manager);
    return rc;
  }
  dm_task_calls calls{};
  calls.notify_file_create = on_file_create;
  calls.notify_file_close = on_file_close;
  calls.get_excellent_filename = on_excellent_name;
  calls.set_origin_download_mode = on_origin_download_mode;
  calls.start_dispatcher_immediate = on_start_immediate;
  calls.dispatch_at_pipe = on_dispatch_at_pipe;
  calls.vod_drop_buffers = on_vod_drop;
  calls.vod_get_cache_buffers = on_vod_cache;
  calls.vod_take_buffers = on_vod_take;
  calls.vod_data_arrived = on_vod_data_arrived;
  // The table has to be in place before the dispatcher exists, as several of these calls lead to
  // it or to the vod side.
  dm_set_task_calls(&t->_data_manager, &calls);
  ds_data_info info{};
  dm_get_dispatcher_data_info(&t->_data_manager, &info);
  if (int rc = ds_init_dispatcher(&t->_dispatcher, &info, &t->_connect_manager)) {
    cm_uninit_connect_manager(&t->_connect_manager);
    // Set before the data manager goes down, because its close event frees the record only when
    // this flag is on. From here on the record belongs to that event.
    t->_releasing = 1;
    dm_unit_data_manager(&t->_data_manager);
    return rc;
  }
  t->_state = P2SP_TASK_CREATED;
  std::memset(&t->_query_para, 0, sizeof t->_query_para);
  return 0;
}

// The file's cid when the record or the content told it.
bool task_cid(p2sp_task* t, uint8_t cid[CID_SIZE]) {
  return t->_cid_known && dm_get_cid(&t->_data_manager, cid) == 1;
}

// Takes the shub's gcid first and falls back to the one calculated from the content, so duplicates
// are also found for files the shub never identified.
bool task_gcid(p2sp_task* t, uint8_t gcid[CID_SIZE]) {
  if (dm_get_shub_gcid(&t->_data_manager, gcid) == 1) return true;
  return dm_get_calc_gcid(&t->_data_manager, gcid) == 1;
}

// Origin resource from a URL and referrer, with the cookie and handed to the
// data manager.
int add_origin(p2sp_task* t, const std::string& url, const std::string& ref, const char* cookie,
               uint32_t cookie_len) {
  resource* res = nullptr;
  int rc = cm_add_origin_server_resource(&t->_connect_manager, -1, url.data(), uint32_t(url.size()),
                                         ref.empty() ? nullptr : ref.data(), uint32_t(ref.size()), &res);
  if (rc != 0) return rc;
  // A cookie counts only when it starts with the header name; otherwise it is dropped without an
  // error. The type test guards the cast below, which is valid for HTTP resources only.
  if (res && cookie && cookie_len >= 7 && std::strncmp(cookie, "Cookie:", 7) == 0 &&
      get_resource_type(res) == RESOURCE_TYPE_HTTP) {
    http_resource_set_cookies(reinterpret_cast<http_resource*>(res), cookie, cookie_len);
  }
  if (res) dm_set_origin_resource(&t->_data_manager, res);
  return 0;
}

// _releasing comes first, since the close event would otherwise leave the record alive. Queries
// stop before the managers go, so no answer reaches a dismantled one. The data manager is last
// because its close event deletes the task.
void release_parts(p2sp_task* t) {
  t->_releasing = 1;
  pt_stop_query(t);
  cm_uninit_connect_manager(&t->_connect_manager);
  ds_unit_dispatcher(&t->_dispatcher);
  dm_unit_data_manager(&t->_data_manager);
}

int open_cfg(p2sp_task* t, const std::string& file_path) {
  const std::string cfg = file_path + ".vd.cfg";
  return dm_open_old_file(&t->_data_manager, cfg.c_str());
}

int setup_by_kind(p2sp_task* t, uint32_t kind, const std::string& dir, const std::string& name,
                  const std::string& url, const std::string& ref, const char* cookie, uint32_t cookie_len,
                  const uint8_t* cid, uint64_t file_size, const uint8_t* gcid) {
  data_manager* dm = &t->_data_manager;
  const char* user_name = name.empty() ? nullptr : name.c_str();
  // Set before the switch because pt_set_origin_mode looks at the kind and does nothing unless it
  // is P2SP_NEW_BY_URL.
  t->_kind = kind;
  switch (kind) {
    case P2SP_NEW_BY_URL: {
      if (int rc = dm_set_file_info(dm, user_name, dir.c_str(), url.c_str(), ref.c_str())) return rc;
      if (int rc = add_origin(t, url, ref, cookie, cookie_len)) return rc;
      pt_set_origin_mode(t, 1);
      return 0;
    }
    case P2SP_CONTINUE_BY_URL: {
      if (int rc = dm_set_file_info(dm, user_name, dir.c_str(), url.c_str(), ref.c_str())) return rc;
      if (int rc = open_cfg(t, dir + name)) return rc;
      uint8_t c[CID_SIZE];
      // The identities are known only once the record is open, so these duplicate checks cannot be
      // made earlier in pt_create_task.
      if (dm_get_cid(dm, c) == 1 && tm_is_task_exist_by_cid(c)) return PT_ERR_DUPLICATE;
      if (dm_get_shub_gcid(dm, c) == 1 && tm_is_task_exist(c)) return PT_ERR_DUPLICATE;
      char* stored = nullptr;
      if (dm_get_origin_url(dm, &stored) == 1 && std::strcmp(stored, PT_PLACEHOLDER_URL) != 0) {
        std::string use_url = stored;
        std::string use_ref;
        char* stored_ref = nullptr;
        if (dm_get_origin_ref_url(dm, &stored_ref) == 1) use_ref = stored_ref;
        // The recorded URL normally wins over the one passed in. For a LAN task a differing new
        // URL replaces it, both in the data manager and as the origin.
        if (t->_lan_url && url != use_url) {
          if (tm_is_task_exist_by_url(url.c_str())) return PT_ERR_DUPLICATE;
          dm_set_origin_url_info(dm, url.c_str(), ref.c_str());
          use_url = url;
          use_ref = ref;
        } else if (tm_is_task_exist_by_url(use_url.c_str())) {
          return PT_ERR_DUPLICATE;
        }
        return add_origin(t, use_url, use_ref, cookie, cookie_len);
      }
      // The record holds only the placeholder URL, so its cid is the one thing left to go on. The
      // task carries on as a cid task, and pt_start_query then asks by cid.
      uint8_t rc_cid[CID_SIZE];
      if (dm_get_cid(dm, rc_cid) != 1 || !kx_is_cid_valid(rc_cid)) return PT_ERR_NOTHING_TO_QUERY;
      t->_cid_known = 1;
      t->_kind = P2SP_CONTINUE_BY_CID;
      return 0;
    }
    case P2SP_CONTINUE_BY_CID: {
      if (int rc = dm_set_file_info(dm, user_name, dir.c_str(), PT_PLACEHOLDER_URL, "")) return rc;
      if (int rc = open_cfg(t, dir + name)) return rc;
      uint8_t c[CID_SIZE];
      // The record must hold the very cid asked for; otherwise downloaded data of another file
      // would be continued under this one.
      if (dm_get_cid(dm, c) != 1 || !kx_is_cid_valid(c) || !cid || std::memcmp(c, cid, CID_SIZE) != 0) {
        return PT_ERR_CID_DIFFERS;
      }
      if (tm_is_task_exist_by_cid(c)) return PT_ERR_DUPLICATE;
      t->_cid_known = 1;
      uint8_t g[CID_SIZE];
      // The recorded gcid takes precedence, and the caller's is used only when the record has
      // none.
      if (dm_get_shub_gcid(dm, g) == 1) {
        if (tm_is_task_exist(g)) return PT_ERR_DUPLICATE;
        t->_gcid_known = 1;
      } else if (gcid && kx_is_cid_valid(gcid)) {
        dm_set_gcid(dm, gcid);
        t->_gcid_known = 1;
      }
      return 0;
    }
    default: {  // 2 and 4
      // P2SP_BY_CID_SIZE_GCID ends up as P2SP_NEW_BY_CID too, so later code does not see the
      // original kind in the record.
      t->_kind = P2SP_NEW_BY_CID;
      if (int rc = dm_set_file_info(dm, user_name, dir.c_str(), PT_PLACEHOLDER_URL, "")) return rc;
      dm_set_cid(dm, cid);
      t->_cid_known = 1;
      if (gcid && kx_is_cid_valid(gcid)) {
        dm_set_gcid(dm, gcid);
        t->_gcid_known = 1;
      }
      // A size of 0 means unknown and is left for the shub to supply.
      if (file_size != 0) dm_set_file_size(dm, file_size);
      return 0;
    }
  }
}

// The check may change kind: P2SP_BY_CID_SIZE_GCID becomes P2SP_CONTINUE_BY_CID when a record for
// the file exists. The creation must therefore use the kind the check leaves behind. *task stays
// null when the check fails.
int create_from_block(posted_call_block* b, uint32_t kind, p2sp_task** task) {
  *task = nullptr;
  if (int rc = pt_check_if_para_vaild(&kind, b->_path, b->_path_len, b->_name, b->_name_len, b->_url, b->_url_len,
                                      b->_ref_len, b->_cid)) {
    return rc;
  }
  return pt_create_task(task, kind, b->_path, b->_path_len, b->_name, b->_name_len, b->_url, b->_url_len, b->_ref,
                        b->_ref_len, b->_cookie, b->_cookie_len, b->_cid, b->_file_size, b->_gcid);
}

// Every source the task had was tried and given up: nothing is left but
// discarded resources (the origin among them when there is one), no pipe
// runs, no CDN node is known, and no hub query is still on its way with
// more. Nothing would fetch another byte, so the task cannot finish.
bool sources_given_up(p2sp_task* t) {
  for (uint32_t state : {t->_shub_state, t->_phub_state, t->_tracker_state, t->_cdn_manager_state,
                         t->_partner_cdn_state}) {
    if (state == PT_QUERY_RUNNING) return false;
  }
  tagLIST managers;
  list_init(&managers);
  // When the managers cannot be listed, the answer is no, so a task is not failed on missing
  // knowledge.
  if (cm_get_connect_manager_list(&t->_connect_manager, &managers) != 0) {
    list_clear(&managers);
    return false;
  }
  uint32_t discarded = 0;
  bool live = false;
  for (t_list_node* n = list_begin(&managers); n != list_end(&managers) && !live; n = n->_nxt_node) {
    auto* cm = static_cast<connect_manager*>(n->_data);
    for (tagLIST* l : {&cm->_idle_server_res_list, &cm->_using_server_res_list, &cm->_candidate_server_res_list,
                       &cm->_retry_server_res_list, &cm->_idle_peer_res_list, &cm->_using_peer_res_list,
                       &cm->_candidate_peer_res_list, &cm->_retry_peer_res_list, &cm->_cdn_res_list,
                       &cm->_connecting_server_pipe_list, &cm->_working_server_pipe_list,
                       &cm->_connecting_peer_pipe_list, &cm->_working_peer_pipe_list, &cm->_cdn_pipe_list}) {
      if (list_size(l) != 0) live = true;
    }
    discarded += list_size(&cm->_discard_server_res_list) + list_size(&cm->_discard_peer_res_list);
  }
  list_clear(&managers);
  // A task that never had any source gives 0 discarded and is not counted as given up; the idle
  // check in pt_update_task_info deals with that one.
  return !live && discarded != 0;
}

}  // namespace

int init_p2sp_task_module() {
  S().module_started = true;
  return pt_fill_engine_upcall_hooks();
}

int uninit_p2sp_task_module() {
  S().module_started = false;
  return 0;
}

// kind is read and written: a cid, size and gcid task whose record is on disk becomes a continued
// one. The check also touches the disk, as it removes a data file that has no record. New URL
// tasks may come without a name; every other kind needs one.
int pt_check_if_para_vaild(uint32_t* kind, const char* path, uint32_t path_len, const char* name, uint32_t name_len,
                           const char* url, uint32_t url_len, uint32_t ref_len, const uint8_t* cid) {
  if (!path || path_len == 0 || path_len > std::strlen(path) || path_len >= 256) return PT_ERR_BAD_PATH;
  const bool has_name = name && name_len != 0;
  // The length must match the text exactly and lie between 1 and 511; the referrer may be empty
  // but has the same upper limit.
  auto url_ok = [&] { return url && url_len != 0 && url_len == std::strlen(url) && url_len < 512 && ref_len < 512; };
  if (has_name) {
    // 247 bytes plus the 7 of ".vd.cfg" make 254 for the longest name built from it.
    if (name_len != std::strlen(name) || name_len > 247 || !kx_is_file_name_valid(name)) return PT_ERR_BAD_NAME;
    std::string file;
    if (int rc = dir_with_slash(path, path_len, &file)) return rc;
    file += name;
    // The plain name exists only for a finished file, as unfinished data sits under ".vd", so this
    // refuses every kind.
    if (exists(file)) return PT_ERR_FILE_EXISTS;
    if (exists(file + ".vd.cfg")) {
      if (*kind == P2SP_CONTINUE_BY_URL && !url_ok()) return PT_ERR_BAD_URL;
      if (*kind == P2SP_BY_CID_SIZE_GCID) {
        *kind = P2SP_CONTINUE_BY_CID;
        // Returns before the cid is checked; setup_by_kind later compares it with the cid in the
        // record.
        return 0;
      }
    } else {
      ::unlink((file + ".vd").c_str());  // data without its record cannot be continued
      if (*kind == P2SP_CONTINUE_BY_URL || *kind == P2SP_CONTINUE_BY_CID) return PT_ERR_NO_CFG;
    }
  } else if (*kind == P2SP_CONTINUE_BY_URL || *kind == P2SP_CONTINUE_BY_CID) {
    return PT_ERR_BAD_NAME;
  }
  switch (*kind) {
    case P2SP_NEW_BY_URL:
      return url_ok() ? 0 : PT_ERR_BAD_URL;
    case P2SP_CONTINUE_BY_URL:
    case P2SP_CONTINUE_BY_CID:
      return has_name ? 0 : PT_ERR_BAD_NAME;
    case P2SP_NEW_BY_CID:
    case P2SP_BY_CID_SIZE_GCID:
      if (!cid || !kx_is_cid_valid(cid)) return PT_ERR_BAD_CID;
      return has_name ? 0 : PT_ERR_BAD_NAME;
    default:
      return PT_ERR_BAD_STATE;
  }
}

// A nonzero return does not mean *out is null. When setup fails after the parts were built, *out
// holds a record waiting for its file to close, and the caller must neither use nor free it.
int pt_create_task(p2sp_task** out, uint32_t kind, const char* path, uint32_t path_len, const char* name,
                   uint32_t name_len, const char* url, uint32_t url_len, const char* ref, uint32_t ref_len,
                   const char* cookie, uint32_t cookie_len, const uint8_t* cid, uint64_t file_size,
                   const uint8_t* gcid) {
  *out = nullptr;
  std::string dir;
  if (int rc = dir_with_slash(path, path_len, &dir)) return rc;
  std::string file_name = name ? std::string(name, name_len) : std::string();
  std::string the_url = url ? std::string(url, url_len) : std::string();
  const std::string the_ref = ref ? std::string(ref, ref_len) : std::string();
  uint32_t vod_style = 0;
  uint32_t lan = 0;
  uint8_t vod_cid[CID_SIZE] = {};
  uint8_t vod_gcid[CID_SIZE] = {};
  uint64_t vod_size = file_size;
  if (kind == P2SP_NEW_BY_URL || kind == P2SP_CONTINUE_BY_URL) {
    const size_t scheme = sizeof kPackedScheme - 1;
    if (the_url.compare(0, scheme, kPackedScheme) == 0) {
      std::string packed = the_url.substr(scheme);
      if (!packed.empty() && packed.back() == '/') packed.pop_back();
      char decoded[512] = {};
      int decoded_len = 0;
      // One byte of decoded is held back from the decoder, and the array starts zeroed, so the
      // text stays terminated.
      if (kx_base64_decode(packed.c_str(), decoded, int(sizeof decoded) - 1, &decoded_len) != 0) {
        return PT_ERR_BAD_URL;
      }
      // The count can run one past the text after padding; the text has no NUL.
      const int len = int(strnlen(decoded, size_t(decoded_len > 0 ? decoded_len - 1 : 0)));
      if (len < 5) return PT_ERR_BAD_URL;
      // Two bytes at each end wrap the URL: a length of 12 gives the 8 characters from offset 2.
      // The least length accepted, 5, leaves one character.
      the_url.assign(decoded + 2, size_t(len - 4));
      for (unsigned char c : the_url) {
        if (c < 0x20 || c == 0x7F) return PT_ERR_BAD_URL;
      }
    }
    char vod_name[KX_URL_FILE_NAME_SIZE + 8] = {};
    // Nonzero means an ordinary URL, which is checked for duplicates by its text. On success the
    // URL itself carries cid, gcid and size, and the task goes on as a cid kind.
    if (kx_parse_mirelo_vod_url(the_url.c_str(), int(the_url.size()), vod_cid, vod_gcid, &vod_size, vod_name) != 0) {
      if (tm_is_task_exist_by_url(the_url.c_str())) return PT_ERR_DUPLICATE;
      lan = kx_check_if_in_nat_url(the_url.c_str()) == 1 ? 1 : 0;
    } else {
      if (kind == P2SP_CONTINUE_BY_URL) {
        // The record is found by directory and name, so a continued task cannot fall back on the
        // name in the URL as a new one does.
        if (file_name.empty()) return PT_ERR_BAD_NAME;
        kind = P2SP_CONTINUE_BY_CID;
      } else {
        if (file_name.empty()) file_name = vod_name;
        // The gcid from the URL may be invalid; comparing it with other tasks makes sense only
        // when it is not.
        if (kx_is_cid_valid(vod_gcid) && tm_is_task_exist(vod_gcid)) return PT_ERR_DUPLICATE;
        kind = P2SP_BY_CID_SIZE_GCID;
      }
      vod_style = 1;
      if (tm_is_task_exist_by_cid(vod_cid)) return PT_ERR_DUPLICATE;
      // Both pointers now refer to local arrays, which last until setup_by_kind has run.
      cid = vod_cid;
      gcid = vod_gcid;
      file_size = vod_size;
    }
  } else if (kind == P2SP_BY_CID_SIZE_GCID) {
    if ((gcid && kx_is_cid_valid(gcid) && tm_is_task_exist(gcid)) || (cid && tm_is_task_exist_by_cid(cid))) {
      return PT_ERR_DUPLICATE;
    }
    vod_style = 1;
  } else if (cid && tm_is_task_exist_by_cid(cid)) {
    return PT_ERR_DUPLICATE;
  }

  auto* t = new (std::nothrow) p2sp_task();
  if (!t) return EV_ERR_NO_MEMORY;
  if (int rc = pt_init_task(t)) {
    // A failed data manager start has no file to close.
    if (!t->_releasing) delete t;
    else *out = t;
    return rc;
  }
  // Must precede setup_by_kind, which reads it to choose between the recorded and the passed URL.
  t->_lan_url = lan;
  const int rc = setup_by_kind(t, kind, dir, file_name, the_url, the_ref, cookie, cookie_len, cid, file_size, gcid);
  if (rc != 0) {
    release_parts(t);
    *out = t;  // freed once the data manager has closed the file
    return as_code(rc);
  }
  t->_task_type = 0;
  t->_vod_style = vod_style;
  *out = t;
  return 0;
}

int pt_create_new_task_by_url(posted_call_block* b, p2sp_task** task) {
  return create_from_block(b, P2SP_NEW_BY_URL, task);
}
int pt_create_continue_task_by_url(posted_call_block* b, p2sp_task** task) {
  return create_from_block(b, P2SP_CONTINUE_BY_URL, task);
}
int pt_create_new_task_by_vcid(posted_call_block* b, p2sp_task** task) {
  return create_from_block(b, P2SP_NEW_BY_CID, task);
}
int pt_create_continue_task_by_vcid(posted_call_block* b, p2sp_task** task) {
  return create_from_block(b, P2SP_CONTINUE_BY_CID, task);
}
// Of the creating calls only this one turns on vod mode and CDN mode. Both need a finished task,
// so a failed creation is returned untouched.
int pt_create_task_by_vcid_file_size_gcid(posted_call_block* b, p2sp_task** task) {
  const int rc = create_from_block(b, P2SP_BY_CID_SIZE_GCID, task);
  if (rc == 0) {
    dm_set_vod_mode(&(*task)->_data_manager, 1);
    pt_set_cdn_mode(*task, 1);
  }
  return rc;
}

int pt_start_task(p2sp_task* t) {
  if (t->_state != P2SP_TASK_CREATED) return PT_ERR_STARTED;
  uint32_t now = 0;
  if (int rc = kx_time(&now)) return rc;
  t->_start_time = now;
  t->_last_update_time = now;
  // Starts the idle clock of a LAN task; left at 0, the first check could take the whole clock
  // value for idle time.
  if (t->_lan_url) t->_last_speed_time = now;
  const uint64_t size = dm_get_file_size(&t->_data_manager);
  // All data is already there, so neither dispatcher nor queries are started; pt_update_task_info
  // takes the outcome from the data manager.
  if (size != 0 && size == dm_get_download_data_size(&t->_data_manager)) {
    t->_state = P2SP_TASK_RUNNING;
    return 0;
  }
  if (int rc = ds_start_dispatcher(&t->_dispatcher)) return rc;
  // When the query cannot start, the dispatcher is stopped again and the state stays CREATED, so
  // the task may be started another time.
  if (int rc = pt_start_query(t)) {
    ds_stop_dispatcher(&t->_dispatcher);
    return rc;
  }
  t->_state = P2SP_TASK_RUNNING;
  return 0;
}

int pt_stop_task(p2sp_task* t) {
  if (t->_state == P2SP_TASK_STOPPED) return PT_ERR_NOT_RUNNING;
  uint32_t now = 0;
  kx_time(&now);
  // The common stop report is left out in vod mode and for 10 seconds after the vod end time. The
  // signed 64-bit difference keeps an end time ahead of the clock negative instead of huge.
  if (!dm_is_vod_mode(&t->_data_manager) && int64_t(now) - int64_t(t->_vod_end_time) > 10)
    emb_reporter_common_stop_task(t, nullptr);
  pt_stop_query(t);
  ds_stop_dispatcher(&t->_dispatcher);
  // Reports are fire-and-forget: their results do not change the stop.
  if (t->_state == P2SP_TASK_FAILED) {
    reporter_dw_fail(t);
    emb_reporter_common_task_download_fail(t);
  } else if (t->_state == P2SP_TASK_VOD_COMPLETE || t->_state == P2SP_TASK_SUCCESS) {
    // A finished file the shub did not confirm is reported to it, unless the size became known
    // only after the data. Level 0 means none was given and becomes 90.
    if (!t->_shub_ok && !t->_size_after_data) {
      if (t->_insert_level == 0) t->_insert_level = 90;
      t->_insert_requested = 1;
      reporter_insertsres(t);
    }
    reporter_dw_stat(t);
    emb_reporter_common_task_download_stat(t);
  }
  t->_state = P2SP_TASK_STOPPED;
  return 0;
}

int pt_delete_task(p2sp_task* t) {
  release_parts(t);
  // Tells the caller that the record still exists and goes with the file closing event.
  return PT_DELETE_PENDING;
}

// Works only in RUNNING and VOD_COMPLETE; success, failure and stop are final here. The state is
// first taken from the data manager, then may be turned into a failure by the source and speed
// checks below.
int pt_update_task_info(p2sp_task* t) {
  if (t->_state != P2SP_TASK_RUNNING && t->_state != P2SP_TASK_VOD_COMPLETE) return PT_ERR_NOT_RUNNING;
  data_manager* dm = &t->_data_manager;
  connect_manager* cm = &t->_connect_manager;
  const int32_t status = dm_get_status_code(dm);
  if (status == DM_STATUS_SUCCESS) {
    t->_state = P2SP_TASK_SUCCESS;
  } else if (status == DM_STATUS_VOD_COMPLETE) {
    t->_state = P2SP_TASK_VOD_COMPLETE;
  } else if (status == DM_STATUS_RUNNING) {
    t->_state = P2SP_TASK_RUNNING;
    t->_failure_code = 0;
  } else {
    t->_state = P2SP_TASK_FAILED;
    t->_failure_code = uint32_t(status);
  }
  t->_percent = dm_get_file_percent(dm);
  t->_file_size = dm_get_file_size(dm);
  t->_downloaded_size = dm_get_download_data_size(dm);
  t->_written_size = dm_get_writed_data_size(dm);
  t->_upload_speed = cm_get_upload_speed(cm);
  const uint32_t now = now_s();
  if (t->_state == P2SP_TASK_RUNNING) {
    // An unknown size (0) is not "all written": else a task that never got
    // a byte could never fail.
    if ((t->_file_create_result == 0 && t->_downloaded_size != 0) ||
        (t->_file_size != 0 && t->_written_size == t->_file_size)) {
      cm_set_not_idle_status(cm);
    } else if (cm_is_idle_status(cm, -1) && (t->_written_size < t->_file_size || t->_file_size == 0)) {
      t->_state = P2SP_TASK_FAILED;
      t->_failure_code = PT_NO_DATA_NO_SOURCE;
    }
    // The idle mark takes days with the network up; a task with nothing
    // left to fetch from fails now (a streaming reader would wait for good).
    if (t->_state == P2SP_TASK_RUNNING && (t->_file_size == 0 || t->_downloaded_size < t->_file_size) &&
        sources_given_up(t)) {
      t->_state = P2SP_TASK_FAILED;
      t->_failure_code = PT_NO_DATA_NO_SOURCE;
    }
  }
  if (t->_state == P2SP_TASK_RUNNING && t->_lan_url) {
    if (cm_get_current_task_speed(cm) != 0 || hook_vdm_get_vod_task_num() != 0) {
      t->_last_speed_time = now;
    } else if (now - t->_last_speed_time > 299 && dm->_origin_res && dm->_origin_res->_error_code != 0) {
      t->_state = P2SP_TASK_FAILED;
      t->_failure_code = dm->_origin_res->_error_code;
    }
  }
  dt_update_task_info(t);
  if (t->_state == P2SP_TASK_RUNNING && !dm_is_vod_mode(dm)) {
    if (setting_bool("system.enable_cdn_mode", true)) {
      // Two thresholds keep the mode from flapping. By default it goes on below 10 * 1024 = 10240
      // and off when the speed without the CDN share exceeds 20480; in between it stays as it is.
      // At 30000 in total with 15000 from the CDN, the other 15000 is too little to turn it off.
      if (t->_speed < uint32_t(setting_int("system.enable_cdn_speed", 10)) * 1024u) {
        pt_set_cdn_mode(t, 1);
      } else if (t->_speed - cm_get_cdn_speed(cm) > uint32_t(setting_int("system.disable_cdn_speed", 20)) * 1024u) {
        pt_set_cdn_mode(t, 0);
      }
    } else {
      pt_set_cdn_mode(t, 0);
    }
  }
  if (t->_state == P2SP_TASK_SUCCESS || t->_state == P2SP_TASK_FAILED) {
    t->_insert_counters[0] = t->_insert_counters[1] = 0;
    t->_insert_requested = 0;
    if (t->_peer_speed != 0) t->_insert_level = 1;
    // Replaces the general code by the detailed flags. It happens once, since the next call
    // returns early for a failed task.
    if (t->_failure_code == PT_NO_DATA_NO_SOURCE) t->_failure_code = pt_get_detail_err_code(t);
  }
  if ((t->_state == P2SP_TASK_RUNNING || t->_state == P2SP_TASK_VOD_COMPLETE) && t->_file_size != 0) {
    // Holds the figure one byte short until the file is really finished: with 1000 of 1000 bytes
    // received it shows 999.
    if (t->_downloaded_size >= t->_file_size) t->_downloaded_size = t->_file_size - 1;
    // The whole size means a finished file: every block checked, flushed and
    // the file closed (a block-form file never reaches state 3, so callers
    // take this as its success). Written bytes alone are not that yet.
    if (t->_state == P2SP_TASK_VOD_COMPLETE || dm_check_mirelo_lan_file_finished(dm) == 1) {
      t->_downloaded_size = t->_file_size;
    }
  }
  return 0;
}

// Builds the failure code as a set of flags with the low 16 bits taken from the origin's error.
// The result is stored back, so flags gathered earlier stay set. An origin error of 404 (0x194)
// with two servers and nothing else gives 0x84000194.
uint32_t pt_get_detail_err_code(p2sp_task* t) {
  connect_manager* cm = &t->_connect_manager;
  uint32_t flags = t->_detail_err_flags | 0x80000000u;
  int encap = 0;
  if (settings_get_int_item("p2p.http_encap_state", &encap) == 0 && encap == 2) flags |= 0x10000000u;
  uint32_t servers = 0;
  uint32_t peers = 0;
  // Discarded resources are counted as well, so the flags tell whether the task ever had such a
  // source, not whether one is still usable.
  for (tagLIST* l : {&cm->_idle_server_res_list, &cm->_using_server_res_list, &cm->_candidate_server_res_list,
                     &cm->_retry_server_res_list, &cm->_discard_server_res_list}) {
    servers += list_size(l);
  }
  for (tagLIST* l : {&cm->_idle_peer_res_list, &cm->_using_peer_res_list, &cm->_candidate_peer_res_list,
                     &cm->_retry_peer_res_list, &cm->_discard_peer_res_list}) {
    peers += list_size(l);
  }
  resource* origin = t->_data_manager._origin_res;
  if (origin) {
    flags |= origin->_error_code & 0xFFFFu;
    // With an origin it takes two servers, since one of them can be the origin itself; without one
    // a single server is enough.
    if (servers >= 2) flags |= 0x4000000u;
  } else if (servers >= 1) {
    flags |= 0x4000000u;
  }
  if (list_size(&cm->_cdn_res_list) != 0) flags |= 0x6000000u;
  if (peers != 0) flags |= 0x800000u;
  if (t->_shub_ok) flags |= 0x8000000u;
  if (t->_phub_ok) flags |= 0x1000000u;
  if (t->_tracker_ok) flags |= 0x400000u;
  t->_detail_err_flags = flags;
  return flags;
}

int pt_is_task_exist_by_gcid(p2sp_task* t, const uint8_t* gcid) {
  uint8_t g[CID_SIZE];
  return gcid && task_gcid(t, g) && std::memcmp(g, gcid, CID_SIZE) == 0 ? 1 : 0;
}

int pt_is_task_exist_by_url(p2sp_task* t, const char* url) {
  // Other kinds carry the placeholder URL, which would make unrelated cid tasks match each other.
  if (!url || (t->_kind != P2SP_NEW_BY_URL && t->_kind != P2SP_CONTINUE_BY_URL)) return 0;
  char* origin = nullptr;
  if (dm_get_origin_url(&t->_data_manager, &origin) != 1) return 0;
  return strcasecmp(origin, url) == 0 ? 1 : 0;
}

int pt_is_task_exist_by_cid(p2sp_task* t, const uint8_t* cid) {
  uint8_t c[CID_SIZE];
  return cid && task_cid(t, c) && std::memcmp(c, cid, CID_SIZE) == 0 ? 1 : 0;
}

// On entry *length is the room in buffer. A name of 10 bytes needs 11, for the final NUL. When the
// room is too small *length becomes the size needed; on success it is left unchanged.
int pt_get_task_file_name(p2sp_task* t, char* buffer, uint32_t* length) {
  char* name = nullptr;
  if (dm_get_filnal_file_name(&t->_data_manager, &name) != 1 || !name || !name[0]) return PT_ERR_BAD_NAME;
  const uint32_t len = uint32_t(std::strlen(name));
  if (len < *length) {
    std::memset(buffer, 0, *length);
    std::memcpy(buffer, name, len);
    return 0;
  }
  *length = len + 1;
  return PT_ERR_BUFFER_SMALL;
}

int pt_get_task_vcid(p2sp_task* t, uint8_t* cid) {
  // A URL task learns its cid from its own data once the samples are written.
  uint8_t c[CID_SIZE];
  if (dm_get_cid(&t->_data_manager, c) != 1) return PT_ERR_BAD_CID;
  // Besides answering, this marks the cid as known, so later shub retries ask by cid instead of by
  // URL.
  t->_cid_known = 1;
  std::memcpy(cid, c, CID_SIZE);
  return 0;
}

int pt_dm_notify_buffer_recved(p2sp_task* t, range_data_buffer* node) { return vdm_dm_notify_buffer_recved(t, node); }
int pt_dm_get_data_buffer_by_range(p2sp_task* t, const kx_range* range, tagLIST* out) {
  return vdm_dm_get_data_buffer_by_range(t, range, out);
}
int pt_dm_notify_check_error_by_range(p2sp_task* t, const kx_range* range) {
  return vdm_dm_notify_check_error_by_range(t, range);
}

int pt_set_cdn_mode(p2sp_task* t, int on) { return cm_set_cdn_mode(&t->_connect_manager, -1, on); }
uint32_t pt_get_cdn_speed(p2sp_task* t) { return cm_get_cdn_speed(&t->_connect_manager); }

// Acts only on tasks whose kind is still P2SP_NEW_BY_URL, so the shub handlers can call it for any
// task.
int pt_set_origin_mode(p2sp_task* t, int on) {
  if (!t || t->_task_type != 0 || t->_kind != P2SP_NEW_BY_URL) return 0;
  const uint32_t before = cm_get_origin_mode(&t->_connect_manager);
  cm_set_origin_mode(&t->_connect_manager, on);
  // Queries restart only when origin-only mode is left.
  if (before && !on && t->_state == P2SP_TASK_RUNNING) pt_start_query(t);
  return 0;
}

// Tells whether there is nothing more to wait for from the shub, not whether it succeeded: a
// failed query, one that was not asked and a null task all give 1. A running query gives 0 unless
// an earlier answer was accepted.
int pt_is_shub_ok(p2sp_task* t) {
  if (!t || t->_shub_ok) return 1;
  return t->_shub_state == PT_QUERY_ANSWERED || t->_shub_state == PT_QUERY_FAILED ||
                 t->_shub_state == PT_QUERY_NOT_ASKED
             ? 1
             : 0;
}

int pt_get_file_size_after_data(p2sp_task* t) {
  // Read by pt_stop_task, which then does not report the finished file to the shub.
  if (t) t->_size_after_data = 1;
  return 0;
}

int pt_get_excellent_filename(p2sp_task* t, char* name, uint32_t size) {
  return cm_get_excellent_filename(&t->_connect_manager, name, size);
}

int pt_set_origin_download_mode(p2sp_task* t) {
  return cm_set_origin_download_mode(&t->_connect_manager, t->_data_manager._origin_res);
}

int pt_notify_file_creating_result_event(p2sp_task* t, int32_t result) {
  // 1 is success and 2 is failure; 0 is kept for "not reported yet", which pt_update_task_info
  // relies on.
  t->_file_create_result = result == 0 ? 1 : 2;
  return 0;
}

int pt_notify_file_closing_result_event(p2sp_task* t, int32_t) {
  // A finished download closes its file too; only a released task goes.
  if (!t->_releasing) return 0;
  // Nothing may touch the record after this; the signal that follows needs nothing from it.
  delete t;
  tm_signal_sevent_handle();
  return 0;
}

namespace {
int hook_origin_mode(void* task, int on) { return pt_set_origin_mode(static_cast<p2sp_task*>(task), on); }
int hook_size_after_data(void* task) { return pt_get_file_size_after_data(static_cast<p2sp_task*>(task)); }
int hook_shub_ok(void* task) { return pt_is_shub_ok(static_cast<p2sp_task*>(task)); }
int hook_add_server(void* task, const char* url, uint32_t url_len, const char* ref, uint32_t ref_len, int origin) {
  auto* t = static_cast<p2sp_task*>(task);
  if (!t) return PT_ERR_BAD_STATE;
  return dt_add_server_resource(&t->_requester, url, url_len, ref, ref_len, origin, 0);
}
}  // namespace

int pt_fill_engine_upcall_hooks() {
  // Starts from the hooks already installed and replaces only its own four, so entries set by
  // other modules are kept.
  engine_upcall_hooks hooks = get_engine_upcall_hooks();
  hooks.pt_set_origin_mode = hook_origin_mode;
  hooks.pt_get_file_size_after_data = hook_size_after_data;
  hooks.pt_is_shub_ok = hook_shub_ok;
  hooks.dt_add_server_resource = hook_add_server;
  set_engine_upcall_hooks(&hooks);
  return 0;
}
