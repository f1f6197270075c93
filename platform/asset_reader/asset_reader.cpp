/*
 * Decodes the video track of a local file into NV12 samples, one per call. Opening builds the
 * demuxer and decoder state in an AssetReader, and copying a sample then pulls from the decoder,
 * feeding it packets whenever it runs dry. Frames are copied into buffers that belong to the
 * sample, so a sample does not depend on the reader once it is returned. An atomic status ends the
 * reading on completion, failure or cancel.
 */
#include "platform/asset_reader/asset_reader.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <atomic>
#include <cstring>
#include <new>

namespace plat {

namespace {
std::atomic<bool> g_pad_strides{false};

// With padding on, the result is a multiple of 64 strictly wider than the picture: 100 gives 164 /
// 64 * 64 = 128, and 1920 gives 1984.
int stride_for(int width) { return g_pad_strides.load() ? (width + 64) / 64 * 64 : width; }

// Converts stream ticks to microseconds: with a time base of 1/90000, 3000 ticks become 33333.
int64_t to_us(int64_t t, AVRational base) { return av_rescale_q(t, base, AVRational{1, 1000000}); }
}  // namespace

class AssetReader {
 public:
  AVFormatContext* fmt = nullptr;
  AVCodecContext* codec = nullptr;
  // Borrowed from fmt, which frees it; the other pointers here are owned.
  AVStream* stream = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  SwsContext* scaler = nullptr;
  bool full_range = false;
  bool draining = false;
  // Atomic so that a cancel from another thread is seen by the decoding loop.
  std::atomic<AssetReaderStatus> status{AssetReaderStatus::reading};
  int width = 0;
  int height = 0;

  // The calls accept members that are still null, so opening can delete a half-built reader at
  // whichever step fails.
  ~AssetReader() {
    sws_freeContext(scaler);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    if (fmt) avformat_close_input(&fmt);
  }
};

namespace {

// The sample must stay the first member: callers hold a pointer to it, and release casts that
// pointer back to the whole struct.
struct OwnedSample {
  AssetSample s;
  uint8_t* buffer = nullptr;
};

// The decoded frame as NV12: planes interleaved by hand from 4:2:0 planar,
// anything else through swscale.
AssetSample* to_nv12(AssetReader* r, const AVFrame* f) {
  const int w = f->width, h = f->height;
  if (w <= 0 || h <= 0) return nullptr;
  const int ys = stride_for(w);
  // A chroma row holds one Cb, Cr pair per two pixels, rounded up: a width of 5 needs 3 pairs, or
  // 6 bytes.
  const int cs = stride_for((w + 1) / 2 * 2);
  const int ch = (h + 1) / 2;
  auto* o = new (std::nothrow) OwnedSample;
  if (!o) return nullptr;
  // Both planes share one allocation, with chroma right after the luma rows, so one free releases
  // them.
  o->buffer = static_cast<uint8_t*>(av_malloc(static_cast<size_t>(ys) * h + static_cast<size_t>(cs) * ch));
  if (!o->buffer) {
    delete o;
    return nullptr;
  }
  uint8_t* y = o->buffer;
  uint8_t* uv = o->buffer + static_cast<size_t>(ys) * h;
  const auto fmt = static_cast<AVPixelFormat>(f->format);
  if (fmt == AV_PIX_FMT_YUV420P || fmt == AV_PIX_FMT_YUVJ420P) {
    // Copied row by row because the decoder's line size may be larger than the width.
    for (int row = 0; row < h; ++row) std::memcpy(y + static_cast<ptrdiff_t>(row) * ys, f->data[0] + static_cast<ptrdiff_t>(row) * f->linesize[0], static_cast<size_t>(w));
    const int cw = (w + 1) / 2;
    for (int row = 0; row < ch; ++row) {
      const uint8_t* u = f->data[1] + static_cast<ptrdiff_t>(row) * f->linesize[1];
      const uint8_t* v = f->data[2] + static_cast<ptrdiff_t>(row) * f->linesize[2];
      uint8_t* d = uv + static_cast<ptrdiff_t>(row) * cs;
      for (int x = 0; x < cw; ++x) {
        d[2 * x] = u[x];
        d[2 * x + 1] = v[x];
      }
    }
  } else {
    // Reuses the scaler while size and format stay the same and replaces it when they change, so
    // the returned pointer must be stored back.
    r->scaler = sws_getCachedContext(r->scaler, w, h, fmt, w, h, AV_PIX_FMT_NV12, SWS_POINT, nullptr, nullptr, nullptr);
    if (!r->scaler) {
      av_free(o->buffer);
      delete o;
      return nullptr;
    }
    uint8_t* planes[4] = {y, uv, nullptr, nullptr};
    int lines[4] = {ys, cs, 0, 0};
    sws_scale(r->scaler, f->data, f->linesize, 0, h, planes, lines);
  }
  o->s.y = y;
  o->s.y_stride = ys;
  o->s.cbcr = uv;
  o->s.cbcr_stride = cs;
  o->s.width = w;
  o->s.height = h;
  // Prefers the decoder's estimated timestamp, then the frame's own; with neither, the sample is
  // stamped 0.
  const int64_t t = f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
  o->s.pts_us = t == AV_NOPTS_VALUE ? 0 : to_us(t, r->stream->time_base);
  return &o->s;
}

}  // namespace

void asset_reader_set_stride_padding_for_test(bool pad) { g_pad_strides.store(pad); }

AssetReader* asset_reader_open(const char* path, bool full_range) {
  if (!path) return nullptr;
  auto* r = new (std::nothrow) AssetReader;
  if (!r) return nullptr;
  r->full_range = full_range;
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "protocol_whitelist", "file", 0);
  const AVInputFormat* mov = av_find_input_format("mov");
  // On failure this call frees the context and nulls the pointer, so the delete below does not
  // close it twice.
  const int opened = avformat_open_input(&r->fmt, path, mov, &opts);
  av_dict_free(&opts);
  if (opened < 0 || avformat_find_stream_info(r->fmt, nullptr) < 0) {
    delete r;
    return nullptr;
  }
  const int index = av_find_best_stream(r->fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) {
    delete r;
    return nullptr;
  }
  r->stream = r->fmt->streams[index];
  for (unsigned i = 0; i < r->fmt->nb_streams; ++i) {
    if (static_cast<int>(i) != index) r->fmt->streams[i]->discard = AVDISCARD_ALL;
  }
  const AVCodec* codec = avcodec_find_decoder(r->stream->codecpar->codec_id);
  r->codec = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (!r->codec || avcodec_parameters_to_context(r->codec, r->stream->codecpar) < 0) {
    delete r;
    return nullptr;
  }
  r->codec->thread_count = 1;
  if (avcodec_open2(r->codec, codec, nullptr) < 0) {
    delete r;
    return nullptr;
  }
  r->packet = av_packet_alloc();
  r->frame = av_frame_alloc();
  if (!r->packet || !r->frame) {
    delete r;
    return nullptr;
  }
  r->width = r->stream->codecpar->width;
  r->height = r->stream->codecpar->height;
  return r;
}

