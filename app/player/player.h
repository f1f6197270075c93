#pragma once
// The player module (placeholder until built): a landscape window naming it.
struct player_module;
struct player_activate_param;

int player_create(player_module** out);
int player_init(player_module* player);
int player_activate(player_module* player, const player_activate_param* param);
int player_inactivate(player_module* player);
int player_uninit(player_module* player);
int player_destroy(player_module* player);
int player_init_table(int width, int height);
