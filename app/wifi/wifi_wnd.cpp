/*
 * Shows the window through which a browser on the local network uploads files, and follows each
 * transfer. The HTTP server's callback copies an event and posts it to the window;
 * wifi_func_handle_callback then updates the transfer record and its list row, and hands a
 * completed file to the local module. The close button asks first while partial files exist,
 * whereas the home button closes at once. wifi_func_close_main_wnd is the common way out and
 * undoes what wifi_main_wnd set up, with the server stopped before the records are freed.
 */
#include "app/wifi/wifi_wnd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "app/core/app_module.h"
#include "app/core/app_module_scheduler.h"
#include "app/core/stat.h"
#include "app/core/system_event.h"
#include "app/main_wnd/app_main_draw.h"
#include "app/local/local.h"
#include "runtime/common/clock.h"
#include "runtime/common/identity.h"
#include "runtime/common/utility.h"
#include "runtime/interface/file.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/event/event.h"
#include "toolkit/ios_interface/paths.h"
#include "toolkit/resource/resource.h"
#include "toolkit/widget/button.h"
#include "toolkit/widget/listviewex.h"
#include "toolkit/widget/text.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"
#include "upload/http_service/http_server.h"

namespace {

// Atomic because the server thread reads it while the UI opens or closes the window. Null means
// there is no window to post to, and events are dropped.
std::atomic<WINDOW*> g_window{nullptr};
// Non-null while the question is shown, which keeps a second one from opening.
WINDOW* g_confirm = nullptr;
WIDGET* g_list_view = nullptr;
// Created by wifi_main_wnd and freed when the window closes. The list view's widget data points at
// the same list.
wifi_transfer_list* g_list = nullptr;
local_module* g_local_override = nullptr;
system_event* g_hub_override = nullptr;
// True after a successful registration, so that closing removes the home button listener just when
// there is one.
bool g_home_listener = false;

// Sent in place of a content id when none was calculated. It has 40 characters, the length of a
// 20-byte id in hex.
constexpr const char* kNoCid = "1234567890123456789012345678901234567890";

uint64_t now_s() {
  uint32_t s = 0;
  kx_time(&s);
  return s;
}

// The upload directory, opened for one lookup or deletion; -1 when missing.
int open_upload_dir() {
  char dir[1024];
  wifi_get_upload_path(dir, sizeof dir);
  if (!dir[0]) return -1;
  // The caller must close the descriptor. O_CLOEXEC keeps it from programs started meanwhile.
  return open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// 50 of 200 bytes is unfinished; 0 and 200 are not. wifi_transport_error and
// wifi_finish_transport_file set those two values to take a transfer out of this state.
bool unfinished(const wifi_transfer_record& r) { return r.received != 0 && r.received != r.total_length; }

// A usage-statistics action 201/2 for a finished or failed transfer.
void report(const wifi_transfer_record& r, uint32_t code) {
  // Nothing is sent without a home path, or when hashing a finished file fails. Failed transfers,
  // and finished ones whose file is not found, go out with kNoCid.
  const char* home = get_home_path();
  if (!home || !*home) return;
  char text[41];
  std::memcpy(text, kNoCid, 41);
  if (code == 0 && wifi_file_exists(r.file_name.c_str())) {
    uint8_t cid[20];
    const std::string path = std::string(home) + "VDWifi/" + r.file_name;
    if (kx_calc_file_cid(path.c_str(), cid) != 0) return;
    // 20 bytes give 40 hex digits and a terminator. If the conversion falls short, kNoCid stays in
    // text.
    char hex[41] = {0};
    if (str2hex(cid, 20, hex, 40) == 0 && std::strlen(hex) == 40) std::memcpy(text, hex, 41);
  }
  stat_object* stat = nullptr;
  // Holds a statistics object made just for this report, so that the registry's shared one is not
  // destroyed at the end.
  stat_object* own = nullptr;
  if (app_module_get_stat(&stat) != 0 || !stat) {
    if (stat_create(&own) != 0) return;
    stat = own;
  }
  const int32_t h = stat_create_action(stat, 201, 2);
  if (h != -1) {
    // Both callers set end_time before reporting, so this is the duration in seconds.
    stat_set_u32value(stat, h, static_cast<uint32_t>(r.end_time - r.start_time));
    stat_set_u32value(stat, h, 0);
    stat_set_u64value(stat, h, r.total_length);
    stat_set_u32value(stat, h, code);
    stat_set_str(stat, h, text, 40);
    stat_send_action(stat, h);
  }
  if (own) stat_destroy(own);
}

// The override comes first, then the scheduler's module. Null when neither is there, and the
// caller then adds no task.
local_module* local_target() {
  if (g_local_override) return g_local_override;
  app_module_scheduler* s = nullptr;
  local_module* l = nullptr;
  if (app_module_get_module_scheduler(&s) != 0 || !s) return nullptr;
  return app_module_scheduler_get_local(s, &l) == 0 ? l : nullptr;
}

// ---- painting ----

int paint_window(WIDGET*, CANVAS* canvas, KX_RECT*) {
  // Window coordinates: the window spans 20 to 480 on screen, so its own height is 460.
  const KX_RECT all{0, 0, 320, 460};
  fill_canvas(canvas, 0xFF333333u, &all);
  const KX_RECT head{0, 0, 320, 44};
  app_draw_resource(canvas, get_resource2("wifi_wnd", "wifi_wnd_bg_head"), &head, 7);
  app_draw_text(canvas, "20_white_center_bold", "电脑文件传输", &head, false);
  const KX_RECT sample{40, 64, 279, 133};
  app_draw_resource(canvas, get_resource2("wifi_wnd", "wifi_browser_sample"), &sample, 7);
  const KX_RECT hint{20, 248, 300, 268};
  app_draw_text(canvas, "16_red_center_bold", "确保您的iPhone和PC在同一局域网", &hint, false);
  const KX_RECT tail{20, 288, 300, 290};
  app_draw_resource(canvas, get_resource2("wifi_wnd", "wifi_wnd_bg_tail"), &tail, 7);
  return 0;
}

int paint_close(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  const KX_RECT r{0, 0, w->width, w->height};
  const bool down = test_widget_attribute(w, WIDGET_ATTR_PRESSED);
  app_draw_resource(canvas, get_resource3("wifi_wnd", "close", down ? "down" : "normal"), &r, 7);
  return 0;
}

// A length of zero or less gives an empty string without asking the widget for its content.
std::string content_of(WIDGET* w) {
  const int n = text_get_content_leng(w);
  std::string s(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) text_get_content(w, s.data(), n);
  return s;
}

// The inset applies on both sides: a 180 by 28 name cell with insets 5 and 2 draws in {5, 2, 175,
// 26}.
int paint_text(WIDGET* w, CANVAS* canvas, const char* font, int inset_x, int inset_y, bool lines = false) {
  const KX_RECT r{inset_x, inset_y, w->width - inset_x, w->height - inset_y};
  const std::string s = content_of(w);
  return app_draw_text(canvas, font, s.c_str(), &r, lines);
}

int paint_static_text(WIDGET* w, CANVAS* canvas, KX_RECT*) { return paint_text(w, canvas, "18_white_left_bold", 0, 0); }

int paint_address(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  const KX_RECT r{0, 0, w->width, w->height};
  app_draw_resource(canvas, get_resource2("wifi_wnd", "wifi_browser_address"), &r, 7);
  return paint_text(w, canvas, "18_blue_left", 3, 0);
}

int paint_row_name(WIDGET* w, CANVAS* canvas, KX_RECT*) { return paint_text(w, canvas, "14_gray_left_bold", 5, 2); }

// The widget colour serves as a failure mark. set_state stores WIFI_RED for a failed transfer, and
// any other colour gives the gray font.
int paint_row_state(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  return paint_text(w, canvas, get_widget_color(w) == WIFI_RED ? "14_red_left" : "14_gray_left", 5, 0);
}

// For the row widget, whose name and state texts paint themselves.
int paint_nothing(WIDGET*, CANVAS*, KX_RECT*) { return 0; }

// The heading and the waiting text stand in for an empty list and disappear with the first row.
int paint_list(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  if (listviewex_get_row_num(w) > 0) return 0;
  const KX_RECT title{10, 10, w->width, 30};
  app_draw_text(canvas, "14_white_left_bold", "传输日志", &title, false);
  const KX_RECT waiting{10, 35, w->width, 55};
  app_draw_text(canvas, "14_gray_left", "等待传输…", &waiting, false);
  return 0;
}

// The row's cell takes the row's own size, so that the state text stays
// inside it.
int row_rect(WIDGET*, KX_RECT* rect, int) {
  *rect = KX_RECT{0, 0, 260, 28};
  return 0;
}

// May return null; the render handler is set just on a widget that was made.
WIDGET* text_widget(int id, WIDGET* parent, const KX_RECT& r, const char* content, RENDER_HANDLER paint) {
  WIDGET* t = create_text(id, parent, &r, 1, 0, content);
  if (t) set_widget_render_handler(t, paint);
  return t;
}

// A new row: the file name and a state text "0%"; the state text, or null.
WIDGET* wifi_file_add_new(const char* name) {
  // A null result does not stop the transfer: the record keeps a null state text, and set_state
  // ignores it.
  if (!g_list_view) return nullptr;
  const KX_RECT rr{0, 0, 260, 28};
  WIDGET* row = create_widget(WIFI_WND_ROW, g_list_view, &rr, 1, 0, WIDGET_TYPE_PLAIN);
  if (!row) return nullptr;
  set_widget_render_handler(row, paint_nothing);
  text_widget(WIFI_WND_ROW_NAME, row, KX_RECT{0, 0, 180, 28}, name, paint_row_name);
  WIDGET* state = text_widget(WIFI_WND_ROW_STATE, row, KX_RECT{180, 0, 260, 28}, "0%", paint_row_state);
  kx_crosslink_cell* cell = listviewex_add_row(g_list_view, 0);
  // A row that could not be placed in the list is destroyed and null returned, so that no record
  // keeps its state text.
  if (!cell || listviewex_add_row_cell(g_list_view, cell, row, 0, row_rect) != 0) {
    destroy_widget(row);
    return nullptr;
  }
  update_widget(g_list_view);
  return state;
}

void set_state(WIDGET* text, const char* content, uint32_t color) {
  // A record can hold a null or outdated text widget, so both are checked before use.
  if (!text || !is_widget_valid(text)) return;
  text_set_content(text, content);
  set_widget_color(text, color);
  update_widget(text);
}

// Counterpart of the malloc in wifi_func_callback_4_server, handed to the event as its release
// function.
void free_event_copy(void* p) { std::free(p); }

// ---- the confirmation window ----

int paint_confirm_dialog(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  const KX_RECT r{0, 0, w->width, w->height};
  app_draw_resource(canvas, get_resource2("msg_wnd", "bg"), &r, 7);
  return 0;
}

int paint_confirm_text(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  return paint_text(w, canvas, "16_white_left", 0, 0, true);
}

int paint_confirm_button(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  const KX_RECT r{0, 0, w->width, w->height};
  const bool down = test_widget_attribute(w, WIDGET_ATTR_PRESSED);
  app_draw_resource(canvas, get_resource3("msg_wnd", "three_btns", down ? "down" : "normal"), &r, 7);
  char face[32] = "";
  button_get_face(w, face, sizeof face);
  return app_draw_text(canvas, "16_white_center", face, &r, false);
}

int on_confirm_stop(WIDGET*, int, void*, int*) { return wifi_confirm_stop(); }
int on_confirm_cancel(WIDGET*, int, void*, int*) { return wifi_confirm_cancel(); }

// Needs the main window and does nothing while a question is already open. g_confirm stays null
// when the window cannot be made.
void show_confirm() {
  WINDOW* main = g_window.load();
  if (g_confirm || !main) return;
  const KX_RECT all{0, 0, 320, 480};
  g_confirm = create_window(WIFI_CONFIRM_WND, &all, 0, 0);
  if (!g_confirm) return;
  const KX_RECT dr{18, 160, 302, 307};
  WIDGET* dialog = create_widget(WIFI_CONFIRM_DIALOG, &g_confirm->widget, &dr, 1, 0, WIDGET_TYPE_PLAIN);
  if (dialog) {
    set_widget_render_handler(dialog, paint_confirm_dialog);
    text_widget(WIFI_CONFIRM_TEXT, dialog, KX_RECT{20, 10, 264, 85},
                "当前操作会停止iPhone端的视频接收，您确定要停止么？", paint_confirm_text);
    // The dialog is 284 wide. The two buttons are 88 wide with 45 left and right and 18 between
    // them.
    const KX_RECT sr{45, 80, 133, 121}, cr{151, 80, 239, 121};
    if (WIDGET* stop = create_button(WIFI_CONFIRM_BUTTON, dialog, &sr, 1, 0, "停止接收")) {
      set_widget_render_handler(stop, paint_confirm_button);
      connect_event(stop, EVENT_LCLICK, nullptr, on_confirm_stop, 0);
    }
    if (WIDGET* cancel = create_button(WIFI_CONFIRM_BUTTON, dialog, &cr, 1, 0, "取消")) {
      set_widget_render_handler(cancel, paint_confirm_button);
      connect_event(cancel, EVENT_LCLICK, nullptr, on_confirm_cancel, 0);
    }
  }
  show_modal_window(g_confirm, 0);
}

// The override comes first, then the registry's object; callers test the result for null.
system_event* hub() {
  if (g_hub_override) return g_hub_override;
  system_event* h = nullptr;
  app_module_get_system_event(&h);
  return h;
}

}  // namespace

// ---- paths and files ----

int wifi_get_upload_path(char* buffer, uint32_t size) {
  // The result is 0 even when no path can be given; callers must look for an empty buffer.
  if (!buffer || size == 0) return 0;
  std::memset(buffer, 0, size);
  const char* home = get_home_path();
  if (!home || !*home) return 0;
  // No separator is added, so the home path has to end in a slash: "/a/" gives "/a/VDWifi/".
  const std::string path = std::string(home) + "VDWifi/";
  // The copy leaves out the terminator, which the memset has supplied. A path of 10 characters
  // needs a buffer of 11; one that does not fit leaves the buffer empty.
  if (path.size() + 1 <= size) std::memcpy(buffer, path.c_str(), path.size());
  return 0;
}

// Looks the name up relative to the opened directory. Just a regular file counts: a link or a
// directory of that name gives false.
bool wifi_file_exists(const char* name) {
  if (!name || !kx_is_file_name_valid(name)) return false;
  const int dir = open_upload_dir();
  if (dir < 0) return false;
  struct stat st {};
  const bool found = fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
  close(dir);
  return found;
}

// 0 means the entry was removed. An invalid name, a missing directory or entry, or a subdirectory
// gives -1.
int wifi_delete_file(const char* name) {
  if (!name || !kx_is_file_name_valid(name)) return -1;
  const int dir = open_upload_dir();
  if (dir < 0) return -1;
  struct stat st {};
  int rc = -1;
  // A link is removed itself, never what it points to; directories stay.
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) rc = unlinkat(dir, name, 0) == 0 ? 0 : -1;
  close(dir);
  return rc;
}

