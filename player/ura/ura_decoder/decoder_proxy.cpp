#include "player/ura/ura_decoder/decoder_proxy.h"

#include <atomic>

#include "player/ura/ura_base/ura_base.h"
#include "player/ura/ura_decoder/ffmpeg_dec.h"
#include "player/ura/ura_decoder/i264_dec.h"

ura_decoder_ops mif_dec_proxy{};

namespace {
std::atomic<const ura_decoder_ops*> g_test_ops{nullptr};
}

void decoder_proxy_set_ops_for_test(const ura_decoder_ops* ops) { g_test_ops.store(ops); }

int decoder_proxy_init() {
  mif_dec_proxy = ura_decoder_ops{};
  if (const ura_decoder_ops* t = g_test_ops.load()) {
    mif_dec_proxy = *t;
  } else if (ura_version_cmp(ura_get_os_version(), "4.1") < 0) {
    ffmpeg_dec_fill_ops(&mif_dec_proxy);
  } else {
    i264_dec_fill_ops(&mif_dec_proxy);
  }
  return 0;
}

bool dec_init(const ura_io_ops* io) {
  decoder_proxy_init();
  return mif_dec_proxy.init ? mif_dec_proxy.init(io) : false;
}

void* dec_create(int file_type, const char* url) {
  return mif_dec_proxy.create ? mif_dec_proxy.create(file_type, url) : nullptr;
}
void dec_destroy(void* h) { mif_dec_proxy.destroy(h); }
void dec_close(void* h) { mif_dec_proxy.close(h); }
int dec_get_decoder_format(void* h) { return mif_dec_proxy.get_decoder_format(h); }
bool dec_analyze_info(void* h, int a, int b) { return mif_dec_proxy.analyze_info(h, a, b); }
int dec_get_video_frame_type(void* h) { return mif_dec_proxy.get_video_frame_type(h); }
void dec_get_video_colour(void* h, bool* full_range, bool* bt709) {
  *full_range = *bt709 = false;
  if (mif_dec_proxy.get_video_colour) mif_dec_proxy.get_video_colour(h, full_range, bt709);
}
int dec_get_video_codec_id(void* h) { return mif_dec_proxy.get_video_codec_id(h); }
int dec_get_audio_codec_id(void* h) { return mif_dec_proxy.get_audio_codec_id(h); }
int dec_get_bit_rate(void* h) { return mif_dec_proxy.get_bit_rate(h); }
uint64_t dec_get_file_size(void* h) { return mif_dec_proxy.get_file_size(h); }
int dec_get_width(void* h) { return mif_dec_proxy.get_width(h); }
int dec_get_height(void* h) { return mif_dec_proxy.get_height(h); }
int dec_get_sample_rate(void* h) { return mif_dec_proxy.get_sample_rate(h); }
int dec_get_num_of_channels(void* h) { return mif_dec_proxy.get_num_of_channels(h); }
uint64_t dec_get_length_by_seconds(void* h) { return mif_dec_proxy.get_length_by_seconds(h); }
int64_t dec_seek(void* h, int64_t second) { return mif_dec_proxy.seek(h, second); }
int64_t dec_get_keytimes_by_filepos(void* h, uint32_t offset) { return mif_dec_proxy.get_keytimes_by_filepos(h, offset); }
int dec_decode_next_frame(void* h, uint8_t* work, int64_t* ts) { return mif_dec_proxy.decode_next_frame(h, work, ts); }
int dec_get_video_frame(void* h, uint8_t* dst, int type) { return mif_dec_proxy.get_video_frame(h, dst, type); }
int dec_get_audio_frame(void* h, uint8_t* dst) { return mif_dec_proxy.get_audio_frame(h, dst); }
void dec_enable_skip_frame(void* h, int level) { mif_dec_proxy.enable_skip_frame(h, level); }
void dec_set_blocked_start_func(void* h, ura_dec_blocked_callback cb, void* user) {
  mif_dec_proxy.set_blocked_start_func(h, cb, user);
}
void dec_set_blocked_end_func(void* h, ura_dec_blocked_callback cb, void* user) {
  mif_dec_proxy.set_blocked_end_func(h, cb, user);
}
int dec_get_buffered_percents(void* h) { return mif_dec_proxy.get_buffered_percents(h); }
void dec_enable_cache_thread(void* h, bool enable) { mif_dec_proxy.enable_cache_thread(h, enable); }
