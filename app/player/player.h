#pragma once
// The player module: top-level module 3 of the scheduler. A landscape playing
// screen made of several windows over one player core, for an online title
// (kind 1), a finished download (kind 2) or a file received over Wi-Fi
// (kind 3); it returns to the module that opened it.
#include <cstdint>
#include <string>

#include "player/yvp/yvp_core.h"
#include "toolkit/graphic/geometry.h"

struct WINDOW;
struct WIDGET;
struct CANVAS;
struct yvp_player;
struct movie_data_movie_info;
struct movie_data_movie_episode_info;
struct movie_data_movie_part_info;
struct movie_data_callback_param;
struct player_activate_param;
struct player_headbar;
struct player_controlbar;
struct player_background_wnd;
struct player_fb_bg_wnd;
struct player_level_wnd;
struct player_playwnd;
struct player_buffer_bar;
struct player_switch_wnd;
struct player_endpage_wnd;

enum player_kind : uint32_t { PLAYER_KIND_ONLINE = 1, PLAYER_KIND_LOCAL = 2, PLAYER_KIND_WIFI = 3 };

struct player_module {
  uint32_t kind;
  char url[1024];  // kind 3: the file's path
  uint32_t state_before_lock;
  uint32_t state_before_3g;
  uint32_t cellular_notice_shown;
  uint32_t state_before_save;
  uint32_t save_in_progress;
  uint32_t locked;
  uint32_t prepared_seen;
  player_background_wnd* background;
  player_fb_bg_wnd* fb_background;
  player_headbar* headbar;
  player_controlbar* controlbar;
  player_level_wnd* level_wnd;
  player_playwnd* playwnd;
  player_buffer_bar* buffer_bar;
  player_switch_wnd* switch_wnd;
  player_endpage_wnd* endpage;
  uint32_t movie_id;
  uint32_t episode_index;
  uint32_t start_position;
  uint32_t head_skip_position;
  uint32_t history_skip_flag;
  uint32_t finished;
  uint32_t machine_level;
  uint32_t current_level;
  uint32_t has_level1, has_level2, has_level3;
  movie_data_movie_info* movie;
  movie_data_movie_episode_info* episode;
  // A player open (load to prepared, error or close) counted as outstanding work.
  uint32_t open_counted;
};

// The activation copy: texts owned.
struct player_activate_info {
  player_module* player;
  uint32_t kind;
  uint32_t value;      // kind 1: movie id; kind 2: task id
  uint32_t text_word;  // kind 1: episode index
  uint32_t part;
  std::string path;    // kind 3
  std::string name;    // kinds 2 and 3
};

// The layout table: rows in 480x320 landscape points.
struct player_table_rows {
  KX_RECT notice, endpage, endpage_return, endpage_return_text, endpage_replay, endpage_replay_text;
  KX_RECT level_wnd, level_btn_3, level_btn_2, level_btn_1;
  KX_RECT headbar, headbar_return, save_btn, save_image, volume, volume_track;
  KX_RECT controlbar, time_elapsed, time_total, pause_btn, pause_image, switch_left, switch_right, progress,
      progress_track;
  KX_RECT full_screen, buffer_bar, buffer_bg, buffer_gif, buffer_text, buffer_text_first_load, buffer_switch_text;
  KX_POINT logo;
};

// Process-wide state (UI thread).
extern uint32_t g_player_flag_yvp_closed_finish;
extern uint32_t g_player_flag_yvp_load_yet;
extern uint32_t g_player_activate_flag;
extern player_activate_info* g_player_activate_info;
extern WINDOW* g_player_wnd;
extern uint32_t g_player_display_level_user_selected;

// Scheduler entry points.
int player_create(player_module** out);
int player_init(player_module* player);
int player_activate(player_module* player, const player_activate_param* param);
int player_inactivate(player_module* player);
int player_uninit(player_module* player);
int player_destroy(player_module* player);
int player_init_table(int width, int height);
const player_table_rows* player_get_table();

int player_activate_step_2(int button, void* info);
int player_activate_step_3(player_activate_info* info);
int player_callback_vod_play(movie_data_callback_param* param);

int player_call_to_leave(void* any);
int player_call_to_leave_final(void* any);
int player_call_to_leave_unstart(player_module* player, int code);
int player_callback_msg_wnd_exit(int button, void* data);
int player_set_movie_info_to_history(player_module* player);
int player_report_server_type_1(uint32_t kind, uint32_t sub_type, uint32_t movie_id, uint32_t episode, uint32_t level,
                                uint32_t position, uint32_t skip);