std::string wifi_unfinished_file_name(const std::string& name) {
  // Record names are cut at 1023 bytes, which leaves 76 for what the partial name adds. A failure
  // gives an empty string, which wifi_file_exists reports as not found.
  char partial[1100];
  if (http_get_partial_file_name(name.c_str(), partial, sizeof partial) != 0) return std::string();
  return partial;
}

void wifi_set_local_module(local_module* local) { g_local_override = local; }
void wifi_set_system_event(system_event* hub) { g_hub_override = hub; }

// ---- transfer records ----

wifi_transfer_list* wifi_create() { return new (std::nothrow) wifi_transfer_list; }

// Returns 1 for null, so it can take the result of wifi_create unchecked.
int wifi_init(wifi_transfer_list* list) {
  if (!list) return 1;
  list->records.clear();
  list->initialized = true;
  return 0;
}

// Returns the first match, so with a repeated id the oldest record is found.
wifi_transfer_record* wifi_get_record_by_id(wifi_transfer_list* list, uint32_t file_id) {
  if (!list) return nullptr;
  for (auto& r : list->records)
    if (r->file_id == file_id) return r.get();
  return nullptr;
}

// Ids are not checked for repeats. The state text is borrowed from the list row and may be null. 1
// means no list, 1025 no memory.
int wifi_add_new_file(wifi_transfer_list* list, uint32_t file_id, uint32_t kind, const char* name,
                      uint32_t total_low, uint32_t total_high, WIDGET* state_text) {
  if (!list) return 1;
  auto r = std::unique_ptr<wifi_transfer_record>(new (std::nothrow) wifi_transfer_record);
  if (!r) return 1025;
  r->file_id = file_id;
  // strnlen bounds the read, so a longer name is cut at 1023 bytes.
  r->file_name = name ? std::string(name, strnlen(name, 1023)) : std::string();
  r->start_time = now_s();
  r->kind = kind;
  // High word 1 and low word 0 give 4294967296 bytes. The cast comes before the shift, which would
  // otherwise be done in 32 bits.
  r->total_length = (static_cast<uint64_t>(total_high) << 32) | total_low;
  r->state_text = state_text;
  list->records.push_back(std::move(r));
  return 0;
}

