#include "app/pages/page_browser.h"

#include <new>

#include "app/core/placeholder_window.h"

struct page_browser {
  WINDOW* window = nullptr;
};

int page_browser_create(page_browser** out) {
  if (!out) return -1;
  *out = new (std::nothrow) page_browser{};
  return *out ? 0 : 1025;
}
int page_browser_activate(page_browser* p, const char*, const char*, const char*, uint32_t, browser_link_handler,
                          uint32_t, const char*) {
  if (!p) return -1;
  if (!p->window) p->window = app_placeholder_window_create(14000, "web page", false);
  return 0;
}
int page_browser_deactivate(page_browser* p, browser_open_param*) {
  if (!p) return -1;
  app_placeholder_window_destroy(p->window);
  return 0;
}
int page_browser_destroy(page_browser* p) {
  if (!p) return -1;
  app_placeholder_window_destroy(p->window);
  delete p;
  return 0;
}
int page_browser_init_table(int, int) { return 0; }
int page_browser_rights_callback(WIDGET*, const char*, int, int) { return 0; }
int page_browser_handle_link(WIDGET*, const char*, int, int) { return 0; }
