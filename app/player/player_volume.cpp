#include "app/player/player_volume.h"

#include "app/player/player_controlbar.h"

int player_volume_wnd_create(player_module*, player_controlbar* controlbar) { return controlbar ? 0 : -1; }
int player_volume_set(player_module*, double) { return -1; }
int player_volume_set_by_system(player_module*, double) { return -1; }
