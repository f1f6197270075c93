// The decoder thread, the two render threads, buffering and the play records.
#include <algorithm>
#include <cstring>

#include "player/ura/ura_decoder/decoder_proxy.h"
#include "player/ura/ura_io/evm_calls.h"
#include "player/ura/ura_player/ura_internal.h"

namespace {

int64_t now_us() { return static_cast<int64_t>(ura_get_time_in_microsecond()); }

void lock_cmd() { ura_mutex_lock(ura_g().command_lock); }
void unlock_cmd() { ura_mutex_unlock(ura_g().command_lock); }
void lock_dec() { ura_mutex_lock(ura_g().decoder_lock); }
void unlock_dec() { ura_mutex_unlock(ura_g().decoder_lock); }

int g_block_target_five = 5;

// Sound is decoded at most this far ahead of its time: the output's queue
// then holds about as much, and nothing else holds decoding back when there
// is no picture to wait for.
constexpr int64_t kAudioLeadUs = 500000;
// At the end of the media the output still plays its queue and its own
// buffer; the end is reported once that time is past (never later than the
// cap, should no render thread take what is queued).
constexpr int64_t kAudioTailUs = 300000;
constexpr int64_t kEndWaitCapUs = 5000000;

// Wall time from which the end of the media may be reported: what is queued
// for the render threads has been presented and the last sound played.
bool end_still_playing(int64_t audio_end_ts) {
  ura_globals& g = ura_g();
  if (ura_has_render_callback(URA_RENDER_AUDIO) && LoopBufLen(&g.audio_ring) > 0) return true;
  if (ura_has_render_callback(URA_RENDER_VIDEO) && ura_queue_get_len(g.free_frames) < 4) return true;
  const int64_t begin = g.begin_ts.load();
  return g.master.load() == URA_MASTER_AUDIO && begin != kUraUnset && audio_end_ts > 0 &&
         now_us() < begin + audio_end_ts + kAudioTailUs;
}
int g_block_target_zero = 0;

void reset_audio_ring() {
  ura_globals& g = ura_g();
  LoopBufReset(&g.audio_ring);
  g.aud_buf_begin_ts.store(0);
  g.aud_buf_end_ts.store(0);
}

// Bytes a picture of w x h takes in a frame type.
int64_t frame_bytes(int type, int64_t w, int64_t h) {
  switch (type) {
    case 3:
      return w * h + 2 * (w / 2) * ((h + 1) / 2);
    case 4:
    case 6:
      return w * h * 2;
    case 7:
    case 8:
    case 9:
    case 10:
      return w * h * 4;
    default:
      return w * h * 3;
  }
}

// Whether a close waits to be carried out; read under the command lock, which
// the close holds while it stores itself.
bool close_pending() {
  lock_cmd();
  const bool closing = ura_g().pending.load() == URA_CMD_CLOSE;
  unlock_cmd();
  return closing;
}

// Asks the render threads to drop what they hold and waits until they have,
// or a close is pending.
void clear_render_buffers() {
  ura_globals& g = ura_g();
  g.clear_vid_buffers.store(true);
  g.clear_aud_buffers.store(true);
  for (;;) {
    const bool vid = g.clear_vid_buffers.load() && g.video_thread_running.load();
    const bool aud = g.clear_aud_buffers.load() && g.audio_thread_running.load();
    if (!vid && !aud) break;
    if (g.pending.load() == URA_CMD_CLOSE || g.state.load() == URA_STATE_CLOSING) break;
    ura_sleep(1000);
  }
}

void add_duration(int sum_word, int max_word, int min_word, int64_t seconds) {
  ura_globals& g = ura_g();
  const uint32_t d = static_cast<uint32_t>(std::max<int64_t>(seconds, 0));
  g.report[sum_word].fetch_add(d);
  if (d > g.report[max_word].load()) g.report[max_word].store(d);
  const uint32_t mn = g.report[min_word].load();
  if (mn == 0 || d < mn) g.report[min_word].store(d);
}

void exit_sequence(int64_t thread_start) {
  ura_globals& g = ura_g();
  lock_dec();
  void* decoder = g.decoder;
  unlock_dec();
  report_ura_info(decoder);
  g.end_render.store(true);
  lock_dec();
  if (g.io) {
    const int64_t elapsed = (now_us() - thread_start) / 1000000;
    g.report[0].store(static_cast<uint32_t>(std::max<int64_t>(elapsed, 0)));
    uint32_t words[kUraReportWords];
    for (int i = 0; i < kUraReportWords; ++i) words[i] = g.report[i].load();
    io_report_user_data(g.io, words, sizeof words);
  }
  if (g.decoder) {
    dec_close(g.decoder);  // closes the media's I/O handle too
    dec_destroy(g.decoder);
    g.decoder = nullptr;
  }
  std::memset(&g.movie_info, 0, sizeof g.movie_info);
  g.io = nullptr;
  g.vid_ok.store(false);
  unlock_dec();
  if (g.video_thread) {
    ura_thread_join(g.video_thread, nullptr);
    g.video_thread = nullptr;
  }
  if (g.audio_thread) {
    ura_thread_join(g.audio_thread, nullptr);
    g.audio_thread = nullptr;
  }
  do_clear_video_buffers();
  reset_audio_ring();
  g.pending.store(0);
  // The end of the media was reported when it was reached; the close that
  // follows is an ordinary one.
  const int error = g.play_error.load();
  ura_change_state(URA_STATE_IDLE, error == 519 ? 0 : error);
}

// Start of a first network play: hold decoding until the stream has
// buffered enough.
void wait_first_buffer(ura_io_handle* io) {
  ura_globals& g = ura_g();
  lock_dec();
  ura_downloaded_seconds_locked();
  unlock_dec();
  do_start_buffering(io, &g_block_target_zero);
  while (g.is_play_at_beginning.load()) {
    int p = 0;
    if (ura_get_buffered_percents(&p) == 0 && p > 99) {
      g.is_play_at_beginning.store(false);
      break;
    }
    ura_sleep(5000);
  }
  do_end_buffering(io, nullptr);
}

// Moves the sound chunk just decoded into the ring. False when the ring has
// no room for it now while an output drains it: the chunk is kept for a later
// pass. A chunk that can never be heard is dropped.
bool take_audio_chunk(void* decoder, int64_t ts, int64_t pcm_rate, int64_t* audio_end_ts) {
  ura_globals& g = ura_g();
  int n = dec_get_audio_frame(decoder, g.audio_work);
  n = std::min(n, kUraAudioChunkMax);
  const uint32_t room = LoopBufSize(&g.audio_ring) - LoopBufLen(&g.audio_ring);
  // A full ring is drained by the output: the chunk is held, as a picture is
  // held while the video queue is full, instead of lost.
  if (n > 0 && static_cast<uint32_t>(n) > room && ura_has_render_callback(URA_RENDER_AUDIO)) return false;
  if (n > 0 && static_cast<uint32_t>(n) <= room) {
    const bool was_empty = LoopBufLen(&g.audio_ring) == 0;
    if (was_empty) g.aud_buf_begin_ts.store(ts);
    const int64_t r = g.audio_rate.load();
    g.aud_buf_end_ts.store(ts + (r > 0 ? static_cast<int64_t>(n) * 1000000 / r : 0));
    PutLoopBuf(&g.audio_ring, g.audio_work, static_cast<uint32_t>(n));
    if (pcm_rate > 0) *audio_end_ts = ts + static_cast<int64_t>(n) * 1000000 / pcm_rate;
  }
  return true;
}

// Decodes on to the next picture and keeps it as the still, while the state
// stays `state`; sound met on the way goes to the ring for playback. `last`
// and `last_ts` are the decoder loop's: a result not used here is left to
// playback. True when a still was taken.
constexpr int kStillDecodes = 64;
bool decode_still(void* decoder, int state, int* last, int64_t* last_ts, int64_t pcm_rate, int64_t* audio_end_ts) {
  ura_globals& g = ura_g();
  const int type = g.frame_type.load();
  if (dec_get_width(decoder) <= 0 ||
      frame_bytes(type, dec_get_width(decoder), dec_get_height(decoder)) > kUraFrameBufferSize) {
    return false;
  }
  for (int i = 0; i < kStillDecodes; ++i) {
    if (g.state.load() != state || close_pending()) return false;
    if (*last == 0) {
      lock_dec();
      ura_io_handle* io = g.io;
      unlock_dec();
      io_resume_read(io);
      int64_t ts = 0;
      *last = dec_decode_next_frame(decoder, g.frame_work, &ts);
      if (*last == 3) return false;  // the end: playback reports it
      if (*last != 1 && *last != 2) {
        *last = 0;
        continue;
      }
      *last_ts = ts;
    }
    if (*last == 2) {
      if (!take_audio_chunk(decoder, *last_ts, pcm_rate, audio_end_ts)) return false;
      *last = 0;
      continue;
    }
    if (*last != 1) return false;
    *last = 0;
    std::lock_guard<std::mutex> lock(g.still_mu);
    if (!g.still_buffer) return false;
    const int size = dec_get_video_frame(decoder, g.still_buffer, type);
    g.still.size = size > 0 ? size : 0;
    g.still.time_stamp = *last_ts;
    return size > 0;
  }
  return false;
}

}  // namespace

