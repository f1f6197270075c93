// Per-frame decode of a 200-frame 320x240 animated GIF (ffmpeg's test
// pattern) against a plain giflib loop in the same binary: DGifGetLine rows
// turned into B, G, R, A through the same palette, each frame over the last.
// Also the bytes held while playing files of 2 and of 200 frames.
#include <benchmark/benchmark.h>
#include <gif_lib.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/common/mempool.h"
#include "toolkit/graphic/gif.h"

namespace {

constexpr int kW = 320, kH = 240;

// Returns an empty string if the command fails, which is what callers test for. The process id and
// the frame count in the name keep concurrent runs, and the two files of one run, from overwriting
// each other.
std::string make_file(int frames) {
  const std::string path = "/tmp/gif_bench_" + std::to_string(getpid()) + "_" + std::to_string(frames) + ".gif";
  const std::string cmd = "ffmpeg -v error -f lavfi -i testsrc=size=" + std::to_string(kW) + "x" +
                          std::to_string(kH) + ":rate=25 -frames:v " + std::to_string(frames) + " -loop 0 -y " + path;
  return std::system(cmd.c_str()) == 0 ? path : std::string();
}

// Owns the two temporary files: made once, removed when the static in files() is destroyed at
// normal exit. An empty path means nothing was made, so there is nothing to unlink.
struct Files {
  std::string two, many;
  Files() {
    ev_os_init("log.conf");
    two = make_file(2);
    many = make_file(200);
  }
  ~Files() {
    if (!two.empty()) unlink(two.c_str());
    if (!many.empty()) unlink(many.c_str());
  }
};

// The first call runs ffmpeg and ev_os_init, so the benchmarks call it before create_gif and
// outside their timed loops.
Files& files() {
  static Files f;
  return f;
}

void ours(benchmark::State& state) {
  const std::string& path = files().many;
  GIF* gif = path.empty() ? nullptr : create_gif(path.c_str(), nullptr, nullptr, 100, 0);
  if (!gif) {
    state.SkipWithError("no ffmpeg to make the file");
    return;
  }
  int64_t frames = 0;
  for (auto _ : state) {
    if (!gif_get_next_frame(gif)) {
      state.SkipWithError("decoding failed");
      break;
    }
    benchmark::DoNotOptimize(gif->buffers);
    ++frames;
  }
  state.SetItemsProcessed(frames);
  destroy_gif(gif);
}

// The plain loop: graphic control, looping, rows to pixels, disposal to the
// previous image, rewinding by reopening at the end.
struct Plain {
  GifFileType* g = nullptr;
  // image is the picture as last shown, and saved is what the next frame is drawn over. They
  // differ only after a frame whose disposal is 3.
  std::vector<uint32_t> image, saved;
  std::vector<GifPixelType> line;
  std::string path;
  explicit Plain(const std::string& p) : path(p) { open(); }
  ~Plain() { close(); }
  // Starts from an opaque white canvas, also on a rewind, so nothing of the last frame shows
  // through the first. On failure g stays null, which callers must check before calling frame().
  void open() {
    int error = 0;
    g = DGifOpenFileName(path.c_str(), &error);
    if (g) {
      image.assign(size_t(g->SWidth) * g->SHeight, 0xFFFFFFFF);
      saved = image;
      line.resize(size_t(g->SWidth));
    }
  }
  // Clearing g makes a second call harmless, as happens when a reopen fails and the destructor
  // follows.
  void close() {
    int error = 0;
    if (g) DGifCloseFile(g, &error);
    g = nullptr;
  }
  // Reads records until one image has been drawn, and needs an open file. A graphic control
  // extension comes before the image it applies to, so its settings are held in locals until that
  // image is reached.
  bool frame() {
    int transparent = -1, disposal = 0;
    for (;;) {
      GifRecordType type;
      if (DGifGetRecordType(g, &type) != GIF_OK) return false;
      if (type == EXTENSION_RECORD_TYPE) {
        int code = 0;
        GifByteType* block = nullptr;
        if (DGifGetExtension(g, &code, &block) != GIF_OK) return false;
        if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
          // block[0] is the length, block[1] the packed flags and block[4] the transparent index.
          // Flags of 0x0D have bit 0 set, so the index counts, and (0x0D >> 2) & 7 gives disposal
          // 3.
          transparent = (block[1] & 1) ? block[4] : -1;
          disposal = (block[1] >> 2) & 7;
        }
        // The remaining sub-blocks must be read to the end, or the next record type would be taken
        // from the middle of extension data.
        while (block)
          if (DGifGetExtensionNext(g, &block) != GIF_OK) return false;
      } else if (type == IMAGE_DESC_RECORD_TYPE) {
        if (DGifGetImageDesc(g) != GIF_OK) return false;
        const GifImageDesc& d = g->Image;
        // A frame's own palette takes precedence over the file's global one.
        const ColorMapObject* map = d.ColorMap ? d.ColorMap : g->SColorMap;
        image = saved;
        if (int(line.size()) < d.Width) line.resize(size_t(d.Width));
        for (int r = 0; r < d.Height; ++r) {
          if (DGifGetLine(g, line.data(), d.Width) != GIF_OK) return false;
          // On a 320-wide screen a frame with Top 2 and Left 10 starts at 2 * 320 + 10 = 650.
          uint32_t* out = &image[size_t(d.Top + r) * g->SWidth + size_t(d.Left)];
          for (int x = 0; x < d.Width; ++x) {
            const int i = line[size_t(x)];
            // Skipped pixels keep what was copied from saved, which is how a frame shows the
            // picture beneath it.
            if (i == transparent || i >= map->ColorCount) continue;
            const GifColorType& c = map->Colors[i];
            // Red 0x12, green 0x34, blue 0x56 become 0xFF123456, which lies in little-endian
            // memory as 56 34 12 FF.
            out[x] = 0xFF000000u | uint32_t(c.Red) << 16 | uint32_t(c.Green) << 8 | c.Blue;
          }
        }
        // With disposal 3 the next frame starts from the picture before this one; with other
        // values it starts from this one.
        if (disposal != 3) saved = image;
        GifFreeSavedImages(g);
        g->SavedImages = nullptr;
        // giflib adds an entry per image descriptor, so the list is freed each frame to keep
        // memory flat. The count must go back to zero with it, as it is the index where the next
        // entry is stored.
        g->ImageCount = 0;
        return true;
      } else if (type == TERMINATE_RECORD_TYPE) {
        // The loop goes on after the reopen, so the caller gets the first frame again in the same
        // call and never sees the end of the file.
        close();
        open();
        if (!g) return false;
      } else {
        return false;
      }
    }
  }
};

