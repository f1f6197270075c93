/*
 * Brings the application up and down in stages driven by the delegate. preparationInit creates the
 * record and the runtime under the interface, initApplication starts the task manager, the modules
 * and the first screen, and unInitApplication takes them down again. The stages need that order,
 * because app_init works on the record that preparationInit left in g_record. Later platform
 * events look up the system event hub through the module registry at each call, so they are
 * dropped quietly while the modules are down.
 */
#include "app/core/app.h"

#include <cstring>
#include <new>
#include <string>

#include "evm/ev_interface/ev_interface.h"
#include "app/core/app_module.h"
#include "app/core/app_module_scheduler.h"
#include "app/core/app_settings_file.h"
#include "app/core/system_call.h"
#include "app/core/system_event.h"
#include "app/local/local.h"
#include "app/main_wnd/app_main_wnd.h"
#include "app/pages/page_browser.h"
#include "app/pages/page_history.h"
#include "app/pages/page_search.h"
#include "app/player/player.h"
#include "app/save/save.h"
#include "app/user/user.h"
#include "evm/build_em/ev_task_manager.h"
#include "evm/ev_interface/ev_interface.h"
#include "platform/gl.h"
#include "player/yvp/yvp_core.h"
#include "runtime/common/identity.h"
#include "runtime/common/mempool.h"
#include "runtime/common/settings.h"
#include "runtime/interface/file.h"
#include "runtime/interface/task.h"
#include "toolkit/audio/audio_service.h"
#include "toolkit/eui/eui.h"
#include "toolkit/eui/eui_thread.h"
#include "toolkit/ios_interface/es2_renderer.h"
#include "toolkit/ios_interface/paths.h"
#include "toolkit/ios_interface/widget_view.h"
#include "toolkit/widget/eui_mtree.h"

namespace {

constexpr const char* kUiVersion = "1.1.1.35";
constexpr int kUiProduct = 6;

app_record* g_record = nullptr;
uint32_t g_pause_ms = 2000;
// True from the end of a successful runtime start in app_create until _app_uninit_interface_engine
// clears it. Several failure paths call that function, and this flag makes the tear-down run once
// per start.
bool g_interface_up = false;

// Maps the single code 0x0FFFFFFF to -1 and leaves the others alone: 0 stays success and 1025
// stays 1025.
int pass_up(int rc) { return rc == 0x0FFFFFFF ? -1 : rc; }

// A std::string must not be built from a null pointer, so a missing path becomes an empty string
// that callers can test or prefix.
std::string path_or_empty(const char* p) { return p ? p : ""; }

system_event* hub() {
  system_event* h = nullptr;
  return app_module_get_system_event(&h) == 0 ? h : nullptr;
}

// The id stays 0 when there is no scheduler to ask.
uint32_t current_module() {
  app_module_scheduler* s = nullptr;
  uint32_t id = 0;
  if (app_module_get_module_scheduler(&s) == 0) app_module_scheduler_get_current_module(s, &id);
  return id;
}

// What app_init started, stopped again when a later step fails.
void undo_init() {
  // The modules stop first, while the task manager they may call is still up. The registry is
  // freed only after that, since app_module_destroy does not stop anything itself.
  app_module_uninit();
  app_module_destroy();
  evm_uninit();
}

}  // namespace

app_record* app_get_record() { return g_record; }
void app_set_start_pause_ms(uint32_t ms) { g_pause_ms = ms; }

int app_create(app_record** out) {
  evm_uninit();
  // The task manager reaches the engine through the table it is given.
  iev_register_table(iev_engine_table());
  init_resource_path();
  const std::string home = path_or_empty(get_home_path());
  // File names are appended to home without a separator, so it has to end in a slash for them to
  // land inside that directory.
  if (!home.empty() && home.size() < 512 && kx_ensure_path_exist(home.c_str()) == 0) {
    const std::string conf = home + "log.conf";
    if (ev_os_init(conf.c_str()) == 0) {
      // The settings file comes before anything that reads settings starts.
      app_settings_file_load();
      eui_thread_init();
      eui_init_timer();
      eui_mtree_alloctor_init();
      init_top_level_win_queue();
      init_audio_service();
      g_interface_up = true;
    }
  }
  if (!out) return 1624;
  *out = new (std::nothrow) app_record{};
  return *out ? 0 : 1025;
}