void ura_reset_play_records() {
  ura_globals& g = ura_g();
  g.begin_ts.store(kUraUnset);
  g.cur_time_stamp.store(0);
  g.cur_render_time_stamp.store(0);
  g.aud_buf_begin_ts.store(0);
  g.aud_buf_end_ts.store(0);
  g.seek_pos.store(0);
  g.rpt_player_begin.store(0);
  g.rpt_buffer_start_ts.store(0);
  g.rpt_drag_start_ts.store(0);
  g.rpt_last_buffer_end_ts.store(0);
  g.master.store(URA_MASTER_NONE);
  g.audio_rate.store(0);
  g.first_frame.store(true);
  g.play_error.store(0);
  g.hw_percent_memory.store(0);
  for (auto& w : g.report) w.store(0);
  g.picture_shown.store(false);
  {
    std::lock_guard<std::mutex> lock(g.still_mu);
    g.still.size = 0;
  }
  std::lock_guard<std::mutex> lock(g.keytime_mu);
  g.keytime_offset = -1;
  g.keytime_seconds = 0;
}

void do_clear_video_buffers() {
  ura_globals& g = ura_g();
  g.shown_frame.store(nullptr);
  while (!ura_queue_is_empty(g.decoded)) ura_queue_pop(g.decoded);
  while (!ura_queue_is_empty(g.free_frames)) ura_queue_pop(g.free_frames);
  for (int i = 0; i < 4; ++i) {
    if (g.frame_buffers[i]) std::memset(g.frame_buffers[i], 0, kUraFrameBufferSize);
    g.frames[i].size = 0;
    g.frames[i].time_stamp = 0;
    ura_queue_push(g.free_frames, &g.frames[i]);
  }
}