void asset_reader_natural_size(const AssetReader* r, int* width, int* height) {
  if (width) *width = r ? r->width : 0;
  if (height) *height = r ? r->height : 0;
}

AssetReaderStatus asset_reader_status(const AssetReader* r) {
  return r ? r->status.load() : AssetReaderStatus::failed;
}

// Loops until the decoder yields a picture or the status leaves reading. One picture may need
// several packets, since frames can depend on later ones.
AssetSample* asset_reader_copy_next_sample(AssetReader* r) {
  if (!r || r->status.load() != AssetReaderStatus::reading) return nullptr;
  for (;;) {
    const int got = avcodec_receive_frame(r->codec, r->frame);
    if (got == 0) {
      AssetSample* s = to_nv12(r, r->frame);
      // The pixels have been copied by now, so the frame can be reused for the next picture.
      av_frame_unref(r->frame);
      if (!s) r->status.store(AssetReaderStatus::failed);
      return s;
    }
    if (got == AVERROR_EOF) {
      r->status.store(AssetReaderStatus::completed);
      return nullptr;
    }
    if (got != AVERROR(EAGAIN)) {
      r->status.store(AssetReaderStatus::failed);
      return nullptr;
    }
    // After the drain began there is no more input to give, so a decoder still asking for some
    // ends the reading instead of looping forever.
    if (r->draining) {
      r->status.store(AssetReaderStatus::completed);
      return nullptr;
    }
    // Checked again before each read, so a cancel during a long run of packets takes effect.
    if (r->status.load() != AssetReaderStatus::reading) return nullptr;
    const int read = av_read_frame(r->fmt, r->packet);
    if (read < 0) {
      r->draining = true;
      // A null packet puts the decoder into draining: it hands out the pictures held back for
      // reordering, then reports the end.
      avcodec_send_packet(r->codec, nullptr);
      continue;
    }
    if (r->packet->stream_index == r->stream->index) {
      // A damaged sample is skipped: the pictures after the next key frame
      // still come.
      avcodec_send_packet(r->codec, r->packet);
    }
    av_packet_unref(r->packet);
  }
}

void asset_reader_release_sample(AssetSample* s) {
  if (!s) return;
  auto* o = reinterpret_cast<OwnedSample*>(s);
  av_free(o->buffer);
  delete o;
}

// Changes the status and frees nothing; the reader must still be released.
void asset_reader_cancel(AssetReader* r) {
  if (r) r->status.store(AssetReaderStatus::cancelled);
}

void asset_reader_release(AssetReader* r) { delete r; }

}  // namespace plat
