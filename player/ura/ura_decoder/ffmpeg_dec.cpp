#include "player/ura/ura_decoder/ffmpeg_dec.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "player/ura/ura_base/ura_base.h"
#include "player/ura/ura_decoder/decoder_proxy.h"
#include "player/ura/ura_decoder/ffmpeg_dec_internal.h"
#include "player/ura/ura_decoder/flv_index.h"
#include "player/ura/ura_io/io_proxy.h"
#include "player/ura/ura_player/ura_queue.h"

namespace {

constexpr int kPcmSize = 768000;
constexpr int kMaxPixels = 931840;
constexpr int kAvioBufferSize = 32768;
constexpr int64_t kUnsetTs = kFfUnsetTs;
// Containers the player plays; none of them opens further URLs.
constexpr const char* kFormats = "flv,mov,mp4,m4a,3gp,3g2,mj2,avi,asf,rm,mpegts,matroska,webm,mp3,aac,wav,mpeg";

const ura_io_ops* g_io = nullptr;

int64_t to_us(int64_t t, AVRational base) { return av_rescale_q(t, base, AVRational{1, 1000000}); }

// Packet time: dts, else pts, in us; kUnsetTs without either.
int64_t packet_us(const AVPacket* p, const AVStream* s) {
  const int64_t t = p->dts != AV_NOPTS_VALUE ? p->dts : p->pts;
  return t == AV_NOPTS_VALUE ? kUnsetTs : to_us(t, s->time_base);
}

// ---- the demuxer's I/O over the player's I/O proxy

int avio_read_cb(void* opaque, uint8_t* buf, int size) {
  auto* a = static_cast<FfAdapter*>(opaque);
  int r = g_io->read(buf, size, a->io);
  if (r == -2 && a->retry_interrupts) r = g_io->read(buf, size, a->io);
  if (r >= 1) {
    a->position += r;
    return r;
  }
  if (r == -2) {
    // Interrupted by a seek: the demuxer reports this as an end of file,
    // which the flag tells apart.
    a->interrupted.store(true);
    return AVERROR(EAGAIN);
  }
  return AVERROR_EOF;
}

int64_t avio_seek_cb(void* opaque, int64_t offset, int whence) {
  auto* a = static_cast<FfAdapter*>(opaque);
  whence &= ~AVSEEK_FORCE;
  if (whence == AVSEEK_SIZE) return g_io->get_length(a->io);
  int64_t target = offset;
  if (whence == SEEK_CUR) {
    target += a->position;
  } else if (whence == SEEK_END) {
    target += g_io->get_length(a->io);
  } else if (whence != SEEK_SET) {
    return AVERROR(EINVAL);
  }
  const int64_t r = g_io->seek(target, a->io);
  if (r < 0) return AVERROR(EIO);
  a->position = r;
  return r;
}

// ---- packet queues of the demux-ahead thread

void free_queue(ura_queue* q) {
  while (!ura_queue_is_empty(q)) {
    auto* p = static_cast<AVPacket*>(ura_queue_pop(q));
    av_packet_free(&p);
  }
}

void* separate_av_stream(void* arg) {
  auto* d = static_cast<FfDec*>(arg);
  int budget = 150;
  bool first_video = true;
  int64_t window_low = kUnsetTs, window_high = kUnsetTs;
  int failures = 0;
  int64_t previous_audio = 0;
  AVPacket* pkt = av_packet_alloc();
  while (pkt && !d->demux_stop.load()) {
    if (ura_queue_is_full(d->video_queue) || ura_queue_is_full(d->audio_queue)) {
      ura_sleep(100000);
      continue;
    }
    if (d->demux_end.load()) {
      // Nothing more to read; look again now and then instead of spinning.
      ura_sleep(50000);
    }
    const int r = av_read_frame(d->fmt, pkt);
    if (r < 0) {
      if (++failures > 100) d->demux_end.store(true);
      continue;
    }
    failures = 0;
    if (pkt->stream_index == d->video_index) {
      const int64_t t = packet_us(pkt, d->video);
      if (first_video && t != kUnsetTs) {
        first_video = false;
        window_low = t - 150000000;
        window_high = t + 150000000;
      }
      AVPacket* copy = av_packet_alloc();
      if (copy) {
        av_packet_move_ref(copy, pkt);
        ura_queue_push(d->video_queue, copy);
      }
    } else if (pkt->stream_index == d->audio_index) {
      int64_t raw = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
      if (raw == AV_NOPTS_VALUE) {
        raw = previous_audio + 1;
        pkt->pts = raw;
      }
      previous_audio = raw;
      const int64_t t = to_us(raw, d->audio->time_base);
      if (budget > 0 && window_low != kUnsetTs) {
        if (t < window_low || t > window_high) {
          --budget;
          av_packet_unref(pkt);
          continue;
        }
        budget = 0;
      }
      AVPacket* copy = av_packet_alloc();
      if (copy) {
        av_packet_move_ref(copy, pkt);
        ura_queue_push(d->audio_queue, copy);
      }
    }
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  return nullptr;
}

void start_demux(FfDec* d) {
  if (!d->cache_enabled || d->demux || !d->video_queue) return;
  d->demux_stop.store(false);
  d->demux_end.store(false);
  d->demux = ura_thread_create(separate_av_stream, d);
}

void stop_demux(FfDec* d) {
  if (d->demux) {
    d->demux_stop.store(true);
    ura_thread_join(d->demux, nullptr);
    d->demux = nullptr;
  }
  free_queue(d->video_queue);
  free_queue(d->audio_queue);
  d->video_head = d->audio_head = kUnsetTs;
}

// The next packet in demux-ahead mode: 0 and *out, AVERROR_EOF after the
// end, AVERROR(EAGAIN) when nothing is there yet.
int av_get_frame(FfDec* d, AVPacket** out) {
  if (!d->video_queue || !d->audio_queue) return AVERROR_EOF;
  for (int i = 0; i < 100 && !d->demux_stop.load() && !d->demux_end.load() &&
                  ura_queue_is_empty(d->video_queue) && ura_queue_is_empty(d->audio_queue);
       ++i) {
    ura_sleep(1000);
  }
  auto* vp = static_cast<AVPacket*>(ura_queue_pre_pop(d->video_queue));
  auto* ap = static_cast<AVPacket*>(ura_queue_pre_pop(d->audio_queue));
  d->video_head = vp ? packet_us(vp, d->video) : kUnsetTs;
  d->audio_head = ap ? packet_us(ap, d->audio) : kUnsetTs;
  if (!ap && !vp) {
    return d->demux_end.load() && ura_queue_is_empty(d->video_queue) && ura_queue_is_empty(d->audio_queue)
               ? AVERROR_EOF
               : AVERROR(EAGAIN);
  }
  const bool take_audio = ap && (!vp || d->audio_head <= d->video_head);
  *out = static_cast<AVPacket*>(ura_queue_pop(take_audio ? d->audio_queue : d->video_queue));
  return 0;
}

// ---- skip levels

struct SkipRow {
  AVDiscard frame, idct, loop;
};
constexpr SkipRow kSkipLevels[5] = {
    {AVDISCARD_NONE, AVDISCARD_NONE, AVDISCARD_NONE},
    {AVDISCARD_NONREF, AVDISCARD_NONREF, AVDISCARD_DEFAULT},
    {AVDISCARD_BIDIR, AVDISCARD_BIDIR, AVDISCARD_BIDIR},
    {AVDISCARD_NONKEY, AVDISCARD_NONKEY, AVDISCARD_NONKEY},
    {AVDISCARD_ALL, AVDISCARD_ALL, AVDISCARD_ALL},
};

void apply_skip(FfDec* d, int level) {
  const SkipRow& r = kSkipLevels[std::clamp(level, 0, 4)];
  d->vctx->skip_frame = r.frame;
  d->vctx->skip_idct = r.idct;
  d->vctx->skip_loop_filter = r.loop;
}

void init_codec_skip_frame_level(FfDec* d) {
  const int64_t pixels = static_cast<int64_t>(d->vctx->width) * d->vctx->height;
  if (pixels < 168000) return;
  const int cls = pixels < 307200 ? 0 : pixels < 374400 ? 1 : pixels < 480000 ? 2 : pixels < 921600 ? 3 : pixels < 2073600 ? 4 : 5;
  using A = AVDiscard;
  const A D = AVDISCARD_DEFAULT, N = AVDISCARD_NONREF, B = AVDISCARD_BIDIR, K = AVDISCARD_NONKEY, L = AVDISCARD_ALL;
  const A rv_loop[6] = {L, L, L, L, L, L}, rv_frame[6] = {D, N, N, N, N, K};
  const A wmv_loop[6] = {D, B, B, K, K, K}, wmv_frame[6] = {D, B, B, K, K, K};
  const A h264_loop[6] = {D, D, L, L, L, L}, h264_frame[6] = {D, D, D, N, N, K};
  const A* loop = nullptr;
  const A* frame = nullptr;
  switch (d->vctx->codec_id) {
    case AV_CODEC_ID_RV30:
    case AV_CODEC_ID_RV40:
      loop = rv_loop, frame = rv_frame;
      break;
    case AV_CODEC_ID_WMV1:
    case AV_CODEC_ID_WMV2:
    case AV_CODEC_ID_WMV3:
    case AV_CODEC_ID_VC1:
      loop = wmv_loop, frame = wmv_frame;
      break;
    case AV_CODEC_ID_MPEG4:
    case AV_CODEC_ID_H264:
      loop = h264_loop, frame = h264_frame;
      break;
    default:
      d->vctx->skip_loop_filter = d->vctx->skip_idct = d->vctx->skip_frame = D;
      return;
  }
  d->vctx->skip_loop_filter = loop[cls];
  d->vctx->skip_idct = d->vctx->skip_frame = frame[cls];
}

// ---- open and close

void close_input(FfDec* d) {
  if (d->fmt) avformat_close_input(&d->fmt);
  if (d->avio) {
    av_freep(&d->avio->buffer);
    avio_context_free(&d->avio);
  }
  if (d->adapter) {
    if (d->adapter->io) g_io->close(d->adapter->io);
    delete d->adapter;
    d->adapter = nullptr;
  }
}

bool open_input(FfDec* d) {
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "format_whitelist", kFormats, 0);
  const bool network = std::strstr(d->url, "://") != nullptr;
  if (network) {
    // Every "://" media is read through the player's own I/O.
    d->adapter = new FfAdapter;
    d->adapter->io = g_io ? g_io->open(d->url) : nullptr;
    if (!d->adapter->io) {
      av_dict_free(&opts);
      return false;
    }
    auto* buffer = static_cast<uint8_t*>(av_malloc(kAvioBufferSize));
    d->avio = buffer ? avio_alloc_context(buffer, kAvioBufferSize, 0, d->adapter, avio_read_cb, nullptr, avio_seek_cb)
                     : nullptr;
    if (!d->avio) {
      av_free(buffer);
      av_dict_free(&opts);
      return false;
    }
    d->fmt = avformat_alloc_context();
    if (!d->fmt) {
      av_dict_free(&opts);
      return false;
    }
    d->fmt->pb = d->avio;
    d->fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    av_dict_set(&opts, "protocol_whitelist", "ura", 0);  // nothing may open further
  } else {
    if (!io_is_local_path_allowed(d->url)) {
      av_dict_free(&opts);
      return false;
    }
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
  }
  const int r = avformat_open_input(&d->fmt, network ? "" : d->url, nullptr, &opts);
  av_dict_free(&opts);
  return r == 0;
}

// Reads the first script-data tag of an FLV with real reads, then puts the
// input back where it was. The index is built aside and published whole.
std::unique_ptr<flv_keyframe_index> scan_flv_index(FfDec* d) {
  std::unique_ptr<flv_keyframe_index> index;
  AVIOContext* pb = d->fmt->pb;
  if (!pb || !d->fmt->iformat || std::strcmp(d->fmt->iformat->name, "flv") != 0) return index;
  const int64_t saved = avio_tell(pb);
  if (avio_seek(pb, 0, SEEK_SET) < 0) return index;
  uint8_t header[9];
  if (avio_read(pb, header, 9) == 9 && std::memcmp(header, "FLV", 3) == 0) {
    const uint32_t header_size = static_cast<uint32_t>(header[5]) << 24 | header[6] << 16 | header[7] << 8 | header[8];
    avio_seek(pb, header_size + 4, SEEK_SET);
    for (int tags = 0; tags < 16; ++tags) {
      uint8_t tag[11];
      if (avio_read(pb, tag, 11) != 11) break;
      const uint32_t size = static_cast<uint32_t>(tag[1]) << 16 | tag[2] << 8 | tag[3];
      if ((tag[0] & 0x1f) == 18) {
        if (size > 18 && size <= (16u << 20)) {
          std::vector<uint8_t> body(size);
          const int got = avio_read(pb, body.data(), static_cast<int>(size));
          if (got > 0) {
            index.reset(new (std::nothrow) flv_keyframe_index);
            if (index) {
              flv_analyze_metadata(body.data(), static_cast<size_t>(got), index.get());
              flv_finish_index(index.get(), avio_size(pb));
            }
          }
        }
        break;
      }
      if (avio_skip(pb, static_cast<int64_t>(size) + 4) < 0) break;
    }
  }
  avio_seek(pb, saved, SEEK_SET);
  pb->eof_reached = 0;
  pb->error = 0;
  return index;
}

void read_flv_index(FfDec* d) {
  flv_index_publish(d, nullptr);  // an earlier media's index is not this one's
  const std::unique_ptr<flv_keyframe_index> index = scan_flv_index(d);
  if (index) flv_index_publish(d, index.get());
}

AVCodecContext* open_codec(AVStream* s) {
  const AVCodec* codec = avcodec_find_decoder(s->codecpar->codec_id);
  if (!codec) return nullptr;
  AVCodecContext* c = avcodec_alloc_context3(codec);
  if (!c) return nullptr;
  c->thread_count = 1;
  if (avcodec_parameters_to_context(c, s->codecpar) < 0 || avcodec_open2(c, codec, nullptr) < 0) {
    avcodec_free_context(&c);
    return nullptr;
  }
  return c;
}

// ---- decoding

int64_t frame_stamp(FfDec* d, const AVFrame* f) {
  const int64_t t = f->pkt_dts != AV_NOPTS_VALUE ? f->pkt_dts : f->pts;
  int64_t us = t == AV_NOPTS_VALUE ? 0 : to_us(t, d->video->time_base);
  if (d->last_ts != kUnsetTs && us <= d->last_ts) us = d->last_ts + 10000;
  d->last_ts = us;
  d->position = us;
  return us;
}

// A picture waiting in the video decoder: 1, else 0.
int receive_picture(FfDec* d, int64_t* ts) {
  if (!d->vctx) return 0;
  if (avcodec_receive_frame(d->vctx, d->picture) != 0) return 0;
  d->got_picture = true;
  *ts = frame_stamp(d, d->picture);
  return 1;
}

// Every frame waiting in the audio decoder, appended to the PCM buffer.
void receive_sound(FfDec* d) {
  while (avcodec_receive_frame(d->actx, d->sound) == 0) {
    const int ch = d->sound->ch_layout.nb_channels;
    d->pcm_length += ffmpeg_dec_convert_audio(d->sound->extended_data, d->sound->format, ch, d->sound->nb_samples,
                                              d->pcm + d->pcm_length, kPcmSize - d->pcm_length, &d->pcm_dropped);
    av_frame_unref(d->sound);
  }
}

int drain(FfDec* d, int64_t* ts) {
  if (!d->drained) {
    d->drained = true;
    if (d->vctx) avcodec_send_packet(d->vctx, nullptr);
    if (d->actx) avcodec_send_packet(d->actx, nullptr);
  }
  if (receive_picture(d, ts)) return 1;
  if (d->actx) {
    d->pcm_length = 0;
    receive_sound(d);
    if (d->pcm_length > 0) {
      *ts = d->last_ts == kUnsetTs ? 0 : d->last_ts;
      return 2;
    }
  }
  d->end_of_stream = true;
  return 3;
}

void flush_codecs(FfDec* d) {
  if (d->vctx) avcodec_flush_buffers(d->vctx);
  if (d->actx) avcodec_flush_buffers(d->actx);
  d->drained = false;
}

// ---- the table's functions

void ffmpeg_dec_uninit() {}
int ffmpeg_dec_get_decoder_format(void*) { return 3; }
int ffmpeg_dec_get_video_frame_type(void*) { return 3; }

// Planar 4:2:0 pictures are copied as they are, keeping the source's range;
// other formats go through the scaler, whose YUV output is video range.
void ffmpeg_dec_get_video_colour(void* h, bool* full_range, bool* bt709) {
  const auto* d = static_cast<FfDec*>(h);
  *full_range = *bt709 = false;
  if (!d || !d->vctx) return;
  const AVPixelFormat f = d->vctx->pix_fmt;
  *full_range = f == AV_PIX_FMT_YUVJ420P || (f == AV_PIX_FMT_YUV420P && d->vctx->color_range == AVCOL_RANGE_JPEG);
  *bt709 = d->vctx->colorspace == AVCOL_SPC_BT709;
}
int ffmpeg_dec_get_info_offset(void*) { return 0; }
int ffmpeg_dec_get_video_codec_id(void* h) { return h ? static_cast<FfDec*>(h)->video_codec_id : 0; }
int ffmpeg_dec_get_audio_codec_id(void* h) { return h ? static_cast<FfDec*>(h)->audio_codec_id : 0; }
int ffmpeg_dec_get_bit_rate(void* h) { return h ? static_cast<FfDec*>(h)->bit_rate : 0; }
uint64_t ffmpeg_dec_get_file_size(void* h) { return h ? static_cast<FfDec*>(h)->file_size : 0; }
int ffmpeg_dec_get_frame_per_second(void* h) {
  auto* d = static_cast<FfDec*>(h);
  if (!d || !d->video || d->video->avg_frame_rate.den == 0) return 0;
  return d->video->avg_frame_rate.num / d->video->avg_frame_rate.den;
}
int64_t ffmpeg_dec_get_position_by_seconds(void* h) { return h ? static_cast<FfDec*>(h)->position / 1000000 : 0; }
int64_t ffmpeg_dec_get_keytimes_by_filepos(void*, uint32_t offset) { return flv_index_keytime_by_filepos(offset); }
int64_t ffmpeg_dec_get_filepos_by_keytimes(void*, int64_t ms) { return flv_index_filepos_by_keytime(ms); }
int ffmpeg_dec_zero(void*) { return 0; }
int ffmpeg_dec_get_decoded_frame_length(void* h) {
  auto* d = static_cast<FfDec*>(h);
  if (!d || !d->vctx || d->vctx->pix_fmt != AV_PIX_FMT_YUV420P) return 0;
  return d->vctx->width * d->vctx->height * 3 / 2;
}
void ffmpeg_dec_enable_skip_frame(void* h, int request) {
  auto* d = static_cast<FfDec*>(h);
  if (d && request != d->skip_request) {
    d->previous_skip_request = d->skip_request;
    d->skip_request = request;
  }
}
int ffmpeg_dec_get_skip_frame_level(void* h) { return h ? static_cast<FfDec*>(h)->skip_request : 0; }
void ffmpeg_dec_set_blocked(void*, ura_dec_blocked_callback, void*) {}
int ffmpeg_dec_get_buffered_percents(void*) { return 100; }
bool ffmpeg_dec_is_cache_thread_enabled(void* h) { return h && static_cast<FfDec*>(h)->cache_enabled; }

}  // namespace