int player_report_server_type_2(uint32_t kind, uint32_t sub_type, uint32_t movie_id, uint32_t episode,
                                uint32_t value);
// The core's closed notification (event 3): lets a waiting activation run.
void player_on_core_closed();

// Play window and playback events.
struct player_playwnd {
  yvp_player* core;
  int first_load;  // 2 at creation, counted down by the first two playing states
  int controls_visible;
  yvp_video_info video_info;
};
extern player_module* gp_player;
int player_playwnd_create(player_module* player);
int player_playwnd_close(player_playwnd* wnd);
// At shut-down: the core is closed and freed before this returns.
int player_playwnd_close_now(player_playwnd* wnd);
// The opens and core closes counted as outstanding work, one a line, for
// describing what a stuck caller still waits on.
std::string player_describe_in_flight();
int player_playwnd_destroy(player_playwnd* wnd);
int player_playwnd_load_url(player_module* player, const char* url);
int player_playwnd_load_task_id(player_module* player, uint32_t task_id);
void player_playwnd_set_video_logo(yvp_player* core);
yvp_player* player_playwnd_get_yvp_player(player_playwnd* wnd);
int player_playwnd_is_first_load(player_playwnd* wnd);
yvp_video_info* player_playwnd_get_video_info(player_playwnd* wnd);
int64_t player_playwnd_get_downloaded_keytimes(player_playwnd* wnd);
int player_playwnd_update_video_info(player_module* player);
int player_playwnd_update_downloaded_keytimes(player_playwnd* wnd);
int player_copy_movie_info(player_module* player, const movie_data_movie_info* movie,
                           const movie_data_movie_episode_info* episode);
int player_release_movie_info(player_module* player);
int player_set_control_visible(player_module* player, int visible);
int player_controls_visible(player_module* player);
int player_expand_process(player_module* player);
void player_on_yvp_error_handle(yvp_player* core, int error, void* user);
void player_on_yvp_event_handle(int event, yvp_player* core, void* user);
int player_playwnd_on_click_event(player_module* player);
int player_change_to_buffer_state(player_module* player);
int player_playwnd_play_next_video(player_module* player);

// Display levels.
struct player_level_record {
  uint32_t one;    // always 1
  uint32_t level;  // 0: no choice
};
int player_machine_display_level_init(player_module* player);
int player_get_display_level_2011_05_23(uint32_t* level);
int player_config_set_video_level(const player_level_record* record);
int player_config_get_video_level(const player_level_record* fallback, player_level_record* out);
std::string player_config_path();
const char* player_get_url_by_display_level(player_module* player, const movie_data_movie_part_info* part);
int player_whether_create_high_level_wnd(player_module* player);
int player_video_type_change_in_same_part(player_module* player);
player_level_wnd* player_level_wnd_create(player_module* player);
int player_level_wnd_set_visible(player_level_wnd* wnd, int visible);
int player_level_wnd_set_enable(player_level_wnd* wnd, int enable);
int player_level_wnd_refresh(player_level_wnd* wnd);
int player_leve_wnd_destroy(player_level_wnd* wnd);
int player_level_btn_click(player_module* player, uint32_t level);
// The two level notices: a higher level exists; the network is slow.
struct player_high_level_wnd {
  WINDOW* window;
};
struct player_low_level_wnd {
  WINDOW* window;
};
player_high_level_wnd* player_high_level_wnd_create(player_module* player);
int player_high_level_wnd_destroy(player_high_level_wnd* wnd);
player_low_level_wnd* player_low_level_wnd_create(player_module* player);
int player_low_level_wnd_destroy(player_low_level_wnd* wnd);
// The level decision's process-wide flags, for tests.
void player_level_reset_process_state();

// Part and episode switching.
struct player_switch_wnd {
  WIDGET* left_btn;
  WIDGET* right_btn;
  uint32_t episode_index;
  uint32_t current_part;
  uint32_t episode_count;
  uint32_t part_count;
  uint32_t left_enabled;
  uint32_t right_enabled;
};
player_switch_wnd* player_switch_wnd_create(player_module* player);
int player_switch_wnd_switch_common(player_module* player, const movie_data_movie_info* movie,
                                    const movie_data_movie_episode_info* episode,
                                    const movie_data_movie_part_info* part, uint32_t index);
