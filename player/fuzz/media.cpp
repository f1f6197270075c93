// Any bytes as a network media: through the demuxer's I/O adapter into
// analysis and a few decodes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "player/ura/ura_decoder/decoder_proxy.h"
#include "player/ura/ura_decoder/ffmpeg_dec.h"
#include "player/ura/ura_io/io_proxy.h"

namespace {

// The one stream all the callbacks below serve: the input's bytes and the read position in them.
// It borrows the bytes and frees nothing.
struct Memory {
  const uint8_t* data = nullptr;
  int64_t size = 0;
  int64_t at = 0;
} g_mem;

// The callbacks ignore their handle, so the struct's address serves merely as a non-null value.
ura_net_download* handle() { return reinterpret_cast<ura_net_download*>(&g_mem); }
int m_init(const char*) { return 1; }
ura_net_download* m_open(const char*) { return handle(); }
ura_net_download* m_open_record(const char*, ura_movie_info*) { return handle(); }
void m_close(ura_net_download*) {}
// Hands out at most what is left. With 10 bytes, at 8 and a request of 4, it copies 2, moves to 10
// and returns 2; the next call returns 0.
int m_read(void* buf, int* length, ura_net_download*) {
  const int64_t n = std::min<int64_t>(*length, g_mem.size - g_mem.at);
  if (n > 0) std::memcpy(buf, g_mem.data + g_mem.at, static_cast<size_t>(n));  // the empty input has no data
  g_mem.at += n;
  *length = static_cast<int>(n);
  return *length;
}
// The clamp to [0, size] keeps the remainder in m_read from going negative and its source pointer
// inside the input.
int64_t m_seek(int64_t offset, ura_net_download*) {
  g_mem.at = std::clamp<int64_t>(offset, 0, g_mem.size);
  return g_mem.at;
}
int64_t m_size(ura_net_download*) { return g_mem.size; }
int64_t m_pos(ura_net_download*) { return g_mem.at; }
uint32_t m_u32(ura_net_download*) { return 0; }
int m_int(ura_net_download*) { return 100; }
void m_void(ura_net_download*) {}
void m_block(ura_net_download*, int) {}
bool m_report(ura_net_download*, const void*, int) { return false; }
bool m_finished(ura_net_download*) { return true; }
const char* m_path() { return nullptr; }
void m_interrupted(netdownload_interrupted_callback, void*) {}
void m_transloading(netdownload_transloading_callback, void*) {}
const ura_netdownload_ops kOps{m_init,  m_open,   m_open_record, m_close,  m_read,   m_seek,      m_size,
                               m_pos,   m_size,   m_u32,         m_int,    m_int,    m_void,      m_void,
                               m_void,  m_block,  m_report,      m_finished, m_path, m_interrupted,
                               m_transloading};
const ura_io_ops kIo{io_open, io_close, nullptr, io_read, io_seek, io_get_length};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The static's initialiser runs for the first input alone; later inputs reuse the installed
  // callbacks and decoder set-up.
  static const bool ready = [] {
    io_set_netdownload_ops_for_test(&kOps);
    io_init("/nonexistent/");
    return ffmpeg_dec_init(&kIo);
  }();
  (void)ready;
  std::vector<uint8_t> copy(data, data + size);
  // g_mem points into copy, so copy must live until the handle is destroyed.
  g_mem = Memory{copy.data(), static_cast<int64_t>(copy.size()), 0};
  void* h = ffmpeg_dec_create(0, "http://fuzz.invalid/media");
  if (ffmpeg_dec_analyze_info(h, 0, 0)) {
    std::vector<uint8_t> frame(1863680);
    std::vector<uint8_t> pcm(768000);
    int64_t ts = 0;
    // The step limit bounds the time an input can take. A result of 3 ends the loop, 1 is a
    // picture, 2 is audio, and others just go round again. Pictures alternate between type 7 (even
    // steps) and 3 (odd).
    for (int i = 0; i < 64; ++i) {
      const int r = ffmpeg_dec_decode_next_frame(h, nullptr, &ts);
      if (r == 3) break;
      if (r == 1) ffmpeg_dec_get_video_frame(h, frame.data(), i % 2 ? 3 : 7);
      if (r == 2) ffmpeg_dec_get_audio_frame(h, pcm.data());
    }
    ffmpeg_dec_seek(h, 1);
  }
  // Runs after a failed analysis too, since the handle exists from create on.
  ffmpeg_dec_destroy(h);
  return 0;
}