int ffmpeg_dec_convert_audio(const uint8_t* const* planes, int format, int channels, int samples, uint8_t* out,
                             int room, int64_t* dropped) {
  if (channels <= 0 || samples <= 0 || !planes) return 0;
  const auto fmt = static_cast<AVSampleFormat>(format);
  const bool planar = av_sample_fmt_is_planar(fmt);
  const AVSampleFormat packed = av_get_packed_sample_fmt(fmt);
  auto sample = [&](int i, int c) -> double {
    const uint8_t* base = planar ? planes[c] : planes[0];
    const int index = planar ? i : i * channels + c;
    switch (packed) {
      case AV_SAMPLE_FMT_U8:
        return (base[index] - 128) * 256.0;
      case AV_SAMPLE_FMT_S16:
        return reinterpret_cast<const int16_t*>(base)[index];
      case AV_SAMPLE_FMT_S32:
        return reinterpret_cast<const int32_t*>(base)[index] / 65536.0;
      case AV_SAMPLE_FMT_FLT:
        return reinterpret_cast<const float*>(base)[index] * 32767.0;
      case AV_SAMPLE_FMT_DBL:
        return reinterpret_cast<const double*>(base)[index] * 32767.0;
      case AV_SAMPLE_FMT_S64:
        return static_cast<double>(reinterpret_cast<const int64_t*>(base)[index] >> 48);
      default:
        return 0;
    }
  };
  auto clamp16 = [](double v) -> int16_t {
    if (!(v == v)) return 0;
    return static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
  };
  const int out_channels = channels > 2 ? 2 : channels;
  const int frame_bytes = out_channels * 2;
  const int fit = std::max(0, room) / frame_bytes;
  const int n = std::min(samples, fit);
  if (dropped && n < samples) *dropped += static_cast<int64_t>(samples - n) * frame_bytes;
  auto* dst = reinterpret_cast<int16_t*>(out);
  for (int i = 0; i < n; ++i) {
    if (channels > 2) {
      double sum = 0;
      for (int c = 0; c < channels; ++c) sum += static_cast<double>(clamp16(sample(i, c)));
      const int16_t v = clamp16(std::trunc(sum * 3 / channels));
      dst[2 * i] = v;
      dst[2 * i + 1] = v;
    } else {
      for (int c = 0; c < channels; ++c) dst[i * channels + c] = clamp16(sample(i, c));
    }
  }
  return n * frame_bytes;
}