int app_pre_init(app_record* record, void* delegate) {
  if (!record) return 1;
  record->instance = init_eui(delegate, 1);
  if (!record->instance) {
    // Without an instance the interface cannot run, so the runtime begun in app_create is taken
    // down at once. The record is left for app_destroy.
    _app_uninit_interface_engine();
    return 1;
  }
  int w = 0, h = 0;
  kx_get_screen_size(&w, &h);
  // A 640 by 960 screen gets scale 2, so a layout of 320 by 480 units fills it (320 * 2 = 640, 480
  // * 2 = 960). Other sizes keep what init_eui set.
  if (w == 640 && h == 960)
    set_eui_display_scale(record->instance, 2, 2);
  else if (w == 320 && h == 480)
    set_eui_display_scale(record->instance, 1, 1);
  set_eui_use_entity_window(record->instance);
  set_eui_drag_min_distance(record->instance, 30);
  return 0;
}

int app_init_table(int width, int height) {
  // The match is exact: 960 by 640, the same screen turned, leaves the tables untouched and still
  // returns 0.
  if (!((width == 640 && height == 960) || (width == 320 && height == 480))) return 0;
  app_main_init_table(width, height);
  local_init_table(width, height);
  player_init_table(width, height);
  user_init_table(width, height);
  page_search_init_table(width, height);
  page_history_init_table(width, height);
  page_browser_init_table(width, height);
  save_init_table(width, height);
  return 0;
}

int app_init(app_record* record) {
  if (!record) return -1;
  const std::string home = path_or_empty(get_home_path());
  if (home.empty() || home.size() >= 1024) return -1;
  // Each step runs only while rc is 0, so the first failure skips the rest and reaches the one
  // exit below.
  int rc = pass_up(kx_ensure_path_exist(home.c_str()));
  if (!rc) rc = evm_init(home.c_str(), static_cast<uint32_t>(home.size()));
  const std::string download = home + "VDDownload/";
  if (!rc) rc = pass_up(kx_ensure_path_exist(download.c_str()));
  if (!rc) rc = evm_set_download_path(download.c_str(), static_cast<uint32_t>(download.size()));
  const std::string wifi = home + "VDWifi/";
  if (!rc) rc = pass_up(kx_ensure_path_exist(wifi.c_str()));
  if (rc) {
    evm_uninit();
    // The evm results were not mapped yet; a -1 that was already mapped passes through unchanged.
    return pass_up(rc);
  }
  // Service addresses and account items of the settings file.
  app_settings_file_to_task_manager();

  // A cached main frame is newer than the shipped one: never overwritten.
  const std::string cached = path_or_empty(get_temporary_path()) + "main_frame.cxml";
  if (!kx_file_exist(cached.c_str())) {
    const std::string shipped = path_or_empty(get_resource_path()) + "main_frame.cxml";
    kx_copy_file(shipped.c_str(), cached.c_str());
  }
  evm_set_vod_cache_path(download.c_str(), static_cast<uint32_t>(download.size()));
  evm_set_vod_cache_size(1048576);
  evm_set_max_task_connection(128);
  evm_set_max_tasks(2);
  evm_set_default_encoding_mode(2);
  evm_init_network(-1);

  if (g_pause_ms) kx_sleep(g_pause_ms);
  evm_set_ui_version(kUiVersion, kUiProduct);
  evm_reporter_mobile_user_action_to_file(0, 2, nullptr, 0);

  // app_module_init runs only if the create call returned 0, and rc keeps the failing code. A
  // failed init has already stopped its modules, so undo_init then finds nothing left to stop but
  // still frees the registry.
  if ((rc = app_module_create()) || (rc = app_module_init())) {
    undo_init();
    return pass_up(rc);
  }
  int w = 0, h = 0;
  kx_get_screen_size(&w, &h);
  app_init_table(w, h);
  system_call_init_volume();

  app_module_scheduler* scheduler = nullptr;
  rc = app_module_get_module_scheduler(&scheduler);
  if (!rc) {
    yvp_init();
    rc = app_module_scheduler_switch(scheduler, APP_MODULE_LOADING, APP_MODULE_NONE, nullptr, nullptr, 0,
                                     APP_MODULE_MAIN);
  }
  if (rc) {
    undo_init();
    // The instance goes after the modules, so screens are freed while it still exists. It is then
    // cleared so that a later app_uninit does not release it twice.
    uninit_eui(record->instance);
    record->instance = nullptr;
    _app_uninit_interface_engine();
    return pass_up(rc);
  }
  record->state = 1;
  return 0;
}

