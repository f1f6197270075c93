#include "app/main_wnd/app_main_wnd.h"

#include <new>

#include "app/core/placeholder_window.h"

struct app_main_wnd {
  WINDOW* window = nullptr;
};

int app_main_wnd_create(app_main_wnd** out) {
  if (!out) return -1;
  *out = new (std::nothrow) app_main_wnd{};
  return *out ? 0 : 1025;
}

int app_main_wnd_activate(app_main_wnd* wnd, app_main_page_states*) {
  if (!wnd) return -1;
  if (!wnd->window) wnd->window = app_placeholder_window_create(345, "main frame", false);
  return 0;
}

int app_main_wnd_inactivate(app_main_wnd* wnd, app_main_page_states* states) {
  if (!wnd) return -1;
  if (states) states->valid = 1;
  app_placeholder_window_destroy(wnd->window);
  return 0;
}

int app_main_wnd_destroy(app_main_wnd* wnd) {
  if (!wnd) return -1;
  app_placeholder_window_destroy(wnd->window);
  delete wnd;
  return 0;
}

WINDOW* app_main_wnd_get_window(app_main_wnd* wnd) { return wnd ? wnd->window : nullptr; }

int app_main_init_table(int, int) { return 0; }
