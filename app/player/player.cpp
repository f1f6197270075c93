#include "app/player/player.h"

#include <new>

#include "app/core/placeholder_window.h"

struct player_module {
  WINDOW* window = nullptr;
};

int player_create(player_module** out) {
  if (!out) return -1;
  *out = new (std::nothrow) player_module{};
  return *out ? 0 : 1025;
}
int player_init(player_module* p) { return p ? 0 : -1; }
int player_activate(player_module* p, const player_activate_param*) {
  if (!p) return -1;
  if (!p->window) p->window = app_placeholder_window_create(11000, "player", true);
  return 0;
}
int player_inactivate(player_module* p) {
  if (!p) return -1;
  app_placeholder_window_destroy(p->window);
  return 0;
}
int player_uninit(player_module* p) { return p ? 0 : -1; }
int player_destroy(player_module* p) {
  if (!p) return -1;
  app_placeholder_window_destroy(p->window);
  delete p;
  return 0;
}
int player_init_table(int, int) { return 0; }