bool ffmpeg_dec_init(const ura_io_ops* io) {
  g_io = io;
  av_log_set_level(AV_LOG_ERROR);
  return true;
}

void* ffmpeg_dec_create(int, const char* url) {
  if (!url) return nullptr;
  auto* d = new (std::nothrow) FfDec;
  if (!d) return nullptr;
  std::snprintf(d->url, sizeof d->url, "%s", url);
  return d;
}

void ffmpeg_dec_close(void* h) {
  auto* d = static_cast<FfDec*>(h);
  if (!d) return;
  stop_demux(d);
  ura_queue_destroy(d->video_queue);
  ura_queue_destroy(d->audio_queue);
  d->video_queue = d->audio_queue = nullptr;
  avcodec_free_context(&d->vctx);
  avcodec_free_context(&d->actx);
  av_frame_free(&d->picture);
  av_frame_free(&d->sound);
  av_packet_free(&d->packet);
  delete[] d->pcm;
  d->pcm = nullptr;
  close_input(d);
  if (d->scaler) sws_freeContext(d->scaler);
  d->scaler = nullptr;
  flv_index_release(d);
}

void ffmpeg_dec_destroy(void* h) {
  auto* d = static_cast<FfDec*>(h);
  if (!d) return;
  ffmpeg_dec_close(d);
  delete d;
}

