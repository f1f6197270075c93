#pragma once
// The play window: the video window the core shows pictures in, and the
// core's anchor on the UI thread for notifications posted from the library's
// threads. Its render handlers are the library's render callbacks.
#include "player/yvp/yvp_core.h"
#include "toolkit/window/window.h"

WINDOW* yvp_create_play_wnd(yvp_player* player);
void yvp_close_play_wnd(WINDOW* window);
int yvp_stop_render(WINDOW* window);

int yvp_on_ura_state_change_event(WIDGET* window, int event, void* record, int* stop);
int yvp_on_transloading_notify_event(WIDGET* window, int event, void* record, int* stop);
int yvp_on_play_wnd_click(WIDGET* window, int event, void* param, int* stop);

// Render callbacks; user is the player.
void yvp_video_render_handler(void* player);
void yvp_audio_render_handler(void* player);
void yvp_audio_flush_handler(void* player);
void yvp_video_open_handler(void* player);
void yvp_video_close_handler(void* player);
void yvp_audio_open_handler(void* player);
void yvp_audio_close_handler(void* player);
