#include "app/player/player_controlbar.h"

#include <new>

#include "player/yvp/yvp_core.h"

namespace {
player_bars_calls defaults() {
  player_bars_calls c{};
  c.get_state = yvp_get_state;
  c.get_old_state = yvp_get_old_state;
  c.send_cmd = yvp_send_cmd;
  return c;
}
player_bars_calls g_calls = defaults();
}  // namespace

void player_bars_set_calls(const player_bars_calls* calls) {
  const player_bars_calls base = defaults();
  g_calls = calls ? *calls : base;
  if (!g_calls.get_state) g_calls.get_state = base.get_state;
  if (!g_calls.get_old_state) g_calls.get_old_state = base.get_old_state;
  if (!g_calls.send_cmd) g_calls.send_cmd = base.send_cmd;
}
const player_bars_calls& player_bars() { return g_calls; }

player_controlbar* player_controlbar_create(player_module*) { return new (std::nothrow) player_controlbar{}; }
int player_controlbar_set_visible(player_module*, int) { return 0; }
int player_controlbar_set_enable(player_module*, int) { return 0; }
int player_controlbar_set_force_seek(player_controlbar* controlbar, int flag) {
  if (!controlbar) return -1;
  controlbar->force_seek = flag ? 1u : 0u;
  return 0;
}
int player_controlbar_update_force(player_module*) { return 0; }
int player_controlbar_destroy(player_controlbar* controlbar) {
  delete controlbar;
  return 0;
}
