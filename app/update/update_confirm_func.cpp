/*
 * Decides from a cached version document whether to prompt, then downloads a new copy for the next
 * check. The cached file is parsed through callbacks into a heap record, which goes to the prompt
 * window or is freed here. The download runs separately: it writes to a part file, and its
 * callback renames that over the cached one only after a complete 200 reply. A check therefore
 * never waits for the network and never reads a half-written document.
 */
#include "app/update/update_confirm_func.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "app/core/app_work.h"
#include "app/update/update_confirm_wnd.h"
#include "evm/build_em/ev_task_manager.h"
#include "runtime/common/identity.h"
#include "runtime/common/utility.h"
#include "runtime/interface/file.h"
#include "toolkit/ios_interface/paths.h"
#include "toolkit/xml/xml_service.h"

namespace {

constexpr const char kFileName[] = "version_control.xml";
// The fetch lands here and replaces the cached document only when whole.
constexpr const char kPartName[] = "version_control.xml.part";
constexpr uint32_t kTimeout = 1000;

struct element_code {
  const char* name;
  int32_t code;
};
const element_code kCodes[] = {
    {"version_control", UPDATE_XML_VERSION_CONTROL}, {"latest_version", UPDATE_XML_LATEST_VERSION},
    {"this_version", UPDATE_XML_THIS_VERSION},       {"value", UPDATE_XML_VALUE},
    {"data", UPDATE_XML_DATA},                       {"latest_url", UPDATE_XML_LATEST_URL},
    {"message", UPDATE_XML_MESSAGE},                 {"introduction", UPDATE_XML_INTRODUCTION},
    {"description", UPDATE_XML_DESCRIPTION},
};

// The value callback and the release function both find text fields through this switch.
// UPDATE_XML_VALUE has no slot because the rule is stored as a number.
char** text_slot(update_version_record* r, int32_t code) {
  switch (code) {
    case UPDATE_XML_LATEST_VERSION: return &r->latest_version;
    case UPDATE_XML_THIS_VERSION: return &r->this_version;
    case UPDATE_XML_DATA: return &r->data;
    case UPDATE_XML_LATEST_URL: return &r->latest_url;
    case UPDATE_XML_MESSAGE: return &r->message;
    case UPDATE_XML_INTRODUCTION: return &r->introduction;
    case UPDATE_XML_DESCRIPTION: return &r->description;
    default: return nullptr;
  }
}

std::string temporary_file(const char* name) {
  const char* tmp = get_temporary_path();
  return tmp ? std::string(tmp) + name : std::string();
}

// Runs on the task manager's thread: a whole 200 reply replaces the cached
// document; anything else leaves it as it was.
struct fetch_state {
  int http_status = 0;
  std::string part;
  std::string target;
};

// The state block belongs to the request until the type 5 event, which releases it and ends the
// work begun in fetch_fresh_copy. Nothing may use it after that.
int32_t _update_load_file_callback(const evm_http_event* e) {
  if (!e) return 1;
  auto* f = reinterpret_cast<fetch_state*>(e->user_data);
  if (!f) return 1;
  if (e->type == 0 && e->header) {
    // A missing status gives 0, which is not 200, so the reply is discarded.
    const char* code = evm_get_http_header_value(e->header, 0);
    f->http_status = code ? kx_atoi(code) : 0;
  } else if (e->type == 5) {
    // Both tests are needed: a transfer can finish without error and still carry an error page,
    // which must not replace the cached document.
    if (e->result == 0 && f->http_status == 200)
      kx_rename_file(f->part.c_str(), f->target.c_str());
    else
      kx_delete_file(f->part.c_str());
    delete f;
    app_work_end();
  }
  return 0;
}

void fetch_fresh_copy() {
  char base[256] = {};
  if (evm_settings_get_str_item("ui.server.version", base) != 0 || !base[0]) return;  // no service
  const char* tmp = get_temporary_path();
  const char* peer = evm_get_peerid();
  char os[64] = {};
  kx_get_os(os, sizeof os);
  char url[1024];
  // The query is joined directly to the base, so the setting has to end where a parameter can
  // start, such as after "?".
  const int n = std::snprintf(url, sizeof url, "%sver=%s&peerid=%s&ios=%s", base, UPDATE_THIS_CLIENT_VERSION,
                              peer ? peer : "", os);
  // snprintf returns the length it wanted to write, so 1024 or more means the address was cut and
  // must not be requested.
  if (!tmp || n <= 0 || n >= static_cast<int>(sizeof url)) return;
  auto* f = new (std::nothrow) fetch_state;
  if (!f) return;
  f->part = temporary_file(kPartName);
  f->target = temporary_file(kFileName);
  evm_http_get_file_param p{};
  p.url = url;
  p.url_length = static_cast<uint32_t>(n);
  p.accept_gzip = 0;
  std::snprintf(p.dir, sizeof p.dir, "%s", tmp);
  p.dir_length = static_cast<uint32_t>(std::strlen(p.dir));
  std::snprintf(p.name, sizeof p.name, "%s", kPartName);
  p.name_length = static_cast<uint32_t>(std::strlen(p.name));
  p.callback = _update_load_file_callback;
  p.user_data = reinterpret_cast<uintptr_t>(f);
  p.timeout_s = kTimeout;
  // Begun before the request starts, because the callback runs on another thread and could
  // otherwise end the work before it was counted.
  app_work_begin();
  uint32_t id = 0;
  if (evm_http_get_file(&p, &id) != 0) {
    // Not reported: the next check tries again.
    delete f;
    app_work_end();
  }
}

}  // namespace

