// Measures the H.264 section path:
//   sections_measure decode <clip> sections|ffmpeg
//       process CPU time (all threads) per delivered picture, taking every
//       picture in the back end's own frame type: "cpu_us_per_frame <n>"
//   sections_measure mux <clip> <out.m4v>
//       writes every video packet of the clip into one section file with the
//       MP4 writer: "mux_us <n>" (wall time, reading included)
// The clip's directory is handed to the I/O layer, so it is an allowed place.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "player/ura/ura_decoder/decoder_proxy.h"
#include "player/ura/ura_decoder/ffmpeg_dec.h"
#include "player/ura/ura_decoder/i264_dec.h"
#include "player/ura/ura_decoder/mp4_muxer.h"
#include "player/ura/ura_io/io_proxy.h"

namespace {

// Returns the directory part with its trailing slash, so a file name can be appended directly:
// "/v/a.mp4" gives "/v/", and a bare "a.mp4" gives "./".
std::string dir_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

// Adds user and system time of the whole process in microseconds, so work done on decoder threads
// is counted too. A single value means little; decode() takes the difference of two calls.
double cpu_us() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

// Both back ends fill the same table of operations, so the loop below is identical for the two and
// the figures can be compared.
int decode(const std::string& clip, bool sections) {
  io_init(dir_of(clip).c_str());
  ura_decoder_ops ops{};
  if (sections) {
    i264_dec_fill_ops(&ops);
    i264_dec_set_temp_dir_for_test(dir_of(clip).c_str());
  } else {
    ffmpeg_dec_fill_ops(&ops);
  }
  ops.init(nullptr);
  // The reading starts before the decoder is created, so the cost of opening and analysing the
  // clip is spread over the pictures as well.
  const double start = cpu_us();
  void* h = ops.create(0, clip.c_str());
  if (!h || !ops.analyze_info(h, 0, 0)) {
    std::fprintf(stderr, "cannot open %s\n", clip.c_str());
    return 1;
  }
  const int type = ops.get_video_frame_type(h);
  // Room for four bytes a pixel plus 64 spare: 1920x1080 needs 8,294,464 bytes. The cast comes
  // first so that the product is computed in size_t rather than int.
  std::vector<uint8_t> frame(static_cast<size_t>(ops.get_width(h)) * ops.get_height(h) * 4 + 64);
  std::vector<uint8_t> pcm(4 << 20);
  long pictures = 0;
  for (;;) {
    int64_t ts = 0;
    const int r = ops.decode_next_frame(h, nullptr, &ts);
    if (r == 3) break;
    // Result 1 is a picture, 2 is audio and 3 ends the loop. A picture counts once its data has
    // really been fetched, and audio is fetched as well, so its cost is in the per-picture figure.
    if (r == 1 && ops.get_video_frame(h, frame.data(), type) > 0) ++pictures;
    if (r == 2) ops.get_audio_frame(h, pcm.data());
  }
  ops.close(h);
  ops.destroy(h);
  const double used = cpu_us() - start;
  std::printf("pictures %ld\ncpu_us_per_frame %.1f\n", pictures, pictures ? used / pictures : 0.0);
  return 0;
}

// Copies compressed packets without decoding them. The exit status follows the result of the final
// write, not that of the single pushes.
int mux(const std::string& clip, const std::string& out) {
  const auto start = std::chrono::steady_clock::now();
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, clip.c_str(), nullptr, nullptr) < 0 || avformat_find_stream_info(fmt, nullptr) < 0) {
    return 1;
  }
  const int v = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (v < 0) return 1;
  AVStream* s = fmt->streams[v];
  mp4muxer* m = mp4muxer_create_mp4_h264(out.c_str(), 2000, s->codecpar->width, s->codecpar->height,
                                         s->codecpar->extradata, s->codecpar->extradata_size);
  if (!m) return 1;
  AVPacket* p = av_packet_alloc();
  while (av_read_frame(fmt, p) >= 0) {
    // Packets of other streams are skipped. Making the packet writable can move its data to a new
    // buffer, so p->data must be read after this call, as the push below does.
    if (p->stream_index == v && av_packet_make_writable(p) >= 0) {
      const AVRational ms{1, 1000};
      // Decode time goes first, then presentation time, both in whole milliseconds: with a 1/90000
      // time base, 3003 ticks become 33.
      mp4muxer_push_h264_sample(m, p->data, p->size, p->flags & AV_PKT_FLAG_KEY, av_rescale_q(p->dts, s->time_base, ms),
                                av_rescale_q(p->pts, s->time_base, ms));
    }
    // Releases the packet's buffer before the next read reuses p, including packets that were
    // skipped.
    av_packet_unref(p);
  }
  const int r = mp4muxer_write2file(m);
  av_packet_free(&p);
  avformat_close_input(&fmt);
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  std::printf("mux_us %lld\n", static_cast<long long>(us));
  return r == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "decode") == 0) return decode(argv[2], std::strcmp(argv[3], "sections") == 0);
  if (argc == 4 && std::strcmp(argv[1], "mux") == 0) return mux(argv[2], argv[3]);
  std::fprintf(stderr, "usage: %s decode <clip> sections|ffmpeg | mux <clip> <out>\n", argv[0]);
  return 2;
}