void ffmpeg_dec_enable_cache_thread(void* h, bool enable) {
  if (h) static_cast<FfDec*>(h)->cache_enabled = enable;
}

bool ffmpeg_dec_analyze_info(void* h, int, int) {
  auto* d = static_cast<FfDec*>(h);
  if (!d || !open_input(d)) return false;
  if (avformat_find_stream_info(d->fmt, nullptr) < 0) return false;
  read_flv_index(d);
  d->last_ts = kUnsetTs;
  d->video_head = d->audio_head = kUnsetTs;
  d->read_errors = 100;
  for (unsigned i = 0; i < d->fmt->nb_streams; ++i) {
    AVStream* s = d->fmt->streams[i];
    if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && d->video_index < 0) {
      d->video_index = static_cast<int>(i);
      d->video = s;
    } else if (s->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && d->audio_index < 0) {
      d->audio_index = static_cast<int>(i);
      d->audio = s;
    }
  }
  if (!d->video && !d->audio) return false;
  d->video_codec_id = d->video ? d->video->codecpar->codec_id : 0;
  d->audio_codec_id = d->audio ? d->audio->codecpar->codec_id : 0;
  d->bit_rate = static_cast<int>(std::min<int64_t>(d->fmt->bit_rate, INT32_MAX));
  const int64_t size = d->fmt->pb ? avio_size(d->fmt->pb) : 0;
  d->file_size = size > 0 ? static_cast<uint64_t>(size) : 0;
  if (d->video) {
    if (static_cast<int64_t>(d->video->codecpar->width) * d->video->codecpar->height > kMaxPixels) return false;
    d->vctx = open_codec(d->video);
    if (!d->vctx) {
      d->video_index = -1;
      d->video = nullptr;
    } else {
      d->picture = av_frame_alloc();
      if (!d->picture) return false;
      d->width = d->vctx->width / 8 * 8;
      d->height = d->vctx->height;
      if (d->cache_enabled) init_codec_skip_frame_level(d);
    }
  }
  if (d->audio) {
    d->actx = open_codec(d->audio);
    if (!d->actx) {
      d->audio_index = -1;
      d->audio = nullptr;
    } else {
      d->sound = av_frame_alloc();
      d->pcm = new (std::nothrow) uint8_t[kPcmSize];
      if (!d->sound || !d->pcm) return false;
      d->sample_rate = d->actx->sample_rate;
      d->channels = d->actx->ch_layout.nb_channels;
    }
  }
  if (!d->vctx && !d->actx) return false;
  d->packet = av_packet_alloc();
  if (!d->packet) return false;
  // Duration: the longer stream's, compared in one unit.
  AVStream* longest = nullptr;
  for (AVStream* s : {d->video, d->audio}) {
    if (!s || s->duration == AV_NOPTS_VALUE || s->duration < 0) continue;
    if (!longest || to_us(s->duration, s->time_base) > to_us(longest->duration, longest->time_base)) longest = s;
  }
  AVStream* base = longest ? longest : (d->video ? d->video : d->audio);
  d->duration_base = base->time_base;
  if (longest) {
    d->duration = longest->duration;
  } else if (d->fmt->duration != AV_NOPTS_VALUE && d->fmt->duration >= 0) {
    d->duration = av_rescale_q(d->fmt->duration, AVRational{1, AV_TIME_BASE}, base->time_base);
  } else {
    d->duration = av_rescale_q(36000, AVRational{1, 1}, base->time_base);
  }
  d->duration_us = static_cast<int64_t>(ffmpeg_dec_get_length_by_seconds(d)) * 1000000;
  if (d->adapter) d->adapter->retry_interrupts = flv_index_count() == 0;
  d->video_queue = ura_queue_create();
  d->audio_queue = ura_queue_create();
  if (!d->video_queue || !d->audio_queue) return false;
  ura_queue_set_max_size(d->video_queue, 99);
  ura_queue_set_max_size(d->audio_queue, 299);
  if (!ura_queue_alloc(d->video_queue) || !ura_queue_alloc(d->audio_queue)) return false;
  start_demux(d);
  return true;
}