int player_switch_wnd_setting_for_local(player_module* player, uint32_t task_id, uint32_t index, uint32_t count);
int player_switch_wnd_setting_for_wifi(player_module* player, const char* path, const char* name);
int player_switch_for_local_switch(player_module* player, uint32_t index);
int player_play_next_part(player_module* player);
int player_switch_wnd_set_current_part(player_switch_wnd* wnd, uint32_t index);
int player_switch_wnd_judge(player_switch_wnd* wnd);
int player_switch_wnd_set_left_btn_visible(player_switch_wnd* wnd, int enabled);
int player_switch_wnd_set_right_btn_visible(player_switch_wnd* wnd, int enabled);
int player_switch_wnd_set_visible(player_switch_wnd* wnd, int visible);
int player_switch_wnd_destroy(player_switch_wnd* wnd);
int player_modal_wnd_destroy(player_module* player);
int player_switch_btn_left_click(player_module* player);
int player_switch_btn_right_click(player_module* player);
int player_endpage_replay_btn_click(player_module* player);
// Part n of an episode's list; null past its end.
const movie_data_movie_part_info* player_episode_part(const movie_data_movie_episode_info* episode, uint32_t index);

// Notices, background timers and end page.
struct player_buffer_bar {
  WINDOW* window;
  WIDGET* buffering_image;
  WIDGET* first_load_image;
  uint32_t net_slow;
  player_low_level_wnd* low_level_notice;
  uint32_t net_error;
  uint32_t no_data;
  uint32_t level_change;
  uint32_t force_seek;
};
struct player_background_wnd {
  WINDOW* window;
  uint32_t controls_touched;
  uint64_t last_buffering_ms;  // 0: none recorded
  uint32_t skip_next_buffering;
};
struct player_endpage_wnd {
  WINDOW* window;
  WIDGET* return_btn;
  int countdown;
};
enum : int { PLAYER_BG_TIMER_PROGRESS = 1, PLAYER_BG_TIMER_FIRST_HIDE = 2, PLAYER_BG_TIMER_HIDE = 3,
             PLAYER_BG_TIMER_HISTORY = 4 };
player_buffer_bar* player_buffer_bar_create(player_module* player);
int player_buffer_bar_set_visible(player_module* player, int visible);
int player_buffer_bar_set_net_slow(player_module* player, int flag);
int player_buffer_bar_set_net_error(player_module* player, int flag);
int player_buffer_bar_set_definition_change(player_module* player, player_buffer_bar* bar, int flag);
int player_buffer_bar_set_force_seek(player_buffer_bar* bar, int flag);
int player_buffer_bar_set_no_data(player_buffer_bar* bar, int flag);
int player_buffer_bar_destroy(player_buffer_bar* bar);
// "<n>%" of the buffered percent as the bar shows it.
std::string player_buffer_bar_percent_text(player_module* player);
player_background_wnd* player_background_wnd_create(player_module* player);
int player_background_start_3s_timer(player_background_wnd* wnd);
int player_background_stop_3s_timer(player_background_wnd* wnd);
int player_background_update_timer(player_module* player);
int player_background_remove_timer(player_background_wnd* wnd);
int player_background_wnd_destroy(player_background_wnd* wnd);
int player_background_on_timer(player_module* player, int timer_id);
// Marks a buffering the user caused: not counted as a slow network.
void player_background_skip_next_buffering(player_background_wnd* wnd);
int player_background_internal_id(player_module* player);
player_fb_bg_wnd* player_fb_bg_wnd_create(player_module* player);
int player_fb_bg_wnd_destroy(player_fb_bg_wnd* wnd);
player_endpage_wnd* player_endpage_wnd_create(player_module* player);
int player_endpage_wnd_show(player_module* player, int show);
int player_endpage_wnd_destroy(player_endpage_wnd* wnd);
int player_endpage_on_timer(player_module* player);

// The calls the module makes outside the player screens, through one table so
// that tests can answer them; the real calls by default.
struct player_outside_calls {
  int (*get_episode_detail)(uint32_t iid, void* user, uint32_t movie_id, int32_t episode,
                            int (*callback)(movie_data_callback_param*));
  int (*show_msg_wnd)(const char* title, const char* message, int (*callback)(int, void*), void* data);
  int (*leave)();
  int (*network_status)();
  // The capability class for a picture quality (the player library's).
  int (*capability)(int quality, int* out);
  const char* (*task_url)(uint32_t task_id);
  uint64_t (*now_ms)();
};
const player_outside_calls& player_outside();
void player_set_outside_calls_for_test(const player_outside_calls* calls);
// The process-wide flags back to their start (tests).
void player_reset_process_state_for_test();
