/*
 * Decides from the times passed in when pictures and audio are due, shown, skipped or used to set
 * the playback anchor, and keeps no state of its own. The video and audio decisions share one
 * anchor that only the master side may move, so the returned begin has to be carried into the next
 * pass. Small helpers judge buffering after a seek and sort stall gaps.
 */
#include "player/ura/ura_player/ura_clock.h"

ura_picture_plan ura_plan_decoded_picture(int64_t now, int64_t begin, int64_t ts) {
  ura_picture_plan p{0, false};
  if (begin == kUraUnset) {
    // Without an anchor the picture cannot be late, but the decoder may be.
    p.skip_level = 1;
    return p;
  }
  const int64_t due = begin + ts;
  p.skip_level = due <= now + 100000 ? 1 : 0;
  p.discard = due < now;
  return p;
}

ura_video_step ura_decide_video(int64_t now, int64_t begin, int64_t min_begin, bool video_master, int64_t cur_ts,
                                const int64_t* queued_ts, uint32_t queued) {
  ura_video_step s{begin, 0, false};
  // As master, video moves the clock for a late picture: begin 0, now 1000000 and cur_ts 900000
  // give the new anchor 100000, which makes the picture due now.
  if (video_master && s.begin != kUraUnset && (s.begin < min_begin || now - s.begin > cur_ts)) s.begin = kUraUnset;
  if (s.begin == kUraUnset) {
    if (!video_master) return s;  // the audio side anchors the clock
    s.begin = now - cur_ts;
  }
  const int64_t due = s.begin + cur_ts;
  if (due <= now + 20000) {
    // Late pictures are skipped while the next one is also due.
    while (s.advance < queued && s.begin + queued_ts[s.advance] <= now + 20000) ++s.advance;
    if (s.advance < queued && s.begin + queued_ts[s.advance] <= now + 30000) ++s.advance;
  } else if (due > now + 30000) {
    return s;
  }
  s.show = true;
  return s;
}

ura_audio_step ura_decide_audio(int64_t now, int64_t begin, int64_t min_begin, bool audio_master,
                                int64_t ring_begin_ts) {
  ura_audio_step s{begin, false, false};
  if (!audio_master) {
    s.render = begin != kUraUnset;
    return s;
  }
  if (s.begin != kUraUnset && s.begin < min_begin) s.begin = kUraUnset;
  // Audio past its due time re-anchors in the same way; audio that is early keeps the anchor and
  // is still rendered.
  if (s.begin == kUraUnset || now > s.begin + ring_begin_ts) {
    s.begin = now - ring_begin_ts;
    s.flush = true;
  }
  s.render = true;
  return s;
}

int64_t ura_audio_rate_constant(int sample_rate, int channels) {
  if (sample_rate <= 0 || channels <= 0) return 0;
  return static_cast<int64_t>(sample_rate) * channels * (sample_rate > 40000 ? 16 : 32);
}

bool ura_buffering_after_seek(bool play_at_beginning, bool current, bool have_handle, int64_t downloaded,
                              int64_t read_pos, int64_t length) {
  if (play_at_beginning) return current;
  if (!have_handle) return true;
  // Tested first because near the end read_pos plus the margin of half a percent can exceed
  // length, and a complete download would then count as buffering.
  if (downloaded >= length) return false;
  return downloaded < read_pos + length / 200;
}

int ura_stall_gap_word(int64_t gap_seconds) {
  if (gap_seconds < 0 || gap_seconds > 5) return -1;
  return 11 + static_cast<int>(gap_seconds);
}