// Returns 4 for an unknown id, as the finish and error calls do.
int wifi_set_received_data(wifi_transfer_list* list, uint32_t file_id, uint32_t low, uint32_t high) {
  if (!list) return 1;
  wifi_transfer_record* r = wifi_get_record_by_id(list, file_id);
  if (!r) return 4;
  r->received = (static_cast<uint64_t>(high) << 32) | low;
  return 0;
}

WIDGET* wifi_get_state_by_id(wifi_transfer_list* list, uint32_t file_id) {
  wifi_transfer_record* r = wifi_get_record_by_id(list, file_id);
  return r ? r->state_text : nullptr;
}

int wifi_finish_transport_file(wifi_transfer_list* list, uint32_t file_id) {
  if (!list) return 1;
  wifi_transfer_record* r = wifi_get_record_by_id(list, file_id);
  if (!r) return 4;
  // Set to the full length even if the last progress event was lower, so that closing the window
  // does not take the transfer for unfinished.
  r->received = r->total_length;
  r->end_time = now_s();
  // A later failure event for this id is ignored because of this flag.
  r->completed = true;
  report(*r, 0);
  return 0;
}

int wifi_transport_error(wifi_transfer_list* list, uint32_t file_id, uint32_t code) {
  if (!list) return 1;
  wifi_transfer_record* r = wifi_get_record_by_id(list, file_id);
  if (!r) return 4;
  // Takes the transfer out of the unfinished ones: closing neither asks about it nor deletes a
  // partial file for it.
  r->received = 0;
  r->end_time = now_s();
  report(*r, code);
  return 0;
}

