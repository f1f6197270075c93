#pragma once
// The clock rules of playback as functions of "now", so that they can be
// checked on a hand-moved clock. Times are microseconds; a media time stamp
// t is due at wall time begin + t.
#include <cstdint>

constexpr int64_t kUraUnset = INT64_MIN;  // an anchor that is not set

// What the decoder thread does with a decoded picture.
struct ura_picture_plan {
  int skip_level;  // 1 when the picture is due within 100 ms (the decoder is late)
  bool discard;    // the anchor is set and the picture is already late
};
ura_picture_plan ura_plan_decoded_picture(int64_t now, int64_t begin, int64_t ts);

// The anchor the first decoded frame sets: it counts as 200 ms late.
inline int64_t ura_first_frame_anchor(int64_t now, int64_t ts) { return now - 200000 - ts; }

// One pass of the video render thread over the current picture and the ones
// queued after it.
struct ura_video_step {
  int64_t begin;     // the anchor after the pass
  uint32_t advance;  // queued pictures to skip to (the current one and those before are recycled)
  bool show;         // present the picture; otherwise wait
};
ura_video_step ura_decide_video(int64_t now, int64_t begin, int64_t min_begin, bool video_master, int64_t cur_ts,
                                const int64_t* queued_ts, uint32_t queued);

// One pass of the audio render thread with data in the ring.
struct ura_audio_step {
  int64_t begin;
  bool flush;   // re-anchored: flush the output first
  bool render;  // hand audio to the output
};
ura_audio_step ura_decide_audio(int64_t now, int64_t begin, int64_t min_begin, bool audio_master,
                                int64_t ring_begin_ts);

// The audio clock constant R: a chunk of n bytes covers n * 1000000 / R us.
int64_t ura_audio_rate_constant(int sample_rate, int channels);

// Whether a stall after a seek raises the buffering state.
bool ura_buffering_after_seek(bool play_at_beginning, bool current, bool have_handle, int64_t downloaded,
                              int64_t read_pos, int64_t length);

// The stall-gap bucket (statistics words 11 to 16) for a gap in whole
// seconds, or -1 when it is not counted.
int ura_stall_gap_word(int64_t gap_seconds);