uint64_t ffmpeg_dec_get_length_by_seconds(void* h) {
  auto* d = static_cast<FfDec*>(h);
  if (!d || (!d->video && !d->audio)) return 0;
  const int64_t s = av_rescale_q(d->duration, d->duration_base, AVRational{1, 1});
  return s > 0 ? static_cast<uint64_t>(s) : 0;
}

int ffmpeg_dec_get_width(void* h) { return h ? static_cast<FfDec*>(h)->width : 0; }
int ffmpeg_dec_get_height(void* h) { return h ? static_cast<FfDec*>(h)->height : 0; }
int ffmpeg_dec_get_sample_rate(void* h) { return h ? static_cast<FfDec*>(h)->sample_rate : 0; }
int ffmpeg_dec_get_num_of_channels(void* h) {
  const int c = h ? static_cast<FfDec*>(h)->channels : 0;
  return c > 2 ? 2 : c;
}

int ffmpeg_dec_decode_next_frame(void* h, uint8_t*, int64_t* ts) {
  auto* d = static_cast<FfDec*>(h);
  int64_t dummy = 0;
  if (!ts) ts = &dummy;
  if (!d || !d->fmt) return 3;
  if (d->end_of_stream) return 3;
  if (d->drained) return drain(d, ts);
  if (receive_picture(d, ts)) return 1;
  AVPacket* pkt = d->packet;
  AVPacket* queued = nullptr;
  int r;
  if (d->cache_enabled && d->demux) {
    r = av_get_frame(d, &queued);
    if (r == AVERROR(EAGAIN)) return 0;
    if (r == 0) {
      av_packet_move_ref(pkt, queued);
      av_packet_free(&queued);
    }
  } else {
    r = av_read_frame(d->fmt, pkt);
    if (r < 0 && d->adapter && (d->adapter->interrupted.exchange(false) || d->fmt->pb->error == AVERROR(EAGAIN))) {
      // A read interrupted by a seek: nothing usable, and not the end.
      d->fmt->pb->eof_reached = 0;
      d->fmt->pb->error = 0;
      return 0;
    }
  }
  if (r < 0) {
    if (d->last_ts == kUnsetTs || d->last_ts + 100000000 > d->duration_us || --d->read_errors <= 0 ||
        (d->cache_enabled && d->demux)) {
      return drain(d, ts);
    }
    if (d->fmt->pb) {
      d->fmt->pb->eof_reached = 0;
      d->fmt->pb->error = 0;
    }
    return 0;
  }
  d->read_errors = 100;
  int result = 0;
  if (pkt->stream_index == d->video_index && d->vctx) {
    if (!(d->cache_enabled && d->demux)) {
      if (d->skip_request && d->previous_skip_request == 0) {
        d->skip_level = d->skip_request;
        d->skip_countdown = 80;
        d->previous_skip_request = d->skip_request;
      } else if (d->skip_countdown > 0) {
        --d->skip_countdown;
      } else if (pkt->flags & AV_PKT_FLAG_KEY) {
        d->skip_level = d->skip_request;
        if (d->skip_request) d->skip_countdown = 80;
      }
      apply_skip(d, d->skip_level);
    }
    avcodec_send_packet(d->vctx, pkt);
    result = receive_picture(d, ts);
  } else if (pkt->stream_index == d->audio_index && d->actx) {
    d->pcm_length = 0;
    const int64_t t = pkt->pts != AV_NOPTS_VALUE ? to_us(pkt->pts, d->audio->time_base) : d->last_ts;
    if (avcodec_send_packet(d->actx, pkt) == 0) receive_sound(d);
    if (d->pcm_length > 0) {
      *ts = t == kUnsetTs ? 0 : t;
      d->last_ts = *ts;
      result = 2;
    }
  }
  av_packet_unref(pkt);
  return result;
}

