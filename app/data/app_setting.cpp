/*
 * Fills the settings object from three sources in turn: built-in defaults, the cached XML file and
 * a freshly fetched copy of it. app_setting_init applies the first two and makes its object the
 * current one; app_setting_update starts a transfer whose callback, fetch_notify, posts an event
 * to the receiver, and on_fetched then reads the new file. Both reads go through
 * read_app_config_from_xml, which gathers the values in a Reading and commits them together with
 * the process-wide download values. A fetch whose object is no longer the current one changes no
 * settings.
 */
#include "app/data/app_setting.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "app/data/last_modify.h"
#include "evm/build_em/ev_task_manager.h"
#include "runtime/common/mempool.h"
#include "runtime/common/utility.h"
#include "runtime/interface/file.h"
#include "toolkit/eui/eui.h"
#include "toolkit/event/event.h"
#include "toolkit/ios_interface/paths.h"
#include "toolkit/widget/widget.h"
#include "toolkit/xml/xml_service.h"

int32_t cdn_flag = 0;
int32_t enable_cdn_threshold = 0;
int32_t disable_cdn_threshold = 0;
int32_t download_speed = -1;

namespace {

using std::string_view;

constexpr const char* kFileName = "app_config.xml";
constexpr uint32_t kFetchTimeoutS = 30;
// Loading time-outs outside this range keep the value they had.
constexpr int32_t kMinTimeoutS = 1;
constexpr int32_t kMaxTimeoutS = 60;

// The object that fetches update: the one the registry made and initialised.
app_setting* g_current = nullptr;

void set_defaults(app_setting* s) {
  std::memset(s, 0, sizeof *s);
  s->show_screen_time = 1;
  s->default_volume = 100;
  s->loading_min_timeout = 2;
  s->loading_max_timeout = 5;
  s->loading_gif_visible = 1;
  s->loading_gif_left = 93;
  s->loading_gif_top = 429;
}

// Empty when the home path is unknown. The slash is added only when missing, so /a and /a/ both
// give /a/app_config.xml.
std::string home_file() {
  const char* home = get_home_path();
  if (!home) return {};
  std::string path = home;
  if (path.empty() || path.back() != '/') path += '/';
  return path + kFileName;
}

// The field must be APP_SETTING_URL_SIZE bytes long. A text of 1022 bytes is copied with its
// terminator as 1023 bytes and fits; one of 1023 is refused, and a refused text leaves the field
// as it was.
bool set_url(char* field, const char* text, bool empty_clears) {
  const size_t n = std::strlen(text);
  if (n > APP_SETTING_URL_MAX) return false;
  if (n == 0 && !empty_clears) return false;
  std::memcpy(field, text, n + 1);
  return true;
}

// What one read collects; applied only when the whole file was read.
struct Reading {
  app_setting setting;
  int32_t cdn;
  int32_t enable_threshold;
  int32_t disable_threshold;
  int32_t speed;
  bool wide_screen;
};

// The present value stays for 0 or 61, while 1 and 60 are both taken.
void set_timeout(int32_t* field, const char* value) {
  const int v = kx_atoi(value);
  if (v >= kMinTimeoutS && v <= kMaxTimeoutS) *field = v;
}

// Returns 0 whatever the element, so unknown names are passed over without an error. Values go
// only into the Reading that arrives as user.
int element_start_proc(void* user, void*, int32_t, int32_t, const char* raw, const char** attrs, int32_t count,
                       void** node, int32_t* code) {
  *node = nullptr;
  *code = 0;
  auto& r = *static_cast<Reading*>(user);
  const string_view name(raw);
  app_setting& s = r.setting;
  if (name == "loading_gif") {
    // attrs alternates names and values, so attribute i has its name at 2 * i and its value right
    // after. They are matched by name here, in any order, unlike the single-value elements below.
    for (int32_t i = 0; i < count; ++i) {
      const string_view key(attrs[2 * i]);
      const char* value = attrs[2 * i + 1];
      if (key == "visible") s.loading_gif_visible = kx_atoi(value);
      else if (key == "url") set_url(s.loading_gif_url, value, true);
      else if (key == "left") s.loading_gif_left = kx_atoi(value);
      else if (key == "top") s.loading_gif_top = kx_atoi(value);
    }
    return 0;
  }
  if (count < 1) return 0;
  const char* value = attrs[1];  // the first attribute, whatever its name
  if (name == "enable_p2p_level") s.p2p_level = kx_atoi(value);
  else if (name == "enable_disk_flag") s.disk_flag = kx_atoi(value);
  else if (name == "high_quality_flag") s.high_quality_flag = kx_atoi(value);
  else if (name == "jump_movie_head_breakpoint") s.jump_movie_head_breakpoint = kx_atoi(value);
  else if (name == "show_screen_time") s.show_screen_time = kx_atoi(value);
  else if (name == "default_volume") s.default_volume = kx_atoi(value);
  else if (name == "loading_min_timeout") set_timeout(&s.loading_min_timeout, value);
  else if (name == "loading_max_timeout") set_timeout(&s.loading_max_timeout, value);
  else if (name == "loading_bg") set_url(s.loading_bg_url, value, false);
  else if (name == "loading_bg_640") {
    // Writes the same field as loading_bg, so on a wide screen whichever of the two comes later in
    // the file wins.
    if (r.wide_screen) set_url(s.loading_bg_url, value, false);
  } else if (name == "download_enable_cdn") r.cdn = kx_atoi(value);
  else if (name == "download_enable_cdn_threshold") r.enable_threshold = kx_atoi(value);
  else if (name == "download_disable_cdn_threshold") r.disable_threshold = kx_atoi(value);
  else if (name == "download_speed") {
    const int v = kx_atoi(value);
    // A speed of 0 in the file is turned into -1, the value for no limit.
    r.speed = v == 0 ? -1 : v;
  }
  return 0;
}

int element_end_proc(void*, void*, int32_t, int32_t, const char*) { return 0; }

// ---- the fetch ----

struct Fetch {
  // Starts as OK, so a transfer that ends without a header counts as good only when its result is
  // 0.
  std::atomic<int32_t> status{APP_SETTING_FETCH_OK};
  app_setting* setting = nullptr;
  char path[256] = {};
  last_modify_record record{};
  std::atomic<uint32_t> gzip{0};
  EVENT* event = nullptr;  // made on the UI thread while the receiver lived
  // Held here because the request is given a pointer to this text, which then lives as long as the
  // record.
  std::string header;
};

void free_fetch(void* param) { delete static_cast<Fetch*>(param); }

// Turns the header's status into one of the fetch codes, then posts the event when the transfer
// ends. A code other than OK survives a later transfer error: after a 404 the receiver gets
// APP_SETTING_FETCH_REFUSED, not APP_SETTING_FETCH_FAILED.
int32_t fetch_notify(const evm_http_event* e) {
  auto* f = reinterpret_cast<Fetch*>(e->user_data);
  if (!f) return 0;
  if (e->type == 0 && e->header) {
    const char* code = evm_get_http_header_value(e->header, 0);
    const int status = code ? kx_atoi(code) : 0;
    int32_t mapped = APP_SETTING_FETCH_OTHER;
    if (status == 200) {
      mapped = APP_SETTING_FETCH_OK;
      const char* value = evm_get_http_header_value(e->header, 1);
      std::snprintf(f->record.last_modify, sizeof f->record.last_modify, "%s", value ? value : "");
    } else if (status == 304) {
      mapped = APP_SETTING_FETCH_NOT_MODIFIED;
    } else if (status == 403 || status == 404) {
      mapped = APP_SETTING_FETCH_REFUSED;  // a refusal is no configuration
    } else if (status == 9244) {
      mapped = APP_SETTING_FETCH_TIMED_OUT;
    }
    f->status.store(mapped);
    const char* encoding = evm_get_http_header_value(e->header, 3);
    if (encoding && std::strcmp(encoding, "gzip") == 0) f->gzip.store(1);
  } else if (e->type == 5) {
    // A transfer that did not finish after a good header (or without one)
    // brought nothing to read.
    if (e->result != 0 && f->status.load() == APP_SETTING_FETCH_OK)
      f->status.store(e->result == 9244 ? APP_SETTING_FETCH_TIMED_OUT : APP_SETTING_FETCH_FAILED);
    EVENT* event = f->event;
    f->event = nullptr;
    // From here the event owns the record and frees it through free_fetch, so f must not be
    // touched after the post.
    set_event_param(event, f, free_fetch);
    if (post_event(event) != 0) destroy_event(event);  // frees the record
  }
  return 0;
}

// Event 1513 on the receiver. A failed fetch changes nothing: the cached
// file and its record stay, and so does the configuration read from them.
int on_fetched(WIDGET*, int, void* param, int*) {
  auto* f = static_cast<Fetch*>(param);
  if (!f || f->status.load() != APP_SETTING_FETCH_OK) return 0;
  if (!f->path[0] || !kx_file_exist(f->path)) {
    f->status.store(APP_SETTING_FETCH_NO_FILE);
    return 0;
  }
  last_modify_set_modify_time(&f->record);
  // The object may have been destroyed while the transfer ran.
  if (f->setting && f->setting == g_current) read_app_config_from_xml(f->setting, f->path);
  return 0;
}

}  // namespace

