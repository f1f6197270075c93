#pragma once
// The app-main module: a small state machine over the main frame, the movie
// detail page and the in-app web page, which share one saved-state block
// kept by the scheduler.
#include <cstdint>
#include <string>

#include "app/main_wnd/app_main_wnd.h"
#include "toolkit/ios_interface/ios_browser.h"

// What the movie detail page opens and what it saved.
struct movie_detail_open_param {
  uint32_t movie_id = 0;
  std::string title;  // an owned copy of the caller's title
  uint32_t source = 0;  // 0 category, 1 related, 2 movie location, 3 home, 4 search, 5 web link
  uint32_t resources_loaded = 0;
  uint32_t replaced_by_detail = 0;
  int32_t saved_view[6] = {};
};

struct browser_open_param {
  char url[1024] = {};
  char top_url[256] = {};
  char title[256] = {};
  char shown_title[256] = {};
  browser_link_handler link_handler = nullptr;
  uint32_t type = 0;  // 0, 1: header and return button; 2: full screen
  uint32_t restore_flag = 0;
};

enum app_main_state : uint32_t { APP_MAIN_NONE = 0, APP_MAIN_FRAME = 1, APP_MAIN_DETAIL = 2, APP_MAIN_WEB = 3 };

struct app_main_param_data {
  uint32_t state = 0;
  uint32_t previous_state = 0;
  app_main_page_states page_states;
  movie_detail_open_param detail;
  browser_open_param web;
};

// The object of the current state: an app_main_wnd, a page_movie_detail or a
// page_browser, as the block's state says.
struct app_main {
  void* object;
  uint32_t object_state;  // the state whose screen `object` is
};

int app_main_create(app_main** out);
// Frees the module and the screen it holds, without inactivating it.
int app_main_destroy(app_main* main);
void* app_main_get_app_main_wnd(app_main* main);
int app_main_activate(app_main* main, app_main_param_data* block);
int app_main_inactivate(app_main* main, app_main_param_data* block);
// parameter: a browser_open_param for state 3, a movie_detail_open_param for
// state 2, or null.
int app_main_change_state(app_main* main, uint32_t state, const void* parameter);
