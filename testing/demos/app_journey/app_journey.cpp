// app_journey: runs the real application in-process and headless, on the
// runtime's manual clock, from a script (one command per line):
//   the gesture and clock commands of testing/support/gesture_script.h
//   tap PATH | drag PATH DX DY   on a widget by its id path ("345/346": a
//                           window's id, then child ids), at its centre
//                           where its containers are scrolled to
//   text UTF8 | key return|backspace   into the first-responder control
//   run COMMAND             a stand-in client command (sh -c), its status
//   settle                  wait (bounded, real time) until the event queue
//                           is empty, no work is outstanding and no scroll
//                           view's content still moves; the manual
//                           clock moves with real time meanwhile, at most
//                           20 ms a pass
//   snapshot FILE.png       the composed screen (turned when the device is
//                           in a landscape orientation)
//   dump FILE.json          the window tree: windows in z-order, one widget
//                           per line (id, type, rectangle in screen points,
//                           visible, enabled, text)
//   network N | lock | unlock | volume V | terminate | signal
//                           platform events (signal: SIGTERM to the process)
//   expect module N | expect orientation N | expect text T
//   expect local_loading 0|1   whether the local videos still wait for the
//                           task manager's store
//   expect widget PATH visible|enabled 0|1 | expect widget PATH text T
//   expect resources        no resource look-up or load found nothing so far,
//                           and no draw was refused for a canvas's permission
//   until download_status S | until download_files N | until player STATE |
//   until controls shown|hidden | until end_page 1 | until position S
//                           wait (bounded, real time, the manual clock moving
//                           as in settle) until the first download record
//                           has status S, the download directory holds N
//                           entries, the player core is in STATE (playing,
//                           paused, ...), the player's bars show or not, its
//                           end page shows, or
//   until force_seek F      the control bar's force-seek flag is F
//   until position S        the player core's position lies within one
//                           key-frame interval (1 s) of S seconds (the player
//                           state "closing": a load over a loaded core, until
//                           the media opens again)
//   until episode E         the player's switch state plays episode E
//   slow_store MS           this start's task manager holds its store's load
//                           MS ms of real time (the line may stand anywhere
//                           in the start's part of the script)
//   call NAME ARGS...       an entry point of the table below
//   call home               prints the home page's poster count, current
//                           poster and open section
//   call app_main           prints the app-main state and the detail page's
//                           movie id and source
//   call web                prints the web page's address (the catalogue's
//                           host as @HOST@, the screen's own "&r=640" or
//                           "&r=320" as "&r=@SCREEN@") and its browser's
//                           request count
//   call link URL           the web page's web view follows URL as a clicked
//                           link (@HOST@: the catalogue's host)
//   restart                 ends the application; the rest of the script runs
//                           in a fresh process started the same way (a second
//                           start with the same documents)
//   call history MOVIE EPISODE PART POSITION STATE TITLE
//                           records an online title as played (the recent
//                           list the history page shows)
//   call download_parts     prints the first download record's part tasks
//                           (engine state and failure code)
//   call player_param       prints the player's last activation: kind,
//                           movie, episode, part
//   call player_show [S]    prints what the player module plays (kind,
//                           movie, episode, part, level), its switch buttons,
//                           buffer bar, end page and core state; with S,
//                           whether the position lies within 1 s of S
//   call player_switch      prints the player's switch state: episode and
//                           part played, episode and part counts
//   call player_seek S | call player_pause | call player_next |
//   call player_level L     the core's seek and pause, the next-part button's
//                           and a level button's click
//   call player [half]      prints the player core's state, whether the bars
//                           show, the progress slider's drag (and its x while
//                           held), the volume; with half, whether the core's
//                           position lies within 1 s of half the duration
//   expect window           (SDL2 only) the main window shows the composed
//                           screen; prints whether it is portrait or landscape
// Each command prints one line; the listeners the journey registers print
// the system events they get. Usage: app_journey SCRIPT [SCREEN [BACKEND]],
// SCREEN as KX_SCREEN ("640x960@2", "320x480@1"), BACKEND headless (the
// default) or sdl: then the application runs in an SDL2 window, taps and
// drags are mouse events through SDL's queue, and each touch is checked to
// reach the touch router.
#include <SDL2/SDL.h>
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/core/app.h"
#include "app/core/app_main.h"
#include "app/core/app_module.h"
#include "app/core/app_module_scheduler.h"
#include "app/core/app_work.h"
#include "app/core/system_call.h"
#include "app/core/system_event.h"
#include "app/data/history.h"
#include "app/data/movie_data.h"
#include "app/player/player.h"
#include "app/main_wnd/app_common_msg_dialog.h"
#include "app/main_wnd/app_main_func.h"
#include "app/main_wnd/app_main_wnd.h"
#include "app/local/local.h"
#include "app/player/player_controlbar.h"
#include "app/player/player_headbar.h"
#include "app/save/save.h"
#include "app/user/user.h"
#include "evm/build_em/ev_task_manager.h"
#include "evm/download_manager/download_manager.h"
#include "evm/download_manager/mini_task.h"
#include "member/src/member_interface.h"
#include "app/pages/page_home.h"
#include "app/pages/page_home_draw.h"
#include "app/pages/page_browser.h"
#include "platform/web_view.h"
#include "toolkit/ios_interface/ios_browser.h"
#include "toolkit/widget/browser.h"
#include "platform/application.h"
#include "platform/audio_session.h"
#include "platform/compositor.h"
#include "platform/device.h"
#include "platform/input.h"
#include "platform/notification.h"
#include "platform/run_loop.h"
#include "platform/scroll_view.h"
#include "platform/sdl_backend.h"
#include "player/ura/ura_player/ura_player.h"
#include "player/yvp/yvp_core.h"
#include "runtime/common/clock.h"
#include "runtime/common/settings.h"
#include "testing/support/clock_follow.h"
#include "testing/support/gesture_script.h"
#include "toolkit/eui/eui.h"
#include "toolkit/event/event_queue.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/resource/resource.h"
#include "toolkit/widget/container.h"
#include "toolkit/widget/text.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"
#include "toolkit/window/window_manager.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> g_lines;
size_t g_next = 0;
size_t g_end = 0;  // the script's end, or the line of the next "restart"
int g_status = 0;
int g_settled_passes = 0;
Clock::time_point g_settle_start;
kxtest::ClockFollower g_follow;
bool g_settling = false;

// The manual clock moves only with the script's steps. A step held inside
// the application (a call waiting for a thread that itself waits out a time
// on the manual clock, such as a streamed read's block time) would hold it
// for good: once no step has run for 2 s of real time, the clock follows
// real time, as a device's would, until steps come again.
std::atomic<int64_t> g_last_step_ms{0};

int64_t real_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