// Counts transfers that have begun, are not complete and still have a partial file on disk. A
// result above 0 makes the close button ask.
int wifi_check_transport_exist(wifi_transfer_list* list) {
  if (!list) return 0;
  int n = 0;
  for (auto& r : list->records)
    if (unfinished(*r) && wifi_file_exists(wifi_unfinished_file_name(r->file_name).c_str())) ++n;
  return n;
}

// Stops with 2 at the first partial file that cannot be deleted; later ones are then not tried. A
// partial file that is already gone is no failure.
int wifi_delete_unfinished_file(wifi_transfer_list* list) {
  if (!list) return 1;
  for (auto& r : list->records) {
    if (!unfinished(*r)) continue;
    const std::string partial = wifi_unfinished_file_name(r->file_name);
    if (wifi_file_exists(partial.c_str()) && wifi_delete_file(partial.c_str()) != 0) return 2;
  }
  return 0;
}

int wifi_uninit(wifi_transfer_list* list) {
  if (!list) return 1;
  list->records.clear();
  list->initialized = false;
  return 0;
}

// Frees the records along with the list, whether or not wifi_uninit has run.
int wifi_destroy(wifi_transfer_list* list) {
  if (!list) return 1;
  delete list;
  return 0;
}

// ---- the window ----

WINDOW* get_wifi_wnd() { return g_window.load(); }
void set_wifi_wnd_null() { g_window.store(nullptr); }
wifi_transfer_list* wifi_get_transfer_list() { return g_list; }
WINDOW* wifi_get_confirm_wnd() { return g_confirm; }