int app_setting_create(app_setting** out) {
  if (!out) return 0;
  app_setting* s = nullptr;
  if (kx_malloc(sizeof(app_setting), &s) != 0) s = nullptr;
  if (s) std::memset(s, 0, sizeof *s);
  *out = s;
  return 0;
}

int app_setting_init(app_setting* setting) {
  if (!setting) return -1;
  // The defaults go in first, because the read keeps whatever the file does not mention; if the
  // read fails, they stand as they are.
  set_defaults(setting);
  g_current = setting;
  const std::string path = home_file();
  if (!path.empty() && kx_file_exist(path.c_str())) read_app_config_from_xml(setting, path.c_str());
  return 0;
}

int app_setting_destroy(app_setting* setting) {
  if (setting) {
    if (g_current == setting) g_current = nullptr;
    kx_free(setting);
  }
  return 0;
}

int read_app_config_from_xml(app_setting* setting, const char* path) {
  if (!setting || !path || !path[0]) return 1624;
  Reading r{};
  // Seeded with the values in force, so an element missing from the file keeps its present value
  // rather than going back to the default.
  r.setting = *setting;
  r.cdn = cdn_flag;
  r.enable_threshold = enable_cdn_threshold;
  r.disable_threshold = disable_cdn_threshold;
  r.speed = download_speed;
  r.wide_screen = get_display_x_scale() >= 2 && get_display_y_scale() >= 2;
  XML_SERVICE* service = create_xml_service();
  if (!service) return 1;
  const int rc = read_xml_file_ex(service, path, static_cast<int32_t>(std::strlen(path)), &r, element_start_proc,
                                  element_end_proc, nullptr);
  destroy_xml_service(service);
  // Nothing above has touched the object or the globals, so a partly parsed file is dropped here
  // as a whole.
  if (rc != XML_READ_OK) return 1;
  *setting = r.setting;
  cdn_flag = r.cdn;
  enable_cdn_threshold = r.enable_threshold;
  disable_cdn_threshold = r.disable_threshold;
  download_speed = r.speed;
  evm_set_cdn_mode(cdn_flag, enable_cdn_threshold, disable_cdn_threshold);
  evm_set_download_limit_speed(download_speed);
  return 0;
}