void do_start_buffering(ura_io_handle* handle, void* target) {
  ura_globals& g = ura_g();
  // A still decoded while opening, prepared or paused waits for its data
  // without a buffering state or a stall counted: nothing plays.
  const int held = g.state.load();
  if (held == URA_STATE_OPENING || held == URA_STATE_PREPARED || held == URA_STATE_PAUSED) return;
  const int64_t now = now_us();
  if (g.rpt_drag_start_ts.load() == 0) {
    g.rpt_buffer_start_ts.store(now);
    if (!g.is_play_at_beginning.load()) g.report[7].fetch_add(1);
    const int64_t last_end = g.rpt_last_buffer_end_ts.load();
    if (last_end != 0) {
      const int word = ura_stall_gap_word((now - last_end) / 1000000);
      if (word >= 0) g.report[word].fetch_add(1);
    }
  }
  if (g.state.load() == URA_STATE_BUFFERING) return;
  g.hw_percent_memory.store(0);
  lock_cmd();
  if (g.pending.load() == URA_CMD_SEEK) {
    unlock_cmd();
    return;
  }
  const int s = g.state.load();
  g.resume_state.store(s);
  unlock_cmd();
  if (g.should_change_to_buffering.load() && s != URA_STATE_BUFFERING && s != URA_STATE_CLOSING) {
    // Only from the state remembered: a seek or close that came meanwhile wins.
    ura_change_state_from(s, URA_STATE_BUFFERING, 0);
  }
  if (target) io_do_block(handle, *static_cast<int*>(target));
}