void start_clock_watchdog() {
  g_last_step_ms.store(real_ms());
  std::thread([] {
    for (;;) {
      kx_sleep_real_ms(20);
      if (real_ms() - g_last_step_ms.load() > 2000) kx_clock_advance(20);
    }
  }).detach();
}

void say(const std::string& s) { std::printf("%s\n", s.c_str()); }
void fail(const std::string& s) {
  say("FAIL " + s);
  g_status = 1;
}

app_module_scheduler* scheduler() {
  app_module_scheduler* s = nullptr;
  app_module_get_module_scheduler(&s);
  return s;
}

system_event* hub() {
  system_event* h = nullptr;
  app_module_get_system_event(&h);
  return h;
}

// ---- the window tree ----

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      out += b;
      continue;
    }
    out += c;
  }
  return out + "\"";
}

std::string text_of(WIDGET* w) {
  if (get_widget_type(w) != WIDGET_TYPE_STATIC) return "";
  const int n = text_get_content_leng(w);
  if (n <= 0) return "";
  std::string s(static_cast<size_t>(n), '\0');
  text_get_content(w, s.data(), n);
  return s;
}

void walk(WIDGET* w, int depth, int x, int y, std::vector<std::string>& out, std::vector<std::string>* texts) {
  const int left = x + w->position.x;
  const int top = y + w->position.y;
  const std::string text = text_of(w);
  if (texts && !text.empty()) texts->push_back(text);
  char line[512];
  std::snprintf(line, sizeof line, "%*s{\"id\": %d, \"type\": %d, \"rect\": [%d, %d, %d, %d], \"visible\": %d, "
                "\"enabled\": %d, \"text\": %s}",
                depth * 2, "", w->id, get_widget_type(w), left, top, left + w->width, top + w->height,
                is_widget_visible(w) ? 1 : 0, is_widget_enable(w) ? 1 : 0, quoted(text).c_str());
  out.push_back(line);
  // Children are kept highest first; the dump lists them bottom up.
  std::vector<WIDGET*> kids;
  for (t_list_node* n = list_begin(&w->children); n != list_end(&w->children); n = n->_nxt_node)
    kids.insert(kids.begin(), static_cast<WIDGET*>(n->_data));
  for (WIDGET* k : kids) walk(k, depth + 1, left, top, out, texts);
}

std::vector<std::string> tree(std::vector<std::string>* texts = nullptr) {
  std::vector<std::string> out;
  WINDOW_MANAGER* m = get_module_window_manager();
  if (!m) return out;
  // Modal windows lie above the others, newest on top.
  // The account client's hidden window (it only carries timers) is left out.
  for (tagLIST* list : {&m->windows, &m->modal_windows})
    for (t_list_node* n = list_begin(list); n != list_end(list); n = n->_nxt_node)
      if (static_cast<WINDOW*>(n->_data) != member_get_wnd())
        walk(&static_cast<WINDOW*>(n->_data)->widget, 1, 0, 0, out, texts);
  return out;
}

// The widget at an id path, with its top-left corner in screen points.
WIDGET* find_path(const std::string& path, int* x, int* y) {
  std::vector<int> ids;
  std::stringstream in(path);
  for (std::string part; std::getline(in, part, '/');) {
    if (part.empty()) return nullptr;
    ids.push_back(std::atoi(part.c_str()));
  }
  WINDOW_MANAGER* m = get_module_window_manager();
  if (!m || ids.empty()) return nullptr;
  WIDGET* w = nullptr;
  // The topmost window of that id.
  for (tagLIST* list : {&m->windows, &m->modal_windows})
    for (t_list_node* n = list_begin(list); n != list_end(list); n = n->_nxt_node) {
      WIDGET* cand = &static_cast<WINDOW*>(n->_data)->widget;
      if (cand->id == ids[0]) w = cand;
    }
  if (!w) return nullptr;
  *x = w->position.x;
  *y = w->position.y;
  for (size_t i = 1; i < ids.size(); ++i) {
    // A container's children lie where its content is scrolled to.
    KX_POINT offset{};
    if (get_widget_type(w) == WIDGET_TYPE_CONTAINER && get_container_content_offset(w, &offset) == 0) {
      *x -= offset.x;
      *y -= offset.y;
    }
    w = get_sub_widget_by_id(w, ids[i]);
    if (!w) return nullptr;
    *x += w->position.x;
    *y += w->position.y;
  }
  return w;
}

bool dump(const std::string& path) {
  std::ofstream f(path);
  const auto lines = tree();
  f << "[\n";
  for (size_t i = 0; i < lines.size(); ++i) f << lines[i] << (i + 1 < lines.size() ? ",\n" : "\n");
  f << "]\n";
  return bool(f);
}

// ---- entry points a journey may call ----

// A message window's button: says which, and asks for a second message
// window from inside the callback (refused while this one is open).
int on_msg_button(int button, void*) {
  const char* const faces[] = {"x"};
  const int nested = app_common_show_msg_wnd("t", "m", 1, nullptr, faces, nullptr, 0);
  say("callback " + std::to_string(button) + " nested " + std::to_string(nested));
  return 0;
}

// The account module and the main window the login and save calls hang on.
user_state* account() {
  user_state* u = nullptr;
  app_module_get_user(&u);
  return u;
}
WIDGET* main_window_widget() {
  app_module_scheduler* s = scheduler();
  auto* wnd = s && s->main ? static_cast<app_main_wnd*>(app_main_get_app_main_wnd(s->main)) : nullptr;
  WINDOW* w = wnd ? app_main_wnd_get_main_window(wnd) : nullptr;
  return w ? &w->widget : nullptr;
}
int on_save_result(WIDGET*, int result, int mode) {
  say("save result " + std::to_string(result) + " mode " + std::to_string(mode));
  return 0;
}
// The demo account's password from the stand-in's run directory, typed into
// the first responder; never printed.
int type_demo_password() {
  std::ifstream in("run/account.json");
  std::stringstream all;
  all << in.rdbuf();
  const std::string json = all.str();
  const std::string key = "\"password\": \"";
  const size_t at = json.find(key);
  if (at == std::string::npos) return -1;
  const size_t end = json.find('"', at + key.size());
  if (end == std::string::npos) return -1;
  plat::InputHarness input;
  input.type_text(json.substr(at + key.size(), end - at - key.size()));
  return 0;
}

// The catalogue's host and port from the settings file ("" without one).
std::string catalogue_host() {
  const char* path = std::getenv("KX_SETTINGS_FILE");
  std::ifstream in(path ? path : "");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("ui.server.catalogue=http://", 0) == 0) return line.substr(27);
  return "";
}
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  if (from.empty()) return s;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}
app_main* main_module() {
  app_module_scheduler* s = scheduler();
  return s ? s->main : nullptr;
}
page_browser* web_page() {
  app_main* m = main_module();
  return m && m->object && m->object_state == APP_MAIN_WEB ? static_cast<page_browser*>(m->object) : nullptr;
}

