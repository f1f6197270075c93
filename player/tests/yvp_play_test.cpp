// End to end: the headless demo plays a clip made by ffmpeg through the
// player core, the real library and FFmpeg back end, the toolkit's video
// window on Mesa's GLES2 and OpenAL Soft's wave writer; its PNG must show the
// source picture and its WAV the source's 440 Hz tone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "media_fixtures.h"
#include "testing/support/command.h"
#include "testing/support/temp_dir.h"

namespace {

std::string raw(const std::string& args) {
  return kxtest::run_command("ffmpeg -nostdin -hide_banner -loglevel error " + args + " 2>/dev/null");
}

double psnr(const std::string& a, const std::string& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = double(uint8_t(a[i])) - double(uint8_t(b[i]));
    sum += d * d;
  }
  const double mse = sum / double(a.size());
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST(YvpPlay, TheDemoShowsTheSourcePictureAndPlaysTheTone) {
#if defined(__SANITIZE_THREAD__)
  // Mesa's software rasteriser is not instrumented: its own locking under the
  // renderer's lock reads as races and lock-order cycles.
  GTEST_SKIP() << "Mesa's rasteriser under ThreadSanitizer";
#endif
  kxtest::TempDir dir;
  const std::string clip = uratest::make_mp4(dir.path() + "/", 3);
  ASSERT_FALSE(clip.empty());
  const std::string png = dir.file("out.png"), wav = dir.file("out.wav");
  int status = 0;
  const std::string out = kxtest::run_command(std::string(YVP_PLAY_BIN) + " --file '" + clip + "' --png '" + png +
                                                  "' --wav '" + wav + "' --at 1 --close-after 2 2>&1",
                                              &status);
  ASSERT_EQ(0, status) << out;
  EXPECT_NE(std::string::npos, out.find("event 0 state 2 (prepared)")) << out;
  EXPECT_NE(std::string::npos, out.find("event 3 (closed)")) << out;

  // The picture one second in against the source frames around it, as
  // ffmpeg converts them. The window is wide: on a loaded machine the frame
  // on screen can lag the clock by a few frames.
  constexpr size_t kFrame = 320 * 240 * 3;
  const std::string shot = raw("-i '" + png + "' -f rawvideo -pix_fmt rgb24 -");
  ASSERT_EQ(kFrame, shot.size());
  // Full chroma interpolation: the renderer samples chroma bilinearly.
  const std::string source =
      raw("-ss 0.5 -i '" + clip + "' -t 1.0 -sws_flags bicubic+full_chroma_int+accurate_rnd -f rawvideo -pix_fmt rgb24 -");
  ASSERT_GE(source.size(), kFrame);
  double best = 0;
  for (size_t at = 0; at + kFrame <= source.size(); at += kFrame) best = std::max(best, psnr(shot, source.substr(at, kFrame)));
  EXPECT_GE(best, 30.0);

  // The tone: zero crossings of the sounding part of the mono mix.
  const std::string pcm = raw("-i '" + wav + "' -ac 1 -ar 44100 -f s16le -");
  ASSERT_GT(pcm.size(), 44100u * 2);
  std::vector<int16_t> s(pcm.size() / 2);
  std::memcpy(s.data(), pcm.data(), s.size() * 2);
  size_t first = 0, last = s.size();
  while (first < s.size() && std::abs(s[first]) < 500) ++first;
  while (last > first && std::abs(s[last - 1]) < 500) --last;
  ASSERT_GT(last - first, 44100u / 2) << "at least half a second of sound";
  // The median period between rising zero crossings: a gap the mixer filled
  // with silence on a loaded machine does not move it, as a plain count of
  // crossings over a stretch would.
  std::vector<size_t> periods;
  size_t prev = 0;
  for (size_t i = first + 1; i < last; ++i) {
    if (s[i - 1] < 0 && s[i] >= 0) {
      if (prev != 0) periods.push_back(i - prev);
      prev = i;
    }
  }
  ASSERT_GT(periods.size(), 100u);
  std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
  const double hz = 44100.0 / double(periods[periods.size() / 2]);
  EXPECT_NEAR(440.0, hz, 440.0 * 0.02);
}

// Mono 16-bit samples at 44.1 kHz of a media file's sound, as ffmpeg decodes it.
std::vector<int16_t> mono(const std::string& path) {
  const std::string pcm = raw("-i '" + path + "' -vn -ac 1 -ar 44100 -f s16le -");
  std::vector<int16_t> s(pcm.size() / 2);
  std::memcpy(s.data(), pcm.data(), s.size() * 2);
  return s;
}

// Seconds of sound: 10 ms windows whose peak is above the noise floor.
double sounding_seconds(const std::vector<int16_t>& s) {
  constexpr size_t kWindow = 441;
  size_t windows = 0;
  for (size_t at = 0; at + kWindow <= s.size(); at += kWindow) {
    int peak = 0;
    for (size_t i = at; i < at + kWindow; ++i) peak = std::max(peak, std::abs(int(s[i])));
    windows += peak > 1000;
  }
  return double(windows) * kWindow / 44100.0;
}

// Plays a clip to its end through the demo; what the wave writer wrote.
std::vector<int16_t> play_to_end(const kxtest::TempDir& dir, const std::string& clip, const std::string& png = "") {
  const std::string wav = dir.file("out.wav");
  int status = 0;
  const std::string out =
      kxtest::run_command(std::string(YVP_PLAY_BIN) + " --file '" + clip + "' --wav '" + wav + "'" +
                              (png.empty() ? "" : " --png '" + png + "'") + " --at 1 --close-after 30 2>&1",
                          &status);
  EXPECT_EQ(0, status) << out;
  EXPECT_NE(std::string::npos, out.find("(end of media)")) << out;
  return mono(wav);
}

// Sound-only files are paced by the clock and the queued sound plays out
// before the end is reported; so does the tail of a clip with pictures.
TEST(YvpPlay, EverySoundIsHeardToItsEnd) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "Mesa's rasteriser under ThreadSanitizer";
#endif
  kxtest::TempDir dir;
  const std::string tone = std::string(uratest::kAudioSource);
  const struct {
    const char* name;
    std::string args;
  } cases[] = {
      {"tone.mp3", tone + " -t 4 -c:a libmp3lame"},
      {"tone.m4a", tone + " -t 3 -c:a aac"},
      {"clip.mp4", std::string(uratest::kVideoSource) + " " + tone +
                       " -t 2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string clip = uratest::make_media(dir.path() + "/", c.name, c.args);
    ASSERT_FALSE(clip.empty());
    const double want = sounding_seconds(mono(clip));
    ASSERT_GT(want, 1.5);
    const double got = sounding_seconds(play_to_end(dir, clip));
    EXPECT_NEAR(want, got, want * 0.02);
  }
}

// Luminance of R,G,B pixels at a percentile.
int luma_percentile(const std::string& rgb, double p) {
  std::vector<int> y;
  for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
    y.push_back(int(std::lround(0.299 * uint8_t(rgb[i]) + 0.587 * uint8_t(rgb[i + 1]) + 0.114 * uint8_t(rgb[i + 2]))));
  }
  std::sort(y.begin(), y.end());
  return y[std::min(y.size() - 1, size_t(p * double(y.size())))];
}

