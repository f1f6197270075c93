/*
 * Owns the registry of long-lived modules and runs their start and stop sequences.
 * app_module_create allocates an empty registry, app_module_init fills it step by step,
 * app_module_uninit stops what is marked as started, and app_module_destroy frees only the struct,
 * so it has to come after the stop. A module is marked by its non-null registry field or by a
 * file-level flag, and a finished stop leaves no mark behind, so repeating it does nothing. The
 * data modules are called through a table that can be swapped.
 */
#include "app/core/app_module.h"

#include <new>

#include "app/core/app_common.h"
#include "app/core/app_module_scheduler.h"
#include "app/core/stat.h"
#include "app/core/system_event.h"
#include "app/data/movie_data.h"
#include "app/data/app_setting.h"
#include "app/data/history.h"
#include "app/save/save.h"
#include "app/user/user.h"

namespace {

constexpr int kNoArgument = 1624;
// app_uninit in app.cpp compares with this number as a literal, so the two have to change
// together.
constexpr int kMissing = 3673;

app_module* g_registry = nullptr;
void (*g_trace)(const char*) = nullptr;

// Started flags of the modules that keep no field in the registry.
bool g_common_made = false;
// Made and started are tracked apart because a module can be created and then fail its init. In
// that case only its destroy step runs.
bool g_common_started = false;
bool g_movie_data_made = false;
bool g_movie_data_started = false;
bool g_history_started = false;
bool g_save_started = false;

// The remote configuration, the catalogue store and the play history.
int setting_create(void** slot) {
  app_setting* s = nullptr;
  const int rc = app_setting_create(&s);
  *slot = s;
  return rc;
}
int setting_init(void* s) { return app_setting_init(static_cast<app_setting*>(s)); }
int setting_destroy(void* s) { return app_setting_destroy(static_cast<app_setting*>(s)); }
int setting_min_timeout(void* s) { return get_load_min_timeout(static_cast<const app_setting*>(s)); }
int history_make(void** slot) {
  history* h = nullptr;
  const int rc = history_create(&h);
  *slot = h;
  return rc;
}
int history_start(void* h) { return history_init(static_cast<history*>(h)); }
int history_stop(void* h) { return history_uninit(static_cast<history*>(h)); }
int history_free(void* h) { return history_destroy(static_cast<history*>(h)); }

// The entries are positional and must follow the field order of app_module_data_calls. Several
// share a signature, so two swapped entries would still compile.
const app_module_data_calls kDefaultData = {
    setting_create,    setting_init,    setting_destroy,   setting_min_timeout,
    movie_data_create, movie_data_init, movie_data_uninit, movie_data_destroy,
    history_make,   history_start, history_stop,   history_free,
};
const app_module_data_calls* g_data = &kDefaultData;

void trace(const char* step) {
  if (g_trace) g_trace(step);
}

// One stop step: runs when its module was started, keeps the first error.
template <typename F>
void stop(int& first, const char* name, bool started, F&& f) {
  // Steps that are skipped are not traced either. With results 0, 5 and 7 in turn, first ends up
  // as 5.
  if (!started) return;
  trace(name);
  const int rc = f();
  if (rc && !first) first = rc;
}

// The stop sequence; every step runs (a failing one no longer strands the
// ones after it, so the task manager still gets to save).
int stop_all(app_module* r) {
  // Mostly the start order reversed, with one difference to keep in mind: the catalogue store and
  // app_common_uninit come before the scheduler's steps, although both were started before it.
  int first = 0;
  stop(first, "save_uninit", g_save_started, [] {
    // Cleared before the call, so a failing save_uninit is not tried again by a later stop.
    g_save_started = false;
    return save_uninit();
  });
  stop(first, "stat_destroy", r->stat != nullptr, [r] {
    int rc = stat_destroy(r->stat);
    // Cleared whatever the result, so neither a getter nor a second stop can reach the destroyed
    // object.
    r->stat = nullptr;
    return rc;
  });
  stop(first, "user_destroy", r->user != nullptr, [r] {
    int rc = user_destroy(r->user);
    r->user = nullptr;
    return rc;
  });
  stop(first, "history_uninit", g_history_started, [] {
    g_history_started = false;
    return g_data->history_uninit(g_registry->history);
  });
  stop(first, "history_destroy", r->history != nullptr, [r] {
    int rc = g_data->history_destroy(r->history);
    r->history = nullptr;
    return rc;
  });
  stop(first, "movie_data_uninit", g_movie_data_started, [] {
    g_movie_data_started = false;
    return g_data->movie_data_uninit();
  });
  stop(first, "movie_data_destroy", g_movie_data_made, [] {
    g_movie_data_made = false;
    return g_data->movie_data_destroy();
  });
  stop(first, "app_common_uninit", g_common_started, [] {
    g_common_started = false;
    return app_common_uninit();
  });
  // The pointer is left in place here because the destroy step that follows still needs it.
  stop(first, "app_module_scheduler_uninit", r->scheduler != nullptr,
       [r] { return app_module_scheduler_uninit(r->scheduler); });
  stop(first, "app_module_scheduler_destroy", r->scheduler != nullptr, [r] {
    int rc = app_module_scheduler_destroy(r->scheduler);
    r->scheduler = nullptr;
    return rc;
  });
  stop(first, "app_setting_destroy", r->setting != nullptr, [r] {
    int rc = g_data->app_setting_destroy(r->setting);
    r->setting = nullptr;
    return rc;
  });
  // The hub may exist without being initialised, when its create step worked and its init step
  // failed, so the pointer alone is not enough.
  stop(first, "system_event_uninit", r->system_events && r->system_events->initialized,
       [r] { return system_event_uninit(r->system_events); });
  stop(first, "system_event_destroy", r->system_events != nullptr, [r] {
    int rc = system_event_destroy(r->system_events);
    r->system_events = nullptr;
    return rc;
  });
  // Has to follow app_common_uninit, which refuses with 1 once app_common_destroy has cleared its
  // flag.
  stop(first, "app_common_destroy", g_common_made, [] {
    g_common_made = false;
    return app_common_destroy();
  });
  return first;
}

template <typename T>
int get(T* field, T* out) {
  // A null out is reported first, even without a registry. A missing registry and an empty field
  // both give kMissing and null the result, so a caller does not go on with a stale pointer.
  if (!out) return kNoArgument;
  if (!field || !*field) {
    *out = nullptr;
    return kMissing;
  }
  *out = *field;
  return 0;
}

}  // namespace