// The local videos module and its first download record.
local_module* local_videos() {
  local_module* l = nullptr;
  if (!scheduler() || app_module_scheduler_get_local(scheduler(), &l) != 0) return nullptr;
  return l;
}
local_download_task_info* first_download() {
  local_module* l = local_videos();
  if (!l) return nullptr;
  for (const auto& item : l->items)
    if (item->download) return item->download.get();
  return nullptr;
}
int first_download_status() {
  local_download_task_info* r = first_download();
  return r ? local_get_download_task_status(local_videos(), r->id) : -1;
}
// Whether the player's end page shows (a part played to its end).
int end_page_shown() {
  player_module* p = scheduler() ? scheduler()->player : nullptr;
  return p && p->endpage && p->endpage->window && is_widget_visible(&p->endpage->window->widget) ? 1 : 0;
}
// Entries of the download directory (none when it is not set).
int download_entries() {
  const char* dir = evm_get_download_path();
  DIR* d = dir && *dir ? opendir(dir) : nullptr;
  if (!d) return 0;
  int n = 0;
  while (dirent* e = readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++n;
  closedir(d);
  return n;
}

// The player's core state by name ("none" without a core), and whether its
// head bar and control bar both show ("shown", "hidden", "none").
std::string player_state_name() {
  static const char* const states[] = {"opening", "buffering", "prepared", "playing", "paused", "error", "finished"};
  player_module* p = scheduler() ? scheduler()->player : nullptr;
  const player_bars_calls& c = player_bars();
  yvp_player* core = p && c.core ? c.core(p) : nullptr;
  if (!core) return "none";
  // A load over a loaded core closes the media first: until it opens again
  // the state read is the old media's.
  if (core->closing && !core->destroy) return "closing";
  const int state = yvp_get_state(core);
  return state >= 0 && state <= 6 ? states[state] : "?";
}
// The core's position when it lies within 1 s of SECONDS (a seek's target:
// within one key-frame interval), else the position; -1 without a core.
int player_position_near(int seconds) {
  player_module* p = scheduler() ? scheduler()->player : nullptr;
  const player_bars_calls& c = player_bars();
  const yvp_video_info* info = p && c.core && c.core(p) && c.update_video_info ? c.update_video_info(p) : nullptr;
  if (!info) return -1;
  const int64_t off = static_cast<int64_t>(info->position) - seconds;
  return off >= -1 && off <= 1 ? seconds : static_cast<int>(info->position);
}
// The control bar's force-seek flag (a drag's seek still loading), -1
// without a control bar.
int player_force_seek() {
  player_module* p = scheduler() ? scheduler()->player : nullptr;
  const player_bars_calls& c = player_bars();
  player_controlbar* cb = p && c.controlbar ? c.controlbar(p) : nullptr;
  return cb ? cb->force_seek : -1;
}
// 1 once the engine holds the streamed media from the play position to its
// end (within a key-frame interval), 0 before, -1 without a core. While a
// read of the core waits on the engine, every call of the task manager
// waits behind it; the engine's dispatch runs on the manual clock, which
// stands still while the script's own command waits: a journey that leaves
// a streamed title waits for this first. No task manager call here.
int player_fetched() {
  player_module* p = scheduler() ? scheduler()->player : nullptr;
  yvp_player* core = p && p->playwnd ? p->playwnd->core : nullptr;
  if (!core) return -1;
  yvp_video_info info{};
  int64_t duration = 0;
  if (yvp_get_downloaded_keytimes_by_sec(core, &info) != 0 || ura_get_file_len_by_second(&duration) != 0) return -1;
  return duration > 0 && static_cast<int64_t>(info.downloaded_seconds) + 1 >= duration ? 1 : 0;
}
// The episode the player's switch state plays, -1 without one.
int player_episode() {
  player_module* p = scheduler() ? scheduler()->player : nullptr;
  return p && p->switch_wnd ? static_cast<int>(p->switch_wnd->episode_index) : -1;
}
std::string player_controls() {
  player_module* p = scheduler() ? scheduler()->player : nullptr;
  const player_bars_calls& c = player_bars();
  player_headbar* h = p && c.headbar ? c.headbar(p) : nullptr;
  player_controlbar* cb = p && c.controlbar ? c.controlbar(p) : nullptr;
  if (!h || !cb) return "none";
  return is_widget_visible(&h->window->widget) && is_widget_visible(&cb->window->widget) ? "shown" : "hidden";
}

// The player's last activation, kept by a wrapper around the real call.
player_activate_param g_player_param;
bool g_player_param_set = false;
int record_player_activate(player_module* p, const player_activate_param* param) {
  if (param) {
    g_player_param = *param;
    g_player_param_set = true;
  }
  return player_activate(p, param);
}
void wrap_player_activate() {
  static app_module_calls wrapped = app_module_scheduler_calls();
  wrapped.player_activate = record_player_activate;
  app_module_scheduler_set_calls(&wrapped);
}

using Call = std::function<int(const std::vector<std::string>&)>;

int arg(const std::vector<std::string>& a, size_t i) { return i < a.size() ? std::atoi(a[i].c_str()) : 0; }

const std::map<std::string, Call>& calls() {
  static const std::map<std::string, Call> table = {
      {"switch", [](const auto& a) {  // TO FROM FREE RETURN [KIND ID]
         player_activate_param p;
         p.kind = static_cast<uint32_t>(arg(a, 5));
         p.id = static_cast<uint32_t>(arg(a, 6));
         return app_module_scheduler_switch(scheduler(), arg(a, 1), arg(a, 2), nullptr, a.size() > 5 ? &p : nullptr,
                                            arg(a, 3), arg(a, 4));
       }},
      {"close", [](const auto& a) { return app_module_scheduler_close(scheduler(), arg(a, 1), arg(a, 2)); }},
      {"change_state", [](const auto& a) {
         app_module_scheduler* s = scheduler();
         if (!s) return -1;
         if (arg(a, 1) == APP_MAIN_WEB) {
           browser_open_param p;
           if (a.size() > 2) std::snprintf(p.url, sizeof p.url, "%s", a[2].c_str());
           return app_main_change_state(s->main, APP_MAIN_WEB, &p);
         }
         if (arg(a, 1) == APP_MAIN_DETAIL) {
           movie_detail_open_param p;
           p.movie_id = static_cast<uint32_t>(arg(a, 2));
           p.source = static_cast<uint32_t>(arg(a, 3));  // 2: the movie-location service
           return app_main_change_state(s->main, APP_MAIN_DETAIL, &p);
         }
         return app_main_change_state(s->main, arg(a, 1), nullptr);
       }},
      {"msg", [](const auto& a) {  // COUNT [LANDSCAPE [TITLE]]: a message window
         static const char* const faces[] = {"一", "二", "三", "四"};
         const std::string title = a.size() > 3 ? a[3] : "标题";
         return app_common_show_msg_wnd(title.c_str(), "消息", static_cast<uint32_t>(arg(a, 1)), on_msg_button,
                                        faces, nullptr, arg(a, 2));
       }},
      {"msg_title_300", [](const auto&) {  // a title of 300 bytes of CJK text
         std::string title;
         while (title.size() < 300) title += "长";
         const char* const faces[] = {"好"};
         return app_common_show_msg_wnd(title.c_str(), "消息", 1, nullptr, faces, nullptr, 0);
       }},
      {"badge", [](const auto& a) {  // COUNT: the unfinished-download badge
         app_module_scheduler* s = scheduler();
         auto* wnd = s && s->main ? static_cast<app_main_wnd*>(app_main_get_app_main_wnd(s->main)) : nullptr;
         return wnd ? app_main_local_btn_set_unfinished_num(wnd->local_btn, static_cast<uint32_t>(arg(a, 1))) : -1;
       }},
      {"login", [](const auto& a) {  // [TITLE]: the login window over the main window
         return user_ui_login(account(), main_window_widget(), a.size() > 1 ? a[1].c_str() : "");
       }},
      {"login_status", [](const auto&) { return static_cast<int>(user_login_status_check(account())); }},
      {"logout", [](const auto&) { return user_ui_logout(account()); }},
      {"demo_password", [](const auto&) { return type_demo_password(); }},
      {"save", [](const auto& a) {  // MOVIE EPISODE FLAG TITLE: the save flow
         return save_add_download_task(a.size() > 4 ? a[4].c_str() : "", main_window_widget(),
                                       static_cast<uint32_t>(arg(a, 1)), arg(a, 2), nullptr, nullptr, arg(a, 3),
                                       on_save_result);
       }},
      {"save_window", [](const auto&) {  // the open save window's texts
         if (!save_get_window()) return -1;
         say(std::string("save window ") + save_get_window_title() + " | " + save_get_window_text() + " | " +
             save_get_button_face(0) + " | " + save_get_button_face(1));
         return 0;
       }},
      {"download", [](const auto& a) {  // PATH NAME MOVIE EPISODE: a download of the catalogue's PATH
         char base[KX_SETTINGS_TEXT_MAX + 1] = "";
         local_module* l = local_videos();
         if (!l || a.size() < 5 || evm_settings_get_str_item("ui.server.catalogue", base) != 0) return -1;
         const std::string url = std::string(base) + "/" + a[1];
         const char* urls[] = {url.c_str()};
         return local_add_download_task(l, a[2].c_str(), static_cast<uint32_t>(arg(a, 3)),
                                        static_cast<uint32_t>(arg(a, 4)), urls, 1);
       }},
      {"download_status", [](const auto&) {  // the first download record: name, status, whether complete
         local_download_task_info* r = first_download();
         if (!r) return -1;
         const int percent = local_get_download_task_percent(local_videos(), r->id);
         say("download " + r->name + " status " + std::to_string(first_download_status()) +
             (percent == 100 ? " complete" : " incomplete"));
         return 0;
       }},
      {"download_parts", [](const auto&) {  // the first download record's part tasks: state, failure code
         local_download_task_info* r = first_download();
         if (!r) return -1;
         for (size_t i = 0; i < r->part_ids.size(); ++i) {
           evm_task_info info{};
           const int rc = evm_get_task_info(r->part_ids[i], &info);
           say("download part " + std::to_string(i) + (rc != 0 ? " unknown" : " state " + std::to_string(info.state) +
               " failure " + std::to_string(info.failure_code)));
         }
         return static_cast<int>(r->part_ids.size());
       }},
      {"local_videos", [](const auto&) {  // says the download records' names; their count
         local_module* l = nullptr;
         if (!scheduler() || app_module_scheduler_get_local(scheduler(), &l) != 0 || !l) return -1;
         int count = 0;
         for (const auto& item : l->items)
           if (item->download) {
             say("local video " + item->download->name + " " + std::to_string(item->download->part_ids.size()));
             ++count;
           }
         return count;
       }},
      {"home", [](const auto&) {  // the home page: poster count, current poster, open section
         app_module_scheduler* s = scheduler();
         auto* wnd = s && s->main ? static_cast<app_main_wnd*>(app_main_get_app_main_wnd(s->main)) : nullptr;
         if (!wnd || !wnd->page || wnd->page_type != APP_MAIN_PAGE_HOME) return -1;
         auto* page = static_cast<page_home*>(wnd->page);
         uint32_t n = 0, current = 0;
         if (page_home_get_big_pst_info(page, &n, &current) != 0) return -1;
         WIDGET* content = page_home_get_content(page);
         auto* cd = content ? static_cast<home_content*>(get_widget_data(content)) : nullptr;
         say("home posters " + std::to_string(n) + " current " + std::to_string(current) + " open " +
             std::to_string(cd ? cd->open_section : 0));
         return 0;
       }},
      {"player", [](const auto& a) {  // [half]: the player's core, slider, controls and volume
         player_module* p = scheduler() ? scheduler()->player : nullptr;
         const player_bars_calls& c = player_bars();
         yvp_player* core = p && c.core ? c.core(p) : nullptr;
         player_headbar* h = core && c.headbar ? c.headbar(p) : nullptr;
         player_controlbar* cb = core && c.controlbar ? c.controlbar(p) : nullptr;
         const KX_RECT* track = c.table_row ? c.table_row("progress_track") : nullptr;
         if (!h || !cb || !h->slider || !track) return -1;
         static const char* const states[] = {"opening", "buffering", "prepared", "playing", "paused", "error",
                                              "finished"};
         const int state = yvp_get_state(core);
         int32_t play_x = 0, load_x = 0;
         player_controlbar_progressbar_cal_pos(p, h->slider, track, &play_x, &load_x);
         const bool shown = is_widget_visible(&h->window->widget) && is_widget_visible(&cb->window->widget);
         std::string line = std::string("player ") + (state >= 0 && state <= 6 ? states[state] : "?") +
                            " controls " + (shown ? "shown" : "hidden") + " dragging " +
                            std::to_string(h->slider->dragging) + " force-seek " + std::to_string(cb->force_seek) +
                            " volume " + std::to_string(static_cast<int>(cb->volume * 100 + 0.5));
         if (h->slider->dragging || cb->force_seek) line += " slider " + std::to_string(play_x);
         if (a.size() > 1 && a[1] == "half") {
           // Within one key-frame interval (1 s) of half the duration.
           const yvp_video_info* info = c.update_video_info ? c.update_video_info(p) : nullptr;
           // No duration yet (the core still opening) is never at half.
           const int64_t twice =
               info && info->duration > 0 ? 2 * static_cast<int64_t>(info->position) - info->duration : 99;
           line += std::string(" position ") + (twice >= -2 && twice <= 2 ? "at half" : "off half (" +
                                                std::to_string(info ? info->position : 0) + ")");
         }
         say(line);
         return 0;
       }},
      {"history", [](const auto& a) {  // MOVIE EPISODE PART POSITION STATE TITLE: a recent record
         void* h = nullptr;
         if (a.size() < 7 || app_module_get_history(&h) != 0 || !h) return -1;
         history_vod_record r{};
         r.movie_id = static_cast<uint32_t>(arg(a, 1));
         r.episode_index = arg(a, 2);
         r.part_index = static_cast<uint32_t>(arg(a, 3));
         r.position = static_cast<uint32_t>(arg(a, 4));
         r.state = static_cast<uint32_t>(arg(a, 5));
         std::string title = a[6];
         for (size_t i = 7; i < a.size(); ++i) title += " " + a[i];
         std::snprintf(r.title, sizeof r.title, "%s", title.c_str());
         return history_update_vod_record(static_cast<history*>(h), &r);
       }},
      {"player_param", [](const auto&) {  // the player's last activation
         if (!g_player_param_set) return -1;
         const player_activate_param& p = g_player_param;
         say("player param kind " + std::to_string(p.kind) + " movie " + std::to_string(p.id) + " episode " +
             std::to_string(p.episode) + " part " + std::to_string(p.part));
         return 0;
       }},
      {"player_seek", [](const auto& a) {  // SECONDS: the core seeks there
         player_module* p = scheduler() ? scheduler()->player : nullptr;
         yvp_player* core = p && p->playwnd ? p->playwnd->core : nullptr;
         return core ? yvp_send_cmd(core, YVP_CMD_SEEK, arg(a, 1)) : -1;
       }},
      {"player_pause", [](const auto&) {  // the core pauses (a playing core only)
         player_module* p = scheduler() ? scheduler()->player : nullptr;
         yvp_player* core = p && p->playwnd ? p->playwnd->core : nullptr;
         return core ? yvp_send_cmd(core, YVP_CMD_PAUSE, 0) : -1;
       }},
      {"player_show", [](const auto& a) {  // [SECONDS]: what the player module plays and shows
         player_module* p = scheduler() ? scheduler()->player : nullptr;
         yvp_player* core = p && p->playwnd ? p->playwnd->core : nullptr;
         if (!p) return -1;
         auto shown = [](WINDOW* w) { return w && is_widget_visible(&w->widget) ? 1 : 0; };
         const player_switch_wnd* sw = p->switch_wnd;
         std::string line = "player kind " + std::to_string(p->kind) + " movie " + std::to_string(p->movie_id) +
                            " episode " + std::to_string(p->episode_index) + " part " +
                            std::to_string(sw ? sw->current_part : 0) + " level " + std::to_string(p->current_level) +
                            " buttons " + std::to_string(sw ? sw->left_enabled : 0) + std::to_string(sw ? sw->right_enabled : 0) +
                            " buffer-bar " + std::to_string(p->buffer_bar ? shown(p->buffer_bar->window) : 0) +
                            " end-page " + (p->endpage ? std::to_string(shown(p->endpage->window)) + " (" +
                                                             std::to_string(p->endpage->countdown) + ")"
                                                       : std::string("0"));
         if (core) {
           // Buffering, prepared and playing follow one another on real time:
           // one word for the three.
           static const char* const states[] = {"opening", "running", "running", "running", "paused", "error",
                                                "finished"};
           const int state = yvp_get_state(core);
           line += std::string(" core ") + (state >= 0 && state <= 6 ? states[state] : "?");
         }
         if (a.size() > 1) {
           // Within one key-frame interval (1 s) of SECONDS.
           const int want = arg(a, 1);
           const int got = player_position_near(want);
           line += " at " + (got == want ? a[1] : "off (" + std::to_string(std::max(got, 0)) + ")");
         }
         say(line);
         return 0;
       }},
      {"player_switch", [](const auto&) {  // the switch state: episode and part played, counts
         player_module* p = scheduler() ? scheduler()->player : nullptr;
         const player_switch_wnd* sw = p ? p->switch_wnd : nullptr;
         if (!sw) return -1;
         say("player switch episode " + std::to_string(sw->episode_index) + "/" + std::to_string(sw->episode_count) +
             " part " + std::to_string(sw->current_part) + "/" + std::to_string(sw->part_count));
         return 0;
       }},
      {"player_next", [](const auto&) {  // the next-part button's click
         player_module* p = scheduler() ? scheduler()->player : nullptr;
         return p ? player_switch_btn_right_click(p) : -1;
       }},
      {"player_level", [](const auto& a) {  // LEVEL: the level window's button
         player_module* p = scheduler() ? scheduler()->player : nullptr;
         return p ? player_level_btn_click(p, static_cast<uint32_t>(arg(a, 1))) : -1;
       }},
      {"open_url", [](const auto& a) { return system_call_open_url_in_browser(a.size() > 1 ? a[1].c_str() : nullptr); }},
      {"app_main", [](const auto&) {  // the app-main state, the detail page's movie and source
         app_module_scheduler* s = scheduler();
         if (!s || !s->main) return -1;
         say("app main state " + std::to_string(s->main_block.state) + " detail " +
             std::to_string(s->main_block.detail.movie_id) + " source " + std::to_string(s->main_block.detail.source));
         return 0;
       }},
      {"web", [](const auto&) {  // the web page's address and request count
         WIDGET* b = page_browser_get_browser(web_page());
         if (!b) return -1;
         const char* url = browser_current_url(b);
         // The screen's own query reads the same at both scales.
         const std::string own = get_display_x_scale() >= 2 ? "&r=640" : "&r=320";
         say("web " + replace_all(replace_all(url ? url : "", catalogue_host(), "@HOST@"), own, "&r=@SCREEN@") + " count " +
             std::to_string(browser_get_request_count(b)));
         return 0;
       }},
      {"link", [](const auto& a) {  // URL: followed in the web page as a clicked link
         WIDGET* b = page_browser_get_browser(web_page());
         auto* view = b ? dynamic_cast<IOSBrowser*>(static_cast<plat::View*>(reinterpret_cast<BROWSER*>(b)->web_view)) : nullptr;
         if (!view || a.size() < 2) return -1;
         view->navigate(replace_all(a[1], "@HOST@", catalogue_host()), plat::NavigationType::LinkClicked);
         return 0;
       }},
  };
  return table;
}

// ---- the listeners of the journey ----

int on_home(system_event_param*) {
  say("event home-button");
  return 0;
}
int on_network(system_event_param* p) {
  say("event network " + std::to_string(p->first) + " " + std::to_string(p->second));
  return 0;
}
int on_lock(system_event_param*) {
  say("event lock");
  return 0;
}
int on_unlock(system_event_param*) {
  say("event unlock");
  return 0;
}
int on_volume(system_event_param* p) {
  say("event volume " + std::to_string(static_cast<int>(p->volume * 100 + 0.5f)));
  return 0;
}

// ---- the SDL2 window ----

plat::SdlBackend* window_backend() {
  plat::Application* app = plat::Application::shared();
  return app ? app->window_backend() : nullptr;
}

// Mouse events in the main window at a main-screen point, as SDL delivers
// them; handled after the current pass.
void push_mouse(plat::SdlBackend* b, uint32_t type, plat::Point at) {
  const plat::Point px = b->to_window_pixels(at);
  SDL_Event e{};
  e.type = type;
  if (type == SDL_MOUSEMOTION) {
    e.motion.windowID = SDL_GetWindowID(b->window(0));
    e.motion.state = SDL_BUTTON_LMASK;
    e.motion.x = static_cast<int>(px.x);
    e.motion.y = static_cast<int>(px.y);
  } else {
    e.button.windowID = SDL_GetWindowID(b->window(0));
    e.button.button = SDL_BUTTON_LEFT;
    e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
    e.button.clicks = 1;
    e.button.x = static_cast<int>(px.x);
    e.button.y = static_cast<int>(px.y);
  }
  b->push_event(e);
}

// What the main window shows against the composed screen, on a grid of
// points (the window may be zoomed to fit the display): the share that
// agrees; 0 when the screen is one colour (nothing to compare).
double window_agreement(plat::SdlBackend* b) {
  plat::Framebuffer shown;
  const plat::Framebuffer* composed = b->composed(0);
  if (!b->read_window(0, &shown) || !composed || composed->width <= 0 || composed->height <= 0) return 0;
  int same = 0, all = 0;
  bool varied = false;
  for (int gy = 0; gy < 24; ++gy) {
    for (int gx = 0; gx < 24; ++gx) {
      const int x = (2 * gx + 1) * composed->width / 48, y = (2 * gy + 1) * composed->height / 48;
      const uint32_t want = composed->pixel(x, y) | 0xFF000000u;
      const uint32_t got = shown.pixel(x * shown.width / composed->width, y * shown.height / composed->height) | 0xFF000000u;
      bool near = true;
      for (int shift = 0; shift < 24; shift += 8)
        near = near && std::abs(static_cast<int>((want >> shift) & 0xFF) - static_cast<int>((got >> shift) & 0xFF)) <= 8;
      same += near ? 1 : 0;
      ++all;
      varied = varied || want != (composed->pixel(composed->width / 96, composed->height / 96) | 0xFF000000u);
    }
  }
  return varied ? static_cast<double>(same) / all : 0;
}

// ---- the script ----

constexpr const char* kStep = "AppJourneyStep";
void post_step();
// The rest of a command that waits for a pass of the loop.
std::function<void()> g_after;

// Settled also waits for scrolling content to come to rest (an animated
// offset takes 300 ms of the clock): a tap by screen point after a page or
// section opened must find the rows where they will stay.
bool settled() {
  VellmarDelegate* d = VellmarDelegate::shared();
  EVENT_QUEUE* q = d ? d->eventQueue() : nullptr;
  return (!q || get_queue_state(q) == 0) && app_work_outstanding() == 0 && plat::ScrollView::moving_count() == 0;
}

void step();

class Journey : public iMireloHDAppDelegate {
 public:
  bool did_finish_launching() override {
    if (!iMireloHDAppDelegate::did_finish_launching() || !app_get_record() || app_get_record()->state != 1) {
      fail("launch");
      return false;
    }
    say("launched");
    start_clock_watchdog();
    plat::NotificationCenter::default_center().add_observer(&g_lines, kStep, &g_lines,
                                                            [](const plat::Notification&) { step(); });
    if (system_event* h = hub()) {
      system_event_register_home_button(h, on_home, nullptr);
      system_event_register_network(h, on_network, nullptr);
      system_event_register_lock_screen(h, on_lock, nullptr);
      system_event_register_unlock_screen(h, on_unlock, nullptr);
      system_event_register_volume(h, on_volume, nullptr);
    }
    post_step();
    return true;
  }
  void will_destroy() override {
    plat::NotificationCenter::default_center().remove_observers(&g_lines);
    say("teardown");
    iMireloHDAppDelegate::will_destroy();
    say("stopped " + std::string(app_get_record() ? "with a record left" : "cleanly"));
  }
};

// The next command runs when the loop is idle, as the toolkit's event pump
// does: a step posted as ordinary work would keep the pump from ever running.
void post_step() {
  if (plat::RunLoop* loop = plat::RunLoop::main()) loop->enqueue_notification(kStep, &g_lines, plat::PostingStyle::WhenIdle);
}

void finish() {
  if (plat::Application* app = plat::Application::shared()) app->quit();
}

// Runs commands until one needs the loop to turn; then comes back.
void step() {
  g_last_step_ms.store(real_ms());
  // A command that spans passes finishes first.
  if (g_after) {
    const std::function<void()> after = std::move(g_after);
    g_after = nullptr;
    after();
    post_step();
    return;
  }
  while (g_next < g_end) {
    const std::string raw = g_lines[g_next];
    const kxtest::ScriptLine l = kxtest::parse_script_line(raw);
    if (l.command.empty()) {
      ++g_next;
      continue;
    }
    if (l.command == "until" && l.words.size() == 2 &&
        (l.words[0] == "download_status" || l.words[0] == "download_files" || l.words[0] == "player" ||
         l.words[0] == "controls" || l.words[0] == "force_seek" || l.words[0] == "end_page" ||
         l.words[0] == "position" || l.words[0] == "episode" || l.words[0] == "fetched")) {
      const auto now = Clock::now();
      if (!g_settling) {
        g_settling = true;
        g_settle_start = now;
        g_follow.start(now);
      }
      // The manual clock moves as in settle.
      if (const uint64_t ms = g_follow.pass(now)) kx_clock_advance(ms);
      int want = std::atoi(l.words[1].c_str());
      int got = 0;
      if (l.words[0] == "download_status") {
        got = first_download_status();
      } else if (l.words[0] == "download_files") {
        got = download_entries();
      } else if (l.words[0] == "force_seek") {
        got = player_force_seek();
      } else if (l.words[0] == "end_page") {
        got = end_page_shown();
      } else if (l.words[0] == "episode") {
        got = player_episode();
      } else if (l.words[0] == "fetched") {
        got = player_fetched();
      } else if (l.words[0] == "position") {
        got = player_position_near(want);
      } else {
        // The player's core state by name, or its bars shown or hidden.
        const std::string now_is = l.words[0] == "player" ? player_state_name() : player_controls();
        want = 1;
        got = now_is == l.words[1] ? 1 : 0;
      }
      if (got != want) {
        if (now - g_settle_start <= std::chrono::seconds(60)) {
          usleep(500);
          post_step();
          return;
        }
        fail(raw + " timed out (got " + std::to_string(got) + ")");
      }
      g_settling = false;
      ++g_next;
      if (got == want) say(raw);
      continue;
    }
    if (l.command == "settle") {
      const auto now = Clock::now();
      if (!g_settling) {
        g_settling = true;
        g_settle_start = now;
        g_follow.start(now);
        g_settled_passes = 0;
      }
      // The manual clock follows real time while work is pending, at most
      // 20 ms a pass: a pass slowed by a loaded machine does not move it
      // further (the home page's carousel turns on a 5 s timer). Passes
      // shorter than a millisecond add up instead of moving it by nothing.
      if (const uint64_t ms = g_follow.pass(now)) kx_clock_advance(ms);
      g_settled_passes = settled() ? g_settled_passes + 1 : 0;
      if (g_settled_passes < 5) {
        if (now - g_settle_start > std::chrono::seconds(60)) {
          VellmarDelegate* d = VellmarDelegate::shared();
          EVENT_QUEUE* q = d ? d->eventQueue() : nullptr;
          fail("settle timed out (queue " + std::to_string(q ? get_queue_state(q) : 0) + ", outstanding work " +
               std::to_string(app_work_outstanding()) + ")");
          // What is still waited on, for the test's log.
          std::fprintf(stderr, "settle timed out at script line %zu; still in flight:\n%s%s%s", g_next + 1,
                       movie_data_describe_in_flight().c_str(), mini_describe().c_str(),
                       player_describe_in_flight().c_str());
        } else {
          usleep(500);
          post_step();
          return;
        }
      }
      g_settling = false;
      ++g_next;
      say("settled");
      continue;
    }
    ++g_next;
    if (kxtest::run_gesture_command(l)) {
      say(raw);
      post_step();
      return;
    }
    const std::vector<std::string>& w = l.words;
    if ((l.command == "tap" && w.size() == 1) || (l.command == "drag" && w.size() == 3)) {
      int x = 0, y = 0;
      WIDGET* target = find_path(w[0], &x, &y);
      plat::SdlBackend* b = window_backend();
      if (!target) {
        fail("no widget " + w[0]);
      } else if (b) {
        // Button down, then (a step later, once the backend has handled it)
        // the touch must be held, the moves and the button up follow, and
        // then it must be over.
        const plat::Point c{x + target->width / 2.0f, y + target->height / 2.0f};
        const float dx = l.command == "drag" ? std::strtof(w[1].c_str(), nullptr) : 0;
        const float dy = l.command == "drag" ? std::strtof(w[2].c_str(), nullptr) : 0;
        push_mouse(b, SDL_MOUSEBUTTONDOWN, c);
        g_after = [b, c, dx, dy, raw] {
          if (plat::TouchRouter::shared().active() != 1) fail(raw + " (the button down made no touch)");
          if (dx != 0 || dy != 0) {
            push_mouse(b, SDL_MOUSEMOTION, {c.x + dx / 2, c.y + dy / 2});
            push_mouse(b, SDL_MOUSEMOTION, {c.x + dx, c.y + dy});
          }
          push_mouse(b, SDL_MOUSEBUTTONUP, {c.x + dx, c.y + dy});
          g_after = [raw] {
            if (plat::TouchRouter::shared().active() != 0) fail(raw + " (the touch did not end)");
            say(raw);
          };
        };
      } else {
        const plat::Point c{x + target->width / 2.0f, y + target->height / 2.0f};
        plat::InputHarness input;
        if (l.command == "tap") {
          input.tap(c);
        } else {
          const plat::Point path[] = {c, {c.x + std::strtof(w[1].c_str(), nullptr) / 2, c.y + std::strtof(w[2].c_str(), nullptr) / 2},
                                      {c.x + std::strtof(w[1].c_str(), nullptr), c.y + std::strtof(w[2].c_str(), nullptr)}};
          input.drag(path);
        }
        say(raw);
      }
      post_step();
      return;
    }
    if (l.command == "text" || l.command == "key") {
      plat::InputHarness input;
      const std::string rest = raw.substr(raw.find(l.command) + l.command.size() + 1 <= raw.size()
                                              ? raw.find(l.command) + l.command.size() + 1
                                              : raw.size());
      if (l.command == "text")
        input.type_text(rest);
      else if (rest == "return")
        input.press_return();
      else if (rest == "backspace")
        input.backspace();
      else
        fail("unknown key " + rest);
      say(l.command);
      post_step();
      return;
    }
    if (l.command == "slow_store") {
      say(raw);
      post_step();
      return;
    }
    if (l.command == "run") {
      const int rc = std::system(raw.substr(raw.find("run") + 4).c_str());
      say("run -> " + std::to_string(WIFEXITED(rc) ? WEXITSTATUS(rc) : -1));
      post_step();
      return;
    }
    if (l.command == "expect" && w.size() >= 3 && w[0] == "widget") {
      int x = 0, y = 0;
      WIDGET* target = find_path(w[1], &x, &y);
      std::string got = "absent";
      std::string want = w.size() > 3 ? w[3] : "";
      if (target && w[2] == "visible") got = std::to_string(is_widget_visible(target) ? 1 : 0);
      if (target && w[2] == "enabled") got = std::to_string(is_widget_enable(target) ? 1 : 0);
      if (target && w[2] == "text") {
        got = text_of(target);
        const size_t at = raw.find(" text ");
        want = at == std::string::npos ? "" : raw.substr(at + 6);
      }
      if (got == want)
        say("expect widget " + w[1] + " " + w[2] + " ok");
      else
        fail(raw + " (got " + got + ")");
      post_step();
      return;
    }
    if (l.command == "expect" && w.size() == 1 && w[0] == "window") {
      plat::SdlBackend* b = window_backend();
      int ww = 0, wh = 0;
      if (b && b->window_count() > 0) {
        b->present_all();
        SDL_GetWindowSize(b->window(0), &ww, &wh);
      }
      if (!b || ww <= 0 || wh <= 0) {
        fail(raw + " (no window)");
      } else if (const double agree = window_agreement(b); agree < 0.95) {
        fail(raw + " (the window shows something else: " + std::to_string(agree) + ")");
      } else {
        say(std::string("expect window ") + (ww > wh ? "landscape" : "portrait") + " ok");
      }
      post_step();
      return;
    }
    if (l.command == "snapshot" && w.size() == 1) {
      // A landscape screen (the player's) is composed turned, as the window shows it.
      const plat::ScreenInfo info = plat::Device::shared().screen(0);
      const int o = plat::Device::shared().orientation();
      const bool turn = (o == plat::kOrientationLandscapeRight || o == plat::kOrientationLandscapeLeft) &&
                        info.pixel_width < info.pixel_height;
      plat::Framebuffer fb;
      plat::compose_screen(0, fb, turn ? info.pixel_height : info.pixel_width,
                           turn ? info.pixel_width : info.pixel_height);
      if (!plat::write_png(fb, w[0])) fail(raw);
      say("snapshot");
    } else if (l.command == "dump" && w.size() == 1) {
      if (!dump(w[0])) fail(raw);
      say("dump");
    } else if (l.command == "network" && l.numbers.size() == 1) {
      VellmarDelegate* d = VellmarDelegate::shared();
      const int prev = d->getCurNetStatus();
      d->setPrevNetStatus(prev);
      d->setCurNetStatus(static_cast<int>(l.numbers[0]));
      d->notifyNetworkStatusOrTypeHasBeenChanged(d->getCurNetStatus(), prev);
    } else if (l.command == "lock") {
      plat::Application::shared()->resign_active();
    } else if (l.command == "unlock") {
      plat::Application::shared()->become_active();
    } else if (l.command == "volume" && l.numbers.size() == 1) {
      plat::AudioSession::shared().builtin_source().set_volume(l.numbers[0]);
    } else if (l.command == "terminate") {
      say("terminate");
      finish();
      return;
    } else if (l.command == "signal") {
      say("signal");
      kill(getpid(), SIGTERM);
      return;
    } else if (l.command == "expect" && w.size() == 1 && w[0] == "resources") {
      const std::vector<std::string> missed = resource_missed_lookups();
      if (canvas_refused_draws() != 0) {
        fail("draws refused for a canvas's permission: " + std::to_string(canvas_refused_draws()));
      } else if (missed.empty()) {
        say("expect resources ok");
      } else {
        std::string all;
        for (const std::string& m : missed) all += " " + m;
        fail("missed resources:" + all);
      }
    } else if (l.command == "expect" && w.size() >= 2) {
      std::string got;
      if (w[0] == "module") {
        uint32_t id = 0;
        app_module_scheduler_get_current_module(scheduler(), &id);
        got = std::to_string(id);
      } else if (w[0] == "orientation") {
        got = std::to_string(plat::Device::shared().orientation());
      } else if (w[0] == "local_loading") {
        local_module* lv = local_videos();
        got = std::to_string(lv && lv->loading ? 1 : 0);
      } else if (w[0] == "text") {
        std::vector<std::string> texts;
        tree(&texts);
        const std::string want = raw.substr(raw.find("text") + 5);
        got = "absent";
        for (const std::string& t : texts)
          if (t == want) got = want;
        if (got == want) {
          say("expect text ok");
          continue;
        }
      }
      const std::string want = w[0] == "text" ? raw.substr(raw.find("text") + 5) : w[1];
      if (got == want)
        say("expect " + w[0] + " " + got);
      else
        fail(raw + " (got " + got + ")");
    } else if (l.command == "call" && !w.empty()) {
      auto it = calls().find(w[0]);
      if (it == calls().end()) {
        fail(raw);
      } else {
        say("call " + w[0] + " -> " + std::to_string(it->second(w)));
      }
      post_step();
      return;
    } else {
      fail("unknown: " + raw);
    }
    post_step();
    return;
  }
  // A restart ends this process's part of the script.
  say(g_end < g_lines.size() ? "restart" : "end of script");
  finish();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || (argc > 3 && std::string(argv[3]) != "sdl" && std::string(argv[3]) != "headless")) {
    std::fprintf(stderr, "usage: app_journey SCRIPT [SCREEN [headless|sdl]]\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::fprintf(stderr, "app_journey: cannot read %s\n", argv[1]);
    return 2;
  }
  for (std::string line; std::getline(in, line);) g_lines.push_back(line);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  setenv("KX_BACKEND", argc > 3 ? argv[3] : "headless", 1);
  setenv("ALSOFT_DRIVERS", "null", 0);
  setenv("KX_NETWORK", "none", 0);  // network changes come from the script
  if (argc > 2) setenv("KX_SCREEN", argv[2], 1);
  // A home of its own unless the caller names one.
  char home[] = "/tmp/app_journey.XXXXXX";
  const bool own_home = !std::getenv("KX_DOCUMENTS_DIR");
  if (own_home) {
    if (!mkdtemp(home)) return 2;
    setenv("KX_DOCUMENTS_DIR", home, 1);
  }
  kx_clock_use_manual(1000);
  app_set_start_pause_ms(0);
  // A start whose part of the script says "slow_store MS" holds its task
  // store's load that long.
  static int hold_ms = 0;
  auto hold_store_in = [](size_t begin, size_t end) {
    hold_ms = 0;
    for (size_t i = begin; i < end; ++i) {
      const kxtest::ScriptLine l = kxtest::parse_script_line(g_lines[i]);
      if (l.command == "slow_store" && l.numbers.size() == 1) hold_ms = static_cast<int>(l.numbers[0]);
    }
    void (*hold)() = [] { kx_sleep_real_ms(static_cast<uint32_t>(hold_ms)); };
    dt_set_load_hook_for_test(hold_ms > 0 ? hold : nullptr);
  };
  wrap_player_activate();
  // Each part of the script before a "restart" runs in a child process of
  // its own, one after the other, on the same documents: a fresh start each.
  auto is_restart = [](const std::string& line) { return kxtest::parse_script_line(line).command == "restart"; };
  size_t from = 0;
  for (size_t r = 0; r < g_lines.size(); ++r) {
    if (!is_restart(g_lines[r])) continue;
    std::fflush(stdout);
    hold_store_in(from, r);
    const pid_t child = fork();
    if (child < 0) return 2;
    if (child == 0) {
      g_next = from;
      g_end = r;
      const int part = plat::Application::run([] { return std::make_unique<Journey>(); });
      return part ? part : g_status;
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fail("the start before line " + std::to_string(r + 1) + " ended with status " + std::to_string(status));
    }
    from = r + 1;
  }
  g_next = from;
  g_end = g_lines.size();
  hold_store_in(from, g_end);
  const int rc = plat::Application::run([] { return std::make_unique<Journey>(); });
  if (own_home) {
    const std::string cmd = std::string("rm -rf '") + home + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "app_journey: %s left behind\n", home);
  }
  return rc ? rc : g_status;
}