int ffmpeg_dec_get_video_frame(void* h, uint8_t* dst, int type) {
  auto* d = static_cast<FfDec*>(h);
  if (!d || !d->got_picture || !dst || !d->vctx) return 0;
  return ffmpeg_dec_convert_picture(d, d->picture, dst, type);
}

int ffmpeg_dec_convert_picture(FfDec* d, const AVFrame* f, uint8_t* dst, int type) {
  if (!d || !f || !dst) return 0;
  const int w = d->width;
  const int hgt = d->height;
  if (w <= 0 || hgt <= 0) return 0;
  const auto src = static_cast<AVPixelFormat>(f->format);
  if (type == 3 && (src == AV_PIX_FMT_YUV420P || src == AV_PIX_FMT_YUVJ420P)) {
    // Planes copied as they are, packed without row padding.
    const int cw = w / 2;
    const int ch = (hgt + 1) / 2;
    uint8_t* p = dst;
    for (int y = 0; y < hgt; ++y, p += w) std::memcpy(p, f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0], w);
    for (int plane = 1; plane <= 2; ++plane) {
      for (int y = 0; y < ch; ++y, p += cw) {
        std::memcpy(p, f->data[plane] + static_cast<ptrdiff_t>(y) * f->linesize[plane], cw);
      }
    }
    return static_cast<int>(p - dst);
  }
  AVPixelFormat out;
  switch (type) {
    case 2: out = AV_PIX_FMT_BGR24; break;
    case 3: out = AV_PIX_FMT_YUV420P; break;
    case 4: out = AV_PIX_FMT_YUYV422; break;
    case 5: out = AV_PIX_FMT_YUV444P; break;
    case 7: out = AV_PIX_FMT_RGBA; break;
    case 8: out = AV_PIX_FMT_BGRA; break;
    case 9: out = AV_PIX_FMT_ARGB; break;
    case 10: out = AV_PIX_FMT_ABGR; break;
    case 6: out = AV_PIX_FMT_NV12; break;
    default: out = AV_PIX_FMT_RGB24; break;
  }
  d->scaler = sws_getCachedContext(d->scaler, f->width, f->height, src, w, hgt, out, SWS_BICUBIC, nullptr, nullptr,
                                   nullptr);
  if (!d->scaler) return 0;
  d->out_type = type;
  d->out_format = out;
  uint8_t* planes[4];
  int lines[4];
  const int size = av_image_fill_arrays(planes, lines, dst, out, w, hgt, 1);
  if (size < 0) return 0;
  sws_scale(d->scaler, f->data, f->linesize, 0, f->height, planes, lines);
  return size;
}

