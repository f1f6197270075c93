#pragma once
// The module registry: the application's long-lived modules, made and
// started in a fixed order, found through getters, stopped in reverse.
#include <cstdint>

struct app_module_scheduler;
struct system_event;
struct user_state;
struct stat_object;

struct app_module {
  app_module_scheduler* scheduler;
  system_event* system_events;
  user_state* user;
  void* history;
  stat_object* stat;
  void* setting;
};

// The data modules' entry points (remote configuration, catalogue store,
// play history), reached through this table so that the registry starts
// whatever is linked in; tests put fakes in.
struct app_module_data_calls {
  int (*app_setting_create)(void** slot);
  int (*app_setting_init)(void* setting);
  int (*app_setting_destroy)(void* setting);
  int (*get_load_min_timeout)(void* setting);  // seconds
  int (*movie_data_create)();
  int (*movie_data_init)();
  int (*movie_data_uninit)();
  int (*movie_data_destroy)();
  int (*history_create)(void** slot);
  int (*history_init)(void* history);
  int (*history_uninit)(void* history);
  int (*history_destroy)(void* history);
};

// The minimum loading time in seconds, from the registry's setting.
int app_module_load_min_timeout();
const app_module_data_calls& app_module_get_data_calls();
// Null restores the defaults.
void app_module_set_data_calls(const app_module_data_calls* calls);

// Each start and stop step is named here when set (for traces and tests).
void app_module_set_trace(void (*trace)(const char* step));

int app_module_create();
int app_module_destroy();
// Starts the modules in order. A failure stops what was started, in the
// stop order, and returns the failing code.
int app_module_init();
// Runs every stop step, even after a failure, and returns the first error.
int app_module_uninit();

int app_module_get_module_scheduler(app_module_scheduler** out);
int app_module_get_user(user_state** out);
int app_module_get_history(void** out);
int app_module_get_system_event(system_event** out);
int app_module_get_setting(void** out);
int app_module_get_stat(stat_object** out);
