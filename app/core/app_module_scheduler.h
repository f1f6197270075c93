#pragma once
// The module scheduler: the four top-level modules (loading page, app main,
// player, local videos), made lazily, switched and closed with return
// targets, the interface turned for the player, every move counted.
#include <cstdint>
#include <string>

#include "app/core/app_main.h"

struct page_loading;
struct player_module;
struct local_module;
struct page_movie_detail;
struct page_browser;
struct WINDOW;

enum app_module_id : uint32_t { APP_MODULE_NONE = 0, APP_MODULE_LOADING = 1, APP_MODULE_MAIN = 2,
                                APP_MODULE_PLAYER = 3, APP_MODULE_LOCAL = 4 };

// The player's activation: kind 1 online movie (id = movie id, episode,
// part), 2 downloaded task (id = task id, name), 3 file received over Wi-Fi
// (path, name). Texts are owned copies.
struct player_activate_param {
  uint32_t kind = 0;
  uint32_t id = 0;
  int32_t episode = 0;
  int32_t part = 0;
  std::string path;
  std::string name;
};

struct app_module_scheduler {
  uint32_t current = 0;
  page_loading* loading = nullptr;
  uint32_t loading_from = 0;
  uint32_t loading_return = 0;
  app_main* main = nullptr;
  uint32_t main_from = 0;
  uint32_t main_return = 0;
  app_main_param_data main_block;
  player_module* player = nullptr;
  uint32_t player_extra = 0;
  uint32_t player_from = 0;
  uint32_t player_return = 0;
  local_module* local = nullptr;
  uint32_t local_extra = 0;
  uint32_t local_from = 0;
  uint32_t local_return = 0;
};

// The calls the scheduler and the app-main module make into the screens.
// The real modules by default; tests put fakes in.
struct app_module_calls {
  int (*page_loading_create)(page_loading** out);
  int (*page_loading_init)(page_loading* page);
  int (*page_loading_activate)(page_loading* page);
  int (*page_loading_inactivate)(page_loading* page);
  int (*page_loading_uninit)(page_loading* page);
  int (*page_loading_destroy)(page_loading* page);
  int (*player_create)(player_module** out);
  int (*player_init)(player_module* player);
  int (*player_activate)(player_module* player, const player_activate_param* param);
  int (*player_inactivate)(player_module* player);
  int (*player_uninit)(player_module* player);
  int (*player_destroy)(player_module* player);
  int (*local_create)(local_module** out);
  int (*local_init)(local_module* local);
  int (*local_activate)(local_module* local, const void* param);
  int (*local_inactivate)(local_module* local);
  int (*local_uninit)(local_module* local);
  int (*local_destroy)(local_module* local);
  int (*app_main_wnd_create)(app_main_wnd** out);
  int (*app_main_wnd_activate)(app_main_wnd* wnd, app_main_page_states* states);
  int (*app_main_wnd_inactivate)(app_main_wnd* wnd, app_main_page_states* states);
  int (*app_main_wnd_destroy)(app_main_wnd* wnd);
  WINDOW* (*app_main_wnd_get_window)(app_main_wnd* wnd);
  int (*update_version_infomation)(WINDOW* main_window);
  int (*page_movie_detail_create)(page_movie_detail** out);
  int (*page_movie_detail_activate)(page_movie_detail* page, movie_detail_open_param* param);
  int (*page_movie_detail_inactivate)(page_movie_detail* page, movie_detail_open_param* param);
  int (*page_movie_detail_destroy)(page_movie_detail* page);
  int (*page_browser_create)(page_browser** out);
  int (*page_browser_activate)(page_browser* page, const char* url, const char* title, const char* shown_title,
                               uint32_t type, browser_link_handler handler, uint32_t restore, const char* top_url);
  int (*page_browser_deactivate)(page_browser* page, browser_open_param* param);
  int (*page_browser_destroy)(page_browser* page);
};

const app_module_calls& app_module_scheduler_calls();
// Test seam: null restores the real modules.
void app_module_scheduler_set_calls(const app_module_calls* calls);

int app_module_scheduler_create(app_module_scheduler** slot);
int app_module_scheduler_destroy(app_module_scheduler* scheduler);
int app_module_scheduler_init(app_module_scheduler* scheduler);
int app_module_scheduler_uninit(app_module_scheduler* scheduler);

int app_module_scheduler_get_app_loading(app_module_scheduler* scheduler, page_loading** out);
int app_module_scheduler_get_app_main(app_module_scheduler* scheduler, app_main** out);
int app_module_scheduler_get_player(app_module_scheduler* scheduler, player_module** out);
int app_module_scheduler_get_local(app_module_scheduler* scheduler, local_module** out);
int app_module_scheduler_get_current_module(app_module_scheduler* scheduler, uint32_t* out);
int app_module_scheduler_get_app_main_param_data(app_module_scheduler* scheduler, app_main_param_data* out);
int app_module_scheduler_set_app_main_param_data(app_module_scheduler* scheduler, const app_main_param_data* block);

// extra: the 4-byte value recorded on the player or local slot (null: 0).
// param: a player_activate_param for module 3, local's parameter for 4.
int app_module_scheduler_switch(app_module_scheduler* scheduler, uint32_t to, uint32_t from, const uint32_t* extra,
                                const void* param, int free_from, uint32_t return_target);
int app_module_scheduler_close(app_module_scheduler* scheduler, uint32_t id, int free_flag);