void plain_giflib(benchmark::State& state) {
  const std::string& path = files().many;
  Plain p(path);
  if (path.empty() || !p.g) {
    state.SkipWithError("no ffmpeg to make the file");
    return;
  }
  int64_t frames = 0;
  for (auto _ : state) {
    if (!p.frame()) {
      state.SkipWithError("decoding failed");
      break;
    }
    benchmark::DoNotOptimize(p.image.data());
    ++frames;
  }
  state.SetItemsProcessed(frames);
}

// Large blocks are mapped separately by malloc and appear in hblkhd, so both figures are needed to
// see big frame buffers.
int64_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return int64_t(m.uordblks + m.hblkhd);
}

// Heap bytes in use while a file plays all its frames twice over, above
// what was in use before it was opened: the same for 2 frames and for 200.
void held_while_playing(benchmark::State& state) {
  const std::string& path = state.range(0) == 2 ? files().two : files().many;
  if (path.empty()) {
    state.SkipWithError("no ffmpeg to make the file");
    return;
  }
  for (auto _ : state) {
    const int64_t before = heap_in_use();
    GIF* gif = create_gif(path.c_str(), nullptr, nullptr, 100, 0);
    if (!gif) {
      state.SkipWithError("cannot open");
      break;
    }
    int64_t most = 0;
    // 4 steps for the short file and 400 for the long one; the second pass would show memory that
    // grows on a rewind. Sampling happens between frames, so what a call allocates and frees again
    // is not seen.
    for (int i = 0; i < 2 * int(state.range(0)); ++i) {
      gif_get_next_frame(gif);
      most = std::max(most, heap_in_use() - before);
    }
    state.counters["held_bytes"] = double(most);
    destroy_gif(gif);
  }
}

}  // namespace

BENCHMARK(ours)->Name("gif_frame_320x240/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(plain_giflib)->Name("gif_frame_320x240/peer-giflib")->Unit(benchmark::kMicrosecond);
BENCHMARK(held_while_playing)->Name("gif_held_while_playing")->Arg(2)->Arg(200)->Iterations(1);
