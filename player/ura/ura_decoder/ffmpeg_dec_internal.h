#pragma once
// The FFmpeg back end's object, shared with the H.264 section back end,
// which wraps it: it demuxes through it, decodes audio with its codec and
// converts pictures with its scaler.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <atomic>
#include <cstdint>

struct ura_io_handle;
struct ura_queue;
struct ura_thread;

constexpr int64_t kFfUnsetTs = INT64_MIN;

struct FfAdapter {
  ura_io_handle* io = nullptr;
  int64_t position = 0;
  std::atomic<bool> interrupted{false};
  // A media that cannot seek gains nothing from giving up a read that a seek
  // interrupted: the read is asked again and no packet is lost.
  bool retry_interrupts = true;
};

struct FfDec {
  AVFormatContext* fmt = nullptr;
  AVStream* video = nullptr;
  AVStream* audio = nullptr;
  int video_index = -1;
  int audio_index = -1;
  AVCodecContext* vctx = nullptr;
  AVCodecContext* actx = nullptr;
  AVFrame* picture = nullptr;
  AVFrame* sound = nullptr;
  AVPacket* packet = nullptr;
  uint8_t* pcm = nullptr;
  int pcm_length = 0;
  int64_t pcm_dropped = 0;
  char url[1024] = {};
  int width = 0;  // output width, a multiple of 8
  int height = 0;
  int video_codec_id = 0;
  int audio_codec_id = 0;
  int bit_rate = 0;
  uint64_t file_size = 0;
  int64_t position = 0;  // us
  int64_t duration = 0;  // in its stream's time base
  AVRational duration_base{1, 1};
  int64_t duration_us = 0;
  bool got_picture = false;
  int sample_rate = 0;
  int channels = 0;
  SwsContext* scaler = nullptr;
  int out_type = 0;  // the type the scaler is set up for
  AVPixelFormat out_format = AV_PIX_FMT_RGBA;
  int out_bytes = 4;
  bool end_of_stream = false;
  int64_t last_ts = kFfUnsetTs;
  int read_errors = 100;
  int skip_request = 0;
  int previous_skip_request = 0;
  int skip_level = 0;
  int skip_countdown = 0;
  bool drained = false;
  // demux-ahead
  bool cache_enabled = false;
  ura_thread* demux = nullptr;
  std::atomic<bool> demux_stop{false};
  std::atomic<bool> demux_end{false};
  int64_t video_head = kFfUnsetTs;
  int64_t audio_head = kFfUnsetTs;
  int64_t demux_reference = kFfUnsetTs;
  int audio_budget = 150;
  ura_queue* video_queue = nullptr;
  ura_queue* audio_queue = nullptr;
  // network media
  FfAdapter* adapter = nullptr;
  AVIOContext* avio = nullptr;
};


// The next packet of the demux-ahead thread: 0 and *out (the caller frees
// it), AVERROR_EOF after the end, AVERROR(EAGAIN) when nothing is there yet.
int ffmpeg_dec_next_queued_packet(FfDec* d, AVPacket** out);
// Packet time in microseconds: dts, else pts; kFfUnsetTs without either.
int64_t ffmpeg_dec_packet_us(const AVPacket* p, const AVStream* s);
// Converts `picture` (any pixel format, the output size of the object) to
// the frame type `type`, as get_video_frame does; the bytes written or 0.
int ffmpeg_dec_convert_picture(FfDec* d, const AVFrame* picture, uint8_t* destination, int type);