// A result of 0 does not mean that a transfer began: a missing address or receiver, a failed
// allocation and a refused request give 0 too.
int app_setting_update(WIDGET* receiver) {
  const char* home = get_home_path();
  if (!home) return -1;
  char address[256] = {};
  if (evm_settings_get_str_item("ui.server.config", address) != 0 || !address[0]) return 0;  // no service
  if (!receiver) return 0;
  auto* f = new (std::nothrow) Fetch();
  if (!f) return 0;
  // Remembered so that on_fetched can compare it with the object that is current by then. If there
  // is none yet, the file is fetched but not read on arrival.
  f->setting = g_current;
  const std::string path = home_file();
  std::snprintf(f->path, sizeof f->path, "%s", path.c_str());
  std::snprintf(f->record.name, sizeof f->record.name, "%s", kFileName);
  last_modify_record stored{};
  if (last_modify_get_modify_time(kFileName, &stored) == 0 && stored.last_modify[0])
    f->header = std::string("If-Modified-Since: ") + stored.last_modify + "\r\n";
  f->event = create_event(receiver, APP_SETTING_EVENT, nullptr, nullptr);
  if (!f->event) {
    delete f;
    return 0;
  }
  // Disconnecting first keeps repeated updates from adding one handler after another to the same
  // receiver.
  disconnect_event(receiver, APP_SETTING_EVENT, nullptr);
  connect_event(receiver, APP_SETTING_EVENT, nullptr, on_fetched, 0);

  evm_http_get_file_param p{};
  p.url = address;
  p.url_length = static_cast<uint32_t>(std::strlen(address));
  p.extra_headers = f->header.empty() ? nullptr : f->header.c_str();
  p.extra_headers_length = static_cast<uint32_t>(f->header.size());
  p.accept_gzip = 0;
  std::snprintf(p.dir, sizeof p.dir, "%s", home);
  p.dir_length = static_cast<uint32_t>(std::strlen(p.dir));
  std::snprintf(p.name, sizeof p.name, "%s", kFileName);
  p.name_length = static_cast<uint32_t>(std::strlen(p.name));
  p.callback = fetch_notify;
  p.user_data = reinterpret_cast<uintptr_t>(f);
  p.timeout_s = kFetchTimeoutS;
  uint32_t id = 0;
  if (evm_http_get_file(&p, &id) != 0) {
    // The event has not been given the record yet, so the two are freed separately. In
    // fetch_notify, destroying the event takes the record with it.
    destroy_event(f->event);
    delete f;
  }
  return 0;
}

