// Any bytes through the H.264 section path: as a local media file into the
// path choice, the section cutting and delivery; and as samples straight
// into the MP4 writer, whose file the asset reader then reads back.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/asset_reader/asset_reader.h"
#include "player/ura/ura_decoder/decoder_proxy.h"
#include "player/ura/ura_decoder/i264_dec.h"
#include "player/ura/ura_decoder/mp4_muxer.h"
#include "player/ura/ura_io/io_proxy.h"

namespace {

std::string g_dir;
ura_decoder_ops g_ops{};

// The input is one byte whose value modulo 64 is the config length, the config, then records:
// payload length, key bit with presentation delay, signed decode-time step, payload. A header of
// 5, 0x07, 0xFF means 5 bytes, a key sample, dts one lower than before and a presentation time of
// dts + 3.
void mux(const uint8_t* data, size_t size) {
  const std::string path = g_dir + "mux.m4v";
  const int config = size > 0 ? data[0] % 64 : 0;
  // A first byte of 70 gives a config of 6, so at least 7 bytes are needed; an empty input stops
  // here as well.
  if (size < static_cast<size_t>(config) + 1) return;
  i264_dec_config_allows_sections(data + 1, config);
  mp4muxer* m = mp4muxer_create_mp4_h264(path.c_str(), 8, 64, 48, data + 1, config);
  if (!m) return;
  size_t at = 1 + static_cast<size_t>(config);
  int64_t dts = 0;
  while (at + 3 <= size) {
    // The last record may claim more than is left and is cut short. Even an empty payload moves
    // the position by 3, so the loop ends.
    const size_t n = std::min<size_t>(data[at], size - at - 3);
    const bool key = data[at + 1] & 1;
    dts += static_cast<int8_t>(data[at + 2]);
    // Each sample gets a buffer of its own size, so a read past its end does not land unnoticed in
    // the next record.
    std::vector<uint8_t> sample(data + at + 3, data + at + 3 + n);
    mp4muxer_push_h264_sample(m, sample.data(), static_cast<int>(n), key, dts, dts + (data[at + 1] >> 1));
    at += 3 + n;
  }
  mp4muxer_write2file(m);
  if (plat::AssetReader* r = plat::asset_reader_open(path.c_str(), false)) {
    for (int i = 0; i < 16; ++i) {
      plat::AssetSample* s = plat::asset_reader_copy_next_sample(r);
      if (!s) break;
      plat::asset_reader_release_sample(s);
    }
    plat::asset_reader_release(r);
  }
}

// The first byte picks the file name, and so the extension; the rest is the content. Needs at
// least one byte: 5 % 4 = 1 writes m.flv.
void play(const uint8_t* data, size_t size) {
  static const char* const kNames[] = {"m.mp4", "m.flv", "m.avi", "m.ts"};
  const std::string path = g_dir + kNames[data[0] % 4];
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fwrite(data + 1, 1, size - 1, f);
  std::fclose(f);
  void* h = g_ops.create(0, path.c_str());
  if (!h) return;
  if (g_ops.analyze_info(h, 0, 0)) {
    // Four bytes a pixel plus 64 spare, with negative sizes taken as 0: 64 x 48 gives 12352 bytes.
    std::vector<uint8_t> frame(static_cast<size_t>(std::max(0, g_ops.get_width(h))) * std::max(0, g_ops.get_height(h)) * 4 + 64);
    std::vector<uint8_t> pcm(1 << 20);
    const int type = g_ops.get_video_frame_type(h);
    for (int i = 0; i < 400; ++i) {
      int64_t ts = 0;
      const int r = g_ops.decode_next_frame(h, nullptr, &ts);
      if (r == 3) break;
      if (r == 1) g_ops.get_video_frame(h, frame.data(), type);
      if (r == 2) g_ops.get_audio_frame(h, pcm.data());
    }
  }
  g_ops.close(h);
  g_ops.destroy(h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Done once per process. Inputs overwrite the same few files in a directory of this process's
  // own, so parallel runs do not collide. The slash is needed because file names are appended
  // directly.
  static const bool ready = [] {
    char tmpl[] = "/tmp/fuzz_sections.XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (!dir) std::abort();
    g_dir = std::string(dir) + "/";
    io_init(g_dir.c_str());
    i264_dec_fill_ops(&g_ops);
    g_ops.init(nullptr);
    i264_dec_set_temp_dir_for_test(g_dir.c_str());
    return true;
  }();
  (void)ready;
  if (size < 2) return 0;
  // The top bit picks the route. The writer gets the input without this byte; the player keeps it
  // to choose the extension, and the size check above leaves it at least one byte of content.
  if (data[0] & 0x80) {
    mux(data + 1, size - 1);
  } else {
    play(data, size);
  }
  return 0;
}
