#include "app/local/local.h"

#include <new>

#include "app/core/placeholder_window.h"

struct local_module {
  WINDOW* window = nullptr;
};

int local_create(local_module** out) {
  if (!out) return -1;
  *out = new (std::nothrow) local_module{};
  return *out ? 0 : 1025;
}
int local_init(local_module* l) { return l ? 0 : -1; }
int local_activate(local_module* l, const void*) {
  if (!l) return -1;
  if (!l->window) l->window = app_placeholder_window_create(12000, "local videos", false);
  return 0;
}
int local_inactivate(local_module* l) {
  if (!l) return -1;
  app_placeholder_window_destroy(l->window);
  return 0;
}
int local_uninit(local_module* l) { return l ? 0 : -1; }
int local_destroy(local_module* l) {
  if (!l) return -1;
  app_placeholder_window_destroy(l->window);
  delete l;
  return 0;
}
int local_init_table(int, int) { return 0; }
