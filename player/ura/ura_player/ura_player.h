#pragma once
// The player library: a process-wide singleton that opens one media at a
// time. Public calls post commands into a table-driven state machine; the
// decoder thread carries most transitions out.
//
// Results: 0 success, 1 refused in the current state, 514 busy (closing or a
// transient state), 515 already in that state (also a load before init), 517
// a query before a media is prepared. Notifications carry 518 open failed,
// 519 end of media, 260 download failed.
#include <cstdint>

#include "player/ura/ura_io/io_proxy.h"

// Library states.
enum : int {
  URA_STATE_UNINITIALISED = 1,
  URA_STATE_IDLE = 2,
  URA_STATE_PREPARED = 3,
  URA_STATE_PLAYING = 4,
  URA_STATE_PAUSED = 5,
  URA_STATE_OPENING = 11,
  URA_STATE_BUFFERING = 12,
  URA_STATE_FINISHING = 13,
  URA_STATE_CLOSING = 14,
  URA_STATE_SEEKING = 15,
};

// Commands.
enum : int {
  URA_CMD_INIT = 1,
  URA_CMD_UNINIT = 2,
  URA_CMD_OPEN = 3,
  URA_CMD_CLOSE = 4,
  URA_CMD_PLAY = 5,
  URA_CMD_PAUSE = 6,
  URA_CMD_SEEK = 7,
  URA_CMD_END = 8,
};

// Render ids of the render callback table.
enum : int {
  URA_RENDER_VIDEO_THREAD_START = 0,
  URA_RENDER_VIDEO_THREAD_END = 1,
  URA_RENDER_VIDEO_OPEN = 2,
  URA_RENDER_VIDEO_CLOSE = 3,
  URA_RENDER_VIDEO = 4,
  URA_RENDER_VIDEO_CLEARED = 5,
  URA_RENDER_AUDIO_THREAD_START = 6,
  URA_RENDER_AUDIO_THREAD_END = 7,
  URA_RENDER_AUDIO_OPEN = 8,
  URA_RENDER_AUDIO_CLOSE = 9,
  URA_RENDER_AUDIO = 10,
  URA_RENDER_AUDIO_FLUSH = 11,
};

using ura_state_change_callback = void (*)(int old_state, int new_state, void* user, int error);
using ura_render_callback = void (*)(void* user);
using ura_transloading_callback = void (*)(int marker, void* user);

int ura_init(const char* path);
int ura_load(const char* url);
int ura_load_by_movie_info(const ura_movie_info* info);
int ura_load_by_cid(const char* content_id);
int ura_close();
int ura_play();
int ura_pause();
int ura_seek(int64_t second);
int send_cmd(int command, int64_t argument);
int handle_cmd(int error);

int ura_set_state_change_callback_function(int state, ura_state_change_callback callback, void* user);
int ura_set_render_callback_function(int id, ura_render_callback callback, void* user);
void ura_clear_all_render_callback_function();
int ura_set_transloading_notify_func(ura_transloading_callback callback, void* user);

int ura_get_play_pos_by_second(int64_t* out);
int ura_get_file_len_by_second(int64_t* out);
int ura_get_video_width(int* out);
int ura_get_video_height(int* out);
int ura_get_audio_sample_rate(int* out);
int ura_get_audio_num_of_channels(int* out);
int ura_get_file_size(int64_t* out);
int ura_get_download_rate_by_kbits_per_sec(uint32_t* out);
int ura_get_buffered_percents(int* out);
int ura_get_downloaded_keytimes_by_sec(int64_t* out);
int ura_is_download_finished(uint8_t* out);
int ura_get_video_frame_type(int* out);
int ura_set_video_frame_type();
// The colour of the frames of ura_get_video_frame_type's YUV types: 1 in
// full_range for full-range samples, 1 in bt709 for the BT.709 matrix.
int ura_get_video_colour(int* full_range, int* bt709);
int ura_get_default_path(char* buffer, int size, int* length);
int ura_get_cur_os_player_capability(int quality, int, int, int* capability, int* flag);

// Shows the picture the open media was prepared with through the video
// render callback, on the calling thread: a media held prepared shows nothing
// else until it plays. The caller first sets up the picture's place, as for
// playback. 1 when there is no picture (sound only, or none decoded).
int ura_show_still_picture();

// The current picture, handed out once per render call.
int ura_get_video_data(uint8_t** data, int* size);
// Copies up to `maximum` bytes of PCM out of the audio ring.
int ura_get_audio_data(uint8_t* buffer, int maximum, int* length);