int app_uninit(app_record* record) {
  int first = 0;
  // Every stop step runs: a module that fails to stop never keeps the task
  // manager from saving its tasks and trees.
  const int modules = app_module_uninit();
  // 3673 is what app_module_uninit returns when there is no registry, as after a failed app_init,
  // so it does not count as an error. The -1 from evm_uninit is passed over below in the same way.
  if (modules && modules != 3673) first = modules;
  const int evm = evm_uninit();
  if (evm && evm != -1 && !first) first = evm;
  if (record && record->instance) {
    uninit_eui(record->instance);
    record->instance = nullptr;
  }
  _app_uninit_interface_engine();
  app_module_destroy();
  if (record) record->state = 0;
  return first;
}

int app_destroy(app_record* record) {
  delete record;
  if (record == g_record) g_record = nullptr;
  return 0;
}

int _app_uninit_interface_engine() {
  if (!g_interface_up) return 0;
  g_interface_up = false;
  eui_uninit_timer();
  uninit_top_level_win_queue();
  uninit_resource_path();
  eui_thread_uninit();
  eui_mtree_alloctor_uninit();
  uninit_audio_service();
  // The paths that had a running task manager call evm_uninit before coming here, because it
  // reaches the engine through this table.
  iev_register_table(nullptr);
  // The settings store lives in the runtime's pools: it goes before them.
  settings_uninitialize();
  return ev_os_uninit();
}

// ---- delegate ----

int iMireloHDAppDelegate::preparationInit() {
  app_record* r = nullptr;
  if (int rc = app_create(&r)) return rc;
  // Stored before app_pre_init runs, so unInitApplication can still find and free a record whose
  // interface did not start.
  g_record = r;
  return app_pre_init(g_record, this);
}

int iMireloHDAppDelegate::initApplication() { return app_init(g_record); }

int iMireloHDAppDelegate::unInitApplication() {
  const int a = app_uninit(g_record);
  const int b = app_destroy(g_record);
  return a ? a : b;
}

int iMireloHDAppDelegate::backgroudApplication() { return 0; }

int iMireloHDAppDelegate::pausedApplication() {
  if (system_event* h = hub()) system_event_new_arrival_lock_screen(h);
  return 0;
}

int iMireloHDAppDelegate::resumeApplication() {
  if (system_event* h = hub()) system_event_new_arrival_unlock_screen(h);
  return 0;
}

int iMireloHDAppDelegate::exitApplication() {
  if (system_event* h = hub()) system_event_new_arrival_home_button(h);
  return 0;
}

int iMireloHDAppDelegate::volumeHasChanged(float volume) {
  // Written as a negated comparison so that NaN, which compares false with everything, is dropped
  // along with negative volumes. Zero passes.
  if (!(volume >= 0)) return 0;
  if (system_event* h = hub()) system_event_new_arrival_volume(h, volume);
  return 0;
}

void iMireloHDAppDelegate::notifyNetworkStatusOrTypeHasBeenChanged(int current, int previous) {
  // The hub takes the previous status first, the reverse of this callback's parameter order.
  if (system_event* h = hub())
    system_event_new_arrival_network(h, static_cast<uint32_t>(previous), static_cast<uint32_t>(current));
}

bool iMireloHDAppDelegate::did_finish_launching() {
  if (!VellmarDelegate::did_finish_launching()) return false;
  // The player's first video window would otherwise wait for the GL driver's
  // start (a second or so on a loaded machine) between the tap and the load.
  // The platform's run waits for it on every way out.
  if (g_record && g_record->state == 1) plat::GlContext::warm_up(ES2Renderer::prepare_driver);
  return true;
}

bool iMireloHDAppDelegate::shouldOrientation(int orientation) {
  // The player accepts only orientation 3 and the other modules only orientation 1. Orientation 2,
  // for example, is refused in both cases.
  const bool player = current_module() == APP_MODULE_PLAYER;
  if (orientation == 1) return !player;
  if (orientation == 3) return player;
  return false;
}