int get_conf_high_quality_flag(const app_setting* s) { return s ? s->high_quality_flag : 0; }
// Without an object, the time-outs and the visible flag match what set_defaults gives: 2, 5 and 1.
int get_load_min_timeout(const app_setting* s) { return s ? s->loading_min_timeout : 2; }
int get_load_max_timeout(const app_setting* s) { return s ? s->loading_max_timeout : 5; }
// Points into the object, so it lasts until app_setting_destroy, and its text can change with the
// next read or set.
const char* get_loading_bg_url(const app_setting* s) { return s ? s->loading_bg_url : nullptr; }
const char* get_loading_gif_url(const app_setting* s) { return s ? s->loading_gif_url : nullptr; }
int get_loading_gif_visible(const app_setting* s) { return s ? s->loading_gif_visible : 1; }
int get_loading_gif_left(const app_setting* s) { return s ? s->loading_gif_left : 0; }
int get_loading_gif_top(const app_setting* s) { return s ? s->loading_gif_top : 0; }

// Changes only the object in memory: the cached file stays, and a later read that carries a
// background address replaces this one.
int set_loading_bg_url(app_setting* s, const char* text) {
  if (!s || !text) return -1;
  return set_url(s->loading_bg_url, text, false) ? 0 : -1;
}

int set_loading_gif_url(app_setting* s, const char* text) {
  if (!s || !text) return -1;
  return set_url(s->loading_gif_url, text, true) ? 0 : -1;
}