int ffmpeg_dec_next_queued_packet(FfDec* d, AVPacket** out) { return av_get_frame(d, out); }
int64_t ffmpeg_dec_packet_us(const AVPacket* p, const AVStream* s) { return packet_us(p, s); }

int ffmpeg_dec_get_audio_frame(void* h, uint8_t* dst) {
  auto* d = static_cast<FfDec*>(h);
  if (!d || d->pcm_length <= 0) return 0;
  if (dst) std::memcpy(dst, d->pcm, static_cast<size_t>(d->pcm_length));
  return d->pcm_length;
}

int64_t ffmpeg_dec_seek(void* h, int64_t second) {
  auto* d = static_cast<FfDec*>(h);
  if (!d || !d->fmt) return 0;
  const bool indexed = flv_index_count() > 0;
  if (!indexed && !(d->cache_enabled && d->demux)) return 0;
  if (second < 0) second = 0;
  const int64_t target_us = second * 1000000;
  const bool was_demuxing = d->demux != nullptr;
  stop_demux(d);
  d->last_ts = kUnsetTs;
  d->end_of_stream = false;
  if (d->fmt->pb) {
    d->fmt->pb->eof_reached = 0;
    d->fmt->pb->error = 0;
  }
  bool ok;
  if (indexed) {
    uint32_t position = 0;
    ok = true;
    if (flv_index_seek_position(second * 1000, &position)) {
      ok = avio_seek(d->fmt->pb, position, SEEK_SET) >= 0;
      if (ok) avformat_flush(d->fmt);
    }
  } else {
    AVStream* s = d->video ? d->video : d->audio;
    const int64_t t = av_rescale_q(target_us, AVRational{1, 1000000}, s->time_base);
    ok = av_seek_frame(d->fmt, s->index, t, target_us < d->position ? AVSEEK_FLAG_BACKWARD : 0) >= 0;
  }
  if (!ok) {
    if (was_demuxing) start_demux(d);
    return d->position;
  }
  flush_codecs(d);
  d->position = target_us;
  d->demux_reference = target_us * 1000;
  if (was_demuxing) start_demux(d);
  return target_us;
}

