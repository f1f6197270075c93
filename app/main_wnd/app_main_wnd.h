#pragma once
// The main frame (placeholder until its screen is built): a window naming
// the module while active.
#include <cstdint>

struct WINDOW;

// The main frame's page and each page's saved state.
struct app_main_page_states {
  uint32_t valid = 0;
  uint32_t page_type = 0;
  uint32_t sub_index = 0;
  uint32_t extra = 0;
};

struct app_main_wnd;

int app_main_wnd_create(app_main_wnd** out);
int app_main_wnd_activate(app_main_wnd* wnd, app_main_page_states* states);
int app_main_wnd_inactivate(app_main_wnd* wnd, app_main_page_states* states);
int app_main_wnd_destroy(app_main_wnd* wnd);
WINDOW* app_main_wnd_get_window(app_main_wnd* wnd);
int app_main_init_table(int width, int height);
