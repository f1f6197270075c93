// The playback clock rules on a hand-moved "now".
#include <gtest/gtest.h>

#include "player/ura/ura_player/ura_clock.h"

namespace {

constexpr int64_t kNow = 10'000'000'000;  // any monotonic reading
constexpr int64_t kMin = kNow - 48LL * 3600 * 1000000;

TEST(UraClock, DecodedPictureSkipAndDiscard) {
  struct Case {
    int64_t begin;
    int64_t ts;
    int skip;
    bool discard;
  } cases[] = {
      {kNow, 200000, 0, false},          // due in 200 ms
      {kNow, 100000, 1, false},          // due within 100 ms: the decoder is late
      {kNow, 0, 1, false},               // due now
      {kNow - 1, 0, 1, true},            // already late
      {kUraUnset, 5000000, 1, false},    // no anchor: never discarded
  };
  for (const Case& c : cases) {
    const ura_picture_plan p = ura_plan_decoded_picture(kNow, c.begin, c.ts);
    EXPECT_EQ(c.skip, p.skip_level) << c.ts;
    EXPECT_EQ(c.discard, p.discard) << c.ts;
  }
  // The first frame counts as 200 ms late.
  EXPECT_EQ(kNow - 200000 - 40000, ura_first_frame_anchor(kNow, 40000));
}

TEST(UraClock, VideoRenderWindows) {
  const int64_t begin = kNow - 1000000;  // media time 1 s is due now
  struct Case {
    const char* name;
    int64_t cur;
    std::vector<int64_t> queued;
    bool show;
    uint32_t advance;
  } cases[] = {
      {"due now, next not due", 1000000, {1040000}, true, 0},
      {"due in 25 ms: shown", 1025000, {1065000}, true, 0},
      {"due in 31 ms: wait", 1031000, {}, false, 0},
      {"late, two queued late too", 900000, {940000, 980000, 1020000}, true, 3},
      {"late, next due within 30 ms", 980000, {1025000}, true, 1},
      {"late, next due after 30 ms", 980000, {1031000}, true, 0},
  };
  for (const Case& c : cases) {
    const ura_video_step s =
        ura_decide_video(kNow, begin, kMin, false, c.cur, c.queued.data(), static_cast<uint32_t>(c.queued.size()));
    EXPECT_EQ(c.show, s.show) << c.name;
    EXPECT_EQ(c.advance, s.advance) << c.name;
    EXPECT_EQ(begin, s.begin) << c.name;
  }
}

TEST(UraClock, VideoMasterAnchorsOnItsPictures) {
  // No anchor: the audio side must set it first.
  ura_video_step s = ura_decide_video(kNow, kUraUnset, kMin, false, 500000, nullptr, 0);
  EXPECT_FALSE(s.show);
  EXPECT_EQ(kUraUnset, s.begin);
  // Video master: the picture anchors the clock and is shown at once.
  s = ura_decide_video(kNow, kUraUnset, kMin, true, 500000, nullptr, 0);
  EXPECT_TRUE(s.show);
  EXPECT_EQ(kNow - 500000, s.begin);
  // A picture that the clock has passed re-anchors instead of being skipped.
  s = ura_decide_video(kNow, kNow - 800000, kMin, true, 500000, nullptr, 0);
  EXPECT_EQ(kNow - 500000, s.begin);
  // An anchor older than the floor counts as unset.
  s = ura_decide_video(kNow, kMin - 1, kMin, true, 5000000000000, nullptr, 0);
  EXPECT_EQ(kNow - 5000000000000, s.begin);
}

TEST(UraClock, AudioReanchorsWhenLate) {
  ura_audio_step s = ura_decide_audio(kNow, kNow - 1000000, kMin, true, 1000000);
  EXPECT_FALSE(s.flush);
  EXPECT_TRUE(s.render);
  s = ura_decide_audio(kNow, kNow - 1000001, kMin, true, 1000000);  // 1 us late
  EXPECT_TRUE(s.flush);
  EXPECT_EQ(kNow - 1000000, s.begin);
  s = ura_decide_audio(kNow, kUraUnset, kMin, true, 0);
  EXPECT_TRUE(s.flush);
  EXPECT_EQ(kNow, s.begin);
  // Not the master: audio waits for the video side's anchor.
  EXPECT_FALSE(ura_decide_audio(kNow, kUraUnset, kMin, false, 0).render);
  EXPECT_TRUE(ura_decide_audio(kNow, kNow, kMin, false, 0).render);
}

TEST(UraClock, AudioRateConstantAndBuckets) {
  EXPECT_EQ(44100LL * 2 * 16, ura_audio_rate_constant(44100, 2));
  EXPECT_EQ(22050LL * 1 * 32, ura_audio_rate_constant(22050, 1));
  EXPECT_EQ(0, ura_audio_rate_constant(0, 2));
  EXPECT_EQ(11, ura_stall_gap_word(0));
  EXPECT_EQ(16, ura_stall_gap_word(5));
  EXPECT_EQ(-1, ura_stall_gap_word(6));
}

TEST(UraClock, BufferingAfterSeek) {
  struct Case {
    bool beginning, current, handle;
    int64_t downloaded, read_pos, length;
    bool want;
  } cases[] = {
      {true, false, true, 0, 0, 1000, false},       // first play keeps its flag
      {false, false, false, 0, 0, 1000, true},      // local: set
      {false, true, true, 1000, 0, 1000, false},    // all downloaded
      {false, false, true, 505, 500, 1000, false},  // ahead by length/200 or more
      {false, false, true, 504, 500, 1200, true},   // behind
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, ura_buffering_after_seek(c.beginning, c.current, c.handle, c.downloaded, c.read_pos, c.length));
  }
}

}  // namespace