// Elements are matched by name alone, without regard to parent or depth. Unknown names get
// UPDATE_XML_OTHER, and their text is later dropped because that code has no slot.
int _update_xml_node_proc(void*, void*, int32_t, int32_t, const char* name, void** node, int32_t* code) {
  if (node) *node = nullptr;
  if (!code) return 0;
  *code = UPDATE_XML_OTHER;
  for (const element_code& c : kCodes)
    if (name && std::strcmp(name, c.name) == 0) *code = c.code;
  return 0;
}

int _update_xml_node_end_proc(void* user_data, void*, int32_t code, int32_t, const char*) {
  auto* r = static_cast<update_version_record*>(user_data);
  // The decision waits until the whole document has been read.
  if (r && code == UPDATE_XML_VERSION_CONTROL) r->root_ended = 1;
  return 0;
}

int _update_xml_attr_proc(void*, void*, int32_t, int32_t, const char*, const char*) { return 0; }

// If an element gives text twice, the last one wins and the earlier copy is freed. When memory is
// short the old text stays, since the new copy is made first.
int _update_xml_value_proc(void* user_data, void*, int32_t code, int32_t, const char* text) {
  auto* r = static_cast<update_version_record*>(user_data);
  if (!r || !text) return 0;
  if (code == UPDATE_XML_VALUE) {
    r->value = kx_atoi(text);
    return 0;
  }
  char** slot = text_slot(r, code);
  if (!slot) return 0;
  const size_t n = std::strlen(text);
  char* copy = static_cast<char*>(std::malloc(n + 1));
  if (!copy) return 0;
  std::memcpy(copy, text, n + 1);
  std::free(*slot);
  *slot = copy;
  return 0;
}

// Walks the codes as a continuous range, so a new text element needs a code between these two ends
// and a case in text_slot. Null is accepted.
void update_version_record_free(update_version_record* r) {
  if (!r) return;
  for (int32_t code = UPDATE_XML_LATEST_VERSION; code <= UPDATE_XML_DESCRIPTION; ++code)
    if (char** slot = text_slot(r, code)) std::free(*slot);
  delete r;
}

namespace {

// Owns the record until it succeeds. The parser result alone is not enough: a document with
// another root can be well formed, but it never sets root_ended.
template <typename Read>
update_version_record* read_with(Read read) {
  auto* r = new (std::nothrow) update_version_record{};
  XML_SERVICE* service = r ? create_xml_service() : nullptr;
  if (!service) {
    update_version_record_free(r);
    return nullptr;
  }
  const int rc = read(service, r);
  destroy_xml_service(service);
  if (rc != XML_READ_OK || !r->root_ended) {
    update_version_record_free(r);
    return nullptr;
  }
  return r;
}

}  // namespace

update_version_record* update_read_version_file(const char* path) {
  if (!path || !kx_file_exist(path)) return nullptr;
  return read_with([path](XML_SERVICE* s, update_version_record* r) {
    return read_xml_file(s, path, static_cast<int32_t>(std::strlen(path)), r, _update_xml_node_proc,
                         _update_xml_node_end_proc, _update_xml_attr_proc, _update_xml_value_proc);
  });
}

update_version_record* update_read_version_buffer(const char* data, int32_t length) {
  if (!data || length < 0) return nullptr;
  return read_with([data, length](XML_SERVICE* s, update_version_record* r) {
    return read_xml_buffer(s, data, length, r, _update_xml_node_proc, _update_xml_node_end_proc,
                           _update_xml_attr_proc, _update_xml_value_proc);
  });
}

// The version is compared as a whole string, so there is no ordering: a document made for an older
// or newer client does not prompt. A record without this_version never prompts.
bool update_version_wants_prompt(const update_version_record* r) {
  return r && r->this_version && std::strcmp(r->this_version, UPDATE_THIS_CLIENT_VERSION) == 0 && r->value >= 1 &&
         r->value <= 3;
}

int update_version_infomation(WINDOW* main_window) {
  if (!main_window) return 1;
  const char* tmp = get_temporary_path();
  // Creates the directory before the fetch, which needs it for the part file.
  if (tmp && !kx_file_exist(tmp)) kx_mkdir(tmp);
  update_version_record* r = update_read_version_file(temporary_file(kFileName).c_str());
  if (update_version_wants_prompt(r))
    update_pop_window(r);  // takes the record
  else
    update_version_record_free(r);
  fetch_fresh_copy();
  return 0;
}
