#pragma once
// The control bar's volume slider, following the system media volume.
struct player_module;
struct player_controlbar;

int player_volume_wnd_create(player_module* player, player_controlbar* controlbar);
// Stores the volume (0 to 1), sets the system media volume and repaints.
int player_volume_set(player_module* player, double volume);
// A volume the system reported: stored and repainted only.
int player_volume_set_by_system(player_module* player, double volume);