// Opens the window once; a further call while it is open returns 0. 1025 means the window could
// not be created.
int wifi_main_wnd(WINDOW* owner) {
  if (g_window.load()) return 0;
  if (const char* res = get_resource_path()) load_resource_from_xmlfile((std::string(res) + "wifi_wnd_res.xml").c_str());
  http_start_server();
  http_set_server_callback(wifi_func_callback_4_server);

  const KX_RECT wr{0, 20, 320, 480};
  WINDOW* w = create_window(WIFI_WND_ID, &wr, 0, 0);
  if (!w) return 1025;
  set_window_render_handler(w, paint_window);
  // Receives the events that wifi_func_callback_4_server posts. It has to be connected before
  // g_window is published.
  connect_event(&w->widget, WIFI_EVENT_UPLOAD, nullptr, wifi_func_handle_callback, 0);
  const KX_RECT cr{10, 8, 67, 34};
  if (WIDGET* close = create_button(WIFI_WND_CLOSE, &w->widget, &cr, 1, 0, nullptr)) {
    set_widget_render_handler(close, paint_close);
    connect_event(close, EVENT_LCLICK, nullptr, wifi_func_close_check, 0);
  }
  text_widget(WIFI_WND_TEXT, &w->widget, KX_RECT{30, 153, 290, 178}, "在WEB浏览器中访问以下地址", paint_static_text);
  char ip[32] = "";
  // Address and port are read once, at opening, and the text is not refreshed afterwards.
  kx_inet_ntoa(kx_get_local_ip(), ip, sizeof ip);
  char address[96];
  std::snprintf(address, sizeof address, "http://%s:%d", ip, http_get_server_port());
  text_widget(WIFI_WND_ADDRESS, &w->widget, KX_RECT{30, 178, 290, 213}, address, paint_address);
  text_widget(WIFI_WND_TEXT, &w->widget, KX_RECT{30, 223, 290, 248}, "选择存到iPhone的视频并上传", paint_static_text);
  const KX_RECT lr{30, 290, 290, 460};
  g_list_view = create_listviewex(WIFI_WND_LIST, &w->widget, &lr, 1, 0, 0, 1);
  if (g_list_view) {
    listviewex_set_always_bounce_vertical(g_list_view, 0);
    listviewex_set_show_style(g_list_view, 0);
    set_widget_render_handler(g_list_view, paint_list);
  }
  g_list = wifi_create();
  wifi_init(g_list);
  if (g_list_view) set_widget_data(g_list_view, g_list);
  // From here on the server's callback can post. The record list and the list view are set up
  // before, because the handler uses both.
  g_window.store(w);

  if (system_event* h = hub()) {
    // A failed registration closes everything again and returns its code. g_home_listener is still
    // false then, so nothing is unregistered.
    if (int rc = system_event_register_home_button(h, ui_wifi_close, nullptr)) {
      wifi_func_close_main_wnd();
      return rc;
    }
    g_home_listener = true;
  }
  (void)owner;  // the window is modal over whatever is shown
  show_modal_window(w, 0);
  return 0;
}

