#pragma once
// The player screen's control bar (pause button, the switch buttons' window,
// volume slider), and the calls the bars make into the player module.
#include <cstdint>

#include "app/player/player_headbar.h"
#include "app/save/save.h"

struct player_module;
struct player_high_level_wnd;
struct yvp_player;
struct yvp_video_info;

struct player_controlbar {
  WINDOW* window;
  WIDGET* volume_wnd;
  WIDGET* pause_btn;
  double volume;  // 0 to 1
  player_high_level_wnd* high_level;
  uint32_t force_seek;
  player_slider_data* volume_slider;  // owned by the volume widget
  void* data_block;                   // 12 bytes, first word the module record
};

player_controlbar* player_controlbar_create(player_module* player);
// 1 shows the bar; 0 also ends the slow-network and high-level notices.
int player_controlbar_set_visible(player_module* player, int visible);
int player_controlbar_set_enable(player_module* player, int enable);
int player_controlbar_set_force_seek(player_controlbar* controlbar, int flag);
// Refreshes the video information and repaints the bars and level buttons.
int player_controlbar_update_force(player_module* player);
int player_controlbar_destroy(player_controlbar* controlbar);

// What the bars need from the player module (its record, play window,
// background timers, buffer bar, level window, statistics) and the core.
// The module registers its calls; entries left null answer "not running".
// The core entries default to the real core calls.
struct player_bars_calls {
  // Layout row by its name ("headbar", "progress_track", ...); null: none.
  const KX_RECT* (*table_row)(const char* name);
  uint32_t (*kind)(player_module* player);  // 1 online, 2 local task, 3 Wi-Fi file
  player_headbar* (*headbar)(player_module* player);
  player_controlbar* (*controlbar)(player_module* player);
  // Refreshes and returns the play window's stored video information; null
  // without a play window.
  const yvp_video_info* (*update_video_info)(player_module* player);
  yvp_player* (*core)(player_module* player);
  int (*get_state)(const yvp_player* core);
  int (*get_old_state)(const yvp_player* core);
  int (*send_cmd)(yvp_player* core, int command, intptr_t argument);
  void (*call_to_leave_final)(player_module* player);
  void (*autohide_stop)(player_module* player);     // the 5-second hide timer
  void (*autohide_restart)(player_module* player);
  void (*background_skip_next_buffering)(player_module* player);
  void (*buffer_bar_set_force_seek)(player_module* player, int flag);
  void (*buffer_bar_set_no_data)(player_module* player, int flag);
  void (*buffer_bar_set_net_slow)(player_module* player, int on);
  void (*high_level_wnd_destroy)(player_module* player);
  void (*level_wnd_repaint)(player_module* player);
  void (*report_drag_seek)(player_module* player, uint32_t second);  // statistics sub-type 6
  // Save: whether a movie copy exists, its id, the episode playing, and the
  // module's state_before_save and save_in_progress words.
  int (*has_movie)(player_module* player);
  uint32_t (*movie_id)(player_module* player);
  uint32_t (*episode_index)(player_module* player);
  uint32_t* (*state_before_save)(player_module* player);
  uint32_t* (*save_in_progress)(player_module* player);
  // The local module's task for (movie, episode): 1 with its status and
  // percent when one exists. Default: the running local module.
  int (*local_task_state)(uint32_t movie_id, uint32_t episode_index, uint32_t* status, uint32_t* percent);
  // Opens module `to` from module `from` through the scheduler. Default: the
  // running scheduler.
  int (*scheduler_switch)(uint32_t to, uint32_t from);
  // The save flow. Default: the application's. A flow that cannot start
  // (non-zero) is answered at once, so that playback resumes.
  int (*save_add_download_task)(const char* title, WIDGET* owner, uint32_t movie_id, int episode_index,
                                void* caller_data, WIDGET* notify, int flag, save_callback callback);
};
// Registers the module's calls (null: none); kept by value.
void player_bars_set_calls(const player_bars_calls* calls);
const player_bars_calls& player_bars();