TEST(YvpPlay, FullRangePicturesKeepTheirBlackAndWhite) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "Mesa's rasteriser under ThreadSanitizer";
#endif
  kxtest::TempDir dir;
  // A still grey ramp, stored full range, in the two matrices.
  const std::string ramp =
      "-f lavfi -i gradients=s=320x240:c0=0x303030:c1=0xd0d0d0:x0=0:y0=0:x1=319:y1=0:nb_colors=2:speed=0.00001:rate=25 "
      "-t 2 ";
  const struct {
    const char* name;
    std::string args;
  } cases[] = {
      {"full601.mp4", ramp + "-c:v libx264 -preset ultrafast -pix_fmt yuvj420p -color_range pc"},
      {"full709.mp4", ramp + "-c:v libx264 -preset ultrafast -pix_fmt yuvj420p -color_range pc -colorspace bt709 "
                             "-color_primaries bt709 -color_trc bt709"},
      {"video.mp4", ramp + "-c:v libx264 -preset ultrafast -pix_fmt yuv420p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string clip = uratest::make_media(dir.path() + "/", c.name, c.args);
    ASSERT_FALSE(clip.empty());
    const std::string png = dir.file("out.png");
    play_to_end(dir, clip, png);
    const std::string shot = raw("-i '" + png + "' -f rawvideo -pix_fmt rgb24 -");
    const std::string want = raw("-i '" + clip + "' -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
    ASSERT_EQ(want.size(), shot.size());
    for (double p : {0.01, 0.99}) EXPECT_NEAR(luma_percentile(want, p), luma_percentile(shot, p), 3) << p;
  }
}

// Colours through the BT.709 matrix: a smooth colour field, full range,
// against ffmpeg's conversion told the stream's matrix and range.
TEST(YvpPlay, Bt709PicturesUseTheirMatrix) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "Mesa's rasteriser under ThreadSanitizer";
#endif
  kxtest::TempDir dir;
  const std::string clip = uratest::make_media(
      dir.path() + "/", "colour.mp4",
      "-f lavfi -i gradients=s=320x240:c0=0xe02020:c1=0x2020e0:c2=0x20e020:nb_colors=3:x0=0:y0=0:x1=319:y1=239:"
      "speed=0.00001:rate=25 -t 2 -c:v libx264 -preset ultrafast -pix_fmt yuvj420p -color_range pc -colorspace bt709 "
      "-color_primaries bt709 -color_trc bt709");
  ASSERT_FALSE(clip.empty());
  const std::string png = dir.file("out.png");
  play_to_end(dir, clip, png);
  const std::string shot = raw("-i '" + png + "' -f rawvideo -pix_fmt rgb24 -");
  const std::string want =
      raw("-i '" + clip +
          "' -frames:v 1 -vf scale=in_color_matrix=bt709:in_range=full:flags=bicubic+full_chroma_int "
          "-f rawvideo -pix_fmt rgb24 -");
  ASSERT_EQ(want.size(), shot.size());
  double diff[3] = {};
  for (size_t i = 0; i < want.size(); ++i) diff[i % 3] += std::abs(int(uint8_t(want[i])) - int(uint8_t(shot[i])));
  for (double& d : diff) EXPECT_LT(d / double(want.size() / 3), 2.5);
}

}  // namespace
