// The engine's public calls: checks on the caller's thread, then the call
// carried onto the engine thread through the task manager's bridge.
#include "engine/build/ev_api.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/reporter/reporter.h"
#include "engine/reporter/reporter_file.h"
#include "engine/task_manager/engine_state.h"
#include "engine/task_manager/task_manager.h"
#include "engine/vod_data_manager/vod_data_manager.h"
#include "runtime/asyn_frame/asyn_frame.h"
#include "runtime/common/identity.h"
#include "runtime/common/log.h"
#include "runtime/common/mempool.h"
#include "runtime/common/urlcode.h"
#include "runtime/interface/file.h"
#include "runtime/interface/network.h"
#include "runtime/interface/task.h"

namespace {

// Process-wide, across engine starts: the engine flags, read before a start
// makes the engine record, and the version text whose address callers keep.
std::atomic<uint8_t> g_started{0};
// Set only when ev_init itself brought the runtime up. ev_uninit and a failed start shut the
// runtime down on this flag alone, so a host that called ev_os_init beforehand keeps its runtime.
std::atomic<uint8_t> g_runtime_started_here{0};
char g_version[64];

// Only 0x0FFFFFFF is changed, to -1; every other value passes through, so 4112 stays 4112.
int as_code(int rc) { return rc == 0x0FFFFFFF ? -1 : rc; }

// The common prologue: -1 before ev_init, then a recorded critical error.
bool prologue(int* rc) {
  // The started flag is tested first, so -1 wins over a recorded error. *rc is written only when
  // the answer is false; callers then return it at once and otherwise keep their own 0.
  if (g_started.load() != 1) {
    *rc = -1;
    return false;
  }
  if (int err = get_critical_error()) {
    *rc = as_code(err);
    return false;
  }
  return true;
}

// A text of exactly `len` bytes (no NUL inside).
bool text_len_is(const char* text, uint32_t len) { return strnlen(text, len + 1) == len; }

// The percent-decoded form of a URL or referrer into `out` (512 bytes); a
// decoded control byte could end the request line early, so it is refused.
bool decode_url(const char* text, uint32_t len, char* out) {
  // The copy ends the text at len, since the caller's bytes need not have a NUL there.
  std::string copy(text, len);
  if (url_object_decode(copy.c_str(), out, 512) < 0) return false;
  for (const char* p = out; *p; ++p) {
    // The cast matters where char is signed: byte 0xE4 would read as -28, fall below 0x20 and be
    // refused, while as unsigned it is 228 and passes. A decoded %0D or %0A gives 13 or 10 and is
    // refused.
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// The length must match the text exactly: "abc" passes with 3 and fails with 2 or 4. The check
// reads the byte at path[len], so the caller's text must be NUL-terminated even though a length is
// given.
int check_path(const char* path, uint32_t len) {
  if (!path || len == 0 || len > 255 || !text_len_is(path, len) || path[0] == 0) return EV_BAD_PATH;
  return 0;
}

// Works like check_path with a limit of 247 and its own code, so that a caller can tell a bad name
// from a bad directory.
int check_required_name(const char* name, uint32_t len) {
  if (!name || len == 0 || len > 247 || !text_len_is(name, len) || name[0] == 0) return EV_BAD_NAME;
  return 0;
}

// Shared body of the two URL calls, which differ in the handler and in whether a name is required.
// The order of the checks decides which code a caller sees when several arguments are bad: URL,
// then referrer and cookie lengths, then path, then name.
int create_by_url(tm_handler handler, bool name_required, const char* url, uint32_t url_length, const char* referer,
                  uint32_t referer_length, const char* cookie, uint32_t cookie_length, const char* path,
                  uint32_t path_length, const char* name, uint32_t name_length, uint32_t* task_id) {
  int rc = 0;
  if (!prologue(&rc)) return rc;
  // 511 characters and a NUL fill the 512-byte buffer below, and percent-decoding does not
  // lengthen a text: "%41" shrinks from three bytes to one.
  if (!url || url_length == 0 || url_length > 511 || url[0] == 0) return EV_BAD_URL;
  // The lengths count even when the pointers are null, so a null cookie with length 600 is
  // refused.
  if (referer_length >= 512 || cookie_length >= 512) return EV_INVALID_ARGUMENT;
  if (int bad = check_path(path, path_length)) return bad;
  if (name_required) {
    if (int bad = check_required_name(name, name_length)) return bad;
  } else if (name_length > 247 || (name_length != 0 && (!name || !text_len_is(name, name_length)))) {
    // An optional name may be left out by a zero length, whatever the pointer is; a non-zero
    // length must come with a text of exactly that size.
    return EV_BAD_NAME;
  }
  if (!task_id) return EV_INVALID_ARGUMENT;
  char decoded_url[512] = {};
  if (!decode_url(url, url_length, decoded_url)) return EV_BAD_URL;
  // Zeroed, so that without a referrer the block carries an empty string of length 0 instead of a
  // null pointer.
  char decoded_ref[512] = {};
  if (referer && referer_length != 0 && !decode_url(referer, referer_length, decoded_ref)) return EV_BAD_URL;
  posted_call_block b{};
  b._url = decoded_url;
  // Measured again after decoding, because the caller's length no longer fits: "a%20b" arrives
  // with 5 and leaves with 3.
  b._url_len = uint32_t(std::strlen(decoded_url));
  b._ref = decoded_ref;
  b._ref_len = uint32_t(std::strlen(decoded_ref));
  b._cookie = cookie;
  // A null cookie drops its length too, so the handler does not get a count without bytes.
  b._cookie_len = cookie ? cookie_length : 0;
  b._path = path;
  b._path_len = path_length;
  // A zero length turns any pointer into null, which leaves the handler a single form of "no
  // name".
  b._name = name_length ? name : nullptr;
  b._name_len = name_length;
  b._out_task_id = task_id;
  // The block points into the decoded arrays on this stack frame, so the post has to be the
  // waiting kind; tm_post_function_unblock would let the frame go while the handler could still
  // need them.
  return tm_post_function(handler, &b);
}

// The caller fills the fields special to its call and this adds the id. The block is taken by
// pointer so that the caller can read what the handler left in it, as ev_vod_get_bitrate does.
int by_id(tm_handler handler, uint32_t task_id, posted_call_block* b) {
  int rc = 0;
  if (!prologue(&rc)) return rc;
  if (task_id == 0) return EV_NO_TASK;
  b->_task_id = task_id;
  return tm_post_function(handler, b);
}

// Thread body for ev_remove_tmp_file. It owns the string passed as arg and deletes it, and it
// detaches itself because nobody joins it.
void* remove_worker(void* arg) {
  kx_pthread_detach();
  auto* path = static_cast<std::string*>(arg);
  // The companion files are tried only if the plain name cannot be removed. The suffixes add up:
  // "a.mp4", then "a.mp4.vd", then "a.mp4.vd.cfg". Failures of the last two are ignored.
  if (::unlink(path->c_str()) != 0) {
    *path += ".vd";
    ::unlink(path->c_str());
    *path += ".cfg";
    ::unlink(path->c_str());
  }
  delete path;
  return nullptr;
}

}  // namespace

// Brings things up in a fixed order: runtime, cleared error, globals, engine thread. g_started is
// set last, so other threads' calls get -1 until the frame is up.
int32_t ev_init(ev_proxy_info* proxy) {
  if (g_started.load() == 1) return EV_STARTED_ALREADY;
  g_runtime_started_here.store(0);
  if (!ev_os_is_initialized()) {
    if (int rc = ev_os_init(nullptr)) return as_code(rc);
    g_runtime_started_here.store(1);
  }
  // An error left by an earlier run would make prologue refuse every call of the new one.
  set_critical_error(0);
  ev_globals_make();
  const int rc = start_asyn_frame(tm_init, proxy, tm_uninit, nullptr);
  // The frame can report that it runs already while g_started was still 0. The flag is then set so
  // that calls get through, yet the caller still receives the non-zero code.
  if (rc == 0 || rc == EV_STARTED_ALREADY) {
    g_started.store(1);
    return rc;
  }
  ev_globals_drop();  // a failed start leaves nothing behind, seams included
  if (g_runtime_started_here.load()) {
    ev_os_uninit();
    g_runtime_started_here.store(0);
  }
  return as_code(rc);
}

// Takes the engine down in the reverse direction: tasks first, then the posted clean-up that needs
// the engine thread, then the thread itself, then the globals and the runtime. The steps ignore
// each other's failures, so the teardown runs to its end and returns the result of stopping the
// frame.
int32_t ev_uninit() {
  // Refused only if both signs are absent; a frame that runs without the flag is still torn down.
  if (g_started.load() == 0 && !is_asyn_frame_running()) return -1;
  uint32_t ids[64] = {};
  // Goes in as the room in ids and comes back as the number of ids to visit.
  uint32_t count = 64;
  posted_call_block all{};
  all._count = &count;
  all._ids = ids;
  // Not behind a read that waits for data: the stops below end it.
  if (g_started.load() == 1 && tm_post_function_urgent(tm_get_all_task_id, &all) == 0) {
    // Counts down without an unsigned wrap: a count of 3 visits 2, 1 and 0, and a count of 0
    // visits nothing.
    for (uint32_t i = count; i-- > 0;) {
      if (ids[i] == 0) continue;
      // Both calls go through prologue, which is one reason g_started must stay 1 until the end of
      // this function.
      ev_stop_task(ids[i]);
      ev_delete_task(ids[i]);
    }
  }
  // Logout and the HTTP clear are carried out on the engine thread, so they are posted before
  // stop_asyn_frame ends it. Each post has its own zeroed block, so nothing carries over from one
  // to the next.
  posted_call_block b{};
  tm_post_function(tm_logout, &b);
  posted_call_block c{};
  tm_post_function(tm_http_clear, &c);
  const int rc = stop_asyn_frame();  // joins the frame thread however long it takes
  tm_force_close_resource();
  ev_globals_drop();  // before the runtime whose pools it may still hold
  if (g_runtime_started_here.load()) {
    ev_os_uninit();
    g_runtime_started_here.store(0);
  }
  set_critical_error(0);
  // Cleared last: until then a concurrent ev_init gets EV_STARTED_ALREADY and does not build on
  // state that is being dropped.
  g_started.store(0);
  return rc;
}

int32_t ev_check_running() { return g_started.load() == 1 && is_asyn_frame_running() ? 1 : 0; }

// Unlike prologue, this answers 0 before a start, and a missing network hides any recorded
// critical error.
int32_t ev_check_critical_error() {
  if (g_started.load() != 1) return 0;
  if (!kx_is_net_ok()) return EV_NETWORK_DOWN;
  return get_critical_error();
}

// Refills the same static buffer on each call, so the pointer stays usable for the life of the
// process and must not be freed.
const char* ev_get_version() {
  get_version(g_version, sizeof g_version);
  return g_version;
}

int32_t ev_create_new_task_by_url(const char* url, uint32_t url_length, const char* referer, uint32_t referer_length,
                                  const char* cookie, uint32_t cookie_length, const char* path, uint32_t path_length,
                                  const char* name, uint32_t name_length, uint32_t* task_id) {
  return create_by_url(tm_create_new_task_by_url, false, url, url_length, referer, referer_length, cookie,
                       cookie_length, path, path_length, name, name_length, task_id);
}

int32_t ev_create_continue_task_by_url(const char* url, uint32_t url_length, const char* referer,
                                       uint32_t referer_length, const char* cookie, uint32_t cookie_length,
                                       const char* path, uint32_t path_length, const char* name, uint32_t name_length,
                                       uint32_t* task_id) {
  // The true makes the name mandatory: a zero length, which the new-task call accepts, gives 4202
  // here.
  return create_by_url(tm_create_continue_task_by_url, true, url, url_length, referer, referer_length, cookie,
                       cookie_length, path, path_length, name, name_length, task_id);
}

// A file_size of 0 is passed on, whereas the call that also takes a gcid refuses it. The path is
// checked before the name, so when both are bad the answer is 4201.
int32_t ev_create_new_task_by_vcid(const uint8_t* vcid, uint64_t file_size, const char* name, uint32_t name_length,
                                   const char* path, uint32_t path_length, uint32_t* task_id) {
  int rc = 0;
  if (!prologue(&rc)) return rc;
  if (!vcid) return EV_BAD_CID;
  if (int bad = check_path(path, path_length)) return bad;
  if (int bad = check_required_name(name, name_length)) return bad;
  if (!task_id) return EV_INVALID_ARGUMENT;
  posted_call_block b{};
  b._cid = vcid;
  b._file_size = file_size;
  b._path = path;
  b._path_len = path_length;
  b._name = name;
  b._name_len = name_length;
  b._out_task_id = task_id;
  return tm_post_function(tm_create_new_task_by_vcid, &b);
}

int32_t ev_create_continue_task_by_vcid(const uint8_t* vcid, const char* name, uint32_t name_length, const char* path,
                                        uint32_t path_length, uint32_t* task_id) {
  int rc = 0;
  if (!prologue(&rc)) return rc;
  if (!vcid) return EV_BAD_CID;
  if (int bad = check_path(path, path_length)) return bad;
  if (int bad = check_required_name(name, name_length)) return bad;
  if (!task_id) return EV_INVALID_ARGUMENT;
  // No size is asked for here; _file_size stays 0 from the zeroed block.
  posted_call_block b{};
  b._cid = vcid;
  b._path = path;
  b._path_len = path_length;
  b._name = name;
  b._name_len = name_length;
  b._out_task_id = task_id;
  return tm_post_function(tm_create_continue_task_by_vcid, &b);
}

int32_t ev_create_task_by_vcid_file_size_gcid(const uint8_t* vcid, uint64_t file_size, const uint8_t* gcid,
                                              const char* name, uint32_t name_length, const char* path,
                                              uint32_t path_length, uint32_t* task_id) {
  int rc = 0;
  if (!prologue(&rc)) return rc;
  // Any bad argument gives 4112 here, without the separate codes for content id, directory and
  // name that the other creation calls return.
  if (!vcid || !gcid || file_size == 0 || check_required_name(name, name_length) != 0 ||
      check_path(path, path_length) != 0 || !task_id) {
    return EV_INVALID_ARGUMENT;
  }
  posted_call_block b{};
  b._cid = vcid;
  b._gcid = gcid;
  b._file_size = file_size;
  b._path = path;
  b._path_len = path_length;
  b._name = name;
  b._name_len = name_length;
  b._out_task_id = task_id;
  return tm_post_function(tm_create_task_by_vcid_file_size_gcid, &b);
}

// The bare ellipsis accepts any argument list and ignores it; the answer is the same before
// ev_init.
int32_t ev_create_bt_task(...) { return EV_NOT_SUPPORTED; }
int32_t ev_create_emule_task(...) { return EV_NOT_SUPPORTED; }

int32_t ev_set_task_no_disk(uint32_t task_id) {
  posted_call_block b{};
  return by_id(tm_set_task_no_disk, task_id, &b);
}

int32_t ev_vod_set_task_check_data(uint32_t task_id) {
  posted_call_block b{};
  return by_id(tm_set_task_check_data, task_id, &b);
}

int32_t ev_set_task_write_mode(uint32_t task_id, int32_t mode) {
  posted_call_block b{};
  b._mode = mode;
  return by_id(tm_set_task_write_mode, task_id, &b);
}

int32_t ev_start_task(uint32_t task_id) {
  posted_call_block b{};
  return by_id(tm_start_task, task_id, &b);
}

namespace {
// GET and POST share these checks and differ in the handler. The block carries the caller's own
// request pointer, so the structure and its texts must stay valid until the call returns.
int32_t http_request(int (*handler)(void*), const ev_http_request* request, uint32_t* request_id) {
  int rc = 0;
  if (!prologue(&rc)) return rc;
  if (!request || !request->url || request->url_length == 0 || !request->callback || !request_id)
    return EV_INVALID_ARGUMENT;
  posted_call_block b{};
  b._request = request;
  b._request_id = request_id;
  return tm_post_function(handler, &b);
}
}  // namespace

int32_t ev_http_get(const ev_http_request* request, uint32_t* request_id) {
  return http_request(tm_http_get, request, request_id);
}

int32_t ev_http_post(const ev_http_request* request, uint32_t* request_id) {
  return http_request(tm_http_post, request, request_id);
}

int32_t ev_http_close(uint32_t request_id) {
  int rc = 0;
  if (!prologue(&rc)) return rc;
  if (request_id == 0) return EV_INVALID_ARGUMENT;
  posted_call_block b{};
  // The request id travels in the task id field. by_id is not used because its answer to 0 would
  // be 4107, where this call gives 4112.
  b._task_id = request_id;
  return tm_post_function(tm_http_close, &b);
}

int32_t ev_stop_task(uint32_t task_id) {
  // This only logs; the result comes from the checks below. With the flag set and the frame
  // stopped, the call still goes on to the post.
  if (g_started.load() != 1 || !is_asyn_frame_running()) {
    kx_log_error("\n\n ***** ev_stop_task:critical error !!! **** \n");
  }
  int rc = 0;
  if (!prologue(&rc)) return rc;
  if (task_id == 0) return EV_NO_TASK;
  posted_call_block b{};
  b._task_id = task_id;
  // A stop does not queue behind a call that is still completing.
  return tm_post_function_urgent(tm_stop_task, &b);
}

int32_t ev_delete_task(uint32_t task_id) {
  posted_call_block b{};
  return by_id(tm_delete_task, task_id, &b);
}

int32_t ev_get_task_file_name(uint32_t task_id, char* buffer, uint32_t* length) {
  // These checks are repeated in by_id, but making them here first lets -1, a critical error or
  // 4107 win over 4112 for a bad pointer. The other queries with an output pointer do the same.
  int rc = 0;
  if (!prologue(&rc)) return rc;
  if (task_id == 0) return EV_NO_TASK;
  if (!buffer || !length || *length == 0) return EV_INVALID_ARGUMENT;
  posted_call_block b{};
  b._buffer = buffer;
  b._length = length;
  return by_id(tm_get_task_file_name, task_id, &b);
}

int32_t ev_get_task_vcid(uint32_t task_id, uint8_t* vcid) {
  int rc = 0;
  if (!prologue(&rc)) return rc;
  if (task_id == 0) return EV_NO_TASK;
  if (!vcid) return EV_INVALID_ARGUMENT;
  posted_call_block b{};
  b._vcid = vcid;
  return by_id(tm_get_task_vcid, task_id, &b);
}

int32_t ev_get_all_task_id(uint32_t* count, uint32_t* ids) {
  int rc = 0;
  if (!prologue(&rc)) return rc;
  // *count is the room in ids on entry and is replaced by the number of ids, as ev_uninit relies
  // on; a zero on entry is refused.
  if (!count || *count == 0 || !ids) return EV_INVALID_ARGUMENT;
  posted_call_block b{};
  b._count = count;
  b._ids = ids;
  return tm_post_function(tm_get_all_task_id, &b);
}

int32_t ev_get_task_info(uint32_t task_id, ev_task_info* info) {
  if (g_started.load() != 1) return -1;
  if (int err = get_critical_error()) return err;
  if (task_id == 0) return EV_NO_TASK;
  if (!info) return EV_INVALID_ARGUMENT;
  return tm_get_task_info(task_id, info);
}

int32_t ev_set_max_tasks(uint32_t count) {
  int rc = 0;
  if (!prologue(&rc)) return rc;
  if (count == 0 || count > 16) return EV_INVALID_ARGUMENT;
  posted_call_block b{};
  b._number = count;
  return tm_post_function(tm_set_task_num, &b);
}

int32_t ev_set_max_task_connection(uint32_t connections) {
  int rc = 0;
  if (!prologue(&rc)) return rc;
  if (connections == 0 || connections > 2000) return EV_INVALID_ARGUMENT;
  posted_call_block b{};
  b._number = connections;
  return tm_post_function(tm_set_task_connection_limit, &b);
}

int32_t ev_set_limit_speed(int32_t download_limit, int32_t upload_limit) {
  int rc = 0;
  if (!prologue(&rc)) return rc;
  // Zero is refused for either limit, while negative values go on to the handler. The post does
  // not wait, so a return of 0 does not say that the limits have been applied.
  if (download_limit == 0 || upload_limit == 0) return EV_INVALID_ARGUMENT;
  posted_call_block b{};
  b._download_limit = download_limit;
  b._upload_limit = upload_limit;
  return tm_post_function_unblock(tm_set_speed_limit, &b);
}

int32_t ev_add_task_resource(...) { return EV_NOT_SUPPORTED; }
int32_t ev_get_bt_file_info(...) { return EV_NOT_SUPPORTED; }
int32_t ev_set_download_record_file_path(const char*, uint32_t) { return EV_NOT_SUPPORTED; }
int32_t ev_set_seed_switch_type(int32_t) { return EV_NOT_SUPPORTED; }

// Needs no started engine, as it skips prologue and uses its own worker. A return of 0 means the
// worker was created, not that a file is gone. The bounded strnlen calls stop after 256 and 248
// bytes on overlong texts.
int32_t ev_remove_tmp_file(const char* dir, const char* name) {
  if (!dir || strnlen(dir, 256) > 255 || !name || strnlen(name, 248) > 247) return EV_INVALID_ARGUMENT;
  struct stat st{};
  if (::stat(dir, &st) != 0 || !kx_is_file_name_valid(name)) return EV_INVALID_ARGUMENT;
  // kx_is_file_name_valid refuses "." and ".." as well.
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return EV_INVALID_ARGUMENT;
  // On the heap because the worker may outlive this call. Ownership passes to the worker once it
  // is created; if that fails, the string is deleted below.
  auto* path = new (std::nothrow) std::string(dir);
  if (!path) return EV_ERR_NO_MEMORY;
  // "/tmp" gains a slash and "/tmp/" does not. empty() is tested first because back() on an empty
  // string is undefined.
  if (path->empty() || path->back() != '/') path->push_back('/');
  *path += name;
  kx_task_id id{};
  // The default stack: a tiny one is below what the system allows.
  const int rc = kx_create_task(remove_worker, 0, path, &id);
  if (rc != 0) delete path;
  return rc;
}

// --- reporter ---------------------------------------------------------------------
// The block's fields carry: version text in _name/_name_len and its number
// in _mode; an action's category in _mode, type in _number, data in
// _path/_path_len.

namespace {

// The result is stored before the signal, which releases the waiting caller. The block lives on
// that caller's stack and may vanish at once, so nothing may touch it after tm_signal_block; the
// return uses the local rc.
int finish_reporter_call(void* block, int rc) {
  auto* b = static_cast<posted_call_block*>(block);
  b->_result = rc;
  tm_signal_block(b);
  return rc;
}

int handle_set_version(void* block) {
  auto* b = static_cast<posted_call_block*>(block);
  return finish_reporter_call(block, reporter_set_version(b->_name, b->_name_len, b->_mode));
}

int handle_new_install(void* block) {
  auto* b = static_cast<posted_call_block*>(block);
  return finish_reporter_call(block, reporter_new_install(b->_mode));
}

int handle_user_action(void* block) {
  auto* b = static_cast<posted_call_block*>(block);
  // The type went into an unsigned field and is cast back, so -1 survives the trip through
  // 4294967295.
  return finish_reporter_call(
      block, reporter_mobile_user_action_to_file(b->_mode, int32_t(b->_number), b->_path, b->_path_len));
}

}  // namespace

int32_t ev_reporter_set_version(const char* version, int32_t number) {
  int rc = 0;
  if (!prologue(&rc)) return rc;
  if (!version) return EV_INVALID_ARGUMENT;
  posted_call_block b{};
  b._name = version;
  // Counts at most 64 characters; of a longer version text only the first 64 are reported.
  b._name_len = uint32_t(strnlen(version, 64));
  b._mode = number;
  return tm_post_function(handle_set_version, &b);
}

int32_t ev_reporter_new_install(int32_t flag) {
  int rc = 0;
  if (!prologue(&rc)) return rc;
  posted_call_block b{};
  b._mode = flag;
  return tm_post_function(handle_new_install, &b);
}

int32_t ev_reporter_mobile_user_action_to_file(int32_t category, int32_t type, const void* data, uint32_t length) {
  int rc = 0;
  if (!prologue(&rc)) return rc;
  posted_call_block b{};
  b._mode = category;
  b._number = uint32_t(type);
  // The cast only fits the data into the path field. The bytes are not treated as text here, and
  // their extent is given by length alone.
  b._path = static_cast<const char*>(data);
  b._path_len = length;
  return tm_post_function(handle_user_action, &b);
}

// --- streaming --------------------------------------------------------------------

int32_t ev_vod_read_file(uint32_t task_id, uint64_t start, uint64_t length, uint8_t* buffer, int32_t block_time_ms) {
  int rc = 0;
  if (!prologue(&rc)) return rc;
  if (task_id == 0) return EV_NO_TASK;
  if (length == 0 || !buffer) return EV_INVALID_ARGUMENT;
  posted_call_block b{};
  b._position = start;
  b._read_length = length;
  b._read_buffer = buffer;
  b._block_time = block_time_ms;
  // Posted in the ordinary way, so a read that waits for data holds up later ordinary calls. Stops
  // use the urgent post to get past it. The buffer must stay valid until this returns.
  return by_id(vdm_vod_read_file_handle, task_id, &b);
}

int32_t ev_stop_vod(uint32_t task_id, int32_t) {
  int rc = 0;
  if (!prologue(&rc)) return rc;
  if (task_id == 0) return EV_NO_TASK;
  // by_id would post in the ordinary way, so the id is checked and stored by hand here.
  posted_call_block b{};
  b._task_id = task_id;
  // Reaches the engine while a read waits, which it then ends.
  return tm_post_function_urgent(vdm_stop_vod_handle, &b);
}

int32_t ev_vod_get_buffer_percent(uint32_t task_id, int32_t* percent) {
  int rc = 0;
  if (!prologue(&rc)) return rc;
  if (task_id == 0) return EV_NO_TASK;
  if (!percent) return EV_INVALID_ARGUMENT;
  posted_call_block b{};
  rc = by_id(vdm_get_vod_buffer_percent_handle, task_id, &b);
  // The handler answers in the block and the value is copied out only on success, so a failed call
  // leaves the caller's variable untouched. The three queries below follow the same pattern.
  if (rc == 0) *percent = b._out_value;
  return rc;
}

int32_t ev_vod_get_download_position(uint32_t task_id, uint64_t* position) {
  int rc = 0;
  if (!prologue(&rc)) return rc;
  if (task_id == 0) return EV_NO_TASK;
  if (!position) return EV_INVALID_ARGUMENT;
  posted_call_block b{};
  rc = by_id(vdm_get_vod_download_position_handle, task_id, &b);
  // A file position needs 64 bits, hence a field of its own beside _out_value.
  if (rc == 0) *position = b._out_position;
  return rc;
}

int32_t ev_vod_get_bitrate(uint32_t task_id, int32_t, uint32_t* bitrate) {
  int rc = 0;
  if (!prologue(&rc)) return rc;
  if (task_id == 0) return EV_NO_TASK;
  if (!bitrate) return EV_INVALID_ARGUMENT;
  posted_call_block b{};
  rc = by_id(vdm_get_vod_bitrate_handle, task_id, &b);
  if (rc == 0) *bitrate = uint32_t(b._out_value);
  return rc;
}

int32_t ev_vod_is_download_finished(uint32_t task_id, int32_t* finished) {
  int rc = 0;
  if (!prologue(&rc)) return rc;
  if (task_id == 0) return EV_NO_TASK;
  if (!finished) return EV_INVALID_ARGUMENT;
  posted_call_block b{};
  rc = by_id(vdm_vod_is_download_finished_handle, task_id, &b);
  if (rc == 0) *finished = b._out_value;
  return rc;
}

int32_t ev_vod_report(uint32_t task_id, vod_play_report* report) {
  int rc = 0;
  if (!prologue(&rc)) return rc;
  if (task_id == 0) return EV_NO_TASK;
  if (!report) return EV_INVALID_ARGUMENT;
  posted_call_block b{};
  // Only the pointer is put in the block, so the report must stay unchanged until the call
  // returns.
  b._report = report;
  return by_id(vdm_vod_report_handle, task_id, &b);
}

int32_t ev_vod_set_buffer_time(int32_t buffer_time) {
  int rc = 0;
  if (!prologue(&rc)) return rc;
  posted_call_block b{};
  // The cast keeps the bits, so -1 travels as 4294967295. No range is checked here, and since the
  // post does not wait, the handler's verdict on the value is not in the result.
  b._number = uint32_t(buffer_time);
  return tm_post_function_unblock(vdm_set_vod_buffer_time_handle, &b);
}

int32_t ev_vod_set_vod_buffer_size(int32_t buffer_size) {
  int rc = 0;
  if (!prologue(&rc)) return rc;
  posted_call_block b{};
  b._number = uint32_t(buffer_size);
  return tm_post_function_unblock(vdm_set_vod_buffer_size_handle, &b);
}