bool ffmpeg_dec_do_test(const char* url, int seconds, bool convert, int* fps) {
  void* h = ffmpeg_dec_create(0, url);
  if (!h) return false;
  if (!ffmpeg_dec_analyze_info(h, 0, 0)) {
    ffmpeg_dec_destroy(h);
    return false;
  }
  auto* d = static_cast<FfDec*>(h);
  std::vector<uint8_t> out(static_cast<size_t>(d->width) * d->height * 2 + 64);
  const uint64_t start = ura_get_time_in_microsecond();
  const uint64_t until = start + static_cast<uint64_t>(seconds) * 1000000;
  int64_t pictures = 0;
  int64_t ts = 0;
  for (;;) {
    const int r = ffmpeg_dec_decode_next_frame(h, nullptr, &ts);
    if (r == 3) break;
    if (r == 1) {
      ++pictures;
      if (convert) ffmpeg_dec_get_video_frame(h, out.data(), 3);
    }
    if (ura_get_time_in_microsecond() >= until) break;
  }
  const uint64_t elapsed = std::max<uint64_t>(1, ura_get_time_in_microsecond() - start);
  if (fps) *fps = static_cast<int>(pictures * 1000000 / static_cast<int64_t>(elapsed));
  ffmpeg_dec_destroy(h);
  return true;
}

void ffmpeg_dec_fill_ops(ura_decoder_ops* ops) {
  ops->init = ffmpeg_dec_init;
  ops->uninit = ffmpeg_dec_uninit;
  ops->create = ffmpeg_dec_create;
  ops->destroy = ffmpeg_dec_destroy;
  ops->get_decoder_format = ffmpeg_dec_get_decoder_format;
  ops->close = ffmpeg_dec_close;
  ops->get_video_frame_type = ffmpeg_dec_get_video_frame_type;
  ops->get_video_colour = ffmpeg_dec_get_video_colour;
  ops->get_info_offset = ffmpeg_dec_get_info_offset;
  ops->analyze_info = ffmpeg_dec_analyze_info;
  ops->get_video_codec_id = ffmpeg_dec_get_video_codec_id;
  ops->get_audio_codec_id = ffmpeg_dec_get_audio_codec_id;
  ops->get_bit_rate = ffmpeg_dec_get_bit_rate;
  ops->get_file_size = ffmpeg_dec_get_file_size;
  ops->get_width = ffmpeg_dec_get_width;
  ops->get_height = ffmpeg_dec_get_height;
  ops->get_frame_per_second = ffmpeg_dec_get_frame_per_second;
  ops->get_sample_rate = ffmpeg_dec_get_sample_rate;
  ops->get_num_of_channels = ffmpeg_dec_get_num_of_channels;
  ops->get_length_by_seconds = ffmpeg_dec_get_length_by_seconds;
  ops->get_position_by_seconds = ffmpeg_dec_get_position_by_seconds;
  ops->seek = ffmpeg_dec_seek;
  ops->get_keytimes_by_filepos = ffmpeg_dec_get_keytimes_by_filepos;
  ops->get_filepos_by_keytimes = ffmpeg_dec_get_filepos_by_keytimes;
  ops->get_next_frame_offset = ffmpeg_dec_zero;
  ops->get_next_frame_size = ffmpeg_dec_zero;
  ops->decode_next_frame = ffmpeg_dec_decode_next_frame;
  ops->get_decoded_frame_length = ffmpeg_dec_get_decoded_frame_length;
  ops->get_video_frame = ffmpeg_dec_get_video_frame;
  ops->get_audio_frame = ffmpeg_dec_get_audio_frame;
  ops->enable_skip_frame = ffmpeg_dec_enable_skip_frame;
  ops->get_skip_frame_level = ffmpeg_dec_get_skip_frame_level;
  ops->set_blocked_start_func = ffmpeg_dec_set_blocked;
  ops->set_blocked_end_func = ffmpeg_dec_set_blocked;
  ops->get_buffered_percents = ffmpeg_dec_get_buffered_percents;
  ops->do_test = ffmpeg_dec_do_test;
  ops->is_cache_thread_enabled = ffmpeg_dec_is_cache_thread_enabled;
  ops->enable_cache_thread = ffmpeg_dec_enable_cache_thread;
}