// Called by the server. It touches no widget or record and just queues a copy for the window. 1
// means that the event was dropped.
int wifi_func_callback_4_server(http_upload_event* event) {
  WINDOW* w = g_window.load();
  if (!event) return 1;
  auto* copy = static_cast<http_upload_event*>(std::malloc(sizeof *event));
  if (!copy) return 1;
  // The event is copied because it is handled later, when the server's own structure may have been
  // reused.
  std::memcpy(copy, event, sizeof *event);
  if (!w) {
    std::free(copy);
    return 1;
  }
  // Once this succeeds the event owns the copy and releases it through free_event_copy, so the
  // copy is freed by hand just on failure.
  EVENT* e = create_event(&w->widget, WIFI_EVENT_UPLOAD, copy, free_event_copy);
  if (!e) {
    std::free(copy);
    return 1;
  }
  if (post_event(e) != 0) destroy_event(e);
  return 0;
}

// Turns a posted event into changes of the record and its row: 0 starts a transfer, 2 is progress,
// 3 completion, 4 and 5 failure. The record is looked up first and may be null.
int wifi_func_handle_callback(WIDGET*, int, void* param, int*) {
  auto* e = static_cast<http_upload_event*>(param);
  if (!e || !g_list) return 1;
  wifi_transfer_record* r = wifi_get_record_by_id(g_list, e->file_id);
  switch (e->event) {
    case 0:
      wifi_add_new_file(g_list, e->file_id, e->kind, e->file_name, e->total_length, 0,
                        wifi_file_add_new(e->file_name));
      break;
    case 2:
      // Progress for an unknown id is taken as its start. The row shows "0%" and this event's
      // offset is not stored; the next one sets it.
      if (!r) {
        wifi_add_new_file(g_list, e->file_id, e->kind, e->file_name, e->total_length, 0,
                          wifi_file_add_new(e->file_name));
        break;
      }
      {
        char text[16];
        // Adding 1 to the divisor prevents a division by zero below 100 bytes and keeps the figure
        // under 100 up to the full length. For 1000000 bytes the divisor is 10001: half gives 49,
        // all of it 99. "传输完成" replaces it on completion.
        std::snprintf(text, sizeof text, "%u%%", e->offset / (e->total_length / 100 + 1));
        set_state(r->state_text, text, WIFI_BLACK);
        r->received = e->offset;
      }
      break;
    case 3:
      // A transfer that completed before any progress event is still
      // recorded, so that its file is kept at the next start.
      if (!r) {
        wifi_add_new_file(g_list, e->file_id, e->kind, e->file_name, e->total_length, 0,
                          wifi_file_add_new(e->file_name));
        r = wifi_get_record_by_id(g_list, e->file_id);
      }
      if (r && wifi_finish_transport_file(g_list, e->file_id) == 0) set_state(r->state_text, "传输完成", WIFI_BLACK);
      // The file is handed over even if no record or row could be made for it.
      if (local_module* l = local_target()) local_add_wifi_task(l, e->file_name, e->total_length, 0);
      break;
    case 4:
    case 5:
      // A time-out may repeat an earlier id and name: a completed transfer or
      // one of another name is not turned into a failure.
      if (!r || r->completed || r->file_name != e->file_name) break;
      set_state(r->state_text, "传输失败", WIFI_RED);
      // The event number, 4 or 5, goes into the statistics as the failure code.
      wifi_transport_error(g_list, e->file_id, e->event);
      break;
    default:
      break;
  }
  return 0;
}

