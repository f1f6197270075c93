#pragma once
// The player core: one player object per play screen over the process-wide
// player library. Commands come from the UI thread; every notification the
// library raises on its own threads is re-posted to the play window and
// reaches the application's callbacks on the UI thread.
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <mutex>

#include "player/ura/ura_player/ura_player.h"
#include "toolkit/audio/audio_service.h"
#include "toolkit/graphic/geometry.h"
#include "toolkit/window/window.h"

struct yvp_player;

// Core states.
enum : int {
  YVP_STATE_OPENING = 0,
  YVP_STATE_BUFFERING = 1,
  YVP_STATE_PREPARED = 2,
  YVP_STATE_PLAYING = 3,
  YVP_STATE_PAUSED = 4,
  YVP_STATE_ERROR = 5,
  YVP_STATE_FINISHED = 6,
};

// Commands of yvp_send_cmd.
enum : int {
  YVP_CMD_LOAD = 0,
  YVP_CMD_PLAY = 1,
  YVP_CMD_PAUSE = 2,
  YVP_CMD_SEEK = 4,
  YVP_CMD_VOLUME = 5,
  YVP_CMD_MUTE = 6,
};

// Application events.
enum : int {
  YVP_EVENT_STATE_CHANGED = 0,
  YVP_EVENT_TAPPED = 1,
  YVP_EVENT_END_OF_MEDIA = 2,
  YVP_EVENT_CLOSED = 3,
  YVP_EVENT_MEDIA_CLOSED = 4,
};

// Error codes handed to the error callback.
enum : int {
  YVP_ERROR_DOWNLOAD = 260,
  YVP_ERROR_OPEN = 518,
  YVP_ERROR_DISK_FULL = 2050,
  YVP_ERROR_TRANSCODE = 2561,
};

// Toolkit events carrying library notifications to the play window.
enum : int {
  YVP_EVENT_URA_STATE_CHANGE = 11280,
  YVP_EVENT_TRANSLOADING_NOTIFY = 11281,
};

// PCM is pulled from the library in chunks of this many bytes at most.
constexpr int YVP_AUDIO_CHUNK = 22100;

using yvp_event_notify_callback = void (*)(int event, yvp_player* player, void* user);
using yvp_error_notify_callback = void (*)(yvp_player* player, int error, void* user);

struct yvp_player {
  WINDOW* video_window;
  AUDIO_SERVICE* audio_service;
  int state;
  int old_state;
  yvp_error_notify_callback error_callback;
  void* error_user;
  yvp_event_notify_callback event_callback;
  void* event_user;
  uint32_t cid_flag;
  char url[1024];
  char extra[256];
  pthread_t ui_thread;
  int volume;
  int mute;
  int closing;
  int loaded;
  int destroy;
  KX_RECT video_rect;
  uint32_t download_task_id;
  int prepared_once;
  std::atomic<int> rendered;  // written by the video render thread

  // A close at shut-down waits here for the library's idle state (its render
  // threads joined) instead of a UI event that will not be dispatched.
  std::atomic<int> closing_now;
  std::mutex idle_mu;
  std::condition_variable idle_cv;
  bool idle;

  // A chunk the audio service refused (its queue full): offered again first
  // on the audio handler's next pass. Render threads only.
  std::mutex audio_mu;
  int audio_pending;
  uint8_t audio_chunk[YVP_AUDIO_CHUNK];
};

struct yvp_load_record {
  char url[1024];
  char extra[256];
  uint32_t download_task_id;  // 0 none
  uint32_t cid_flag;
};

struct yvp_video_info {
  uint8_t reserved1[256];
  char url[1024];
  uint32_t duration;  // seconds, low 32 bits
  uint32_t position;  // seconds, low 32 bits
  uint32_t download_rate;
  uint32_t buffered_percent;
  uint64_t file_size;
  uint8_t reserved2[24];
  uint64_t downloaded_seconds;  // only yvp_get_downloaded_keytimes_by_sec writes it
  uint32_t video_height;
  uint32_t video_width;
};

