// The video renderer on Mesa's software GLES2 (llvmpipe): frames per second of
// upload, draw and readback into the view's layer, for yuv420p, nv12 and rgba
// frames, against the ffmpeg tool's swscale conversion of the same frames to
// RGBA at the size they are shown (one thread), measured in the same run.
// Further rows without a peer split the time: the draw and readback alone
// (refresh), and the readback's copy into the layer alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/gl.h"
#include "toolkit/ios_interface/es2_renderer.h"
#include "toolkit/ios_interface/video_view.h"

namespace {

constexpr int kFrames = 30;  // frames per clip; ours cycles through them
constexpr int kPeerLoops = 10;  // the peer reads the clip this often per run, so its start-up counts little

struct Case {
  const char* pix_fmt;
  int type;
  int sw, sh;  // source
  int dw, dh;  // destination
  int fw, fh;  // the frame's size fitted into the destination
};

const Case kCases[] = {
    {"yuv420p", 3, 640, 360, 480, 320, 480, 270},   {"nv12", 6, 640, 360, 480, 320, 480, 270},
    {"rgba", 7, 640, 360, 480, 320, 480, 270},      {"yuv420p", 3, 1280, 720, 1280, 720, 1280, 720},
    {"nv12", 6, 1280, 720, 1280, 720, 1280, 720},   {"rgba", 7, 1280, 720, 1280, 720, 1280, 720},
    {"yuv420p", 3, 1920, 1080, 1920, 1080, 1920, 1080}, {"nv12", 6, 1920, 1080, 1920, 1080, 1920, 1080},
    {"rgba", 7, 1920, 1080, 1920, 1080, 1920, 1080},
};

int g_type = 3;
int frame_type(int* type) {
  *type = g_type;
  return 0;
}

std::string tmp_dir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

std::string size_text(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

// A clip of kFrames raw frames of testsrc2, made once per case.
std::string clip(const Case& c) {
  const std::string path =
      tmp_dir() + "/video_bench_" + std::to_string(getpid()) + "_" + c.pix_fmt + "_" + size_text(c.sw, c.sh) + ".raw";
  static std::vector<std::string> made;
  for (const auto& m : made)
    if (m == path) return path;
  const std::string cmd = "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=" + size_text(c.sw, c.sh) +
                          " -frames:v " + std::to_string(kFrames) + " -pix_fmt " + c.pix_fmt + " -f rawvideo " + path;
  if (std::system(cmd.c_str()) != 0) return {};
  made.push_back(path);
  std::atexit([] {
    for (const auto& m : made) std::remove(m.c_str());
  });
  return path;
}

std::vector<uint8_t> read_all(const std::string& path) {
  std::vector<uint8_t> out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    uint8_t buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
  }
  return out;
}

struct Shown {
  VideoView* view = nullptr;
  std::vector<uint8_t> frames;
  size_t frame_len = 0;
  explicit Shown(const Case& c) {
    g_type = c.type;
    eui_set_video_frame_type_query(frame_type);
    frames = read_all(clip(c));
    frame_len = size_t(video_frame_length(c.type, c.sw, c.sh));
    const KX_RECT dst{0, 0, c.dw, c.dh}, src{0, 0, c.sw, c.sh};
    view = static_cast<VideoView*>(create_video_widget_view(nullptr, nullptr, &dst, 1, 0));
    if (view) view->set_video_rect(&dst, &src, 0);
  }
  ~Shown() {
    if (view) view->release();
    eui_set_video_frame_type_query(nullptr);
  }
  bool ok() const { return view && frame_len && frames.size() >= frame_len * kFrames; }
};

void ours(benchmark::State& state, Case c) {
  Shown s(c);
  if (!s.ok()) return state.SkipWithError("no clip or no GL context");
  size_t i = 0;
  for (auto _ : state) {
    s.view->render_video(s.frames.data() + (i++ % kFrames) * s.frame_len, s.frame_len);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void refresh(benchmark::State& state, Case c) {
  Shown s(c);
  if (!s.ok()) return state.SkipWithError("no clip or no GL context");
  s.view->render_video(s.frames.data(), s.frame_len);
  for (auto _ : state) s.view->refresh_video();
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void layer_copy(benchmark::State& state, Case c) {
  auto layer = plat::Ref<plat::GlLayer>::adopt(new plat::GlLayer(nullptr));
  std::vector<uint8_t> rows(size_t(c.dw) * c.dh * 4, 7);
  for (auto _ : state) layer->set_picture_from_gl(rows.data(), c.dw, c.dh);
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void peer_ffmpeg(benchmark::State& state, Case c) {
  const std::string path = clip(c);
  if (path.empty()) return state.SkipWithError("no clip");
  const std::string scale =
      c.fw == c.sw && c.fh == c.sh ? "" : " -vf scale=" + size_text(c.fw, c.fh) + ":flags=bilinear";
  const std::string cmd = "ffmpeg -nostdin -loglevel error -threads 1 -filter_threads 1 -stream_loop " +
                          std::to_string(kPeerLoops - 1) + " -f rawvideo -pix_fmt " + std::string(c.pix_fmt) +
                          " -s " + size_text(c.sw, c.sh) + " -i " + path + scale +
                          " -pix_fmt rgba -f null -";
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError("ffmpeg failed");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count() / (kFrames * kPeerLoops));  // per frame, as ours
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

const int registered = [] {
  for (const Case& c : kCases) {
    const std::string name = std::string("video_") + c.pix_fmt + "_" + size_text(c.sw, c.sh) + "_to_" +
                             size_text(c.dw, c.dh);
    benchmark::RegisterBenchmark((name + "/ours").c_str(), ours, c)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((name + "/peer-ffmpeg").c_str(), peer_ffmpeg, c)
        ->UseManualTime()
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
    if (c.type == 3) {
      const std::string dst = size_text(c.dw, c.dh);
      benchmark::RegisterBenchmark(("video_draw_and_readback_" + dst).c_str(), refresh, c)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("video_layer_copy_" + dst).c_str(), layer_copy, c)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  return 0;
}();

}  // namespace