// Without unfinished transfers the window closes at once; otherwise on_confirm_stop or
// on_confirm_cancel continues from the question.
int wifi_func_close_check(WIDGET*, int, void*, int*) {
  if (wifi_check_transport_exist(g_list) > 0) {
    show_confirm();
    return 0;
  }
  return wifi_func_close_main_wnd();
}

// Closing the main window already closes the question, so the second call normally finds nothing
// left to do and supplies the result.
int wifi_confirm_stop() {
  wifi_func_close_main_wnd();
  return wifi_func_close_confirm_wnd();
}

int wifi_confirm_cancel() { return wifi_func_close_confirm_wnd(); }

// Can be called when no question is open; it then just returns 0.
int wifi_func_close_confirm_wnd() {
  if (g_confirm) {
    close_window(g_confirm);
    destroy_window(g_confirm);
  }
  g_confirm = nullptr;
  return 0;
}

// The home button does not ask: unfinished transfers are stopped and their partial files deleted.
int ui_wifi_close(system_event_param*) { return wifi_func_close_main_wnd(); }

// Reached from the close button, the question, the home button and a failed opening. The window
// pointer is cleared first, so a repeated call returns 0.
int wifi_func_close_main_wnd() {
  WINDOW* w = g_window.load();
  if (!w) return 0;
  // The server thread stops posting before anything is freed.
  g_window.store(nullptr);
  // Stopped before the partial files are deleted and the list is freed, while the records still
  // name those files.
  http_stop_server();
  http_set_server_callback(nullptr);
  // If a partial file cannot be deleted, wifi_uninit is skipped, but wifi_destroy frees the list
  // in both cases.
  if (wifi_delete_unfinished_file(g_list) == 0) wifi_uninit(g_list);
  wifi_destroy(g_list);
  g_list = nullptr;
  // The widget goes with the window below; clearing the pointer stops wifi_file_add_new from
  // adding rows to it.
  g_list_view = nullptr;
  wifi_func_close_confirm_wnd();
  close_window(w);
  destroy_window(w);
  // Releases the images that wifi_main_wnd loads from its XML file at each opening.
  if (RESOURCE* r = get_resource1("wifi_wnd")) resourcemanager_destroy_resource(r);
  if (g_home_listener) {
    if (system_event* h = hub()) system_event_unregister_home_button(h, ui_wifi_close);
    g_home_listener = false;
  }
  return 0;
}