// The event records posted from library threads (in-process only).
struct yvp_state_change_record {
  int old_state;
  int new_state;
  yvp_player* player;
  int error;
};
struct yvp_transloading_record {
  int marker;
  yvp_player* player;
};

int yvp_init();
yvp_player* yvp_create_player(const KX_RECT* rect);
int yvp_set_event_notify_callback(yvp_player* player, yvp_event_notify_callback callback, void* user);
int yvp_set_error_notify_callback(yvp_player* player, yvp_error_notify_callback callback, void* user);
int yvp_send_cmd(yvp_player* player, int command, intptr_t argument);
int yvp_close_player(yvp_player* player);
// Closes the player and frees it before returning, waiting at most
// timeout_ms for the library to stop rendering: for a shut-down, when the
// UI thread dispatches no more events. -1 if the library did not stop in time
// (the player is then left as it is).
int yvp_close_player_now(yvp_player* player, int timeout_ms);
int yvp_set_visible(yvp_player* player, int visible);
int yvp_get_state(const yvp_player* player);
int yvp_get_old_state(const yvp_player* player);
int yvp_get_video_info(yvp_player* player, yvp_video_info* info);
int yvp_get_downloaded_keytimes_by_sec(yvp_player* player, yvp_video_info* info);
WINDOW* yvp_get_video_window(const yvp_player* player);
// out must hold 15 bytes; the texts are GBK.
void yvp_get_error_msg(int code, char* out);

// The library's notifications; they re-post themselves when not called on
// the player's UI thread.
void yvp_on_ura_state_change(int old_state, int new_state, void* user, int error);
void yvp_on_transloading_notify(int marker, void* user);

// The play screen draws its logo into the video window when a media opens;
// the application registers that call (null: none).
using yvp_video_logo_function = void (*)(yvp_player* player);
void yvp_set_video_logo_function(yvp_video_logo_function function);

// The library calls as the core makes them; tests put a fake library in
// (null restores the real one).
struct yvp_ura_calls {
  int (*init)(const char* path);
  int (*load)(const char* url);
  int (*load_by_movie_info)(const ura_movie_info* info);
  int (*load_by_cid)(const char* content_id);
  int (*close)();
  int (*play)();
  int (*pause)();
  int (*seek)(int64_t second);
  int (*set_state_change_callback_function)(int state, ura_state_change_callback callback, void* user);
  int (*set_render_callback_function)(int id, ura_render_callback callback, void* user);
  void (*clear_all_render_callback_function)();
  int (*set_transloading_notify_func)(ura_transloading_callback callback, void* user);
  int (*get_play_pos_by_second)(int64_t* out);
  int (*get_file_len_by_second)(int64_t* out);
  int (*get_video_width)(int* out);
  int (*get_video_height)(int* out);
  int (*get_audio_sample_rate)(int* out);
  int (*get_audio_num_of_channels)(int* out);
  int (*get_file_size)(int64_t* out);
  int (*get_download_rate_by_kbits_per_sec)(uint32_t* out);
  int (*get_buffered_percents)(int* out);
  int (*get_downloaded_keytimes_by_sec)(int64_t* out);
  int (*get_video_data)(uint8_t** data, int* size);
  int (*get_audio_data)(uint8_t* buffer, int maximum, int* length);
  int (*show_still_picture)();
};
void yvp_set_ura_calls_for_test(const yvp_ura_calls* calls);
const yvp_ura_calls& yvp_ura();

// The task manager's setting calls for "yvp.volume"; tests keep the setting
// in memory (null restores the task manager's).
struct yvp_settings_calls {
  int32_t (*get_int_item)(const char* key, int32_t* value);
  int32_t (*set_int_item)(const char* key, int32_t value);
};
void yvp_set_settings_calls_for_test(const yvp_settings_calls* calls);