void do_end_buffering(ura_io_handle* handle, void*) {
  ura_globals& g = ura_g();
  if (g.state.load() != URA_STATE_BUFFERING) return;
  lock_cmd();
  const bool seek_pending = g.pending.load() == URA_CMD_SEEK;
  int resume = 0;
  if (!seek_pending) {
    if (g.should_change_to_buffering.load()) {
      resume = g.resume_state.load();
    } else {
      g.should_change_to_buffering.store(true);
    }
  }
  unlock_cmd();
  if (resume != 0 && resume != URA_STATE_BUFFERING) ura_change_state_from(URA_STATE_BUFFERING, resume, 0);
  io_resume_read(handle);
  const int64_t now = now_us();
  if (const int64_t start = g.rpt_buffer_start_ts.load(); start != 0) {
    add_duration(8, 9, 10, (now - start) / 1000000);
    g.rpt_last_buffer_end_ts.store(now);
  }
  if (const int64_t start = g.rpt_drag_start_ts.load(); start != 0) add_duration(4, 5, 6, (now - start) / 1000000);
  g.rpt_buffer_start_ts.store(0);
  g.rpt_drag_start_ts.store(0);
}

void ura_pack_play_info(uint8_t out[56], uint32_t is_network, const char* container, int32_t video_codec,
                        int32_t audio_codec, uint32_t duration, int32_t error, uint32_t file_size, int32_t bit_rate,
                        int32_t width, int32_t height, uint32_t first_buffer) {
  std::memset(out, 0, 56);
  auto put = [&](int at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(0, is_network);
  if (container) std::memcpy(out + 4, container, strnlen(container, 11));
  put(16, static_cast<uint32_t>(video_codec));
  put(20, static_cast<uint32_t>(audio_codec));
  put(24, duration);
  put(28, static_cast<uint32_t>(error));
  put(32, file_size);
  put(36, static_cast<uint32_t>(bit_rate));
  put(40, static_cast<uint32_t>(width));
  put(44, static_cast<uint32_t>(height));
  put(48, 0);
  put(52, first_buffer);
}

int report_ura_info(void* decoder) {
  ura_globals& g = ura_g();
  uint8_t record[56];
  int32_t vc = 0, ac = 0, rate = 0, w = 0, h = 0;
  uint32_t duration = 0, size = 0;
  if (decoder) {
    vc = ura_report_codec_id(dec_get_video_codec_id(decoder));
    ac = ura_report_codec_id(dec_get_audio_codec_id(decoder));
    duration = static_cast<uint32_t>(dec_get_length_by_seconds(decoder));
    size = static_cast<uint32_t>(dec_get_file_size(decoder));
    rate = dec_get_bit_rate(decoder);
    w = dec_get_width(decoder);
    h = dec_get_height(decoder);
  }
  ura_pack_play_info(record, std::strstr(g.url, "://") ? 1 : 0, g.container, vc, ac, duration, g.play_error.load(),
                     size, rate, w, h, g.report[2].load());
  return ura_evm().reporter_mobile_user_action_to_file(678, 0, record, sizeof record);
}

void* decoder_thread(void*) {
  ura_globals& g = ura_g();
  const int64_t start = now_us();
  g.is_play_at_beginning.store(true);
  g.begin_ts.store(kUraUnset);
  g.end_render.store(false);
  g.should_change_to_buffering.store(true);
  g.rpt_player_begin.store(start);
  g.report[1].store(static_cast<uint32_t>(ura_time()));
  do_clear_video_buffers();
  reset_audio_ring();
  g.clear_vid_buffers.store(false);
  g.clear_aud_buffers.store(false);
  g.video_thread_running.store(true);
  g.audio_thread_running.store(true);
  g.video_thread = ura_thread_create(video_render_thread, nullptr);
  if (!g.video_thread) g.video_thread_running.store(false);
  g.audio_thread = ura_thread_create(audio_render_thread, nullptr);
  if (!g.audio_thread) g.audio_thread_running.store(false);

  void* decoder = g.decoder;
  int64_t pcm_rate = 0;  // bytes per second of the 16-bit PCM handed out
  int last = 0;          // the last decode result
  int64_t last_ts = 0;   // and its time stamp
  int64_t audio_end_ts = 0;  // media time at which the queued sound ends
  dec_enable_cache_thread(decoder, g.is_local);
  const bool analysed = g.video_thread && g.audio_thread && dec_analyze_info(decoder, 0, 0);
  if (!analysed) {
    lock_dec();
    dec_close(g.decoder);
    dec_destroy(g.decoder);
    g.decoder = nullptr;
    g.io = nullptr;
    unlock_dec();
    const bool closing = close_pending();
    send_cmd(URA_CMD_CLOSE, 0);
    g.play_error.store(closing ? 0 : 518);
  } else {
    ura_io_handle* io = get_io_handle(g.url);
    lock_dec();
    g.io = io;
    unlock_dec();
    if (io) g.report[2].store(static_cast<uint32_t>((now_us() - start) / 1000000));
    if (dec_get_decoder_format(decoder) == 4) {
      dec_set_blocked_start_func(decoder, do_start_buffering, &g_block_target_five);
      dec_set_blocked_end_func(decoder, do_end_buffering, nullptr);
    } else if (io) {
      set_io_blocked_start_func(io, do_start_buffering, &g_block_target_five);
      set_io_blocked_end_func(io, do_end_buffering, nullptr);
    }
    int type = dec_get_video_frame_type(decoder);
    if (dec_get_width(decoder) % 8 != 0) type = 7;
    g.frame_type.store(type);
    bool full_range = false, bt709 = false;
    dec_get_video_colour(decoder, &full_range, &bt709);
    g.video_full_range.store(full_range);
    g.video_bt709.store(bt709);
    g.audio_rate.store(ura_audio_rate_constant(dec_get_sample_rate(decoder), dec_get_num_of_channels(decoder)));
    pcm_rate = int64_t{2} * dec_get_sample_rate(decoder) * std::clamp(dec_get_num_of_channels(decoder), 1, 2);
    // The first picture, for a media held prepared to show (the application
    // asks for it once it has placed the picture).
    decode_still(decoder, URA_STATE_OPENING, &last, &last_ts, pcm_rate, &audio_end_ts);
    if (g.state.load() == URA_STATE_OPENING) handle_cmd(0);
  }

  int64_t end_seen = 0;      // when the end of the media was first met
  // A pause that comes before any picture was shown (at once after a start or
  // a seek) shows the next picture first: the paused screen has it as soon as
  // the pause is announced.
  auto apply_pending_playing = [&] {
    if (!g.picture_shown.load() && g.pending.load() == URA_CMD_PAUSE &&
        decode_still(decoder, URA_STATE_PLAYING, &last, &last_ts, pcm_rate, &audio_end_ts)) {
      std::lock_guard<std::mutex> lock(g.still_mu);
      ura_present_still_locked();
    }
    ura_apply_pending_stable();
  };
  int previous_state = 0;
  for (;;) {
    const int s = g.state.load();
    const bool entered = s != previous_state;
    previous_state = s;
    if (s == URA_STATE_CLOSING) break;
    switch (s) {
      case URA_STATE_PREPARED:
        ura_sleep(10000);
        ura_apply_pending_stable();
        break;
      case URA_STATE_PLAYING: {
        if (entered) {
          // Playback moves on from the still.
          std::lock_guard<std::mutex> lock(g.still_mu);
          g.still.size = 0;
        }
        if (g.is_play_at_beginning.load()) {
          lock_dec();
          ura_io_handle* io = g.io;
          unlock_dec();
          // Local media need no first buffering.
          if (io) {
            wait_first_buffer(io);
          } else {
            g.is_play_at_beginning.store(false);
          }
        }
        if (last == 3) {
          // A close interrupts the stream before the state turns to closing:
          // that read's failure is no end of the media and no error.
          if (close_pending()) {
            ura_sleep(1000);
            break;
          }
          // Let what is queued play out before reporting the end.
          if (end_seen == 0) end_seen = now_us();
          if (now_us() - end_seen < kEndWaitCapUs && end_still_playing(audio_end_ts)) {
            ura_sleep(5000);
            apply_pending_playing();
            break;
          }
          end_seen = 0;
          audio_end_ts = 0;
          send_cmd(URA_CMD_END, 0);
          g.play_error.store(519);
          last = 0;
          break;
        }
        if (last == 2) {
          if (g.master.load() == URA_MASTER_NONE || g.master.load() == URA_MASTER_VIDEO) {
            g.master.store(URA_MASTER_AUDIO);
          }
          const int64_t anchor = g.begin_ts.load();
          if (anchor != kUraUnset && anchor + last_ts > now_us() + kAudioLeadUs &&
              ura_has_render_callback(URA_RENDER_AUDIO)) {
            ura_sleep(5000);
            apply_pending_playing();
            break;  // keep the chunk; no new decode
          }
          if (!take_audio_chunk(decoder, last_ts, pcm_rate, &audio_end_ts)) {
            ura_sleep(5000);
            apply_pending_playing();
            break;
          }
          last = 0;
        } else if (last == 1) {
          if (g.master.load() == URA_MASTER_NONE) g.master.store(URA_MASTER_VIDEO);
          const int64_t now = now_us();
          const ura_picture_plan plan = ura_plan_decoded_picture(now, g.begin_ts.load(), last_ts);
          dec_enable_skip_frame(decoder, plan.skip_level);
          const int type = g.frame_type.load();
          if (plan.discard ||
              frame_bytes(type, dec_get_width(decoder), dec_get_height(decoder)) > kUraFrameBufferSize) {
            last = 0;
          } else if (ura_queue_is_full(g.decoded) || ura_queue_is_empty(g.free_frames)) {
            ura_sleep(5000);
            apply_pending_playing();
            break;  // keep the picture; no new decode
          } else {
            auto* f = static_cast<ura_frame*>(ura_queue_pop(g.free_frames));
            f->size = dec_get_video_frame(decoder, f->data, type);
            f->time_stamp = last_ts;
            if (f->size > 0) {
              ura_queue_push(g.decoded, f);
            } else {
              ura_queue_push(g.free_frames, f);
            }
            last = 0;
          }
        }
        lock_dec();
        ura_io_handle* io = g.io;
        unlock_dec();
        io_resume_read(io);
        int64_t ts = 0;
        last = dec_decode_next_frame(decoder, g.frame_work, &ts);
        if (last == 1 || last == 2) {
          last_ts = ts;
          g.cur_time_stamp.store(ts);
          if (g.first_frame.load()) {
            g.begin_ts.store(ura_first_frame_anchor(now_us(), ts));
            g.first_frame.store(false);
          }
        }
        apply_pending_playing();
        break;
      }
      case URA_STATE_PAUSED:
        if (entered) {
          g.first_frame.store(true);
          end_seen = 0;
          clear_render_buffers();
          // Paused before any picture was shown by a way that showed none
          // (straight from prepared or from buffering): the still, or the
          // next picture.
          if (!g.picture_shown.load()) {
            bool have = false;
            {
              std::lock_guard<std::mutex> lock(g.still_mu);
              have = g.still.size > 0;
            }
            if (have || decode_still(decoder, URA_STATE_PAUSED, &last, &last_ts, pcm_rate, &audio_end_ts)) {
              std::lock_guard<std::mutex> lock(g.still_mu);
              if (g.state.load() == URA_STATE_PAUSED) ura_present_still_locked();
            }
          }
        }
        ura_sleep(10000);
        ura_apply_pending_stable();
        break;
      case URA_STATE_FINISHING:
        if (entered) {
          clear_render_buffers();
          handle_cmd(519);
        } else {
          ura_sleep(10000);
        }
        break;
      case URA_STATE_SEEKING: {
        g.cur_time_stamp.store(0);
        g.picture_shown.store(false);
        {
          std::lock_guard<std::mutex> lock(g.still_mu);
          g.still.size = 0;
        }
        g.clear_vid_buffers.store(true);
        g.clear_aud_buffers.store(true);
        g.report[3].fetch_add(1);
        g.rpt_last_buffer_end_ts.store(0);
        g.rpt_drag_start_ts.store(now_us());
        const int64_t pos = dec_seek(decoder, g.seek_second.load());
        g.seek_pos.store(pos);
        last = 0;  // a picture decoded before the seek is not shown
        end_seen = 0;
        audio_end_ts = 0;
        lock_dec();
        ura_io_handle* io = g.io;
        const bool change =
            ura_buffering_after_seek(g.is_play_at_beginning.load(), g.should_change_to_buffering.load(),
                                     io != nullptr, io ? io_get_havedownloaded_file_offset(io) : 0,
                                     io ? io_get_file_read_pos(io) : 0, io ? io_get_length(io) : 0);
        unlock_dec();
        g.should_change_to_buffering.store(change);
        g.first_frame.store(true);
        g.cur_render_time_stamp.store(pos);
        clear_render_buffers();
        handle_cmd(0);
        break;
      }
      default:
        // Buffering is ended by the reader's callbacks; do not spin meanwhile.
        ura_sleep(1000);
        break;
    }
  }
  exit_sequence(start);
  return nullptr;
}

void* video_render_thread(void*) {
  ura_globals& g = ura_g();
  ura_call_render(URA_RENDER_VIDEO_THREAD_START);
  bool opened = false;
  bool reset = false;
  ura_frame* current = nullptr;
  auto wait = [&] {
    const int s = g.state.load();
    if (s == URA_STATE_BUFFERING || s == URA_STATE_PAUSED) ura_call_render(URA_RENDER_VIDEO);
    ura_sleep(50000);
  };
  for (;;) {
    if (g.end_render.load()) {
      ura_call_render(URA_RENDER_VIDEO_CLEARED);
      if (opened) ura_call_render(URA_RENDER_VIDEO_CLOSE);
      ura_call_render(URA_RENDER_VIDEO_THREAD_END);
      break;
    }
    const int s = g.state.load();
    if (s == URA_STATE_OPENING || s == URA_STATE_CLOSING) {
      ura_sleep(50000);
      continue;
    }
    if (!opened) {
      ura_call_render(URA_RENDER_VIDEO_OPEN);
      opened = true;
    }
    if (g.clear_vid_buffers.load()) {
      current = nullptr;
      do_clear_video_buffers();
      ura_call_render(URA_RENDER_VIDEO_CLEARED);
      reset = true;
      g.clear_vid_buffers.store(false);
    }
    if (reset) {
      if (g.master.load() == URA_MASTER_VIDEO) g.begin_ts.store(kUraUnset);
      reset = false;
    }
    if (!ura_has_render_callback(URA_RENDER_VIDEO)) {
      ura_sleep(50000);
      continue;
    }
    if (!current) {
      current = static_cast<ura_frame*>(ura_queue_pop(g.decoded));
      if (!current) {
        wait();
        continue;
      }
    }
    int64_t queued[3];
    uint32_t n = 0;
    while (n < 3) {
      auto* f = static_cast<ura_frame*>(ura_queue_peek(g.decoded, n));
      if (!f) break;
      queued[n++] = f->time_stamp;
    }
    const bool video_master = g.master.load() == URA_MASTER_VIDEO;
    const ura_video_step step = ura_decide_video(now_us(), g.begin_ts.load(), g.min_begin_ts.load(), video_master,
                                                 current->time_stamp, queued, n);
    g.begin_ts.store(step.begin);
    if (!step.show) {
      // A picture due later is waited for until it enters the window, not
      // a fixed 50 ms past it: oversleeping would make a video clock slip.
      if (step.begin != kUraUnset) {
        const int64_t ahead = step.begin + current->time_stamp - now_us() - 20000;
        const int s2 = g.state.load();
        if (s2 == URA_STATE_BUFFERING || s2 == URA_STATE_PAUSED) ura_call_render(URA_RENDER_VIDEO);
        ura_sleep(static_cast<uint64_t>(std::clamp<int64_t>(ahead, 1000, 50000)));
      } else {
        wait();
      }
      continue;
    }
    for (uint32_t i = 0; i < step.advance; ++i) {
      ura_queue_push(g.free_frames, current);
      current = static_cast<ura_frame*>(ura_queue_pop(g.decoded));
    }
    if (video_master) g.cur_render_time_stamp.store(current->time_stamp);
    g.shown_frame.store(current);
    g.vid_ok.store(true);
    ura_call_render(URA_RENDER_VIDEO);
    g.vid_ok.store(false);
    g.shown_frame.store(nullptr);
    g.picture_shown.store(true);
    ura_queue_push(g.free_frames, current);
    current = nullptr;
  }
  g.video_thread_running.store(false);
  return nullptr;
}

void* audio_render_thread(void*) {
  ura_globals& g = ura_g();
  ura_call_render(URA_RENDER_AUDIO_THREAD_START);
  bool opened = false;
  bool reset = false;
  for (;;) {
    if (g.end_render.load()) {
      ura_call_render(URA_RENDER_AUDIO_FLUSH);
      if (opened) ura_call_render(URA_RENDER_AUDIO_CLOSE);
      ura_call_render(URA_RENDER_AUDIO_THREAD_END);
      break;
    }
    const int s = g.state.load();
    if (s == URA_STATE_OPENING || s == URA_STATE_CLOSING) {
      ura_sleep(50000);
      continue;
    }
    if (!opened) {
      ura_call_render(URA_RENDER_AUDIO_OPEN);
      opened = true;
    }
    if (g.clear_aud_buffers.load()) {
      reset_audio_ring();
      ura_call_render(URA_RENDER_AUDIO_FLUSH);
      reset = true;
      g.clear_aud_buffers.store(false);
    }
    const bool audio_master = g.master.load() == URA_MASTER_AUDIO;
    if (reset) {
      if (audio_master) g.begin_ts.store(kUraUnset);
      reset = false;
    }
    if (!ura_has_render_callback(URA_RENDER_AUDIO)) {
      ura_sleep(5000);
      continue;
    }
    const int64_t now = now_us();
    if (LoopBufLen(&g.audio_ring) == 0) {
      if (audio_master && g.begin_ts.load() == kUraUnset) {
        g.begin_ts.store(now - g.aud_buf_begin_ts.load());
        ura_call_render(URA_RENDER_AUDIO_FLUSH);
      }
      ura_sleep(5000);
      continue;
    }
    // Sound is heard only in playback: what a still decoded on its way while
    // prepared or paused waits for it.
    if (const int now_state = g.state.load(); now_state == URA_STATE_PREPARED || now_state == URA_STATE_PAUSED) {
      ura_sleep(5000);
      continue;
    }
    const ura_audio_step step =
        ura_decide_audio(now, g.begin_ts.load(), g.min_begin_ts.load(), audio_master, g.aud_buf_begin_ts.load());
    if (audio_master) {
      g.cur_render_time_stamp.store(g.aud_buf_begin_ts.load());
      g.begin_ts.store(step.begin);
      if (step.flush) ura_call_render(URA_RENDER_AUDIO_FLUSH);
    }
    if (step.render) {
      const uint32_t before = LoopBufLen(&g.audio_ring);
      ura_call_render(URA_RENDER_AUDIO);
      // An output that takes nothing must not make this a busy loop.
      if (LoopBufLen(&g.audio_ring) >= before) ura_sleep(5000);
    } else {
      ura_sleep(5000);
    }
  }
  g.audio_thread_running.store(false);
  return nullptr;
}
