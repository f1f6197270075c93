// Measures the player on a clip:
//   player_measure decode <clip> <seconds>   pictures per second of the back
//                                            end's own test, converting to type 3
//   player_measure first <clip>              microseconds from ura_load to the
//                                            first picture at the render callback
//   player_measure av <clip>                 plays the clip through ura_ into the
//                                            audio service, stamping each picture:
//                                            dropped pictures, jitter, A/V offset,
//                                            and audio handed out against expected
// The clip's directory is handed to ura_init, so it is an allowed place.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "player/ura/ura_base/ura_base.h"
#include "player/ura/ura_decoder/decoder_proxy.h"
#include "player/ura/ura_decoder/ffmpeg_dec.h"
#include "player/ura/ura_player/ura_internal.h"
#include "toolkit/audio/audio_service.h"

namespace {

int64_t now_us() { return static_cast<int64_t>(ura_get_time_in_microsecond()); }

std::string dir_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

struct Measure {
  std::mutex mu;
  std::vector<std::pair<int64_t, int64_t>> shown;  // (wall, media) of each picture
  std::vector<int64_t> audio_clock_at_show;         // the audio media time handed out by then
  std::atomic<int64_t> first_picture{0};
  std::atomic<int64_t> audio_bytes{0};
  std::atomic<int64_t> audio_media_us{0};  // media time of the audio handed to the output
  AUDIO_SERVICE* service = nullptr;
  int rate = 0;
  int channels = 0;
} g;

void on_video(void*) {
  uint8_t* data = nullptr;
  int size = 0;
  ura_get_video_data(&data, &size);
  if (!data) return;
  const int64_t t = now_us();
  int64_t expected = 0;
  if (g.first_picture.load() == 0) g.first_picture.store(t);
  std::lock_guard<std::mutex> lock(g.mu);
  ura_frame* f = ura_g().shown_frame.load();
  g.shown.emplace_back(t, f ? f->time_stamp : 0);
  g.audio_clock_at_show.push_back(g.audio_media_us.load());
  (void)expected;
}

void on_audio(void*) {
  uint8_t buf[22100];
  int n = 0;
  do {
    const int64_t begin = ura_g().aud_buf_begin_ts.load();
    ura_get_audio_data(buf, sizeof buf, &n);
    if (n <= 0) break;
    g.audio_bytes.fetch_add(n);
    g.audio_media_us.store(begin);
    if (g.service) {
      // The service holds 20 chunks; wait while it is full rather than lose one.
      while (play_audio_buffer(g.service, buf, n) != 0 && g.service->player) ura_sleep(5000);
    }
  } while (n == static_cast<int>(sizeof buf));
}

void on_audio_flush(void*) {
  if (g.service) empty_audio_buffer(g.service);
}

int play(const std::string& clip, bool with_audio, bool stop_at_first) {
  if (ura_init(dir_of(clip).c_str()) != 0) {
    std::fprintf(stderr, "ura_init failed\n");
    return 1;
  }
  ura_set_render_callback_function(URA_RENDER_VIDEO, on_video, nullptr);
  ura_set_render_callback_function(URA_RENDER_AUDIO, on_audio, nullptr);
  ura_set_render_callback_function(URA_RENDER_AUDIO_FLUSH, on_audio_flush, nullptr);
  const int64_t start = now_us();
  if (ura_load(clip.c_str()) != 0) {
    std::fprintf(stderr, "ura_load failed\n");
    return 1;
  }
  while (ura_g().state.load() == URA_STATE_OPENING) ura_sleep(1000);
  if (ura_g().state.load() != URA_STATE_PREPARED) {
    std::fprintf(stderr, "the clip did not open\n");
    return 1;
  }
  int rate = 0, channels = 0;
  ura_get_audio_sample_rate(&rate);
  ura_get_audio_num_of_channels(&channels);
  g.rate = rate;
  g.channels = channels;
  if (with_audio && rate > 0) {
    g.service = create_audio_service(0, 0, 16);
    set_audio_service_samplerate(g.service, rate);
    set_audio_service_channels(g.service, channels);
  }
  ura_play();
  for (;;) {
    const int s = ura_g().state.load();
    if (s == URA_STATE_PAUSED || s == URA_STATE_IDLE) break;
    if (stop_at_first && g.first_picture.load() != 0) break;
    ura_sleep(5000);
  }
  if (stop_at_first) std::printf("first_picture_us %lld\n", static_cast<long long>(g.first_picture.load() - start));
  ura_close();
  while (ura_g().state.load() != URA_STATE_IDLE) ura_sleep(1000);
  if (g.service) destroy_audio_service(g.service);
  g.service = nullptr;
  return 0;
}

int av(const std::string& clip) {
  init_audio_service();
  if (play(clip, true, false) != 0) return 1;
  // The picture count as the back end sees it.
  int64_t pictures = 0;
  {
    void* h = ffmpeg_dec_create(0, clip.c_str());
    if (ffmpeg_dec_analyze_info(h, 0, 0)) {
      int64_t ts = 0;
      int r;
      while ((r = ffmpeg_dec_decode_next_frame(h, nullptr, &ts)) != 3) pictures += r == 1;
    }
    ffmpeg_dec_destroy(h);
  }
  uninit_audio_service();
  std::lock_guard<std::mutex> lock(g.mu);
  const size_t n = g.shown.size();
  std::printf("pictures %lld shown %zu dropped %lld\n", static_cast<long long>(pictures), n,
              static_cast<long long>(pictures - static_cast<int64_t>(n)));
  if (n > 1) {
    // Jitter: spread of (wall - media) around its mean, and the drift end to end.
    std::vector<double> d;
    for (const auto& [wall, media] : g.shown) d.push_back(static_cast<double>(wall - media));
    double mean = 0;
    for (double x : d) mean += x;
    mean /= static_cast<double>(d.size());
    double var = 0;
    for (double x : d) var += (x - mean) * (x - mean);
    const double wall = static_cast<double>(g.shown.back().first - g.shown.front().first);
    const double media = static_cast<double>(g.shown.back().second - g.shown.front().second);
    std::printf("jitter_ms %.2f clock_rate %.4f\n", std::sqrt(var / static_cast<double>(d.size())) / 1000.0,
                media > 0 ? wall / media : 0.0);
    if (g.rate > 0) {
      std::vector<double> offsets;
      for (size_t i = 0; i < n; ++i) offsets.push_back((g.shown[i].second - g.audio_clock_at_show[i]) / 1000.0);
      std::sort(offsets.begin(), offsets.end());
      std::printf("av_offset_ms median %.1f p90 %.1f\n", offsets[offsets.size() / 2],
                  offsets[offsets.size() * 9 / 10]);
    }
  }
  if (g.rate > 0) {
    const double expected = static_cast<double>(ura_g().cur_time_stamp.load() + 1) / 1e6;
    (void)expected;
    std::printf("audio_bytes %lld audio_seconds %.2f\n", static_cast<long long>(g.audio_bytes.load()),
                static_cast<double>(g.audio_bytes.load()) / (g.rate * g.channels * 2.0));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s decode <clip> <seconds> | first <clip> | av <clip>\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const std::string clip = argv[2];
  if (mode == "decode") {
    ura_io_ops io{io_open, io_close, nullptr, io_read, io_seek, io_get_length};
    io_init(dir_of(clip).c_str());
    ffmpeg_dec_init(&io);
    int fps = 0;
    if (!ffmpeg_dec_do_test(clip.c_str(), argc > 3 ? std::atoi(argv[3]) : 10, true, &fps)) return 1;
    std::printf("fps %d\n", fps);
    return 0;
  }
  if (mode == "first") return play(clip, false, true);
  if (mode == "av") return av(clip);
  return 2;
}
