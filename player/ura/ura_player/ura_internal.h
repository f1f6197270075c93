#pragma once
// The player library's shared state: the singleton that the state machine,
// the decoder thread and the render threads work on.
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "player/ura/ura_base/ura_base.h"
#include "player/ura/ura_io/io_proxy.h"
#include "player/ura/ura_io/loop_buf.h"
#include "player/ura/ura_player/ura_clock.h"
#include "player/ura/ura_player/ura_player.h"
#include "player/ura/ura_player/ura_queue.h"

constexpr int kUraFrameBufferSize = 1863680;  // 1280 x 728 x 2
constexpr int kUraFrameWorkSize = 466944;
constexpr uint32_t kUraAudioRingSize = 384000;
constexpr int kUraAudioChunkMax = 384000;
// The back end may hand over up to its PCM buffer; the copy is cut afterwards.
constexpr int kUraAudioWorkSize = 768000;
constexpr int kUraReportWords = 18;

struct ura_frame {
  uint8_t* data = nullptr;
  int size = 0;
  int64_t time_stamp = 0;
};

enum : int { URA_MASTER_NONE = 0, URA_MASTER_AUDIO = 1, URA_MASTER_VIDEO = 2 };

struct ura_globals {
  std::atomic<int> state{URA_STATE_UNINITIALISED};
  std::atomic<int> resume_state{URA_STATE_UNINITIALISED};
  std::atomic<int> pending{0};

  std::mutex callbacks_mu;
  ura_state_change_callback state_cb[20] = {};
  void* state_user[20] = {};
  ura_render_callback render_cb[20] = {};
  void* render_user[20] = {};
  ura_transloading_callback transloading_cb = nullptr;
  void* transloading_user = nullptr;

  pthread_mutex_t* command_lock = nullptr;
  pthread_mutex_t* decoder_lock = nullptr;

  // Under the decoder lock for the getters; written by the decoder thread.
  void* decoder = nullptr;
  ura_io_handle* io = nullptr;
  char url[1024] = {};
  bool is_local = true;
  char container[12] = {};
  ura_movie_info movie_info{};

  loop_buf audio_ring;
  uint8_t* frame_buffers[4] = {};
  ura_frame frames[4];
  ura_queue* decoded = nullptr;  // at most 3
  ura_queue* free_frames = nullptr;  // at most 4
  uint8_t* frame_work = nullptr;
  uint8_t* audio_work = nullptr;

  // Clock values, microseconds.
  std::atomic<int64_t> begin_ts{kUraUnset};
  std::atomic<int64_t> cur_time_stamp{0};
  std::atomic<int64_t> cur_render_time_stamp{0};
  std::atomic<int64_t> aud_buf_begin_ts{0};
  std::atomic<int64_t> aud_buf_end_ts{0};
  std::atomic<int64_t> seek_pos{0};
  std::atomic<int64_t> seek_second{0};
  std::atomic<int64_t> min_begin_ts{0};
  std::atomic<int64_t> rpt_player_begin{0};
  std::atomic<int64_t> rpt_buffer_start_ts{0};
  std::atomic<int64_t> rpt_drag_start_ts{0};
  std::atomic<int64_t> rpt_last_buffer_end_ts{0};
  std::atomic<int> master{URA_MASTER_NONE};
  std::atomic<int64_t> audio_rate{0};  // R

  std::atomic<bool> first_frame{true};
  std::atomic<bool> end_render{false};
  std::atomic<bool> clear_vid_buffers{false};
  std::atomic<bool> clear_aud_buffers{false};
  std::atomic<bool> is_play_at_beginning{false};
  std::atomic<bool> should_change_to_buffering{true};
  std::atomic<bool> vid_ok{false};
  std::atomic<ura_frame*> shown_frame{nullptr};
  // Whether a picture of the media was shown since it opened or was sought.
  std::atomic<bool> picture_shown{false};
  // The still: a picture decoded outside playback, shown by a media held
  // prepared or paused before any of its pictures was (size 0: none).
  std::mutex still_mu;
  uint8_t* still_buffer = nullptr;
  ura_frame still;
  std::atomic<bool> video_thread_running{false};
  std::atomic<bool> audio_thread_running{false};

  std::atomic<int> frame_type{1};
  std::atomic<bool> video_full_range{false};
  std::atomic<bool> video_bt709{false};
  std::atomic<int> play_error{0};
  std::atomic<uint32_t> report[kUraReportWords] = {};

  // The buffered-percent memory of the section back end.
  std::atomic<int> hw_percent_memory{0};
  // The downloaded-keytime cache.
  std::mutex keytime_mu;
  int64_t keytime_offset = -1;
  int64_t keytime_seconds = 0;

  ura_thread* decoder_thread = nullptr;
  ura_thread* video_thread = nullptr;
  ura_thread* audio_thread = nullptr;
};

ura_globals& ura_g();

// Shared between the state machine and the threads.
void ura_change_state(int next, int error);  // switches and calls the callback of `next`
// The same, only from the state `expected`; false when the state moved on.
bool ura_change_state_from(int expected, int next, int error);
void ura_call_render(int id);
bool ura_has_render_callback(int id);
void* decoder_thread(void*);
void* video_render_thread(void*);
void* audio_render_thread(void*);
void do_start_buffering(ura_io_handle* handle, void* target);
void do_end_buffering(ura_io_handle* handle, void* unused);
void do_clear_video_buffers();
// Hands the still to the video render callback on the calling thread; 1 when
// there is none. Under still_mu.
int ura_present_still_locked();
int report_ura_info(void* decoder);
// Resets the clocks, counters and reports before a decoder thread starts.
void ura_reset_play_records();
// Applies a pending command in a stable state, leaving it pending when the
// table has no transition for it.
void ura_apply_pending_stable();
// The state-table entry, 0 when the command is refused.
int ura_next_state(int state, int command);
// The downloaded offset converted to seconds (cached per offset); 0 without a handle.
int64_t ura_downloaded_seconds_locked();
// The codec id as the play report numbers it.
int ura_report_codec_id(int ffmpeg_codec_id);
// The 56-byte play information record, little-endian.
void ura_pack_play_info(uint8_t out[56], uint32_t is_network, const char* container, int32_t video_codec,
                        int32_t audio_codec, uint32_t duration, int32_t error, uint32_t file_size, int32_t bit_rate,
                        int32_t width, int32_t height, uint32_t first_buffer);