int app_module_load_min_timeout() {
  return g_data->get_load_min_timeout(g_registry ? g_registry->setting : nullptr);
}
const app_module_data_calls& app_module_get_data_calls() { return *g_data; }
// The table is kept by pointer and has to outlive its use. Swapping it while modules run would
// stop them through functions that did not start them.
void app_module_set_data_calls(const app_module_data_calls* calls) { g_data = calls ? calls : &kDefaultData; }
void app_module_set_trace(void (*t)(const char*)) { g_trace = t; }

int app_module_create() {
  // A second call keeps the existing registry and its modules.
  if (g_registry) return 0;
  g_registry = new (std::nothrow) app_module{};
  return g_registry ? 0 : 1025;
}

int app_module_destroy() {
  delete g_registry;
  g_registry = nullptr;
  return 0;
}

int app_module_init() {
  app_module* r = g_registry;
  if (!r) return kMissing;
  int rc = 0;
  // Once a step fails, the later ones are skipped, so each may rely on the pointers made before
  // it. If history_create returns 5, for example, nothing from history_init to save_init runs and
  // 5 is returned.
  auto step = [&rc](const char* name, auto&& f) {
    if (rc) return;
    trace(name);
    rc = f();
  };
  step("app_common_create", [] {
    int c = app_common_create();
    g_common_made = c == 0;
    return c;
  });
  step("app_common_init", [] {
    int c = app_common_init();
    g_common_started = c == 0;
    return c;
  });
  step("system_event_create", [r] { return system_event_create(&r->system_events); });
  step("system_event_init", [r] { return system_event_init(r->system_events); });
  step("app_setting_create", [r] { return g_data->app_setting_create(&r->setting); });
  step("app_setting_init", [r] { return g_data->app_setting_init(r->setting); });
  // The catalogue store is started once.
  if (!g_movie_data_made) {
    step("movie_data_create", [] {
      int c = g_data->movie_data_create();
      g_movie_data_made = c == 0;
      return c;
    });
    step("movie_data_init", [] {
      int c = g_data->movie_data_init();
      g_movie_data_started = c == 0;
      return c;
    });
  }
  step("app_module_scheduler_create", [r] { return app_module_scheduler_create(&r->scheduler); });
  step("app_module_scheduler_init", [r] { return app_module_scheduler_init(r->scheduler); });
  step("history_create", [r] { return g_data->history_create(&r->history); });
  step("history_init", [r] {
    int c = g_data->history_init(r->history);
    g_history_started = c == 0;
    return c;
  });
  step("user_create", [r] { return user_create(&r->user); });
  step("stat_create", [r] { return stat_create(&r->stat); });
  step("save_init", [] {
    int c = save_init();
    g_save_started = c == 0;
    return c;
  });
  // A module that failed to start never leaves the others running.
  if (rc) stop_all(r);
  // Errors from the clean-up stop are dropped, so the caller sees the code of the step that failed
  // to start.
  return rc;
}

int app_module_uninit() {
  if (!g_registry) return kMissing;
  // The registry itself stays allocated, so the getters answer kMissing and app_module_init can
  // run again.
  return stop_all(g_registry);
}

int app_module_get_module_scheduler(app_module_scheduler** out) {
  // The registry keeps ownership: the caller must not free the pointer, which is good only until
  // the modules are stopped.
  return get(g_registry ? &g_registry->scheduler : nullptr, out);
}
int app_module_get_user(user_state** out) { return get(g_registry ? &g_registry->user : nullptr, out); }
int app_module_get_history(void** out) { return get(g_registry ? &g_registry->history : nullptr, out); }
int app_module_get_system_event(system_event** out) {
  return get(g_registry ? &g_registry->system_events : nullptr, out);
}
int app_module_get_setting(void** out) { return get(g_registry ? &g_registry->setting : nullptr, out); }
int app_module_get_stat(stat_object** out) { return get(g_registry ? &g_registry->stat : nullptr, out); }
